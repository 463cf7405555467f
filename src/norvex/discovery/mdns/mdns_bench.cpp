#include <benchmark/benchmark.h>

#include "norvex/discovery/mdns/mdns_internal.h"
#include "norvex/discovery/mdns/mdns_test_util.h"

namespace norvex::mdns {
namespace {

const Time kIssued = Time::FromUnix(1'760'000'000);

// One neighbour's announcement as the consume task gets it: map, payload, two base64 decodes,
// the Ed25519 verification, the fingerprint and the address selection.
void BM_ParseEntry(benchmark::State& state) {
  const auto id = testing::FixedIdentity("Ada", 1);
  const auto entry = testing::EntryOf(id, kIssued, {{192, 168, 1, 7}, {10, 0, 0, 3}});
  for (auto _ : state) {
    auto peer = parseEntry(entry, kIssued);
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_ParseEntry);

// A forged entry fails at the verification, which is most of the cost.
void BM_ParseEntryForged(benchmark::State& state) {
  const auto id = testing::FixedIdentity("Ada", 1);
  auto entry = testing::EntryOf(id, kIssued);
  entry.Text[2] = "name=Eve";
  for (auto _ : state) {
    auto peer = parseEntry(entry, kIssued);
    benchmark::DoNotOptimize(peer);
  }
}
BENCHMARK(BM_ParseEntryForged);

}  // namespace
}  // namespace norvex::mdns
