#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/base/test_util.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The receipt tick of an idle node, on the system clock: how far each of 60 ticks lands from
// its place on the one-second grid the first tick sets, with connectivity running and nothing
// to send, and no other ticker due. A probe job on the receipts ticker, gated as the receipt
// retry is, records the ticks.
void BM_IdleReceiptTickJitter(benchmark::State& state) {
  constexpr int kTicks = 60;
  for (auto _ : state) {
    char tmpl[] = "/tmp/norvex-jitter-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::chrono::steady_clock::time_point> ticks;
    bool counting = false;
    Options o;
    o.env = {.DataDir = dir.string(), .Home = dir.string()};
    o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    o.scheduler.passPeriod = 24h;
    o.scheduler.republishPeriod = 24h;
    o.scheduler.sharedLibraryPeriod = 24h;
    o.scheduler.jobOverride = [&](std::string_view job, const Context&) {
      if (job != "receiptTickProbe") return;
      std::lock_guard lock(mu);
      if (!counting) return;
      ticks.push_back(std::chrono::steady_clock::now());
      cv.notify_all();
    };
    auto opened = BootstrapCore(kCtx, std::move(o));
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    auto& app = *opened->app;
    auto probe = BootstrapTesting::addJob(app, {.name = "receiptTickProbe",
                                                .gate = {.connectivity = true},
                                                .ticker = JobTicker::Receipts,
                                                .run = [](const Context&) {}});
    if (!probe) return state.SkipWithError(probe.error().Text().c_str());
    auto cfg = *app.Config();
    testing::OfflineNetwork(cfg);
    if (!app.UpdateConfig(cfg)) return state.SkipWithError("update config");
    if (!app.StartDHT(kCtx)) return state.SkipWithError("start DHT");
    (void)app.StartConnectivity();
    {
      std::unique_lock lock(mu);
      counting = true;
      cv.wait(lock, [&] { return ticks.size() >= kTicks + 1; });
    }
    (void)app.Close();
    fs::remove_all(dir);

    // The first tick counted fixes the grid; the others are judged against it.
    double sum = 0, worst = 0, sumSq = 0;
    for (int k = 1; k <= kTicks; k++) {
      const auto due = ticks[0] + std::chrono::seconds(k);
      const double late = std::chrono::duration<double, std::micro>(ticks[k] - due).count();
      sum += std::abs(late);
      sumSq += late * late;
      worst = std::max(worst, std::abs(late));
    }
    state.counters["mean_abs_us"] = sum / kTicks;
    state.counters["max_abs_us"] = worst;
    state.counters["rms_us"] = std::sqrt(sumSq / kTicks);
  }
}
BENCHMARK(BM_IdleReceiptTickJitter)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace norvex::app
