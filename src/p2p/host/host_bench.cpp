#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <thread>

#include "p2p/host/host.h"

namespace p2p::host {
namespace {

using norvex::Context;

std::unique_ptr<Host> benchHost(uint8_t n) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, n);
  auto h = Host::Create({.identity = *crypto::PrivateKey::FromSeed(seed),
                         .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
                         .dialFromListenPort = false});
  return h ? std::move(*h) : nullptr;
}

// One stream, one way: the sender writes 256 MiB in 1 MiB calls, the handler reads it all.
void BM_StreamThroughput(benchmark::State& state) {
  auto a = benchHost(1);
  auto b = benchHost(2);
  (void)b->SetStreamHandler("/bench/sink", [](Stream s) {
    std::vector<uint8_t> buf(1 << 20);
    while (true) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
    }
    (void)s.Close();
  });
  (void)a->Connect(Context::Background(), b->ID(), b->Addrs());
  const size_t total = 256u << 20;
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  for (auto _ : state) {
    auto s = a->NewStream(Context::Background(), b->ID(), "/bench/sink");
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    for (size_t sent = 0; sent < total; sent += chunk.size()) (void)s->Write(chunk);
    (void)s->CloseWrite();
    std::vector<uint8_t> end(1);
    (void)s->Read(end);  // the sink closes once it has read everything
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// From a fresh dial to the first byte of a stream answer.
void BM_DialToFirstByte(benchmark::State& state) {
  auto b = benchHost(2);
  (void)b->SetStreamHandler("/bench/hello", [](Stream s) {
    uint8_t one[1] = {1};
    (void)s.Write(one);
    (void)s.Close();
  });
  for (auto _ : state) {
    state.PauseTiming();
    auto a = benchHost(1);
    state.ResumeTiming();
    (void)a->Connect(Context::Background(), b->ID(), b->Addrs());
    auto s = a->NewStream(Context::Background(), b->ID(), "/bench/hello");
    if (!s) {
      state.SkipWithError(s.error().Text().c_str());
      return;
    }
    uint8_t got[1];
    (void)s->Read(got);
    state.PauseTiming();
    s = norvex::Fail(ErrStreamClosed);
    a.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DialToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One short echo stream: 32 bytes out, half-close, 32 bytes back to the end.
bool requestResponse(Host& a, const PeerID& b, std::string_view protocol) {
  auto s = a.NewStream(Context::Background(), b, protocol);
  if (!s) return false;
  uint8_t req[32] = {7};
  uint8_t back[64];
  if (!s->Write(req) || !s->CloseWrite()) return false;
  size_t got = 0;
  for (;;) {
    auto n = s->Read(std::span(back).subspan(got));
    if (!n) return false;
    if (*n == 0) break;
    got += *n;
  }
  return got == sizeof req;
}

void serveEcho(Host& h, std::string protocol) {
  (void)h.SetStreamHandler(std::move(protocol), [](Stream s) {
    uint8_t buf[4096];
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
      if (!s.Write(std::span(buf).first(*n))) return;
    }
    (void)s.Close();
  });
}

// 1,000 request/response streams, one after another, over one connection.
void BM_RequestResponseStreams(benchmark::State& state) {
  auto a = benchHost(1);
  auto b = benchHost(2);
  serveEcho(*b, "/bench/echo");
  (void)a->Connect(Context::Background(), b->ID(), b->Addrs());
  constexpr int kStreams = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kStreams; ++i) {
      if (!requestResponse(*a, b->ID(), "/bench/echo")) {
        state.SkipWithError("request failed");
        return;
      }
    }
  }
  state.counters["streams/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kStreams), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RequestResponseStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Resident memory that 100 idle connections add to one host. The 100 dialling hosts live in the
// same process and hold the other end of each connection, so the figure counts both ends; one
// end costs about half of it.
void BM_IdleConnectionsMemory(benchmark::State& state) {
  constexpr int kConns = 100;
  for (auto _ : state) {
    auto hub = benchHost(1);
    std::vector<std::unique_ptr<Host>> clients;
    for (int i = 0; i < kConns; ++i) clients.push_back(benchHost(static_cast<uint8_t>(10 + i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before = rssKiB();
    for (auto& c : clients) (void)c->Connect(Context::Background(), hub->ID(), hub->Addrs());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // identify both ways settles
    const size_t after = rssKiB();
    state.counters["conns"] = static_cast<double>(hub->Conns().size());
    state.counters["KiB/conn(both ends)"] = static_cast<double>(after - before) / kConns;
    state.counters["hostRSS_KiB"] = static_cast<double>(after);
  }
}
BENCHMARK(BM_IdleConnectionsMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace p2p::host
