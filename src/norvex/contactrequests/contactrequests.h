#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/contacts/contact.h"
#include "norvex/contacts/contacts.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::contactrequests {

inline constexpr std::string_view kDirectionOutbound = "outbound";
inline constexpr std::string_view kDirectionInbound = "inbound";

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateAccepted = "accepted";
inline constexpr std::string_view kStateRejected = "rejected";

// One contact request, as the requester ("outbound") or the recipient ("inbound") keeps it.
// The peer fields describe the other party; the keys are copies, never shared buffers.
struct Request {
  std::string RequestID;
  std::string Direction;
  std::string PeerFingerprint;
  std::string PeerNickname;
  std::string PeerDescription;
  int64_t PeerAge = 0;
  Bytes PeerIdentityKey;  // Ed25519
  Bytes PeerDeviceKey;    // X25519
  std::string PeerInviteBlob;
  std::string Note;
  std::string State;
  // The first request envelope built or received; a resend does not replace it.
  std::string RequestMessageID;
  // Empty while pending.
  std::string ResponseMessageID;
  Time CreatedAt;
  Time UpdatedAt;
  // Unset while pending.
  std::optional<Time> RespondedAt;
};

// The plaintext of a "contact_request" envelope.
struct ContactRequestPayload {
  std::string RequestID;
  std::string SenderInvite;
  std::string Note;  // left out when empty
};

// The plaintext of a "contact_request_decision" envelope.
struct ContactRequestDecisionPayload {
  std::string RequestID;
  std::string Status;
};

nlohmann::ordered_json ToJSON(const ContactRequestPayload& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, ContactRequestPayload& p);
nlohmann::ordered_json ToJSON(const ContactRequestDecisionPayload& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, ContactRequestDecisionPayload& p);

// A stored request and the envelope the caller is to deliver (CreateOutbound, Reject).
struct Outgoing {
  Request Stored;
  protocol::DirectMessageEnvelope Envelope;
};

// A received request; Duplicate when its id was known already and nothing was written.
struct Incoming {
  Request Stored;
  bool Duplicate = false;
};

// A received decision with the contact that sent it; Duplicate when it repeats what is stored.
struct AppliedDecision {
  Request Stored;
  contacts::Contact Sender;
  bool Duplicate = false;
};

// An accepted request, the requester as now stored in the contact book, and the decision
// envelope to deliver.
struct Accepted {
  Request Stored;
  contacts::Contact Contact;
  protocol::DirectMessageEnvelope Envelope;
};

// A fresh request envelope for a pending outbound request and the contact to deliver it to.
struct Resend {
  contacts::Contact Recipient;
  protocol::DirectMessageEnvelope Envelope;
};

// Contact requests over the store. It holds nothing between calls; make one where it is needed.
// Envelopes are built and returned, never sent: delivering them is the caller's task.
class Service {
 public:
  // The clock dates what the service stores and seals, and judges the expiry of invites.
  // storageKey is the profile storage key (32 bytes): the peers' invite texts are stored sealed
  // under it, as the contact book stores its own (contacts/stored_invite.h).
  Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock())
      : db_(db),
        storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))),
        clock_(clock) {}

  // Asks recipient, already a contact, to add this profile. senderInvite is this profile's own
  // direct-message invite text. Every call makes a new request.
  Result<Outgoing> CreateOutbound(const Context& ctx, const identity::LocalIdentity& local,
                                  const contacts::Contact& recipient, std::string_view senderInvite,
                                  std::string_view note) const;

  // Stores a "contact_request" envelope addressed to this profile as a pending inbound request.
  // The sender need not be a contact: the carried invite must vouch for the envelope's keys.
  Result<Incoming> ReceiveInbound(const Context& ctx, const identity::LocalIdentity& local,
                                  const protocol::DirectMessageEnvelope& envelope) const;

  // Applies a "contact_request_decision" envelope from a contact to the outbound request it
  // answers. The contact book is not touched.
  Result<AppliedDecision> ApplyDecisionEnvelope(
      const Context& ctx, const identity::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) const;

  // Answers a pending inbound request. The carried invite is checked again, its expiry aside:
  // a request may be answered after the invite it came with has run out. The requester is
  // stored as a contact and the request marked accepted in one transaction.
  Result<Accepted> Accept(const Context& ctx, const identity::LocalIdentity& local,
                          std::string_view requestID) const;
  Result<Outgoing> Reject(const Context& ctx, const identity::LocalIdentity& local,
                          std::string_view requestID) const;

  // A new envelope for a pending outbound request, with a fresh sender invite. Nothing is
  // read or written; the stored RequestMessageID stays that of the first envelope.
  Result<Resend> BuildOutboundEnvelope(const Context& ctx, const identity::LocalIdentity& local,
                                       const Request& request, std::string_view senderInvite) const;

  // Most recently changed first.
  Result<std::vector<Request>> List(const Context& ctx) const;
  // A 64-bit digest of every request's fields but the keys, the carried invite and the envelope
  // ids: it differs once a request is added, removed or changed in any other field, and costs a
  // fraction of List, which lets a reader that holds an earlier List keep it while it stays the
  // same. Its failures are List's.
  Result<uint64_t> ListStamp(const Context& ctx) const;
  // Most recently changed first; a limit of 0 or below means 64.
  Result<std::vector<Request>> ListPendingOutbound(const Context& ctx, int limit) const;
  // The id is trimmed before it is matched.
  Result<Request> Lookup(const Context& ctx, std::string_view requestID) const;

 private:
  Result<Request> completeLocalRequest(const Context& ctx, Request request, std::string_view state,
                                       const protocol::DirectMessageEnvelope& envelope) const;
  Result<std::vector<Request>> list(const Context& ctx, std::string_view sql,
                                    std::span<const sqlite::Value> args,
                                    std::string_view queryFailed,
                                    std::string_view iterateFailed) const;
  Result<void> upsert(const Context& ctx, const Request& request) const;

  // The contact book over the same store handle and key.
  contacts::Service book(sqlite::Conn db) const {
    return contacts::Service(db, *storageKey_, clock_);
  }

  sqlite::Conn db_;
  std::shared_ptr<const SecretBytes> storageKey_;
  Clock& clock_;
};

inline Service New(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock()) {
  return Service(db, std::move(storageKey), clock);
}

}  // namespace norvex::contactrequests
