// The mailbox queue's deposits at the recipients' delegates, and the fetch of this node's own
// envelopes from its delegates.

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/mailbox/client.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

// Upper bound on the queue rows one background pass of depositMailboxQueue takes;
// DepositMailboxQueue uses its caller's limit instead.
constexpr int kDepositBatch = 32;

}  // namespace

// Runs the queue for a caller who wants the result. A delegate's refusal is recorded on its item
// and the loop goes on, so it never shows in Err; a cancelled context or a failing local lookup or
// mark ends the run. With three items and the second refused, the caller gets Deposited 2 and no
// Err.
connectivity::DepositCount MailboxImpl::DepositMailboxQueue(const Context& ctx, int limit) {
  auto conn = app_.Connectivity();
  if (!app_.mailbox_ || !conn) return {};
  auto items = app_.mailbox_->ListDepositable(ctx, limit);
  if (!items) return {.Deposited = 0, .Err = items.error()};
  const messages::Service messages(*app_.store_, app_.storageKey_, app_.clock_);
  connectivity::DepositCount out;
  // What was deposited before a failure stays deposited, and the caller is told both.
  const auto ended = [&out](const Error& err) {
    out.Err = err;
    return out;
  };
  for (const auto& item : *items) {
    if (auto done = ctx.Err()) return ended(*done);
    auto message = messages.LookupMessageByID(ctx, item.MessageID);
    if (!message) return ended(message.error());
    // A queue item whose message is not in the store is passed over: it is neither counted nor
    // marked, so this loop leaves its row as it was.
    if (!*message) continue;
    auto stored =
        conn->DepositEnvelopeViaMailbox(ctx, item.RecipientFingerprint, item.MailboxFingerprint,
                                        item.EndpointHints, (*message)->Envelope);
    if (!stored) {
      auto marked = app_.mailbox_->MarkDepositFailed(ctx, item.MessageID, app_.clock_.Now(),
                                                     stored.error().Text());
      if (!marked) return ended(marked.error());
      continue;
    }
    // Marked only once the delegate has answered with success, so a crash or failure before this
    // leaves the item undeposited in the queue. If the third item is deposited but its mark fails,
    // the run ends with Deposited 2 and the error.
    if (auto marked = app_.mailbox_->MarkDeposited(ctx, item.MessageID, app_.clock_.Now());
        !marked) {
      return ended(marked.error());
    }
    ++out.Deposited;
  }
  return out;
}

// The background counterpart of DepositMailboxQueue: with no caller to tell, it logs errors, and a
// failed lookup or mark costs only its own item, not the rest of the batch.
void MailboxImpl::depositMailboxQueue(const Context& ctx) {
  auto conn = app_.Connectivity();
  if (!app_.mailbox_ || !conn) return;
  const logging::Logger& log = app_.logger_;
  auto items = app_.mailbox_->ListDepositable(ctx, kDepositBatch);
  if (!items) {
    if (!quietJobError(items.error()))
      log.Warn("list mailbox deposits", {{"error", items.error()}});
    return;
  }
  const messages::Service messages(*app_.store_, app_.storageKey_, app_.clock_);
  int deposited = 0;
  for (const auto& item : *items) {
    // Cancellation is looked at between items, so an item already begun still gets its mark
    // attempted.
    if (ctx.Err()) return;
    auto message = messages.LookupMessageByID(ctx, item.MessageID);
    if (!message) {
      log.Warn("lookup mailbox deposit message",
               {{"message_id", item.MessageID}, {"error", message.error()}});
      continue;
    }
    if (!*message) continue;
    auto stored =
        conn->DepositEnvelopeViaMailbox(ctx, item.RecipientFingerprint, item.MailboxFingerprint,
                                        item.EndpointHints, (*message)->Envelope);
    if (!stored) {
      // The item goes back to be looked up again: its mailbox may have moved.
      auto marked = app_.mailbox_->MarkDepositFailed(ctx, item.MessageID, app_.clock_.Now(),
                                                     stored.error().Text());
      if (!marked && !quietJobError(marked.error())) {
        log.Warn("mark mailbox deposit failure",
                 {{"message_id", item.MessageID}, {"error", marked.error()}});
      }
      continue;
    }
    auto marked = app_.mailbox_->MarkDeposited(ctx, item.MessageID, app_.clock_.Now());
    if (!marked) {
      if (!quietJobError(marked.error())) {
        log.Warn("mark mailbox deposited",
                 {{"message_id", item.MessageID}, {"error", marked.error()}});
      }
      continue;
    }
    ++deposited;
  }
  if (deposited > 0) log.Info("deposited mailbox queue messages", {{"deposited", deposited}});
}

// For each eligible delegate this finds a route, fetches a batch over it and notes the outcome
// with the mailbox service. A delegate that fails does not keep the next ones from being tried.
void MailboxImpl::fetchMailboxDelegates(const Context& ctx) {
  auto conn = app_.Connectivity();
  auto client = app_.MailboxClient();
  const auto cfg = app_.Config();
  if (!app_.mailbox_ || !conn || !client || !app_.DHT() || cfg->Mailbox.FetchPaused) return;
  const logging::Logger& log = app_.logger_;
  // The choice runs without the fetches' limit: it reads only local records.
  auto delegates = eligibleMailboxDelegates(Context::Background());
  if (!delegates) {
    log.Warn("select delegated mailboxes", {{"error", delegates.error()}});
    return;
  }
  if (delegates->empty()) return;
  // One limit for every fetch of the run.
  auto [fetchCtx, endFetches] = WithTimeout(ctx, app_.options_.scheduler.jobLimit);
  const std::string local = app_.Identity().Fingerprint;
  for (const auto& delegate : *delegates) {
    // The mailbox service decides from the current time whether this delegate is due; one that is
    // not leaves no outcome noted.
    if (!app_.mailbox_->ShouldFetchDelegate(delegate, app_.clock_.Now())) continue;
    // The DHT first (its outcome noted as before), then the delegate as this node sees it on
    // the local network or last reached it: a segment without DHT peers still fetches.
    mailbox::ResolvedMailbox route;
    if (auto advertisement = ResolveMailboxFromDHT(fetchCtx, local, delegate)) {
      route = {.OwnerFingerprint = advertisement->OwnerFingerprint,
               .MailboxFingerprint = advertisement->MailboxFingerprint,
               .EndpointHints = advertisement->Signed.Payload.EndpointHints};
    } else if (auto near = client->LocalDelegateMailbox(local, delegate)) {
      route = std::move(*near);
    } else {
      // With neither route, the DHT's error is the one noted, since the local lookup gives no
      // reason of its own. The mailbox is left blank and both counts are zero.
      app_.mailbox_->NoteFetched(local, delegate, "", 0, 0, advertisement.error());
      continue;
    }
    const std::string& mailbox = route.MailboxFingerprint;
    mailbox::FetchOutcome fetched =
        client->FetchMailbox(fetchCtx, local, mailbox, route.EndpointHints,
                             static_cast<int>(cfg->Mailbox.FetchBatchSize));
    const auto processed = static_cast<int64_t>(fetched.Processed.size());
    // Noted whether the fetch succeeded or not: a fetch can have processed some envelopes and
    // still carry an error, and both are recorded.
    app_.mailbox_->NoteFetched(local, delegate, mailbox, processed, fetched.Acknowledged,
                               fetched.Err);
    // A loud error takes the place of the count in the log. Five envelopes processed with a quiet
    // error still log the count of 5; with a loud one only the warning appears.
    if (fetched.Err && !quietJobError(*fetched.Err)) {
      log.Warn("fetch delegated mailbox", {{"mailbox", mailbox}, {"error", *fetched.Err}});
    } else if (processed > 0) {
      log.Info("fetched delegated mailbox messages",
               {{"mailbox", mailbox}, {"processed", processed}});
    }
  }
  // The loop has no early return, so the timeout taken above is released here on every normal
  // path.
  endFetches();
}

}  // namespace norvex::app
