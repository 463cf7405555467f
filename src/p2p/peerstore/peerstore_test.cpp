/*
 * Runs the peerstore through its public calls with tiny limits and a clock moved by hand. The
 * helpers build keys, ids and addresses from small numbers, so a number stands for the same peer
 * or address wherever it appears. Each test makes its own store, and its steps build on the state
 * left by those before them.
 */
#include "p2p/peerstore/peerstore.h"

#include <gtest/gtest.h>

namespace p2p::peerstore {
namespace {

using namespace std::chrono_literals;

crypto::PrivateKey key(uint8_t n) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, n);
  return *crypto::PrivateKey::FromSeed(seed);
}

PeerID idOf(uint8_t n) { return *PeerID::FromPublicKey(key(n).Public().Marshal()); }

Multiaddr addr(int port) { return *Multiaddr::Parse("/ip4/192.0.2.1/tcp/" + std::to_string(port)); }

TEST(Peerstore, AddressesLiveForTheirLifetimeAndNeverShorten) {
  norvex::ManualClock clock;
  Peerstore ps({}, clock);
  const PeerID p = idOf(1);
  ps.AddAddrs(p, {addr(1), addr(2)}, kAddressTTL);
  ps.AddAddrs(p, {addr(2)}, 2 * kAddressTTL);
  ps.AddAddrs(p, {addr(1)}, 1min);  // keeps its hour
  ps.AddAddrs(p, {addr(3)}, 0s);    // adds nothing
  EXPECT_EQ(ps.Addrs(p), (std::vector<Multiaddr>{addr(1), addr(2)}));

  // Exactly at the hour addr(1) is gone, so an address ends at its expiry instant and not after
  // it; addr(2) was extended to two hours.
  clock.Advance(kAddressTTL);
  EXPECT_EQ(ps.Addrs(p), (std::vector<Multiaddr>{addr(2)}));
  clock.Advance(kAddressTTL);
  EXPECT_TRUE(ps.Addrs(p).empty());
  EXPECT_TRUE(ps.Peers().empty());

  ps.AddAddrs(p, {addr(4)}, norvex::Duration::max());  // saturates, no overflow
  clock.Advance(100000h);
  EXPECT_EQ(ps.Addrs(p), (std::vector<Multiaddr>{addr(4)}));
  ps.ClearAddrs(p);
  EXPECT_TRUE(ps.Addrs(p).empty());
}

TEST(Peerstore, KeysMustMatchTheIdAndInlineKeysAreFound) {
  Peerstore ps;
  const PeerID p = idOf(1);
  auto k = ps.PubKey(p);  // held inline in the id
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, key(1).Public());
  EXPECT_FALSE(ps.AddPubKey(p, key(2).Public()));
  EXPECT_TRUE(ps.AddPubKey(p, key(1).Public()));
  EXPECT_EQ(ps.Peers(), std::vector<PeerID>{p});
}

TEST(Peerstore, TablesStayBounded) {
  Peerstore ps({.peers = 2, .addrsPerPeer = 2, .protocolsPerPeer = 2});
  ps.AddAddrs(idOf(1), {addr(1), addr(2), addr(3)}, kAddressTTL);
  EXPECT_EQ(ps.Addrs(idOf(1)).size(), 2u);
  ps.SetProtocols(idOf(1), {"/c", "/a", "/b", "/a"});
  // Sorting and removing the duplicate come before the cut: cutting the input to two first would
  // have left /c and /a.
  EXPECT_EQ(ps.Protocols(idOf(1)), (std::vector<std::string>{"/a", "/b"}));
  ps.SetProtocols(idOf(2), {"/x"});
  ps.SetProtocols(idOf(3), {"/y"});  // the least recently changed peer, 1, makes room
  EXPECT_TRUE(ps.Protocols(idOf(1)).empty());
  EXPECT_EQ(ps.Peers().size(), 2u);
}

}  // namespace
}  // namespace p2p::peerstore
