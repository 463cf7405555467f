#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/crypto/sodium.h"
#include "p2p/host/delay_relay.h"
#include "p2p/host/host.h"

namespace p2p::host {
namespace {

using norvex::Context;

// A loopback host on TCP (Noise and Yamux), or with quic on QUIC alone.
std::unique_ptr<Host> benchHost(uint8_t n, bool quic = false) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, n);
  auto h = Host::Create({.identity = *crypto::PrivateKey::FromSeed(seed),
                         .listenAddrs = {*Multiaddr::Parse(quic ? "/ip4/127.0.0.1/udp/0/quic-v1"
                                                                : "/ip4/127.0.0.1/tcp/0")},
                         .enableQUIC = quic,
                         .dialFromListenPort = false});
  return h ? std::move(*h) : nullptr;
}

// One stream, one way: the sender writes 256 MiB in 1 MiB calls, the handler reads it all; over
// TCP (quic:0) and over QUIC (quic:1).
void BM_StreamThroughput(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  auto a = benchHost(1, quic);
  auto b = benchHost(2, quic);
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
BENCHMARK(BM_StreamThroughput)
    ->ArgName("quic")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(4);

// The ceiling for one stream: one core sealing 64 KiB messages (the largest a Noise frame holds)
// with libsodium's ChaCha20-Poly1305, no framing and no I/O. Run beside BM_StreamThroughput.
void BM_BareChaChaPolyEncrypt64KiB(benchmark::State& state) {
  (void)crypto::InitSodium();
  constexpr size_t kMessage = 64 * 1024;
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_KEYBYTES> key{};
  std::array<uint8_t, crypto_aead_chacha20poly1305_ietf_NPUBBYTES> nonce{};
  const std::vector<uint8_t> message(kMessage, 0x5a);
  std::vector<uint8_t> sealed(kMessage + crypto_aead_chacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    unsigned long long n = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &n, message.data(), message.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    ++nonce[4];
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_BareChaChaPolyEncrypt64KiB);

// A host whose "/bench/hello" streams answer with one byte.
std::unique_ptr<Host> helloHost(bool quic) {
  auto b = benchHost(2, quic);
  (void)b->SetStreamHandler("/bench/hello", [](Stream s) {
    uint8_t one[1] = {1};
    (void)s.Write(one);
    (void)s.Close();
  });
  return b;
}

// Where a dials b: b's own addresses, or with delayMs > 0 a relay in front of b that delays
// each way by that much (the relay lives as long as the path).
struct PathToB {
  std::unique_ptr<DelayRelay> relay;
  std::vector<Multiaddr> addrs;
};

PathToB pathTo(const Host& b, bool quic, int64_t delayMs) {
  if (delayMs == 0) return {nullptr, b.Addrs()};
  const uint16_t port =
      *b.ListenAddrs()[0].PortForProtocol(quic ? multiformats::kProtoUDP : multiformats::kProtoTCP);
  auto relay = std::make_unique<DelayRelay>(port, std::chrono::milliseconds(delayMs));
  const std::string at = quic
                             ? "/ip4/127.0.0.1/udp/" + std::to_string(relay->UdpPort()) + "/quic-v1"
                             : "/ip4/127.0.0.1/tcp/" + std::to_string(relay->TcpPort());
  return {std::move(relay), {*Multiaddr::Parse(at)}};
}

// Connects a to b at addrs, opens a hello stream and reads its byte.
bool firstByte(Host& a, const PeerID& b, const std::vector<Multiaddr>& addrs) {
  (void)a.Connect(Context::Background(), b, addrs);
  auto s = a.NewStream(Context::Background(), b, "/bench/hello");
  uint8_t got[1];
  return s && s->Read(got);
}

// Whether a's connections to b all lead to the path's first address (the relay when there is one).
bool onPath(const Host& a, const PeerID& b, const PathToB& path) {
  auto conns = a.ConnsToPeer(b);
  return !conns.empty() && std::all_of(conns.begin(), conns.end(), [&](const ConnInfo& c) {
    return c.remoteAddr == path.addrs[0];
  });
}

// The timed part of both dial benches: the first byte through path, then, with the clock paused
// (the caller resumes it), the check that the connection took that path. False once the
// benchmark is told why it stops.
bool firstByteOnPath(benchmark::State& state, Host& a, const Host& b, const PathToB& path) {
  if (!firstByte(a, b.ID(), path.addrs)) {
    state.SkipWithError("no first byte");
    return false;
  }
  state.PauseTiming();
  if (!onPath(a, b.ID(), path)) {
    state.SkipWithError("connected past the path");
    return false;
  }
  return true;
}

// From a fresh dial to the first byte of a stream answer, over TCP (quic:0) and QUIC (quic:1),
// directly (delay_ms:0) or through a path that delays each way by delay_ms. The dialler is a new
// host each time, whose loop thread is up before the clock runs: a thread's start is not the
// dial's.
void BM_DialToFirstByte(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  auto b = helloHost(quic);
  const PathToB path = pathTo(*b, quic, state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto a = benchHost(1, quic);
    (void)a->Conns();
    state.ResumeTiming();
    if (!firstByteOnPath(state, *a, *b, path)) return;
    a.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DialToFirstByte)
    ->ArgNames({"quic", "delay_ms"})
    ->ArgsProduct({{0, 1}, {0, 1, 5}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The same from a host that dials a peer it met before, once both have let go of the last
// connection: a reconnection.
void BM_RedialToFirstByte(benchmark::State& state) {
  const bool quic = state.range(0) != 0;
  auto b = helloHost(quic);
  auto a = benchHost(1, quic);
  const PathToB path = pathTo(*b, quic, state.range(1));
  for (auto _ : state) {
    if (!firstByteOnPath(state, *a, *b, path)) return;
    (void)a->ClosePeer(b->ID());
    for (int i = 0; i < 1000 && !b->ConnsToPeer(a->ID()).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RedialToFirstByte)
    ->ArgNames({"quic", "delay_ms"})
    ->ArgsProduct({{0, 1}, {0, 1, 5}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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

// Reads one "Key:   value kB" line of another process's status file.
size_t procStatus(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

// The longest and the median of 10 pings, in microseconds.
std::pair<double, double> pingLatency(Host& h, const PeerID& peer) {
  std::vector<double> us;
  for (int i = 0; i < 10; ++i) {
    auto rtt = h.Ping(Context::Background(), peer);
    us.push_back(rtt ? std::chrono::duration<double, std::micro>(*rtt).count() : 1e9);
  }
  std::sort(us.begin(), us.end());
  return {us.back(), us[us.size() / 2]};
}

// 5,000 unread streams: 157 identities open 32 streams each to a protocol whose handler keeps
// its streams and never reads, and fill each stream's window. The attacked host runs in a child
// process so that its resident memory and threads are its own; a well-behaved peer pings it
// before, during and after.
void BM_UnreadStreams(benchmark::State& state) {
  constexpr int kAttackers = 157;
  constexpr int kStreamsEach = 32;
  for (auto _ : state) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      auto victim = benchHost(250);
      std::mutex mu;
      std::vector<Stream> kept;
      (void)victim->SetStreamHandler("/bench/stash", [&](Stream s) {
        std::lock_guard lock(mu);
        kept.push_back(std::move(s));
      });
      const std::string hello = victim->ID().String() + "\n" + victim->Addrs()[0].String() + "\n";
      (void)!write(pipeFds[1], hello.data(), hello.size());
      for (;;) pause();
    }
    close(pipeFds[1]);
    std::string hello;
    char buf[512];
    while (std::count(hello.begin(), hello.end(), '\n') < 2) {
      const ssize_t n = read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) break;
      hello.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    const auto nl = hello.find('\n');
    const PeerID victimID = *PeerID::Parse(hello.substr(0, nl));
    const Multiaddr victimAddr = *Multiaddr::Parse(hello.substr(nl + 1, hello.size() - nl - 2));

    auto good = benchHost(240);
    (void)good->Connect(Context::Background(), victimID, {victimAddr});
    const auto idle = pingLatency(*good, victimID);
    const size_t idleRSS = procStatus(child, "VmRSS:");
    const size_t idleThreads = procStatus(child, "Threads:");

    std::vector<std::unique_ptr<Host>> attackers;
    std::vector<Stream> streams;
    std::vector<uint8_t> fill(256 * 1024, 0x41);  // one initial window
    std::atomic<bool> done{false};
    std::pair<double, double> during{};
    std::thread pinger([&] {
      double worst = 0;
      std::vector<double> medians;
      while (!done) {
        auto p = pingLatency(*good, victimID);
        worst = std::max(worst, p.first);
        medians.push_back(p.second);
      }
      std::sort(medians.begin(), medians.end());
      during = {worst, medians.empty() ? 0 : medians[medians.size() / 2]};
    });
    size_t opened = 0;
    for (int i = 0; i < kAttackers; ++i) {
      auto a = benchHost(static_cast<uint8_t>(1 + i));
      if (!a->Connect(Context::Background(), victimID, {victimAddr})) continue;
      for (int j = 0; j < kStreamsEach; ++j) {
        auto s = a->NewStream(Context::Background(), victimID, "/bench/stash");
        if (!s) continue;
        (void)s->SetWriteDeadline(norvex::Context::Clock::now() + std::chrono::seconds(2));
        (void)s->Write(fill);
        ++opened;
        streams.push_back(std::move(*s));
      }
      attackers.push_back(std::move(a));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    pinger.join();
    const size_t peakRSS = procStatus(child, "VmHWM:");
    const size_t abuseThreads = procStatus(child, "Threads:");
    streams.clear();
    attackers.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto after = pingLatency(*good, victimID);
    state.counters["streams_opened"] = static_cast<double>(opened);
    state.counters["idle_RSS_MiB"] = static_cast<double>(idleRSS) / 1024;
    state.counters["peak_RSS_MiB"] = static_cast<double>(peakRSS) / 1024;
    state.counters["after_RSS_MiB"] = static_cast<double>(procStatus(child, "VmRSS:")) / 1024;
    state.counters["idle_threads"] = static_cast<double>(idleThreads);
    state.counters["abuse_threads"] = static_cast<double>(abuseThreads);
    state.counters["after_threads"] = static_cast<double>(procStatus(child, "Threads:"));
    state.counters["ping_idle_med_us"] = idle.second;
    state.counters["ping_abuse_med_us"] = during.second;
    state.counters["ping_abuse_max_us"] = during.first;
    state.counters["ping_after_med_us"] = after.second;
    good.reset();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_UnreadStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace p2p::host
