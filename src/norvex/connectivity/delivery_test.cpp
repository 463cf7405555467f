/*
 * Tests outbound delivery between real nodes, the ordering of address hints and the ladder of
 * connection attempts. The fixture introduces two nodes and gives the sender a resolver whose
 * answers each test sets. Where the peer's reply matters, ScriptedPeer takes over the receiving
 * side, and the result is then compared across the returned error, the stored row, the service
 * state and the event. The ladder test needs no network, because its attempts are lambdas that
 * record their calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/connectivity/ladder.h"

namespace norvex::connectivity {
namespace {

using fixtures::MapResolver;
using fixtures::Node;

// The answer of the scripted peer to the message id it read; kReset resets the stream instead.
using Script = std::function<std::string(const std::string& messageID)>;
// A marker compared with the script's answer and never written to the stream.
const std::string kReset = "<reset>";

// Builds the text of an ack packet. The kind can be changed while the ack body stays, which is how
// the test makes an answer that is not an ack.
std::string ackText(std::string_view id, std::string_view status, int64_t at,
                    std::string_view error = "", std::string_view kind = "direct_message_ack") {
  protocol::TransportPacket p;
  p.Version = 1;
  p.Kind = std::string(kind);
  p.DirectMessageAckMember =
      protocol::DirectMessageAck{std::string(id), std::string(status), at, std::string(error)};
  return fixtures::packetText(p);
}

// A peer whose direct-message handler writes what the script says: the sending side meets
// every answer a peer could give.
class ScriptedPeer {
 public:
  // Registers the handler for the direct-message protocol on the node's host. The handler keeps a
  // pointer to this object, so no delivery may reach the node through it once the object is gone.
  explicit ScriptedPeer(Node& node) {
    auto handler = [this](p2p::host::Stream s) {
      PacketReader reader = PacketReader::OverStream(s);
      auto packet = decodeTransportPacket(reader, kPacketReadBound);
      // Computed from the envelope received, so a script can echo the right ID. It stays empty if
      // the packet cannot be read or carries no direct message.
      std::string id;
      if (packet && packet->DirectMessage) {
        auto computed = messages::MessageID(*packet->DirectMessage);
        if (computed) id = *computed;
      }
      Script script;
      {
        // The script is copied under the lock and run after it is released, so a running script
        // does not hold up Set.
        std::lock_guard lock(mu_);
        script = script_;
      }
      // With no script set, the stream is reset.
      const std::string answer = script ? script(id) : kReset;
      if (answer == kReset) {
        (void)s.Reset();
        return;
      }
      (void)s.Write(AsBytes(answer));
      (void)s.Close();
    };
    EXPECT_TRUE(node.host->SetStreamHandler(std::string(kProtocolDM), handler));
  }
  void Set(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

 private:
  std::mutex mu_;
  Script script_;
};

// The resolver is declared before the nodes because node a holds a pointer to it; it is built
// first and destroyed last. Node b only receives and gets none.
struct OutboundFixture : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(messages::testing::Introduce(*a.profile, *b.profile)); }
  MapResolver resolver;
  Node a{"ann", 0x11, &resolver};
  Node b{"bob", 0x22, nullptr};
};

// Runs every case on the same pair of nodes, with a new message each time. State counters
// therefore add up over the whole table, while the row and the event belong to one case.
TEST_F(OutboundFixture, EveryAnswerOfThePeerEndsOnTheRowInStateAndAsAnEvent) {
  ScriptedPeer peer(b);
  const std::string bobID = b.host->ID().String();
  // One time lies an hour ahead and the other a minute back, to show that an ack time is replaced
  // in the first case and kept in the second.
  const int64_t future = Time::Now().Unix() + 3600;
  const int64_t past = Time::Now().Unix() - 60;
  struct Case {
    std::string name;
    std::vector<std::string> hints;
    // Null in the cases that fail before the peer can be asked, such as missing hints or a port
    // where nobody listens.
    Script script;
    std::string want;  // the error text, or its start when it ends with a cause
    bool prefix = false;
  };
  // The nine failing cases come first, from no address up to an unknown status, followed by three
  // accepted ones. An answer of "duplicate" counts as success: the peer already has the message.
  const std::vector<Case> cases = {
      {"no hints at all",
       {},
       nullptr,
       Sprintf("peer %s has no dialable address hints", b.fingerprint())},
      {"a hint that is no address",
       {"/ip4/127.0.0.1/tcp/notaport/p2p/" + bobID},
       nullptr,
       Sprintf("parse address hint %q: ", "/ip4/127.0.0.1/tcp/notaport/p2p/" + bobID),
       true},
      {"nobody listens",
       {"/ip4/127.0.0.1/tcp/1/p2p/" + bobID},
       nullptr,
       Sprintf("connect to %s: ", bobID),
       true},
      {"the peer resets",
       {b.hint()},
       [](const std::string&) { return kReset; },
       Sprintf("direct message exchange with %s: ", bobID),
       true},
      {"an answer that is no ack",
       {b.hint()},
       [](const std::string& id) { return ackText(id, "accepted", 1, "", "direct_message"); },
       "invalid direct message ack"},
      {"an ack of another message",
       {b.hint()},
       [](const std::string&) { return ackText(std::string(64, 'f'), "accepted", 1); },
       "direct message ack mismatch"},
      {"rejected with a reason",
       {b.hint()},
       [](const std::string& id) { return ackText(id, "rejected", 1, "not today"); },
       "direct message rejected: not today"},
      {"rejected with only spaces",
       {b.hint()},
       [](const std::string& id) { return ackText(id, "rejected", 1, "   "); },
       "direct message rejected"},
      {"a status nobody knows",
       {b.hint()},
       [](const std::string& id) { return ackText(id, "maybe", 1); },
       "unexpected direct message ack status \"maybe\""},
      {"accepted with a future time",
       {b.hint()},
       [future](const std::string& id) { return ackText(id, "accepted", future); },
       ""},
      {"duplicate without a time",
       {b.hint()},
       [](const std::string& id) { return ackText(id, "duplicate", 0); },
       ""},
      {"accepted with a past time",
       {b.hint()},
       [past](const std::string& id) { return ackText(id, "accepted", past); },
       ""},
  };
  int64_t failures = 0;
  int64_t successes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver.Set(b.fingerprint(), c.hints);
    peer.Set(c.script);
    const auto message = a.send(b, "hello " + c.name);
    // The two times bracket the delivery, so a replaced ack time can be checked without knowing
    // the exact moment.
    const Time before = Time::Now();
    auto delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), message.Envelope);
    const Time after = Time::Now();
    const auto row = a.row(message.MessageID);
    const auto state = a.service->State();
    const auto events = a.events();
    // Exactly one event is expected per delivery, although the node is reused, so the events have
    // to be read in every round.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, kEventDirectMessageDeliveryUpdated);
    EXPECT_EQ(events[0].Message.MessageID, message.MessageID);
    EXPECT_EQ(events[0].Contact.Fingerprint, b.fingerprint());
    // The attempt is counted even when no address could be dialled, as in the case without hints.
    EXPECT_EQ(row.AttemptCount, 1);
    EXPECT_EQ(state.LastDeliveryTo, b.fingerprint());
    if (c.want.empty()) {
      ASSERT_TRUE(delivered) << delivered.error().Text();
      ++successes;
      EXPECT_EQ(row.DeliveryState, messages::kStateDelivered);
      EXPECT_EQ(row.DeliveredVia, "direct_ack");
      EXPECT_EQ(row.LastError, "");
      // Only this case keeps the peer's time to the second. The future and the missing time must
      // both fall between before and after.
      if (c.name == "accepted with a past time") {
        EXPECT_EQ(row.AckedAt.Unix(), past);
      } else {
        EXPECT_GE(row.AckedAt.Unix(), before.Unix());
        EXPECT_LE(row.AckedAt.Unix(), after.Unix());
      }
      EXPECT_TRUE(state.LastDeliverySucceeded);
      EXPECT_EQ(state.LastDeliveryPeerID, bobID);
      EXPECT_EQ(state.LastDeliveryVia, "direct");
      EXPECT_EQ(events[0].Message.DeliveryState, messages::kStateDelivered);
      continue;
    }
    ++failures;
    ASSERT_FALSE(delivered);
    const std::string text = delivered.error().Text();
    if (c.prefix) {
      EXPECT_EQ(text.substr(0, c.want.size()), c.want) << text;
      // The text must go on after the prefix, which proves that the underlying cause was appended.
      EXPECT_GT(text.size(), c.want.size());
    } else {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(row.DeliveryState, messages::kStateFailed);
    // The same text has to appear on the row, in the state and in the latest outcome, so that all
    // of them explain the failure alike.
    EXPECT_EQ(row.LastError, text);
    EXPECT_EQ(events[0].Message.DeliveryState, messages::kStateFailed);
    EXPECT_FALSE(state.LastDeliverySucceeded);
    EXPECT_EQ(state.LastDeliveryError, text);
    ASSERT_FALSE(state.RecentOutcomes.empty());
    EXPECT_EQ(state.RecentOutcomes.back().Result, "failed");
    EXPECT_EQ(state.RecentOutcomes.back().Error, text);
  }
  const auto state = a.service->State();
  // The table gives 9 failures and 3 successes, so 12 attempts are expected.
  EXPECT_EQ(state.DeliveryAttempts, failures + successes);
  EXPECT_EQ(state.DeliveryFailures, failures);
  EXPECT_EQ(state.DeliverySuccesses, successes);
}

TEST_F(OutboundFixture, WithoutAResolverTheRowFailsWithThatText) {
  // Restarting the node swaps in a service without a resolver. The delivery must still end on the
  // row, in the state and as an event, not just in the returned error.
  a.stop();
  a.start(nullptr);
  const auto message = a.send(b, "hello");
  auto delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), message.Envelope);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().Text(), "direct delivery resolver is not configured");
  EXPECT_EQ(a.row(message.MessageID).LastError, "direct delivery resolver is not configured");
  EXPECT_EQ(a.service->State().LastDeliveryError, "direct delivery resolver is not configured");
  EXPECT_EQ(a.events().size(), 1u);
}

// The stranger would accept any message, so dialling it by mistake would show up both as a success
// and in the counter.
TEST_F(OutboundFixture, OnlyHintsThatNameTheRecipientAreRememberedAndDialled) {
  Node c{"cat", 0x33, nullptr};
  ScriptedPeer stranger(c);
  // Atomic because the handler that raises it need not run on the test's thread.
  std::atomic<int> strangerAsked = 0;
  stranger.Set([&](const std::string& id) {
    ++strangerAsked;
    return ackText(id, "accepted", 0);
  });
  // Only a stranger's hints: as if there were none.
  resolver.Set(b.fingerprint(), {c.hint()});
  const auto first = a.send(b, "one");
  auto delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), first.Envelope);
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().Text(),
            Sprintf("peer %s has no dialable address hints", b.fingerprint()));
  // Hints that were refused must not enter the cache either, or a later delivery could pick them
  // up.
  EXPECT_TRUE(a.service->cachedPeerHints(b.fingerprint()).empty());
  // A circuit address names its target at the end: the relay's id before it does not count.
  const std::string viaStranger = c.hint() + "/p2p-circuit/p2p/" + b.host->ID().String();
  // Of the three hints, the first ends in the stranger's ID and is dropped. The other two end in
  // the recipient's ID and stay.
  resolver.Set(b.fingerprint(), {c.hint(), b.hint(), viaStranger});
  const auto second = a.send(b, "two");
  ASSERT_TRUE(b.service);
  delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), second.Envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  // The expected list goes through the same sanitizing as the cache, so the test does not fix an
  // order of its own.
  EXPECT_EQ(a.service->cachedPeerHints(b.fingerprint()),
            sanitizeAddressHints({b.hint(), viaStranger}));
  EXPECT_EQ(strangerAsked.load(), 0);
}

// Three deliveries with a lookup that fails throughout: nothing known, then a live hint, then only
// what the second delivery left in the cache.
TEST_F(OutboundFixture, LiveHintsCarryTheDeliveryWhenTheLookupFailsAndTheCacheAfterThat) {
  resolver.FailWith(NewError("dht lookup failed"));
  const auto m1 = a.send(b, "nothing known");
  auto delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), m1.Envelope);
  ASSERT_FALSE(delivered);
  // With no other source of addresses, the lookup's own error is returned rather than the text
  // about missing hints.
  EXPECT_EQ(delivered.error().Text(), "dht lookup failed");

  const std::string live = b.hint();
  a.service->ConfigureLocalPeerHintsProvider([&](std::string_view fp) -> std::vector<std::string> {
    if (fp == b.fingerprint()) return {live};
    return {};
  });
  const auto m2 = a.send(b, "over the live hint");
  delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), m2.Envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(a.service->cachedPeerHints(b.fingerprint()), std::vector<std::string>{live});

  // Removing the provider leaves the cache as the only source, so the third delivery proves that
  // it is used.
  a.service->ConfigureLocalPeerHintsProvider(nullptr);
  const auto m3 = a.send(b, "from the cache");
  delivered = a.service->DeliverDirect(kCtx, b.fingerprint(), m3.Envelope);
  ASSERT_TRUE(delivered) << delivered.error().Text();
  EXPECT_EQ(a.row(m3.MessageID).DeliveryState, messages::kStateDelivered);
}

TEST(OrderedAddressHints, LiveFirstTrimmedRepeatsAndBlanksDropped) {
  // " /b " is trimmed to "/b" and keeps its first place, the second "/a" is dropped, and "/B"
  // stays because the comparison respects case.
  EXPECT_EQ(orderedAddressHints({{" /b ", "", "/a"}, {"/a", "/c", "/B", "  "}}),
            (std::vector<std::string>{"/b", "/a", "/c", "/B"}));
  EXPECT_TRUE(orderedAddressHints({{}, {" "}}).empty());
}

// The ladder with attempts that only record what they were given.
TEST(Ladder, RungsRunInOrderAndTheLastRungsErrorIsReturned) {
  auto id = [](uint8_t n) {
    return p2p::host::PeerIDFromKey(p2p::host::fixtures::key(n).Public());
  };
  // All candidates belong to the same peer and differ only in their address.
  auto candidate = [&](std::string addr) {
    return holepunch::AddrInfo{id(1), {p2p::host::fixtures::ma(addr)}};
  };
  const auto tcp = candidate("/ip4/10.0.0.1/tcp/4001");
  const auto udp = candidate("/ip4/10.0.0.1/udp/4001/quic-v1");
  const auto relay = candidate("/ip4/10.0.0.9/tcp/4001/p2p/" + id(9).String() + "/p2p-circuit");
  struct Case {
    std::string name;
    std::vector<holepunch::AddrInfo> candidates;
    bool directSucceeds;
    bool punchSucceeds;
    // An entry such as "direct:2:udp" means one direct call given two candidates, the first of
    // them a UDP address.
    std::vector<std::string> wantCalls;
    std::string wantError;  // empty: success
  };
  // The expected order is direct addresses with UDP first, then the hole punch, then the relays.
  // The ladder stops at the first success, and rungs without candidates are left out.
  const std::vector<Case> cases = {
      {"udp before tcp", {tcp, udp}, true, false, {"direct:2:udp"}, ""},
      {"direct all failing, no relays",
       {tcp, udp},
       false,
       false,
       {"direct:2:udp"},
       "direct failed"},
      {"relay only: punch then relays",
       {relay},
       false,
       false,
       {"punch", "direct:1:relay"},
       "direct failed"},
      {"punch succeeds", {relay}, false, true, {"punch"}, ""},
      {"direct fails, punch fails, relays fail",
       {tcp, relay},
       false,
       false,
       {"direct:1:tcp", "punch", "direct:1:relay"},
       "direct failed"},
      {"no candidates", {}, false, false, {}, "unable to establish transport path to fp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> calls;
    directAttemptFn direct =
        [&](const Context&, const std::vector<holepunch::AddrInfo>& list) -> Result<attemptResult> {
      // Reading front() relies on the ladder never making a direct attempt with an empty list.
      const std::string first = list.front().Addrs.front().ToString();
      // The circuit check comes first because a relay address also contains a transport part and
      // would otherwise be taken for "tcp".
      const std::string kind = first.find("p2p-circuit") != std::string::npos ? "relay"
                               : first.find("/udp/") != std::string::npos     ? "udp"
                                                                              : "tcp";
      calls.push_back(Sprintf("direct:%d:%s", list.size(), kind));
      if (!c.directSucceeds) return Fail(NewError("direct failed"));
      return attemptResult{list.front().ID, Time(), "direct"};
    };
    holePunchAttemptFn punch = [&](const Context&,
                                   const holepunch::Plan& p) -> Result<attemptResult> {
      calls.push_back("punch");
      if (!c.punchSucceeds) {
        // The failure is wrapped as a hole-punch error so that the check at the end can tell it
        // from a direct one.
        return Fail(holePunchAttemptError(NewError("relay-assisted hole punch failed")));
      }
      return attemptResult{p.Peer, Time(), "holepunched"};
    };
    auto got = runPlanAttempts(kCtx, "fp", direct, punch, holepunch::BuildPlan(c.candidates));
    EXPECT_EQ(calls, c.wantCalls);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantError);
      // When the punch fails and the relays fail after it, the caller must get the relays' error
      // and not the earlier one.
      EXPECT_FALSE(isHolePunchAttemptError(got.error()));
    }
  }
}

}  // namespace
}  // namespace norvex::connectivity
