/*
 * Converts the delivery receipt payload to and from JSON and checks that its fields agree with its
 * kind. Reading and checking are separate: FromJSON reads the fields without applying the receipt
 * rules, so a caller must run validateReceiptMessage before relying on the result. The validator
 * finds the kind in a table, checks the target against it, and then asks for one timestamp or, for
 * the two channel kinds, for the full set of channel fields. The hash, digest and short-code
 * formats are left to the channels code, so both sides follow the same rules.
 */
#include "norvex/receipts/receipt_message.h"

#include <array>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/identity/identity.h"

namespace norvex::receipts {
namespace {

// Ties a receipt kind to the target types it may name. An unused slot is empty text, which the
// validator must not mistake for a permitted type.
struct KindTargets {
  std::string_view kind;
  std::array<std::string_view, 2> targets;  // an empty second slot when the kind has one
};

// A kind absent from this table is refused. Adding one here is not enough: validateReceiptMessage
// sends a kind it has no branch for to the channel checks.
constexpr KindTargets kKinds[] = {
    {kKindMailboxImported, {kTargetDirectMessage, kTargetChannelTransport}},
    {kKindFileDownloaded, {kTargetFileOffer, {}}},
    {kKindChannelRefreshApplied, {kTargetChannelRefresh, {}}},
    {kKindChannelTransitionCurrent, {kTargetChannelTransition, {}}},
};

// The accepted transition words. A new one that concerns a single member also has to be added to
// namesMember, or its fingerprint stays optional.
constexpr std::string_view kTransitionKinds[] = {"bootstrap", "rekey", "add_member",
                                                 "remove_member", "update_member"};

// True for the transitions that concern one member and so need that member's fingerprint. A
// bootstrap or rekey may leave it out.
bool namesMember(std::string_view transitionKind) {
  return transitionKind == "add_member" || transitionKind == "remove_member" ||
         transitionKind == "update_member";
}

// Expects the target to be trimmed and not empty, as the validator passes it. The first rule
// broken decides the error, so the order of the checks is visible to callers.
Result<void> validateChannelFields(const DeliveryReceiptMessage& m, std::string_view target) {
  const std::string_view channelID = TrimSpace(m.ChannelID);
  // For the channel kinds the target id is the channel id. The separate field may be left empty,
  // but if present it must be the same: channel "a" with target "b" is refused.
  if (!channelID.empty() && channelID != target) {
    return Fail(Errorf("delivery receipt channel_id %q conflicts with target message id %q",
                       channelID, target));
  }
  if (m.ChannelKeyVersion <= 0)
    return Fail(Errorf("delivery receipt channel_key_version is required"));
  if (m.ChannelMemberVersion <= 0) {
    return Fail(Errorf("delivery receipt channel_member_version is required"));
  }
  const std::string_view memberHash = TrimSpace(m.ChannelMemberHash);
  if (memberHash.empty()) return Fail(Errorf("delivery receipt channel_member_hash is required"));
  if (!isCanonicalReceiptHash(memberHash)) {
    return Fail(Errorf("delivery receipt channel_member_hash must be canonical sha256 hex"));
  }
  const std::string_view kind = TrimSpace(m.ChannelTransitionKind);
  if (kind.empty()) return Fail(Errorf("delivery receipt channel_transition_kind is required"));
  bool known = false;
  for (std::string_view k : kTransitionKinds) known = known || k == kind;
  if (!known) return Fail(Errorf("delivery receipt channel_transition_kind %q is invalid", kind));
  const std::string_view fingerprint = TrimSpace(m.ChannelTransitionFingerprint);
  // Text is canonical when normalizing it changes nothing. "BB" becomes "bb", so it is refused
  // instead of being silently corrected.
  if (!fingerprint.empty() && identity::NormalizeFingerprint(fingerprint) != fingerprint) {
    return Fail(Errorf(
        "delivery receipt channel_transition_fingerprint must be canonical fingerprint text"));
  }
  if (namesMember(kind) && fingerprint.empty()) {
    return Fail(Errorf("delivery receipt channel_transition_fingerprint is required for %s", kind));
  }
  // From here the two channel kinds part: a refresh needs a code, a hash and a proof, and the
  // other kind needs its transition proof.
  if (m.Kind == kKindChannelRefreshApplied) {
    const std::string_view code = TrimSpace(m.ChannelRefreshCode);
    if (code.empty()) return Fail(Errorf("delivery receipt channel_refresh_code is required"));
    if (!isCanonicalReceiptShortCode(code)) {
      return Fail(
          Errorf("delivery receipt channel_refresh_code must be canonical short-code text"));
    }
    const std::string_view hash = TrimSpace(m.ChannelRefreshHash);
    if (hash.empty()) return Fail(Errorf("delivery receipt channel_refresh_hash is required"));
    if (!isCanonicalReceiptDigest(hash)) {
      return Fail(
          Errorf("delivery receipt channel_refresh_hash must be canonical base64url sha256"));
    }
    // The short code is not independent data: it is derived again from the hash and must agree.
    // The hash format is checked first, so the derivation gets well-formed input.
    if (deriveReceiptShortCode(hash) != code) {
      return Fail(
          Errorf("delivery receipt channel_refresh_code does not match channel_refresh_hash"));
    }
    const std::string_view proof = TrimSpace(m.ChannelRefreshProof);
    if (proof.empty()) return Fail(Errorf("delivery receipt channel_refresh_proof is required"));
    if (!isCanonicalReceiptDigest(proof)) {
      return Fail(
          Errorf("delivery receipt channel_refresh_proof must be canonical base64url sha256"));
    }
  } else {
    const std::string_view proof = TrimSpace(m.ChannelTransitionProof);
    if (proof.empty()) return Fail(Errorf("delivery receipt channel_transition_proof is required"));
    if (!isCanonicalReceiptDigest(proof)) {
      return Fail(
          Errorf("delivery receipt channel_transition_proof must be canonical base64url sha256"));
    }
  }
  // Applies to both channel kinds, and comes last so that the more specific errors are reported
  // first.
  if (m.CompletedAtUnix <= 0) return Fail(Errorf("delivery receipt completed_at_unix is required"));
  return {};
}

}  // namespace

// The ordered object keeps the keys in the order they are set here, so moving a line changes the
// serialized text. Fields assigned by index are written even when zero or empty, among them
// imported_at_unix, which a receipt of another kind may leave at zero. A new field needs an entry
// here and in FromJSON.
nlohmann::ordered_json ToJSON(const DeliveryReceiptMessage& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = m.Version;
  j["kind"] = m.Kind;
  j["target_type"] = m.TargetType;
  j["target_message_id"] = m.TargetMessageID;
  SetOptional(j, "channel_id", m.ChannelID);
  SetOptional(j, "channel_message_id", m.ChannelMessageID);
  SetOptional(j, "channel_key_version", m.ChannelKeyVersion);
  SetOptional(j, "channel_member_version", m.ChannelMemberVersion);
  SetOptional(j, "channel_member_hash", m.ChannelMemberHash);
  SetOptional(j, "channel_transition_kind", m.ChannelTransitionKind);
  SetOptional(j, "channel_transition_fingerprint", m.ChannelTransitionFingerprint);
  SetOptional(j, "channel_transition_key_from_version", m.ChannelTransitionKeyFromVersion);
  SetOptional(j, "channel_transition_member_from_version", m.ChannelTransitionMemberFromVersion);
  SetOptional(j, "channel_transition_proof", m.ChannelTransitionProof);
  SetOptional(j, "channel_refresh_code", m.ChannelRefreshCode);
  SetOptional(j, "channel_refresh_hash", m.ChannelRefreshHash);
  SetOptional(j, "channel_refresh_proof", m.ChannelRefreshProof);
  SetOptional(j, "stored_at_unix", m.StoredAtUnix);
  j["imported_at_unix"] = m.ImportedAtUnix;
  SetOptional(j, "completed_at_unix", m.CompletedAtUnix);
  return j;
}

// The reads are chained without checks between them, and the outcome is collected at Finish.
// Dropping that call would lose the errors.
Result<void> FromJSON(const nlohmann::ordered_json& j, DeliveryReceiptMessage& m) {
  JSONObjectReader r(j, "DeliveryReceiptMessage");
  r.Read("version", m.Version)
      .Read("kind", m.Kind)
      .Read("target_type", m.TargetType)
      .Read("target_message_id", m.TargetMessageID)
      .Read("channel_id", m.ChannelID)
      .Read("channel_message_id", m.ChannelMessageID)
      .Read("channel_key_version", m.ChannelKeyVersion)
      .Read("channel_member_version", m.ChannelMemberVersion)
      .Read("channel_member_hash", m.ChannelMemberHash)
      .Read("channel_transition_kind", m.ChannelTransitionKind)
      .Read("channel_transition_fingerprint", m.ChannelTransitionFingerprint)
      .Read("channel_transition_key_from_version", m.ChannelTransitionKeyFromVersion)
      .Read("channel_transition_member_from_version", m.ChannelTransitionMemberFromVersion)
      .Read("channel_transition_proof", m.ChannelTransitionProof)
      .Read("channel_refresh_code", m.ChannelRefreshCode)
      .Read("channel_refresh_hash", m.ChannelRefreshHash)
      .Read("channel_refresh_proof", m.ChannelRefreshProof)
      .Read("stored_at_unix", m.StoredAtUnix)
      .Read("imported_at_unix", m.ImportedAtUnix)
      .Read("completed_at_unix", m.CompletedAtUnix);
  return r.Finish();
}

Result<void> validateReceiptMessage(const DeliveryReceiptMessage& m) {
  // Checked before anything else, because the rules that follow are those of this version alone.
  if (m.Version != kReceiptVersion) {
    return Fail(Errorf("unsupported delivery receipt payload version %d", m.Version));
  }
  const KindTargets* kind = nullptr;
  for (const KindTargets& k : kKinds) {
    // The kind must match exactly, with no trimming, unlike the target type and id below. A kind
    // with a trailing blank is unsupported.
    if (k.kind == m.Kind) kind = &k;
  }
  if (kind == nullptr) return Fail(Errorf("unsupported delivery receipt kind %q", m.Kind));
  const std::string_view targetType = TrimSpace(m.TargetType);
  // The empty type has to be ruled out first: for a kind with one target the second slot is empty,
  // so an empty type would equal it and pass.
  if (targetType.empty() || (targetType != kind->targets[0] && targetType != kind->targets[1])) {
    return Fail(Errorf("unsupported delivery receipt target type %q", targetType));
  }
  const std::string_view target = TrimSpace(m.TargetMessageID);
  if (target.empty()) return Fail(Errorf("delivery receipt target message id is required"));
  // A mailbox import needs just its import time; the channel fields are not looked at, even if the
  // target is a channel transport.
  if (m.Kind == kKindMailboxImported) {
    if (m.ImportedAtUnix <= 0) return Fail(Errorf("delivery receipt imported_at_unix is required"));
    return {};
  }
  // A finished download is dated by its completion, so the import time may be zero here.
  if (m.Kind == kKindFileDownloaded) {
    if (m.CompletedAtUnix <= 0) {
      return Fail(Errorf("delivery receipt completed_at_unix is required"));
    }
    return {};
  }
  // The two channel kinds are all that is left of the table at this point.
  return validateChannelFields(m, target);
}

// The format rules live in the channels code; this and the next three functions only forward to
// it, so a change there changes which receipts pass.
bool isCanonicalReceiptHash(std::string_view text) {
  return channels::isCanonicalReceiptHash(text);
}

bool isCanonicalReceiptDigest(std::string_view text) {
  return channels::isCanonicalRefreshInviteHash(text);
}

bool isCanonicalReceiptShortCode(std::string_view text) {
  return channels::isCanonicalRefreshShortCode(text);
}

// Does not check its input. The validator calls it after isCanonicalReceiptDigest has accepted the
// hash.
std::string deriveReceiptShortCode(std::string_view refreshHash) {
  return channels::deriveRefreshShortCode(refreshHash);
}

// An unset time becomes 0, the value that the validator treats as missing where a time is
// required. The exact epoch also gives 0 and can't be told apart from it.
int64_t unixOrZero(Time t) { return t.IsZero() ? 0 : t.Unix(); }

}  // namespace norvex::receipts
