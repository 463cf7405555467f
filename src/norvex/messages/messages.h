#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/contacts/contact.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::messages {

// Every delivery update that changes no row returns this value; the connectivity service treats
// it as success. Compare with IsError.
inline const Error ErrDeliveryRecordNotFound = NewError("delivery record not found");

inline constexpr std::string_view kDirectionOutbound = "outbound";
inline constexpr std::string_view kDirectionInbound = "inbound";

inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateDelivering = "delivering";
inline constexpr std::string_view kStateDelivered = "delivered";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateReceived = "received";

inline constexpr std::string_view kDeliveredViaDirectAck = "direct_ack";
inline constexpr std::string_view kDeliveredViaMailboxReceipt = "mailbox_receipt";

// One direct message with its delivery record. The conversation id is the peer's fingerprint.
// A message without a delivery record has an empty MessageID and DeliveryState.
struct StoredMessage {
  int64_t ID = 0;
  std::string MessageID;
  std::string ConversationID;
  std::string Direction;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  std::string BodyPlaintext;
  protocol::DirectMessageEnvelope Envelope;  // all empty when none is stored
  Time CreatedAt;
  std::string DeliveryState;
  int64_t AttemptCount = 0;
  Time LastAttemptAt;  // zero when no attempt was made
  Time AckedAt;        // zero while delivery is not confirmed
  std::string DeliveredVia;
  std::string LastError;
};

// An inbound message's row, sender and text, what a search of a conversation's texts reads.
struct InboundText {
  int64_t ID = 0;
  std::string SenderFingerprint;
  std::string BodyPlaintext;
};

// The outcome of ReceiveDirect: the stored message, the keys it was checked with, and whether
// the envelope had been stored before (then nothing was opened or written).
struct ReceivedMessage {
  StoredMessage Message;
  contacts::Contact Peer;
  bool Duplicate = false;
};

// The one-to-one conversations over the store. It holds nothing between calls; make one where
// it is needed. Nothing here sends: the network layers move the envelopes and report back
// through the delivery updates.
class Service {
 public:
  // storageKey is the profile storage key (32 bytes), with which the contact book keeps its
  // invite texts; the clock dates what the service stores and seals.
  Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock())
      : db_(db),
        storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))),
        clock_(clock) {}

  // Seals text for the contact and stores it as "pending" with its delivery record.
  Result<StoredMessage> SendDirect(const Context& ctx, const identity::LocalIdentity& local,
                                   const contacts::Contact& contact, std::string_view text) const;

  // Checks, opens and stores an inbound "direct_message" envelope once. The duplicate test and
  // both rows are one transaction, so an envelope arriving twice at once (direct stream and
  // mailbox) is stored once and the other receive reports a duplicate.
  Result<ReceivedMessage> ReceiveDirect(const Context& ctx, const identity::LocalIdentity& local,
                                        const protocol::DirectMessageEnvelope& envelope) const;

  // Oldest first by stored time text, then by row id.
  Result<std::vector<StoredMessage>> ListConversation(const Context& ctx,
                                                      std::string_view conversationID) const;

  // The conversation's inbound messages, newest first (the order of ListConversation reversed),
  // as their senders and texts only: a search of a long conversation's texts reads no envelope
  // and no delivery record.
  Result<std::vector<InboundText>> ListInboundTextsNewestFirst(
      const Context& ctx, std::string_view conversationID) const;

  // The highest row id of the conversation's messages, 0 when it has none. Row ids only grow and
  // messages are never rewritten, so a search that remembers it can tell, from the index alone,
  // that nothing was stored in the conversation since it read the texts.
  Result<int64_t> LastRowID(const Context& ctx, std::string_view conversationID) const;

  // Empty when no delivery record has that id.
  Result<std::optional<StoredMessage>> LookupMessageByID(const Context& ctx,
                                                         std::string_view messageID) const;

  // Outbound messages not delivered, attempted fewer than attemptLimit times and not since
  // cutoff. A zero cutoff means now, an attemptLimit below 1 is 1, a batchLimit below 1 is 32.
  Result<std::vector<StoredMessage>> ListRetryableOutbound(const Context& ctx, Time cutoff,
                                                           int attemptLimit, int batchLimit) const;

  // Outbound messages not delivered yet; a batchLimit below 1 is 128.
  Result<std::vector<StoredMessage>> ListUndeliveredOutbound(const Context& ctx,
                                                             int batchLimit) const;

  // The updates set their state whatever the record held before, except that a delivered
  // record stays delivered: an attempt or a failure that ends after the acknowledgement (a retry
  // pass meeting a late acknowledgement) must not show the message as undelivered and send it
  // again. Such an update leaves the row as it is and reads as "delivery record not found",
  // which callers already take as nothing to do.
  Result<void> RecordDeliveryAttempt(const Context& ctx, std::string_view messageID,
                                     Time attemptedAt) const;
  Result<void> MarkDelivered(const Context& ctx, std::string_view messageID, Time ackedAt) const;
  Result<void> MarkDeliveredVia(const Context& ctx, std::string_view messageID, Time ackedAt,
                                std::string_view deliveredVia) const;
  Result<void> MarkDeliveryFailed(const Context& ctx, std::string_view messageID,
                                  std::string_view errorText) const;

 private:
  Result<void> execDeliveryUpdate(const Context& ctx, std::string_view sql,
                                  std::span<const sqlite::Value> args) const;

  sqlite::Conn db_;
  std::shared_ptr<const SecretBytes> storageKey_;
  Clock& clock_;
};

inline Service New(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock()) {
  return Service(db, std::move(storageKey), clock);
}

// The keys to use for a peer: its contact, unless the rosters of channels pin other keys for the
// fingerprint; then the pinned keys, shown under the contact's nickname. Fails with "unknown
// contact %s" when neither knows the peer. Description and Age are always empty. storageKey is
// the profile storage key, which opens the contact's stored invite text.
Result<contacts::Contact> GetConversationContact(const Context& ctx, sqlite::Conn db,
                                                 const SecretBytes& storageKey,
                                                 std::string_view fingerprint);
// Whether a contact or a channel roster names the fingerprint at all, in one statement: false
// means GetConversationContact would fail with "unknown contact %s".
Result<bool> ConversationPeerListed(const Context& ctx, sqlite::Conn db,
                                    std::string_view fingerprint);

// The id of any sealed envelope: 64 lower-case hex digits of the SHA-256 of its canonical JSON.
Result<std::string> MessageID(const protocol::DirectMessageEnvelope& envelope);

}  // namespace norvex::messages
