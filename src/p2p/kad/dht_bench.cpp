/*
 * Measures how long record lookups take and how many requests they send, over real loopback
 * connections between routers in one process. Building a network creates every host and router
 * first, bootstraps them in waves, then puts the keys, all before the timed loop starts. Each
 * iteration reads one router's request counter before and after a get and adds up the differences.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "p2p/kad/dht.h"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using multiformats::Multiaddr;
using norvex::Bytes;
using norvex::Context;

class AnyValidator : public Validator {
 public:
  norvex::Result<void> Validate(std::string_view, norvex::ByteView value) const override {
    if (value.empty()) return norvex::Fail(norvex::NewError("empty value"));
    return {};
  }
  // Every put here writes the same bytes, so the first value is as good as another.
  norvex::Result<size_t> Select(std::string_view, std::span<const Bytes> values) const override {
    if (values.empty()) return norvex::Fail(norvex::NewError("no values to select from"));
    return 0;
  }
};

struct Node {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<DHT> dht;
  // The router has to close while its host is still open, hence this order.
  ~Node() {
    if (dht) dht->Close();
    if (host) host->Close();
  }
};

// n routers in one process, each joined through three earlier ones, with keys put from random
// nodes.
struct Network {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> keys;
  // The fixed seed repeats the same picks in each run. The joining threads do not touch it, so it
  // needs no lock.
  std::mt19937 rng{1};

  Network(size_t n, size_t quorum) {
    constexpr size_t kWave = 10;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, 0);
      for (size_t b = 0; b < 4; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
      auto node = std::make_unique<Node>();
      auto h = host::Host::Create({.identity = *crypto::PrivateKey::FromSeed(seed),
                                   .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
                                   .dialFromListenPort = false,
                                   .handlerThreads = 8});
      if (!h) std::abort();
      node->host = std::move(*h);
      DHTOptions o;
      o.validators.Register("b", std::make_shared<AnyValidator>());
      // Keeps refresh lookups from adding to the request counts.
      o.refreshInterval = norvex::Duration::zero();
      o.requestTimeout = 5s;
      o.quorum = quorum;
      // Nodes 1 to 10 compute 0, raised to 1, so they join through node 0; nodes 11 to 20 compute
      // 10 and draw from nodes 0 to 9. The test for 0 keeps the unsigned i - 1 from wrapping.
      size_t earlier = std::max<size_t>((i == 0 ? 0 : i - 1) / kWave * kWave, 1);
      for (size_t j = 0; i > 0 && j < 3; ++j) {
        auto& peer = *nodes[rng() % earlier]->host;
        o.bootstrapPeers.push_back({peer.ListenAddrs().front(), peer.ID(), ""});
      }
      auto d = DHT::Create(*node->host, std::move(o));
      if (!d) std::abort();
      node->dht = std::move(*d);
      nodes.push_back(std::move(node));
    }
    for (size_t w = 1; w < n; w += kWave) {
      std::vector<std::thread> threads;
      for (size_t i = w; i < std::min(w + kWave, n); ++i) {
        threads.emplace_back([this, i] {
          (void)nodes[i]->dht->Bootstrap(norvex::CancelScope(Context::Background(), 30s));
        });
      }
      // Later waves bootstrap through these nodes, so their own joins must end first.
      for (auto& t : threads) t.join();
    }
    for (size_t k = 0; k < 20; ++k) {
      keys.push_back(norvex::Sprintf("/b/key-%d", k));
      norvex::CancelScope bounded(Context::Background(), 30s);
      (void)nodes[rng() % n]->dht->PutValue(bounded, keys.back(), Bytes{1, 2, 3});
    }
  }
};

// One GetValue from a random node for a key put by another, with the quorum of the second
// argument (16, the default, or 1 to see the lookup's own convergence); reports the requests
// it sent.
void BM_GetValue(benchmark::State& state) {
  Network net(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  uint64_t requests = 0;
  size_t failures = 0;
  for (auto _ : state) {
    DHT& dht = *net.nodes[net.rng() % net.nodes.size()]->dht;
    const std::string& key = net.keys[net.rng() % net.keys.size()];
    uint64_t before = dht.Stats().requestsSent;
    // The requests of a failed get still enter the mean.
    if (!dht.GetValue(norvex::CancelScope(Context::Background(), 30s), key)) ++failures;
    requests += dht.Stats().requestsSent - before;
  }
  state.counters["requests_per_get"] =
      static_cast<double>(requests) / static_cast<double>(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
  uint64_t table = 0;
  for (auto& node : net.nodes) table += node->dht->RoutingTableSize();
  state.counters["mean_table"] = static_cast<double>(table) / static_cast<double>(net.nodes.size());
}
// Real time counts the wait for requests that run on other threads. The fixed iteration count
// avoids trial runs, each of which would build a network again.
BENCHMARK(BM_GetValue)
    ->ArgsProduct({{10, 50, 200}, {16, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100)
    ->UseRealTime();

}  // namespace
}  // namespace p2p::kad
