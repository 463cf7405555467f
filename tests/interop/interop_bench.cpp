// One perf stream of 256 MiB per run, timed as the perf protocol's client sees it: between two
// js-libp2p peers, from our host to a js peer and from a js peer to our host, each way, over TCP
// (Noise and Yamux) and over QUIC. js warms up slowly, so smaller transfers understate it; compare
// only figures taken in the same run.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "js_peer.h"
#include "norvex/base/cancel_scope.h"
#include "norvex/base/random.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/peer_address.h"
#include "test_protocols.h"

namespace interop {
namespace {

// 256 << 20 is 268,435,456 bytes, all of them in one direction.
constexpr uint64_t kBytes = uint64_t{256} << 20;
// Bounds a whole js run, node's start included, as well as a connect or a perf stream of ours.
constexpr auto kLimit = std::chrono::seconds(120);

// Which way the bytes go, seen from the dialer.
enum class Way { kUpload, kDownload };

// With downloadOf this gives the two sizes of a perf request, one of which is zero: an upload asks
// for 268,435,456 bytes up and 0 down.
uint64_t uploadOf(Way way) { return way == Way::kUpload ? kBytes : 0; }
uint64_t downloadOf(Way way) { return way == Way::kDownload ? kBytes : 0; }

// The cases use manual time, so an iteration counts for nothing unless this is called. 256 MiB in
// 2 seconds gives 128 MiB/s. Each call overwrites the counter, which is right as long as a case
// runs a single iteration.
void report(benchmark::State& state, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["MiB/s"] = static_cast<double>(kBytes) / (1 << 20) / seconds;
}

// The js dialer's own timing of one perf stream to addr.
void jsPerf(benchmark::State& state, Way way, const std::string& addr) {
  auto r =
      RunJs({"dial", addr, "perf", std::to_string(uploadOf(way)), std::to_string(downloadOf(way))},
            kLimit);
  // A run fails either as a process, with an error in r, or in its own report, with ok false or
  // absent. The temporary strings behind c_str() live until SkipWithError has returned.
  if (!r || !r->value("ok", false)) {
    state.SkipWithError(r ? r->dump().c_str() : r.error().Text().c_str());
    return;
  }
  report(state, r->value("seconds", 0.0));
}

// The address is good only while host is alive, so the two travel together.
struct OurHost {
  std::unique_ptr<p2p::host::Host> host;
  std::string addr;
};

// Which transport carries the stream.
enum class Over { kTCP, kQUIC };

// The limit comes before the mode arguments in Start, so the QUIC case has to spell it out.
norvex::Result<JsListener> startJs(Over over) {
  return over == Over::kQUIC ? JsListener::Start(std::chrono::seconds(20), {"quic"})
                             : JsListener::Start();
}

// The reference points into js, which must outlive it.
const std::string& addrOf(const JsListener& js, Over over) {
  return over == Over::kQUIC ? js.QuicAddr() : js.Addr();
}

// For QUIC the TCP host made first is replaced, and with it any error it had, so the check below
// judges the host that will be used.
norvex::Result<OurHost> startHost(Over over = Over::kTCP) {
  norvex::Result<std::unique_ptr<p2p::host::Host>> host = NewLoopbackHost();
  if (over == Over::kQUIC) {
    // A random seed gives the host a new identity on each start.
    auto key = p2p::crypto::PrivateKey::FromSeed(norvex::RandomBytes(32));
    if (!key) return norvex::Fail(key.error());
    // Port 0 lets the system choose. This is the only listen address, so Addrs().at(0) below is
    // the QUIC one.
    host = p2p::host::Host::Create(
        {.identity = *key,
         .listenAddrs = {*p2p::host::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")},
         .enableQUIC = true});
  }
  if (!host) {
    return norvex::Fail(host.error());
  }
  if (auto r = ServeTestProtocols(**host, std::make_shared<ServedLog>(), kLimit); !r) {
    return norvex::Fail(r.error());
  }
  // Has to be read from the host before the host is moved into the result.
  std::string addr = (*host)->Addrs().at(0).String() + "/p2p/" + (*host)->ID().ToString();
  return OurHost{.host = std::move(*host), .addr = std::move(addr)};
}

// One listener serves the whole case, while each iteration starts a new js dialer. Starting the
// listener is not part of the time reported.
void BM_JsToJs(benchmark::State& state, Way way, Over over) {
  auto js = startJs(over);
  if (!js) {
    state.SkipWithError(js.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    jsPerf(state, way, addrOf(*js, over));
  }
}

void BM_JsToOurHost(benchmark::State& state, Way way, Over over) {
  auto ours = startHost(over);
  if (!ours) {
    state.SkipWithError(ours.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    jsPerf(state, way, ours->addr);
  }
  ours->host->Close();
}

// The connection is made once, ahead of the loop, so the time reported is RunPerf's own for the
// stream.
void BM_OurHostToJs(benchmark::State& state, Way way, Over over) {
  auto js = startJs(over);
  auto ours = startHost(over);
  if (!js || !ours) {
    state.SkipWithError(!js ? js.error().Text().c_str() : ours.error().Text().c_str());
    return;
  }
  auto peer = p2p::multiformats::ParsePeerAddress(addrOf(*js, over));
  if (!peer) {
    state.SkipWithError(peer.error().Text().c_str());
    return;
  }
  // The scope is a temporary that lasts until Connect has returned, and bounds it by kLimit.
  auto c = ours->host->Connect(norvex::CancelScope(norvex::Context::Background(), kLimit), peer->id,
                               {peer->transport});
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = RunPerf(*ours->host, peer->id, uploadOf(way), downloadOf(way), kLimit);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      // Leaves the loop rather than the function, so that the host is still closed below.
      break;
    }
    report(state, r->seconds);
  }
  ours->host->Close();
}

// UseManualTime makes the library take the seconds given to SetIterationTime instead of its own
// clock, which would count node's start too. A single iteration keeps a case to one transfer of
// 256 MiB.
#define PERF_CASE(fn, name, way, over)   \
  BENCHMARK_CAPTURE(fn, name, way, over) \
      ->Iterations(1)                    \
      ->UseManualTime()                  \
      ->Unit(benchmark::kMillisecond)
// Registers four cases for fn, named like BM_JsToJs/quic_upload. The last line has no semicolon
// because the use supplies it.
#define PERF_BENCHMARK(fn)                               \
  PERF_CASE(fn, upload, Way::kUpload, Over::kTCP);       \
  PERF_CASE(fn, download, Way::kDownload, Over::kTCP);   \
  PERF_CASE(fn, quic_upload, Way::kUpload, Over::kQUIC); \
  PERF_CASE(fn, quic_download, Way::kDownload, Over::kQUIC)

// 1,000 short request/response streams (32 bytes echoed) one after another over one connection.
constexpr int kStreams = 1000;

// 1,000 streams in 0.5 seconds give 2,000 streams/s.
void reportStreams(benchmark::State& state, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["streams/s"] = kStreams / seconds;
}

void jsStreams(benchmark::State& state, const std::string& addr) {
  // The 32 bytes must match the request size in BM_StreamsOurHostToJs, or the figures can't be
  // compared.
  auto r = RunJs({"dial", addr, "rr", std::to_string(kStreams), "32"}, kLimit);
  if (!r || !r->value("ok", false)) {
    state.SkipWithError(r ? r->dump().c_str() : r.error().Text().c_str());
    return;
  }
  reportStreams(state, r->value("seconds", 0.0));
}

void BM_StreamsJsToJs(benchmark::State& state) {
  auto js = JsListener::Start();
  if (!js) {
    state.SkipWithError(js.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    jsStreams(state, js->Addr());
  }
}

void BM_StreamsJsToOurHost(benchmark::State& state) {
  auto ours = startHost();
  if (!ours) {
    state.SkipWithError(ours.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    jsStreams(state, ours->addr);
  }
  ours->host->Close();
}

// Does in this process what the js client's "rr" run does for the other two cases. The clock
// covers opening each stream, the echo and the wait for js's event line.
void BM_StreamsOurHostToJs(benchmark::State& state) {
  auto js = JsListener::Start();
  auto ours = startHost();
  if (!js || !ours) {
    state.SkipWithError(!js ? js.error().Text().c_str() : ours.error().Text().c_str());
    return;
  }
  auto peer = p2p::multiformats::ParsePeerAddress(js->Addr());
  if (!peer || !ours->host->Connect(norvex::Context::Background(), peer->id, {peer->transport})) {
    state.SkipWithError("connect");
    return;
  }
  auto data = norvex::RandomBytes(32);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kStreams; ++i) {
      auto s = ours->host->NewStream(norvex::Context::Background(), peer->id, kEchoProtocol);
      // Stops at the first step that fails, and the read loop is then skipped.
      bool ok = s && s->Write(data) && s->CloseWrite();
      size_t got = 0;
      uint8_t buf[64];
      while (ok) {
        auto n = s->Read(buf);
        ok = n.has_value();
        // A failed read leaves ok false; zero bytes end the loop with ok still true, as the normal
        // end of the reply.
        if (!ok || *n == 0) break;
        got += *n;
      }
      // Comparing the total catches a reply that is too short as well as one that is too long; the
      // content is not compared.
      if (!ok || got != data.size()) {
        state.SkipWithError("request failed");
        return;
      }
      (void)js->NextEvent();  // one line per finished stream; read so the pipe never fills
    }
    reportStreams(state,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ours->host->Close();
}

BENCHMARK(BM_StreamsJsToJs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamsJsToOurHost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamsOurHostToJs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

PERF_BENCHMARK(BM_JsToJs);
PERF_BENCHMARK(BM_JsToOurHost);
PERF_BENCHMARK(BM_OurHostToJs);

}  // namespace
}  // namespace interop
