#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"

// One row of a channel's presence report: a member, a removed member, or the target of the
// channel's last signed transition, with the state it stands in. Pure functions over records.
namespace norvex::channels {

inline constexpr std::string_view kEntryMember = "member";
inline constexpr std::string_view kEntryRemoved = "removed";
inline constexpr std::string_view kEntryTransitionTarget = "transition_target";

inline constexpr std::string_view kTargetMissing = "target_missing";

struct PresenceEntry {
  std::string Kind;
  // Member and removed entries: the stored fingerprint; the target entry: the channel's
  // normalised transition target.
  std::string Fingerprint;
  std::string Nickname;
  std::string Role;
  std::string State;
  std::string RefreshState;  // member entries only
  std::string ReconcileState;
  channels::Member Member;                // member entries, and a target that matched a member row
  channels::RemovedMember RemovedMember;  // removed entries, and a target that matched a tombstone

  bool operator==(const PresenceEntry&) const = default;
};

// The reconcile state of a removed or transition-target entry.
std::string entryReconciliationState(const Channel& channel, const PresenceEntry& entry);

PresenceEntry buildMemberPresenceEntry(const Channel& channel, const channels::Member& member);
PresenceEntry buildRemovedPresenceEntry(const Channel& channel,
                                        const channels::RemovedMember& removed);
PresenceEntry buildTransitionTargetPresenceEntry(std::span<const channels::Member> members,
                                                 std::span<const channels::RemovedMember> removed,
                                                 const Channel& channel);

// The mode in which a member is best brought current again: empty for the owner, "generic" on a
// channel with a signed transition, else the member's authority mode or "recipient_bound".
std::string PreferredRecoveryMode(const Channel& channel, const channels::Member& member);
// The mode in which the member's next refresh invite goes out; stale asks for the mode of a
// member that is not current.
std::string PreferredDispatchMode(const Channel& channel, const channels::Member& member,
                                  bool stale);

// Keys are the field names in order; keys as unpadded base64url, times RFC 3339 (the zero time
// written out).
nlohmann::ordered_json ToJSON(const channels::Member& m);
nlohmann::ordered_json ToJSON(const channels::RemovedMember& r);
nlohmann::ordered_json ToJSON(const PresenceEntry& e);

}  // namespace norvex::channels
