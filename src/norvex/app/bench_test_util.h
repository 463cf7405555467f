#pragma once

// What the benchmarks over application objects on loopback share: the options that keep the
// scheduler out of a measurement, and the figures they report beside Google Benchmark's mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"

namespace norvex::app::testing {

// The scheduler at its own periods: no job of it runs within a measurement.
inline Options quietLoopback() {
  Options o = loopbackOptions();
  o.scheduler = SchedulerOptions{};
  return o;
}

// The median and the 90th percentile of the samples, in milliseconds.
inline void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::ranges::sort(ms);
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace norvex::app::testing
