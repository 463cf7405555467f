#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/time.h"

namespace norvex::mailbox {

// The states of an outbound queue item. "queued" until its recipient's mailbox is looked up;
// "ready" once found; "waiting_discovery" after a lookup or a deposit failed, to be looked up
// again; "deposited" once a mailbox took the envelope. The item leaves the queue when the
// message is delivered.
inline constexpr std::string_view kQueueStateQueued = "queued";
inline constexpr std::string_view kQueueStateWaitingDiscovery = "waiting_discovery";
inline constexpr std::string_view kQueueStateReady = "ready";
inline constexpr std::string_view kQueueStateDeposited = "deposited";

inline constexpr std::string_view kQueueReasonDirectMessageFallback =
    "direct-message fallback candidate";

// An outbound direct message waiting to be deposited at its recipient's mailbox.
struct QueueItem {
  std::string MessageID;
  std::string ConversationID;
  std::string RecipientFingerprint;
  std::string State;
  std::string MailboxFingerprint;  // empty until resolved
  std::vector<std::string> EndpointHints;
  int64_t AttemptCount = 0;  // mailbox lookups made
  std::string Reason;
  std::string LastError;
  Time QueuedAt;
  Time UpdatedAt;
  Time LastAttemptAt;  // zero before the first lookup

  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

nlohmann::ordered_json ToJSON(const QueueItem& item);

}  // namespace norvex::mailbox
