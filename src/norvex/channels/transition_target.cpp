/*
 * Fetches the progression entry for the fingerprint in the channel's last transition and fails
 * when the entry's state contradicts the transition's kind. The lookup helper hands back either
 * the stored entry or a placeholder carrying the fingerprint, so the validator has a state to test
 * unless the lookup itself fails.
 */
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/channel_transition_kind.h"

// The check that the target of a channel's current membership transition stands in the state
// its kind demands.
namespace norvex::channels {

Result<ProgressionEntry> Service::currentTransitionTargetProgression(const Context& ctx,
                                                                     const Channel& channel) const {
  const std::string target = identity::NormalizeFingerprint(channel.LastTransitionFingerprint);
  auto lookup = LookupProgressionEntry(ctx, channel.ID, target);
  if (!lookup) return Fail(lookup.error());
  // An empty target never yields a stored entry, even if the lookup reports one. The entry is
  // moved out because lookup is a local that is not used again.
  if (!target.empty() && lookup->Found) return std::move(lookup->Entry);
  ProgressionEntry missing;
  missing.Fingerprint = target;
  missing.State = std::string(kProgressionMissing);
  return missing;
}

Result<void> Service::validateCurrentTransitionTargetState(const Context& ctx,
                                                           const Channel& channel) const {
  const std::string_view kind = TrimSpace(channel.LastTransitionKind);
  // The lookup runs before the kind is considered, so its error fails the check even for kinds
  // that have no state rule below.
  auto entry = currentTransitionTargetProgression(ctx, channel);
  if (!entry) return Fail(entry.error());
  // Both names point into entry, which must stay alive and unchanged until the last message is
  // built.
  const std::string_view state = entry->State;
  const std::string& fingerprint = entry->Fingerprint;
  // Only the three states tested in this branch are refused for a removal; any other passes.
  if (kind == protocol::kTransitionRemoveMember) {
    if (state == kRemovedStale) {
      return Fail(Errorf("current signed remove_member target %s has stale removed-member lineage",
                         fingerprint));
    }
    if (state == kTargetMissing) {
      return Fail(Errorf("current signed remove_member target %s has no removed-member lineage",
                         fingerprint));
    }
    if (state == kPresenceTargetConflictActive) {
      return Fail(
          Errorf("current signed remove_member target %s is still an active member", fingerprint));
    }
    return {};
  }
  // Adding and updating share one set of rules, and the kind goes into the message to tell them
  // apart.
  if (kind == protocol::kTransitionAddMember || kind == protocol::kTransitionUpdateMember) {
    if (state == kRemovedStale) {
      return Fail(Errorf("current signed %s target %s has stale removed-member lineage", kind,
                         fingerprint));
    }
    if (state == kTargetMissing) {
      return Fail(Errorf("current signed %s target %s is not an active member", kind, fingerprint));
    }
    if (state == kRemovedCurrent) {
      return Fail(
          Errorf("current signed %s target %s is removed on the current signed transition lineage",
                 kind, fingerprint));
    }
  }
  // Kinds without a rule above end here as valid, whatever the state.
  return {};
}

}  // namespace norvex::channels
