#pragma once

#include <memory>

#include "norvex/base/clock.h"
#include "norvex/base/secret.h"
#include "norvex/receipts/channel_receipts.h"

namespace norvex::receipts {

// The channel side of receipt application over the channel exchange: its delivery ledger for
// imported channel transports, and its proof checks and owner's records for a member's refresh
// and transition acknowledgements. storageKey is the profile storage key, which opens the
// channels' key seeds; the clock dates what the records write. Hand the result to Service.
std::shared_ptr<const ChannelReceipts> NewExchangeChannelReceipts(SecretBytes storageKey,
                                                                  Clock& clock = SystemClock());

}  // namespace norvex::receipts
