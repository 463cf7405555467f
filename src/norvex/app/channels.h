#pragma once

// Channels: the channel list and a channel's history as the window shows them. The channel
// operations and delivery jobs join this module as they are built.

#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"

namespace norvex::app {

// A channel with its messages in time order, notes and user messages together.
using ChannelHistory = std::pair<channels::Channel, std::vector<channels::Message>>;

// Threads: safe from any thread.
class Channels {
 public:
  virtual ~Channels() = default;

  // Oldest first, then by name.
  virtual Result<std::vector<channels::Channel>> ListChannels(const Context& ctx) const = 0;
  // By id or name.
  virtual Result<ChannelHistory> History(const Context& ctx, std::string_view channelID) const = 0;
};

}  // namespace norvex::app
