/*
 * Carries out the channel operations on the local store: creating, joining, leaving, sending and
 * rekeying. Each one does its deciding read and its writes inside a single withTx callback, and
 * works through the Service that the callback receives. Two records travel together, the Channel
 * handed back to the caller and the channelMetadata saved with it, so a change to a shared field
 * has to be made on both before save. The operations that change a channel finish by inserting a
 * system note that carries the same time as the change.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/secret.h"
#include "norvex/base/text.h"
#include "norvex/channels/members.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/identity/identity.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::channels {

// Brings the channel's transition fields in line with the metadata, so it has to run after the
// metadata has its final values. The kind is trimmed and the fingerprint normalized on the channel
// only: a stored " CAFE" shows as "cafe" while the metadata keeps its text.
void applyChannelTransitionMetadata(Channel& channel, const channelMetadata& metadata) {
  channel.LastTransitionKind = std::string(TrimSpace(metadata.LastTransitionKind));
  channel.LastTransitionFingerprint =
      identity::NormalizeFingerprint(metadata.LastTransitionFingerprint);
  channel.LastTransitionKeyFromVersion = metadata.LastTransitionKeyFromVersion;
  channel.LastTransitionMemberFromVersion = metadata.LastTransitionMemberFromVersion;
}

// Refuses to send while a newer key or member generation is known than the one held locally.
// SendMessage calls it after the joined test and before it builds the message.
Result<void> validateChannelReadyForOutbound(const Channel& c) {
  // The comparison is strict, so a pending generation equal to or below the local one blocks
  // nothing: local 3 with pending 2 passes, and so does local 2 with pending 0.
  const bool keyBehind = c.KeyVersion < c.PendingKeyVersion;
  const bool memberBehind = c.MemberVersion < c.PendingMemberVersion;
  // Tested first, because either single case below would also match and report only half of what
  // is behind.
  if (keyBehind && memberBehind) {
    return Fail(Errorf(
        "channel #%s requires a fresh invite before sending (local key generation %d, pending "
        "%d; local member generation %d, pending %d)",
        c.Name, c.KeyVersion, c.PendingKeyVersion, c.MemberVersion, c.PendingMemberVersion));
  }
  if (keyBehind) {
    return Fail(
        Errorf("channel #%s requires a fresh invite before sending (local generation %d, pending "
               "%d)",
               c.Name, c.KeyVersion, c.PendingKeyVersion));
  }
  if (memberBehind) {
    return Fail(
        Errorf("channel #%s requires a fresh invite before sending (local member generation %d, "
               "pending %d)",
               c.Name, c.MemberVersion, c.PendingMemberVersion));
  }
  return {};
}

Result<Channel> Service::Create(const Context& ctx, std::string_view name,
                                std::string_view password,
                                const identity::LocalIdentity& local) const {
  // A bad name is refused here, before the password is hashed or the store is touched.
  auto normalized = normalizeChannelName(name);
  if (!normalized) return Fail(normalized.error());
  // The verifier costs a full Argon2id run; it is made before the store is taken so that other
  // callers do not wait for it.
  std::optional<std::pair<std::string, std::string>> verifier;
  // Trimming only decides whether there is a password at all. The verifier is made from the text
  // as given, so " \t " makes an open channel while " pw " keeps its blanks.
  if (!TrimSpace(password).empty()) {
    auto v = passwordVerifier(password);
    if (!v) return Fail(v.error());
    verifier = std::move(*v);
  }
  return withTx(ctx, [&](const Service& s) -> Result<Channel> {
    // Lookup matches a stored id as well as a name, which is why the error prints the name of the
    // channel found and not the one asked for. Looking again inside the transaction ties the
    // answer to the save below.
    auto existing = s.Lookup(ctx, *normalized);
    if (!existing) return Fail(existing.error());
    if (existing->has_value()) {
      return Fail(Errorf("channel #%s already exists", (*existing)->Name));
    }
    // One reading of the clock serves the channel, the owner's member row and the note, so their
    // times are equal.
    const Time now = s.clock().Now();
    channelMetadata m;
    m.Version = 1;
    m.CreatedBy = local.Fingerprint;
    m.Role = std::string(kRoleOwner);
    m.Joined = true;
    m.JoinedAt = now.FormatRFC3339Nano();
    m.KeySeed = freshKeySeed();
    m.KeyFingerprint = randomKeyFingerprint();
    // Both generations start at 1, while the two "from" versions stay 0. Rekey reads that 0 as no
    // earlier transition to continue from.
    m.KeyVersion = 1;
    m.MemberVersion = 1;
    m.LastTransitionKind = std::string(protocol::kTransitionBootstrap);
    Channel c;
    if (verifier) {
      m.PasswordProtected = true;
      m.PasswordSalt = verifier->first;
      m.PasswordVerifier = verifier->second;
      c.PasswordHint = "password required";
    }
    c.ID = randomHex(16);
    c.Name = *normalized;
    c.PasswordProtected = m.PasswordProtected;
    c.CreatedBy = m.CreatedBy;
    c.Role = m.Role;
    c.Joined = true;
    c.CreatedAt = now;
    c.JoinedAt = now;
    c.KeyFingerprint = m.KeyFingerprint;
    c.KeyVersion = m.KeyVersion;
    c.MemberVersion = m.MemberVersion;

    Member owner;
    owner.ChannelID = c.ID;
    owner.Fingerprint = local.Fingerprint;
    owner.Nickname = local.DisplayName;
    owner.Role = std::string(kRoleOwner);
    owner.IdentityPublicKey = local.IdentityPublicKey;
    owner.DevicePublicKey = local.Device.PublicKey;
    owner.CreatedAt = now;
    owner.UpdatedAt = now;
    // The owner has to be stored before the hash is computed, since computeMemberHash gets only
    // the channel id and not the member. An identity key that does not match the fingerprint is
    // also refused at this step.
    if (auto r = upsertMember(s, ctx, c.ID, owner); !r) return Fail(r.error());
    auto hash = computeMemberHash(s, ctx, c.ID);
    if (!hash) return Fail(hash.error());
    // The same hash goes to both records; otherwise the returned channel would differ from what a
    // later lookup gives.
    c.MemberHash = *hash;
    m.MemberHash = *hash;

    applyChannelTransitionMetadata(c, m);
    if (auto r = s.save(ctx, c, m); !r) return Fail(r.error());
    auto note =
        s.insertMessage(ctx, systemNote(c, local, now, Sprintf("created channel #%s", c.Name)));
    if (!note) return Fail(note.error());
    return c;
  });
}

Result<Channel> Service::Join(const Context& ctx, std::string_view ref, std::string_view password,
                              const identity::LocalIdentity& local) const {
  // The password check costs a full Argon2id run; it is made on a first read, before the
  // transaction takes the store, so that other callers do not wait for it. The transaction uses
  // its answer while the stored salt and verifier are still the ones checked, and checks again
  // only when they changed in between. A first read that fails decides nothing: the transaction
  // meets the same failure and reports it.
  struct passwordCheck {
    // Salt and verifier are kept beside the answer to tell later which stored password it was for.
    std::string salt;
    std::string verifier;
    bool ok = false;
  };
  std::optional<passwordCheck> checked;
  if (!TrimSpace(password).empty()) {
    if (auto first = lookupWithMetadata(ctx, ref); first && first->first.PasswordProtected) {
      const channelMetadata& m = first->second;
      checked = passwordCheck{m.PasswordSalt, m.PasswordVerifier,
                              verifyPassword(password, m.PasswordSalt, m.PasswordVerifier)};
    }
  }
  return withTx(ctx, [&](const Service& s) -> Result<Channel> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    auto& [c, m] = *found;
    // Checked before the joined test, so a joined channel still refuses a wrong password.
    if (c.PasswordProtected) {
      // A blank password is refused without a hash run, even if the channel's own password starts
      // or ends with blanks.
      if (TrimSpace(password).empty()) {
        return Fail(Errorf("channel #%s requires a password", c.Name));
      }
      const bool ok =
          checked && checked->salt == m.PasswordSalt && checked->verifier == m.PasswordVerifier
              ? checked->ok
              : verifyPassword(password, m.PasswordSalt, m.PasswordVerifier);
      if (!ok) {
        return Fail(Errorf("invalid password for channel #%s", c.Name));
      }
    }
    // A repeated join returns before any write, so the first JoinedAt stays and no second note
    // appears. The explicit move is needed because c is a structured binding into found, which a
    // plain return would copy.
    if (c.Joined) return std::move(c);
    const Time now = s.clock().Now();
    c.Joined = true;
    c.JoinedAt = now;
    m.Joined = true;
    m.JoinedAt = now.FormatRFC3339Nano();
    // Only an empty role is filled in, so an owner who left and joins again is still the owner.
    if (c.Role.empty()) c.Role = std::string(kRoleMember);
    if (m.Role.empty()) m.Role = std::string(kRoleMember);
    if (auto r = s.save(ctx, c, m); !r) return Fail(r.error());
    auto note =
        s.insertMessage(ctx, systemNote(c, local, now, Sprintf("joined channel #%s", c.Name)));
    if (!note) return Fail(note.error());
    return std::move(c);
  });
}

Result<Channel> Service::Part(const Context& ctx, std::string_view ref,
                              const identity::LocalIdentity& local) const {
  return withTx(ctx, [&](const Service& s) -> Result<Channel> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    auto& [c, m] = *found;
    // Leaving a channel that is not joined succeeds without a write or a note.
    if (!c.Joined) return std::move(c);
    const Time now = s.clock().Now();
    c.Joined = false;
    // The zero Time on the channel and the empty text in the metadata both stand for "not joined"
    // and have to be cleared together.
    c.JoinedAt = Time();
    m.Joined = false;
    m.JoinedAt.clear();
    // An owner that leaves stays the owner; only a missing role is filled in.
    if (c.Role.empty()) c.Role = std::string(kRoleMember);
    if (m.Role.empty()) m.Role = std::string(kRoleMember);
    if (auto r = s.save(ctx, c, m); !r) return Fail(r.error());
    auto note =
        s.insertMessage(ctx, systemNote(c, local, now, Sprintf("left channel #%s", c.Name)));
    if (!note) return Fail(note.error());
    return std::move(c);
  });
}

// Stores a message under the local identity and returns it as stored, together with its channel.
// The text is kept exactly as given, and an empty one is accepted.
Result<std::pair<Message, Channel>> Service::SendMessage(
    const Context& ctx, std::string_view ref, std::string_view text,
    const identity::LocalIdentity& local) const {
  return withTx(ctx, [&](const Service& s) -> Result<std::pair<Message, Channel>> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    Channel& c = found->first;
    if (!c.Joined) return Fail(Errorf("channel #%s is not joined", c.Name));
    if (auto r = validateChannelReadyForOutbound(c); !r) return Fail(r.error());
    Message m;
    m.MessageID = randomHex(16);
    m.ChannelID = c.ID;
    m.Kind = std::string(kMessageKindMessage);
    m.SenderFingerprint = local.Fingerprint;
    m.SenderLabel = local.DisplayName;
    m.BodyPlaintext = std::string(text);
    m.CreatedAt = s.clock().Now();
    // m is moved from here, so the result has to be taken from the message that insertMessage
    // returns.
    auto stored = s.insertMessage(ctx, std::move(m));
    if (!stored) return Fail(stored.error());
    return std::pair{std::move(*stored), std::move(c)};
  });
}

// Replaces the shared key and raises the key generation by one, for the channel's owner only. Both
// the role and the creator's fingerprint must match.
Result<Channel> Service::Rekey(const Context& ctx, std::string_view ref,
                               const identity::LocalIdentity& local) const {
  return withTx(ctx, [&](const Service& s) -> Result<Channel> {
    auto found = s.lookupWithMetadata(ctx, ref);
    if (!found) return Fail(found.error());
    auto& [c, m] = *found;
    // The owner's fingerprint is compared as stored: a channel made elsewhere under another
    // spelling is not ours to rekey.
    if (c.Role != kRoleOwner || c.CreatedBy != local.Fingerprint) {
      return Fail(Errorf("channel #%s only allows rekey by the owner", c.Name));
    }
    // Adding one to the largest int64_t would be undefined behaviour, so this is refused before a
    // field changes.
    if (m.KeyVersion == std::numeric_limits<int64_t>::max()) {
      return Fail(Errorf("channel #%s key generation %d cannot be raised", c.Name, m.KeyVersion));
    }
    m.KeySeed = freshKeySeed();
    m.KeyFingerprint = randomKeyFingerprint();
    // Keeps the oldest generation of an unbroken run of rekeys, and must be worked out before
    // KeyVersion is raised. From version 1 with "from" 0 it gives 1; the next rekey finds 1 < 2
    // and keeps 1 while the version goes to 3.
    const int64_t keyFrom =
        m.LastTransitionKeyFromVersion != 0 && m.LastTransitionKeyFromVersion < m.KeyVersion
            ? m.LastTransitionKeyFromVersion
            : m.KeyVersion;
    // A membership change still in flight absorbs the rekey; otherwise the rekey is the
    // channel's new transition.
    const bool memberChangeInFlight = m.LastTransitionMemberFromVersion >= 1 &&
                                      m.LastTransitionMemberFromVersion < m.MemberVersion;
    if (!memberChangeInFlight) {
      m.LastTransitionKind = std::string(protocol::kTransitionRekey);
      m.LastTransitionFingerprint.clear();
      // Setting this equal to MemberVersion marks that no membership change is open. With both at
      // 1, the next rekey finds 1 < 1 false and is again a transition of its own.
      m.LastTransitionMemberFromVersion = m.MemberVersion;
    }
    m.LastTransitionKeyFromVersion = keyFrom;
    m.KeyVersion += 1;
    // The channel gets the new fingerprint and generation; the seed itself is set on the metadata
    // alone.
    c.KeyFingerprint = m.KeyFingerprint;
    c.KeyVersion = m.KeyVersion;
    applyChannelTransitionMetadata(c, m);
    const Time now = s.clock().Now();
    if (auto r = s.save(ctx, c, m); !r) return Fail(r.error());
    auto note = s.insertMessage(
        ctx, systemNote(c, local, now, Sprintf("rotated shared channel key for #%s", c.Name)));
    if (!note) return Fail(note.error());
    return std::move(c);
  });
}

}  // namespace norvex::channels
