/*
 * Keeps contact requests in one table and turns them into sealed envelopes and back. A request
 * starts out pending, written by CreateOutbound on the asking side and by ReceiveInbound on the
 * asked side; Accept or Reject answers it there, and ApplyDecisionEnvelope records that answer on
 * the asking side. Writes go through upsert, which seals the peer's invite, and rows become
 * Request values in scanRequest, which opens it, so the two must agree on storage key, table and
 * column. A method that writes looks the row up again and returns what the store holds. Envelopes
 * are handed to the caller, which has to send them.
 */
#include "norvex/contactrequests/contactrequests.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/contactrequests/contactrequests_internal.h"
#include "norvex/contacts/contacts.h"
#include "norvex/contacts/stored_invite.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/invites/invites.h"

namespace norvex::contactrequests {

using protocol::DirectMessageEnvelope;

namespace {

// Counted in bytes before encoding: 10 bytes are 80 bits, which base32 writes as 16 characters
// with no remainder to pad.
constexpr int kRequestIDBytes = 10;
constexpr int kDefaultPendingLimit = 64;

// The sixteen columns in table order, an unset responded_at read as the empty text.
constexpr std::string_view kSelectRequest =
    "SELECT request_id, direction, peer_fingerprint, peer_nickname, peer_description, "
    "peer_age, peer_identity_public_key, peer_device_public_key, peer_invite_blob, note, state, "
    "request_message_id, response_message_id, created_at, updated_at, "
    "COALESCE(responded_at, '') FROM contact_requests WHERE request_id = ?";

// The same columns in the same order as kSelectRequest, since scanRequest reads both by position.
// julianday orders by instant where text order could go wrong: "05.5Z" sorts before "05Z" as text
// because '.' comes before 'Z'. A date that SQLite cannot read gives NULL and is listed first, and
// request_id settles ties.
constexpr std::string_view kSelectRequests =
    "SELECT request_id, direction, peer_fingerprint, peer_nickname, peer_description, "
    "peer_age, peer_identity_public_key, peer_device_public_key, peer_invite_blob, note, state, "
    "request_message_id, response_message_id, created_at, updated_at, "
    "COALESCE(responded_at, '') FROM contact_requests "
    "ORDER BY julianday(updated_at) DESC NULLS FIRST, julianday(created_at) DESC NULLS FIRST, "
    "request_id DESC";

// What the stamp covers, in table order: the order needs no sort and changes only when rows do.
constexpr std::string_view kSelectStampedFields =
    "SELECT request_id, direction, peer_fingerprint, peer_nickname, peer_description, "
    "peer_age, note, state, created_at, updated_at, responded_at FROM contact_requests "
    "ORDER BY rowid";

// The placeholders are direction, state and limit, in that order; ListPendingOutbound fills them
// by position. The column list has to stay in step with scanRequest here too.
constexpr std::string_view kSelectPendingOutbound =
    "SELECT request_id, direction, peer_fingerprint, peer_nickname, peer_description, "
    "peer_age, peer_identity_public_key, peer_device_public_key, peer_invite_blob, note, state, "
    "request_message_id, response_message_id, created_at, updated_at, "
    "COALESCE(responded_at, '') FROM contact_requests "
    "WHERE direction = ? AND state = ? "
    "ORDER BY julianday(updated_at) DESC NULLS FIRST, julianday(created_at) DESC NULLS FIRST, "
    "request_id DESC LIMIT ?";

// On a known request_id every other column is replaced, created_at included. A caller that changes
// a request must therefore start from the complete stored row, as completeLocalRequest and
// ApplyDecisionEnvelope do; a half-filled Request would wipe the rest.
constexpr std::string_view kUpsertRequest =
    "INSERT INTO contact_requests (request_id, direction, peer_fingerprint, peer_nickname, "
    "peer_description, peer_age, peer_identity_public_key, peer_device_public_key, "
    "peer_invite_blob, note, state, request_message_id, response_message_id, created_at, "
    "updated_at, responded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(request_id) DO UPDATE SET direction = excluded.direction, "
    "peer_fingerprint = excluded.peer_fingerprint, peer_nickname = excluded.peer_nickname, "
    "peer_description = excluded.peer_description, peer_age = excluded.peer_age, "
    "peer_identity_public_key = excluded.peer_identity_public_key, "
    "peer_device_public_key = excluded.peer_device_public_key, "
    "peer_invite_blob = excluded.peer_invite_blob, note = excluded.note, "
    "state = excluded.state, request_message_id = excluded.request_message_id, "
    "response_message_id = excluded.response_message_id, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at, responded_at = excluded.responded_at";

// Reads one request from a single-row result or from the current row of a multi-row one, so
// that Lookup and the listings read their columns the same way.
// Peer invite texts are bound to this place, so a sealed value moved elsewhere does not open.
constexpr std::string_view kInviteTable = "contact_requests";
// Passed with kInviteTable both when upsert seals and when scanRequest opens. Changing either text
// would leave the invites already stored unable to open.
constexpr std::string_view kInviteColumn = "peer_invite_blob";

// A template so that the single row of QueryRow and the current row of a listing can share it. It
// fails as a whole on an invite that does not open or a date that does not parse, and never
// returns a partly filled request.
template <class RowScanner>
Result<Request> scanRequest(const RowScanner& row, ByteView storageKey) {
  Request r;
  std::string storedInvite, createdAt, updatedAt, respondedAt;
  // Values land by position, so these sixteen targets must follow the column order of the three
  // request queries. The invite and the dates go to local texts first because they still need
  // opening and parsing.
  if (auto scanned =
          row.Scan(r.RequestID, r.Direction, r.PeerFingerprint, r.PeerNickname, r.PeerDescription,
                   r.PeerAge, r.PeerIdentityKey, r.PeerDeviceKey, storedInvite, r.Note, r.State,
                   r.RequestMessageID, r.ResponseMessageID, createdAt, updatedAt, respondedAt);
      !scanned) {
    return Fail(scanned.error());
  }
  auto invite = contacts::OpenStoredInvite(storageKey, storedInvite, kInviteTable, kInviteColumn);
  if (!invite) return Fail(Errorf("contact request %s: %w", r.RequestID, invite.error()));
  r.PeerInviteBlob = std::move(*invite);
  auto created = ParseRFC3339(createdAt);
  if (!created) return Fail(Errorf("parse contact request created_at: %w", created.error()));
  r.CreatedAt = *created;
  auto updated = ParseRFC3339(updatedAt);
  if (!updated) return Fail(Errorf("parse contact request updated_at: %w", updated.error()));
  r.UpdatedAt = *updated;
  // Blank stands for a request not yet answered: upsert writes an empty text for an unset time,
  // and the queries turn NULL into one. RespondedAt then stays unset, which ApplyDecisionEnvelope
  // tests.
  if (!TrimSpace(respondedAt).empty()) {
    auto responded = ParseRFC3339(respondedAt);
    if (!responded) {
      return Fail(Errorf("parse contact request responded_at: %w", responded.error()));
    }
    r.RespondedAt = *responded;
  }
  return r;
}

// Keys of different length are unequal, and two empty keys would count as equal.
bool sameKey(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// FNV-1a over each value's storage class and contents, texts and blobs with their length, so
// that no two different rows write the same bytes.
class stampHasher {
 public:
  void add(const sqlite::Value& v) {
    // The type goes in ahead of the contents, so the integer 1 and the text "1" differ, and so do
    // NULL, which adds nothing more, and an empty text.
    bytes(static_cast<uint8_t>(v.type()));
    switch (v.type()) {
      case sqlite::Value::Type::kNull:
        break;
      case sqlite::Value::Type::kInteger:
        number(static_cast<uint64_t>(v.Int()));
        break;
      case sqlite::Value::Type::kReal:
        number(std::bit_cast<uint64_t>(v.Real()));
        break;
      case sqlite::Value::Type::kText:
      case sqlite::Value::Type::kBlob:
        // The length keeps neighbouring columns apart: without it "ab" followed by "c" would feed
        // the same contents as "a" followed by "bc".
        number(v.Text().size());
        for (const char c : v.Text()) bytes(static_cast<uint8_t>(c));
        break;
    }
  }
  uint64_t value() const { return h_; }

 private:
  void bytes(uint8_t b) {
    h_ ^= b;
    h_ *= 0x100000001b3ULL;
  }
  void number(uint64_t n) {
    // Eight bytes, lowest first, taken by shifting, so the stamp does not depend on the machine's
    // byte order.
    for (int i = 0; i < 8; ++i) bytes(static_cast<uint8_t>(n >> (8 * i)));
  }
  // Also the stamp of an empty table, as nothing is then added. The multiplication in bytes wraps
  // modulo 2^64, which unsigned arithmetic defines.
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

// Seals with the sender's keys in the envelope because the receiver may not have this sender in
// its book yet; ReceiveInbound opens the message with those keys. CreateOutbound and
// BuildOutboundEnvelope share this, so a first sending and a resend have the same payload form.
Result<DirectMessageEnvelope> outboundEnvelope(const identity::LocalIdentity& local,
                                               const contacts::Contact& recipient,
                                               std::string_view requestID,
                                               std::string_view senderInvite, std::string_view note,
                                               Clock& clock) {
  const ContactRequestPayload payload{
      .RequestID = std::string(TrimSpace(requestID)),
      .SenderInvite = std::string(TrimSpace(senderInvite)),
      .Note = std::string(TrimSpace(note)),
  };
  auto text = CanonicalJSON(ToJSON(payload));
  if (!text) return Fail(Errorf("marshal contact request payload: %w", text.error()));
  return crypto::SealToContactWithSenderKeys(
      local, recipient, protocol::kEnvelopeTypeContactRequest, AsBytes(*text), clock);
}

// Sealed without the sender's keys being added: the asking side opens it with the contact from its
// own book. The status passes through normalizeState, so a word other than accepted or rejected
// would go out as pending, which ApplyDecisionEnvelope refuses.
Result<DirectMessageEnvelope> decisionEnvelope(const identity::LocalIdentity& local,
                                               const contacts::Contact& recipient,
                                               std::string_view requestID, std::string_view status,
                                               Clock& clock) {
  const ContactRequestDecisionPayload payload{
      .RequestID = std::string(TrimSpace(requestID)),
      .Status = normalizeState(status),
  };
  auto text = CanonicalJSON(ToJSON(payload));
  if (!text) return Fail(Errorf("marshal contact request decision payload: %w", text.error()));
  return crypto::SealToContact(local, recipient, protocol::kEnvelopeTypeContactRequestDecision,
                               AsBytes(*text), clock);
}

// Whether a carried invite is held to its expiry. It is when the invite arrives; when the user
// answers later, the invite only has to be the one that was checked then.
enum class Expiry { kChecked, kIgnored };

// One invite in two forms: Accept stores the contact from the verified invite, while Reject needs
// only the derived contact to seal its answer to.
struct VerifiedDMInvite {
  invites::Verified Invite;
  contacts::Contact Contact;
};

// A checked expiry is judged at the clock's time.
Result<VerifiedDMInvite> parseVerifiedDMInvite(std::string_view text, Expiry expiry, Clock& clock) {
  const std::string_view trimmed = TrimSpace(text);
  auto verified = expiry == Expiry::kChecked ? invites::Parse(trimmed, clock)
                                             : invites::ParseWithoutExpiry(trimmed);
  if (!verified) return Fail(verified.error());
  // An invite can verify and still be of another kind, which must not become a contact here.
  if (verified->Signed.Payload.Kind != invites::kKindDirectMessage) {
    return Fail(
        Errorf("invite kind %q is not a direct-message invite", verified->Signed.Payload.Kind));
  }
  // Derived before the return moves verified away; the other way round it would read a moved-from
  // value.
  contacts::Contact contact = contacts::FromVerifiedInvite(*verified);
  return VerifiedDMInvite{std::move(*verified), std::move(contact)};
}

// An inbound request still waiting for an answer, with its invite verified again; the expiry is
// not checked, so a request can be answered after its invite's lifetime.
Result<std::pair<Request, VerifiedDMInvite>> pendingInbound(const Service& service,
                                                            const Context& ctx,
                                                            std::string_view requestID,
                                                            Clock& clock) {
  auto request = service.Lookup(ctx, requestID);
  if (!request) return Fail(request.error());
  // This is what makes an answer final on this side: once Accept or Reject has written its state,
  // a second call for the same request fails here. Outbound requests are refused as well, so
  // nobody answers their own.
  if (request->Direction != kDirectionInbound || request->State != kStatePending) {
    return Fail(Errorf("contact request %s is not pending inbound", requestID));
  }
  auto invite = parseVerifiedDMInvite(request->PeerInviteBlob, Expiry::kIgnored, clock);
  if (!invite) return Fail(invite.error());
  return std::pair{std::move(*request), std::move(*invite)};
}

// A new pending request with peer, dated at.
Request pendingRequest(std::string_view requestID, std::string_view direction,
                       const contacts::Contact& peer, std::string inviteBlob, std::string_view note,
                       std::string requestMessageID, Time at) {
  // ResponseMessageID and RespondedAt are left unset until an answer comes, and both dates start
  // out equal.
  Request r;
  r.RequestID = requestID;
  r.Direction = direction;
  r.PeerFingerprint = peer.Fingerprint;
  r.PeerNickname = peer.Nickname;
  r.PeerDescription = peer.Description;
  r.PeerAge = peer.Age;
  r.PeerIdentityKey = peer.IdentityPublicKey;
  r.PeerDeviceKey = peer.DevicePublicKey;
  r.PeerInviteBlob = std::move(inviteBlob);
  r.Note = TrimSpace(note);
  r.State = kStatePending;
  r.RequestMessageID = std::move(requestMessageID);
  r.CreatedAt = at;
  r.UpdatedAt = at;
  return r;
}

// Prefers a contact derived afresh from the stored invite and falls back to the peer columns. The
// fallback needs a fingerprint and both keys, since the envelope is sealed to them; a missing
// nickname or description does not stop it.
Result<contacts::Contact> contactFromRequest(const Request& request, Clock& clock) {
  if (!TrimSpace(request.PeerInviteBlob).empty()) {
    // An invite that no longer verifies (most often one past its expiry) is no reason to stop
    // resending: the stored peer fields name the same keys.
    if (auto parsed = parseVerifiedDMInvite(request.PeerInviteBlob, Expiry::kChecked, clock)) {
      return std::move(parsed->Contact);
    }
  }
  if (TrimSpace(request.PeerFingerprint).empty()) {
    return Fail(Errorf("contact request %s is missing peer fingerprint", request.RequestID));
  }
  if (request.PeerIdentityKey.empty() || request.PeerDeviceKey.empty()) {
    return Fail(Errorf("contact request %s is missing peer keys", request.RequestID));
  }
  contacts::Contact c;
  c.Fingerprint = request.PeerFingerprint;
  c.Nickname = request.PeerNickname;
  c.Description = request.PeerDescription;
  c.Age = request.PeerAge;
  c.IdentityPublicKey = request.PeerIdentityKey;
  c.DevicePublicKey = request.PeerDeviceKey;
  c.InviteBlob = request.PeerInviteBlob;
  return c;
}

// The header checks that opening leaves to its callers: an envelope of another version or for
// another profile is refused before any key is touched.
Result<void> checkHeader(const identity::LocalIdentity& local, const DirectMessageEnvelope& e,
                         std::string_view type, std::string_view what) {
  // The type is tested first, so a request handed to the decision path, or the reverse, is named
  // as such before version or recipient are looked at.
  if (e.Type != type) return Fail(Errorf("unexpected envelope type %q", e.Type));
  if (e.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported %s version %d", what, e.Version));
  }
  if (e.RecipientFingerprint != local.Fingerprint) {
    return Fail(
        Errorf("%s recipient %s does not match local identity", what, e.RecipientFingerprint));
  }
  return {};
}

}  // namespace

// Anything but the two answers becomes pending, the empty text and unknown words included. A
// caller that must refuse an unknown word has to test the result for pending, as
// ApplyDecisionEnvelope does.
std::string normalizeState(std::string_view state) {
  std::string s = ToLower(TrimSpace(state));
  if (s == kStateAccepted || s == kStateRejected) return s;
  return std::string(kStatePending);
}

// An unset time becomes the empty text, which scanRequest reads back as unset.
std::string formatOptionalTime(const std::optional<Time>& t) {
  return t ? t->FormatRFC3339Nano() : std::string();
}

// The count is in random bytes, not in characters of the result, and anything below 1 means the
// default size.
std::string randomID(int count) {
  if (count < 1) count = kRequestIDBytes;
  return Base32Encode(RandomBytes(static_cast<size_t>(count)));
}

nlohmann::ordered_json ToJSON(const ContactRequestPayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["request_id"] = p.RequestID;
  j["sender_invite"] = p.SenderInvite;
  SetOptional(j, "note", p.Note);
  return j;
}

// Read calls are chained and their outcome comes from Finish, so its result must be returned.
// Whether the id is blank is left to ReceiveInbound, which trims it first.
Result<void> FromJSON(const nlohmann::ordered_json& j, ContactRequestPayload& p) {
  JSONObjectReader r(j, "contactrequests.ContactRequestPayload");
  r.Read("request_id", p.RequestID).Read("sender_invite", p.SenderInvite).Read("note", p.Note);
  return r.Finish();
}

nlohmann::ordered_json ToJSON(const ContactRequestDecisionPayload& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["request_id"] = p.RequestID;
  j["status"] = p.Status;
  return j;
}

// The status is taken as the text that came; ApplyDecisionEnvelope normalizes it and decides
// whether it counts as an answer.
Result<void> FromJSON(const nlohmann::ordered_json& j, ContactRequestDecisionPayload& p) {
  JSONObjectReader r(j, "contactrequests.ContactRequestDecisionPayload");
  r.Read("request_id", p.RequestID).Read("status", p.Status);
  return r.Finish();
}

// Seals first and writes after, so a failed sealing leaves no row behind. Each call draws a new
// id: asking the same contact twice makes two requests. To send one again, use
// BuildOutboundEnvelope, which keeps the id.
Result<Outgoing> Service::CreateOutbound(const Context& ctx, const identity::LocalIdentity& local,
                                         const contacts::Contact& recipient,
                                         std::string_view senderInvite,
                                         std::string_view note) const {
  const std::string requestID = randomID(kRequestIDBytes);
  auto envelope = outboundEnvelope(local, recipient, requestID, senderInvite, note, clock_);
  if (!envelope) return Fail(envelope.error());
  auto messageID = crypto::MessageID(*envelope);
  if (!messageID) return Fail(messageID.error());

  // The row keeps the message id of this envelope but not the envelope itself, so the returned
  // copy is the only one and a resend has to seal a new one.
  Request r = pendingRequest(requestID, kDirectionOutbound, recipient, recipient.InviteBlob, note,
                             std::move(*messageID), clock_.Now());
  if (auto written = upsert(ctx, r); !written) return Fail(written.error());
  auto stored = Lookup(ctx, requestID);
  if (!stored) return Fail(stored.error());
  return Outgoing{std::move(*stored), std::move(*envelope)};
}

Result<Incoming> Service::ReceiveInbound(const Context& ctx, const identity::LocalIdentity& local,
                                         const DirectMessageEnvelope& envelope) const {
  if (auto checked =
          checkHeader(local, envelope, protocol::kEnvelopeTypeContactRequest, "contact request");
      !checked) {
    return Fail(checked.error());
  }
  // So far these keys are only what the envelope claims. They serve to open it, and the invite
  // inside must name the same keys further down before anything is stored.
  auto identityKey = Base64URLDecode(TrimSpace(envelope.SenderIdentityKey));
  if (!identityKey) return Fail(Errorf("decode sender identity key: %w", identityKey.error()));
  auto deviceKey = Base64URLDecode(TrimSpace(envelope.SenderDeviceKey));
  if (!deviceKey) return Fail(Errorf("decode sender device key: %w", deviceKey.error()));
  auto plaintext = crypto::OpenFromSenderKeys(local, envelope.SenderFingerprint, *identityKey,
                                              *deviceKey, envelope);
  if (!plaintext) return Fail(plaintext.error());
  ContactRequestPayload payload;
  if (auto decoded = DecodeJSON(AsText(*plaintext), payload); !decoded) {
    return Fail(Errorf("decode contact request payload: %w", decoded.error()));
  }
  const std::string requestID(TrimSpace(payload.RequestID));
  if (requestID.empty()) return Fail(NewError("contact request id is required"));

  // A resend repeats a request already stored, whatever became of it since. Only a row that is
  // certainly missing makes this a new request: a store that cannot be read must not let a
  // resend overwrite an answered request.
  if (auto existing = Lookup(ctx, requestID)) {
    // True marks a repeat. This comes before the invite is parsed, so a resend is still recognized
    // when the invite it carries has expired in the meantime.
    return Incoming{std::move(*existing), true};
  } else if (!IsError(existing.error(), sqlite::ErrNoRows)) {
    return Fail(existing.error());
  }

  auto invite = parseVerifiedDMInvite(payload.SenderInvite, Expiry::kChecked, clock_);
  if (!invite) return Fail(invite.error());
  // The three comparisons tie the invite to the keys that opened the envelope. Without them a
  // sender could enclose somebody else's invite and be stored under that person's name.
  if (invite->Invite.Fingerprint != envelope.SenderFingerprint) {
    return Fail(NewError("contact request sender fingerprint mismatch"));
  }
  if (!sameKey(invite->Invite.IdentityPublicKey, *identityKey)) {
    return Fail(NewError("contact request sender identity key mismatch"));
  }
  if (!sameKey(invite->Invite.DevicePublicKey, *deviceKey)) {
    return Fail(NewError("contact request sender device key mismatch"));
  }
  auto messageID = crypto::MessageID(envelope);
  if (!messageID) return Fail(messageID.error());
  const Time at = protocol::ClampedUnixOrNow(envelope.CreatedAtUnix, clock_.Now());

  // The peer's fields come from the verified invite, not from the envelope, and the raw invite is
  // kept so that pendingInbound can verify it again when the user answers.
  Request r = pendingRequest(requestID, kDirectionInbound, invite->Contact, invite->Invite.Raw,
                             payload.Note, std::move(*messageID), at);
  if (auto written = upsert(ctx, r); !written) return Fail(written.error());
  auto stored = Lookup(ctx, requestID);
  if (!stored) return Fail(stored.error());
  return Incoming{std::move(*stored), false};
}

Result<AppliedDecision> Service::ApplyDecisionEnvelope(
    const Context& ctx, const identity::LocalIdentity& local,
    const DirectMessageEnvelope& envelope) const {
  if (auto checked = checkHeader(local, envelope, protocol::kEnvelopeTypeContactRequestDecision,
                                 "contact request decision");
      !checked) {
    return Fail(checked.error());
  }
  // The answering party must already be in the book, because its keys there open the envelope.
  // CreateOutbound adds no contact, so an answer from someone not in the book fails here.
  auto sender = book(db_).Lookup(ctx, envelope.SenderFingerprint);
  if (!sender) return Fail(sender.error());
  auto plaintext = crypto::OpenFromContact(local, *sender, envelope);
  if (!plaintext) return Fail(plaintext.error());
  ContactRequestDecisionPayload payload;
  if (auto decoded = DecodeJSON(AsText(*plaintext), payload); !decoded) {
    return Fail(Errorf("decode contact request decision payload: %w", decoded.error()));
  }
  const std::string requestID(TrimSpace(payload.RequestID));
  const std::string status = normalizeState(payload.Status);
  if (requestID.empty()) return Fail(NewError("contact request decision id is required"));
  // normalizeState has turned every unknown word into pending, so this refuses them all along with
  // pending itself.
  if (status != kStateAccepted && status != kStateRejected) {
    return Fail(Errorf("contact request decision status %q is not supported", status));
  }
  auto stored = Lookup(ctx, requestID);
  if (!stored) return Fail(stored.error());
  // Opening proves only that some known contact wrote this. The request must also have gone to
  // that very contact, or one contact could answer for another by naming its request id.
  if (stored->PeerFingerprint != envelope.SenderFingerprint) {
    return Fail(Errorf("contact request %s does not belong to sender %s", requestID,
                       envelope.SenderFingerprint));
  }
  // Only the party that was asked may answer. On an inbound request the sender is the requester
  // itself, and letting it decide would let it accept on the recipient's behalf.
  if (stored->Direction != kDirectionOutbound) {
    return Fail(Errorf("contact request %s is not an outbound request", requestID));
  }
  auto messageID = crypto::MessageID(envelope);
  if (!messageID) return Fail(messageID.error());
  // A repeat is the same envelope again, or a new envelope with the status already recorded. The
  // stored row then stays as it is, dates included, and true tells the caller so. An answer with
  // the other status does not match and is written over the earlier one.
  if (stored->ResponseMessageID == *messageID ||
      (stored->State == status && stored->RespondedAt.has_value())) {
    return AppliedDecision{std::move(*stored), std::move(*sender), true};
  }

  // Built from the stored row so that the peer fields, note and creation date survive the full
  // replacement in upsert. stored is moved from here on and must not be read again.
  Request r = std::move(*stored);
  const Time at = protocol::ClampedUnixOrNow(envelope.CreatedAtUnix, clock_.Now());
  r.State = status;
  r.ResponseMessageID = std::move(*messageID);
  r.UpdatedAt = at;
  r.RespondedAt = at;
  if (auto written = upsert(ctx, r); !written) return Fail(written.error());
  auto updated = Lookup(ctx, requestID);
  if (!updated) return Fail(updated.error());
  return AppliedDecision{std::move(*updated), std::move(*sender), false};
}

Result<Accepted> Service::Accept(const Context& ctx, const identity::LocalIdentity& local,
                                 std::string_view requestID) const {
  // The requester enters the book and the request is answered together: a contact must never
  // stand beside a request still pending for it.
  return db_.InTx(ctx, [&](sqlite::Conn db) -> Result<Accepted> {
    // A second Service on the transaction's connection, so that its lookup and its write take part
    // in the transaction. Calling the methods of this object instead would go through db_.
    const Service s(db, *storageKey_, clock_);
    auto pending = pendingInbound(s, ctx, requestID, clock_);
    if (!pending) return Fail(pending.error());
    auto& [request, invite] = *pending;
    auto contact = book(db).StoreVerified(ctx, invite.Invite);
    if (!contact) return Fail(contact.error());
    // Sealed before the request is completed, because completeLocalRequest records this envelope's
    // message id. It also reads request.RequestID, which has to happen before request is moved in
    // the next step.
    auto envelope = decisionEnvelope(local, *contact, request.RequestID, kStateAccepted, clock_);
    if (!envelope) return Fail(envelope.error());
    auto done = s.completeLocalRequest(ctx, std::move(request), kStateAccepted, *envelope);
    if (!done) return Fail(done.error());
    return Accepted{std::move(*done), std::move(*contact), std::move(*envelope)};
  });
}

// Writes a single row and therefore needs no transaction. The requester does not enter the book:
// the answer is sealed to the contact derived from its invite. If sealing fails, the request stays
// pending and can be answered again.
Result<Outgoing> Service::Reject(const Context& ctx, const identity::LocalIdentity& local,
                                 std::string_view requestID) const {
  auto pending = pendingInbound(*this, ctx, requestID, clock_);
  if (!pending) return Fail(pending.error());
  auto& [request, invite] = *pending;
  auto envelope =
      decisionEnvelope(local, invite.Contact, request.RequestID, kStateRejected, clock_);
  if (!envelope) return Fail(envelope.error());
  auto done = completeLocalRequest(ctx, std::move(request), kStateRejected, *envelope);
  if (!done) return Fail(done.error());
  return Outgoing{std::move(*done), std::move(*envelope)};
}

// Takes the complete request by value, changes the four fields of an answer and writes the row
// back. The caller has to make sure it was pending; nothing here checks that. One clock reading
// serves both dates, whereas ApplyDecisionEnvelope also takes the envelope's time into account.
Result<Request> Service::completeLocalRequest(const Context& ctx, Request request,
                                              std::string_view state,
                                              const DirectMessageEnvelope& envelope) const {
  auto messageID = crypto::MessageID(envelope);
  if (!messageID) return Fail(messageID.error());
  const Time now = clock_.Now();
  request.State = state;
  request.ResponseMessageID = std::move(*messageID);
  request.UpdatedAt = now;
  request.RespondedAt = now;
  if (auto written = upsert(ctx, request); !written) return Fail(written.error());
  return Lookup(ctx, request.RequestID);
}

// Writes nothing: the row keeps its dates and the message id of the first envelope. The request id
// stays the same, which lets the receiver see a repeat, while the caller passes the sender's
// invite anew, so a fresh one can replace an expired one. The state tested is that of the request
// passed in, so it should be recently read.
Result<Resend> Service::BuildOutboundEnvelope(const Context& /*ctx*/,
                                              const identity::LocalIdentity& local,
                                              const Request& request,
                                              std::string_view senderInvite) const {
  if (request.Direction != kDirectionOutbound || request.State != kStatePending) {
    return Fail(Errorf("contact request %s is not a pending outbound request", request.RequestID));
  }
  auto recipient = contactFromRequest(request, clock_);
  if (!recipient) return Fail(recipient.error());
  auto envelope =
      outboundEnvelope(local, *recipient, request.RequestID, senderInvite, request.Note, clock_);
  if (!envelope) return Fail(envelope.error());
  return Resend{std::move(*recipient), std::move(*envelope)};
}

Result<void> Service::upsert(const Context& ctx, const Request& r) const {
  const std::string respondedAt = formatOptionalTime(r.RespondedAt);
  // The sealed text goes only into the statement; r keeps its readable invite. If sealing fails,
  // nothing is written.
  auto invite =
      contacts::SealStoredInvite(*storageKey_, r.PeerInviteBlob, kInviteTable, kInviteColumn);
  if (!invite) return Fail(Errorf("upsert contact request: %w", invite.error()));
  // Sixteen values for sixteen placeholders, matched by position with the column list of
  // kUpsertRequest.
  auto written =
      db_.Exec(ctx, kUpsertRequest, r.RequestID, r.Direction, r.PeerFingerprint, r.PeerNickname,
               r.PeerDescription, r.PeerAge, r.PeerIdentityKey, r.PeerDeviceKey, *invite, r.Note,
               r.State, r.RequestMessageID, r.ResponseMessageID, r.CreatedAt.FormatRFC3339Nano(),
               r.UpdatedAt.FormatRFC3339Nano(), respondedAt);
  if (!written) return Fail(Errorf("upsert contact request: %w", written.error()));
  return {};
}

// Shared by both listings. The query must select the sixteen columns scanRequest expects, and the
// two message texts are formats, each with a %w for the cause.
Result<std::vector<Request>> Service::list(const Context& ctx, std::string_view sql,
                                           std::span<const sqlite::Value> args,
                                           std::string_view queryFailed,
                                           std::string_view iterateFailed) const {
  auto rows = db_.Query(ctx, sql, args);
  if (!rows) return Fail(Errorf(queryFailed, rows.error()));
  return sqlite::CollectRows(*rows, iterateFailed, [this](const sqlite::Rows& row) {
    return scanRequest(row, *storageKey_);
  });
}

Result<std::vector<Request>> Service::List(const Context& ctx) const {
  return list(ctx, kSelectRequests, {}, "query contact requests: %w",
              "iterate contact requests: %w");
}

// Lets a caller see whether the listing changed without opening an invite or parsing a date. Keys,
// invite and message ids are not covered, so a change to those alone leaves the stamp as it was.
// Different stamps mean different rows; equal ones are very strong evidence, not proof, that
// nothing changed.
Result<uint64_t> Service::ListStamp(const Context& ctx) const {
  auto rows = db_.Query(ctx, kSelectStampedFields, {});
  if (!rows) return Fail(Errorf("query contact requests: %w", rows.error()));
  stampHasher h;
  auto walked =
      sqlite::ForEachRow(*rows, "iterate contact requests: %w", [&](const sqlite::Rows& row) {
        // No mark is needed between rows, as each adds the same number of columns.
        for (int i = 0, n = row.ColumnCount(); i < n; ++i) h.add(row.Column(i));
        return Result<void>{};
      });
  if (!walked) return Fail(walked.error());
  return h.value();
}

Result<std::vector<Request>> Service::ListPendingOutbound(const Context& ctx, int limit) const {
  // Zero and negative limits mean the default; in SQLite a negative LIMIT would mean no limit at
  // all.
  if (limit <= 0) limit = kDefaultPendingLimit;
  const std::array<sqlite::Value, 3> args{kDirectionOutbound, kStatePending, limit};
  return list(ctx, kSelectPendingOutbound, args, "query pending outbound contact requests: %w",
              "iterate pending outbound contact requests: %w");
}

// The id is trimmed for the query, while the error quotes it as given. ReceiveInbound depends on
// the difference between the two failures: only a missing row lets it store a new request.
Result<Request> Service::Lookup(const Context& ctx, std::string_view requestID) const {
  auto row = db_.QueryRow(ctx, kSelectRequest, TrimSpace(requestID));
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) {
      // The cause stays inspectable so that a caller can tell a missing request from a store
      // that failed to answer.
      return Fail(WrapError(Sprintf("unknown contact request %s", requestID), {row.error()}));
    }
    return Fail(Errorf("lookup contact request: %w", row.error()));
  }
  // A row that exists but cannot be read gets the lookup error, not the one for an unknown
  // request, so it is not mistaken for a missing one.
  auto r = scanRequest(*row, *storageKey_);
  if (!r) return Fail(Errorf("lookup contact request: %w", r.error()));
  return r;
}

}  // namespace norvex::contactrequests
