#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/connectivity/channel_delivery_ledger.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/channel_transport_message.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"

namespace norvex::connectivity {

// The domain services that own the channel, file-offer and delivery-receipt envelopes, as the
// inbound dispatch hands envelopes to them. Each checks the envelope, stores what it carries
// once and reports a repeat as a duplicate; a refusal is an error whose text the sender may read.
// The direct messages and contact requests go to their real services instead.

// A stored channel message, with what the owner must pass on to the other members: the record
// as the sender signed it and the members it goes on to, with the keys the roster holds now.
struct ReceivedChannelEnvelope {
  channels::Channel Channel;
  channels::Message Message;
  protocol::ChannelTransportMessage Payload;
  std::vector<records::Contact> RebroadcastRecipients;
  bool Duplicate = false;
};

class ChannelEnvelopeReceiver {
 public:
  virtual ~ChannelEnvelopeReceiver() = default;
  virtual Result<ReceivedChannelEnvelope> ReceiveEnvelope(
      const Context& ctx, const records::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) = 0;
};

// The file transfer an offer made, as far as the events name it.
struct FileTransferRecord {
  std::string TransferID;
  std::string Direction;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  std::string OfferMessageID;
  std::string State;
};

struct ReceivedFileOffer {
  FileTransferRecord Transfer;
  records::Contact Contact;
  bool Duplicate = false;
};

class FileOfferReceiver {
 public:
  virtual ~FileOfferReceiver() = default;
  virtual Result<ReceivedFileOffer> ReceiveOffer(
      const Context& ctx, const records::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) = 0;
  // The transfer an offer message started; empty when there is none.
  virtual Result<std::optional<FileTransferRecord>> LookupByOfferMessageID(
      const Context& ctx, std::string_view offerMessageID) = 0;
};

// A delivery receipt applied to the record it confirms: the target type names which one.
struct AppliedReceipt {
  std::string TargetType;  // "direct_message", "channel_transport" or "file_offer"
  messages::StoredMessage Message;
  channels::Channel Channel;
  ChannelDeliveryRecord ChannelDelivery;
  FileTransferRecord Transfer;
};

struct ReceivedReceipt {
  AppliedReceipt Applied;
  records::Contact Contact;
  bool Duplicate = false;
};

class ReceiptApplier {
 public:
  virtual ~ReceiptApplier() = default;
  virtual Result<ReceivedReceipt> ApplyEnvelope(
      const Context& ctx, const records::LocalIdentity& local,
      const protocol::DirectMessageEnvelope& envelope) = 0;
};

// The three together; any may be absent, and then its envelopes are refused.
struct InboundReceivers {
  ChannelEnvelopeReceiver* Channels = nullptr;
  FileOfferReceiver* Files = nullptr;
  ReceiptApplier* Receipts = nullptr;
};

}  // namespace norvex::connectivity
