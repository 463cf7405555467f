/*
 * Runs a table of textual addresses through Multiaddr::Parse and compares ScopeOf, IsLoopback and
 * IsPrivate with the scope expected for each. The rows are grouped by scope, and only the leading
 * component should decide the result, so the transports behind it vary freely.
 */
#include "p2p/multiformats/addr_scope.h"

#include <gtest/gtest.h>

namespace p2p::multiformats {
namespace {

TEST(AddrScopeTest, ClassifiesByFirstComponent) {
  struct Case {
    const char* addr;
    AddrScope want;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", AddrScope::kLoopback},
      {"/ip4/127.255.0.9/udp/1/quic-v1", AddrScope::kLoopback},
      {"/ip4/0.0.0.0/tcp/4001", AddrScope::kLoopback},
      {"/ip6/::1/tcp/4001", AddrScope::kLoopback},
      {"/ip6/::/tcp/4001", AddrScope::kLoopback},
      {"/ip6/::ffff:127.0.0.1/tcp/1", AddrScope::kLoopback},
      {"/dns4/localhost/tcp/1", AddrScope::kLoopback},
      {"/dns/LocalHost./tcp/1", AddrScope::kLoopback},
      {"/dns6/node.localhost/tcp/1", AddrScope::kLoopback},

      {"/ip4/10.0.0.1/tcp/1", AddrScope::kPrivate},
      {"/ip4/10.255.255.255/tcp/1", AddrScope::kPrivate},
      {"/ip4/172.16.0.1/tcp/1", AddrScope::kPrivate},
      {"/ip4/172.31.255.254/tcp/1", AddrScope::kPrivate},
      {"/ip4/192.168.1.20/tcp/1", AddrScope::kPrivate},
      {"/ip4/169.254.3.4/tcp/1", AddrScope::kPrivate},
      {"/ip4/100.64.0.1/tcp/1", AddrScope::kPrivate},
      {"/ip4/100.127.255.255/tcp/1", AddrScope::kPrivate},
      {"/ip6/fc00::1/tcp/1", AddrScope::kPrivate},
      {"/ip6/fdab:1234::5/udp/1/quic-v1", AddrScope::kPrivate},
      {"/ip6/fe80::1/tcp/1", AddrScope::kPrivate},
      {"/ip6/febf::1/tcp/1", AddrScope::kPrivate},
      {"/ip6/::ffff:192.168.0.1/tcp/1", AddrScope::kPrivate},

      // The neighbours of each range are public.
      {"/ip4/1.2.3.4/tcp/1", AddrScope::kPublic},
      {"/ip4/126.255.255.255/tcp/1", AddrScope::kPublic},
      {"/ip4/128.0.0.1/tcp/1", AddrScope::kPublic},
      {"/ip4/11.0.0.1/tcp/1", AddrScope::kPublic},
      {"/ip4/172.15.255.255/tcp/1", AddrScope::kPublic},
      {"/ip4/172.32.0.0/tcp/1", AddrScope::kPublic},
      {"/ip4/192.169.0.1/tcp/1", AddrScope::kPublic},
      {"/ip4/169.253.0.1/tcp/1", AddrScope::kPublic},
      {"/ip4/100.63.255.255/tcp/1", AddrScope::kPublic},
      {"/ip4/100.128.0.0/tcp/1", AddrScope::kPublic},
      {"/ip6/2001:db8::1/tcp/1", AddrScope::kPublic},
      {"/ip6/::2/tcp/1", AddrScope::kPublic},
      {"/ip6/fec0::1/tcp/1", AddrScope::kPublic},
      {"/ip6/fbff::1/tcp/1", AddrScope::kPublic},
      {"/ip6/::ffff:8.8.8.8/tcp/1", AddrScope::kPublic},
      {"/dns4/example.com/tcp/443", AddrScope::kPublic},
      {"/dns4/notlocalhost/tcp/1", AddrScope::kPublic},
      {"/dns4/localhost.example.com/tcp/1", AddrScope::kPublic},
      // A relayed address reaches as far as its relay.
      {"/ip4/1.2.3.4/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/p2p-circuit",
       AddrScope::kPublic},
      {"/ip4/192.168.0.2/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq/"
       "p2p-circuit",
       AddrScope::kPrivate},
      {"/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", AddrScope::kPublic},
  };
  for (const auto& c : cases) {
    auto addr = Multiaddr::Parse(c.addr);
    // A row that does not parse ends the test here, because the address is dereferenced next.
    ASSERT_TRUE(addr) << c.addr << ": " << addr.error().Text();
    EXPECT_EQ(ScopeOf(*addr), c.want) << c.addr;
    // Each helper must hold for its own scope and fail for the other two, so a public row expects
    // false from both.
    EXPECT_EQ(IsLoopback(*addr), c.want == AddrScope::kLoopback) << c.addr;
    EXPECT_EQ(IsPrivate(*addr), c.want == AddrScope::kPrivate) << c.addr;
  }
  // A default-constructed address has no first component to judge and falls to the widest scope.
  EXPECT_EQ(ScopeOf(Multiaddr()), AddrScope::kPublic);
}

}  // namespace
}  // namespace p2p::multiformats
