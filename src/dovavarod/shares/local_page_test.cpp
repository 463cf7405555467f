// The local page of the shared-library window: the enabling of its entry buttons over files on
// disk, and under offscreen (the program's Qt environment is shares_window_test.cpp's) over one
// real application whose library the test can make refuse a folder or a listing (adding
// folders, removal, a long folder, the reload).
#include "dovavarod/shares/local_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/window_test_util.h"
#include "dovavarod/shares/shares_window.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {
namespace {

using namespace std::chrono_literals;
using mainwindow::mainWindow;
using mainwindow::windowtest::pumpUntil;
using norvex::Context;
using norvex::Result;
using norvex::shares::Entry;
using norvex::shares::Root;
namespace fs = std::filesystem;

// A fresh folder under /tmp, deleted with all it holds when the object goes. Tests declare it
// ahead of the application that uses it: locals are destroyed in reverse order, so the application
// is closed before its files vanish.
struct LocalTempDir {
  fs::path path;
  LocalTempDir() {
    // mkdtemp fills in the X's in place, which is why the template is a local array.
    char tmpl[] = "/tmp/dovavarod-local-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~LocalTempDir() { fs::remove_all(path); }
};

// --- The enabling of the entry buttons ---

Entry localEntry(const fs::path& root, const std::string& rel, bool dir) {
  // Fills an entry from the path alone and never looks at the disk, so it can describe a file that
  // does not exist. The ID is "id-" and the relative path, which lets the table below name a
  // current entry as "id-a.txt". The size of 10 is a filler unrelated to the real file.
  Entry e;
  e.ItemID = "id-" + rel;
  e.RootID = "r1";
  e.RootPath = root.string();
  e.RootLabel = root.filename().string();
  e.RelativePath = rel;
  e.Name = fs::path(rel).filename().string();
  e.IsDir = dir;
  e.SizeBytes = dir ? 0 : 10;
  return e;
}

// Covers the enabling rules as plain functions over a selection, with no window or application.
// What exists on disk matters, so the folder holds real files, while "deleted.txt" and the root r2
// are described but never created.
TEST(LocalPageSelection, TheEntryButtonsFollowTheSelectionAndWhatExistsOnDisk) {
  LocalTempDir tmp;
  fs::create_directories(tmp.path / "docs");
  std::ofstream(tmp.path / "a.txt") << "a";
  std::ofstream(tmp.path / "b.txt") << "b";
  const catalog::Catalog texts;
  localSelection base;
  base.roots = {Root{"r1", tmp.path.string(), "shared"}, Root{"r2", "/nowhere/gone", "gone"}};
  // The order gives the row numbers used in the table: 0 is the folder docs, 1 is a.txt, 2 is
  // b.txt and 3 is the missing deleted.txt.
  base.entries = {localEntry(tmp.path, "docs", true), localEntry(tmp.path, "a.txt", false),
                  localEntry(tmp.path, "b.txt", false), localEntry(tmp.path, "deleted.txt", false)};
  const std::string activity = "No recent shared-library activity yet.";
  // One case: the selected rows, the current entry and the chosen root go in; the five button
  // states come out, with the number of paths that Send File and Copy Path would act on.
  struct row {
    const char* name;
    std::vector<int> selected;
    std::string current;
    std::string root;
    localActionEnabling want;
    size_t sendPaths;
    size_t copyPaths;
  };
  // With {1, 2, 0} selected, the folder is left out of sending but not of copying, so 2 paths are
  // sent and 3 copied, and Browse and Open go off because they need a single target. A missing
  // file can still have its path copied. Without selected rows the current entry counts, and
  // without that the root. Rows 7 and -1 lie outside the four entries and are ignored.
  for (const auto& r : std::vector<row>{
           // browse, send, open, copy, info
           {"nothing chosen", {}, "", "", {false, false, false, false, true}, 0, 0},
           {"a root, no entry", {}, "", "r1", {true, false, true, true, true}, 0, 1},
           {"a root that is gone", {}, "", "r2", {true, false, false, true, true}, 0, 1},
           {"one existing file", {1}, "id-a.txt", "r1", {true, true, true, true, true}, 1, 1},
           {"one deleted file",
            {3},
            "id-deleted.txt",
            "r1",
            {true, false, false, true, true},
            0,
            1},
           {"a folder", {0}, "id-docs", "r1", {true, false, true, true, true}, 0, 1},
           {"two files and a folder",
            {1, 2, 0},
            "id-a.txt",
            "r1",
            {false, true, false, true, true},
            2,
            3},
           {"the current row alone", {}, "id-b.txt", "", {true, true, true, true, true}, 1, 1},
           {"rows outside the entries", {7, -1}, "", "", {false, false, false, false, true}, 0, 0},
       }) {
    localSelection s = base;
    s.selectedRows = r.selected;
    s.currentEntry = r.current;
    s.selectedRoot = r.root;
    // The buttons and the two path lists are computed separately from the same selection, so the
    // checks below also hold them to each other: in each case Send File is on exactly when there
    // is a path to send, and likewise for Copy Path.
    const auto on = localActionsEnabled(s, texts, activity);
    EXPECT_EQ(on.browse, r.want.browse) << r.name;
    EXPECT_EQ(on.sendFile, r.want.sendFile) << r.name;
    EXPECT_EQ(on.open, r.want.open) << r.name;
    EXPECT_EQ(on.copyPath, r.want.copyPath) << r.name;
    EXPECT_EQ(on.advancedInfo, r.want.advancedInfo) << r.name;
    EXPECT_EQ(localSendPaths(s).size(), r.sendPaths) << r.name;
    EXPECT_EQ(localCopyPaths(s).size(), r.copyPaths) << r.name;
  }
  // Advanced Info... over two entries and a root shows the root; the root that is gone has no
  // status, so no counts.
  localSelection two = base;
  // Two selected entries have no single one to describe, so the information falls back to the
  // root. r2 is chosen because it differs from the entries' own root r1, which shows that the text
  // comes from selectedRoot and not from the entries.
  two.selectedRows = {1, 2};
  two.selectedRoot = "r2";
  const auto info = localSelectionInfo(two, texts, activity);
  EXPECT_EQ(info.heading, "gone");
  EXPECT_EQ(info.text, "shared folder: gone\npath: /nowhere/gone\nroot id: r2\n\n" + activity);
}

// --- One real application ---

// The real library, except that adding a folder whose name ends in "refused" fails before
// anything is saved, adding one whose name ends in "unindexed" saves it and then fails as a
// failed index rebuild does, and folder listings fail while failListings is set; adds and
// listings are counted.
class RefusingLibrary final : public norvex::app::Library {
 public:
  // Keeps a reference and owns nothing, so the real library has to outlive this object.
  explicit RefusingLibrary(norvex::app::Library& real) : real_(real) {}
  // The test sets and reads these from its own thread while library calls may be running on
  // another, hence the atomics.
  std::atomic<bool> failListings = false;
  std::atomic<int> listings = 0;
  std::atomic<int> adds = 0;

  Result<norvex::shares::LibraryStatus> SharedLibraryStatus(const Context& ctx) override {
    return real_.SharedLibraryStatus(ctx);
  }
  Result<std::pair<Root, norvex::shares::ReindexReport>> AddSharedRoot(
      const Context& ctx, std::string_view path) override {
    // Counted before the refusal, so a refused folder counts as an attempt too: three dropped
    // folders with one refused give 3.
    ++adds;
    // Returns before the real library is reached, so neither the configuration nor the index
    // learns of the folder.
    if (path.ends_with("refused")) return norvex::Fail(norvex::NewError("folder refused"));
    // The real add runs first, so the folder is already saved when the error replaces its result.
    // If the real add itself fails, its own error is passed on unchanged.
    auto added = real_.AddSharedRoot(ctx, path);
    if (added && path.ends_with("unindexed")) {
      return norvex::Fail(norvex::NewError("index rebuild failed"));
    }
    return added;
  }
  Result<norvex::shares::ReindexReport> RemoveSharedRoot(const Context& ctx,
                                                         std::string_view id) override {
    return real_.RemoveSharedRoot(ctx, id);
  }
  Result<norvex::shares::ReindexReport> ReindexSharedLibrary(const Context& ctx) override {
    return real_.ReindexSharedLibrary(ctx);
  }
  Result<std::pair<std::vector<Entry>, bool>> SearchLocalSharedLibrary(const Context& ctx,
                                                                       std::string_view query,
                                                                       int limit) override {
    return real_.SearchLocalSharedLibrary(ctx, query, limit);
  }
  Result<std::pair<std::vector<Entry>, bool>> BrowseLocalSharedLibrary(const Context& ctx,
                                                                       std::string_view rootID,
                                                                       std::string_view folderPath,
                                                                       int limit) override {
    // Failed listings are counted as well, since the count comes before the failure. The reload
    // test relies on this number to prove that overlapping requests were merged.
    ++listings;
    if (failListings) return norvex::Fail(norvex::NewError("browse shared library: held"));
    return real_.BrowseLocalSharedLibrary(ctx, rootID, folderPath, limit);
  }
  Result<std::pair<std::vector<norvex::shares::SharedLibraryItem>, bool>> SearchRemoteSharedLibrary(
      const Context& ctx, std::string_view fingerprint, std::string_view query,
      int limit) override {
    return real_.SearchRemoteSharedLibrary(ctx, fingerprint, query, limit);
  }
  Result<std::pair<std::vector<norvex::shares::SharedLibraryItem>, bool>> BrowseRemoteSharedLibrary(
      const Context& ctx, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, int limit) override {
    return real_.BrowseRemoteSharedLibrary(ctx, fingerprint, rootID, folderPath, limit);
  }
  Result<std::vector<norvex::files::Transfer>> DownloadRemoteSharedFile(
      const Context& ctx, std::string_view fingerprint, std::string_view itemID,
      std::string_view destination) override {
    return real_.DownloadRemoteSharedFile(ctx, fingerprint, itemID, destination);
  }
  Result<std::vector<norvex::files::Transfer>> DownloadRemoteSharedFolder(
      const Context& ctx, std::string_view fingerprint, std::string_view rootID,
      std::string_view folderPath, std::string_view destination) override {
    return real_.DownloadRemoteSharedFolder(ctx, fingerprint, rootID, folderPath, destination);
  }
  Result<norvex::shares::TrustedSearchResult> SearchTrustedSharedLibrariesWithPreference(
      const Context& ctx, std::string_view query, int limit, std::string_view preference) override {
    return real_.SearchTrustedSharedLibrariesWithPreference(ctx, query, limit, preference);
  }
  Result<std::pair<std::vector<norvex::files::Transfer>, norvex::shares::TrustedSearchSource>>
  DownloadTrustedSharedHitWithPreference(const Context& ctx, std::string_view destination,
                                         std::string_view preference,
                                         const norvex::shares::TrustedSearchHit& hit) override {
    return real_.DownloadTrustedSharedHitWithPreference(ctx, destination, preference, hit);
  }
  Result<std::vector<norvex::files::Transfer>> DownloadTrustedSharedSource(
      const Context& ctx, std::string_view destination,
      const norvex::shares::TrustedSearchSource& source) override {
    return real_.DownloadTrustedSharedSource(ctx, destination, source);
  }
  Result<std::vector<norvex::app::SharedSourceTransferLink>> SharedSourceTransferLinks(
      const Context& ctx) override {
    return real_.SharedSourceTransferLinks(ctx);
  }
  Result<norvex::protocol::SharedLibraryResult> handleSharedLibraryQuery(
      const Context& ctx, const norvex::records::Contact& contact,
      const norvex::protocol::SharedLibraryQuery& query) override {
    return real_.handleSharedLibraryQuery(ctx, contact, query);
  }

 private:
  norvex::app::Library& real_;
};

class RefusingCore final : public bridge::AppCore {
 public:
  // The base class takes the application first and library_ is built after it, around the base's
  // library. The call is qualified with AppCore:: to name the real one; the override below would
  // hand back library_ itself before it is constructed.
  explicit RefusingCore(std::unique_ptr<norvex::app::Bootstrap> boot)
      : AppCore(std::move(boot)), library_(AppCore::LibraryModule()) {}
  // Overriding this puts the refusing library in the path of whoever asks the core for its
  // library, so the page under test needs no hook of its own.
  norvex::app::Library& LibraryModule() const override { return library_; }
  // The same object under its own type, so that tests can reach failListings and the counters.
  RefusingLibrary& library() const { return library_; }

 private:
  // Mutable because both accessors are const yet return a reference that can be changed. As a
  // member it is destroyed before the AppCore base whose library it refers to.
  mutable RefusingLibrary library_;
};

// One profile, offline, whose window opens the local page; roots are shared from the start.
struct LocalApp {
  norvex::app::testing::Profile profile;
  tasks::TaskRunner runner{50ms};
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;
  // Not owned: the backend holds the core, so this is good until the backend lets go of it. It
  // stays null if the profile fails to open.
  RefusingCore* core = nullptr;

  // The roots are written into the configuration before the application opens, so they are there
  // from its first start and not added through the window. With none given the page starts empty.
  explicit LocalApp(std::vector<std::string> roots = {})
      : profile("ann", [roots](norvex::config::Config& c) {
          norvex::app::testing::OfflineNetwork(c);
          c.Identity.DisplayName = "Tester";
          c.Files.SharedRoots = roots;
        }) {
    EXPECT_TRUE(mainwindow::windowtest::offInterface([&] {
      return profile.open(norvex::app::testing::loopbackOptions(), false);
    })) << profile.openError;
    // Leaves window and backend null after a failed start. A constructor cannot stop the test, so
    // each test asserts app.window first.
    if (!profile.app) return;
    // The index is built before the window exists, so the first status the page shows already has
    // the full counts, such as the 303 entries of the long folder.
    EXPECT_TRUE(mainwindow::windowtest::offInterface(
        [&] { return profile.app->LibraryModule().ReindexSharedLibrary(Context::Background()); }));
    bridge::BackendOptions o;
    o.runner = &runner;
    // The application moves from the profile into the core, and from here on it is reached through
    // the backend.
    auto made = std::make_unique<RefusingCore>(std::move(profile.app));
    // Taken before the move on the next line, after which made is empty.
    core = made.get();
    backend = std::make_shared<bridge::Backend>(std::move(made), false, o);
    mainwindow::MainWindowOptions wo;
    wo.runner = &runner;
    wo.exitLoop = [](int) {};
    auto s = mainwindow::windowtest::offInterface(
        [&] { return backend->LoadSettings(Context::Background()); });
    s.ShowGettingStarted = false;
    wo.settings = s;
    auto w = mainWindow::create(qApp, backend, wo);
    EXPECT_TRUE(w);
    if (w) window = std::move(*w);
  }
  ~LocalApp() {
    // The order matters. The window goes first because it uses the backend, then the core is
    // closed while the backend still holds it, then the backend is released. The runner is closed
    // last, since both were given its address. The check on backend covers a constructor that
    // returned early.
    window.reset();
    if (backend) mainwindow::windowtest::offInterface([&] { (void)backend->CloseCore(); });
    backend.reset();
    runner.Close();
  }
  std::shared_ptr<sharesWindow> open() {
    auto w = sharesWindow::create(window->newSharesHost(), 2, "");
    // The tests reload by hand.
    w->dialog()->findChild<QTimer*>()->stop();
    w->dialog()->resize(980, 620);
    w->dialog()->show();
    return w;
  }
  // Waits up to 30 seconds for the window and the runner to have nothing left to do. Tests call it
  // before checking that something did not happen, such as a second notice.
  bool idle() { return mainwindow::windowtest::waitIdle(*window, runner, 30s); }
  // Reads the roots from the core's configuration and not from the page, so a test can tell what
  // was stored from what is merely shown.
  std::vector<std::string> configuredRoots() {
    return mainwindow::windowtest::offInterface(
        [&] { return backend->core()->Config()->Files.SharedRoots; });
  }
};

QString stateOf(localPage* p) { return p->ui().stateText->text(); }

// Accepts every modal dialog but the window that opens over it (the removal's confirmation,
// the notices) and records its details text.
struct ModalAccepter {
  // A member, so the polling ends with the object. Tests that need answers for a while put the
  // accepter in a block of its own, since two alive at once would both click.
  QTimer timer;
  // Filled in step with details: the same index in both lists belongs to the same dialog.
  std::vector<QString> titles;
  std::vector<QString> details;
  explicit ModalAccepter(const sharesWindow& window) {
    timer.setInterval(20);
    // Polling by timer works even while a modal dialog runs its own event loop inside a click the
    // test has made, when the test's next line cannot run. The QPointer turns null if the window
    // is destroyed first, so no stale address is compared.
    QObject::connect(&timer, &QTimer::timeout, [this, under = QPointer<QDialog>(window.dialog())] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // The shares window may itself be the active modal widget, and accepting it would close the
      // page under test.
      if (d == nullptr || d == under) return;
      titles.push_back(d->windowTitle());
      auto* text = d->findChild<QLabel*>(QStringLiteral("dialogInfoText"));
      // Recorded before the dialog is answered, because the click may close it. A dialog without
      // the details label adds an empty string, which keeps the two lists equally long.
      details.push_back(text != nullptr ? text->text() : QString());
      // The primary button is preferred, so a confirmation is answered the way a user would do it.
      // A dialog without one is accepted directly.
      if (auto* confirm = d->findChild<QPushButton*>(QStringLiteral("primaryButton"))) {
        confirm->click();
      } else {
        d->accept();
      }
    });
    timer.start();
  }
};

TEST(LocalPageRealCore, ThreeFoldersOneRefusedAddTwoAndAFilesOnlyDragIsRefused) {
  LocalTempDir tmp;
  // The folder names choose the outcome: RefusingLibrary fails the one ending in "refused" and
  // passes the other two on.
  for (const char* d : {"alpha", "beta-refused", "gamma"}) fs::create_directories(tmp.path / d);
  std::ofstream(tmp.path / "alpha" / "one.txt") << "1";
  std::ofstream(tmp.path / "loose.txt") << "not a folder";
  LocalApp app;
  ASSERT_TRUE(app.window);
  auto w = app.open();
  localPage* page = w->local();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(w->dialog()->windowTitle(), QStringLiteral("Shared Folders"));
  // The page fills in after an answer arrives, so its text is awaited and not read at once.
  // Streaming the last text seen makes a timeout readable.
  ASSERT_TRUE(pumpUntil(
      [&] { return stateOf(page) == QStringLiteral("No shared folders configured yet."); }, 30s))
      << stateOf(page).toStdString();
  EXPECT_EQ(page->ui().roots->currentRow(), -1);

  // A drag of a file alone is not taken by either drop target; a drop of it calls nothing.
  for (QWidget* target : {page->ui().rootsColumn.data(), page->ui().localColumn.data()}) {
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString((tmp.path / "loose.txt").string()))});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the event before it returns, so the accept flag can be read straight
    // after it.
    QApplication::sendEvent(target, &enter);
    EXPECT_FALSE(enter.isAccepted());
  }
  {
    ModalAccepter answer(*w);
    page->addDroppedShareRoots({QString::fromStdString((tmp.path / "loose.txt").string())});
    ASSERT_TRUE(pumpUntil([&] { return !answer.details.empty(); }, 10s));
    EXPECT_EQ(answer.details.front(), QStringLiteral("Drop a folder to add it as a shared root."));
  }
  // The file was turned down by the page itself: not even a refused call reached the library.
  EXPECT_EQ(app.core->library().adds, 0);

  // Three folders, the second refused: two added, the last one current, one notice.
  ModalAccepter answer(*w);
  QStringList dropped;
  for (const char* d : {"alpha", "beta-refused", "gamma"}) {
    dropped << QString::fromStdString((tmp.path / d).string());
  }
  page->addDroppedShareRoots(dropped);
  const QString report = QStringLiteral("Added 2 shared folders  \u00b7  1 failed");
  // The notice, the new list of roots and the idle window are awaited in turn. The number of
  // notices is compared after that, so a second notice arriving late would still be seen.
  ASSERT_TRUE(pumpUntil([&] { return !answer.details.empty(); }, 30s));
  EXPECT_EQ(answer.details.front(), report);
  EXPECT_EQ(answer.titles.front(), QStringLiteral("Shared Library"));
  ASSERT_TRUE(pumpUntil([&] { return page->sharedRoots().size() == 2; }, 30s));
  ASSERT_TRUE(app.idle());
  EXPECT_EQ(answer.details.size(), 1u);
  EXPECT_EQ(stateOf(page), report);
  const fs::path gamma = tmp.path / "gamma";
  // Row 0 is alpha and row 1 is gamma. The refused folder takes no row, and the last one added
  // becomes current.
  ASSERT_EQ(page->ui().roots->currentRow(), 1);
  EXPECT_EQ(page->sharedRoots()[1].Path, gamma.string());
  EXPECT_EQ(page->selectedRoot(), page->sharedRoots()[1].RootID);
  // The folder count includes the root itself, so alpha with its single file reads 1 file and 1
  // folder. The 1 B is the one character in one.txt.
  EXPECT_EQ(page->ui().roots->item(0)->text(),
            QStringLiteral("alpha  \u00b7  1 files  \u00b7  1 folders  \u00b7  1 B"));
  EXPECT_EQ(app.configuredRoots(),
            (std::vector<std::string>{(tmp.path / "alpha").string(), gamma.string()}));
  // Three attempts and two stored roots: the refusal in the middle did not stop the third folder
  // from being tried.
  EXPECT_EQ(app.core->library().adds, 3);

  // A folder saved whose index could not be rebuilt is added, and the error follows the notice.
  const fs::path unindexed = tmp.path / "delta-unindexed";
  fs::create_directories(unindexed);
  // Emptied so that the wait below counts the notices of this drop alone.
  answer.details.clear();
  page->addDroppedShareRoots({QString::fromStdString(unindexed.string())});
  ASSERT_TRUE(pumpUntil([&] { return answer.details.size() == 2; }, 30s));
  EXPECT_EQ(answer.details[0],
            QString::fromStdString("Shared folder added: " + unindexed.string()));
  EXPECT_EQ(answer.details[1], QStringLiteral("index rebuild failed"));
  // The root appears although the add returned an error, because the real library had saved it
  // before the error was put in its place.
  ASSERT_TRUE(pumpUntil([&] { return page->sharedRoots().size() == 3; }, 30s));
  ASSERT_TRUE(app.idle());
  EXPECT_EQ(page->sharedRoots()[page->ui().roots->currentRow()].Path, unindexed.string());
  w->close();
}

// A shared folder of 299 files and docs/2024/plan.txt: 303 entries with the root.
struct LongFolder {
  LocalTempDir tmp;
  fs::path root;
  LongFolder() {
    root = tmp.path / "shared";
    fs::create_directories(root / "docs" / "2024");
    std::ofstream(root / "docs" / "2024" / "plan.txt") << "plan";
    // File i holds i bytes, so file-1000 is empty and file-1298 has 298. The totals checked later
    // follow from this, and the four-digit numbers keep the names in numeric order.
    for (int i = 0; i < 299; ++i) {
      std::ofstream(root / ("file-" + std::to_string(1000 + i) + ".txt")) << std::string(i, 'x');
    }
  }
};

TEST(LocalPageRealCore, ALongFolderIsCutAtTheLimitAndAReloadKeepsTheSelectionOnce) {
  // Declared before the application, so the shared folder is still on disk while the application
  // shuts down.
  LongFolder f;
  LocalApp app({f.root.string()});
  ASSERT_TRUE(app.window);
  auto w = app.open();
  localPage* page = w->local();
  ASSERT_TRUE(pumpUntil([&] { return page->sharedRoots().size() == 1; }, 30s));
  // The files are the 299 numbered ones and plan.txt; the folders are the root, docs and
  // docs/2024. A prefix is compared because more text may follow the counts.
  EXPECT_TRUE(stateOf(page).startsWith(
      QStringLiteral("Indexed 303 entries  \u00b7  300 files  \u00b7  3 folders")))
      << stateOf(page).toStdString();
  const std::string rootID = page->selectedRoot();
  // Nothing in the test has chosen a root: the page selected the one it has.
  ASSERT_FALSE(rootID.empty());
  page->ui().browse->click();
  ASSERT_TRUE(pumpUntil([&] { return page->viewMode() == localSharesViewBrowse; }, 30s));
  ASSERT_TRUE(app.idle());
  // The root holds docs and 299 files, 300 entries in all, so the listing stops at 256 and the
  // text says so.
  EXPECT_EQ(stateOf(page), QStringLiteral("256 items  \u00b7  truncated"));
  QListWidget* list = page->ui().results;
  ASSERT_EQ(list->count(), 256);
  // rfind with position 0 is a test for a prefix. The folder docs takes row 0, which puts
  // file-1000 in row 1 and, in general, file 1000 + n - 1 in row n.
  EXPECT_EQ(list->item(0)->text().toStdString().rfind("Folder  \u00b7  docs", 0), 0u);

  // The current row and two more selected survive a reload; a second request while the first
  // runs lists nothing more.
  list->setCurrentRow(30);
  list->item(35)->setSelected(true);
  list->item(36)->setSelected(true);
  const std::string current = page->currentEntry();
  // Read once the window is idle, so the browse above is already included and the difference later
  // belongs to the reloads.
  const int before = app.core->library().listings;
  // F5 reloads the page with its loading text; the stopped timer would every 4 s, quietly.
  EXPECT_EQ(w->dialog()->findChild<QTimer*>()->interval(), 4000);
  for (auto* shortcut : w->dialog()->findChildren<QShortcut*>()) {
    // The signal is emitted directly, so the test does not depend on which widget has the keyboard
    // focus offscreen.
    if (shortcut->key() == QKeySequence(Qt::Key_F5)) emit shortcut->activated();
  }
  // The slot runs inside the emit, and no events are handled before these two checks, so the
  // loading state is seen before the answer can end it.
  EXPECT_TRUE(page->loading());
  EXPECT_EQ(stateOf(page), QStringLiteral("Loading..."));
  // Both the quiet and the visible kind of reload are tried while the first is running, and
  // neither may start a listing of its own.
  page->reloadLocalShares(false);
  page->reloadLocalShares(true);
  ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }, 30s));
  ASSERT_TRUE(app.idle());
  // Exactly one more listing for three requests.
  EXPECT_EQ(app.core->library().listings, before + 1);
  EXPECT_EQ(page->currentEntry(), current);
  EXPECT_EQ(list->currentRow(), 30);
  std::vector<int> rows;
  for (auto* item : list->selectedItems()) rows.push_back(list->row(item));
  // selectedItems promises no order, so the rows are sorted before they are compared.
  std::ranges::sort(rows);
  EXPECT_EQ(rows, (std::vector<int>{30, 35, 36}));
  // Row n holds a file of n - 1 bytes, so rows 30, 35 and 36 add up to 29 + 34 + 35 = 98 bytes.
  EXPECT_EQ(page->ui().details->text(),
            QStringLiteral("3 items selected\n3 files  \u00b7  0 folders\ntotal size: 98 B"));
  EXPECT_EQ(page->selectedRoot(), rootID);

  // The menus: a right click on a selected row keeps the selection; one on another row chooses
  // it alone. A folder offers Browse, a file Send File.
  const auto entries = [](QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out.join(QLatin1Char('|'));
  };
  {
    // The builder takes a point in the list's viewport, which is what visualItemRect gives, and
    // returns the menu without showing it. The test can read its actions without a popup waiting
    // for a choice.
    auto menu = page->buildLocalEntryMenu(list->visualItemRect(list->item(35)).center());
    ASSERT_TRUE(menu);
    EXPECT_EQ(entries(menu.get()),
              QStringLiteral("Select All|-|Send File|Open|Show in Folder|Copy Path"));
    // The clicked row becomes current while the other selected rows stay, so Copy Path still
    // covers all three.
    EXPECT_EQ(list->currentRow(), 35);
    EXPECT_EQ(list->selectedItems().size(), 3);
    EXPECT_EQ(localCopyPaths(page->selection()).size(), 3u);
  }
  {
    auto menu = page->buildLocalEntryMenu(list->visualItemRect(list->item(0)).center());
    ASSERT_TRUE(menu);
    EXPECT_EQ(entries(menu.get()),
              QStringLiteral("Select All|-|Browse|Open|Show in Folder|Copy Path"));
    // Row 0 was not selected, so the three earlier rows are dropped and the menu acts on docs
    // alone.
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(list->selectedItems().size(), 1);
  }
  {
    QListWidget* roots = page->ui().roots;
    auto menu = page->buildRootMenu(roots->visualItemRect(roots->item(0)).center());
    ASSERT_TRUE(menu);
    EXPECT_EQ(entries(menu.get()),
              QStringLiteral("Browse|Open|Show in Folder|Copy Path|Remove Folder"));
    // With a single root, a point near the bottom of the viewport lies below its row, and no menu
    // is built there.
    EXPECT_FALSE(page->buildRootMenu(QPoint(5, roots->viewport()->height() - 2)));
  }

  // A failing listing: the timer's reload says nothing, F5's shows the error; both keep the
  // rows.
  app.core->library().failListings = true;
  {
    ModalAccepter answer(*w);
    page->reloadLocalShares(false);
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }, 30s));
    // The page is idle before the notices are checked, so a dialog that opened late would not be
    // missed.
    ASSERT_TRUE(app.idle());
    EXPECT_TRUE(answer.details.empty());
    page->reloadLocalShares(true);
    ASSERT_TRUE(pumpUntil([&] { return answer.details.size() == 1; }, 30s));
    EXPECT_EQ(answer.details.front(), QStringLiteral("browse shared library: held"));
    // The end of loading is awaited before failures are switched off below, and it also shows that
    // a failed reload does not leave the page stuck in its loading state.
    ASSERT_TRUE(pumpUntil([&] { return !page->loading(); }, 30s));
  }
  // Both failed reloads left the earlier 256 rows in place.
  EXPECT_EQ(list->count(), 256);
  app.core->library().failListings = false;
  w->close();
}

TEST(LocalPageRealCore, RemovingTheRootResetsTheLocalHistory) {
  LongFolder f;
  LocalApp app({f.root.string()});
  ASSERT_TRUE(app.window);
  auto w = app.open();
  localPage* page = w->local();
  ASSERT_TRUE(pumpUntil([&] { return page->sharedRoots().size() == 1; }, 30s));
  const std::string rootID = page->selectedRoot();
  // An empty path means the root folder itself.
  page->browseLocalFolder(rootID, "");
  ASSERT_TRUE(pumpUntil([&] { return page->viewMode() == localSharesViewBrowse; }, 30s));
  // Backslashes and a separator at either end are accepted, and the location is kept in the form
  // "docs/2024".
  page->browseLocalFolder(rootID, "\\docs\\2024\\");
  ASSERT_TRUE(pumpUntil([&] { return page->locationPath() == "docs/2024"; }, 30s));
  ASSERT_TRUE(app.idle());
  // Two browses leave one step back: the first started from no folder at all, so there was nothing
  // to return to, and the second recorded the root.
  EXPECT_EQ(page->backStack().size(), 1u);
  // Each link carries its depth in the path: 0 is the root, shown by its label, 1 is docs and 2 is
  // docs/2024.
  EXPECT_EQ(page->ui().pathLabel->text(),
            QStringLiteral("Current Folder: <a href=\"0\">shared</a> / <a href=\"1\">docs</a> / "
                           "<a href=\"2\">2024</a>"));
  EXPECT_TRUE(page->ui().up->isEnabled());
  EXPECT_EQ(page->ui().results->count(), 1);

  // A path that climbs out of its root is refused: the rows and the location stay, and so does
  // the loading text. A root no longer configured lists nothing.
  {
    ModalAccepter answer(*w);
    page->browseLocalFolder(rootID, "../outside");
    ASSERT_TRUE(pumpUntil([&] { return !answer.details.empty(); }, 30s));
    EXPECT_EQ(answer.details.front(),
              QStringLiteral("shared relative path must stay within the configured root"));
    // The text is compared after the window is idle, so it is the state the page settles in and
    // not one passing by.
    ASSERT_TRUE(app.idle());
    EXPECT_EQ(stateOf(page), QStringLiteral("Loading..."));
    EXPECT_EQ(page->ui().results->count(), 1);
    EXPECT_EQ(page->locationPath(), "docs/2024");
  }
  page->browseLocalFolder("0123456789abcdef", "");
  // Unlike the refused path, an unknown root does move the location, and that is what the wait
  // looks for.
  ASSERT_TRUE(pumpUntil([&] { return page->locationRootID() == "0123456789abcdef"; }, 30s));
  EXPECT_EQ(stateOf(page), QStringLiteral("0 items"));
  EXPECT_EQ(page->ui().results->count(), 0);
  page->ui().back->click();
  ASSERT_TRUE(pumpUntil([&] { return page->locationPath() == "docs/2024"; }, 30s));
  ASSERT_TRUE(app.idle());
  // The step to the unknown root had made two entries, the root and docs/2024. Going back took one
  // of them and put the unknown root on the forward side. The refused path left no entry, or there
  // would be one more here.
  EXPECT_EQ(page->backStack().size(), 1u);
  EXPECT_EQ(page->forwardStack().size(), 1u);

  ModalAccepter answer(*w);
  // The removal asks for confirmation first. The accepter declared above presses its primary
  // button from the timer, and without it the root would stay.
  page->ui().removeRoot->click();
  ASSERT_TRUE(pumpUntil([&] { return page->sharedRoots().empty(); }, 30s));
  ASSERT_TRUE(app.idle());
  ASSERT_FALSE(answer.titles.empty());
  // The first recorded dialog is the confirmation, so the user was asked before anything was
  // removed.
  EXPECT_EQ(answer.titles.front(), QStringLiteral("Remove Folder"));
  EXPECT_EQ(stateOf(page), QStringLiteral("Shared folder removed."));
  // Both sides held a step before the removal, as checked above, so these two prove a reset and
  // not merely an empty start.
  EXPECT_TRUE(page->backStack().empty());
  EXPECT_TRUE(page->forwardStack().empty());
  EXPECT_TRUE(page->localEntries().empty());
  EXPECT_TRUE(page->locationRootID().empty());
  EXPECT_TRUE(page->locationPath().empty());
  EXPECT_TRUE(page->selectedRoot().empty());
  // The page is back in the view it had before any folder was browsed, with no rows and the drop
  // hint in place of the path.
  EXPECT_EQ(page->viewMode(), localSharesViewNone);
  EXPECT_EQ(page->ui().results->count(), 0);
  EXPECT_EQ(page->ui().pathLabel->text(),
            QStringLiteral("Drag a folder here to add it as a shared root."));
  EXPECT_FALSE(page->ui().back->isEnabled());
  EXPECT_FALSE(page->ui().forward->isEnabled());
  EXPECT_FALSE(page->ui().up->isEnabled());
  // The folder is gone from the stored configuration as well, not just from the page.
  EXPECT_TRUE(app.configuredRoots().empty());
  w->close();
}

}  // namespace
}  // namespace dovavarod::shares
