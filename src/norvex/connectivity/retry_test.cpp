/*
 * Runs the retry pass between in-process nodes and checks which stored messages go out, how many
 * the pass counts and which error it reports. The fixture introduces two nodes and gives the
 * sender's resolver the receiver's address hint; the tests then record attempts by hand to set
 * each message's age and count. The last test starts services with a missing store, host or
 * resolver to check the early returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "norvex/base/cancel_scope.h"
#include "norvex/connectivity/delivery_test_util.h"

namespace norvex::connectivity {
namespace {

using fixtures::MapResolver;
using fixtures::Node;

struct RetryFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(messages::testing::Introduce(*a.profile, *b.profile));
    resolver.Set(b.fingerprint(), {b.hint()});
  }
  // Records attempts without dialling, so a test picks both the count and the time of the last
  // one. A failed ASSERT ends this helper, not the test that called it.
  void attempt(const messages::StoredMessage& m, int times, Time at) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(a.messages().RecordDeliveryAttempt(kCtx, m.MessageID, at));
    }
  }
  // Declared before the nodes because a is given its address: members are destroyed in reverse
  // order, so the resolver outlives a.
  MapResolver resolver;
  Node a{"ann", 0x31, &resolver};
  Node b{"bob", 0x32, nullptr};
};

TEST_F(RetryFixture, DeliversTheDueMessagesOldestFirstAndSkipsTheSpentAndTheRecent) {
  const Time now = Time::Now();
  const Time old = now.Add(-std::chrono::minutes(1));
  auto due = a.send(b, "never tried");
  auto failedOnce = a.send(b, "tried a minute ago");
  attempt(failedOnce, 1, old);
  auto spent = a.send(b, "used every attempt");
  attempt(spent, 8, old);
  auto recent = a.send(b, "tried just now");
  attempt(recent, 1, now);

  // With a cut-off ten seconds back and a limit of 8, the untried message and the one tried a
  // minute ago qualify. The one with 8 attempts is spent, and the one tried at now is younger than
  // the cut-off.
  auto pass = a.service->RetryUndelivered(kCtx, now.Add(-std::chrono::seconds(10)), 8, 16);
  EXPECT_FALSE(pass.Err) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 2);
  EXPECT_EQ(a.row(due.MessageID).DeliveryState, messages::kStateDelivered);
  EXPECT_EQ(a.row(failedOnce.MessageID).DeliveryState, messages::kStateDelivered);
  EXPECT_EQ(a.row(spent.MessageID).AttemptCount, 8);
  EXPECT_EQ(a.row(recent.MessageID).AttemptCount, 1);
  auto received = b.messages().ListConversation(kCtx, a.fingerprint());
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 2u);
  EXPECT_EQ(received->at(0).BodyPlaintext, "never tried");

  // A cut-off of now takes the recent one too; a batch of one only the oldest left.
  pass = a.service->RetryUndelivered(kCtx, Time::Now(), 8, 1);
  EXPECT_EQ(pass.Delivered, 1);
  EXPECT_EQ(a.row(recent.MessageID).DeliveryState, messages::kStateDelivered);
}

TEST_F(RetryFixture, TriesEveryMessageAndReturnsTheFirstFailure) {
  Node c{"cy", 0x33, nullptr};
  ASSERT_TRUE(messages::testing::Introduce(*a.profile, *c.profile));
  // The peer resolves, but to an empty hint list, so its delivery fails without a dial.
  resolver.Set(c.fingerprint(), {});
  auto unreachable = a.send(c, "first, to a peer with nothing to dial");
  auto reachable = a.send(b, "second");
  auto pass = a.service->RetryUndelivered(kCtx, Time::Now(), 8, 16);
  ASSERT_TRUE(pass.Err);
  EXPECT_EQ(pass.Err->Text(), "peer " + c.fingerprint() + " has no dialable address hints");
  // An error and a count come back together: the first message's failure does not keep the second
  // from going out.
  EXPECT_EQ(pass.Delivered, 1);
  EXPECT_EQ(a.row(unreachable.MessageID).DeliveryState, messages::kStateFailed);
  EXPECT_EQ(a.row(reachable.MessageID).DeliveryState, messages::kStateDelivered);
}

TEST_F(RetryFixture, AnEndedContextStopsThePassWithItsError) {
  (void)a.send(b, "waits");
  CancelScope cancelled(kCtx);
  cancelled.Cancel();
  auto pass = a.service->RetryUndelivered(cancelled, Time::Now(), 8, 16);
  ASSERT_TRUE(pass.Err);
  EXPECT_TRUE(IsError(*pass.Err, ErrCanceled)) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 0);
}

TEST(Retry, WithoutAStoreNothingHappensWithoutTransportItFails) {
  auto host = p2p::host::fixtures::makeHost(0x33);
  MapResolver resolver;
  auto identity = invites::testing::MakeIdentity("cy", 0x33);
  auto storeless = Service::Start(nullptr, nullptr, host.get(), &resolver, identity);
  auto pass = storeless->RetryUndelivered(kCtx, Time::Now(), 8, 16);
  EXPECT_EQ(pass.Delivered, 0);
  EXPECT_FALSE(pass.Err);
  storeless->Close();

  auto opened = messages::testing::OpenProfile("cy", 0x33);
  ASSERT_TRUE(opened);
  // The two rounds leave out one half each, first the resolver and then the host; either gap alone
  // gives the same error.
  for (bool withResolver : {false, true}) {
    auto service =
        Service::Start((*opened)->Store.get(), nullptr, withResolver ? nullptr : host.get(),
                       withResolver ? &resolver : nullptr, identity);
    pass = service->RetryUndelivered(kCtx, Time::Now(), 8, 16);
    ASSERT_TRUE(pass.Err);
    EXPECT_EQ(pass.Err->Text(), "direct delivery transport is not configured");
    service->Close();
  }
}

}  // namespace
}  // namespace norvex::connectivity
