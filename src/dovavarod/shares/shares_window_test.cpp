// The shared-library window under offscreen: over the library fake with answers held until the
// test lets them go (navigation, F5, the order of answers), and over two real cores on
// loopback (the selection across F5, the selection summary, the sort setting, a close while a
// load runs).
#include "dovavarod/shares/shares_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/settings/folders.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {
namespace {

using namespace std::chrono_literals;
using mainwindow::mainWindow;
using mainwindow::windowtest::ModalAnswerer;
using mainwindow::windowtest::ModalScript;
using mainwindow::windowtest::pumpUntil;
using norvex::Context;
using norvex::shares::SharedLibraryItem;
namespace fs = std::filesystem;

// Both strings are 32 hex digits long and differ from the first character, so a failed comparison
// in these tests shows at once which contact was involved.
const std::string kBob = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
const std::string kCat = "ca7ca7ca7ca7ca7ca7ca7ca7ca7ca7ca";

// A library whose browses and searches are logged and, while held, wait until the test lets
// each one answer. A browse answers one folder named after what was asked; a path in failing
// fails.
class HeldLibrary : public norvex::app::testing::FakeLibrary {
 public:
  // A browse fills fingerprint, root and path; a search fills fingerprint and query. A download
  // leaves those three empty and puts the item's name in query, so a lookup by path does not find
  // it.
  struct call {
    std::string kind;  // "browse", "search" or "download"
    std::string fingerprint, root, path, query;
  };
  // Holding affects calls that have not yet passed wait(); one that has already gone through is
  // not pulled back. With false the notify wakes the blocked workers, which test held_ again and
  // go on.
  void hold(bool on) {
    std::lock_guard lock(m_);
    held_ = on;
    cv_.notify_all();
  }
  // The index is the call's position in calls(). An index stays released for good, which is
  // harmless because calls_ only grows and no later call reuses a position. It may also be
  // released before its call arrives.
  void release(size_t index) {
    std::lock_guard lock(m_);
    released_.insert(index);
    cv_.notify_all();
  }
  // Ends the hold for blocked and later calls alike. The fixture's destructor relies on it to let
  // workers out of wait().
  void releaseAll() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  // The path must equal the browse's folder path exactly. It is looked up after the wait, so a
  // path added while its browse is held still makes that browse fail.
  void failPath(std::string path) {
    std::lock_guard lock(m_);
    failing_.insert(std::move(path));
  }
  // Returns a copy taken under the lock, because worker threads append while the test reads. Two
  // calls in a row may therefore differ; take one copy when an index and its entry must agree.
  std::vector<call> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  // What a browse answers instead of its one folder, when set.
  void setItems(std::vector<SharedLibraryItem> items) {
    // The list answers every later browse, whatever root or folder was asked for, and an empty
    // list brings back the single made-up folder. Searches ignore it.
    std::lock_guard lock(m_);
    items_ = std::move(items);
  }
  std::vector<SharedLibraryItem> items() const {
    std::lock_guard lock(m_);
    return items_;
  }
  // The names the downloads asked for, in order; a name in failingDownloads fails.
  std::vector<std::string> downloads() const {
    std::lock_guard lock(m_);
    return downloads_;
  }
  void failDownload(std::string name) {
    std::lock_guard lock(m_);
    failingDownloads_.insert(std::move(name));
  }
  // Passes through the same gate as browses and searches. The call is in calls() as soon as it
  // arrives, while its name reaches downloads() only after it was let through.
  norvex::Result<
      std::pair<std::vector<norvex::files::Transfer>, norvex::shares::TrustedSearchSource>>
  DownloadTrustedSharedHitWithPreference(const Context&, std::string_view, std::string_view,
                                         const norvex::shares::TrustedSearchHit& hit) override {
    (void)wait({"download", "", "", "", hit.Item.Name});
    // wait() gave its lock back on returning, so the mutex must be taken again here. It is not
    // recursive, and holding it across wait() would deadlock.
    std::lock_guard lock(m_);
    // Logged before the failure check, so downloads() counts attempts and not successes: new.txt
    // appears there although its download fails.
    downloads_.push_back(hit.Item.Name);
    if (failingDownloads_.contains(hit.Item.Name))
      return norvex::Fail(norvex::NewError("download failed across 1 source(s): refused"));
    norvex::files::Transfer t;
    // The prefix marks a transfer made by a download, as opposed to "accepted-" for a resumed one,
    // so a test can tell which of the two the window selected.
    t.TransferID = "new-" + hit.Item.Name;
    return std::pair{std::vector<norvex::files::Transfer>{t},
                     norvex::shares::TrustedSearchSource{}};
  }

  // Logs the request, waits for the gate, and then answers with the set items or one folder built
  // from the request. The flag beside the list is false in both cases.
  norvex::Result<std::pair<std::vector<SharedLibraryItem>, bool>> BrowseRemoteSharedLibrary(
      const Context&, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, int) override {
    const call c{"browse", std::string(fingerprint), std::string(rootID), std::string(folderPath),
                 ""};
    // A path marked as failing gives this error in place of a listing, and the window has to
    // handle it like a transport failure.
    if (!wait(c)) return norvex::Fail(norvex::NewError("shared library transport is unavailable"));
    if (auto listed = items(); !listed.empty()) return std::pair{std::move(listed), false};
    SharedLibraryItem item;
    item.RootID = "r1";
    item.RootLabel = "Docs";
    item.IsDir = true;
    // The name shows which request was answered. With no root it is "Docs"; root "r1" and folder
    // "A" give "in-A" with the relative path "A/in-A"; root "r1" with an empty folder gives plain
    // "in-".
    item.Name = rootID.empty() ? "Docs" : "in-" + std::string(folderPath);
    item.ItemID = "id-" + item.Name;
    item.RelativePath = folderPath.empty() ? item.Name : std::string(folderPath) + "/" + item.Name;
    return std::pair{std::vector<SharedLibraryItem>{item}, false};
  }
  // Answers one fixed hit whatever the query, so tests check the query through calls() and expect
  // "1 matches" in the window.
  norvex::Result<std::pair<std::vector<SharedLibraryItem>, bool>> SearchRemoteSharedLibrary(
      const Context&, std::string_view fingerprint, std::string_view query, int) override {
    const call c{"search", std::string(fingerprint), "", "", std::string(query)};
    if (!wait(c)) return norvex::Fail(norvex::NewError("shared library transport is unavailable"));
    SharedLibraryItem item;
    item.ItemID = "hit";
    item.Name = "hit.txt";
    item.RelativePath = "hit.txt";
    return std::pair{std::vector<SharedLibraryItem>{item}, false};
  }

 private:
  // Logs the call and blocks until it may answer; false means its path is to fail. All three
  // library operations go through here, on worker threads.
  bool wait(const call& c) {
    std::unique_lock lock(m_);
    // The index is taken and the call logged under one lock, so two calls arriving together get
    // different positions. Logging before the wait lets a test see a call that is still blocked.
    const size_t index = calls_.size();
    calls_.push_back(c);
    // Waiting gives the mutex up, so calls(), release() and the other setters work while a worker
    // is blocked here. The condition is tested again after each wake, because a notify reaches
    // every waiter and may concern another index.
    cv_.wait(lock, [&] { return !held_ || released_.contains(index); });
    return !failing_.contains(c.path);
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::set<size_t> released_;
  std::set<std::string> failing_;
  std::vector<call> calls_;
  std::vector<SharedLibraryItem> items_;
  std::vector<std::string> downloads_;
  std::set<std::string> failingDownloads_;
};

// Files whose accepts are logged and answer a transfer of their own.
class AcceptingFiles : public norvex::app::testing::FakeFiles {
 public:
  std::vector<std::string> accepts() const {
    std::lock_guard lock(m_);
    return accepts_;
  }
  // Records which transfer was accepted and returns a made-up one without adding it to the fake's
  // history. A failed transfer therefore stays failed there, and a second batch can retry the same
  // one.
  norvex::app::FileTransferOutcome AcceptFileTransfer(const Context&, std::string_view reference,
                                                      std::string_view) override {
    std::lock_guard lock(m_);
    accepts_.emplace_back(reference);
    norvex::files::Transfer t;
    t.TransferID = "accepted-" + std::string(reference);
    return {.Transfer = t, .Contact = {}, .Err = std::nullopt};
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> accepts_;
};

// Puts the two logging modules in place of the fake core's own, so everything the window asks of
// the library or of file transfers can be seen and steered from the test.
class HeldCore : public bridge::testing::FakeCore {
 public:
  HeldCore(norvex::config::Config cfg, HeldLibrary& library)
      : FakeCore(std::move(cfg), {}), library_(library) {}
  norvex::app::Library& LibraryModule() const override { return library_; }
  norvex::app::Files& FilesModule() const override { return files_; }
  AcceptingFiles& accepting() { return files_; }

 private:
  // Held by reference, so the library must outlive this core. FakeWindow ensures that by declaring
  // the library before the backend that owns the core.
  HeldLibrary& library_;
  // Mutable because FilesModule() is const yet hands out a reference through which callers change
  // the files.
  mutable AcceptingFiles files_;
};

// A main window over the fake core with Bob and Cat trusted and remote browsing ready.
struct FakeWindow {
  // Member order matters: members are destroyed in reverse, so the window and backend go before
  // the library and the runner they use.
  tasks::TaskRunner runner{50ms};
  HeldLibrary library;
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;
  // Borrowed: the backend owns the core, and this pointer is valid as long as the backend lives.
  HeldCore* core = nullptr;

  FakeWindow() {
    norvex::config::Config cfg;
    cfg.Profile = "default";
    cfg.Discovery.DhtEnabled = false;
    auto made = std::make_unique<HeldCore>(cfg, library);
    // Taken before the unique_ptr is moved into the backend, since the pointer left in "made" is
    // null afterwards.
    core = made.get();
    for (const auto& [fp, nick] : {std::pair{kBob, "Bob"}, std::pair{kCat, "Cat"}}) {
      norvex::records::Contact c;
      c.Fingerprint = fp;
      c.Nickname = nick;
      // Verified is what makes the contact a trusted peer here. With both set, the peer list has
      // three rows: all peers, Bob and Cat.
      c.Verified = true;
      core->Messaging().AddContact(c);
    }
    backend = std::make_shared<bridge::Backend>(std::move(made), false);
    backend->setRuntimeBrowseStatus("Ready for remote browse.", true);
    auto s = backend->LoadSettings(Context::Background());
    s.ShowGettingStarted = false;
    // The one-hour refresh interval keeps periodic refreshes out of a test's short life, so the
    // library log holds what the test caused. The exit callback does nothing, so closing the
    // window leaves the test's application running.
    auto w = mainWindow::create(qApp, backend,
                                {.refreshInterval = 1h,
                                 .drainInterval = 10ms,
                                 .runner = &runner,
                                 .settings = s,
                                 .exitLoop = [](int) {}});
    // EXPECT and not ASSERT, because a fatal assertion returns from its function, which googletest
    // does not support in a constructor.
    EXPECT_TRUE(w);
    if (w) window = std::move(*w);
    window->refreshAll();
    // The shares window looks its peers up among the contacts, so both must be in the snapshot
    // before a test opens one.
    EXPECT_TRUE(pumpUntil([&] { return window->currentSnapshot().Contacts.size() == 2; }));
    EXPECT_TRUE(mainwindow::windowtest::waitIdle(*window, runner));
  }
  ~FakeWindow() {
    // The release has to come first. A test that left early through a failed ASSERT while holding
    // would otherwise leave workers blocked in wait() when the runner is closed.
    library.releaseAll();
    window.reset();
    runner.Close();
  }
  // Mode 1 opens the layout for the one contact in fp, and mode 0 with an empty fp opens the list
  // of all trusted peers. The main window's host is used, so background work runs on the fixture's
  // runner.
  std::shared_ptr<sharesWindow> open(int mode, const std::string& fp) {
    auto w = sharesWindow::create(window->newSharesHost(), mode, fp);
    // The tests drive the transfer history themselves.
    w->dialog()->findChild<QTimer*>()->stop();
    w->dialog()->show();
    return w;
  }
  bool idle() { return mainwindow::windowtest::waitIdle(*window, runner); }
};

// Joins the location into one string for comparing. Bob's list of roots is his fingerprint
// followed by "||", and folder B in root r1 is the fingerprint followed by "|r1|B".
std::string where(const sharesWindow& w) {
  return w.location().Fingerprint + "|" + w.location().RootID + "|" + w.location().RelativePath;
}

// Reduces a history stack to "root/path" strings, oldest entry first. The list of roots has
// neither part and so appears as "/".
std::vector<std::string> paths(const std::vector<viewmodels::sharedBrowseState>& stack) {
  std::vector<std::string> out;
  for (const auto& s : stack) out.push_back(s.RootID + "/" + s.RelativePath);
  return out;
}

using Paths = std::vector<std::string>;

// selectedItems() promises no row order, so the rows are sorted before they are compared with a
// fixed list.
std::vector<int> selectedRows(QListWidget* list) {
  std::vector<int> rows;
  for (auto* item : list->selectedItems()) rows.push_back(list->row(item));
  std::ranges::sort(rows);
  return rows;
}

// Walks one window through push, Back, Forward, Up and a failed Back. The steps build on each
// other: each starts from the location and the stacks the last one left. Waiting for idle after
// each move is needed because the history changes when the answer arrives, not on the click.
TEST(SharesWindowFake, OneContactBrowsesItsRootsAndTheHistoryFollowsTheAnswers) {
  FakeWindow f;
  // The spaces around the fingerprint are deliberate: the window has to trim them to find Bob, as
  // the selected peer below shows.
  auto w = f.open(1, "  " + kBob + " ");
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(w->oneContactLayout());
  EXPECT_FALSE(w->ui().peerColumn->isVisible());
  EXPECT_EQ(w->ui().search->placeholderText(),
            QStringLiteral("Search this contact's shared files or folders..."));
  EXPECT_FALSE(w->sourcesPicker()->widget()->isVisibleTo(w->dialog()));
  EXPECT_EQ(w->selectedPeer(), kBob);
  EXPECT_EQ(where(*w), kBob + "||");
  EXPECT_EQ(w->remoteViewMode(), remoteSharesViewBrowse);
  EXPECT_EQ(w->ui().stateText->text(), QStringLiteral("1 items"));
  EXPECT_EQ(w->ui().pathLabel->text(), QStringLiteral("Current Folder: Bob / Browse Roots"));
  EXPECT_TRUE(w->backStack().empty());

  w->openRemoteFolder(kBob, "r1", "A", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  // The argument is B between backslashes. The window has to reduce it to plain "B", or the
  // location and the history would hold two spellings of one folder.
  w->openRemoteFolder(kBob, "r1", "\\B\\", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(where(*w), kBob + "|r1|B");
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/A"}));
  EXPECT_TRUE(w->forwardStack().empty());
  EXPECT_TRUE(w->ui().back->isEnabled());
  EXPECT_FALSE(w->ui().forward->isEnabled());
  EXPECT_TRUE(w->ui().up->isEnabled());
  // Each link carries the index of its crumb, 0 for the root and 1 for the folder below it.
  // openRemoteCrumb() takes that index as text.
  EXPECT_EQ(w->ui().pathLabel->text(),
            QStringLiteral("Current Folder: <a href=\"0\">Docs</a> / <a href=\"1\">B</a>"));

  // The location already shown adds nothing.
  w->openRemoteFolder(kBob, "r1", "B/", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/A"}));

  // Back takes A off the back stack and puts B on the forward stack: back goes from {"/", "r1/A"}
  // to {"/"}, and forward from {} to {"r1/B"}.
  w->ui().back->click();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(where(*w), kBob + "|r1|A");
  EXPECT_EQ(paths(w->backStack()), (Paths{"/"}));
  EXPECT_EQ(paths(w->forwardStack()), (Paths{"r1/B"}));
  // Forward undoes that exactly, so both stacks end as they were before Back was pressed.
  w->ui().forward->click();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(where(*w), kBob + "|r1|B");
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/A"}));
  EXPECT_TRUE(w->forwardStack().empty());

  // Up from B opens the root's top folder; a crumb out of range does nothing.
  w->ui().up->click();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(where(*w), kBob + "|r1|");
  EXPECT_FALSE(w->ui().up->isEnabled());
  const size_t before = f.library.calls().size();
  // At the top of the root, 7 lies past the last crumb, -1 before the first, and x is no number.
  // None of them may cause a browse.
  for (const char* link : {"7", "-1", "x"}) w->openRemoteCrumb(QString::fromUtf8(link));
  EXPECT_EQ(f.library.calls().size(), before);

  // A Back whose browse fails keeps its entry, the location and the Loading text.
  f.library.failPath("B");
  // The failure is shown in a modal dialog, so something must answer it from inside the event
  // loop. Its count also tells the test when the failure has been handled.
  ModalAnswerer answer;
  w->ui().back->click();
  ASSERT_TRUE(pumpUntil([&] { return answer.answered == 1; }));
  EXPECT_EQ(where(*w), kBob + "|r1|");
  // Up had pushed B as an ordinary move, so B is the entry this Back tried to open. It stays on
  // top of the stack, and pressing Back again would retry it.
  EXPECT_EQ(paths(w->backStack()).back(), "r1/B");
  EXPECT_TRUE(w->ui().back->isEnabled());
  EXPECT_EQ(w->ui().stateText->text(), QStringLiteral("Loading..."));
  w->close();
}

// reloadRemoteShares(true) stands for the F5 key. What it loads depends on the state: nothing for
// all peers, the roots for a bare peer, the folder for a location, the search for typed text. The
// test passes through these in turn in one window.
TEST(SharesWindowFake, F5ChoosesWhatToReloadAndASecondF5DoesNothing) {
  FakeWindow f;
  auto w = f.open(0, "");
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(w->allTrustedPeers());
  EXPECT_EQ(w->ui().peerList->currentRow(), 0);
  // Row 0 is the entry for all peers, row 1 Bob and row 2 Cat; the rows chosen below rely on this
  // order.
  EXPECT_EQ(w->ui().peerList->count(), 3);

  // All peers, nothing shown, nothing typed: nothing.
  w->reloadRemoteShares(true);
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(f.library.calls().empty());
  // Browse Roots while all peers are chosen asks for one peer.
  w->ui().browseRoots->click();
  EXPECT_EQ(w->ui().stateText->text(),
            QStringLiteral("Select one trusted peer to browse folders or start a download."));

  // One peer, nothing shown: its roots, the history untouched.
  w->ui().peerList->setCurrentRow(1);
  EXPECT_EQ(w->selectedPeer(), kBob);
  w->reloadRemoteShares(true);
  ASSERT_TRUE(f.idle());
  // The log was empty until now, so entry 0 is the browse this reload caused. Its empty root means
  // a request for the list of roots.
  ASSERT_EQ(f.library.calls().size(), 1u);
  EXPECT_EQ(f.library.calls()[0].kind, "browse");
  EXPECT_EQ(f.library.calls()[0].root, "");
  EXPECT_EQ(where(*w), kBob + "||");
  // This reload sets the location to Bob's roots but leaves the view mode at none, unlike the
  // browse made when a one-contact window opens.
  EXPECT_EQ(w->remoteViewMode(), remoteSharesViewNone);
  EXPECT_TRUE(w->backStack().empty());

  // A location: that folder again.
  w->openRemoteFolder(kBob, "r1", "A", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  // Kept for comparison instead of a fixed list, because the point is that a reload leaves the
  // history as it was, whatever it held.
  const auto backBefore = paths(w->backStack());
  w->reloadRemoteShares(true);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.library.calls().back().path, "A");
  EXPECT_EQ(paths(w->backStack()), backBefore);

  // Text typed after a peer change (no location): that search.
  w->ui().peerList->setCurrentRow(2);
  // Setting the text starts no search; the reload does. The logged query is "notes", so the spaces
  // around it are trimmed before the search is sent.
  w->ui().search->setText(QStringLiteral("  notes "));
  w->reloadRemoteShares(true);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.library.calls().back().kind, "search");
  EXPECT_EQ(f.library.calls().back().fingerprint, kCat);
  EXPECT_EQ(f.library.calls().back().query, "notes");
  EXPECT_EQ(w->ui().stateText->text(), QStringLiteral("1 matches"));

  // A second F5 while the first loads does nothing at all.
  f.library.hold(true);
  const size_t calls = f.library.calls().size();
  // Two logs are compared here. calls() is the one HeldLibrary keeps, while Calls() comes from the
  // base fake and also grows with the transfer history part of a reload.
  const size_t links = f.library.Calls().size();
  w->reloadRemoteShares(true);
  ASSERT_TRUE(pumpUntil([&] { return f.library.calls().size() == calls + 1; }));
  // The history part of the first reload is not held and must end first. Otherwise its own calls
  // could still raise the count taken below, and a history load in progress could hide what the
  // second F5 does.
  ASSERT_TRUE(pumpUntil([&] { return !w->transfersLoading(); }));
  EXPECT_TRUE(w->remoteLoading());
  const size_t linksAfterFirst = f.library.Calls().size();
  EXPECT_GT(linksAfterFirst, links);
  w->reloadRemoteShares(true);
  // The condition is never true, so this runs the event loop for the full 200 ms and gives an
  // unwanted second load time to reach the library. The result is ignored, as the wait is meant to
  // run out.
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(f.library.calls().size(), calls + 1);
  EXPECT_EQ(f.library.Calls().size(), linksAfterFirst);
  f.library.releaseAll();
  ASSERT_TRUE(f.idle());
  EXPECT_FALSE(w->remoteLoading());
  w->close();
}

// Two browses are held and released in the opposite order of asking. The location and the history
// must both follow the order of arrival: there is no rule that the latest request wins.
TEST(SharesWindowFake, TheAnswerThatArrivesLastIsTheFolderShown) {
  FakeWindow f;
  auto w = f.open(1, kBob);
  ASSERT_TRUE(f.idle());
  f.library.hold(true);
  w->openRemoteFolder(kBob, "r1", "A", viewmodels::browseHistoryPush);
  w->openRemoteFolder(kBob, "r1", "B", viewmodels::browseHistoryPush);
  // Three calls: the list of roots from opening the window, plus the browses of A and B. Both must
  // be logged before indexOf() can find them.
  ASSERT_TRUE(pumpUntil([&] { return f.library.calls().size() == 3; }));
  // The two browses run as tasks of their own, so either may reach the library first.
  const auto indexOf = [&](const std::string& path) {
    // Searches one copy of the log, so the index and the entry belong together. The browse of the
    // roots has an empty path and cannot be mistaken for A or B.
    const auto calls = f.library.calls();
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].path == path) return i;
    return calls.size();
  };
  f.library.release(indexOf("B"));  // B first
  ASSERT_TRUE(pumpUntil([&] { return where(*w) == kBob + "|r1|B"; }));
  f.library.release(indexOf("A"));
  ASSERT_TRUE(pumpUntil([&] { return where(*w) == kBob + "|r1|A"; }));
  ASSERT_TRUE(f.idle());
  ASSERT_EQ(w->allResults().size(), 1u);
  EXPECT_EQ(w->allResults()[0].Item.Name, "in-A");
  // B arrived while the roots were shown and pushed "/". A arrived while B was shown and pushed
  // "r1/B". The released order can be read from the stack.
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/B"}));
  w->close();
}

// The fingerprint has the right length but belongs to no contact. The window keeps its one-contact
// layout, falls back to the row for all peers, and must not ask the library for anything.
TEST(SharesWindowFake, ANotTrustedFingerprintLeavesAllPeersAndLoadsNothing) {
  FakeWindow f;
  auto w = f.open(1, "ffffffffffffffffffffffffffffffff");
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(w->oneContactLayout());
  EXPECT_FALSE(w->ui().peerColumn->isVisible());
  EXPECT_EQ(w->ui().peerList->currentRow(), 0);
  EXPECT_TRUE(w->allTrustedPeers());
  EXPECT_TRUE(f.library.calls().empty());
  // Filters... shows with text and goes with it, forgetting the open bar.
  EXPECT_FALSE(w->ui().filters->isVisibleTo(w->dialog()));
  w->ui().search->setText(QStringLiteral("x"));
  // isVisibleTo() asks whether the widget would show inside the dialog, whatever the state of the
  // dialog itself, so it tests this widget's own hiding.
  EXPECT_TRUE(w->ui().filters->isVisibleTo(w->dialog()));
  w->ui().filters->click();
  EXPECT_TRUE(w->ui().filterBar->isVisibleTo(w->dialog()));
  EXPECT_EQ(w->ui().filters->text(), QStringLiteral("Hide Filters"));
  // Clearing the text also closes the bar. Typing "y" next brings the button back but leaves the
  // bar closed.
  w->ui().search->clear();
  EXPECT_FALSE(w->ui().filterBar->isVisibleTo(w->dialog()));
  w->ui().search->setText(QStringLiteral("y"));
  EXPECT_FALSE(w->ui().filterBar->isVisibleTo(w->dialog()));
  w->close();
}

// Makes a plain file in root r1 under docs. The ID is "id-" plus the name, and linkTo() builds the
// same form to point at it.
SharedLibraryItem fileItem(const std::string& name) {
  SharedLibraryItem i;
  i.ItemID = "id-" + name;
  i.RootID = "r1";
  i.RootLabel = "Docs";
  i.Name = name;
  i.RelativePath = "docs/" + name;
  i.DisplayPath = i.RelativePath;
  i.Size = 10;
  return i;
}

norvex::app::SharedSourceTransferLink linkTo(const std::string& transfer, const std::string& item) {
  norvex::app::SharedSourceTransferLink l;
  l.TransferID = transfer;
  l.Fingerprint = kBob;
  // Must match the ID fileItem() gives. With another prefix the link would name no listed result,
  // and the transfer would not be found for it.
  l.ItemID = "id-" + item;
  return l;
}

QLabel* statusLabel(mainWindow& w) { return w.findChild<QLabel*>(QStringLiteral("statusBarText")); }
QString statusLine(mainWindow& w) { return statusLabel(w)->text(); }

// Answers the modal dialogs over the shares window (never the window itself): a directory
// prompt with dir, every other dialog by closing it, its details text kept.
struct BatchAnswers {
  // A modal dialog runs an event loop of its own, so code after the call that opened it does not
  // run until it closes. The timer keeps firing inside that loop and can answer from there.
  QTimer timer;
  std::vector<QString> notices;
  int prompts = 0;
  explicit BatchAnswers(const fs::path& dir) {
    timer.setInterval(15);
    QObject::connect(&timer, &QTimer::timeout, [this, dir] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // The shares window can itself be the active modal widget, and is recognised by its title.
      // Without this test the timer would reject the window being tested.
      if (d == nullptr || d->windowTitle() == QStringLiteral("Browse Files")) return;
      if (auto* files = qobject_cast<QFileDialog*>(d)) {
        ++prompts;
        files->setDirectory(QString::fromStdString(dir.string()));
        // QFileDialog makes accept() protected while QDialog has it public, hence the cast. The
        // call is virtual, so the file dialog's own version still runs and takes the directory set
        // above.
        static_cast<QDialog*>(files)->accept();
        return;
      }
      // A dialog without this label still adds an empty entry, so the number of notices equals the
      // number of dialogs closed this way.
      auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
      notices.push_back(text != nullptr ? text->text() : QString());
      d->reject();
    });
    timer.start();
  }
};

// Bob shares four files: kept.txt downloaded before and still on disk, retry.txt and again.txt
// both linked to one failed download, and new.txt, whose download fails.
struct BatchFixture {
  // Declared before the window pointer, so this fixture's reference to the shares window is
  // dropped before the main window and the runner go.
  FakeWindow f;
  fs::path dir;
  std::shared_ptr<sharesWindow> w;
  BatchFixture() {
    // mkdtemp() writes the unique name over the X characters, so it needs a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/dovavarod-batch-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before anything looks for it.
    std::ofstream(dir / "kept.txt") << "kept";
    // Has to come before the window opens, since opening it for Bob browses at once and takes the
    // items set by then.
    f.library.setItems(
        {fileItem("kept.txt"), fileItem("retry.txt"), fileItem("new.txt"), fileItem("again.txt")});
    norvex::files::Transfer kept;
    kept.TransferID = "t-kept";
    kept.Direction = "inbound";
    kept.Status = "downloaded";
    kept.ConversationID = kBob;
    kept.LocalPath = (dir / "kept.txt").string();
    norvex::files::Transfer failed = kept;
    failed.TransferID = "t-failed";
    failed.Status = "download_failed";
    // The failed transfer starts as a copy of the kept one, so the path must be cleared; left in
    // place, it would point at a file that exists on disk.
    failed.LocalPath = "";
    f.core->accepting().AddTransfer(kept);
    f.core->accepting().AddTransfer(failed);
    // Three links on two transfers: retry.txt and again.txt both lead to t-failed. The window's
    // index is by shared item and so has three entries.
    f.library.SetTransferLinks({linkTo("t-kept", "kept.txt"), linkTo("t-failed", "retry.txt"),
                                linkTo("t-failed", "again.txt")});
    f.library.failDownload("new.txt");
    w = f.open(1, kBob);
    EXPECT_TRUE(f.idle());
    // Brings the transfers and their links into the window before a test acts, since the window's
    // own timer was stopped on opening.
    w->reloadTransferHistory(false);
    EXPECT_TRUE(f.idle());
  }
  ~BatchFixture() { fs::remove_all(dir); }
  // Results come in the order of the names asked for, not of the list. A name that is not listed
  // adds nothing.
  std::vector<viewmodels::remoteSharedResult> named(const std::vector<std::string>& names) {
    std::vector<viewmodels::remoteSharedResult> out;
    for (const auto& n : names) {
      for (const auto& r : w->allResults()) {
        if (r.Item.Name == n) out.push_back(r);
      }
    }
    return out;
  }
};

// Each batch mixes results that need different handling. Already local ones are counted and left
// alone, failed ones are accepted again once for each transfer, and the rest are downloaded. The
// notices and logs show which route each one took.
TEST(SharesWindowFake, ABatchResumesOnceOpensNothingAndCountsItsFailures) {
  BatchFixture b;
  ASSERT_EQ(b.w->allResults().size(), 4u);
  ASSERT_EQ(b.w->transferIndex().size(), 3u);
  BatchAnswers answers(b.dir);
  b.w->downloadSelectedResults(b.named({"kept.txt", "retry.txt", "new.txt"}));
  // Of the three results, kept.txt is on disk and needs no work, so the count is 2: one resume and
  // one new download.
  EXPECT_EQ(statusLine(*b.f.window), QStringLiteral("Queueing downloads for 2 shared items..."));
  ASSERT_TRUE(pumpUntil([&] { return answers.notices.size() == 1; }, 10s));
  EXPECT_EQ(answers.notices[0].toStdString(),
            "Resumed 1 shared items  \u00b7  1 already local  \u00b7  1 failed");
  ASSERT_TRUE(b.f.idle());
  EXPECT_EQ(b.f.core->accepting().accepts(), (std::vector<std::string>{"t-failed"}));
  EXPECT_EQ(b.f.library.downloads(), (std::vector<std::string>{"new.txt"}));
  // The resumed transfer is selected even though another item of the same batch failed.
  EXPECT_EQ(b.w->selectedTransferID(), "accepted-t-failed");
  EXPECT_TRUE(b.w->runningDownloads().empty());

  // Two results reach the same failed download: it is retried once and counted once.
  b.w->downloadSelectedResults(b.named({"retry.txt", "again.txt"}));
  // Two results but one transfer, so the count is of work to be done and not of selected rows.
  EXPECT_EQ(statusLine(*b.f.window), QStringLiteral("Queueing downloads for 1 shared items..."));
  ASSERT_TRUE(pumpUntil([&] { return answers.notices.size() == 2; }, 10s));
  EXPECT_EQ(answers.notices[1].toStdString(), "Resumed 1 shared items");
  ASSERT_TRUE(b.f.idle());
  // The fake's history still holds t-failed as failed after the first accept, which is why the
  // second batch finds it again. One entry for each batch shows that again.txt added no accept of
  // its own.
  EXPECT_EQ(b.f.core->accepting().accepts(), (std::vector<std::string>{"t-failed", "t-failed"}));
  // One directory prompt for each of the two batches so far, not one for each item.
  EXPECT_EQ(answers.prompts, 2);

  // Only local copies: no prompt and no status line, the notice alone.
  statusLabel(*b.f.window)->setText(QStringLiteral("before"));
  b.w->downloadSelectedResults(b.named({"kept.txt"}));
  ASSERT_TRUE(pumpUntil([&] { return answers.notices.size() == 3; }, 10s));
  EXPECT_EQ(answers.notices[2].toStdString(), "Nothing new to download  \u00b7  1 already local");
  EXPECT_EQ(answers.prompts, 2);
  EXPECT_EQ(statusLine(*b.f.window), QStringLiteral("before"));

  // Everything failing shows the first error and no summary.
  b.w->downloadSelectedResults(b.named({"new.txt"}));
  ASSERT_TRUE(pumpUntil([&] { return answers.notices.size() == 4; }, 10s));
  ASSERT_TRUE(b.f.idle());
  EXPECT_EQ(answers.notices[3].toStdString(), "download failed across 1 source(s): refused");
  // Checked again after the window went idle, so a summary following the error would have been
  // counted by now.
  EXPECT_EQ(answers.notices.size(), 4u);
}

TEST(SharesWindowFake, ARunningDownloadIsNotRequestedTwice) {
  BatchFixture b;
  // Keeps the download inside the library, so it is surely still running when the second request
  // is made.
  b.f.library.hold(true);
  const auto fresh = b.named({"new.txt"})[0];
  b.w->downloadSharedResult(false, fresh);
  // Read without running the event loop: the status line and the running entry are set before the
  // call returns. That closes the gap in which a quick second click could start the same download.
  EXPECT_EQ(statusLine(*b.f.window), QStringLiteral("Queueing download for new.txt..."));
  EXPECT_TRUE(b.w->runningDownloads().contains(viewmodels::remoteResultKey(fresh)));
  b.w->downloadSharedResult(false, fresh);
  EXPECT_EQ(statusLine(*b.f.window), QStringLiteral("Download already running for new.txt"));
  // Must exist before the release, because the failure opens a modal dialog that would otherwise
  // stay open.
  BatchAnswers errors(b.dir);
  b.f.library.releaseAll();
  ASSERT_TRUE(pumpUntil([&] { return errors.notices.size() == 1; }, 10s));
  ASSERT_TRUE(b.f.idle());
  EXPECT_EQ(b.f.library.downloads(), (std::vector<std::string>{"new.txt"}));
  EXPECT_TRUE(b.w->runningDownloads().empty());
  // Its error was shown, and nothing was selected.
  EXPECT_EQ(errors.notices[0].toStdString(), "download failed across 1 source(s): refused");
  // rfind() from position 0 can match just at the start, so npos means the ID does not begin with
  // "new-": the failed download left no transfer of its own selected.
  EXPECT_EQ(b.w->selectedTransferID().rfind("new-", 0), std::string::npos);
}

// The entries of the result menu opened on row, read and closed.
std::vector<std::string> menuEntries(sharesWindow& w, int row) {
  std::vector<std::string> entries;
  // Set up before the menu is opened, because showing it does not return until it closes. The
  // script reads the entries from inside the menu's event loop and turns down any widget that is
  // not a menu.
  ModalScript read({[&](QWidget* top) {
    auto* menu = qobject_cast<QMenu*>(top);
    if (menu == nullptr) return false;
    for (QAction* a : menu->actions())
      entries.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    menu->close();
    return true;
  }});
  QListWidget* list = w.ui().results;
  // visualItemRect() gives the row's rectangle in the coordinates of the list's viewport, and its
  // centre stands for the point of the right click.
  w.showRemoteResultMenu(list->visualItemRect(list->item(row)).center());
  return entries;
}

TEST(SharesWindowFake, TheResultMenuOffersWhatCanActForAFileAndAFolder) {
  BatchFixture b;
  SharedLibraryItem folder = fileItem("docs");
  folder.IsDir = true;
  folder.RelativePath = "docs";
  // Replaces the fixture's four items. The rows are then 0 for the folder, 1 for the file with a
  // local copy and 2 for the file without one.
  b.f.library.setItems({folder, fileItem("kept.txt"), fileItem("new.txt")});
  b.w->reloadRemoteShares(true);
  ASSERT_TRUE(b.f.idle());
  ASSERT_EQ(b.w->allResults().size(), 3u);
  ASSERT_TRUE(b.f.idle());
  QListWidget* list = b.w->ui().results;
  using Entries = std::vector<std::string>;
  EXPECT_EQ(menuEntries(*b.w, 0),
            (Entries{"Select All", "-", "Copy Path", "Open Folder", "Download Folder",
                     "Download Visible", "Open Chat", "Advanced Info..."}));
  // A right click makes its row current. The key is the peer's fingerprint and the item's ID
  // joined by a bar.
  EXPECT_EQ(b.w->currentResultKey(), kBob + "|id-docs");
  EXPECT_EQ(menuEntries(*b.w, 1),
            (Entries{"Select All", "-", "Copy Path", "Open", "Show in Folder", "Send File",
                     "Download", "Download Visible", "Open Chat", "Advanced Info..."}));
  // Right click on one of two selected rows keeps both: the batch is offered, the single
  // result's info is not.
  list->item(2)->setSelected(true);
  // Row 1 is still selected from the menu before. Row 2 has no local copy, so Open and Show in
  // Folder are absent for it.
  EXPECT_EQ(menuEntries(*b.w, 2),
            (Entries{"Select All", "-", "Download Selected", "Copy Path", "Send File", "Download",
                     "Download Visible", "Open Chat"}));
  EXPECT_EQ(selectedRows(list), (std::vector<int>{1, 2}));
}

// --- Two real cores on loopback ---

// A profile on loopback whose application the window's bridge takes over, as the transfer
// tests do.
struct Peer {
  // The profile owns the application until show() moves it into the backend. Work that goes
  // through profile.app must therefore come before show(), or be done on a peer that gets no
  // window.
  norvex::app::testing::Profile profile;
  std::string fingerprint;
  tasks::TaskRunner runner{50ms};
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;

  Peer(const std::string& name, const std::function<void(norvex::config::Config&)>& edit = {})
      : profile(name, [edit](norvex::config::Config& c) {
          // Runs before the caller's edit, so an edit can still change the network settings and
          // the name.
          norvex::app::testing::OfflineNetwork(c);
          c.Identity.DisplayName = "Tester";
          if (edit) edit(c);
        }) {}
  ~Peer() {
    // The order matters: the window goes first as it uses the backend, then the core is closed,
    // then the backend is dropped, and the runner both were given is closed after them.
    window.reset();
    if (backend) mainwindow::windowtest::offInterface([&] { (void)backend->CloseCore(); });
    backend.reset();
    runner.Close();
    // A profile whose application no window took closes it off the interface thread too.
    mainwindow::windowtest::offInterface([&] { (void)profile.close(); });
  }
  void open(const std::function<void(norvex::app::Options&)>& edit = {}) {
    auto options = norvex::app::testing::loopbackOptions();
    if (edit) edit(options);
    // A failed ASSERT returns from this method alone and the caller carries on. That is why the
    // tests check HasFatalFailure() right after building their peers.
    ASSERT_TRUE(mainwindow::windowtest::offInterface([&] { return profile.open(options, true); }))
        << profile.openError;
    // Copied now, so it can be read after the profile has given its application away.
    fingerprint = profile.fingerprint();
  }
  void show(const std::function<void(settings::GUISettings&)>& ui = {}) {
    bridge::BackendOptions o;
    o.runner = &runner;
    // From here on the backend owns the application. The window and the backend share one runner,
    // which lets idle() wait for the work of both.
    backend = std::make_shared<bridge::Backend>(
        std::make_unique<bridge::AppCore>(std::move(profile.app)), false, o);
    backend->setRuntimeBrowseStatus("Ready for remote browse.", true);
    mainwindow::MainWindowOptions wo;
    wo.runner = &runner;
    wo.exitLoop = [](int) {};
    auto s = mainwindow::windowtest::offInterface(
        [&] { return backend->LoadSettings(Context::Background()); });
    s.ShowGettingStarted = false;
    // Applied last, so a caller's change wins over what was loaded and over the line before.
    if (ui) ui(s);
    wo.settings = s;
    auto made = mainWindow::create(qApp, backend, wo);
    ASSERT_TRUE(made) << made.error().Text();
    window = std::move(*made);
  }
  bool idle() { return mainwindow::windowtest::waitIdle(*window, runner, 30s); }
};

// Ann browses Bob, who shares a folder of 40 files and two folders, one of them holding
// report.txt; each trusts the other. Ann downloads into a folder of her own.
struct TwoPeers {
  fs::path shared;
  fs::path downloads;
  std::unique_ptr<Peer> ann;
  std::unique_ptr<Peer> bob;

  // The steps run in a fixed order: files on disk, profiles opened, peers introduced and trusted,
  // Bob's library indexed, and Ann's window last, since showing it takes her application out of
  // the profile.
  explicit TwoPeers(const std::function<void(norvex::app::Options&)>& annOptions = {}) {
    char tmpl[] = "/tmp/dovavarod-shared-XXXXXX";
    shared = ::mkdtemp(tmpl);
    fs::create_directories(shared / "docs");
    fs::create_directories(shared / "photos");
    std::ofstream(shared / "docs" / "report.txt") << "the report, as Bob wrote it\n";
    // Starting at 100 keeps each number three digits long, so sorting by name and by number agree.
    // The sizes run from 1 to 40 bytes, so no two files are equally large.
    for (int i = 0; i < 40; ++i) {
      std::ofstream(shared / ("file-" + std::to_string(100 + i) + ".txt"))
          << std::string(i + 1, 'x');
    }
    ann = std::make_unique<Peer>("ann");
    bob = std::make_unique<Peer>(
        "bob", [this](norvex::config::Config& c) { c.Files.SharedRoots = {shared.string()}; });
    ann->open(annOptions);
    bob->open();
    mainwindow::windowtest::offInterface([&] {
      EXPECT_TRUE(norvex::app::testing::Introduce(ann->profile, bob->profile));
      EXPECT_TRUE(ann->profile.publishSelf());
      EXPECT_TRUE(bob->profile.publishSelf());
      // Bob's files were written before this, so the index holds them when Ann first browses.
      EXPECT_TRUE(bob->profile.app->LibraryModule().ReindexSharedLibrary(Context::Background()));
      // Trust is set on both sides, each one marking the other as verified.
      for (auto* p : {ann.get(), bob.get()}) {
        Peer* other = p == ann.get() ? bob.get() : ann.get();
        EXPECT_TRUE(p->profile.app->MessagingModule().SetContactVerified(Context::Background(),
                                                                         other->fingerprint, true));
      }
    });
    downloads = ann->profile.dir / "Saved";
    fs::create_directories(downloads);
    // This is the remembered download folder; the tests below check that files land in it.
    ann->show([this](settings::GUISettings& s) { s.LastDownloadDir = downloads.string(); });
    ann->window->refreshAll();
    EXPECT_TRUE(pumpUntil([&] { return ann->window->currentSnapshot().Contacts.size() == 1; }));
    EXPECT_TRUE(ann->idle());
  }
  ~TwoPeers() {
    // Both cores close before the folder that Bob shares from is removed.
    ann.reset();
    bob.reset();
    fs::remove_all(shared);
  }
};

TEST(SharesWindowLoopback, F5KeepsTheSelectionAndTheSortIsSavedWithoutALoad) {
  TwoPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = sharesWindow::create(t.ann->window->newSharesHost(), 1, t.bob->fingerprint);
  // A fixed size keeps 42 rows from fitting in the list, so there is something to scroll; the
  // check on the scroll range below depends on it.
  w->dialog()->resize(980, 620);
  w->dialog()->show();
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 1; }, 30s));
  EXPECT_EQ(w->ui().headerTitle->text(), QStringLiteral("Browse Roots"));
  // Into the root: two folders, then the files.
  const auto root = w->allResults()[0].Item;
  w->openRemoteFolder(t.bob->fingerprint, root.RootID, "", viewmodels::browseHistoryPush);
  // Two folders and 40 files make 42. report.txt lies inside docs and is not counted here.
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 42; }, 30s));
  ASSERT_TRUE(t.ann->idle());
  EXPECT_EQ(w->allResults()[0].Item.Name, "docs");
  EXPECT_EQ(w->ui().stateText->text().toStdString().rfind("type: folder", 0), std::string::npos);

  // The current row, two more selected, the list scrolled down.
  QListWidget* list = w->ui().results;
  // Making a row current also selects it, so with the two rows added below three are selected. All
  // lie past the two folders, hence 3 files and 0 folders.
  list->setCurrentRow(30);
  list->item(35)->setSelected(true);
  list->item(36)->setSelected(true);
  const int scroll = list->verticalScrollBar()->maximum();
  ASSERT_GT(scroll, 0);
  list->verticalScrollBar()->setValue(scroll);
  const std::string currentKey = w->currentResultKey();
  // The summary of several selected results.
  EXPECT_EQ(w->ui().stateText->text().toStdString().rfind("3 items selected\n3 files  \u00b7  0 "
                                                          "folders\navailable from 1 peers\n",
                                                          0),
            0u)
      << w->ui().stateText->text().toStdString();
  w->reloadRemoteShares(true);
  ASSERT_TRUE(pumpUntil([&] { return !w->remoteLoading(); }, 30s));
  ASSERT_TRUE(t.ann->idle());
  EXPECT_EQ(w->currentResultKey(), currentKey);
  EXPECT_EQ(list->currentRow(), 30);
  EXPECT_EQ(selectedRows(list), (std::vector<int>{30, 35, 36}));
  EXPECT_EQ(list->verticalScrollBar()->value(), scroll);

  // "Sort: Newest": stored, re-sorted, nothing loaded.
  const auto& lib = w->allResults();
  const size_t before = lib.size();
  // Index 1 is the entry for newest first. The checks that follow run without the event loop, so
  // they show that the results already held were sorted again at once.
  w->sortPicker()->setCurrentIndex(1);
  EXPECT_EQ(w->remoteSortMode(), "newest");
  EXPECT_EQ(w->allResults().size(), before);
  // The current result is followed by its key and not its row, because sorting may move it.
  EXPECT_EQ(w->currentResultKey(), currentKey);
  EXPECT_FALSE(w->remoteLoading());
  ASSERT_TRUE(t.ann->idle());
  // Read back from the core and not from the window, which shows that the choice was really
  // stored.
  const auto stored = mainwindow::windowtest::offInterface([&] {
    return t.ann->backend->core()->LoadUISetting(Context::Background(),
                                                 "dovavarod.remote_shares_sort");
  });
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, "newest");
  w->close();
}

TEST(SharesWindowLoopback, ClosingWithALoadInFlightDropsItsAnswer) {
  TwoPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  {
    // The inner block drops the test's reference while a load is still running, so the answer
    // comes in after the window was closed.
    auto w = sharesWindow::create(t.ann->window->newSharesHost(), 1, t.bob->fingerprint);
    w->dialog()->show();
    w->reloadRemoteShares(true);
    w->close();
  }
  // Idle is reached after the outstanding work has ended, so a late answer that touched the closed
  // window would show up here.
  ASSERT_TRUE(t.ann->idle());
}

// A folder first on PATH whose xdg-open appends its arguments, one a line, to a file.
struct RecordingOpener {
  fs::path dir;
  std::string savedPath;
  RecordingOpener() {
    char tmpl[] = "/tmp/dovavarod-opener-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path script = dir / "xdg-open";
    // The script prints each argument on a line of its own and appends, so repeated launches add
    // up and one call with one argument leaves exactly one line.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir / "called").string()
                          << "\"\n";
    // The file needs the execute bit, or the search along PATH would pass it over.
    fs::permissions(script, fs::perms::owner_all);
    savedPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);
  }
  ~RecordingOpener() {
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(dir);
  }
  // Until the script has run there is no file, and reading it gives an empty string. That lets a
  // test poll this for the first launch.
  std::string calls() const {
    std::ifstream in(dir / "called");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST(SharesWindowLoopback, ADownloadedResultShowsItsCopyAndOpensItInsteadOfDownloadingAgain) {
  // Declared before the peers, so PATH is changed before their threads exist and restored after
  // they are gone; changing the environment while other threads read it is not safe.
  RecordingOpener opener;
  TwoPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto w = sharesWindow::create(t.ann->window->newSharesHost(), 1, t.bob->fingerprint);
  w->dialog()->show();
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 1; }, 30s));
  // The file lies in the docs folder and not at the top, so it is reached by searching without
  // opening a folder.
  w->ui().search->setText(QStringLiteral("report"));
  w->ui().searchButton->click();
  ASSERT_TRUE(pumpUntil([&] { return w->remoteViewMode() == remoteSharesViewSearch; }, 30s));
  EXPECT_EQ(w->ui().stateText->text(), QStringLiteral("1 matches"));
  QListWidget* list = w->ui().results;
  ASSERT_EQ(list->count(), 1);
  // The text Bob wrote is 27 characters plus the newline, which makes 28 bytes.
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("File  \u00b7  report.txt  \u00b7  28 B"));
  list->setCurrentRow(0);
  EXPECT_EQ(w->ui().download->text(), QStringLiteral("Download"));
  w->ui().download->click();
  // The row follows the transfer history once the download ended.
  ASSERT_TRUE(pumpUntil(
      [&] {
        const QString row = list->item(0)->text();
        return row.contains(QStringLiteral("  \u00b7  Downloaded  \u00b7  ")) &&
               row.endsWith(QStringLiteral("  \u00b7  local"));
      },
      60s))
      << list->item(0)->text().toStdString();
  ASSERT_TRUE(t.ann->idle());
  // The same button now opens the local copy, which the click further down relies on.
  EXPECT_EQ(w->ui().download->text(), QStringLiteral("Open"));
  EXPECT_TRUE(w->ui().previewPanel->isVisible());
  EXPECT_EQ(w->ui().previewInfo->text(), QStringLiteral("the report, as Bob wrote it"));
  const auto [copy, found] = w->currentResultLocalTransfer();
  ASSERT_TRUE(found);
  {
    std::ifstream in(copy.LocalPath);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "the report, as Bob wrote it\n");
  }
  // Masking leaves the permission bits alone, and they must be read and write for the owner with
  // nothing for group or others.
  EXPECT_EQ(fs::status(copy.LocalPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(copy.LocalPath.starts_with(t.downloads.string())) << copy.LocalPath;
  const auto count = [&] {
    return mainwindow::windowtest::offInterface(
        [&] { return t.ann->backend->FileTransfers(Context::Background(), "", 256)->size(); });
  };
  // Taken after the first download, as the baseline that shows a second click starts no transfer.
  const size_t transfers = count();

  // Download again: the copy opens, with its absolute path as the one argument.
  w->ui().download->click();
  ASSERT_TRUE(pumpUntil([&] { return !opener.calls().empty(); }, 10s));
  EXPECT_EQ(opener.calls(), fs::absolute(copy.LocalPath).string() + "\n");
  ASSERT_TRUE(t.ann->idle());
  EXPECT_EQ(count(), transfers);
  EXPECT_EQ(w->selectedTransferID(), copy.TransferID);
  w->close();
}

// The main window's host, with every background task counted and, while held, kept waiting
// before it starts.
class GatedHost : public SharesHost {
 public:
  // Wraps the real host: most calls pass straight through, background work goes through the gate,
  // and the folders given to accepts and remembered afterwards are noted down on the way.
  explicit GatedHost(std::shared_ptr<SharesHost> inner) : inner_(std::move(inner)) {}
  void hold(bool on) {
    std::lock_guard lock(gate_->m);
    gate_->held = on;
    gate_->cv.notify_all();
  }
  int tasks() const { return tasks_; }
  // Counts tasks that have reached a worker and stand at the gate. tasks() counts them earlier,
  // when the window asks for them.
  int waiting() const {
    std::lock_guard lock(gate_->m);
    return gate_->waiting;
  }

  QWidget* parentWindow() override { return inner_->parentWindow(); }
  const dialogs::DialogHost& dialogHost() override { return inner_->dialogHost(); }
  const bridge::Snapshot& snapshot() override { return inner_->snapshot(); }
  std::vector<norvex::records::Contact> contacts() override { return inner_->contacts(); }
  const settings::GUISettings& settings() override { return inner_->settings(); }
  void saveSettings(std::function<void(settings::GUISettings&)> change) override {
    inner_->saveSettings(std::move(change));
  }
  std::shared_ptr<bridge::Backend> backend() override { return inner_->backend(); }
  void runAsync(AsyncWork work) override { inner_->runAsync(gated(std::move(work))); }
  // The work alone is gated. The completion goes to the inner host unchanged and follows once the
  // work has been let through.
  void runAsyncWithCompletion(AsyncWork work, AsyncCompletion done) override {
    inner_->runAsyncWithCompletion(gated(std::move(work)), std::move(done));
  }
  void showError(const norvex::Error& err) override { inner_->showError(err); }
  void showTransientStatus(const QString& text, int msec) override {
    inner_->showTransientStatus(text, msec);
  }
  void refreshAll() override { inner_->refreshAll(); }
  bool hasContact(const std::string& fp) override { return inner_->hasContact(fp); }
  void focusConversation(const std::string& fp) override { inner_->focusConversation(fp); }
  std::string transferCounterpartyLabel(const norvex::files::Transfer& t) override {
    return inner_->transferCounterpartyLabel(t);
  }
  std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& t) override {
    return inner_->promptTransferDestination(t);
  }
  std::pair<std::string, bool> promptSharedLibraryDestination(const std::string& name,
                                                              bool folder) override {
    return inner_->promptSharedLibraryDestination(name, folder);
  }
  std::pair<std::string, bool> promptDownloadDirectorySelection(const QString& title) override {
    return inner_->promptDownloadDirectorySelection(title);
  }
  void copyTextToClipboardNotice(const QString& title, const QString& text,
                                 const QString& status) override {
    inner_->copyTextToClipboardNotice(title, text, status);
  }
  void promptAndSendExistingLocalPaths(const std::vector<std::string>& paths) override {
    inner_->promptAndSendExistingLocalPaths(paths);
  }
  norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const Context& ctx, norvex::app::Files& files, const norvex::files::Transfer& t,
      const settings::GUISettings& folders) override {
    {
      // The lock covers the note alone and is given up before the accept itself, which may take
      // long; the test can go on using the gate meanwhile.
      std::lock_guard lock(gate_->m);
      gate_->acceptedInto.push_back(settings::downloadDialogDirectory(folders));
    }
    return inner_->acceptTransferToQuickDestination(ctx, files, t, folders);
  }
  std::pair<std::string, bool> promptShareRootDirectorySelection(const QString& title) override {
    return inner_->promptShareRootDirectorySelection(title);
  }
  void rememberShareRootDirectory(const std::string& path) override {
    inner_->rememberShareRootDirectory(path);
  }
  void rememberDownloadDirectory(const std::string& path) override {
    remembered.push_back(path);
    inner_->rememberDownloadDirectory(path);
  }
  // The paths whose folders were remembered as the download folder, on the interface thread.
  std::vector<std::string> remembered;
  // The folders the quick accepts were given.
  std::vector<std::string> acceptedInto() const {
    std::lock_guard lock(gate_->m);
    return gate_->acceptedInto;
  }

 private:
  // Held through a shared pointer that each task copies, so a task still waiting keeps the gate
  // alive even if the host is gone.
  struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    int waiting = 0;
    std::vector<std::string> acceptedInto;
  };
  AsyncWork gated(AsyncWork work) {
    // Counted before the inner host sees the work, so a test can compare the number as soon as the
    // call that starts a task has returned.
    ++tasks_;
    return [g = gate_, work = std::move(work)](const Context& ctx) mutable {
      {
        // The lock ends with this block, before the work runs, so tasks let through do not hold
        // each other up.
        std::unique_lock lock(g->m);
        ++g->waiting;
        g->cv.wait(lock, [&] { return !g->held; });
        --g->waiting;
      }
      return work(ctx);
    };
  }
  std::shared_ptr<SharesHost> inner_;
  std::shared_ptr<gate> gate_ = std::make_shared<gate>();
  int tasks_ = 0;
};

// Bob offers Ann a file: Ann's history then holds one inbound transfer in "received_offer".
struct OfferedPeers : TwoPeers {
  fs::path offered;
  // Ann's scheduler, which would download a waiting offer by itself, passes only at its start:
  // the offer waits for her accept.
  OfferedPeers() : TwoPeers([](norvex::app::Options& o) { o.scheduler.passPeriod = 1h; }) {
    offered = shared / "offered.txt";
    std::ofstream(offered) << "offered by Bob\n";
    // Bob never gets a window, so his application is still in the profile and can be used
    // directly.
    auto sent = mainwindow::windowtest::offInterface([&] {
      return bob->profile.app->FilesModule().SendFileOffer(Context::Background(), ann->fingerprint,
                                                           offered.string());
    });
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
    // The offer travels between two cores, so the fixture waits until Ann's history shows it. A
    // test built on this can rely on the offer being there.
    EXPECT_TRUE(pumpUntil(
        [&] {
          return mainwindow::windowtest::offInterface([&] {
            auto listed = ann->backend->FileTransfers(Context::Background(), "", 256);
            return listed && listed->size() == 1 && listed->front().Status == "received_offer";
          });
        },
        30s));
  }
};

// Checks two rules of the history load: one that brings nothing new leaves rows and selection
// untouched, and one asked for while another runs is dropped.
TEST(SharesWindowLoopback, UnchangedHistoryLoadsTouchNoRowAndATickMidLoadIsDropped) {
  OfferedPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto host = std::make_shared<GatedHost>(t.ann->window->newSharesHost());
  auto w = sharesWindow::create(host, 1, t.bob->fingerprint);
  // The window's own timer also reloads the history. Stopped, it cannot add tasks or signals to
  // the counts below.
  w->dialog()->findChild<QTimer*>()->stop();
  w->dialog()->show();
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 1; }, 30s));
  ASSERT_TRUE(t.ann->idle());
  ASSERT_EQ(w->scopedTransfers().size(), 1u);
  EXPECT_EQ(w->scopeSummary().rfind("1 recent transfers with ", 0), 0u) << w->scopeSummary();
  const std::string selected = w->selectedTransferID();
  ASSERT_FALSE(selected.empty());

  QListWidget* history = w->ui().transfers;
  // The spies are made after the first load has settled, so they record just what the next reload
  // does to the rows.
  QSignalSpy rowChanged(history, &QListWidget::currentRowChanged);
  QSignalSpy rowsGone(history->model(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy resultsChanged(w->ui().results->model(), &QAbstractItemModel::dataChanged);
  w->reloadTransferHistory(false);
  ASSERT_TRUE(pumpUntil([&] { return !w->transfersLoading(); }, 30s));
  ASSERT_TRUE(t.ann->idle());
  EXPECT_EQ(rowChanged.count(), 0);
  EXPECT_EQ(rowsGone.count(), 0);
  EXPECT_EQ(resultsChanged.count(), 0);
  EXPECT_EQ(w->selectedTransferID(), selected);

  // While a load waits, the timer's tick and a forced load start nothing.
  host->hold(true);
  // Read after the hold began, as the baseline for the number of tasks started.
  const int before = host->tasks();
  w->reloadTransferHistory(false);
  ASSERT_TRUE(pumpUntil([&] { return host->waiting() == 1; }, 10s));
  EXPECT_TRUE(w->transfersLoading());
  w->reloadTransferHistory(false);
  w->reloadTransferHistory(true);
  EXPECT_EQ(host->tasks(), before + 1);
  host->hold(false);
  ASSERT_TRUE(pumpUntil([&] { return !w->transfersLoading(); }, 30s));
  ASSERT_TRUE(t.ann->idle());
  // Counted again after the load ended: the two refused loads were dropped and not kept for later.
  EXPECT_EQ(host->tasks(), before + 1);
  w->close();
}

TEST(SharesWindowLoopback, AnOfferAcceptsIntoTheRememberedFolderWhileTheInterfaceRuns) {
  OfferedPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto host = std::make_shared<GatedHost>(t.ann->window->newSharesHost());
  auto w = sharesWindow::create(host, 1, t.bob->fingerprint);
  w->dialog()->findChild<QTimer*>()->stop();
  w->dialog()->show();
  ASSERT_TRUE(pumpUntil([&] { return w->scopedTransfers().size() == 1; }, 30s));
  ASSERT_TRUE(t.ann->idle());
  // The single offer is selected without any click, so the primary action below applies to it.
  const auto [offer, found] = w->selectedTransfer();
  ASSERT_TRUE(found);
  ASSERT_EQ(offer.Status, "received_offer");

  // The accept is held before it starts: the interface thread goes on meanwhile.
  host->hold(true);
  const int before = host->tasks();
  w->runTransferPrimaryAction();
  // One task started by the time the call returns: the accept was handed to the background and not
  // run on the interface thread.
  EXPECT_EQ(host->tasks(), before + 1);
  ASSERT_TRUE(pumpUntil([&] { return host->waiting() == 1; }, 10s));
  bool ticked = false;
  // A timer fires only when the event loop runs, so this one firing while the accept is at the
  // gate proves that the interface is not blocked.
  QTimer::singleShot(10, [&] { ticked = true; });
  EXPECT_TRUE(pumpUntil([&] { return ticked; }, 5s)) << "the interface thread was held";
  host->hold(false);

  // The accept was given the remembered folder, and the file lands there whether it came over
  // the file stream or from a payload of Bob's held in Ann's mailbox; the accepted transfer is
  // the selected one.
  ASSERT_TRUE(pumpUntil(
      [&] {
        // The transfer is looked up afresh each time, because its status changes while the accept
        // runs. Waiting for the history load and the pending actions too means the completion has
        // run before anything is checked.
        const auto [now, have] = w->selectedTransfer();
        return have && now.Status == "downloaded" && !w->transfersLoading() &&
               t.ann->window->pendingActions() == 0;
      },
      60s));
  ASSERT_TRUE(t.ann->idle());
  EXPECT_EQ(host->acceptedInto(), (std::vector<std::string>{t.downloads.string()}));
  const auto [accepted, have] = w->selectedTransfer();
  ASSERT_TRUE(have);
  // Accepting keeps the transfer's ID, so the offer and the downloaded file are one entry in the
  // history.
  EXPECT_EQ(accepted.TransferID, offer.TransferID);
  const fs::path landed = t.downloads / "offered.txt";
  EXPECT_EQ(paths::transferDesktopPath(accepted), landed.string());
  // The quick accept remembers where it put the file, as every other accept does.
  EXPECT_EQ(host->remembered, (std::vector<std::string>{landed.string()}));
  std::ifstream in(landed);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), "offered by Bob\n");
  w->close();
}

}  // namespace
}  // namespace dovavarod::shares
