// The menu bar, the keyboard shortcuts and what each command and signal runs.
#include <QKeySequence>
#include <QLineEdit>
#include <QMenuBar>
#include <algorithm>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/composer.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/paths/status_texts.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

// Builds the window's commands and ties them to what they run. The menu bar comes first, because
// bindActions connects the actions made here, and both buildShortcuts and bindActions need the
// search field, contact list and composer to exist already. A row change in the contact list flows
// through onContactRowChanged, which sets selected and selectedKind at once, updates the actions
// that depend on them, and queues the redraw. The remaining methods read that selection, or the
// contacts and channels the window already holds, to decide what a command may do.
void mainWindow::buildMenuBar() {
  auto* bar = new QMenuBar(this);
  bar->setNativeMenuBar(true);
  appMenu = new QMenu(this);
  contactsMenu = new QMenu(this);
  appMenu->setObjectName(QStringLiteral("appMenu"));
  contactsMenu->setObjectName(QStringLiteral("contactsMenu"));
  kit::configureFloatingMenu(appMenu);
  kit::configureFloatingMenu(contactsMenu);
  bar->addMenu(appMenu);
  bar->addMenu(contactsMenu);
  // The bar owns the actions, including those that are put in neither menu here, so they are freed
  // with it.
  const auto action = [bar](const char* name) {
    auto* a = new QAction(bar);
    a->setObjectName(QString::fromLatin1(name));
    return a;
  };
  refreshAction = action("refreshAction");
  openConversationAction = action("openConversationAction");
  browseFilesAction = action("browseFilesAction");
  shareCodeAction = action("shareCodeAction");
  saveInviteAction = action("saveInviteAction");
  pasteInviteAction = action("pasteInviteAction");
  contactInfoAction = action("contactInfoAction");
  contactRequestsAction = action("contactRequestsAction");
  removeContactAction = action("removeContactAction");
  openInviteFileAction = action("openInviteFileAction");
  sharesAction = action("sharesAction");
  settingsAction = action("settingsAction");
  aboutAction = action("aboutAction");
  gettingStartedAction = action("gettingStartedAction");
  quitAction = action("quitAction");
  // These four depend on a selection, and none exists yet; onContactRowChanged sets their state
  // from then on.
  for (QAction* a :
       {openConversationAction, browseFilesAction, contactInfoAction, removeContactAction}) {
    a->setEnabled(false);
  }
  // On macOS Qt uses these roles to move the three entries into the application menu, whatever
  // their place in appMenu.
  aboutAction->setMenuRole(QAction::AboutRole);
  settingsAction->setMenuRole(QAction::PreferencesRole);
  quitAction->setMenuRole(QAction::QuitRole);
  appMenu->addAction(gettingStartedAction);
  appMenu->addSeparator();
  appMenu->addAction(settingsAction);
  appMenu->addAction(sharesAction);
  appMenu->addAction(aboutAction);
  appMenu->addSeparator();
  appMenu->addAction(quitAction);
  contactsMenu->addAction(refreshAction);
  contactsMenu->addSeparator();
  contactsMenu->addAction(contactRequestsAction);
  QMenu* share = contactsMenu->addMenu(QStringLiteral("Add or Share..."));
  share->addAction(shareCodeAction);
  share->addAction(saveInviteAction);
  share->addAction(pasteInviteAction);
  share->addAction(openInviteFileAction);
  setMenuBar(bar);
}

void mainWindow::buildShortcuts() {
  const auto shortcut = [](const QKeySequence& key, QWidget* on, Qt::ShortcutContext context,
                           const char* name) {
    auto* s = new QShortcut(key, on);
    s->setContext(context);
    s->setObjectName(QString::fromLatin1(name));
    return s;
  };
  searchShortcut = shortcut(QKeySequence::Find, this, Qt::WindowShortcut, "searchShortcut");
  connect(searchShortcut, &QShortcut::activated, this, [this] {
    contactSearch->setFocus();
    contactSearch->selectAll();
  });
  // The widget context limits Escape to when the search field has the focus, so it stays free for
  // the rest of the window.
  clearSearchShortcut = shortcut(QKeySequence(QStringLiteral("Escape")), contactSearch,
                                 Qt::WidgetShortcut, "clearSearchShortcut");
  connect(clearSearchShortcut, &QShortcut::activated, this, [this] {
    // Escape works in two steps: with "ann" typed, the first press clears the field and the second
    // moves the focus to the list. Text of spaces alone counts as empty and moves the focus at
    // once.
    if (!contactSearch->text().trimmed().isEmpty()) {
      contactSearch->clear();
    } else {
      contactsList->setFocus();
    }
  });
  focusContactsShortcut = shortcut(QKeySequence(QStringLiteral("Ctrl+1")), this, Qt::WindowShortcut,
                                   "focusContactsShortcut");
  connect(focusContactsShortcut, &QShortcut::activated, this, [this] {
    contactsList->setFocus();
    // A current row is kept. Without one the search starts from -1 going down, which gives the
    // first selectable row, and a negative result leaves the list as it is.
    if (contactsList->currentRow() < 0 && !filteredEntries.empty()) {
      if (const int row = nextSelectableSidebarRow(-1, 1); row >= 0) {
        contactsList->setCurrentRow(row);
      }
    }
  });
  focusComposerShortcut = shortcut(QKeySequence(QStringLiteral("Ctrl+2")), this, Qt::WindowShortcut,
                                   "focusComposerShortcut");
  connect(focusComposerShortcut, &QShortcut::activated, this, [this] { focusComposer(); });
  kit::configureEnterToSendComposer(composer, [this] { sendCurrentMessage(); });
  nextContactShortcut = shortcut(QKeySequence(QStringLiteral("Alt+Down")), this, Qt::WindowShortcut,
                                 "nextContactShortcut");
  connect(nextContactShortcut, &QShortcut::activated, this, [this] { stepSelectedContact(1); });
  previousContactShortcut = shortcut(QKeySequence(QStringLiteral("Alt+Up")), this,
                                     Qt::WindowShortcut, "previousContactShortcut");
  connect(previousContactShortcut, &QShortcut::activated, this,
          [this] { stepSelectedContact(-1); });
  // Return opens the conversation only while the list has the focus, so it does not compete with
  // Return in the search field or the composer.
  openContactShortcut = shortcut(QKeySequence(QStringLiteral("Return")), contactsList,
                                 Qt::WidgetShortcut, "openContactShortcut");
  connect(openContactShortcut, &QShortcut::activated, this, [this] { focusComposer(); });
}

void mainWindow::bindActions() {
  connect(contactSearch, &QLineEdit::textChanged, this, [this] { renderContacts(); });
  connect(contactSearch, &QLineEdit::returnPressed, this, [this] {
    if (filteredEntries.empty()) return;
    if (const int row = nextSelectableSidebarRow(-1, 1); row >= 0) {
      contactsList->setCurrentRow(row);
    }
    // Setting a row that is already current emits no signal, so the conversation is refreshed
    // directly here as well.
    refreshConversation();
    focusComposer();
  });
  connect(contactsList, &QListWidget::currentRowChanged, this,
          [this](int row) { onContactRowChanged(row); });
  chatTitle->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(chatTitle, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { showSelectedConversationContextMenu(pos); });
  connect(contactsList, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { showContactsContextMenu(pos); });
  connect(composer, &QPlainTextEdit::textChanged, this, [this] {
    // While this flag is set, text put into the composer by code is not taken for typing and
    // leaves the stored drafts alone.
    if (suppressDraftSync) return;
    if (const std::string key = selectedDraftKey(); !key.empty()) {
      const std::string text = composer->toPlainText().toStdString();
      // An emptied composer removes its entry instead of storing an empty draft. Spaces alone are
      // still kept as a draft.
      if (text.empty()) {
        conversationDrafts.erase(key);
      } else {
        conversationDrafts[key] = text;
      }
    }
    refreshComposerAvailability();
  });
  connect(sendButton, &QPushButton::clicked, this, [this] { sendCurrentMessage(); });
  connect(gettingStartedAction, &QAction::triggered, this,
          [this] { showGettingStartedDialog(false); });
  connect(settingsAction, &QAction::triggered, this, [this] { showSettingsDialog(); });
  connect(sharesAction, &QAction::triggered, this, [this] { showAdvancedDialogWithSection(""); });
  connect(aboutAction, &QAction::triggered, this, [this] { showAboutDialog(); });
  connect(quitAction, &QAction::triggered, this, [this] { requestQuit(); });
  connect(refreshAction, &QAction::triggered, this, [this] { beginRefreshAll(); });
  connect(contactRequestsAction, &QAction::triggered, this,
          [this] { showContactRequestsDialog(""); });
  connect(shareCodeAction, &QAction::triggered, this, [this] { showShareCode(); });
  connect(saveInviteAction, &QAction::triggered, this, [this] { saveInviteToFile(); });
  connect(pasteInviteAction, &QAction::triggered, this, [this] { importInviteFromText(); });
  connect(openInviteFileAction, &QAction::triggered, this, [this] { importInviteFromFile(); });
  connect(openConversationAction, &QAction::triggered, this, [this] {
    refreshConversation();
    focusComposer();
  });
  connect(browseFilesAction, &QAction::triggered, this, [this] {
    if (selectedKind == "contact") browseFilesForContact(selected);
  });
  connect(contactInfoAction, &QAction::triggered, this, [this] { showSelectedContactInfo(); });
  connect(removeContactAction, &QAction::triggered, this, [this] { removeSelectedContact(); });
}

// Turns a row of the list into the window's selection. A row that maps to an entry selects it, a
// row without one passes the selection to a neighbour, and anything else clears it.
void mainWindow::onContactRowChanged(int row) {
  if (suppressContactSelection) return;
  // Must run before selected and selectedKind change: the composer still belongs to the old
  // conversation, and its draft would otherwise be filed under the new one.
  rememberDraftFor(selectedKind, selected);
  const auto found = sidebarRowEntryIndex.find(row);
  // List rows and filteredEntries are numbered separately, so the map translates between them, and
  // the index is checked against the current size before use.
  if (row >= 0 && found != sidebarRowEntryIndex.end() && found->second >= 0 &&
      static_cast<size_t>(found->second) < filteredEntries.size()) {
    const sidebarEntry& entry = filteredEntries[static_cast<size_t>(found->second)];
    // The ID and kind are stored before the queued redraw, so nothing later relies on the entry
    // reference once the list is rebuilt.
    selected = entry.ID();
    selectedKind = entry.Kind;
    openConversationAction->setEnabled(selectedKind == "contact" || selectedKind == "channel");
    // Reads selected and selectedKind, so it has to follow both assignments.
    refreshBrowseFilesActionUI();
    contactInfoAction->setEnabled(selectedKind == "contact");
    removeContactAction->setEnabled(selectedKind == "contact");
    // The list is rebuilt after Qt has finished with the click or key that moved its row.
    QMetaObject::invokeMethod(
        this, [this] { selectionChanged(); }, Qt::QueuedConnection);
    return;
  }
  if (row >= 0) {
    // A row without an entry looks downwards first, then upwards. If row 0 has no entry and row 1
    // does, the selection lands on row 1.
    int next = nextSelectableSidebarRow(row, 1);
    if (next < 0) next = nextSelectableSidebarRow(row, -1);
    if (next >= 0 && next != row) {
      // This emits currentRowChanged and so enters this method again with the new row; that inner
      // call does the whole update, hence the return. The check that next differs from row keeps
      // it from repeating on the same row.
      contactsList->setCurrentRow(next);
      return;
    }
  }
  // Reached with row -1, or when no neighbour can be selected.
  selected.clear();
  selectedKind.clear();
  openConversationAction->setEnabled(false);
  refreshBrowseFilesActionUI();
  contactInfoAction->setEnabled(false);
  removeContactAction->setEnabled(false);
  // Queued for the same reason as above; the empty arguments leave the conversation view without a
  // conversation.
  QMetaObject::invokeMethod(
      this,
      [this] {
        renderContacts();
        updateConversation({}, {}, {});
      },
      Qt::QueuedConnection);
}

// Runs from the event queue, so it works on the selection as it stands by then. After two quick
// row changes it runs twice, both times for the later one.
void mainWindow::selectionChanged() {
  renderContacts();
  refreshConversation();
  focusComposer();
}

void mainWindow::showSelectedContactInfo() {
  if (selectedKind != "contact") return;
  QPointer<mainWindow> self(this);
  // The work captures copies of the backend pointer and the ID, so it reads no window member while
  // it runs. Only the returned action touches the window, after checking that it still exists.
  runAsync([backend = backend, id = selected,
            self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    auto contact = backend->LookupContact(ctx, id);
    if (!contact) return {nullptr, contact.error()};
    return {[self, contact = std::move(*contact)] {
              if (self) self->showContactInfoDialog(contact);
            },
            std::nullopt};
  });
}

// Conversation commands.

std::pair<bool, std::string> mainWindow::browseFilesAvailabilityForContact(
    const norvex::contacts::Contact& contact) const {
  // The checks run from the most basic to the most passing, and the first that fails supplies the
  // text: no contact, then no local trust, then a connection that is not ready. The text is filled
  // in for the available case too, since it becomes the tooltip.
  if (norvex::TrimSpace(contact.Fingerprint).empty()) {
    return {false, "Select a trusted contact to browse shared files."};
  }
  if (!contact.Verified) {
    return {false,
            "Trust this contact locally before browsing shared files. Remote shared files require "
            "local trust on both sides."};
  }
  if (current.RemoteBrowseReady) return {true, "Browse this contact's shared files."};
  return {false, paths::remoteBrowseWarmupHint(current)};
}

std::pair<bool, std::string> mainWindow::selectedBrowseFilesAvailability() const {
  const std::string_view id = norvex::TrimSpace(selected);
  if (selectedKind == "contact" && !id.empty()) {
    // Both sides are trimmed, so stray spaces around a fingerprint do not prevent a match.
    for (const auto& c : contacts) {
      if (norvex::TrimSpace(c.Fingerprint) == id) return browseFilesAvailabilityForContact(c);
    }
  }
  // A channel, no selection, or a contact missing from the list all end here; the default contact
  // has a blank fingerprint and so gets the "Select a trusted contact" text.
  return browseFilesAvailabilityForContact({});
}

void mainWindow::refreshBrowseFilesActionUI() {
  // A null action makes the call do nothing.
  if (browseFilesAction == nullptr) return;
  const auto [available, text] = selectedBrowseFilesAvailability();
  browseFilesAction->setEnabled(available);
  browseFilesAction->setToolTip(QString::fromStdString(text));
  browseFilesAction->setStatusTip(QString::fromStdString(text));
}

// Opens the shares of a known contact or explains in a notice why they can't be browsed. The
// availability is checked again here because a caller may come with any fingerprint, not just
// through the enabled action.
void mainWindow::browseFilesForContact(const std::string& fingerprint) {
  const std::string_view id = norvex::TrimSpace(fingerprint);
  const auto found = std::ranges::find_if(
      contacts, [&](const auto& c) { return norvex::TrimSpace(c.Fingerprint) == id; });
  // The blank test matters even after a match, since a blank ID would equal a contact whose
  // fingerprint is blank.
  if (id.empty() || found == contacts.end()) return;
  const auto [available, text] = browseFilesAvailabilityForContact(*found);
  if (available) {
    showSharesDialogForContact(std::string(id));
    return;
  }
  const std::string_view title = norvex::TrimSpace(catalog.BrowseFiles);
  // A blank catalog text falls back to a fixed title, so the notice is not left untitled.
  dialogs::showNoticeDialog(
      host, nullptr, QString::fromStdString(title.empty() ? "Browse Files" : std::string(title)),
      QString(), QString::fromStdString(text));
}

// Finds a channel by its trimmed ID and returns a copy, which stays valid when a refresh replaces
// the list.
std::optional<norvex::channels::Channel> mainWindow::lookupChannelByID(const std::string& id) {
  // The channels of the last refresh: a menu is built on the interface thread, which never
  // waits for the store.
  const std::string_view wanted = norvex::TrimSpace(id);
  // Without this a blank ID would match a channel whose own ID is blank.
  if (wanted.empty()) return std::nullopt;
  for (const auto& ch : channels) {
    if (norvex::TrimSpace(ch.ID) == wanted) return ch;
  }
  return std::nullopt;
}

}  // namespace dovavarod::mainwindow
