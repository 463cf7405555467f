#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/files/transfer.h"
#include "norvex/protocol/direct_message_envelope.h"

namespace norvex::connectivity {

// What every deposit returns while no mailbox client is installed, so that whatever falls back
// to a mailbox stays queued and is tried again.
inline const Error ErrMailboxClientNotConfigured = NewError("mailbox client is not configured");

// A payload deposit stops at its first failure; the transfer as last read comes back either way,
// so the caller can record how far the payload got.
struct FilePayloadDeposit {
  files::Transfer Transfer;
  std::optional<Error> Err;
};

// A deposit pass goes on past a failed item: the number deposited comes back together with the
// first error met, so that a caller can report both.
struct DepositCount {
  int Deposited = 0;
  std::optional<Error> Err;
};

// One mailbox of an owner as a deposit dials it: the mailbox peer's fingerprint and where it
// listens.
struct MailboxRoad {
  std::string MailboxFingerprint;
  std::vector<std::string> EndpointHints;
};

// The client side of the mailbox protocol, as the delivery paths and the application's jobs
// reach it. It lives with the mailbox protocol and is installed on the connectivity service at
// composition.
class MailboxClient {
 public:
  virtual ~MailboxClient() = default;

  // Stores one sealed envelope with the recipient's delegate; none when stored or already
  // stored there.
  virtual Result<void> DepositEnvelopeViaMailbox(
      const Context& ctx, std::string_view recipientFingerprint,
      std::string_view mailboxFingerprint, const std::vector<std::string>& endpointHints,
      const protocol::DirectMessageEnvelope& envelope) = 0;
  // Deposits the outbound transfer's remaining payload, chunk by chunk and then its completion,
  // with the recipient's delegate.
  virtual FilePayloadDeposit DepositFilePayloadViaMailbox(
      const Context& ctx, const files::Transfer& transfer, std::string_view mailboxFingerprint,
      const std::vector<std::string>& endpointHints) = 0;
  // Deposits, at most limit, the channel deliveries due for the mailbox at dueAt that were tried
  // there fewer than maxMailboxAttempts times: the number deposited and the first error met (a
  // delivery that could not go, or a state that could not be recorded).
  virtual DepositCount DepositUndeliveredChannelViaMailbox(const Context& ctx, Time dueAt,
                                                           int maxMailboxAttempts, int limit) = 0;

  // The owner's signed mailbox routes (found through the DHT) named this delegate: the client
  // may keep it for OwnerDelegatesNearby. A client that keeps nothing ignores it.
  virtual void NoteOwnerDelegate(std::string_view /*ownerFingerprint*/,
                                 std::string_view /*delegateFingerprint*/) {}
  // The owner's delegates this node knows of, as it reaches them without the DHT (their live
  // local-network hints, else their cached hints), the latest noted first; none by default.
  virtual std::vector<MailboxRoad> OwnerDelegatesNearby(
      std::string_view /*ownerFingerprint*/) const {
    return {};
  }
};

}  // namespace norvex::connectivity
