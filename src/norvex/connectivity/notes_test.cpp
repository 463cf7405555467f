/*
 * Checks the connectivity account from three sides. The time helpers are called directly; a
 * service without a store is driven through its notes on a manual clock and read back through
 * State; and two nodes with real message stores show which delivery rows and events result. A fake
 * ledger stands in for channel rows and logs its calls as text. Time moves where a test advances
 * the clock, so exact times and durations can be expected, and the order of notes and advances is
 * part of each case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/connectivity_test_util.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/connectivity/notes_internal.h"

namespace norvex::connectivity {
namespace {

using namespace std::chrono_literals;

// The cases sit around the change of unit at one second. 125.004 s makes 12500 units of 10 ms and
// reads 2m5s; 200 us makes no whole millisecond and reads 0s, while a zero duration gives the
// empty text.
TEST(AttemptDuration, RoundedAsTheAccountShowsIt) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {1234ms, "1.23s"},
      {200us, "0s"},
      {Duration(999'600'000), "1s"},
      {250ms, "250ms"},
      {Duration(125'004'000'000), "2m5s"},
      {Duration(0), ""},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(attemptDurationLabel(d), want) << d.count();
}

TEST(CompletionTime, BetweenTheStartAndTheLocalClock) {
  const Time start = Time::FromUnix(1000);
  const Time now = Time::FromUnix(2000);
  EXPECT_EQ(normalizedAttemptCompletionTime(start, Time::FromUnix(3000), now), now);
  // A stamp before the start is lifted to it, so an attempt never ends before it began.
  EXPECT_EQ(normalizedAttemptCompletionTime(start, Time::FromUnix(500), now), start);
  EXPECT_EQ(normalizedAttemptCompletionTime(start, Time(), now), now);
  EXPECT_EQ(normalizedAttemptCompletionTime(start, Time::FromUnix(1500), now),
            Time::FromUnix(1500));
  // With no clock reading either, the start is the one time left.
  EXPECT_EQ(normalizedAttemptCompletionTime(start, Time(), Time()), start);
  // This helper has no start to respect: it just replaces a future or missing time by now.
  EXPECT_EQ(clampedObservedAt(now, Time::FromUnix(2060)), now);
  EXPECT_EQ(clampedObservedAt(now, Time()), now);
  EXPECT_EQ(clampedObservedAt(now, Time::FromUnix(1999)), Time::FromUnix(1999));
}

// A service without store or host on a manual clock: the account alone.
struct AccountFixture : ::testing::Test {
  // Stands still between calls to Advance, so times can be compared for equality.
  ManualClock clock{Time::FromUnix(1'800'000'000)};
  std::shared_ptr<Service> svc =
      Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("me"), clock);
  p2p::host::PeerID peer = p2p::host::PeerIDFromKey(p2p::host::fixtures::key(7).Public());
};

// Runs three attempts through one account: an ack from the future, an ack from before the attempt,
// and a failure. Each shows a different bound of the completion time or rounding of the duration.
TEST_F(AccountFixture, DeliveryOutcomesCarryTimesDurationsAndResults) {
  const Time start = clock.Now();
  svc->noteDeliveryAttempt("fp1");
  clock.Advance(1234ms);
  svc->noteDeliverySuccessAt(peer, "", start.Add(1h));  // a peer clock ahead of ours
  auto s = svc->State();
  ASSERT_EQ(s.RecentOutcomes.size(), 1u);
  auto o = s.RecentOutcomes.back();
  // The ack lay an hour ahead and is cut back to the local clock.
  EXPECT_EQ(o.At, clock.Now());
  EXPECT_EQ(o.Kind, "dm");
  EXPECT_EQ(o.Target, "fp1");
  EXPECT_EQ(o.PeerID, peer.String());
  // The empty via is shown as direct in Result alone; Via stays empty.
  EXPECT_EQ(o.Result, "direct");
  EXPECT_EQ(o.Via, "");
  EXPECT_EQ(o.Duration, "1.23s");
  EXPECT_TRUE(s.LastDeliverySucceeded);

  svc->noteDeliveryAttempt("fp2");
  // Kept as the expected completion time: the ack passed below is 1234 ms older than this attempt
  // and is lifted to its start.
  const Time second = clock.Now();
  clock.Advance(5s);
  svc->noteDeliverySuccessAt(peer, "relay", start);  // earlier than the attempt began
  o = svc->State().RecentOutcomes.back();
  EXPECT_EQ(o.At, second);
  EXPECT_EQ(o.Result, "relay");

  svc->noteDeliveryAttempt("fp3");
  clock.Advance(200us);
  svc->noteDeliveryFailure(NewError("boom"));
  s = svc->State();
  o = s.RecentOutcomes.back();
  EXPECT_EQ(o.Result, "failed");
  EXPECT_EQ(o.Error, "boom");
  // The text 0s shows that a start was found and the 200 us rounded down; without a start it would
  // be empty.
  EXPECT_EQ(o.Duration, "0s");
  EXPECT_EQ(s.LastDeliveryError, "boom");
  EXPECT_EQ(s.LastDeliveryTo, "fp3");
  EXPECT_EQ(s.DeliveryAttempts, 3);
  EXPECT_EQ(s.DeliverySuccesses, 2);
  EXPECT_EQ(s.DeliveryFailures, 1);
}

// Seventeen failures are one more than the history holds, so the entry numbered 0 drops out and 1
// becomes the oldest.
TEST_F(AccountFixture, TheHistoryKeepsTheNewestSixteen) {
  for (int i = 0; i < 17; ++i) {
    svc->noteChannelDeliveryAttempt("m" + std::to_string(i));
    clock.Advance(1s);
    svc->noteChannelDeliveryFailure(NewError("fail " + std::to_string(i)));
  }
  const auto s = svc->State();
  ASSERT_EQ(s.RecentOutcomes.size(), 16u);
  EXPECT_EQ(s.RecentOutcomes.front().Error, "fail 1");
  EXPECT_EQ(s.RecentOutcomes.back().Error, "fail 16");
  EXPECT_EQ(s.RecentOutcomes.back().Kind, "channel");
  // The counter is independent of the trimmed history and still counts all seventeen.
  EXPECT_EQ(s.ChannelDeliveryFailures, 17);
}

TEST_F(AccountFixture, HolePunchDetailsJoinAFailureOnlyAfterAPunchOfThisAttempt) {
  // Contains one of the marks that shouldAttachHolePunchFailureMetadata looks for, so in the first
  // two cases the time of the punch alone decides whether its details join.
  const std::string text = "relay failed last_relay_connect_error=refused";
  svc->noteHolePunchAttempt(peer, "udp");
  clock.Advance(1s);
  svc->noteDeliveryAttempt("fp");
  clock.Advance(1s);
  svc->noteDeliveryFailure(NewError(text));
  EXPECT_EQ(svc->State().RecentOutcomes.back().Strategy, "");  // the punch came before

  svc->noteDeliveryAttempt("fp");
  clock.Advance(1s);
  // One second after the attempt began, hence later than its start, so the failure below takes
  // over these values.
  svc->noteHolePunchPhaseWithPolicy(peer, "udp", "/relay", 3s, 2, 250ms);
  clock.Advance(1s);
  svc->noteDeliveryFailure(NewError(text));
  auto o = svc->State().RecentOutcomes.back();
  EXPECT_EQ(o.Strategy, "udp");
  EXPECT_EQ(o.RelayPath, "/relay");
  EXPECT_EQ(o.WaitTimeout, "3s");
  EXPECT_EQ(o.PrimingAttempts, 2);
  EXPECT_EQ(o.PrimingInterval, "250ms");
  // The delivery never reached a peer; the id comes from the punch.
  EXPECT_EQ(o.PeerID, peer.String());

  // The same punch, but the delivery code cleared the flag.
  svc->noteDeliveryAttempt("fp");
  svc->noteHolePunchPhaseWithPolicy(peer, "udp", "/relay", 3s, 2, 250ms);
  clock.Advance(1s);
  svc->noteDeliveryFailureWithHolePunch(NewError(text), false);
  EXPECT_EQ(svc->State().RecentOutcomes.back().Strategy, "");
}

TEST_F(AccountFixture, ReceiptsAndTheirMailboxPath) {
  svc->noteReceiptAttempt("fp");
  // Without an ack time the peer is recorded at now, which is still the instant of the attempt.
  svc->noteReceiptPeerAt(peer, "direct", Time());
  clock.Advance(10ms);
  // Names no peer, so the one in the outcome below must come from the note before.
  svc->noteReceiptSuccessAt("fp", Time());
  auto s = svc->State();
  ASSERT_EQ(s.RecentOutcomes.size(), 1u);
  EXPECT_EQ(s.RecentOutcomes.back().Kind, "receipt");
  EXPECT_EQ(s.RecentOutcomes.back().PeerID, peer.String());
  // Runs from the attempt, since noting the peer left the start in place.
  EXPECT_EQ(s.RecentOutcomes.back().Duration, "10ms");

  svc->noteReceiptAttempt("fp");
  svc->noteReceiptMailboxSuccess("fp");
  s = svc->State();
  // The mailbox deposit counts as a second success, yet the history keeps its single outcome and
  // the last peer and via are emptied.
  EXPECT_EQ(s.ReceiptSuccesses, 2);
  EXPECT_EQ(s.LastReceiptPeerID, "");
  EXPECT_EQ(s.LastReceiptVia, "");
  EXPECT_EQ(s.RecentOutcomes.size(), 1u);
}

TEST_F(AccountFixture, RewriteTouchesOnlyThisAttemptsOutcome) {
  svc->noteDeliveryAttempt("fp");
  // The attempt is open and has no outcome yet, so there is nothing to rewrite, and no entry may
  // be made up.
  svc->rewriteRecentOutcomeForKind("dm", "holepunched", "udp", "/r", "");
  EXPECT_TRUE(svc->State().RecentOutcomes.empty());

  clock.Advance(1s);
  svc->noteDeliveryFailure(NewError("relay failed"));
  svc->noteHolePunchAttempt(peer, "udp");
  // An empty result has no acceptance time, so the ack is dated by the local clock.
  svc->noteHolePunchCoordinationAck(holePunchCoordinateResult{});
  EXPECT_EQ(svc->State().LastHolePunchAckAt, clock.Now());
  clock.Advance(1s);
  // The blanks around the arguments must be gone from the stored fields. A result of failed is no
  // path, which leaves Via empty.
  svc->rewriteRecentOutcomeForKind("dm", "failed", " udp ", " /r ", " punch failed ");
  auto s = svc->State();
  auto o = s.RecentOutcomes.back();
  EXPECT_EQ(o.Result, "failed");
  EXPECT_EQ(o.Via, "");
  EXPECT_EQ(o.Strategy, "udp");
  EXPECT_EQ(o.RelayPath, "/r");
  EXPECT_EQ(o.Error, "punch failed");
  EXPECT_FALSE(s.LastDeliverySucceeded);
  EXPECT_EQ(s.LastDeliveryError, "punch failed");

  // Finds the entry once more, because the first rewrite set the last delivery time to the entry's
  // own new time. The failed outcome turns into a success in place, without a second entry.
  svc->rewriteRecentOutcomeForKind("dm", "holepunched", "udp", "/r", "");
  s = svc->State();
  EXPECT_EQ(s.RecentOutcomes.back().Via, "holepunched");
  EXPECT_TRUE(s.LastDeliverySucceeded);
  EXPECT_EQ(s.LastDeliveryVia, "holepunched");
  EXPECT_EQ(s.RecentOutcomes.size(), 1u);
}

// Gives the message and its duplicate different senders, to show that the duplicate takes over the
// last sender although it has a counter of its own.
TEST_F(AccountFixture, ReceivesAndDuplicates) {
  svc->noteReceive("a", Time::FromUnix(5));
  clock.Advance(1s);
  svc->noteDuplicate("b");
  svc->noteChannelReceive("c", Time::FromUnix(6));
  svc->noteChannelDuplicate("d");
  const auto s = svc->State();
  EXPECT_EQ(s.ReceivedMessages, 1);
  EXPECT_EQ(s.DuplicateMessages, 1);
  EXPECT_EQ(s.LastReceivedFrom, "b");
  // The duplicate brings no time and is dated by the clock, replacing the 5 seconds stored for the
  // message before it.
  EXPECT_EQ(s.LastReceivedAt, clock.Now());
  EXPECT_EQ(s.ChannelReceivedMessages, 1);
  EXPECT_EQ(s.ChannelDuplicateMessages, 1);
  EXPECT_EQ(s.LastChannelReceivedFrom, "d");
}

// The delivery rows and the events on a real message store.
struct RecordsFixture : ::testing::Test {
  // Makes the two known to each other before each test; the event test relies on ann having a
  // nickname for bob.
  void SetUp() override { ASSERT_TRUE(messages::testing::Introduce(*ann.profile, *bob.profile)); }
  // Declared before ann, since members are built in order and her constructor is handed this
  // clock. Bob is built without it.
  ManualClock clock{Time::Now()};
  fixtures::Node ann{"ann", 0x11, nullptr, clock};
  fixtures::Node bob{"bob", 0x22, nullptr};
};

TEST_F(RecordsFixture, RowsTakeClampedTimesAndMissingRowsAreNoError) {
  const auto m = ann.send(bob, "row");
  ASSERT_TRUE(ann.service->recordDeliveryAttempt(kCtx, m.MessageID, clock.Now()));
  ASSERT_TRUE(ann.service->markDeliveryFailed(kCtx, m.MessageID, "nope"));
  auto row = ann.row(m.MessageID);
  EXPECT_EQ(row.AttemptCount, 1);
  EXPECT_EQ(row.DeliveryState, "failed");
  EXPECT_EQ(row.LastError, "nope");
  // The ack is dated a minute ahead; the row must show now instead. Success also clears the error
  // left by the failure before.
  ASSERT_TRUE(ann.service->markDelivered(kCtx, m.MessageID, clock.Now().Add(1min)));
  row = ann.row(m.MessageID);
  EXPECT_EQ(row.AckedAt.Unix(), clock.Now().Unix());
  EXPECT_EQ(row.DeliveredVia, "direct_ack");
  EXPECT_EQ(row.LastError, "");
  // An id of the usual kind of text but with no stored message: the three updates below must
  // report success, as a missing row is no error.
  const std::string unknown(64, 'a');
  EXPECT_TRUE(ann.service->recordDeliveryAttempt(kCtx, unknown, clock.Now()));
  EXPECT_TRUE(ann.service->markDelivered(kCtx, unknown, Time()));
  EXPECT_TRUE(ann.service->markDeliveryFailed(kCtx, unknown, "x"));
}

// Each check reads the events since the one before: the repeated count of one holds only if
// events() hands them over and starts afresh.
TEST_F(RecordsFixture, EventsCarryTheStoredRecordsOrNothing) {
  const auto m = ann.send(bob, "event");
  // No message has this id, so no event may go out.
  ann.service->emitDeliveryUpdate(kCtx, bob.fingerprint(), std::string(64, 'b'));
  EXPECT_TRUE(ann.events().empty());
  ann.service->emitDeliveryUpdate(kCtx, bob.fingerprint(), m.MessageID);
  auto events = ann.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Contact.Nickname.empty(), false);
  EXPECT_EQ(events[0].Message.MessageID, m.MessageID);

  // The peer is no contact of ann's, so the event carries a contact with the fingerprint alone and
  // an empty nickname.
  FileTransferRecord transfer{"t1", "outbound", ann.fingerprint(), "stranger", "offer", "sent"};
  ann.service->emitFileTransferUpdate(kCtx, {}, transfer);
  events = ann.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kEventFileTransferUpdated);
  EXPECT_EQ(events[0].Contact.Fingerprint, "stranger");
  EXPECT_TRUE(events[0].Contact.Nickname.empty());

  // A file offer receipt without a record and a receipt of an unknown type are both passed over in
  // silence.
  AppliedReceipt unknownOffer;
  unknownOffer.TargetType = "file_offer";
  ann.service->emitReceiptAppliedEvent(unknownOffer, {});
  AppliedReceipt other;
  other.TargetType = "other";
  ann.service->emitReceiptAppliedEvent(other, {});
  EXPECT_TRUE(ann.events().empty());
  AppliedReceipt channelReceipt;
  channelReceipt.TargetType = "channel_transport";
  ann.service->emitReceiptAppliedEvent(channelReceipt, {});
  EXPECT_TRUE(ann.events().empty());
  // The delivery id is what the event needs: the same receipt without it was silent just above.
  channelReceipt.ChannelDelivery.DeliveryID = "d9";
  ann.service->emitReceiptAppliedEvent(channelReceipt, {});
  events = ann.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kEventChannelDeliveryUpdated);
  EXPECT_EQ(events[0].ChannelDelivery.DeliveryID, "d9");

  AppliedReceipt applied;
  applied.TargetType = "direct_message";
  // The receipt carries the stored row, from which the event's contact, bob, is found.
  applied.Message = ann.row(m.MessageID);
  ann.service->emitReceiptAppliedEvent(applied, {});
  events = ann.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kEventDirectMessageDeliveryUpdated);
  EXPECT_EQ(events[0].Contact.Fingerprint, bob.fingerprint());
}

// A stand-in for the channel store's delivery rows until it has them: it keeps the calls.
class FakeChannelLedger final : public ChannelDeliveryLedger {
 public:
  std::vector<std::string> calls;
  // When set, each row write returns this error, whatever the id.
  std::optional<Error> failure;

  Result<std::optional<ChannelDeliveryRecord>> LookupDelivery(const Context&,
                                                              std::string_view id) override {
    // An unknown id is a successful lookup with no record, unlike the row writes, which report it
    // as an error.
    if (id != "d1") return std::optional<ChannelDeliveryRecord>();
    ChannelDeliveryRecord r;
    r.DeliveryID = "d1";
    r.ChannelID = "unknown-channel";
    r.State = "delivered";
    return std::optional<ChannelDeliveryRecord>(r);
  }

  Result<void> RecordDeliveryAttempt(const Context&, std::string_view id, Time at) override {
    return note(id, Sprintf("attempt %s %d", id, at.Unix()));
  }
  Result<void> MarkDeliveredVia(const Context&, std::string_view id, Time at,
                                std::string_view via) override {
    return note(id, Sprintf("delivered %s %d %s", id, at.Unix(), via));
  }
  Result<void> SetTransportMessageID(const Context&, std::string_view id,
                                     std::string_view transport) override {
    return note(id, Sprintf("transport %s %s", id, transport));
  }
  Result<void> MarkDeliveryFailed(const Context&, std::string_view id,
                                  std::string_view text) override {
    return note(id, Sprintf("failed %s %s", id, text));
  }
  // The time parameter is left unnamed here and in the two methods below, so the logged text can't
  // show it.
  Result<void> MarkMailboxWaitingDiscovery(const Context&, std::string_view id,
                                           std::string_view text, Time) override {
    return note(id, Sprintf("waiting %s %s", id, text));
  }
  Result<void> MarkMailboxDeposited(const Context&, std::string_view id, std::string_view fp,
                                    Time) override {
    return note(id, Sprintf("deposited %s %s", id, fp));
  }
  Result<void> MarkMailboxFailed(const Context&, std::string_view id, std::string_view fp,
                                 std::string_view text, Time) override {
    return note(id, Sprintf("mailbox failed %s %s %s", id, fp, text));
  }

 private:
  // Logs the call before choosing the result, so a test sees calls that failed as well. A set
  // failure comes before the unknown id.
  Result<void> note(std::string_view id, std::string call) {
    calls.push_back(std::move(call));
    if (failure) return Fail(*failure);
    // Wraps the not-found error with added text, so the service has to recognise it inside the
    // chain and not by its whole text.
    if (id != "d1") return Fail(Errorf("update: %w", ErrChannelDeliveryRecordNotFound));
    return {};
  }
};

TEST_F(RecordsFixture, ChannelRowsSkipBlankIdsAndTreatMissingRowsAsDone) {
  FakeChannelLedger ledger;
  ann.service->ConfigureChannelDeliveryLedger(&ledger);
  const Time now = clock.Now();
  // A blank id, or a blank transport id on the next call, ends in success before the ledger is
  // asked, as the empty log confirms.
  EXPECT_TRUE(ann.service->recordChannelDeliveryAttempt(kCtx, "  ", now));
  EXPECT_TRUE(ann.service->setChannelTransportMessageID(kCtx, "d1", " "));
  EXPECT_TRUE(ledger.calls.empty());
  EXPECT_TRUE(ann.service->recordChannelDeliveryAttempt(kCtx, "d1", now));
  // A minute ahead, so the log must show now; the missing time on the next call becomes now as
  // well.
  EXPECT_TRUE(ann.service->markChannelDelivered(kCtx, "d1", now.Add(1min)));
  // The ledger is called and answers not found, which the service turns into success.
  EXPECT_TRUE(ann.service->markChannelDelivered(kCtx, "gone", Time()));
  EXPECT_TRUE(ann.service->setChannelTransportMessageID(kCtx, "d1", "tm"));
  EXPECT_TRUE(ann.service->markChannelDeliveryFailed(kCtx, "d1", "x"));
  EXPECT_TRUE(ann.service->markChannelMailboxWaitingDiscovery(kCtx, "d1", "no mailbox", now));
  // The fingerprint must reach the ledger trimmed and in lower case, as abc.
  EXPECT_TRUE(ann.service->markChannelMailboxDeposited(kCtx, "d1", " ABC ", now));
  EXPECT_TRUE(ann.service->markChannelMailboxFailed(kCtx, "d1", "", "refused", now));
  const int64_t t = now.Unix();
  // Calls appear in the order they were made. The last entry has two blanks in a row because its
  // fingerprint is empty.
  EXPECT_EQ(ledger.calls, (std::vector<std::string>{
                              Sprintf("attempt d1 %d", t),
                              Sprintf("delivered d1 %d direct_ack", t),
                              Sprintf("delivered gone %d direct_ack", t),
                              "transport d1 tm",
                              "failed d1 x",
                              "waiting d1 no mailbox",
                              "deposited d1 abc",
                              "mailbox failed d1  refused",
                          }));
  ann.service->emitChannelDeliveryUpdate(kCtx, "gone");
  EXPECT_TRUE(ann.events().empty());
  ann.service->emitChannelDeliveryUpdate(kCtx, "d1");
  const auto events = ann.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, kEventChannelDeliveryUpdated);
  EXPECT_EQ(events[0].Channel.ID, "unknown-channel");  // a channel not stored: its id only
  EXPECT_EQ(events[0].ChannelDelivery.State, "delivered");

  // Any error other than a missing row has to come back to the caller with its text unchanged.
  ledger.failure = NewError("update channel delivery: disk I/O error");
  auto failed = ann.service->markChannelDeliveryFailed(kCtx, "d1", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "update channel delivery: disk I/O error");
}

}  // namespace
}  // namespace norvex::connectivity

namespace norvex::connectivity {
namespace {

// An outbound transfer in which the size alone varies. The blanks around the path let a test see
// that the account stores it trimmed.
files::Transfer servedTransfer(int64_t size) {
  files::Transfer t;
  t.TransferID = "t1";
  t.Direction = std::string(files::kDirectionOutbound);
  t.FileSize = size;
  t.ChunkSize = 65536;
  t.LocalPath = " /src/f.bin ";
  return t;
}

TEST_F(AccountFixture, FileTransfersCountBothSidesAndKeepTheirProgress) {
  // A serving that fails after its serve attempt counts a failure and a failed outcome, no
  // attempt; one served from its full size adds nothing to the bytes sent.
  svc->noteFileTransferServeAttempt(peer, 0, servedTransfer(200000));
  // Gives only the transfer id; the peer in the outcome comes from the serve attempt before it.
  svc->noteFileTransferFailureWithHolePunch("t1", NewError("stream reset"), false);
  svc->noteFileTransferServeAttempt(peer, 200000, servedTransfer(200000));
  svc->noteFileTransferServed(peer, 200000, servedTransfer(200000));
  // A resume at 131072 of 200000 bytes: the sender adds what it sent.
  svc->noteFileTransferServed(peer, 131072, servedTransfer(200000));
  auto s = svc->State();
  EXPECT_EQ(s.FileTransferAttempts, 0);
  EXPECT_EQ(s.FileTransferFailures, 1);
  EXPECT_EQ(s.FileTransfersServed, 2);
  // The second serving started at 131072, so 200000 - 131072 = 68928 bytes; the first started at
  // the full size and added none.
  EXPECT_EQ(s.FileBytesSent, 68928);
  // The two servings that went through add no outcome; the failed one does.
  ASSERT_EQ(s.RecentOutcomes.size(), 1u);
  EXPECT_EQ(s.RecentOutcomes[0].Result, "failed");
  EXPECT_EQ(s.RecentOutcomes[0].PeerID, peer.ToString());
  EXPECT_EQ(s.LastFileTransferStage, "served");
  EXPECT_EQ(s.LastFileTransferPath, "/src/f.bin");
  EXPECT_EQ(s.RecentFileProgress.back().ResumeOffset, 131072);
  EXPECT_EQ(s.RecentFileProgress.back().Direction, "outbound");

  // A failure of a transfer with no progress record: no direction and sizes, the last peer,
  // chunk, resume offset and path whatever transfer they describe.
  svc->noteFileTransferFailureWithHolePunch("nothing-yet", NewError("gone"), false);
  s = svc->State();
  // Refers into s, so it is good only until s is assigned again further down.
  const FileProgressEvent& failed = s.RecentFileProgress.back();
  EXPECT_EQ(failed.Stage, "failed");
  EXPECT_EQ(failed.Direction, "");
  EXPECT_EQ(failed.Bytes, 0);
  EXPECT_EQ(failed.FileSize, 0);
  EXPECT_EQ(failed.PeerID, peer.ToString());
  EXPECT_EQ(failed.Path, "/src/f.bin");
  EXPECT_EQ(failed.ResumeOffset, 0);

  // A download: the whole stored count is received; a via that is no path adds no outcome; a
  // second success has no duration left.
  svc->noteFileTransferAttempt("d1");
  clock.Advance(1500ms);
  // The path text is no delivery path, so no outcome appears, but the success and its bytes count
  // and the start time is used up.
  svc->noteFileTransferSuccess("d1", 200000, "mailbox");
  svc->noteFileTransferSuccess("d1", 0, "direct");
  s = svc->State();
  EXPECT_EQ(s.FileTransferAttempts, 1);
  EXPECT_EQ(s.FileTransferSuccesses, 2);
  EXPECT_EQ(s.FileBytesReceived, 200000);
  // Two failures and the direct success; the mailbox success is the one left out.
  ASSERT_EQ(s.RecentOutcomes.size(), 3u);
  EXPECT_EQ(s.RecentOutcomes.back().Via, "direct");
  EXPECT_EQ(s.RecentOutcomes.back().Duration, "");

  // The 25th record drops the oldest.
  for (int i = 0; i < 30; ++i) {
    svc->noteFileTransferProgress("p", "downloading", "inbound", i, 30, "/d", i, 0, "");
  }
  s = svc->State();
  ASSERT_EQ(s.RecentFileProgress.size(), 24u);
  // Thirty records carry bytes 0 to 29; the newest 24 remain, so the oldest left has 6.
  EXPECT_EQ(s.RecentFileProgress.front().Bytes, 6);
}

}  // namespace
}  // namespace norvex::connectivity
