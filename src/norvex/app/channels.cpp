// The channel reads the window makes, over the profile's store.

#include "norvex/app/channels.h"

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/channels/service.h"

namespace norvex::app {

Result<std::vector<channels::Channel>> ChannelsImpl::ListChannels(const Context& ctx) const {
  return channels::Service(*app_.store_, app_.storageKey_, app_.clock_).List(ctx);
}

Result<ChannelHistory> ChannelsImpl::History(const Context& ctx, std::string_view channelID) const {
  return channels::Service(*app_.store_, app_.storageKey_, app_.clock_).History(ctx, channelID);
}

}  // namespace norvex::app
