#pragma once

// The conversation's view models: the timeline of a direct conversation (messages and transfer
// cards by time), the days and bubble groups of a direct or channel conversation, the day
// divider texts, the colour set of the conversation widgets and the delivery texts. Plain
// functions of their inputs, callable from any thread; "local" means the machine's time zone.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "norvex/base/time.h"
#include "norvex/channels/channel.h"
#include "norvex/files/transfer.h"
#include "norvex/messages/messages.h"

namespace dovavarod::viewmodels {

struct conversationBubbleMessage {
  std::string MessageID;
  std::string Author;     // empty in direct conversations and for the user's own channel messages
  std::string Body;       // as stored, not trimmed
  std::string TimeLabel;  // local "HH:MM"
  std::string DeliveryState;  // trimmed; empty in channels
};

struct conversationBubbleGroup {
  bool Outbound = false;
  std::vector<conversationBubbleMessage> Messages;
};

struct conversationBubbleSection {
  std::string DayLabel;
  std::vector<conversationBubbleGroup> Groups;
};

// Exactly one of the two is set.
struct directConversationSectionItem {
  std::optional<conversationBubbleGroup> Group;
  std::optional<conversationTransferCard> Transfer;
};

struct directConversationSection {
  std::string DayLabel;
  std::vector<directConversationSectionItem> Items;
};

std::vector<directConversationSection> buildDirectConversationSections(
    const std::vector<norvex::messages::StoredMessage>& messages,
    const std::vector<norvex::files::Transfer>& transfers, norvex::Time now);

// The messages in the core's order; outbound are those whose sender is the local fingerprint.
std::vector<conversationBubbleSection> buildChannelBubbleSections(
    const std::vector<norvex::channels::Message>& messages, norvex::Time now,
    std::string_view localFingerprint);

// Whether current opens a new bubble group after previous (absent: always).
bool transcriptStartsGroup(const norvex::messages::StoredMessage* previous,
                           const norvex::messages::StoredMessage& current);
bool channelTranscriptStartsGroup(const norvex::channels::Message* previous,
                                  const norvex::channels::Message& current);

// "Today", "Yesterday", "Tuesday, Mar 4" or, in another year, "Tuesday, Mar 4, 2025".
std::string transcriptDayHeader(norvex::Time day, norvex::Time now);

// Positions 1 to 12 of the colour set are indexes 0 to 11.
using conversationColors = std::array<std::string_view, 12>;
const conversationColors& conversationBubbleColors(std::string_view theme);

std::string deliveryStateLabel(std::string_view state, const catalog::Catalog& texts);
// "Delivery: Delivered  ·  attempts 2  ·  via direct_ack"; empty without a state.
std::string formatConversationDeliveryStatus(const catalog::Catalog& texts,
                                             const norvex::messages::StoredMessage& message);

// The local calendar date of t as year * 10000 + month * 100 + day, and "HH:MM".
int localDateKey(norvex::Time t);
std::string localTimeLabel(norvex::Time t);

}  // namespace dovavarod::viewmodels
