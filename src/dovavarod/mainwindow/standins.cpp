// The least the window needs of the dialogs that are not built yet: a notice naming each.
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"

namespace dovavarod::mainwindow {

void mainWindow::showPendingDialogNotice(const QString& name) {
  dialogs::showNoticeDialog(host, nullptr, name, name,
                            QStringLiteral("This dialog is not available yet."));
}

void mainWindow::setSelection(const std::string& kind, const std::string& id) {
  selectedKind = kind;
  selected = id;
  openConversationAction->setEnabled(kind == "contact" || kind == "channel");
  contactInfoAction->setEnabled(kind == "contact");
  removeContactAction->setEnabled(kind == "contact");
  refreshBrowseFilesActionUI();
  refreshComposerAvailability();
}

}  // namespace dovavarod::mainwindow
