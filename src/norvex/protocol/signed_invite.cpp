/*
 * Maps an invite to JSON and back in three layers: roster rows inside the payload, and the payload
 * beside its signature. The signature covers the payload's compact JSON, so the writers here
 * decide the signed bytes as well as the layout. Renaming a key, moving a statement or changing
 * which members may be left out gives a different text for the same invite, and signatures made
 * over the earlier text no longer match it. The readers only decode; checking the signature,
 * version and expiry is up to their callers.
 */
#include "norvex/protocol/signed_invite.h"

#include "norvex/base/json.h"

namespace norvex::protocol {

nlohmann::ordered_json ToJSON(const ChannelInviteMember& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // The fingerprint and nickname are written even when empty; the role and the two keys drop out.
  j["fingerprint"] = m.Fingerprint;
  j["nickname"] = m.Nickname;
  SetOptional(j, "role", m.Role);
  SetOptional(j, "identity_public_key", m.IdentityPublicKey);
  SetOptional(j, "device_public_key", m.DevicePublicKey);
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, ChannelInviteMember& m) {
  JSONObjectReader r(j, "protocol.ChannelInviteMember");
  r.Read("fingerprint", m.Fingerprint)
      .Read("nickname", m.Nickname)
      .Read("role", m.Role)
      .Read("identity_public_key", m.IdentityPublicKey)
      .Read("device_public_key", m.DevicePublicKey);
  return r.Finish();
}

// The statement order is the key order of the signed text. A new member therefore has to be
// optional and left out when unset, or payloads that do not use it would change their text too.
nlohmann::ordered_json ToJSON(const InvitePayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = p.Version;
  j["kind"] = p.Kind;
  j["display_name"] = p.DisplayName;
  SetOptional(j, "description", p.Description);
  SetOptional(j, "age", p.Age);
  // Plain assignment, so these four keys appear even when their values are empty, unlike the keys
  // of a roster row.
  j["identity_public_key"] = p.IdentityPublicKey;
  j["device_id"] = p.DeviceID;
  j["device_label"] = p.DeviceLabel;
  j["device_public_key"] = p.DevicePublicKey;
  SetOptional(j, "channel_id", p.ChannelID);
  SetOptional(j, "channel_name", p.ChannelName);
  SetOptional(j, "channel_password", p.ChannelPassword);
  // Only true is written; an unprotected channel and an invite without a channel both lack this
  // key.
  SetOptional(j, "channel_protected", p.ChannelProtected);
  SetOptional(j, "channel_key_hint", p.ChannelKeyHint);
  SetOptional(j, "channel_key_version", p.ChannelKeyVersion);
  SetOptional(j, "channel_member_version", p.ChannelMemberVersion);
  SetOptional(j, "channel_member_hash", p.ChannelMemberHash);
  SetOptional(j, "channel_shared_key", p.ChannelSharedKey);
  SetOptional(j, "channel_members", p.ChannelMembers);
  SetOptional(j, "channel_recipient_fingerprint", p.ChannelRecipientFingerprint);
  SetOptional(j, "channel_transition_kind", p.ChannelTransitionKind);
  SetOptional(j, "channel_transition_fingerprint", p.ChannelTransitionFingerprint);
  SetOptional(j, "channel_transition_key_from_version", p.ChannelTransitionKeyFromVersion);
  SetOptional(j, "channel_transition_member_from_version", p.ChannelTransitionMemberFromVersion);
  SetOptional(j, "mailbox_delegate_fingerprint", p.MailboxDelegateFingerprint);
  SetOptional(j, "mailbox_authorization_id", p.MailboxAuthorizationID);
  SetOptional(j, "mailbox_service_offer_id", p.MailboxServiceOfferID);
  SetOptional(j, "mailbox_lease_id", p.MailboxLeaseID);
  SetOptional(j, "bootstrap_peers", p.BootstrapPeers);
  // Written even when zero, while the expiry below drops out at 0, which stands for an invite that
  // never expires.
  j["issued_at_unix"] = p.IssuedAtUnix;
  SetOptional(j, "expires_at_unix", p.ExpiresAtUnix);
  SetOptional(j, "capabilities", p.Capabilities);
  return j;
}

// Keys missing from the JSON do not fail the read, and in a fresh payload they leave the defaults.
// Reading and writing again need not restore the same text: an explicit "age":0 is read as 0 and
// then left out. Each key here must match the one in ToJSON, or the member is silently lost on the
// way.
Result<void> FromJSON(const nlohmann::ordered_json& j, InvitePayload& p) {
  JSONObjectReader r(j, "protocol.InvitePayload");
  r.Read("version", p.Version)
      .Read("kind", p.Kind)
      .Read("display_name", p.DisplayName)
      .Read("description", p.Description)
      .Read("age", p.Age)
      .Read("identity_public_key", p.IdentityPublicKey)
      .Read("device_id", p.DeviceID)
      .Read("device_label", p.DeviceLabel)
      .Read("device_public_key", p.DevicePublicKey)
      .Read("channel_id", p.ChannelID)
      .Read("channel_name", p.ChannelName)
      .Read("channel_password", p.ChannelPassword)
      .Read("channel_protected", p.ChannelProtected)
      .Read("channel_key_hint", p.ChannelKeyHint)
      .Read("channel_key_version", p.ChannelKeyVersion)
      .Read("channel_member_version", p.ChannelMemberVersion)
      .Read("channel_member_hash", p.ChannelMemberHash)
      .Read("channel_shared_key", p.ChannelSharedKey)
      .Read("channel_members", p.ChannelMembers)
      .Read("channel_recipient_fingerprint", p.ChannelRecipientFingerprint)
      .Read("channel_transition_kind", p.ChannelTransitionKind)
      .Read("channel_transition_fingerprint", p.ChannelTransitionFingerprint)
      .Read("channel_transition_key_from_version", p.ChannelTransitionKeyFromVersion)
      .Read("channel_transition_member_from_version", p.ChannelTransitionMemberFromVersion)
      .Read("mailbox_delegate_fingerprint", p.MailboxDelegateFingerprint)
      .Read("mailbox_authorization_id", p.MailboxAuthorizationID)
      .Read("mailbox_service_offer_id", p.MailboxServiceOfferID)
      .Read("mailbox_lease_id", p.MailboxLeaseID)
      .Read("bootstrap_peers", p.BootstrapPeers)
      .Read("issued_at_unix", p.IssuedAtUnix)
      .Read("expires_at_unix", p.ExpiresAtUnix)
      .Read("capabilities", p.Capabilities);
  return r.Finish();
}

nlohmann::ordered_json ToJSON(const SignedInvite& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Uses the payload writer above, so the body that travels has the same key order and omissions
  // as a text produced from ToJSON(Payload) for signing.
  j["payload"] = ToJSON(s.Payload);
  j["signature"] = s.Signature;
  return j;
}

// Success means that both members had usable types, not that the signature fits the payload.
Result<void> FromJSON(const nlohmann::ordered_json& j, SignedInvite& s) {
  JSONObjectReader r(j, "protocol.SignedInvite");
  r.Read("payload", s.Payload).Read("signature", s.Signature);
  return r.Finish();
}

}  // namespace norvex::protocol
