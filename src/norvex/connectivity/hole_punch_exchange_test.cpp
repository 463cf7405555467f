/*
 * Exercises hole punching end to end between hosts on loopback: two nodes that know each other, a
 * stranger and a relay. The fixture installs the delivery step and the request handler on the
 * three nodes, reserves a place for one at the relay and publishes only its circuit address, so
 * messages to it need the relay or a punch. Tests then send messages, or write coordination
 * packets by hand to provoke particular refusals. Others check the addresses a node offers and the
 * limits on rate and simultaneous punches.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/connectivity/hole_punch_internal.h"
#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/ladder.h"
#include "norvex/discovery/dht/state.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"
#include "p2p/relay/service.h"

namespace norvex::connectivity {
namespace {

using fixtures::MapResolver;
using fixtures::Node;
using namespace std::chrono_literals;

// What the composition installs: the punch rung and the responder.
void serveHolePunch(Service& service) {
  Service* self = &service;
  service.configureHolePunchDelivery([self](const Context& ctx, std::string_view kind,
                                            const protocol::TransportPacket& packet,
                                            const holepunch::Plan& plan) {
    return self->deliverEnvelopeViaHolePunch(ctx, kind, packet, plan);
  });
  service.Routes().RoutePacket(
      std::string(protocol::kPacketKindHolePunchCoordination),
      [self](p2p::host::Stream& stream, const protocol::TransportPacket& packet) {
        self->handleHolePunchCoordinationPacket(stream, packet);
      });
}

// A and B, mutual contacts, on loopback; B reserved at relay R and told to A only by its circuit
// address, so that A's ladder goes straight to the punch.
struct PunchFixture : ::testing::Test {
  // The order matters: circuits are enabled before B connects to the relay and reserves, and only
  // then does the circuit address lead to B. The stranger x gets the same handlers but is
  // introduced to nobody.
  void SetUp() override {
    ASSERT_TRUE(messages::testing::Introduce(*a.profile, *b.profile));
    auto started = p2p::relay::Service::Start(*r, p2p::host::fixtures::key(0x44), SystemClock());
    ASSERT_TRUE(started) << started.error().Text();
    relay = std::move(*started);
    for (Node* n : {&a, &b, &x}) {
      ASSERT_TRUE(p2p::relay::EnableCircuits(*n->host));
      serveHolePunch(*n->service);
    }
    ASSERT_TRUE(b.host->Connect(within(), r->ID(), r->ListenAddrs()));
    auto reserved = p2p::relay::Reserve(within(), *b.host, r->ID());
    ASSERT_TRUE(reserved) << reserved.error().Text();
    circuit = r->ListenAddrs().front().ToString() + "/p2p/" + r->ID().String() +
              "/p2p-circuit/p2p/" + b.host->ID().String();
    resolver.Set(b.fingerprint(), {circuit});
    // Cuts at the last "/p2p/", which drops B's ID and leaves the relay's address and ID followed
    // by "/p2p-circuit".
    relayPath = circuit.substr(0, circuit.rfind("/p2p/"));
  }
  void TearDown() override {
    for (Node* n : {&a, &b, &x}) n->stop();
    if (relay) relay->Close();
  }
  static Context within() { return p2p::host::fixtures::within(10s); }

  // One coordination request of A's host straight to B, as raw JSON, and B's answer.
  protocol::HolePunchCoordinationAck ask(Node& from, const nlohmann::ordered_json& request) {
    protocol::TransportPacket p;
    p.Version = 1;
    p.Kind = std::string(protocol::kPacketKindHolePunchCoordination);
    p.HolePunchCoordination = request;
    auto answer = fixtures::rawExchange(*from.host, b, fixtures::packetText(p));
    EXPECT_TRUE(answer) << answer.error().Text();
    protocol::TransportPacket reply;
    protocol::HolePunchCoordinationAck ack;
    // On failure the returned ack is blank, so a caller's check of Status or Error fails as well
    // instead of reading half an answer.
    if (!answer || !DecodeJSON(*answer, reply) || !reply.HolePunchCoordinationAck) return ack;
    EXPECT_EQ(reply.Kind, "hole_punch_coordination_ack");
    EXPECT_TRUE(protocol::FromJSON(*reply.HolePunchCoordinationAck, ack));
    return ack;
  }
  // Builds a request that B accepts when it comes from A; tests then spoil one aspect of it. The
  // start lies 250 ms ahead, well inside the minimum horizon of 2 s, and the wait is 1 s.
  protocol::HolePunchCoordination request(const Node& from) {
    protocol::HolePunchCoordination req;
    req.Version = 1;
    req.Strategy = "udp";
    // Upper case and surrounding blanks make each accepted request also prove that the responder
    // normalises the fingerprint before comparing.
    req.SenderFingerprint = " " + norvex::ToUpper(from.fingerprint()) + " ";
    req.TargetPeerID = from.host->ID().String();
    req.Candidates = {{"listen", "tcp", from.hint()}};
    req.StartAtUnixMs = SystemClock().Now().Add(250ms).UnixMilli();
    req.WaitTimeoutMs = 1000;
    req.RequestedAtUnix = SystemClock().Now().Unix();
    return req;
  }

  // Declared ahead of the nodes, which are given its address, so that it is destroyed after them.
  MapResolver resolver;
  Node a{"ann", 0x11, &resolver};
  Node b{"bob", 0x22, nullptr};
  Node x{"xan", 0x33, &resolver};
  std::unique_ptr<p2p::host::Host> r = p2p::host::fixtures::makeHost(0x44);
  std::unique_ptr<p2p::relay::Service> relay;
  std::string circuit;
  std::string relayPath;  // the circuit address without B's own part
};

TEST_F(PunchFixture, ARelayOnlyPeerIsReachedOverThePunchedPath) {
  const auto message = a.send(b, "punched");
  // A knows only the circuit address, so the punch is first coordinated through the relay and the
  // envelope then travels over the resulting direct connection.
  auto delivered = a.service->DeliverDirect(within(), b.fingerprint(), message.Envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  const State s = a.service->State();
  EXPECT_EQ(s.LastDeliveryVia, "holepunched");
  EXPECT_EQ(s.HolePunchSuccesses, 1);
  EXPECT_EQ(s.HolePunchFailures, 0) << s.LastHolePunchError;
  EXPECT_EQ(s.LastHolePunchStrategy, "coordinated");
  EXPECT_EQ(s.LastHolePunchRelayPath, relayPath);
  EXPECT_GT(s.LastHolePunchAckCandidates, 0);
  ASSERT_FALSE(s.RecentOutcomes.empty());
  EXPECT_EQ(s.RecentOutcomes.back().Result, "holepunched");
  EXPECT_EQ(s.RecentOutcomes.back().Strategy, "coordinated");
  EXPECT_EQ(s.RecentOutcomes.back().RelayPath, relayPath);
  // One direct connection is enough, as the one through the relay may still be open beside it.
  bool direct = false;
  for (const auto& c : a.host->ConnsToPeer(b.host->ID())) direct |= holepunch::ConnIsDirect(&c);
  EXPECT_TRUE(direct);
  const auto row = a.row(message.MessageID);
  // The stored message records a direct acknowledgement; that the path was punched shows in the
  // service's state checked above.
  EXPECT_EQ(row.DeliveryState, "delivered");
  EXPECT_EQ(row.DeliveredVia, "direct_ack");
  ASSERT_TRUE(fixtures::eventually([&] {
    auto stored = b.messages().LookupMessageByID(kCtx, message.MessageID);
    return stored && *stored;
  }));

  // The next message finds the direct connection first.
  const auto next = a.send(b, "direct now");
  // B's own address is published as well; with the punched connection there to use, the result has
  // to be "direct", not "holepunched".
  resolver.Set(b.fingerprint(), {circuit, b.hint()});
  ASSERT_TRUE(a.service->DeliverDirect(within(), b.fingerprint(), next.Envelope));
  EXPECT_EQ(a.service->State().LastDeliveryVia, "direct");
}

TEST_F(PunchFixture, ARelayThatIsGoneFailsThePunchAndTheRelayRungAnswers) {
  // The circuit names port 1 on loopback, with the stranger's ID, as its relay. No relay runs
  // there, so the punch fails before it can coordinate anything.
  const std::string gone = "/ip4/127.0.0.1/tcp/1/p2p/" + x.host->ID().String() +
                           "/p2p-circuit/p2p/" + b.host->ID().String();
  resolver.Set(b.fingerprint(), {gone});
  const auto message = a.send(b, "via nobody");
  auto delivered = a.service->DeliverDirect(within(), b.fingerprint(), message.Envelope);
  ASSERT_FALSE(delivered);
  // A match at position 0 means the text starts with this prefix. The final error is that of the
  // relay attempt; the punch's own error is looked up in the state below.
  EXPECT_EQ(delivered.error().Text().rfind(Sprintf("connect to %s: ", b.host->ID().String()), 0),
            0u)
      << delivered.error().Text();
  EXPECT_FALSE(isHolePunchAttemptError(delivered.error()));
  const State s = a.service->State();
  EXPECT_EQ(s.HolePunchFailures, 1);
  const std::string gonePath = gone.substr(0, gone.rfind("/p2p/"));
  EXPECT_EQ(s.LastHolePunchError.rfind("connect to relay path " + gonePath + ": ", 0), 0u)
      << s.LastHolePunchError;
  EXPECT_EQ(a.service->deliverEnvelopeToAddrInfos(kCtx, {}, {}).error().Text(),
            "no dialable peer candidates");
}

// B's direct address, which A's host holds as it would from B's record, is a listener that never
// answers: the rungs before the relays have just failed to dial it, and the relays' must not spend
// a handshake timeout on it again.
TEST_F(PunchFixture, TheRelayRungsReachThePeerThroughItsCircuitAlone) {
  // Non-blocking, so the accept at the end returns at once when no connection is queued.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // The kernel completes TCP connections up to the backlog without any accept, so a dial here
  // would succeed and then wait for a handshake that never comes.
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto direct = p2p::host::Multiaddr::Parse(Sprintf("/ip4/127.0.0.1/tcp/%d", ntohs(addr.sin_port)));
  ASSERT_TRUE(direct);
  a.host->Peerstore().AddAddrs(b.host->ID(), {*direct}, std::chrono::hours(1));
  auto relays = addrInfosFromHints({circuit});
  ASSERT_TRUE(relays && relays->size() == 1u);

  // The download's connect-only rung, then the message's.
  auto reached = a.service->establishPeerFromAddrInfos(within(), *relays);
  ASSERT_TRUE(reached) << reached.error().Text();
  EXPECT_EQ(*reached, b.host->ID());
  // Without closing, the message could reuse the connection made above and would not show how its
  // own rung dials.
  ASSERT_TRUE(a.host->ClosePeer(b.host->ID()));
  const auto message = a.send(b, "by the relay");
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindDirectMessage);
  packet.DirectMessage = message.Envelope;
  auto delivered = a.service->deliverEnvelopeToAddrInfos(within(), *relays, packet);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(delivered->Via, "relay");
  // A dial would have left a connection in the queue even after its caller gave up. A failing
  // accept with EAGAIN therefore shows that neither rung tried the direct address.
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ::close(listener);
}

// DHT discovery's addresses of this node, as the test sets them.
class OwnAddressBook final : public Resolver, public selfStateProvider {
 public:
  // mu_ guards own_, which the test replaces while the service may be reading it.
  void Set(dht::OwnAddresses own) {
    std::lock_guard lock(mu_);
    own_ = std::move(own);
  }
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context&, std::string_view,
                                                           std::string_view) override {
    return Fail(NewError("no mailbox advertisement found"));
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context&, std::string_view) override {
    return Fail(NewError("peer advertisement not found"));
  }
  // Gives the same lists as OwnAddresses, so the service sees one set of addresses whichever of
  // the two it asks.
  dht::State State() const override {
    std::lock_guard lock(mu_);
    dht::State st;
    st.STUNCandidateHints = own_.STUNCandidateHints;
    st.ReachableAddresses = own_.ReachableAddresses;
    st.ListenAddresses = own_.ListenAddresses;
    return st;
  }
  dht::OwnAddresses OwnAddresses() const override {
    std::lock_guard lock(mu_);
    return own_;
  }

 private:
  mutable std::mutex mu_;
  dht::OwnAddresses own_;
};

TEST(OwnPunchCandidates, EachChangeOfTheNodesAddressesIsOffered) {
  OwnAddressBook book;
  Node n{"nia", 0x55, &book};
  const std::string self = "/p2p/" + n.host->ID().String();
  const auto offered = [&] {
    std::vector<std::string> out;
    for (const auto& c : n.service->selfPunchCandidates()) {
      out.push_back(c.Class + " " + c.Address.substr(0, c.Address.find("/p2p/")));
    }
    return out;
  };
  const std::string lan = "/ip4/192.168.1.10/tcp/4001";
  const std::string moved = "/ip4/192.168.7.20/tcp/4001";
  const std::string stun = "/ip4/203.0.113.7/udp/4001/quic-v1";
  struct Case {
    std::string name;
    dht::OwnAddresses own;
    std::vector<std::string> want;
  };
  // The lists stand for STUN hints, reachable addresses and listen addresses, in that order. Cases
  // share one node and run in sequence, so each starts from what the previous one left: the repeat
  // shows that an unchanged set is offered again, the return to the first that no earlier answer
  // lingers. An address that is both reachable and listening is offered once, as reachable.
  const std::vector<Case> cases = {
      {"a listen address", {{}, {}, {lan + self}}, {"listen " + lan}},
      {"the same again", {{}, {}, {lan + self}}, {"listen " + lan}},
      {"the listen address moved", {{}, {}, {moved + self}}, {"listen " + moved}},
      {"a STUN hint came",
       {{stun + self}, {}, {moved + self}},
       {"stun " + stun, "listen " + moved}},
      {"reachable from outside", {{}, {moved + self}, {moved + self}}, {"reachable " + moved}},
      {"back to the first", {{}, {}, {lan + self}}, {"listen " + lan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    book.Set(c.own);
    EXPECT_EQ(offered(), c.want);
  }
}

TEST_F(PunchFixture, AStrangerIsRefusedAndNeverDialled) {
  // x reaches B through the relay, so its request can arrive although the two share no direct
  // connection.
  ASSERT_TRUE(x.host->Connect(within(), b.host->ID(), {*p2p::host::Multiaddr::Parse(relayPath)}));
  auto coordinated = x.service->coordinateHolePunch(within(), b.host->ID(), "udp",
                                                    x.service->holePunchPolicyForStrategy("udp"));
  ASSERT_FALSE(coordinated);
  EXPECT_EQ(coordinated.error().Text(),
            "hole punch coordination rejected: hole punch coordination requires a known contact");
  // Past the start time the stranger's listen address has seen nothing of B.
  std::this_thread::sleep_for(600ms);
  // The circuit to B may still be listed here; only a direct connection would mean that B had
  // dialled.
  for (const auto& c : x.host->ConnsToPeer(b.host->ID())) {
    EXPECT_FALSE(holepunch::ConnIsDirect(&c)) << c.remoteAddr.ToString();
  }
  EXPECT_EQ(b.service->State().HolePunchPrimingRuns, 0);
}

TEST_F(PunchFixture, TheResponderAnswersBadRequestsWithTheirReason) {
  using Json = nlohmann::ordered_json;
  const std::string other = "/ip4/127.0.0.1/tcp/9/p2p/" + x.host->ID().String();
  const std::string relayed = circuit;
  struct Case {
    std::string name;
    std::function<void(protocol::HolePunchCoordination&)> edit;
    std::string wantError;
  };
  std::vector<protocol::HolePunchCandidate> seventeen;
  for (int i = 1; i <= 17; ++i) {
    seventeen.push_back(
        {"listen", "tcp", Sprintf("/ip4/10.0.0.%d/tcp/4001/p2p/%s", i, a.host->ID().String())});
  }
  // Each edit spoils one aspect of a request that is otherwise valid, so the error names the check
  // that caught it. The responder checks sender, target, candidates and timing in that order.
  const std::vector<Case> cases = {
      {"a blank target", [](auto& r) { r.TargetPeerID = " "; }, "missing target peer id"},
      {"another target", [&](auto& r) { r.TargetPeerID = b.host->ID().String(); },
       "target peer id mismatch"},
      {"seventeen candidates", [&](auto& r) { r.Candidates = seventeen; },
       "too many hole punch candidates"},
      {"stun over tcp",
       [&](auto& r) {
         r.Candidates = {{"stun", "tcp", "/ip4/203.0.113.5/tcp/1/p2p/" + a.host->ID().String()}};
       },
       "hole punch candidate stun class requires udp_quic"},
      {"stun on 10.0.0.5",
       [&](auto& r) {
         r.Candidates = {{"stun", "", "/ip4/10.0.0.5/udp/1/quic-v1/p2p/" + a.host->ID().String()}};
       },
       "hole punch candidate has non-public observed ip"},
      {"another peer's candidate",
       [&](auto& r) {
         r.Candidates = {{"listen", "tcp", other}};
       },
       "hole punch candidate peer mismatch"},
      {"only relayed hints",
       [&](auto& r) {
         // With the candidates cleared the hints are used instead, and a circuit address does not
         // count as direct.
         r.Candidates.clear();
         r.CandidateHints = {relayed};
       },
       "no direct hole punch hints"},
      {"no start", [](auto& r) { r.StartAtUnixMs = 0; }, "missing coordinated start time"},
      {"an old start", [](auto& r) { r.StartAtUnixMs = SystemClock().Now().Add(-2s).UnixMilli(); },
       "coordinated start time is stale"},
      {"a start too far ahead",
       [](auto& r) { r.StartAtUnixMs = SystemClock().Now().Add(30s).UnixMilli(); },
       "coordinated start time is too far in the future"},
      {"a stranger's fingerprint", [&](auto& r) { r.SenderFingerprint = x.fingerprint(); },
       "hole punch coordination requires a known contact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::HolePunchCoordination req = request(a);
    c.edit(req);
    const auto ack = ask(a, protocol::ToJSON(req));
    EXPECT_EQ(ack.Status, "rejected");
    EXPECT_EQ(ack.Error, c.wantError);
    // A refusal still tells the responder's candidates and when it answered.
    EXPECT_FALSE(ack.Candidates.empty());
    EXPECT_EQ(ack.CandidateHints.size(), ack.Candidates.size());
    EXPECT_GT(ack.AcceptedAtUnix, 0);
    EXPECT_EQ(ack.StartAtUnixMs, req.StartAtUnixMs);
  }
  // A stranger asking in its own name is refused as well.
  EXPECT_EQ(ask(x, protocol::ToJSON(request(x))).Error,
            "hole punch coordination requires a known contact");

  // Eight accepted requests a minute; the ninth is refused.
  for (int i = 0; i < 8; ++i) {
    // The refusals above were turned away before admission and do not count. Each new request
    // replaces A's previous punch, so A holds one task at most and only the per-peer count can
    // stop the ninth.
    const auto ack = ask(a, protocol::ToJSON(request(a)));
    ASSERT_EQ(ack.Status, "accepted") << i << ": " << ack.Error;
  }
  EXPECT_EQ(ask(a, protocol::ToJSON(request(a))).Error, "hole punch rate limit exceeded");

  // A request that is not a record gets no answer.
  protocol::TransportPacket p;
  // A JSON string does not decode as a request, so B resets the stream and the exchange itself
  // fails.
  p.Version = 1;
  p.Kind = std::string(protocol::kPacketKindHolePunchCoordination);
  p.HolePunchCoordination = Json("not a record");
  EXPECT_FALSE(fixtures::rawExchange(*a.host, b, fixtures::packetText(p)));
}

// Eight contacts whose punches wait for their start fill the responder: a ninth is refused while
// they run, a newer request of one of the eight takes its own punch's place, and once a punch
// ends there is room again.
TEST_F(PunchFixture, AtMostEightPunchesRunAtOnce) {
  std::vector<std::unique_ptr<Node>> peers;
  for (int i = 0; i < 9; ++i) {
    // Each peer gets its own key seed, 0x50 to 0x58, for a distinct ID. All nine are contacts of
    // B, so the ninth can only fail on the task limit.
    peers.push_back(
        std::make_unique<Node>(Sprintf("peer%d", i), static_cast<uint8_t>(0x50 + i), nullptr));
    ASSERT_TRUE(messages::testing::Introduce(*peers.back()->profile, *b.profile));
  }
  // A wait of 10 s raises the horizon to 10 s, which lets a start 8 s ahead pass. With the usual
  // wait of 1 s the horizon could reach 4 s at most, and the request would be refused as too far
  // in the future.
  const auto waiting = [&](const Node& from) {
    protocol::HolePunchCoordination req = request(from);
    req.WaitTimeoutMs = 10000;
    req.StartAtUnixMs = SystemClock().Now().Add(8s).UnixMilli();
    return protocol::ToJSON(req);
  };
  for (int i = 0; i < 8; ++i) {
    const auto ack = ask(*peers[i], waiting(*peers[i]));
    ASSERT_EQ(ack.Status, "accepted") << i << ": " << ack.Error;
  }
  const auto refused = ask(*peers[8], waiting(*peers[8]));
  EXPECT_EQ(refused.Status, "rejected");
  EXPECT_EQ(refused.Error, "too many hole punches in progress");
  EXPECT_FALSE(refused.Candidates.empty());

  // Peer 0 asks again, for a punch that starts at once and gives up within a second.
  EXPECT_EQ(ask(*peers[0], protocol::ToJSON(request(*peers[0]))).Status, "accepted");
  // Peer 0's replacement waits 250 ms for its start, so it still holds the eighth place and peer 8
  // finds no room.
  EXPECT_EQ(ask(*peers[8], waiting(*peers[8])).Error, "too many hole punches in progress");
  // Refusals for lack of room are not added to peer 8's one-minute count, so polling does not run
  // into the rate limit. Each try builds a new request, which keeps its start time fresh.
  ASSERT_TRUE(fixtures::eventually(
      [&] { return ask(*peers[8], protocol::ToJSON(request(*peers[8]))).Status == "accepted"; }));
}
}  // namespace
}  // namespace norvex::connectivity
