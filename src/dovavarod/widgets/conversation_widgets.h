#pragma once

// The pieces of the conversation canvas: the day divider, the bubble group with its bubbles and
// tails, the quick actions and the empty state, each painted with the
// conversation colour set. Every builder returns a new widget, under the given parent where it
// takes one (made there, it is styled once) and else without a parent. Interface thread only.

#include <QString>
#include <QVBoxLayout>
#include <utility>
#include <vector>

#include "dovavarod/viewmodels/timeline.h"

class QLabel;
class QLayout;
class QPushButton;
class QWidget;

namespace dovavarod::widgets {

using viewmodels::conversationColors;

// The canvas's vertical layout. Its height for a width is the sum of its items' heights for
// that width, which Qt's widget items keep for their last few widths until the widget's
// geometry changes; QVBoxLayout sums the items' minimum heights for the width as well, which
// nothing keeps, so every layout pass measured every word-wrapped label on the canvas again and
// appending one piece cost as much as laying out the whole canvas.
class conversationCanvasLayout : public QVBoxLayout {
 public:
  using QVBoxLayout::QVBoxLayout;
  int heightForWidth(int width) const override;
  int minimumHeightForWidth(int width) const override;
  void invalidate() override;

 private:
  // The last width asked for and the content height found for it; -1 when unknown.
  mutable int measuredWidth = -1;
  mutable int measuredHeight = 0;
};

// Takes every item out of the layout, deleting its widget at once; nothing for null.
void clearConversationLayout(QLayout* layout);

QWidget* buildConversationDayDivider(const std::string& dayLabel, const conversationColors& c,
                                     QWidget* parent = nullptr);

QWidget* buildConversationGroupWidget(bool outbound,
                                      const std::vector<viewmodels::conversationBubbleMessage>& m,
                                      const QString& copyLabel, const conversationColors& c,
                                      QWidget* parent = nullptr);

QWidget* buildConversationBubble(bool outbound, int index, int count, const QString& copyLabel,
                                 const viewmodels::conversationBubbleMessage& message,
                                 const conversationColors& c, QWidget* parent = nullptr);

// The tail below the last bubble of a group (or a bubble alone); null for the others.
QWidget* buildConversationBubbleTail(bool outbound, const QString& fill, const QString& border,
                                     int index, int count, QWidget* parent = nullptr);

// The glyph text and its colour for a delivery state.
std::pair<QString, QString> conversationBubbleDeliveryGlyph(std::string_view state,
                                                            const QString& accent,
                                                            const QString& muted);

// A centred row of the given buttons; null entries are skipped.
QWidget* buildConversationQuickActions(const std::vector<QPushButton*>& buttons);

QWidget* buildConversationEmptyState(const std::string& text, const conversationColors& c);

}  // namespace dovavarod::widgets
