// The scheduler's jobs built so far and their registration: the gate, the place in the run and
// the time limit of each. A job whose operation is not built is not registered.

#include <chrono>

#include "norvex/app/app.h"
#include "norvex/app/dht_mailbox_resolver.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/network.h"
#include "norvex/app/policy.h"
#include "norvex/base/error.h"
#include "norvex/identity/identity.h"
#include "norvex/shares/service.h"

namespace norvex::app {

bool quietJobError(const Error& err) {
  return IsError(err, ErrCanceled) || IsError(err, ErrDeadlineExceeded);
}

namespace {

// Each mailbox job works through at most this many items a run.
constexpr int kMailboxQueueBatch = 32;

}  // namespace

Result<void> Bootstrap::registerJobs() {
  const SchedulerOptions& opts = options_.scheduler;
  const Job jobs[] = {
      {.name = "updateDHTHintPolicy",
       .gate = {.dht = true, .connectivity = true},
       .pass = PassSlot::DHTHintPolicy,
       .run = [this](const Context&) { updateDHTHintPolicy(); }},
      {.name = "retryPendingContactRequests",
       .gate = {.connectivity = true},
       .pass = PassSlot::ContactRequestRetries,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { retryPendingContactRequests(ctx); }},
      {.name = "retryPendingDeliveries",
       .gate = {.connectivity = true},
       .pass = PassSlot::DirectMessageRetries,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { retryPendingDeliveries(ctx); }},
      {.name = "retryPendingChannelDeliveries",
       .gate = {.connectivity = true},
       .pass = PassSlot::ChannelDeliveryRetries,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { channels_->retryPendingChannelDeliveries(ctx); }},
      // On its own ticker and in the pass; the scheduler is one task, so never two at once.
      {.name = "retryPendingReceipts",
       .gate = {.connectivity = true},
       .pass = PassSlot::ReceiptRetries,
       .ticker = JobTicker::Receipts,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { messaging_->retryPendingReceipts(ctx); }},
      {.name = "retryPendingFileTransfers",
       .gate = {.connectivity = true},
       .pass = PassSlot::FileTransferRetries,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { files_->retryPendingFileTransfers(ctx); }},
      {.name = "depositMailboxFileOffers",
       .gate = {.dht = true, .connectivity = true},
       .pass = PassSlot::MailboxFileOffers,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { files_->depositMailboxFileOffers(ctx); }},
      {.name = "depositMailboxFilePayloads",
       .gate = {.dht = true, .connectivity = true},
       .pass = PassSlot::MailboxFilePayloads,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { files_->depositMailboxFilePayloads(ctx); }},
      // Without a limit of its own: it only reads the transfer store and writes two settings.
      {.name = "reconcileTrackedSharedSourceTransfers",
       .pass = PassSlot::SharedSourceReconciliation,
       .run = [this](const Context& ctx) { library_->reconcileSharedSourceTransfersJob(ctx); }},
      // Its deposit goes through the mailbox client, and ends quietly while none is installed.
      {.name = "depositMailboxChannelDeliveries",
       .gate = {.dht = true, .connectivity = true},
       .pass = PassSlot::MailboxChannelDeliveries,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { channels_->depositMailboxChannelDeliveries(ctx); }},
      // Its route step needs DHT discovery too, and checks for it itself.
      {.name = "syncMailboxQueue",
       .gate = {.mailbox = true},
       .pass = PassSlot::MailboxQueueSync,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { syncMailboxQueue(ctx); }},
      {.name = "reconcileMailboxLeaseAuthorizations",
       .gate = {.mailbox = true},
       .pass = PassSlot::MailboxLeaseAuthorizations,
       .limit = opts.jobLimit,
       .run =
           [this](const Context& ctx) {
             mailboxModule_->reconcileMailboxLeaseAuthorizations(ctx);
           }},
      {.name = "autoApplyPendingMailboxLeaseRevokes",
       .pass = PassSlot::MailboxLeaseRevokes,
       .limit = opts.jobLimit,
       .run =
           [this](const Context& ctx) {
             mailboxModule_->autoApplyPendingMailboxLeaseRevokes(ctx);
           }},
      // Both refresh jobs need only the store, so they run whatever network runs.
      {.name = "autoApplyPendingChannelRefreshes",
       .pass = PassSlot::ChannelRefreshes,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { channels_->autoApplyPendingChannelRefreshes(ctx); }},
      {.name = "autoResendStaleChannelRefreshes",
       .gate = {.when = [](const config::Config& cfg) { return cfg.Channels.AutoResendRefreshDm; }},
       .pass = PassSlot::StaleChannelRefreshes,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { channels_->autoResendStaleChannelRefreshes(ctx); }},
      {.name = "processMailboxInbox",
       .gate = {.connectivity = true, .mailbox = true},
       .pass = PassSlot::MailboxInbox,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { mailboxModule_->processMailboxInbox(ctx); }},
      {.name = "depositMailboxQueue",
       .gate = {.connectivity = true, .mailbox = true},
       .pass = PassSlot::MailboxQueueDeposit,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { mailboxModule_->depositMailboxQueue(ctx); }},
      // Its fetches share one limit that the job sets itself, after the choice of delegates.
      {.name = "fetchMailboxDelegates",
       .gate = {.dht = true,
                .connectivity = true,
                .mailbox = true,
                .when = [](const config::Config& cfg) { return !cfg.Mailbox.FetchPaused; }},
       .pass = PassSlot::DelegateFetches,
       .run = [this](const Context& ctx) { mailboxModule_->fetchMailboxDelegates(ctx); }},
      {.name = "maintainSharedLibrary",
       .gate = {.when = [](const config::Config& cfg) { return !cfg.Files.SharedRoots.empty(); }},
       .ticker = JobTicker::SharedLibrary,
       .limit = opts.sharedLibraryLimit,
       .run = [this](const Context& ctx) { maintainSharedLibrary(ctx); }},
      // One limit for both of its steps.
      {.name = "republishDHT",
       .gate = {.dht = true},
       .ticker = JobTicker::Republish,
       .limit = opts.jobLimit,
       .run = [this](const Context& ctx) { republishDHT(ctx); }},
  };
  for (const Job& job : jobs) {
    if (auto added = jobs_.Add(job); !added) return Fail(added.error());
  }
  return {};
}

void Bootstrap::updateDHTHintPolicy() {
  auto dht = DHT();
  auto connectivity = Connectivity();
  if (!dht || !connectivity) return;
  auto [suppress, reason] = shouldSuppressSTUNHints(connectivity->State().RecentOutcomes);
  if (dht->ConfigureSTUNHintSuppression(suppress, reason)) {
    logger_.Info("updated DHT STUN hint policy", {{"suppress", suppress}, {"reason", reason}});
  }
}

void Bootstrap::republishDHT(const Context& ctx) {
  auto dht = DHT();
  if (!dht) return;
  if (auto published = dht->PublishSelf(ctx); !published && !quietJobError(published.error())) {
    logger_.Warn("republish DHT self advertisement", {{"error", published.error()}});
  }
  if (auto routes = PublishMailboxToDHT(ctx); !routes && !quietJobError(routes.error())) {
    logger_.Warn("republish DHT mailbox routes", {{"error", routes.error()}});
  }
}

void Bootstrap::maintainSharedLibrary(const Context& ctx) {
  const auto roots = Config()->Files.SharedRoots;
  if (roots.empty()) return;
  const shares::Service index(*store_, clock_);
  // Every failure is worth a line here, a time-out too: a library that cannot be indexed within
  // its limit stays stale for every contact that browses it.
  auto fresh = index.EnsureFresh(ctx, roots, std::chrono::seconds(120));
  if (!fresh) {
    logger_.Warn("maintain shared library index", {{"error", fresh.error()}});
    return;
  }
  if (!fresh->second) return;
  const shares::ReindexReport& r = fresh->first;
  logger_.Info("refreshed shared library index", {{"roots", r.Roots},
                                                  {"entries", r.Entries},
                                                  {"files", r.Files},
                                                  {"directories", r.Directories}});
}

void Bootstrap::retryPendingContactRequests(const Context& ctx) {
  auto connectivity = Connectivity();
  if (!connectivity) return;
  const contactrequests::Service requests(*store_, storageKey_, clock_);
  auto pending = requests.ListPendingOutbound(ctx, kMessagingRetryBatch);
  if (!pending) {
    if (!quietJobError(pending.error())) {
      logger_.Warn("list pending contact requests", {{"error", pending.error()}});
    }
    return;
  }
  const identity::LocalIdentity local = Identity();
  int delivered = 0;
  const std::string self = identity::NormalizeFingerprint(local.Fingerprint);
  for (const auto& request : *pending) {
    // A request to oneself (older profiles could make one) is never answered; dialling it again
    // only costs a connection attempt every pass.
    if (identity::NormalizeFingerprint(request.PeerFingerprint) == self) continue;
    // A fresh invite each time: the one the request first carried may have run out.
    auto invite = directMessageInviteText(local);
    if (!invite) {
      logger_.Warn("build retry contact request invite",
                   {{"request_id", request.RequestID}, {"error", invite.error()}});
      continue;
    }
    auto resend = requests.BuildOutboundEnvelope(ctx, local, request, *invite);
    if (!resend) {
      logger_.Warn("rebuild contact request envelope",
                   {{"request_id", request.RequestID}, {"error", resend.error()}});
      continue;
    }
    auto sent = connectivity->DeliverDirect(ctx, resend->Recipient.Fingerprint, resend->Envelope);
    if (sent) {
      ++delivered;
    } else if (!quietJobError(sent.error())) {
      logger_.Warn("retry contact request", {{"request_id", request.RequestID},
                                             {"fingerprint", resend->Recipient.Fingerprint},
                                             {"error", sent.error()}});
    }
  }
  if (delivered > 0) {
    logger_.Info("retried pending contact requests", {{"delivered", delivered}});
  }
}

void Bootstrap::retryPendingDeliveries(const Context& ctx) {
  auto connectivity = Connectivity();
  if (!connectivity) return;
  // Only messages whose last attempt is old enough: a send that just failed is not hammered on
  // every pass.
  const Time cutoff = clock_.Now().Add(-options_.scheduler.deliveryRetrySpacing);
  // A contact that is back is tried at once: the spacing its failures earned on its old
  // addresses says nothing about the new ones.
  auto pass = connectivity->RetryUndeliveredReachable(ctx, cutoff, kDirectMessageAttemptLimit,
                                                      kMessagingRetryBatch);
  // A pass that failed on one message may still have delivered others.
  if (pass.Err && !quietJobError(*pass.Err)) {
    logger_.Warn("retry undelivered direct messages", {{"error", *pass.Err}});
  }
  if (pass.Delivered > 0) {
    logger_.Info("retried undelivered direct messages", {{"delivered", pass.Delivered}});
  }
}

void Bootstrap::syncMailboxQueue(const Context& ctx) {
  if (!mailbox_) return;
  auto synced = mailbox_->SyncUndelivered(ctx, kMailboxQueueBatch);
  if (!synced) {
    if (!quietJobError(synced.error())) {
      logger_.Warn("sync mailbox queue", {{"error", synced.error()}});
    }
    return;
  }
  if (auto dht = DHT()) {
    DHTMailboxResolver resolver(*dht, MailboxClient());
    auto resolved = mailbox_->ResolveQueued(ctx, &resolver, kMailboxQueueBatch);
    if (!resolved) {
      if (!quietJobError(resolved.error())) {
        logger_.Warn("resolve mailbox queue routes", {{"error", resolved.error()}});
      }
    } else if (*resolved > 0) {
      logger_.Info("resolved mailbox queue routes", {{"resolved", *resolved}});
    }
  }
  if (synced->Added > 0 || synced->Pruned > 0) {
    logger_.Info("synced mailbox queue", {{"tracked", synced->Added}, {"pruned", synced->Pruned}});
  }
}

void MessagingImpl::retryPendingReceipts(const Context& ctx) {
  auto connectivity = app_.Connectivity();
  if (!connectivity) return;
  // Opening the profile and every configuration change check the policy already; these guard
  // against one that changed without that check.
  ReceiptRetryPolicy policy{
      .interval = std::chrono::seconds(10), .maxAttempts = 8, .batchSize = 16};
  if (auto valid = validateReceiptRetryPolicy(*app_.Config()); valid) {
    policy = *valid;
  } else {
    app_.logger_.Warn("resolve receipt retry policy", {{"error", valid.error()}});
  }
  if (app_.options_.scheduler.receiptRetryInterval > Duration::zero()) {
    policy.interval = app_.options_.scheduler.receiptRetryInterval;
  }
  auto pass = connectivity->RetryQueuedReceipts(ctx, app_.clock_.Now(), policy.interval,
                                                static_cast<int>(policy.maxAttempts),
                                                static_cast<int>(policy.batchSize));
  // A pass that failed on one receipt may still have delivered others.
  if (pass.Err && !quietJobError(*pass.Err)) {
    app_.logger_.Warn("retry queued delivery receipts", {{"error", *pass.Err}});
  }
  if (pass.Delivered > 0) {
    app_.logger_.Info("retried queued delivery receipts", {{"delivered", pass.Delivered}});
  }
}

}  // namespace norvex::app
