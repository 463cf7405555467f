#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/state.h"

namespace norvex::connectivity {

// The completion time of an attempt: the observed time, no later than now and no earlier than
// the start; now when nothing was observed.
Time normalizedAttemptCompletionTime(Time start, Time observed, Time now);
// The observed time when it is set and not in the future, else now.
Time clampedObservedAt(Time now, Time observed);
// The elapsed time to the nearest 10 ms from one second on, else to the millisecond; nothing
// below 1 ns.
std::string attemptDurationLabel(Duration d);
// Takes the target's start out of the map and gives the attempt's duration text.
std::string consumeAttemptDuration(std::map<std::string, Time, std::less<>>& starts,
                                   std::string_view target, Time now);
// Whether a failure text speaks of a relay-assisted hole punch.
bool shouldAttachHolePunchFailureMetadata(std::string_view text);
// "%dB" without a size (negative bytes count as 0), else "%d/%dB (%d%%)" with the bytes capped
// at the size.
std::string fileProgressSummary(int64_t bytes, int64_t fileSize);
// The transfer's direction trimmed, else the default trimmed.
std::string normalizedFileTransferDirection(std::string_view direction, std::string_view fallback);
// The chunk index a transfer starts at from offset: offset over the chunk size (65,536 when not
// positive) for a positive offset, else 0.
int64_t fileTransferStartChunkIndex(int64_t offset, int64_t chunkSize);

// The stored form of a time: RFC 3339 in UTC with the fraction's trailing zeros dropped, the
// zero time as the empty text; and back, the empty (or blank) text as the zero time.
std::string nullableTimeString(Time t);
Result<Time> parseNullableTimeString(std::string_view text);
void applyHolePunchOutcomeMetadata(const State& s, AttemptOutcome& o);
void applyRecentHolePunchFailureMetadata(const State& s, AttemptOutcome& o, Time attemptStart,
                                         bool holePunch);

}  // namespace norvex::connectivity
