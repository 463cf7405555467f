#pragma once

// Two-person conversations: direct messages, contacts, contact requests and the "dm" invite.
// The module's interface, what its operations hand back, and the error of an invite kind the
// contact invite does not make.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/retry_pass.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/queued_envelope.h"

namespace norvex::app {

// The batch of the direct-message and contact-request retries, and the attempts after which a
// direct message is left to the mailbox queue.
inline constexpr int kMessagingRetryBatch = 16;
inline constexpr int kDirectMessageAttemptLimit = 8;
// How many undelivered messages the outbox shows and one retry from it tries.
inline constexpr int kDeliveryQueueLimit = 128;

// Every unsupported-kind error wraps this value; UnsupportedInviteKindOf reads its kind.
inline const Error ErrUnsupportedInviteKind = NewError("unsupported invite kind");

// What importing an invite that this node signed fails with: it would make the user a contact
// of their own, with a chat request that never gets an answer.
inline const Error ErrOwnInvite =
    NewError("this invite is your own; give it to the other person to import");
// What a chat request to this node's own fingerprint fails with.
inline const Error ErrRequestToSelf = NewError("cannot send a chat request to yourself");

// "unsupported invite kind: <kind>", the kind kept as given.
Error unsupportedInviteKindError(std::string_view kind);
// The kind of an unsupported-kind error anywhere in err's chain; empty for any other error.
std::optional<std::string> UnsupportedInviteKindOf(const Error& err);

// A direct message as stored (still pending: delivery is recorded on its row) and the contact
// of its conversation.
struct SentDirectMessage {
  messages::StoredMessage Message;
  contacts::Contact Contact;
};

// A contact request and the contact it went to or came from.
struct ContactRequestWithContact {
  contactrequests::Request Request;
  contacts::Contact Contact;
};

// The messaging operations. A failure before anything is stored is returned unchanged; a
// delivery failure after it is logged, and the stored message or request is returned. Every
// change is also announced on the application's event queue.
//
// Threads: safe from any thread.
class Messaging {
 public:
  virtual ~Messaging() = default;

  // Stores a direct message to the conversation's contact, then delivers it when the network
  // runs.
  virtual Result<SentDirectMessage> SendDirectMessage(const Context& ctx,
                                                      std::string_view conversationID,
                                                      std::string_view text) = 0;
  virtual Result<messages::StoredMessage> sendDirectMessageToContact(
      const Context& ctx, std::string_view text, const contacts::Contact& contact) = 0;
  // Delivers now what is still undelivered (batch kMessagingRetryBatch when not positive),
  // without the spacing of the retry job; nothing without the connectivity service.
  virtual connectivity::RetryPass RetryPendingDeliveries(const Context& ctx, int batch) = 0;

  // The queued delivery receipt whose message id is id, else the one it begins: made due now
  // (with its attempts given back, so that one that had used them up is tried again) and
  // returned as stored afterwards; the job sends it within about a second.
  virtual Result<receipts::QueuedEnvelope> RetryReceiptQueue(const Context& ctx,
                                                             std::string_view id) = 0;
  // Deletes the queued delivery receipt named as for RetryReceiptQueue and returns it as it was.
  // Both fail with "queued delivery receipt prefix %q is ambiguous" when two ids begin with it,
  // and with receipts::ErrQueuedReceiptNotFound when none is queued.
  virtual Result<receipts::QueuedEnvelope> DiscardReceiptQueue(const Context& ctx,
                                                               std::string_view id) = 0;
  // The queued delivery receipts, most recently updated first, then by receipt id descending.
  virtual Result<std::vector<receipts::QueuedEnvelope>> ReceiptQueue(const Context& ctx,
                                                                     int limit) const = 0;
  // The outbound direct messages still pending, delivering or failed: the kDeliveryQueueLimit
  // oldest, whatever the caller would want.
  virtual Result<std::vector<messages::StoredMessage>> DeliveryQueue(const Context& ctx) const = 0;

  // Kind "" or "dm"; any other fails with ErrUnsupportedInviteKind and writes nothing.
  virtual Result<invites::Bundle> CreateInvite(std::string_view kind) = 0;
  // Stores the inviter (its trust mark as it was) and adopts the invite's bootstrap peers.
  virtual Result<std::pair<contacts::Contact, invites::Verified>> AcceptInvite(
      const Context& ctx, std::string_view text) = 0;

  // The contact book.
  virtual Result<std::vector<contacts::Contact>> ListContacts(const Context& ctx) const = 0;
  virtual Result<contacts::Contact> LookupContact(const Context& ctx,
                                                  std::string_view fingerprint) const = 0;
  virtual Result<contacts::Contact> SetContactVerified(const Context& ctx,
                                                       std::string_view fingerprint,
                                                       bool verified) = 0;
  virtual Result<void> RemoveContact(const Context& ctx, std::string_view fingerprint) = 0;
  // The conversation with the peer of this fingerprint, oldest first.
  virtual Result<std::vector<messages::StoredMessage>> ListConversation(
      const Context& ctx, std::string_view fingerprint) const = 0;

  // Contact requests.
  virtual Result<std::vector<contactrequests::Request>> ListContactRequests(
      const Context& ctx) const = 0;
  // Differs from an earlier value once ListContactRequests would list anything else than then,
  // the keys, carried invites and envelope ids aside; far cheaper than the listing.
  virtual Result<uint64_t> ContactRequestsStamp(const Context& ctx) const = 0;
  virtual Result<ContactRequestWithContact> SendContactRequest(const Context& ctx,
                                                               std::string_view fingerprint,
                                                               std::string_view note) = 0;
  virtual Result<ContactRequestWithContact> AcceptContactRequest(const Context& ctx,
                                                                 std::string_view requestID) = 0;
  virtual Result<contactrequests::Request> RejectContactRequest(const Context& ctx,
                                                                std::string_view requestID) = 0;
};

}  // namespace norvex::app
