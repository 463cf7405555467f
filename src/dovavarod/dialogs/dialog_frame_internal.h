#pragma once

#include <QString>

class QDialog;
class QVBoxLayout;
class QWidget;

namespace dovavarod::dialogs {

// The frame every prompt and notice shares: the window title, modality, the minimum size, the
// root style, the top band and an inset panel with stretch 1. Returns the root layout and the
// panel's layout.
struct DialogBody {
  QVBoxLayout* root = nullptr;
  QVBoxLayout* panel = nullptr;
};
DialogBody buildDialogBody(QDialog* dialog, const QString& title, int minimumWidth,
                           int minimumHeight);

// A trailing row with a stretch and one Close button that accepts the dialog.
void addCloseRow(QDialog* dialog, QVBoxLayout* root, const QString& closeLabel);

// Runs the dialog modally and returns its result. When it closes and no other window of the
// program has the keyboard, the keyboard goes back to the dialog still open under it, else to its
// parent's window: without a window manager nobody else gives it back (the X server hands it to
// the root window), and that window's shortcuts would stay dead until a click.
int runModal(QDialog* dialog);

// runModal, then deletes the dialog, unless its parent deleted it meanwhile.
void runAndDelete(QDialog* dialog);

}  // namespace dovavarod::dialogs
