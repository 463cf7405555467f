#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/time.h"

namespace norvex::files {

// The payload envelopes of one transfer that the mailbox service keeps back until the user
// accepts them, as it lists them: the transfer as known, the reasons joined by ",", and how
// many envelopes wait since when. Declared here, filled by the mailbox service.
struct HeldPayload {
  std::string TransferID;
  std::string OfferMessageID;
  std::string ConversationID;
  std::string ContactFingerprint;
  std::string FileName;
  int64_t FileSize = 0;
  std::string Status;
  int64_t BytesTransferred = 0;
  std::string Reason;
  int EnvelopeCount = 0;
  Time OldestStoredAt;
  Time NewestStoredAt;
};

}  // namespace norvex::files
