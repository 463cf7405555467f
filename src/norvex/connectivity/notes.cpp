#include <algorithm>
#include <cmath>

#include "norvex/base/text.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/notes_internal.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {

Time normalizedAttemptCompletionTime(Time start, Time observed, Time now) {
  Time candidate = observed;
  if (candidate.IsZero() || candidate.After(now)) candidate = now;
  if (observed.IsZero() && now.IsZero()) return start;
  if (!start.IsZero() && candidate.Before(start)) return start;
  return candidate;
}

Time clampedObservedAt(Time now, Time observed) {
  if (!observed.IsZero() && !observed.After(now)) return observed;
  return now;
}

std::string attemptDurationLabel(Duration d) {
  if (d < Duration(1)) return "";
  using std::chrono::milliseconds;
  const Duration unit =
      d >= std::chrono::seconds(1) ? Duration(milliseconds(10)) : Duration(milliseconds(1));
  // Rounded half away from zero, as the standard duration rounding does.
  const auto units = (d.count() + unit.count() / 2) / unit.count();
  return FormatDuration(Duration(units * unit.count()));
}

std::string consumeAttemptDuration(std::map<std::string, Time, std::less<>>& starts,
                                   std::string_view target, Time now) {
  auto it = starts.find(TrimSpace(target));
  if (it == starts.end()) return "";
  const Time start = it->second;
  starts.erase(it);
  if (now.Before(start)) return "";
  return attemptDurationLabel(now.Sub(start));
}

bool shouldAttachHolePunchFailureMetadata(std::string_view text) {
  const std::string lower = ToLower(TrimSpace(text));
  for (std::string_view mark :
       {"hole punch", "relay-assisted attempt",
        "coordination_ack_candidates=", "max_coordination_ack_candidates_seen=",
        "last_coordination_error=", "last_relay_connect_error="}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

// The fields of State one delivery family writes: direct messages and channel deliveries
// share the shape.
struct deliveryFields {
  std::string_view kind;
  int64_t State::*attempts;
  int64_t State::*successes;
  int64_t State::*failures;
  int64_t State::*received;
  int64_t State::*duplicates;
  std::string State::*to;
  std::string State::*peer;
  std::string State::*via;
  Time State::*at;
  bool State::*succeeded;
  std::string State::*error;
  std::string State::*receivedFrom;
  Time State::*receivedAt;
};

namespace {

void copyHolePunchFields(const State& s, AttemptOutcome& o) {
  o.Strategy = std::string(TrimSpace(s.LastHolePunchStrategy));
  o.RelayPath = std::string(TrimSpace(s.LastHolePunchRelayPath));
  o.WaitTimeout = std::string(TrimSpace(s.LastHolePunchWaitTimeout));
  o.PrimingInterval = std::string(TrimSpace(s.LastHolePunchPrimingInterval));
  o.PrimingAttempts = s.LastHolePunchPrimingAttempts;
  o.AckCandidates = s.LastHolePunchAckCandidates;
  o.AckAt = s.LastHolePunchAckAt;
}

}  // namespace

void applyHolePunchOutcomeMetadata(const State& s, AttemptOutcome& o) {
  if (TrimSpace(o.Via) != kPathHolePunched) return;
  copyHolePunchFields(s, o);
}

void applyRecentHolePunchFailureMetadata(const State& s, AttemptOutcome& o, Time attemptStart,
                                         bool holePunch) {
  if (!holePunch || s.LastHolePunchAt.IsZero() || !s.LastHolePunchAt.After(attemptStart)) return;
  o.PeerID = s.LastHolePunchPeerID;
  copyHolePunchFields(s, o);
}

// The family operations, written once over the fields of each family.
struct Service::noteFamily {
  static void attempt(Service& svc, const deliveryFields& f, std::string_view target) {
    std::lock_guard lock(svc.mu_);
    const Time now = svc.clock_.Now();
    connectivity::State& s = svc.state_;
    ++(s.*f.attempts);
    svc.startsOf(f)[std::string(target)] = now;
    s.*f.to = std::string(target);
    (s.*f.peer).clear();
    (s.*f.via).clear();
    s.*f.at = now;
    s.*f.succeeded = false;
    (s.*f.error).clear();
    svc.persistCountersLocked();
  }

  static void success(Service& svc, const deliveryFields& f, const p2p::host::PeerID& peer,
                      std::string_view via, Time ackAt) {
    std::lock_guard lock(svc.mu_);
    const Time now = svc.clock_.Now();
    connectivity::State& s = svc.state_;
    ++(s.*f.successes);
    std::string duration = consumeAttemptDuration(svc.startsOf(f), s.*f.to, now);
    const Time at = normalizedAttemptCompletionTime(s.*f.at, ackAt, now);
    s.*f.peer = peer.ToString();
    s.*f.via = std::string(via);
    s.*f.at = at;
    s.*f.succeeded = true;
    (s.*f.error).clear();
    AttemptOutcome o;
    o.At = at;
    o.Kind = std::string(f.kind);
    o.Target = s.*f.to;
    o.PeerID = s.*f.peer;
    o.Result = TrimSpace(via).empty() ? std::string(kPathDirect) : std::string(TrimSpace(via));
    o.Via = std::string(via);
    o.Duration = std::move(duration);
    applyHolePunchOutcomeMetadata(s, o);
    svc.appendOutcomeLocked(std::move(o));
    svc.persistCountersLocked();
  }

  static void failure(Service& svc, const deliveryFields& f, const Error& err, bool holePunch) {
    std::lock_guard lock(svc.mu_);
    const Time now = svc.clock_.Now();
    connectivity::State& s = svc.state_;
    ++(s.*f.failures);
    std::string duration = consumeAttemptDuration(svc.startsOf(f), s.*f.to, now);
    const Time attemptStart = s.*f.at;
    (s.*f.peer).clear();
    (s.*f.via).clear();
    s.*f.at = now;
    s.*f.succeeded = false;
    s.*f.error = err.Text();
    AttemptOutcome o;
    o.At = now;
    o.Kind = std::string(f.kind);
    o.Target = s.*f.to;
    o.Result = "failed";
    o.Duration = std::move(duration);
    o.Error = err.Text();
    applyRecentHolePunchFailureMetadata(s, o, attemptStart, holePunch);
    svc.appendOutcomeLocked(std::move(o));
    svc.persistCountersLocked();
  }

  static void receive(Service& svc, const deliveryFields& f, std::string_view sender, Time at,
                      bool duplicate) {
    std::lock_guard lock(svc.mu_);
    connectivity::State& s = svc.state_;
    if (duplicate) {
      ++(s.*f.duplicates);
      at = svc.clock_.Now();
    } else {
      ++(s.*f.received);
    }
    s.*f.receivedFrom = std::string(sender);
    s.*f.receivedAt = at;
    svc.persistCountersLocked();
  }
};

const deliveryFields kDMFields{
    kOutcomeKindDM,           &State::DeliveryAttempts,      &State::DeliverySuccesses,
    &State::DeliveryFailures, &State::ReceivedMessages,      &State::DuplicateMessages,
    &State::LastDeliveryTo,   &State::LastDeliveryPeerID,    &State::LastDeliveryVia,
    &State::LastDeliveryAt,   &State::LastDeliverySucceeded, &State::LastDeliveryError,
    &State::LastReceivedFrom, &State::LastReceivedAt};
const deliveryFields kChannelFields{kOutcomeKindChannel,
                                    &State::ChannelDeliveryAttempts,
                                    &State::ChannelDeliverySuccesses,
                                    &State::ChannelDeliveryFailures,
                                    &State::ChannelReceivedMessages,
                                    &State::ChannelDuplicateMessages,
                                    &State::LastChannelDeliveryTo,
                                    &State::LastChannelDeliveryPeerID,
                                    &State::LastChannelDeliveryVia,
                                    &State::LastChannelDeliveryAt,
                                    &State::LastChannelDeliverySucceeded,
                                    &State::LastChannelDeliveryError,
                                    &State::LastChannelReceivedFrom,
                                    &State::LastChannelReceivedAt};

std::map<std::string, Time, std::less<>>& Service::startsOf(const deliveryFields& f) {
  return f.kind == kOutcomeKindDM ? deliveryStarts_ : channelStarts_;
}

void Service::noteDeliveryAttempt(std::string_view target) {
  noteFamily::attempt(*this, kDMFields, target);
}
void Service::noteDeliverySuccessAt(const p2p::host::PeerID& peer, std::string_view via,
                                    Time ackAt) {
  noteFamily::success(*this, kDMFields, peer, via, ackAt);
}
void Service::noteDeliveryFailure(const Error& err) {
  noteFamily::failure(*this, kDMFields, err, shouldAttachHolePunchFailureMetadata(err.Text()));
}
void Service::noteDeliveryFailureWithHolePunch(const Error& err, bool holePunch) {
  noteFamily::failure(*this, kDMFields, err, holePunch);
}
void Service::noteReceive(std::string_view sender, Time at) {
  noteFamily::receive(*this, kDMFields, sender, at, false);
}
void Service::noteDuplicate(std::string_view sender) {
  noteFamily::receive(*this, kDMFields, sender, Time(), true);
}
void Service::noteChannelDeliveryAttempt(std::string_view target) {
  noteFamily::attempt(*this, kChannelFields, target);
}
void Service::noteChannelDeliverySuccessAt(const p2p::host::PeerID& peer, std::string_view via,
                                           Time ackAt) {
  noteFamily::success(*this, kChannelFields, peer, via, ackAt);
}
void Service::noteChannelDeliveryFailure(const Error& err) {
  noteFamily::failure(*this, kChannelFields, err, shouldAttachHolePunchFailureMetadata(err.Text()));
}
void Service::noteChannelDeliveryFailureWithHolePunch(const Error& err, bool holePunch) {
  noteFamily::failure(*this, kChannelFields, err, holePunch);
}
void Service::noteChannelReceive(std::string_view sender, Time at) {
  noteFamily::receive(*this, kChannelFields, sender, at, false);
}
void Service::noteChannelDuplicate(std::string_view sender) {
  noteFamily::receive(*this, kChannelFields, sender, Time(), true);
}

void Service::noteReceiptAttempt(std::string_view target) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  ++state_.ReceiptAttempts;
  receiptStarts_[std::string(target)] = now;
  state_.LastReceiptTarget = std::string(target);
  state_.LastReceiptPeerID.clear();
  state_.LastReceiptVia.clear();
  state_.LastReceiptAt = now;
  state_.LastReceiptError.clear();
  persistCountersLocked();
}

void Service::noteReceiptPeerAt(const p2p::host::PeerID& peer, std::string_view via, Time ackAt) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  state_.LastReceiptPeerID = peer.ToString();
  state_.LastReceiptVia = std::string(via);
  state_.LastReceiptAt = normalizedAttemptCompletionTime(state_.LastReceiptAt, ackAt, now);
  persistCountersLocked();
}

void Service::noteReceiptSuccessAt(std::string_view target, Time ackAt) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  ++state_.ReceiptSuccesses;
  std::string duration = consumeAttemptDuration(receiptStarts_, target, now);
  const Time at = normalizedAttemptCompletionTime(state_.LastReceiptAt, ackAt, now);
  state_.LastReceiptTarget = std::string(target);
  state_.LastReceiptAt = at;
  state_.LastReceiptError.clear();
  AttemptOutcome o;
  o.At = at;
  o.Kind = std::string(kOutcomeKindReceipt);
  o.Target = std::string(target);
  o.PeerID = state_.LastReceiptPeerID;
  const std::string_view via = TrimSpace(state_.LastReceiptVia);
  o.Result = via.empty() ? std::string(kPathDirect) : std::string(via);
  o.Via = state_.LastReceiptVia;
  o.Duration = std::move(duration);
  applyHolePunchOutcomeMetadata(state_, o);
  appendOutcomeLocked(std::move(o));
  persistCountersLocked();
}

void Service::noteReceiptMailboxSuccess(std::string_view target) {
  std::lock_guard lock(mu_);
  ++state_.ReceiptSuccesses;
  receiptStarts_.erase(std::string(TrimSpace(target)));
  state_.LastReceiptTarget = std::string(target);
  state_.LastReceiptPeerID.clear();
  state_.LastReceiptVia.clear();
  state_.LastReceiptAt = clock_.Now();
  state_.LastReceiptError.clear();
  persistCountersLocked();
}

void Service::noteReceiptFailure(std::string_view target, const Error& err) {
  noteReceiptFailureWithHolePunch(target, err, shouldAttachHolePunchFailureMetadata(err.Text()));
}

void Service::noteReceiptFailureWithHolePunch(std::string_view target, const Error& err,
                                              bool holePunch) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  ++state_.ReceiptFailures;
  std::string duration = consumeAttemptDuration(receiptStarts_, target, now);
  const Time attemptStart = state_.LastReceiptAt;
  state_.LastReceiptTarget = std::string(target);
  state_.LastReceiptPeerID.clear();
  state_.LastReceiptVia.clear();
  state_.LastReceiptAt = now;
  state_.LastReceiptError = err.Text();
  AttemptOutcome o;
  o.At = now;
  o.Kind = std::string(kOutcomeKindReceipt);
  o.Target = std::string(target);
  o.Result = "failed";
  o.Duration = std::move(duration);
  o.Error = err.Text();
  applyRecentHolePunchFailureMetadata(state_, o, attemptStart, holePunch);
  appendOutcomeLocked(std::move(o));
  persistCountersLocked();
}

void Service::setHolePunchPhaseStateLocked(const p2p::host::PeerID& peer, std::string_view strategy,
                                           std::string_view relayPath, Duration waitTimeout,
                                           int primingAttempts, Duration primingInterval,
                                           Time now) {
  state_.LastHolePunchStrategy = std::string(TrimSpace(strategy));
  state_.LastHolePunchWaitTimeout = FormatDuration(waitTimeout);
  state_.LastHolePunchPrimingAttempts = primingAttempts;
  state_.LastHolePunchPrimingInterval =
      primingInterval > Duration::zero() ? FormatDuration(primingInterval) : "";
  state_.LastHolePunchRelayPath = std::string(TrimSpace(relayPath));
  state_.LastHolePunchPeerID = peer.ToString();
  state_.LastHolePunchAt = now;
}

void Service::noteHolePunchAttempt(const p2p::host::PeerID& peer, std::string_view strategy) {
  const holePunchPolicy policy = holePunchPolicyForStrategy(strategy);
  noteHolePunchAttemptWithPolicy(peer, strategy, policy.WaitTimeout, policy.PrimingAttempts,
                                 policy.PrimingInterval);
}

void Service::noteHolePunchAttemptWithPolicy(const p2p::host::PeerID& peer,
                                             std::string_view strategy, Duration waitTimeout,
                                             int primingAttempts, Duration primingInterval) {
  std::lock_guard lock(mu_);
  ++state_.HolePunchAttempts;
  state_.LastHolePunchAckCandidates = 0;
  state_.LastHolePunchAckAt = Time();
  state_.LastHolePunchSucceeded = false;
  state_.LastHolePunchError.clear();
  setHolePunchPhaseStateLocked(peer, strategy, "", waitTimeout, primingAttempts, primingInterval,
                               clock_.Now());
  persistCountersLocked();
}

void Service::noteHolePunchPhaseWithPolicy(const p2p::host::PeerID& peer, std::string_view strategy,
                                           std::string_view relayPath, Duration waitTimeout,
                                           int primingAttempts, Duration primingInterval) {
  std::lock_guard lock(mu_);
  state_.LastHolePunchSucceeded = false;
  state_.LastHolePunchError.clear();
  setHolePunchPhaseStateLocked(peer, strategy, relayPath, waitTimeout, primingAttempts,
                               primingInterval, clock_.Now());
  persistCountersLocked();
}

void Service::noteHolePunchPriming(size_t connects) {
  std::lock_guard lock(mu_);
  ++state_.HolePunchPrimingRuns;
  state_.HolePunchPrimingConnects += static_cast<int64_t>(connects);
  persistCountersLocked();
}

void Service::noteHolePunchCoordinationAck(const holePunchCoordinateResult& result) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  Time t = normalizedAttemptCompletionTime(state_.LastHolePunchAt, result.AcceptedAt, now);
  if (t.IsZero()) t = now;
  state_.LastHolePunchAckCandidates = static_cast<int64_t>(result.Candidates.size());
  state_.LastHolePunchAckAt = t;
  state_.LastHolePunchAt = t;
  persistCountersLocked();
}

namespace {

void holePunchEnd(State& s, const p2p::host::PeerID& peer, std::string_view strategy,
                  std::string_view relayPath, Time at, Time now) {
  s.LastHolePunchStrategy = std::string(strategy);
  s.LastHolePunchRelayPath = std::string(TrimSpace(relayPath));
  s.LastHolePunchPeerID = peer.ToString();
  s.LastHolePunchAt = normalizedAttemptCompletionTime(s.LastHolePunchAt, at, now);
}

}  // namespace

void Service::noteHolePunchSuccessAt(const p2p::host::PeerID& peer, std::string_view strategy,
                                     std::string_view relayPath, Time at) {
  std::lock_guard lock(mu_);
  ++state_.HolePunchSuccesses;
  holePunchEnd(state_, peer, strategy, relayPath, at, clock_.Now());
  state_.LastHolePunchSucceeded = true;
  state_.LastHolePunchError.clear();
  persistCountersLocked();
}

void Service::noteHolePunchFailureAt(const p2p::host::PeerID& peer, std::string_view strategy,
                                     std::string_view relayPath, const Error& err, Time at) {
  std::lock_guard lock(mu_);
  ++state_.HolePunchFailures;
  holePunchEnd(state_, peer, strategy, relayPath, at, clock_.Now());
  state_.LastHolePunchSucceeded = false;
  state_.LastHolePunchError = err.Text();
  persistCountersLocked();
}

void Service::appendOutcomeLocked(AttemptOutcome outcome) {
  state_.RecentOutcomes.push_back(std::move(outcome));
  if (state_.RecentOutcomes.size() > kRecentOutcomesCap) {
    state_.RecentOutcomes.erase(
        state_.RecentOutcomes.begin(),
        state_.RecentOutcomes.end() - static_cast<std::ptrdiff_t>(kRecentOutcomesCap));
  }
  persistOutcomeLocked(state_.RecentOutcomes.back());
}

void Service::rewriteRecentOutcomeForKind(std::string_view kind, std::string_view result,
                                          std::string_view strategy, std::string_view relayPath,
                                          std::string_view errorText) {
  std::lock_guard lock(mu_);
  kind = TrimSpace(kind);
  connectivity::State& s = state_;
  std::string target;
  Time since;
  if (kind == kOutcomeKindDM) {
    target = TrimSpace(s.LastDeliveryTo);
    since = s.LastDeliveryAt;
  } else if (kind == kOutcomeKindChannel) {
    target = TrimSpace(s.LastChannelDeliveryTo);
    since = s.LastChannelDeliveryAt;
  } else if (kind == kOutcomeKindReceipt) {
    target = TrimSpace(s.LastReceiptTarget);
    since = s.LastReceiptAt;
  }
  if (target.empty() || since.IsZero()) return;
  auto found = std::find_if(s.RecentOutcomes.rbegin(), s.RecentOutcomes.rend(),
                            [&](const AttemptOutcome& o) {
                              return o.Kind == kind && o.Target == target && !o.At.Before(since);
                            });
  if (found == s.RecentOutcomes.rend()) return;
  AttemptOutcome& o = *found;
  const Time now = clock_.Now();
  o.At = normalizedAttemptCompletionTime(since, s.LastHolePunchAt, now);
  o.Result = std::string(result);
  const std::string_view via = TrimSpace(result);
  o.Via =
      (via == kPathRelay || via == kPathDirect || via == kPathHolePunched) ? std::string(via) : "";
  o.Strategy = std::string(TrimSpace(strategy));
  o.RelayPath = std::string(TrimSpace(relayPath));
  o.WaitTimeout = s.LastHolePunchWaitTimeout;
  o.PrimingAttempts = s.LastHolePunchPrimingAttempts;
  o.PrimingInterval = s.LastHolePunchPrimingInterval;
  o.AckCandidates = s.LastHolePunchAckCandidates;
  o.AckAt = s.LastHolePunchAckAt;
  o.Error = std::string(TrimSpace(errorText));
  const AttemptOutcome rewritten = o;
  persistMatchingOutcomeRewriteLocked(kind, target, since, rewritten);
  std::stable_sort(s.RecentOutcomes.begin(), s.RecentOutcomes.end(),
                   [](const AttemptOutcome& a, const AttemptOutcome& b) { return a.At < b.At; });
  if (kind == kOutcomeKindReceipt) {
    s.LastReceiptAt = rewritten.At;
    s.LastReceiptVia = rewritten.Via;
    s.LastReceiptError = rewritten.Error;
  } else {
    const bool dm = kind == kOutcomeKindDM;
    (dm ? s.LastDeliveryAt : s.LastChannelDeliveryAt) = rewritten.At;
    (dm ? s.LastDeliveryVia : s.LastChannelDeliveryVia) = rewritten.Via;
    (dm ? s.LastDeliverySucceeded : s.LastChannelDeliverySucceeded) = rewritten.Result != "failed";
    (dm ? s.LastDeliveryError : s.LastChannelDeliveryError) = rewritten.Error;
  }
  persistCountersLocked();
}

}  // namespace norvex::connectivity
