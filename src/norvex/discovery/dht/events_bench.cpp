// Host events handled per second by the service's watcher: batches of NAT-type events emitted
// on a real host's bus, each batch timed until the state shows its last event.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "norvex/base/context.h"
#include "norvex/discovery/dht/advertisements_test_util.h"
#include "norvex/discovery/dht/service.h"

namespace norvex::dht {
namespace {

// Below the subscription's queue limit, so that no event of a batch is dropped.
constexpr int kBatch = 200;

void BM_HostEventsHandled(benchmark::State& state) {
  config::Config cfg;
  cfg.Discovery.DhtEnabled = true;
  auto s = Service::Start(Context::Background(), cfg, testing::MakeIdentity("events", 0x61),
                          StartOptions{.listenAddrs = {"/ip4/127.0.0.1/tcp/0"}});
  if (!s) {
    std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
    std::abort();
  }
  auto& bus = (*s)->Host().Events();
  int64_t events = 0;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    const auto last = flip ? p2p::host::NATDeviceType::kEndpointDependent
                           : p2p::host::NATDeviceType::kEndpointIndependent;
    for (int i = 0; i < kBatch - 1; i++) {
      bus.Emit(p2p::host::NATDeviceTypeChanged{.transport = p2p::host::NATTransport::kUDP,
                                               .type = p2p::host::NATDeviceType::kUnknown});
    }
    bus.Emit(
        p2p::host::NATDeviceTypeChanged{.transport = p2p::host::NATTransport::kTCP, .type = last});
    const std::string want = flip ? "Endpoint Dependent" : "Endpoint Independent";
    while ((*s)->State().NATDeviceTCP != want) std::this_thread::yield();
    events += kBatch;
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  (void)(*s)->Close();
}
BENCHMARK(BM_HostEventsHandled)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
}  // namespace norvex::dht
