#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "dovavarod/mainwindow/bench_window_test_util.h"

namespace dovavarod::mainwindow {
namespace {

using Clock = std::chrono::steady_clock;

// How long an action waits from enqueueUI on a background thread until it runs on the
// interface thread, with the window's 80 ms drain: 200 actions, one every 7 ms.
void BM_EnqueueToRun(benchmark::State& state) {
  bench::Window bw;
  if (!bw.window) {
    state.SkipWithError("no window");
    return;
  }
  constexpr int kActions = 200;
  for (auto _ : state) {
    std::mutex mu;
    std::vector<double> waits;
    std::atomic<int> done = 0;
    std::thread producer([&] {
      for (int i = 0; i < kActions; ++i) {
        const auto queued = Clock::now();
        bw.window->enqueueUI([&, queued] {
          std::lock_guard lock(mu);
          waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - queued).count());
          ++done;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
      }
    });
    while (done.load() < kActions) QApplication::processEvents(QEventLoop::AllEvents, 5);
    producer.join();
    std::sort(waits.begin(), waits.end());
    state.counters["p50_ms"] = waits[waits.size() / 2];
    state.counters["p99_ms"] = waits[waits.size() * 99 / 100];
    state.counters["max_ms"] = waits.back();
  }
}
BENCHMARK(BM_EnqueueToRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovavarod::mainwindow
