#pragma once

#include <string>

#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/protocol/direct_message_envelope.h"

namespace norvex::receipts {

// Returned when an update or delete of the queue touches no row, and by callers when a prefix
// matches no queued receipt. Compare with IsError.
inline const Error ErrQueuedReceiptNotFound = NewError("queued delivery receipt not found");

// One row of the delivery receipt queue as read: a sealed receipt that waits for a retry.
struct QueuedEnvelope {
  std::string MessageID;
  std::string RecipientFingerprint;
  std::string Kind;
  std::string TargetType;
  std::string TargetMessageID;
  std::string ChannelID;
  std::string ChannelMessageID;
  protocol::DirectMessageEnvelope Envelope;
  int64_t AttemptCount = 0;
  Time LastAttemptAt;  // zero when none is stored
  Time NextAttemptAt;  // zero when due at once
  std::string LastError;
  Time CreatedAt;
  Time UpdatedAt;
};

}  // namespace norvex::receipts
