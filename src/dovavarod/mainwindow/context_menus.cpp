// The two context menus of the conversation: the conversation title's (compact) and the contact
// list's, which offers the general commands on empty space.
#include "dovavarod/kit/context_menus.h"

#include <QListWidget>
#include <QMenu>

#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

// The menu is the context object of the connection, so the callback is disconnected when the menu
// is deleted. The returned action lets a caller go on to disable it or give it a tip.
QAction* addEntry(QMenu* menu, const std::string& label, std::function<void()> run) {
  QAction* action = menu->addAction(QString::fromStdString(label));
  QObject::connect(action, &QAction::triggered, menu, std::move(run));
  return action;
}

// The parent menu owns the submenu, so deleting the top menu frees both. The title is read as
// Latin-1, so it must not hold other characters.
QMenu* addSubmenu(QMenu* menu, const char* title) {
  QMenu* sub = menu->addMenu(QString::fromLatin1(title));
  kit::configureFloatingMenu(sub);
  return sub;
}

}  // namespace

// Adds nothing and returns false for a null menu, a blank selection or a kind other than contact
// and channel; the callers then delete their menu. A compact menu leaves out opening the chat and
// removing the contact.
bool mainWindow::populateSelectedConversationContextMenu(QMenu* menu, bool compact) {
  const std::string id(norvex::TrimSpace(selected));
  const std::string kind = selectedKind;
  if (menu == nullptr || id.empty() || (kind != "contact" && kind != "channel")) return false;
  kit::configureFloatingMenu(menu);
  if (!compact) addEntry(menu, catalog.OpenChat, [this] { openSelectedConversation(); });
  // Capturing by reference is fine here because addPin runs only inside this call. The lambda it
  // hands to the menu runs later and captures just the window.
  const auto addPin = [&] {
    addEntry(menu,
             isSidebarEntryPinned(kind, id) ? catalog.UnpinConversation : catalog.PinConversation,
             [this] { togglePinnedSelectedEntry(); });
  };
  if (kind == "channel") {
    // A channel that is unknown or not joined gets no submenu. The entries copy the id, so they
    // act on the channel the menu was built for even if the selection changes first.
    if (const auto channel = lookupChannelByID(id); channel && channel->Joined) {
      QMenu* manage = addSubmenu(menu, "Manage...");
      addEntry(manage, catalog.ChannelShare, [this, id] { shareChannelByID(id); });
      addEntry(manage, catalog.ChannelLeave, [this, id] { leaveChannelByID(id); });
      manage->addSeparator();
      addEntry(manage, catalog.ChannelStatus, [this, id] { showChannelStatusDialog(id); });
      addEntry(manage, catalog.ChannelQueue, [this, id] { showChannelQueueDialog(id); });
    }
    addPin();
    return true;
  }
  const std::string_view browseLabel = norvex::TrimSpace(catalog.BrowseFiles);
  QAction* browse =
      addEntry(menu, browseLabel.empty() ? "Browse Files" : std::string(browseLabel), [this] {
        // The selection is read at the click, not when the menu is built, so its kind is tested
        // again.
        if (selectedKind == "contact") browseFilesForContact(selected);
      });
  const auto [available, why] = selectedBrowseFilesAvailability();
  browse->setEnabled(available);
  browse->setToolTip(QString::fromStdString(why));
  browse->setStatusTip(QString::fromStdString(why));
  addEntry(menu, catalog.ContactInfo, [this] { showSelectedContactInfo(); });
  addPin();
  QMenu* more = addSubmenu(menu, "More...");
  addEntry(more, catalog.SendFileLabel, [this] { sendFileToSelectedContact(); });
  if (!compact) {
    more->addSeparator();
    addEntry(more, catalog.RemoveContact, [this] { removeSelectedContact(); });
  }
  return true;
}

QMenu* mainWindow::newSelectedConversationContextMenu() {
  if (chatTitle == nullptr) return nullptr;
  auto* menu = new QMenu(chatTitle);
  // On a false return nobody else holds the menu, so it is deleted here instead of staying with
  // the title label.
  if (!populateSelectedConversationContextMenu(menu, true)) {
    delete menu;
    return nullptr;
  }
  return menu;
}

QMenu* mainWindow::newContactsContextMenu(const QPoint& pos) {
  if (contactsList == nullptr) return nullptr;
  bool onEntry = false;
  if (QListWidgetItem* item = contactsList->itemAt(pos)) {
    // A row counts as an entry only if it maps to a valid index in filteredEntries; other rows get
    // the general menu, like empty space.
    const int row = contactsList->row(item);
    const auto found = sidebarRowEntryIndex.find(row);
    onEntry = found != sidebarRowEntryIndex.end() && found->second >= 0 &&
              static_cast<size_t>(found->second) < filteredEntries.size();
    // The entry menu is filled from the current selection, not from the row, so the clicked row
    // has to become current before it is filled.
    if (onEntry && contactsList->currentRow() != row) contactsList->setCurrentRow(row);
  }
  auto* menu = new QMenu(contactsList->viewport());
  kit::configureFloatingMenu(menu);
  if (onEntry) {
    if (!populateSelectedConversationContextMenu(menu, false)) {
      delete menu;
      return nullptr;
    }
    return menu;
  }
  addEntry(menu, catalog.Refresh, [this] { beginRefreshAll(); });
  addEntry(menu, catalog.ContactRequests, [this] { showContactRequestsDialog(""); });
  menu->addSeparator();
  addEntry(menu, catalog.ShareCode, [this] { showShareCode(); });
  addEntry(menu, catalog.SaveInvite, [this] { saveInviteToFile(); });
  addEntry(menu, catalog.PasteInvite, [this] { importInviteFromText(); });
  addEntry(menu, catalog.OpenInviteFile, [this] { importInviteFromFile(); });
  return menu;
}

void mainWindow::showSelectedConversationContextMenu(const QPoint& pos) {
  if (QMenu* menu = newSelectedConversationContextMenu()) {
    kit::runAndReleaseMenu(menu, chatTitle->mapToGlobal(pos));
  }
}

void mainWindow::showContactsContextMenu(const QPoint& pos) {
  if (QMenu* menu = newContactsContextMenu(pos)) {
    // The position is relative to the viewport, as itemAt expects, so the viewport and not the
    // list maps it to the screen.
    kit::runAndReleaseMenu(menu, contactsList->viewport()->mapToGlobal(pos));
  }
}

}  // namespace dovavarod::mainwindow
