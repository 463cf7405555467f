/*
 * Pins the exact wording, order and spacing of the mailbox, discovery, network and outbox texts.
 * Most tests first format a bare record, to show which parts are left out when unset, and then a
 * filled one, to show where each part goes. Records are often copied from an earlier one and
 * changed, so a change to a base record also reaches the later expectations. The fixture sets a
 * fixed time zone before each test, since the expected times are local. The last test measures one
 * formatter and prints the time without judging it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "dovavarod/viewmodels/mailbox_texts.h"
#include "dovavarod/viewmodels/network_texts.h"
#include "dovavarod/viewmodels/texts_test_util.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::Time;
namespace mb = norvex::mailbox;

using testing::en;

// Local time is three hours ahead of UTC here.
class StatusTexts : public ::testing::Test {
 protected:
  // POSIX TZ strings count hours west of UTC as positive, so "XST-3" means UTC+3. The tzset call
  // makes the C library read the new value; without these two calls the expected times would
  // depend on the machine's own zone.
  void SetUp() override {
    ::setenv("TZ", "XST-3", 1);
    ::tzset();
  }
};

using testing::kAt;  // 03:00 local
using testing::kFP;
using testing::kShort;

TEST_F(StatusTexts, MailboxQueueRowAndDetails) {
  mb::QueueItem bare;
  bare.MessageID = kFP;
  bare.State = "waiting_discovery";
  // Reason and LastError hold only blanks, not nothing, so the test shows that they are trimmed
  // before the check that leaves their lines out. The attempts line stays even at 0.
  bare.Reason = "   ";
  bare.LastError = "\t";
  EXPECT_EQ(mailboxQueueText("Bob", bare),
            std::string("waiting_discovery  \u00b7  ") + kShort + "  \u00b7  Bob");
  EXPECT_EQ(formatMailboxDetails(en(), bare, "Bob"),
            std::string("Mailbox Details:\nstate: waiting_discovery\nmessage: ") + kShort +
                "\nContact: Bob\nattempts: 0");

  mb::QueueItem full = bare;
  full.MailboxFingerprint = " abc ";
  full.EndpointHints = {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"};
  full.Reason = " no route ";
  full.QueuedAt = kAt;
  // Five minutes after kAt gives 03:05 local time, which keeps the last attempt distinct from the
  // queued time in the expected text.
  full.LastAttemptAt = kAt.Add(std::chrono::minutes(5));
  full.LastError = " boom ";
  full.AttemptCount = 3;
  EXPECT_EQ(formatMailboxDetails(en(), full, "Bob"),
            std::string("Mailbox Details:\nstate: waiting_discovery\nmessage: ") + kShort +
                "\nContact: Bob\nattempts: 3\nmailbox: abc\n"
                "hints: /ip4/127.0.0.1/tcp/1, /ip4/127.0.0.1/tcp/2\nreason: no route\n"
                "queued: 2026-01-01 03:00\nlast attempt: 2026-01-01 03:05\nerror: boom");
}

TEST_F(StatusTexts, DelegateAndOwnerRows) {
  struct Case {
    std::string fingerprint, label, want;
  };
  // The label is trimmed and put before the short fingerprint. It is dropped when it is blank or
  // already equals the short form, so the same text does not appear twice in a row.
  const std::vector<Case> cases = {
      {kFP, "  ", kShort},
      {kFP, kShort, kShort},
      {kFP, " Bob ", std::string("Bob  \u00b7  ") + kShort},
      {"abcdefabcdef", "", "abcdefabcdef"},  // 12 bytes: whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mailboxConfiguredDelegateListText(c.fingerprint, c.label), c.want) << c.label;
    // The same cases run through both functions, which take the label and the fingerprint in
    // opposite order. With no source kind or expiry set, an owner row must read just like a
    // delegate row.
    mb::ServedOwner owner;
    owner.OwnerFingerprint = c.fingerprint;
    EXPECT_EQ(mailboxServedOwnerListText(c.label, owner), c.want) << c.label;
  }
  mb::ServedOwner owner;
  owner.OwnerFingerprint = kFP;
  owner.SourceKind = " lease ";
  owner.ExpiresAt = kAt;
  EXPECT_EQ(mailboxServedOwnerListText("Ann", owner),
            std::string("Ann  \u00b7  ") + kShort + "  \u00b7  lease  \u00b7  2026-01-01 03:00");
}

TEST_F(StatusTexts, FetchStateBlock) {
  mb::State state;
  // Each counter has its own value, so two swapped fields would change the expected text.
  state.QueuedMessages = 4;
  state.WaitingDiscoveryMessages = 3;
  state.ReadyMessages = 2;
  state.DepositedMessages = 1;
  state.ExpiredStrangerMessages = 5;
  const std::string counts =
      "queued: 4\nwaiting discovery: 3\nready: 2\ndeposited: 1\n"
      "stranger rows deleted after 30 days: 5";
  // A null state with no fetch rows gives an empty string, not a heading with nothing under it.
  EXPECT_EQ(formatDelegateFetchState(nullptr, {}, en()), "");
  EXPECT_EQ(formatDelegateFetchState(&state, {}, en()), counts);

  mb::DelegateFetchState ready;
  ready.DelegateFingerprint = kFP;
  ready.Ready = true;
  mb::DelegateFetchState backing;
  backing.DelegateFingerprint = "bob";
  backing.MailboxFingerprint = "mbx";
  backing.ConsecutiveFailures = 2;
  backing.NextAttemptAt = kAt;
  backing.LastError = " refused ";
  // The blank line separates the counts from the fetch block, and the null-state case below shows
  // that it goes away with the counts. The next attempt is a time without a date, and the trimmed
  // error gets an indented line of its own.
  EXPECT_EQ(formatDelegateFetchState(&state, {ready, backing}, en()),
            counts + "\n\nDelegate Fetch State:\n" + kShort +
                "  \u00b7  ready=true  \u00b7  failures=0\n"
                "bob  \u00b7  ready=false  \u00b7  failures=2  \u00b7  mailbox=mbx  \u00b7  "
                "next=03:00\n  error: refused");
  EXPECT_EQ(
      formatDelegateFetchState(nullptr, {ready}, en()),
      std::string("Delegate Fetch State:\n") + kShort + "  \u00b7  ready=true  \u00b7  failures=0");
}

TEST_F(StatusTexts, Leases) {
  EXPECT_EQ(formatMailboxLeases({}), "none");
  mb::Lease both;
  both.DelegateFingerprint = "bob";
  both.State = "issued";
  both.OwnerFingerprint = "ann";
  both.OfferExpiresAt = kAt;
  // With both expiry times set, the row shows only the lease time: 24 hours after kAt is
  // 2026-01-02 03:00. The offer time appears only in the second row, where no lease time exists.
  both.LeaseExpiresAt = kAt.Add(std::chrono::hours(24));
  mb::Lease offerOnly;
  offerOnly.DelegateFingerprint = "bob";
  // State is left empty here, which the row must show as "unknown".
  offerOnly.OfferExpiresAt = kAt;
  mb::Lease bare;
  bare.DelegateFingerprint = "bob";
  bare.State = "revoked";
  EXPECT_EQ(formatMailboxLeases({both, offerOnly, bare}),
            "bob  \u00b7  issued  \u00b7  owner=ann  \u00b7  lease=2026-01-02 03:00\n"
            "bob  \u00b7  unknown  \u00b7  offer=2026-01-01 03:00\n"
            "bob  \u00b7  revoked");
}

TEST_F(StatusTexts, HistorySummaryAndText) {
  // Stands in for the caller's name lookup: "bob" becomes "Bob", and other fingerprints come back
  // unchanged.
  const auto label = [](const std::string& fp) { return fp == "bob" ? "Bob" : fp; };
  EXPECT_EQ(formatMailboxHistorySummary({}, {}, {}),
            "fetch attempts: 0 failures=0\npublish attempts: 0 failures=0\n"
            "auto-prune batches: 0 pruned=0");
  EXPECT_EQ(formatMailboxHistoryText({}, {}, {}, en(), label),
            "Fetch History:\n(empty)\n\nPublish History:\n(empty)\n\nAuto-Prune History:\n(empty)");

  mb::DelegateFetchAttempt ok;
  ok.DelegateFingerprint = "bob";
  ok.AttemptedAt = kAt;
  ok.Status = "success";
  mb::DelegateFetchAttempt failed = ok;
  failed.Status = "failure";
  failed.ConsecutiveFailures = 1;
  failed.MailboxFingerprint = "mbx";
  failed.NextAttemptAt = kAt.Add(std::chrono::minutes(1));
  failed.ErrorText = " dial failed ";
  // The next two records differ from "failure" only by a capital letter and by a leading blank.
  // Neither may count as a failure, since the status is compared exactly.
  mb::DelegateFetchAttempt oddCase = ok;
  oddCase.Status = "Failure";
  mb::DelegateFetchAttempt spaced = ok;
  spaced.Status = " failure";
  mb::DelegatePublishAttempt published;
  published.DelegateFingerprint = "bob";
  published.AttemptedAt = kAt;
  published.Status = "failure";
  published.ErrorText = "x";
  mb::AutoPruneAttempt pruned;
  pruned.AttemptedAt = kAt;
  pruned.BacklogClass = "file_payload";
  pruned.Reason = "age";
  pruned.PrunedCount = 7;
  // Four fetches with one exact "failure" give failures=1, and the same prune record passed twice
  // gives 7 + 7 = 14. Here failures counts records by status, while in the history rows it shows
  // the record's ConsecutiveFailures.
  EXPECT_EQ(
      formatMailboxHistorySummary({ok, failed, oddCase, spaced}, {published}, {pruned, pruned}),
      "fetch attempts: 4 failures=1\npublish attempts: 1 failures=1\n"
      "auto-prune batches: 2 pruned=14");
  // The fetch and publish errors follow their row on an indented line, and one blank line
  // separates the three sections.
  EXPECT_EQ(
      formatMailboxHistoryText({ok, failed}, {published}, {pruned}, en(), label),
      "Fetch History:\n"
      "2026-01-01 03:00  \u00b7  success  \u00b7  Bob  \u00b7  fetched=0 deleted=0 failures=0\n"
      "2026-01-01 03:00  \u00b7  failure  \u00b7  Bob  \u00b7  fetched=0 deleted=0 failures=1"
      "  \u00b7  mailbox=mbx  \u00b7  next=2026-01-01 03:01\n"
      "  error: dial failed\n\n"
      "Publish History:\n2026-01-01 03:00  \u00b7  failure  \u00b7  Bob\n  error: x\n\n"
      "Auto-Prune History:\n"
      "2026-01-01 03:00  \u00b7  class=file_payload  \u00b7  reason=age  \u00b7  pruned=7");
}

TEST_F(StatusTexts, DiscoveryPeerTexts) {
  norvex::discovery::Peer bare;
  bare.Fingerprint = kFP;
  EXPECT_EQ(discoveryPeerListText(bare),
            std::string(kShort) + "  \u00b7  " + kShort + "  \u00b7  unknown");
  EXPECT_EQ(discoveryPeerSummaryLine(bare), "");
  EXPECT_EQ(formatDiscoveryPeerDetails(en(), bare),
            std::string("Peer Details:\nfingerprint: ") + kShort);

  norvex::discovery::Peer full = bare;
  full.DisplayName = " Kitchen laptop ";
  full.DeviceID = "dev";
  full.HostName = "kitchen.local";
  full.Source = "mdns";
  full.IdentityKey = "abc";
  full.Port = 4001;
  full.Addresses = {"127.0.0.1", "::1"};
  full.LastSeen = kAt;
  EXPECT_EQ(discoveryPeerListText(full),
            std::string("Kitchen laptop  \u00b7  ") + kShort + "  \u00b7  mdns");
  EXPECT_EQ(discoveryPeerSummaryLine(full),
            "mdns  \u00b7  kitchen.local  \u00b7  2026-01-01 03:00");
  EXPECT_EQ(formatDiscoveryPeerDetails(en(), full),
            std::string("Peer Details:\nfingerprint: ") + kShort +
                "\nname: Kitchen laptop\ndevice: dev\nhost: kitchen.local\nsource: mdns\n"
                "identity key: abc\nport: 4001\naddresses: 127.0.0.1, ::1\n"
                "last seen: 2026-01-01 03:00");
}

TEST_F(StatusTexts, NetworkSummary) {
  norvex::dht::Status off;
  // While discovery is off the bootstrap count is left out, and an empty namespace shows as "-".
  EXPECT_EQ(formatNetworkSummary(2, off),
            "discovered peers: 2\ninternet discovery: off\nnamespace: -");
  norvex::dht::Status lonely;
  lonely.Enabled = true;
  lonely.Namespace = " norvex ";
  EXPECT_EQ(formatNetworkSummary(0, lonely),
            "discovered peers: 0\ninternet discovery: needs a bootstrap peer\n"
            "bootstrap peers: 0\nnamespace: norvex");
  // The same status with one discovered peer reads "on": the hint about a bootstrap peer needs
  // both no peers and no bootstrap addresses. The running case below gets "on" the other way, with
  // one address and no peers.
  EXPECT_EQ(formatNetworkSummary(1, lonely),
            "discovered peers: 1\ninternet discovery: on\nbootstrap peers: 0\nnamespace: norvex");

  norvex::dht::Status running = lonely;
  running.BootstrapPeers = {"/ip4/127.0.0.1/tcp/1/p2p/x"};
  // An empty runtime is enough to add the four runtime lines with their zero values, and an empty
  // reachability reads "unknown".
  running.Runtime.emplace();
  EXPECT_EQ(formatNetworkSummary(0, running),
            "discovered peers: 0\ninternet discovery: on\nbootstrap peers: 1\nnamespace: norvex\n"
            "discovery routes: 0\nconnected peers: 0\nreachability: unknown\n"
            "published identity: false");
  running.Runtime->RoutingPeers = 1;
  running.Runtime->ConnectedPeers = {"x"};
  running.Runtime->Reachability = "Private";
  // Setting this time is what turns "published identity" to true; the time itself is not printed.
  running.Runtime->LastPublishedAt = kAt;
  running.Runtime->ListenAddresses = {"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/udp/1/quic-v1"};
  running.Runtime->RelayAddresses = {"/ip4/127.0.0.1/tcp/2/p2p/y/p2p-circuit"};
  running.Runtime->ReachabilityUpdatedAt = kAt;
  EXPECT_EQ(formatNetworkSummary(0, running),
            "discovered peers: 0\ninternet discovery: on\nbootstrap peers: 1\nnamespace: norvex\n"
            "discovery routes: 1\nconnected peers: 1\nreachability: Private\n"
            "published identity: true\n"
            "listen: /ip4/127.0.0.1/tcp/1, /ip4/127.0.0.1/udp/1/quic-v1\n"
            "relay: /ip4/127.0.0.1/tcp/2/p2p/y/p2p-circuit\n"
            "reachability updated: 2026-01-01 03:00");
}

TEST_F(StatusTexts, OutboxTexts) {
  norvex::messages::StoredMessage m;
  m.MessageID = kFP;
  m.DeliveryState = "failed";
  m.CreatedAt = kAt;
  // The body keeps its inner line break, so it takes two lines in the details. The list row does
  // not show the body.
  m.BodyPlaintext = "two\nlines";
  m.DeliveredVia = "  ";
  m.LastError = "\n";
  EXPECT_EQ(outboxListText(m, "Kitchen laptop"),
            std::string("failed  \u00b7  ") + kShort + "  \u00b7  Kitchen laptop");
  EXPECT_EQ(formatOutboxDetails(en(), m, "Kitchen laptop"),
            std::string("Outbox Details:\nstate: failed\nmessage: ") + kShort +
                "\nContact: Kitchen laptop\nattempts: 0\ncreated: 2026-01-01 03:00\n"
                "body: two\nlines");
  // The fields set from here on add their lines after the body, in a fixed order, and the blanks
  // around "relay" and "timeout" are trimmed.
  m.AttemptCount = 2;
  m.LastAttemptAt = kAt;
  m.AckedAt = kAt;
  m.DeliveredVia = " relay ";
  m.LastError = " timeout ";
  EXPECT_EQ(formatOutboxDetails(en(), m, "K"),
            std::string("Outbox Details:\nstate: failed\nmessage: ") + kShort +
                "\nContact: K\nattempts: 2\ncreated: 2026-01-01 03:00\nbody: two\nlines\n"
                "last attempt: 2026-01-01 03:00\nacked: 2026-01-01 03:00\nvia: relay\n"
                "error: timeout");
}

}  // namespace
}  // namespace dovavarod::viewmodels

namespace dovavarod::viewmodels {
namespace {

// Figure: the history text of 32 records of each kind, as the History dialog draws it.
TEST_F(StatusTexts, FigureHistoryTextOfThreeTimes32Records) {
  std::vector<mb::DelegateFetchAttempt> fetches(32);
  std::vector<mb::DelegatePublishAttempt> publishes(32);
  std::vector<mb::AutoPruneAttempt> prunes(32);
  for (int i = 0; i < 32; ++i) {
    fetches[i].DelegateFingerprint = kFP;
    fetches[i].AttemptedAt = kAt;
    // Odd records fail and carry an error, so 16 of the 32 fetches also produce an error line.
    fetches[i].Status = i % 2 ? "failure" : "success";
    fetches[i].ErrorText = i % 2 ? "dial backoff" : "";
    publishes[i].DelegateFingerprint = kFP;
    publishes[i].AttemptedAt = kAt;
    publishes[i].Status = "success";
    prunes[i].AttemptedAt = kAt;
    prunes[i].BacklogClass = "file_payload";
    prunes[i].Reason = "age";
  }
  const auto label = [](const std::string& fp) { return fp.substr(0, 6); };
  constexpr int kRuns = 200;
  size_t bytes = 0;
  // A steady clock cannot be set back during the run, so the difference cannot come out negative.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) {
    // Adding up the sizes uses every result, and the check below needs the sum to be above zero.
    // No limit is set on the time, so a slow machine does not fail the test.
    bytes += formatMailboxHistoryText(fetches, publishes, prunes, en(), label).size();
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(bytes, 0u);
  std::printf("figure: formatMailboxHistoryText of 3x32 records %.3f ms a call (%d calls)\n",
              ms / kRuns, kRuns);
}

}  // namespace
}  // namespace dovavarod::viewmodels
