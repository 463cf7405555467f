#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace p2p::host
