/*
 * Tests the kit's widgets against real Qt objects: most cases configure a widget, send it keys,
 * drags or triggers, and then look at its state and at what the handlers recorded. The drop tests
 * work on a small directory tree that the fixture creates and removes around each test. The focus
 * and shortcut tests show and activate a window first, because Qt gives keyboard focus only within
 * an active window. Handlers write into local variables by reference, so those must live as long
 * as the widgets can call back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dovavarod/kit/composer.h"
#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/drop_targets.h"
#include "dovavarod/kit/kit_test_util.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/kit/menu_picker.h"
#include "dovavarod/kit/styling.h"

namespace dovavarod::kit {
namespace {

namespace fs = std::filesystem;

TEST(StylingTest, FloatingMenuAndComboPopup) {
  QMenu menu;
  configureFloatingMenu(&menu);
  EXPECT_EQ(menu.objectName(), "floatingMenu");
  EXPECT_TRUE(menu.testAttribute(Qt::WA_StyledBackground));
  EXPECT_TRUE(menu.testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_TRUE(menu.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(menu.windowFlags().testFlag(Qt::NoDropShadowWindowHint));

  QComboBox box;
  box.addItems({"a", "b"});
  configureComboBox(&box);
  auto* view = qobject_cast<QListView*>(box.view());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->objectName(), "comboPopup");
  EXPECT_TRUE(view->uniformItemSizes());
  EXPECT_EQ(view->spacing(), 0);
  EXPECT_EQ(view->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(view->viewport()->objectName(), "comboPopupViewport");
  EXPECT_FALSE(view->viewport()->autoFillBackground());
  EXPECT_TRUE(view->viewport()->testAttribute(Qt::WA_StyledBackground));

  QWidget floating;
  enableFloatingStyledBackground(&floating);
  EXPECT_FALSE(floating.autoFillBackground());
  // The same widget again: the later call has to override the earlier one's auto fill.
  enableStyledBackground(&floating);
  EXPECT_TRUE(floating.autoFillBackground());
  // There is nothing to compare for null arguments; these calls pass by returning without a crash.
  for (QWidget* none : {static_cast<QWidget*>(nullptr)}) {
    enableStyledBackground(none);
    enableFloatingStyledBackground(none);
  }
  configureFloatingMenu(nullptr);
  configureComboBox(nullptr);
}

TEST(MenuPickerTest, StartsWithinItsLabels) {
  struct Case {
    QStringList labels;
    int initial;
    int index;
    QString text;
  };
  // With no labels any request ends at -1. With three labels the valid range is 0 to 2, so both 5
  // and -1 fall back to 0, and only 2 is taken as given.
  const Case cases[] = {
      {{}, 0, -1, ""},
      {{}, 3, -1, ""},
      {{"a", "b", "c"}, 5, 0, "a"},
      {{"a", "b", "c"}, -1, 0, "a"},
      {{"a", "b", "c"}, 2, 2, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.labels.join(",").toStdString() + " @" + std::to_string(c.initial));
    MenuPicker picker(c.labels, c.initial);
    EXPECT_EQ(picker.currentIndex(), c.index);
    EXPECT_EQ(picker.button()->text(), c.text);
    ASSERT_EQ(picker.actions().size(), static_cast<std::size_t>(c.labels.size()));
    // Compared for each action, so a second check mark would fail as surely as a missing one.
    for (std::size_t i = 0; i < picker.actions().size(); ++i) {
      EXPECT_EQ(picker.actions()[i]->isChecked(), static_cast<int>(i) == c.index);
    }
  }
  MenuPicker empty({}, 0);
  // Without labels setCurrentIndex returns before it reaches the listeners, so asking for 1 must
  // leave the count at 0.
  int calls = 0;
  empty.onCurrentIndexChanged([&](int) { ++calls; });
  empty.setCurrentIndex(1);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(empty.currentIndex(), -1);
}

TEST(MenuPickerTest, ButtonShapeAndListeners) {
  auto picker = std::make_unique<MenuPicker>(QStringList{"One", "Two", "Three"}, 1);
  QPushButton* button = picker->button();
  EXPECT_EQ(button->objectName(), "pickerButton");
  EXPECT_EQ(button->minimumWidth(), 180);
  // Equal minimum and maximum are how a fixed height shows in Qt.
  EXPECT_EQ(button->minimumHeight(), 30);
  EXPECT_EQ(button->maximumHeight(), 30);
  EXPECT_EQ(button->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(button->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(button->menu(), picker->menu());
  EXPECT_EQ(picker->menu()->parent(), button);
  EXPECT_EQ(picker->menu()->objectName(), "floatingMenu");
  EXPECT_EQ(picker->widget(), button);

  std::vector<std::string> heard;
  picker->onCurrentIndexChanged([&](int i) { heard.push_back("first " + std::to_string(i)); });
  // An empty function must be dropped when it is added; if it were stored, calling it on the next
  // change would throw std::bad_function_call.
  picker->onCurrentIndexChanged({});
  picker->onCurrentIndexChanged([&](int i) { heard.push_back("second " + std::to_string(i)); });
  picker->actions()[1]->trigger();  // the current item again
  EXPECT_TRUE(heard.empty());
  // The trigger itself had just unchecked this action, so the mark is here only because the picker
  // set it again, although no listener was called.
  EXPECT_TRUE(picker->actions()[1]->isChecked());
  picker->actions()[2]->trigger();
  EXPECT_EQ(heard, (std::vector<std::string>{"first 2", "second 2"}));
  EXPECT_EQ(button->text(), "Three");
  EXPECT_FALSE(picker->actions()[1]->isChecked());
  EXPECT_TRUE(picker->actions()[2]->isChecked());

  // The dialog owns the button; a picker gone first leaves actions that notify nobody.
  QWidget dialog;
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(picker->widget());
  // Taken before the reset, because actions() goes away with the picker. The guarded pointer then
  // shows whether the action itself survived.
  QPointer<QAction> first = picker->actions()[0];
  picker.reset();
  // Still alive because the layout made the dialog the button's parent, so the picker's destructor
  // left the button, its menu and the actions alone.
  ASSERT_NE(first, nullptr);
  first->trigger();
  // The two entries are those from choosing "Three"; a third would mean that the action still
  // reached the destroyed picker.
  EXPECT_EQ(heard.size(), 2u);
}

TEST(ComposerTest, ReturnSendsModifiedReturnBreaksTheLine) {
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool sends;
    QString text;  // what the editor made of the key
  };
  // Control, Alt and Meta with Return reach the editor too, whose own handling types nothing for
  // them here.
  const Case cases[] = {
      {Qt::Key_Return, Qt::NoModifier, true, "hi"},
      {Qt::Key_Enter, Qt::NoModifier, true, "hi"},
      {Qt::Key_Return, Qt::ShiftModifier, false, "hi\n"},
      {Qt::Key_Return, Qt::ControlModifier, false, "hi"},
      {Qt::Key_Return, Qt::AltModifier, false, "hi"},
      {Qt::Key_Return, Qt::MetaModifier, false, "hi"},
      {Qt::Key_Enter, Qt::KeypadModifier, false, "hi\n"},
      {Qt::Key_A, Qt::NoModifier, false, "hia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key) + " " + std::to_string(c.modifiers.toInt()));
    QPlainTextEdit editor;
    int sent = 0;
    configureEnterToSendComposer(&editor, [&] { ++sent; });
    // Typed before the key under test, so each row starts from "hi": a key that sends leaves it as
    // it is, Shift with Return makes "hi\n", and an ordinary letter is simply appended.
    QTest::keyClicks(&editor, "hi");
    QTest::keyClick(&editor, c.key, c.modifiers);
    // Counting the calls, rather than noting that one happened, also catches a key that sends
    // twice.
    EXPECT_EQ(sent, c.sends ? 1 : 0);
    EXPECT_EQ(editor.toPlainText(), c.text);
  }
  QPlainTextEdit editor;
  configureEnterToSendComposer(&editor, {});  // no send: plain editor
  QTest::keyClick(&editor, Qt::Key_Return);
  EXPECT_EQ(editor.toPlainText(), "\n");
}

// Gives each test a fresh directory holding a folder, a regular file, a link to the folder and a
// link to a name that is never created. The process id in the directory's name keeps test programs
// running at the same time apart. The path helpers only join strings, so they serve for names that
// don't exist as well.
class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kit_drop_" + std::to_string(getpid()));
    // A directory left by an earlier process with the same id would make create_symlink fail on
    // the existing names, so it is removed first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "x");
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a test looks at the file.
    std::ofstream(dir_ / "file.txt") << "x";
    fs::create_symlink(dir_ / "x", dir_ / "link_to_x");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  }
  // Removes the links themselves and does not follow them.
  void TearDown() override { fs::remove_all(dir_); }

  QString p(const std::string& rel) const { return QString::fromStdString((dir_ / rel).string()); }
  QString d() const { return QString::fromStdString(dir_.string()); }

  fs::path dir_;
};

TEST_F(DropTest, NormalizesKeepsKindAndOrder) {
  const QStringList dropped{
      "  " + d() + "/x/../x/  ", d() + "//file.txt", d() + "/x", d() + "/link_to_x",
      d() + "/dangling",         d() + "/missing",   "   ",      d() + "/./file.txt"};
  // The first entry is trimmed and "x/../x" shortened to "x", so the plain "x" after it counts as
  // a repeat. The link to the folder counts as a directory and keeps its own name instead of
  // turning into a second "x". The dangling, missing and blank entries fall out.
  EXPECT_EQ(normalizeDroppedLocalPaths(dropped, true), (QStringList{p("x"), p("link_to_x")}));
  // The same input asked for files: "//file.txt" and "/./file.txt" both come down to one path,
  // listed once.
  EXPECT_EQ(normalizeDroppedLocalPaths(dropped, false), (QStringList{p("file.txt")}));

  QMimeData data;
  // The web address is not local and the bare "file:" carries no path, so two of the four remain,
  // in the order they were dropped.
  data.setUrls({QUrl("https://example.org/a.png"), QUrl::fromLocalFile(p("file.txt")),
                QUrl("file:"), QUrl::fromLocalFile(p("x"))});
  EXPECT_EQ(localPathsFromMimeData(&data), (QStringList{p("file.txt"), p("x")}));
  EXPECT_TRUE(localPathsFromMimeData(nullptr).isEmpty());
  QMimeData text;
  text.setText("no urls");
  EXPECT_TRUE(localPathsFromMimeData(&text).isEmpty());
}

TEST_F(DropTest, DroppedLocalFilesKeepRegularFilesOnce) {
  // Unlike the link to a folder in the test above, a link to a file is not kept here.
  fs::create_symlink(dir_ / "file.txt", dir_ / "link_to_file");
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(p("x")), QUrl("https://example.org/a.png"),
                QUrl::fromLocalFile(p("missing.txt")), QUrl::fromLocalFile(p("file.txt")),
                QUrl::fromLocalFile(p("link_to_file")), QUrl::fromLocalFile(d() + "/./file.txt")});
  // Of six URLs one path is left: the folder, the web address, the missing file and the link are
  // refused, and the last entry is the same file written another way.
  EXPECT_EQ(droppedLocalFiles(&data), (QStringList{p("file.txt")}));
  EXPECT_TRUE(droppedLocalFiles(nullptr).isEmpty());
  // Dropped alone, the link can't be mistaken for a repeat of its target, so the empty result
  // shows that it is refused for being a link.
  QMimeData onlyLink;
  onlyLink.setUrls({QUrl::fromLocalFile(p("link_to_file"))});
  EXPECT_TRUE(droppedLocalFiles(&onlyLink).isEmpty());
}

// Sends a drag-enter and a drop of the URLs; returns whether each was accepted.
std::pair<bool, bool> drag(QWidget* target, const QList<QUrl>& urls) {
  // The events hold only a pointer to the data, so it has to stay alive until both were sent.
  QMimeData data;
  data.setUrls(urls);
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // Cleared before sending, so that an accepted event can only be the target's doing. The same
  // goes for the drop below.
  enter.setAccepted(false);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QApplication::sendEvent(target, &drop);
  return {enter.isAccepted(), drop.isAccepted()};
}

TEST_F(DropTest, TargetsAcceptOnlyTheirKind) {
  QWidget folders;
  QWidget files;
  // The targets' predicates read this by reference, so the loop below can switch an already
  // configured target off between two drags.
  bool enabled = true;
  std::vector<QStringList> toFolders, toFiles;
  configureDirectoryDropTarget(
      &folders, [&] { return enabled; }, [&](const QStringList& l) { toFolders.push_back(l); });
  configureMultiFileDropTarget(
      &files, [&] { return enabled; }, [&](const QStringList& l) { toFiles.push_back(l); });
  EXPECT_TRUE(folders.acceptDrops());
  EXPECT_TRUE(files.acceptDrops());

  const QUrl dirUrl = QUrl::fromLocalFile(p("x"));
  const QUrl fileUrl = QUrl::fromLocalFile(p("file.txt"));
  const QUrl web("https://example.org/x");
  struct Case {
    const char* what;
    QWidget* target;
    QList<QUrl> urls;
    bool enabled;
    bool accepted;
  };
  // The two accepted rows mix a fitting path with a web address, which shows that an unfit URL
  // beside a fit one doesn't spoil the drop. The row with the switched-off target repeats a file
  // that was accepted before, so only the switch can explain its refusal.
  const Case cases[] = {
      {"directory on folders", &folders, {dirUrl, web}, true, true},
      {"file on folders", &folders, {fileUrl}, true, false},
      {"file on files", &files, {web, fileUrl}, true, true},
      {"directory on files", &files, {dirUrl}, true, false},
      {"web only", &files, {web}, true, false},
      {"dangling", &files, {QUrl::fromLocalFile(p("dangling"))}, true, false},
      {"switched off", &files, {fileUrl}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enabled = c.enabled;
    const auto [entered, dropped] = drag(c.target, c.urls);
    EXPECT_EQ(entered, c.accepted);
    EXPECT_EQ(dropped, c.accepted);
  }
  // Checked after all rows: one list per target means that no refused drag reached a handler, and
  // the web addresses are missing from the lists.
  EXPECT_EQ(toFolders, (std::vector<QStringList>{{p("x")}}));
  EXPECT_EQ(toFiles, (std::vector<QStringList>{{p("file.txt")}}));

  // An empty second argument leaves the widget as it was, not accepting drops.
  QWidget none;
  configurePathsDropTarget(&none, {}, localPathsFromMimeData, [](const QStringList&) {});
  EXPECT_FALSE(none.acceptDrops());
}

// Opens the widget's context menu, runs during(menu) while it is open, and closes it.
void openContextMenu(QWidget* w, const std::function<void(QMenu*)>& during) {
  bool seen = false;
  // Queued before the signal is sent, because the emit below is expected to return only after the
  // menu closed; the timer fires inside the menu's own event loop. Closing the menu there is what
  // lets the emit return.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    seen = menu != nullptr;
    if (menu != nullptr) {
      during(menu);
      menu->close();
    }
  });
  emit w->customContextMenuRequested(QPoint(2, 2));
  EXPECT_TRUE(seen) << "no menu opened";
}

TEST(ContextMenuTest, CopyMenuAndRelease) {
  struct Blank {
    const char* text;
    const char* label;
  };
  // A blank text or a blank label is enough to leave the widget's menu policy untouched.
  for (const Blank& b : {Blank{"  ", "Copy"}, Blank{"text", " \t"}, Blank{"", ""}}) {
    QLabel label;
    configureCopyTextContextMenu(&label, b.text, b.label);
    EXPECT_EQ(label.contextMenuPolicy(), Qt::DefaultContextMenu) << b.text << "|" << b.label;
  }

  QLabel label("shown");
  configureCopyTextContextMenu(&label, "  copy me \n", " Copy Text ");
  EXPECT_EQ(label.contextMenuPolicy(), Qt::CustomContextMenu);
  // A known value beforehand, so that "copy me" can only come from the triggered action. The
  // blanks and the line break around the text must be gone from the clipboard, as the blanks
  // around the label are from the menu.
  QGuiApplication::clipboard()->setText("before");
  openContextMenu(&label, [](QMenu* menu) {
    EXPECT_EQ(menu->objectName(), "floatingMenu");
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Copy Text");
    menu->actions()[0]->trigger();
  });
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "copy me");
  // Each menu is gone once it closed.
  for (int i = 0; i < 3; ++i) {
    openContextMenu(&label, [](QMenu*) {});
  }
  // Opened and closed four times by now; a menu kept as a child of the label after closing would
  // be found here.
  EXPECT_TRUE(label.findChildren<QMenu*>().isEmpty());

  QLineEdit edit("abc");
  configureLineEditContextMenu(&edit);
  openContextMenu(&edit, [](QMenu* menu) {
    EXPECT_EQ(menu->objectName(), "floatingMenu");
    EXPECT_GT(menu->actions().size(), 3);
  });
  EXPECT_TRUE(edit.findChildren<QMenu*>().isEmpty());

  QPlainTextEdit plain("abc");
  configurePlainTextEditContextMenu(&plain);
  openContextMenu(&plain, [](QMenu* menu) { EXPECT_GT(menu->actions().size(), 3); });
  EXPECT_TRUE(plain.findChildren<QMenu*>().isEmpty());
}

TEST(ListsTest, SelectionFocusAndMenuItem) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* list = new QListWidget;
  auto* field = new QLineEdit;
  layout->addWidget(field);
  layout->addWidget(list);
  window.show();
  window.activateWindow();
  // Lets the window's show and activation events be handled before focus is tested.
  QApplication::processEvents();

  QMenu menu;
  int handled = 0;
  // Refused because the list has no rows yet, although the label and the handler are fine.
  EXPECT_FALSE(addListSelectAllMenuAction(&menu, list, "All", [&] { ++handled; }));
  EXPECT_TRUE(menu.actions().isEmpty());
  selectAllListRows(list);  // empty: nothing
  EXPECT_EQ(list->currentRow(), -1);
  // Takes focus even without rows, which selectAllListRows above does not do for an empty list.
  focusListRows(list);
  EXPECT_TRUE(list->hasFocus());

  list->addItems({"a", "b", "c"});
  // Selecting all three rows needs a mode that allows more than one.
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Clears the current row, and the next line moves focus to the field, so the row, the selection
  // and the focus checked below all come from the one call.
  list->setCurrentRow(-1);
  field->setFocus();
  selectAllListRows(list);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(list->selectedItems().size(), 3);
  EXPECT_TRUE(list->hasFocus());
  EXPECT_TRUE(widgetOrAncestorHasFocus(list));
  EXPECT_TRUE(widgetOrAncestorHasFocus(&window));
  // The field is a sibling of the focused list, not around it, so it doesn't count, while the
  // window that contains the list does.
  EXPECT_FALSE(widgetOrAncestorHasFocus(field));
  EXPECT_FALSE(widgetOrAncestorHasFocus(nullptr));

  EXPECT_TRUE(addListSelectAllMenuAction(&menu, list, "  ", [&] { ++handled; }));
  ASSERT_EQ(menu.actions().size(), 1);
  EXPECT_EQ(menu.actions()[0]->text(), "Select All");
  menu.actions()[0]->trigger();
  EXPECT_EQ(handled, 1);
  // The list has rows now, so it is the missing handler that makes this return false.
  EXPECT_FALSE(addListSelectAllMenuAction(&menu, list, "x", {}));
}

TEST(ListsTest, EscapeShortcutsAndScroll) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* field = new QLineEdit;
  auto* list = new QListWidget;
  list->addItems({"a", "b"});
  layout->addWidget(field);
  layout->addWidget(list);
  configureSearchInputEscape(field, list);
  int finds = 0, opens = 0, custom = 0, selectAll = 0;
  configureFindShortcut(&window, [&] { ++finds; });
  configureListPrimaryActionShortcuts(list, [&] { ++opens; });
  configureListSelectAllShortcut(list, [&] { ++selectAll; });
  configureWidgetShortcut(&window, "Ctrl+K", [&] { ++custom; });
  // Blank keys must register nothing; it shares the counter with Ctrl+K, so custom has to end at
  // 1.
  configureWidgetShortcut(&window, "   ", [&] { ++custom; });
  window.show();
  window.activateWindow();
  QApplication::processEvents();

  // The first Escape finds "query", clears it and stays in the field. The second finds only
  // blanks, which count as an empty field, so it moves on to the list.
  field->setFocus();
  field->setText("query");
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_EQ(field->text(), "");
  EXPECT_TRUE(field->hasFocus());
  field->setText("   ");
  // With no current row beforehand, the 0 checked below shows that Escape went through the same
  // row choice as focusListRows.
  list->setCurrentRow(-1);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_TRUE(list->hasFocus());
  EXPECT_EQ(list->currentRow(), 0);

  // Return and the keypad's Enter each run the primary action, hence 2 opens. Find and Ctrl+K are
  // bound to the window and reach it although they are sent to the field inside it.
  QTest::keyClick(list, Qt::Key_Return);
  QTest::keyClick(list, Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keySequence(list, QKeySequence::SelectAll);
  QTest::keySequence(field, QKeySequence::Find);
  QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(selectAll, 1);
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(custom, 1);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);  // the list's keys belong to the list alone
  EXPECT_EQ(opens, 2);

  focusSearchField(field);
  // Setting the text drops the selection, so the second call has to select all of "abc" anew.
  field->setText("abc");
  focusSearchField(field);
  EXPECT_EQ(field->selectedText(), "abc");
}

TEST(ListsTest, PreservedScrollStaysWithinTheNewRange) {
  QListWidget list;
  // Low enough that 100 rows can't all be shown, which gives the bar a range to scroll in.
  list.resize(200, 120);
  for (int i = 0; i < 100; ++i) {
    list.addItem(QString::number(i));
  }
  list.show();
  QApplication::processEvents();
  QScrollBar* bar = list.verticalScrollBar();
  // Without a range beyond 40 the bar would cut the next value down, and the comparisons below
  // would prove nothing.
  ASSERT_GT(bar->maximum(), 40);
  bar->setValue(40);

  // Rows added at the end only widen the range, so 40 stays valid and must come back exactly.
  withPreservedListScroll(&list, true, [&] {
    for (int i = 0; i < 50; ++i) {
      list.addItem(QString("more %1").arg(i));
    }
  });
  EXPECT_EQ(bar->value(), 40);

  // The opposite case: from the end of 150 rows the list shrinks to 20, so the old position lies
  // beyond the new range and the bar has to stop at its new maximum.
  bar->setValue(bar->maximum());
  withPreservedListScroll(&list, true, [&] {
    while (list.count() > 20) {
      // takeItem hands the item over to the caller, so it must be deleted here.
      delete list.takeItem(0);
    }
  });
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_LT(bar->maximum(), 40);

  bool ran = false;
  withPreservedListScroll(nullptr, true, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // An empty change with a list present must return without being called.
  withPreservedListScroll(&list, true, {});
}

}  // namespace
}  // namespace dovavarod::kit
