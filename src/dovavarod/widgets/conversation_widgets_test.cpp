/*
 * Checks the conversation builders from the outside: each test builds a piece, finds its labels
 * and boxes by object name, and reads back text, sheets, margins and layout items. A widget built
 * without a parent is held in a unique_ptr by the test, while one put into a host's layout belongs
 * to that host. Messages come from one helper and colours from the "default" set, so literal
 * colours expected below are tied to that set. The last test runs the canvas layout beside a plain
 * QVBoxLayout through the same changes and requires equal heights.
 */
#include "dovavarod/widgets/conversation_widgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <memory>

#include "dovavarod/theme/qt_environment_test_util.h"

namespace dovavarod::widgets {
namespace {

// Registration happens during static initialisation, before any test runs. GoogleTest owns the
// environment and deletes it, so nothing here may; the variable exists only to make the call
// happen.
[[maybe_unused]] const auto* const kQt =
    ::testing::AddGlobalTestEnvironment(new theme::QtEnvironment(true));

const conversationColors& light() { return viewmodels::conversationBubbleColors("default"); }

// The parameters are ordered by how often tests set them, not by the order of the message's
// fields: body comes first here but third in the initialiser.
viewmodels::conversationBubbleMessage bubble(std::string body, std::string state = "",
                                             std::string author = "") {
  // The time is padded with spaces on purpose; a later test expects it to be shown as "09:05".
  return {"id", std::move(author), std::move(body), " 09:05 ", std::move(state)};
}

// Reads the four corner radii out of the bubble's sheet, clockwise from the top left, as in "18 18
// 7 18". It searches for the literal text "border-top-left-radius: " and its three fellows, so the
// builder must keep that spelling and the single space after the colon.
QString radiiOf(QWidget* wrap) {
  const QString sheet =
      wrap->findChild<QWidget*>(QStringLiteral("conversationBubble"))->styleSheet();
  QStringList out;
  for (const char* corner : {"top-left", "top-right", "bottom-right", "bottom-left"}) {
    const QString key = QStringLiteral("border-%1-radius: ").arg(QLatin1String(corner));
    // The position just past the key, where the number starts; the text up to the next "px" is the
    // radius.
    const qsizetype at = sheet.indexOf(key) + key.size();
    out << sheet.mid(at, sheet.indexOf(QStringLiteral("px"), at) - at);
  }
  return out.join(QLatin1Char(' '));
}

// On the sender's side, right for outbound, the top corner is 7 for every bubble but the first,
// and the bottom corner is 7 unless the bubble is the last of several. So outbound 1 of 3 gives
// "18 7 7 18" and 2 of 3 gives "18 7 18 18". A bubble alone keeps the 7 at the bottom and has a
// tail as well, and a count of 0 is treated like a count of 1.
TEST(ConversationWidgets, RadiiAndTailsByPositionInTheGroup) {
  struct Row {
    bool outbound;
    int index, count;
    const char* radii;
    bool tail;
  } rows[] = {
      {true, 0, 1, "18 18 7 18", true},   {false, 0, 1, "18 18 18 7", true},
      {true, 0, 0, "18 18 7 18", true},   {true, 0, 3, "18 18 7 18", false},
      {true, 1, 3, "18 7 7 18", false},   {true, 2, 3, "18 7 18 18", true},
      {false, 0, 3, "18 18 18 7", false}, {false, 1, 3, "7 18 18 7", false},
      {false, 2, 3, "7 18 18 18", true},
  };
  for (const auto& r : rows) {
    std::unique_ptr<QWidget> wrap(
        buildConversationBubble(r.outbound, r.index, r.count, "Copy", bubble("hi"), light()));
    EXPECT_EQ(radiiOf(wrap.get()), QString::fromLatin1(r.radii))
        << r.outbound << " " << r.index << "/" << r.count;
    auto* tail = wrap->findChild<QWidget*>(QStringLiteral("conversationBubbleTail"));
    ASSERT_EQ(tail != nullptr, r.tail) << r.index << "/" << r.count;
    if (tail != nullptr) {
      EXPECT_EQ(tail->size(), QSize(10, 7));
      // The tail sits in a strip of its own, whose layout holds it 14 in from the sender's side.
      const QMargins m = tail->parentWidget()->layout()->contentsMargins();
      EXPECT_EQ(r.outbound ? m.right() : m.left(), 14);
      EXPECT_EQ(r.outbound ? m.left() : m.right(), 0);
    }
  }
}

// States are trimmed before matching, and an empty or unknown one falls back to a single tick in
// the accent colour. The words "accent" and "muted" are passed as the colours so that the result
// shows which argument was chosen; only "failed" brings a colour of its own.
TEST(ConversationWidgets, GlyphsByState) {
  struct Row {
    const char* state;
    const char* glyph;
    const char* colour;
  } rows[] = {
      {" failed ", "!", "#9b5362"},
      {"pending", "\u00b7\u00b7", "muted"},
      {"delivered", "\u2713\u2713", "accent"},
      {"delivering", "\u2197", "muted"},
      {"", "\u2713", "accent"},
      {"queued", "\u2713", "accent"},
  };
  for (const auto& r : rows) {
    const auto [glyph, colour] = conversationBubbleDeliveryGlyph(r.state, "accent", "muted");
    EXPECT_EQ(glyph, QString::fromUtf8(r.glyph)) << r.state;
    EXPECT_EQ(colour, QString::fromUtf8(r.colour)) << r.state;
  }
  // An outbound bubble without a state shows the separator and one tick in the border colour.
  std::unique_ptr<QWidget> out(buildConversationBubble(true, 0, 1, "Copy", bubble("x"), light()));
  auto* g = out->findChild<QLabel*>(QStringLiteral("conversationBubbleGlyph"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->text(), QStringLiteral("\u2713"));
  EXPECT_TRUE(g->styleSheet().contains(QStringLiteral("#adc6df")));
  EXPECT_NE(out->findChild<QLabel*>(QStringLiteral("conversationBubbleMetaSeparator")), nullptr);
  // An inbound bubble has no glyph label at all, rather than an empty one.
  std::unique_ptr<QWidget> in(buildConversationBubble(false, 0, 1, "Copy", bubble("x"), light()));
  EXPECT_EQ(in->findChild<QLabel*>(QStringLiteral("conversationBubbleGlyph")), nullptr);
}

// The body keeps its outer spaces and shows markup as typed, while author and time are trimmed. An
// author of spaces alone makes no label.
TEST(ConversationWidgets, BodiesShowAsTypedWithCopyMenusAndAuthors) {
  std::unique_ptr<QWidget> wrap(buildConversationBubble(
      false, 0, 1, "Copy Message", bubble(" <b>x</b> http://a ", "", "  "), light()));
  auto* body = wrap->findChild<QLabel*>(QStringLiteral("conversationBubbleBody"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), QStringLiteral(" <b>x</b> http://a "));
  EXPECT_EQ(body->textFormat(), Qt::PlainText);
  EXPECT_TRUE(body->textInteractionFlags() & Qt::TextSelectableByKeyboard);
  EXPECT_EQ(body->contextMenuPolicy(), Qt::CustomContextMenu);
  EXPECT_EQ(wrap->findChild<QLabel*>(QStringLiteral("conversationBubbleAuthor")), nullptr);
  EXPECT_EQ(wrap->findChild<QLabel*>(QStringLiteral("conversationBubbleTime"))->text(),
            QStringLiteral("09:05"));

  // A body of white space still gets its label, but no copy menu.
  std::unique_ptr<QWidget> blank(
      buildConversationBubble(false, 0, 1, "Copy", bubble(" \n ", "", " <i>amy</i> "), light()));
  EXPECT_NE(
      blank->findChild<QLabel*>(QStringLiteral("conversationBubbleBody"))->contextMenuPolicy(),
      Qt::CustomContextMenu);
  auto* author = blank->findChild<QLabel*>(QStringLiteral("conversationBubbleAuthor"));
  ASSERT_NE(author, nullptr);
  EXPECT_EQ(author->text(), QStringLiteral("<i>amy</i>"));
  EXPECT_EQ(author->textFormat(), Qt::PlainText);
}

TEST(ConversationWidgets, GroupSidesDividerQuickActionsEmptyStateAndClearing) {
  std::unique_ptr<QWidget> group(
      buildConversationGroupWidget(true, {bubble("a"), bubble("b")}, "Copy", light()));
  auto* h = qobject_cast<QHBoxLayout*>(group->layout());
  ASSERT_EQ(h->count(), 2);
  EXPECT_NE(h->itemAt(0)->spacerItem(), nullptr);  // outbound: stretch first, column right
  EXPECT_EQ(group->findChildren<QWidget*>(QStringLiteral("conversationBubble")).size(), 2);
  // Made under its parent, a group looks as one given its parent afterwards.
  const auto shot = [](bool underParent) {
    // Each shot has its own host, which deletes the group when the lambda ends.
    QWidget host;
    auto* l = new QVBoxLayout(&host);
    const std::vector pieces{bubble("a"), bubble("b", "delivered", "Ann")};
    QWidget* g =
        buildConversationGroupWidget(true, pieces, "Copy", light(), underParent ? &host : nullptr);
    // Has to come before addWidget, which gives the group its parent in both cases and would hide
    // the difference.
    EXPECT_EQ(g->parentWidget() == &host, underParent);
    l->addWidget(g);
    host.resize(480, 200);
    host.show();
    // Lets the posted show, layout and paint events run, so that the picture is of the settled
    // widget.
    QApplication::processEvents();
    return host.grab().toImage();
  };
  EXPECT_EQ(shot(true), shot(false));

  std::unique_ptr<QWidget> divider(buildConversationDayDivider("  Today ", light()));
  auto* pill = divider->findChild<QLabel*>(QStringLiteral("conversationDayDivider"));
  EXPECT_EQ(pill->text(), QStringLiteral("Today"));
  EXPECT_TRUE(pill->styleSheet().contains(QStringLiteral("color: #607589")));

  auto* a = new QPushButton(QStringLiteral("A"));
  auto* b = new QPushButton(QStringLiteral("B"));
  // The two buttons become children of the row and go with it; the null between them leaves no
  // gap, which makes four items: stretch, a, b, stretch.
  std::unique_ptr<QWidget> actions(buildConversationQuickActions({a, nullptr, b}));
  auto* row = actions->layout();
  ASSERT_EQ(row->count(), 4);
  EXPECT_NE(row->itemAt(0)->spacerItem(), nullptr);
  EXPECT_EQ(row->itemAt(1)->widget(), a);
  EXPECT_EQ(row->itemAt(2)->widget(), b);
  EXPECT_NE(row->itemAt(3)->spacerItem(), nullptr);

  std::unique_ptr<QWidget> empty(buildConversationEmptyState(" nothing ", light()));
  EXPECT_EQ(empty->findChild<QLabel*>(QStringLiteral("conversationEmptyState"))->text(),
            QStringLiteral("nothing"));

  QWidget host;
  auto* layout = new QVBoxLayout(&host);
  // QPointer turns null when the label is destroyed. No event loop runs before the check below, so
  // a deleteLater in the clearing would fail it.
  QPointer<QWidget> child = new QLabel(QStringLiteral("x"));
  layout->addWidget(child);
  // A stretch and a spacing are items without a widget, which the clearing must take out too.
  layout->addStretch();
  layout->addSpacing(3);
  clearConversationLayout(layout);
  EXPECT_EQ(layout->count(), 0);
  EXPECT_TRUE(child.isNull());
  clearConversationLayout(nullptr);
}

TEST(ConversationWidgets, TheCanvasLayoutMeasuresAsAVerticalBoxDoes) {
  // The same pieces on the canvas's layout and on a plain vertical box, both shown.
  QWidget canvasHost;
  QWidget boxHost;
  auto* canvas = new conversationCanvasLayout(&canvasHost);
  auto* box = new QVBoxLayout(&boxHost);
  std::string words;
  // Sixty words make 300 characters, enough to wrap at the widths below, so that height really
  // depends on width.
  for (int i = 0; i < 60; ++i) words += "word ";
  std::vector<QLabel*> bodies;
  for (QVBoxLayout* l : {static_cast<QVBoxLayout*>(canvas), box}) {
    l->setContentsMargins(4, 4, 4, 4);
    l->setSpacing(4);
    l->addWidget(buildConversationDayDivider("Today", light()));
    l->addWidget(buildConversationGroupWidget(
        false, {bubble("short"), bubble(std::string(40, 'x') + " " + words)}, "Copy", light()));
    l->addWidget(buildConversationGroupWidget(true, {bubble("out")}, "Copy", light()));
    l->addStretch(1);
    // Item 2 is the outbound group, after the divider and the inbound group; its body "out" is the
    // one made longer later.
    bodies.push_back(
        l->itemAt(2)->widget()->findChild<QLabel*>(QStringLiteral("conversationBubbleBody")));
  }
  canvasHost.show();
  boxHost.show();
  const auto same = [&](const char* step) {
    QApplication::processEvents();
    // The list ends and starts with 420, so a height remembered from before a change could show up
    // at the first question of the next step.
    for (int width : {420, 260, 700, 420}) {  // starts at the width asked last
      EXPECT_EQ(canvas->heightForWidth(width), box->heightForWidth(width)) << step << width;
      EXPECT_EQ(canvas->totalHeightForWidth(width), box->totalHeightForWidth(width)) << step;
    }
  };
  same("built");
  // A piece added before the stretch, and a body that grows, change both alike.
  for (QVBoxLayout* l : {static_cast<QVBoxLayout*>(canvas), box}) {
    // With the divider, two groups and the stretch in place, count() - 1 is 3, the stretch's own
    // index, and the new group takes its place.
    l->insertWidget(l->count() - 1, buildConversationGroupWidget(
                                        false, {bubble(words + " " + words)}, "Copy", light()));
  }
  same("appended");
  // Nothing here tells the layouts directly. The label reports its new size and posted layout
  // requests carry it up through the nested layouts, which is why the events are processed before
  // measuring.
  for (QLabel* body : bodies) body->setText(QString::fromStdString(words + " " + words));
  same("grown");
  // Guards the comparisons above against passing on heights that ignore the width.
  EXPECT_GT(canvas->heightForWidth(260), canvas->heightForWidth(700));
}

}  // namespace
}  // namespace dovavarod::widgets
