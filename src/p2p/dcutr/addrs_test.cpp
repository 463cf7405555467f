/*
 * Checks which addresses survive DialableAddrs and ResolveDialable, and in what order. Table rows
 * pair an address in text with its expected fate and go through one at a time, while longer
 * generated lists test the limit of sixteen and the dropping of repeats. Expected and actual
 * values are compared as parsed addresses, both sides going through the same parser, and the names
 * expected to resolve are numeric, so the results do not hang on a DNS server.
 */
#include "p2p/dcutr/addrs.h"

#include <gtest/gtest.h>

#include <string>

#include "norvex/base/format.h"

namespace p2p::dcutr {
namespace {

using multiformats::Multiaddr;

// A text that does not parse fails the test but still yields an empty address, since ASSERT_TRUE
// cannot be used in a function that returns a value.
Multiaddr checkedAddr(const std::string& text) {
  auto m = Multiaddr::Parse(text);
  EXPECT_TRUE(m) << text;
  return m ? *m : Multiaddr();
}

TEST(DialableAddrs, KeepsOnlyTCPAndQUICToReachableHostsOnceEach) {
  const std::string peer = "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  struct Case {
    const char* addr;
    bool kept;
  };
  const Case cases[] = {
      {"/ip4/198.51.100.2/tcp/4001", true},
      {"/ip4/10.77.1.2/tcp/4001", true},  // private ranges: a NAT's inside may be shared
      {"/ip6/2001:db8::1/tcp/4001", true},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/0.0.0.0/tcp/4001", false},
      {"/ip4/224.0.0.251/tcp/4001", false},
      {"/ip4/255.255.255.255/tcp/4001", false},
      {"/ip4/169.254.3.4/tcp/4001", false},
      {"/ip6/::1/tcp/4001", false},
      {"/ip6/::/tcp/4001", false},
      {"/ip6/fe80::1/tcp/4001", false},
      {"/ip6/ff02::1/tcp/4001", false},
      {"/ip6/::ffff:127.0.0.1/tcp/4001", false},
      {"/ip4/198.51.100.2/tcp/0", false},
      {"/ip4/198.51.100.2/udp/4001/quic-v1", true},
      {"/ip6/2001:db8::1/udp/4001/quic-v1", true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/198.51.100.2/udp/0/quic-v1", false},
      {"/ip4/198.51.100.2/udp/4001/quic", false},  // draft-29: not a transport the host dials
      {"/ip4/198.51.100.2/udp/4001", false},
      {"/dns4/example.org/tcp/4001", true},  // resolved before it is dialled
      {"/dns6/example.org/tcp/4001", true},
      {"/dns/example.org/tcp/4001", true},
      {"/dns4/localhost/tcp/4001", false},
      {"/dns4/a.localhost/tcp/4001", false},
      {"/dnsaddr/example.org", false},
      {"/dns4/example.org/udp/4001/quic-v1", false},
      {"/ip4/198.51.100.2/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
       "p2p-circuit",
       false},
  };
  for (const Case& c : cases) {
    // One address per call, so neither the limit nor the dropping of repeats can change the count.
    auto got = DialableAddrs({checkedAddr(c.addr)});
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.addr;
    // The peer's id is not part of what is dialled.
    auto withPeer = DialableAddrs({checkedAddr(std::string(c.addr) + peer)});
    if (c.kept && !std::string(c.addr).contains("p2p-circuit")) {
      // Stops here on a wrong count, since withPeer[0] on an empty vector is undefined.
      ASSERT_EQ(withPeer.size(), 1u) << c.addr;
      EXPECT_EQ(withPeer[0], checkedAddr(c.addr));
    }
  }
}

TEST(DialableAddrs, RepeatsCountOnceAndSixteenAtMost) {
  std::vector<Multiaddr> many;
  // Gives 120 entries with 40 distinct dialable addresses. The first 16 entries hold only five of
  // those, so a limit counted before filtering would come out short.
  for (int i = 0; i < 40; i++) {
    many.push_back(checkedAddr(norvex::Sprintf("/ip4/127.0.0.1/tcp/%d", 1000 + i)));  // dropped
    many.push_back(checkedAddr(norvex::Sprintf("/ip4/203.0.113.%d/tcp/4001", 1 + i)));
    many.push_back(checkedAddr(norvex::Sprintf("/ip4/203.0.113.%d/tcp/4001", 1 + i)));
  }
  auto got = DialableAddrs(many);
  ASSERT_EQ(got.size(), kMaxDialAddrs);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], checkedAddr(norvex::Sprintf("/ip4/203.0.113.%d/tcp/4001", 1 + i)));
  }
}

// Names that are addresses in text resolve without a resolver; what they stand for is held to the
// same rules as an address given as such.
TEST(ResolveDialable, ReplacesNamesByWhatTheyResolveToAndChecksThatAgain) {
  struct Case {
    const char* addr;
    const char* want;  // nothing: dropped
  };
  const Case cases[] = {
      {"/dns4/198.51.100.7/tcp/4001", "/ip4/198.51.100.7/tcp/4001"},
      {"/dns/198.51.100.7/tcp/4001", "/ip4/198.51.100.7/tcp/4001"},
      {"/dns6/2001:db8::1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
       "/ip6/2001:db8::1/tcp/4001"},
      {"/ip4/203.0.113.9/tcp/4001", "/ip4/203.0.113.9/tcp/4001"},
      {"/dns4/127.0.0.1/tcp/4001", nullptr},
      {"/dns4/0.0.0.0/tcp/4001", nullptr},
      {"/dns6/fe80::1/tcp/4001", nullptr},
      {"/dns4/2001:db8::1/tcp/4001", nullptr},  // not an IPv4 address
      {"/dns4/localhost/tcp/4001", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ResolveDialable({checkedAddr(c.addr)});
    if (c.want == nullptr) {
      // The message reads got[0] only when the expectation fails, and then got has an element.
      EXPECT_TRUE(got.empty()) << c.addr << " gave " << got[0].String();
    } else {
      ASSERT_EQ(got.size(), 1u) << c.addr;
      EXPECT_EQ(got[0], checkedAddr(c.want)) << c.addr;
    }
  }
  // A name that brings back an address given already counts once.
  auto once = ResolveDialable(
      {checkedAddr("/ip4/198.51.100.7/tcp/4001"), checkedAddr("/dns4/198.51.100.7/tcp/4001")});
  // The two inputs differ until the name is resolved, so repeats must be dropped after resolving.
  ASSERT_EQ(once.size(), 1u);
  // No more than sixteen are looked up, nor dialled.
  std::vector<Multiaddr> many;
  // All twenty stand for different addresses, so only the limit can bring the result to 16; the
  // last four, .17 to .20, are lost.
  for (int i = 0; i < 20; i++) {
    many.push_back(checkedAddr(norvex::Sprintf("/dns4/203.0.113.%d/tcp/4001", 1 + i)));
  }
  auto got = ResolveDialable(many);
  ASSERT_EQ(got.size(), kMaxDialAddrs);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], checkedAddr(norvex::Sprintf("/ip4/203.0.113.%d/tcp/4001", 1 + i)));
  }
}

}  // namespace
}  // namespace p2p::dcutr
