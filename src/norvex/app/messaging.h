#pragma once

// What the application's two-person conversation operations hand back, and the error of an
// invite kind the contact invite does not make.

#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"
#include "norvex/messages/messages.h"

namespace norvex::app {

// The batch of the direct-message and contact-request retries, and the attempts after which a
// direct message is left to the mailbox queue.
inline constexpr int kMessagingRetryBatch = 16;
inline constexpr int kDirectMessageAttemptLimit = 8;

// Every unsupported-kind error wraps this value; UnsupportedInviteKindOf reads its kind.
inline const Error ErrUnsupportedInviteKind = NewError("unsupported invite kind");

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

}  // namespace norvex::app
