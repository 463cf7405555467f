/*
 * Collects what an owner's invite has to carry and applies a verified invite to the local store.
 * PrepareInvite checks the owner role and the password and copies generations, key seed,
 * transition and roster. AcceptInviteDetailed derives the password verifier and then runs
 * acceptInTx in one transaction, so a failure at any step leaves the store as it was. There the
 * invite is compared with the local identity, the keys known from other channels and the stored
 * channel before the first write. After that the channel is saved, the owner's row written, the
 * roster synchronized and its hash computed from the stored rows.
 */
#include "norvex/channels/exchange/invite.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/members.h"
#include "norvex/channels/progression.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/transition.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/channel_transition_kind.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::exchange {

using channels::Channel;
using channels::channelMetadata;
using channels::Member;
using channels::Service;
using invites::ChannelInviteMember;
using invites::Verified;

namespace {

// The full ordering gives the same sequence for the same rows, so a roster does not change from
// one invite to the next without cause.
constexpr std::string_view kSelectInviteRoster =
    "SELECT fingerprint, nickname, role, identity_public_key, device_public_key "
    "FROM channel_members WHERE channel_id = ? ORDER BY role DESC, nickname, fingerprint";
constexpr std::string_view kSelectSyncedFingerprints =
    "SELECT fingerprint FROM channel_members WHERE channel_id = ?";
// Has no channel condition on purpose: a member's keys count as pinned if any channel on this
// profile has stored them.
constexpr std::string_view kSelectPinned =
    "SELECT channel_id, identity_public_key, device_public_key FROM channel_members "
    "WHERE fingerprint = ?";
constexpr std::string_view kSelectLocalFingerprint =
    "SELECT fingerprint FROM local_identity WHERE id = 1";
// The inner select gives NULL for a profile without a device, so its reader needs an optional
// value for the third column.
constexpr std::string_view kSelectLocalKeys =
    "SELECT fingerprint, identity_public_key, "
    "(SELECT public_key FROM local_device ORDER BY id LIMIT 1) FROM local_identity WHERE id = 1";

// Used as an Errorf format, so it must keep exactly one %s, which takes the local fingerprint.
const std::string kLongMembershipText =
    "channel invite local fingerprint %s is not present in the signed member roster; this invite "
    "only works for peers already listed as channel members, so the owner must add your "
    "fingerprint and send you a member invite";

// A member as stored, with raw keys. inviteRosterSnapshot encodes them only after it has seen that
// both are there.
struct rosterRow {
  std::string Fingerprint, Nickname, Role;
  Bytes IdentityPublicKey, DevicePublicKey;
};

// The decoded keys that an invite claims for one fingerprint, ready to be compared byte by byte
// with the stored ones.
struct pinEntry {
  std::string Fingerprint;
  Bytes IdentityPublicKey, DevicePublicKey;
};

const invites::InvitePayload& payload(const Verified& v) { return v.Signed.Payload; }

// Both sides are normalized before they are compared. An empty fingerprint is never found, even if
// a roster row has an empty one too.
bool inviteIncludesLocalMember(std::string_view fingerprint, const Verified& invite) {
  const std::string fp = identity::NormalizeFingerprint(fingerprint);
  if (fp.empty()) return false;
  for (const ChannelInviteMember& m : payload(invite).ChannelMembers) {
    if (identity::NormalizeFingerprint(m.Fingerprint) == fp) return true;
  }
  return false;
}

// Empty, without error, for a profile that has no identity yet.
Result<std::string> lookupLocalFingerprint(const Service& s, const Context& ctx) {
  auto row = s.db().QueryRow(ctx, kSelectLocalFingerprint);
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::string();
    return Fail(Errorf("lookup local identity fingerprint: %w", row.error()));
  }
  std::string fp;
  if (auto r = row->Scan(fp); !r) {
    return Fail(Errorf("lookup local identity fingerprint: %w", r.error()));
  }
  // Normalized here once, so that the checks can compare the result directly with other normalized
  // fingerprints.
  return identity::NormalizeFingerprint(fp);
}

// True only if the signed transition removes this very profile from a channel it has stored, does
// not own and is still listed in. acceptInTx then keeps the channel but marks it as left and saves
// no key. The other cases return false and are judged by the later checks.
Result<bool> inviteRemovesLocalMember(const Service& s, const Context& ctx, std::string_view local,
                                      const Verified& invite) {
  const auto& p = payload(invite);
  if (local.empty()) return false;
  if (identity::NormalizeFingerprint(invite.Fingerprint) == local) return false;
  if (TrimSpace(p.ChannelTransitionKind) != protocol::kTransitionRemoveMember ||
      identity::NormalizeFingerprint(p.ChannelTransitionFingerprint) != local) {
    return false;
  }
  auto stored = s.lookupExistingInviteTarget(ctx, p.ChannelID);
  if (!stored) return Fail(stored.error());
  // An unknown channel has no membership to end, and an owner cannot be removed from its own
  // channel by an invite.
  if (!stored->has_value() || identity::NormalizeFingerprint((*stored)->first.CreatedBy) == local) {
    return false;
  }
  auto row = channels::lookupMember(s, ctx, (*stored)->first.ID, local);
  if (!row) return Fail(row.error());
  if (!row->has_value()) return false;
  // The transition says the member is gone while the roster still lists it. Neither statement can
  // be preferred, so this is an error and not a false.
  if (inviteIncludesLocalMember(local, invite)) {
    return Fail(Errorf(
        "channel remove-member transition target %s is still present in the signed roster", local));
  }
  return true;
}

// An invite without a recipient is open to anyone, and a profile without an identity has nothing
// to compare. With a recipient, the fingerprint must be the local one and must also appear in the
// roster.
Result<void> validateRecipientBoundInvite(std::string_view local, const Verified& invite) {
  const std::string recipient =
      identity::NormalizeFingerprint(payload(invite).ChannelRecipientFingerprint);
  if (recipient.empty() || local.empty()) return {};
  if (recipient != local) {
    return Fail(
        Errorf("channel invite is intended for %s, not local fingerprint %s", recipient, local));
  }
  if (!inviteIncludesLocalMember(recipient, invite)) {
    return Fail(Errorf("channel invite recipient %s is not present in the signed member roster",
                       recipient));
  }
  return {};
}

// Decides what happens when the local profile is missing from the roster. The invite's signer and
// the stored channel's owner pass, since the owner is not expected in the roster, and a removal
// passes because absence is its purpose.
Result<void> validateLocalInviteMembership(const Service& s, const Context& ctx,
                                           std::string_view local, bool removal,
                                           const Verified& invite) {
  if (local.empty() || identity::NormalizeFingerprint(invite.Fingerprint) == local) return {};
  const auto& p = payload(invite);
  auto stored = s.lookupExistingInviteTarget(ctx, p.ChannelID);
  if (!stored) return Fail(stored.error());
  if (stored->has_value() && identity::NormalizeFingerprint((*stored)->first.CreatedBy) == local) {
    return {};
  }
  if (inviteIncludesLocalMember(local, invite) || removal) return {};
  // A roster that is present but leaves the local profile out is a refusal. An invite without a
  // roster is refused only if this profile is already stored as a member of the channel, because
  // accepting it would drop that membership without a signed removal.
  bool refuse = !p.ChannelMembers.empty();
  if (!refuse && stored->has_value()) {
    auto row = channels::lookupMember(s, ctx, (*stored)->first.ID, local);
    if (!row) return Fail(row.error());
    refuse = row->has_value();
  }
  if (refuse) return Fail(Errorf(kLongMembershipText, local));
  return {};
}

// If the roster lists this profile, it must do so with the keys held here. Otherwise the channel
// would record keys under the local fingerprint that this device cannot use.
Result<void> validateLocalInviteIdentity(const Service& s, const Context& ctx,
                                         const Verified& invite) {
  auto row = s.db().QueryRow(ctx, kSelectLocalKeys);
  if (!row) {
    // A profile without an identity has no keys to contradict.
    if (IsError(row.error(), sqlite::ErrNoRows)) return {};
    return Fail(Errorf("lookup local identity keys: %w", row.error()));
  }
  std::string fingerprint;
  Bytes identityKey;
  std::optional<Bytes> deviceKey;
  if (auto r = row->Scan(fingerprint, identityKey, deviceKey); !r) {
    return Fail(Errorf("lookup local identity keys: %w", r.error()));
  }
  const std::string local = identity::NormalizeFingerprint(fingerprint);
  if (local.empty()) return {};
  // Not being listed is no fault at this point; validateLocalInviteMembership has already ruled on
  // it.
  auto listed = inviteMemberByFingerprint(local, invite);
  if (!listed) return {};
  auto id = Base64URLDecode(TrimSpace(listed->IdentityPublicKey));
  if (!id) {
    return Fail(
        Errorf("decode local channel member %s identity public key: %w", local, id.error()));
  }
  auto dev = Base64URLDecode(TrimSpace(listed->DevicePublicKey));
  if (!dev) {
    return Fail(Errorf("decode local channel member %s device public key: %w", local, dev.error()));
  }
  if (*id != identityKey) {
    return Fail(
        Errorf("channel invite member %s identity key does not match the local identity", local));
  }
  // Without a local device the comparison is made against an empty key, so a roster that lists a
  // device key for this profile is refused.
  if (*dev != deviceKey.value_or(Bytes())) {
    return Fail(
        Errorf("channel invite member %s device key does not match the local device", local));
  }
  return {};
}

// Starts with a space when there is something to say, so that it can be put straight after the
// sender's name in a note.
std::string transitionSuffix(const invites::InvitePayload& p) {
  std::string t = channels::FormatChannelTransition(
      TrimSpace(p.ChannelTransitionKind),
      identity::NormalizeFingerprint(p.ChannelTransitionFingerprint),
      p.ChannelTransitionKeyFromVersion, p.ChannelTransitionMemberFromVersion);
  return t.empty() ? t : " " + t;
}

// Steps of the generation checks shared by the key and the member side.
Result<void> checkGeneration(int64_t invite, int64_t stored, std::string_view inviteMark,
                             std::string_view storedMark, bool key) {
  // Zero or less means that one side has no version, and then there is no order to check.
  // Otherwise, with stored generation 3 and mark k1: invite 2 is stale, invite 4 with k1 claims
  // progress without a change, invite 3 with k2 is a conflict, and invite 4 with k2 passes. The
  // mark is the key hint on one side and the member hash on the other.
  if (invite <= 0 || stored <= 0) return {};
  const char* what = key ? "key" : "member";
  if (invite < stored) {
    return Fail(Errorf("stale channel invite %s version %d < local %d", what, invite, stored));
  }
  if (invite > stored && !inviteMark.empty() && inviteMark == storedMark) {
    return Fail(
        Errorf("channel invite %s version %d advanced without a %s change from local "
               "generation %d",
               what, invite, key ? "key" : "roster", stored));
  }
  if (invite == stored && !inviteMark.empty() && !storedMark.empty() && inviteMark != storedMark) {
    return Fail(Errorf("channel invite conflicts with local %s generation %d", what, stored));
  }
  return {};
}

// Holds an invite to what the owner has already announced. With stored 3 and pending 5, invite 4
// is stale although it is newer than the stored one, invite 5 must carry the announced mark if
// both have one, and invite 6 passes.
Result<void> checkPending(int64_t invite, int64_t stored, int64_t pending,
                          std::string_view inviteMark, std::string_view pendingMark, bool key) {
  // A pending number that is not above the stored one has been overtaken and no longer restricts
  // anything.
  if (pending <= stored) return {};
  const char* what = key ? "key" : "member";
  if (invite < pending) {
    return Fail(Errorf("stale channel invite %s version %d < pending %d", what, invite, pending));
  }
  if (invite == pending && !inviteMark.empty() && !pendingMark.empty() &&
      inviteMark != pendingMark) {
    return Fail(Errorf("channel invite conflicts with pending %s generation %d", what, pending));
  }
  return {};
}

// Returns the roster without the owner, who travels in the invite as its signer. Keys stored as
// NULL come back empty, and the caller turns those into an error.
Result<std::vector<rosterRow>> readInviteRoster(const Service& s, const Context& ctx,
                                                std::string_view channelID) {
  auto rows = s.db().Query(ctx, kSelectInviteRoster, channelID);
  if (!rows) return Fail(Errorf("query channel invite roster: %w", rows.error()));
  std::vector<rosterRow> kept;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate channel invite roster: %w", [&](const sqlite::Rows& row) -> Result<void> {
        rosterRow r;
        std::optional<Bytes> id, dev;
        if (auto sc = row.Scan(r.Fingerprint, r.Nickname, r.Role, id, dev); !sc) {
          return Fail(Errorf("scan channel invite roster: %w", sc.error()));
        }
        // Only the role decides who is left out here, not the fingerprint in the channel record.
        if (TrimSpace(r.Role) == channels::kRoleOwner) return {};
        r.IdentityPublicKey = id.value_or(Bytes());
        r.DevicePublicKey = dev.value_or(Bytes());
        kept.push_back(std::move(r));
        return {};
      });
  if (!walked) return Fail(walked.error());
  return kept;
}

}  // namespace

// Gives back a copy, so the result does not depend on the invite staying alive. An empty
// fingerprint finds nothing, and with repeated rows the first one counts.
std::optional<ChannelInviteMember> inviteMemberByFingerprint(std::string_view fingerprint,
                                                             const Verified& invite) {
  const std::string fp = identity::NormalizeFingerprint(fingerprint);
  if (fp.empty()) return std::nullopt;
  for (const ChannelInviteMember& m : payload(invite).ChannelMembers) {
    if (identity::NormalizeFingerprint(m.Fingerprint) == fp) return m;
  }
  return std::nullopt;
}

// The snapshot is complete or it fails. A member without keys could not be pinned by the receiver,
// so one such row stops the whole invite instead of being left out.
Result<std::vector<ChannelInviteMember>> inviteRosterSnapshot(const Service& s, const Context& ctx,
                                                              std::string_view channelID) {
  // The rows are read to the end first: an open result holds the connection.
  auto kept = readInviteRoster(s, ctx, TrimSpace(channelID));
  if (!kept) return Fail(kept.error());
  for (const rosterRow& r : *kept) {
    if (r.IdentityPublicKey.empty()) {
      return Fail(Errorf("channel member %s is missing the identity public key", r.Fingerprint));
    }
    if (r.DevicePublicKey.empty()) {
      return Fail(Errorf("channel member %s is missing the device public key", r.Fingerprint));
    }
  }
  std::vector<ChannelInviteMember> out;
  out.reserve(kept->size());
  for (const rosterRow& r : *kept) {
    std::string nickname(TrimSpace(r.Nickname));
    // The fingerprint stands in for a blank nickname, so each entry has something to display.
    if (nickname.empty()) nickname = r.Fingerprint;
    // The role is written as member whatever the row says, since the owner's row has already been
    // skipped.
    out.push_back({r.Fingerprint, std::move(nickname), std::string(channels::kRoleMember),
                   Base64URLEncode(r.IdentityPublicKey), Base64URLEncode(r.DevicePublicKey)});
  }
  return out;
}

// The result holds everything that will be signed, next to the channel it was read from. Nothing
// is written here, so a failure has no effect on the store.
Result<std::pair<PreparedInvite, Channel>> PrepareInvite(const Service& s, const Context& ctx,
                                                         std::string_view ref,
                                                         std::string_view password) {
  auto found = s.lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  auto& [c, m] = *found;
  // Only the owner may hand out the roster and the generations. A member's copy can lag behind,
  // and receivers refuse an invite from a signer other than the stored owner.
  if (c.Role != channels::kRoleOwner || c.CreatedBy.empty()) {
    return Fail(Errorf("channel #%s only allows invite generation by the owner", c.Name));
  }
  if (auto r = s.validateCurrentTransitionTargetState(ctx, c); !r) return Fail(r.error());
  // The password goes into the invite and the receiver builds its own verifier from it. A wrong
  // one has to be caught here, or the receiver would store a verifier that fits a different
  // password.
  if (c.PasswordProtected) {
    if (TrimSpace(password).empty()) {
      return Fail(Errorf("channel #%s requires the password to generate an invite", c.Name));
    }
    if (!channels::verifyPassword(password, m.PasswordSalt, m.PasswordVerifier)) {
      return Fail(Errorf("invalid password for channel #%s", c.Name));
    }
  }
  auto members = inviteRosterSnapshot(s, ctx, c.ID);
  if (!members) return Fail(members.error());
  PreparedInvite p;
  p.ChannelID = c.ID;
  p.ChannelName = c.Name;
  // An unprotected channel's invite carries no password, whatever the caller passed.
  if (c.PasswordProtected) p.Password = std::string(password);
  p.PasswordProtected = c.PasswordProtected;
  p.KeyHint = c.KeyFingerprint;
  p.KeyVersion = m.KeyVersion;
  p.MemberVersion = m.MemberVersion;
  p.MemberHash = m.MemberHash;
  // The seed is the channel's key material, so whoever can read the finished invite holds the
  // channel key of this generation.
  p.SharedKey = m.KeySeed;
  p.Members = std::move(*members);
  // The last transition goes along with the versions it started from, which lets
  // validateInviteTransition on the other side check that the invite continues from what is stored
  // there.
  p.TransitionKind = m.LastTransitionKind;
  p.TransitionFingerprint = m.LastTransitionFingerprint;
  p.TransitionKeyFromVersion = m.LastTransitionKeyFromVersion;
  p.TransitionMemberFromVersion = m.LastTransitionMemberFromVersion;
  // The reference c is moved from only now, when the fields above have been copied out of it.
  return std::pair{std::move(p), std::move(c)};
}

// Makes the stored roster equal to the signed one. With the owner, Ana, Ben and Dan stored and an
// invite listing Ana, Ben and Cem, Cem is added, Ana and Ben are written again and Dan is deleted.
// The channel must have been saved before, since it is looked up first.
Result<void> syncInviteMemberRoster(const Service& s, const Context& ctx,
                                    std::string_view channelID, const Verified& invite) {
  const std::string id(TrimSpace(channelID));
  auto found = s.lookupWithMetadata(ctx, id);
  if (!found) return Fail(found.error());
  const Channel& c = found->first;
  const std::string inviter(TrimSpace(invite.Fingerprint));
  // The inviter is kept from the start. Rosters leave the owner out, so the owner's row, written
  // by acceptInTx just before this call, would otherwise be deleted as stale.
  channels::FingerprintSet keep{inviter};
  for (const ChannelInviteMember& row : payload(invite).ChannelMembers) {
    const std::string fp(TrimSpace(row.Fingerprint));
    // A roster row for the inviter is ignored: the owner's role and keys come from the invite's
    // signer and cannot be replaced through the list.
    if (fp.empty() || fp == inviter) continue;
    auto idKey = Base64URLDecode(TrimSpace(row.IdentityPublicKey));
    if (!idKey) {
      return Fail(Errorf("decode channel member %s identity public key: %w", fp, idKey.error()));
    }
    auto devKey = Base64URLDecode(TrimSpace(row.DevicePublicKey));
    if (!devKey) {
      return Fail(Errorf("decode channel member %s device public key: %w", fp, devKey.error()));
    }
    Member m;
    m.ChannelID = c.ID;
    m.Fingerprint = fp;
    m.Nickname = std::string(TrimSpace(row.Nickname));
    m.Role = std::string(TrimSpace(row.Role));
    m.IdentityPublicKey = std::move(*idKey);
    m.DevicePublicKey = std::move(*devKey);
    auto written = s.applyMemberAuthorityTransition(ctx, c, std::move(m));
    if (!written) return Fail(written.error());
    // Takes the fingerprint as it was written, because the comparison below is made with stored
    // rows and not with the text of the invite.
    keep.insert(written->Member.Fingerprint);
  }
  auto rows = s.db().Query(ctx, kSelectSyncedFingerprints, c.ID);
  if (!rows) return Fail(Errorf("query synced channel members: %w", rows.error()));
  // Stale rows are collected first and deleted when the walk has ended, since an open result holds
  // the connection.
  std::vector<std::string> stale;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate synced channel members: %w", [&](const sqlite::Rows& row) -> Result<void> {
        std::string fp;
        if (auto r = row.Scan(fp); !r) {
          return Fail(Errorf("scan synced channel member fingerprint: %w", r.error()));
        }
        std::string trimmed(TrimSpace(fp));
        if (!keep.contains(trimmed)) stale.push_back(std::move(trimmed));
        return {};
      });
  if (!walked) return Fail(walked.error());
  for (const std::string& fp : stale) {
    if (auto r = channels::deleteMember(s, ctx, c.ID, fp); !r) {
      return Fail(Errorf("delete stale channel member %s: %w", fp, r.error()));
    }
  }
  return {};
}

// A fingerprint must have the same keys in every channel of this profile. All entries are compared
// before acceptInTx writes anything, so a conflict is found while the earlier rows are still
// untouched.
Result<void> validateInvitePinnedMemberKeys(const Service& s, const Context& ctx,
                                            const Verified& invite) {
  std::vector<pinEntry> entries;
  const std::string signer(TrimSpace(invite.Fingerprint));
  // The signer comes first with the keys from the verified invite, and a roster row with the same
  // fingerprint is skipped below.
  entries.push_back({signer, invite.IdentityPublicKey, invite.DevicePublicKey});
  for (const ChannelInviteMember& row : payload(invite).ChannelMembers) {
    const std::string fp(TrimSpace(row.Fingerprint));
    if (fp.empty() || fp == signer) continue;
    auto id = Base64URLDecode(TrimSpace(row.IdentityPublicKey));
    if (!id)
      return Fail(Errorf("decode channel member %s identity public key: %w", fp, id.error()));
    auto dev = Base64URLDecode(TrimSpace(row.DevicePublicKey));
    if (!dev)
      return Fail(Errorf("decode channel member %s device public key: %w", fp, dev.error()));
    entries.push_back({fp, std::move(*id), std::move(*dev)});
  }
  for (const pinEntry& e : entries) {
    auto rows = s.db().Query(ctx, kSelectPinned, e.Fingerprint);
    if (!rows) {
      return Fail(Errorf("query pinned channel members for %s: %w", e.Fingerprint, rows.error()));
    }
    // The doubled percent sign survives Sprintf as a plain %w, which is left for ForEachRow to
    // fill with the error.
    const std::string iterate =
        Sprintf("iterate pinned channel members for %s: %%w", e.Fingerprint);
    std::optional<Error> conflict;
    auto walked = sqlite::ForEachRow(*rows, iterate, [&](const sqlite::Rows& row) -> Result<void> {
      std::string channelID;
      std::optional<Bytes> id, dev;
      if (auto r = row.Scan(channelID, id, dev); !r) {
        return Fail(Errorf("scan pinned channel member for %s: %w", e.Fingerprint, r.error()));
      }
      // A NULL or empty stored key pins nothing, so a member whose keys were unknown until now can
      // receive them from this invite.
      if (id && !id->empty() && *id != e.IdentityPublicKey) {
        return Fail(
            Errorf("channel invite member %s identity key conflicts with pinned "
                   "channel %s",
                   e.Fingerprint, channelID));
      }
      if (dev && !dev->empty() && *dev != e.DevicePublicKey) {
        return Fail(
            Errorf("channel invite member %s device key conflicts with pinned "
                   "channel %s",
                   e.Fingerprint, channelID));
      }
      return {};
    });
    if (!walked) return Fail(walked.error());
  }
  return {};
}

// Checks that the signed transition leads from the stored state to the state in the invite. It
// must run before the roster is synchronized, because it reads the local member rows as the state
// before the change and the invite's roster as the state after it.
Result<void> validateInviteTransition(const Service& s, const Context& ctx, const Channel& channel,
                                      const Verified& invite) {
  const auto& p = payload(invite);
  const std::string kind(TrimSpace(p.ChannelTransitionKind));
  const std::string target = identity::NormalizeFingerprint(p.ChannelTransitionFingerprint);
  const int64_t IK = p.ChannelKeyVersion, IM = p.ChannelMemberVersion;
  const int64_t KF = p.ChannelTransitionKeyFromVersion, MF = p.ChannelTransitionMemberFromVersion;
  const int64_t SK = channel.KeyVersion, SM = channel.MemberVersion;
  const bool storedHas = channels::HasChannelTransition(
      channel.LastTransitionKind, channel.LastTransitionFingerprint,
      channel.LastTransitionKeyFromVersion, channel.LastTransitionMemberFromVersion);
  // An invite without a transition is accepted only as long as the channel has none either. Once
  // one is stored, leaving it out would break the chain.
  if (kind.empty()) {
    if (storedHas) {
      return Fail(
          Errorf("channel invite is missing signed transition metadata for "
                 "transition-aware channel #%s",
                 channel.Name));
    }
    return {};
  }
  if (storedHas) {
    // The invite brings no newer key here, so its transition must name the same starting point as
    // the stored one. If the local key went from 3 to 4, an invite with key 4 that claims to start
    // from 2 is refused.
    if (SK >= IK && KF != channel.LastTransitionKeyFromVersion) {
      return Fail(
          Errorf("channel invite transition key lineage %d conflicts with local signed "
                 "transition predecessor %d",
                 KF, channel.LastTransitionKeyFromVersion));
    }
    if (SM >= IM && MF != channel.LastTransitionMemberFromVersion) {
      return Fail(
          Errorf("channel invite transition member lineage %d conflicts with local "
                 "signed transition predecessor %d",
                 MF, channel.LastTransitionMemberFromVersion));
    }
    // Neither side is newer than the stored state, so this has to be the transition already
    // accepted, with the same kind, target and starting points.
    if (SK >= IK && SM >= IM &&
        !channels::TransitionMatchesChannel(kind, target, KF, MF, channel)) {
      return Fail(Errorf(
          "channel invite signed transition %q conflicts with local accepted transition %q",
          channels::FormatChannelTransition(kind, target, KF, MF),
          channels::FormatChannelTransition(
              channel.LastTransitionKind, channel.LastTransitionFingerprint,
              channel.LastTransitionKeyFromVersion, channel.LastTransitionMemberFromVersion)));
    }
  }
  // A step was missed in between. With local key 3, an invite for 5 that starts from 4 is refused,
  // while one for 5 that starts from 3 passes. The member side below follows the same rule.
  if (IK > SK && KF > SK) {
    return Fail(Errorf(
        "channel invite transition key predecessor %d is ahead of local generation %d", KF, SK));
  }
  if (IM > SM && MF > SM) {
    return Fail(Errorf(
        "channel invite transition member predecessor %d is ahead of local generation %d", MF, SM));
  }
  // A rekey replaces only the key: the key generation has to rise and the member generation has to
  // stay as it is.
  if (kind == protocol::kTransitionRekey) {
    if (IK <= SK) return Fail(NewError("channel rekey transition requires a newer key generation"));
    if (IM != SM) {
      return Fail(NewError("channel rekey transition must not change member generation"));
    }
    return {};
  }
  // A bootstrap is the beginning of a channel's history, so there is nothing it could have started
  // from.
  if (kind == protocol::kTransitionBootstrap) {
    if (KF != 0 || MF != 0) {
      return Fail(NewError("channel bootstrap transition must not carry predecessor generations"));
    }
    return {};
  }
  const bool add = kind == protocol::kTransitionAddMember;
  const bool remove = kind == protocol::kTransitionRemoveMember;
  const bool update = kind == protocol::kTransitionUpdateMember;
  if (!add && !remove && !update) {
    return Fail(Errorf("channel invite transition kind %q is invalid", kind));
  }
  // No newer roster, so the member change is already part of the local rows. Going on would refuse
  // an add-member invite accepted a second time, because its target now exists locally.
  if (SM >= IM) return {};
  const char* name = add ? "add-member" : remove ? "remove-member" : "update-member";
  if (target.empty()) {
    return Fail(Errorf("channel %s transition requires a target fingerprint", name));
  }
  // From here on stored is the target before the change and listed the target after it. An added
  // member must be missing before and present after, a removed one the other way round, and an
  // updated one present in both.
  auto stored = channels::lookupMember(s, ctx, channel.ID, target);
  if (!stored) return Fail(stored.error());
  auto listed = inviteMemberByFingerprint(target, invite);
  if (add) {
    if (stored->has_value()) {
      return Fail(Errorf("channel add-member transition target %s already exists locally", target));
    }
    if (!listed) {
      return Fail(Errorf("channel add-member transition target %s is absent from the signed roster",
                         target));
    }
    return {};
  }
  if (!stored->has_value()) {
    return Fail(Errorf("channel %s transition target %s is not present locally", name, target));
  }
  if (remove) {
    if (listed) {
      return Fail(
          Errorf("channel remove-member transition target %s is still present in the signed "
                 "roster",
                 target));
    }
    return {};
  }
  if (!listed) {
    return Fail(Errorf(
        "channel update-member transition target %s is absent from the signed roster", target));
  }
  auto id = Base64URLDecode(TrimSpace(listed->IdentityPublicKey));
  if (!id)
    return Fail(Errorf("decode updated member %s identity public key: %w", target, id.error()));
  auto dev = Base64URLDecode(TrimSpace(listed->DevicePublicKey));
  if (!dev) {
    return Fail(Errorf("decode updated member %s device public key: %w", target, dev.error()));
  }
  const Member& old = **stored;
  // Only role and keys count as a change. An update that alters just the nickname is refused,
  // since the comparison does not look at it.
  if (TrimSpace(listed->Role) == TrimSpace(old.Role) && *id == old.IdentityPublicKey &&
      *dev == old.DevicePublicKey) {
    return Fail(Errorf(
        "channel update-member transition target %s does not change roster-pinned state", target));
  }
  return {};
}

namespace {

// The channel as it was last saved, with one of the outcome names that tell the caller what the
// invite did.
struct acceptance {
  Channel channel;
  std::string outcome;
};

// Every read and write of one acceptance, on the transaction s runs over.
Result<acceptance> acceptInTx(const Service& s, const Context& ctx, const Verified& invite,
                              const std::optional<std::pair<std::string, std::string>>& verifier) {
  const auto& p = payload(invite);
  // Empty for a profile without an identity. The checks on the local member then have nothing to
  // compare and pass.
  auto local = lookupLocalFingerprint(s, ctx);
  if (!local) return Fail(local.error());
  // Worked out before the membership check, which would otherwise refuse a removal for the very
  // reason that the local profile is no longer in the roster.
  auto removal = inviteRemovesLocalMember(s, ctx, *local, invite);
  if (!removal) return Fail(removal.error());
  if (auto r = validateRecipientBoundInvite(*local, invite); !r) return Fail(r.error());
  if (auto r = validateLocalInviteMembership(s, ctx, *local, *removal, invite); !r) {
    return Fail(r.error());
  }
  if (auto r = validateLocalInviteIdentity(s, ctx, invite); !r) return Fail(r.error());
  auto name = channels::normalizeChannelName(p.ChannelName);
  if (!name) return Fail(name.error());

  const Time now = s.clock().Now();
  const std::string hint(TrimSpace(p.ChannelKeyHint));
  const std::string hash(TrimSpace(p.ChannelMemberHash));
  const std::string_view sharedKey = TrimSpace(p.ChannelSharedKey);
  // Built from the invite alone, as for a channel not seen before. If the channel is already
  // stored, the branch below brings over what has to survive.
  Channel c;
  c.ID = std::string(TrimSpace(p.ChannelID));
  c.Name = *name;
  c.PasswordProtected = p.ChannelProtected;
  if (c.PasswordProtected) c.PasswordHint = "invite included passphrase";
  c.CreatedBy = invite.Fingerprint;
  c.Role = std::string(channels::kRoleMember);
  c.Joined = !*removal;
  c.CreatedAt = now;
  c.JoinedAt = now;
  c.KeyFingerprint = hint;
  c.KeyVersion = p.ChannelKeyVersion;
  c.MemberVersion = p.ChannelMemberVersion;
  c.MemberHash = hash;
  // A removed member keeps the channel entry but neither the key fingerprint nor a time of
  // joining.
  if (*removal) {
    c.KeyFingerprint.clear();
    c.JoinedAt = Time();
  }
  // Compares the hash with the roster inside the invite, before anything is written. The same hash
  // is compared again at the end with the rows actually stored.
  if (!hash.empty() && channels::inviteMemberHash(invite) != hash) {
    return Fail(NewError("channel invite member hash does not match the signed roster"));
  }
  if (auto r = validateInvitePinnedMemberKeys(s, ctx, invite); !r) return Fail(r.error());

  const std::string suffix = transitionSuffix(p);
  std::string outcome(kInviteAccepted);
  std::string note = Sprintf("accepted channel invite for #%s from %s", c.Name, p.DisplayName);
  auto existing = s.lookupExistingInviteTarget(ctx, c.ID);
  if (!existing) return Fail(existing.error());
  if (existing->has_value()) {
    const auto& [stored, storedMeta] = **existing;
    // Accepting would turn the owner's own channel into a member's copy of it.
    if (!local->empty() && stored.Role == channels::kRoleOwner &&
        identity::NormalizeFingerprint(stored.CreatedBy) == *local) {
      return Fail(Errorf("channel #%s is owned by the local profile", stored.Name));
    }
    if (!stored.CreatedBy.empty()) {
      auto owner = channels::lookupMember(s, ctx, stored.ID, stored.CreatedBy);
      if (!owner) return Fail(owner.error());
      // If the owner's row is known, the signer must hold the same keys. A missing row or an empty
      // key pins nothing.
      if (owner->has_value()) {
        const Member& o = **owner;
        if (!o.IdentityPublicKey.empty() && o.IdentityPublicKey != invite.IdentityPublicKey) {
          return Fail(
              Errorf("channel invite owner identity key conflicts with local channel "
                     "owner %s",
                     stored.CreatedBy));
        }
        if (!o.DevicePublicKey.empty() && o.DevicePublicKey != invite.DevicePublicKey) {
          return Fail(
              Errorf("channel invite owner device key conflicts with local channel "
                     "owner %s",
                     stored.CreatedBy));
        }
      }
    }
    // Once the local channel has a version or a hash, an invite may not go without it. Otherwise
    // the generation checks further down would be skipped, as they ignore zeros and empty marks.
    if (stored.KeyVersion > 0 && p.ChannelKeyVersion == 0) {
      return Fail(NewError("channel invite key version is required"));
    }
    if (stored.MemberVersion > 0 && p.ChannelMemberVersion == 0) {
      return Fail(NewError("channel invite member version is required"));
    }
    if (!stored.MemberHash.empty() && hash.empty()) {
      return Fail(NewError("channel invite member hash is required"));
    }
    // A channel's owner is fixed by the first invite accepted for it; another signer cannot take
    // over the same channel id.
    if (!stored.CreatedBy.empty() && identity::NormalizeFingerprint(stored.CreatedBy) !=
                                         identity::NormalizeFingerprint(invite.Fingerprint)) {
      return Fail(Errorf("channel invite owner %s conflicts with local owner %s",
                         invite.Fingerprint, stored.CreatedBy));
    }
    // A known channel keeps its name, and an invite that carries a different one is refused
    // instead of renaming it.
    if (!stored.Name.empty() && stored.Name != c.Name) {
      return Fail(
          Errorf("channel invite name %q conflicts with local channel %q", c.Name, stored.Name));
    }
    if (auto r = validateInviteTransition(s, ctx, stored, invite); !r) return Fail(r.error());
    if (auto r = checkGeneration(p.ChannelKeyVersion, stored.KeyVersion, hint,
                                 stored.KeyFingerprint, true);
        !r) {
      return Fail(r.error());
    }
    // A key that did not change also shows in the seed when the hint is left out.
    if (p.ChannelKeyVersion > 0 && stored.KeyVersion > 0 &&
        p.ChannelKeyVersion > stored.KeyVersion && !sharedKey.empty() &&
        std::string_view(storedMeta.KeySeed) == sharedKey) {
      return Fail(Errorf(
          "channel invite key version %d advanced without a key change from local generation %d",
          p.ChannelKeyVersion, stored.KeyVersion));
    }
    if (auto r = checkGeneration(p.ChannelMemberVersion, stored.MemberVersion, hash,
                                 stored.MemberHash, false);
        !r) {
      return Fail(r.error());
    }
    // The pending values are those notePendingInviteUpdate saved when the owner's messages showed
    // newer generations. An invite made before that announcement is refused, even if it is newer
    // than the stored state.
    if (auto r = checkPending(p.ChannelKeyVersion, stored.KeyVersion, stored.PendingKeyVersion,
                              hint, stored.PendingKeyHint, true);
        !r) {
      return Fail(r.error());
    }
    if (auto r = checkPending(p.ChannelMemberVersion, stored.MemberVersion,
                              stored.PendingMemberVersion, hash, stored.PendingMemberHash, false);
        !r) {
      return Fail(r.error());
    }

    // Accepting again keeps the time the channel was first stored and, except for a removal, the
    // time of joining.
    c.CreatedAt = stored.CreatedAt;
    if (!*removal) c.JoinedAt = stored.JoinedAt.IsZero() ? now : stored.JoinedAt;
    // An invite may leave out the hint, and then the known fingerprint stays. On a removal it has
    // to remain empty.
    if (c.KeyFingerprint.empty() && !*removal) c.KeyFingerprint = stored.KeyFingerprint;
    if (c.KeyVersion == 0 && stored.KeyVersion > 0) c.KeyVersion = stored.KeyVersion;
    if (c.MemberVersion == 0 && stored.MemberVersion > 0) c.MemberVersion = stored.MemberVersion;
    if (c.MemberHash.empty()) c.MemberHash = stored.MemberHash;
    // Nothing differs, the profile is joined and nothing is pending, so the outcome is current and
    // no note is written. Equal versions with the hint left out do not qualify: that invite keeps
    // the accepted outcome and its note.
    const bool current = p.ChannelKeyVersion == stored.KeyVersion &&
                         p.ChannelMemberVersion == stored.MemberVersion &&
                         hash == stored.MemberHash && hint == stored.KeyFingerprint &&
                         sharedKey == std::string_view(storedMeta.KeySeed) && stored.Joined &&
                         stored.PendingKeyVersion == 0 && stored.PendingMemberVersion == 0;
    if (current) {
      outcome = std::string(kInviteCurrent);
      note.clear();
    }
    const bool keyAhead = stored.KeyVersion < p.ChannelKeyVersion;
    const bool memberAhead = stored.MemberVersion < p.ChannelMemberVersion;
    // The order decides the outcome when several cases apply. A removal that also raises the
    // member generation is reported as removed, and a profile that had left and returns with a
    // newer key as rejoined, not updated.
    if (*removal) {
      outcome = std::string(kInviteRemoved);
      note = Sprintf("removed local membership from #%s by %s%s", c.Name, p.DisplayName, suffix);
      c.Joined = false;
      c.JoinedAt = Time();
      c.KeyFingerprint.clear();
    } else if (!stored.Joined) {
      outcome = std::string(kInviteRejoined);
      note = Sprintf("rejoined channel #%s from %s%s", c.Name, p.DisplayName, suffix);
      c.Joined = true;
      c.JoinedAt = now;
    } else if (keyAhead || memberAhead) {
      outcome = std::string(kInviteUpdated);
      if (keyAhead && memberAhead) {
        note = Sprintf(
            "updated channel key to generation %d and member roster to generation %d for #%s "
            "from %s%s",
            p.ChannelKeyVersion, p.ChannelMemberVersion, c.Name, p.DisplayName, suffix);
      } else if (keyAhead) {
        note = Sprintf("updated channel key to generation %d for #%s from %s%s",
                       p.ChannelKeyVersion, c.Name, p.DisplayName, suffix);
      } else {
        note = Sprintf("updated channel member roster to generation %d for #%s from %s%s",
                       p.ChannelMemberVersion, c.Name, p.DisplayName, suffix);
      }
    }
  }

  // Built anew and not from the stored metadata. The old pending marks are not copied, so an
  // accepted invite settles them, and neither is an old key seed.
  channelMetadata m;
  m.Version = 1;
  m.CreatedBy = c.CreatedBy;
  m.Role = c.Role;
  m.Joined = c.Joined;
  m.PasswordProtected = p.ChannelProtected;
  // On a removal the seed, its fingerprint and the time of joining are left unset, so the save
  // below replaces the old key with nothing.
  if (!*removal) {
    m.JoinedAt = now.FormatRFC3339Nano();
    m.KeySeed = channels::SecretString(sharedKey);
    m.KeyFingerprint = c.KeyFingerprint;
  }
  m.KeyVersion = c.KeyVersion;
  m.MemberVersion = c.MemberVersion;
  m.MemberHash = c.MemberHash;
  m.LastTransitionKind = std::string(TrimSpace(p.ChannelTransitionKind));
  m.LastTransitionFingerprint = identity::NormalizeFingerprint(p.ChannelTransitionFingerprint);
  m.LastTransitionKeyFromVersion = p.ChannelTransitionKeyFromVersion;
  m.LastTransitionMemberFromVersion = p.ChannelTransitionMemberFromVersion;
  channels::applyChannelTransitionMetadata(c, m);
  if (verifier) {
    m.PasswordSalt = verifier->first;
    m.PasswordVerifier = verifier->second;
  }
  // Has to come before the member rows: syncInviteMemberRoster looks the channel up by id and
  // works on what it finds in the store.
  if (auto r = s.save(ctx, c, m); !r) return Fail(r.error());

  // The owner's row is made from the invite's signer, because the roster does not list the owner.
  // It is written before the roster is synchronized.
  Member owner;
  owner.ChannelID = c.ID;
  owner.Fingerprint = invite.Fingerprint;
  owner.Nickname = p.DisplayName;
  owner.Role = std::string(channels::kRoleOwner);
  owner.IdentityPublicKey = invite.IdentityPublicKey;
  owner.DevicePublicKey = invite.DevicePublicKey;
  owner.CreatedAt = now;
  owner.UpdatedAt = now;
  if (auto r = channels::upsertMember(s, ctx, c.ID, owner); !r) return Fail(r.error());
  if (auto r = syncInviteMemberRoster(s, ctx, c.ID, invite); !r) return Fail(r.error());
  // Computed from the stored rows, so it also covers what the member writes made of the invite. A
  // difference from the signed hash returns an error, which undoes the channel and all rows
  // written so far.
  auto computed = channels::computeMemberHash(s, ctx, c.ID);
  if (!computed) return Fail(computed.error());
  if (!hash.empty() && *computed != hash) {
    return Fail(NewError("channel invite member hash does not match synchronized roster"));
  }
  // Saved a second time because the hash is known only now. For an invite without a hash this is
  // where the channel gets the one that belongs to its roster.
  c.MemberHash = m.MemberHash = *computed;
  if (auto r = s.save(ctx, c, m); !r) return Fail(r.error());
  // Empty only for the current outcome, so accepting the same invite again does not fill the
  // channel with notes.
  if (!note.empty()) {
    channels::Message msg;
    msg.ChannelID = c.ID;
    msg.Kind = std::string(channels::kMessageKindSystem);
    msg.SenderFingerprint = invite.Fingerprint;
    msg.SenderLabel = std::string(channels::kSystemSenderLabel);
    msg.BodyPlaintext = std::move(note);
    msg.CreatedAt = now;
    if (auto r = s.insertMessage(ctx, std::move(msg)); !r) return Fail(r.error());
  }
  return acceptance{std::move(c), std::move(outcome)};
}

}  // namespace

// Expects an invite whose signature has already been verified and returns the saved channel with
// the outcome. The work on the store is done in acceptInTx.
Result<std::pair<Channel, std::string>> AcceptInviteDetailed(const Service& s, const Context& ctx,
                                                             const Verified& invite) {
  const auto& p = payload(invite);
  if (p.Kind != invites::kKindChannel) {
    return Fail(Errorf("invite kind %q is not a channel invite", p.Kind));
  }
  // The verifier costs a full Argon2id run: it is made before the store is taken, so that other
  // callers do not wait for it.
  std::optional<std::pair<std::string, std::string>> verifier;
  // A password that yields no verifier ends the call before the store is touched.
  if (p.ChannelProtected) {
    auto v = channels::passwordVerifier(p.ChannelPassword);
    if (!v) return Fail(v.error());
    verifier = std::move(*v);
  }
  // Each read and write of acceptInTx uses the service bound to this connection, so the checks see
  // the same state that the writes change. An error returned from it rolls back both saves, the
  // member rows and the note.
  auto done = s.db().InTx(ctx, [&](sqlite::Conn db) -> Result<acceptance> {
    return acceptInTx(s.over(db), ctx, invite, verifier);
  });
  if (!done) return Fail(done.error());
  return std::pair{std::move(done->channel), std::move(done->outcome)};
}

}  // namespace norvex::exchange
