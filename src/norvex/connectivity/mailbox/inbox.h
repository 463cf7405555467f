#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/channels/exchange/inbound.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"
#include "norvex/files/mailbox_payload.h"
#include "norvex/files/transfer.h"
#include "norvex/identity/local_identity.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/receipts/applied.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::mailbox {

// The outcome of handing one fetched or self-stored envelope to the service that owns its type.
// The mailbox fills the first three fields and StoredAt; the owner's handler fills the records
// of its type and Duplicate, and leaves the others empty.
struct ProcessedEnvelope {
  std::string MessageID{};
  std::string EnvelopeType{};
  std::string TransportSenderFingerprint{};
  contacts::Contact Contact{};
  contactrequests::Request ContactRequest{};
  messages::StoredMessage Message{};
  exchange::ReceivedTransport ChannelTransport{};
  files::Transfer FileTransfer{};
  receipts::Applied Receipt{};
  bool Duplicate = false;
  Time StoredAt{};
};

// The owner of one envelope type, registered with the mailbox service at composition, so the
// mailbox names none of the services behind it.
class EnvelopeHandler {
 public:
  virtual ~EnvelopeHandler() = default;
  // Takes the envelope in as a delivery from its sender. Only a refusal the handler proves the
  // envelope's own for good (a signature that fails under the sender's key) is returned through
  // PermanentEnvelopeFailure; every other one (an unknown sender, a key or generation this peer
  // does not hold yet, a payload it cannot read, a store failure) as it is, and the row waits.
  virtual Result<ProcessedEnvelope> Import(const Context& ctx, const identity::LocalIdentity& local,
                                           const protocol::DirectMessageEnvelope& envelope) = 0;
  // Whether this peer's own records already hold the message of that id. An owner without such
  // records says no.
  virtual Result<bool> AlreadyStored(const Context& ctx, std::string_view messageID) = 0;
};

// The counts of incomplete inbound downloads ("downloading" or "download_failed") the payload
// admission weighs, overall and within one conversation.
struct IncompleteDownloads {
  int64_t Count = 0;
  int64_t ConversationCount = 0;
  int64_t Conversations = 0;
  int64_t Bytes = 0;
  int64_t ConversationBytes = 0;
};

// What the inbox needs of file transfers for the payload envelopes: which transfer one names,
// the transfer, the counts of incomplete downloads, and the apply.
class FilePayloadHandler {
 public:
  virtual ~FilePayloadHandler() = default;
  virtual Result<files::MailboxPayloadReference> Inspect(
      const Context& ctx, const identity::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) = 0;
  // Fills Contact, FileTransfer and Duplicate.
  virtual Result<ProcessedEnvelope> Apply(const Context& ctx, std::string_view dataDir,
                                          const identity::LocalIdentity& local,
                                          const protocol::DirectMessageEnvelope& envelope) = 0;
  virtual Result<std::optional<files::Transfer>> LookupTransfer(const Context& ctx,
                                                                std::string_view transferID) = 0;
  virtual Result<IncompleteDownloads> CountIncomplete(const Context& ctx,
                                                      std::string_view conversationID) = 0;
};

// The handlers by envelope type ("file_offer", "direct_message", "contact_request",
// "delivery_receipt", "channel_transport", "contact_request_decision") and the payload handler
// for "file_payload_chunk" and "file_payload_complete". A type without a handler is refused when
// processed, and is never found in this peer's records.
struct EnvelopeHandlers {
  std::map<std::string, std::shared_ptr<EnvelopeHandler>, std::less<>> ByType;
  std::shared_ptr<FilePayloadHandler> FilePayloads;
};

// The same error, with the same text, marked as caused by the envelope itself.
Error PermanentEnvelopeFailure(const Error& err);

// Whether an envelope that failed with err can never be taken in, so that keeping it would only
// block the envelopes behind it: a type nobody owns, a version other than 1, another recipient,
// or a forgery its handler proved.
bool IsPermanentEnvelopeFailure(const Error& err);

// How a handler words a refusal of its owning service, once the sender is known to be one the
// service accepts envelopes from: a signature that does not verify is a proven forgery and is
// marked permanent; anything else (a cancellation, a store failure, a key, generation or
// payload this peer cannot use yet) may pass later and stays as it is.
Error ClassifyImportFailure(const Context& ctx, const Error& err);

// The owner of "direct_message" envelopes: the message service over db. A sender that is not a
// contact may become one, so its envelopes wait.
std::shared_ptr<EnvelopeHandler> NewDirectMessageHandler(sqlite::Conn db, SecretBytes storageKey,
                                                         Clock& clock = SystemClock());

}  // namespace norvex::mailbox
