/*
 * Runs circuits end to end between real hosts on loopback addresses: a relay R, a target A that
 * listens nowhere and holds a reservation, and a dialler B. The Trio fixture sets this up, and the
 * tests then connect B to A through R and look at the connection from both ends and at the relay's
 * circuit count. They cover streams that do or do not allow a limited connection, refusals by the
 * relay and by the target, and the end of a circuit through a limit, a close or the relay's
 * departure. State on the far side changes asynchronously, so it is polled with eventually.
 */
#include "p2p/relay/circuits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/testing/eventually.h"
#include "p2p/host/host_test_util.h"
#include "p2p/relay/circuit_addr.h"
#include "p2p/relay/client.h"
#include "p2p/relay/relay_test_util.h"
#include "p2p/relay/service.h"

namespace p2p::relay {
namespace {

using fixtures::echoBytes;
using fixtures::hostAt;
using host::Host;
using host::Stream;
using host::fixtures::key;
using host::fixtures::ma;
using host::fixtures::within;

constexpr auto kWait = std::chrono::seconds(10);

// A host of identity n that listens nowhere, as one behind a NAT: only its own dials and
// circuits reach it.
std::unique_ptr<Host> hiddenHost(uint8_t n, bool quic = false) {
  return host::fixtures::makeHost(n, [quic](host::Options& o) {
    o.listenAddrs = {};
    o.enableQUIC = quic;
  });
}

// A host of identity n on 127.0.0.<ip> over QUIC only.
std::unique_ptr<Host> quicHostAt(uint8_t n, int ip) {
  return host::fixtures::makeHost(n, [ip](host::Options& o) {
    o.listenAddrs = {ma(norvex::Sprintf("/ip4/127.0.0.%d/udp/0/quic-v1", ip))};
    o.enableQUIC = true;
  });
}

// Polls a condition until it holds or kWait passes.
const norvex::Eventually eventually(kWait, std::chrono::milliseconds(5));

// The circuit address of target through relay r.
Multiaddr circuitTo(Host& r, const PeerID& target) {
  auto relayAddr = r.ListenAddrs().front().Encapsulate(ma("/p2p/" + r.ID().ToString()));
  auto addr = CircuitAddrFor(*relayAddr, target);
  EXPECT_TRUE(addr) << addr.error().Text();
  return *addr;
}

// Relay R on 127.0.0.1 with a relay service; A (target, reserved) hidden and B (dialler) on
// 127.0.0.3, both with circuits enabled and serving echo. All on TCP, or all on QUIC.
struct Trio {
  explicit Trio(ServiceOptions options = {}, bool quic = false) {
    r = quic ? quicHostAt(1, 1) : hostAt(1, 1);
    a = hiddenHost(2, quic);
    b = quic ? quicHostAt(3, 3) : hostAt(3, 3);
    auto started = Service::Start(*r, key(1), norvex::SystemClock(), options);
    EXPECT_TRUE(started) << started.error().Text();
    if (started) svc = std::move(*started);
    for (Host* h : {a.get(), b.get()}) {
      EXPECT_TRUE(EnableCircuits(*h));
      host::fixtures::serveEcho(*h);
    }
    // A has to connect first, because Reserve is given only R's peer id and no address. B is left
    // unconnected, so its first circuit dial has to reach R by itself.
    EXPECT_TRUE(a->Connect(within(kWait), r->ID(), r->ListenAddrs()));
    auto reserved = Reserve(within(kWait), *a, r->ID());
    EXPECT_TRUE(reserved) << reserved.error().Text();
  }

  // Members are destroyed in reverse order, so the service goes before the host it was started on.
  std::unique_ptr<Host> r, a, b;
  std::unique_ptr<Service> svc;
};

// Over TCP, and with every host on QUIC: the reservation, the circuit and the relayed
// connection's streams all ride QUIC streams.
TEST(Circuits, ReservedPeerIsReachedOverALimitedConnection) {
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "over QUIC" : "over TCP");
    Trio t({}, quic);
    const Multiaddr addr = circuitTo(*t.r, t.a->ID());
    auto connected = t.b->Connect(within(kWait), t.a->ID(), {addr});
    ASSERT_TRUE(connected) << connected.error().Text();

    auto out = t.b->ConnsToPeer(t.a->ID());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].limited);
    EXPECT_EQ(out[0].direction, host::Direction::kOutbound);
    // The address ends at /p2p-circuit without A's id: it is the form relayedAddr builds, not the
    // address that was dialled.
    EXPECT_EQ(out[0].remoteAddr.ToString(), t.r->ListenAddrs().front().ToString() + "/p2p/" +
                                                t.r->ID().ToString() + "/p2p-circuit");
    // Connect returning on B does not mean that A has listed the connection yet.
    ASSERT_TRUE(eventually([&] { return t.a->ConnsToPeer(t.b->ID()).size() == 1; }));
    auto in = t.a->ConnsToPeer(t.b->ID());
    EXPECT_TRUE(in[0].limited);
    EXPECT_EQ(in[0].direction, host::Direction::kInbound);
    EXPECT_TRUE(host::IsCircuitAddr(in[0].remoteAddr)) << in[0].remoteAddr.ToString();

    // Connect again is content with the relayed connection; no second circuit.
    ASSERT_TRUE(t.b->Connect(within(kWait), t.a->ID(), {addr}));
    EXPECT_EQ(t.b->ConnsToPeer(t.a->ID()).size(), 1u);
    EXPECT_EQ(t.svc->Circuits(), 1u);

    // The open connection does not help a stream that has not opted in to a limited one; the same
    // call with allowLimited succeeds below.
    auto refused = t.b->NewStream(within(kWait), t.a->ID(), host::fixtures::kEcho);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(norvex::IsError(refused.error(), host::ErrLimitedConnection))
        << refused.error().Text();

    const host::NewStreamOptions limitedOK{.allowLimited = true, .reason = "test"};
    auto s = t.b->NewStream(within(kWait), t.a->ID(), host::fixtures::kEcho, limitedOK);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(s->Conn().limited);
    const auto start = std::chrono::steady_clock::now();
    // 1 MiB passes under the relay's default options, while the data cap case further down cuts
    // the same amount at 256 KiB.
    auto echoed = echoBytes(*s, 1 << 20);
    EXPECT_TRUE(echoed) << echoed.error().Text();
    std::printf("relayed connection %s: 1 MiB echoed in %.1f ms\n", quic ? "over QUIC" : "over TCP",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
    // The other way round, on the same connection.
    auto back = t.a->NewStream(within(kWait), t.b->ID(), host::fixtures::kEcho, limitedOK);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(echoBytes(*back, 4096));

    // Closing ends the circuit at the relay too.
    ASSERT_TRUE(t.b->ClosePeer(t.a->ID()));
    // Only B closed anything; the relay's count and A's list have to follow from that.
    EXPECT_TRUE(eventually([&] { return t.svc->Circuits() == 0; }));
    EXPECT_TRUE(eventually([&] { return t.a->ConnsToPeer(t.b->ID()).empty(); }));
  }
}

TEST(Circuits, NewStreamDialsKnownCircuitAddressesOnlyWhenLimitedIsAllowed) {
  Trio t;
  // Connect is not called in this test, so the peer store is all B has to find A: the circuit
  // address stands under A's id and the relay's own address under R's.
  t.b->Peerstore().AddAddrs(t.a->ID(), {circuitTo(*t.r, t.a->ID())}, std::chrono::hours(1));
  t.b->Peerstore().AddAddrs(t.r->ID(), t.r->ListenAddrs(), std::chrono::hours(1));

  auto refused = t.b->NewStream(within(kWait), t.a->ID(), host::fixtures::kEcho);
  ASSERT_FALSE(refused);
  // The refused call must not leave a circuit connection behind, so the stream opened next is the
  // one that causes the dial.
  EXPECT_TRUE(t.b->ConnsToPeer(t.a->ID()).empty());

  auto s = t.b->NewStream(within(kWait), t.a->ID(), host::fixtures::kEcho,
                          {.allowLimited = true, .reason = "test"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(host::IsCircuitAddr(s->Conn().remoteAddr));
  EXPECT_TRUE(echoBytes(*s, 10'000));
}

// The peer's direct addresses stay undialled, and a list without a circuit reaches nothing.
TEST(Circuits, ConnectThroughRelayDialsOnlyTheCircuit) {
  Trio t;
  // A real listener stands in for A's direct address, so that a direct dial would leave a trace.
  // It is non-blocking so that the accept at the end returns at once when nobody has connected.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // The port was left at zero for the bind, so the kernel chose one; it is read back here for use
  // in the address.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const Multiaddr direct = ma(norvex::Sprintf("/ip4/127.0.0.1/tcp/%d", ntohs(addr.sin_port)));
  t.b->Peerstore().AddAddrs(t.a->ID(), {direct}, std::chrono::hours(1));

  // The direct address is given in the list as well as in the peer store, so it has to be passed
  // over in both places.
  auto reached =
      t.b->ConnectThroughRelay(within(kWait), t.a->ID(), {direct, circuitTo(*t.r, t.a->ID())});
  ASSERT_TRUE(reached) << reached.error().Text();
  auto conns = t.b->ConnsToPeer(t.a->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].limited);
  // Open already: no second circuit.
  ASSERT_TRUE(t.b->ConnectThroughRelay(within(kWait), t.a->ID(), {circuitTo(*t.r, t.a->ID())}));
  EXPECT_EQ(t.svc->Circuits(), 1u);

  // The relayed connection from above is still open, yet the call fails: an open connection does
  // not make up for a list without a circuit address.
  auto none = t.b->ConnectThroughRelay(within(kWait), t.a->ID(), {direct});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no circuit address to reach the peer through");
  // The kernel completes connections to a listening socket without an accept, so a direct dial
  // would be waiting in the backlog and accept would return a descriptor. EAGAIN shows that none
  // came.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ::close(listener);
}

TEST(Circuits, WithoutAReservationTheDialNamesTheRelaysStatus) {
  Trio t;
  auto c = hostAt(4, 4);
  ASSERT_TRUE(EnableCircuits(*c));
  // C has circuits enabled but never reserves at R, so the dial gets as far as the relay and is
  // turned down there.
  auto r = t.b->Connect(within(kWait), c->ID(), {circuitTo(*t.r, c->ID())});
  ASSERT_FALSE(r);
  // The status name reaches the caller inside the error of the whole dial, so the text is searched
  // and not compared in full.
  EXPECT_NE(r.error().Text().find("relay: connect refused: NO_RESERVATION"), std::string::npos)
      << r.error().Text();
  EXPECT_TRUE(t.b->ConnsToPeer(c->ID()).empty());
}

TEST(Circuits, AHostOverItsInboundLimitRefusesTheCircuit) {
  auto r = hostAt(1, 1);
  auto a = host::fixtures::makeHost(2, [](host::Options& o) {
    o.listenAddrs = {};
    o.maxInboundConnections = 0;  // only its own connections
  });
  auto b = hostAt(3, 3);
  auto svc = Service::Start(*r, key(1), norvex::SystemClock());
  ASSERT_TRUE(svc);
  ASSERT_TRUE(EnableCircuits(*a));
  ASSERT_TRUE(EnableCircuits(*b));
  // This is A's own dial, so an inbound limit of zero does not stop it, nor the reservation made
  // over it. Only the circuit counts as inbound.
  ASSERT_TRUE(a->Connect(within(kWait), r->ID(), r->ListenAddrs()));
  ASSERT_TRUE(Reserve(within(kWait), *a, r->ID()));
  auto refused = b->Connect(within(kWait), a->ID(), {circuitTo(*r, a->ID())});
  ASSERT_FALSE(refused);
  // Admit says no on A, serveStop answers the relay with kConnectionFailed, and B finds that
  // status named in the relay's refusal.
  EXPECT_NE(refused.error().Text().find("CONNECTION_FAILED"), std::string::npos)
      << refused.error().Text();
  EXPECT_TRUE(a->ConnsToPeer(b->ID()).empty());
}

// The limits as they reach relayed connections: each case on a relay with one option set low.
TEST(Circuits, PassedLimitsEndTheConnectionOnBothSides) {
  struct Case {
    const char* name;
    ServiceOptions options;
    size_t bytes;  // echoed on the connection; the limit cuts it
  };
  // 256u << 10 is 262,144 bytes, a quarter of the 1 MiB that this case tries to echo.
  ServiceOptions dataCap;
  dataCap.circuitData = 256u << 10;
  // The echo has to be still running when the second is over, hence the much larger 64u << 20, or
  // 67,108,864 bytes, for this case.
  ServiceOptions shortTime;
  shortTime.circuitDuration = std::chrono::seconds(1);
  const Case cases[] = {
      {"data cap", dataCap, 1u << 20},
      {"duration cap", shortTime, 64u << 20},
  };
  for (const auto& c : cases) {
    // Each case gets hosts and a relay of its own, so a circuit count of zero at the end speaks
    // for this case alone.
    Trio t(c.options);
    // Connecting and opening the stream must still fit within the lowered limits; the cut is
    // expected during the echo.
    ASSERT_TRUE(t.b->Connect(within(kWait), t.a->ID(), {circuitTo(*t.r, t.a->ID())})) << c.name;
    auto s = t.b->NewStream(within(kWait), t.a->ID(), host::fixtures::kEcho,
                            {.allowLimited = true, .reason = "test"});
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    auto echoed = echoBytes(*s, c.bytes);
    ASSERT_FALSE(echoed) << c.name;
    // The cut may show as the end of the connection or as a reset of the stream, and either is
    // accepted.
    EXPECT_TRUE(norvex::IsError(echoed.error(), host::ErrConnectionClosed) ||
                norvex::IsError(echoed.error(), host::ErrStreamReset))
        << c.name << ": " << echoed.error().Text();
    EXPECT_TRUE(eventually([&] { return t.b->ConnsToPeer(t.a->ID()).empty(); })) << c.name;
    EXPECT_TRUE(eventually([&] { return t.a->ConnsToPeer(t.b->ID()).empty(); })) << c.name;
    EXPECT_TRUE(eventually([&] { return t.svc->Circuits() == 0; })) << c.name;
  }
}

TEST(Circuits, ARelayThatGoesAwayEndsTheConnectionOnBothSides) {
  Trio t;
  ASSERT_TRUE(t.b->Connect(within(kWait), t.a->ID(), {circuitTo(*t.r, t.a->ID())}));
  auto s = t.b->NewStream(within(kWait), t.a->ID(), host::fixtures::kEcho,
                          {.allowLimited = true, .reason = "test"});
  ASSERT_TRUE(s) << s.error().Text();
  // A read waits on the relayed connection when the relay leaves.
  auto reading = std::async(std::launch::async, [&] {
    uint8_t buf[16];
    return s->Read(within(kWait), buf);
  });
  t.svc->Close();
  t.r->Close();
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), host::ErrConnectionClosed) ||
              norvex::IsError(r.error(), host::ErrStreamReset))
      << r.error().Text();
  EXPECT_TRUE(eventually([&] { return t.b->ConnsToPeer(t.a->ID()).empty(); }));
  EXPECT_TRUE(eventually([&] { return t.a->ConnsToPeer(t.b->ID()).empty(); }));
}

TEST(Circuits, NoReservationOverARelayedConnection) {
  // A reaches relay Q only through R; a reservation at Q over that connection is refused.
  Trio t;
  // Q runs a relay service but listens nowhere, so A can reach it only by a circuit through R. For
  // that Q itself needs a reservation at R, made below.
  auto q = hiddenHost(4);
  auto qsvc = Service::Start(*q, key(4), norvex::SystemClock());
  ASSERT_TRUE(qsvc);
  ASSERT_TRUE(EnableCircuits(*q));
  ASSERT_TRUE(q->Connect(within(kWait), t.r->ID(), t.r->ListenAddrs()));
  ASSERT_TRUE(Reserve(within(kWait), *q, t.r->ID()));
  ASSERT_TRUE(t.a->Connect(within(kWait), q->ID(), {circuitTo(*t.r, q->ID())}));
  // allowLimited lets the request travel over the circuit, so this refusal is Q's own answer and
  // not a local one.
  auto res = Reserve(within(kWait), *t.a, q->ID(), {.allowLimited = true, .reason = "test"});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "relay: reservation refused: PERMISSION_DENIED");
  // Without the mark the limited connection is not used at all.
  auto unmarked = Reserve(within(kWait), *t.a, q->ID());
  ASSERT_FALSE(unmarked);
  // Here NewStream fails on A's side before any request is sent, which is why the error is the
  // host's and not a relay status.
  EXPECT_TRUE(norvex::IsError(unmarked.error(), host::ErrLimitedConnection))
      << unmarked.error().Text();
}

}  // namespace
}  // namespace p2p::relay
