/*
 * Checks that a diagnostics snapshot renders correctly as a text report and as JSON. Fixed config,
 * identity, service states and a manual clock go through Collect, so output depends on no real
 * time or machine. One test compares the full report with a golden file, one passes no service
 * states and spells out both outputs in place, and one parses the JSON to check the order and
 * content of its sections.
 */
#include "norvex/diagnostics/snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "norvex/base/fs.h"
#include "norvex/base/json.h"

namespace norvex::diagnostics {
namespace {

using namespace std::chrono_literals;

const Time kAt = Time::FromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z

// Supplies the profile, paths and log level that the header lines and the JSON fields must repeat
// unchanged.
config::Config testConfig() {
  config::Config cfg;
  cfg.Profile = "default";
  cfg.DataDir = "/data";
  cfg.Paths = {.ConfigPath = "/data/config.json",
               .DbPath = "/data/norvex.sqlite",
               .LogPath = "/data/norvex.log"};
  cfg.Logging.Level = "info";
  return cfg;
}

records::LocalIdentity testIdentity() {
  records::LocalIdentity local;
  local.DisplayName = "Ann";
  local.Fingerprint = "0123456789abcdef0123456789abcdef";
  local.Device.ID = "dev-1";
  local.Device.Label = "laptop";
  return local;
}

// One snapshot with every section, each rule of the text shown by some value.
Snapshot goldenSnapshot() {
  // The clock stands a quarter second past kAt so that the two outputs differ: the JSON test
  // expects 00:00:00.25Z, while the text report is written in whole seconds.
  ManualClock clock(kAt.Add(250ms));
  mdns::State m;
  m.ServiceName = "_norvex._udp";
  m.Instance = "norvex-01234567";
  m.AdvertisedPort = 4001;
  m.PeersSeen = 2;
  m.EntriesSeen = 5;
  // Only the parse error is filled in; the browse error stays empty, so the golden text also
  // covers an optional line that is left out.
  m.LastParseError = "bad txt";

  dht::State d;
  d.Namespace = "norvex/v1";
  d.PeerID = "12D3KooWA";
  // Two addresses, so that the list is seen joined by a comma and a space on one line.
  d.ListenAddresses = {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/udp/4001/quic-v1"};
  d.ConnectedPeers = {"12D3KooWB"};
  d.RoutingPeers = 1;
  d.PublishCount = 3;
  d.SuppressSTUNHints = true;
  d.STUNTimeout = "3s";
  d.ReachabilityUpdatedAt = kAt.Add(-1h);
  d.LastError = "publish failed";

  connectivity::State c;
  c.DeliveryAttempts = 17;
  c.DeliverySuccesses = 16;
  c.DeliveryFailures = 1;
  c.LastDeliveryTo = "fp-b";
  c.LastDeliveryPeerID = "12D3KooWB";
  c.LastDeliveryVia = "direct";
  c.LastDeliveryAt = kAt.Add(-90s).Add(123ms);  // the fraction is not written
  c.LastDeliverySucceeded = true;
  // Zero counts as unset for this optional line, so the report has no chunk index line, while the
  // offset of 4096 below does get one.
  c.LastFileTransferChunkIndex = 0;
  c.LastFileTransferResumeOffset = 4096;
  c.LastReceiptTarget = "fp-b";
  // The sparse case: a relay path of blanks alone and empty or zero fields are dropped, which
  // leaves kind=dm result=direct target=fp-b peer=12D3KooWB via=direct duration=12ms after the
  // time 2025-12-31T23:58:30Z.
  c.RecentOutcomes.push_back({.At = kAt.Add(-90s),
                              .Kind = "dm",
                              .Target = "fp-b",
                              .PeerID = "12D3KooWB",
                              .RelayPath = "   ",
                              .Result = "direct",
                              .Via = "direct",
                              .Duration = "12ms",
                              .Strategy = "",
                              .WaitTimeout = "",
                              .PrimingAttempts = 0,
                              .PrimingInterval = "",
                              .AckCandidates = 0,
                              .AckAt = Time(),
                              .Error = ""});
  // The opposite case fills the fields left empty above and empties peer, via and duration. AckAt
  // is 61 seconds before kAt, so it is written as ack_at=2025-12-31T23:58:59Z.
  c.RecentOutcomes.push_back({.At = kAt.Add(-60s),
                              .Kind = "receipt",
                              .Target = "fp-b",
                              .PeerID = "",
                              .RelayPath = "/ip4/10.0.0.1/tcp/4001/p2p/relay",
                              .Result = "failed",
                              .Via = "",
                              .Duration = "",
                              .Strategy = "udp",
                              .WaitTimeout = "5s",
                              .PrimingAttempts = 2,
                              .PrimingInterval = "100ms",
                              .AckCandidates = 3,
                              .AckAt = kAt.Add(-61s),
                              .Error = "punch failed"});
  // An unknown size of 0 leaves out size=, so this line ends at bytes=10.
  c.RecentFileProgress.push_back({.At = kAt.Add(-30s),
                                  .TransferID = "t-1",
                                  .Direction = "",
                                  .Stage = "receiving",
                                  .PeerID = "",
                                  .Bytes = 10,
                                  .FileSize = 0,
                                  .ChunkIndex = 0,
                                  .ResumeOffset = 0,
                                  .Path = "",
                                  .Error = ""});
  // With every field set, the line runs bytes=100 size=400, then direction, peer, path, chunk=2,
  // resume=64 and the error.
  c.RecentFileProgress.push_back({.At = kAt.Add(-20s),
                                  .TransferID = "t-2",
                                  .Direction = "inbound",
                                  .Stage = "receiving",
                                  .PeerID = "12D3KooWB",
                                  .Bytes = 100,
                                  .FileSize = 400,
                                  .ChunkIndex = 2,
                                  .ResumeOffset = 64,
                                  .Path = "/downloads/a.bin",
                                  .Error = "short read"});

  channels::RefreshOverviewReport o;
  o.TotalChannels = 2;
  o.StaleMembers = 1;
  o.IssuedPendingMembers = 1;
  o.ExplicitAcks24h = 4;
  channels::RefreshOverviewItem first;
  first.ChannelName = "ops";
  first.Status = "stale";
  first.StaleMembers = 1;
  // Gives the first channel an oldest_eligible=2025-12-31T22:00:00Z ending; the second keeps the
  // zero time and must have no such ending.
  first.OldestEligibleAt = kAt.Add(-2h);
  channels::RefreshOverviewItem second;
  second.ChannelName = "news";
  second.Status = "healthy";
  o.TopUrgentChannels = {first, second};

  mailbox::State mb;
  mb.OwnerFingerprint = "0123456789abcdef0123456789abcdef";
  mb.QueuedMessages = 1;
  // This time lies after the moment of the snapshot, which the report writes like any other time.
  mb.LastFetchSkippedUntil = kAt.Add(5min);
  return Collect(m, d, c, mb, o, testConfig(), testIdentity(), clock);
}

// A file that can't be read is recorded as a non-fatal failure, so the caller still goes on to its
// comparison. The error text is evaluated only when the check fails, so error() is not called on a
// good result.
std::string golden(const std::string& name) {
  auto text = ReadFile(std::string(NORVEX_TESTDATA_DIR) + "/" + name);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

TEST(Snapshot, TextAgainstGolden) {
  const std::string text = goldenSnapshot().Text();
  // The golden file ends with a newline and the report does not, hence the one added here.
  // Streaming the text prints the whole report on a mismatch, which helps when the file has to be
  // updated.
  EXPECT_EQ(text + "\n", golden("snapshot.txt")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
}

TEST(Snapshot, WithoutServicesTheHeaderAlone) {
  ManualClock clock(kAt);
  // With no states given, neither output may contain a trace of a section: no empty headings in
  // the text and no null keys in the JSON.
  const Snapshot s = Collect(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             testConfig(), testIdentity(), clock);
  EXPECT_EQ(s.Text(),
            "generated: 2026-01-01T00:00:00Z\nprofile: default\ndisplay name: Ann\n"
            "fingerprint: 0123456789abcdef0123456789abcdef\ndevice: dev-1 (laptop)\n"
            "data dir: /data\nconfig: /data/config.json\ndatabase: /data/norvex.sqlite\n"
            "log: /data/norvex.log\nlog level: info\nprotocol version: 1");
  auto json = s.JSON();
  // Has to be fatal, because the next statement dereferences the result.
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\n  \"generated_at\": \"2026-01-01T00:00:00Z\",\n  \"profile\": \"default\",\n"
            "  \"data_dir\": \"/data\",\n  \"config_path\": \"/data/config.json\",\n"
            "  \"db_path\": \"/data/norvex.sqlite\",\n  \"log_path\": \"/data/norvex.log\",\n"
            "  \"log_level\": \"info\",\n  \"display_name\": \"Ann\",\n"
            "  \"fingerprint\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"device_id\": \"dev-1\",\n  \"device_label\": \"laptop\",\n"
            "  \"protocol_version\": 1,\n  \"application_version\": \"dev\"\n}");
}

TEST(Snapshot, JSONCarriesEachStateUnderItsKeyInOrder) {
  auto json = goldenSnapshot().JSON();
  ASSERT_TRUE(json);
  auto parsed = ParseJSON(*json);
  ASSERT_TRUE(parsed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed->items()) keys.push_back(key);
  // Counting from the end lets header fields be added without touching this test, but a new key
  // after the states would break it. The expected order is not alphabetical, so the parser must
  // keep the order of the document.
  const std::vector<std::string> tail(keys.end() - 5, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"mdns", "dht", "connectivity", "mailbox",
                                            "refresh_overview"}));
  EXPECT_EQ((*parsed)["generated_at"], "2026-01-01T00:00:00.25Z");
  EXPECT_EQ((*parsed)["connectivity"]["delivery_attempts"], 17);
  // The keys inside this section are spelled like the C++ fields, unlike the snake_case keys of
  // the connectivity section.
  EXPECT_EQ((*parsed)["refresh_overview"]["TotalChannels"], 2);
  EXPECT_EQ((*parsed)["refresh_overview"]["TopUrgentChannels"].size(), 2u);
}

}  // namespace
}  // namespace norvex::diagnostics
