/*
 * Builds the widgets of a conversation view: day dividers, groups of message bubbles, a row of
 * quick actions and the empty state, along with the layout that measures their height. A group
 * lays out its messages in one column and tells each bubble its index and the group's size, from
 * which the bubble derives its corners and whether it gets a tail. Colours come from a palette
 * passed in and indexed by number, so its order is part of the contract. The layout caches its
 * last measurement and has to be invalidated when its content changes.
 */
#include "dovavarod/widgets/conversation_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/widgets/widget_internal.h"
#include "norvex/base/text.h"

namespace dovavarod::widgets {
namespace {

// Message texts end up here, so the format is set to plain text: by default Qt guesses, and a text
// that looks like HTML would be rendered as markup. The parent owns the label.
QLabel* plainLabel(QWidget* parent, const QString& text, const char* name, const QString& sheet) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(QString::fromLatin1(name));
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(sheet);
  return l;
}

// Clockwise from the top left. The brace lists below and the style sheet markers in the bubble
// both rely on this order.
struct radii {
  int tl, tr, br, bl;
};

// Tightens corners on the sender's side, right for outbound and left for inbound, so that
// neighbouring bubbles read as one block. For three outbound messages the corners are 18,18,7,18,
// then 18,7,7,18, then 18,7,18,18. A single message has the same shape as the first of a group.
radii bubbleRadii(bool outbound, int index, int count) {
  constexpr int r = 18;
  constexpr int t = 7;
  if (count <= 1) return outbound ? radii{r, r, t, r} : radii{r, r, r, t};
  const bool first = index == 0;
  const bool last = index + 1 == count;
  if (outbound) {
    if (first) return {r, r, t, r};
    if (last) return {r, t, r, r};
    return {r, t, t, r};
  }
  if (first) return {r, r, r, t};
  if (last) return {t, r, r, r};
  return {t, r, r, t};
}

}  // namespace

// Returns -1 when no item's height depends on width, which is Qt's way of saying so. A negative
// spacing gives no fixed gap to add up, so that case is left to the base class.
int conversationCanvasLayout::heightForWidth(int width) const {
  if (!hasHeightForWidth()) return -1;
  if (spacing() < 0) return QVBoxLayout::heightForWidth(width);
  const QMargins m = contentsMargins();
  // The cache holds one width and a height without margins, which are added on return. With side
  // margins of 10, a width of 400 measures items at 380; three visible items of 40, 50 and 60 with
  // spacing 8 give 150 + 16 = 166.
  if (width != measuredWidth) {
    const int inner = width - m.left() - m.right();
    int height = 0;
    bool first = true;
    for (int i = 0; i < count(); ++i) {
      const QLayoutItem* item = itemAt(i);
      // Spacing separates the items that show; a stretch or a hidden widget adds none.
      if (!item->isEmpty()) {
        if (!first) height += spacing();
        first = false;
      }
      // Wrapped text grows taller as it gets narrower, so such items are asked for their height at
      // the inner width; the others use their hint.
      height += item->hasHeightForWidth() ? item->heightForWidth(inner) : item->sizeHint().height();
    }
    measuredWidth = width;
    measuredHeight = height;
  }
  return measuredHeight + m.top() + m.bottom();
}

// The minimum equals the full height, so the layout doesn't allow its content to be squeezed below
// what the text needs.
int conversationCanvasLayout::minimumHeightForWidth(int width) const {
  return heightForWidth(width);
}

// No real width equals -1, so the next request measures again. Without this reset, a height from
// before a message was added or changed would still be returned for the same width.
void conversationCanvasLayout::invalidate() {
  measuredWidth = -1;
  QVBoxLayout::invalidate();
}

// Empties the layout but leaves the layout itself in place for reuse. Widgets are deleted at once,
// not on the next event loop pass, so pointers to them are dead on return and one of them must not
// trigger this from its own event handler.
void clearConversationLayout(QLayout* layout) {
  if (layout == nullptr) return;
  while (layout->count() > 0) {
    QLayoutItem* item = layout->takeAt(0);
    if (item == nullptr) break;
    // The widget has to be read from the item before the item goes. Spacers have no widget, and
    // deleting a null pointer does nothing.
    delete item->widget();
    delete item;
  }
}

// The stretches on both sides keep the label centred at its natural width. The palette supplies
// fill (1), border (2) and text (3).
QWidget* buildConversationDayDivider(const std::string& dayLabel, const conversationColors& c,
                                     QWidget* parent) {
  auto* row = floating(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 6, 0, 4);
  h->setSpacing(0);
  auto* label = plainLabel(
      row, qtrim(dayLabel), "conversationDayDivider",
      QStringLiteral("QLabel { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 "
                     "rgba(255,255,255,0.98), stop:0.12 rgba(252,254,255,0.96), stop:0.28 %1, "
                     "stop:1 %1); color: %2; border: 1px solid %3; border-radius: 999px; "
                     "padding: 2px 10px 3px 10px; font-size: 8px; font-weight: 700; "
                     "letter-spacing: 0.4px; }")
          .arg(q(c[1]), q(c[3]), q(c[2])));
  label->setAlignment(Qt::AlignHCenter);
  label->setMargin(0);
  h->addStretch();
  h->addWidget(label);
  h->addStretch();
  return row;
}

// Limits the column to between 210 and 404 pixels, so long messages wrap instead of filling a wide
// window, while the row around it takes the whole width. An empty message list gives a row with an
// empty column.
QWidget* buildConversationGroupWidget(
    bool outbound, const std::vector<viewmodels::conversationBubbleMessage>& messages,
    const QString& copyLabel, const conversationColors& c, QWidget* parent) {
  auto* row = floating(parent);
  row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 1, 0, 2);
  h->setSpacing(0);
  auto* column = floating(row);
  column->setMinimumWidth(210);
  column->setMaximumWidth(404);
  column->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  const int count = static_cast<int>(messages.size());
  for (int i = 0; i < count; ++i) {
    v->addWidget(buildConversationBubble(outbound, i, count, copyLabel,
                                         messages[static_cast<size_t>(i)], c, column));
  }
  // The stretch takes the spare width: placed before the column it pushes the group to the right,
  // after it to the left.
  if (outbound) {
    h->addStretch();
    h->addWidget(column);
  } else {
    h->addWidget(column);
    h->addStretch();
  }
  return row;
}

// Stacks the bubble and, where there is one, its tail in a wrapper without spacing, so that the
// two touch. Inside the bubble come the author, the body and a row with the time and delivery
// mark.
QWidget* buildConversationBubble(bool outbound, int index, int count, const QString& copyLabel,
                                 const viewmodels::conversationBubbleMessage& message,
                                 const conversationColors& c, QWidget* parent) {
  const QString fill = q(outbound ? c[7] : c[4]);
  const QString border = q(outbound ? c[8] : c[5]);
  const QString text = q(outbound ? c[9] : c[6]);
  // A light strip at the top fades into the flat fill by 14% or 16% of the height. The finished
  // string is reused for the tail, so both share one fill.
  const QString gradient = outbound ? QStringLiteral(
                                          "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 "
                                          "rgba(244,250,255,0.98), stop:0.14 %1, stop:1 %1)")
                                          .arg(fill)
                                    : QStringLiteral(
                                          "qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 "
                                          "rgba(255,255,255,0.94), stop:0.16 %1, stop:1 %1)")
                                          .arg(fill);

  auto* wrap = floating(parent);
  wrap->setObjectName(QStringLiteral("conversationBubbleWrap"));
  wrap->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  auto* wv = new QVBoxLayout(wrap);
  wv->setContentsMargins(0, 0, 0, 0);
  wv->setSpacing(0);

  const radii r = bubbleRadii(outbound, index, count);
  auto* bubble = new QWidget(wrap);
  bubble->setObjectName(QStringLiteral("conversationBubble"));
  kit::enableStyledBackground(bubble);
  bubble->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  // The first call fills markers 1 and 2 together; each later call fills the lowest marker left.
  // The radii must therefore follow in the order top left, top right, bottom right, bottom left.
  bubble->setStyleSheet(
      QStringLiteral("background: %1; border: 1px solid %2; border-top-left-radius: %3px; "
                     "border-top-right-radius: %4px; border-bottom-right-radius: %5px; "
                     "border-bottom-left-radius: %6px;")
          .arg(gradient, border)
          .arg(r.tl)
          .arg(r.tr)
          .arg(r.br)
          .arg(r.bl));
  auto* bv = new QVBoxLayout(bubble);
  bv->setContentsMargins(11, 7, 11, 5);
  bv->setSpacing(3);
  wv->addWidget(bubble);
  const QString body = q(message.Body);
  // The menu is set on the bubble and again on the body label below, because a click on the
  // padding and one on the text reach different widgets. Both copy the whole body.
  kit::configureCopyTextContextMenu(bubble, body, copyLabel);

  // A blank author adds no label at all, so no empty line is left above the body.
  if (const std::string_view author = norvex::TrimSpace(message.Author); !author.empty()) {
    bv->addWidget(plainLabel(bubble, q(author), "conversationBubbleAuthor",
                             QStringLiteral("background: transparent; border: 0; color: %1; "
                                            "font-size: 7px; font-weight: 700; letter-spacing: "
                                            "0.3px; padding: 0 0 1px 0;")
                                 .arg(q(c[10]))));
  }
  auto* bodyLabel = plainLabel(bubble, body, "conversationBubbleBody",
                               QStringLiteral("background: transparent; border: 0; color: %1; "
                                              "font-size: 11px; font-weight: 400; line-height: "
                                              "1.18; padding: 0 1px 0 0;")
                                   .arg(text));
  // Wrapping makes the label's height depend on its width, which is what the canvas layout has to
  // measure. The minimum of 150 keeps the text from being wrapped into a very narrow column.
  bodyLabel->setWordWrap(true);
  bodyLabel->setMinimumWidth(150);
  bodyLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
  bodyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  kit::configureCopyTextContextMenu(bodyLabel, body, copyLabel);
  bv->addWidget(bodyLabel);

  auto* meta = floating(bubble);
  meta->setObjectName(QStringLiteral("conversationBubbleMetaRow"));
  auto* mh = new QHBoxLayout(meta);
  mh->setContentsMargins(0, 2, 0, 0);
  mh->setSpacing(3);
  mh->addStretch();
  mh->addWidget(plainLabel(meta, qtrim(message.TimeLabel), "conversationBubbleTime",
                           QStringLiteral("background: transparent; border: 0; color: %1; "
                                          "font-size: 7px; font-weight: 600; letter-spacing: "
                                          "0.18px; padding-top: 1px;")
                               .arg(q(c[11]))));
  // Inbound messages show just the time, since a delivery state applies to what was sent. The
  // bubble's border colour serves as the accent and the time's colour as the muted one.
  if (outbound) {
    const auto [glyph, colour] =
        conversationBubbleDeliveryGlyph(message.DeliveryState, border, q(c[11]));
    // The separating dot goes in together with the glyph, so it can't be left standing alone after
    // the time.
    if (!glyph.isEmpty()) {
      mh->addWidget(plainLabel(meta, QStringLiteral("\u00b7"), "conversationBubbleMetaSeparator",
                               QStringLiteral("background: transparent; border: 0; color: %1; "
                                              "font-size: 7px; font-weight: 600; padding: 0;")
                                   .arg(q(c[10]))));
      mh->addWidget(plainLabel(meta, glyph, "conversationBubbleGlyph",
                               QStringLiteral("background: transparent; border: 0; color: %1; "
                                              "font-size: 7px; font-weight: 700; padding: 0;")
                                   .arg(colour)));
    }
  }
  bv->addWidget(meta);
  // Null means that this bubble has no tail. Otherwise the tail goes under the bubble in the
  // wrapper, outside the bubble's own border.
  if (QWidget* tail = buildConversationBubbleTail(outbound, gradient, border, index, count, wrap)) {
    wv->addWidget(tail);
  }
  return wrap;
}

// Gives a tail to a single message or the last of a group. With a count of 3, indexes 0 and 1
// return null and index 2 gets one, so callers must check the result.
QWidget* buildConversationBubbleTail(bool outbound, const QString& fill, const QString& border,
                                     int index, int count, QWidget* parent) {
  if (count > 1 && index + 1 != count) return nullptr;
  auto* row = floating(parent);
  auto* h = new QHBoxLayout(row);
  h->setSpacing(0);
  // The 14 pixels set the tail in from the bubble's outer edge, on the right for outbound and on
  // the left for inbound.
  h->setContentsMargins(outbound ? 0 : 14, 0, outbound ? 14 : 0, 0);
  auto* tail = new QWidget(row);
  tail->setObjectName(QStringLiteral("conversationBubbleTail"));
  kit::enableStyledBackground(tail);
  tail->setFixedSize(10, 7);
  // The top border is dropped so that no line is drawn where the tail meets the bubble. The inner
  // side border goes too, and the two sheets mirror each other.
  if (outbound) {
    tail->setStyleSheet(
        QStringLiteral("background: %1; border: 1px solid %2; border-top-width: 0px; "
                       "border-left-width: 0px; border-top-right-radius: 4px; "
                       "border-top-left-radius: 0px; border-bottom-right-radius: 7px; "
                       "border-bottom-left-radius: 5px;")
            .arg(fill, border));
    h->addStretch();
    h->addWidget(tail);
  } else {
    tail->setStyleSheet(
        QStringLiteral("background: %1; border: 1px solid %2; border-top-width: 0px; "
                       "border-right-width: 0px; border-top-left-radius: 4px; "
                       "border-top-right-radius: 0px; border-bottom-left-radius: 7px; "
                       "border-bottom-right-radius: 5px;")
            .arg(fill, border));
    h->addWidget(tail);
    h->addStretch();
  }
  return row;
}

// Returns the glyph and its colour. An empty or unknown state falls through to the single check
// mark, so a new state that shouldn't look sent needs its own line here. The failure colour is
// fixed and ignores both colours passed in.
std::pair<QString, QString> conversationBubbleDeliveryGlyph(std::string_view state,
                                                            const QString& accent,
                                                            const QString& muted) {
  const std::string_view s = norvex::TrimSpace(state);
  if (s == "failed") return {QStringLiteral("!"), QStringLiteral("#9b5362")};
  if (s == "pending") return {QStringLiteral("\u00b7\u00b7"), muted};
  if (s == "delivered") return {QStringLiteral("\u2713\u2713"), accent};
  if (s == "delivering") return {QStringLiteral("\u2197"), muted};
  return {QStringLiteral("\u2713"), accent};
}

// The row is made without a parent, so the caller has to place it. Adding the buttons to its
// layout makes them children of the row, and they are deleted with it. Null entries are skipped,
// so a caller can leave out an action without building another list.
QWidget* buildConversationQuickActions(const std::vector<QPushButton*>& buttons) {
  auto* row = floating(nullptr);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 12, 0, 0);
  h->setSpacing(10);
  h->addStretch();
  for (QPushButton* b : buttons) {
    if (b != nullptr) h->addWidget(b);
  }
  h->addStretch();
  return row;
}

// Also made without a parent. The stretches above and below centre the text, and the top margin of
// 24 shifts that centre down by half as much. The label wraps, so a long text doesn't force the
// view wider.
QWidget* buildConversationEmptyState(const std::string& text, const conversationColors& c) {
  auto* w = floating(nullptr);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 24, 0, 0);
  v->setSpacing(0);
  auto* label = plainLabel(w, qtrim(text), "conversationEmptyState",
                           QStringLiteral("QLabel#conversationEmptyState { background: "
                                          "transparent; border: 0; color: %1; font-size: 11px; "
                                          "font-weight: 600; padding: 10px; }")
                               .arg(q(c[10])));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter);
  v->addStretch();
  v->addWidget(label);
  v->addStretch();
  return w;
}

}  // namespace dovavarod::widgets
