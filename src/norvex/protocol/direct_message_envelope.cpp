#include "norvex/protocol/direct_message_envelope.h"

#include "norvex/base/json.h"

namespace norvex::protocol {

nlohmann::ordered_json ToJSON(const DirectMessageEnvelope& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = e.Version;
  j["type"] = e.Type;
  j["sender_fingerprint"] = e.SenderFingerprint;
  j["sender_device_id"] = e.SenderDeviceID;
  SetOptional(j, "sender_identity_key", e.SenderIdentityKey);
  SetOptional(j, "sender_device_key", e.SenderDeviceKey);
  j["recipient_fingerprint"] = e.RecipientFingerprint;
  j["created_at_unix"] = e.CreatedAtUnix;
  j["nonce"] = e.Nonce;
  j["ciphertext"] = e.Ciphertext;
  j["signature"] = e.Signature;
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, DirectMessageEnvelope& e) {
  JSONObjectReader r(j, "protocol.DirectMessageEnvelope");
  r.Read("version", e.Version)
      .Read("type", e.Type)
      .Read("sender_fingerprint", e.SenderFingerprint)
      .Read("sender_device_id", e.SenderDeviceID)
      .Read("sender_identity_key", e.SenderIdentityKey)
      .Read("sender_device_key", e.SenderDeviceKey)
      .Read("recipient_fingerprint", e.RecipientFingerprint)
      .Read("created_at_unix", e.CreatedAtUnix)
      .Read("nonce", e.Nonce)
      .Read("ciphertext", e.Ciphertext)
      .Read("signature", e.Signature);
  return r.Finish();
}

Time ClampedUnixOrNow(int64_t createdAtUnix, Time now) {
  if (createdAtUnix <= 0) return now;
  const Time t = Time::FromUnix(createdAtUnix);
  return t.After(now) ? now : t;
}

}  // namespace norvex::protocol
