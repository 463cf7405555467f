#pragma once

#include <chrono>
#include <string_view>

#include "norvex/base/duration.h"

namespace norvex::connectivity {

// The three stream protocols the service serves and opens.
inline constexpr std::string_view kProtocolDM = "/norvex/dm/1.0.0";
inline constexpr std::string_view kProtocolMailbox = "/norvex/mailbox/1.0.0";
inline constexpr std::string_view kProtocolFile = "/norvex/file/1.0.0";

// Where an outbound stream is opened: the protocol, the reason given for using a relayed
// connection, and the read and write deadline of the whole exchange.
struct StreamSite {
  std::string_view Protocol;
  std::string_view Reason;
  Duration Deadline;
};

inline constexpr StreamSite kDirectMessageDeliverySite{kProtocolDM, "norvex transport delivery",
                                                       std::chrono::seconds(10)};
inline constexpr StreamSite kHolePunchCoordinationSite{
    kProtocolDM, "norvex hole punch coordination", std::chrono::seconds(5)};
inline constexpr StreamSite kMailboxDepositSite{kProtocolMailbox, "norvex mailbox deposit",
                                                std::chrono::seconds(30)};
inline constexpr StreamSite kMailboxFetchSite{kProtocolMailbox, "norvex mailbox fetch",
                                              std::chrono::seconds(15)};
inline constexpr StreamSite kFileDownloadSite{kProtocolFile, "norvex file transfer",
                                              std::chrono::seconds(120)};

}  // namespace norvex::connectivity
