/*
 * Turns member rows, tombstones and a channel's last transition into presence entries, and picks
 * the refresh modes for a member. Member entries take both their states from
 * buildMemberReconcileFacts, while removed and target entries set State first and derive
 * ReconcileState from it through entryReconciliationState. Nothing is kept between calls, so an
 * entry is a snapshot of the channel and rows passed in.
 */
#include "norvex/channels/presence_entry.h"

#include "norvex/base/text.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/service.h"
#include "norvex/channels/transition.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::channels {
namespace {

// The twelve tracked reconcile states lose their "target_" prefix; anything else has no
// refresh state.
std::string refreshStateOf(std::string_view reconcile) {
  std::string_view s = reconcile;
  // "target_queued" becomes "queued" and matches below; "target_missing" becomes "missing",
  // matches none and gives an empty string.
  if (s.starts_with("target_")) s.remove_prefix(7);
  for (std::string_view r : {kRefreshIssued, kRefreshQueued, kRefreshCurrent, kRefreshNeedsIssue,
                             kRefreshGenericIssued, kRefreshGenericQueued}) {
    if (s == r) return std::string(r);
  }
  return "";
}

}  // namespace

std::string entryReconciliationState(const Channel& channel, const PresenceEntry& entry) {
  if (entry.Kind == kEntryRemoved) return entry.State;
  const std::string_view state = entry.State;
  if (state == kRemovedStale || state == kRemovedCurrent || state == kTargetMissing ||
      state == kPresenceTargetConflictActive) {
    return entry.State;
  }
  if (state == kPresenceTargetActive) {
    const std::string refresh = MemberRefreshState(channel, entry.Member);
    if (refresh == kRefreshIssued || refresh == kRefreshQueued || refresh == kRefreshCurrent ||
        refresh == kRefreshGenericIssued || refresh == kRefreshGenericQueued) {
      return "target_" + refresh;
    }
    // Every other refresh state, an empty one included, counts as needing an invite, so an active
    // target always has a reconcile state.
    return "target_needs_issue";
  }
  return "";
}

PresenceEntry buildMemberPresenceEntry(const Channel& channel, const channels::Member& member) {
  const memberReconcileFacts facts = buildMemberReconcileFacts(channel, member);
  PresenceEntry e;
  e.Kind = std::string(kEntryMember);
  e.Fingerprint = member.Fingerprint;
  e.Nickname = member.Nickname;
  e.Role = member.Role;
  e.State = facts.presenceState;
  e.ReconcileState = facts.reconcileState;
  e.RefreshState = refreshStateOf(facts.reconcileState);
  e.Member = member;
  return e;
}

PresenceEntry buildRemovedPresenceEntry(const Channel& channel,
                                        const channels::RemovedMember& removed) {
  PresenceEntry e;
  e.Kind = std::string(kEntryRemoved);
  e.Fingerprint = removed.Fingerprint;
  e.Nickname = removed.Nickname;
  e.Role = removed.Role;
  e.State = RemovedMemberState(channel, removed);
  e.RemovedMember = removed;
  // Reads Kind and State from the entry, so both must be set before this call.
  e.ReconcileState = entryReconciliationState(channel, e);
  return e;
}

PresenceEntry buildTransitionTargetPresenceEntry(std::span<const channels::Member> members,
                                                 std::span<const channels::RemovedMember> removed,
                                                 const Channel& channel) {
  PresenceEntry e;
  e.Kind = std::string(kEntryTransitionTarget);
  e.Fingerprint = identity::NormalizeFingerprint(channel.LastTransitionFingerprint);
  const std::string_view kind = channel.LastTransitionKind;
  // Without a member transition State stays empty, which tells this case from a target that was
  // looked for and not found.
  if (!protocol::IsMemberTransitionKind(kind)) return e;
  if (e.Fingerprint.empty()) {
    // ReconcileState stays empty on this path, unlike the unmatched case at the end, where it
    // becomes "target_missing" too.
    e.State = std::string(kTargetMissing);
    return e;
  }
  bool matched = false;
  // Member rows are searched before tombstones, so a fingerprint that has both is described by its
  // member row. Both sides are normalised for the comparison, and the first match wins.
  for (const channels::Member& m : members) {
    if (identity::NormalizeFingerprint(m.Fingerprint) != e.Fingerprint) continue;
    e.Nickname = m.Nickname;
    e.Role = m.Role;
    e.Member = m;
    // A row that still exists after its own removal contradicts the transition, hence the conflict
    // state.
    e.State = std::string(kind == protocol::kTransitionRemoveMember ? kPresenceTargetConflictActive
                                                                    : kPresenceTargetActive);
    matched = true;
    break;
  }
  if (!matched) {
    for (const channels::RemovedMember& r : removed) {
      if (identity::NormalizeFingerprint(r.Fingerprint) != e.Fingerprint) continue;
      e.Nickname = r.Nickname;
      e.Role = r.Role;
      e.RemovedMember = r;
      e.State = RemovedMemberState(channel, r);
      matched = true;
      break;
    }
  }
  if (!matched) e.State = std::string(kTargetMissing);
  e.ReconcileState = entryReconciliationState(channel, e);
  return e;
}

std::string PreferredRecoveryMode(const Channel& channel, const channels::Member& member) {
  if (TrimSpace(member.Role) == kRoleOwner) return "";
  // A signed transition outranks the member's own authority mode, which is asked for only on
  // channels without one.
  if (HasChannelTransition(channel)) return std::string(kModeGeneric);
  std::string mode = MemberRefreshAuthorityMode(channel, member);
  return mode.empty() ? std::string(kModeRecipientBound) : mode;
}

std::string PreferredDispatchMode(const Channel& channel, const channels::Member& member,
                                  bool stale) {
  if (TrimSpace(member.Role) == kRoleOwner || !HasChannelTransition(channel)) {
    return std::string(kModeRecipientBound);
  }
  if (stale) return std::string(kModeGeneric);
  // With stale false, a member that is current through recipient-bound authority keeps that mode;
  // one that is merely issued still gets "generic".
  if (MemberRefreshState(channel, member) == kRefreshCurrent &&
      MemberRefreshAuthorityMode(channel, member) == kModeRecipientBound) {
    return std::string(kModeRecipientBound);
  }
  return std::string(kModeGeneric);
}

}  // namespace norvex::channels
