/*
 * Checks the DHT report against golden files, once built without a service and once taken from a
 * running one. A manual clock and a fixed test identity make the signed records repeatable, which
 * comparing whole outputs depends on. Direct checks beside the golden files cover the rules on
 * missing lines and placeholders.
 */
#include "norvex/discovery/dht/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "norvex/discovery/dht/network_test_util.h"
#include "norvex/discovery/dht/service.h"

namespace norvex::dht {
namespace {

using testing::Loopback;
using testing::MakeIdentity;
using testing::NodeConfig;

// Compares with a file of testdata; NORVEX_UPDATE_GOLDEN=1 rewrites it instead.
void expectGolden(const std::string& got, const std::string& name) {
  // Both streams are binary, so line feeds are compared and stored exactly as the report produced
  // them.
  const std::string path = std::string(NORVEX_TESTDATA_DIR) + "/" + name;
  // Only the presence of the variable counts, so setting it to 0 also rewrites the file and skips
  // the comparison.
  if (std::getenv("NORVEX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  // A file that cannot be opened leaves want empty, so the comparison fails for any report that
  // has text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

config::Config statusConfig() {
  auto cfg = NodeConfig(
      {"/ip4/192.0.2.10/tcp/4001/p2p/12D3KooWC4T1AXU2s2YBgGJ2FeaYVtsKoHZWJeubnWe9SnuSE7Zb",
       "/ip4/192.0.2.11/udp/4001/quic-v1/p2p/"
       "12D3KooWC4T1AXU2s2YBgGJ2FeaYVtsKoHZWJeubnWe9SnuSE7Zb"});
  cfg.Network.ListenPort = 4001;
  // The spaces are there to exercise the trimming in BuildStatus; the report has to show "4s".
  cfg.Network.HolePunchUdpWaitTimeout = " 4s ";
  cfg.Network.HolePunchUdpPrimingAttempts = 3;
  cfg.Network.HolePunchMixedPrimingInterval = "150ms";
  return cfg;
}

TEST(BuildStatus, WithoutAServiceTheHeadLinesAndFreshSamples) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto st = BuildStatus(statusConfig(), MakeIdentity("golden", 0x42), clock);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(st->Runtime);
  EXPECT_FALSE(st->LastResolvedAdvertisement);
  auto json = st->JSON();
  ASSERT_TRUE(json) << json.error().Text();
  expectGolden(*json + "\n", "status_no_service.json");
  const std::string text = st->Text();
  expectGolden(text + "\n", "status_no_service.txt");
  // The leading line feed ties the match to the start of a line, so the same word inside a record
  // does not count.
  EXPECT_EQ(text.find("\nruntime"), std::string::npos);
  EXPECT_EQ(text.find("\nlast"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // Each call signs anew at its own time.
  clock.Advance(std::chrono::seconds(5));
  auto later = BuildStatus(statusConfig(), MakeIdentity("golden", 0x42), clock);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->GeneratedAt, clock.Now());
  EXPECT_NE(later->PeerAdvertisement.Signature, st->PeerAdvertisement.Signature);

  // Blank settings and an empty bootstrap list.
  auto bare = BuildStatus(NodeConfig(), MakeIdentity("golden", 0x42), clock);
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->Text().find("\nbootstrap peers: (none)\n"), std::string::npos);
  EXPECT_NE(bare->Text().find("\npolicy hole punch udp wait timeout: -\n"), std::string::npos);
  // The same blank setting that the text shows as "-" has no member in the JSON.
  EXPECT_EQ(bare->JSON()->find("hole_punch_udp_wait_timeout"), std::string::npos);
}

TEST(ServiceStatus, ARunningServiceAddsItsStateAndKeepsSamplesForWhatItNeverPublished) {
  ManualClock clock(Time::FromUnix(1'767'225'600));
  auto cfg = statusConfig();
  cfg.Discovery.DhtBootstrap.clear();  // alone: the first publish fails, samples stay
  auto s =
      Service::Start(Context::Background(), cfg, MakeIdentity("golden", 0x42), Loopback(clock));
  ASSERT_TRUE(s) << s.error().Text();
  auto st = (*s)->Status();
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(st->Runtime);
  EXPECT_TRUE(st->Runtime->Running);
  EXPECT_FALSE(st->LastResolvedAdvertisement);
  // Masks the TCP port so that the golden file does not depend on it: "/tcp/53124/" becomes
  // "/tcp/PORT/". The closing slash is part of the pattern, so a port at the very end of an
  // address is not replaced.
  const std::string text = std::regex_replace(st->Text(), std::regex("/tcp/[0-9]+/"), "/tcp/PORT/");
  expectGolden(text + "\n", "status_running.txt");
  auto json = st->JSON();
  ASSERT_TRUE(json);
  expectGolden(std::regex_replace(*json, std::regex("/tcp/[0-9]+/"), "/tcp/PORT/") + "\n",
               "status_running.json");
  EXPECT_NE(text.find("\nruntime reachability: unknown\n"), std::string::npos);
}

}  // namespace
}  // namespace norvex::dht
