#pragma once

#include <string_view>

namespace norvex::protocol {

// The kinds of a signed channel transition, as channel records and channel invites carry them;
// compared exactly, after trimming where the reader trims.
inline constexpr std::string_view kTransitionBootstrap = "bootstrap";
inline constexpr std::string_view kTransitionRekey = "rekey";
inline constexpr std::string_view kTransitionAddMember = "add_member";
inline constexpr std::string_view kTransitionRemoveMember = "remove_member";
inline constexpr std::string_view kTransitionUpdateMember = "update_member";

// The kinds that change one member's place in the roster, and so name that member.
constexpr bool IsMemberTransitionKind(std::string_view kind) {
  return kind == kTransitionAddMember || kind == kTransitionRemoveMember ||
         kind == kTransitionUpdateMember;
}

// One of the kinds above.
constexpr bool IsTransitionKind(std::string_view kind) {
  return kind == kTransitionBootstrap || kind == kTransitionRekey || IsMemberTransitionKind(kind);
}

}  // namespace norvex::protocol
