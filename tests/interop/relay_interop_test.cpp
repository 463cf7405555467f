/*
 * Checks circuit relay v2 between our code and js-libp2p with the roles swapped around: either
 * side as relay, as the client that reserves, as dialler and as target. The reservation and
 * voucher tests cover the parts, and the last two tests join them into an echo through a relay.
 * The order of steps is the same throughout: the relay runs first, the target holds its
 * reservation next, and then the dialler uses the circuit address. Hosts get their keys from small
 * seed numbers, so a test can build the key of a host again where it needs it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "js_peer.h"
#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/encoding.h"
#include "norvex/base/random.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/peer_address.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"
#include "p2p/relay/service.h"
#include "p2p/relay/voucher.h"
#include "test_protocols.h"

namespace interop {
namespace {

using p2p::host::Host;
using p2p::host::Multiaddr;

// The same n gives the same key each time. That is how Service::Start can be handed seedKey(2) for
// the host made by loopbackHost(2).
p2p::crypto::PrivateKey seedKey(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  return *p2p::crypto::PrivateKey::FromSeed(seed);
}

// ASSERT_TRUE can't be used in a function that returns a value, so a failure is recorded here and
// comes back as null; callers assert on the pointer.
std::unique_ptr<Host> loopbackHost(uint8_t n) {
  auto h = Host::Create(
      {.identity = seedKey(n), .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
  EXPECT_TRUE(h) << h.error().Text();
  return h ? std::move(*h) : nullptr;
}

class RelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = CheckNode();
    ASSERT_TRUE(node) << node.error().Text();
  }
  // The deadline counts from the first network step, not from the fixture: starting the js
  // peers takes seconds of their own on a loaded machine.
  static norvex::CancelScope Deadline() { return {norvex::Context::Background(), 30s}; }
};

// A js relay grants our client a reservation, and its voucher opens with our code (Reserve
// checks every voucher it is given).
TEST_F(RelayInterop, JsRelayReservesForOurClient) {
  auto js = JsListener::Start(20s, {"relay"});
  ASSERT_TRUE(js) << js.error().Text();
  auto relay = p2p::multiformats::ParsePeerAddress(js->Addr());
  ASSERT_TRUE(relay) << relay.error().Text();
  auto h = loopbackHost(1);
  ASSERT_TRUE(h);
  auto ctx = Deadline();
  ASSERT_TRUE(h->Connect(ctx, relay->id, {relay->transport}));

  auto r = p2p::relay::Reserve(ctx, *h, relay->id);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->expiry.After(norvex::SystemClock().Now()));
  ASSERT_FALSE(r->voucher.empty());
  auto v = p2p::relay::OpenVoucher(r->voucher);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->relay, relay->id);
  EXPECT_EQ(v->peer, h->ID());
  ASSERT_FALSE(r->relayAddrs.empty());
  // The relay's address has to end in the relay's own id, or others could not build a circuit
  // address from it.
  EXPECT_EQ(r->relayAddrs[0].SplitPeer().second, relay->id);
  // Again: a refresh.
  auto again = p2p::relay::Reserve(ctx, *h, relay->id);
  EXPECT_TRUE(again) << again.error().Text();
}

// Our relay serves a js client's reservation.
TEST_F(RelayInterop, OurRelayReservesForAJsClient) {
  auto r = loopbackHost(2);
  ASSERT_TRUE(r);
  auto svc = p2p::relay::Service::Start(*r, seedKey(2), norvex::SystemClock());
  ASSERT_TRUE(svc) << svc.error().Text();
  auto addr = r->Addrs()[0].String() + "/p2p/" + r->ID().ToString();
  auto out = RunJs({"reserve", addr});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->value("ok", false)) << out->dump();
  bool circuit = false;
  for (const auto& a : out->value("addrs", nlohmann::json::array())) {
    circuit = circuit || a.get<std::string>().find(addr + "/p2p-circuit") == 0;
  }
  EXPECT_TRUE(circuit) << out->dump();
  // The js process has ended by now, so this also shows that the reservation outlasts its client's
  // run.
  EXPECT_GE((*svc)->Reservations(), 1u);
}

// Our voucher opens with js.
TEST_F(RelayInterop, OurVoucherOpensInJs) {
  // No host or relay runs here. The voucher is built from fixed keys and a fixed expiry, and
  // reaches js as hex on the command line.
  auto relayKey = seedKey(3);
  p2p::relay::Voucher v{.relay = p2p::host::PeerIDFromKey(relayKey.Public()),
                        .peer = p2p::host::PeerIDFromKey(seedKey(4).Public()),
                        .expirationUnixSeconds = 1'700'003'600};
  auto sealed = p2p::relay::SealVoucher(relayKey, v);
  auto out = RunJs({"voucher", norvex::HexEncode(sealed), v.relay.ToString()});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->value("ok", false)) << out->dump();
  EXPECT_EQ(out->value("payloadType", ""), "0302");
  // Compares the payload js took out of the envelope with our own encoding, byte for byte.
  EXPECT_EQ(out->value("payload", ""), norvex::HexEncode(p2p::relay::EncodeVoucherPayload(v)));
}

// Our host dials a js host through a js relay and echoes 1 MiB over the limited connection.
TEST_F(RelayInterop, OurDiallerReachesAJsHostThroughAJsRelay) {
  auto relay = JsListener::Start(20s, {"relay"});
  ASSERT_TRUE(relay) << relay.error().Text();
  // The target is given the relay's address at its start, so the relay has to be up first. Its
  // Addr() is then a circuit address, which the check on remoteAddr below confirms.
  auto target = JsListener::Start(20s, {"via", relay->Addr()});
  ASSERT_TRUE(target) << target.error().Text();
  auto addr = Multiaddr::Parse(target->Addr());
  ASSERT_TRUE(addr) << target->Addr();
  auto peer = p2p::host::PeerID::Parse(target->PeerId());
  ASSERT_TRUE(peer) << target->PeerId();
  auto h = loopbackHost(5);
  ASSERT_TRUE(h);
  // Has to precede Connect, which is given nothing but a circuit address.
  ASSERT_TRUE(p2p::relay::EnableCircuits(*h));

  auto ctx = Deadline();
  auto connected = h->Connect(ctx, *peer, {*addr});
  ASSERT_TRUE(connected) << connected.error().Text();
  auto conns = h->ConnsToPeer(*peer);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].limited);
  EXPECT_TRUE(p2p::host::IsCircuitAddr(conns[0].remoteAddr));
  // The connection is a limited one, as checked above, so the stream has to ask for it with
  // allowLimited.
  auto s = h->NewStream(ctx, *peer, kEchoProtocol, {.allowLimited = true, .reason = "test"});
  ASSERT_TRUE(s) << s.error().Text();
  auto data = norvex::RandomBytes(1 << 20);
  auto back = EchoThrough(*s, ctx, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data) << "the echo differs";
  auto event = target->NextEvent();
  ASSERT_TRUE(event) << event.error().Text();
  EXPECT_EQ(event->value("bytes", 0), 1 << 20) << event->dump();
}

// A js dialler reaches our host through our relay.
TEST_F(RelayInterop, AJsDiallerReachesOurHostThroughOurRelay) {
  auto r = loopbackHost(6);
  ASSERT_TRUE(r);
  auto svc = p2p::relay::Service::Start(*r, seedKey(6), norvex::SystemClock());
  ASSERT_TRUE(svc) << svc.error().Text();
  // With no listen address, this host can be reached through the relay alone, so a successful echo
  // can't have come over a direct connection.
  auto a = Host::Create({.identity = seedKey(7), .listenAddrs = {}});
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(p2p::relay::EnableCircuits(**a));
  auto log = std::make_shared<ServedLog>();
  ASSERT_TRUE(ServeTestProtocols(**a, log));
  auto ctx = Deadline();
  ASSERT_TRUE((*a)->Connect(ctx, r->ID(), r->ListenAddrs()));
  // The reservation has to stand before js dials, as the relay accepts circuits to a peer that
  // holds one.
  ASSERT_TRUE(p2p::relay::Reserve(ctx, **a, r->ID()));

  // Relay part first, target last: "<relay address>/p2p/<relay id>/p2p-circuit/p2p/<our id>".
  auto addr = r->Addrs()[0].String() + "/p2p/" + r->ID().ToString() + "/p2p-circuit/p2p/" +
              (*a)->ID().ToString();
  // No size is passed, so js sends its default amount, which the last check expects to be 1 MiB.
  auto out = RunJs({"dial", addr, "echo"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_TRUE(out->value("ok", false)) << out->dump();
  auto served = log->Next(10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->protocol, kEchoProtocol);
  EXPECT_EQ(served->received, 1u << 20);
}

}  // namespace
}  // namespace interop
