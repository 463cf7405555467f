#pragma once

#include <QString>
#include <optional>

#include "dovavarod/dialogs/host.h"
#include "norvex/base/error.h"

class QDialog;
class QWidget;

namespace dovavarod::dialogs {

// The modal dialogs through which every window reports outcomes and errors. Each builds a new
// dialog, runs it, and deletes it when it closes. Interface thread only.

// A notice: the stripped title (the catalog's AppTitle when blank), the stripped headline (hidden
// when blank) and the stripped details as selectable plain text ("No additional details
// available." when blank), with one Close button. parent, or the host's window when null;
// nothing at all while the host has no window.
void showNoticeDialog(const DialogHost& host, QWidget* parent, const QString& title,
                      const QString& headline, const QString& details);

// The error notice: titled ErrorTitle, headlined "Something needs attention." in every language,
// the error's text as details. Nothing for no error.
void showError(const DialogHost& host, const std::optional<norvex::Error>& error);

// Runs a dialog modally and returns its result; when it closes, the keyboard goes back to the
// dialog or window under it unless another window of the program has it.
int runModalDialog(QDialog* dialog);

// Long technical text in a read-only editor, under the window title as passed.
void showAdvancedInfoDialog(const DialogHost& host, const QString& title, const QString& headline,
                            const QString& details);

}  // namespace dovavarod::dialogs
