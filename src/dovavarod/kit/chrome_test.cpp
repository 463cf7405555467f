/*
 * Builds the widget trees of chrome.h and checks that the object names, margins, spacings, sizes,
 * policies and texts the style sheet and the dialogs depend on stay as they are. Each test
 * describes its expected tree as a table of nodes, and one shared checker looks the widgets up by
 * object name and compares just the properties an entry gives. Row order, label text and the
 * handling of null or blank input are checked by hand next to the tables. The builders return
 * widgets without a parent, so a test has to own what it builds, through a unique_ptr or a parent
 * widget.
 */
#include "dovavarod/kit/chrome.h"

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovavarod/kit/kit_test_util.h"

namespace dovavarod::kit {
namespace {

// One widget of a builder's tree, found by its object name (the root when it carries it).
struct Node {
  // The defaults mean "not checked", so an entry lists its leading fields and stops:
  // {"dialogTopRidge", "QWidget", {}, -1, {-1, 1}} checks the class and a fixed height of 1, and
  // leaves margins, spacing, width and policies alone.
  Node(std::string n, std::string c, std::optional<QMargins> m = {}, int s = -1, QSize f = {-1, -1},
       std::optional<QSizePolicy::Policy> h = {}, std::optional<QSizePolicy::Policy> v = {})
      : name(std::move(n)),
        className(std::move(c)),
        margins(m),
        spacing(s),
        fixed(f),
        horizontal(h),
        vertical(v) {}

  std::string name;
  std::string className;
  std::optional<QMargins> margins;  // of its own layout
  int spacing = -1;                 // of its own layout; -1 when not checked
  QSize fixed{-1, -1};              // -1: that side is not fixed
  std::optional<QSizePolicy::Policy> horizontal;
  std::optional<QSizePolicy::Policy> vertical;
  // Not a constructor argument, so every table entry is also checked for the styled background,
  // without which a plain QWidget may not draw the sheet's background.
  bool styled = true;
};

// findChild searches all descendants but not the object itself, so the root's own name is compared
// first. Null when no widget bears the name.
QWidget* findNode(QWidget* root, const std::string& name) {
  const QString n = QString::fromStdString(name);
  return root->objectName() == n ? root : root->findChild<QWidget*>(n);
}

// A failed ASSERT leaves this function only: the remaining nodes of the table are skipped, while
// the calling test carries on with its next statement.
void expectTree(QWidget* root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    SCOPED_TRACE(n.name);
    QWidget* w = findNode(root, n.name);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->metaObject()->className(), n.className);
    if (n.margins) {
      ASSERT_NE(w->layout(), nullptr);
      EXPECT_EQ(w->layout()->contentsMargins(), *n.margins);
    }
    if (n.spacing >= 0) {
      // Reads the layout without a check of its own. Each entry that gives a spacing also gives
      // margins, whose ASSERT above has by then proved that the layout exists.
      EXPECT_EQ(w->layout()->spacing(), n.spacing);
    }
    if (n.fixed.width() >= 0) {
      // Qt keeps a fixed size as an equal minimum and maximum, so both are compared. {50, 5}
      // checks both sides, {-1, 13} only the height.
      EXPECT_EQ(w->minimumWidth(), n.fixed.width());
      EXPECT_EQ(w->maximumWidth(), n.fixed.width());
    }
    if (n.fixed.height() >= 0) {
      EXPECT_EQ(w->minimumHeight(), n.fixed.height());
      EXPECT_EQ(w->maximumHeight(), n.fixed.height());
    }
    if (n.horizontal) {
      EXPECT_EQ(w->sizePolicy().horizontalPolicy(), *n.horizontal);
    }
    if (n.vertical) {
      EXPECT_EQ(w->sizePolicy().verticalPolicy(), *n.vertical);
    }
    if (n.styled) {
      EXPECT_TRUE(w->testAttribute(Qt::WA_StyledBackground));
      // Under the band's transparent row Qt's style-sheet polish turns auto fill off again.
      if (w->parentWidget() == nullptr || w->parentWidget()->styleSheet().isEmpty()) {
        EXPECT_TRUE(w->autoFillBackground());
      }
    }
  }
}

constexpr auto kExpanding = QSizePolicy::Expanding;
constexpr auto kFixed = QSizePolicy::Fixed;

// Covers both bands, which share one structure at two scales: a vertical pair of the ridge and an
// unnamed row that holds the well and the fill.
TEST(ChromeTest, TopBands) {
  std::unique_ptr<QWidget> dialogBand(buildDialogTopBand());
  expectTree(dialogBand.get(),
             {
                 {"dialogTopBand", "QWidget", QMargins(5, 1, 5, 2), 1, {-1, 13}},
                 {"dialogTopRidge", "QWidget", {}, -1, {-1, 1}},
                 {"dialogTrafficWell", "QWidget", {}, -1, {50, 5}},
                 {"dialogTopFill", "QWidget", {}, -1, {-1, 5}, kExpanding, kFixed},
             });
  std::unique_ptr<QWidget> mainBand(buildTopChromeBand());
  expectTree(mainBand.get(), {
                                 {"topChromeBand", "QWidget", QMargins(6, 1, 6, 2), 1, {-1, 15}},
                                 {"topChromeRidge", "QWidget", {}, -1, {-1, 1}},
                                 {"trafficLightWell", "QWidget", {}, -1, {82, 7}},
                                 {"topChromeFill", "QWidget", {}, -1, {-1, 7}, kExpanding, kFixed},
                             });
  // The unnamed row between ridge and well: transparent, with its own margins and spacing.
  struct Row {
    QWidget* band;
    const char* well;
    QMargins margins;
    int spacing;
  };
  for (const Row& r : {Row{dialogBand.get(), "dialogTrafficWell", {3, 0, 3, 0}, 6},
                       Row{mainBand.get(), "trafficLightWell", {4, 0, 4, 0}, 7}}) {
    SCOPED_TRACE(r.well);
    // The row has no name to search for, so it is reached as the parent of its well.
    QWidget* row = r.band->findChild<QWidget*>(r.well)->parentWidget();
    EXPECT_TRUE(row->objectName().isEmpty());
    EXPECT_EQ(row->styleSheet(), "background: transparent; border: 0;");
    EXPECT_EQ(row->layout()->contentsMargins(), r.margins);
    EXPECT_EQ(row->layout()->spacing(), r.spacing);
    auto* bandLayout = r.band->layout();
    // Two items with the row at index 1 prove that the row comes last, with a single item above
    // it.
    ASSERT_EQ(bandLayout->count(), 2);
    EXPECT_EQ(bandLayout->itemAt(1)->widget(), row);
  }
}

TEST(ChromeTest, DialogRootHeaderAndPanels) {
  QDialog dialog;
  // The constructor installs the layout on the dialog, as styleDialogRoot expects, and the dialog
  // then owns it.
  auto* root = new QVBoxLayout(&dialog);
  styleDialogRoot(&dialog, root);
  expectTree(&dialog, {{"appDialog", "QDialog", QMargins(20, 20, 20, 20), 12}});

  // The padded texts show that this card trims what it is given. The utility card and the lead
  // label further down get padded texts too, and must keep them as passed.
  std::unique_ptr<QWidget> card(buildDialogHeaderCard("  Title  ", " Body text "));
  expectTree(card.get(), {{"dialogHeaderCard", "QWidget", QMargins(11, 9, 11, 9), 2}});
  auto* title = card->findChild<QLabel*>("dialogHeaderTitle");
  auto* body = card->findChild<QLabel*>("dialogHeaderBody");
  ASSERT_NE(title, nullptr);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(title->text(), "Title");
  EXPECT_EQ(body->text(), "Body text");
  EXPECT_TRUE(body->wordWrap());
  for (const QLabel* l : {title, body}) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }

  // Both the empty body and the one made of white space trim to nothing, so neither may produce a
  // body label.
  for (const char* blank : {"", "  \n\t"}) {
    std::unique_ptr<QWidget> titleOnly(buildDialogHeaderCard("<b>x</b>", blank));
    // Counts labels at any depth, so 1 also rules out a body label that was created and merely
    // left empty.
    EXPECT_EQ(titleOnly->findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(titleOnly->findChild<QLabel*>("dialogHeaderTitle")->text(), "<b>x</b>");
  }

  const Panel inset = buildDialogInsetPanel();
  // Panel holds bare pointers and frees nothing. Owning the widget is enough, since its layout is
  // deleted with it.
  std::unique_ptr<QWidget> insetOwner(inset.widget);
  expectTree(inset.widget, {{"dialogInsetPanel", "QWidget", QMargins(11, 9, 11, 9), 7}});
  // Callers fill the panel through this pointer, so it must be the layout installed on the widget
  // and not a detached one.
  EXPECT_EQ(inset.layout, inset.widget->layout());

  struct NameCase {
    const char* given;
    const char* expected;
  };
  // An empty and a blank name both fall back to the default, and a real name replaces it.
  for (const NameCase& c : {NameCase{"", "dialogInsetPanel"}, NameCase{"   ", "dialogInsetPanel"},
                            NameCase{"previewInsetPanel", "previewInsetPanel"}}) {
    const Panel named = buildNamedDialogInsetPanel(c.given);
    std::unique_ptr<QWidget> owner(named.widget);
    EXPECT_EQ(named.widget->objectName(), c.expected) << "'" << c.given << "'";
  }

  const UtilityHeaderCard utility = buildUtilityHeaderCard(" Title ", " state ");
  std::unique_ptr<QWidget> utilityOwner(utility.widget);
  expectTree(utility.widget, {{"utilityHeaderCard", "QWidget", QMargins(10, 7, 10, 7), 2}});
  EXPECT_EQ(utility.title->objectName(), "chatTitle");
  EXPECT_EQ(utility.state->objectName(), "utilityStateText");
  EXPECT_EQ(utility.title->text(), " Title ");
  EXPECT_EQ(utility.state->text(), " state ");
  EXPECT_TRUE(utility.state->wordWrap());

  std::unique_ptr<QLabel> lead(newDialogLeadLabel(" lead "));
  EXPECT_EQ(lead->objectName(), "dialogLeadText");
  EXPECT_EQ(lead->text(), " lead ");
  EXPECT_TRUE(lead->wordWrap());
  EXPECT_EQ(lead->textFormat(), Qt::PlainText);
}

TEST(ChromeTest, ButtonRows) {
  const ButtonRow empty = newDialogButtonRow();
  std::unique_ptr<QWidget> emptyOwner(empty.widget);
  // The {-1, -1} size checks nothing; it is there to reach the two policy arguments after it.
  expectTree(
      empty.widget,
      {{"dialogActionRow", "QWidget", QMargins(9, 7, 9, 5), 7, {-1, -1}, kExpanding, kFixed}});
  EXPECT_EQ(empty.layout->count(), 0);

  // Even with no buttons the row keeps its stretch, so the count is 1 and not 0.
  std::unique_ptr<QWidget> stretchOnly(buildTrailingDialogButtons({}));
  ASSERT_EQ(stretchOnly->layout()->count(), 1);
  EXPECT_NE(stretchOnly->layout()->itemAt(0)->spacerItem(), nullptr);

  // The buttons start without a parent. Adding them to the row's layout makes them the row's
  // children, so they are deleted with it and need no owner here.
  auto* save = new QPushButton("Save");
  auto* close = new QPushButton("Close");
  std::unique_ptr<QWidget> row(buildTrailingDialogButtons({nullptr, save, nullptr, close}));
  QLayout* layout = row->layout();
  // Four entries, two of them null, leave two buttons; with the stretch in front that makes 3
  // items, and the buttons keep their order.
  ASSERT_EQ(layout->count(), 3);
  EXPECT_NE(layout->itemAt(0)->spacerItem(), nullptr);
  EXPECT_EQ(layout->itemAt(1)->widget(), save);
  EXPECT_EQ(layout->itemAt(2)->widget(), close);
}

TEST(ChromeTest, AdvancedDialogShell) {
  styleAdvancedDialogShell(nullptr, nullptr, nullptr, nullptr);  // nothing to do, no crash

  QSplitter splitter;
  // Starting from 1 makes sure that the 8 expected below comes from the call under test.
  splitter.setHandleWidth(1);
  auto* sidebar = new QWidget;
  auto* sideLayout = new QVBoxLayout(sidebar);
  auto* first = new QLabel("first");
  // The sidebar has content before it is styled, so the test can tell a chrome row inserted at the
  // top from one appended at the end.
  sideLayout->addWidget(first);
  auto* content = new QWidget;
  // The splitter becomes the parent of both widgets and deletes them. The grid below stays outside
  // it, on the stack.
  splitter.addWidget(sidebar);
  splitter.addWidget(content);
  QWidget grid;
  styleAdvancedDialogShell(&splitter, sidebar, content, &grid);
  EXPECT_EQ(splitter.objectName(), "dialogSplitter");
  EXPECT_EQ(splitter.handleWidth(), 8);
  EXPECT_FALSE(splitter.childrenCollapsible());
  expectTree(&splitter,
             {
                 {"dialogSidebar", "QWidget"},
                 {"dialogContent", "QWidget"},
                 {"dialogSidebarChromeRow", "QWidget", QMargins(2, 0, 2, 0), 6, {-1, 9}},
                 {"dialogSidebarChromeWell", "QWidget", {}, -1, {34, 5}},
                 {"dialogSidebarChromeFill", "QWidget", {}, -1, {-1, 5}, kExpanding, kFixed},
             });
  ASSERT_EQ(sideLayout->count(), 2);
  EXPECT_EQ(sideLayout->itemAt(0)->widget()->objectName(), "dialogSidebarChromeRow");
  EXPECT_EQ(sideLayout->itemAt(1)->widget(), first);
  expectTree(&grid,
             {{"dialogActionGrid", "QWidget", {}, -1, {-1, -1}, QSizePolicy::Preferred, kFixed}});

  // A sidebar without a layout is still named and styled, but has nowhere to put a chrome row and
  // so gets none.
  QWidget bare;
  styleAdvancedDialogShell(nullptr, &bare, nullptr, nullptr);
  EXPECT_EQ(bare.objectName(), "dialogSidebar");
  EXPECT_TRUE(bare.testAttribute(Qt::WA_StyledBackground));
  EXPECT_EQ(bare.findChild<QWidget*>("dialogSidebarChromeRow"), nullptr);
}

}  // namespace
}  // namespace dovavarod::kit
