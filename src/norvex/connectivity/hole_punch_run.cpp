/*
 * Drives a hole punch through relays. For each relay candidate, best recent record first, it
 * connects and then goes through the dial phases: agree a start with the peer, wait for it, dial
 * the merged candidates and look for a direct connection. The first direct connection ends the
 * run; otherwise the last error, extended with earlier ones, is recorded and returned. Network
 * work goes through holePunchOps, while the service notes the steps and supplies the recent
 * outcomes that decide the relay order.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/ladder.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {
namespace {

// Reported when the plan has no relay candidates, the one case in which the run ends without any
// step leaving an error.
const Error errRelayAssistedFailed = NewError("relay-assisted hole punch failed");

constexpr Duration kDirectPoll = std::chrono::milliseconds(100);

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

int relayPathResultRank(std::string_view result) {
  result = TrimSpace(result);
  if (result == kPathHolePunched) return 0;
  if (result == kPathDirect) return 1;
  if (result.empty()) return 2;
  if (result == "failed") return 4;
  return 3;  // "relay" and anything unknown
}

relayPathPreference betterRelayPathPreference(const relayPathPreference& current,
                                              const relayPathPreference& candidate) {
  if (candidate.rank != current.rank) return candidate.rank < current.rank ? candidate : current;
  if (candidate.ackCandidates != current.ackCandidates) {
    return candidate.ackCandidates > current.ackCandidates ? candidate : current;
  }
  // Equal times keep the current entry.
  return candidate.seenAt.After(current.seenAt) ? candidate : current;
}

std::vector<holepunch::AddrInfo> orderRelayCandidates(
    const std::vector<holepunch::AddrInfo>& relays, const relayPathPreferenceMap& preferences) {
  std::vector<holepunch::AddrInfo> out = relays;
  if (out.size() < 2 || preferences.empty()) return out;
  auto preferenceOf = [&](const holepunch::AddrInfo& c) {
    auto it = preferences.find(holePunchRelayPath(c));
    // A path without history gets rank 1, no candidates and the zero time. It therefore goes ahead
    // of a path that ended on "relay" (3) or "failed" (4), and behind one that was punched (0).
    return it == preferences.end() ? relayPathPreference{} : it->second;
  };
  // The keys and their directions must match betterRelayPathPreference, or the entry kept for a
  // path would not be the one that sorts best. Stability leaves full ties in the plan's order.
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    const relayPathPreference pa = preferenceOf(a), pb = preferenceOf(b);
    if (pa.rank != pb.rank) return pa.rank < pb.rank;
    if (pa.ackCandidates != pb.ackCandidates) return pa.ackCandidates > pb.ackCandidates;
    return pa.seenAt.After(pb.seenAt);
  });
  return out;
}

// The text is also the lookup key into the preferences, so it has to equal the RelayPath text of
// the recorded outcomes for history to affect the order.
std::string holePunchRelayPath(const holepunch::AddrInfo& candidate) {
  if (!candidate.Addrs.empty()) return candidate.Addrs.front().ToString();
  if (std::string id = candidate.ID.ToString(); !candidate.ID.ToBytes().empty()) return id;
  return "<unknown>";
}

std::vector<holepunch::AddrInfo> dedupeAddrInfos(const std::vector<holepunch::AddrInfo>& list) {
  if (list.size() < 2) return list;
  std::vector<holepunch::AddrInfo> out;
  std::set<std::string> seen;
  for (const auto& info : list) {
    std::string key = info.ID.ToString();
    if (!info.Addrs.empty()) {
      // The texts are sorted so that the same addresses in another order give the same key: {A, B}
      // and {B, A} are repeats, while {A} alone is a different candidate.
      std::vector<std::string> texts;
      for (const auto& a : info.Addrs) texts.push_back(a.ToString());
      std::sort(texts.begin(), texts.end());
      key += "|";
      for (size_t i = 0; i < texts.size(); ++i) key += (i ? "," : "") + texts[i];
    }
    if (seen.insert(std::move(key)).second) out.push_back(info);
  }
  return out;
}

std::vector<holepunch::AddrInfo> mergeHolePunchCandidates(
    const std::vector<holepunch::AddrInfo>& phase, const std::vector<holepunch::AddrInfo>& acked) {
  if (phase.empty() && acked.empty()) return {};
  // The acknowledged list goes first because the first occurrence survives: phase {a, b} with
  // acknowledged {b} gives {b, a}.
  std::vector<holepunch::AddrInfo> joined = acked;
  joined.insert(joined.end(), phase.begin(), phase.end());
  return dedupeAddrInfos(joined);
}

Error holePunchMaterializationError(std::string_view strategy, std::string_view relayPath,
                                    const holePunchCoordinateResult& result) {
  if (!result.Candidates.empty()) {
    return Errorf(
        "no direct connection materialized after %s relay-assisted attempt via %s "
        "(coordination_ack_candidates=%d)",
        strategy, relayPath, result.Candidates.size());
  }
  return Errorf("no direct connection materialized after %s relay-assisted attempt via %s",
                strategy, relayPath);
}

Error holePunchNonDirectError(std::string_view path, std::string_view strategy,
                              std::string_view relayPath, int64_t ackCandidates) {
  if (ackCandidates != 0) {
    return Errorf(
        "hole punch %s via %s produced non-direct delivery path %q "
        "(coordination_ack_candidates=%d)",
        strategy, relayPath, path, ackCandidates);
  }
  return Errorf("hole punch %s via %s produced non-direct delivery path %q", strategy, relayPath,
                path);
}

std::optional<Error> holePunchDeliverError(std::string_view strategy, std::string_view relayPath,
                                           int64_t ackCandidates,
                                           const std::optional<Error>& cause) {
  // No cause means no error. Otherwise %w keeps the cause in the chain, so IsError still finds it
  // behind the added text.
  if (!cause) return std::nullopt;
  if (ackCandidates != 0) {
    return Errorf(
        "hole punch %s via %s direct delivery failed (coordination_ack_candidates=%d): %w",
        strategy, relayPath, ackCandidates, *cause);
  }
  return Errorf("hole punch %s via %s direct delivery failed: %w", strategy, relayPath, *cause);
}

// Adds what the last error alone would hide. Each check looks at the text as grown so far, so an
// err that is itself the last coordination error comes back unchanged, and %w keeps the original
// findable.
std::optional<Error> decorateHolePunchFailure(const std::optional<Error>& err,
                                              int64_t maxAckCandidates,
                                              const std::optional<Error>& lastCoordination,
                                              const std::optional<Error>& lastRelayConnect) {
  if (!err) return std::nullopt;
  Error out = *err;
  if (lastCoordination && !contains(out.Text(), lastCoordination->Text())) {
    out = Errorf("%w (last_coordination_error=%q)", out, lastCoordination->Text());
  }
  if (lastRelayConnect && !contains(out.Text(), lastRelayConnect->Text())) {
    out = Errorf("%w (last_relay_connect_error=%q)", out, lastRelayConnect->Text());
  }
  // This also matches the count a materialization error carries: a text with
  // coordination_ack_candidates=3 gets no maximum of 5 appended.
  if (maxAckCandidates != 0 && !contains(out.Text(), "coordination_ack_candidates=")) {
    out = Errorf("%w (max_coordination_ack_candidates_seen=%d)", out, maxAckCandidates);
  }
  return out;
}

// Folds the recent outcomes into the best entry per path, not the latest: a punch at 100 s
// outranks a failure at 200 s on the same path. The result is a copy, so the sorting runs after
// mu_ is released.
relayPathPreferenceMap Service::relayPathPreferences() const {
  relayPathPreferenceMap out;
  std::lock_guard lock(mu_);
  for (const auto& o : state_.RecentOutcomes) {
    const std::string_view path = TrimSpace(o.RelayPath);
    if (path.empty()) continue;
    const relayPathPreference candidate{relayPathResultRank(o.Result), o.AckCandidates, o.At};
    auto [it, fresh] = out.emplace(std::string(path), candidate);
    if (!fresh) it->second = betterRelayPathPreference(it->second, candidate);
  }
  return out;
}

std::vector<holepunch::AddrInfo> Service::preferredRelayCandidates(
    const std::vector<holepunch::AddrInfo>& relays) const {
  if (relays.size() < 2) return relays;
  return orderRelayCandidates(relays, relayPathPreferences());
}

// Tries all phases on one relay before moving to the next. The variable last holds the newest
// error of any kind, while the coordination and relay errors are kept apart so that the final text
// can still name them. A failure is recorded here; a success is left for the caller to record.
Result<holePunchRunResult> Service::runHolePunch(const Context& ctx, holePunchOps& ops,
                                                 const holepunch::Plan& plan) {
  std::vector<holepunch::Phase> phases = plan.DialPhases();
  // A plan without dial phases gets one phase with no candidates of its own, so its dials come
  // solely from what the peer acknowledges. This also makes the front() calls below valid.
  if (phases.empty())
    phases.push_back(holepunch::Phase{std::string(holepunch::kStrategyCoordinated), {}});
  noteHolePunchAttempt(plan.Peer, phases.front().Strategy);
  std::string strategy = phases.front().Strategy;
  std::string relayPath;
  std::optional<Error> last, lastCoordination, lastRelayConnect;
  int64_t maxAck = 0;

  for (const auto& relay : preferredRelayCandidates(plan.Relay)) {
    relayPath = holePunchRelayPath(relay);
    // An unreachable relay skips its phases, since the coordination needs the connection. Both
    // steps run under the caller's ctx, outside the phase's wait.
    if (auto connected = ops.Connect(ctx, relay); !connected) {
      last = lastRelayConnect =
          Errorf("connect to relay path %s: %w", relayPath, connected.error());
      continue;
    }
    for (const auto& phase : phases) {
      const holePunchPolicy policy = holePunchPolicyForStrategy(phase.Strategy);
      strategy = phase.Strategy;
      noteHolePunchPhaseWithPolicy(plan.Peer, strategy, relayPath, policy.WaitTimeout,
                                   policy.PrimingAttempts, policy.PrimingInterval);
      holePunchCoordinateResult result;
      bool coordinationFailed = false;
      if (auto coordinated = ops.Coordinate(ctx, relay.ID, strategy, policy); coordinated) {
        result = std::move(*coordinated);
        noteHolePunchCoordinationAck(result);
        maxAck = std::max(maxAck, static_cast<int64_t>(result.Candidates.size()));
      } else {
        // A failed exchange does not end the phase. Its own candidates are still dialled, and the
        // empty result has a zero StartAt, so there is no wait for a start.
        coordinationFailed = true;
        last = lastCoordination =
            Errorf("coordinate %s via %s: %w", strategy, relayPath, coordinated.error());
      }
      const auto merged = mergeHolePunchCandidates(phase.Candidates, result.Candidates);
      if (merged.empty()) {
        // After a failed exchange last already holds the more telling coordination error, which
        // must not be overwritten.
        if (!coordinationFailed) last = holePunchMaterializationError(strategy, relayPath, result);
        continue;
      }
      // One budget covers the wait for the start, the dials and the search for a direct
      // connection. With 3 s and a start 250 ms away, about 2.75 s remain for the rest.
      CancelScope limit(ctx, policy.WaitTimeout);
      if (auto waited = waitUntilHolePunchStart(limit, result.StartAt, clock_); !waited) {
        last = Errorf("wait for coordinated hole punch start %s via %s: %w", strategy, relayPath,
                      waited.error());
        continue;
      }
      if (policy.PrimingAttempts > 0) {
        noteHolePunchPriming(
            ops.Prime(limit, merged, policy.PrimingAttempts, policy.PrimingInterval));
      } else {
        // Dial errors are dropped because WaitForDirect alone decides whether the phase worked.
        for (const auto& candidate : merged) (void)ops.Connect(limit, candidate);
      }
      // relay.ID is the peer at the far end of the circuit, the same one that answered the
      // coordination, not the relay in between.
      if (ops.WaitForDirect(limit, relay.ID, kDirectPoll)) {
        return holePunchRunResult{relay.ID, relayPath, strategy,
                                  static_cast<int64_t>(result.Candidates.size())};
      }
      last = holePunchMaterializationError(strategy, relayPath, result);
    }
  }
  // The decorator returns nothing only for a missing error, and the fallback guarantees one, so
  // the dereference holds.
  const Error failed = *decorateHolePunchFailure(last ? *last : errRelayAssistedFailed, maxAck,
                                                 lastCoordination, lastRelayConnect);
  noteHolePunchFailureAt(plan.Peer, strategy, relayPath, failed, Time());
  return Fail(failed);
}

Result<p2p::host::PeerID> Service::establishPeerViaHolePunch(const Context& ctx,
                                                             const holepunch::Plan& plan) {
  // The run has recorded any failure by the time it returns, so recording it here too would count
  // it twice.
  auto run = runHolePunch(ctx, holeOps(), plan);
  if (!run) return Fail(holePunchAttemptError(run.error()));
  noteHolePunchSuccessAt(run->PeerID, run->Strategy, run->RelayPath, Time());
  return run->PeerID;
}

}  // namespace norvex::connectivity
