#include <benchmark/benchmark.h>

#include <vector>

#include "p2p/yamux/byte_queue.h"
#include "p2p/yamux/session.h"

namespace p2p::yamux {
namespace {

// 64 MiB from one session to the other over one stream, with the output of each side handed to
// the other as a transport would, and the reader taking everything it is offered.
void BM_Transfer64MiB(benchmark::State& state) {
  constexpr size_t kTotal = 64 << 20;
  std::vector<uint8_t> chunk(1 << 20, 0x5a);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    Session a(Role::kDialer), b(Role::kListener);
    uint32_t id = *a.OpenStream();
    size_t sent = 0, received = 0;
    while (received < kTotal) {
      if (sent < kTotal) {
        auto n = a.Write(id, std::span(chunk).first(std::min(chunk.size(), kTotal - sent)));
        sent += *n;
      }
      auto out = a.Output();
      if (!b.Receive(out)) state.SkipWithError("receive failed");
      a.ConsumeOutput(out.size());
      while (b.NextEvent()) {
      }
      for (;;) {
        auto r = b.Read(id, buf);
        if (!r || r->n == 0) break;
        received += r->n;
      }
      auto back = b.Output();
      if (!a.Receive(back)) state.SkipWithError("receive failed");
      b.ConsumeOutput(back.size());
      while (a.NextEvent()) {
      }
    }
    benchmark::DoNotOptimize(received);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_Transfer64MiB)->Unit(benchmark::kMillisecond);

// A reader that keeps a full receive window waiting: 1 MiB queued (exactly what the buffer
// holds), then 4 KiB read and 4 KiB appended, over and over.
void BM_ByteQueueFullBacklog(benchmark::State& state) {
  constexpr size_t kChunk = 4096;
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  std::vector<uint8_t> out(kChunk);
  ByteQueue q;
  for (size_t held = 0; held < (1u << 20); held += kChunk) q.append(chunk);
  for (auto _ : state) {
    q.read(out);
    q.append(chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ByteQueueFullBacklog);

}  // namespace
}  // namespace p2p::yamux
