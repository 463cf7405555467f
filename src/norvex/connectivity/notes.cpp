/*
 * Keeps the service's account of how deliveries went: counters, last-attempt fields and bounded
 * lists of recent outcomes and file progress, all in one State. A deliveryStats holds pointers to
 * the State members of its kind, so one set of steps serves several kinds. An attempt stores its
 * target and start; the success or failure after it takes the start back as a duration and yields
 * an outcome, which is appended and persisted. Hole punch notes fill fields of their own, copied
 * into an outcome that they belong to, and a rewrite can later correct the newest matching
 * outcome.
 */
#include <algorithm>
#include <cmath>

#include "norvex/base/text.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/notes_internal.h"
#include "norvex/connectivity/service.h"

namespace norvex::connectivity {

// The start is the stronger bound: if the clock was set back behind it, the result is the start.
// With start 1000 and now 2000, an observed 3000 gives 2000, 500 gives 1000 and 1500 stays.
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
  // Zero and negative durations leave here, so the rounding below need only add half a unit.
  if (d < Duration(1)) return "";
  using std::chrono::milliseconds;
  // The unit is chosen before rounding: 1234 ms counts in 10 ms units, (1234 + 5) / 10 = 123, and
  // reads 1.23s. 999.6 ms counts in 1 ms units, rounds up to 1000 of them and reads 1s.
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
  // The start was copied first because erasing ends the iterator. The entry goes even when the
  // clock stepped back and no duration can be told, so it can't be taken for a later attempt.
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

// No times are compared here: a via of kPathHolePunched is itself the sign that the punch fields
// describe this delivery.
void applyHolePunchOutcomeMetadata(const State& s, AttemptOutcome& o) {
  if (TrimSpace(o.Via) != kPathHolePunched) return;
  copyHolePunchFields(s, o);
}

void applyRecentHolePunchFailureMetadata(const State& s, AttemptOutcome& o, Time attemptStart,
                                         bool holePunch) {
  // The punch must be strictly later than the attempt's start; one noted at the same instant
  // counts as earlier. Without this test a failure would carry the strategy and peer of a punch
  // that came before it.
  if (!holePunch || s.LastHolePunchAt.IsZero() || !s.LastHolePunchAt.After(attemptStart)) return;
  o.PeerID = s.LastHolePunchPeerID;
  copyHolePunchFields(s, o);
}

// Looks without taking: the start stays for the success or failure that ends the attempt. The zero
// time means that none is stored.
Time deliveryStats::startOf(std::string_view target) const {
  auto it = starts_.find(TrimSpace(target));
  return it == starts_.end() ? Time() : it->second;
}

std::string deliveryStats::takeDuration(std::string_view target, Time now) {
  return consumeAttemptDuration(starts_, target, now);
}

// The time goes to two places: starts_ keeps one per target for the duration, and the kind's at
// field becomes the lower bound of the completion time. A repeated attempt replaces the start, so
// the duration counts from the latest one.
void deliveryStats::Attempt(State& s, std::string_view target, Time now) {
  ++(s.*f_.attempts);
  starts_[std::string(target)] = now;
  s.*f_.target = std::string(target);
  (s.*f_.peer).clear();
  (s.*f_.via).clear();
  s.*f_.at = now;
  if (f_.succeeded != nullptr) s.*f_.succeeded = false;
  (s.*f_.error).clear();
}

// Closes an attempt and returns the outcome for the caller to append. Without a target, the one
// stored by Attempt stays; without reached, the peer and via stored by Reach stay, which is how
// receipts use it.
AttemptOutcome deliveryStats::Success(State& s, std::optional<std::string_view> target,
                                      const std::optional<Reached>& reached, Time ackAt, Time now) {
  if (target) s.*f_.target = std::string(*target);
  ++(s.*f_.successes);
  // Measured on the local clock alone, so an ack stamped an hour ahead doesn't stretch the
  // duration.
  std::string duration = takeDuration(s.*f_.target, now);
  // The at field still holds the attempt's start, or the time Reach put there, so it is read
  // before it is overwritten.
  const Time at = normalizedAttemptCompletionTime(s.*f_.at, ackAt, now);
  if (reached) {
    s.*f_.peer = reached->Peer;
    s.*f_.via = reached->Via;
  }
  s.*f_.at = at;
  if (f_.succeeded != nullptr) s.*f_.succeeded = true;
  (s.*f_.error).clear();
  AttemptOutcome o;
  o.At = at;
  o.Kind = std::string(kind_);
  o.Target = s.*f_.target;
  o.PeerID = s.*f_.peer;
  const std::string_view via = TrimSpace(s.*f_.via);
  o.Result = via.empty() ? std::string(kPathDirect) : std::string(via);
  o.Via = s.*f_.via;
  o.Duration = std::move(duration);
  applyHolePunchOutcomeMetadata(s, o);
  return o;
}

AttemptOutcome deliveryStats::Failure(State& s, std::optional<std::string_view> target,
                                      const Error& err, bool holePunch, Time now) {
  if (target) s.*f_.target = std::string(*target);
  ++(s.*f_.failures);
  std::string duration = takeDuration(s.*f_.target, now);
  // Saved before at becomes now: measured against now, a punch made during this attempt would no
  // longer count as later than the start, and its details would be lost.
  const Time attemptStart = s.*f_.at;
  (s.*f_.peer).clear();
  (s.*f_.via).clear();
  s.*f_.at = now;
  if (f_.succeeded != nullptr) s.*f_.succeeded = false;
  s.*f_.error = err.Text();
  AttemptOutcome o;
  o.At = now;
  o.Kind = std::string(kind_);
  o.Target = s.*f_.target;
  o.Result = "failed";
  o.Duration = std::move(duration);
  o.Error = err.Text();
  applyRecentHolePunchFailureMetadata(s, o, attemptStart, holePunch);
  return o;
}

// Records who was reached while the attempt stays open: no counter moves and the start remains in
// starts_, so the duration given by a following Success still runs from Attempt.
void deliveryStats::Reach(State& s, const Reached& reached, Time ackAt, Time now) {
  s.*f_.peer = reached.Peer;
  s.*f_.via = reached.Via;
  s.*f_.at = normalizedAttemptCompletionTime(s.*f_.at, ackAt, now);
}

// Counts a success but returns no outcome, so the history doesn't grow. Peer and via are emptied,
// and the start is dropped unread.
void deliveryStats::MailboxSuccess(State& s, std::string_view target, Time now) {
  ++(s.*f_.successes);
  starts_.erase(std::string(TrimSpace(target)));
  s.*f_.target = std::string(target);
  (s.*f_.peer).clear();
  (s.*f_.via).clear();
  s.*f_.at = now;
  if (f_.succeeded != nullptr) s.*f_.succeeded = true;
  (s.*f_.error).clear();
}

void deliveryStats::Arrival(State& s, std::string_view sender, Time at, bool duplicate, Time now) {
  if (duplicate) {
    ++(s.*f_.duplicates);
    // The given time is ignored for a duplicate: noteDuplicate passes the zero time, which would
    // otherwise be stored as the time of receipt.
    at = now;
  } else {
    ++(s.*f_.received);
  }
  s.*f_.receivedFrom = std::string(sender);
  s.*f_.receivedAt = at;
}

namespace {

// Designated initializers must follow the order in which Fields declares its members. A pointer to
// another kind's member of the same type would compile too, and count into the wrong account.
deliveryStats::Fields dmFields() {
  return {.attempts = &State::DeliveryAttempts,
          .successes = &State::DeliverySuccesses,
          .failures = &State::DeliveryFailures,
          .received = &State::ReceivedMessages,
          .duplicates = &State::DuplicateMessages,
          .target = &State::LastDeliveryTo,
          .peer = &State::LastDeliveryPeerID,
          .via = &State::LastDeliveryVia,
          .at = &State::LastDeliveryAt,
          .succeeded = &State::LastDeliverySucceeded,
          .error = &State::LastDeliveryError,
          .receivedFrom = &State::LastReceivedFrom,
          .receivedAt = &State::LastReceivedAt};
}

deliveryStats::Fields channelFields() {
  return {.attempts = &State::ChannelDeliveryAttempts,
          .successes = &State::ChannelDeliverySuccesses,
          .failures = &State::ChannelDeliveryFailures,
          .received = &State::ChannelReceivedMessages,
          .duplicates = &State::ChannelDuplicateMessages,
          .target = &State::LastChannelDeliveryTo,
          .peer = &State::LastChannelDeliveryPeerID,
          .via = &State::LastChannelDeliveryVia,
          .at = &State::LastChannelDeliveryAt,
          .succeeded = &State::LastChannelDeliverySucceeded,
          .error = &State::LastChannelDeliveryError,
          .receivedFrom = &State::LastChannelReceivedFrom,
          .receivedAt = &State::LastChannelReceivedAt};
}

// No arrival members are named, so Arrival must not be used with this table. With no success flag
// either, an empty error after a finished attempt is what tells success from failure.
deliveryStats::Fields receiptFields() {
  return {.attempts = &State::ReceiptAttempts,
          .successes = &State::ReceiptSuccesses,
          .failures = &State::ReceiptFailures,
          .target = &State::LastReceiptTarget,
          .peer = &State::LastReceiptPeerID,
          .via = &State::LastReceiptVia,
          .at = &State::LastReceiptAt,
          .error = &State::LastReceiptError};
}

deliveryStats::Fields fileFields() {
  return {.attempts = &State::FileTransferAttempts,
          .successes = &State::FileTransferSuccesses,
          .failures = &State::FileTransferFailures,
          .target = &State::LastFileTransferID,
          .peer = &State::LastFileTransferPeerID,
          .at = &State::LastFileTransferAt,
          .error = &State::LastFileTransferError};
}

deliveryStats::Reached reachedOf(const p2p::host::PeerID& peer, std::string_view via) {
  return {.Peer = peer.ToString(), .Via = std::string(via)};
}

}  // namespace

// Binds each kind name to its table. The name goes into the Kind of the outcomes and is what the
// lookup below compares, which leads a rewrite from a kind back to its fields.
Service::kindStats::kindStats()
    : dm(kOutcomeKindDM, dmFields()),
      channel(kOutcomeKindChannel, channelFields()),
      receipt(kOutcomeKindReceipt, receiptFields()),
      file(kOutcomeKindFile, fileFields()) {}

// The match is exact, so blanks must be trimmed beforehand. The pointer refers to a member of this
// object; an unknown kind gives null.
deliveryStats* Service::kindStats::of(std::string_view kind) {
  for (deliveryStats* s : {&dm, &channel, &receipt, &file}) {
    if (s->Kind() == kind) return s;
  }
  return nullptr;
}

// Has to come before the result notes: those for direct messages pass no target and are booked to
// the one stored here.
void Service::noteDeliveryAttempt(std::string_view target) {
  noteLocked([&](connectivity::State& s, Time now) { stats_.dm.Attempt(s, target, now); });
}
void Service::noteDeliverySuccessAt(const p2p::host::PeerID& peer, std::string_view via,
                                    Time ackAt) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendOutcomeLocked(stats_.dm.Success(s, std::nullopt, reachedOf(peer, via), ackAt, now));
  });
}
// The error's text decides whether punch details may join. The longer form leaves that to the
// caller, though even true still requires a punch later than the attempt's start.
void Service::noteDeliveryFailure(const Error& err) {
  noteDeliveryFailureWithHolePunch(err, shouldAttachHolePunchFailureMetadata(err.Text()));
}
void Service::noteDeliveryFailureWithHolePunch(const Error& err, bool holePunch) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendOutcomeLocked(stats_.dm.Failure(s, std::nullopt, err, holePunch, now));
  });
}
void Service::noteReceive(std::string_view sender, Time at) {
  noteLocked(
      [&](connectivity::State& s, Time now) { stats_.dm.Arrival(s, sender, at, false, now); });
}
void Service::noteDuplicate(std::string_view sender) {
  noteLocked(
      [&](connectivity::State& s, Time now) { stats_.dm.Arrival(s, sender, Time(), true, now); });
}
void Service::noteChannelDeliveryAttempt(std::string_view target) {
  noteLocked([&](connectivity::State& s, Time now) { stats_.channel.Attempt(s, target, now); });
}
void Service::noteChannelDeliverySuccessAt(const p2p::host::PeerID& peer, std::string_view via,
                                           Time ackAt) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendOutcomeLocked(stats_.channel.Success(s, std::nullopt, reachedOf(peer, via), ackAt, now));
  });
}
// Applies the same text test as direct messages, but books the result to the channel fields.
void Service::noteChannelDeliveryFailure(const Error& err) {
  noteChannelDeliveryFailureWithHolePunch(err, shouldAttachHolePunchFailureMetadata(err.Text()));
}
void Service::noteChannelDeliveryFailureWithHolePunch(const Error& err, bool holePunch) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendOutcomeLocked(stats_.channel.Failure(s, std::nullopt, err, holePunch, now));
  });
}
void Service::noteChannelReceive(std::string_view sender, Time at) {
  noteLocked(
      [&](connectivity::State& s, Time now) { stats_.channel.Arrival(s, sender, at, false, now); });
}
void Service::noteChannelDuplicate(std::string_view sender) {
  noteLocked([&](connectivity::State& s, Time now) {
    stats_.channel.Arrival(s, sender, Time(), true, now);
  });
}

void Service::noteReceiptAttempt(std::string_view target) {
  noteLocked([&](connectivity::State& s, Time now) { stats_.receipt.Attempt(s, target, now); });
}
// The first half of a direct receipt: peer, via and time are stored here, and noteReceiptSuccessAt
// then closes the attempt without naming a peer. In the other order the outcome would have none.
void Service::noteReceiptPeerAt(const p2p::host::PeerID& peer, std::string_view via, Time ackAt) {
  noteLocked([&](connectivity::State& s, Time now) {
    stats_.receipt.Reach(s, reachedOf(peer, via), ackAt, now);
  });
}
void Service::noteReceiptSuccessAt(std::string_view target, Time ackAt) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendOutcomeLocked(stats_.receipt.Success(s, target, std::nullopt, ackAt, now));
  });
}
void Service::noteReceiptMailboxSuccess(std::string_view target) {
  noteLocked(
      [&](connectivity::State& s, Time now) { stats_.receipt.MailboxSuccess(s, target, now); });
}
void Service::noteReceiptFailure(std::string_view target, const Error& err) {
  noteReceiptFailureWithHolePunch(target, err, shouldAttachHolePunchFailureMetadata(err.Text()));
}
void Service::noteReceiptFailureWithHolePunch(std::string_view target, const Error& err,
                                              bool holePunch) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendOutcomeLocked(stats_.receipt.Failure(s, target, err, holePunch, now));
  });
}

// Sets what an attempt and a later phase have in common; the callers hold mu_. Moving
// LastHolePunchAt to now is what lets a delivery that fails afterwards take up these details.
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
  // A new attempt forgets the ack of the one before, whose candidate count and time would
  // otherwise pass into this attempt's outcome.
  state_.LastHolePunchAckCandidates = 0;
  state_.LastHolePunchAckAt = Time();
  state_.LastHolePunchSucceeded = false;
  state_.LastHolePunchError.clear();
  setHolePunchPhaseStateLocked(peer, strategy, "", waitTimeout, primingAttempts, primingInterval,
                               clock_.Now());
  (void)persistCountersLocked();
}

// A phase belongs to the running punch: it counts no attempt and keeps the ack, but replaces the
// policy, relay path and time.
void Service::noteHolePunchPhaseWithPolicy(const p2p::host::PeerID& peer, std::string_view strategy,
                                           std::string_view relayPath, Duration waitTimeout,
                                           int primingAttempts, Duration primingInterval) {
  std::lock_guard lock(mu_);
  state_.LastHolePunchSucceeded = false;
  state_.LastHolePunchError.clear();
  setHolePunchPhaseStateLocked(peer, strategy, relayPath, waitTimeout, primingAttempts,
                               primingInterval, clock_.Now());
  (void)persistCountersLocked();
}

void Service::noteHolePunchPriming(size_t connects) {
  std::lock_guard lock(mu_);
  ++state_.HolePunchPrimingRuns;
  state_.HolePunchPrimingConnects += static_cast<int64_t>(connects);
  (void)persistCountersLocked();
}

void Service::noteHolePunchCoordinationAck(const holePunchCoordinateResult& result) {
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  // Held between the last punch note and now, so a stamp from a clock running ahead can't date the
  // punch in the future.
  Time t = normalizedAttemptCompletionTime(state_.LastHolePunchAt, result.AcceptedAt, now);
  if (t.IsZero()) t = now;
  state_.LastHolePunchAckCandidates = static_cast<int64_t>(result.Candidates.size());
  state_.LastHolePunchAckAt = t;
  // Moves the punch time along with the ack, so the end of the punch can't be dated before it.
  state_.LastHolePunchAt = t;
  (void)persistCountersLocked();
}

namespace {

// Leaves the timeout, priming and ack fields as the attempt set them, so outcomes can still copy
// them. The stored punch time is read as the lower bound before it is replaced.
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
  (void)persistCountersLocked();
}

// Counts the punch alone; the delivery it was made for keeps its own failure count and error.
void Service::noteHolePunchFailureAt(const p2p::host::PeerID& peer, std::string_view strategy,
                                     std::string_view relayPath, const Error& err, Time at) {
  std::lock_guard lock(mu_);
  ++state_.HolePunchFailures;
  holePunchEnd(state_, peer, strategy, relayPath, at, clock_.Now());
  state_.LastHolePunchSucceeded = false;
  state_.LastHolePunchError = err.Text();
  (void)persistCountersLocked();
}

void Service::appendOutcomeLocked(AttemptOutcome outcome) {
  // The argument is moved away here, so the write below takes the entry from the back. Trimming
  // removes from the front: with one entry over the cap, end minus cap is one past begin and just
  // the oldest goes.
  state_.RecentOutcomes.push_back(std::move(outcome));
  if (state_.RecentOutcomes.size() > kRecentOutcomesCap) {
    state_.RecentOutcomes.erase(
        state_.RecentOutcomes.begin(),
        state_.RecentOutcomes.end() - static_cast<std::ptrdiff_t>(kRecentOutcomesCap));
  }
  (void)persistOutcomeLocked(state_.RecentOutcomes.back());
}

void Service::appendFileProgress(FileProgressEvent event) {
  std::lock_guard lock(mu_);
  appendFileProgressLocked(std::move(event));
}

// Expects mu_ to be held, as appendFileProgress does it. Newest entries stand at the back, as with
// outcomes, under a cap of their own.
void Service::appendFileProgressLocked(FileProgressEvent event) {
  state_.RecentFileProgress.push_back(std::move(event));
  if (state_.RecentFileProgress.size() > kRecentFileProgressCap) {
    state_.RecentFileProgress.erase(
        state_.RecentFileProgress.begin(),
        state_.RecentFileProgress.end() - static_cast<std::ptrdiff_t>(kRecentFileProgressCap));
  }
  (void)persistFileProgressLocked(state_.RecentFileProgress.back());
}

// Corrects an outcome in place once a later hole punch has changed the story. The kind's last
// fields follow it, while the success and failure counts stay. With no target or no matching
// outcome nothing changes.
void Service::rewriteRecentOutcomeForKind(std::string_view kind, std::string_view result,
                                          std::string_view strategy, std::string_view relayPath,
                                          std::string_view errorText) {
  std::lock_guard lock(mu_);
  kind = TrimSpace(kind);
  connectivity::State& s = state_;
  // Files have no hole punch of their own to rewrite after.
  deliveryStats* stats = kind == kOutcomeKindFile ? nullptr : stats_.of(kind);
  if (stats == nullptr) return;
  const deliveryStats::Fields& f = stats->fields();
  const std::string target(TrimSpace(s.*f.target));
  const Time since = s.*f.at;
  if (target.empty() || since.IsZero()) return;
  // Searches from the newest back. The time bound shuts out outcomes older than the attempt now on
  // record, so an open attempt finds no match. An equal time does match, which lets a second
  // rewrite find the same entry.
  auto found = std::find_if(s.RecentOutcomes.rbegin(), s.RecentOutcomes.rend(),
                            [&](const AttemptOutcome& o) {
                              return o.Kind == kind && o.Target == target && !o.At.Before(since);
                            });
  if (found == s.RecentOutcomes.rend()) return;
  AttemptOutcome& o = *found;
  const Time now = clock_.Now();
  // Dated by the last punch within bounds: since 100, punch 105 and now 110 give 105.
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
  // A copy is needed because the sort below moves entries, after which o would refer to whichever
  // outcome landed in its place.
  const AttemptOutcome rewritten = o;
  (void)persistMatchingOutcomeRewriteLocked(kind, target, since, rewritten);
  // The new time may be later than that of outcomes appended meanwhile. Sorting keeps the oldest
  // in front, where trimming removes them, and a stable sort leaves equal times in their order.
  std::stable_sort(s.RecentOutcomes.begin(), s.RecentOutcomes.end(),
                   [](const AttemptOutcome& a, const AttemptOutcome& b) { return a.At < b.At; });
  s.*f.at = rewritten.At;
  s.*f.via = rewritten.Via;
  if (f.succeeded != nullptr) s.*f.succeeded = rewritten.Result != "failed";
  s.*f.error = rewritten.Error;
  (void)persistCountersLocked();
}

}  // namespace norvex::connectivity
