// The background scheduler: one task that runs every periodic job in turn.

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "norvex/app/app.h"
#include "norvex/base/ticker.h"

namespace norvex::app {

namespace {

// Wakes the one waiting task when any of its tickers has a tick waiting.
struct TickSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t generation = 0;
  void Notify() {
    std::lock_guard lock(mu);
    ++generation;
    cv.notify_all();
  }
};

}  // namespace

void Bootstrap::startBackgroundLoops() {
  if (backgroundCancel_) return;
  // Derived from the background context, never a caller's: only stopBackgroundLoops ends it.
  backgroundCancel_ = std::make_unique<CancelScope>(Context::Background());
  auto done = std::make_shared<std::promise<void>>();
  backgroundDone_ = done->get_future().share();
  const Context ctx = backgroundCancel_->Ctx();
  auto started = backgroundTask_.Go([this, ctx, done](const Context&) {
    runBackgroundLoops(ctx);
    done->set_value();
  });
  if (!started) {
    // Only a closed group refuses work, and Close stops the scheduler before it closes it.
    done->set_value();
  }
}

void Bootstrap::stopBackgroundLoops() {
  if (backgroundCancel_) backgroundCancel_->Cancel();
  if (backgroundDone_.valid()) backgroundDone_.wait();
  backgroundCancel_.reset();
  backgroundDone_ = {};
}

void Bootstrap::runBackgroundLoops(const Context& ctx) {
  const SchedulerOptions& opts = options_.scheduler;
  auto signal = std::make_shared<TickSignal>();
  auto notify = [signal] { signal->Notify(); };
  // In the order pass, receipts, republish, shared library.
  Ticker pass(clock_, opts.passPeriod, notify);
  Ticker receipts(clock_, opts.receiptsPeriod, notify);
  Ticker republish(clock_, opts.republishPeriod, notify);
  Ticker library(clock_, opts.sharedLibraryPeriod, notify);

  updateDHTHintPolicy();
  maintainSharedLibrary(ctx);
  runFullPass(ctx, /*startup=*/true);
  republishDHT(ctx);

  // Wake on cancellation too.
  auto registration = ctx.OnDone([signal](const Error&) { signal->Notify(); });
  while (!ctx.Done()) {
    uint64_t seen;
    {
      std::lock_guard lock(signal->mu);
      seen = signal->generation;
    }
    bool ran = false;
    if (pass.TryTake()) {
      runFullPass(ctx, false);
      ran = true;
    }
    if (receipts.TryTake()) {
      retryPendingReceipts(ctx);
      ran = true;
    }
    if (republish.TryTake()) {
      republishDHT(ctx);
      ran = true;
    }
    if (library.TryTake()) {
      maintainSharedLibrary(ctx);
      ran = true;
    }
    if (ran) continue;
    std::unique_lock lock(signal->mu);
    signal->cv.wait(lock, [&] { return signal->generation != seen || ctx.Done(); });
  }
  pass.Stop();
  receipts.Stop();
  republish.Stop();
  library.Stop();
}

void Bootstrap::runFullPass(const Context& ctx, bool startup) {
  if (!startup) updateDHTHintPolicy();
  reconcileMailboxLeaseAuthorizations(ctx);
  processMailboxInbox(ctx);
  autoApplyPendingMailboxLeaseRevokes(ctx);
  autoApplyPendingChannelRefreshes(ctx);
  autoResendStaleChannelRefreshes(ctx);
  retryPendingContactRequests(ctx);
  retryPendingDeliveries(ctx);
  retryPendingChannelDeliveries(ctx);
  retryPendingReceipts(ctx);
  retryPendingFileTransfers(ctx);
  if (auto ok = reconcileTrackedSharedSourceTransfers(ctx); !ok) {
    logger_.Warn("reconcile shared source transfers", {{"error", ok.error()}});
  }
  depositMailboxFileOffers(ctx);
  depositMailboxFilePayloads(ctx);
  depositMailboxChannelDeliveries(ctx);
  syncMailboxQueue(ctx);
  depositMailboxQueue(ctx);
  fetchMailboxDelegates(ctx);
}

void Bootstrap::runJob(const Context& ctx, std::string_view name, Duration limit,
                       const std::function<void(const Context&)>& job) {
  if (limit > Duration::zero()) {
    CancelScope bounded(ctx, limit);
    if (options_.scheduler.jobOverride) {
      options_.scheduler.jobOverride(name, bounded);
    } else {
      job(bounded);
    }
    return;
  }
  if (options_.scheduler.jobOverride) {
    options_.scheduler.jobOverride(name, ctx);
  } else {
    job(ctx);
  }
}

}  // namespace norvex::app
