#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/invites/invites.h"

// On a member whose channel announced newer generations than it holds: which of the invite texts
// in its direct-message conversation with the owner can bring it up to date, best first, and why
// none could. Pure computation over the values passed in.
namespace norvex::exchange {

// The generations a channel waits for, each with what was announced with it; 0 and empty when
// that generation is not pending.
struct PendingRefreshRequirement {
  int64_t KeyVersion = 0;
  std::string KeyHint;
  int64_t MemberVersion = 0;
  std::string MemberHash;

  std::string Describe() const;
  // Whether the invite reaches the pending generations (accepted), and whether it stands at a
  // pending generation with another key hint or roster hash (conflict).
  std::pair<bool, bool> Accepts(const invites::Verified& invite) const;

  bool operator==(const PendingRefreshRequirement&) const = default;
};

PendingRefreshRequirement PendingRefreshRequirementForChannel(const channels::Channel& channel);

// One stored direct message; Order is its place in the conversation, larger is newer.
struct StoredRefreshInvite {
  std::string Raw;
  std::string Direction;
  std::string SenderFingerprint;
  int64_t Order = 0;
};

struct RefreshCandidate {
  std::string Raw;  // exactly as stored
  invites::Verified Verified;
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  int64_t Order = 0;
};

// Every stored invite lands in exactly one of the candidates and the four counts.
struct RefreshResolutionPlan {
  PendingRefreshRequirement Requirement;
  std::vector<RefreshCandidate> Candidates;
  int64_t InvalidCount = 0;      // from the owner, but not a valid invite
  int64_t SkippedCount = 0;      // not for this channel and peer
  int64_t UnsatisfiedCount = 0;  // below a pending generation
  int64_t ConflictCount = 0;     // at a pending generation with another hint or hash

  // Why no candidate brought the channel up to date; lastError is the last attempt's error.
  Error MissingCandidateError(std::string_view channelName,
                              const std::optional<Error>& lastError) const;
};

// Candidates by key generation, then member generation, then newest first. The clock decides
// which invites have expired.
RefreshResolutionPlan BuildRefreshResolutionPlan(std::string_view localFingerprint,
                                                 std::span<const StoredRefreshInvite> stored,
                                                 const channels::Channel& channel,
                                                 Clock& clock = SystemClock());

}  // namespace norvex::exchange
