// The selection of the sidebar and the actions that follow it.
#include "dovavarod/mainwindow/main_window.h"

namespace dovavarod::mainwindow {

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
