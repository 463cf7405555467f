// The main window on Qt's offscreen platform: over a real Backend on a real core in a temporary
// data directory (DHT off), and over the bridge's FakeCore only where a refresh must be held open
// or fail. Modal notices are answered by a timer.
#include "dovavarod/mainwindow/main_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/catalog/catalog.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/test_util.h"

namespace dovavarod::mainwindow {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvex::Context;
using windowtest::frameChild;
using windowtest::ModalAnswerer;
using windowtest::Profile;
using windowtest::pumpUntil;

using norvex::kCtx;

// Widgets are looked up by object name here and through frameChild in the tests below, so renaming
// one in the window breaks lookups across this file even when nothing visible changes.
TEST(MainWindowFrame, NamesMarginsSizesAndTimersAfterTheFirstRunCheck) {
  Profile p;
  ASSERT_TRUE(p.backend);
  // Built with the constructor alone, bypassing create, to show that construction leaves the
  // timers off. Its settings are handed in and its exitLoop does nothing.
  mainWindow bare(
      qApp, p.backend,
      {.runner = &p.runner, .settings = settings::GUISettings{}, .exitLoop = [](int) {}});
  EXPECT_FALSE(bare.timersRunning());  // only create starts them, after the first-run check

  auto w = p.window();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->timersRunning());
  EXPECT_EQ(w->minimumSize(), QSize(760, 500));
  EXPECT_EQ(w->size(), QSize(840, 560));
  EXPECT_EQ(w->windowTitle().toStdString(), "Norvex \u00b7 Tester");
  // findChild searches the whole tree and gives null when either the name or the type does not
  // match. EXPECT rather than ASSERT lets one run list each missing name.
  for (const char* name :
       {"mainSurface",    "shellFrame",       "mainSplitter",       "sourceSidebar",
        "sidebarHeader",  "sidebarTitle",     "contactSearch",      "sidebarEmptyState",
        "sourceList",     "contentPane",      "conversationHeader", "chatTitle",
        "chatMeta",       "chatDeliveryMeta", "conversationView",   "conversationCanvas",
        "jumpChipButton", "composerRow",      "composerInput",      "accentButton",
        "statusBar",      "statusBarText",    "statusBarWarning"}) {
    EXPECT_NE(w->findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  }
  // The lookup and its layout are dereferenced unchecked, so pass only names from the list above
  // whose widget has a layout.
  const auto margins = [&](const char* name) {
    return w->findChild<QWidget*>(QString::fromLatin1(name))->layout()->contentsMargins();
  };
  EXPECT_EQ(margins("mainSurface"), QMargins(8, 8, 8, 0));
  EXPECT_EQ(margins("shellFrame"), QMargins(0, 0, 0, 0));
  EXPECT_EQ(margins("sourceSidebar"), QMargins(8, 8, 8, 8));
  EXPECT_EQ(margins("contentPane"), QMargins(12, 10, 12, 12));
  auto* splitter = w->findChild<QSplitter*>(QStringLiteral("mainSplitter"));
  EXPECT_EQ(splitter->handleWidth(), 8);
  EXPECT_FALSE(splitter->childrenCollapsible());
  EXPECT_EQ(w->findChild<QWidget*>(QStringLiteral("accentButton"))->size(), QSize(36, 36));
  EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("chatTitle"))->textFormat(), Qt::PlainText);
  EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("statusBarText"))->textFormat(), Qt::PlainText);

  // The menus: the application menu, then the contacts menu with its fixed submenu.
  const auto menus = w->menuBar()->actions();
  // An ASSERT, because menus[0] and menus[1] are indexed right after it.
  ASSERT_EQ(menus.size(), 2);
  EXPECT_EQ(menus[0]->text(), QStringLiteral("Norvex"));
  QStringList app;
  // A separator has no text of its own, so it is written as "-". One list comparison then covers
  // the texts, their order and the grouping.
  for (QAction* a : menus[0]->menu()->actions()) app << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(app, (QStringList{"Getting Started", "-", "Settings", "Support Center...", "About", "-",
                              "Quit"}));
  QStringList people;
  for (QAction* a : menus[1]->menu()->actions()) people << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(people, (QStringList{"Refresh", "-", "Chat Requests", "Add or Share..."}));
  // Shortcuts are plain QObjects and not widgets, so they need a lookup of their own by type.
  for (const char* name :
       {"searchShortcut", "clearSearchShortcut", "focusContactsShortcut", "focusComposerShortcut",
        "nextContactShortcut", "previousContactShortcut", "openContactShortcut"}) {
    EXPECT_NE(w->findChild<QShortcut*>(QString::fromLatin1(name)), nullptr) << name;
  }
}

// Three windows take turns on one profile, each destroyed at the end of its block. p.exits belongs
// to the profile and adds up across them: {0} after the first block, {0, 0} after the second, and
// still two entries after the third.
TEST(MainWindowFrame, CloseAndQuitWithAndWithoutATray) {
  Profile p;
  ASSERT_TRUE(p.backend);
  {  // No tray: closing quits, and the timers stop.
    auto w = p.window();
    w->show();
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->timersRunning());
    EXPECT_EQ(p.exits, std::vector<int>{0});
  }
  {  // A tray and hide-to-tray: the window hides, the timers go on.
    auto w = p.window();
    // The tray is what changes the outcome: the same default settings made the window in the block
    // before quit on close. close returns false here because the window refuses the close event
    // and hides instead.
    w->setTray(DesktopPort::qt()->newTray(w.get(), {}));
    w->show();
    EXPECT_FALSE(w->close());
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->timersRunning());
    EXPECT_TRUE(w->announcementsPrimed());
    // Quit closes it even so.
    w->show();
    // The settings still say hide-to-tray, so close alone would only hide the window again.
    // requestQuit has to get past that rule, stop the timers, take the tray icon away and add the
    // second exit code.
    w->requestQuit();
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(w->timersRunning());
    EXPECT_FALSE(w->findChild<QSystemTrayIcon*>()->isVisible());
    EXPECT_EQ(p.exits, (std::vector<int>{0, 0}));
  }
  {  // A tray without hide-to-tray: a plain close; shown again, both timers run again.
    // The settings are loaded off the interface thread and changed only in this local copy. The
    // window gets the changed value through its options, not from the store.
    auto s = windowtest::offInterface([&] { return p.backend->LoadSettings(kCtx); });
    s.HideToTrayOnClose = false;
    MainWindowOptions o;
    o.settings = s;
    auto w = p.window(o);
    w->setTray(DesktopPort::qt()->newTray(w.get(), {}));
    w->show();
    EXPECT_TRUE(w->close());
    EXPECT_FALSE(w->timersRunning());
    // The window object outlives a plain close, so showing it again must restart what the close
    // stopped.
    w->show();
    EXPECT_TRUE(w->timersRunning());
    EXPECT_EQ(p.exits.size(), 2u);  // a plain close with a tray does not quit
  }
}

// A window made without its settings reads them from the store as a task, as the launch does:
// the store guard of the test main would fail a read on the interface thread.
TEST(MainWindowState, SettingsNotHandedInAreReadAsATask) {
  // The profile is prepared with values that differ from what the other tests expect by default.
  // As the options below carry no settings, German texts can only appear if create has read these.
  Profile p([](settings::GUISettings& s) {
    s.Language = "de";
    s.HideToTrayOnClose = false;
  });
  ASSERT_TRUE(p.backend);
  MainWindowOptions o;
  o.runner = &p.runner;
  o.exitLoop = [](int) {};
  auto w = mainWindow::create(qApp, p.backend, o);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ((*w)->guiSettings().Language, "de");
  EXPECT_FALSE((*w)->guiSettings().HideToTrayOnClose);
  // Checking a menu title as well shows that the language was known before the texts were set, and
  // not merely copied into guiSettings afterwards.
  EXPECT_EQ((*w)->menuBar()->actions()[1]->text().toStdString(), catalog::Text("de").Contacts);
}

TEST(MainWindowState, LanguageTextsInASecondLanguage) {
  Profile p([](settings::GUISettings& s) { s.Language = "de"; });
  ASSERT_TRUE(p.backend);
  // The unknown theme is written straight through the core, as a raw setting. The window must fall
  // back to "default" in memory and leave the stored name alone, which the second read below
  // confirms.
  ASSERT_TRUE(windowtest::offInterface(
      [&] { return p.backend->core()->SaveUISetting(kCtx, "dovavarod.theme", "no-such-theme"); }));
  auto w = p.window();
  const catalog::Catalog de = catalog::Text("de");
  // Guards the whole test: if the German catalog fell back to English, the comparisons below would
  // pass without proving a translation.
  ASSERT_NE(de.Refresh, catalog::Text("en").Refresh);
  EXPECT_EQ(w->guiSettings().Theme, "default");  // the window's copy only
  auto stored = windowtest::offInterface(
      [&] { return p.backend->core()->LoadUISetting(kCtx, "dovavarod.theme"); });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "no-such-theme");  // nothing saved
  const auto action = [&](const char* name) {
    return w->findChild<QAction*>(QString::fromLatin1(name))->text().toStdString();
  };
  // Each row pairs an action's object name with its German text. "Support Center..." is the
  // exception: it is a fixed text and stays the same in every language, like "Add or Share..." in
  // the contacts menu below.
  struct Case {
    const char* action;
    std::string want;
  } cases[] = {
      {"refreshAction", de.Refresh},
      {"openConversationAction", de.OpenChat},
      {"shareCodeAction", de.ShareCode},
      {"saveInviteAction", de.SaveInvite},
      {"pasteInviteAction", de.PasteInvite},
      {"contactInfoAction", de.ContactInfo},
      {"contactRequestsAction", de.ContactRequests},
      {"removeContactAction", de.RemoveContact},
      {"openInviteFileAction", de.OpenInviteFile},
      {"sharesAction", "Support Center..."},
      {"gettingStartedAction", de.GettingStarted},
      {"settingsAction", de.Settings},
      {"aboutAction", de.About},
      {"quitAction", de.TrayQuit},
  };
  for (const auto& c : cases) EXPECT_EQ(action(c.action), c.want) << c.action;
  EXPECT_EQ(w->findChild<QLabel*>(QStringLiteral("sidebarTitle"))->text().toStdString(),
            de.Contacts);
  EXPECT_EQ(
      w->findChild<QLineEdit*>(QStringLiteral("contactSearch"))->placeholderText().toStdString(),
      de.ContactSearchPlaceholder);
  EXPECT_EQ(frameChild<QPlainTextEdit*>(*w, "composerInput")->placeholderText().toStdString(),
            de.MessagePlaceholder);
  // The button shows an arrow glyph that needs no translation, so the word for sending is found
  // only in its tooltip.
  EXPECT_EQ(frameChild<QPushButton*>(*w, "accentButton")->text(), QStringLiteral("\u279c"));
  EXPECT_EQ(frameChild<QPushButton*>(*w, "accentButton")->toolTip().toStdString(), de.Send);
  const auto menus = w->menuBar()->actions();
  EXPECT_EQ(menus[1]->text().toStdString(), de.Contacts);
  EXPECT_EQ(menus[1]->menu()->actions().last()->text(), QStringLiteral("Add or Share..."));
}

// Two rules are checked apart: whether the selected target takes messages at all (writable), and
// whether there is also something to send (sendable).
TEST(MainWindowState, ComposerAvailabilityAndTheWarningsLine) {
  Profile p;
  ASSERT_TRUE(p.backend);
  auto w = p.window();
  auto* composer = frameChild<QPlainTextEdit*>(*w, "composerInput");
  auto* send = frameChild<QPushButton*>(*w, "accentButton");
  norvex::channels::Channel joined;
  joined.ID = "c1";
  joined.Joined = true;
  // Joined keeps its default here, which the " c2 " row below counts on to get the not-joined
  // placeholder.
  norvex::channels::Channel left;
  left.ID = "c2";
  windowtest::applySnapshot(*w, nullptr, {joined, left});
  const catalog::Catalog en = catalog::Text("en");
  // Blank text keeps a contact writable but not sendable: "  " gives true, false. The id " c2 "
  // still finds channel c2, so ids are compared trimmed. A channel id that is not in the snapshot,
  // "gone", is read-only with the general placeholder, while the contact "abc" is writable
  // although this test adds no such contact.
  struct Case {
    std::string kind, id, text;
    bool writable, sendable;
    std::string placeholder;
  } cases[] = {
      {"", "", "hi", false, false, en.MessagePlaceholder},
      {"contact", "abc", "  ", true, false, en.MessagePlaceholder},
      {"contact", "abc", "hi", true, true, en.MessagePlaceholder},
      {"channel", "c1", "hi", true, true, en.ChannelMessageHint},
      {"channel", " c2 ", "hi", false, false, en.NotJoinedState},
      {"channel", "gone", "hi", false, false, en.MessagePlaceholder},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, since the checks below are the same lines for all
    // rows.
    SCOPED_TRACE(c.kind + ":" + c.id);
    w->setSelection(c.kind, c.id);
    composer->setPlainText(QString::fromStdString(c.text));
    w->refreshComposerAvailability();
    EXPECT_EQ(composer->isReadOnly(), !c.writable);
    EXPECT_EQ(send->isEnabled(), c.sendable);
    EXPECT_EQ(composer->placeholderText().toStdString(), c.placeholder);
  }

  // With remote browsing ready the status text is empty, so the bar is kept up by the warnings
  // alone. Once they are gone too, it hides.
  windowtest::applySnapshot(*w, [](bridge::Snapshot& s) { s.RemoteBrowseReady = true; });
  w->updateWindowWarnings({"DHT: boom", "mDNS: off"});
  EXPECT_EQ(frameChild<QLabel*>(*w, "statusBarWarning")->text(),
            QStringLiteral("Warnings: DHT: boom | mDNS: off"));
  EXPECT_EQ(frameChild<QLabel*>(*w, "statusBarText")->text(), QString());
  // isHidden tells whether the bar itself was hidden. isVisible would also be false merely because
  // the window around it is not shown.
  EXPECT_FALSE(w->statusBar()->isHidden());
  w->updateWindowWarnings({});
  EXPECT_TRUE(w->statusBar()->isHidden());  // nothing to show
  // The opposite case: no warnings, but browsing is not ready, so the phase text alone must bring
  // the bar back.
  windowtest::applySnapshot(*w, [](bridge::Snapshot& s) {
    s.RemoteBrowseReady = false;
    s.RuntimePhase = "Scanning local network...";
  });
  w->updateWindowWarnings({});
  EXPECT_EQ(frameChild<QLabel*>(*w, "statusBarText")->text(),
            QStringLiteral("Remote browse: Scanning local network..."));
  EXPECT_FALSE(w->statusBar()->isHidden());
}

// A backend over the fake core whose snapshot reads can be held open or failed.
struct Gate {
  // Guards hold, fail and reads, which the test changes on the interface thread while pass uses
  // them on the thread that does the refresh.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;  // holds the next read, once
  // Unlike hold, this stays in force: every read fails until the test resets it.
  std::optional<norvex::Error> fail;
  int reads = 0;

  // Called by the fake core during each contact listing. The read is counted before it waits, so a
  // test can see through readCount that a held read has arrived. The failure is looked at only
  // after the wait, so one set while a read is held still applies to that read.
  norvex::Result<void> pass() {
    std::unique_lock lock(mu);
    ++reads;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    hold = false;
    if (fail) return norvex::Fail(*fail);
    return {};
  }
  // Harmless when nothing is held, which is why the FakeProfile destructor can call it in any
  // case.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  int readCount() {
    std::lock_guard lock(mu);
    return reads;
  }
};

struct FakeProfile {
  tasks::TaskRunner runner{50ms};
  // Declared before backend, whose script calls into it. Members are destroyed in reverse order,
  // so the gate is still there when the profile lets go of the backend.
  Gate gate;
  std::shared_ptr<bridge::Backend> backend;
  FakeProfile() {
    bridge::testing::FakeScript script;
    // The script keeps a pointer to this object, so a FakeProfile has to stay where it was built.
    // The mutex in Gate already rules out copies and moves.
    script.duringListContacts = [this] { return gate.pass(); };
    norvex::config::Config cfg;
    cfg.Profile = "default";
    cfg.Discovery.DhtEnabled = false;
    backend = std::make_shared<bridge::Backend>(
        std::make_unique<bridge::testing::FakeCore>(cfg, std::move(script)), false);
  }
  // The order matters: a read still waiting in pass cannot end by itself, so the gate is opened
  // before the runner is closed.
  ~FakeProfile() {
    gate.release();
    runner.Close();
  }
  // A failed create turns into null, which the tests assert on. The window only borrows the runner
  // by pointer, so it must be destroyed before this profile; a local declared after the profile
  // is.
  std::unique_ptr<mainWindow> window() {
    // The timers would start refreshes of their own; the tests drain by hand.
    auto w = mainWindow::create(qApp, backend,
                                {.refreshInterval = 1h,
                                 .drainInterval = 10ms,
                                 .runner = &runner,
                                 .settings = backend->LoadSettings(kCtx),
                                 .exitLoop = [](int) {}});
    return w ? std::move(*w) : nullptr;
  }
};

TEST(MainWindowHandOff, RequestsWhileARefreshRunsQueueExactlyOneMore) {
  FakeProfile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  w->beginRefreshAll();  // one refresh unheld: how many reads one refresh makes
  ASSERT_TRUE(pumpUntil([&] { return !w->refreshRunning(); }));
  // Measured instead of assumed, so that the test still holds if a refresh comes to list the
  // contacts more or less often.
  const int perRefresh = p.gate.readCount();
  ASSERT_GT(perRefresh, 0);
  {
    std::lock_guard lock(p.gate.mu);
    p.gate.hold = true;
  }
  w->beginRefreshAll();
  // One read beyond the first refresh means the second refresh has started and now sits in the
  // gate. Only from here on do further requests surely arrive while one is running.
  ASSERT_TRUE(pumpUntil([&] { return p.gate.readCount() == perRefresh + 1; }));
  for (int i = 0; i < 3; ++i) w->beginRefreshAll();
  EXPECT_TRUE(w->refreshRunning());
  p.gate.release();
  // One unheld refresh, the held one and a single repeat make three. With one read per refresh the
  // count goes 1, 2, 3; if each of the three requests had been queued separately it would reach 5.
  ASSERT_TRUE(pumpUntil([&] { return p.gate.readCount() == 3 * perRefresh; }));
  ASSERT_TRUE(pumpUntil([&] { return !w->refreshRunning(); }));
  // The condition is never true, so this simply runs the event loop for 200 ms to give an unwanted
  // further refresh time to show up in the count.
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(p.gate.readCount(), 3 * perRefresh);  // exactly one repeat
}

TEST(MainWindowHandOff, AFailedRefreshShowsOneNoticeAppliesNothingAndTheNextStartsAtOnce) {
  FakeProfile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  // A marker that any applied refresh would overwrite, since the fake core's own display name is
  // empty. It must survive the failures and be gone after the success.
  windowtest::applySnapshot(*w, [](bridge::Snapshot& s) { s.DisplayName = "Kept"; });
  {
    std::lock_guard lock(p.gate.mu);
    p.gate.fail = norvex::NewError("list contacts: disk gone");
  }
  ModalAnswerer answer;
  // Three failures with the same text, each started after the one before has ended. A failed
  // refresh that left the running flag set would time out here in its first round.
  for (int round = 0; round < 3; ++round) {
    w->beginRefreshAll();
    ASSERT_TRUE(pumpUntil([&] { return !w->refreshRunning(); })) << round;
    EXPECT_FALSE(w->refreshRunning());  // ended at once, nothing left queued
  }
  // Lets a notice that is still open be answered before the answers are counted.
  pumpUntil([&] { return QApplication::activeModalWidget() == nullptr; });
  EXPECT_EQ(answer.answered, 1);  // the same failure is shown once
  EXPECT_EQ(w->currentSnapshot().DisplayName, "Kept");
  {
    std::lock_guard lock(p.gate.mu);
    p.gate.fail.reset();
  }
  w->beginRefreshAll();
  // An empty name shows that the snapshot was really applied, and not just that the refresh has
  // ended.
  ASSERT_TRUE(
      pumpUntil([&] { return !w->refreshRunning() && w->currentSnapshot().DisplayName.empty(); }));
  {
    std::lock_guard lock(p.gate.mu);
    // The very same text as before: only the success in between can make it worth showing again.
    p.gate.fail = norvex::NewError("list contacts: disk gone");
  }
  w->beginRefreshAll();
  ASSERT_TRUE(pumpUntil([&] { return answer.answered == 2; }));  // shown again after a success
}

// answer.answered runs through the whole test: 1 for the dialog opened in A, 2 after the failed
// runAsync, still 2 after the completion variant, and 3 after the dialog refresh.
TEST(MainWindowHandOff, ActionsKeepTheirOrderUnderAModalAndErrorsFollowTheRunner) {
  FakeProfile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  std::vector<std::string> order;
  ModalAnswerer answer(150);
  w->enqueueUI([&] {
    order.push_back("A");
    w->enqueueUI([&] { order.push_back("D"); });  // queued during A: after B and C
    w->runAsync([](const Context&) -> std::pair<UIAction, std::optional<norvex::Error>> {
      return {[] {}, std::nullopt};
    });
    // exec runs a nested event loop inside action A, so the drain timer fires again while A is
    // still on the stack. The dialog must stay open for several 10 ms drains for B, C and D to run
    // under it.
    QDialog modal(w.get());
    modal.exec();  // the drain timer runs B and C under it
    order.push_back("A done");
  });
  w->enqueueUI([&] { order.push_back("B"); });
  w->enqueueUI([&] { order.push_back("C"); });
  w->enqueueUI(UIAction());  // an absent action is ignored
  ASSERT_TRUE(pumpUntil([&] { return order.size() == 5; }));
  // A queues D behind B and C, then opens the dialog. The nested drain takes B, C and D in that
  // order, and "A done" follows when exec returns.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C", "D", "A done"}));

  // runAsync: an error shows and its action does not run.
  std::atomic<int> ran = 0;
  w->runAsync([&](const Context&) -> std::pair<UIAction, std::optional<norvex::Error>> {
    // An action and an error are returned together on purpose, to show that the error wins.
    return {[&] { ++ran; }, norvex::NewError("send: offline")};
  });
  ASSERT_TRUE(pumpUntil([&] { return answer.answered == 2; }));
  EXPECT_EQ(ran.load(), 0);
  // With a completion: the action runs, then the completion takes the error; nothing shows.
  std::optional<norvex::Error> got;
  // A plain bool is enough here, because completions run on the interface thread, the one that
  // pumps. The work itself runs elsewhere, which is why ran is atomic.
  bool completed = false;
  w->runAsyncWithCompletion(
      [&](const Context&) -> std::pair<UIAction, std::optional<norvex::Error>> {
        return {[&] { ++ran; }, norvex::NewError("send: offline")};
      },
      [&](const std::optional<norvex::Error>& err) {
        // Checked inside the completion, because only there does it prove that the action ran
        // first.
        EXPECT_EQ(ran.load(), 1);
        got = err;
        completed = true;
      });
  ASSERT_TRUE(pumpUntil([&] { return completed; }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Text(), "send: offline");
  EXPECT_EQ(answer.answered, 2);

  // runDialogRefresh: the buttons are off while the work runs, the label says so.
  QPushButton button;
  QLabel label;
  std::atomic<bool> release = false;
  // The null entry shows that a dialog may pass a button it does not have.
  w->runDialogRefresh({&button, nullptr}, &label,
                      [&](const Context&) -> std::pair<UIAction, std::optional<norvex::Error>> {
                        while (!release.load()) std::this_thread::sleep_for(1ms);
                        return {UIAction(), norvex::NewError("load: failed")};
                      });
  // No events were processed since the call, so the button was switched off within
  // runDialogRefresh itself and a second click cannot slip in before the work starts.
  EXPECT_FALSE(button.isEnabled());
  EXPECT_EQ(label.text(), QStringLiteral("Loading..."));
  release = true;
  // The work failed, yet the button must come back, or the dialog could not be tried again.
  ASSERT_TRUE(pumpUntil([&] { return button.isEnabled(); }));
  ASSERT_TRUE(pumpUntil([&] { return answer.answered == 3; }));
}

// The window drains the application's event queue when it is woken: an inbound message shows
// in the open conversation without the periodic refresh, and a batch that lost events for room
// reads everything again.
TEST(MainWindowEvents, AnInboundMessageShowsAtOnceAndLostEventsReadEverything) {
  FakeProfile p;
  // The cast holds because FakeProfile always builds its backend over a FakeCore.
  auto* fake = static_cast<bridge::testing::FakeCore*>(p.backend->core());
  norvex::contacts::Contact ann;
  ann.Fingerprint = "ab12";
  ann.Nickname = "Ann";
  // The fake core has to know the contact, or opening the conversation would show a read error in
  // a modal notice.
  fake->Messaging().AddContact(ann);
  auto w = p.window();
  ASSERT_TRUE(w);
  w->setSelection("contact", ann.Fingerprint);
  w->beginRefreshAll();
  ASSERT_TRUE(pumpUntil([&] { return !w->refreshRunning(); }));
  const auto bodies = [&] {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>(QStringLiteral("conversationBubbleBody")))
      out << l->text();
    return out;
  };
  ASSERT_TRUE(bodies().isEmpty());

  const int reads = p.gate.readCount();
  // The event comes from another thread, as network events would. The join makes the captured
  // references safe to use and ensures that everything is queued before the window starts to pump.
  std::thread([&] {
    norvex::messages::StoredMessage m;
    m.ID = 1;
    m.MessageID = "m1";
    m.ConversationID = ann.Fingerprint;
    m.Direction = norvex::messages::kDirectionInbound;
    m.BodyPlaintext = "hello from the network";
    m.CreatedAt = norvex::Time::Now();
    // Stored before the event is pushed, so that a refresh woken by the event finds the message.
    fake->Messaging().AddMessage(m);
    fake->Events().Push(norvex::app::MessageStored{ann.Fingerprint, m, ann});
  }).join();
  EXPECT_TRUE(pumpUntil([&] { return bodies() == QStringList{"hello from the network"}; }))
      << bodies().join(u'|').toStdString();
  // The unread marks and the announcement come with the refresh an inbound message starts.
  EXPECT_TRUE(pumpUntil([&] { return p.gate.readCount() > reads && !w->refreshRunning(); }));

  // Changes of a conversation the window does not show touch nothing, unless some were lost.
  const int settled = p.gate.readCount();
  // "ffff" is not the open conversation, so these events give the window nothing to redraw.
  const auto unknownDelivery = [&](size_t n) {
    std::thread([&] {
      for (size_t i = 0; i < n; ++i) {
        fake->Events().Push(norvex::app::DeliveryChanged{"ffff", {}});
      }
    }).join();
  };
  unknownDelivery(3);
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(p.gate.readCount(), settled);
  // Five more than the queue holds. The interface thread is blocked in join while they are pushed,
  // so the window cannot drain in between and the overflow is certain.
  unknownDelivery(norvex::app::kEventQueueCapacity + 5);
  EXPECT_TRUE(pumpUntil([&] { return p.gate.readCount() > settled && !w->refreshRunning(); }));
}

TEST(MainWindowHandOff, AnActionArrivingAfterTheWindowIsGoneIsDropped) {
  FakeProfile p;
  auto w = p.window();
  ASSERT_TRUE(w);
  std::atomic<bool> release = false;
  bool ran = false;
  w->runAsync([&](const Context&) -> std::pair<UIAction, std::optional<norvex::Error>> {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return {[&] { ran = true; }, std::nullopt};
  });
  // The window goes while the work is still spinning on release, so the action can only come back
  // to a window that no longer exists.
  w.reset();
  release = true;
  // Closing the runner first lets the work end and hand over its action; processing events then
  // gives an action that was wrongly kept its chance to run. The work also refers to locals of
  // this test, so it must be over before they go.
  p.runner.Close();
  QApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(MainWindowCommands, TheSelectionIsStoredAtOnceAndTheListRebuiltAfterTheClick) {
  FakeProfile p;
  // The fake core knows none of these contacts, so opening one shows the read's error.
  ModalAnswerer answer;
  auto w = p.window();
  ASSERT_TRUE(w);
  norvex::contacts::Contact ann;
  ann.Fingerprint = "aa";
  ann.Nickname = "Ann";
  norvex::contacts::Contact bob;
  bob.Fingerprint = "bb";
  windowtest::applySnapshot(*w, [&](bridge::Snapshot& s) { s.Contacts = {ann, bob}; });
  QListWidget* list = frameChild<QListWidget*>(*w, "sourceList");
  // The header takes row 0, so Ann is row 1 and Bob row 2, both in the list and in sidebarRows.
  ASSERT_EQ(list->count(), 3);  // the "Messages" header and the two contacts
  auto* info = w->findChild<QAction*>(QStringLiteral("contactInfoAction"));
  EXPECT_FALSE(info->isEnabled());

  list->setCurrentRow(2);
  EXPECT_EQ(windowtest::selection(*w), (std::pair<std::string, std::string>{"contact", "bb"}));
  EXPECT_TRUE(info->isEnabled());
  // The rows Qt is handling the click on are drawn again only afterwards.
  EXPECT_NE(w->sidebarRows()[2].titleColor, "#ffffff");
  pumpUntil([&] { return w->sidebarRows()[2].titleColor == "#ffffff"; }, 2s);
  EXPECT_EQ(w->sidebarRows()[2].titleColor, "#ffffff");
  // The rebuild replaces the rows and must put the current row back.
  EXPECT_EQ(list->currentRow(), 2);

  // Drafts follow the selection; an emptied composer drops its draft.
  frameChild<QPlainTextEdit*>(*w, "composerInput")->setPlainText(QStringLiteral("half a thought"));
  // Drafts are keyed "kind:id", so a contact and a channel with the same id do not share one.
  EXPECT_EQ(w->composerDrafts().at("contact:bb"), "half a thought");
  frameChild<QPlainTextEdit*>(*w, "composerInput")->clear();
  EXPECT_FALSE(w->composerDrafts().contains("contact:bb"));

  // Row -1 is Qt's way of having no current row, and it must clear both kind and id.
  list->setCurrentRow(-1);
  EXPECT_EQ(windowtest::selection(*w), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(info->isEnabled());
  frameChild<QPlainTextEdit*>(*w, "composerInput")->setPlainText(QStringLiteral("nowhere"));
  // Bob's draft was dropped above, so an entry here could only come from typing with nothing
  // selected.
  EXPECT_TRUE(w->composerDrafts().empty());
}

}  // namespace
}  // namespace dovavarod::mainwindow
