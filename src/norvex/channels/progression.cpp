/*
 * Changes member rows of a channel and, where the roster itself changes, advances the channel's
 * versions, member hash and transition fields in the same transaction. Owner adds, owner removals
 * and observed transitions all go through applyProgressionTransition, which picks a branch from
 * its arguments: an authority record, a removal, or a caller's mutation of an existing row. The
 * first two write the rows and then call commitOwnerMembershipTransition, in that order, because
 * the commit hashes the channel's members after the change. The mutation branch changes one row
 * and leaves the channel alone. Nested steps are called on the service that withTx passes in, not
 * on the outer object.
 */
#include "norvex/channels/progression.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/secret.h"
#include "norvex/base/text.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::channels {
namespace {

// Both conditions must hold: the channel's role is owner and its creator is the local identity. A
// channel marked as owned but created under another fingerprint is refused.
Result<void> requireOwner(const Channel& c, const identity::LocalIdentity& local) {
  if (c.Role != kRoleOwner || c.CreatedBy != local.Fingerprint) {
    return Fail(Errorf("channel #%s only allows member management by the owner", c.Name));
  }
  return {};
}

// The action a mutation path reports.
std::string mutationResultAction(std::string_view action) {
  // Issue and queue actions each fold their generic form into the refresh form, and refresh_apply
  // is reported as observe. An action outside these groups, such as send, gives an empty string
  // rather than an error.
  if (action == kActionRefreshIssue || action == kActionGenericIssue) {
    return std::string(kActionRefreshIssue);
  }
  if (action == kActionRefreshQueue || action == kActionGenericQueue) {
    return std::string(kActionRefreshQueue);
  }
  if (action == kActionRefreshApply || action == kActionObserve) {
    return std::string(kActionObserve);
  }
  return "";
}

}  // namespace

std::string progressionTransitionAction(std::string_view action) {
  if (action == kActionAdd) return "added";
  if (action == kActionReadd) return "re-added";
  if (action == kActionUpdate) return "updated";
  if (action == kActionRemove) return "removed";
  return "";
}

// Builds a plain member row from the contact and lets the stored state decide whether this is an
// add, a re-add or an update. The role is fixed here, so a contact cannot bring its own.
Result<Channel> Service::AddMember(const Context& ctx, std::string_view ref,
                                   const identity::LocalIdentity& local,
                                   const records::Contact& contact) const {
  return withTx(ctx, [&](const Service& s) -> Result<Channel> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    auto& [channel, metadata] = *found;
    if (auto r = requireOwner(channel, local); !r) return Fail(r.error());
    Member record;
    record.ChannelID = channel.ID;
    record.Fingerprint = std::string(TrimSpace(contact.Fingerprint));
    record.Nickname = contact.Nickname;
    record.Role = std::string(kRoleMember);
    record.IdentityPublicKey = contact.IdentityPublicKey;
    record.DevicePublicKey = contact.DevicePublicKey;
    // The action is left empty because a non-null record selects the authority branch, which works
    // out the action from what is stored.
    auto result = s.applyProgressionTransition(ctx, contact.Fingerprint, "", &record, false,
                                               channel, metadata, nullptr);
    if (!result) return Fail(result.error());
    // Nothing was written, so there is no note to add and the channel is returned as it was looked
    // up.
    if (result->Unchanged) return std::move(result->Channel);
    const std::string note =
        Sprintf("%s channel member %s", progressionTransitionAction(result->Action),
                TrimSpace(result->Member.Nickname));
    // The note belongs to the same transaction body as the member change; if it cannot be
    // inserted, the whole call reports failure.
    auto written = s.insertMessage(ctx, systemNote(result->Channel, local, s.clock().Now(), note));
    if (!written) return Fail(written.error());
    return std::move(result->Channel);
  });
}

// Deletes the member's row, leaves a tombstone and rotates the channel key, all through the
// removal branch of applyProgressionTransition. An unknown member is an error, not a no-op.
Result<Channel> Service::RemoveMember(const Context& ctx, std::string_view ref,
                                      std::string_view fingerprint,
                                      const identity::LocalIdentity& local) const {
  return withTx(ctx, [&](const Service& s) -> Result<Channel> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    auto& [channel, metadata] = *found;
    if (auto r = requireOwner(channel, local); !r) return Fail(r.error());
    const std::string_view target = TrimSpace(fingerprint);
    if (target.empty()) return Fail(NewError("channel member fingerprint is required"));
    // Compared after trimming, so a padded copy of the owner's own fingerprint is caught too.
    if (target == local.Fingerprint) return Fail(NewError("channel owner cannot remove itself"));
    auto result = s.applyProgressionTransition(ctx, target, kActionRemove, nullptr, false, channel,
                                               metadata, nullptr);
    if (!result) return Fail(result.error());
    // The nickname comes from the copy of the row read before it was deleted.
    const std::string note =
        Sprintf("removed channel member %s and rotated shared channel key for #%s",
                result->Member.Nickname, result->Channel.Name);
    auto written = s.insertMessage(ctx, systemNote(result->Channel, local, s.clock().Now(), note));
    if (!written) return Fail(written.error());
    return std::move(result->Channel);
  });
}

Result<bool> Service::ObserveMemberCurrentTransitionDetailed(
    const Context& ctx, std::string_view ref, std::string_view fingerprint, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion, Time at) const {
  return noteMemberSeenStateDetailed(
      ctx, ref, fingerprint, keyVersion, memberVersion, memberHash, transitionKind,
      transitionFingerprint, transitionKeyFromVersion, transitionMemberFromVersion, at, true);
}

// Packs the reported versions, hash and transition into one record and has
// applyCurrentRefreshTransition judge it against the member's row. The result is true only when a
// row existed and the mutation reported a change.
Result<bool> Service::noteMemberSeenStateDetailed(
    const Context& ctx, std::string_view ref, std::string_view fingerprint, int64_t keyVersion,
    int64_t memberVersion, std::string_view memberHash, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion, Time at, bool observed) const {
  return withTx(ctx, [&](const Service& s) -> Result<bool> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    const Channel& channel = found->first;
    // The channel's own transition state is checked first, so no member row is touched when it
    // does not validate.
    if (auto r = s.validateCurrentTransitionTargetState(ctx, channel); !r) {
      return Fail(r.error());
    }
    currentRefreshTransition t;
    t.Kind = std::string(kRefreshTransitionObserve);
    t.KeyVersion = keyVersion;
    t.MemberVersion = memberVersion;
    t.MemberHash = std::string(memberHash);
    t.TransitionKind = std::string(transitionKind);
    t.TransitionFingerprint = std::string(transitionFingerprint);
    t.TransitionKeyFromVersion = transitionKeyFromVersion;
    t.TransitionMemberFromVersion = transitionMemberFromVersion;
    t.TransitionObserved = observed;
    t.At = at;
    // Tolerant mode turns a report about an untracked member into false instead of an error. Empty
    // metadata is enough, since this branch only copies it into the result. The lambda may hold
    // references because it runs before the call returns.
    auto result = s.applyProgressionTransition(
        ctx, fingerprint, kActionObserve, nullptr, true, channel, channelMetadata{},
        [&](Member& m) { return applyCurrentRefreshTransition(m, channel, t); });
    if (!result) return Fail(result.error());
    return result->Existed && result->Changed;
  });
}

// A non-null authority record takes precedence over the action; next comes the remove action, and
// anything else is a mutation of an existing row. The metadata matters only to the first two,
// which may commit a new channel state.
Result<progressionTransitionResult> Service::applyProgressionTransition(
    const Context& ctx, std::string_view fingerprint, std::string_view action, Member* authority,
    bool tolerant, const Channel& channel, const channelMetadata& metadata,
    const MemberMutation& mutation) const {
  const std::string target(TrimSpace(fingerprint));
  if (target.empty()) return Fail(NewError("channel member fingerprint is required"));
  // The user's roster operations and the channel exchange's records meet on one row; each
  // progression is one transaction, so one never writes over what the other read.
  return withTx(ctx, [&](const Service& s) -> Result<progressionTransitionResult> {
    progressionTransitionResult result;
    result.Channel = channel;
    result.Metadata = metadata;

    if (authority != nullptr) {
      // The caller's record is overwritten with the channel and trimmed target, so the row written
      // and the target named in the commit cannot differ.
      authority->ChannelID = channel.ID;
      authority->Fingerprint = target;
      auto written = s.applyMemberAuthorityTransition(ctx, channel, *authority);
      if (!written) return Fail(written.error());
      result.Member = std::move(written->Member);
      result.Existed = written->Existed;
      result.Unchanged = written->Unchanged;
      // Re-add is tested first: a tombstone means re-add, otherwise a stored row means update, and
      // neither means add.
      result.Action = std::string(written->Readded   ? kActionReadd
                                  : written->Existed ? kActionUpdate
                                                     : kActionAdd);
      if (result.Unchanged) return result;
      // A row written with the same role and public keys counts as changed, but the channel's
      // versions and hash stay as they were.
      if (written->RosterChanged) {
        auto committed = s.commitOwnerMembershipTransition(ctx, channel, metadata, result.Action,
                                                           target, false, nullptr, false);
        if (!committed) return Fail(committed.error());
        result.Channel = std::move(committed->first);
        result.Metadata = std::move(committed->second);
      }
      result.Changed = true;
      return result;
    }

    if (action == kActionRemove) {
      auto stored = lookupMember(s, ctx, channel.ID, target);
      if (!stored) return Fail(stored.error());
      if (!stored->has_value()) {
        // Both outcomes fail. Asking here first lets a more specific refusal replace the plain
        // message that there is no such member.
        auto admitted = s.requireProgressionAction(ctx, channel.ID, target, action);
        if (!admitted) return Fail(admitted.error());
        return Fail(Errorf("channel #%s has no member %s", channel.Name, target));
      }
      const Member& member = **stored;
      memberTombstone tombstone;
      tombstone.ChannelID = channel.ID;
      tombstone.Fingerprint = member.Fingerprint;
      tombstone.Nickname = member.Nickname;
      tombstone.Role = member.Role;
      tombstone.IdentityPublicKey = member.IdentityPublicKey;
      tombstone.DevicePublicKey = member.DevicePublicKey;
      tombstone.RemovedAt = s.clock().Now();
      // This first write holds the identity and removal time only. The versions and hash of the
      // removal exist only after the commit, which fills them in and writes the tombstone again.
      if (auto r = upsertMemberTombstone(s, ctx, tombstone); !r) return Fail(r.error());
      if (auto r = deleteMember(s, ctx, channel.ID, target); !r) return Fail(r.error());
      // The row must already be deleted here, so that the new member hash leaves the target out.
      // Removal is the case that asks for a new key.
      auto committed = s.commitOwnerMembershipTransition(ctx, channel, metadata, kActionRemove,
                                                         target, true, &tombstone, true);
      if (!committed) return Fail(committed.error());
      result.Channel = std::move(committed->first);
      result.Metadata = std::move(committed->second);
      result.Member = member;
      result.Action = std::string(kActionRemove);
      result.Existed = true;
      result.Changed = true;
      return result;
    }

    if (auto admitted = s.requireProgressionAction(ctx, channel.ID, target, action); !admitted) {
      if (!tolerant) return Fail(admitted.error());
      auto lookup = s.LookupProgressionEntry(ctx, channel.ID, target);
      if (!lookup) return Fail(lookup.error());
      const ProgressionEntry& e = lookup->Entry;
      // Three cases count as untracked: no entry, an entry whose target is missing, or a recorded
      // removal that is not the current one. Then the call succeeds with Existed and Changed
      // false. A member whose removal is current still gets the refusal.
      const bool untracked = !lookup->Found || e.IsTargetMissing() ||
                             (e.HasPersistedRemoved() && !e.IsCurrentRemoved());
      if (untracked) return result;
      return Fail(admitted.error());
    }
    bool changed = false;
    // mutateMember returns only the row, so the wrapper keeps the change flag for the result.
    // Without a mutation the row is just read back.
    auto mutated = s.mutateMember(ctx, channel.ID, target, [&](Member& m) -> Result<bool> {
      if (!mutation) return false;
      auto r = mutation(m);
      if (r) changed = *r;
      return r;
    });
    if (!mutated) return Fail(mutated.error());
    if (!mutated->has_value()) {
      return Fail(Errorf("channel #%s has no member %s", channel.Name, target));
    }
    result.Member = std::move(**mutated);
    result.Existed = true;
    result.Action = mutationResultAction(action);
    result.Changed = changed;
    return result;
  });
}

// Checks the tombstone, compares with the stored row, and writes only if something differs. The
// record is taken by value because it is normalized and merged with stored state on the way.
Result<memberAuthorityResult> Service::applyMemberAuthorityTransition(const Context& ctx,
                                                                      const Channel& channel,
                                                                      Member record) const {
  return withTx(ctx, [&](const Service& s) -> Result<memberAuthorityResult> {
    const Time now = s.clock().Now();
    normalizeMemberRecord(record, now);
    memberAuthorityResult result;
    auto tombstone = lookupMemberTombstone(s, ctx, record.ChannelID, record.Fingerprint);
    if (!tombstone) return Fail(tombstone.error());
    if (tombstone->has_value()) {
      // Only a tombstone matching the channel's current state allows a re-add; any other is
      // refused before a row is written.
      if (RemovedMemberState(channel, **tombstone) != kRemovedCurrent) {
        return Fail(Errorf("channel #%s has stale removed-member lineage for %s", channel.Name,
                           TrimSpace(record.Fingerprint)));
      }
      result.Readded = true;
    }
    auto stored = lookupMember(s, ctx, record.ChannelID, record.Fingerprint);
    if (!stored) return Fail(stored.error());
    result.Existed = stored->has_value();
    result.RosterChanged = !result.Existed;
    if (result.Existed) {
      const Member& old = **stored;
      record.CreatedAt = old.CreatedAt;
      // Only the role and the two public keys count as roster changes; a new nickname alone does
      // not.
      result.RosterChanged = old.Role != record.Role ||
                             old.IdentityPublicKey != record.IdentityPublicKey ||
                             old.DevicePublicKey != record.DevicePublicKey;
      // Lifecycle state carries over only while role and keys stay the same. After a key change
      // the row keeps what the incoming record holds.
      if (!result.RosterChanged) copyMemberLifecycleState(record, old);
      // The comparison must follow the copying above, or carried-over state would look like a
      // difference. UpdatedAt is set later, so an unchanged row keeps its old time.
      if (memberRecordEqual(old, record)) {
        result.Unchanged = true;
        result.Member = old;
        return result;
      }
    }
    record.UpdatedAt = now;
    if (auto r = upsertMember(s, ctx, record.ChannelID, record); !r) return Fail(r.error());
    // Clearing the tombstone completes the re-add; otherwise the member would be recorded as both
    // present and removed.
    if (result.Readded) {
      if (auto r = deleteMemberTombstone(s, ctx, record.ChannelID, record.Fingerprint); !r) {
        return Fail(r.error());
      }
    }
    result.Member = std::move(record);
    return result;
  });
}

// Raises the member version by one, and the key version too when rotating, then saves channel and
// metadata together. Both are taken by value, so callers must go on with the returned pair. Member
// rows have to be written beforehand.
Result<std::pair<Channel, channelMetadata>> Service::commitOwnerMembershipTransition(
    const Context& ctx, Channel channel, channelMetadata metadata, std::string_view kind,
    std::string_view targetFingerprint, bool rotateKey, RemovedMember* tombstone,
    bool writeTombstone) const {
  std::string_view transitionKind;
  if (kind == kActionAdd || kind == kActionReadd) {
    transitionKind = protocol::kTransitionAddMember;
  } else if (kind == kActionUpdate) {
    transitionKind = protocol::kTransitionUpdateMember;
  } else if (kind == kActionRemove) {
    transitionKind = protocol::kTransitionRemoveMember;
  } else {
    return Fail(Errorf("owner membership transition kind %q is invalid", kind));
  }
  const int64_t K = metadata.KeyVersion;
  const int64_t M = metadata.MemberVersion;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The limits are checked before adding one, since signed overflow is undefined. The key version
  // matters only when it will be raised; the member version always is.
  if (rotateKey && K == kMax) {
    return Fail(Errorf("channel #%s key generation %d cannot be raised", channel.Name, K));
  }
  if (M == kMax) {
    return Fail(Errorf("channel #%s member generation %d cannot be raised", channel.Name, M));
  }
  return withTx(ctx, [&](const Service& s) -> Result<std::pair<Channel, channelMetadata>> {
    if (rotateKey) {
      // The seed goes into the metadata only, while the new fingerprint must be the same in
      // metadata and channel.
      metadata.KeySeed = freshKeySeed();
      metadata.KeyFingerprint = randomKeyFingerprint();
      channel.KeyFingerprint = metadata.KeyFingerprint;
    }
    const int64_t P = metadata.LastTransitionKeyFromVersion;
    const int64_t Q = metadata.LastTransitionMemberFromVersion;
    // With K = 4 and P = 0, a removal records 4 and moves the key to version 5. An add after it
    // has K = 5 and P = 4, keeps 4 and stays at 5. Another removal again records 4 and moves to 6.
    // Without rotation, a P that is not below K becomes 0.
    const int64_t keyFrom = rotateKey ? (P != 0 && P < K ? P : K) : (P < K ? P : 0);
    // With M = 7 and Q = 5, a removal records 5 and an add or update records 7; the member version
    // becomes 8 either way.
    const int64_t memberFrom = kind == kActionRemove ? (Q != 0 && Q < M ? Q : M) : M;
    metadata.KeyVersion = rotateKey ? K + 1 : K;
    metadata.MemberVersion = M + 1;
    metadata.LastTransitionKind = std::string(transitionKind);
    metadata.LastTransitionFingerprint = std::string(targetFingerprint);
    metadata.LastTransitionKeyFromVersion = keyFrom;
    metadata.LastTransitionMemberFromVersion = memberFrom;
    channel.KeyVersion = metadata.KeyVersion;
    channel.MemberVersion = metadata.MemberVersion;
    auto hash = computeMemberHash(s, ctx, channel.ID);
    if (!hash) return Fail(hash.error());
    channel.MemberHash = *hash;
    metadata.MemberHash = *hash;
    // Must run before the tombstone is filled, which reads the transition fields from the channel.
    applyChannelTransitionMetadata(channel, metadata);
    if (auto r = s.save(ctx, channel, metadata); !r) return Fail(r.error());
    if (writeTombstone && tombstone != nullptr) {
      // The tombstone holds the state after the removal: if the key went from 5 to 6, it stores 6.
      tombstone->RemovedKeyVersion = channel.KeyVersion;
      tombstone->RemovedMemberVersion = channel.MemberVersion;
      tombstone->RemovedMemberHash = channel.MemberHash;
      tombstone->RemovedTransitionKind = channel.LastTransitionKind;
      tombstone->RemovedTransitionFingerprint = channel.LastTransitionFingerprint;
      tombstone->RemovedTransitionKeyFromVersion = channel.LastTransitionKeyFromVersion;
      tombstone->RemovedTransitionMemberFromVersion = channel.LastTransitionMemberFromVersion;
      if (auto r = upsertMemberTombstone(s, ctx, *tombstone); !r) return Fail(r.error());
    }
    return std::pair{std::move(channel), std::move(metadata)};
  });
}

// Reads one row, applies the mutation to a copy and stores it only if a change is reported. A
// missing row is a success with an empty optional, so the caller decides whether that is an error.
Result<std::optional<Member>> Service::mutateMember(const Context& ctx, std::string_view channelID,
                                                    std::string_view fingerprint,
                                                    const MemberMutation& mutation) const {
  return withTx(ctx, [&](const Service& s) -> Result<std::optional<Member>> {
    auto stored = lookupMember(s, ctx, channelID, fingerprint);
    if (!stored) return Fail(stored.error());
    if (!stored->has_value()) return std::optional<Member>();
    Member member = std::move(**stored);
    auto changed = mutation ? mutation(member) : Result<bool>(false);
    if (!changed) return Fail(changed.error());
    // A mutation must return true for its edits to last. If it edits the copy and returns false,
    // the caller gets the edited row but the stored one stays as it was.
    if (*changed) {
      member.UpdatedAt = s.clock().Now();
      if (auto r = upsertMember(s, ctx, channelID, member); !r) return Fail(r.error());
    }
    return std::optional<Member>(std::move(member));
  });
}

}  // namespace norvex::channels
