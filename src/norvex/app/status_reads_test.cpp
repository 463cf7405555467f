// The reads behind the status windows over a real profile: their orders, the fixed limit of the
// delivery queue, and the empty answers without the mailbox service.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/network.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/clock.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::app {
namespace {

using testing::TestApp;

TEST(StatusReads, ConfiguredDelegatesComeInByteOrderAndTheConfigurationKeepsItsOwn) {
  TestApp t;
  config::Config next = *t.app->Config();
  next.Mailbox.Delegates = {"bbb", "Ccc", "aaa", "Bbb"};
  ASSERT_TRUE(t.app->UpdateConfig(next));
  // Taken after the update, so that any difference at the end could come only from the read.
  const std::string before = t.config();
  EXPECT_EQ(t.app->MailboxModule().ConfiguredMailboxDelegates(),
            (std::vector<std::string>{"Bbb", "Ccc", "aaa", "bbb"}));
  EXPECT_EQ(t.app->Config()->Mailbox.Delegates,
            (std::vector<std::string>{"bbb", "Ccc", "aaa", "Bbb"}));
  EXPECT_EQ(t.config(), before);
}

TEST(StatusReads, TheDeliveryQueueHoldsTheOldest128Undelivered) {
  // Declared before the profile, which holds a pointer to it: locals are destroyed in reverse
  // order, so the clock outlives its user.
  ManualClock clock;
  Options options;
  options.clock = &clock;
  TestApp t(options);
  // Bob is only a generated identity with no profile running behind it, so nothing confirms the
  // messages and all of them stay undelivered.
  const auto bob = invites::testing::MakeIdentity("bob", 0x51);
  auto invite = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, bob);
  ASSERT_TRUE(invite) << invite.error().Text();
  auto accepted = t.app->AcceptInvite(kCtx, *invite);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  std::vector<std::string> sent;
  // 130 messages are two more than the queue holds. The clock moves a second after each, which
  // gives every message its own time and makes "oldest" exact.
  for (int i = 0; i < 130; ++i) {
    auto m = t.app->SendDirectMessage(kCtx, accepted->first.Fingerprint, "m" + std::to_string(i));
    ASSERT_TRUE(m) << m.error().Text();
    sent.push_back(m->Message.MessageID);
    clock.Advance(std::chrono::seconds(1));
  }
  auto queue = t.app->MessagingModule().DeliveryQueue(kCtx);
  ASSERT_TRUE(queue) << queue.error().Text();
  ASSERT_EQ(queue->size(), 128u);
  // The queue runs from m0 to m127, oldest first; m128 and m129 are the ones left out.
  for (size_t i = 0; i < queue->size(); ++i) {
    EXPECT_EQ((*queue)[i].MessageID, sent[i]) << i;
  }
  // The receipt queue is empty: nothing came back from a mailbox.
  auto receipts = t.app->MessagingModule().ReceiptQueue(kCtx, 0);
  ASSERT_TRUE(receipts) << receipts.error().Text();
  EXPECT_TRUE(receipts->empty());
  // The mailbox queue takes them on a sync, newest update first.
  ASSERT_TRUE(t.app->SyncMailboxQueue(kCtx, 256));
  auto items = t.app->MailboxModule().MailboxQueue(kCtx, 256);
  ASSERT_TRUE(items) << items.error().Text();
  // The mailbox queue was asked for up to 256, so it returns all 130 and is not held to the
  // delivery queue's 128.
  EXPECT_EQ(items->size(), 130u);
}

TEST(StatusReads, TheMailboxReadsOfAFreshProfile) {
  TestApp t;
  auto& m = t.app->MailboxModule();
  auto queue = m.MailboxQueue(kCtx, 256);
  ASSERT_TRUE(queue) << queue.error().Text();
  EXPECT_TRUE(queue->empty());
  auto fetches = m.MailboxDelegateFetchHistory(kCtx, 32);
  auto publishes = m.MailboxDelegatePublishHistory(kCtx, 32);
  auto prunes = m.MailboxAutoPruneHistory(kCtx, 32);
  ASSERT_TRUE(fetches && publishes && prunes);
  EXPECT_TRUE(fetches->empty() && publishes->empty() && prunes->empty());
  auto leases = m.MailboxLeases(kCtx, 64);
  ASSERT_TRUE(leases) << leases.error().Text();
  EXPECT_TRUE(leases->empty());
  EXPECT_TRUE(m.MailboxDelegateFetchStates(Time::Now()).empty());
  // The service exists in a fresh profile, so the empty lists above are its own answers and not
  // the fallback for a missing service.
  ASSERT_TRUE(m.MailboxState().has_value());
  EXPECT_EQ(m.MailboxState()->QueuedMessages, 0);
  // Local-network discovery does not run here.
  EXPECT_TRUE(t.app->NetworkModule().DiscoveredPeers().empty());
}

TEST(StatusReads, PeersSeenAtOneInstantOrderByLabelWithoutCase) {
  const Time at = Time::FromUnix(1'700'000'000);
  const auto peer = [](std::string fp, std::string name, Time seen) {
    discovery::Peer p;
    p.Fingerprint = std::move(fp);
    p.DisplayName = std::move(name);
    p.LastSeen = seen;
    return p;
  };
  const discovery::Peer amy = peer("ffff", " Amy ", at);
  const discovery::Peer named = peer("0aaa", "", at);
  // Its label "zed" would sort last, but one second of later sighting puts it first: time is
  // compared before labels.
  const discovery::Peer later = peer("zzzz", "Zed", at.Add(std::chrono::seconds(1)));
  const discovery::Peer twinA = peer("b2", "twin", at);
  const discovery::Peer twinB = peer("b1", "Twin", at);
  // twinA with "b2" stands before twinB with "b1" on purpose. Their labels are equal, so a stable
  // sort without the fingerprint rule would leave them in this order and the check would fail.
  std::vector<discovery::Peer> peers{amy, twinA, named, twinB, later};
  sortDiscoveredPeers(peers);
  std::vector<std::string> order;
  for (const auto& p : peers) order.push_back(p.Fingerprint);
  // "0aaa" (no name, its fingerprint) sorts before "amy"; equal labels by fingerprint.
  EXPECT_EQ(order, (std::vector<std::string>{"zzzz", "0aaa", "ffff", "b1", "b2"}));
}

}  // namespace
}  // namespace norvex::app
