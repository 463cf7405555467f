// Hosts under hostile peers: a raw client that speaks the wire by hand does the abuse while a
// well-behaved host keeps pinging and echoing on another protocol.

#include <gtest/gtest.h>
#include <poll.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"
#include "p2p/yamux/session.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::echoOnce;
using fixtures::kEcho;
using fixtures::key;
using fixtures::makeHost;
using fixtures::serveEcho;
using fixtures::within;
using norvex::Context;

// What a listener sends back for an accepted proposal of protocol, before the protocol's bytes.
size_t acceptance(std::string_view protocol) {
  std::vector<uint8_t> out;
  (void)multistream::AppendMessage(out, "/multistream/1.0.0");
  (void)multistream::AppendMessage(out, protocol);
  return out.size();
}

constexpr std::string_view kPing = "/ipfs/ping/1.0.0";

// A host that serves the echo protocol.
std::unique_ptr<Host> makeEchoHost(uint8_t n) {
  auto h = makeHost(n);
  if (h) serveEcho(*h);
  return h;
}

// A peer built from the protocol engines with blocking socket I/O: it opens streams and sends
// exactly what a test tells it, so that it can do what no well-behaved host would.
class RawPeer {
 public:
  RawPeer(uint8_t n, uint16_t port) : socket_(io_), mux_(yamux::Role::kDialer) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    auto dialer = multistream::Dialer::Create({std::string(noise::kProtocolId)});
    send(dialer->TakeOutput());
    std::vector<uint8_t> rest;
    while (!dialer->Done()) {
      auto in = receive();
      if (!dialer->Receive(in)) throw std::runtime_error("security negotiation");
    }
    rest = dialer->TakeRemainder();
    std::vector<uint8_t> out;
    auto h = noise::Handshake::Initiate(key(n), std::nullopt, out);
    send(out);
    out.clear();
    for (;;) {
      auto used = h->Feed(rest, out);
      if (!used) throw std::runtime_error(used.error().Text());
      rest.erase(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(*used));
      if (h->Done()) break;
      auto in = receive();
      rest.insert(rest.end(), in.begin(), in.end());
    }
    send(out);
    auto done = h->Finish();
    if (!done) throw std::runtime_error(done.error().Text());
    session_.emplace(std::move(done->session));
    feed(rest);
  }

  // Opens a stream and sends data on it, negotiation bytes and all.
  uint32_t Open(std::span<const uint8_t> data) {
    const uint32_t id = *mux_.OpenStream();
    Send(id, data);
    return id;
  }
  void Send(uint32_t id, std::span<const uint8_t> data) {
    while (!data.empty()) {
      auto n = mux_.Write(id, data);
      if (!n) return;
      data = data.subspan(*n);
      flush();
      if (!data.empty()) Pump(10ms);
    }
  }
  // A stream proposing protocol, with payload after the proposal.
  uint32_t Propose(std::string_view protocol, std::span<const uint8_t> payload = {}) {
    std::vector<uint8_t> out;
    (void)multistream::AppendMessage(out, "/multistream/1.0.0");
    (void)multistream::AppendMessage(out, protocol);
    out.insert(out.end(), payload.begin(), payload.end());
    return Open(out);
  }

  // Reads and handles what arrives for up to d.
  void Pump(norvex::Duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{.fd = socket_.native_handle(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return;
      asio::error_code ec;
      std::vector<uint8_t> in(64 * 1024);
      const size_t n = socket_.read_some(asio::buffer(in), ec);
      if (ec) {
        closed_ = true;
        return;
      }
      in.resize(n);
      feed(in);
    }
  }

  bool WasReset(uint32_t id) const { return reset_.contains(id); }
  bool Ended(uint32_t id) const { return ended_.contains(id); }
  size_t Received(uint32_t id) const {
    auto it = received_.find(id);
    return it == received_.end() ? 0 : it->second;
  }
  bool Closed() const { return closed_; }

 private:
  void send(std::span<const uint8_t> bytes) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
  }
  std::vector<uint8_t> receive() {
    std::vector<uint8_t> in(64 * 1024);
    in.resize(socket_.read_some(asio::buffer(in)));
    return in;
  }
  void feed(std::span<const uint8_t> in) {
    std::vector<uint8_t> plain;
    if (!session_->Decrypt(in, plain) || !mux_.Receive(plain)) {
      closed_ = true;
      return;
    }
    while (auto ev = mux_.NextEvent()) {
      using Kind = yamux::Event::Kind;
      if (ev->kind == Kind::kReset) reset_.insert(ev->stream);
      if (ev->kind == Kind::kReadable || ev->kind == Kind::kRemoteClosed) {
        uint8_t buf[4096];
        for (;;) {
          auto r = mux_.Read(ev->stream, buf);
          if (!r) break;
          received_[ev->stream] += r->n;
          if (r->eof) ended_.insert(ev->stream);
          if (r->n == 0) break;
        }
      }
    }
    flush();
  }
  void flush() {
    auto out = mux_.Output();
    if (out.empty()) return;
    std::vector<uint8_t> sealed;
    (void)session_->Encrypt(out, sealed);
    mux_.ConsumeOutput(out.size());
    send(sealed);
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::optional<noise::Session> session_;
  yamux::Session mux_;
  std::set<uint32_t> reset_, ended_;
  std::map<uint32_t, size_t> received_;
  bool closed_ = false;
};

uint16_t portOf(Host& h) {
  return *h.ListenAddrs().front().PortForProtocol(multiformats::kProtoTCP);
}

// The well-behaved peer's view while abuse goes on in the background: every ping and echo
// succeeds, and the slowest ping is returned.
struct Bystander {
  Host& self;
  const PeerID& victim;
  norvex::Duration worst{};
  void Check(const char* during) {
    auto rtt = self.Ping(within(5s), victim);
    ASSERT_TRUE(rtt) << during << ": " << rtt.error().Text();
    worst = std::max(worst, *rtt);
    auto e = echoOnce(self, victim, within(5s));
    ASSERT_TRUE(e) << during << ": " << e.error().Text();
  }
};

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(victim && friendly);
    ASSERT_TRUE(friendly->Connect(within(5s), victim->ID(), victim->Addrs()));
  }
  std::unique_ptr<Host> victim = makeEchoHost(1);
  std::unique_ptr<Host> friendly = makeEchoHost(2);
};

TEST_F(Hostile, IdlePingStreamsHoldNoThreadAndAtMostTwoPerPeer) {
  Bystander by{*friendly, victim->ID()};
  // Four identities, each with many idle ping streams (more than the handler pool has threads).
  std::vector<std::unique_ptr<RawPeer>> attackers;
  std::vector<std::vector<uint32_t>> streams(4);
  for (uint8_t i = 0; i < 4; ++i) {
    attackers.push_back(std::make_unique<RawPeer>(10 + i, portOf(*victim)));
    for (int k = 0; k < 40; ++k) streams[i].push_back(attackers[i]->Propose(kPing));
    attackers[i]->Pump(50ms);
  }
  for (auto& a : attackers) a->Pump(200ms);
  by.Check("with idle ping streams");
  for (size_t i = 0; i < attackers.size(); ++i) {
    size_t reset = 0;
    for (uint32_t id : streams[i]) reset += attackers[i]->WasReset(id) ? 1 : 0;
    EXPECT_EQ(reset, streams[i].size() - 2) << "attacker " << i;
  }
  // The two that were kept echo whole payloads, and only whole ones.
  RawPeer& a = *attackers[0];
  std::vector<uint8_t> payload(32 + 5, 7);
  for (uint32_t id : streams[0]) {
    if (!a.WasReset(id)) a.Send(id, payload);
  }
  a.Pump(300ms);
  for (uint32_t id : streams[0]) {
    if (!a.WasReset(id)) {
      EXPECT_EQ(a.Received(id), acceptance(kPing) + 32);
    }
  }
  by.Check("after the pings");
}

TEST_F(Hostile, StreamsThatNeverFinishNegotiatingAreResetAndLongLinesRefused) {
  Bystander by{*friendly, victim->ID()};
  RawPeer a(20, portOf(*victim));
  std::vector<uint32_t> silent, partial, huge;
  for (int i = 0; i < 50; ++i) silent.push_back(a.Open({}));
  // A header and half a proposal.
  std::vector<uint8_t> half;
  (void)multistream::AppendMessage(half, "/multistream/1.0.0");
  half.push_back(40);
  half.insert(half.end(), {'/', 'x'});
  for (int i = 0; i < 50; ++i) partial.push_back(a.Open(half));
  // A 10 MB protocol line: refused on its length, before its bytes are taken.
  std::vector<uint8_t> line;
  (void)multistream::AppendMessage(line, "/multistream/1.0.0");
  const std::vector<uint8_t> varint = {0x80, 0xad, 0xe2, 0x04};  // 10,000,000
  line.insert(line.end(), varint.begin(), varint.end());
  line.resize(line.size() + 200 * 1024, 'a');  // as much as the window lets through
  for (int i = 0; i < 3; ++i) huge.push_back(a.Open(line));
  a.Pump(300ms);
  for (uint32_t id : huge) EXPECT_TRUE(a.WasReset(id)) << "huge line " << id;
  by.Check("during the negotiation abuse");
  // The negotiation time limit (10 s) resets the rest; the connection itself lives on.
  const auto until = std::chrono::steady_clock::now() + 12s;
  auto allReset = [&] {
    for (auto* list : {&silent, &partial}) {
      for (uint32_t id : *list) {
        if (!a.WasReset(id)) return false;
      }
    }
    return true;
  };
  while (!allReset() && std::chrono::steady_clock::now() < until) {
    a.Pump(500ms);
    by.Check("while streams wait to negotiate");
  }
  EXPECT_TRUE(allReset());
  EXPECT_FALSE(a.Closed());
  // Afterwards the same peer is served like any other.
  const uint32_t ping = a.Propose(kPing, std::vector<uint8_t>(32, 1));
  a.Pump(300ms);
  EXPECT_EQ(a.Received(ping), acceptance(kPing) + 32);
}

TEST(HostileFairness, IdentitiesHoldingHandlersLeaveThreadsForOthers) {
  // A small pool, and a protocol whose handler keeps its thread while the remote keeps the
  // stream open, as a request-response server with an idle time does.
  Options o{.identity = key(1),
            .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
            .handlerThreads = 8,
            .handlerQueue = 64};
  auto made = Host::Create(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  Host& victim = **made;
  serveEcho(victim);
  ASSERT_TRUE(victim.SetStreamHandler("/test/hold/1.0.0", [](Stream s) {
    uint8_t buf[64];
    while (true) {
      auto n = s.Read(within(20s), buf);
      if (!n || *n == 0) break;
    }
  }));
  auto friendly = makeEchoHost(2);
  ASSERT_TRUE(friendly->Connect(within(5s), victim.ID(), victim.Addrs()));
  Bystander by{*friendly, victim.ID()};
  std::vector<std::unique_ptr<Host>> attackers;
  std::vector<Stream> held;
  for (uint8_t i = 0; i < 3; ++i) {
    attackers.push_back(makeEchoHost(50 + i));
    ASSERT_TRUE(attackers.back()->Connect(within(5s), victim.ID(), victim.Addrs()));
    for (int k = 0; k < 32; ++k) {
      auto s = attackers.back()->NewStream(within(5s), victim.ID(), "/test/hold/1.0.0");
      if (s) held.push_back(std::move(*s));
    }
  }
  for (int round = 0; round < 3; ++round) by.Check("while three peers hold their streams");
  held.clear();
  for (auto& a : attackers) a->Close();
  by.Check("after they left");
}

TEST_F(Hostile, SilentPeersDoNotDelayTheIdentifyOfOthers) {
  auto events = victim->Events().Subscribe();
  // More silent peers than identify has threads: each leaves our identify request unanswered.
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (uint8_t i = 0; i < 12; ++i)
    silent.push_back(std::make_unique<RawPeer>(30 + i, portOf(*victim)));
  auto late = makeEchoHost(3);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(late->Connect(within(5s), victim->ID(), victim->Addrs()));
  auto ctx = within(10s);
  for (;;) {
    auto ev = events->Next(ctx);
    ASSERT_TRUE(ev) << ev.error().Text();
    const auto* id = std::get_if<PeerIdentified>(&*ev);
    if (id != nullptr && id->peer == late->ID()) break;
  }
  // Well before the silent peers' own time limit (5 s) runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(victim->Peerstore().PubKey(late->ID()));
}

}  // namespace
}  // namespace p2p::host
