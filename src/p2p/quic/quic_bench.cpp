/*
 * Times three parts of the QUIC layer: a bulk upload over one stream, a dial up to the first
 * echoed byte, and the check of a peer's certificate. In the two network runs the endpoints live
 * on io_context threads, while the benchmark thread posts work to them and blocks on promises for
 * the outcome. Both close their endpoints on the loops first, and only then release the guards,
 * stop the loops and join the threads.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <future>
#include <optional>
#include <thread>

#include "p2p/quic/certificate.h"
#include "p2p/quic/endpoint.h"
#include "p2p/quic/quic_test_util.h"

namespace p2p::quic {
namespace {

using udp = asio::ip::udp;

using testing::hostKey;

// One stream from a to b on loopback, b reading as fast as it can: the bytes per second of the
// whole path (sealing, packets, acknowledgements, credit).
void BM_OneStreamUpload(benchmark::State& state) {
  // The argument is in MiB: 64 << 20 is 67108864 bytes per iteration.
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  asio::io_context ioA;
  asio::io_context ioB;
  auto guardA = asio::make_work_guard(ioA);
  auto guardB = asio::make_work_guard(ioB);
  std::thread threadA([&] { ioA.run(); });
  std::thread threadB([&] { ioB.run(); });
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  const crypto::PrivateKey keyB = hostKey(2);
  std::shared_ptr<Endpoint> a;
  std::shared_ptr<Endpoint> b;
  std::promise<void> ready;
  // Once the threads run, done and received are touched only by handlers on ioB, so they need no
  // lock.
  std::promise<void>* done = nullptr;
  size_t received = 0;
  asio::post(ioB, [&] {
    b = *Endpoint::Listen(ioB, keyB, loopback);
    b->OnConnection([&](std::shared_ptr<Connection> c) {
      c->OnStream([&](std::shared_ptr<Stream> s) {
        // OnData holds the stream weakly; the copy of s in OnClose keeps it alive for as long as
        // the handlers are kept.
        std::weak_ptr<Stream> weak = s;
        s->SetHandlers({.OnData =
                            [&, weak](norvex::ByteView data, bool) {
                              if (auto s = weak.lock()) s->Consumed(data.size());
                              received += data.size();
                              if (received >= total && done != nullptr) {
                                received -= total;
                                // done is cleared as it is used, because the promise it points to
                                // lives on the benchmark thread's stack and goes away with the
                                // iteration.
                                std::exchange(done, nullptr)->set_value();
                              }
                            },
                        .OnClose = [s](norvex::Result<void>) {}});
      });
    });
    ready.set_value();
  });
  // Waiting here also makes b visible to ioA's thread, which reads its LocalEndpoint() below; with
  // port 0 the real port exists only after Listen.
  ready.get_future().wait();
  std::promise<std::shared_ptr<Stream>> opened;
  std::shared_ptr<Connection> conn;
  asio::post(ioA, [&] {
    a = *Endpoint::Listen(ioA, hostKey(1), loopback);
    a->Dial(b->LocalEndpoint(), *multiformats::PeerID::FromPublicKey(keyB.Public().Marshal()),
            [&](norvex::Result<std::shared_ptr<Connection>> c) {
              conn = *c;
              conn->OpenStream(
                  [&](norvex::Result<std::shared_ptr<Stream>> s) { opened.set_value(*s); });
            });
  });
  std::shared_ptr<Stream> stream = opened.get_future().get();
  const norvex::Bytes chunk(1 << 20, 0x5a);
  for (auto _ : state) {
    std::promise<void> finished;
    // Posted before the writes, so that done is set on ioB before this run's data can complete the
    // count.
    asio::post(ioB, [&] { done = &finished; });
    // The whole run is queued at once: the stream keeps it until acknowledged.
    asio::post(ioA, [&] {
      // total is a whole number of 1 MiB chunks, so left lands exactly on 0, after 64 writes for
      // 64 MiB; a chunk size that did not divide it would wrap the unsigned count.
      for (size_t left = total; left > 0; left -= chunk.size()) stream->Write(chunk, false);
    });
    finished.get_future().wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  std::promise<void> closedA;
  asio::post(ioA, [&] {
    a->Close();
    closedA.set_value();
  });
  closedA.get_future().wait();
  std::promise<void> closedB;
  asio::post(ioB, [&] {
    b->Close();
    closedB.set_value();
  });
  closedB.get_future().wait();
  guardA.reset();
  guardB.reset();
  ioA.stop();
  ioB.stop();
  threadA.join();
  threadB.join();
}
// The transfer runs on other threads, so wall time is measured: the benchmark thread's own CPU
// time would miss it.
BENCHMARK(BM_OneStreamUpload)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh dial to the first byte echoed back: handshake, stream open and one round trip. The two
// endpoints know each other's certificates after the first, as a reconnection does.
void BM_DialToFirstByte(benchmark::State& state) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread thread([&] { io.run(); });
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  const crypto::PrivateKey keyB = hostKey(2);
  const auto idB = *multiformats::PeerID::FromPublicKey(keyB.Public().Marshal());
  std::shared_ptr<Endpoint> a;
  std::shared_ptr<Endpoint> b;
  std::promise<void> ready;
  // Both endpoints share one loop and one thread here, so their handlers never run at the same
  // time.
  asio::post(io, [&] {
    a = *Endpoint::Listen(io, hostKey(1), loopback);
    b = *Endpoint::Listen(io, keyB, loopback);
    b->OnConnection([](std::shared_ptr<Connection> c) {
      c->OnStream([](std::shared_ptr<Stream> s) {
        std::weak_ptr<Stream> weak = s;
        s->SetHandlers({.OnData =
                            [weak](norvex::ByteView data, bool fin) {
                              if (auto s = weak.lock()) s->Write(data, fin);
                            },
                        .OnClose = [s](norvex::Result<void>) {}});
      });
    });
    ready.set_value();
  });
  ready.get_future().wait();
  for (auto _ : state) {
    std::promise<void> echoed;
    asio::post(io, [&] {
      a->Dial(b->LocalEndpoint(), idB, [&](norvex::Result<std::shared_ptr<Connection>> c) {
        auto conn = *c;
        conn->OpenStream([&, conn](norvex::Result<std::shared_ptr<Stream>> r) {
          auto s = *r;
          s->SetHandlers({.OnData =
                              [&, conn, s](norvex::ByteView, bool) {
                                // Closing before echoed is set keeps the close call inside the
                                // timed iteration, ahead of the next dial.
                                conn->Close();
                                echoed.set_value();
                              },
                          .OnClose = [](norvex::Result<void>) {}});
          s->Write(norvex::Bytes{'x'}, false);
        });
      });
    });
    echoed.get_future().wait();
  }
  std::promise<void> closed;
  asio::post(io, [&] {
    a->Close();
    b->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  guard.reset();
  io.stop();
  thread.join();
}
BENCHMARK(BM_DialToFirstByte)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Checking a peer's certificate afresh (known:0), and once its endpoint has met it (known:1).
void BM_CertificateCheck(benchmark::State& state) {
  const bool known = state.range(0) != 0;
  auto cert = Certificate::Generate(hostKey(3), norvex::Time::Now());
  const std::array<norvex::ByteView, 1> chain = {cert->Der()};
  // Lives across iterations so that it can remember the chain: with known:1 the first iteration
  // meets the certificate and the later ones find it known.
  VerifiedChains verified;
  for (auto _ : state) {
    auto id = known ? verified.PeerID(chain, norvex::Time::Now())
                    : PeerIDFromChain(chain, norvex::Time::Now());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_CertificateCheck)->ArgName("known")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace p2p::quic
