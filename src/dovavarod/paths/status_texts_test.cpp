/*
 * Fixes the exact wording of the status lines and the conditions that select them. The batch texts
 * are compared in one table, and the remote-browse texts are checked from snapshots built by a
 * small helper. The network test changes one status in steps, from bootstrapped without routes to
 * published, and then compares the detail lines. A change of wording or of the order of checks in
 * the functions shows up here as a plain text difference.
 */
#include "dovavarod/paths/status_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace dovavarod::paths {
namespace {

// Written out again because the constant of the same name in the implementation is local to that
// file; a change to the separator there makes these tests fail.
const std::string kDot = "  \u00b7  ";

TEST(StatusTexts, BatchLines) {
  struct Case {
    std::string got, want;
  };
  // The rows sit on the edges of the conditions: 0, 1 and 2 files around the switch to plural, a
  // failure count of -1 that must add nothing, and started and resumed counts in the combinations
  // that change the lead part.
  const Case cases[] = {
      {transferQueueingStatusText(false, 1), "Queueing download..."},
      {transferQueueingStatusText(false, 0), "Queueing download..."},
      {transferQueueingStatusText(false, 2), "Queueing downloads for 2 files..."},
      {transferQueueingStatusText(true, 1), "Queueing retry..."},
      {transferQueueingStatusText(true, 3), "Queueing retries for 3 files..."},
      {transferStartedSummaryText(false, 1, 0), "Started downloads for 1 files"},
      {transferStartedSummaryText(false, 2, 1),
       "Started downloads for 2 files" + kDot + "1 failed"},
      {transferStartedSummaryText(true, 4, -1), "Started retries for 4 files"},
      {transferStartedSummaryText(true, 4, 2), "Started retries for 4 files" + kDot + "2 failed"},
      {sendFilesQueueingStatusText(1, "Ann"), "Queueing file send to Ann..."},
      {sendFilesQueueingStatusText(0, "Ann"), "Queueing file send to Ann..."},
      {sendFilesQueueingStatusText(2, "Ann"), "Queueing 2 file sends to Ann..."},
      {sendFilesStartedSummaryText(3, "Ann", 0), "Started sending 3 files to Ann"},
      {sendFilesStartedSummaryText(3, "Ann", 1),
       "Started sending 3 files to Ann" + kDot + "1 failed"},
      {sharedDownloadsNoopText(0, 0), "Nothing new to download"},
      {sharedDownloadsNoopText(2, 0), "Nothing new to download" + kDot + "2 already local"},
      {sharedDownloadsNoopText(2, 1),
       "Nothing new to download" + kDot + "2 already local" + kDot + "1 already active"},
      {sharedDownloadsStartedSummaryText(2, 1, 0, 0, 0),
       "Started downloads for 2 shared items" + kDot + "1 resumed"},
      {sharedDownloadsStartedSummaryText(0, 3, 1, 0, 2),
       "Resumed 3 shared items" + kDot + "1 already local" + kDot + "2 failed"},
      {sharedDownloadsStartedSummaryText(0, 0, 4, 0, 0),
       "Nothing new to download" + kDot + "4 already local"},
      {sharedDownloadsStartedSummaryText(1, 0, 0, 5, 0),
       "Started downloads for 1 shared items" + kDot + "5 already active"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatusTexts, RemoteBrowseLinesAndHints) {
  struct Case {
    bridge::Snapshot snap;
    std::string line, hint;
  };
  // Sets the six snapshot fields that the remote-browse functions read, in the order ready,
  // discovery enabled, bootstrap peers, routing peers, published, phase.
  const auto snap = [](bool ready, bool dht, int boot, int64_t routing, bool published,
                       std::string phase) {
    bridge::Snapshot s;
    s.RemoteBrowseReady = ready;
    s.DHTEnabled = dht;
    s.DHTBootstrapPeers = boot;
    s.DHTRoutingPeers = routing;
    s.DHTPublished = published;
    s.RuntimePhase = std::move(phase);
    return s;
  };
  // The first row would also fit the missing-bootstrap case, which shows that readiness wins. The
  // fourth has no bootstrap peer but three routing peers, so it moves on to publishing. The last
  // two reach the phase text: one with discovery complete and a phase to trim, one with discovery
  // off and a blank phase that gets the default.
  const Case cases[] = {
      {snap(true, true, 0, 0, false, ""), "Ready for remote browse.", "Ready for remote browse."},
      {snap(false, true, 0, 0, false, ""), "Add a bootstrap peer in Support Center -> Network",
       "Remote browsing is warming up. Add or import a bootstrap peer in Support Center -> "
       "Network for internet discovery."},
      {snap(false, true, 1, 0, false, ""), "Waiting for a discovery peer",
       "Remote browsing is warming up. Waiting to connect to a discovery peer."},
      {snap(false, true, 0, 3, false, ""), "Publishing identity...",
       "Remote browsing is warming up. Publishing this device's identity."},
      {snap(false, true, 1, 3, true, " Scanning "), "Scanning",
       "Remote browsing is still warming up. Current step: Scanning"},
      {snap(false, false, 0, 0, false, "  "), "Restoring peers...",
       "Remote browsing is still warming up. Current step: Restoring peers..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remoteBrowseStatusLine(c.snap), c.line);
    EXPECT_EQ(remoteBrowseWarmupHint(c.snap), c.hint);
    // The label is the short line behind a prefix, and empty in the ready case, where the short
    // line itself still has text.
    EXPECT_EQ(runtimeStatusLabelText(&c.snap),
              c.snap.RemoteBrowseReady ? "" : "Remote browse: " + c.line);
  }
  EXPECT_EQ(runtimeStatusLabelText(nullptr), "");
}

TEST(StatusTexts, NetworkSummaryAndDetailLines) {
  norvex::dht::Status off;
  // Discovery is off in a default status, and that answer comes before the three peers are looked
  // at.
  EXPECT_EQ(networkSupportState(3, off), "Internet discovery is off.");
  norvex::dht::Status lonely;
  lonely.Enabled = true;
  EXPECT_EQ(networkSupportState(0, lonely), "Internet discovery needs a bootstrap peer.");
  // Two local peers make up for the missing bootstrap peer, and without Runtime neither the route
  // nor the publishing check applies.
  EXPECT_EQ(networkSupportState(2, lonely),
            "2 discovered peers" + kDot + "ready for remote browse");
  norvex::dht::Status running = lonely;
  running.BootstrapPeers = {"a", "b"};
  // A default Runtime has no routing peers and a zero publishing time. Setting these two one after
  // the other below moves the summary from waiting to publishing to ready.
  running.Runtime.emplace();
  EXPECT_EQ(networkSupportState(0, running),
            "0 discovered peers" + kDot + "waiting for discovery routes");
  running.Runtime->RoutingPeers = 4;
  EXPECT_EQ(networkSupportState(1, running), "1 discovered peers" + kDot + "publishing identity");
  running.Runtime->LastPublishedAt = norvex::Time::FromUnix(1700000000, 0);
  EXPECT_EQ(networkSupportState(1, running),
            "1 discovered peers" + kDot + "ready for remote browse");

  const std::string advice =
      "Use the inline support snapshot first. Open deeper network tools only when you need "
      "bootstrap or low-level runtime actions.";
  // With neither runtime nor connectivity, the result is one opening line and the advice.
  EXPECT_EQ(networkSupportLines(0, nullptr, off),
            (std::vector<std::string>{"DHT discovery is disabled. Local network discovery can "
                                      "still work, but internet peer discovery is off.",
                                      advice}));
  EXPECT_EQ(networkSupportLines(0, nullptr, lonely),
            (std::vector<std::string>{"No bootstrap peers are configured yet. Import one from an "
                                      "invite or add one in Network... for internet discovery.",
                                      advice}));
  norvex::connectivity::State conn;
  conn.DeliverySuccesses = 5;
  conn.DeliveryFailures = 1;
  conn.ReceiptSuccesses = 4;
  conn.ReceiptFailures = 0;
  // Sets the publishing time back to zero so that the line about unfinished publishing appears
  // again.
  running.Runtime->LastPublishedAt = {};
  running.Runtime->ConnectedPeers = {"p"};
  // Blank rather than empty, to show that the text is trimmed before "unknown" is chosen.
  running.Runtime->Reachability = "  ";
  // This is the longest result, with all eight lines in their order. The four routing peers are
  // left from the summary checks above.
  EXPECT_EQ(
      networkSupportLines(0, &conn, running),
      (std::vector<std::string>{"bootstrap peers: 2", "reachability: unknown", "connected peers: 1",
                                "routing peers: 4",
                                "This device has not finished publishing its discovery record yet.",
                                "recent deliveries: 5 ok" + kDot + "1 failed",
                                "recent receipts: 4 ok" + kDot + "0 failed", advice}));
  // Having a bootstrap peer selects the count as the opening line; with no Runtime, nothing about
  // reachability or peers follows it.
  norvex::dht::Status noRuntime = lonely;
  noRuntime.BootstrapPeers = {"a"};
  EXPECT_EQ(networkSupportLines(0, nullptr, noRuntime),
            (std::vector<std::string>{"bootstrap peers: 1", advice}));
}

}  // namespace
}  // namespace dovavarod::paths
