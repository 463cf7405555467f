/*
 * Turns channel transport messages and their key boxes into ordered JSON and back, one key per
 * struct field. The writers add keys in a fixed order that the JSON object keeps, so the order of
 * the statements decides the text that a signature is taken over. The readers take the fields
 * through one chained reader and report the outcome from Finish. Version, kind and signature are
 * copied here, not judged.
 */
#include "norvex/protocol/channel_transport_message.h"

#include "norvex/base/json.h"

namespace norvex::protocol {

nlohmann::ordered_json ToJSON(const ChannelTransportKeyBox& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["recipient_fingerprint"] = b.RecipientFingerprint;
  SetOptional(j, "nonce", b.Nonce);
  SetOptional(j, "ciphertext", b.Ciphertext);
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, ChannelTransportKeyBox& b) {
  JSONObjectReader r(j, "protocol.ChannelTransportKeyBox");
  r.Read("recipient_fingerprint", b.RecipientFingerprint)
      .Read("nonce", b.Nonce)
      .Read("ciphertext", b.Ciphertext);
  return r.Finish();
}

// Keys set by plain assignment are present even when empty or zero. Moving a key, renaming it or
// switching it between plain and optional changes the text of the same message, so signatures made
// over the earlier text would no longer match.
nlohmann::ordered_json ToJSON(const ChannelTransportMessage& m, bool withSignature) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = m.Version;
  j["kind"] = m.Kind;
  j["message_id"] = m.MessageID;
  j["channel_id"] = m.ChannelID;
  j["channel_name"] = m.ChannelName;
  SetOptional(j, "channel_key_hint", m.ChannelKeyHint);
  // Version 0 adds no key, so the text cannot tell an unset version from an explicit 0.
  SetOptional(j, "channel_key_version", m.ChannelKeyVersion);
  SetOptional(j, "channel_member_version", m.ChannelMemberVersion);
  SetOptional(j, "channel_member_hash", m.ChannelMemberHash);
  SetOptional(j, "channel_transition_kind", m.ChannelTransitionKind);
  SetOptional(j, "channel_transition_fingerprint", m.ChannelTransitionFingerprint);
  SetOptional(j, "channel_transition_key_from_version", m.ChannelTransitionKeyFromVersion);
  SetOptional(j, "channel_transition_member_from_version", m.ChannelTransitionMemberFromVersion);
  j["owner_fingerprint"] = m.OwnerFingerprint;
  j["sender_fingerprint"] = m.SenderFingerprint;
  j["sender_label"] = m.SenderLabel;
  SetOptional(j, "channel_membership_proof", m.ChannelMembershipProof);
  // A signature cannot be part of the text it signs. The other keys come out the same either way,
  // so a checker can rebuild the signed text from a message whose signature is already filled in.
  if (withSignature) SetOptional(j, "sender_signature", m.SenderSignature);
  SetOptional(j, "body_plaintext", m.BodyPlaintext);
  SetOptional(j, "body_nonce", m.BodyNonce);
  SetOptional(j, "body_ciphertext", m.BodyCiphertext);
  SetOptional(j, "body_key_boxes", m.BodyKeyBoxes);
  j["created_at_unix"] = m.CreatedAtUnix;
  return j;
}

// Optional keys the writer left out must end up empty or zero here, which a freshly constructed
// message already holds.
Result<void> FromJSON(const nlohmann::ordered_json& j, ChannelTransportMessage& m) {
  // This name turns up in type errors without its protocol prefix, as in
  // ChannelTransportMessage.version.
  JSONObjectReader r(j, "protocol.ChannelTransportMessage");
  r.Read("version", m.Version)
      .Read("kind", m.Kind)
      .Read("message_id", m.MessageID)
      .Read("channel_id", m.ChannelID)
      .Read("channel_name", m.ChannelName)
      .Read("channel_key_hint", m.ChannelKeyHint)
      .Read("channel_key_version", m.ChannelKeyVersion)
      .Read("channel_member_version", m.ChannelMemberVersion)
      .Read("channel_member_hash", m.ChannelMemberHash)
      .Read("channel_transition_kind", m.ChannelTransitionKind)
      .Read("channel_transition_fingerprint", m.ChannelTransitionFingerprint)
      .Read("channel_transition_key_from_version", m.ChannelTransitionKeyFromVersion)
      .Read("channel_transition_member_from_version", m.ChannelTransitionMemberFromVersion)
      .Read("owner_fingerprint", m.OwnerFingerprint)
      .Read("sender_fingerprint", m.SenderFingerprint)
      .Read("sender_label", m.SenderLabel)
      .Read("channel_membership_proof", m.ChannelMembershipProof)
      .Read("sender_signature", m.SenderSignature)
      .Read("body_plaintext", m.BodyPlaintext)
      .Read("body_nonce", m.BodyNonce)
      .Read("body_ciphertext", m.BodyCiphertext)
      .Read("body_key_boxes", m.BodyKeyBoxes)
      .Read("created_at_unix", m.CreatedAtUnix);
  return r.Finish();
}

}  // namespace norvex::protocol
