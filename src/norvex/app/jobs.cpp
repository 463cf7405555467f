// The scheduler's jobs: each checks its own gate, sets its own time limit and runs one bounded
// pass. The work of the jobs whose operations come later does nothing yet.

#include <chrono>

#include "norvex/app/app.h"
#include "norvex/app/dht_mailbox_resolver.h"
#include "norvex/app/network.h"
#include "norvex/base/error.h"
#include "norvex/shares/service.h"

namespace norvex::app {

namespace {

// Cancellations and deadlines end a job silently.
bool quiet(const Error& err) {
  return IsError(err, ErrCanceled) || IsError(err, ErrDeadlineExceeded);
}

// Each mailbox job works through at most this many items a run.
constexpr int kMailboxQueueBatch = 32;

void nothingYet(const Context&) {}

}  // namespace

void Bootstrap::updateDHTHintPolicy() {
  auto dht = DHT();
  auto connectivity = Connectivity();
  if (!dht || !connectivity) return;
  if (options_.scheduler.jobOverride) {
    options_.scheduler.jobOverride("updateDHTHintPolicy", Context::Background());
    return;
  }
  auto [suppress, reason] = shouldSuppressSTUNHints(connectivity->State().RecentOutcomes);
  if (dht->ConfigureSTUNHintSuppression(suppress, reason)) {
    logger_.Info("updated DHT STUN hint policy", {{"suppress", suppress}, {"reason", reason}});
  }
}

void Bootstrap::republishDHT(const Context& ctx) {
  if (!DHT()) return;
  runJob(ctx, "republishDHT", options_.scheduler.jobLimit, [this](const Context& bounded) {
    auto dht = DHT();
    if (!dht) return;
    if (auto published = dht->PublishSelf(bounded); !published && !quiet(published.error())) {
      logger_.Warn("republish DHT self advertisement", {{"error", published.error()}});
    }
    if (auto routes = PublishMailboxToDHT(bounded); !routes && !quiet(routes.error())) {
      logger_.Warn("republish DHT mailbox routes", {{"error", routes.error()}});
    }
  });
}

void Bootstrap::maintainSharedLibrary(const Context& ctx) {
  if (Config()->Files.SharedRoots.empty()) return;
  runJob(ctx, "maintainSharedLibrary", options_.scheduler.sharedLibraryLimit,
         [this](const Context& bounded) {
           const shares::Service index(*store_, clock_);
           // Every failure is worth a line here, a time-out too: a library that cannot be
           // indexed within its limit stays stale for every contact that browses it.
           auto fresh =
               index.EnsureFresh(bounded, Config()->Files.SharedRoots, std::chrono::seconds(120));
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
         });
}

void Bootstrap::reconcileMailboxLeaseAuthorizations(const Context& ctx) {
  runJob(ctx, "reconcileMailboxLeaseAuthorizations", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::processMailboxInbox(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(ctx, "processMailboxInbox", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::autoApplyPendingMailboxLeaseRevokes(const Context& ctx) {
  runJob(ctx, "autoApplyPendingMailboxLeaseRevokes", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::autoApplyPendingChannelRefreshes(const Context& ctx) {
  runJob(ctx, "autoApplyPendingChannelRefreshes", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::autoResendStaleChannelRefreshes(const Context& ctx) {
  if (!Config()->Channels.AutoResendRefreshDm) return;
  runJob(ctx, "autoResendStaleChannelRefreshes", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::retryPendingContactRequests(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(
      ctx, "retryPendingContactRequests", options_.scheduler.jobLimit,
      [this](const Context& bounded) {
        auto connectivity = Connectivity();
        if (!connectivity) return;
        const contactrequests::Service requests(*store_, storageKey_, clock_);
        auto pending = requests.ListPendingOutbound(bounded, kMessagingRetryBatch);
        if (!pending) {
          if (!quiet(pending.error())) {
            logger_.Warn("list pending contact requests", {{"error", pending.error()}});
          }
          return;
        }
        const identity::LocalIdentity local = Identity();
        int delivered = 0;
        for (const auto& request : *pending) {
          // A fresh invite each time: the one the request first carried may have run out.
          auto invite = directMessageInviteText(local);
          if (!invite) {
            logger_.Warn("build retry contact request invite",
                         {{"request_id", request.RequestID}, {"error", invite.error()}});
            continue;
          }
          auto resend = requests.BuildOutboundEnvelope(bounded, local, request, *invite);
          if (!resend) {
            logger_.Warn("rebuild contact request envelope",
                         {{"request_id", request.RequestID}, {"error", resend.error()}});
            continue;
          }
          auto sent =
              connectivity->DeliverDirect(bounded, resend->Recipient.Fingerprint, resend->Envelope);
          if (sent) {
            ++delivered;
          } else if (!quiet(sent.error())) {
            logger_.Warn("retry contact request", {{"request_id", request.RequestID},
                                                   {"fingerprint", resend->Recipient.Fingerprint},
                                                   {"error", sent.error()}});
          }
        }
        if (delivered > 0) {
          logger_.Info("retried pending contact requests", {{"delivered", delivered}});
        }
      });
}

void Bootstrap::retryPendingDeliveries(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(ctx, "retryPendingDeliveries", options_.scheduler.jobLimit,
         [this](const Context& bounded) {
           auto connectivity = Connectivity();
           if (!connectivity) return;
           // Only messages whose last attempt is old enough: a send that just failed is not
           // hammered on every pass.
           const Time cutoff = clock_.Now().Add(-options_.scheduler.deliveryRetrySpacing);
           auto pass = connectivity->RetryUndelivered(bounded, cutoff, kDirectMessageAttemptLimit,
                                                      kMessagingRetryBatch);
           if (pass.Err && !quiet(*pass.Err)) {
             logger_.Warn("retry undelivered direct messages", {{"error", *pass.Err}});
             return;
           }
           if (pass.Delivered > 0) {
             logger_.Info("retried undelivered direct messages", {{"delivered", pass.Delivered}});
           }
         });
}

void Bootstrap::retryPendingChannelDeliveries(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(ctx, "retryPendingChannelDeliveries", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::retryPendingReceipts(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(ctx, "retryPendingReceipts", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::retryPendingFileTransfers(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(ctx, "retryPendingFileTransfers", options_.scheduler.jobLimit, nothingYet);
}

Result<void> Bootstrap::reconcileTrackedSharedSourceTransfers(const Context& ctx) {
  if (options_.scheduler.jobOverride) {
    options_.scheduler.jobOverride("reconcileTrackedSharedSourceTransfers", ctx);
  }
  return {};
}

void Bootstrap::depositMailboxFileOffers(const Context& ctx) {
  if (!Connectivity() || !DHT()) return;
  runJob(ctx, "depositMailboxFileOffers", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::depositMailboxFilePayloads(const Context& ctx) {
  if (!Connectivity() || !DHT()) return;
  runJob(ctx, "depositMailboxFilePayloads", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::depositMailboxChannelDeliveries(const Context& ctx) {
  if (!Connectivity() || !DHT()) return;
  runJob(ctx, "depositMailboxChannelDeliveries", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::syncMailboxQueue(const Context& ctx) {
  if (!mailbox_) return;
  runJob(ctx, "syncMailboxQueue", options_.scheduler.jobLimit, [this](const Context& bounded) {
    auto synced = mailbox_->SyncUndelivered(bounded, kMailboxQueueBatch);
    if (!synced) {
      if (!quiet(synced.error())) {
        logger_.Warn("sync mailbox queue", {{"error", synced.error()}});
      }
      return;
    }
    if (auto dht = DHT()) {
      DHTMailboxResolver resolver(*dht);
      auto resolved = mailbox_->ResolveQueued(bounded, &resolver, kMailboxQueueBatch);
      if (!resolved) {
        if (!quiet(resolved.error())) {
          logger_.Warn("resolve mailbox queue routes", {{"error", resolved.error()}});
        }
      } else if (*resolved > 0) {
        logger_.Info("resolved mailbox queue routes", {{"resolved", *resolved}});
      }
    }
    if (synced->Added > 0 || synced->Pruned > 0) {
      logger_.Info("synced mailbox queue",
                   {{"tracked", synced->Added}, {"pruned", synced->Pruned}});
    }
  });
}

void Bootstrap::depositMailboxQueue(const Context& ctx) {
  if (!Connectivity()) return;
  runJob(ctx, "depositMailboxQueue", options_.scheduler.jobLimit, nothingYet);
}

void Bootstrap::fetchMailboxDelegates(const Context& ctx) {
  if (!Connectivity() || !DHT() || Config()->Mailbox.FetchPaused) return;
  runJob(ctx, "fetchMailboxDelegates", options_.scheduler.jobLimit, nothingYet);
}

}  // namespace norvex::app
