#pragma once

#include <string>
#include <string_view>

#include "norvex/channels/channel.h"
#include "norvex/connectivity/channel_delivery_ledger.h"
#include "norvex/connectivity/inbound_receivers.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/shared_library.h"
#include "norvex/records/contact.h"

namespace norvex::connectivity {

// The event types, each with the payload members it fills.
inline constexpr std::string_view kEventDirectMessageReceived = "direct_message_received";
inline constexpr std::string_view kEventDirectMessageDeliveryUpdated =
    "direct_message_delivery_updated";
inline constexpr std::string_view kEventContactRequestReceived = "contact_request_received";
inline constexpr std::string_view kEventContactRequestUpdated = "contact_request_updated";
inline constexpr std::string_view kEventChannelMessageReceived = "channel_message_received";
inline constexpr std::string_view kEventChannelDeliveryUpdated = "channel_delivery_updated";
inline constexpr std::string_view kEventFileTransferReceived = "file_transfer_received";
inline constexpr std::string_view kEventFileTransferUpdated = "file_transfer_updated";
inline constexpr std::string_view kEventSharedLibraryQueryHandled = "shared_library_query_handled";

// How many events the service keeps: nothing drains the list, so the oldest give way.
inline constexpr size_t kEventListCap = 256;

// Something received or delivered, with the whole stored records its type uses; the other
// members stay empty.
struct Event {
  std::string Type;
  records::Contact Contact;
  contactrequests::Request ContactRequest;
  messages::StoredMessage Message;
  channels::Channel Channel;
  channels::Message ChannelMessage;
  ChannelDeliveryRecord ChannelDelivery;
  FileTransferRecord FileTransfer;
  protocol::SharedLibraryQuery LibraryQuery;
  protocol::SharedLibraryResult LibraryResult;
};

}  // namespace norvex::connectivity
