/*
 * Measures the relay over loopback TCP, with all hosts in one process. BM_Throughput compares one
 * stream sent directly, over a raw circuit and over a relayed connection; BM_Flood64 loads one
 * relay with 64 circuits and samples its receive memory. In both, targets must hold a reservation
 * before a source dials them through the relay, and the receiving side just reads and discards
 * through drain.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/task_group.h"
#include "p2p/host/host.h"
#include "p2p/relay/circuit_addr.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"
#include "p2p/relay/service.h"

namespace p2p::relay {
namespace {

using host::Host;

// The seed is n repeated, so a number gives the same identity on every run; hosts that meet in one
// benchmark need different numbers.
crypto::PrivateKey benchKey(uint8_t n) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, n);
  return *crypto::PrivateKey::FromSeed(seed);
}

std::unique_ptr<Host> benchHost(uint8_t n) {
  // Port 0 lets the system choose a free port, so peers must be given ListenAddrs() of the running
  // host.
  auto h = Host::Create({.identity = benchKey(n),
                         .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
                         .dialFromListenPort = false});
  return h ? std::move(*h) : nullptr;
}

constexpr size_t kPerRun = 8u << 20;  // within a circuit's 16 MiB cap
constexpr std::string_view kSink = "/bench/sink";

// Reads until the sender ends or the stream fails, then closes. That close is the end push waits
// for.
void drain(host::Stream& s) {
  std::vector<uint8_t> buf(256 << 10);
  for (;;) {
    auto n = s.Read(buf);
    if (!n || *n == 0) break;
  }
  (void)s.Close();
}

// Sends kPerRun one way and waits for the receiver's end.
bool push(host::Stream& s) {
  std::vector<uint8_t> chunk(256 << 10, 1);
  // 8 MiB in chunks of 256 KiB is exactly 32 writes; a chunk size that does not divide kPerRun
  // would send more than is counted.
  for (size_t sent = 0; sent < kPerRun; sent += chunk.size()) {
    if (!s.Write(chunk)) return false;
  }
  if (!s.CloseWrite()) return false;
  // Without this wait the clock would stop with data still in buffers on the way. The receiver
  // sends nothing, so a byte arriving here counts as a failure, as an error does.
  uint8_t b[1];
  auto n = s.Read(b);
  return n && *n == 0;
}

// Admits every circuit and drains it on its own task group, so Accept returns the host's handler
// thread quickly. A drain occupies its task until the circuit ends, so threads should match the
// circuits open at once: BM_Flood64 passes 64.
class SinkAcceptor : public CircuitAcceptor {
 public:
  explicit SinkAcceptor(size_t threads = 8) : group_({.MaxThreads = threads}) {}
  bool Admit(const PeerID&, const PeerID&) override { return true; }
  void Accept(InboundCircuit c) override {
    // Shared ownership keeps the stream alive in the task after Accept has returned.
    auto s = std::make_shared<host::Stream>(std::move(c.stream));
    (void)group_.Go([s](const norvex::Context&) { drain(*s); });
  }

 private:
  norvex::TaskGroup group_;
};

// One stream between two hosts: 0 directly, 1 a raw circuit bridged through a relay on the same
// machine, 2 a stream of a relayed connection (Noise and Yamux over such a circuit).
void BM_Throughput(benchmark::State& state) {
  const bool relayed = state.range(0) == 1;
  const bool relayedConn = state.range(0) == 2;
  auto r = benchHost(1);
  auto a = benchHost(2);
  auto b = benchHost(3);
  // The streams of one relayed connection share its circuit, which no per-circuit cap may cut.
  ServiceOptions options;
  // With the 16 MiB cap in place, the third push of 8 MiB at the latest would overrun the one
  // circuit that all iterations share.
  if (relayedConn) {
    options.circuitDuration = {};
    options.circuitData = 0;
  }
  auto svc = Service::Start(*r, benchKey(1), norvex::SystemClock(), options);
  auto acceptor = std::make_shared<SinkAcceptor>();
  // Only mode 1 brings circuits to acceptor: mode 0 dials none, and mode 2 sets up both ends with
  // EnableCircuits instead.
  if (relayedConn) {
    (void)EnableCircuits(*a);
    (void)EnableCircuits(*b);
  } else {
    (void)ServeStop(*a, acceptor);
  }
  (void)a->SetStreamHandler(std::string(kSink), [](host::Stream s) { drain(s); });
  norvex::CancelScope ctx(norvex::Context::Background(), std::chrono::minutes(5));
  (void)a->Connect(ctx, r->ID(), r->ListenAddrs());
  (void)b->Connect(ctx, r->ID(), r->ListenAddrs());
  // Only a, the target, reserves; b dials and needs no slot.
  if (!svc || !Reserve(ctx, *a, r->ID())) {
    state.SkipWithError("setup");
    return;
  }
  if (relayedConn) {
    auto relayAddr =
        r->ListenAddrs().front().Encapsulate(*Multiaddr::Parse("/p2p/" + r->ID().ToString()));
    // The circuit address is the only one b is given for a, so this connection has to run through
    // the relay.
    auto circuit = CircuitAddrFor(*relayAddr, a->ID());
    if (!circuit || !b->Connect(ctx, a->ID(), {*circuit})) {
      state.SkipWithError("relayed connection");
      return;
    }
  } else {
    (void)b->Connect(ctx, a->ID(), a->ListenAddrs());
  }
  for (auto _ : state) {
    host::Stream s;
    if (relayed) {
      // A fresh circuit for each iteration starts with its full cap, and its dialling is part of
      // the measured time.
      auto c = DialCircuit(ctx, *b, r->ID(), a->ID());
      if (!c) {
        state.SkipWithError("circuit");
        return;
      }
      s = std::move(c->stream);
    } else {
      // Mode 2 runs over a relayed connection, and a limited connection carries a stream only when
      // the options allow it.
      auto d = b->NewStream(ctx, a->ID(), kSink, {.allowLimited = relayedConn, .reason = "bench"});
      if (!d) {
        state.SkipWithError("stream");
        return;
      }
      s = std::move(*d);
    }
    if (!push(s)) {
      state.SkipWithError("push");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerRun));
}
// Wall time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_Throughput)->ArgName("relayed")->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->MinTime(2.0);

// 64 circuits at full rate through one relay (four targets, four sources, 16 circuits each): the
// relay's receive memory (BufferedBytes, sampled) and the bytes moved.
void BM_Flood64(benchmark::State& state) {
  auto r = benchHost(1);
  auto svc = Service::Start(*r, benchKey(1), norvex::SystemClock());
  auto acceptor = std::make_shared<SinkAcceptor>(64);
  norvex::CancelScope ctx(norvex::Context::Background(), std::chrono::minutes(5));
  std::vector<std::unique_ptr<Host>> targets, sources;
  for (uint8_t i = 0; i < 4; ++i) {
    targets.push_back(benchHost(static_cast<uint8_t>(10 + i)));
    sources.push_back(benchHost(static_cast<uint8_t>(20 + i)));
    (void)ServeStop(*targets.back(), acceptor);
    (void)targets.back()->Connect(ctx, r->ID(), r->ListenAddrs());
    (void)sources.back()->Connect(ctx, r->ID(), r->ListenAddrs());
    if (!svc || !Reserve(ctx, *targets.back(), r->ID())) {
      state.SkipWithError("setup");
      return;
    }
  }
  std::vector<host::Stream> circuits;
  for (int i = 0; i < 64; ++i) {
    // i / 16 pairs source and target: circuits 0 to 15 use pair 0, and 48 to 63 use pair 3.
    auto c = DialCircuit(ctx, *sources[i / 16], r->ID(), targets[i / 16]->ID());
    if (!c) {
      state.SkipWithError("circuit");
      return;
    }
    circuits.push_back(std::move(c->stream));
  }
  // Both totals span all iterations, whereas stop and bytes start anew in each.
  size_t maxBuffered = 0;
  uint64_t moved = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytes{0};
    std::vector<std::thread> writers;
    for (auto& c : circuits) {
      writers.emplace_back([&stop, &bytes, &c] {
        std::vector<uint8_t> chunk(64 << 10, 7);
        while (!stop) {
          // The bound keeps a write stalled by backpressure from blocking the join below for good;
          // after stop is set, a writer is held up for about 5 seconds at most.
          norvex::CancelScope bounded(norvex::Context::Background(), std::chrono::seconds(5));
          if (!c.Write(bounded, chunk)) return;
          // Counts chunks whose write succeeded at the source, not what the target has read.
          bytes += chunk.size();
        }
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      // Sampled about every 5 ms for half a second, so the result is the highest value seen and a
      // shorter peak can slip through.
      maxBuffered = std::max(maxBuffered, r->BufferedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    // The writers hold references to stop, bytes and the circuits, so they must be joined before
    // this iteration's locals go; only then is bytes final.
    for (auto& w : writers) w.join();
    moved += bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(moved));
  state.counters["relay_buffered_max_MiB"] = static_cast<double>(maxBuffered) / (1 << 20);
  // The drains are still waiting for data; the resets end their streams so that their tasks can
  // finish.
  for (auto& c : circuits) (void)c.Reset();
}
BENCHMARK(BM_Flood64)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace p2p::relay
