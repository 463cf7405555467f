// The shared-library window under offscreen: over the library fake with answers held until the
// test lets them go (navigation, F5, the order of answers), and over two real cores on
// loopback (the selection across F5, the selection summary, the sort setting, a close while a
// load runs).
#include "dovavarod/shares/shares_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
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
#include "dovavarod/theme/qt_environment_test_util.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {
namespace {

using namespace std::chrono_literals;
using mainwindow::mainWindow;
using mainwindow::windowtest::ModalAnswerer;
using mainwindow::windowtest::pumpUntil;
using norvex::Context;
using norvex::shares::SharedLibraryItem;
namespace fs = std::filesystem;

[[maybe_unused]] const auto* const kQt =
    ::testing::AddGlobalTestEnvironment(new theme::QtEnvironment(true));

const std::string kBob = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
const std::string kCat = "ca7ca7ca7ca7ca7ca7ca7ca7ca7ca7ca";

// A library whose browses and searches are logged and, while held, wait until the test lets
// each one answer. A browse answers one folder named after what was asked; a path in failing
// fails.
class HeldLibrary : public norvex::app::testing::FakeLibrary {
 public:
  struct call {
    std::string kind;  // "browse" or "search"
    std::string fingerprint, root, path, query;
  };
  void hold(bool on) {
    std::lock_guard lock(m_);
    held_ = on;
    cv_.notify_all();
  }
  void release(size_t index) {
    std::lock_guard lock(m_);
    released_.insert(index);
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(m_);
    held_ = false;
    cv_.notify_all();
  }
  void failPath(std::string path) {
    std::lock_guard lock(m_);
    failing_.insert(std::move(path));
  }
  std::vector<call> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

  norvex::Result<std::pair<std::vector<SharedLibraryItem>, bool>> BrowseRemoteSharedLibrary(
      const Context&, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, int) override {
    const call c{"browse", std::string(fingerprint), std::string(rootID), std::string(folderPath),
                 ""};
    if (!wait(c)) return norvex::Fail(norvex::NewError("shared library transport is unavailable"));
    SharedLibraryItem item;
    item.RootID = "r1";
    item.RootLabel = "Docs";
    item.IsDir = true;
    item.Name = rootID.empty() ? "Docs" : "in-" + std::string(folderPath);
    item.ItemID = "id-" + item.Name;
    item.RelativePath = folderPath.empty() ? item.Name : std::string(folderPath) + "/" + item.Name;
    return std::pair{std::vector<SharedLibraryItem>{item}, false};
  }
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
  bool wait(const call& c) {
    std::unique_lock lock(m_);
    const size_t index = calls_.size();
    calls_.push_back(c);
    cv_.wait(lock, [&] { return !held_ || released_.contains(index); });
    return !failing_.contains(c.path);
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::set<size_t> released_;
  std::set<std::string> failing_;
  std::vector<call> calls_;
};

class HeldCore : public bridge::testing::FakeCore {
 public:
  HeldCore(norvex::config::Config cfg, HeldLibrary& library)
      : FakeCore(std::move(cfg), {}), library_(library) {}
  norvex::app::Library& LibraryModule() const override { return library_; }

 private:
  HeldLibrary& library_;
};

// A main window over the fake core with Bob and Cat trusted and remote browsing ready.
struct FakeWindow {
  tasks::TaskRunner runner{50ms};
  HeldLibrary library;
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;
  HeldCore* core = nullptr;

  FakeWindow() {
    norvex::config::Config cfg;
    cfg.Profile = "default";
    cfg.Discovery.DhtEnabled = false;
    auto made = std::make_unique<HeldCore>(cfg, library);
    core = made.get();
    for (const auto& [fp, nick] : {std::pair{kBob, "Bob"}, std::pair{kCat, "Cat"}}) {
      norvex::records::Contact c;
      c.Fingerprint = fp;
      c.Nickname = nick;
      c.Verified = true;
      core->Messaging().AddContact(c);
    }
    backend = std::make_shared<bridge::Backend>(std::move(made), false);
    backend->setRuntimeBrowseStatus("Ready for remote browse.", true);
    auto s = backend->LoadSettings(Context::Background());
    s.ShowGettingStarted = false;
    auto w = mainWindow::create(qApp, backend,
                                {.refreshInterval = 1h,
                                 .drainInterval = 10ms,
                                 .runner = &runner,
                                 .settings = s,
                                 .exitLoop = [](int) {}});
    EXPECT_TRUE(w);
    if (w) window = std::move(*w);
    window->refreshAll();
    EXPECT_TRUE(pumpUntil([&] { return window->currentSnapshot().Contacts.size() == 2; }));
    EXPECT_TRUE(mainwindow::windowtest::waitIdle(*window, runner));
  }
  ~FakeWindow() {
    library.releaseAll();
    window.reset();
    runner.Close();
  }
  std::shared_ptr<sharesWindow> open(int mode, const std::string& fp) {
    auto w = sharesWindow::create(window->newSharesHost(), mode, fp);
    // The tests drive the transfer history themselves.
    w->dialog()->findChild<QTimer*>()->stop();
    w->dialog()->show();
    return w;
  }
  bool idle() { return mainwindow::windowtest::waitIdle(*window, runner); }
};

std::string where(const sharesWindow& w) {
  return w.location().Fingerprint + "|" + w.location().RootID + "|" + w.location().RelativePath;
}

std::vector<std::string> paths(const std::vector<viewmodels::sharedBrowseState>& stack) {
  std::vector<std::string> out;
  for (const auto& s : stack) out.push_back(s.RootID + "/" + s.RelativePath);
  return out;
}

using Paths = std::vector<std::string>;

TEST(SharesWindowFake, OneContactBrowsesItsRootsAndTheHistoryFollowsTheAnswers) {
  FakeWindow f;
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
  w->openRemoteFolder(kBob, "r1", "\\B\\", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(where(*w), kBob + "|r1|B");
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/A"}));
  EXPECT_TRUE(w->forwardStack().empty());
  EXPECT_TRUE(w->ui().back->isEnabled());
  EXPECT_FALSE(w->ui().forward->isEnabled());
  EXPECT_TRUE(w->ui().up->isEnabled());
  EXPECT_EQ(w->ui().pathLabel->text(),
            QStringLiteral("Current Folder: <a href=\"0\">Docs</a> / <a href=\"1\">B</a>"));

  // The location already shown adds nothing.
  w->openRemoteFolder(kBob, "r1", "B/", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/A"}));

  w->ui().back->click();
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(where(*w), kBob + "|r1|A");
  EXPECT_EQ(paths(w->backStack()), (Paths{"/"}));
  EXPECT_EQ(paths(w->forwardStack()), (Paths{"r1/B"}));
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
  for (const char* link : {"7", "-1", "x"}) w->openRemoteCrumb(QString::fromUtf8(link));
  EXPECT_EQ(f.library.calls().size(), before);

  // A Back whose browse fails keeps its entry, the location and the Loading text.
  f.library.failPath("B");
  ModalAnswerer answer;
  w->ui().back->click();
  ASSERT_TRUE(pumpUntil([&] { return answer.answered == 1; }));
  EXPECT_EQ(where(*w), kBob + "|r1|");
  EXPECT_EQ(paths(w->backStack()).back(), "r1/B");
  EXPECT_TRUE(w->ui().back->isEnabled());
  EXPECT_EQ(w->ui().stateText->text(), QStringLiteral("Loading..."));
  w->close();
}

TEST(SharesWindowFake, F5ChoosesWhatToReloadAndASecondF5DoesNothing) {
  FakeWindow f;
  auto w = f.open(0, "");
  ASSERT_TRUE(f.idle());
  EXPECT_TRUE(w->allTrustedPeers());
  EXPECT_EQ(w->ui().peerList->currentRow(), 0);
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
  ASSERT_EQ(f.library.calls().size(), 1u);
  EXPECT_EQ(f.library.calls()[0].kind, "browse");
  EXPECT_EQ(f.library.calls()[0].root, "");
  EXPECT_EQ(where(*w), kBob + "||");
  EXPECT_EQ(w->remoteViewMode(), remoteSharesViewNone);
  EXPECT_TRUE(w->backStack().empty());

  // A location: that folder again.
  w->openRemoteFolder(kBob, "r1", "A", viewmodels::browseHistoryPush);
  ASSERT_TRUE(f.idle());
  const auto backBefore = paths(w->backStack());
  w->reloadRemoteShares(true);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.library.calls().back().path, "A");
  EXPECT_EQ(paths(w->backStack()), backBefore);

  // Text typed after a peer change (no location): that search.
  w->ui().peerList->setCurrentRow(2);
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
  const size_t links = f.library.Calls().size();
  w->reloadRemoteShares(true);
  ASSERT_TRUE(pumpUntil([&] { return f.library.calls().size() == calls + 1; }));
  ASSERT_TRUE(pumpUntil([&] { return !w->transfersLoading(); }));
  EXPECT_TRUE(w->remoteLoading());
  const size_t linksAfterFirst = f.library.Calls().size();
  EXPECT_GT(linksAfterFirst, links);
  w->reloadRemoteShares(true);
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(f.library.calls().size(), calls + 1);
  EXPECT_EQ(f.library.Calls().size(), linksAfterFirst);
  f.library.releaseAll();
  ASSERT_TRUE(f.idle());
  EXPECT_FALSE(w->remoteLoading());
  w->close();
}

TEST(SharesWindowFake, TheAnswerThatArrivesLastIsTheFolderShown) {
  FakeWindow f;
  auto w = f.open(1, kBob);
  ASSERT_TRUE(f.idle());
  f.library.hold(true);
  w->openRemoteFolder(kBob, "r1", "A", viewmodels::browseHistoryPush);
  w->openRemoteFolder(kBob, "r1", "B", viewmodels::browseHistoryPush);
  ASSERT_TRUE(pumpUntil([&] { return f.library.calls().size() == 3; }));
  f.library.release(2);  // B first
  ASSERT_TRUE(pumpUntil([&] { return where(*w) == kBob + "|r1|B"; }));
  f.library.release(1);
  ASSERT_TRUE(pumpUntil([&] { return where(*w) == kBob + "|r1|A"; }));
  ASSERT_TRUE(f.idle());
  ASSERT_EQ(w->allResults().size(), 1u);
  EXPECT_EQ(w->allResults()[0].Item.Name, "in-A");
  EXPECT_EQ(paths(w->backStack()), (Paths{"/", "r1/B"}));
  w->close();
}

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
  EXPECT_TRUE(w->ui().filters->isVisibleTo(w->dialog()));
  w->ui().filters->click();
  EXPECT_TRUE(w->ui().filterBar->isVisibleTo(w->dialog()));
  EXPECT_EQ(w->ui().filters->text(), QStringLiteral("Hide Filters"));
  w->ui().search->clear();
  EXPECT_FALSE(w->ui().filterBar->isVisibleTo(w->dialog()));
  w->ui().search->setText(QStringLiteral("y"));
  EXPECT_FALSE(w->ui().filterBar->isVisibleTo(w->dialog()));
  w->close();
}

// --- Two real cores on loopback ---

// A profile on loopback whose application the window's bridge takes over, as the transfer
// tests do.
struct Peer {
  norvex::app::testing::Profile profile;
  std::string fingerprint;
  tasks::TaskRunner runner{50ms};
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;

  Peer(const std::string& name, const std::function<void(norvex::config::Config&)>& edit = {})
      : profile(name, [edit](norvex::config::Config& c) {
          norvex::app::testing::OfflineNetwork(c);
          c.Identity.DisplayName = "Tester";
          if (edit) edit(c);
        }) {}
  ~Peer() {
    window.reset();
    if (backend) (void)backend->CloseCore();
    backend.reset();
    runner.Close();
  }
  void open() {
    ASSERT_TRUE(profile.open(norvex::app::testing::loopbackOptions(), true)) << profile.openError;
    fingerprint = profile.fingerprint();
  }
  void show(const std::function<void(settings::GUISettings&)>& ui = {}) {
    bridge::BackendOptions o;
    o.runner = &runner;
    backend = std::make_shared<bridge::Backend>(
        std::make_unique<bridge::AppCore>(std::move(profile.app)), false, o);
    backend->setRuntimeBrowseStatus("Ready for remote browse.", true);
    mainwindow::MainWindowOptions wo;
    wo.runner = &runner;
    wo.exitLoop = [](int) {};
    auto s = backend->LoadSettings(Context::Background());
    s.ShowGettingStarted = false;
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

  TwoPeers() {
    char tmpl[] = "/tmp/dovavarod-shared-XXXXXX";
    shared = ::mkdtemp(tmpl);
    fs::create_directories(shared / "docs");
    fs::create_directories(shared / "photos");
    std::ofstream(shared / "docs" / "report.txt") << "the report, as Bob wrote it\n";
    for (int i = 0; i < 40; ++i) {
      std::ofstream(shared / ("file-" + std::to_string(100 + i) + ".txt"))
          << std::string(i + 1, 'x');
    }
    ann = std::make_unique<Peer>("ann");
    bob = std::make_unique<Peer>(
        "bob", [this](norvex::config::Config& c) { c.Files.SharedRoots = {shared.string()}; });
    ann->open();
    bob->open();
    EXPECT_TRUE(norvex::app::testing::Introduce(ann->profile, bob->profile));
    EXPECT_TRUE(ann->profile.publishSelf());
    EXPECT_TRUE(bob->profile.publishSelf());
    EXPECT_TRUE(bob->profile.app->LibraryModule().ReindexSharedLibrary(Context::Background()));
    for (auto* p : {ann.get(), bob.get()}) {
      Peer* other = p == ann.get() ? bob.get() : ann.get();
      EXPECT_TRUE(p->profile.app->MessagingModule().SetContactVerified(Context::Background(),
                                                                       other->fingerprint, true));
    }
    downloads = ann->profile.dir / "Saved";
    fs::create_directories(downloads);
    ann->show([this](settings::GUISettings& s) { s.LastDownloadDir = downloads.string(); });
    ann->window->refreshAll();
    EXPECT_TRUE(pumpUntil([&] { return ann->window->currentSnapshot().Contacts.size() == 1; }));
    EXPECT_TRUE(ann->idle());
  }
  ~TwoPeers() {
    ann.reset();
    bob.reset();
    fs::remove_all(shared);
  }
};

std::vector<int> selectedRows(QListWidget* list) {
  std::vector<int> rows;
  for (auto* item : list->selectedItems()) rows.push_back(list->row(item));
  std::ranges::sort(rows);
  return rows;
}

TEST(SharesWindowLoopback, F5KeepsTheSelectionAndTheSortIsSavedWithoutALoad) {
  TwoPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  mainwindow::windowtest::InterfaceStoreGuard guard;
  auto w = sharesWindow::create(t.ann->window->newSharesHost(), 1, t.bob->fingerprint);
  w->dialog()->resize(980, 620);
  w->dialog()->show();
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 1; }, 30s));
  EXPECT_EQ(w->ui().headerTitle->text(), QStringLiteral("Browse Roots"));
  // Into the root: two folders, then the files.
  const auto root = w->allResults()[0].Item;
  w->openRemoteFolder(t.bob->fingerprint, root.RootID, "", viewmodels::browseHistoryPush);
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 42; }, 30s));
  ASSERT_TRUE(t.ann->idle());
  EXPECT_EQ(w->allResults()[0].Item.Name, "docs");
  EXPECT_EQ(w->ui().stateText->text().toStdString().rfind("type: folder", 0), std::string::npos);

  // The current row, two more selected, the list scrolled down.
  QListWidget* list = w->ui().results;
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
  w->sortPicker()->setCurrentIndex(1);
  EXPECT_EQ(w->remoteSortMode(), "newest");
  EXPECT_EQ(w->allResults().size(), before);
  EXPECT_EQ(w->currentResultKey(), currentKey);
  EXPECT_FALSE(w->remoteLoading());
  ASSERT_TRUE(t.ann->idle());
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
  mainwindow::windowtest::InterfaceStoreGuard guard;
  {
    auto w = sharesWindow::create(t.ann->window->newSharesHost(), 1, t.bob->fingerprint);
    w->dialog()->show();
    w->reloadRemoteShares(true);
    w->close();
  }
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
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir / "called").string()
                          << "\"\n";
    fs::permissions(script, fs::perms::owner_all);
    savedPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);
  }
  ~RecordingOpener() {
    ::setenv("PATH", savedPath.c_str(), 1);
    fs::remove_all(dir);
  }
  std::string calls() const {
    std::ifstream in(dir / "called");
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
};

TEST(SharesWindowLoopback, ADownloadedResultShowsItsCopyAndOpensItInsteadOfDownloadingAgain) {
  RecordingOpener opener;
  TwoPeers t;
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  mainwindow::windowtest::InterfaceStoreGuard guard;
  auto w = sharesWindow::create(t.ann->window->newSharesHost(), 1, t.bob->fingerprint);
  w->dialog()->show();
  ASSERT_TRUE(pumpUntil([&] { return w->allResults().size() == 1; }, 30s));
  w->ui().search->setText(QStringLiteral("report"));
  w->ui().searchButton->click();
  ASSERT_TRUE(pumpUntil([&] { return w->remoteViewMode() == remoteSharesViewSearch; }, 30s));
  EXPECT_EQ(w->ui().stateText->text(), QStringLiteral("1 matches"));
  QListWidget* list = w->ui().results;
  ASSERT_EQ(list->count(), 1);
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
  EXPECT_EQ(fs::status(copy.LocalPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(copy.LocalPath.starts_with(t.downloads.string())) << copy.LocalPath;
  const auto count = [&] {
    return mainwindow::windowtest::offInterface(
        [&] { return t.ann->backend->FileTransfers(Context::Background(), "", 256)->size(); });
  };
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

}  // namespace
}  // namespace dovavarod::shares
