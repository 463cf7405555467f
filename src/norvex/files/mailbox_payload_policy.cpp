/*
 * Turns the raw mailbox payload settings into a policy, or into an error naming the first bad one.
 * The mode is normalized and checked before the limits, and the policy is built only once
 * everything has passed, so a caller never receives a half-checked one.
 */
#include "norvex/files/mailbox_payload_policy.h"

#include <array>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace norvex::files {

std::string NormalizeMailboxPayloadMode(std::string_view mode) {
  std::string normalized = ToLower(TrimSpace(mode));
  if (normalized.empty()) normalized = std::string(kMailboxPayloadModeAccept);
  return normalized;
}

Result<MailboxPayloadPolicy> ValidateMailboxPayloadPolicy(
    std::string_view mode, int64_t maxAutoBytes, int64_t maxActiveBytes,
    int64_t maxContactActiveBytes, int64_t maxTransfers, int64_t maxContactTransfers,
    int64_t maxContacts) {
  std::string normalized = NormalizeMailboxPayloadMode(mode);
  // The comparison is exact because the mode is already trimmed and in lower case: "  Hold"
  // passes, "auto" does not.
  if (normalized != kMailboxPayloadModeAccept && normalized != kMailboxPayloadModeHold) {
    return Fail(Errorf("files.mailbox_payload_mode must be %q or %q", kMailboxPayloadModeAccept,
                       kMailboxPayloadModeHold));
  }
  // Each limit is checked on its own, in the order of the settings, so the first one out of
  // range is the one reported.
  const std::array<std::pair<int64_t, std::string_view>, 6> limits{{
      {maxAutoBytes, "files.mailbox_payload_max_auto_bytes"},
      {maxActiveBytes, "files.mailbox_payload_max_active_bytes"},
      {maxContactActiveBytes, "files.mailbox_payload_max_contact_active_bytes"},
      {maxTransfers, "files.mailbox_payload_max_transfers"},
      {maxContactTransfers, "files.mailbox_payload_max_contact_transfers"},
      {maxContacts, "files.mailbox_payload_max_contacts"},
  }};
  // Zero is refused like a negative number; it does not mean "no limit". The limits are not
  // compared with each other.
  for (const auto& [value, key] : limits) {
    if (value <= 0) return Fail(Errorf("%s must be greater than zero", key));
  }
  // The values are matched to the fields by position, and six of them share one type, so a swapped
  // pair would still compile.
  return MailboxPayloadPolicy{
      std::move(normalized), maxAutoBytes,        maxActiveBytes, maxContactActiveBytes,
      maxTransfers,          maxContactTransfers, maxContacts};
}

}  // namespace norvex::files
