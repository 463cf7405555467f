#include "p2p/host/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"
#include "p2p/transport/tcp.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::echoOnce;
using fixtures::kEcho;
using fixtures::key;
using fixtures::ma;
using fixtures::makeHost;
using fixtures::serveEcho;
using norvex::Context;

bool has(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Reads sub until an identification of peer after which done() holds (the first one, without
// done). Each identification is applied to the peer store before it is an event, so the state
// it brings can be checked once it is read.
testing::AssertionResult identified(Subscription& sub, const PeerID& peer,
                                    const std::function<bool()>& done = nullptr) {
  auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), 10s);
  for (;;) {
    auto ev = sub.Next(ctx);
    if (!ev) {
      cancel();
      return testing::AssertionFailure()
             << "no identification of " << peer.String() << ": " << ev.error().Text();
    }
    const auto* id = std::get_if<PeerIdentified>(&*ev);
    if (id != nullptr && id->peer == peer && (!done || done())) {
      cancel();
      return testing::AssertionSuccess();
    }
  }
}

// Three hosts on loopback: a, b and c.
class Services : public testing::Test {
 protected:
  void SetUp() override {
    a = makeHost(1);
    b = makeHost(2);
    c = makeHost(3);
    ASSERT_TRUE(a && b && c);
    serveEcho(*b);
  }
  std::unique_ptr<Host> a, b, c;
};

TEST_F(Services, IdentifyFillsThePeerStoresBothWaysAndPushesChanges) {
  auto aEvents = a->Events().Subscribe();
  auto bEvents = b->Events().Subscribe();
  ASSERT_TRUE(a->Connect(Context::Background(), b->ID(), b->Addrs()));
  // The identify of the connection, not a push that may come first, records the observed
  // address.
  ASSERT_TRUE(identified(*aEvents, b->ID(), [&] { return !a->ObservedAddrs().empty(); }));
  ASSERT_TRUE(identified(*bEvents, a->ID(), [&] { return !b->ObservedAddrs().empty(); }));
  for (auto* p : {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/ping/1.0.0"}) {
    EXPECT_TRUE(has(a->Peerstore().Protocols(b->ID()), p)) << p;
    EXPECT_TRUE(has(b->Peerstore().Protocols(a->ID()), p)) << p;
  }
  EXPECT_FALSE(has(b->Peerstore().Protocols(a->ID()), kEcho));
  EXPECT_EQ(a->Peerstore().Addrs(b->ID()), b->Addrs());
  EXPECT_EQ(b->Peerstore().Addrs(a->ID()), a->Addrs());
  auto key = b->Peerstore().PubKey(a->ID());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, crypto::PrivateKey(::p2p::host::key(1)).Public());

  // Each side learns where the other saw it: a's outbound address, b's listen address.
  const auto conns = a->ConnsToPeer(b->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0].limited);
  EXPECT_EQ(conns[0].remoteAddr, b->Addrs()[0]);
  ASSERT_EQ(a->ObservedAddrs().size(), 1u);
  EXPECT_EQ(a->ObservedAddrs()[0].addr, conns[0].localAddr);
  EXPECT_EQ(a->ObservedAddrs()[0].count, 1u);
  ASSERT_EQ(b->ObservedAddrs().size(), 1u);
  EXPECT_EQ(b->ObservedAddrs()[0].addr, b->Addrs()[0]);

  // A new protocol reaches the peer by push, and so does its removal.
  ASSERT_TRUE(a->SetStreamHandler("/test/new/1.0.0", [](Stream) {}));
  EXPECT_TRUE(identified(*bEvents, a->ID(), [&] {
    return has(b->Peerstore().Protocols(a->ID()), "/test/new/1.0.0");
  }));
  ASSERT_TRUE(a->RemoveStreamHandler("/test/new/1.0.0"));
  EXPECT_TRUE(identified(*bEvents, a->ID(), [&] {
    return !has(b->Peerstore().Protocols(a->ID()), "/test/new/1.0.0");
  }));
}

// What a peer saw of a connection from a socket we do not listen on, here a TCP dial of a host
// that listens on QUIC alone, is no address of ours: identify does not count it. Over QUIC the
// dial leaves from the listening socket, and the peer's view of it counts.
TEST_F(Services, OnlyObservationsOfAListeningSocketCount) {
  auto quicOnly = [](Options& o) {
    o.listenAddrs = {ma("/ip4/127.0.0.1/udp/0/quic-v1")};
    o.enableQUIC = true;
  };
  auto q = makeHost(4, quicOnly);
  auto p = makeHost(5, quicOnly);
  ASSERT_TRUE(q && p);
  auto events = q->Events().Subscribe();
  ASSERT_TRUE(q->Connect(Context::Background(), a->ID(), a->Addrs()));
  ASSERT_TRUE(identified(*events, a->ID()));
  EXPECT_TRUE(q->ObservedAddrs().empty());
  ASSERT_TRUE(q->Connect(Context::Background(), p->ID(), p->Addrs()));
  ASSERT_TRUE(identified(*events, p->ID()));
  ASSERT_EQ(q->ObservedAddrs().size(), 1u);
  EXPECT_EQ(q->ObservedAddrs()[0].addr, q->ListenAddrs()[0]);
}

// Announced addresses follow the listen addresses, as given, and reach peers by identify.
TEST_F(Services, AnnouncedAddressesAreToldAfterTheListenAddresses) {
  const Multiaddr name = ma("/dns4/peer.example/tcp/4001");
  auto d = makeHost(4, [&](Options& o) { o.announceAddrs = {name, name}; });
  ASSERT_TRUE(d);
  const auto addrs = d->Addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], d->ListenAddrs()[0]);
  EXPECT_EQ(addrs[1], name);
  auto events = a->Events().Subscribe();
  ASSERT_TRUE(a->Connect(Context::Background(), d->ID(), d->ListenAddrs()));
  ASSERT_TRUE(identified(*events, d->ID()));
  EXPECT_EQ(a->Peerstore().Addrs(d->ID()), addrs);
}

TEST_F(Services, IdentifyEventsReachEverySubscriberUntilItCloses) {
  std::mutex mu;
  std::vector<PeerID> handled;
  // Subscribed first, so the handler has run by the time the queue below has an event.
  auto handler = a->Events().Subscribe([&](const Event& ev) {
    if (const auto* id = std::get_if<PeerIdentified>(&ev)) {
      std::lock_guard lock(mu);
      handled.push_back(id->peer);
    }
  });
  auto queued = a->Events().Subscribe();

  ASSERT_TRUE(a->Connect(Context::Background(), b->ID(), b->Addrs()));
  ASSERT_TRUE(identified(*queued, b->ID()));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(handled.empty());
    EXPECT_EQ(std::count(handled.begin(), handled.end(), b->ID()), std::ssize(handled));
  }

  // A closed subscription hears nothing more; the other one goes on.
  handler->Close();
  ASSERT_TRUE(c->Connect(Context::Background(), a->ID(), a->Addrs()));
  ASSERT_TRUE(identified(*queued, c->ID()));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(std::count(handled.begin(), handled.end(), c->ID()), 0);
  }

  // An identification is not kept for later subscribers, as the state kinds are.
  auto later = a->Events().Subscribe();
  a->Events().Emit(NATDeviceTypeChanged{NATTransport::kTCP, NATDeviceType::kEndpointIndependent});
  auto first = later->Next(Context::Background());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(std::holds_alternative<NATDeviceTypeChanged>(*first));
}

TEST_F(Services, PingWorksBothWays) {
  ASSERT_TRUE(a->Connect(Context::Background(), b->ID(), b->Addrs()));
  for (int i = 0; i < 3; ++i) {
    const auto start = Context::Clock::now();
    auto ab = a->Ping(Context::Background(), b->ID());
    const auto took = Context::Clock::now() - start;
    ASSERT_TRUE(ab) << ab.error().Text();
    EXPECT_GT(ab->count(), 0);
    EXPECT_LE(*ab, took);  // the round trip is part of the call
    auto ba = b->Ping(Context::Background(), a->ID());
    ASSERT_TRUE(ba) << ba.error().Text();
  }
}

TEST_F(Services, NewStreamDialsFromThePeerStoreAndFailsInTimeWithout) {
  c->Peerstore().AddAddrs(b->ID(), b->Addrs(), peerstore::kAddressTTL);
  EXPECT_TRUE(c->Peers().empty());
  auto r = echoOnce(*c, b->ID());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(c->Peers(), std::vector<PeerID>{b->ID()});

  // No address at all, then only an address that never answers: both end by the deadline.
  const PeerID stranger = PeerIDFromKey(key(9).Public());
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
    norvex::Error want;
  } cases[] = {
      {"no addresses", {}, ErrNoAddresses},
      {"silent address", {ma("/ip4/192.0.2.1/tcp/4001")}, norvex::ErrDeadlineExceeded},
  };
  for (auto& k : cases) {
    c->Peerstore().AddAddrs(stranger, k.addrs, peerstore::kAddressTTL);
    auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), 300ms);
    auto s = c->NewStream(ctx, stranger, kEcho);
    cancel();
    ASSERT_FALSE(s) << k.name;
    if (norvex::IsError(s.error(), k.want)) continue;
    // A silent address may also fail at once where the network refuses it, but never by the
    // dial's own time limit, which is far beyond the context's.
    EXPECT_FALSE(k.addrs.empty()) << k.name << ": " << s.error().Text();
    EXPECT_FALSE(norvex::IsError(s.error(), transport::ErrDialTimeout)) << s.error().Text();
  }
}

TEST_F(Services, ClosingAPeersConnectionsIsSeenOnTheOtherSide) {
  std::promise<norvex::Error> heldEnd;
  ASSERT_TRUE(b->SetStreamHandler("/test/held/1.0.0", [&](Stream s) {
    uint8_t one[1];
    auto n = s.Read(one);
    heldEnd.set_value(n ? norvex::NewError("read returned") : n.error());
  }));
  // b identifies a peer over a connection it counts among its peers.
  auto bEvents = b->Events().Subscribe();
  ASSERT_TRUE(a->Connect(Context::Background(), b->ID(), b->Addrs()));
  ASSERT_TRUE(identified(*bEvents, a->ID()));
  ASSERT_TRUE(c->Connect(Context::Background(), b->ID(), b->Addrs()));
  ASSERT_TRUE(identified(*bEvents, c->ID()));
  auto expected = std::vector<PeerID>{a->ID(), c->ID()};
  std::sort(expected.begin(), expected.end(),
            [](const PeerID& x, const PeerID& y) { return x.String() < y.String(); });
  EXPECT_EQ(b->Peers(), expected);

  auto held = a->NewStream(Context::Background(), b->ID(), "/test/held/1.0.0");
  ASSERT_TRUE(held);
  ASSERT_TRUE(a->ClosePeer(b->ID()));
  EXPECT_TRUE(a->ConnsToPeer(b->ID()).empty());
  // b's stream ends once b has seen the connection go, and by then b has let go of the peer.
  auto end = heldEnd.get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(norvex::IsError(end.get(), ErrConnectionClosed));
  EXPECT_EQ(b->Peers(), std::vector<PeerID>{c->ID()});
  uint8_t buf[4];
  auto n = held->Read(buf);
  EXPECT_TRUE(!n && norvex::IsError(n.error(), ErrConnectionClosed));
  // The peer store still knows b, so the next stream dials again.
  EXPECT_TRUE(echoOnce(*a, b->ID()));
}

TEST_F(Services, AFailingHandlerResetsOnlyItsOwnStream) {
  ASSERT_TRUE(b->SetStreamHandler("/test/throw/1.0.0", [](Stream s) {
    uint8_t one[1];
    (void)s.Read(one);
    throw std::runtime_error("handler failed");
  }));
  ASSERT_TRUE(b->SetStreamHandler("/test/forget/1.0.0", [](Stream) {}));
  ASSERT_TRUE(a->Connect(Context::Background(), b->ID(), b->Addrs()));
  for (auto* p : {"/test/throw/1.0.0", "/test/forget/1.0.0"}) {
    // The reset may overtake the protocol's acceptance, and then the opening fails already.
    auto s = a->NewStream(Context::Background(), b->ID(), p);
    if (s) {
      uint8_t one[1] = {1};
      (void)s->Write(one);
      auto n = s->Read(one);
      EXPECT_TRUE(!n && norvex::IsError(n.error(), ErrStreamReset)) << p;
    }
    EXPECT_TRUE(echoOnce(*a, b->ID())) << p;
    EXPECT_EQ(a->ConnsToPeer(b->ID()).size(), 1u) << p;
  }
}

TEST_F(Services, AFloodOfStreamsIsRefusedPastTheLimitWhileOthersGoOn) {
  constexpr size_t kPerPeer = 8;
  auto victim = makeHost(4, [](Options& o) {
    o.maxInboundStreamsPerPeer = kPerPeer;
    o.maxStreamsPerConnection = 32;
  });
  serveEcho(*victim);
  std::atomic<int> running = 0, most = 0;
  std::atomic<bool> release = false;
  ASSERT_TRUE(victim->SetStreamHandler("/test/hold/1.0.0", [&](Stream s) {
    const int now = ++running;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    release.wait(false);
    --running;
    (void)s.Close();
  }));
  ASSERT_TRUE(a->Connect(Context::Background(), victim->ID(), victim->Addrs()));
  ASSERT_TRUE(c->Connect(Context::Background(), victim->ID(), victim->Addrs()));

  std::vector<Stream> kept;
  size_t refused = 0;
  for (int i = 0; i < 400; ++i) {
    // Only bounds the test: the victim answers every stream, if only by refusing it.
    auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), 10s);
    auto s = a->NewStream(ctx, victim->ID(), "/test/hold/1.0.0");
    cancel();
    if (s) {
      kept.push_back(std::move(*s));
    } else {
      EXPECT_FALSE(norvex::IsError(s.error(), norvex::ErrDeadlineExceeded)) << "stream " << i;
      ++refused;
    }
    if (i % 100 == 50) {
      // The other peer is served all along.
      auto r = echoOnce(*c, victim->ID());
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
  EXPECT_LE(most.load(), static_cast<int>(kPerPeer));
  EXPECT_TRUE(echoOnce(*c, victim->ID()));

  // Released, the handlers close their streams; the streams the victim refused after
  // negotiating them read as reset.
  release = true;
  release.notify_all();
  size_t alive = 0, reset = 0;
  for (auto& s : kept) {
    uint8_t one[1];
    auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), 10s);
    auto n = s.Read(ctx, one);
    cancel();
    if (n && *n == 0) {
      ++alive;
    } else if (!n && norvex::IsError(n.error(), ErrStreamReset)) {
      ++reset;
    } else {
      ADD_FAILURE() << (n ? "data read" : n.error().Text());
    }
  }
  EXPECT_LE(alive, kPerPeer);
  EXPECT_GT(refused + reset, 300u) << "the flood was not refused";
  kept.clear();
  victim->Close();
}

TEST_F(Services, HandshakesUnderWayAreBounded) {
  auto victim = makeHost(5, [](Options& o) { o.maxPendingInbound = 2; });
  const auto port = victim->Addrs()[0].PortForProtocol(multiformats::kProtoTCP);
  ASSERT_TRUE(port);
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> raw;
  // Each connect returns once the connection waits in the listener's queue, which the host
  // takes in order: the third finds two handshakes under way.
  for (int i = 0; i < 3; ++i) {
    raw.emplace_back(io);
    raw.back().connect({asio::ip::address_v4::loopback(), *port});
  }
  char buf[1];
  asio::error_code ec;
  raw[2].read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // A real peer still gets in once the silent ones are gone.
  raw.clear();
  serveEcho(*victim);
  ASSERT_TRUE(a->Connect(Context::Background(), victim->ID(), victim->Addrs()));
}

TEST(HostEvents, OneSubscriptionDeliversEveryKindInOrderAndEndsWithTheHost) {
  auto h = makeHost(6, [](Options& o) { o.forceReachability = ForcedReachability::kPrivate; });
  ASSERT_TRUE(h);
  auto sub = h->Events().Subscribe();
  h->Events().Emit(NATDeviceTypeChanged{NATTransport::kUDP, NATDeviceType::kEndpointDependent});
  h->Events().Emit(AutoRelayAddrsUpdated{{ma("/ip4/192.0.2.1/tcp/1/p2p-circuit")}});
  h->Events().Emit(ReachableAddrsChanged{.reachable = {ma("/ip4/192.0.2.2/tcp/2")}});
  std::vector<size_t> kinds;
  for (int i = 0; i < 4; ++i) {
    auto ev = sub->Next(Context::Background());
    ASSERT_TRUE(ev) << ev.error().Text();
    kinds.push_back(ev->index());
    if (i == 0) {
      EXPECT_EQ(std::get<LocalReachabilityChanged>(*ev).reachability, Reachability::kPrivate);
    }
  }
  EXPECT_EQ(kinds, (std::vector<size_t>{0, 1, 2, 3}));
  // Whether Next is already waiting when the host closes or only starts then, it ends.
  std::thread closer([&] { h->Close(); });
  auto end = sub->Next(Context::Background());
  closer.join();
  EXPECT_TRUE(!end && norvex::IsError(end.error(), ErrSubscriptionClosed));
}

TEST(HostAddrs, UnspecifiedListenAddressesBecomeTheInterfacesAddresses) {
  const auto out =
      ExpandUnspecified({ma("/ip4/0.0.0.0/tcp/7"), ma("/ip4/192.0.2.1/tcp/8"),
                         ma("/ip4/192.0.2.1/tcp/8"), ma("/ip4/0.0.0.0/udp/9/quic-v1")});
  std::vector<std::string> texts;
  for (const auto& m : out) texts.push_back(m.String());
  EXPECT_TRUE(has(texts, "/ip4/127.0.0.1/tcp/7")) << testing::PrintToString(texts);
  EXPECT_TRUE(has(texts, "/ip4/127.0.0.1/udp/9/quic-v1")) << testing::PrintToString(texts);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "/ip4/192.0.2.1/tcp/8"), 1);
  EXPECT_FALSE(has(texts, "/ip4/0.0.0.0/tcp/7"));
  EXPECT_FALSE(has(texts, "/ip4/0.0.0.0/udp/9/quic-v1"));
  for (const auto& m : out) {
    // Only the IPv4 interfaces take the place of 0.0.0.0, each with its port.
    EXPECT_TRUE(m.HasProtocol(multiformats::kProtoIP4)) << m.String();
  }
}

TEST(HostOptions, LaterFeaturesAreAcceptedAndBadSettingsFail) {
  auto ok = makeHost(7, [](Options& o) {
    o.listenAddrs.push_back(ma("/ip4/127.0.0.1/udp/0/quic-v1"));
    o.enableQUIC = o.holePunching = o.natPortMap = o.autoNAT = o.autoNATService = true;
    o.relayService = o.dht = true;
    o.staticRelays = {ma("/ip4/192.0.2.1/tcp/4001/p2p/" + PeerIDFromKey(key(8).Public()).String())};
  });
  EXPECT_TRUE(ok);
  struct Case {
    const char* name;
    std::function<void(Options&)> tune;
  } cases[] = {
      {"QUIC address without QUIC",
       [](Options& o) { o.listenAddrs = {ma("/ip4/127.0.0.1/udp/0/quic-v1")}; }},
      {"relay without id", [](Options& o) { o.staticRelays = {ma("/ip4/192.0.2.1/tcp/1")}; }},
      {"unsupported transport", [](Options& o) { o.listenAddrs = {ma("/ip4/127.0.0.1/udp/0")}; }},
  };
  for (auto& k : cases) {
    Options o{.identity = key(7), .listenAddrs = {ma("/ip4/127.0.0.1/tcp/0")}};
    k.tune(o);
    auto h = Host::Create(std::move(o));
    ASSERT_FALSE(h) << k.name;
    EXPECT_TRUE(h.error().Text().starts_with("create libp2p host: ")) << h.error().Text();
  }
}

}  // namespace
}  // namespace p2p::host
