/*
 * Checks the service's helpers on fixed inputs, without starting a service or opening a socket.
 * The first tests cover how settings are normalised, the next how bootstrap and relay lists are
 * parsed, and the last how advertised addresses are completed and ranked. Peers come from one-byte
 * seeds, so the same number gives the same id in each run and in each call. Most results are
 * compared as whole lists, which pins their order as well as their content.
 */
#include "norvex/discovery/dht/service_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/host/peer.h"

namespace norvex::dht {
namespace {

using p2p::multiformats::Multiaddr;
using p2p::multiformats::PeerID;
using Strings = std::vector<std::string>;

// The seed has exactly kSeedSize bytes, all equal to n, which is why the key is dereferenced
// without a check.
PeerID peerOf(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  return p2p::host::PeerIDFromKey(p2p::crypto::PrivateKey::FromSeed(seed)->Public());
}

TEST(ListenAddrStrings, NegativePortListensOnSystemChosenPortsAndQUICFollowsTCP) {
  EXPECT_EQ(listenAddrStrings(-5, false), (Strings{"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}));
  EXPECT_EQ(listenAddrStrings(4001, true),
            (Strings{"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1",
                     "/ip6/::/udp/4001/quic-v1"}));
}

TEST(NormalizeForceReachability, KeepsOnlyTheTwoWords) {
  EXPECT_EQ(normalizeForceReachability("  PUBLIC \n"), "public");
  EXPECT_EQ(normalizeForceReachability("Private"), "private");
  // The whole trimmed word has to match; a prefix test would wrongly accept this one.
  EXPECT_EQ(normalizeForceReachability("public-ish"), "");
  EXPECT_EQ(normalizeForceReachability(""), "");
}

TEST(NormalizeRepublishMinInterval, FallsBackToThirtySecondsBelowFive) {
  // A value under the floor is replaced by the default and not raised to the floor: 4s gives 30 s,
  // while 5s is kept as 5 s.
  EXPECT_EQ(normalizeRepublishMinInterval("4s"), std::chrono::seconds(30));
  EXPECT_EQ(normalizeRepublishMinInterval("   "), std::chrono::seconds(30));
  EXPECT_EQ(normalizeRepublishMinInterval("soon"), std::chrono::seconds(30));
  EXPECT_EQ(normalizeRepublishMinInterval(" 5s "), std::chrono::seconds(5));
  EXPECT_EQ(normalizeRepublishMinInterval("1m30s"), std::chrono::seconds(90));
}

TEST(BootstrapPeers, ParseTrimsSkipsBlanksAndKeepsEntriesOfOnePeerApart) {
  const std::string id = peerOf(1).ToString();
  auto peers = parseBootstrapPeers({"  /ip4/127.0.0.1/tcp/4001/p2p/" + id + " ", "", "  ",
                                    "/ip4/127.0.0.2/tcp/4002/p2p/" + id, "/p2p/" + id});
  ASSERT_TRUE(peers) << peers.error().Text();
  // Five entries go in and the two blank ones drop out. The two addresses of one peer are not
  // merged, so each result holds just its own address.
  ASSERT_EQ(peers->size(), 3u);
  EXPECT_EQ((*peers)[0].ID, peerOf(1));
  EXPECT_EQ((*peers)[0].Addrs, std::vector{*Multiaddr::Parse("/ip4/127.0.0.1/tcp/4001")});
  EXPECT_EQ((*peers)[1].Addrs, std::vector{*Multiaddr::Parse("/ip4/127.0.0.2/tcp/4002")});
  // An entry with only a peer id is accepted and yields a peer without addresses.
  EXPECT_TRUE((*peers)[2].Addrs.empty());
}

TEST(BootstrapPeers, BadEntriesFailWithTheTrimmedText) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{" /ip4/127.0.0.1/tcp/4001 "},
       "parse DHT bootstrap peer \"/ip4/127.0.0.1/tcp/4001\": invalid p2p multiaddr"},
      {{"/ip4/127.0.0.1/tcp/4001/p2p/" + peerOf(1).ToString(), "not an address"},
       "parse DHT bootstrap peer \"not an address\": "},
  };
  // The second case starts with a good entry and fails all the same, so one bad entry costs the
  // whole list. Only the start of the text is compared, since that case's expected text stops
  // before the parser's own message.
  for (const auto& c : cases) {
    auto peers = parseBootstrapPeers(c.entries);
    ASSERT_FALSE(peers) << c.want;
    EXPECT_TRUE(peers.error().Text().starts_with(c.want)) << peers.error().Text();
  }
  // A blank text is an error when normalised alone, although the list parser skips it.
  auto blank = normalizeBootstrapPeer(" \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "empty DHT bootstrap peer");
  auto entry = normalizeBootstrapPeer(" /ip4/127.0.0.1/tcp/1/p2p/" + peerOf(2).ToString() + "\n");
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Text, "/ip4/127.0.0.1/tcp/1/p2p/" + peerOf(2).ToString());
}

TEST(BootstrapPeers, StillConfiguredLooksForThePeerAndSkipsBadEntries) {
  const std::string a = "/ip4/127.0.0.1/tcp/1/p2p/" + peerOf(1).ToString();
  EXPECT_TRUE(bootstrapPeerStillConfigured({"garbage", " " + a}, peerOf(1)));
  EXPECT_FALSE(bootstrapPeerStillConfigured({"garbage", a}, peerOf(2)));
  // The empty id matches no entry, so it never counts as configured.
  EXPECT_FALSE(bootstrapPeerStillConfigured({a}, PeerID()));
}

TEST(RelayCandidates, StaticRelaysWinAndTheBootstrapListIsOnlyAFallback) {
  const std::string a = "/ip4/127.0.0.1/tcp/1/p2p/" + peerOf(1).ToString();
  const std::string b = "/ip4/127.0.0.1/tcp/2/p2p/" + peerOf(2).ToString();
  config::Config cfg;
  cfg.Discovery.DhtBootstrap = {a};
  auto fallback = parseRelayCandidates(cfg);
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->Texts, Strings{a});

  // Four entries become two: the first trims to b, the second repeats that text and the third is
  // blank. The last names the same peer as b but differs in text, and repeats are judged by text
  // alone.
  cfg.Network.StaticRelays = {" " + b, b, "", "/ip4/127.0.0.9/tcp/2/p2p/" + peerOf(2).ToString()};
  auto listed = parseRelayCandidates(cfg);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->Texts, (Strings{b, "/ip4/127.0.0.9/tcp/2/p2p/" + peerOf(2).ToString()}));
  ASSERT_EQ(listed->Peers.size(), 2u);
  EXPECT_EQ(listed->Peers[1].ID, peerOf(2));

  // A list of blanks still has entries, so the fallback to the bootstrap list, which still holds
  // a, is not taken and no candidates result.
  cfg.Network.StaticRelays = {"  ", ""};
  auto blanks = parseRelayCandidates(cfg);
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->Texts.empty());

  cfg.Network.StaticRelays = {"/ip4/127.0.0.1/tcp/1"};
  auto bad = parseRelayCandidates(cfg);
  ASSERT_FALSE(bad);
  // The message nests two prefixes because a relay entry goes through the bootstrap entry parser,
  // whose error is wrapped once more.
  EXPECT_EQ(bad.error().Text(),
            "parse relay candidate \"/ip4/127.0.0.1/tcp/1\": parse DHT bootstrap peer "
            "\"/ip4/127.0.0.1/tcp/1\": invalid p2p multiaddr");
}

TEST(P2PAddrStrings, AppendsTheOwnIdWhereItBelongsAndSortsForAdvertising) {
  const PeerID self = peerOf(1);
  const std::string me = "/p2p/" + self.ToString();
  const std::string other = "/p2p/" + peerOf(2).ToString();
  auto addr = [](const std::string& s) { return *Multiaddr::Parse(s); };
  // Six addresses give five texts: the first gets the own id appended and then equals the fifth,
  // which already carried it. The address that names another peer stays as it is, but the one
  // ending in /p2p-circuit gets the own id after the circuit part.
  auto got = p2pAddrStrings(self, {
                                      addr("/ip4/192.0.2.1/tcp/4001"),
                                      addr("/ip4/10.0.0.2/udp/4001/quic-v1"),
                                      addr("/ip4/192.0.2.2/tcp/4001" + other),
                                      addr("/ip4/192.0.2.3/tcp/4001" + other + "/p2p-circuit"),
                                      addr("/ip4/192.0.2.1/tcp/4001" + me),
                                      addr("/ip4/10.0.0.3/udp/4001/webrtc-direct"),
                                  });
  // The priorities in this order are 0, 5, 5, 10 and 20; the two TCP addresses tie and fall back
  // to the order of their texts.
  EXPECT_EQ(got, (Strings{
                     "/ip4/10.0.0.2/udp/4001/quic-v1" + me,
                     "/ip4/192.0.2.1/tcp/4001" + me,
                     "/ip4/192.0.2.2/tcp/4001" + other,
                     "/ip4/10.0.0.3/udp/4001/webrtc-direct" + me,
                     "/ip4/192.0.2.3/tcp/4001" + other + "/p2p-circuit" + me,
                 }));
  EXPECT_TRUE(p2pAddrStrings(self, {}).empty());
}

TEST(AddressPriority, RanksQUICThenTCPThenOthersThenCircuits) {
  EXPECT_EQ(addressPriority("/ip4/1.2.3.4/udp/1/quic-v1"), 0);
  EXPECT_EQ(addressPriority("/ip4/1.2.3.4/tcp/1"), 5);
  // Only quic-v1 counts as QUIC here; plain quic falls among the other transports.
  EXPECT_EQ(addressPriority("/ip4/1.2.3.4/udp/1/quic"), 10);
  // The circuit part outweighs the transport, or this address would rank 0 for its quic-v1.
  EXPECT_EQ(addressPriority("/ip4/1.2.3.4/udp/1/quic-v1/p2p/x/p2p-circuit"), 20);
  Strings addrs = {"/ip4/9.9.9.9/tcp/1", "/ip4/1.1.1.1/tcp/1", "/ip4/5.5.5.5/udp/1/quic-v1"};
  sortAdvertisedAddrs(addrs);
  EXPECT_EQ(addrs,
            (Strings{"/ip4/5.5.5.5/udp/1/quic-v1", "/ip4/1.1.1.1/tcp/1", "/ip4/9.9.9.9/tcp/1"}));
}

}  // namespace
}  // namespace norvex::dht
