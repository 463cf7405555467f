#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/files/transfer.h"
#include "norvex/messages/messages.h"

namespace norvex::receipts {

// What applying a receipt did: the receipt's fields and the acknowledged target as reloaded.
// Only the records of the receipt's target are filled.
struct Applied {
  std::string ReceiptMessageID;
  std::string Kind;
  std::string TargetType;
  std::string TargetMessageID;
  std::string ChannelID;
  std::string ChannelMessageID;
  int64_t ChannelKeyVersion = 0;
  int64_t ChannelMemberVersion = 0;
  std::string ChannelMemberHash;
  std::string ChannelTransitionKind;
  std::string ChannelTransitionFingerprint;
  int64_t ChannelTransitionKeyFromVersion = 0;
  int64_t ChannelTransitionMemberFromVersion = 0;
  std::string ChannelTransitionProof;
  std::string ChannelRefreshCode;
  std::string ChannelRefreshHash;
  std::string ChannelRefreshProof;
  Time StoredAt;
  Time ImportedAt;
  messages::StoredMessage Message;
  exchange::Delivery ChannelDelivery;
  channels::Channel Channel;
  files::Transfer FileTransfer;
};

}  // namespace norvex::receipts
