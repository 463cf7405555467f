/*
 * Turns a stored message into a transport record in a fixed order: check the channel and sender,
 * fill the header fields, encrypt the body, add the membership proof, then sign. The later steps
 * take the record as filled so far, so they cannot be reordered freely. Two recipient lists are
 * involved: the body is encrypted for every member but the sender, while the envelopes go only to
 * the next hops. SealTransportEnvelope then runs once for each hop on the finished record.
 */
#include "norvex/channels/exchange/outbound.h"

#include <algorithm>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/presence.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/identity/identity.h"

namespace norvex::exchange {

namespace {

// The one action payloadSenderMember asks about, both for the message's sender and for the owner
// as a member's next hop.
constexpr std::string_view kSendAction = "send";

}  // namespace

// Both conditions must hold; an owner role on a channel created by another fingerprint counts as a
// member's channel. PrepareTransportMessage relies on this both for the transition check and for
// choosing the hops.
bool localOwnsChannel(const identity::LocalIdentity& local, const channels::Channel& channel) {
  return channel.Role == channels::kRoleOwner && channel.CreatedBy == local.Fingerprint;
}

Result<channels::Member> payloadSenderMember(const channels::Service& s, const Context& ctx,
                                             std::string_view fingerprint,
                                             const channels::Channel& channel) {
  // The refusal of a fingerprint that may not send comes from this call and is passed on
  // unchanged, so callers need no permission check of their own.
  auto entry = s.requireProgressionAction(ctx, channel.ID, TrimSpace(fingerprint), kSendAction);
  if (!entry) return Fail(entry.error());
  return std::move(entry->first.Entry.Member);
}

Result<std::vector<transportRecipientKey>> transportBodyRecipients(
    const channels::Service& s, const Context& ctx, std::string_view channelID,
    std::string_view senderFingerprint) {
  auto members = channels::ListMembers(s, ctx, channelID);
  if (!members) return Fail(members.error());
  // Fingerprints are compared in normalized form, so a sender written in another letter case is
  // still left out of its own recipient list.
  const std::string sender = identity::NormalizeFingerprint(senderFingerprint);
  std::vector<transportRecipientKey> out;
  for (const channels::Member& m : members->second) {
    const std::string fingerprint = identity::NormalizeFingerprint(m.Fingerprint);
    if (fingerprint.empty() || fingerprint == sender) continue;
    // One member without a device key fails the whole send; skipping it would leave that member
    // without a key box, unnoticed by the sender.
    if (m.DevicePublicKey.empty()) {
      return Fail(Errorf("channel member %s is missing the device public key", m.Fingerprint));
    }
    out.push_back({m.Fingerprint, m.DevicePublicKey});
  }
  // The order does not depend on how the roster was listed. With sender "cc", members "BB", "aa"
  // and "Cc" give "aa", "BB"; a plain byte comparison would put "BB" first. The entries keep their
  // stored spelling.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return identity::NormalizeFingerprint(a.Fingerprint) <
           identity::NormalizeFingerprint(b.Fingerprint);
  });
  return out;
}

Result<PreparedTransport> PrepareTransportMessage(const channels::Service& s, const Context& ctx,
                                                  std::string_view ref,
                                                  const identity::LocalIdentity& local,
                                                  const channels::Message& stored,
                                                  const RandomSource& random) {
  auto found = s.lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  auto& [channel, metadata] = *found;
  if (!channel.Joined) return Fail(Errorf("channel #%s is not joined", channel.Name));
  // The lineage of a transition's target is the owner's to keep. A member's roster is the
  // owner's snapshot, synchronised by each invite without tombstones, so on a member every
  // removed target reads as missing and the member could never send after a removal.
  if (localOwnsChannel(local, channel)) {
    if (auto r = s.validateCurrentTransitionTargetState(ctx, channel); !r) return Fail(r.error());
  }
  if (auto r = channels::validateChannelReadyForOutbound(channel); !r) return Fail(r.error());
  const std::string_view messageID = TrimSpace(stored.MessageID);
  if (messageID.empty()) return Fail(NewError("channel message is missing a message id"));
  // The sender is looked up in the current roster, so a stored message whose sender may no longer
  // send is refused here. The label in the record also comes from this row, not from the stored
  // message.
  auto sender = payloadSenderMember(s, ctx, stored.SenderFingerprint, channel);
  if (!sender) return Fail(sender.error());

  // The header fields are filled before encryption because encryptTransportBody receives the
  // record too.
  ChannelTransportMessage m;
  m.Version = protocol::kChannelTransportVersion;
  m.Kind = std::string(protocol::kChannelTransportKind);
  m.MessageID = std::string(messageID);
  m.ChannelID = channel.ID;
  m.ChannelName = channel.Name;
  m.ChannelKeyHint = channel.KeyFingerprint;
  m.ChannelKeyVersion = channel.KeyVersion;
  m.ChannelMemberVersion = channel.MemberVersion;
  m.ChannelMemberHash = channel.MemberHash;
  m.ChannelTransitionKind = std::string(TrimSpace(channel.LastTransitionKind));
  m.ChannelTransitionFingerprint =
      identity::NormalizeFingerprint(channel.LastTransitionFingerprint);
  m.ChannelTransitionKeyFromVersion = channel.LastTransitionKeyFromVersion;
  m.ChannelTransitionMemberFromVersion = channel.LastTransitionMemberFromVersion;
  m.OwnerFingerprint = channel.CreatedBy;
  m.SenderFingerprint = stored.SenderFingerprint;
  m.SenderLabel = channels::canonicalTransportSenderLabel(*sender);
  m.CreatedAtUnix = stored.CreatedAt.Unix();

  auto recipients = transportBodyRecipients(s, ctx, channel.ID, stored.SenderFingerprint);
  if (!recipients) return Fail(recipients.error());
  auto body = encryptTransportBody(stored.BodyPlaintext, *recipients, local, m, random);
  if (!body) return Fail(Errorf("encrypt channel transport body: %w", body.error()));
  m.BodyNonce = std::move(body->Nonce);
  m.BodyCiphertext = std::move(body->Ciphertext);
  m.BodyKeyBoxes = std::move(body->KeyBoxes);
  // The plaintext is copied only when sealing returned no ciphertext, and before the proof and
  // signature are made.
  if (m.BodyCiphertext.empty()) m.BodyPlaintext = stored.BodyPlaintext;

  auto proof = buildTransportMembershipProof(
      std::string_view(metadata.KeySeed.data(), metadata.KeySeed.size()), m);
  if (!proof) return Fail(Errorf("build channel transport membership proof: %w", proof.error()));
  m.ChannelMembershipProof = std::move(*proof);
  // Signing comes last, when the record already holds its proof. No field of m is changed after
  // the signature is stored.
  auto signature = signTransportPayload(local, m);
  if (!signature) return Fail(Errorf("sign channel transport payload: %w", signature.error()));
  m.SenderSignature = std::move(*signature);

  // m is moved out here and must not be read below; the channel is copied.
  PreparedTransport out{std::move(m), channel, {}};
  if (localOwnsChannel(local, channel)) {
    auto hops = channels::listMemberContacts(s, ctx, channel.ID, {local.Fingerprint});
    if (!hops) return Fail(hops.error());
    out.Recipients = std::move(*hops);
  } else {
    // The owner's own roster row must pass the send check too, otherwise the member has no next
    // hop and the send fails.
    auto owner = payloadSenderMember(s, ctx, channel.CreatedBy, channel);
    if (!owner) return Fail(owner.error());
    auto hop = channels::transportEnvelopeRecipient(*owner);
    if (!hop) return Fail(hop.error());
    out.Recipients.push_back(std::move(*hop));
  }
  return out;
}

Result<protocol::DirectMessageEnvelope> SealTransportEnvelope(
    const identity::LocalIdentity& local, const records::Contact& recipient,
    const ChannelTransportMessage& message, Clock& clock) {
  // The whole record is serialized, signature included, so hops given the same message get the
  // same inner JSON and only the envelope differs.
  Result<std::string> text = CanonicalJSON(protocol::ToJSON(message));
  if (!text) return Fail(Errorf("marshal channel transport payload: %w", text.error()));
  return crypto::SealToContact(local, recipient, protocol::kEnvelopeTypeChannelTransport,
                               AsBytes(*text), clock);
}

}  // namespace norvex::exchange
