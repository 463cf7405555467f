// The file progress dialog: one transfer's state with the action its state offers (open,
// download, retry), and on request its delivery internals (held payload, mailbox fallbacks)
// with their actions, the connectivity service's runtime records and the timeline. It reloads as a
// task every 2.5 s while open and redraws only when what it loaded changed; every action runs as a
// task with the dialog's buttons disabled.
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/kit/chrome.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/transfers/transfer_dialogs.h"
#include "dovavarod/transfers/transfers_internal.h"
#include "dovavarod/viewmodels/signatures.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "dovavarod/viewmodels/transfer_details.h"
#include "norvex/app/network.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::transfers {

using norvex::TrimSpace;
using norvex::files::HeldPayload;
using norvex::files::Transfer;

namespace {

constexpr int kProgressTickMsec = 2500;
// Both limits cap what is loaded for the whole conversation, before the lists are narrowed to the
// one transfer.
constexpr int kHeldLimit = 256;
constexpr int kEventLimit = 512;

}  // namespace

// One open progress dialog; results that arrive after it closed find its widgets null.
struct fileProgressState {
  QPointer<QDialog> dialog;
  QPointer<QLabel> headerTitle;
  QPointer<QLabel> headerState;
  QPointer<QLabel> details;
  QPointer<QPushButton> internalsToggle;
  // The section labels, panels, action row and text wells that the internals toggle shows and
  // hides as a group.
  std::vector<QPointer<QWidget>> internals;
  QPointer<QLabel> support;
  QPointer<QWidget> actionRow;
  QPointer<QPushButton> actionFirst;
  QPointer<QPushButton> actionMore;
  QPointer<QPlainTextEdit> runtimeWell;
  QPointer<QPlainTextEdit> timelineWell;
  QPointer<QPushButton> primary;
  QPointer<QPushButton> more;

  Transfer transfer;
  std::vector<HeldPayload> held;
  // The connectivity service's recent records of this transfer; none while it does not run.
  std::vector<norvex::connectivity::FileProgressEvent> runtime;
  // The conversation's events as loaded (oldest first); drawn for this transfer only.
  std::vector<norvex::files::TransferEvent> events;
  // Signature of the data last drawn. Setting it to 0 forces the next successful reload to redraw,
  // which is how a finished action and the Refresh entry get fresh button states even when the
  // data is the same.
  uint64_t lastSignature = 0;
  bool internalsShown = false;
  // Set while an action task runs. Redraws read it, so a timer tick in the middle of an action
  // does not re-enable the buttons.
  bool busy = false;
  // Set while a reload is in flight; separate from busy, because reloading goes on during an
  // action.
  bool loading = false;

  // Turning busy on disables the buttons at once. Turning it off enables nothing by itself,
  // because which buttons may be used depends on the transfer's state; a following
  // renderFileProgress decides that.
  void setBusy(bool on) {
    busy = on;
    for (QPushButton* b : {primary.data(), more.data(), actionFirst.data(), actionMore.data()}) {
      if (b != nullptr && on) b->setEnabled(false);
    }
  }
};

// Looks the transfer up in a task first and opens the dialog from the returned interface action,
// so an unknown id ends as an error without a dialog appearing. Blank ids and an absent core are
// ignored silently.
void TransferDialogs::showFileProgressDialogByTransferID(const std::string& transferID) {
  const std::string id(TrimSpace(transferID));
  auto* core = backend->core();
  if (id.empty() || core == nullptr) return;
  norvex::app::Files* files = &core->FilesModule();
  QPointer<TransferDialogs> self(this);
  host_->runAsync(
      [files, id,
       self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto found = files->LookupFileTransfer(ctx, id);
        if (!found) return {nullptr, found.error()};
        return {[self, t = *found] {
                  if (self) self->showFileProgressDialog(t);
                },
                std::nullopt};
      });
}

// Draws from the state alone and loads nothing, so it can be called before the first reload and
// after a failed action. Widgets are checked one by one because the dialog may already be gone.
void TransferDialogs::renderFileProgress(fileProgressState& st) {
  const Transfer& t = st.transfer;
  const std::string label = transferCounterpartyLabel(t);
  // Whether the file counts as local is decided by the desktop path helper, not by LocalPath being
  // set; a transfer can have a LocalPath and still not be local here.
  const bool local = !paths::transferDesktopPath(t).empty();
  const bool mailbox = viewmodels::transferHasMailboxDetails(t);
  if (st.headerTitle) st.headerTitle->setText(qtext(viewmodels::transferHeading(t)));
  if (st.headerState) st.headerState->setText(qtext(viewmodels::transferSummaryLine(label, t)));
  if (st.details) {
    st.details->setText(
        qtext(viewmodels::formatTransferProgressDetails(label, st.held, st.runtime, texts(), t)));
  }
  std::string support;
  // Only the first held payload is described, even if several match the transfer. When there is
  // mailbox state as well, the two sections are joined by a blank line.
  if (!st.held.empty()) {
    support = "Held payload recovery:\n" +
              viewmodels::formatHeldPayloadDetails(label, texts(), st.held.front());
  }
  if (mailbox) {
    if (!support.empty()) support += "\n\n";
    support += "Mailbox state:\n" + viewmodels::formatFileMailboxDetails(texts(), t);
  }
  if (support.empty()) support = "No additional delivery support details for this transfer.";
  if (st.support) st.support->setText(qtext(support));
  if (st.runtimeWell) {
    st.runtimeWell->setPlainText(
        qtext(viewmodels::formatRuntimeProgressTimeline(st.runtime, t.TransferID)));
  }
  // The events cover the whole conversation, so the id is passed along to pick out this
  // transfer's.
  if (st.timelineWell) {
    st.timelineWell->setPlainText(
        qtext(viewmodels::formatTransferTimeline(st.events, t.TransferID)));
  }

  if (st.primary) {
    // The starting values also serve the case without an action: the button then reads as a
    // download but stays disabled.
    QString text = qtext(texts().DownloadFile);
    bool enabled = false;
    switch (viewmodels::classifyTransferPrimaryAction(local, t)) {
      case viewmodels::transferPrimaryOpen:
        text = orFixed(texts().OpenItem, "Open");
        enabled = true;
        break;
      case viewmodels::transferPrimaryRetryDownload:
        text = qtext(texts().RetryDownload);
        enabled = true;
        break;
      case viewmodels::transferPrimaryDownload:
        enabled = true;
        break;
      case viewmodels::transferPrimaryNone:
        break;
    }
    st.primary->setText(text);
    st.primary->setEnabled(enabled && !st.busy);
  }
  // A redraw shows the row only with the internals open and something to act on, so a transfer
  // that gains or loses its held payload changes the row on the next redraw.
  if (st.actionRow) st.actionRow->setVisible(st.internalsShown && (!st.held.empty() || mailbox));
  // The label follows the same choice as the click handler: a held payload comes first, the
  // mailbox second. With no held payload but mailbox state it offers the mailbox retry; with
  // neither it shows the accept label, disabled.
  if (st.actionFirst) {
    st.actionFirst->setText(!st.held.empty() || !mailbox ? qtext(texts().HeldPayloadAccept)
                                                         : qtext(texts().FileMailboxRetry));
    st.actionFirst->setEnabled((!st.held.empty() || mailbox) && !st.busy);
  }
  if (st.actionMore) st.actionMore->setEnabled((!st.held.empty() || mailbox) && !st.busy);
  if (st.more) {
    // Enabled if there is something to offer beyond a plain refresh: a path, a known contact to
    // open, mailbox state or loaded events.
    st.more->setEnabled(!st.busy && (!TrimSpace(t.LocalPath).empty() || local ||
                                     host_->hasContact(std::string(TrimSpace(t.ConversationID))) ||
                                     mailbox || !st.events.empty()));
  }
}

// Loads transfer, events, held payloads and runtime records in one task, then stores them together
// in one interface action. If one of the three core reads fails, none of the results are stored
// and the dialog keeps what it showed. The report flag separates reloads the user asked for from
// the timer's, whose errors stay quiet so that a lasting failure does not raise a dialog on each
// tick.
void TransferDialogs::reloadFileProgress(const std::shared_ptr<fileProgressState>& st,
                                         bool report) {
  auto* core = backend->core();
  // If a load takes longer than the timer interval, further ticks return here instead of piling up
  // tasks.
  if (core == nullptr || st->loading) return;
  st->loading = true;
  norvex::app::Files* files = &core->FilesModule();
  const norvex::app::Network* network = &core->NetworkModule();
  QPointer<TransferDialogs> self(this);
  host_->runAsyncWithCompletion(
      [files, network, self, st, id = st->transfer.TransferID](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto found = files->LookupFileTransfer(ctx, id);
        if (!found) return {nullptr, found.error()};
        // The conversation is taken from the transfer just looked up, not from the older copy in
        // the state.
        auto events = files->ListTransferEvents(ctx, found->ConversationID, kEventLimit);
        if (!events) return {nullptr, events.error()};
        auto held = files->ListHeldFilePayloads(ctx, found->ConversationID, kHeldLimit);
        if (!held) return {nullptr, held.error()};
        // A copy taken under the service's lock; no service, no records, and no error.
        std::vector<norvex::connectivity::FileProgressEvent> runtime;
        if (const auto state = network->ConnectivityState()) {
          runtime = viewmodels::filterRuntimeProgressByTransferID(state->RecentFileProgress, id);
        }
        return {[self, st, t = *found, list = std::move(*held), events = std::move(*events),
                 runtime = std::move(runtime)] {
                  if (!self) return;
                  // The state is replaced even if nothing is redrawn, so the button handlers work
                  // with the latest load.
                  st->transfer = t;
                  st->events = events;
                  st->held = viewmodels::filterHeldPayloadsByTransferID(list, t.TransferID);
                  st->runtime = runtime;
                  const uint64_t sig = viewmodels::fileProgressRefreshSignature(
                      st->events, st->held, st->runtime, st->transfer);
                  // Skipping an unchanged redraw matters for the text wells: setPlainText would
                  // reset the reader's selection and scroll position every few seconds.
                  if (sig == st->lastSignature) return;
                  st->lastSignature = sig;
                  self->renderFileProgress(*st);
                },
                std::nullopt};
      },
      [self, st, report](const std::optional<norvex::Error>& err) {
        // Cleared after success and failure alike, and before the check of self; a flag left set
        // would block later reloads of this dialog.
        st->loading = false;
        if (err && report && self) dialogs::showError(self->host_->dialogHost(), err);
      });
}

// Common path for actions that change the transfer: one at a time, buttons off during the work,
// then a refresh of the host and a reload of the dialog. Callers do their prompting first, so a
// cancelled prompt leaves the buttons untouched.
void TransferDialogs::runFileProgressAction(const std::shared_ptr<fileProgressState>& st,
                                            AsyncWork work) {
  if (st->busy) return;
  st->setBusy(true);
  QPointer<TransferDialogs> self(this);
  host_->runAsyncWithCompletion(std::move(work),
                                [self, st](const std::optional<norvex::Error>& err) {
                                  // Has to come before the redraw or reload below, which read the
                                  // flag to decide what to enable.
                                  st->busy = false;
                                  if (!self) return;
                                  if (err) {
                                    // After a failure the data may be the same as before, and a
                                    // reload would then skip the redraw and leave the buttons
                                    // disabled. Drawing directly brings them back.
                                    self->renderFileProgress(*st);
                                    dialogs::showError(self->host_->dialogHost(), err);
                                    return;
                                  }
                                  self->host_->refreshAll();
                                  // If a timer reload is already in flight, the call below returns
                                  // at once, but the zero stays in place and that load's result
                                  // redraws instead. The same holds if the load fails: a later
                                  // tick finds the zero and redraws.
                                  st->lastSignature = 0;
                                  self->reloadFileProgress(st, true);
                                });
}

// Builds the dialog, fills it from the given transfer, starts the periodic reload and then blocks
// in the modal loop until the dialog closes. The shared state is captured by the button handlers
// and the tasks, so it outlives this call if a task is still running.
void TransferDialogs::showFileProgressDialog(const Transfer& transfer) {
  auto* core = backend->core();
  if (core == nullptr) return;
  norvex::app::Files* files = &core->FilesModule();
  auto st = std::make_shared<fileProgressState>();
  st->transfer = transfer;
  const QString heading = qtext(viewmodels::transferHeading(transfer));
  const QString title =
      heading + QString::fromUtf8(" · ") + orFixed(texts().FileProgress, "Progress");
  auto* dialog = new QDialog(host_->parentWindow());
  st->dialog = dialog;
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  dialog->setMinimumSize(920, 620);
  auto* root = new QVBoxLayout(dialog);
  kit::styleDialogRoot(dialog, root);
  root->addWidget(kit::buildDialogTopBand());
  root->addWidget(kit::buildDialogHeaderCard(
      title, orFixed(texts().FileProgressDialogBody,
                     "Inspect one file transfer's current state, live runtime progress, and "
                     "recent timeline in one place.")));
  const auto panel = kit::buildDialogInsetPanel();
  root->addWidget(panel.widget, 1);
  QVBoxLayout* pv = panel.layout;

  const auto header = kit::buildUtilityHeaderCard(
      heading, orFixed(texts().NoTransferSelected, "Select a transfer to inspect its details."));
  // The heading and state texts given above are placeholders; renderFileProgress replaces them
  // before the dialog is shown.
  st->headerTitle = header.title;
  st->headerState = header.state;
  pv->addWidget(header.widget);
  // Returns the panel to be placed in a layout and hands the label inside it back through the out
  // parameter, since the label is what gets redrawn. The text can be selected so that ids and
  // paths can be copied.
  const auto infoPanel = [](QLabel** out) {
    const auto p = kit::buildNamedDialogInsetPanel(QStringLiteral("inspectorPanel"));
    auto* label = kit::newPlainLabel(QString(), QStringLiteral("dialogInfoText"), true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    p.layout->addWidget(label);
    *out = label;
    return p.widget;
  };
  QLabel* details = nullptr;
  pv->addWidget(infoPanel(&details));
  st->details = details;
  const auto toggleRow = kit::newDialogButtonRow();
  toggleRow.layout->addStretch();
  auto* toggle = new QPushButton(QStringLiteral("Delivery Internals..."));
  toggle->setObjectName(QStringLiteral("sidebarButton"));
  toggleRow.layout->addWidget(toggle);
  st->internalsToggle = toggle;
  pv->addWidget(toggleRow.widget);

  // Adds the heading to the internals list too, so it disappears together with the content below
  // it.
  const auto section = [&](const QString& text) {
    auto* l = kit::newPlainLabel(text, QStringLiteral("sectionLabel"), false);
    pv->addWidget(l);
    st->internals.emplace_back(l);
  };
  section(QStringLiteral("Delivery Support"));
  QLabel* support = nullptr;
  QWidget* supportPanel = infoPanel(&support);
  pv->addWidget(supportPanel);
  st->internals.emplace_back(supportPanel);
  st->support = support;
  auto* actionRow = new QWidget;
  actionRow->setObjectName(QStringLiteral("dialogActionGrid"));
  kit::enableStyledBackground(actionRow);
  auto* ah = new QHBoxLayout(actionRow);
  ah->setContentsMargins(0, 0, 0, 0);
  ah->setSpacing(8);
  ah->addStretch();
  auto* actionFirst = new QPushButton(qtext(texts().HeldPayloadAccept), actionRow);
  actionFirst->setObjectName(QStringLiteral("sidebarButton"));
  auto* actionMore = new QPushButton(QStringLiteral("More..."), actionRow);
  actionMore->setObjectName(QStringLiteral("sidebarButton"));
  ah->addWidget(actionFirst);
  ah->addWidget(actionMore);
  pv->addWidget(actionRow);
  st->internals.emplace_back(actionRow);
  st->actionRow = actionRow;
  st->actionFirst = actionFirst;
  st->actionMore = actionMore;
  const auto well = [&] {
    auto* w = new QPlainTextEdit;
    w->setObjectName(QStringLiteral("timelineWell"));
    w->setReadOnly(true);
    w->setMinimumHeight(150);
    kit::configurePlainTextEditContextMenu(w);
    pv->addWidget(w);
    st->internals.emplace_back(w);
    return w;
  };
  section(orFixed(texts().RuntimeProgress, "Runtime Progress"));
  st->runtimeWell = well();
  section(qtext(texts().TransferTimeline));
  st->timelineWell = well();
  // Matches internalsShown starting as false; the toggle handler flips that flag and applies it to
  // the same list.
  for (const auto& w : st->internals) w->hide();

  auto* primary = new QPushButton(orFixed(texts().OpenItem, "Open"));
  auto* more = new QPushButton(QStringLiteral("More..."));
  auto* close = new QPushButton(orFixed(texts().Close, "Close"));
  st->primary = primary;
  st->more = more;
  root->addWidget(kit::buildTrailingDialogButtons({primary, more, close}));
  connect(close, &QPushButton::clicked, dialog, &QDialog::accept);

  connect(toggle, &QPushButton::clicked, dialog, [st] {
    st->internalsShown = !st->internalsShown;
    if (st->internalsToggle) {
      st->internalsToggle->setText(st->internalsShown ? QStringLiteral("Hide Delivery Internals")
                                                      : QStringLiteral("Delivery Internals..."));
    }
    for (const auto& w : st->internals) {
      if (w) w->setVisible(st->internalsShown);
    }
  });

  // The primary action: open the file, or download into the remembered folder, or retry into a
  // chosen file.
  connect(primary, &QPushButton::clicked, dialog, [this, st, files] {
    // A copy, because a timer reload can replace the state's transfer while a prompt or a task is
    // still using this one.
    const Transfer t = st->transfer;
    // Worked out anew at the click instead of relying on the button's label, which dates from the
    // last redraw.
    const bool local = !paths::transferDesktopPath(t).empty();
    if (local) {
      openTransferPath(t.LocalPath, false);
      return;
    }
    // False is right for the local argument, as the local case has returned above. A result that
    // is neither download nor retry falls through and does nothing.
    const auto action = viewmodels::classifyTransferPrimaryAction(false, t);
    if (action == viewmodels::transferPrimaryDownload) {
      const settings::GUISettings folders = host_->settings();
      QPointer<TransferDialogs> self(this);
      runFileProgressAction(
          st,
          [files, t, folders,
           self](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            // The same helper as the card's button uses, so both ways of downloading end up in the
            // same folder under the same name.
            auto accepted = acceptTransferToQuickDestination(ctx, *files, t, folders);
            if (!accepted) return {nullptr, accepted.error()};
            return {[self, path = accepted->LocalPath] {
                      if (self) {
                        self->host_->rememberDownloadDirectory(path);
                      }
                    },
                    std::nullopt};
          });
    } else if (action == viewmodels::transferPrimaryRetryDownload) {
      const auto chosen = host_->promptTransferDestination(t);
      if (!chosen.second) return;
      runFileProgressAction(
          st,
          [files, id = t.TransferID, path = chosen.first](
              const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
            return {nullptr, files->AcceptFileTransfer(ctx, id, path).Err};
          });
    }
  });

  // Shared by the first action button and the menu entry. The held list is checked again at the
  // click, because a reload may have emptied it since the menu or button was drawn. The typed path
  // goes to the core as it stands, even if empty.
  const auto acceptHeld = [this, st, files] {
    if (st->held.empty()) return;
    const auto answer = dialogs::promptOptionalValue(
        host_->dialogHost(), qtext(texts().HeldPayloadAccept),
        orFixed(texts().TransferDestination, "Destination"), qtext(texts().HeldPayloadAccept));
    if (!answer.accepted) return;
    runFileProgressAction(
        st,
        [files, id = st->transfer.TransferID, path = answer.text.toStdString()](
            const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
          return {nullptr, files->AcceptFileTransfer(ctx, id, path).Err};
        });
  };
  using mailboxOp = norvex::Result<Transfer> (norvex::app::Files::*)(
      const norvex::Context&, std::string_view, std::string_view);
  // Mailbox state is checked before the prompt, since a reload may have removed it after the
  // button was drawn. The chosen target is passed to the operation together with the transfer's
  // id.
  const auto mailboxAction = [this, st, files](mailboxOp op) {
    if (!viewmodels::transferHasMailboxDetails(st->transfer)) return;
    const auto target = host_->promptFileMailboxTarget();
    if (!target.second) return;
    runFileProgressAction(
        st,
        [files, op, id = st->transfer.TransferID, which = target.first](
            const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
          // The returned transfer is dropped, because the reload after a successful action fetches
          // the current one anyway.
          auto done = (files->*op)(ctx, id, which);
          if (!done) return {nullptr, done.error()};
          return {nullptr, std::nullopt};
        });
  };
  connect(actionFirst, &QPushButton::clicked, dialog, [st, acceptHeld, mailboxAction] {
    if (!st->held.empty()) {
      acceptHeld();
    } else {
      mailboxAction(&norvex::app::Files::RetryFileMailbox);
    }
  });
  // The menu is built at each click from the latest state. With both a held payload and mailbox
  // state it has two entries, a separator and four more; with only one of them the separator is
  // left out.
  connect(actionMore, &QPushButton::clicked, dialog, [this, st, files, acceptHeld, mailboxAction] {
    QMenu menu(st->actionRow);
    kit::configureFloatingMenu(&menu);
    if (!st->held.empty()) {
      connect(menu.addAction(qtext(texts().HeldPayloadAccept)), &QAction::triggered, &menu,
              acceptHeld);
      connect(menu.addAction(qtext(texts().HeldPayloadDiscard)), &QAction::triggered, &menu,
              [this, st, files] {
                runFileProgressAction(
                    st,
                    [files, id = st->transfer.TransferID](const norvex::Context& ctx)
                        -> std::pair<UIAction, std::optional<norvex::Error>> {
                      auto done = files->DiscardHeldFilePayload(ctx, id);
                      if (!done) return {nullptr, done.error()};
                      return {nullptr, std::nullopt};
                    });
              });
    }
    if (viewmodels::transferHasMailboxDetails(st->transfer)) {
      if (!menu.isEmpty()) menu.addSeparator();
      const std::pair<const std::string*, mailboxOp> ops[] = {
          {&texts().FileMailboxRetry, &norvex::app::Files::RetryFileMailbox},
          {&texts().FileMailboxDiscard, &norvex::app::Files::DiscardFileMailbox},
          {&texts().FileMailboxPurge, &norvex::app::Files::PurgeFileMailbox},
          {&texts().FileMailboxPrune, &norvex::app::Files::PruneFileMailbox},
      };
      // The pointers refer to the text table, so the labels are not copied; the operation is
      // captured by value for the handler.
      for (const auto& [label, op] : ops) {
        connect(menu.addAction(qtext(*label)), &QAction::triggered, &menu,
                [mailboxAction, op] { mailboxAction(op); });
      }
    }
    // The state may have lost both held payload and mailbox since the button was enabled; the menu
    // is then empty and does not open.
    if (!menu.isEmpty()) menu.exec(QCursor::pos());
  });

  connect(more, &QPushButton::clicked, dialog, [this, st] {
    QMenu menu(st->more);
    kit::configureFloatingMenu(&menu);
    // The entries use this snapshot, so a reload that happens while the menu is open does not
    // change what they act on.
    const Transfer t = st->transfer;
    const std::string local = paths::transferDesktopPath(t);
    const std::string path(TrimSpace(t.LocalPath));
    const std::string peer(TrimSpace(t.ConversationID));
    if (!local.empty()) {
      connect(menu.addAction(orFixed(texts().SendFileLabel, "Send File")), &QAction::triggered,
              &menu, [this, local] { promptAndSendExistingLocalPaths({local}); });
      connect(menu.addAction(orFixed(texts().ShowInFolder, "Show in Folder")), &QAction::triggered,
              &menu, [this, path] { openTransferPath(path, true); });
    }
    if (!path.empty()) {
      connect(menu.addAction(orFixed(texts().CopyPath, "Copy Path")), &QAction::triggered, &menu,
              [this, path] {
                host_->copyTextToClipboardNotice(
                    orFixed(texts().FilesDialogTitle, "Files"), qtext(path),
                    orFixed(texts().CopiedPath, "Path copied to the clipboard."));
              });
    }
    if (host_->hasContact(peer)) {
      connect(menu.addAction(qtext(texts().OpenChat)), &QAction::triggered, &menu,
              [this, st, peer] {
                // The dialog is modal and would keep the main window blocked, so it is closed
                // before the conversation gets the focus.
                if (st->dialog) st->dialog->accept();
                host_->focusConversation(peer);
              });
    }
    // Added without a condition, which is why this menu needs no check for being empty. Clearing
    // the signature makes the reload redraw even if nothing has changed, and its errors are shown.
    connect(menu.addAction(orFixed(texts().Refresh, "Refresh")), &QAction::triggered, &menu,
            [this, st] {
              st->lastSignature = 0;
              reloadFileProgress(st, true);
            });
    menu.exec(QCursor::pos());
  });

  // Draws the transfer passed in, so the dialog opens with its details in place; events, held
  // payloads and runtime records are still empty and arrive with the reload below.
  renderFileProgress(*st);
  reloadFileProgress(st, false);
  // Owned by the dialog, so it is destroyed with it at the latest.
  auto* timer = new QTimer(dialog);
  timer->setInterval(kProgressTickMsec);
  connect(timer, &QTimer::timeout, dialog, [this, st] { reloadFileProgress(st, false); });
  timer->start();
  // The dialog has a parent and can be destroyed while the modal loop runs; the guarded pointer
  // then turns null and the clean-up is skipped.
  QPointer<QDialog> held(dialog);
  dialogs::runModalDialog(dialog);
  if (held) {
    // Deletion is deferred to the event loop, so the timer is stopped now to keep it from starting
    // another reload in the meantime. Results of a load already under way still reach the shared
    // state.
    timer->stop();
    held->deleteLater();
  }
}

}  // namespace dovavarod::transfers
