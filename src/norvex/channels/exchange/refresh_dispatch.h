#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/time.h"

namespace norvex::exchange {

// One refresh invite the owner sent a member as a direct message, as the interface shows it.
struct RefreshDispatch {
  std::string ChannelID;
  std::string ChannelName;
  std::string RecipientFingerprint;
  // The member's trimmed nickname, else its fingerprint.
  std::string RecipientLabel;
  int64_t KeyVersion = 0;
  // "recipient_bound" or "generic".
  std::string Mode;
  std::string InviteShortCode;
  std::string DirectMessageID;
  Time DirectMessageQueuedAt;

  bool operator==(const RefreshDispatch&) const = default;
};

}  // namespace norvex::exchange
