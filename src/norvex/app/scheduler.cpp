// The background scheduler: one task that runs every periodic job in turn.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/base/ticker.h"

namespace norvex::app {

namespace {

// Wakes the one waiting task when any of its tickers has a tick waiting.
struct TickSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  uint64_t generation = 0;
  // A full pass asked for through the test options' trigger, and whether the task still takes
  // such asks.
  bool passAsked = false;
  bool ended = false;
  void Notify() {
    std::lock_guard lock(mu);
    ++generation;
    cv.notify_all();
  }
  void AskPass() {
    std::lock_guard lock(mu);
    if (ended) return;
    passAsked = true;
    ++generation;
    cv.notify_all();
  }
  bool TakePass() {
    std::lock_guard lock(mu);
    return std::exchange(passAsked, false);
  }
  void End() {
    std::lock_guard lock(mu);
    ended = true;
    passAsked = false;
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
  const std::vector<const Job*> fullPass = jobs_.FullPass();
  const std::vector<const Job*> receiptJobs = jobs_.OnTicker(JobTicker::Receipts);
  const std::vector<const Job*> republishJobs = jobs_.OnTicker(JobTicker::Republish);
  const std::vector<const Job*> libraryJobs = jobs_.OnTicker(JobTicker::SharedLibrary);
  auto signal = std::make_shared<TickSignal>();
  auto notify = [signal] { signal->Notify(); };
  // In the order pass, receipts, republish, shared library.
  Ticker pass(clock_, opts.passPeriod, notify);
  Ticker receipts(clock_, opts.receiptsPeriod, notify);
  Ticker republish(clock_, opts.republishPeriod, notify);
  Ticker library(clock_, opts.sharedLibraryPeriod, notify);

  if (opts.passTrigger) opts.passTrigger([signal] { signal->AskPass(); });
  passAsk_->Set([signal] { signal->AskPass(); });

  runJobs(ctx, jobs_.StartUpRun());

  // Wake on cancellation too.
  auto registration = ctx.OnDone([signal](const Error&) { signal->Notify(); });
  while (!ctx.Done()) {
    uint64_t seen;
    {
      std::lock_guard lock(signal->mu);
      seen = signal->generation;
    }
    bool ran = false;
    // An asked pass stands in for the tick: the ticker's own tick, when one is due, still runs.
    if (signal->TakePass() || pass.TryTake()) {
      runJobs(ctx, fullPass);
      ran = true;
    }
    if (receipts.TryTake()) {
      runJobs(ctx, receiptJobs);
      ran = true;
    }
    if (republish.TryTake()) {
      runJobs(ctx, republishJobs);
      ran = true;
    }
    if (library.TryTake()) {
      runJobs(ctx, libraryJobs);
      ran = true;
    }
    if (ran) continue;
    std::unique_lock lock(signal->mu);
    signal->cv.wait(lock, [&] { return signal->generation != seen || ctx.Done(); });
  }
  passAsk_->Set(nullptr);
  signal->End();
  pass.Stop();
  receipts.Stop();
  republish.Stop();
  library.Stop();
}

void Bootstrap::askPass() { (*passAsk_)(); }

void Bootstrap::runJobs(const Context& ctx, const std::vector<const Job*>& jobs) {
  // A cancelled context does not end the pass early: each job is still called and returns at
  // its first cancellable step.
  for (const Job* job : jobs) runJob(ctx, *job);
}

bool Bootstrap::gateOpen(const JobGate& gate) const {
  if (gate.mailbox && !mailbox_) return false;
  if (gate.dht && !DHT()) return false;
  if (gate.connectivity && !Connectivity()) return false;
  return !gate.when || gate.when(*Config());
}

void Bootstrap::runJob(const Context& ctx, const Job& job) {
  if (!gateOpen(job.gate)) return;
  auto work = [&](const Context& jobCtx) {
    if (options_.scheduler.jobOverride) {
      options_.scheduler.jobOverride(job.name, jobCtx);
    } else {
      job.run(jobCtx);
    }
  };
  if (job.limit) {
    CancelScope bounded(ctx, *job.limit);
    work(bounded);
    return;
  }
  work(ctx);
}

}  // namespace norvex::app
