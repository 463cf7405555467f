#pragma once

#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"

// How a member row changes on the owner's side: owner-authored records (add, re-add, update),
// removals, and caller-supplied changes of the refresh bookkeeping, each with the owner's
// membership commit where the roster changed. The operations are of Service (service.h).
namespace norvex::channels {

// Progression actions.
inline constexpr std::string_view kActionAdd = "add";
inline constexpr std::string_view kActionReadd = "readd";
inline constexpr std::string_view kActionUpdate = "update";
inline constexpr std::string_view kActionRemove = "remove";
inline constexpr std::string_view kActionRefreshIssue = "refresh_issue";
inline constexpr std::string_view kActionGenericIssue = "generic_issue";
inline constexpr std::string_view kActionRefreshQueue = "refresh_queue";
inline constexpr std::string_view kActionGenericQueue = "generic_queue";
inline constexpr std::string_view kActionRefreshApply = "refresh_apply";
inline constexpr std::string_view kActionObserve = "observe";
inline constexpr std::string_view kActionSend = "send";

// "add", "readd", "update" or "remove".
using ownerMembershipTransitionKind = std::string;

struct memberAuthorityResult {
  channels::Member Member;  // as written, or as stored when nothing was written
  bool Existed = false;
  bool Readded = false;
  bool Unchanged = false;
  bool RosterChanged = false;
};

struct progressionTransitionResult {
  channels::Channel Channel;
  channelMetadata Metadata;
  channels::Member Member;
  std::string Action;
  bool Existed = false;
  bool Changed = false;
  bool Unchanged = false;
};

// The audit verb of an action: "added", "re-added", "updated", "removed", or empty.
std::string progressionTransitionAction(std::string_view action);

}  // namespace norvex::channels
