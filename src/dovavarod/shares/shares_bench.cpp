// The shared-library window, shown offscreen: 256 results applied (sorted, grouped and drawn);
// a history load's interface-thread part over 256 rows, every label changing; a history load's
// linking of 256 results to 256 transfers through 1,024 links; a batch download's decisions over
// 256 results up to its prompt; and over two real cores on loopback, a click that opens a shared
// folder of 256 files until its rows are drawn (the sharing peer answers a browse with 64 entries
// at most, marked truncated).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/bridge/fake_core_test_util.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/theme/offscreen_app_test_util.h"
#include "norvex/app/testing/profile.h"

namespace dovavarod::shares {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvex::Context;

constexpr int kRows = 256;
const std::string kBob(64, 'b');

// Runs the event loop until done holds or the limit passes.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

std::vector<viewmodels::remoteSharedResult> results(const std::string& prefix) {
  std::vector<viewmodels::remoteSharedResult> out(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto& r = out[static_cast<size_t>(i)];
    r.Fingerprint = kBob;
    r.PeerLabel = "Bob";
    r.Item.RootID = "root";
    r.Item.RootLabel = "Shared";
    r.Item.ItemID = prefix + std::to_string(i);
    r.Item.Name = prefix + std::to_string(1000 - i) + ".txt";
    r.Item.RelativePath = "docs/" + r.Item.Name;
    r.Item.Size = 1000 + i;
    r.Item.IsDir = i % 16 == 0;
  }
  return out;
}

// The link a download of result records for transfer t.
norvex::app::SharedSourceTransferLink linkOf(const norvex::files::Transfer& t,
                                             const viewmodels::remoteSharedResult& result) {
  norvex::app::SharedSourceTransferLink l;
  l.TransferID = t.TransferID;
  l.Fingerprint = result.Fingerprint;
  l.ItemID = result.Item.ItemID;
  l.RootID = result.Item.RootID;
  l.RelativePath = result.Item.RelativePath;
  l.ItemName = result.Item.Name;
  l.IsDir = result.Item.IsDir;
  return l;
}

// The window for Bob, over a main window over the fake core with Bob trusted and remote browsing
// ready; the transfer timer is stopped, so that nothing but the timed calls runs.
struct fakeWindow {
  tasks::TaskRunner runner;
  std::shared_ptr<bridge::Backend> backend;
  bridge::testing::FakeCore* fake = nullptr;
  std::unique_ptr<mainwindow::mainWindow> window;
  std::shared_ptr<sharesWindow> shares;

  fakeWindow() {
    theme::benchmarkApplication();
    norvex::config::Config cfg;
    cfg.Discovery.DhtEnabled = false;
    auto core = std::make_unique<bridge::testing::FakeCore>(cfg, bridge::testing::FakeScript{});
    norvex::records::Contact bob;
    bob.Fingerprint = kBob;
    bob.Nickname = "Bob";
    bob.Verified = true;
    core->Messaging().AddContact(bob);
    fake = core.get();
    backend = std::make_shared<bridge::Backend>(std::move(core), false);
    backend->setRuntimeBrowseStatus("Ready for remote browse.", true);
    auto s = backend->LoadSettings(Context::Background());
    s.ShowGettingStarted = false;
    mainwindow::MainWindowOptions options;
    options.runner = &runner;
    options.refreshInterval = std::chrono::hours(1);
    options.exitLoop = [](int) {};
    options.settings = s;
    if (auto made = mainwindow::mainWindow::create(qApp, backend, options)) {
      window = std::move(*made);
    }
    if (!window) return;
    window->refreshAll();
    pumpUntil([&] { return window->currentSnapshot().Contacts.size() == 1; });
    shares = sharesWindow::create(window->newSharesHost(), 1, kBob);
    shares->dialog()->findChild<QTimer*>()->stop();
    shares->dialog()->resize(980, 620);
    shares->dialog()->show();
    pumpUntil([&] { return !shares->remoteLoading() && !shares->transfersLoading(); });
  }
  ~fakeWindow() {
    if (shares) shares->close();
    shares.reset();
    window.reset();
    runner.Close();
  }
};

void BM_ApplyRemoteResults(benchmark::State& state) {
  fakeWindow f;
  if (!f.shares) {
    state.SkipWithError("no window");
    return;
  }
  const auto a = results("a-");
  const auto b = results("b-");
  bool flip = false;
  for (auto _ : state) {
    f.shares->applyRemoteResults(flip ? a : b, "docs", "256 items", false, false);
    flip = !flip;
  }
  if (f.shares->ui().results->count() != kRows) state.SkipWithError("rows missing");
}
BENCHMARK(BM_ApplyRemoteResults)->Unit(benchmark::kMillisecond);

// The link step of a history load, off the interface thread: 256 results, the 256 transfers a
// load reads and 1,024 links (four per transfer, three of them naming other items).
void BM_IndexResultTransfers(benchmark::State& state) {
  const auto shown = results("a-");
  std::vector<norvex::files::Transfer> transfers(kRows);
  std::vector<norvex::app::SharedSourceTransferLink> links;
  for (int i = 0; i < kRows; ++i) {
    auto& t = transfers[static_cast<size_t>(i)];
    t.TransferID = "transfer-" + std::to_string(i);
    t.ConversationID = kBob;
    t.Direction = "inbound";
    t.Status = "downloaded";
    t.UpdatedAt = norvex::Time::FromUnix(1000 + i, 0);
    for (int k = 0; k < 4; ++k) {
      norvex::app::SharedSourceTransferLink l;
      l.TransferID = t.TransferID;
      l.Fingerprint = kBob;
      l.ItemID =
          k == 0 ? shown[static_cast<size_t>(i)].Item.ItemID : "elsewhere-" + std::to_string(k);
      links.push_back(std::move(l));
    }
  }
  size_t linked = 0;
  for (auto _ : state) {
    auto index = viewmodels::indexResultTransfers(shown, transfers, links);
    linked = index.size();
    benchmark::DoNotOptimize(index);
  }
  state.counters["linked"] = static_cast<double>(linked);
}
BENCHMARK(BM_IndexResultTransfers)->Unit(benchmark::kMillisecond);

// The main window's host, except that the destination prompt of a batch is cancelled at once.
class cancellingHost : public SharesHost {
 public:
  explicit cancellingHost(std::shared_ptr<SharesHost> inner) : inner_(std::move(inner)) {}
  QWidget* parentWindow() override { return inner_->parentWindow(); }
  const dialogs::DialogHost& dialogHost() override { return inner_->dialogHost(); }
  const bridge::Snapshot& snapshot() override { return inner_->snapshot(); }
  std::vector<norvex::records::Contact> contacts() override { return inner_->contacts(); }
  const settings::GUISettings& settings() override { return inner_->settings(); }
  void saveSettings(std::function<void(settings::GUISettings&)> change) override {
    inner_->saveSettings(std::move(change));
  }
  std::shared_ptr<bridge::Backend> backend() override { return inner_->backend(); }
  void runAsync(AsyncWork work) override { inner_->runAsync(std::move(work)); }
  void runAsyncWithCompletion(AsyncWork work, AsyncCompletion done) override {
    inner_->runAsyncWithCompletion(std::move(work), std::move(done));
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
  std::pair<std::string, bool> promptTransferDestination(const norvex::files::Transfer&) override {
    return {"", false};
  }
  std::pair<std::string, bool> promptSharedLibraryDestination(const std::string&, bool) override {
    return {"", false};
  }
  std::pair<std::string, bool> promptDownloadDirectorySelection(const QString&) override {
    ++prompts;
    return {"", false};
  }
  void copyTextToClipboardNotice(const QString&, const QString&, const QString&) override {}
  void promptAndSendExistingLocalPaths(const std::vector<std::string>&) override {}
  norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const Context& ctx, norvex::app::Files& files, const norvex::files::Transfer& t,
      const settings::GUISettings& folders) override {
    return inner_->acceptTransferToQuickDestination(ctx, files, t, folders);
  }
  std::pair<std::string, bool> promptShareRootDirectorySelection(const QString&) override {
    return {"", false};
  }
  void rememberShareRootDirectory(const std::string&) override {}
  void rememberDownloadDirectory(const std::string&) override {}
  int prompts = 0;

 private:
  std::shared_ptr<SharesHost> inner_;
};

// The main window's host, except that while hold is set the interface thread's part of a task is
// kept in held instead of being run, so that a benchmark can time it alone.
class holdingHost : public cancellingHost {
 public:
  using cancellingHost::cancellingHost;
  void runAsyncWithCompletion(AsyncWork work, AsyncCompletion done) override {
    if (!hold) {
      cancellingHost::runAsyncWithCompletion(std::move(work), std::move(done));
      return;
    }
    auto slot = std::make_shared<UIAction>();
    cancellingHost::runAsyncWithCompletion(
        [work = std::move(work), slot](const norvex::Context& ctx) mutable
        -> std::pair<UIAction, std::optional<norvex::Error>> {
          auto [action, err] = work(ctx);
          *slot = std::move(action);
          return {nullptr, std::move(err)};
        },
        [this, slot, done = std::move(done)](const std::optional<norvex::Error>& err) {
          held = std::move(*slot);
          if (done) done(err);
        });
  }
  bool hold = false;
  UIAction held;
};

// The interface thread's part of a history load over 256 shown results: the index replaced, the
// transfer list drawn and every row relabelled, each load linking all of them to a downloaded
// transfer or none of them (the labels change every time). The load's reads run untimed.
void BM_RelabelRemoteResultRows(benchmark::State& state) {
  fakeWindow f;
  if (!f.shares) {
    state.SkipWithError("no window");
    return;
  }
  auto host = std::make_shared<holdingHost>(f.window->newSharesHost());
  auto w = sharesWindow::create(host, 1, kBob);
  w->dialog()->findChild<QTimer*>()->stop();
  w->dialog()->resize(980, 620);
  w->dialog()->show();
  pumpUntil([&] { return !w->remoteLoading() && !w->transfersLoading(); });
  const auto shown = results("a-");
  w->applyRemoteResults(shown, "docs", "256 items", false, false);
  // Every result downloaded once, so that each row's label changes between the two loads.
  std::vector<norvex::app::SharedSourceTransferLink> links;
  for (int i = 0; i < kRows; ++i) {
    norvex::files::Transfer t;
    t.TransferID = "transfer-" + std::to_string(i);
    t.ConversationID = kBob;
    t.Direction = "inbound";
    t.Status = "completed";
    t.FileSize = 1000 + i;
    t.BytesTransferred = t.FileSize;
    f.fake->Files().AddTransfer(t);
    links.push_back(linkOf(t, shown[static_cast<size_t>(i)]));
  }
  bool flip = true;  // the first load links them all
  size_t linked = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.fake->Library().SetTransferLinks(flip ? links
                                            : std::vector<norvex::app::SharedSourceTransferLink>{});
    flip = !flip;
    pumpUntil([&] { return !w->transfersLoading(); });  // a load the results started
    host->hold = true;
    w->reloadTransferHistory(false);
    pumpUntil([&] { return !w->transfersLoading(); });
    host->hold = false;
    UIAction apply = std::move(host->held);
    host->held = nullptr;
    state.ResumeTiming();
    if (apply) apply();
    linked = std::max(linked, w->transferIndex().size());
  }
  if (linked != static_cast<size_t>(kRows)) state.SkipWithError("results not linked");
  w->close();
}
BENCHMARK(BM_RelabelRemoteResultRows)->Unit(benchmark::kMillisecond);

// The interface thread's part of a batch over 256 results, a third of them recoverable, a third
// shown before and a third new, up to its one prompt (cancelled here).
void BM_DownloadSelectedResults(benchmark::State& state) {
  fakeWindow f;
  if (!f.shares) {
    state.SkipWithError("no window");
    return;
  }
  auto host = std::make_shared<cancellingHost>(f.window->newSharesHost());
  auto w = sharesWindow::create(host, 1, kBob);
  w->dialog()->findChild<QTimer*>()->stop();
  pumpUntil([&] { return !w->remoteLoading() && !w->transfersLoading(); });
  const auto shown = results("a-");
  w->applyRemoteResults(shown, "docs", "256 items", false, false);
  // A third failed and a third still downloading, linked as a history load links them.
  std::vector<norvex::app::SharedSourceTransferLink> links;
  for (int i = 0; i < kRows; ++i) {
    if (i % 3 == 2) continue;
    norvex::files::Transfer t;
    t.TransferID = "transfer-" + std::to_string(i);
    t.ConversationID = kBob;
    t.Direction = "inbound";
    t.Status = i % 3 == 0 ? "download_failed" : "downloading";
    f.fake->Files().AddTransfer(t);
    links.push_back(linkOf(t, shown[static_cast<size_t>(i)]));
  }
  f.fake->Library().SetTransferLinks(links);
  pumpUntil([&] { return !w->transfersLoading(); });  // a load the results started
  w->reloadTransferHistory(false);
  pumpUntil([&] { return !w->transfersLoading(); });
  if (w->transferIndex().size() != links.size()) {
    state.SkipWithError("results not linked");
    return;
  }
  const auto all = w->visibleRemoteResults();
  for (auto _ : state) w->downloadSelectedResults(all);
  if (host->prompts == 0) state.SkipWithError("no prompt");
  w->close();
}
BENCHMARK(BM_DownloadSelectedResults)->Unit(benchmark::kMillisecond);

// Ann's window browses Bob, who shares one folder of 256 files; each trusts the other.
struct loopbackPeer {
  norvex::app::testing::Profile profile;
  tasks::TaskRunner runner;
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainwindow::mainWindow> window;

  loopbackPeer(const std::string& name, const std::function<void(norvex::config::Config&)>& edit)
      : profile(name, [edit](norvex::config::Config& c) {
          norvex::app::testing::OfflineNetwork(c);
          c.Identity.DisplayName = "Tester";
          if (edit) edit(c);
        }) {}
  ~loopbackPeer() {
    window.reset();
    if (backend) (void)backend->CloseCore();
    backend.reset();
    runner.Close();
  }
  bool show() {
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
    wo.settings = s;
    auto made = mainwindow::mainWindow::create(qApp, backend, wo);
    if (!made) return false;
    window = std::move(*made);
    return true;
  }
};

void BM_LoopbackBrowseClickToRows(benchmark::State& state) {
  theme::benchmarkApplication();
  char tmpl[] = "/tmp/dovavarod-shared-bench-XXXXXX";
  const fs::path shared = ::mkdtemp(tmpl);
  for (int i = 0; i < kRows; ++i) {
    std::ofstream(shared / ("file-" + std::to_string(1000 + i) + ".txt"))
        << std::string(i + 1, 'x');
  }
  {
    loopbackPeer ann("ann", {});
    loopbackPeer bob("bob",
                     [&](norvex::config::Config& c) { c.Files.SharedRoots = {shared.string()}; });
    const auto options = norvex::app::testing::loopbackOptions();
    const bool ready =
        ann.profile.open(options, true) && bob.profile.open(options, true) &&
        norvex::app::testing::Introduce(ann.profile, bob.profile) && ann.profile.publishSelf() &&
        bob.profile.publishSelf() &&
        bob.profile.app->LibraryModule().ReindexSharedLibrary(Context::Background()) &&
        ann.profile.app->MessagingModule().SetContactVerified(Context::Background(),
                                                              bob.profile.fingerprint(), true) &&
        bob.profile.app->MessagingModule().SetContactVerified(Context::Background(),
                                                              ann.profile.fingerprint(), true);
    const std::string bobFP = ready ? bob.profile.fingerprint() : "";
    if (!ready || !ann.show()) {
      state.SkipWithError("the two profiles did not start");
    } else {
      ann.window->refreshAll();
      pumpUntil([&] { return ann.window->currentSnapshot().Contacts.size() == 1; });
      auto w = sharesWindow::create(ann.window->newSharesHost(), 1, bobFP);
      w->dialog()->resize(980, 620);
      w->dialog()->show();
      // Bob's roots: the one shared folder.
      if (!pumpUntil([&] { return w->allResults().size() == 1 && !w->remoteLoading(); })) {
        state.SkipWithError("Bob's roots did not come");
      }
      const auto root =
          w->allResults().empty() ? norvex::shares::SharedLibraryItem{} : w->allResults()[0].Item;
      int rows = 0;
      for (auto _ : state) {
        if (root.RootID.empty()) break;
        w->openRemoteFolder(bobFP, root.RootID, "", viewmodels::browseHistoryPush);
        // The roots showed one row; the answer's rows are drawn at once.
        if (!pumpUntil([&] { return w->ui().results->count() > 1; })) {
          const std::string why =
              "the folder's rows did not come: " + std::to_string(w->ui().results->count()) +
              " rows, " + w->ui().stateText->text().toStdString();
          state.SkipWithError(why.c_str());
          break;
        }
        rows = w->ui().results->count();
        state.PauseTiming();
        w->browseRemoteRoots();
        pumpUntil([&] { return w->ui().results->count() == 1; });
        pumpUntil([&] { return !w->transfersLoading(); });
        state.ResumeTiming();
      }
      state.counters["rows"] = rows;
      w->close();
    }
  }
  fs::remove_all(shared);
}
BENCHMARK(BM_LoopbackBrowseClickToRows)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace dovavarod::shares
