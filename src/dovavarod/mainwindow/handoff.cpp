// The hand-off between background work and the interface thread, and the refresh cycle.
#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/mainwindow/unread.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::Context;

// Asks the interface thread to run the queue now rather than at the next tick of the drain
// timer, so a read's result is drawn as soon as it is there. The application object outlives
// the windows, and the drain checks that the window is still there. Any thread.
void postDrain(QPointer<mainWindow> self) {
  // There is no application object before it is built or after it is destroyed. The result then
  // stays in the queue without a wake-up.
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(
      app,
      [self = std::move(self)] {
        // The check runs on the interface thread, where the window is also destroyed, so the
        // window cannot vanish between the test and the call.
        if (self) self->drainPendingUI();
      },
      Qt::QueuedConnection);
}

}  // namespace

// Empty actions are turned away here, so the drain can call what it pops. Pushing does not wake
// the interface thread: the action waits for the next drain.
void mainWindow::enqueueUI(UIAction action) {
  if (!action) return;
  pending->Push(std::move(action));
}

void mainWindow::drainPendingUI() {
  // One action at a time, and only those queued before the drain began: an action that opens a
  // modal dialog drains again under it, and the arrival order still holds.
  for (size_t n = pending->Size(); n > 0; --n) {
    // The count is fixed at the start, so an action queued by one of these waits for a later
    // drain. With 3 queued, a fourth pushed by the first is not reached by this loop unless a
    // nested drain has taken others.
    auto action = pending->Pop();
    // A nested drain may have emptied the queue already: if the first of 3 actions opens a dialog
    // and the other 2 run under it, the outer loop finds nothing here and stops.
    if (!action) return;
    (*action)();
  }
}

// Runs work on the runner and queues its outcome for the interface thread. Work therefore must not
// touch widgets; it returns an action that does. An error suppresses the action and is shown
// instead.
void mainWindow::runAsync(AsyncWork work) {
  QPointer<mainWindow> self(this);
  // The pointer travels with the task but is read only on the interface thread.
  auto started = runner.Go(
      [work = std::move(work), queue = pending, self = std::move(self)](const Context&) mutable {
        // Work is given a background context, not the one the runner passes in, so what happens to
        // the runner's context does not reach it.
        auto [action, err] = work(Context::Background());
        // Copied before self is moved into the queued closure, because postDrain below needs a
        // pointer of its own.
        QPointer<mainWindow> drain = self;
        queue->Push([self = std::move(self), action = std::move(action), err = std::move(err)] {
          if (!self) return;
          if (err) {
            dialogs::showError(self->host, err);
            return;
          }
          if (action) action();
        });
        // The wake-up must follow the push. The drain counts the entries when it begins, so one
        // that ran earlier could miss this result until the next tick.
        postDrain(std::move(drain));
      });
  // Shown directly, without the queue, which is why runAsync has to be called on the interface
  // thread.
  if (!started) dialogs::showError(host, started.error());
}

// Differs from runAsync in what an error does: the action still runs if there is one, and a given
// completion receives the error and decides whether to show it. With no completion the error is
// shown here.
void mainWindow::runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion) {
  QPointer<mainWindow> self(this);
  auto started = runner.Go([work = std::move(work), queue = pending, self = std::move(self),
                            completion = std::move(completion)](const Context&) mutable {
    auto [action, err] = work(Context::Background());
    QPointer<mainWindow> drain = self;
    queue->Push([self = std::move(self), action = std::move(action), err = std::move(err),
                 completion = std::move(completion)] {
      if (!self) return;
      // The action runs before the completion, so the completion sees the state the action has
      // left.
      if (action) action();
      if (completion) {
        completion(err);
      } else if (err) {
        dialogs::showError(self->host, err);
      }
    });
    postDrain(std::move(drain));
  });
  if (!started) {
    if (completion) {
      completion(started.error());
    } else {
      dialogs::showError(host, started.error());
    }
  }
}

// Disables the buttons while work runs, which keeps the user from starting the same refresh twice.
// The status label is written just during this call and is not kept, so restoring its text is up
// to the action or to after.
void mainWindow::runDialogRefresh(const std::vector<QPushButton*>& buttons, QLabel* status,
                                  AsyncWork work, UIAction after) {
  // The dialog may be closed and its buttons deleted while work is still running. The guarded
  // pointers turn null then and are skipped below.
  std::vector<QPointer<QPushButton>> held;
  for (QPushButton* b : buttons) {
    if (b == nullptr) continue;
    b->setEnabled(false);
    held.emplace_back(b);
  }
  if (status != nullptr) {
    // A catalog whose loading text is empty or blank falls back to the English one.
    const std::string_view loading = norvex::TrimSpace(catalog.Loading);
    status->setText(qtext(loading.empty() ? "Loading..." : loading));
  }
  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(std::move(work), [held, self, after = std::move(after)](
                                              const std::optional<norvex::Error>& err) {
    for (const auto& b : held) {
      if (b) b->setEnabled(true);
    }
    // Runs after a failure as well as after a success, and before the error dialog, which would
    // otherwise hold it up until the user closed it.
    if (after) after();
    if (err && self) dialogs::showError(self->host, err);
  });
}

// The result is true from the start of a cycle until finishRefreshCycle, so also while a finished
// read still waits in the queue to be applied.
bool mainWindow::refreshRunning() const {
  std::lock_guard lock(asyncMu);
  return refreshInFlight;
}

// Runs at most one refresh cycle at a time. Calls made during a cycle are merged into one rerun:
// three of them set the same flag and lead to one further cycle.
void mainWindow::beginRefreshAll() {
  {
    std::lock_guard lock(asyncMu);
    if (refreshInFlight) {
      refreshQueued = true;
      return;
    }
    // From here on, other calls are merely noted. A path added to the work below must end in
    // finishRefreshCycle, or the flag stays set and no later refresh starts.
    refreshInFlight = true;
  }
  // The selection is copied on the interface thread, because the task must not read the window's
  // members. It may change while the task runs, so applyRefreshResult compares it again.
  const std::string kind = selectedKind;
  const std::string sel(norvex::TrimSpace(selected));
  // Numbers this read. applyRefreshResult passes the number to takeConversationRead, which decides
  // whether the result may still be shown.
  const uint64_t seq = ++conversationReadSeq;
  QPointer<mainWindow> self(this);
  runAsync([backend = backend, kind, sel, seq,
            self](const Context& ctx) mutable -> std::pair<UIAction, std::optional<norvex::Error>> {
    // A failure ends the cycle first and then shows itself once, through the window.
    const auto failed =
        [&](norvex::Error err) -> std::pair<UIAction, std::optional<norvex::Error>> {
      // The failure is returned as an action with no error beside it. runAsync drops the action
      // when an error is set, and the cycle would then not be finished.
      return {[self, err = std::move(err)] {
                if (!self) return;
                self->finishRefreshCycle();
                self->showErrorOnce(err);
              },
              std::nullopt};
    };
    refreshResult r;
    r.selectedKind = kind;
    r.selected = sel;
    r.conversationSeq = seq;
    auto snap = backend->Snapshot(ctx);
    if (!snap) return failed(snap.error());
    r.snapshot = std::move(*snap);
    if (kind == "contact" && !sel.empty()) {
      // The contact is looked up in the snapshot just read. One that has been removed since it was
      // selected is skipped and does not fail the refresh; haveConversation then keeps its initial
      // value.
      const bool known = std::ranges::any_of(r.snapshot.Contacts, [&](const auto& c) {
        return norvex::TrimSpace(c.Fingerprint) == sel;
      });
      if (known) {
        auto conv = backend->Conversation(ctx, sel);
        if (!conv) return failed(conv.error());
        auto transfers =
            backend->FileTransfers(ctx, conv->Contact.Fingerprint, kConversationTransferLimit);
        if (!transfers) return failed(transfers.error());
        r.conversation = std::move(conv->Messages);
        r.conversationPeer = std::move(conv->Contact);
        r.transfers = std::move(*transfers);
        r.haveConversation = true;
        // The signatures are computed on the task and from the result's own fields, so those must
        // be filled first.
        r.conversationSig = viewmodels::directConversationSignature(r.conversation, r.transfers,
                                                                    r.conversationPeer);
        r.conversationLayoutSig = viewmodels::directConversationLayoutSignature(
            r.conversation, r.transfers, r.conversationPeer);
      }
    }
    // Read whatever is selected, as the sidebar lists channels too. It has to come before the
    // channel branch, which looks up the selection in this list.
    auto channels = backend->LatestChannelActivity(ctx);
    if (!channels) return failed(channels.error());
    r.channelActivity = std::move(channels->Times);
    r.channelPreviews = std::move(channels->Previews);
    r.channels = std::move(channels->Channels);
    if (kind == "channel" && !sel.empty()) {
      const bool known = std::ranges::any_of(
          r.channels, [&](const auto& c) { return norvex::TrimSpace(c.ID) == sel; });
      if (known) {
        auto conv = backend->ChannelConversation(ctx, sel);
        if (!conv) return failed(conv.error());
        r.channelMessages = std::move(conv->Messages);
        r.channelState = std::move(conv->Channel);
        r.haveChannel = true;
        r.channelSig = viewmodels::channelConversationSignature(r.channelMessages, r.channelState);
      }
    }
    auto activity = backend->LatestConversationActivity(ctx);
    if (!activity) return failed(activity.error());
    r.recentActivity = std::move(activity->Times);
    r.previews = std::move(activity->Previews);
    r.inboundAlerts = std::move(activity->Notifications);
    auto requests = backend->ContactRequests(ctx);
    if (!requests) return failed(requests.error());
    r.requests = std::move(*requests);
    // Reached when all reads have succeeded; a failure in one of them discards the others, so the
    // window is not drawn from a partial result.
    return {[self, r = std::move(r)] {
              if (!self) return;
              // After a success the same failure counts as new again and is shown once more.
              self->lastRefreshError.clear();
              self->applyRefreshResult(r);
              // Finished last, so a queued rerun starts from the state that was just applied.
              self->finishRefreshCycle();
            },
            std::nullopt};
  });
}

void mainWindow::showErrorOnce(const norvex::Error& err) {
  // A lasting failure would otherwise open a dialog every five seconds, stacked through the
  // drains that run under the one already open.
  if (err.Text() == lastRefreshError) return;
  // Stored before the dialog opens, because a drain running under it may bring the same failure
  // again.
  lastRefreshError = err.Text();
  dialogs::showError(host, err);
}

void mainWindow::finishRefreshCycle() {
  bool again = false;
  {
    std::lock_guard lock(asyncMu);
    refreshInFlight = false;
    again = refreshQueued;
    refreshQueued = false;
  }
  // beginRefreshAll locks asyncMu itself, so it is called after the block above has released the
  // lock.
  if (again) beginRefreshAll();
}

// Takes over a complete refresh on the interface thread. The data members are replaced first and
// the sidebar is drawn from them afterwards; the conversation is redrawn just when the result
// still matches the selection.
void mainWindow::applyRefreshResult(const refreshResult& r) {
  // Kept before current is replaced, so that the status message at the end appears on the change
  // from not ready to ready and not at each refresh.
  const bool wasReady = current.RemoteBrowseReady;
  current = r.snapshot;
  refreshWindowTitle();
  contacts = viewmodels::sortContactsByRecentActivity(current.Contacts, r.recentActivity);
  channels = viewmodels::sortChannelsByRecentActivity(r.channels, r.channelActivity);
  contactActivity = r.recentActivity;
  channelActivity = r.channelActivity;
  conversationPreviews = r.previews;
  channelPreviews = r.channelPreviews;
  if (r.haveConversation && !norvex::TrimSpace(r.selected).empty()) {
    // The conversation that was read counts as seen up to its newest inbound message. This must
    // precede the reconcile below, which would otherwise work from the older mark.
    if (std::string id = latestInboundMessageID(r.conversation); !id.empty()) {
      readInboundMessages[r.selected] = id;
    }
  }
  unreadInboundMessages = reconcileUnreadInboundNotifications(r.inboundAlerts, readInboundMessages);
  pendingRequestContacts = viewmodels::pendingInboundRequestContacts(r.requests);
  pendingRequestByContact = viewmodels::pendingInboundRequestByContact(r.requests);
  updateWindowWarnings(current.StartupWarnings);
  renderContacts();
  // The user may have chosen someone else during the read. If contact A was read and B is selected
  // now, the lists are updated but no conversation is drawn.
  const std::string now(norvex::TrimSpace(selected));
  // A conversation read that started later and was shown already keeps the view.
  if (r.haveConversation && r.selectedKind == "contact" && now == r.selected) {
    if (takeConversationRead(r.selectedKind, r.selected, r.conversationSeq)) {
      updateConversation(r.conversation, r.transfers, r.conversationPeer,
                         directSignatures{r.conversationSig, r.conversationLayoutSig});
    }
  } else if (r.haveChannel && r.selectedKind == "channel" && now == r.selected) {
    if (takeConversationRead(r.selectedKind, r.selected, r.conversationSeq)) {
      updateChannelConversation(r.channelMessages, r.channelState, r.channelSig);
    }
  } else if (now.empty()) {
    // With nothing selected the pane is cleared by passing empty data.
    updateConversation({}, {}, {});
  }
  updateTrayTooltip();
  maybeNotifyInboundMessagesFrom(r.inboundAlerts);
  maybeNotifyContactRequestsFrom(r.requests);
  if (!wasReady && current.RemoteBrowseReady) {
    showTransientStatus(QStringLiteral("Ready for remote browse."), 5000);
  }
}

// A lighter refresh outside the cycle: it neither tests nor sets refreshInFlight and reads no
// channels. Its errors go through runAsync, so a repeated failure is shown each time.
void mainWindow::refreshAll() {
  QPointer<mainWindow> self(this);
  runAsync([backend = backend,
            self](const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    auto snap = backend->Snapshot(ctx);
    if (!snap) return {nullptr, snap.error()};
    auto activity = backend->LatestConversationActivity(ctx);
    if (!activity) return {nullptr, activity.error()};
    auto requests = backend->ContactRequests(ctx);
    if (!requests) return {nullptr, requests.error()};
    // The closure is mutable so that the snapshot can be moved out of it, which suits an action
    // that is popped from the queue and run once.
    return {[self, snap = std::move(*snap), activity = std::move(*activity),
             requests = std::move(*requests)]() mutable {
              if (self) self->applyRefreshAll(std::move(snap), activity, requests);
            },
            std::nullopt};
  });
}

void mainWindow::applyRefreshAll(bridge::Snapshot snap,
                                 const bridge::ConversationActivity& activity,
                                 const std::vector<norvex::contactrequests::Request>& requests) {
  const bool wasReady = current.RemoteBrowseReady;
  current = std::move(snap);
  contacts = viewmodels::sortContactsByRecentActivity(current.Contacts, activity.Times);
  conversationPreviews = activity.Previews;
  unreadInboundMessages =
      reconcileUnreadInboundNotifications(activity.Notifications, readInboundMessages);
  // The request row of the open conversation reads the map, so it is renewed with the set.
  pendingRequestContacts = viewmodels::pendingInboundRequestContacts(requests);
  pendingRequestByContact = viewmodels::pendingInboundRequestByContact(requests);
  updateWindowWarnings(current.StartupWarnings);
  renderContacts();
  // Reads the open conversation separately, since this result carries none. It comes after the
  // contacts and the request map have been renewed.
  refreshConversation();
  updateTrayTooltip();
  maybeNotifyInboundMessagesFrom(activity.Notifications);
  maybeNotifyContactRequestsFrom(requests);
  if (!wasReady && current.RemoteBrowseReady) {
    showTransientStatus(QStringLiteral("Ready for remote browse."), 5000);
  }
}

void mainWindow::refreshWindowTitle() {
  std::string title(norvex::TrimSpace(catalog.AppTitle));
  const std::string_view name = norvex::TrimSpace(current.DisplayName);
  // The separator is added together with a name: title "App" and name " Ana " give "App · Ana",
  // and a blank name leaves "App".
  if (!name.empty()) title += " \u00b7 " + std::string(name);
  setWindowTitle(qtext(title));
}

}  // namespace dovavarod::mainwindow
