/*
 * Translates the mailbox messages to JSON and back: storing an envelope, fetching stored ones and
 * acknowledging them, with the answers to the first two. Envelopes and lease authorizations are
 * nested optional records. They are written only when set, and read in two steps, first as raw
 * JSON with the outer object and then, if that succeeded, into their optional.
 */
#include "norvex/protocol/mailbox_packets.h"

#include "norvex/base/json.h"
#include "norvex/protocol/optional_member_internal.h"

namespace norvex::protocol {

using Json = nlohmann::ordered_json;

// Without an envelope the result is an empty object rather than null. With one, the
// single-argument ToJSON writes the whole envelope, signature included.
Json ToJSON(const MailboxStore& m) {
  Json j = Json::object();
  if (m.DirectMessage) j["direct_message"] = ToJSON(*m.DirectMessage);
  return j;
}

Result<void> FromJSON(const Json& j, MailboxStore& m) {
  Json envelope;
  JSONObjectReader r(j, "protocol.MailboxStore");
  r.Read("direct_message", envelope);
  // An error in the outer object is returned first, and m.DirectMessage is then left as it was.
  if (auto done = r.Finish(); !done) return done;
  return DecodeOptionalMember(envelope, m.DirectMessage);
}

// All four members are written even when empty. A missing authorization is expressed one level up,
// where fetch and acknowledgement leave out the whole lease_auth object.
Json ToJSON(const MailboxLeaseAuth& a) {
  Json j = Json::object();
  j["service_offer_id"] = a.ServiceOfferID;
  j["lease_id"] = a.LeaseID;
  j["authorization_id"] = a.AuthorizationID;
  j["token"] = a.Token;
  return j;
}

Result<void> FromJSON(const Json& j, MailboxLeaseAuth& a) {
  JSONObjectReader r(j, "protocol.MailboxLeaseAuth");
  r.Read("service_offer_id", a.ServiceOfferID)
      .Read("lease_id", a.LeaseID)
      .Read("authorization_id", a.AuthorizationID)
      .Read("token", a.Token);
  return r.Finish();
}

Json ToJSON(const MailboxFetch& f) {
  Json j = Json::object();
  j["owner_fingerprint"] = f.OwnerFingerprint;
  SetOptional(j, "limit", f.Limit);
  if (f.LeaseAuth) j["lease_auth"] = ToJSON(*f.LeaseAuth);
  return j;
}

// Limit is taken as sent, with no range applied, so a negative or very large number reaches the
// code that uses it.
Result<void> FromJSON(const Json& j, MailboxFetch& f) {
  Json lease;
  JSONObjectReader r(j, "protocol.MailboxFetch");
  r.Read("owner_fingerprint", f.OwnerFingerprint).Read("limit", f.Limit).Read("lease_auth", lease);
  if (auto done = r.Finish(); !done) return done;
  return DecodeOptionalMember(lease, f.LeaseAuth);
}

// The id and status are written in every case, so an answer that carries an error still has both
// keys, if need be with an empty id.
Json ToJSON(const MailboxStoreAck& a) {
  Json j = Json::object();
  j["message_id"] = a.MessageID;
  j["status"] = a.Status;
  SetOptional(j, "stored_at_unix", a.StoredAtUnix);
  SetOptional(j, "error", a.Error);
  return j;
}

Result<void> FromJSON(const Json& j, MailboxStoreAck& a) {
  JSONObjectReader r(j, "protocol.MailboxStoreAck");
  r.Read("message_id", a.MessageID)
      .Read("status", a.Status)
      .Read("stored_at_unix", a.StoredAtUnix)
      .Read("error", a.Error);
  return r.Finish();
}

// The id and the two fingerprints stand beside the envelope as members of their own. They are
// copied from the record, not derived from the envelope, whose own fingerprints are written again
// inside direct_message.
Json ToJSON(const MailboxStoredMessage& m) {
  Json j = Json::object();
  j["message_id"] = m.MessageID;
  j["sender_fingerprint"] = m.SenderFingerprint;
  j["recipient_fingerprint"] = m.RecipientFingerprint;
  SetOptional(j, "stored_at_unix", m.StoredAtUnix);
  if (m.DirectMessage) j["direct_message"] = ToJSON(*m.DirectMessage);
  return j;
}

// Nothing here compares the outer fingerprints with those inside the envelope; a record in which
// they differ still decodes.
Result<void> FromJSON(const Json& j, MailboxStoredMessage& m) {
  Json envelope;
  JSONObjectReader r(j, "protocol.MailboxStoredMessage");
  r.Read("message_id", m.MessageID)
      .Read("sender_fingerprint", m.SenderFingerprint)
      .Read("recipient_fingerprint", m.RecipientFingerprint)
      .Read("stored_at_unix", m.StoredAtUnix)
      .Read("direct_message", envelope);
  if (auto done = r.Finish(); !done) return done;
  return DecodeOptionalMember(envelope, m.DirectMessage);
}

Json ToJSON(const MailboxFetchResponse& r) {
  Json j = Json::object();
  j["owner_fingerprint"] = r.OwnerFingerprint;
  SetOptional(j, "messages", r.Messages);
  SetOptional(j, "error", r.Error);
  return j;
}

// The reader has a longer name here because r is already the response being filled.
Result<void> FromJSON(const Json& j, MailboxFetchResponse& r) {
  JSONObjectReader reader(j, "protocol.MailboxFetchResponse");
  reader.Read("owner_fingerprint", r.OwnerFingerprint)
      .Read("messages", r.Messages)
      .Read("error", r.Error);
  return reader.Finish();
}

// Names the messages by id only and uses the same lease_auth key and record as the fetch, so both
// requests present their authorization in one form.
Json ToJSON(const MailboxFetchAck& a) {
  Json j = Json::object();
  j["owner_fingerprint"] = a.OwnerFingerprint;
  SetOptional(j, "message_ids", a.MessageIDs);
  if (a.LeaseAuth) j["lease_auth"] = ToJSON(*a.LeaseAuth);
  return j;
}

Result<void> FromJSON(const Json& j, MailboxFetchAck& a) {
  Json lease;
  JSONObjectReader r(j, "protocol.MailboxFetchAck");
  r.Read("owner_fingerprint", a.OwnerFingerprint)
      .Read("message_ids", a.MessageIDs)
      .Read("lease_auth", lease);
  // The owner and the ids are read before this point, so a failure in the lease still leaves them
  // changed in a; a caller should use the record only on success.
  if (auto done = r.Finish(); !done) return done;
  return DecodeOptionalMember(lease, a.LeaseAuth);
}

}  // namespace norvex::protocol
