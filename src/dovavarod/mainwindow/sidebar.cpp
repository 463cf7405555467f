// The sidebar: gathering, search and sections, the rendering that keeps unchanged rows and gives
// widgets only to rows in or near the viewport, row stepping, pins, the inline answer to a
// pending contact request, and bringing a conversation to the front.
#include <QEvent>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScrollBar>
#include <algorithm>
#include <utility>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/sidebar_widgets.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::TrimSpace;

// Rows beyond the viewport that get their widgets ahead of a scroll.
constexpr int kWidgetMargin = 20;

// The flags Qt gives a new item. They are kept to put an item back to normal when a row that was a
// section header becomes an entry, since items are reused between renderings.
const Qt::ItemFlags kEntryFlags = QListWidgetItem().flags();

// Runs fn when the watched viewport is resized or shown.
class ViewportWatch : public QObject {
 public:
  // The parent owns the watch, so it goes together with the list it was made for.
  ViewportWatch(QObject* parent, std::function<void()> fn) : QObject(parent), fn_(std::move(fn)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) fn_();
    // The base filter lets the event pass, so the viewport still handles its own resize and show.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> fn_;
};

QWidget* newRowWidget(const viewmodels::SidebarRow& r) {
  // The widget has no parent yet; setItemWidget hands it to the list, which then owns it.
  if (r.header) return kit::buildSidebarSectionHeader(qtext(r.title));
  return kit::buildSidebarEntryWidget(qtext(r.title), qtext(r.second), qtext(r.titleColor),
                                      qtext(r.secondColor), r.italic);
}

}  // namespace

viewmodels::SidebarState mainWindow::sidebarState() const {
  viewmodels::SidebarState s;
  // The lists and maps are passed as pointers to the window's members, not as copies. The state is
  // meant to be built, used and dropped within one call, while those members stay unchanged.
  s.contacts = &contacts;
  s.channels = &channels;
  s.contactActivity = &contactActivity;
  s.channelActivity = &channelActivity;
  s.conversationPreviews = &conversationPreviews;
  s.channelPreviews = &channelPreviews;
  s.unreadInboundMessages = &unreadInboundMessages;
  s.pendingRequestContacts = &pendingRequestContacts;
  s.conversationDrafts = &conversationDrafts;
  s.pinnedEntries = &pinnedEntries;
  s.identity = current.Identity;
  s.theme = settings.Theme;
  s.texts = &catalog;
  return s;
}

std::vector<sidebarEntry> mainWindow::sidebarEntries(const std::string& search) const {
  return viewmodels::sidebarEntries(sidebarState(), search);
}

void mainWindow::renderContacts() {
  // Rendering goes in four steps: filter the entries, turn them into rows with headers, bring the
  // list in line with the rows, then settle the selection. The selection is copied first, and
  // these copies decide which row is looked for.
  const std::string rememberedKind = selectedKind;
  const std::string remembered = selected;
  const std::string search = contactSearch->text().trimmed().toStdString();
  // sidebarRowEntryIndex holds positions in filteredEntries, so the two are replaced together; an
  // old map over new entries would lead to the wrong conversation.
  filteredEntries = sidebarEntries(search);
  sidebarRowEntryIndex.clear();
  const bool found = std::ranges::any_of(filteredEntries, [&](const sidebarEntry& e) {
    // The kind is compared too, because an ID alone does not say whether a contact or a channel is
    // meant.
    return e.ID() == remembered && e.Kind == rememberedKind;
  });
  // Clearing the list and setting its current row emit the signals a click would. The flag marks
  // them as the program's own, and the guard lowers it on the early return below as well.
  suppressContactSelection = true;
  const auto unsuppress = qScopeGuard([this] { suppressContactSelection = false; });

  QString empty;
  if (filteredEntries.empty()) {
    // Two different empty states: there is nothing to list at all, or the search matches nothing.
    // In the remaining case the text stays empty and the label is hidden.
    if (contacts.empty() && channels.empty()) {
      empty = qtext(catalog.NoContactsSidebar);
    } else if (!search.empty()) {
      empty = qtext(catalog.NoContactMatches);
    }
  }
  contactsEmptyLabel->setText(empty);
  contactsEmptyLabel->setVisible(!empty.trimmed().isEmpty());

  int selectedRow = -1;
  std::vector<viewmodels::SidebarRow> rows =
      viewmodels::sidebarRows(sidebarState(), filteredEntries, rememberedKind, remembered,
                              norvex::Time::Now(), &selectedRow);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Headers take up a row but have no entry. With rows header, entry 0, entry 1, header, entry
    // 2, the map holds 1 to 0, 2 to 1 and 4 to 2.
    if (!rows[i].header) sidebarRowEntryIndex[static_cast<int>(i)] = rows[i].entryIndex;
  }
  // Item i is always drawn from drawnSidebarRows[i], so reuse needs the list itself to have that
  // many items too, not just the two vectors.
  if (rows.size() == drawnSidebarRows.size() &&
      static_cast<size_t>(contactsList->count()) == rows.size()) {
    // Same shape: only the rows that changed are drawn again, and the scroll position stays.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == drawnSidebarRows[i]) continue;
      drawnSidebarRows[i] = std::move(rows[i]);
      drawSidebarRow(static_cast<int>(i));
    }
  } else {
    QScrollBar* bar = contactsList->verticalScrollBar();
    // Clearing the list loses the scroll position, so it is read before and set again once the
    // rows are back. The scroll bar limits the value to its range if the list became shorter.
    const int scrolled = bar->value();
    contactsList->clear();
    // The rows are stored complete before the first item is added: drawSidebarRow reads them from
    // here, and a scroll signal during the loop finds a row for every item that exists.
    drawnSidebarRows = std::move(rows);
    for (size_t i = 0; i < drawnSidebarRows.size(); ++i) {
      contactsList->addItem(new QListWidgetItem);
      drawSidebarRow(static_cast<int>(i));
    }
    bar->setValue(scrolled);
  }
  ensureSidebarRowWidgets();

  // The selected entry is no longer listed, because it was removed or because the search hides it,
  // or nothing was selected. The selection, its actions and the conversation are cleared by hand
  // here, since the list's own signals are suppressed.
  if (!found) {
    selected.clear();
    selectedKind.clear();
    contactsList->setCurrentRow(-1);
    openConversationAction->setEnabled(false);
    refreshBrowseFilesActionUI();
    contactInfoAction->setEnabled(false);
    removeContactAction->setEnabled(false);
    updateConversation({}, {}, {});
    return;
  }
  if (contactsList->currentRow() != selectedRow) contactsList->setCurrentRow(selectedRow);
  // The same conditions as in setSelection, so the two places must be changed together.
  openConversationAction->setEnabled(selectedKind == "contact" || selectedKind == "channel");
  refreshBrowseFilesActionUI();
  contactInfoAction->setEnabled(selectedKind == "contact");
  removeContactAction->setEnabled(selectedKind == "contact");
}

void mainWindow::drawSidebarRow(int row) {
  QListWidgetItem* item = contactsList->item(row);
  // A row without an item, or without a drawn row behind it, is ignored.
  if (item == nullptr || row < 0 || static_cast<size_t>(row) >= drawnSidebarRows.size()) return;
  const viewmodels::SidebarRow& r = drawnSidebarRows[static_cast<size_t>(row)];
  // A header is enabled but not selectable: it is not greyed out, yet a click cannot make it the
  // selection.
  item->setFlags(r.header ? Qt::ItemIsEnabled : kEntryFlags);
  // The height is set even for rows that have no widget yet, so the scroll range does not depend
  // on which widgets exist.
  item->setSizeHint(QSize(0, r.height));
  QFont font = contactsList->font();
  font.setBold(r.bold);
  // Bold wins: a row marked both bold and italic is drawn bold only.
  font.setItalic(!r.bold && r.italic);
  item->setFont(font);
  if (r.foreground.empty()) {
    // An empty value removes a colour left by the row this item showed before, so the text returns
    // to the palette's colour.
    item->setData(Qt::ForegroundRole, QVariant());
  } else {
    item->setForeground(QColor(qtext(r.foreground)));
  }
  // A row that had a widget gets its new one now; the others when they come near the viewport.
  if (QWidget* old = contactsList->itemWidget(item)) {
    old->hide();  // Qt deletes it later, from the event loop
    contactsList->setItemWidget(item, newRowWidget(r));
  }
}

void mainWindow::ensureSidebarRowWidgets() {
  const int count = contactsList->count();
  if (count == 0) return;
  // The property marks that the watch and the scroll connection are in place. This method runs on
  // every rendering and scroll, and without the mark each run would add another filter and another
  // connection.
  if (contactsList->property("sidebarWatch").isNull()) {
    contactsList->setProperty("sidebarWatch", true);
    auto* watch = new ViewportWatch(contactsList, [this] { ensureSidebarRowWidgets(); });
    contactsList->viewport()->installEventFilter(watch);
    connect(contactsList->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { ensureSidebarRowWidgets(); });
  }
  QWidget* viewport = contactsList->viewport();
  // Both probes lie just inside the viewport's top and bottom edges. A row of -1 means no item is
  // there; at the bottom this happens when the list ends above the edge, so the last row is taken.
  int first = contactsList->indexAt(QPoint(1, 1)).row();
  int last = contactsList->indexAt(QPoint(1, std::max(1, viewport->height() - 1))).row();
  if (first < 0) first = 0;
  if (last < 0) last = count - 1;
  // With 100 rows and rows 30 to 42 in view, widgets are made for rows 10 to 62; with rows 0 to 12
  // in view, for 0 to 32.
  first = std::max(0, first - kWidgetMargin);
  last = std::min(count - 1, last + kWidgetMargin);
  for (int row = first; row <= last; ++row) {
    QListWidgetItem* item = contactsList->item(row);
    // A row that has a widget keeps it, also after it scrolls away; widgets go only when the row
    // is redrawn or the list is cleared.
    if (contactsList->itemWidget(item) != nullptr) continue;
    contactsList->setItemWidget(item, newRowWidget(drawnSidebarRows[static_cast<size_t>(row)]));
  }
}

int mainWindow::nextSelectableSidebarRow(int from, int step) const {
  if (contactsList == nullptr || sidebarRowEntryIndex.empty()) return -1;
  const int count = contactsList->count();
  if (count == 0) return -1;
  // A step of 0 would test the same row forever if it is a header.
  if (step == 0) step = 1;
  // Without a current row the search starts just outside the list. Among 5 rows, step 1 starts at
  // -1 and tests row 0 first, while step -1 starts at 5 and tests row 4 first.
  int row = from >= 0 ? from : (step < 0 ? count : -1);
  for (row += step; row >= 0 && row < count; row += step) {
    // Headers are missing from the map and are passed over. With header, entry, header, entry,
    // going from row 1 by 1 skips row 2 and returns 3. The search does not wrap round: past either
    // end the result is -1.
    const auto it = sidebarRowEntryIndex.find(row);
    if (it != sidebarRowEntryIndex.end() && it->second >= 0 &&
        static_cast<size_t>(it->second) < filteredEntries.size()) {
      return row;
    }
  }
  return -1;
}

void mainWindow::stepSelectedContact(int delta) {
  if (contactsList == nullptr || filteredEntries.empty()) return;
  const int row = nextSelectableSidebarRow(contactsList->currentRow(), delta);
  if (row < 0) return;
  // Set without suppressContactSelection, so the list's signals count as they do for a row the
  // user chose. At the end of the list the method has returned above and the selection stays.
  contactsList->setCurrentRow(row);
  focusComposer();
}

void mainWindow::focusComposer() {
  if (composer == nullptr) return;
  // A row chosen just now has its selection but not yet its composer state, which follows from
  // a queued call: without this the composer of a conversation opened from none stays read-only
  // and the focus stays where it was.
  refreshComposerAvailability();
  if (!composer->isReadOnly()) composer->setFocus();
}

std::string mainWindow::selectedDraftKey() const {
  // Without a selection the key is empty, so there is no conversation a draft could belong to.
  if (TrimSpace(selected).empty()) return {};
  return viewmodels::entryKey(selectedKind, selected);
}

bool mainWindow::isSidebarEntryPinned(const std::string& kind, const std::string& id) const {
  const std::string key = viewmodels::entryKey(kind, id);
  return !key.empty() && pinnedEntries.contains(key);
}

void mainWindow::setSidebarEntryPinned(const std::string& kind, const std::string& id,
                                       bool pinned) {
  // Without a backend the pins could not be saved, so they are not changed in memory either.
  if (!backend || TrimSpace(id).empty()) return;
  const std::string key = viewmodels::entryKey(kind, id);
  if (pinned) {
    pinnedEntries.insert(key);
  } else {
    pinnedEntries.erase(key);
  }
  // savePinnedEntries saves the settings, not the set, so the list in the settings has to be
  // brought up to date before it is called.
  settings.PinnedEntries =
      settings::normalizePinnedEntries({pinnedEntries.begin(), pinnedEntries.end()});
  savePinnedEntries();
}

void mainWindow::savePinnedEntries() {
  // One save at a time, each of the pins as they are when it starts, so a later change is never
  // overwritten by an earlier save that finished after it.
  if (pinSaveRunning) {
    // Several changes during one save need only one more. If B and then C are pinned while the
    // save of A runs, the next save stores A, B and C together.
    pinSaveAgain = true;
    return;
  }
  pinSaveRunning = true;
  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(
      [backend = backend, copy = settings](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        if (auto saved = backend->SaveSettings(ctx, copy); !saved) return {nullptr, saved.error()};
        return {nullptr, std::nullopt};
      },
      [self, pins = settings.PinnedEntries](const std::optional<norvex::Error>& err) {
        if (!self) return;
        // Lowered before the follow-up save below; otherwise that call would find a save running,
        // set pinSaveAgain again and never start.
        self->pinSaveRunning = false;
        if (err) {
          // Back to the pins the store holds; changes made meanwhile were not saved either.
          self->pinSaveAgain = false;
          // The pins exist twice, as the list in the settings and as the set used for lookups, and
          // both have to go back together.
          self->settings.PinnedEntries = self->savedPinnedEntries;
          self->pinnedEntries = {self->savedPinnedEntries.begin(), self->savedPinnedEntries.end()};
          self->renderContacts();
          dialogs::showError(self->host, err);
          return;
        }
        // The pins recorded as saved are those captured when this save started; the settings may
        // already hold newer ones that no save has stored.
        self->savedPinnedEntries = pins;
        if (std::exchange(self->pinSaveAgain, false)) self->savePinnedEntries();
      });
}

void mainWindow::togglePinnedSelectedEntry() {
  if (selectedKind.empty() || TrimSpace(selected).empty()) return;
  setSidebarEntryPinned(selectedKind, selected, !isSidebarEntryPinned(selectedKind, selected));
  // Setting a pin changes only the data, so the rows are rendered here to show it.
  renderContacts();
}

std::pair<norvex::channels::Channel, bool> mainWindow::lookupSelectedChannel() const {
  const std::string_view sel = TrimSpace(selected);
  if (selectedKind != "channel" || sel.empty()) return {{}, false};
  for (const auto& ch : channels) {
    if (TrimSpace(ch.ID) == sel) return {ch, true};
  }
  return {{}, false};
}

std::pair<norvex::contactrequests::Request, bool> mainWindow::selectedPendingRequest() const {
  const std::string sel(TrimSpace(selected));
  if (selectedKind != "contact" || sel.empty()) return {{}, false};
  // The map is looked up with the trimmed fingerprint. The request is returned as a copy, so a
  // refresh that replaces the map does not affect a caller holding it.
  const auto it = pendingRequestByContact.find(sel);
  if (it == pendingRequestByContact.end()) return {{}, false};
  return {it->second, true};
}

void mainWindow::refreshInlineRequestActions() {
  if (requestActionsRow == nullptr) return;
  if (selectedPendingRequest().second) {
    // answerSelectedPendingRequest disables both buttons while it works, so they are enabled again
    // for whichever request is shown now.
    acceptRequestButton->setEnabled(true);
    rejectRequestButton->setEnabled(true);
    requestActionsRow->show();
  } else {
    requestActionsRow->hide();
  }
}

void mainWindow::acceptSelectedPendingRequest() { answerSelectedPendingRequest(true); }
void mainWindow::rejectSelectedPendingRequest() { answerSelectedPendingRequest(false); }

void mainWindow::answerSelectedPendingRequest(bool accept) {
  const auto [request, found] = selectedPendingRequest();
  if (!found) return;
  // Disabled until the completion runs, so that a second click cannot send another answer to the
  // same request.
  acceptRequestButton->setEnabled(false);
  rejectRequestButton->setEnabled(false);
  QPointer<QPushButton> acceptButton(acceptRequestButton);
  QPointer<QPushButton> rejectButton(rejectRequestButton);
  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(
      [backend = backend, id = request.RequestID, accept,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        std::optional<norvex::Error> failed;
        if (accept) {
          if (auto done = backend->AcceptContactRequest(ctx, id); !done) failed = done.error();
        } else {
          if (auto done = backend->RejectContactRequest(ctx, id); !done) failed = done.error();
        }
        if (failed) return {nullptr, failed};
        return {[self] {
                  if (self) self->refreshAll();
                },
                std::nullopt};
      },
      [acceptButton, rejectButton, self](const std::optional<norvex::Error>& err) {
        // The buttons come back after success and failure alike, so a failed answer can be tried
        // again. Each pointer is tested by itself, since the window and its buttons may be gone by
        // now.
        if (acceptButton) acceptButton->setEnabled(true);
        if (rejectButton) rejectButton->setEnabled(true);
        if (err && self) dialogs::showError(self->host, err);
      });
}

void mainWindow::focusConversation(const std::string& fingerprint) {
  focusEntry("contact", fingerprint);
}

void mainWindow::focusChannelConversation(const std::string& channelID) {
  focusEntry("channel", channelID);
}

void mainWindow::focusEntry(const std::string& kind, const std::string& id) {
  // Without an ID the window is just brought up; the selection and the draft are left alone.
  if (TrimSpace(id).empty()) {
    showMainWindow();
    return;
  }
  // The draft has to be stored while selectedKind and selected still name the conversation being
  // left, because the next two lines overwrite them.
  rememberDraftFor(selectedKind, selected);
  selectedKind = kind;
  selected = id;
  showMainWindow();
  // Uses the selection set above to find the row, and clears it again if the entry is not listed.
  // The conversation is refreshed after that, so that it follows the selection that remains.
  renderContacts();
  refreshConversation();
}

void mainWindow::openSelectedConversation() {
  if (TrimSpace(selected).empty()) return;
  showMainWindow();
  refreshConversation();
  focusComposer();
}

std::string mainWindow::contactLabel(const std::string& fingerprint) const {
  return viewmodels::contactLabel(contacts, fingerprint);
}

bool mainWindow::hasContact(const std::string& fingerprint) const {
  return viewmodels::hasContact(contacts, fingerprint);
}

std::pair<norvex::contacts::Contact, bool> mainWindow::lookupContact(
    const std::string& fingerprint) const {
  return viewmodels::lookupContact(contacts, fingerprint);
}

void mainWindow::upsertContact(const norvex::contacts::Contact& contact) {
  // Changes only the contact list in memory; the sidebar shows it at the next renderContacts.
  viewmodels::upsertContact(contacts, contact);
}

}  // namespace dovavarod::mainwindow
