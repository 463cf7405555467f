#include "dovavarod/bridge/backend.h"

#include <algorithm>
#include <condition_variable>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/readiness/readiness.h"
#include "p2p/kad/dht.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Duration;
using norvex::Error;
using norvex::TrimSpace;

namespace {

constexpr std::string_view kPublishSelfPrefix = "publish self:";

// A publish failure that says nothing the user should see: the wait ran out or was called
// off, or the routing table was still empty.
bool quietPublishFailure(const Error& err) {
  return norvex::IsError(err, norvex::ErrCanceled) ||
         norvex::IsError(err, norvex::ErrDeadlineExceeded) || isTransientWarmupPublishError(err);
}

}  // namespace

// Present while a network start runs; every waiter wakes when it ends or its own context does.
struct Backend::StartSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }

  void Wait(const Context& ctx) {
    auto reg = ctx.OnDone([this](const Error&) {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.Done(); });
  }
};

Backend::Backend(std::unique_ptr<Core> core, bool identityCreated, BackendOptions options)
    : core_(std::move(core)), identityCreated_(identityCreated), options_(options) {
  if (options_.runner == nullptr) options_.runner = &tasks::ProcessRunner();
  if (options_.clock == nullptr) options_.clock = &norvex::SystemClock();
}

norvex::Result<void> Backend::CloseCore() {
  if (!core_) return {};
  return core_->Close();
}

void Backend::report(std::string_view text, bool ready, const Progress& progress) {
  const std::string_view line = TrimSpace(text);
  setRuntimeBrowseStatus(line, ready);
  if (progress) progress(line);
}

void Backend::startRuntimeWithProgress(const Context& ctx, const Progress& progress,
                                       bool waitReady) {
  if (!core_) return;
  std::shared_ptr<StartSignal> running;
  std::shared_ptr<StartSignal> mine;
  {
    std::lock_guard lock(runtimeMu_);
    if (runtimeReadyLocked()) return;
    if (runtimeStartCh_) {
      running = runtimeStartCh_;
    } else {
      mine = std::make_shared<StartSignal>();
      runtimeStartCh_ = mine;
    }
  }
  if (running) {
    running->Wait(ctx);
    return;
  }
  startRuntimeNow(ctx, progress, waitReady);
  {
    std::lock_guard lock(runtimeMu_);
    runtimeStartCh_.reset();
  }
  mine->Signal();
}

bool Backend::runtimeReadyLocked() const {
  if (!core_) return true;
  if (!core_->Config()->Discovery.DhtEnabled) return true;
  return core_->NetworkModule().ConnectivityPresent();
}

void Backend::startRuntimeNow(const Context& ctx, const Progress& progress, bool waitReady) {
  // The opening's whole network start, its warm-up included, keeps to the warm-up's window:
  // peers that never answer hold each start step for its own limit, and those limits must not
  // add up to a splash the user waits a minute on.
  const auto startedAt = options_.clock->SteadyNow();
  const auto cfg = core_->Config();
  if (cfg->Discovery.DhtEnabled) report(kPhaseRestoringPeers, false, progress);
  if (auto started = core_->StartDHT(ctx); !started) {
    addStartupWarning(norvex::Sprintf("DHT: %v", started.error()));
  }
  if (cfg->Discovery.DhtEnabled) report(kPhaseOpeningTransport, false, progress);
  if (auto started = core_->StartConnectivity(); !started) {
    addStartupWarning(norvex::Sprintf("transport: %v", started.error()));
  }
  if (cfg->Discovery.MdnsEnabled) report(kPhaseScanningLocal, false, progress);
  if (auto started = core_->StartMDNS(ctx); !started) {
    addStartupWarning(norvex::Sprintf("mDNS: %v", started.error()));
  }
  if (!waitReady) {
    report(kPhaseBackground, false, progress);
    const Duration timeout = options_.onDemandWarmup;
    (void)options_.runner->Go([self = shared_from_this(), timeout](const Context&) {
      const bool ready = self->warmRuntimeReadiness(Context::Background(), nullptr, timeout);
      self->setRuntimeBrowseStatus(ready ? kPhaseReady : kPhaseWarming, ready);
    });
    return;
  }
  const auto spent = std::chrono::duration_cast<Duration>(options_.clock->SteadyNow() - startedAt);
  const Duration left = std::max<Duration>(options_.openingWarmup - spent, kLeastOpeningWarmup);
  // The grace for an empty table counts from the start too: the start steps already gave the
  // peers that long to come.
  const Duration grace = std::max<Duration>(kEmptyTableGrace - spent, Duration::zero());
  const bool ready = warmRuntimeReadiness(ctx, progress, left, grace);
  report(ready ? kPhaseReady : kPhaseWarming, ready, progress);
}

bool Backend::warmRuntimeReadiness(const Context& ctx, const Progress& progress, Duration timeout,
                                   Duration emptyTableGrace) {
  if (!core_ || !core_->Config()->Discovery.DhtEnabled) {
    setRuntimeBrowseStatus(kPhaseReady, true);
    return true;
  }
  // DHT discovery is on but did not start: the node cannot be reached, so it is not ready,
  // and the next operation that needs the network starts it again.
  if (!core_->NetworkModule().DHTState()) {
    setRuntimeBrowseStatus(kPhaseWarming, false);
    return false;
  }
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(3);
  const norvex::CancelScope bounded(ctx, timeout);

  report(kPhasePublishing, false, progress);
  auto first = core_->NetworkModule().PublishSelfToDHT(bounded);
  if (!first && !quietPublishFailure(first.error())) {
    addStartupWarning(norvex::Sprintf("publish self: %v", first.error()));
  }

  report(kPhaseWaiting, false, progress);
  Core* core = core_.get();
  const auto dhtState = [core] {
    return core->NetworkModule().DHTState().value_or(norvex::dht::State{});
  };
  // With no peer in the routing table once the grace is over, nobody is there to publish with:
  // waiting on would only keep the splash up. The DHT's own republishing publishes once a peer
  // is there, and the status bar says so then.
  const Duration grace = std::clamp(emptyTableGrace, Duration::zero(), timeout);
  bool published = !dhtState().LastPublishedAt.IsZero();
  if (!published && grace > Duration::zero()) {
    published =
        norvex::readiness::WaitForDHTState(
            bounded, dhtState, norvex::readiness::Targets{.DHT = true}, grace, *options_.clock)
            .has_value();
  }
  if (!published && timeout > grace && !bounded.Ctx().Done() && dhtState().RoutingPeers > 0) {
    (void)norvex::readiness::WaitForDHTState(bounded, dhtState,
                                             norvex::readiness::Targets{.DHT = true},
                                             timeout - grace, *options_.clock);
  }

  const auto st = core_->NetworkModule().DHTState();
  if (st && !st->LastPublishedAt.IsZero()) {
    removeStartupWarningsWithPrefix(kPublishSelfPrefix);
    setRuntimeBrowseStatus(kPhaseReady, true);
    return true;
  }
  const std::optional<Error> firstErr = first ? std::nullopt : std::optional<Error>(first.error());
  if (shouldRetryTransientWarmupPublish(firstErr, st)) {
    report(kPhaseRetrying, false, progress);
    // The wait above used up the bounded context, so the single retry gets a bound of its own;
    // under the spent one it could never succeed. It is the short on-demand one at most: a
    // table that holds peers answers a publish quickly or not at all.
    const norvex::CancelScope retryBound(ctx, std::min(timeout, options_.onDemandWarmup));
    auto again = core_->NetworkModule().PublishSelfToDHT(retryBound);
    if (again) {
      removeStartupWarningsWithPrefix(kPublishSelfPrefix);
      setRuntimeBrowseStatus(kPhaseReady, true);
      return true;
    }
    if (!quietPublishFailure(again.error())) {
      addStartupWarning(norvex::Sprintf("publish self: %v", again.error()));
    }
  }
  return false;
}

void Backend::setRuntimeBrowseStatus(std::string_view text, bool ready) {
  std::unique_lock lock(runtimeStatusMu_);
  runtimePhase_ = std::string(TrimSpace(text));
  remoteBrowseReady_ = ready;
}

std::pair<std::string, bool> Backend::runtimeBrowseStatusSnapshot() const {
  if (!core_) return {"", true};
  if (!core_->Config()->Discovery.DhtEnabled) return {std::string(kPhaseReady), true};
  if (const auto st = core_->NetworkModule().DHTState()) {
    if (!st->LastPublishedAt.IsZero()) return {std::string(kPhaseReady), true};
    if (st->RoutingPeers > 0) return {std::string(kPhasePublishing), false};
    if (st->Running) return {std::string(kPhaseRestoringPeers), false};
  }
  std::shared_lock lock(runtimeStatusMu_);
  return {std::string(TrimSpace(runtimePhase_)), remoteBrowseReady_};
}

void Backend::addStartupWarning(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return;
  std::unique_lock lock(startupMu_);
  for (const auto& w : startupWarnings_) {
    if (w == t) return;
  }
  startupWarnings_.emplace_back(t);
}

void Backend::removeStartupWarningsWithPrefix(std::string_view prefix) {
  const std::string_view p = TrimSpace(prefix);
  if (p.empty()) return;
  std::unique_lock lock(startupMu_);
  std::erase_if(startupWarnings_,
                [&](const std::string& w) { return TrimSpace(w).starts_with(p); });
}

std::vector<std::string> Backend::startupWarningsSnapshot() const {
  std::shared_lock lock(startupMu_);
  return startupWarnings_;
}

bool Backend::NeedsInitialDisplayNamePrompt(const bridge::Snapshot& snap) const {
  if (!identityCreated_) return false;
  const std::string_view name = TrimSpace(snap.DisplayName);
  if (name.empty()) return true;
  return norvex::EqualFold(name, TrimSpace(snap.Profile));
}

bool isTransientWarmupPublishError(const std::optional<Error>& err) {
  return err && norvex::IsError(*err, p2p::kad::ErrNoPeersInTable);
}

bool shouldRetryTransientWarmupPublish(const std::optional<Error>& err,
                                       const std::optional<norvex::dht::State>& st) {
  return isTransientWarmupPublishError(err) && st && st->LastPublishedAt.IsZero() &&
         st->RoutingPeers > 0;
}

}  // namespace dovavarod::bridge
