#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/protocol/direct_message_envelope.h"

namespace norvex::protocol {

// The records of the mailbox protocol that travel inside a transport packet. Keys are written in
// field order; a member marked optional is left out when empty or absent.

// A depositing peer's request to keep an envelope for its recipient.
struct MailboxStore {
  std::optional<DirectMessageEnvelope> DirectMessage;  // optional
};

// The lease credential that lets an owner fetch from a delegate serving it under a lease; all
// four members are always written.
struct MailboxLeaseAuth {
  std::string ServiceOfferID;
  std::string LeaseID;
  std::string AuthorizationID;
  std::string Token;
};

// An owner's request for the envelopes a delegate keeps for it.
struct MailboxFetch {
  std::string OwnerFingerprint;
  int Limit = 0;                              // optional
  std::optional<MailboxLeaseAuth> LeaseAuth;  // optional
};

// The delegate's answer to a store.
struct MailboxStoreAck {
  std::string MessageID;
  std::string Status;        // "stored", "duplicate" or "rejected"
  int64_t StoredAtUnix = 0;  // optional; set with "stored"
  std::string Error;         // optional; the storage error with "rejected"
};

// One envelope a delegate hands over.
struct MailboxStoredMessage {
  std::string MessageID;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  int64_t StoredAtUnix = 0;                            // optional
  std::optional<DirectMessageEnvelope> DirectMessage;  // optional
};

// The delegate's answer to a fetch.
struct MailboxFetchResponse {
  std::string OwnerFingerprint;
  std::vector<MailboxStoredMessage> Messages;  // optional
  std::string Error;                           // optional
};

// The owner's acknowledgement of the stored envelopes it took.
struct MailboxFetchAck {
  std::string OwnerFingerprint;
  std::vector<std::string> MessageIDs;        // optional
  std::optional<MailboxLeaseAuth> LeaseAuth;  // optional
};

nlohmann::ordered_json ToJSON(const MailboxStore& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxStore& m);
nlohmann::ordered_json ToJSON(const MailboxLeaseAuth& a);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxLeaseAuth& a);
nlohmann::ordered_json ToJSON(const MailboxFetch& f);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxFetch& f);
nlohmann::ordered_json ToJSON(const MailboxStoreAck& a);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxStoreAck& a);
nlohmann::ordered_json ToJSON(const MailboxStoredMessage& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxStoredMessage& m);
nlohmann::ordered_json ToJSON(const MailboxFetchResponse& r);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxFetchResponse& r);
nlohmann::ordered_json ToJSON(const MailboxFetchAck& a);
Result<void> FromJSON(const nlohmann::ordered_json& j, MailboxFetchAck& a);

}  // namespace norvex::protocol
