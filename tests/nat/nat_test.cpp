#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_igd.h"
#include "fake_natpmp.h"
#include "js_peer.h"
#include "netns_fixture.h"
#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "p2p/autonat/client.h"
#include "p2p/autonat/service.h"
#include "p2p/dcutr/hole_puncher.h"
#include "p2p/host/host.h"
#include "p2p/nat/device_type.h"
#include "p2p/nat/natpmp.h"
#include "p2p/nat/port_map.h"
#include "p2p/nat/upnp.h"
#include "p2p/relay/circuit_addr.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"
#include "p2p/relay/service.h"
#include "test_protocols.h"

namespace {

using nattest::FakeNATPMP;
using nattest::NatMode;
using nattest::NatNetwork;
using p2p::host::Host;
using p2p::host::Multiaddr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Multiaddr ma(const std::string& text) { return *Multiaddr::Parse(text); }

norvex::Context within(norvex::Duration d) {
  auto [ctx, cancel] = norvex::WithTimeout(norvex::Context::Background(), d);
  (void)cancel;
  return ctx;
}

p2p::crypto::PrivateKey key(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  return *p2p::crypto::PrivateKey::FromSeed(seed);
}

// A host made inside namespace ns, listening on ip (any address when empty). Hosts that other
// threads ask for their addresses listen on one address: the interfaces an unspecified address
// stands for are read in the asking thread's namespace.
// On TCP, or on QUIC alone with quic.
std::unique_ptr<Host> hostIn(const std::string& ns, uint8_t n, const std::string& ip,
                             p2p::host::ForcedReachability forced = {}, bool quic = false) {
  std::unique_ptr<Host> out;
  const std::string at = "/ip4/" + (ip.empty() ? "0.0.0.0" : ip);
  NatNetwork::RunIn(ns, [&] {
    auto h = Host::Create({.identity = key(n),
                           .listenAddrs = {ma(at + (quic ? "/udp/0/quic-v1" : "/tcp/0"))},
                           .enableQUIC = quic,
                           .forceReachability = forced});
    if (h) out = std::move(*h);
  });
  EXPECT_TRUE(out) << "host in " << ns;
  return out;
}

bool waitFor(const std::function<bool()>& pred, norvex::Duration wait = 15s) {
  const auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

template <typename T>
std::optional<T> next(p2p::host::Subscription& sub, norvex::Duration wait = 15s) {
  auto ctx = within(wait);
  for (;;) {
    auto ev = sub.Next(ctx);
    if (!ev) return std::nullopt;
    if (auto* t = std::get_if<T>(&*ev)) return *t;
  }
}

class NatNetns : public ::testing::Test {
 protected:
  void make(nattest::NetworkOptions o) {
    net = std::make_unique<NatNetwork>(o);
    if (!net->ok) GTEST_SKIP() << "skipped: " << net->why;
  }
  std::unique_ptr<NatNetwork> net;
};

// An AutoNAT server of ours in the public namespace, on TCP or on QUIC alone. A QUIC dial-back
// to a port where nobody listens hears nothing (the ICMP error does not reach an unconnected
// socket) and fails only when its time is up: a short one keeps the test quick.
struct Server {
  std::unique_ptr<Host> h;
  std::unique_ptr<p2p::autonat::Service> svc;
  Server(const std::string& ns, const std::string& ip, bool quic = false) {
    h = hostIn(ns, 1, ip, {}, quic);
    NatNetwork::RunIn(ns, [&] {
      p2p::autonat::ServiceOptions options;
      if (quic) options.dialTimeout = 3s;
      auto s = p2p::autonat::Service::Start(*h, options);
      if (s) svc = std::move(*s);
    });
  }
};

// Over TCP, and over QUIC, whose dial-back is a QUIC dial to the address seen.
TEST_F(NatNetns, AutoNATFindsAPublicHostReachableAndAHostBehindMasqueradeNot) {
  make({.extraPublicAddrs = 2});
  struct Case {
    const char* name;
    std::string ns, ip;
    p2p::host::Reachability want;
  };
  const Case cases[] = {
      {"public host", net->publicNs, NatNetwork::ExtraPublicIP(1),
       p2p::host::Reachability::kPublic},
      {"behind masquerade", net->hostA, NatNetwork::kHostAInside,
       p2p::host::Reachability::kPrivate},
  };
  uint8_t n = 10;
  for (const bool quic : {false, true}) {
    Server server(net->publicNs, NatNetwork::ExtraPublicIP(0), quic);
    ASSERT_TRUE(server.svc);
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (quic ? " over QUIC" : " over TCP");
      auto h = hostIn(c.ns, n++, c.ip, {}, quic);
      auto sub = h->Events().Subscribe();
      const auto start = Clock::now();
      auto client = p2p::autonat::Client::Start(*h, {.confirmations = 1});
      ASSERT_TRUE(client);
      ASSERT_TRUE(h->Connect(within(10s), server.h->ID(), server.h->ListenAddrs()));
      auto changed = next<p2p::host::ReachableAddrsChanged>(*sub);
      ASSERT_TRUE(changed) << name;
      auto reach = next<p2p::host::LocalReachabilityChanged>(*sub);
      ASSERT_TRUE(reach) << name;
      const auto settled = Clock::now() - start;
      EXPECT_EQ(reach->reachability, c.want) << name;
      if (c.want == p2p::host::Reachability::kPublic) {
        ASSERT_EQ(changed->reachable.size(), 1u) << name;
        EXPECT_EQ(changed->reachable[0], h->ListenAddrs()[0]) << name;
      } else {
        // The only candidate is where the server saw us: the router's outside address.
        ASSERT_EQ(changed->unreachable.size(), 1u) << name;
        EXPECT_EQ(changed->unreachable[0].Components()[0].Value(), NatNetwork::kRouterAOutside)
            << name;
        EXPECT_EQ(changed->unreachable[0].HasProtocol(p2p::multiformats::kProtoQUICV1), quic)
            << name;
      }
      const auto st = (*client)->Stats();
      std::printf("autonat %s: settled in %lld ms, %llu requests, %llu bytes sent\n", name.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()),
                  static_cast<unsigned long long>(st.requests),
                  static_cast<unsigned long long>(st.bytesSent));
      (*client)->Close();
    }
  }
}

TEST_F(NatNetns, ForcedReachabilityHoldsFromTheStart) {
  make({.extraPublicAddrs = 1});
  Server server(net->publicNs, NatNetwork::ExtraPublicIP(0));
  ASSERT_TRUE(server.svc);
  for (auto forced :
       {p2p::host::ForcedReachability::kPublic, p2p::host::ForcedReachability::kPrivate}) {
    const auto want = forced == p2p::host::ForcedReachability::kPublic
                          ? p2p::host::Reachability::kPublic
                          : p2p::host::Reachability::kPrivate;
    auto h = hostIn(net->hostA, 20, NatNetwork::kHostAInside, forced);
    auto sub = h->Events().Subscribe();
    auto client = p2p::autonat::Client::Start(*h, {.confirmations = 1, .forced = forced});
    ASSERT_TRUE(client);
    ASSERT_TRUE(h->Connect(within(10s), server.h->ID(), server.h->ListenAddrs()));
    auto first = next<p2p::host::LocalReachabilityChanged>(*sub, 1s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reachability, want);
    // The address result still comes; the reachability stays as forced.
    auto changed = next<p2p::host::ReachableAddrsChanged>(*sub);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->unreachable.size(), 1u);
    (*client)->Close();
    h->Events().Close();
    while (auto ev = sub->Next(within(1s))) {
      EXPECT_FALSE(std::holds_alternative<p2p::host::LocalReachabilityChanged>(*ev));
    }
  }
}

// Over TCP, and over QUIC for the UDP type.
TEST_F(NatNetns, FourObserversTellMasqueradeFromFullyRandom) {
  make({.routerA = NatMode::kMasquerade,
        .routerB = NatMode::kMasqueradeFullyRandom,
        .extraPublicAddrs = 4});
  struct Case {
    const char* name;
    std::string ns, ip;
    p2p::host::NATDeviceType want;
  };
  const Case cases[] = {
      {"masquerade", net->hostA, NatNetwork::kHostAInside,
       p2p::host::NATDeviceType::kEndpointIndependent},
      {"masquerade fully-random", net->hostB, NatNetwork::kHostBInside,
       p2p::host::NATDeviceType::kEndpointDependent},
  };
  uint8_t n = 40;
  for (const bool quic : {false, true}) {
    const auto transport = quic ? p2p::host::NATTransport::kUDP : p2p::host::NATTransport::kTCP;
    std::vector<std::unique_ptr<Host>> observers;
    for (int i = 0; i < 4; ++i) {
      observers.push_back(hostIn(net->publicNs, static_cast<uint8_t>(30 + i),
                                 NatNetwork::ExtraPublicIP(i), {}, quic));
    }
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (quic ? " over QUIC" : " over TCP");
      auto h = hostIn(c.ns, n++, c.ip, {}, quic);
      auto sub = h->Events().Subscribe();
      p2p::nat::DeviceTypeWatcher watcher(*h);
      for (const auto& o : observers) {
        ASSERT_TRUE(h->Connect(within(10s), o->ID(), o->ListenAddrs())) << name;
      }
      auto ev = next<p2p::host::NATDeviceTypeChanged>(*sub);
      ASSERT_TRUE(ev) << name;
      EXPECT_EQ(ev->transport, transport) << name;
      EXPECT_EQ(ev->type, c.want) << name;
      EXPECT_EQ(quic ? watcher.UDP() : watcher.TCP(), c.want) << name;
    }
  }
}

// The router's DNAT rule follows the test gateway's grants.
FakeNATPMP::MapHook dnat(const std::string& router) {
  return [router](uint16_t in, uint16_t ext, uint32_t lifetime, const std::string& client) {
    // One nft run: the gateway answers only after it, and a slow answer makes the client ask
    // again.
    std::string script =
        "add chain ip nat pre { type nat hook prerouting priority -100; }; "
        "flush chain ip nat pre";
    if (lifetime > 0) {
      script +=
          norvex::Sprintf("; add rule ip nat pre tcp dport %d dnat to %s:%d", ext, client, in);
    }
    NatNetwork::Exec(router, "nft \"" + script + "\"");
  };
}

// A test gateway of ours in router A's namespace, with what it was asked, in the same words for
// both protocols: "external", "map", "unmap".
struct TestGateway {
  std::unique_ptr<FakeNATPMP> natpmp;
  std::unique_ptr<nattest::FakeIGD> igd;
  bool ok() const { return natpmp ? natpmp->ok() : igd && igd->ok(); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (natpmp) {
      for (const auto& r : natpmp->Requests()) {
        out.push_back(r.rfind("0 ", 0) == 0 ? "external" : r.ends_with(" 0") ? "unmap" : "map");
      }
    } else {
      for (const auto& a : igd->Actions()) {
        if (a == "GetExternalIPAddress") out.push_back("external");
        if (a == "AddPortMapping") out.push_back("map");
        if (a == "DeletePortMapping") out.push_back("unmap");
      }
      // The discovery asks for the address once itself.
      if (!out.empty() && out.front() == "external") out.erase(out.begin());
    }
    return out;
  }
};

TEST_F(NatNetns, APortMappingMakesTheHostReachableUntilClose) {
  make({.extraPublicAddrs = 2});
  Server server(net->publicNs, NatNetwork::ExtraPublicIP(0));
  ASSERT_TRUE(server.svc);
  auto peer = hostIn(net->publicNs, 50, NatNetwork::ExtraPublicIP(1));
  struct Case {
    const char* name;
    bool upnp;
    p2p::nat::GatewayFinder find;
  };
  const Case cases[] = {
      // libnatpmp finds the gateway in /proc/net/route, which is the process's namespace and
      // not this thread's: the test names it.
      {"nat-pmp", false,
       [](const norvex::Context&) { return p2p::nat::OpenNATPMP(norvex::IP::V4(10, 77, 1, 1)); }},
      {"upnp", true, p2p::nat::FindGateway},
  };
  uint8_t n = 51;
  for (const auto& c : cases) {
    TestGateway gateway;
    NatNetwork::RunIn(net->routerA, [&] {
      if (c.upnp) {
        gateway.igd = std::make_unique<nattest::FakeIGD>("10.77.1.1", NatNetwork::kRouterAOutside,
                                                         dnat(net->routerA));
      } else {
        gateway.natpmp = std::make_unique<FakeNATPMP>("10.77.1.1", NatNetwork::kRouterAOutside,
                                                      FakeNATPMP::Mode::kGrant, dnat(net->routerA));
      }
    });
    ASSERT_TRUE(gateway.ok()) << c.name;

    norvex::ManualClock clock;
    auto h = hostIn(net->hostA, n++, NatNetwork::kHostAInside);
    const uint16_t port = *h->ListenAddrs()[0].PortForProtocol(p2p::multiformats::kProtoTCP);
    const Multiaddr mapped =
        ma(norvex::Sprintf("/ip4/%s/tcp/%d", NatNetwork::kRouterAOutside, port));
    std::unique_ptr<p2p::nat::PortMapper> pm;
    const auto start = Clock::now();
    NatNetwork::RunIn(net->hostA, [&] {
      auto m = p2p::nat::PortMapper::Start(
          *h, {.lease = 2h,
               .find = c.find,
               .log = [](const std::string& l) { std::printf("%s\n", l.c_str()); },
               .clock = &clock});
      if (m) pm = std::move(*m);
    });
    ASSERT_TRUE(pm) << c.name;
    ASSERT_TRUE(pm->WaitReady(within(10s))) << c.name;
    std::printf(
        "%s mapping usable after %lld ms\n", c.name,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    auto addrs = h->Addrs();
    ASSERT_NE(std::find(addrs.begin(), addrs.end(), mapped), addrs.end()) << c.name;

    // A public peer reaches the host through the mapping, and AutoNAT agrees.
    ASSERT_TRUE(peer->Connect(within(10s), h->ID(), {mapped})) << c.name;
    auto sub = h->Events().Subscribe();
    auto client = p2p::autonat::Client::Start(*h, {.confirmations = 1});
    ASSERT_TRUE(client);
    ASSERT_TRUE(h->Connect(within(10s), server.h->ID(), server.h->ListenAddrs()));
    auto reach = next<p2p::host::LocalReachabilityChanged>(*sub);
    ASSERT_TRUE(reach) << c.name;
    EXPECT_EQ(reach->reachability, p2p::host::Reachability::kPublic) << c.name;
    (*client)->Close();

    // Renewed at half the lease, removed at Close.
    clock.WaitForTimers(1);
    clock.Advance(1h);
    ASSERT_TRUE(waitFor([&] { return pm->Renewals() == 1; })) << c.name;
    pm->Close();
    addrs = h->Addrs();
    EXPECT_EQ(std::find(addrs.begin(), addrs.end(), mapped), addrs.end()) << c.name;
    EXPECT_EQ(gateway.calls(), (std::vector<std::string>{"external", "map", "map", "unmap"}))
        << c.name;
    if (gateway.natpmp) {
      EXPECT_EQ(gateway.natpmp->Requests()[1], norvex::Sprintf("2 %d %d 7200", port, port));
    }
    (void)peer->ClosePeer(h->ID());
    EXPECT_FALSE(peer->Connect(within(3s), h->ID(), {mapped})) << c.name;
  }
}

// Debian's miniupnpd in router A's namespace, from a generated configuration: found, described
// and refusing to map, since its external address is in a reserved range.
class Miniupnpd {
 public:
  explicit Miniupnpd(const std::string& router) : conf_("/tmp/" + router + ".miniupnpd.conf") {
    FILE* f = std::fopen(conf_.c_str(), "w");
    if (f == nullptr) return;
    std::fputs(
        "ext_ifname=out\nlistening_ip=in\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\n"
        "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
        "allow 1024-65535 10.77.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        f);
    std::fclose(f);
    pid_ = fork();
    if (pid_ == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // timeout ends it even when this process dies without stopping it.
      execlp("ip", "ip", "netns", "exec", router.c_str(), "timeout", "60", "miniupnpd", "-f",
             conf_.c_str(), "-d", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Miniupnpd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::remove(conf_.c_str());
  }
  bool started() const { return pid_ > 0; }

 private:
  std::string conf_;
  pid_t pid_ = -1;
};

TEST_F(NatNetns, MiniupnpdIsFoundAndItsRefusalTakenCleanly) {
  if (std::system("command -v miniupnpd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "skipped: miniupnpd is missing (the miniupnpd-nftables package)";
  }
  make({});
  Miniupnpd daemon(net->routerA);
  ASSERT_TRUE(daemon.started());
  auto h = hostIn(net->hostA, 60, NatNetwork::kHostAInside);
  const auto before = h->Addrs();

  // Discovery and the device description: a gateway, whose mapping is refused.
  norvex::Result<std::unique_ptr<p2p::nat::Gateway>> g = norvex::Fail(norvex::NewError("none"));
  ASSERT_TRUE(waitFor(
      [&] {
        NatNetwork::RunIn(net->hostA, [&] { g = p2p::nat::DiscoverUPnP(within(1s)); });
        return g.has_value();
      },
      10s))
      << g.error().Text();
  EXPECT_EQ((*g)->Name(), "upnp");
  const uint16_t port = *h->ListenAddrs()[0].PortForProtocol(p2p::multiformats::kProtoTCP);
  auto m = (*g)->MapTCP(within(5s), port, port, 1h);
  ASSERT_FALSE(m);
  EXPECT_TRUE(norvex::IsError(m.error(), p2p::nat::ErrUPnP)) << m.error().Text();

  // The port mapper takes it as no mapping, one log line, the host as it was.
  std::vector<std::string> lines;
  std::mutex mu;
  std::unique_ptr<p2p::nat::PortMapper> pm;
  NatNetwork::RunIn(net->hostA, [&] {
    auto r = p2p::nat::PortMapper::Start(
        *h, {.find = p2p::nat::DiscoverUPnP, .log = [&](const std::string& l) {
               std::lock_guard lock(mu);
               lines.push_back(l);
             }});
    if (r) pm = std::move(*r);
  });
  ASSERT_TRUE(pm);
  ASSERT_TRUE(pm->WaitReady(within(10s)));
  EXPECT_TRUE(pm->Mappings().empty());
  EXPECT_EQ(h->Addrs(), before);
  pm->Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  std::printf("miniupnpd: %s\n", lines[0].c_str());
}

// The NAT-PMP client against gateways that answer well and badly, on loopback.
// A relay in the public namespace; A behind router A holds a reservation there, B behind router
// B reaches A through it, and both run the hole puncher. A, the side the relayed connection
// comes in to, starts the upgrade. Every host on TCP, or every host on QUIC only (the
// reservation, the circuit and the punch all over QUIC).
struct PunchNet {
  std::unique_ptr<Host> r, a, b;
  std::unique_ptr<p2p::relay::Service> relaySvc;
  std::unique_ptr<p2p::dcutr::HolePuncher> punchA, punchB;
  std::promise<norvex::Result<void>> result;
  std::once_flag reported;

  PunchNet(NatNetwork& net, bool quic) {
    r = hostIn(net.publicNs, 1, NatNetwork::kPublicIP, {}, quic);
    a = hostIn(net.hostA, 2, NatNetwork::kHostAInside, {}, quic);
    b = hostIn(net.hostB, 3, NatNetwork::kHostBInside, {}, quic);
    if (!r || !a || !b) return;
    auto svc = p2p::relay::Service::Start(*r, key(1), norvex::SystemClock());
    EXPECT_TRUE(svc) << svc.error().Text();
    if (svc) relaySvc = std::move(*svc);
    const p2p::dcutr::HolePunchOptions options{.dialTimeout = 2s, .relayGrace = 300ms};
    for (Host* h : {a.get(), b.get()}) {
      EXPECT_TRUE(p2p::relay::EnableCircuits(*h));
      // The relay is known to both, as a configured relay is: it has seen where each comes from.
      EXPECT_TRUE(h->Connect(within(10s), r->ID(), r->ListenAddrs()));
      EXPECT_TRUE(waitFor([&] { return !h->ObservedAddrs().empty(); }));
    }
    EXPECT_TRUE(a->SetStreamHandler("/test/echo/1.0.0", [](p2p::host::Stream s) {
      uint8_t buf[4096];
      for (;;) {
        auto n = s.Read(buf);
        if (!n || *n == 0 || !s.Write(std::span(buf, *n))) break;
      }
      (void)s.Close();
    }));
    auto reserved = p2p::relay::Reserve(within(10s), *a, r->ID());
    EXPECT_TRUE(reserved) << reserved.error().Text();
    auto withResult = options;
    withResult.onResult = [this](const p2p::host::PeerID&, const norvex::Result<void>& res) {
      // A later identify push may start another upgrade; the first one is the test's.
      std::call_once(reported, [&] { result.set_value(res); });
    };
    auto pa = p2p::dcutr::HolePuncher::Start(*a, norvex::SystemClock(), withResult);
    auto pb = p2p::dcutr::HolePuncher::Start(*b, norvex::SystemClock(), options);
    EXPECT_TRUE(pa && pb);
    if (pa) punchA = std::move(*pa);
    if (pb) punchB = std::move(*pb);
  }

  // B reaches A through the relay; the upgrade's result once A's hole puncher is done.
  norvex::Result<void> connectThroughRelay() {
    auto relayAddr = r->ListenAddrs().front().Encapsulate(ma("/p2p/" + r->ID().ToString()));
    auto circuit = p2p::relay::CircuitAddrFor(*relayAddr, a->ID());
    if (!circuit) return norvex::Fail(circuit.error());
    if (auto c = b->Connect(within(10s), a->ID(), {*circuit}); !c) return c;
    auto done = result.get_future();
    if (done.wait_for(60s) != std::future_status::ready) {
      return norvex::Fail(norvex::NewError("the hole puncher never finished"));
    }
    return done.get();
  }

  // One round trip of a few bytes from B to A on a new stream; its connection's relayed flag.
  norvex::Result<bool> echo(bool allowLimited) {
    auto s = b->NewStream(within(10s), a->ID(), "/test/echo/1.0.0",
                          {.allowLimited = allowLimited, .reason = "test"});
    if (!s) return norvex::Fail(s.error());
    const uint8_t msg[3] = {1, 2, 3};
    if (auto w = s->Write(msg); !w) return norvex::Fail(w.error());
    (void)s->CloseWrite();
    uint8_t back[3];
    size_t got = 0;
    while (got < 3) {
      auto n = s->Read(within(10s), std::span(back).subspan(got));
      if (!n) return norvex::Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
    if (got != 3 || !std::equal(msg, msg + 3, back)) return norvex::Fail(norvex::NewError("echo"));
    return p2p::relay::IsRelayedConn(s->Conn());
  }
};

bool allDirect(Host& h, const p2p::host::PeerID& peer) {
  auto conns = h.ConnsToPeer(peer);
  return !conns.empty() && std::none_of(conns.begin(), conns.end(),
                                        [](const auto& c) { return p2p::relay::IsRelayedConn(c); });
}

class HolePunch : public NatNetns, public ::testing::WithParamInterface<bool> {
 protected:
  bool quic() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Transports, HolePunch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "QUIC" : "TCP"; });

TEST_P(HolePunch, ThroughTwoMasqueradesEndsDirectAndStreamsMoveThere) {
  make({.dropUnsolicited = true});
  PunchNet p(*net, quic());
  ASSERT_TRUE(p.punchA && p.punchB);
  const auto began = Clock::now();
  auto upgraded = p.connectThroughRelay();
  const auto took = Clock::now() - began;
  ASSERT_TRUE(upgraded) << upgraded.error().Text();
  std::printf(
      "relayed to direct over %s in %lld ms\n", quic() ? "QUIC" : "TCP",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // New streams need no allowance for a limited connection any more: they run direct.
  auto relayed = p.echo(false);
  ASSERT_TRUE(relayed) << relayed.error().Text();
  EXPECT_FALSE(*relayed);
  // Both sides see it, and the idle relayed connection goes after the grace period.
  EXPECT_TRUE(waitFor([&] { return allDirect(*p.a, p.b->ID()) && allDirect(*p.b, p.a->ID()); }));
  auto direct = p.a->ConnsToPeer(p.b->ID());
  ASSERT_FALSE(direct.empty());
  // Over TCP a simultaneous open: each side dialled, so only the roles the exchange gave (A
  // answering the handshake, B leading) let the connection come up. Over QUIC only B dialled,
  // into the way A's datagrams opened.
  auto other = p.b->ConnsToPeer(p.a->ID());
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(direct[0].direction,
            quic() ? p2p::host::Direction::kInbound : p2p::host::Direction::kOutbound);
  EXPECT_EQ(other[0].direction, p2p::host::Direction::kOutbound);
  EXPECT_EQ(direct[0].remoteAddr.HasProtocol(p2p::multiformats::kProtoQUICV1), quic());
  EXPECT_EQ(
      direct[0].remoteAddr.ToString().rfind(std::string("/ip4/") + NatNetwork::kRouterBOutside, 0),
      0u)
      << direct[0].remoteAddr.ToString();
}

TEST_P(HolePunch, ThroughFullyRandomMappingFailsThriceAndTheRelayStays) {
  make({.routerA = NatMode::kMasqueradeFullyRandom,
        .routerB = NatMode::kMasqueradeFullyRandom,
        .dropUnsolicited = true});
  PunchNet p(*net, quic());
  ASSERT_TRUE(p.punchA && p.punchB);
  auto upgraded = p.connectThroughRelay();
  ASSERT_FALSE(upgraded);
  EXPECT_TRUE(norvex::IsError(upgraded.error(), p2p::dcutr::ErrHolePunchFailed))
      << upgraded.error().Text();
  EXPECT_TRUE(upgraded.error().Text().contains("after 3 attempts")) << upgraded.error().Text();
  auto relayed = p.echo(true);
  ASSERT_TRUE(relayed) << relayed.error().Text();
  EXPECT_TRUE(*relayed);
}

// DCUtR with a js-libp2p peer run inside the namespaces (`ip netns exec`), each side once the one
// the relayed connection comes in to, through our relay in the public namespace. js takes no
// loopback, private or documentation-range address from a CONNECT, but takes a DNS name: our host
// announces one, and the js peer's namespace maps it by its hosts file. js dials from a fresh port
// each time, never from its listen port, so no punch through two NATs can meet it: one side
// stands behind router A, the other in the public namespace, and the side behind the NAT dials.
class JsHolePunch : public NatNetns {
 protected:
  // The relay, and our host h in ns at ip:port announcing name, with the hole puncher on.
  void start(const std::string& ns, const std::string& ip, uint16_t port, const std::string& name,
             p2p::dcutr::HolePunchOptions options) {
    auto node = interop::CheckNode();
    ASSERT_TRUE(node) << node.error().Text();
    r = hostIn(net->publicNs, 1, NatNetwork::kPublicIP);
    ASSERT_TRUE(r);
    auto svc = p2p::relay::Service::Start(*r, key(1), norvex::SystemClock());
    ASSERT_TRUE(svc) << svc.error().Text();
    relaySvc = std::move(*svc);
    relayAddr = *r->ListenAddrs().front().Encapsulate(ma("/p2p/" + r->ID().ToString()));
    NatNetwork::RunIn(ns, [&] {
      auto made =
          Host::Create({.identity = key(2),
                        .listenAddrs = {ma(norvex::Sprintf("/ip4/%s/tcp/%d", ip, port))},
                        .announceAddrs = {ma(norvex::Sprintf("/dns4/%s/tcp/%d", name, port))}});
      if (made) h = std::move(*made);
    });
    ASSERT_TRUE(h);
    ASSERT_TRUE(p2p::relay::EnableCircuits(*h));
    ASSERT_TRUE(h->Connect(within(10s), r->ID(), r->ListenAddrs()));
    options.onResult = [this](const p2p::host::PeerID&, const norvex::Result<void>& res) {
      std::call_once(reported, [&] { result.set_value(res); });
    };
    auto p = p2p::dcutr::HolePuncher::Start(*h, norvex::SystemClock(), std::move(options));
    ASSERT_TRUE(p) << p.error().Text();
    punch = std::move(*p);
  }

  // The js peer in ns, listening on listenAddr, with the further mode arguments.
  void startJs(const std::string& ns, const std::string& listenAddr,
               const std::vector<std::string>& more) {
    std::vector<std::string> mode = {"dcutr", listenAddr};
    mode.insert(mode.end(), more.begin(), more.end());
    auto started = interop::JsListener::Start(20s, mode, NatNetwork::ExecPrefix(ns));
    ASSERT_TRUE(started) << started.error().Text();
    js.emplace(std::move(*started));
    auto id = p2p::host::PeerID::Parse(js->PeerId());
    ASSERT_TRUE(id) << js->PeerId();
    jsID = *id;
  }

  // Waits until every connection between h and the js peer is direct, on both sides: js tells of
  // its connections to h opening and closing. firstDirect is when js told of the first direct one.
  testing::AssertionResult endsDirect() {
    std::set<std::string> open;  // js's connections to h, by remote address and relayed flag
    bool directSeen = false;
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      if (directSeen && allDirect(*h, jsID) &&
          std::none_of(open.begin(), open.end(), [](const auto& c) { return c.ends_with("r"); })) {
        return testing::AssertionSuccess();
      }
      auto ev = js->NextEvent(100ms);
      if (!ev || ev->value("peerId", "") != h->ID().ToString()) continue;
      const std::string conn =
          ev->value("remoteAddr", "") + (ev->value("relayed", false) ? " r" : " d");
      if (ev->value("event", "") == "open") {
        open.insert(conn);
        if (!directSeen && !ev->value("relayed", false)) firstDirect = Clock::now();
        directSeen = directSeen || !ev->value("relayed", false);
      } else if (ev->value("event", "") == "close") {
        open.erase(conn);
      }
    }
    std::string left;
    for (const auto& c : open) left += " [" + c + "]";
    return testing::AssertionFailure() << "not direct after 30 s; js holds" << left
                                       << (allDirect(*h, jsID) ? "" : "; ours are not all direct");
  }

  // The connections end direct, one on our side, in direction want, and new streams need no
  // allowance for a limited connection: they run direct. Prints the times since began.
  void direct(const char* who, Clock::time_point began, p2p::host::Direction want) {
    ASSERT_TRUE(endsDirect());
    std::printf(
        "%s: direct %lld ms after the relayed connection began, relayed closed after "
        "%lld ms\n",
        who, ms(firstDirect - began), ms(Clock::now() - began));
    auto conns = h->ConnsToPeer(jsID);
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].direction, want);
    auto s = h->NewStream(within(10s), jsID, interop::kEchoProtocol, {.reason = "test"});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_FALSE(p2p::relay::IsRelayedConn(s->Conn()));
    const std::vector<uint8_t> data(64 << 10, 7);
    auto back = interop::EchoThrough(*s, within(10s), data);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_TRUE(*back == data);
  }

  static long long ms(Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  std::unique_ptr<Host> r, h;
  std::unique_ptr<p2p::relay::Service> relaySvc;
  Multiaddr relayAddr;
  std::unique_ptr<p2p::dcutr::HolePuncher> punch;
  std::promise<norvex::Result<void>> result;
  std::once_flag reported;
  std::optional<interop::JsListener> js;
  p2p::host::PeerID jsID;
  Clock::time_point firstDirect;
};

// js is the inbound side: it starts the exchange. Our host, behind router A, answers and dials
// the js peer's public address as the SYNC arrives, through its NAT.
TEST_F(JsHolePunch, AJsPeerTheRelayedConnectionCameInToEndsDirectWithOurHostBehindANAT) {
  make({.extraPublicAddrs = 2});
  if (IsSkipped()) return;
  start(net->hostA, NatNetwork::kHostAInside, 4001, "norvex-a.test",
        {.dialTimeout = 3s, .relayGrace = 1s});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(net->SetHosts(net->publicNs, {{"norvex-a.test", NatNetwork::kRouterAOutside}}));
  startJs(net->publicNs, "/ip4/" + NatNetwork::ExtraPublicIP(0) + "/tcp/4010",
          {"via", relayAddr.String()});
  if (HasFatalFailure()) return;
  auto circuit = p2p::relay::CircuitAddrFor(relayAddr, jsID);
  ASSERT_TRUE(circuit);
  const auto began = Clock::now();
  ASSERT_TRUE(h->Connect(within(10s), jsID, {*circuit}));
  // Our dial, as the SYNC came, is the one that got through.
  direct("js inbound", began, p2p::host::Direction::kOutbound);
}

// Our host is the inbound side: it starts the exchange with the js peer behind router A, which
// dials our announced name as the SYNC arrives.
TEST_F(JsHolePunch, OurHostTheRelayedConnectionCameInToEndsDirectWithAJsPeerBehindANAT) {
  make({.extraPublicAddrs = 2});
  if (IsSkipped()) return;
  start(net->publicNs, NatNetwork::ExtraPublicIP(1), 4002, "norvex-p.test",
        {.dialTimeout = 3s, .relayGrace = 1s});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(net->SetHosts(net->hostA, {{"norvex-p.test", NatNetwork::ExtraPublicIP(1)}}));
  auto reserved = p2p::relay::Reserve(within(10s), *h, r->ID());
  ASSERT_TRUE(reserved) << reserved.error().Text();
  auto circuit = p2p::relay::CircuitAddrFor(relayAddr, h->ID());
  ASSERT_TRUE(circuit);
  startJs(net->hostA, std::string("/ip4/") + NatNetwork::kHostAInside + "/tcp/4011",
          {"dial", circuit->String()});
  if (HasFatalFailure()) return;
  auto dialled = js->NextEvent(15s);
  ASSERT_TRUE(dialled) << dialled.error().Text();
  while (dialled->value("event", "") != "dialled") {
    dialled = js->NextEvent(15s);
    ASSERT_TRUE(dialled) << dialled.error().Text();
  }
  ASSERT_TRUE(dialled->value("ok", false)) << dialled->dump();
  const auto began = Clock::now();
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto upgraded = done.get();
  ASSERT_TRUE(upgraded) << upgraded.error().Text();
  // The js peer's dial is the one that got through: ours, in the listener's roles, could not
  // have met its listener.
  direct("our host inbound", began, p2p::host::Direction::kInbound);
}

TEST(NATPMPClient, TakesAGrantAndReportsEveryBadAnswerAsAnError) {
  struct Case {
    const char* name;
    FakeNATPMP::Mode mode;
    bool mapped;
  };
  const Case cases[] = {
      {"grant", FakeNATPMP::Mode::kGrant, true},
      {"refuse", FakeNATPMP::Mode::kRefuse, false},
      {"garbage", FakeNATPMP::Mode::kGarbage, false},
      {"silent", FakeNATPMP::Mode::kSilent, false},
  };
  for (const auto& c : cases) {
    FakeNATPMP gw("127.83.0.1", "198.51.100.77", c.mode);
    ASSERT_TRUE(gw.ok());
    auto g = p2p::nat::OpenNATPMP(norvex::IP::V4(127, 83, 0, 1));
    ASSERT_TRUE(g) << g.error().Text();
    const auto start = Clock::now();
    auto m = (*g)->MapTCP(within(1500ms), 4001, 4001, 1h);
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
    EXPECT_EQ(m.has_value(), c.mapped) << c.name;
    if (m) {
      EXPECT_EQ(m->externalPort, 4001);
      EXPECT_EQ(m->lease, 1h);
      auto ip = (*g)->ExternalIP(within(1500ms));
      ASSERT_TRUE(ip);
      EXPECT_EQ(ip->String(), "198.51.100.77");
    } else {
      EXPECT_TRUE(norvex::IsError(m.error(), p2p::nat::ErrNATPMP)) << m.error().Text();
    }
  }
}

}  // namespace
