#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/error.h"

namespace norvex::files {

inline constexpr std::string_view kMailboxPayloadModeAccept = "accept";
inline constexpr std::string_view kMailboxPayloadModeHold = "hold";

// How file payloads that arrive through a mailbox are admitted: the mode and the six limits of
// the "files.mailbox_payload_*" settings, in the order of those settings.
struct MailboxPayloadPolicy {
  std::string Mode;
  int64_t MaxAutoBytes = 0;
  int64_t MaxActiveBytes = 0;
  int64_t MaxContactActiveBytes = 0;
  int64_t MaxTransfers = 0;
  int64_t MaxContactTransfers = 0;
  int64_t MaxContacts = 0;

  friend bool operator==(const MailboxPayloadPolicy&, const MailboxPayloadPolicy&) = default;
};

// The mode trimmed and lower-cased; empty reads as "accept", anything else stays as it reads.
std::string NormalizeMailboxPayloadMode(std::string_view mode);

// The policy with its mode trimmed and lower-cased (empty reads as "accept") and the limits as
// given, or the first setting that is out of range, named by its key.
Result<MailboxPayloadPolicy> ValidateMailboxPayloadPolicy(
    std::string_view mode, int64_t maxAutoBytes, int64_t maxActiveBytes,
    int64_t maxContactActiveBytes, int64_t maxTransfers, int64_t maxContactTransfers,
    int64_t maxContacts);

}  // namespace norvex::files
