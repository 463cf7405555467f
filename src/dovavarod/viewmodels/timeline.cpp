/*
 * Turns stored messages and transfers into day sections holding bubble groups and transfer cards,
 * and words the day dividers and delivery states. The direct builder merges both lists and sorts
 * them by time, while the channel builder keeps the order it is given. Each walks its entries
 * once, carrying the current day, the open group and the previous message. A new day, or a
 * transfer card, clears the last two so that the next message opens a fresh group.
 */
#include "dovavarod/viewmodels/timeline.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

#include "dovavarod/theme/theme.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "norvex/base/text.h"
#include "norvex/base/time.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::TrimSpace;
using norvex::channels::Message;
using norvex::files::Transfer;
using norvex::messages::StoredMessage;

// A gap of exactly 720 seconds stays in the group, because the comparison below is strict.
constexpr int64_t kGroupGapSeconds = 12 * 60;

struct localParts {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
};

// localtime_r writes into the caller's struct, so concurrent calls share no result buffer. tm
// counts years from 1900 and months from 0, hence the two corrections.
localParts toLocal(norvex::Time t) {
  const time_t sec = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&sec, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
}

// Exactly one of the two pointers is set. They point into the caller's vectors, so an item must
// not outlive the call that built it.
struct timelineItem {
  norvex::Time at;
  const StoredMessage* message = nullptr;
  const Transfer* transfer = nullptr;
};

// 4 March 2026 becomes 20260304. Keys are good for equality, but their difference is not a number
// of days.
int dateKeyOf(const localParts& p) { return p.year * 10000 + p.month * 100 + p.day; }

std::string timeLabelOf(const localParts& p) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", p.hour, p.minute);
  return buf;
}

// The group rule over times whose local dates are known (one time-zone conversion a message).
bool startsGroupAt(norvex::Time previous, int previousDay, norvex::Time current, int currentDay) {
  // The date is tested before the gap, so 23:55 and 00:01 split although they are six minutes
  // apart.
  if (previousDay != currentDay) return true;
  // The difference is signed, so a message older than the one before it stays in the group if both
  // fall on the same date.
  return current.Sub(previous) > std::chrono::seconds(kGroupGapSeconds);
}

// At one instant messages come before transfers. The last line is reached only when neither side
// has a message, so both transfer pointers are set there. Equal trimmed ids compare as equal, and
// the stable sort then keeps their input order.
bool timelineBefore(const timelineItem& a, const timelineItem& b) {
  if (a.at != b.at) return a.at < b.at;
  if ((a.message != nullptr) != (b.message != nullptr)) return a.message != nullptr;
  if (a.message != nullptr)
    return TrimSpace(a.message->MessageID) < TrimSpace(b.message->MessageID);
  return TrimSpace(a.transfer->TransferID) < TrimSpace(b.transfer->TransferID);
}

}  // namespace

int localDateKey(norvex::Time t) { return dateKeyOf(toLocal(t)); }

std::string localTimeLabel(norvex::Time t) { return timeLabelOf(toLocal(t)); }

// buildDirectConversationSections applies these same tests inline with dates it already has, so a
// change to the rule belongs in both places.
bool transcriptStartsGroup(const StoredMessage* previous, const StoredMessage& current) {
  if (previous == nullptr) return true;
  if (previous->Direction != current.Direction) return true;
  return startsGroupAt(previous->CreatedAt, localDateKey(previous->CreatedAt), current.CreatedAt,
                       localDateKey(current.CreatedAt));
}

bool channelTranscriptStartsGroup(const Message* previous, const Message& current) {
  if (previous == nullptr) return true;
  if (TrimSpace(previous->SenderFingerprint) != TrimSpace(current.SenderFingerprint)) return true;
  return startsGroupAt(previous->CreatedAt, localDateKey(previous->CreatedAt), current.CreatedAt,
                       localDateKey(current.CreatedAt));
}

std::vector<directConversationSection> buildDirectConversationSections(
    const std::vector<StoredMessage>& messages, const std::vector<Transfer>& transfers,
    norvex::Time now) {
  std::vector<directConversationSection> out;
  if (messages.empty() && transfers.empty()) return out;
  std::vector<timelineItem> items;
  items.reserve(messages.size() + transfers.size());
  // A message without a time is placed at now, but the message itself keeps its zero time, which
  // the group rule reads later.
  for (const auto& m : messages) items.push_back({m.CreatedAt.IsZero() ? now : m.CreatedAt, &m});
  for (const auto& t : transfers) {
    items.push_back({conversationTransferTime(t, now), nullptr, &t});
  }
  std::ranges::stable_sort(items, timelineBefore);

  int day = 0;
  // This points into the current section's Items, and a push there or to out may move the group.
  // Each such push is therefore followed by clearing the pointer or taking it anew.
  conversationBubbleGroup* group = nullptr;
  // The group rule reads the messages' own times: a zero time stays zero there.
  const StoredMessage* previous = nullptr;
  int previousDay = 0;
  for (const timelineItem& item : items) {
    const localParts parts = toLocal(item.at);
    const int key = dateKeyOf(parts);
    if (out.empty() || key != day) {
      day = key;
      out.push_back({transcriptDayHeader(item.at, now), {}});
      group = nullptr;
      previous = nullptr;
    }
    auto& section = out.back();
    // A card closes the open group, so messages on either side of it never share a bubble group,
    // however close in time.
    if (item.transfer != nullptr) {
      section.Items.push_back(
          {std::nullopt, conversationTransferCardFromTransfer(*item.transfer, now)});
      group = nullptr;
      previous = nullptr;
      continue;
    }
    const StoredMessage& m = *item.message;
    // With a zone ahead of UTC, a zero-time message has the date key 10101 while its section may
    // have 20260304. It therefore splits from a dated neighbour, while two such messages in a row
    // can still share a group.
    const int ownDay = m.CreatedAt.IsZero() ? localDateKey(m.CreatedAt) : key;
    if (group == nullptr || previous == nullptr || previous->Direction != m.Direction ||
        startsGroupAt(previous->CreatedAt, previousDay, m.CreatedAt, ownDay)) {
      section.Items.push_back(
          {conversationBubbleGroup{TrimSpace(m.Direction) == "outbound", {}}, std::nullopt});
      group = &*section.Items.back().Group;
    }
    group->Messages.push_back({m.MessageID, "", m.BodyPlaintext, timeLabelOf(parts),
                               std::string(TrimSpace(m.DeliveryState))});
    previous = &m;
    previousDay = ownDay;
  }
  return out;
}

std::vector<conversationBubbleSection> buildChannelBubbleSections(
    const std::vector<Message>& messages, norvex::Time now, std::string_view localFingerprint) {
  std::vector<conversationBubbleSection> out;
  // An empty local fingerprint makes nothing outbound. Without the check below, messages with an
  // empty sender would match it.
  const std::string_view local = TrimSpace(localFingerprint);
  int day = 0;
  conversationBubbleGroup* group = nullptr;
  const Message* previous = nullptr;
  // Nothing is sorted here, so a date that returns after another one opens a second section with
  // the same label.
  for (const Message& m : messages) {
    const localParts parts = toLocal(m.CreatedAt);
    const int key = dateKeyOf(parts);
    if (out.empty() || key != day) {
      day = key;
      out.push_back({transcriptDayHeader(m.CreatedAt, now), {}});
      group = nullptr;
      previous = nullptr;
    }
    const bool outbound = !local.empty() && TrimSpace(m.SenderFingerprint) == local;
    // A set previous belongs to the current section, so its date equals day and the date test
    // cannot fire here. Day splits come from the new section above.
    if (group == nullptr || previous == nullptr ||
        TrimSpace(previous->SenderFingerprint) != TrimSpace(m.SenderFingerprint) ||
        startsGroupAt(previous->CreatedAt, day, m.CreatedAt, key)) {
      out.back().Groups.push_back({outbound, {}});
      group = &out.back().Groups.back();
    }
    std::string author;
    if (!outbound) {
      author = channelMessageAuthor(m);
      if (author.empty()) author = "system";
    }
    group->Messages.push_back(
        {m.MessageID, std::move(author), m.BodyPlaintext, timeLabelOf(parts), ""});
    previous = &m;
  }
  return out;
}

std::string transcriptDayHeader(norvex::Time day, norvex::Time now) {
  // The table starts at Thursday because day number 0 is 1970-01-01.
  static constexpr std::array<std::string_view, 7> kWeekdays = {
      "Thursday", "Friday", "Saturday", "Sunday", "Monday", "Tuesday", "Wednesday"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const localParts d = toLocal(day);
  const localParts n = toLocal(now);
  // Counting whole calendar days makes "Yesterday" hold across month and year ends, whatever the
  // hours between the two times.
  const int64_t dDays = norvex::DaysFromCivil(d.year, d.month, d.day);
  const int64_t nDays = norvex::DaysFromCivil(n.year, n.month, n.day);
  if (dDays == nDays) return "Today";
  if (dDays == nDays - 1) return "Yesterday";
  // The second step keeps dates before 1970 in range: day -1 gives -1, then 6, a Wednesday. For 4
  // March 2026 the day number is 20516, which also leaves 6.
  const int64_t wd = ((dDays % 7) + 7) % 7;  // 1970-01-01 was a Thursday
  std::string out = std::string(kWeekdays[static_cast<size_t>(wd)]) + ", " +
                    std::string(kMonths[static_cast<size_t>(d.month - 1)]) + " " +
                    std::to_string(d.day);
  if (d.year != n.year) {
    char year[16];
    std::snprintf(year, sizeof year, ", %04d", d.year);
    out += year;
  }
  return out;
}

const conversationColors& conversationBubbleColors(std::string_view theme) {
  // Both sets have static storage, so the returned reference stays valid for the life of the
  // program.
  static constexpr conversationColors kDark = {"#1b2430", "#314051", "#4a5f73", "#bfcedd",
                                               "#2b394b", "#46586d", "#edf4fb", "#4f87b6",
                                               "#75a4ce", "#f7fbff", "#b3c4d5", "#d3dde8"};
  static constexpr conversationColors kLight = {"#f4f7fb", "#e5edf5", "#c6d3df", "#607589",
                                                "#fbfdfe", "#c4d3df", "#273b4d", "#d7e8f8",
                                                "#adc6df", "#18374f", "#72869a", "#738599"};
  return theme::normalizeTheme(theme) == "dark" ? kDark : kLight;
}

std::string deliveryStateLabel(std::string_view state, const catalog::Catalog& texts) {
  const std::string_view s = TrimSpace(state);
  if (s == "pending") return texts.DeliveryStatePending;
  if (s == "delivering") return texts.DeliveryStateDelivering;
  if (s == "delivered") return texts.DeliveryStateDelivered;
  if (s == "failed") return texts.DeliveryStateFailed;
  // An unknown state is shown as stored, without its outer blanks, and an empty one gives an empty
  // label.
  return std::string(s);
}

std::string formatConversationDeliveryStatus(const catalog::Catalog& texts,
                                             const StoredMessage& message) {
  const std::string label = deliveryStateLabel(message.DeliveryState, texts);
  if (label.empty()) return {};
  constexpr std::string_view kSep = "  \u00b7  ";
  std::string out = texts.DeliveryStatusLabel + ": " + label;
  if (message.AttemptCount > 0) {
    out += std::string(kSep) + texts.DeliveryAttemptsLabel + " " +
           std::to_string(message.AttemptCount);
  }
  if (const std::string_view via = TrimSpace(message.DeliveredVia); !via.empty()) {
    out += std::string(kSep) + texts.DeliveryViaLabel + " " + std::string(via);
  }
  // The error is shown for the failed state alone, so one left from an earlier attempt does not
  // appear beside "Delivered".
  const std::string_view err = TrimSpace(message.LastError);
  if (!err.empty() && TrimSpace(message.DeliveryState) == "failed") {
    out += std::string(kSep) + std::string(err);
  }
  return out;
}

}  // namespace dovavarod::viewmodels
