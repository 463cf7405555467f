#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/state.h"

namespace norvex::connectivity {

// The account of one delivery kind in State: the counters and last-attempt fields the kind
// writes, and the starts of its attempts in progress, from which the outcomes take their
// durations. A kind without some field (receipts count no arrivals and keep no success flag)
// leaves it null. Every call is made with the service lock held; the caller appends the outcome
// returned and persists the counters.
class deliveryStats {
 public:
  struct Fields {
    int64_t State::*attempts = nullptr;
    int64_t State::*successes = nullptr;
    int64_t State::*failures = nullptr;
    int64_t State::*received = nullptr;
    int64_t State::*duplicates = nullptr;
    std::string State::*target = nullptr;
    std::string State::*peer = nullptr;
    std::string State::*via = nullptr;
    Time State::*at = nullptr;
    bool State::*succeeded = nullptr;
    std::string State::*error = nullptr;
    std::string State::*receivedFrom = nullptr;
    Time State::*receivedAt = nullptr;
  };
  // The peer and path an attempt reached.
  struct Reached {
    std::string Peer;
    std::string Via;
  };

  deliveryStats(std::string_view kind, Fields fields) : kind_(kind), f_(fields) {}

  std::string_view Kind() const { return kind_; }
  const Fields& fields() const { return f_; }

  void Attempt(State& s, std::string_view target, Time now);
  // target is the attempt's own when not given; reached, when not given, is what Reach noted.
  AttemptOutcome Success(State& s, std::optional<std::string_view> target,
                         const std::optional<Reached>& reached, Time ackAt, Time now);
  AttemptOutcome Failure(State& s, std::optional<std::string_view> target, const Error& err,
                         bool holePunch, Time now);
  // The peer answered, before the attempt's success is noted.
  void Reach(State& s, const Reached& reached, Time ackAt, Time now);
  // A success with no peer reached and no outcome: the deposit with a mailbox.
  void MailboxSuccess(State& s, std::string_view target, Time now);
  // An envelope of this kind arrived; a duplicate's time is now.
  void Arrival(State& s, std::string_view sender, Time at, bool duplicate, Time now);

  // Keeps now as the start of the target's attempt.
  void markStart(std::string_view target, Time now) { starts_[std::string(target)] = now; }
  // The start of the target's attempt in progress, zero when none is kept.
  Time startOf(std::string_view target) const;
  // Takes the target's start out and gives the attempt's duration text.
  std::string takeDuration(std::string_view target, Time now);

 private:
  std::string_view kind_;
  Fields f_;
  std::map<std::string, Time, std::less<>> starts_;
};

}  // namespace norvex::connectivity
