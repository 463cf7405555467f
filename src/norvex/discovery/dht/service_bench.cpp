// Publishing and resolving in a loopback network of twenty services: the latency of one
// PublishSelf and one ResolvePeer (median and 95th percentile), and the DHT requests one get
// sends.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/format.h"
#include "norvex/discovery/dht/advertisements_test_util.h"
#include "norvex/discovery/dht/service.h"

namespace norvex::dht {
namespace {

// The index arithmetic in both benchmarks wraps at this count, so it must equal the number of
// nodes that BenchNetwork starts.
constexpr size_t kNodes = 20;

struct BenchNetwork {
  std::vector<identity::LocalIdentity> ids;
  std::vector<std::shared_ptr<Service>> nodes;

  BenchNetwork() {
    for (size_t i = 0; i < kNodes; ++i) {
      // The second argument runs from 1 to 20 here; the cast to uint8_t would wrap it to 0 at the
      // 256th node.
      ids.push_back(testing::MakeIdentity(Sprintf("node%d", i), static_cast<uint8_t>(i + 1)));
      config::Config cfg;
      cfg.Discovery.DhtEnabled = true;
      // Node 0 has to be running first, because the others bootstrap from the address its State
      // reports, with the port the system chose for tcp/0.
      if (i > 0) cfg.Discovery.DhtBootstrap = {nodes[0]->State().ListenAddresses.front()};
      auto s = Service::Start(Context::Background(), cfg, ids.back(),
                              StartOptions{.listenAddrs = {"/ip4/127.0.0.1/tcp/0"}});
      if (!s) {
        std::fprintf(stderr, "start: %s\n", s.error().Text().c_str());
        std::abort();
      }
      nodes.push_back(std::move(*s));
    }
    // Results are dropped here, so an advertisement that failed to go out shows up only later, as
    // a failing resolve.
    for (auto& n : nodes) (void)n->PublishSelf(Context::Background());
  }
  ~BenchNetwork() {
    for (auto& n : nodes) (void)n->Close();
  }
  uint64_t requestsSent() const {
    uint64_t sum = 0;
    for (const auto& n : nodes) sum += n->Router().Stats().requestsSent;
    return sum;
  }
};

// The network is built on the first call and shared. Both benchmarks call this before their timed
// loop, which keeps the setup out of the samples.
BenchNetwork& network() {
  static BenchNetwork net;
  return net;
}

void reportLatencies(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 100 sorted samples these are ms[50] and ms[95], with 400 samples ms[200] and ms[380].
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_PublishSelf(benchmark::State& state) {
  auto& net = network();
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = net.nodes[i++ % kNodes]->PublishSelf(Context::Background());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  reportLatencies(state, std::move(ms));
}
BENCHMARK(BM_PublishSelf)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ResolvePeer(benchmark::State& state) {
  auto& net = network();
  std::vector<double> ms;
  // The counters run from each node's start, so the difference leaves out the requests of the
  // setup and of earlier benchmarks.
  const uint64_t sentBefore = net.requestsSent();
  size_t i = 0;
  for (auto _ : state) {
    const size_t from = i % kNodes;
    // The distance to the target grows by one per full round: i = 0 resolves node 1 from node 0, i
    // = 19 node 0 from node 19, i = 20 node 2 from node 0. The first 380 iterations thus cover
    // each ordered pair of different nodes once.
    const size_t to = (i / kNodes + from + 1) % kNodes;
    ++i;
    const auto start = std::chrono::steady_clock::now();
    auto r = net.nodes[from]->ResolvePeer(Context::Background(), net.ids[to].Fingerprint);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.counters["requests_per_get"] =
      static_cast<double>(net.requestsSent() - sentBefore) / static_cast<double>(i);
  reportLatencies(state, std::move(ms));
}
BENCHMARK(BM_ResolvePeer)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace
}  // namespace norvex::dht
