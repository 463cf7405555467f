/*
 * Converts the peer, mailbox and mailbox index advertisements, and their signed wrappers, to
 * ordered JSON and back. Each wrapper hands its payload to the payload's own overload, so a
 * payload has one encoding whether it stands alone to be signed or sits inside the signed record.
 * Key order follows the order of the statements and is therefore part of what a signature covers.
 * The readers only fill the structs; they compare no version, kind, expiry or signature.
 */
#include "norvex/protocol/dht_advertisements.h"

#include "norvex/base/json.h"

namespace norvex::protocol {

// Required keys are written even when empty, so an incomplete advertisement still encodes, with ""
// or 0 in their place.
nlohmann::ordered_json ToJSON(const PeerAdvertisement& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  j["fingerprint"] = p.Fingerprint;
  j["display_name"] = p.DisplayName;
  j["identity_public_key"] = p.IdentityPublicKey;
  j["device_id"] = p.DeviceID;
  j["device_label"] = p.DeviceLabel;
  j["device_public_key"] = p.DevicePublicKey;
  // An empty list adds no key instead of an empty array. Items keep their vector order, so listing
  // the same hints in another order gives a different text to sign.
  SetOptional(j, "address_hints", p.AddressHints);
  SetOptional(j, "capabilities", p.Capabilities);
  j["issued_at_unix"] = p.IssuedAtUnix;
  // With IssuedAtUnix 100 and ExpiresAtUnix 0 the text ends in "issued_at_unix":100, and the
  // absent key stands for no expiry.
  SetOptional(j, "expires_at_unix", p.ExpiresAtUnix);
  return j;
}

// The key names must match the writer's exactly. A field added to the writer alone would be signed
// and sent but lost on decoding, and encoding the decoded payload again would then give a text the
// signature does not fit.
Result<void> FromJSON(const nlohmann::ordered_json& j, PeerAdvertisement& p) {
  JSONObjectReader r(j, "protocol.PeerAdvertisement");
  r.Read("version", p.Version)
      .Read("kind", p.Kind)
      .Read("fingerprint", p.Fingerprint)
      .Read("display_name", p.DisplayName)
      .Read("identity_public_key", p.IdentityPublicKey)
      .Read("device_id", p.DeviceID)
      .Read("device_label", p.DeviceLabel)
      .Read("device_public_key", p.DevicePublicKey)
      .Read("address_hints", p.AddressHints)
      .Read("capabilities", p.Capabilities)
      .Read("issued_at_unix", p.IssuedAtUnix)
      .Read("expires_at_unix", p.ExpiresAtUnix);
  return r.Finish();
}

nlohmann::ordered_json ToJSON(const SignedPeerAdvertisement& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The payload is nested as an object, not as a quoted string, so its signed text is obtained by
  // encoding the payload again.
  j["payload"] = ToJSON(s.Payload);
  j["signature"] = s.Signature;
  return j;
}

// Success means the JSON fitted the structs. Matching the signature against the payload's
// canonical text is left to the caller.
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedPeerAdvertisement& s) {
  JSONObjectReader r(j, "protocol.SignedPeerAdvertisement");
  r.Read("payload", s.Payload).Read("signature", s.Signature);
  return r.Finish();
}

// Owner and mailbox are written separately even when they are the same peer, so a reader needs no
// special case for an owner that is its own mailbox.
nlohmann::ordered_json ToJSON(const MailboxAdvertisement& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  j["owner_fingerprint"] = p.OwnerFingerprint;
  j["owner_public_key"] = p.OwnerPublicKey;
  j["mailbox_fingerprint"] = p.MailboxFingerprint;
  j["mailbox_public_key"] = p.MailboxPublicKey;
  SetOptional(j, "endpoint_hints", p.EndpointHints);
  SetOptional(j, "capabilities", p.Capabilities);
  j["issued_at_unix"] = p.IssuedAtUnix;
  SetOptional(j, "expires_at_unix", p.ExpiresAtUnix);
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxAdvertisement& p) {
  JSONObjectReader r(j, "protocol.MailboxAdvertisement");
  r.Read("version", p.Version)
      .Read("kind", p.Kind)
      .Read("owner_fingerprint", p.OwnerFingerprint)
      .Read("owner_public_key", p.OwnerPublicKey)
      .Read("mailbox_fingerprint", p.MailboxFingerprint)
      .Read("mailbox_public_key", p.MailboxPublicKey)
      .Read("endpoint_hints", p.EndpointHints)
      .Read("capabilities", p.Capabilities)
      .Read("issued_at_unix", p.IssuedAtUnix)
      .Read("expires_at_unix", p.ExpiresAtUnix);
  return r.Finish();
}

nlohmann::ordered_json ToJSON(const SignedMailboxAdvertisement& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["payload"] = ToJSON(s.Payload);
  j["signature"] = s.Signature;
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, SignedMailboxAdvertisement& s) {
  JSONObjectReader r(j, "protocol.SignedMailboxAdvertisement");
  r.Read("payload", s.Payload).Read("signature", s.Signature);
  return r.Finish();
}

// A route carries no version or signature of its own; it is covered by the signature over the
// index that contains it.
nlohmann::ordered_json ToJSON(const MailboxRoute& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mailbox_fingerprint"] = r.MailboxFingerprint;
  SetOptional(j, "capabilities", r.Capabilities);
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxRoute& r) {
  // Named reader because r is already the route being filled.
  JSONObjectReader reader(j, "protocol.MailboxRoute");
  reader.Read("mailbox_fingerprint", r.MailboxFingerprint).Read("capabilities", r.Capabilities);
  return reader.Finish();
}

nlohmann::ordered_json ToJSON(const MailboxIndexAdvertisement& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  j["owner_fingerprint"] = p.OwnerFingerprint;
  j["owner_public_key"] = p.OwnerPublicKey;
  // The array keeps the order of Routes, which is the order senders should try, so the owner's
  // preference is signed along with the routes. An index without routes has no such key.
  SetOptional(j, "routes", p.Routes);
  j["issued_at_unix"] = p.IssuedAtUnix;
  SetOptional(j, "expires_at_unix", p.ExpiresAtUnix);
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxIndexAdvertisement& p) {
  JSONObjectReader r(j, "protocol.MailboxIndexAdvertisement");
  r.Read("version", p.Version)
      .Read("kind", p.Kind)
      .Read("owner_fingerprint", p.OwnerFingerprint)
      .Read("owner_public_key", p.OwnerPublicKey)
      .Read("routes", p.Routes)
      .Read("issued_at_unix", p.IssuedAtUnix)
      .Read("expires_at_unix", p.ExpiresAtUnix);
  return r.Finish();
}

nlohmann::ordered_json ToJSON(const SignedMailboxIndexAdvertisement& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["payload"] = ToJSON(s.Payload);
  j["signature"] = s.Signature;
  return j;
}

// Decodes from the outside in: the wrapper reads the index, the index its routes, and each route
// its capabilities.
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedMailboxIndexAdvertisement& s) {
  JSONObjectReader r(j, "protocol.SignedMailboxIndexAdvertisement");
  r.Read("payload", s.Payload).Read("signature", s.Signature);
  return r.Finish();
}

}  // namespace norvex::protocol
