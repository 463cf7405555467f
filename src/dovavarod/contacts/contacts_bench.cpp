// The invite bundle dialog shown, and Chat Requests over a profile of 1,000 requests: opened
// until the list is loaded, and a reload that finds them unchanged. Over a real core on a
// temporary profile (DHT off), the window shown offscreen; the modal dialogs are watched by a
// 1 ms timer, so each figure is at most a millisecond late.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/theme/offscreen_app_test_util.h"
#include "dovavarod/viewmodels/contact_texts.h"
#include "dovavarod/viewmodels/signatures.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"

namespace dovavarod::mainwindow {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using norvex::kCtx;

double sinceMs(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void settleEvents() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A window over a real core on a profile of its own, which fill prepares before the window
// opens.
struct realWindow {
  tasks::TaskRunner runner;
  fs::path dir;
  std::shared_ptr<bridge::Backend> backend;
  std::unique_ptr<mainWindow> window;

  explicit realWindow(const std::function<void(norvex::app::Bootstrap&)>& fill = {}) {
    theme::benchmarkApplication();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the storage key goes to the profile's file
    char tmpl[] = "/tmp/dovavarod-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const norvex::config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    if (!norvex::app::testing::ConfigureOffline(env, [](norvex::config::Config& c) {
          c.Discovery.DhtEnabled = false;
          c.Identity.DisplayName = "Bench";
        })) {
      return;
    }
    bridge::OpenOptions o;
    o.app.env = env;
    o.backend.runner = &runner;
    auto opened = bridge::OpenBackend(kCtx, std::move(o));
    if (!opened) return;
    backend = *opened;
    if (fill) fill(static_cast<bridge::AppCore*>(backend->core())->Boot());
    MainWindowOptions options;
    options.runner = &runner;
    options.refreshInterval = std::chrono::hours(1);
    options.exitLoop = [](int) {};
    options.settings = backend->LoadSettings(kCtx);
    if (auto made = mainWindow::create(qApp, backend, options)) window = std::move(*made);
    if (!window) return;
    window->resize(840, 560);
    window->show();
    // The first refresh ends before anything is timed.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while ((runner.LiveTasks() > 0 || window->pendingActions() > 0 || window->refreshRunning()) &&
           Clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    settleEvents();
  }
  ~realWindow() {
    window.reset();
    if (backend) (void)backend->CloseCore();
    backend.reset();
    runner.Close();
    fs::remove_all(dir);
  }
};

// Calls watch every millisecond while a modal dialog shows, until it returns true.
class modalWatch {
 public:
  explicit modalWatch(std::function<bool(QDialog*)> watch) : watch_(std::move(watch)) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (done_ || busy_) return;
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (d == nullptr) return;
      busy_ = true;
      done_ = watch_(d);
      busy_ = false;
    });
    timer_.start();
  }

 private:
  QTimer timer_;
  std::function<bool(QDialog*)> watch_;
  bool done_ = false;
  bool busy_ = false;
};

void BM_InviteBundleDialogShown(benchmark::State& state) {
  realWindow w;
  if (!w.window) {
    state.SkipWithError("no window");
    return;
  }
  auto bundle = w.backend->CreateInvite(kCtx);
  if (!bundle || bundle->QRCodePath.empty()) {
    state.SkipWithError("no invite with its QR image");
    return;
  }
  for (auto _ : state) {
    const auto began = Clock::now();
    double shown = 0;
    modalWatch close([&](QDialog* d) {
      shown = sinceMs(began);
      d->reject();
      return true;
    });
    contacts::contactDialogs(w.window->newContactsHost())
        .showInviteBundleDialog(QStringLiteral("Your Shareable Code"), QStringLiteral("body"),
                                *bundle);
    state.SetIterationTime(shown / 1000);
  }
}
BENCHMARK(BM_InviteBundleDialogShown)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

QPushButton* requestButton(QDialog* d, const char* action) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->property("requestAction").toString() == QLatin1String(action)) return b;
  }
  return nullptr;
}

// A thousand outbound requests, so that the window announces none of them with a prompt.
void fillRequests(norvex::app::Bootstrap& boot) {
  std::string sql =
      "INSERT INTO contact_requests (request_id, direction, peer_fingerprint, peer_nickname, "
      "state, created_at, updated_at) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(1000 + i);
    if (i > 0) sql += ", ";
    sql += "('req" + n + "', 'outbound', 'fp" + n + "', 'peer " + n +
           "', 'pending', '2026-01-01T10:00:00Z', '" +
           norvex::Sprintf("2026-01-01T11:%02d:%02dZ", i / 60, i % 60) + "')";
  }
  (void)boot.Store().Exec(kCtx, sql);
}

// Chat Requests with 1,000 requests: open_ms from the call until the list is loaded,
// reload_ms (and the longest, reload_max_ms) from Refresh until the dialog's reload that finds
// them unchanged has ended (its items kept), all_idle_ms until the window's refresh that Refresh
// starts as well has ended.
void BM_ChatRequestsThousand(benchmark::State& state) {
  realWindow w(fillRequests);
  if (!w.window) {
    state.SkipWithError("no window");
    return;
  }
  double openTotal = 0, reloadTotal = 0, reloadMax = 0, idleTotal = 0;
  int64_t kept = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    double open = 0, reload = 0, idle = 0;
    QListWidgetItem* first = nullptr;
    Clock::time_point clicked;
    int phase = 0;
    modalWatch watch([&](QDialog* d) {
      auto* list = d->findChild<QListWidget*>(QStringLiteral("inspectorList"));
      QPushButton* refresh = requestButton(d, "refresh");
      if (list == nullptr || refresh == nullptr) {
        d->reject();
        return true;
      }
      if (phase == 0) {
        if (list->count() < 1000 || !refresh->isEnabled()) return false;
        open = sinceMs(began);
        first = list->item(0);
        phase = 1;
        clicked = Clock::now();
        refresh->click();
        return false;
      }
      if (phase == 1) {
        if (!refresh->isEnabled()) return false;
        reload = sinceMs(clicked);
        if (list->item(0) == first) ++kept;
        phase = 2;
      }
      // The window's own refresh, which Refresh starts too, has ended.
      if (w.runner.LiveTasks() > 0 || w.window->pendingActions() > 0) return false;
      idle = sinceMs(clicked);
      d->reject();
      return true;
    });
    contacts::contactDialogs(w.window->newContactsHost()).showContactRequestsDialog("");
    openTotal += open;
    reloadTotal += reload;
    reloadMax = std::max(reloadMax, reload);
    idleTotal += idle;
    state.SetIterationTime(open / 1000);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = openTotal / n;
  state.counters["reload_ms"] = reloadTotal / n;
  state.counters["reload_max_ms"] = reloadMax;
  state.counters["all_idle_ms"] = idleTotal / n;
  state.counters["items_kept"] = static_cast<double>(kept) / n;
}
BENCHMARK(BM_ChatRequestsThousand)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The texts a reload of Chat Requests compares, for 1,000 requests, and their signature.
void BM_ChatRequestsTexts(benchmark::State& state) {
  std::vector<norvex::contactrequests::Request> requests(1000);
  for (size_t i = 0; i < requests.size(); ++i) {
    auto& r = requests[i];
    r.RequestID = "req" + std::to_string(i);
    r.PeerFingerprint = norvex::Sprintf("%032x", static_cast<int>(i));
    r.PeerNickname = "peer " + std::to_string(i);
    r.Direction = "outbound";
    r.State = "pending";
    r.CreatedAt = norvex::Time::FromUnix(1'767'225'600 + static_cast<int64_t>(i));
  }
  for (auto _ : state) {
    std::vector<std::string> texts;
    texts.reserve(2 * requests.size());
    for (const auto& r : requests) {
      texts.push_back(viewmodels::contactRequestListText(r));
      texts.push_back(viewmodels::formatContactRequestDetails(r));
    }
    benchmark::DoNotOptimize(viewmodels::uiStringsRefreshSignature(texts));
  }
}
BENCHMARK(BM_ChatRequestsTexts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::mainwindow
