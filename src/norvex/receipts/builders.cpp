/*
 * Builds the receipts that a profile sends back to a contact, as sealed direct message envelopes.
 * Each public builder fills a DeliveryReceiptMessage with trimmed text fields and Unix times, the
 * two channel builders starting from channelReceipt, and then ends in Service::seal. That step
 * validates the message, turns it into canonical JSON and seals it to the contact. The identity
 * and the contact are arguments, so one Service can build for several senders.
 */
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/identity/identity.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

// Fills the fields that both channel acknowledgements share: the channel, its generations and its
// last transition. The caller still has to add the proof and the completion time before sealing.
DeliveryReceiptMessage channelReceipt(std::string_view kind, std::string_view targetType,
                                      std::string_view channelID, int64_t keyVersion,
                                      int64_t memberVersion, std::string_view memberHash,
                                      std::string_view transitionKind,
                                      std::string_view transitionFingerprint,
                                      int64_t transitionKeyFrom, int64_t transitionMemberFrom) {
  DeliveryReceiptMessage m;
  m.Version = kReceiptVersion;
  m.Kind = std::string(kind);
  m.TargetType = std::string(targetType);
  m.TargetMessageID = std::string(TrimSpace(channelID));
  // A channel acknowledgement is about the channel itself, so its id fills both fields: " room-1 "
  // is stored as "room-1" in each. The applying side reads ChannelID first and falls back to the
  // target.
  m.ChannelID = m.TargetMessageID;
  m.ChannelKeyVersion = keyVersion;
  m.ChannelMemberVersion = memberVersion;
  m.ChannelMemberHash = std::string(TrimSpace(memberHash));
  m.ChannelTransitionKind = std::string(TrimSpace(transitionKind));
  // The fingerprint gets full normalisation rather than a trim, the same treatment the applying
  // side gives it before comparing it with the channel's transition.
  m.ChannelTransitionFingerprint = identity::NormalizeFingerprint(transitionFingerprint);
  m.ChannelTransitionKeyFromVersion = transitionKeyFrom;
  m.ChannelTransitionMemberFromVersion = transitionMemberFrom;
  return m;
}

}  // namespace

// The common end of the builders. Validation comes before sealing, so a malformed message comes
// back as an error here and no envelope is made for it.
Result<protocol::DirectMessageEnvelope> Service::seal(const identity::LocalIdentity& local,
                                                      const contacts::Contact& contact,
                                                      const DeliveryReceiptMessage& m) const {
  if (auto r = validateReceiptMessage(m); !r) return Fail(r.error());
  auto payload = CanonicalJSON(ToJSON(m));
  if (!payload) return Fail(Errorf("marshal delivery receipt payload: %w", payload.error()));
  // Receipts of each kind travel under this one envelope type; the receiver tells them apart by
  // the Kind inside the sealed payload.
  return crypto::SealToContact(local, contact, protocol::kEnvelopeTypeDeliveryReceipt,
                               AsBytes(*payload), clock_);
}

// Acknowledges that a mailbox message was imported. The target type comes from the caller, unlike
// in the other builders, which fix theirs; with "channel_transport" the target is the id of the
// transport envelope, while channelMessageID names the channel message it carried.
Result<protocol::DirectMessageEnvelope> Service::BuildMailboxImportedEnvelope(
    const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view targetType, std::string_view targetMessageID, std::string_view channelID,
    std::string_view channelMessageID, Time storedAt, Time importedAt) const {
  DeliveryReceiptMessage m;
  m.Version = kReceiptVersion;
  m.Kind = std::string(kKindMailboxImported);
  m.TargetType = std::string(TrimSpace(targetType));
  m.TargetMessageID = std::string(TrimSpace(targetMessageID));
  m.ChannelID = std::string(TrimSpace(channelID));
  m.ChannelMessageID = std::string(TrimSpace(channelMessageID));
  m.StoredAtUnix = unixOrZero(storedAt);
  m.ImportedAtUnix = nowOr(importedAt).Unix();
  return seal(local, contact, m);
}

// Acknowledges a finished download by the id of the offer message alone; the channel fields keep
// their defaults.
Result<protocol::DirectMessageEnvelope> Service::BuildFileDownloadedEnvelope(
    const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view offerMessageID, Time completedAt) const {
  DeliveryReceiptMessage m;
  m.Version = kReceiptVersion;
  m.Kind = std::string(kKindFileDownloaded);
  m.TargetType = std::string(kTargetFileOffer);
  m.TargetMessageID = std::string(TrimSpace(offerMessageID));
  m.CompletedAtUnix = nowOr(completedAt).Unix();
  return seal(local, contact, m);
}

// Acknowledges an applied refresh invite, named by its short code and hash. The proof must be made
// beforehand from the member's copy of the channel, for the same generations and invite hash as
// are passed here, since the owner checks it against the values in the receipt.
Result<protocol::DirectMessageEnvelope> Service::BuildChannelRefreshAppliedEnvelope(
    const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view channelID, int64_t keyVersion, int64_t memberVersion,
    std::string_view memberHash, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion, std::string_view refreshCode, std::string_view refreshHash,
    std::string_view refreshProof, Time completedAt) const {
  DeliveryReceiptMessage m =
      channelReceipt(kKindChannelRefreshApplied, kTargetChannelRefresh, channelID, keyVersion,
                     memberVersion, memberHash, transitionKind, transitionFingerprint,
                     transitionKeyFromVersion, transitionMemberFromVersion);
  m.ChannelRefreshCode = std::string(TrimSpace(refreshCode));
  m.ChannelRefreshHash = std::string(TrimSpace(refreshHash));
  m.ChannelRefreshProof = std::string(TrimSpace(refreshProof));
  m.CompletedAtUnix = nowOr(completedAt).Unix();
  return seal(local, contact, m);
}

// Acknowledges that the member holds the channel's current transition. It names no refresh invite;
// the proof must be made for the same generations, member hash and transition fields as are passed
// here.
Result<protocol::DirectMessageEnvelope> Service::BuildChannelTransitionCurrentEnvelope(
    const identity::LocalIdentity& local, const contacts::Contact& contact,
    std::string_view channelID, int64_t keyVersion, int64_t memberVersion,
    std::string_view memberHash, std::string_view transitionKind,
    std::string_view transitionFingerprint, int64_t transitionKeyFromVersion,
    int64_t transitionMemberFromVersion, std::string_view transitionProof, Time completedAt) const {
  DeliveryReceiptMessage m =
      channelReceipt(kKindChannelTransitionCurrent, kTargetChannelTransition, channelID, keyVersion,
                     memberVersion, memberHash, transitionKind, transitionFingerprint,
                     transitionKeyFromVersion, transitionMemberFromVersion);
  m.ChannelTransitionProof = std::string(TrimSpace(transitionProof));
  m.CompletedAtUnix = nowOr(completedAt).Unix();
  return seal(local, contact, m);
}

}  // namespace norvex::receipts
