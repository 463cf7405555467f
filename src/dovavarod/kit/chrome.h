#pragma once

#include <QList>

class QBoxLayout;
class QDialog;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSplitter;
class QString;
class QVBoxLayout;
class QWidget;

namespace dovavarod::kit {

// The builders every dialog is assembled from. They create plain widgets, name them (the names
// are the style sheet's hooks), and set margins, spacings, sizes and policies; the sheet draws
// the rest. Each returns new widgets without a parent: the layout the caller adds them to makes
// them the dialog's. Every label is plain text, so peers' names never load anything. Interface
// thread only.

// A panel and the vertical layout the caller fills.
struct Panel {
  QWidget* widget = nullptr;
  QVBoxLayout* layout = nullptr;
};

// An action row and its horizontal layout.
struct ButtonRow {
  QWidget* widget = nullptr;
  QHBoxLayout* layout = nullptr;
};

// An action grid and its grid layout.
struct ActionGrid {
  QWidget* widget = nullptr;
  QGridLayout* layout = nullptr;
};

// The utility header card with its two labels, which the caller may change or hide later.
struct UtilityHeaderCard {
  QWidget* widget = nullptr;
  QLabel* title = nullptr;
  QLabel* state = nullptr;
};

// Names the dialog "appDialog", styles it, and gives its root layout (already set on it)
// margins 20 and spacing 12.
void styleDialogRoot(QDialog* dialog, QBoxLayout* root);

// The dialog's thin title band: "dialogTopBand" with the ridge "dialogTopRidge" over a row of
// the well "dialogTrafficWell" and the fill "dialogTopFill".
QWidget* buildDialogTopBand();

// The main window's band, the same at a larger scale: "topChromeBand", "topChromeRidge",
// "trafficLightWell", "topChromeFill".
QWidget* buildTopChromeBand();

// "dialogHeaderCard" with the trimmed title ("dialogHeaderTitle") and, when the trimmed body is
// not empty, the word-wrapped body ("dialogHeaderBody").
QWidget* buildDialogHeaderCard(const QString& title, const QString& body);

// "dialogInsetPanel" (margins 11, 9, 11, 9; spacing 7).
Panel buildDialogInsetPanel();

// An inset panel named objectName as passed, or "dialogInsetPanel" when that is blank.
Panel buildNamedDialogInsetPanel(const QString& objectName);

// "settingsInfoPanel", a styled panel for a hint or a path line (margins 10, 8, 10, 8; spacing 6).
Panel buildInfoPanel();

// "dialogActionGrid", a styled grid of a dialog's buttons (margins 5, 4, 5, 4; spacing 7).
ActionGrid buildDialogActionGrid();

// "utilityHeaderCard" (margins 10, 7, 10, 7; spacing 2) with the title ("chatTitle") and the
// word-wrapped state ("utilityStateText"), both as passed.
UtilityHeaderCard buildUtilityHeaderCard(const QString& title, const QString& state);

// Names and styles the parts of a split dialog; each may be null and is then skipped. The
// splitter's handle becomes 8 wide and its children not collapsible; a sidebar with a box layout
// gets the chrome row "dialogSidebarChromeRow" at the top.
void styleAdvancedDialogShell(QSplitter* splitter, QWidget* sidebar, QWidget* content,
                              QWidget* actionGrid);

// An empty "dialogActionRow" (margins 9, 7, 9, 5; spacing 7).
ButtonRow newDialogButtonRow();

// An action row holding a stretch and then the buttons in order (null entries skipped).
QWidget* buildTrailingDialogButtons(const QList<QPushButton*>& buttons);

// A label that shows its text literally (never as rich text), under the object name given.
QLabel* newPlainLabel(const QString& text, const QString& objectName, bool wordWrap);

// The word-wrapped "dialogLeadText" label with the text as passed.
QLabel* newDialogLeadLabel(const QString& text);

}  // namespace dovavarod::kit
