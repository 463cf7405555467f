/*
 * Takes a channel message from a contact through to the local store. An envelope is opened with
 * the contact's stored keys and its JSON record goes to receiveTransportMessage, which compares it
 * with the local channel, the roster and the key seed before the body is opened. The checks run
 * from generations to membership to signature to recipients, and the first failure ends the
 * receipt. On the owner, the write transaction also updates the sender's seen state and gathers
 * the members to relay to. A record that is ahead of the local generations is refused as well, but
 * when the owner delivered it, the newer generation is first saved as pending along with a system
 * note.
 */
#include "norvex/channels/exchange/inbound.h"

#include <algorithm>
#include <set>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/body_sealing.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/members.h"
#include "norvex/channels/transition.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/identity/identity.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::exchange {

namespace {

using protocol::ChannelTransportMessage;

// The row is read by channels::scanMessage, so the column list and its order must stay in step
// with that function. The channel is not part of the condition: a message id counts as taken
// whichever channel holds it.
constexpr std::string_view kLookupMessageByID =
    "SELECT m.id, i.message_id, m.channel_id, m.kind, m.sender_fingerprint, m.sender_label, "
    "m.body_plaintext, m.created_at FROM channel_message_index i "
    "JOIN channel_messages m ON m.id = i.channel_message_row_id WHERE i.message_id = ?";

// A field holding nothing but spaces counts as missing, so a blank signature or proof cannot
// satisfy a check that requires one.
bool trimmedEmpty(std::string_view s) { return TrimSpace(s).empty(); }

// True as soon as either side shows a sign of generations, so a record cannot escape the stricter
// rules by leaving its own versions at zero. With withKeys false the key versions are ignored: a
// channel with KeyVersion 2, MemberVersion 0 and no member hash on either side is versioned with
// true and not versioned with false.
bool versioned(const channels::Channel& c, const ChannelTransportMessage& m, bool withKeys) {
  return (withKeys && (c.KeyVersion > 0 || m.ChannelKeyVersion > 0)) || c.MemberVersion > 0 ||
         m.ChannelMemberVersion > 0 || !c.MemberHash.empty() || !trimmedEmpty(m.ChannelMemberHash);
}

// The pending update is written only on a member, for a record the owner delivered: an owner
// never legitimately sees a newer generation than its own, and nobody else may announce one.
// True when it was noted.
Result<bool> maybeNotePending(const channels::Service& s, const Context& ctx,
                              const identity::LocalIdentity& local,
                              const channels::Channel& channel, const ChannelTransportMessage& m,
                              const records::Contact& from) {
  // False is not an error here. The caller still refuses the record, only without the ahead mark.
  if (localOwnsChannel(local, channel) || from.Fingerprint != channel.CreatedBy) return false;
  if (auto r = notePendingInviteUpdate(s, ctx, channel, m, from); !r) return Fail(r.error());
  return true;
}

// A generation mismatch, its text unchanged, marked ahead (noted as pending) or behind.
Error generationMismatch(std::string text, bool pendingNoted, bool behind) {
  // A record that is ahead but was not noted gets neither mark, because a caller could not count
  // on a fresh invite from the owner. The two flags are not both true: checkGenerations notes
  // pending only when the incoming number is the larger one.
  if (pendingNoted) return WrapError(std::move(text), {ErrTransportAheadOfLocal});
  if (behind) return WrapError(std::move(text), {ErrTransportBehindLocal});
  return NewError(std::move(text));
}

// Compares the key generation first and the member generation second, and stops at the first
// mismatch. With local key 3 and member 5, a record from the owner with key 4 and member 6 is
// refused for its key, yet notePendingInviteUpdate reads both numbers and notes both.
Result<void> checkGenerations(const channels::Service& s, const Context& ctx,
                              const identity::LocalIdentity& local,
                              const channels::Channel& channel, const ChannelTransportMessage& m,
                              const records::Contact& from) {
  const int64_t localKey = channel.KeyVersion, key = m.ChannelKeyVersion;
  // Zero stands for no version. A channel that has a version insists on one in the record, while a
  // channel at zero lets this comparison pass whatever the record says.
  if (localKey > 0 && key == 0) return Fail(NewError("channel transport key version is required"));
  if (localKey > 0 && key > 0 && key != localKey) {
    bool pending = false;
    if (key > localKey) {
      // A higher number with the same key hint contradicts itself, since a new generation must
      // come with a new key. It is refused before maybeNotePending, so such a record leaves no
      // pending mark.
      const std::string_view hint = TrimSpace(m.ChannelKeyHint);
      if (!hint.empty() && !channel.KeyFingerprint.empty() && hint == channel.KeyFingerprint) {
        return Fail(
            Errorf("channel transport key version %d advanced without a key change from local "
                   "generation %d",
                   key, localKey));
      }
      auto noted = maybeNotePending(s, ctx, local, channel, m, from);
      if (!noted) return Fail(noted.error());
      pending = *noted;
    }
    // With local generation 3, an incoming 2 is marked behind, an incoming 4 delivered by the
    // owner is marked ahead, and an incoming 4 delivered by another contact gets the plain error.
    return Fail(generationMismatch(
        Sprintf("channel transport key version mismatch local=%d incoming=%d; accept a fresh "
                "channel invite",
                localKey, key),
        pending, key < localKey));
  }

  const int64_t localMember = channel.MemberVersion, member = m.ChannelMemberVersion;
  const std::string_view hash = TrimSpace(m.ChannelMemberHash);
  if (localMember > 0 && member == 0) {
    return Fail(NewError("channel transport member version is required"));
  }
  if (!channel.MemberHash.empty() && hash.empty()) {
    return Fail(NewError("channel transport member hash is required"));
  }
  // The same rule as for the key, with the trimmed member hash in the place of the hint: a higher
  // member version must bring a different roster hash.
  if (localMember > 0 && member > 0 && member != localMember) {
    bool pending = false;
    if (member > localMember) {
      if (!hash.empty() && !channel.MemberHash.empty() && hash == channel.MemberHash) {
        return Fail(Errorf(
            "channel transport member version %d advanced without a roster change from local "
            "generation %d",
            member, localMember));
      }
      auto noted = maybeNotePending(s, ctx, local, channel, m, from);
      if (!noted) return Fail(noted.error());
      pending = *noted;
    }
    return Fail(generationMismatch(
        Sprintf("channel transport member version mismatch local=%d incoming=%d; accept a fresh "
                "channel invite",
                localMember, member),
        pending, member < localMember));
  }
  // Reached only when the member versions are equal or one of them is zero, so a differing hash
  // here means two rosters under the same generation, or under none, and not simply an older or
  // newer one.
  if (!m.ChannelMemberHash.empty() && !channel.MemberHash.empty() && hash != channel.MemberHash) {
    return Fail(NewError("channel transport member hash mismatch; accept a fresh channel invite"));
  }
  return {};
}

// Two empty keys do not match. Without the first test, a roster row with no key would agree with a
// contact that has none.
bool sameKey(const Bytes& a, const Bytes& b) { return !a.empty() && a == b; }

}  // namespace

// The contact found here is the one that delivered the envelope, which need not be the author of
// the message: on a member's side the owner relays what others wrote. Both identities are checked
// against the roster in receiveTransportMessage.
Result<ReceivedTransport> ReceiveEnvelope(const channels::Service& s,
                                          const contacts::Service& contacts, const Context& ctx,
                                          const identity::LocalIdentity& local,
                                          const protocol::DirectMessageEnvelope& envelope) {
  if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported channel transport version %d", envelope.Version));
  }
  if (envelope.Type != protocol::kEnvelopeTypeChannelTransport) {
    return Fail(Errorf("unexpected channel transport type %q", envelope.Type));
  }
  // A failed lookup ends the receipt before anything is decrypted.
  auto from = contacts.Lookup(ctx, envelope.SenderFingerprint);
  if (!from) return Fail(from.error());
  // The keys are those stored with the contact, so the envelope opens only if it was made with the
  // keys this profile already holds for that fingerprint.
  auto plaintext = crypto::OpenFromSenderKeys(local, from->Fingerprint, from->IdentityPublicKey,
                                              from->DevicePublicKey, envelope);
  if (!plaintext) return Fail(plaintext.error());
  ChannelTransportMessage m;
  if (auto r = DecodeJSON(AsText(*plaintext), m); !r) {
    return Fail(Errorf("decode channel transport payload: %w", r.error()));
  }
  return receiveTransportMessage(s, ctx, local, *from, m);
}

// The order of the checks decides which error the caller sees and whether a pending update is
// noted, so moving one changes behaviour. The search for a stored copy comes after all of them: a
// resent message has to pass the same checks again before it is answered as a duplicate.
Result<ReceivedTransport> receiveTransportMessage(const channels::Service& s, const Context& ctx,
                                                  const identity::LocalIdentity& local,
                                                  const records::Contact& from,
                                                  const ChannelTransportMessage& m) {
  if (m.Version != protocol::kChannelTransportVersion) {
    return Fail(Errorf("unsupported channel transport payload version %d", m.Version));
  }
  if (m.Kind != protocol::kChannelTransportKind) {
    return Fail(Errorf("unsupported channel transport kind %q", m.Kind));
  }
  auto found = s.lookupWithMetadata(ctx, m.ChannelID);
  if (!found) return Fail(found.error());
  const channels::Channel& channel = found->first;
  const channels::channelMetadata& metadata = found->second;
  // The name is optional in the record. When present it is normalized first, so spelling
  // differences that normalization removes do not cause a refusal.
  if (!m.ChannelName.empty() && channels::normalizeChannelRef(m.ChannelName) != channel.Name) {
    return Fail(NewError("channel transport name mismatch"));
  }
  // Must come before the key hint is compared. A record of a newer generation carries a new hint,
  // and would otherwise be refused as a hint mismatch without being noted as pending.
  if (auto r = checkGenerations(s, ctx, local, channel, m, from); !r) return Fail(r.error());
  if (!m.ChannelKeyHint.empty() && !channel.KeyFingerprint.empty() &&
      m.ChannelKeyHint != channel.KeyFingerprint) {
    return Fail(NewError("channel transport key hint mismatch"));
  }
  // Unlike the name and the hint, the owner may not be left out.
  if (m.OwnerFingerprint.empty() || m.OwnerFingerprint != channel.CreatedBy) {
    return Fail(NewError("channel transport owner mismatch"));
  }
  if (auto r = validateTransportTransition(channel, m); !r) return Fail(r.error());
  // Duplicates are recognised by this id alone, so a record without one could not be stored just
  // once.
  if (m.MessageID.empty()) return Fail(NewError("channel transport message id is required"));
  if (auto r = validateTransportBodyEncoding(channel, m); !r) return Fail(r.error());
  // The signature and the membership proof need only be present at this point. Their values are
  // checked further down, when the sender's roster row has been read.
  if (auto r = validateTransportSignatureRequirement(channel, m); !r) return Fail(r.error());
  if (auto r = validateTransportMembershipProofRequirement(channel, m); !r) {
    return Fail(r.error());
  }
  // Two roster rows are needed: this one for the author named in the record, and the one called
  // hop for the contact that delivered it. On the owner both are the same member; elsewhere the
  // hop is the owner.
  auto sender = payloadSenderMember(s, ctx, m.SenderFingerprint, channel);
  if (!sender) return Fail(sender.error());
  if (auto r = validateTransportHopSender(local, channel, from, m); !r) return Fail(r.error());
  auto hop = payloadSenderMember(s, ctx, from.Fingerprint, channel);
  if (!hop) return Fail(hop.error());
  // The envelope was opened with the contact's keys, and those may differ from the ones in the
  // channel roster. Both the identity key and the device key must agree, or a contact could speak
  // for a member whose roster keys are different.
  if (!sameKey(hop->IdentityPublicKey, from.IdentityPublicKey)) {
    return Fail(NewError("channel transport sender identity key does not match current roster"));
  }
  if (!sameKey(hop->DevicePublicKey, from.DevicePublicKey)) {
    return Fail(NewError("channel transport sender device key does not match current roster"));
  }
  // The label is derived from the author's roster row, so a sender cannot appear in the channel
  // under a name of its own choosing.
  if (TrimSpace(m.SenderLabel) != channels::canonicalTransportSenderLabel(*sender)) {
    return Fail(NewError("channel transport sender label mismatch"));
  }
  // Checked against the author's row and not the hop's, so a message relayed by the owner is still
  // tied to the member who wrote it.
  if (auto r = verifyTransportPayloadSignature(*sender, m); !r) return Fail(r.error());
  if (auto r = validateTransportMembershipProof(
          std::string_view(metadata.KeySeed.data(), metadata.KeySeed.size()), m);
      !r) {
    return Fail(r.error());
  }
  // Compares the key boxes with the local roster, which makes sense only because checkGenerations
  // has already refused records from a different member generation.
  if (auto r = validateTransportRecipientSet(s, ctx, channel, m); !r) return Fail(r.error());
  // The body is opened last, when signature, proof and recipients have been accepted.
  auto body = decryptTransportBody(local, *sender, m);
  if (!body) return Fail(body.error());

  // The channel and the record are copied into the result. The message and the relay list are
  // filled in below.
  ReceivedTransport out{channel, {}, m, {}, false};
  // Answers with the stored copy instead of the one just received. It moves the result out, so
  // each call has to be returned at once. A row deleted between the two reads gives the vanished
  // error.
  auto duplicate = [&]() -> Result<ReceivedTransport> {
    auto stored = lookupMessageByID(s, ctx, m.MessageID);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(Errorf("channel message %s vanished", m.MessageID));
    out.Message = std::move(**stored);
    out.Duplicate = true;
    return std::move(out);
  };
  auto existing = lookupMessageByID(s, ctx, m.MessageID);
  if (!existing) return Fail(existing.error());
  // Leaves before the transaction, so a duplicate neither updates the sender's seen state nor
  // produces a relay list.
  if (*existing) return duplicate();

  // The sender's timestamp is passed together with the local time, and the one result serves both
  // the message and the seen state.
  const Time createdAt = protocol::ClampedUnixOrNow(m.CreatedAtUnix, s.clock().Now());
  channels::Message message;
  message.MessageID = m.MessageID;
  message.ChannelID = channel.ID;
  message.Kind = "message";
  message.SenderFingerprint = m.SenderFingerprint;
  message.SenderLabel = m.SenderLabel;
  message.BodyPlaintext = std::move(*body);
  message.CreatedAt = createdAt;

  // The rule of validateTransportHopSender, held once more right before the write: the owner takes
  // a message from its author only, everyone else from the owner only.
  const bool owner = localOwnsChannel(local, channel);
  if (owner) {
    if (from.Fingerprint != m.SenderFingerprint) {
      return Fail(NewError("channel transport sender mismatch"));
    }
  } else if (from.Fingerprint != channel.CreatedBy) {
    return Fail(Errorf("channel transport may only be accepted from owner %s", channel.CreatedBy));
  }
  // On the owner the sender's seen state, the message and the members to relay it to stand or
  // fall together: a message stored without its relay list would be answered as a duplicate
  // when resent, and the other members would never get it.
  auto stored = s.db().InTx(ctx, [&](sqlite::Conn db) -> Result<void> {
    // All writes below go through this service. A call on the outer one would not belong to the
    // transaction.
    const channels::Service tx = s.over(db);
    if (owner) {
      auto seen = tx.noteMemberSeenStateDetailed(
          ctx, channel.ID, from.Fingerprint, m.ChannelKeyVersion, m.ChannelMemberVersion,
          m.ChannelMemberHash, m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
          m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion, createdAt, true);
      if (!seen) return Fail(seen.error());
    }
    // The message is moved away here, so after a failed insert it can no longer be used. That is
    // why the duplicate path reads the stored row again.
    auto inserted = tx.insertMessage(ctx, std::move(message));
    if (!inserted) return Fail(inserted.error());
    out.Message = std::move(*inserted);
    if (owner) {
      // Leaves out the local profile and the author. In a channel of the owner and three members,
      // a message from one of them is relayed to two.
      auto recipients =
          channels::listMemberContacts(tx, ctx, channel.ID, {local.Fingerprint, from.Fingerprint});
      if (!recipients) return Fail(recipients.error());
      out.RebroadcastRecipients = std::move(*recipients);
    }
    return {};
  });
  if (!stored) {
    // Another copy of the same message was stored between the check above and this write.
    if (IsError(stored.error(), channels::ErrDuplicateMessage)) return duplicate();
    return Fail(stored.error());
  }
  return out;
}

// Keeps a missing row apart from a failed query, since receiveTransportMessage stores the message
// in the first case and must stop in the second.
Result<std::optional<channels::Message>> lookupMessageByID(const channels::Service& s,
                                                           const Context& ctx,
                                                           std::string_view messageID) {
  auto row = s.db().QueryRow(ctx, kLookupMessageByID, TrimSpace(messageID));
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<channels::Message>();
    return Fail(Errorf("lookup channel message by id: %w", row.error()));
  }
  auto m = channels::scanMessage(*row);
  if (!m) return Fail(Errorf("lookup channel message by id: %w", m.error()));
  return std::optional<channels::Message>(std::move(*m));
}

// Uses a transaction of its own, which is complete before checkGenerations returns its error. The
// pending mark therefore remains although the receipt that led to it fails.
Result<void> notePendingInviteUpdate(const channels::Service& s, const Context& ctx,
                                     const channels::Channel& channel,
                                     const ChannelTransportMessage& m,
                                     const records::Contact& from) {
  return s.db().InTx(ctx, [&](sqlite::Conn db) -> Result<void> {
    const channels::Service tx = s.over(db);
    // Read again: an invite accepted since the checks may have raised the channel already.
    auto current = tx.lookupExistingInviteTarget(ctx, channel.ID);
    if (!current) return Fail(current.error());
    if (!*current) return Fail(Errorf("unknown channel %s", channel.ID));
    channels::Channel c = (*current)->first;
    channels::channelMetadata md = std::move((*current)->second);
    // Compared with the metadata just read, not with the channel that was passed in. If the checks
    // saw generation 4, the record says 5 and an invite has raised the channel to 5 since, neither
    // side is newer and nothing is written.
    const bool keyNewer = m.ChannelKeyVersion > 0 && m.ChannelKeyVersion > md.KeyVersion;
    const bool memberNewer =
        m.ChannelMemberVersion > 0 && m.ChannelMemberVersion > md.MemberVersion;
    if (!keyNewer && !memberNewer) return {};
    const std::string hash(TrimSpace(m.ChannelMemberHash));
    bool keyChanged = false, memberChanged = false;
    if (keyNewer) {
      // News means a different version, a different hint or no detection time yet. Several records
      // of the same new generation therefore give one system note, not one each.
      keyChanged =
          !(md.PendingKeyVersion == m.ChannelKeyVersion && md.PendingKeyHint == m.ChannelKeyHint &&
            !trimmedEmpty(md.PendingKeyDetectedAt));
      md.PendingKeyVersion = m.ChannelKeyVersion;
      md.PendingKeyHint = m.ChannelKeyHint;
    }
    if (memberNewer) {
      memberChanged = !(md.PendingMemberVersion == m.ChannelMemberVersion &&
                        md.PendingMemberHash == hash && !trimmedEmpty(md.PendingMemberDetectedAt));
      md.PendingMemberVersion = m.ChannelMemberVersion;
      md.PendingMemberHash = hash;
    }
    if (!keyChanged && !memberChanged) return {};
    const Time now = tx.clock().Now();
    // Only the side that changed gets a new time, so the other keeps the moment at which it was
    // first seen.
    if (keyChanged) md.PendingKeyDetectedAt = now.FormatRFC3339Nano();
    if (memberChanged) md.PendingMemberDetectedAt = now.FormatRFC3339Nano();
    if (auto r = tx.save(ctx, c, md); !r) return r;

    const std::string who = trimmedEmpty(from.Nickname) ? from.Fingerprint : from.Nickname;
    std::string text;
    // The wording follows what is newer, not what has changed. If the member update was already
    // pending and only the key is news, the note still names both, because the fresh invite has to
    // cover both.
    if (keyNewer && memberNewer) {
      text = Sprintf(
          "channel key and member roster update required for #%s: local key generation %d, "
          "incoming %d; local member generation %d, incoming %d from %s; accept a fresh channel "
          "invite",
          c.Name, md.KeyVersion, m.ChannelKeyVersion, md.MemberVersion, m.ChannelMemberVersion,
          who);
    } else if (keyNewer) {
      text = Sprintf(
          "channel key update required for #%s: local generation %d, incoming %d from %s; "
          "accept a fresh channel invite",
          c.Name, md.KeyVersion, m.ChannelKeyVersion, who);
    } else {
      text = Sprintf(
          "channel member roster update required for #%s: local generation %d, incoming %d from "
          "%s; accept a fresh channel invite",
          c.Name, md.MemberVersion, m.ChannelMemberVersion, who);
    }
    // Inserted in the same transaction as the metadata, so a pending mark is not saved without the
    // note that tells the user about it.
    channels::Message note;
    note.ChannelID = c.ID;
    note.Kind = "system";
    note.SenderFingerprint = from.Fingerprint;
    note.SenderLabel = "system";
    note.BodyPlaintext = std::move(text);
    note.CreatedAt = now;
    if (auto r = tx.insertMessage(ctx, std::move(note)); !r) return Fail(r.error());
    return {};
  });
}

// First the record's transition has to agree with the record's own versions; only then is it
// compared with the one the channel last accepted. A channel without a transition accepts records
// with or without one.
Result<void> validateTransportTransition(const channels::Channel& channel,
                                         const ChannelTransportMessage& m) {
  if (auto r = channels::ValidateTransitionForState(
          m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
          m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion,
          m.ChannelKeyVersion, m.ChannelMemberVersion);
      !r) {
    return Fail(Errorf("channel transport signed transition metadata is invalid: %w", r.error()));
  }
  const bool channelHas = channels::HasChannelTransition(
      channel.LastTransitionKind, channel.LastTransitionFingerprint,
      channel.LastTransitionKeyFromVersion, channel.LastTransitionMemberFromVersion);
  const bool messageHas = channels::HasChannelTransition(
      m.ChannelTransitionKind, m.ChannelTransitionFingerprint, m.ChannelTransitionKeyFromVersion,
      m.ChannelTransitionMemberFromVersion);
  if (channelHas && !messageHas) {
    return Fail(Errorf(
        "channel transport is missing signed transition metadata for transition-aware channel #%s",
        channel.Name));
  }
  // Transitions are compared only when both sides stand at the same generations. checkGenerations
  // lets a zero on one side pass, so the versions can still differ here, and then a different
  // transition is no contradiction.
  if (m.ChannelKeyVersion == channel.KeyVersion &&
      m.ChannelMemberVersion == channel.MemberVersion &&
      (channel.MemberHash.empty() || TrimSpace(m.ChannelMemberHash) == channel.MemberHash) &&
      channelHas &&
      !channels::TransitionMatchesChannel(m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
                                          m.ChannelTransitionKeyFromVersion,
                                          m.ChannelTransitionMemberFromVersion, channel)) {
    return Fail(
        NewError("channel transport signed transition metadata conflicts with current accepted "
                 "transition"));
  }
  return {};
}

// Plaintext alone passes only where neither side has any versions. Ciphertext and plaintext
// together are refused in any channel, as there would be no telling which one to show.
Result<void> validateTransportBodyEncoding(const channels::Channel& channel,
                                           const ChannelTransportMessage& m) {
  const bool ciphertext = !trimmedEmpty(m.BodyCiphertext);
  const bool plaintext = !trimmedEmpty(m.BodyPlaintext);
  const bool nonce = !trimmedEmpty(m.BodyNonce);
  if (!ciphertext && plaintext && versioned(channel, m, true)) {
    return Fail(NewError("channel transport plaintext body fallback is not allowed"));
  }
  if (ciphertext && plaintext)
    return Fail(NewError("channel transport body encoding is ambiguous"));
  // Key versions are left out of this test. A channel with only a key generation may send
  // ciphertext without boxes; once a member version or member hash is involved, each recipient
  // needs a box.
  if (ciphertext && m.BodyKeyBoxes.empty() && versioned(channel, m, false)) {
    return Fail(NewError("channel transport recipient boxes are required"));
  }
  if (m.BodyKeyBoxes.empty()) return {};
  // The boxes open nothing without the shared ciphertext and its nonce, so a record with boxes
  // must bring both.
  if (!ciphertext || !nonce)
    return Fail(NewError("channel transport encrypted body is incomplete"));
  // Every box is decoded, not just the local one, so a single malformed box refuses the record for
  // all. The nonce must decode to exactly 24 bytes and the ciphertext to at least one.
  for (const protocol::ChannelTransportKeyBox& box : m.BodyKeyBoxes) {
    bool ok = !trimmedEmpty(box.Nonce) && !trimmedEmpty(box.Ciphertext);
    if (ok) {
      Result<Bytes> n = Base64URLDecode(box.Nonce);
      Result<Bytes> c = Base64URLDecode(box.Ciphertext);
      ok = n && n->size() == 24 && c && !c->empty();
    }
    if (!ok) return Fail(NewError("channel transport recipient box is malformed"));
  }
  return {};
}

// Looks only at presence, and applies when either the channel or the record has versions. The
// signature itself is verified later by verifyTransportPayloadSignature.
Result<void> validateTransportSignatureRequirement(const channels::Channel& channel,
                                                   const ChannelTransportMessage& m) {
  if (versioned(channel, m, true) && trimmedEmpty(m.SenderSignature)) {
    return Fail(NewError("channel transport sender signature is required"));
  }
  return {};
}

// The same condition as for the signature. The proof's value is checked later against the
// channel's key seed.
Result<void> validateTransportMembershipProofRequirement(const channels::Channel& channel,
                                                         const ChannelTransportMessage& m) {
  if (versioned(channel, m, true) && trimmedEmpty(m.ChannelMembershipProof)) {
    return Fail(NewError("channel transport membership proof is required"));
  }
  return {};
}

// Messages travel from the author to the owner and from there to the others. The owner therefore
// expects the delivering contact to be the author, and everyone else expects it to be the owner,
// whoever wrote the message.
Result<void> validateTransportHopSender(const identity::LocalIdentity& local,
                                        const channels::Channel& channel,
                                        const records::Contact& from,
                                        const ChannelTransportMessage& m) {
  if (localOwnsChannel(local, channel)) {
    if (from.Fingerprint != m.SenderFingerprint) {
      return Fail(Errorf("channel transport hop sender mismatch expected logical sender %s got %s",
                         m.SenderFingerprint, from.Fingerprint));
    }
    return {};
  }
  if (from.Fingerprint != channel.CreatedBy) {
    return Fail(Errorf("channel transport hop sender mismatch expected owner %s got %s",
                       channel.CreatedBy, from.Fingerprint));
  }
  return {};
}

// The boxes must name exactly the roster without the sender, each once and in ascending byte
// order. With members aa, bb and cc and a message from bb, only the list aa, cc passes; cc, aa
// fails for its order and aa alone for the missing cc.
Result<void> validateTransportRecipientSet(const channels::Service& s, const Context& ctx,
                                           const channels::Channel& channel,
                                           const ChannelTransportMessage& m) {
  if (m.BodyKeyBoxes.empty()) return {};
  // Only the fingerprints: reading every member's row in full was two fifths of a receive in a
  // channel of fifty.
  auto members = channels::listMemberFingerprints(s, ctx, channel.ID);
  if (!members) return Fail(members.error());
  const std::string sender = identity::NormalizeFingerprint(m.SenderFingerprint);
  std::set<std::string> expected;
  for (const std::string& member : *members) {
    std::string f = identity::NormalizeFingerprint(member);
    // The sender gets no box, so one addressed to it counts as unexpected.
    if (!f.empty() && f != sender) expected.insert(std::move(f));
  }
  std::set<std::string> seen;
  std::vector<std::string> order;
  for (const protocol::ChannelTransportKeyBox& box : m.BodyKeyBoxes) {
    std::string f = identity::NormalizeFingerprint(box.RecipientFingerprint);
    if (f.empty()) return Fail(NewError("channel transport recipient fingerprint is required"));
    if (seen.contains(f)) {
      return Fail(Errorf("channel transport recipient set contains duplicate %s",
                         box.RecipientFingerprint));
    }
    if (!expected.contains(f)) {
      return Fail(Errorf("channel transport recipient set contains unexpected %s",
                         box.RecipientFingerprint));
    }
    seen.insert(f);
    order.push_back(std::move(f));
  }
  // Duplicates and strangers have been refused above, so a smaller count can only mean that an
  // expected recipient is missing.
  if (seen.size() < expected.size()) {
    // The first missing one in byte order, so the text is the same on every run.
    for (const std::string& f : expected) {
      if (!seen.contains(f))
        return Fail(Errorf("channel transport recipient set is missing %s", f));
    }
  }
  // Both sides now hold the same fingerprints. The set iterates in sorted order, so a difference
  // can only be the order of the boxes.
  if (!std::equal(order.begin(), order.end(), expected.begin(), expected.end())) {
    return Fail(NewError("channel transport recipient set order is non-canonical"));
  }
  return {};
}

}  // namespace norvex::exchange
