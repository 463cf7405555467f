/*
 * Checks that ParsePeerAddress splits an address into transport, peer id and original text, and
 * that it names the reason when it refuses one.
 */
#include "p2p/multiformats/peer_address.h"

#include <gtest/gtest.h>

#include <string>

namespace p2p::multiformats {
namespace {

constexpr std::string_view kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

TEST(PeerAddressTest, Accepts) {
  const std::string peer(kPeer);
  // Only the last peer component is split off, so in the p2p-circuit row the relay's own id stays
  // in the transport. The /ipfs/ spelling and the trailing slash are accepted and survive in text,
  // while outer white space does not.
  struct Case {
    std::string in;
    std::string transport;
    std::string text;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + peer, "/ip4/1.2.3.4/tcp/4001",
       "/ip4/1.2.3.4/tcp/4001/p2p/" + peer},
      {" \t/dns4/example.com/tcp/443/wss/p2p/" + peer + "\n", "/dns4/example.com/tcp/443/wss",
       "/dns4/example.com/tcp/443/wss/p2p/" + peer},
      {"/ip6/::1/udp/1/quic-v1/ipfs/" + peer + "/", "/ip6/::1/udp/1/quic-v1",
       "/ip6/::1/udp/1/quic-v1/ipfs/" + peer + "/"},
      {"/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit/p2p/" +
           peer,
       "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit",
       "/ip4/1.2.3.4/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit/p2p/" +
           peer},
  };
  for (const auto& c : cases) {
    auto got = ParsePeerAddress(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->transport.ToString(), c.transport) << c.in;
    EXPECT_EQ(got->id.ToString(), kPeer) << c.in;
    EXPECT_EQ(got->text, c.text) << c.in;
  }
}

TEST(PeerAddressTest, Refuses) {
  const std::string peer(kPeer);
  // The first five rows are refused by ParsePeerAddress's own checks; the last four fail inside
  // Multiaddr::Parse and arrive wrapped.
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "peer address: empty"},
      {" \n ", "peer address: empty"},
      {"/p2p/" + peer, "no transport address before /p2p"},
      {"/ip4/1.2.3.4/tcp/4001", "does not end in /p2p/<peer id>"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + peer + "/ws", "does not end in /p2p/<peer id>"},
      {"/ip4/1.2.3.4/tcp/4001/p2p", "missing value for protocol p2p"},
      {"/ip4/1.2.3.4/tcp/4001/p2p/QmBad", "invalid peer id"},
      {"/ip4/1.2.3.4/tcp/65536/p2p/" + peer, "port above 65535"},
      {peer, "must begin with /"},
  };
  for (const auto& c : cases) {
    auto got = ParsePeerAddress(c.in);
    ASSERT_FALSE(got) << c.in;
    // Looks for a fragment only, because the full message also carries the "peer address" prefix
    // and, in some cases, the quoted input.
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.in << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace p2p::multiformats
