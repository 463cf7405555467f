#pragma once

#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"

// Each member's refresh bookkeeping and what it says. The four groups of lifecycle fields of a
// Member (issued record, queued record, generic record, seen state) change only through
// applyCurrentRefreshTransition; everything here is a pure function over the records passed in
// and never touches the store.
namespace norvex::channels {

// Presence states of a member row.
inline constexpr std::string_view kPresenceOwner = "owner";
inline constexpr std::string_view kPresenceActive = "active";
inline constexpr std::string_view kPresenceTargetActive = "target_active";
inline constexpr std::string_view kPresenceTargetConflictActive = "target_conflict_active";

// States of a removed member.
inline constexpr std::string_view kRemovedCurrent = "removed_current";
inline constexpr std::string_view kRemovedStale = "removed_stale";

// Refresh states; the reconcile states add "target_" forms of these for the target of the
// channel's current membership transition.
inline constexpr std::string_view kRefreshIssued = "issued";
inline constexpr std::string_view kRefreshQueued = "queued";
inline constexpr std::string_view kRefreshCurrent = "current";
inline constexpr std::string_view kRefreshNeedsIssue = "needs_issue";
inline constexpr std::string_view kRefreshGenericIssued = "generic_issued";
inline constexpr std::string_view kRefreshGenericQueued = "generic_queued";

// Authority modes, which are also the dispatch and recovery modes of the reports.
inline constexpr std::string_view kModeRecipientBound = "recipient_bound";
inline constexpr std::string_view kModeGeneric = "generic";

// The five refresh transitions.
using refreshTransitionKind = std::string;
inline constexpr std::string_view kRefreshTransitionIssue = "issue";
inline constexpr std::string_view kRefreshTransitionQueue = "queue";
inline constexpr std::string_view kRefreshTransitionGenericIssue = "generic_issue";
inline constexpr std::string_view kRefreshTransitionGenericQueue = "generic_queue";
inline constexpr std::string_view kRefreshTransitionObserve = "observe";

// One transition handed to the state machine. Fields a kind does not use stay empty.
struct currentRefreshTransition {
  refreshTransitionKind Kind;
  std::string ShortCode;   // issue, queue, generic_issue, generic_queue
  std::string InviteHash;  // the same kinds
  // observe: the generations, roster hash and transition the member was seen at.
  int64_t KeyVersion = 0;
  int64_t MemberVersion = 0;
  std::string MemberHash;
  std::string TransitionKind;
  std::string TransitionFingerprint;
  int64_t TransitionKeyFromVersion = 0;
  int64_t TransitionMemberFromVersion = 0;
  // The observation carried the transition itself rather than taking it over from the channel.
  bool TransitionObserved = false;
  Time At;
  // Refuse a queue (or generic queue) for a member that is already current.
  bool RejectIfCurrent = false;
};

// What one member's record says against the channel's present stamp.
struct memberReconcileFacts {
  std::string presenceState;
  bool hasAuthorityState = false;
  bool seenCurrent = false;
  bool seenTransition = false;
  bool genericIssued = false;
  bool genericQueued = false;
  bool issued = false;
  bool queued = false;
  std::string reconcileState;
};

// Applies one refresh transition to member. On an error the member may be partly changed and
// must be discarded.
Result<bool> applyCurrentRefreshTransition(Member& member, const Channel& channel,
                                           const currentRefreshTransition& transition);

// Refuses a member whose issued record or seen state has fallen off the channel's lineage.
Result<void> validateMemberRefreshLineage(const Channel& channel, const Member& member);

// Empty the issued record (ten fields) or the generic record (eleven fields); true when anything
// was set.
bool clearIssuedRefreshState(Member& member);
bool clearGenericRefreshState(Member& member);

bool memberHasCurrentIssuedRefresh(const Channel& channel, const Member& member);
bool memberHasCurrentIssuedRefreshRecord(const Channel& channel, const Member& member);
bool memberHasCurrentQueuedRefreshRecord(const Channel& channel, const Member& member);
bool memberHasCurrentIssuedRefreshInstance(std::string_view shortCode, std::string_view inviteHash,
                                           const Channel& channel, const Member& member);
bool memberHasCurrentGenericRefreshRecord(const Channel& channel, const Member& member);
bool memberSeenCurrent(const Channel& channel, const Member& member);
// Any issued, queued or generic bookkeeping at all; the seen state does not count.
bool memberHasAnyRefreshAuthorityState(const Member& member);

memberReconcileFacts buildMemberReconcileFacts(const Channel& channel, const Member& member);

std::string MemberPresenceState(const Channel& channel, const Member& member);
// Empty for a tombstone of the owner.
std::string RemovedMemberState(const Channel& channel, const RemovedMember& removed);
// One of the six refresh states, or empty for the owner, a remove target and a member that only
// passes its presence state through.
std::string MemberRefreshState(const Channel& channel, const Member& member);
// When the member's current refresh invite went out; zero when none did.
Time MemberRefreshDispatchAt(const Channel& channel, const Member& member);
// Which kind of refresh invite is authoritative for the member: "recipient_bound", "generic" or
// empty.
std::string MemberRefreshAuthorityMode(const Channel& channel, const Member& member);

}  // namespace norvex::channels
