/*
 * Runs the delivery row adapter against the real store of a test application. The fixture creates
 * a channel and tracks one outbound message to one member, which leaves a single row whose ID the
 * tests use. One test puts each mark to a missing row and then to the real one, checking the error
 * identity that connectivity depends on. The other applies a sequence of marks and reads the row
 * back through the lookup.
 */
#include "norvex/app/channel_delivery.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/service.h"

namespace norvex::app {
namespace {

using testing::TestApp;

// The delivery rows of one channel message to one member, over a real store.
struct ChannelDeliveryRowsTest : ::testing::Test {
  void SetUp() override {
    // Must come first: the lines below dereference the application, and a fatal failure here keeps
    // the test body from running.
    ASSERT_TRUE(t.app) << t.openError;
    auto channel = channels::Service(t.app->Store(), t.storageKey())
                       .Create(kCtx, "dev", "", t.app->Identity());
    ASSERT_TRUE(channel) << errorText(channel);
    protocol::ChannelTransportMessage m;
    m.MessageID = "m1";
    m.ChannelID = channel->ID;
    records::Contact member;
    // A made-up member is enough, since tracking writes a row and sends nothing.
    member.Fingerprint = std::string(32, 'c');
    auto tracked = exchange::TrackOutbound(channels::Service(t.app->Store(), t.storageKey()), kCtx,
                                           {member}, m);
    ASSERT_TRUE(tracked) << errorText(tracked);
    // One recipient gives one row, so front() below is the row under test.
    ASSERT_EQ(tracked->size(), 1u);
    id = tracked->front().DeliveryID;
    ledger = std::make_unique<ChannelDeliveryRows>(t.app->Store(), t.storageKey(), SystemClock());
  }

  // Declared before the ledger and so destroyed after it, because the ledger keeps a reference to
  // this application's store.
  TestApp t;
  std::unique_ptr<ChannelDeliveryRows> ledger;
  std::string id;
};

// The connectivity marks ignore a row deleted while its delivery was in flight only when the
// ledger names it with connectivity's own value; the exchange has another one.
TEST_F(ChannelDeliveryRowsTest, EveryMarkOfAMissingRowIsConnectivitysNotFound) {
  // Captured by reference in the marks below, which all run within this test.
  const Time at = Time::Now();
  const std::vector<std::pair<std::string, std::function<Result<void>(std::string_view)>>> marks = {
      {"attempt", [&](auto d) { return ledger->RecordDeliveryAttempt(kCtx, d, at); }},
      {"transport id", [&](auto d) { return ledger->SetTransportMessageID(kCtx, d, "e1"); }},
      {"failed", [&](auto d) { return ledger->MarkDeliveryFailed(kCtx, d, "gone"); }},
      {"waiting", [&](auto d) { return ledger->MarkMailboxWaitingDiscovery(kCtx, d, "none", at); }},
      {"deposited",
       [&](auto d) { return ledger->MarkMailboxDeposited(kCtx, d, std::string(32, 'd'), at); }},
      {"mailbox failed",
       [&](auto d) { return ledger->MarkMailboxFailed(kCtx, d, "", "refused", at); }},
      // Last: a delivered row takes no further attempt or failure.
      {"delivered", [&](auto d) { return ledger->MarkDeliveredVia(kCtx, d, at, "direct_ack"); }},
  };
  for (const auto& [name, mark] : marks) {
    SCOPED_TRACE(name);
    // No message m2 was tracked, so this ID has no row although its member exists.
    auto missing = mark("m2:" + std::string(32, 'c'));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(IsError(missing.error(), connectivity::ErrChannelDeliveryRecordNotFound));
    // The text stays that of the exchange's error: translation adds an identity without changing
    // the message.
    EXPECT_EQ(missing.error().Text(), "channel delivery record not found");
    // The same mark succeeds on the existing row, so the failure above comes from the missing row
    // and not from the arguments.
    EXPECT_TRUE(mark(id)) << "the row itself is marked";
  }
  // The lookup answers the same missing ID with success and an empty optional, where the marks
  // fail.
  auto none = ledger->LookupDelivery(kCtx, "m2:" + std::string(32, 'c'));
  ASSERT_TRUE(none) << errorText(none);
  EXPECT_FALSE(*none);
}

TEST_F(ChannelDeliveryRowsTest, TheRowReadsAsTheMarksLeftIt) {
  // A fixed time, compared with AckedAt below after its trip through the store.
  const Time at = Time::FromUnix(1'700'000'000);
  ASSERT_TRUE(ledger->RecordDeliveryAttempt(kCtx, id, at));
  ASSERT_TRUE(ledger->MarkDeliveryFailed(kCtx, id, "connection refused"));
  ASSERT_TRUE(ledger->RecordDeliveryAttempt(kCtx, id, at));
  ASSERT_TRUE(ledger->MarkDeliveredVia(kCtx, id, at, "direct_ack"));
  auto found = ledger->LookupDelivery(kCtx, id);
  ASSERT_TRUE(found && *found) << errorText(found);
  EXPECT_EQ((*found)->DeliveryID, id);
  EXPECT_EQ((*found)->RecipientFingerprint, std::string(32, 'c'));
  EXPECT_EQ((*found)->State, "delivered");
  // Two attempts were recorded; the failure and the delivery between and after them add none.
  EXPECT_EQ((*found)->AttemptCount, 2);
  EXPECT_EQ((*found)->AckedAt, at);
  // The delivery cleared the "connection refused" that the earlier failure had left.
  EXPECT_EQ((*found)->LastError, "");
}

}  // namespace
}  // namespace norvex::app
