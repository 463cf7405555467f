// The segment harness itself: two programs find each other through mDNS, become contacts, talk,
// and keep their profiles through a stop, a kill and a start; the counters move.
#include "segment.h"

#include <gtest/gtest.h>

namespace life {
namespace {

bool sees(Program& p, const std::string& fingerprint) {
  Json peers = p.call({{"cmd", "mdns_peers"}});
  for (const auto& peer : peers.value("peers", Json::array())) {
    if (peer.value("fingerprint", std::string()) == fingerprint) return true;
  }
  return false;
}

TEST(LifeSegment, TwoProgramsMeetTalkAndComeBack) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  ASSERT_TRUE(a.start()) << a.why();
  ASSERT_TRUE(b.start()) << b.why();
  EXPECT_NE(a.segmentAddress(), "") << "a listens on its segment address";

  // Local-network discovery works across the bridge.
  EXPECT_TRUE(waitFor([&] { return sees(a, b.fingerprint()) && sees(b, a.fingerprint()); }, 30s));

  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  auto sent = a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "hello b"}});
  ASSERT_TRUE(sent) << a.why();
  EXPECT_TRUE(waitFor([&] { return b.hasInbound(a.fingerprint(), "hello b"); }, 30s));

  // The profile stays: the same identity after a stop and after a kill.
  const std::string fp = b.fingerprint();
  EXPECT_TRUE(b.stop()) << b.why();
  EXPECT_FALSE(b.running());
  ASSERT_TRUE(b.start()) << b.why();
  EXPECT_EQ(b.fingerprint(), fp);
  EXPECT_TRUE(b.hasInbound(a.fingerprint(), "hello b"));
  b.kill();
  EXPECT_FALSE(b.running());
  ASSERT_TRUE(b.start()) << b.why();
  EXPECT_EQ(b.fingerprint(), fp);

  // The measures: CPU time of a running program, datagrams and frames on the segment.
  EXPECT_GT(a.cpuSeconds(), 0.0);
  EXPECT_GT(seg.udpDatagrams(), 0u) << "mDNS alone sends datagrams";
  EXPECT_GT(seg.bridgeFrames(), 0u);
  EXPECT_FALSE(a.call({{"cmd", "no such"}}).value("ok", true));
}

// With mDNS off, bootstrap peers given in the profile bring the two together all the same.
TEST(LifeSegment, BootstrapPeersWithoutMDNS) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  ASSERT_TRUE(b.configure([](norvex::config::Config& c) { c.Discovery.MdnsEnabled = false; }));
  ASSERT_TRUE(b.start()) << b.why();
  ASSERT_TRUE(a.configure([&](norvex::config::Config& c) {
    c.Discovery.MdnsEnabled = false;
    c.Discovery.DhtBootstrap = {b.segmentAddress()};
  }));
  ASSERT_TRUE(a.start()) << a.why();
  EXPECT_TRUE(waitFor(
      [&] {
        Json peers = a.call({{"cmd", "connected_peers"}});
        for (const auto& p : peers.value("peers", Json::array())) {
          if (p == b.peerID()) return true;
        }
        return false;
      },
      30s));
  EXPECT_EQ(a.call({{"cmd", "mdns_peers"}})["peers"].size(), 0u);
}

}  // namespace
}  // namespace life
