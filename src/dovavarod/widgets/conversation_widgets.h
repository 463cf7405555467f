#pragma once

// The pieces of the conversation canvas: the day divider, the bubble group with its bubbles and
// tails, the quick actions, the empty state and a transfer's card, each painted with the
// conversation colour set. Every builder returns a new widget without a parent. Interface
// thread only.

#include <QString>
#include <utility>
#include <vector>

#include "dovavarod/viewmodels/timeline.h"

class QLabel;
class QLayout;
class QPushButton;
class QWidget;

namespace dovavarod::widgets {

using viewmodels::conversationColors;

// Takes every item out of the layout, deleting its widget at once; nothing for null.
void clearConversationLayout(QLayout* layout);

QWidget* buildConversationDayDivider(const std::string& dayLabel, const conversationColors& c);

QWidget* buildConversationGroupWidget(bool outbound,
                                      const std::vector<viewmodels::conversationBubbleMessage>& m,
                                      const QString& copyLabel, const conversationColors& c);

QWidget* buildConversationBubble(bool outbound, int index, int count, const QString& copyLabel,
                                 const viewmodels::conversationBubbleMessage& message,
                                 const conversationColors& c);

// The tail below the last bubble of a group (or a bubble alone); null for the others.
QWidget* buildConversationBubbleTail(bool outbound, const QString& fill, const QString& border,
                                     int index, int count);

// The glyph text and its colour for a delivery state.
std::pair<QString, QString> conversationBubbleDeliveryGlyph(std::string_view state,
                                                            const QString& accent,
                                                            const QString& muted);

// A centred row of the given buttons; null entries are skipped.
QWidget* buildConversationQuickActions(const std::vector<QPushButton*>& buttons);

QWidget* buildConversationEmptyState(const std::string& text, const conversationColors& c);

// A transfer's card until the transfer cards have their own work: the file's name and a status
// line, at the sender's side.
struct conversationTransferCardView {
  QWidget* row = nullptr;
  QLabel* status = nullptr;
};
conversationTransferCardView buildConversationTransferCard(
    const viewmodels::conversationTransferCard& card, const conversationColors& c);

}  // namespace dovavarod::widgets
