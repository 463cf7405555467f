/*
 * Keeps reservations on relays and turns them into circuit addresses the node can advertise. A
 * pass connects to all candidates in parallel, asks each for a slot, then applies the outcomes to
 * state_ under mu_ and replaces the relay addresses, asking for a republish if they changed.
 * Between passes a single timer waits for a delay drawn from the last expiry or the failure count;
 * its pass runs on watchTasks_ and arms the next timer when it ends.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/task_group.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {
namespace {

using namespace std::chrono_literals;

// Covers connecting and reserving together for one relay, not each step.
constexpr auto kRelayCandidateTimeout = 15s;
constexpr auto kRelayPassTimeout = 30s;

}  // namespace

// Builds one circuit address per relay address: address A, relay R and self S give
// A/p2p/R/p2p-circuit/p2p/S. If any input is empty there is no usable address, so the result is
// empty.
std::vector<std::string> relayCircuitAddrStrings(
    std::string_view relayID, const std::vector<p2p::multiformats::Multiaddr>& addrs,
    std::string_view selfID) {
  if (relayID.empty() || addrs.empty() || selfID.empty()) return {};
  std::vector<std::string> out;
  for (const auto& addr : addrs) {
    out.push_back(Sprintf("%s/p2p/%s/p2p-circuit/p2p/%s", addr.ToString(), relayID, selfID));
  }
  out = normalizeStrings(out);
  sortAdvertisedAddrs(out);
  return out;
}

// Follows the expiry while relay addresses are held or nothing has failed, and otherwise backs off
// by failure count. An unknown expiry gives 5 minutes.
Duration relayReservationRenewalDelay(Time now, Time expiresAt, int64_t failures,
                                      bool haveRelayAddrs) {
  if (haveRelayAddrs || failures <= 0) {
    if (expiresAt.IsZero()) return 5min;
    const Duration left = expiresAt.Sub(now);
    if (left <= 30s) return 30s;
    // Aims at two minutes before expiry, within 30 s to 15 min. An hour left gives 58 min, capped
    // to 15 min; 140 s left gives 20 s, too short, so half of what is left, 70 s, is used.
    Duration delay = left - 2min;
    if (delay < 30s) delay = left / 2;
    return std::clamp<Duration>(delay, 30s, 15min);
  }
  // Doubles from 5 s: failures 1 to 4 give 5, 10, 20 and 40 s, and from the fifth on 80 s is cut
  // to 60 s.
  Duration delay = 5s;
  for (int64_t i = 1; i < failures && delay < 60s; i++) delay *= 2;
  return std::min<Duration>(delay, 60s);
}

Duration Service::nextRelayReservationDelay(Time now) const {
  std::shared_lock lock(mu_);
  return relayReservationRenewalDelay(now, state_.LastRelayReservationExpiresAt,
                                      state_.RelayReservationFailures,
                                      !state_.RelayAddresses.empty());
}

// Runs one pass. The new address list holds only relays that granted a slot this time, so a pass
// where all fail empties it.
void Service::reserveRelaySlots(const Context& ctx, const std::vector<PeerAddrInfo>& candidates,
                                const Unreachable* unreachable) {
  if (candidates.empty() || !relayReserve_) return;
  const std::string self = host_->ID().ToString();
  // The candidates are tried side by side, each within its own limit, so that a pass over
  // silent relays takes one limit, not one per candidate; the outcomes are then applied in
  // candidate order, as one walk over them would.
  struct Outcome {
    const char* step = "connect";
    // Starts as a failure, so a task that never sets it is not taken for a grant.
    Result<RelayReservation> granted = Fail(ErrCanceled);
  };
  // Sized up front, and each task writes only its own element, so the tasks need no lock here.
  std::vector<Outcome> outcomes(candidates.size());
  {
    TaskGroup group(TaskGroupOptions{.MaxThreads = candidates.size()});
    for (size_t i = 0; i < candidates.size(); ++i) {
      {
        std::unique_lock lock(mu_);
        state_.RelayReservationAttempts++;
      }
      auto queued = group.Go([&, i](const Context&) {
        const PeerAddrInfo& relay = candidates[i];
        Outcome& out = outcomes[i];
        if (unreachable != nullptr) {
          // A relay already known to be unreachable fails with the stored error, without a dial,
          // but still counts as an attempt.
          if (auto it = unreachable->find(relay.ID.ToString()); it != unreachable->end()) {
            out.granted = Fail(it->second);
            return;
          }
        }
        CancelScope attempt(ctx, kRelayCandidateTimeout);
        if (auto connected = host_->Connect(attempt, relay.ID, relay.Addrs); !connected) {
          out.granted = Fail(connected.error());
          return;
        }
        out.step = "reserve";
        out.granted = relayReserve_(attempt, relay);
      });
      if (!queued) outcomes[i].granted = Fail(queued.error());
    }
    // The loop below reads outcomes without a lock, so it must come after this.
    group.Close();
  }
  std::vector<std::string> addrs;
  std::vector<std::string> errs;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const PeerAddrInfo& relay = candidates[i];
    const Outcome& out = outcomes[i];
    if (!out.granted) {
      {
        std::unique_lock lock(mu_);
        state_.RelayReservationFailures++;
        state_.LastRelayReservationError = out.granted.error().Text();
      }
      errs.push_back(
          Sprintf("%s %s: %v", relay.ID.ToString(), out.step, out.granted.error().Text()));
      continue;
    }
    {
      std::unique_lock lock(mu_);
      state_.RelayReservationSuccesses++;
      state_.LastRelayReservedAt = clock_.Now();
      state_.LastRelayReservationExpiresAt = out.granted->Expiry;
      state_.LastRelayReservationError.clear();
    }
    auto circuits = relayCircuitAddrStrings(relay.ID.ToString(), relay.Addrs, self);
    addrs.insert(addrs.end(), circuits.begin(), circuits.end());
  }
  if (setRelayAddresses(normalizeStrings(addrs))) triggerSelfRepublish("relay reservation refresh");
  if (!errs.empty()) {
    std::string joined;
    for (const auto& e : errs) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    recordError(Errorf("relay reservation errors: %s", joined));
  }
}

void Service::startRelayReservationLoop(const Context& ctx, std::vector<PeerAddrInfo> candidates) {
  if (candidates.empty() || !relayReserve_) return;
  armRelayRenewal(ctx, std::make_shared<const std::vector<PeerAddrInfo>>(std::move(candidates)));
}

void Service::armRelayRenewal(const Context& ctx,
                              std::shared_ptr<const std::vector<PeerAddrInfo>> candidates) {
  // Armed on the caller's thread, so the delay counts from the end of the pass before; the
  // timer's call only queues the pass on the task group.
  std::lock_guard g(timersMu_);
  // Checked under timersMu_, so no new timer is set once timersClosed_ is true.
  if (timersClosed_ || ctx.Done()) return;
  relayTimer_ = clock_.AfterFunc(nextRelayReservationDelay(clock_.Now()), [this, &ctx, candidates] {
    (void)watchTasks_.Go([this, &ctx, candidates](const Context&) {
      if (ctx.Done()) return;
      {
        CancelScope pass(ctx, kRelayPassTimeout);
        reserveRelaySlots(pass, *candidates);
      }
      // Uses the loop's ctx rather than pass, whose time limit would otherwise end the renewals.
      armRelayRenewal(ctx, candidates);
    });
  });
}

}  // namespace norvex::dht
