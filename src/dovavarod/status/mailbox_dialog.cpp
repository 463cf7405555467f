// The Mailbox dialog: the outbound mailbox queue with the selected item's details and, behind a
// toggle, the delegate fetch state, the configured delegates, the served owners and the leases.
// Two menus click fourteen hidden command buttons, which a load disables while it runs.
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QGridLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <array>
#include <memory>
#include <set>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/status/status_internal.h"
#include "dovavarod/viewmodels/mailbox_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/app/mailbox_routes.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::status {

using norvex::TrimSpace;
namespace mb = norvex::mailbox;

namespace {

// How much one load reads.
constexpr int kMailboxQueueLimit = 256;
constexpr int kMailboxOwnerLimit = 64;
constexpr int kMailboxLeaseLimit = 64;

// The fourteen commands, in the order a load disables them.
enum mailboxCommand : size_t {
  // Each value is an index into the commands array and into the label table in showMailboxDialog.
  // A new command needs its label at the same position there, and a case in runMailboxCommand.
  kSync,
  kDeposit,
  kProcess,
  kHistory,
  kAddDelegate,
  kRemoveDelegate,
  kAddOwner,
  kRemoveOwner,
  kDelegateInvite,
  kServiceOffer,
  kLeaseInvite,
  kLeaseRevoke,
  kApplyRevokes,
  kRepublish,
  // Has to stay last. Its value, 14, is the number of commands before it; it sizes the button
  // array and ends the loop that creates the buttons.
  kMailboxCommands,
};

}  // namespace

// The dialog's state; loads and commands that end after it closed find its widgets null.
struct mailboxDialogState {
  QPointer<QDialog> dialog;
  QPointer<QListWidget> queueList;
  QPointer<QListWidget> delegateList;
  QPointer<QListWidget> ownerList;
  QPointer<QLabel> title;
  QPointer<QLabel> state;
  QPointer<QLabel> details;
  QPointer<QWidget> detailsPanel;
  QPointer<QWidget> delegateGrid;
  QPointer<QPlainTextEdit> fetchView;
  QPointer<QPlainTextEdit> leaseView;
  std::array<QPointer<QPushButton>, kMailboxCommands> commands;
  // The three record vectors run parallel to their lists: row i of a list stands for element i of
  // its vector. Nothing else links a row to its record, so the lists must not be sorted or
  // filtered on their own.
  std::vector<mb::QueueItem> queue;
  std::vector<std::string> delegates;
  std::vector<mb::ServedOwner> owners;
  // The selections are kept as identifiers and not as rows, since a reload can move an item. An
  // empty string means that nothing is selected. The row handlers set them, and some commands set
  // or clear them ahead of a reload.
  std::string selectedMessage;
  std::string selectedDelegate;
  std::string selectedOwner;
  // The signature of the picture last drawn. An unforced load that yields the same value leaves
  // the rows and the header alone.
  uint64_t lastSignature = 0;
  // Becomes true when the first load is applied, and stays true even if later loads fail.
  bool loaded = false;

  // Gives a command its own copy of the guarded pointers, so its completion can enable the buttons
  // again without touching this state, and skips those that are gone by then.
  std::vector<QPointer<QPushButton>> buttons() const {
    return std::vector<QPointer<QPushButton>>(commands.begin(), commands.end());
  }
};

// What one load read, off the interface thread.
struct mailboxLoad {
  std::vector<mb::QueueItem> queue;
  std::vector<mb::ServedOwner> owners;
  std::vector<mb::Lease> leases;
  std::vector<std::string> delegates;
  std::vector<mb::DelegateFetchState> fetchStates;
  // Filled from the snapshot taken before the load was started. When it is empty, the fetch view
  // is left without text.
  std::optional<mb::State> state;
};

namespace {

// A menu entry that clicks a command button; a disabled button ignores the click.
void entry(QMenu* menu, const std::string& text, const QPointer<QPushButton>& button,
           bool enabled = true) {
  QAction* a = menu->addAction(qtext(text));
  a->setEnabled(enabled);
  // The menu is the connection's context, so the connection ends with the menu. The button is held
  // by a guarded pointer because its dialog may be gone when the action fires.
  QObject::connect(a, &QAction::triggered, menu, [button] {
    if (button) button->click();
  });
}

// The widget takes the height that the title leaves. A null widget gives a panel with its title
// alone.
QWidget* buildMailboxSectionPanel(const std::string& title, QWidget* widget) {
  kit::Panel panel = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  panel.layout->addWidget(kit::newPlainLabel(qtext(title), QStringLiteral("sectionLabel"), false));
  if (widget != nullptr) panel.layout->addWidget(widget, 1);
  return panel.widget;
}

// Redraws the header and details panel from the selected identifier and the current records. An
// identifier that is blank, or that no longer occurs in the queue, leads to the neutral header
// with the details hidden.
void updateMailboxDetails(const StatusDialogs& w, mailboxDialogState& st) {
  const auto& text = w.texts();
  const std::string id = trimmed(st.selectedMessage);
  const mb::QueueItem* shown = nullptr;
  if (!id.empty()) {
    for (const auto& item : st.queue) {
      // Trimming above decides only whether there is a selection at all; the match itself uses the
      // identifier exactly as stored. The first match wins.
      if (item.MessageID == st.selectedMessage) {
        shown = &item;
        break;
      }
    }
  }
  if (shown != nullptr) {
    const std::string label = w.host().contactLabel(shown->RecipientFingerprint);
    const std::string details = viewmodels::formatMailboxDetails(text, *shown, label);
    if (st.title) st.title->setText(qtext(viewmodels::shortFingerprint(shown->MessageID)));
    if (st.state) st.state->setText(qtext(shown->State + "  \u00b7  " + label));
    if (st.details) st.details->setText(qtext(details));
    // Blank details hide the whole panel, so no empty box is left under the header.
    if (st.detailsPanel) st.detailsPanel->setVisible(!TrimSpace(details).empty());
    return;
  }
  if (st.title) st.title->setText(qtext(text.MailboxDialogTitle));
  if (st.state) st.state->setText(qtext(text.NoMailboxSelected));
  if (st.details) st.details->clear();
  if (st.detailsPanel) st.detailsPanel->hide();
}

// The header after a command that changed the queue: its line, no details.
void showMailboxLine(const StatusDialogs& w, mailboxDialogState& st, const std::string& line) {
  // The selection is left alone here, so a reload can find the item again. When a forced reload
  // has rebuilt the lists, it ends in updateMailboxDetails and this line gives way to the selected
  // item or the neutral text.
  if (st.title) st.title->setText(qtext(w.texts().MailboxDialogTitle));
  if (st.state) st.state->setText(qtext(line));
  if (st.details) st.details->clear();
  if (st.detailsPanel) st.detailsPanel->hide();
}

// What the dialog shows of a load: the rows, the selections, the two views, and the details of
// the selected item alone, since no other item's details are on screen. The texts are functions of
// the records, so an equal signature means an equal picture.
uint64_t mailboxSignature(const StatusDialogs& w, const mailboxDialogState& st,
                          const mailboxLoad& l, const std::string& fetchText,
                          const std::string& leaseText) {
  const std::string selected = trimmed(st.selectedMessage);
  // The selections count as part of the picture: if a command changes the selected delegate while
  // the records stay equal, the signature still differs and the row gets marked. Leases and fetch
  // states enter through their finished texts.
  std::vector<std::string> texts{selected, trimmed(st.selectedDelegate), trimmed(st.selectedOwner),
                                 fetchText, leaseText};
  // Room for the five strings above, one for each row and one for the selected item's details.
  // With 3 queue items, 2 delegates and 1 owner that is 5 + 3 + 2 + 1 + 1 = 12.
  texts.reserve(texts.size() + l.queue.size() + l.delegates.size() + l.owners.size() + 1);
  for (const auto& item : l.queue) {
    const std::string label = w.host().contactLabel(item.RecipientFingerprint);
    texts.push_back(viewmodels::mailboxQueueText(label, item));
    // A field that shows in the details but not in the row text must still cause a redraw, so the
    // selected item adds a second string.
    if (!selected.empty() && item.MessageID == st.selectedMessage) {
      texts.push_back(viewmodels::formatMailboxDetails(w.texts(), item, label));
    }
  }
  for (const auto& fp : l.delegates) {
    // These row texts must be built in the same way as in applyMailboxDialogLoad. If the two drift
    // apart, a visible change could go unnoticed and leave old rows on screen.
    texts.push_back(viewmodels::mailboxConfiguredDelegateListText(fp, w.host().contactLabel(fp)));
  }
  for (const auto& o : l.owners) {
    texts.push_back(
        viewmodels::mailboxServedOwnerListText(w.host().contactLabel(o.OwnerFingerprint), o));
  }
  return viewmodels::uiStringsRefreshSignature(texts);
}

// Takes one finished load into the dialog, on the interface thread. The load comes by value so
// that its vectors can be moved into the state. With force set, the lists are rebuilt even if
// nothing visible has changed.
void applyMailboxDialogLoad(const StatusDialogs& w, mailboxDialogState& st, mailboxLoad l,
                            bool force) {
  const std::string fetchText =
      l.state ? viewmodels::formatDelegateFetchState(&*l.state, l.fetchStates, w.texts()) : "";
  const std::string leaseText = viewmodels::formatMailboxLeases(l.leases);
  // Has to come before the moves below, since it reads the queue, delegates and owners out of the
  // load.
  const uint64_t sig = mailboxSignature(w, st, l, fetchText, leaseText);
  st.loaded = true;
  // The rows stay as they are, but the records behind them are the new ones: an item chosen
  // later shows its details as read now.
  st.queue = std::move(l.queue);
  st.delegates = std::move(l.delegates);
  st.owners = std::move(l.owners);
  // Commands force the redraw because they may have replaced the header line while the records
  // stayed equal. Without force, that line would remain and the selected item's details would stay
  // hidden.
  if (!force && sig == st.lastSignature) return;
  st.lastSignature = sig;
  if (!st.queueList || !st.delegateList || !st.ownerList) return;

  // Clearing a list with a current row runs its handler, which empties the selection; the
  // selections taken here are put back below.
  const std::string takenMessage = st.selectedMessage;
  const std::string takenDelegate = trimmed(st.selectedDelegate);
  const std::string takenOwner = trimmed(st.selectedOwner);
  // The vectors already hold the new records at this point. The handlers are told row -1 while a
  // list is cleared, which they turn into an empty selection without reading a record.
  st.queueList->clear();
  st.delegateList->clear();
  st.ownerList->clear();
  // -1 stands for not found. Suppose message b was selected: if the new queue is a, b, c, queueRow
  // becomes 1; if it is a, c, it stays -1 and the selection is dropped.
  int queueRow = -1, delegateRow = -1, ownerRow = -1;
  for (size_t i = 0; i < st.queue.size(); ++i) {
    const auto& item = st.queue[i];
    st.queueList->addItem(qtext(
        viewmodels::mailboxQueueText(w.host().contactLabel(item.RecipientFingerprint), item)));
    if (item.MessageID == takenMessage) queueRow = static_cast<int>(i);
  }
  for (size_t i = 0; i < st.delegates.size(); ++i) {
    const auto& fp = st.delegates[i];
    st.delegateList->addItem(
        qtext(viewmodels::mailboxConfiguredDelegateListText(fp, w.host().contactLabel(fp))));
    // Both sides are trimmed because the selection may come from a contact that was just added,
    // whose fingerprint need not be written exactly like the configured one.
    if (trimmed(fp) == takenDelegate) delegateRow = static_cast<int>(i);
  }
  for (size_t i = 0; i < st.owners.size(); ++i) {
    const auto& o = st.owners[i];
    st.ownerList->addItem(qtext(
        viewmodels::mailboxServedOwnerListText(w.host().contactLabel(o.OwnerFingerprint), o)));
    if (trimmed(o.OwnerFingerprint) == takenOwner) ownerRow = static_cast<int>(i);
  }
  if (st.fetchView) st.fetchView->setPlainText(qtext(fetchText));
  if (st.leaseView) st.leaseView->setPlainText(qtext(leaseText));
  if (queueRow >= 0) {
    // No row is current after the clear, so this fires the row handler, which stores the
    // identifier again and draws the details. That is why this branch has no update call of its
    // own.
    st.queueList->setCurrentRow(queueRow);
  } else {
    // The handler cannot be relied on here: if no row was current before the clear, it did not
    // run. The selection is therefore emptied and the header redrawn by hand.
    st.selectedMessage.clear();
    updateMailboxDetails(w, st);
  }
  if (delegateRow >= 0) {
    st.delegateList->setCurrentRow(delegateRow);
  } else {
    // Also drops a delegate that a command had marked for selection but that the load did not
    // return. The Manage menu then shows the entries that need a delegate as disabled.
    st.selectedDelegate.clear();
    st.delegateList->setCurrentRow(-1);
  }
  if (ownerRow >= 0) {
    st.ownerList->setCurrentRow(ownerRow);
  } else {
    st.selectedOwner.clear();
    st.ownerList->setCurrentRow(-1);
  }
}

}  // namespace

// Starts one load: the reading happens in the work function, and the action it returns applies the
// result on the interface thread. Force is passed through to applyMailboxDialogLoad. The lists
// keep what they show until that action runs.
void StatusDialogs::reloadMailboxDialog(const std::shared_ptr<mailboxDialogState>& st, bool force) {
  // The counters are a snapshot of now, taken before the lists are read.
  std::optional<mb::State> state = core().MailboxModule().MailboxState();
  // The refresh is given the state label only until a load has been applied. After that the label
  // belongs to the selection or to a command's result, so null is passed.
  QLabel* status = st->loaded ? nullptr : st->state.data();
  std::vector<QPushButton*> buttons;
  for (const auto& b : st->commands) buttons.push_back(b.data());
  QPointer<StatusDialogs> self(this);
  host().runDialogRefresh(
      buttons, status,
      [backend = backend_, st, self, force, state = std::move(state)](
          const norvex::Context& ctx) mutable -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto& module = backend->core()->MailboxModule();
        mailboxLoad l;
        l.state = std::move(state);
        auto queue = module.MailboxQueue(ctx, kMailboxQueueLimit);
        // A read that fails ends the load with no action, so the dialog never shows a mix of new
        // and old parts. The first error is the one reported, and later reads are not tried.
        if (!queue) return {nullptr, queue.error()};
        auto owners = module.MailboxServedOwners(ctx, kMailboxOwnerLimit);
        if (!owners) return {nullptr, owners.error()};
        auto leases = module.MailboxLeases(ctx, kMailboxLeaseLimit);
        if (!leases) return {nullptr, leases.error()};
        l.queue = std::move(*queue);
        l.owners = std::move(*owners);
        l.leases = std::move(*leases);
        l.delegates = module.ConfiguredMailboxDelegates();
        // The fetch states are worked out for the present moment, so two loads of the same records
        // can still produce different text.
        l.fetchStates = module.MailboxDelegateFetchStates(norvex::Time::Now());
        return {[self, st, l = std::move(l), force]() mutable {
                  // Both the dialogs' object and the dialog may have gone while the reads ran; the
                  // result is then dropped.
                  if (self && st->dialog) applyMailboxDialogLoad(*self, *st, std::move(l), force);
                },
                std::nullopt};
      });
}

// Asks the user to pick one of the given contacts. Returns the fingerprint and true, or an empty
// string and false when there is nothing to choose from, the prompt is cancelled, or it closes
// without a valid choice.
std::pair<std::string, bool> StatusDialogs::promptMailboxDelegate(
    const std::vector<norvex::contacts::Contact>& choices) {
  if (choices.empty()) return {"", false};
  dialogs::PromptFrame frame =
      dialogs::newPromptDialog(host().dialogHost(), nullptr, qtext(texts().MailboxAddDelegate),
                               QStringLiteral("Choose which trusted contact can serve mailbox "
                                              "traffic for this profile."),
                               460, 220);
  frame.panel->addWidget(dialogs::newPromptFieldLabel(qtext(texts().TransferPartner)));
  auto* combo = new QComboBox;
  combo->setObjectName(QStringLiteral("mailboxDelegateChoice"));
  for (const auto& c : choices) {
    std::string name(TrimSpace(c.Nickname));
    // A contact without a nickname is listed by its full fingerprint, so the entry never begins
    // with a blank name. The short form follows in either case, which tells contacts with equal
    // nicknames apart.
    if (name.empty()) name = c.Fingerprint;
    combo->addItem(qtext(name + "  \u00b7  " + viewmodels::shortFingerprint(c.Fingerprint)));
  }
  frame.panel->addWidget(combo);
  auto* accept = new QPushButton(qtext(texts().MailboxAddDelegate));
  accept->setObjectName(QStringLiteral("primaryButton"));
  auto* close = new QPushButton(qtext(texts().Close));
  frame.root->addWidget(kit::buildTrailingDialogButtons({accept, close}));
  QObject::connect(accept, &QPushButton::clicked, frame.dialog, &QDialog::accept);
  QObject::connect(close, &QPushButton::clicked, frame.dialog, &QDialog::reject);
  // The dialog is tested before the combo box is read, because the combo box is its child and is
  // destroyed with it.
  if (dialogs::runModalDialog(frame.dialog) != QDialog::Accepted || !frame.dialog)
    return {"", false};
  const int index = combo->currentIndex();
  // Entry i was added for choices[i], so the index leads straight back to the contact. A combo box
  // without a current entry reports -1.
  if (index < 0 || index >= static_cast<int>(choices.size())) return {"", false};
  return {choices[static_cast<size_t>(index)].Fingerprint, true};
}

// Runs the command with the given index, as clicked through its hidden button. Questions and
// checks come first, on the interface thread, so a cancelled prompt or a missing selection returns
// before any button is disabled. The work then goes through runStatusCommand, and its completion
// shows the error or reloads the dialog.
void StatusDialogs::runMailboxCommand(const std::shared_ptr<mailboxDialogState>& st, size_t which) {
  QPointer<StatusDialogs> self(this);
  // Forced, because a command can change the header without changing any record, and an unforced
  // load would then take the picture for unchanged.
  const auto reload = [self, st] {
    if (self) self->reloadMailboxDialog(st, true);
  };
  // The failure, then a forced reload: these commands may save or count before they fail.
  const auto failedReload = [self, st, reload](const std::optional<norvex::Error>& err) {
    if (!self) return;
    dialogs::showError(self->host().dialogHost(), err);
    reload();
  };
  const auto notice = [self](const std::string& details) {
    if (!self) return;
    dialogs::showNoticeDialog(self->host().dialogHost(), self->host().parentWindow(),
                              qtext(self->texts().MailboxDialogTitle), QString(), qtext(details));
  };
  const auto backendRef = backend_;
  // Captures by reference, so it may be called only while this function is still running. The
  // functions passed to it outlive the call and therefore capture by value.
  const auto run = [&](statusWork work,
                       std::function<void(const std::optional<norvex::Error>&)> done) {
    runStatusCommand(*this, st->dialog, st->buttons(), std::move(work), std::move(done));
  };
  // Gives the error to show when there is no connectivity, and nothing when the command may go on.
  const auto needsNetwork = [backendRef]() -> std::optional<norvex::Error> {
    if (!backendRef->core()->NetworkModule().ConnectivityPresent()) return errNetworkNotRunning;
    return std::nullopt;
  };

  switch (which) {
    case kSync:
      run(
          [backendRef, self,
           st](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto synced =
                backendRef->core()->MailboxModule().SyncMailboxQueue(ctx, kMailboxQueueLimit);
            if (!synced) return {nullptr, synced.error()};
            // The work runs away from the interface, so it does not touch the widgets itself. It
            // returns this action, which carries its own copy of the counts.
            return {[self, st, s = *synced] {
                      if (!self) return;
                      showMailboxLine(*self, *st,
                                      norvex::Sprintf("Mailbox queue synced  \u00b7  %d tracked  "
                                                      "\u00b7  %d resolved  \u00b7  %d pruned",
                                                      s.Tracked, s.Resolved, s.Pruned));
                    },
                    std::nullopt};
          },
          [failedReload, reload](const std::optional<norvex::Error>& err) {
            if (err) return failedReload(err);
            reload();
          });
      return;
    case kDeposit:
    case kProcess: {
      // Checked before the work starts, so a missing network shows an error straight away and no
      // button is disabled.
      if (auto missing = needsNetwork()) {
        dialogs::showError(host().dialogHost(), missing);
        return;
      }
      const bool deposit = which == kDeposit;
      run(
          [backendRef, self, st, deposit](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto& m = backendRef->core()->MailboxModule();
            int count = 0;
            std::optional<norvex::Error> failure;
            if (deposit) {
              // A pass that stopped part way still deposited what it counts: both are shown.
              auto pass = m.DepositMailboxQueue(ctx, kMailboxQueueLimit);
              // With 3 items deposited before an error, the count is 3 and the failure is passed
              // on next to the action: the header says 3 and the error is shown as well. With 0
              // deposited, the error is returned alone.
              if (pass.Err && pass.Deposited == 0) return {nullptr, pass.Err};
              count = pass.Deposited;
              failure = pass.Err;
            } else {
              auto n = m.ProcessMailboxInbox(ctx, kMailboxQueueLimit);
              if (!n) return {nullptr, n.error()};
              count = *n;
            }
            return {[self, st, deposit, count] {
                      if (!self) return;
                      showMailboxLine(*self, *st,
                                      norvex::Sprintf(deposit ? "Deposited %d queued items"
                                                              : "Imported %d inbox items",
                                                      count));
                      // An import refreshes the host as well as this dialog. A deposit leaves it
                      // at the dialog's own reload.
                      if (!deposit) self->host().refreshAll();
                    },
                    failure};
          },
          [failedReload, reload](const std::optional<norvex::Error>& err) {
            if (err) return failedReload(err);
            reload();
          });
      return;
    }
    case kRepublish:
      run(
          [backendRef](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto done = backendRef->core()->MailboxModule().PublishMailboxToDHT(ctx);
            if (!done) return {nullptr, done.error()};
            return {nullptr, std::nullopt};
          },
          [self, reload, notice](const std::optional<norvex::Error>& err) {
            if (!self) return;
            // A failure here is shown without a reload, unlike the commands that use failedReload.
            if (err) return dialogs::showError(self->host().dialogHost(), err);
            // This only starts the load, so the notice does not wait for the new rows.
            reload();
            notice(self->texts().MailboxPublish);
          });
      return;
    case kAddDelegate: {
      std::set<std::string> configured;
      // The configured delegates are those of the last applied load. With contacts A, B and C and
      // B configured, the prompt offers A and C. Before a load has been applied the set is empty,
      // and all contacts with a fingerprint are offered.
      for (const auto& fp : st->delegates) configured.insert(trimmed(fp));
      std::vector<norvex::contacts::Contact> candidates;
      for (const auto& c : host().contacts()) {
        const std::string fp = trimmed(c.Fingerprint);
        if (!fp.empty() && !configured.contains(fp)) candidates.push_back(c);
      }
      if (candidates.empty()) {
        dialogs::showError(host().dialogHost(),
                           norvex::NewError("no non-delegate contacts available"));
        return;
      }
      auto [chosen, ok] = promptMailboxDelegate(candidates);
      // Cancelling the prompt ends the command without a message.
      if (!ok) return;
      run(
          [backendRef, chosen](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto added =
                backendRef->core()->MailboxModule().AddMailboxDelegate(ctx, TrimSpace(chosen));
            if (!added) return {nullptr, added.error()};
            return {nullptr, std::nullopt};
          },
          [self, st, chosen, failedReload, reload,
           notice](const std::optional<norvex::Error>& err) {
            if (!self) return;
            if (err) return failedReload(err);
            // Set before the reload, which looks for this fingerprint among the new rows and makes
            // its row current. If it were set afterwards, the load could finish with the old
            // selection.
            st->selectedDelegate = chosen;
            self->host().refreshAll();
            reload();
            notice(self->texts().MailboxAddDelegate + "  \u00b7  " +
                   self->host().contactLabel(chosen));
          });
      return;
    }
    case kRemoveDelegate:
    case kRemoveOwner: {
      const bool delegate = which == kRemoveDelegate;
      // The fingerprint is copied when the command starts. The user may select another row while
      // the work runs, and the removal and the notice must still speak of the same entry.
      const std::string fp = trimmed(delegate ? st->selectedDelegate : st->selectedOwner);
      if (fp.empty()) return;
      run(
          [backendRef, fp, delegate](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto& m = backendRef->core()->MailboxModule();
            // The two removals share all the steps around them and differ in this call, the
            // selection they clear, the notice text and the handling of an error.
            auto removed =
                delegate ? m.RemoveMailboxDelegate(ctx, fp) : m.RemoveMailboxServedOwner(ctx, fp);
            if (!removed) return {nullptr, removed.error()};
            return {nullptr, std::nullopt};
          },
          [self, st, fp, delegate, failedReload, reload,
           notice](const std::optional<norvex::Error>& err) {
            if (!self) return;
            if (err) {
              // A failed delegate removal reloads the lists, while a failed owner removal shows
              // its error and leaves them as they are.
              if (delegate) return failedReload(err);
              return dialogs::showError(self->host().dialogHost(), err);
            }
            (delegate ? st->selectedDelegate : st->selectedOwner).clear();
            self->host().refreshAll();
            reload();
            notice((delegate ? self->texts().MailboxRemoveDelegate
                             : self->texts().MailboxRemoveServedOwner) +
                   "  \u00b7  " + self->host().contactLabel(fp));
          });
      return;
    }
    case kAddOwner: {
      dialogs::TextEntry entry;
      entry.parent = st->dialog;
      entry.title = qtext(texts().MailboxAddServedOwner);
      entry.fieldLabel = qtext(texts().FingerprintLabel);
      entry.required = true;
      const dialogs::TextAnswer answer = dialogs::promptTextEntryDialog(host().dialogHost(), entry);
      // Nothing has been started yet, so a cancelled entry needs no cleanup.
      if (!answer.accepted) return;
      const std::string entered = answer.text.toStdString();
      run(
          [backendRef, entered](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto added = backendRef->core()->MailboxModule().AddMailboxServedOwner(ctx, entered);
            if (!added) return {nullptr, added.error()};
            return {nullptr, std::nullopt};
          },
          [self, st, entered, reload, notice](const std::optional<norvex::Error>& err) {
            if (!self) return;
            if (err) return dialogs::showError(self->host().dialogHost(), err);
            // The owner is stored as normalised; that is the row to select.
            const std::string owner = norvex::app::normalizeDelegateFingerprint(entered);
            // As with a new delegate, the selection has to be in place before the reload so that
            // the new row becomes current.
            st->selectedOwner = owner;
            self->host().refreshAll();
            reload();
            notice(self->texts().MailboxAddServedOwner + "  \u00b7  " +
                   self->host().contactLabel(owner));
          });
      return;
    }
    case kDelegateInvite:
    case kServiceOffer:
    case kLeaseInvite:
    case kLeaseRevoke: {
      // Stays empty for the service offer, which names no contact. The delegate invite asks for a
      // contact, and the two lease commands take the selected delegate.
      std::string fp;
      if (which == kDelegateInvite) {
        if (host().contacts().empty()) {
          dialogs::showError(host().dialogHost(), norvex::NewError("no contacts available"));
          return;
        }
        // All contacts are offered here, including those already configured as delegates; the
        // filter of the add command does not apply.
        auto [chosen, ok] = promptMailboxDelegate(host().contacts());
        if (!ok) return;
        fp = trimmed(chosen);
      } else if (which != kServiceOffer) {
        fp = trimmed(st->selectedDelegate);
        // The lease commands need a selected delegate. Without one they end silently, and the
        // Manage menu disables their entries in that case.
        if (fp.empty()) return;
      }
      std::string title, body;
      // The texts are picked here and copied into the completion, so that the dialog showing the
      // bundle needs no second look at the command.
      switch (which) {
        case kDelegateInvite:
          title = texts().MailboxDelegateInvite, body = texts().MailboxDelegateInviteBody;
          break;
        case kServiceOffer:
          title = texts().MailboxServiceOffer, body = texts().MailboxServiceOfferBody;
          break;
        case kLeaseInvite:
          title = texts().MailboxLeaseInvite, body = texts().MailboxLeaseInviteBody;
          break;
        default:
          title = texts().MailboxLeaseRevoke, body = texts().MailboxLeaseRevokeBody;
          break;
      }
      // The work can return only an action and an error, so the bundle travels to the completion
      // through this shared object. The work fills it and the completion reads it afterwards, so
      // the two do not use it at the same time.
      auto bundle = std::make_shared<norvex::invites::Bundle>();
      run(
          [backendRef, fp, which, bundle](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto& m = backendRef->core()->MailboxModule();
            // Validity 0: the default of 24 hours.
            norvex::Result<norvex::invites::Bundle> made =
                which == kDelegateInvite ? m.CreateMailboxDelegateInvite(ctx, fp, {})
                : which == kServiceOffer ? m.CreateMailboxServiceOfferInvite({})
                : which == kLeaseInvite  ? m.CreateMailboxLeaseInvite(ctx, fp, {})
                                         : m.CreateMailboxLeaseRevokeInvite(ctx, fp, {});
            if (!made) return {nullptr, made.error()};
            *bundle = std::move(*made);
            return {nullptr, std::nullopt};
          },
          [self, bundle, title, body](const std::optional<norvex::Error>& err) {
            if (!self) return;
            // After an error the bundle is still in its default state, so the function must return
            // before showing it.
            if (err) return dialogs::showError(self->host().dialogHost(), err);
            self->host().showInviteBundleDialog(qtext(title), qtext(body), *bundle);
          });
      return;
    }
    case kApplyRevokes:
      run(
          [backendRef, self,
           st](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            auto applied =
                backendRef->core()->MailboxModule().AcceptPendingMailboxLeaseRevokes(ctx);
            if (!applied) return {nullptr, applied.error()};
            // Counts the revokes that took an authorization away. With 3 applied, of which 2 did
            // so, the line reads 3 revokes and 2 removed authorizations.
            int removed = 0;
            for (const auto& a : *applied) removed += a.RemovedAuthorization ? 1 : 0;
            return {[self, st, n = applied->size(), removed] {
                      // Writes the state line alone and keeps the title and details, unlike
                      // showMailboxLine. The host is refreshed even if the label is gone.
                      if (self && st->state) {
                        st->state->setText(qtext(norvex::Sprintf(
                            "Applied %d revokes  \u00b7  %d removed authorizations", n, removed)));
                      }
                      if (self) self->host().refreshAll();
                    },
                    std::nullopt};
          },
          [failedReload, reload](const std::optional<norvex::Error>& err) {
            if (err) return failedReload(err);
            reload();
          });
      return;
    case kHistory:
      // Opens its own dialog and reads nothing for this one, so the commands stay enabled and no
      // reload follows.
      showMailboxHistoryDialog();
      return;
    default:
      return;
  }
}

// Builds the dialog, connects it, starts the first load and blocks until the user closes it. The
// state is shared with the handlers, loads and commands, so it lives as long as the last of them,
// while the widgets in it go with the dialog.
void StatusDialogs::showMailboxDialog() {
  auto st = std::make_shared<mailboxDialogState>();
  inspectorFrame f = newInspectorFrame(*this, texts().MailboxDialogTitle, 960, 560, "mailbox");
  st->dialog = f.dialog;

  f.leftLayout->addWidget(
      kit::newPlainLabel(qtext(texts().Mailbox), QStringLiteral("sectionLabel"), false));
  st->queueList = newInspectorList();
  st->queueList->setProperty("statusList", QStringLiteral("queue"));
  f.leftLayout->addWidget(st->queueList, 1);
  auto* grid = new QWidget;
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  gridLayout->setSpacing(8);
  auto* queueTools = new QPushButton(QStringLiteral("Queue Tools..."));
  queueTools->setObjectName(QStringLiteral("sidebarButton"));
  queueTools->setProperty("statusMenu", QStringLiteral("queueTools"));
  auto* manage = new QPushButton(QStringLiteral("Manage..."));
  manage->setObjectName(QStringLiteral("sidebarButton"));
  manage->setProperty("statusMenu", QStringLiteral("manage"));
  gridLayout->addWidget(queueTools, 0, 0);
  gridLayout->addWidget(manage, 0, 1);
  f.leftLayout->addWidget(grid);

  kit::UtilityHeaderCard card = kit::buildUtilityHeaderCard(qtext(texts().MailboxDialogTitle),
                                                            qtext(texts().NoMailboxSelected));
  f.rightLayout->addWidget(card.widget);
  kit::Panel inspector = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
  QLabel* details = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
  inspector.layout->addWidget(details);
  f.rightLayout->addWidget(inspector.widget);

  auto* delegateGrid = new QWidget;
  delegateGrid->setObjectName(QStringLiteral("mailboxDelegateGrid"));
  auto* dg = new QGridLayout(delegateGrid);
  dg->setContentsMargins(0, 0, 0, 0);
  dg->setHorizontalSpacing(8);
  dg->setVerticalSpacing(8);
  // Equal stretch in both directions gives the four sections the same share of the space.
  for (int i = 0; i < 2; ++i) {
    dg->setColumnStretch(i, 1);
    dg->setRowStretch(i, 1);
  }
  const auto readerWell = [] {
    auto* view = new QPlainTextEdit;
    view->setObjectName(QStringLiteral("utilityReaderWell"));
    view->setReadOnly(true);
    return view;
  };
  st->fetchView = readerWell();
  st->fetchView->setProperty("statusView", QStringLiteral("fetch"));
  st->leaseView = readerWell();
  st->leaseView->setProperty("statusView", QStringLiteral("leases"));
  st->delegateList = newInspectorList();
  st->delegateList->setProperty("statusList", QStringLiteral("delegates"));
  st->ownerList = newInspectorList();
  st->ownerList->setProperty("statusList", QStringLiteral("owners"));
  dg->addWidget(buildMailboxSectionPanel(texts().MailboxDelegates, st->fetchView), 0, 0);
  dg->addWidget(buildMailboxSectionPanel(texts().MailboxConfiguredDelegates, st->delegateList), 0,
                1);
  dg->addWidget(buildMailboxSectionPanel(texts().MailboxServedOwners, st->ownerList), 1, 0);
  dg->addWidget(buildMailboxSectionPanel(texts().MailboxLeases, st->leaseView), 1, 1);
  f.rightLayout->addWidget(delegateGrid, 1);
  // The delegate sections start hidden and are shown from the Manage menu. Loads fill them all the
  // same, so they are up to date when they appear.
  delegateGrid->hide();
  // The right pane asks for 620 against the 320 of the left one. Since the dialog is at least 960
  // wide, the splitter fits these sizes to the width it really has.
  finishInspectorFrame(*this, f, grid, 620);

  st->title = card.title;
  st->state = card.state;
  st->details = details;
  st->detailsPanel = inspector.widget;
  st->delegateGrid = delegateGrid;
  // The order must follow the mailboxCommand values, because the loop below uses the position as
  // the command index. Swapping two lines would put the wrong text and name on a button without
  // any compile error.
  const std::array<std::pair<const std::string*, const char*>, kMailboxCommands> labels{{
      {&texts().MailboxSyncQueue, "sync"},
      {&texts().MailboxDepositReady, "deposit"},
      {&texts().MailboxProcessInbox, "process"},
      {&texts().MailboxHistory, "history"},
      {&texts().MailboxAddDelegate, "addDelegate"},
      {&texts().MailboxRemoveDelegate, "removeDelegate"},
      {&texts().MailboxAddServedOwner, "addOwner"},
      {&texts().MailboxRemoveServedOwner, "removeOwner"},
      {&texts().MailboxDelegateInvite, "delegateInvite"},
      {&texts().MailboxServiceOffer, "serviceOffer"},
      {&texts().MailboxLeaseInvite, "leaseInvite"},
      {&texts().MailboxLeaseRevoke, "leaseRevoke"},
      {&texts().MailboxApplyRevokes, "applyRevokes"},
      {&texts().MailboxPublish, "republish"},
  }};
  for (size_t i = 0; i < kMailboxCommands; ++i) {
    // The buttons are children of the dialog but sit in no layout. They are destroyed with it,
    // which turns the guarded pointers in the state null.
    st->commands[i] = newHiddenCommand(f.dialog, *labels[i].first, labels[i].second);
    connect(st->commands[i], &QPushButton::clicked, f.dialog,
            [this, st, i] { runMailboxCommand(st, i); });
  }

  QDialog* dialog = f.dialog;
  // Connected before the first load, so the rows that applyMailboxDialogLoad makes current are
  // handled like the user's own choice. A row outside the records, such as -1 for no current row,
  // empties the selection.
  connect(st->queueList, &QListWidget::currentRowChanged, dialog, [this, st](int row) {
    st->selectedMessage = row >= 0 && row < static_cast<int>(st->queue.size())
                              ? st->queue[static_cast<size_t>(row)].MessageID
                              : std::string();
    updateMailboxDetails(*this, *st);
  });
  // Only stores the choice, since no details are shown for a delegate. The Manage menu and the
  // delegate commands read it later.
  connect(st->delegateList, &QListWidget::currentRowChanged, dialog, [st](int row) {
    st->selectedDelegate = row >= 0 && row < static_cast<int>(st->delegates.size())
                               ? st->delegates[static_cast<size_t>(row)]
                               : std::string();
  });
  connect(st->ownerList, &QListWidget::currentRowChanged, dialog, [st](int row) {
    st->selectedOwner = row >= 0 && row < static_cast<int>(st->owners.size())
                            ? st->owners[static_cast<size_t>(row)].OwnerFingerprint
                            : std::string();
  });

  connect(queueTools, &QPushButton::clicked, dialog, [this, st, queueTools] {
    // Built anew on every click and deleted when it closes. It has to live on the heap because
    // popup returns at once, while the menu is still open.
    auto* menu = new QMenu(queueTools);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    kit::configureFloatingMenu(menu);
    entry(menu, texts().MailboxSyncQueue, st->commands[kSync]);
    entry(menu, texts().MailboxDepositReady, st->commands[kDeposit]);
    entry(menu, texts().MailboxProcessInbox, st->commands[kProcess]);
    entry(menu, texts().MailboxPublish, st->commands[kRepublish]);
    menu->addSeparator();
    // Not forced: if the picture is the same, the rows, the scroll position and the header stay
    // untouched.
    connect(menu->addAction(qtext(texts().Refresh)), &QAction::triggered, menu,
            [this, st] { reloadMailboxDialog(st, false); });
    menu->popup(QCursor::pos());
  });
  connect(manage, &QPushButton::clicked, dialog, [this, st, manage] {
    auto* menu = new QMenu(manage);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    kit::configureFloatingMenu(menu);
    // Taken when the menu opens, which is why the menu is rebuilt for each click: the entries that
    // need a delegate or an owner follow the current selection.
    const bool delegate = !TrimSpace(st->selectedDelegate).empty();
    const bool owner = !TrimSpace(st->selectedOwner).empty();
    entry(menu, texts().MailboxAddDelegate, st->commands[kAddDelegate]);
    entry(menu, texts().MailboxRemoveDelegate, st->commands[kRemoveDelegate], delegate);
    entry(menu, texts().MailboxAddServedOwner, st->commands[kAddOwner]);
    entry(menu, texts().MailboxRemoveServedOwner, st->commands[kRemoveOwner], owner);
    menu->addSeparator();
    entry(menu, texts().MailboxDelegateInvite, st->commands[kDelegateInvite]);
    entry(menu, texts().MailboxServiceOffer, st->commands[kServiceOffer]);
    entry(menu, texts().MailboxLeaseInvite, st->commands[kLeaseInvite], delegate);
    entry(menu, texts().MailboxLeaseRevoke, st->commands[kLeaseRevoke], delegate);
    entry(menu, texts().MailboxApplyRevokes, st->commands[kApplyRevokes]);
    menu->addSeparator();
    connect(menu->addAction(qtext(texts().Refresh)), &QAction::triggered, menu,
            [this, st] { reloadMailboxDialog(st, false); });
    menu->addSeparator();
    // isHidden tells whether the grid itself was hidden, whatever the state of its parents, so it
    // matches what this entry last set.
    const bool shown = st->delegateGrid && !st->delegateGrid->isHidden();
    connect(menu->addAction(shown ? QStringLiteral("Hide Delegate Details")
                                  : QStringLiteral("Show Delegate Details...")),
            &QAction::triggered, menu, [st, shown] {
              // Uses the value from when the menu opened, so the entry does what its text said.
              if (st->delegateGrid) st->delegateGrid->setVisible(!shown);
            });
    menu->addSeparator();
    entry(menu, texts().MailboxHistory, st->commands[kHistory]);
    menu->popup(QCursor::pos());
  });

  // Started before the modal loop, so the dialog opens at once and fills when the load arrives.
  reloadMailboxDialog(st, false);
  // The dialog can be destroyed while the modal loop runs, for example together with its parent
  // window. The guarded pointer is then null, and deleting null does nothing.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  // Closing merely hides the dialog. Deleting it here ends its connections and makes the guarded
  // pointers null, which is how work that finishes later knows that the dialog is gone.
  delete held.data();
}

}  // namespace dovavarod::status
