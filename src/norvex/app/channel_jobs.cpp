// The scheduler's channel delivery jobs: the direct retry of undelivered rows, and the upkeep of
// the mailbox fallback with its deposit.

#include "norvex/app/app.h"
#include "norvex/app/messaging.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/policy.h"
#include "norvex/channels/exchange/backlog.h"

namespace norvex::app {

namespace {

// The mailbox attempts after which a row is held rather than deposited again.
constexpr int kChannelMailboxAttemptLimit = 8;
// The failed rows of one member that acknowledged a refresh, retried in one pass.
constexpr int kChannelRetryAfterRefreshBatch = 32;
// A deposit takes only rows whose last direct attempt is this old.
constexpr auto kChannelMailboxDueAge = std::chrono::seconds(10);

}  // namespace

void ChannelsImpl::retryPendingChannelDeliveries(const Context& ctx) {
  auto connectivity = app_.Connectivity();
  if (!connectivity) return;
  // First the members that acknowledged a refresh since the last pass: what they refused while
  // behind goes now, whatever its spacing, and is then too recent for the ordinary list.
  for (const std::string& member : connectivity->TakeRefreshedChannelMembers()) {
    auto refreshed = connectivity->RetryFailedChannelTo(ctx, member, kDirectMessageAttemptLimit,
                                                        kChannelRetryAfterRefreshBatch);
    if (refreshed.Err && !quietJobError(*refreshed.Err)) {
      app_.logger_.Warn("retry channel deliveries after a refresh",
                        {{"member", member}, {"error", *refreshed.Err}});
    }
    if (refreshed.Delivered > 0) {
      app_.logger_.Info("retried channel deliveries after a refresh",
                        {{"member", member}, {"delivered", refreshed.Delivered}});
    }
  }
  const Time cutoff = app_.clock_.Now().Add(-app_.options_.scheduler.deliveryRetrySpacing);
  auto pass = connectivity->RetryUndeliveredChannel(ctx, cutoff, kDirectMessageAttemptLimit,
                                                    kMessagingRetryBatch);
  // A pass with a failure may still have delivered some: both are told.
  if (pass.Err && !quietJobError(*pass.Err)) {
    app_.logger_.Warn("retry undelivered channel deliveries", {{"error", *pass.Err}});
  }
  if (pass.Delivered > 0) {
    app_.logger_.Info("retried undelivered channel deliveries", {{"delivered", pass.Delivered}});
  }
}

void ChannelsImpl::depositMailboxChannelDeliveries(const Context& ctx) {
  auto connectivity = app_.Connectivity();
  if (!connectivity || !app_.DHT()) return;
  const config::MailboxConfig m = app_.Config()->Mailbox;
  const channels::Service store = channelStore();
  // A step's failure ends the job, unless it was the job's own end, which ends the next step
  // the same way.
  auto failed = [&](std::string_view step, const Result<void>& r) {
    if (r) return false;
    if (quietJobError(r.error())) return false;
    app_.logger_.Warn(step, {{"error", r.error()}});
    return true;
  };
  auto noted = [&](std::string_view what, std::string_view reason, int64_t pruned) {
    if (pruned <= 0) return;
    app_.logger_.Info(what, {{"pruned", pruned}});
    if (app_.mailbox_) app_.mailbox_->NoteAutoPrune("channel", reason, pruned, app_.clock_.Now());
  };
  if (failed("reconcile channel mailbox backlog",
             exchange::ReconcileMailboxBacklog(store, ctx, static_cast<int>(m.ChannelMaxPending),
                                               m.ChannelMaxPendingBytes, m.ChannelMaxStoredBytes,
                                               mustParseMailboxDuration(m.ChannelMaxPendingAge),
                                               mustParseMailboxDuration(m.ChannelArchivePendingAge),
                                               m.ChannelPaused, kChannelMailboxAttemptLimit))) {
    return;
  }
  const auto byAge = exchange::AutoPruneMailboxBacklog(
      store, ctx, app_.clock_.Now().Add(-mustParseMailboxDuration(m.ChannelPrunePendingAge)));
  if (failed("auto-prune channel mailbox backlog", byAge.Status)) return;
  noted("pruned channel mailbox backlog", "age", byAge.Pruned);
  const auto byRetention = exchange::AutoPruneMailboxRetention(store, ctx, m.ChannelMaxPurgedBytes);
  if (failed("auto-prune channel mailbox retention", byRetention.Status)) return;
  noted("pruned channel mailbox retention", "retention", byRetention.Pruned);
  if (m.ChannelPaused) return;
  auto deposited = connectivity->DepositUndeliveredChannelViaMailbox(
      ctx, app_.clock_.Now().Add(-kChannelMailboxDueAge), kChannelMailboxAttemptLimit,
      static_cast<int>(m.ChannelBatchSize));
  // Without a mailbox client there is nothing to deposit through yet; the rows wait.
  if (deposited.Err && IsError(*deposited.Err, connectivity::ErrMailboxClientNotConfigured)) {
    return;
  }
  // A pass with a failure may still have deposited some: both are told.
  if (deposited.Err) (void)failed("deposit channel mailbox fallback", Fail(*deposited.Err));
  if (deposited.Deposited > 0) {
    app_.logger_.Info("deposited channel mailbox fallback", {{"deposited", deposited.Deposited}});
  }
}

}  // namespace norvex::app
