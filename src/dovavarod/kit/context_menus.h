#pragma once

class QLineEdit;
class QMenu;
class QPoint;
class QPlainTextEdit;
class QString;
class QWidget;

namespace dovavarod::kit {

// Runs the menu modally at the global position with the floating look and deletes it when it
// closes. The widget that asked may go away while the menu is open; the menu (its child) then
// goes with it. Nothing for a null menu.
void runAndReleaseMenu(QMenu* menu, QPoint global);

// Each sets the widget's context-menu policy to a custom menu and answers every request with a
// floating menu run modally at the pointer; the menu is deleted as soon as it closes, so
// right-clicks leave nothing behind. Each does nothing for a null widget. Interface thread only.

// Qt's own line-edit menu (Undo, Cut, Copy, Paste, ...).
void configureLineEditContextMenu(QLineEdit* lineEdit);

// Qt's own plain-text menu for the clicked position, shown at the viewport's position.
void configurePlainTextEditContextMenu(QPlainTextEdit* edit);

// One item bearing the trimmed label that puts the trimmed text on the clipboard. Installs
// nothing (the policy stays as it was) when either is blank.
void configureCopyTextContextMenu(QWidget* widget, const QString& text, const QString& label);

}  // namespace dovavarod::kit
