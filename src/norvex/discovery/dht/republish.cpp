/*
 * Throttles automatic republishing of the node's advertisement. A trigger publishes at once, waits
 * on a delay timer, or is folded into a run or timer already under way. Both the end of a run and
 * the timer hand a pending reason back to the trigger, so the interval is checked again each time.
 * The flags and the reason are shared under mu_, which is released before a task or timer is
 * started.
 */
#include <chrono>
#include <mutex>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {
namespace {

constexpr auto kAutoRepublishTimeout = std::chrono::seconds(30);

}  // namespace

// Text that does not parse or is under 5 s yields 30 s, not the nearest limit: "4s" becomes 30 s,
// while "5s" stays.
Duration normalizeRepublishMinInterval(std::string_view text) {
  constexpr Duration kDefault = std::chrono::seconds(30);
  auto d = ParseDuration(TrimSpace(text));
  if (!d || *d < std::chrono::seconds(5)) return kDefault;
  return *d;
}

// With a 30 s interval and a publish 10 s ago the result is 20 s; from 30 s on, or with no publish
// yet, it is zero.
Duration republishDelay(Time now, Time lastPublished, Duration minInterval) {
  if (lastPublished.IsZero()) return Duration::zero();
  const Time due = lastPublished.Add(minInterval);
  if (due.After(now)) return due.Sub(now);
  return Duration::zero();
}

void Service::ConfigureRepublishMinInterval(std::string_view text) {
  const std::string min = FormatDuration(normalizeRepublishMinInterval(text));
  std::unique_lock lock(mu_);
  // The normalized text is stored, so a rejected value is not kept; each trigger parses this field
  // again.
  cfg_.Network.DynamicRepublishMinInterval = min;
  state_.RepublishMinInterval = min;
}

void Service::triggerSelfRepublish(std::string_view reasonText) {
  if (!running()) return;
  std::string reason(TrimSpace(reasonText));
  if (reason.empty()) reason = "unspecified";
  const Time now = clock_.Now();
  Duration delay{};
  {
    std::unique_lock lock(mu_);
    const Duration min = normalizeRepublishMinInterval(cfg_.Network.DynamicRepublishMinInterval);
    state_.AutoRepublishTriggers++;
    state_.LastAutoRepublishReason = reason;
    state_.RepublishMinInterval = FormatDuration(min);
    if (republishInFlight_) {
      republishPending_ = true;
      republishPendingReason_ = reason;
      state_.AutoRepublishDeferred++;
      return;
    }
    delay = republishDelay(now, state_.LastPublishedAt, min);
    if (delay <= Duration::zero()) {
      // Set under the same lock as the check above, so two concurrent triggers cannot both start a
      // run.
      republishInFlight_ = true;
      state_.NextAutoRepublishAt = Time();
    } else {
      state_.AutoRepublishDeferred++;
      state_.NextAutoRepublishAt = now.Add(delay);
      if (republishPending_) {
        // A delay timer waits already; it publishes under the latest reason.
        republishPendingReason_ = reason;
        return;
      }
      republishPending_ = true;
      republishPendingReason_ = reason;
    }
  }
  if (delay <= Duration::zero()) {
    startRepublish(reason);
  } else {
    startDelayedRepublish(delay);
  }
}

void Service::startRepublish(const std::string& reason) {
  auto started = watchTasks_.Go([this, reason](const Context&) {
    bool foundEmptyTable = false;
    {
      // Derived from watch_, so Close cancels a publish under way; the timeout bounds how long
      // other triggers stay deferred behind it.
      CancelScope ctx(watch_, kAutoRepublishTimeout);
      if (auto published = PublishSelf(ctx); !published) {
        recordError(Errorf("auto republish self after %s: %w", reason, published.error()));
        foundEmptyTable = IsError(published.error(), p2p::kad::ErrNoPeersInTable);
      }
    }
    finishRepublish(foundEmptyTable);
  });
  // Only a closing service refuses the task; nothing runs, so nothing may stay in flight.
  if (!started) finishRepublish();
}

void Service::finishRepublish(bool foundEmptyTable) {
  bool pending = false;
  std::string pendingReason;
  {
    std::unique_lock lock(mu_);
    republishInFlight_ = false;
    pending = republishPending_;
    pendingReason = std::move(republishPendingReason_);
    republishPending_ = false;
    republishPendingReason_.clear();
  }
  // Called after mu_ is released, because the trigger locks it again.
  if (pending) triggerSelfRepublish(pendingReason);
  // A first peer identified while the run was under way was passed over.
  if (foundEmptyTable) publishForFirstRoutingPeer();
}

void Service::startDelayedRepublish(Duration delay) {
  // The timer is armed here, so the delay counts from the trigger; its call only hands the
  // republish to the task group.
  std::lock_guard g(timersMu_);
  if (timersClosed_) {
    // Lock order is timersMu_, then mu_.
    std::unique_lock lock(mu_);
    republishPending_ = false;
    republishPendingReason_.clear();
    return;
  }
  republishTimer_ = clock_.AfterFunc(delay, [this] {
    (void)watchTasks_.Go([this](const Context&) {
      if (watch_.Ctx().Done()) return;  // closing: no publish
      std::string reason;
      {
        std::unique_lock lock(mu_);
        // A run that ended while the timer waited may have taken the request already.
        if (!republishPending_) return;
        reason = std::move(republishPendingReason_);
        // Cleared before the trigger below, which would otherwise take a timer to be waiting and
        // return without arming one.
        republishPending_ = false;
        republishPendingReason_.clear();
      }
      triggerSelfRepublish(reason);
    });
  });
}

}  // namespace norvex::dht
