// The local page, shown offscreen: what a reload of a folder of 256 entries does on the
// interface thread once its answer is in (the roots drawn again, the entries sorted and drawn
// with the current row and two selected rows kept, the details and preview of the current one).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::shares {
namespace {

namespace fs = std::filesystem;
using norvex::Context;

// The number of files written, of entries built and of rows expected at the end; the status counts
// one entry more, for the root folder itself.
constexpr int kLocalRows = 256;

// Runs the event loop in slices of up to 5 ms until done() holds, and gives up with false after 30
// seconds. The condition is tested before the clock, so one that already holds returns true
// without handling an event.
bool pumpLocalUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

void BM_LocalReloadOf256EntriesOnTheInterfaceThread(benchmark::State& state) {
  theme::benchmarkApplication();
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/dovavarod-local-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  norvex::shares::LibraryStatus status;
  norvex::shares::RootStatus rs;
  rs.Root = {"r1", root.string(), root.filename().string()};
  rs.Entries = kLocalRows + 1;
  rs.Files = kLocalRows;
  rs.Directories = 1;
  status.Roots = {rs};
  status.Entries = rs.Entries;
  status.Files = rs.Files;
  status.Directories = rs.Directories;
  status.Fresh = true;
  std::vector<norvex::shares::Entry> entries;
  for (int i = 0; i < kLocalRows; ++i) {
    norvex::shares::Entry e;
    // Counting from 1000 keeps each number four digits long (file-1000 to file-1255), so order by
    // name is also order by number.
    e.Name = "file-" + std::to_string(1000 + i) + ".txt";
    std::ofstream(root / e.Name) << std::string(i + 1, 'x');
    e.ItemID = "id-" + e.Name;
    e.RootID = "r1";
    e.RootPath = root.string();
    e.RootLabel = rs.Root.Label;
    e.RelativePath = e.Name;
    e.SizeBytes = i + 1;
    e.ModifiedAt = norvex::Time::FromUnix(1770000000 + i);
    entries.push_back(e);
  }
  {
    // This inner scope ends before remove_all below, so the window, the backend and the runner are
    // gone when their folder is deleted.
    tasks::TaskRunner runner;
    norvex::config::Config cfg;
    cfg.Discovery.DhtEnabled = false;
    auto backend = std::make_shared<bridge::Backend>(
        std::make_unique<bridge::testing::FakeCore>(cfg, bridge::testing::FakeScript{}), false);
    mainwindow::MainWindowOptions options;
    options.runner = &runner;
    options.refreshInterval = std::chrono::hours(1);
    options.exitLoop = [](int) {};
    auto s = backend->LoadSettings(Context::Background());
    s.ShowGettingStarted = false;
    options.settings = s;
    std::unique_ptr<mainwindow::mainWindow> window;
    if (auto made = mainwindow::mainWindow::create(qApp, backend, options)) {
      window = std::move(*made);
    }
    if (!window) {
      state.SkipWithError("no main window");
    } else {
      auto w = sharesWindow::create(window->newSharesHost(), 2, "");
      // The window's own timer would start reloads between the measured ones.
      w->dialog()->findChild<QTimer*>()->stop();
      w->dialog()->resize(980, 620);
      w->dialog()->show();
      pumpLocalUntil([&] { return !window->refreshRunning(); });
      localPage* page = w->local();
      page->renderSharedRoots("r1", "", status);
      page->renderLocalEntries(entries, rs.Root.Label, "256 items", false);
      QListWidget* list = page->ui().results;
      // Row 30 is made current first: in an extended-selection list that replaces the selection,
      // so doing it last would drop rows 35 and 36.
      list->setCurrentRow(30);
      list->item(35)->setSelected(true);
      list->item(36)->setSelected(true);
      for (auto _ : state) {
        page->renderSharedRoots("r1", "", status);
        page->renderLocalEntries(entries, rs.Root.Label, "256 items", true);
      }
      // Checked once, after the timed loop, so the check costs the measurement nothing. The three
      // are rows 30, 35 and 36.
      if (list->count() != kLocalRows || list->selectedItems().size() != 3) {
        state.SkipWithError("the rows or the selection were lost");
      }
      w->close();
    }
    // The window was given the runner's address, so it goes before the runner is closed.
    window.reset();
    runner.Close();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_LocalReloadOf256EntriesOnTheInterfaceThread)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::shares
