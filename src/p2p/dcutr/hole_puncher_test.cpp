// The exchange of the side a relayed connection came in to, against a scripted peer on loopback,
// and the refusals of the answering side. The hole punch itself, through NATs, is in tests/nat.

#include "p2p/dcutr/hole_puncher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "norvex/base/format.h"
#include "norvex/base/testing/eventually.h"
#include "p2p/dcutr/message.h"
#include "p2p/host/host_test_util.h"
#include "p2p/relay/circuit_addr.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"
#include "p2p/relay/frame.h"
#include "p2p/relay/relay_test_util.h"
#include "p2p/relay/service.h"

namespace p2p::dcutr {
namespace {

using namespace std::chrono_literals;
using host::Host;
using host::Stream;
using host::fixtures::key;
using host::fixtures::ma;
using host::fixtures::within;

constexpr auto kWait = 10s;

const norvex::Eventually eventually(kWait, 5ms);

bool relayedOnly(Host& h, const PeerID& peer) {
  auto conns = h.ConnsToPeer(peer);
  return !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const host::ConnInfo& c) {
    return relay::IsRelayedConn(c);
  });
}

// What the scripted dialer answers a CONNECT with; empty: it resets.
using Script = std::function<std::optional<HolePunch>()>;

// Relay R on 127.0.0.1; the target hidden behind it with a hole puncher (it offers a
// documentation address, loopback being no use to a peer); the dialler on 127.0.0.3 reaches it
// through R and answers the exchange by script.
struct Relayed {
  explicit Relayed(Script script) {
    r = relay::fixtures::hostAt(1, 1);
    target = host::fixtures::makeHost(2, [](host::Options& o) { o.listenAddrs = {}; });
    dialer = relay::fixtures::hostAt(3, 3);
    auto svc = relay::Service::Start(*r, key(1), norvex::SystemClock());
    EXPECT_TRUE(svc) << svc.error().Text();
    relaySvc = std::move(*svc);
    for (Host* h : {target.get(), dialer.get()}) EXPECT_TRUE(relay::EnableCircuits(*h));
    host::fixtures::serveEcho(*target);
    target->SetExtraAddrs("test", {ma("/ip4/198.51.100.7/tcp/4001")});
    EXPECT_TRUE(dialer->SetStreamHandler(std::string(kProtocolID), [this, script](Stream s) {
      exchanges++;
      auto data = relay::ReadMessage(within(kWait), s);
      auto connect = data ? Decode(*data) : norvex::Result<HolePunch>(norvex::Fail(data.error()));
      if (!connect || connect->type != Type::kConnect || connect->addrs.empty()) {
        (void)s.Reset();
        return;
      }
      auto reply = script();
      if (!reply || !relay::WriteMessage(within(kWait), s, Encode(*reply))) {
        (void)s.Reset();
        return;
      }
      auto sync = relay::ReadMessage(within(kWait), s);
      if (sync && Decode(*sync) && Decode(*sync)->type == Type::kSync) syncs++;
      (void)s.Close();
    }));
    auto puncher = HolePuncher::Start(*target, norvex::SystemClock(),
                                      {.dialTimeout = 300ms,
                                       .relayGrace = 100ms,
                                       .onResult = [this](const PeerID&, const auto& r) {
                                         // A later identify push may start another upgrade; the
                                         // first one is the test's.
                                         std::call_once(reported, [&] { result.set_value(r); });
                                       }});
    EXPECT_TRUE(puncher) << puncher.error().Text();
    holePuncher = std::move(*puncher);
    EXPECT_TRUE(target->Connect(within(kWait), r->ID(), r->ListenAddrs()));
    auto reserved = relay::Reserve(within(kWait), *target, r->ID());
    EXPECT_TRUE(reserved) << reserved.error().Text();
  }

  // The dialler reaches the target through R; the target's hole puncher then runs.
  norvex::Result<void> run() {
    auto relayAddr = r->ListenAddrs().front().Encapsulate(ma("/p2p/" + r->ID().ToString()));
    auto circuit = relay::CircuitAddrFor(*relayAddr, target->ID());
    if (!circuit) return norvex::Fail(circuit.error());
    if (auto c = dialer->Connect(within(kWait), target->ID(), {*circuit}); !c) return c;
    auto done = result.get_future();
    if (done.wait_for(30s) != std::future_status::ready) {
      return norvex::Fail(norvex::NewError("no result"));
    }
    return done.get();
  }

  std::unique_ptr<Host> r, target, dialer;
  std::unique_ptr<relay::Service> relaySvc;
  std::unique_ptr<HolePuncher> holePuncher;
  std::promise<norvex::Result<void>> result;
  std::once_flag reported;
  std::atomic<int> exchanges{0};
  std::atomic<int> syncs{0};
};

TEST(HolePuncher, ExchangesRetryThreeTimesAndNeverWithoutUsableAddresses) {
  struct Case {
    const char* name;
    Script script;
    const norvex::Error& want;
    const char* text;
    int exchanges;
    int syncs;
  };
  const Case cases[] = {
      {"a SYNC where CONNECT belongs", [] { return HolePunch{.type = Type::kSync}; },
       ErrHolePunchFailed, "unexpected message: SYNC instead of CONNECT", 3, 0},
      {"a peer that resets", [] { return std::nullopt; }, ErrHolePunchFailed, "read CONNECT", 3, 0},
      {"only addresses nobody may dial",
       [] {
         return HolePunch{.type = Type::kConnect,
                          .addrs = {ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/169.254.1.1/tcp/4001"),
                                    ma("/ip4/224.0.0.1/tcp/4001"), ma("/ip4/0.0.0.0/tcp/4001"),
                                    ma("/ip4/198.51.100.9/udp/4001/quic-v1")}};
       },
       ErrNoAddresses, "the peer offered none", 1, 0},
      // TEST-NET-2 leads nowhere: every simultaneous dial fails.
      {"an address that never answers",
       [] { return HolePunch{.type = Type::kConnect, .addrs = {ma("/ip4/198.51.100.9/tcp/9")}}; },
       ErrHolePunchFailed, "after 3 attempts", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relayed net(c.script);
    auto got = net.run();
    ASSERT_FALSE(got);
    EXPECT_TRUE(norvex::IsError(got.error(), c.want)) << got.error().Text();
    EXPECT_TRUE(got.error().Text().contains(c.text)) << got.error().Text();
    EXPECT_EQ(net.exchanges.load(), c.exchanges);
    EXPECT_TRUE(eventually([&] { return net.syncs.load() == c.syncs; })) << net.syncs.load();
    // The relayed connection stays and carries what it carried before.
    EXPECT_TRUE(relayedOnly(*net.target, net.dialer->ID()));
    auto s = net.dialer->NewStream(within(kWait), net.target->ID(), host::fixtures::kEcho,
                                   {.allowLimited = true, .reason = "test"});
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(relay::fixtures::echoBytes(*s, 100'000));
  }
}

TEST(HolePuncher, AnswersOnlyOverARelayedConnection) {
  auto a = host::fixtures::makeHost(4);
  auto b = host::fixtures::makeHost(5);
  auto puncher = HolePuncher::Start(*a, norvex::SystemClock());
  ASSERT_TRUE(puncher) << puncher.error().Text();
  ASSERT_TRUE(b->Connect(within(kWait), a->ID(), a->ListenAddrs()));
  // The stream is reset unanswered: at once, or, when the acceptance came first, at the read.
  auto s = b->NewStream(within(kWait), a->ID(), kProtocolID);
  if (s) {
    (void)relay::WriteMessage(
        within(kWait), *s,
        Encode({.type = Type::kConnect, .addrs = {ma("/ip4/198.51.100.7/tcp/4001")}}));
    EXPECT_FALSE(relay::ReadMessage(within(kWait), *s));
  }
  // A direct connection has nothing to upgrade.
  EXPECT_TRUE((*puncher)->Upgrade(within(kWait), b->ID()));
  auto none = (*puncher)->Upgrade(within(kWait), host::PeerIDFromKey(key(9).Public()));
  ASSERT_FALSE(none);
  EXPECT_TRUE(norvex::IsError(none.error(), ErrNotRelayed)) << none.error().Text();
}

}  // namespace
}  // namespace p2p::dcutr
