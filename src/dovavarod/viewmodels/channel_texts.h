#pragma once

// The texts of the channel dialogs (manager, status, queue, refresh overview) and the order of
// a channel's members. Pure functions of their inputs, callable from any thread; times print in
// the machine's time zone as "YYYY-MM-DD HH:MM". Rows join their parts with "  ·  ", blocks
// their lines with one line feed.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "norvex/app/channels.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence_entry.h"
#include "norvex/channels/refresh_status.h"

namespace dovavarod::viewmodels {

// "YYYY-MM-DD HH:MM" in local time.
std::string shortLocalTime(norvex::Time t);

// The manager's list row, state line and details.
std::string channelListText(const norvex::channels::Channel& ch, std::string_view joinedText,
                            std::string_view notJoinedText);
std::string channelStateText(std::string_view joinedText, std::string_view notJoinedText,
                             const norvex::channels::Channel& ch);
std::string channelDetailText(const norvex::channels::Channel& ch);

// Stable: the greater role key first ("owner" before "member"), then the label key, then the
// fingerprint as stored.
void sortChannelMembers(std::vector<norvex::channels::Member>& members);

// A member's trimmed nickname, else its short fingerprint.
std::string channelMemberLabel(std::string_view nickname, std::string_view fingerprint);
std::string memberListText(const norvex::channels::Member& m);
std::string removedChannelMemberListText(const norvex::channels::PresenceEntry& e);
std::string formatChannelMemberDetails(const catalog::Catalog& t,
                                       const norvex::channels::Channel& ch,
                                       const norvex::channels::Member& m);
std::string formatRemovedChannelMemberDetails(const norvex::channels::PresenceEntry& e);
// The card's state line of a selected member: its role as stored and its refresh state.
std::string memberStateText(const norvex::channels::Channel& ch, const norvex::channels::Member& m);
// "pending", "eligible", "stale" or "healthy", the first that holds.
std::string channelRefreshStateWord(const norvex::channels::RefreshStatusReport& r);
std::string formatChannelRefreshSummary(const catalog::Catalog& t,
                                        const norvex::channels::RefreshStatusReport& r);
std::string channelRefreshDispatchSummary(
    const std::vector<norvex::exchange::RefreshDispatch>& dispatches);

// The refresh overview.
std::string formatChannelRefreshOverviewSummary(const norvex::channels::RefreshOverviewReport& o);
std::string channelRefreshOverviewListText(const norvex::channels::RefreshStatusReport& r);
std::string formatChannelRefreshOverviewDetails(const norvex::channels::RefreshStatusReport& r);

// The delivery queue. now is when the summary counts what is due.
using LabelFunc = std::function<std::string(std::string_view fingerprint)>;
norvex::Time channelDeliveryDisplayTime(const norvex::exchange::Delivery& d);
std::string channelDeliveryListText(std::string_view recipientLabel,
                                    const norvex::exchange::Delivery& d);
std::string formatChannelQueueSummary(const catalog::Catalog& t,
                                      const norvex::channels::Channel& ch,
                                      const std::vector<norvex::exchange::Delivery>& queue,
                                      const std::vector<norvex::exchange::Delivery>& history,
                                      norvex::Time now);
std::string formatChannelDeliveryDetails(std::string_view recipientLabel, const catalog::Catalog& t,
                                         const norvex::exchange::Delivery& d);
std::string formatChannelDeliveryHistoryText(const std::vector<norvex::exchange::Delivery>& history,
                                             const LabelFunc& label);

}  // namespace dovavarod::viewmodels
