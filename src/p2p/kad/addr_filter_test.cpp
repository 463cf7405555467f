/*
 * Runs one fixed list of offered addresses through CloserPeerAddrs for senders of different scopes
 * and compares what is kept, order included.
 */
#include "p2p/kad/addr_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p::kad {
namespace {

using multiformats::Multiaddr;

Multiaddr addr(const char* text) { return *Multiaddr::Parse(text); }

TEST(AddrFilterTest, CloserPeerKeepsWhatItsSenderCanVouchFor) {
  // Ordered from the widest scope to the narrowest: two public, three private, three loopback. The
  // expected lists below are prefixes of this one, so a new address must go into its own group and
  // the offsets 2 and 5 must follow.
  const std::vector<Multiaddr> offered = {
      addr("/ip4/1.2.3.4/tcp/4001"),  addr("/dns4/example.com/tcp/443"),
      addr("/ip4/192.168.1.7/tcp/1"), addr("/ip6/fd00::7/tcp/1"),
      addr("/ip4/169.254.1.1/tcp/1"), addr("/ip4/127.0.0.1/tcp/1"),
      addr("/ip6/::1/udp/1/quic-v1"), addr("/dns4/localhost/tcp/1"),
  };
  PeerInfo info;
  info.id = {0x12, 0x20};
  for (const auto& a : offered) info.addrs.push_back(a.ToBytes());
  // Appears in no expected list, so every case also checks that bytes which do not parse are
  // skipped.
  info.addrs.push_back({0xde, 0xad});  // no address at all

  const std::vector<Multiaddr> publicOnes(offered.begin(), offered.begin() + 2);
  const std::vector<Multiaddr> upToPrivate(offered.begin(), offered.begin() + 5);
  // An empty via is expected to act like a public one, the strictest scope, so a sender whose
  // address is unknown passes on public addresses only.
  struct Case {
    const char* name;
    Multiaddr via;
    std::vector<Multiaddr> want;
  } cases[] = {
      {"public sender", addr("/ip4/8.8.8.8/tcp/4001"), publicOnes},
      {"public IPv6 sender", addr("/ip6/2001:db8::9/udp/1/quic-v1"), publicOnes},
      {"relayed sender", addr("/ip4/8.8.8.8/tcp/1/p2p-circuit"), publicOnes},
      {"unknown remote address", Multiaddr(), publicOnes},
      {"private sender", addr("/ip4/10.1.2.3/tcp/4001"), upToPrivate},
      {"CGNAT sender", addr("/ip4/100.100.1.1/tcp/4001"), upToPrivate},
      {"link-local sender", addr("/ip6/fe80::2/tcp/4001"), upToPrivate},
      {"loopback sender", addr("/ip4/127.0.0.1/tcp/4001"), offered},
      {"IPv6 loopback sender", addr("/ip6/::1/tcp/4001"), offered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloserPeerAddrs(info, c.via), c.want) << c.name;
  }
}

}  // namespace
}  // namespace p2p::kad
