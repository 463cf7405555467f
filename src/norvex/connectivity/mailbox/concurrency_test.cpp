#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/connectivity/mailbox/service.h"

namespace norvex::mailbox {
namespace {

// A hand-started pass and the scheduler's pass may work on one queue at once: lookups on one
// thread, deposit outcomes on another, the State read on a third. Every transition is one
// update by message id, so no item is lost, and each count refresh stores a full set taken in
// one statement, so the four queue counts always add up to the items.
TEST(MailboxConcurrencyTest, ResolveAndDepositMarksRaceWithoutLosingRows) {
  auto p = testing::OpenPeers();
  ASSERT_TRUE(p) << p.error().Text();
  Service& mailbox = *(*p)->mailbox;
  constexpr int kItems = 40;
  std::set<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    auto m = (*p)->send(Sprintf("message %d", i));
    ASSERT_TRUE(m) << m.error().Text();
    ASSERT_TRUE(mailbox.TrackOutbound(kCtx, *m));
    ids.insert(m->MessageID);
  }
  testing::ScriptedResolver resolver;
  resolver.SetFallback(ResolvedMailbox{
      (*p)->bob->Identity.Fingerprint, "d1e9a7e0c4b5a6f70819a2b3c4d5e6f7", {"/ip4/127.0.0.1"}});

  std::atomic<int> running{2};
  std::atomic<int> failures{0};
  std::thread resolving([&] {
    for (int round = 0; round < 15; ++round) {
      if (!mailbox.ResolveQueued(kCtx, &resolver, 16)) failures++;
    }
    running--;
  });
  std::thread depositing([&] {
    for (int round = 0; round < 15; ++round) {
      auto ready = mailbox.ListDepositable(kCtx, 16);
      if (!ready) {
        failures++;
        continue;
      }
      for (size_t k = 0; k < ready->size(); ++k) {
        const std::string& id = (*ready)[k].MessageID;
        auto r = (k % 2) ? mailbox.MarkDepositFailed(kCtx, id, Time(), "stream reset")
                         : mailbox.MarkDeposited(kCtx, id, Time());
        if (!r) failures++;
      }
    }
    running--;
  });
  int reads = 0;
  while (running.load() > 0) {
    const State s = mailbox.State();
    EXPECT_EQ(s.QueuedMessages + s.WaitingDiscoveryMessages + s.ReadyMessages + s.DepositedMessages,
              kItems);
    reads++;
    std::this_thread::yield();
  }
  resolving.join();
  depositing.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads, 0);

  auto all = mailbox.ListQueue(kCtx, 0);
  ASSERT_TRUE(all) << all.error().Text();
  std::set<std::string> listed;
  for (const auto& item : *all) {
    listed.insert(item.MessageID);
    EXPECT_TRUE(item.State == kQueueStateQueued || item.State == kQueueStateWaitingDiscovery ||
                item.State == kQueueStateReady || item.State == kQueueStateDeposited)
        << item.State;
  }
  EXPECT_EQ(listed, ids);
  const State s = mailbox.State();
  EXPECT_EQ(s.QueuedMessages + s.WaitingDiscoveryMessages + s.ReadyMessages + s.DepositedMessages,
            kItems);
  EXPECT_EQ(s.ResolveAttempts, static_cast<int64_t>(resolver.Calls().size()));
}

// Deposits at the own mailbox, processing passes and an owner's deletions on three threads: every
// envelope ends imported once or deleted, never both, and none is left behind.
TEST(MailboxConcurrencyTest, DepositProcessAndDeleteLoseNothingAndImportOnce) {
  auto t = testing::OpenTrioOrDie();
  Service& o = *t->owner;
  const std::string owner = t->o->Identity.Fingerprint;
  constexpr int kEnvelopes = 24;
  std::vector<protocol::DirectMessageEnvelope> envelopes;
  std::vector<std::string> ids;
  for (int i = 0; i < kEnvelopes; ++i) {
    auto e = t->sendToOwner(Sprintf("concurrent %d", i));
    ASSERT_TRUE(e);
    envelopes.push_back(*e);
    ids.push_back(*messages::MessageID(*e));
  }
  std::atomic<bool> depositing{true};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::multiset<std::string> processed;
  std::set<std::string> deleted;
  std::thread depositor([&] {
    for (const auto& e : envelopes) {
      if (!o.StoreIncoming(kCtx, "peer", e)) failures++;
    }
    depositing = false;
  });
  auto pass = [&] {
    ProcessedRun run = o.ProcessStored(kCtx, 8);
    std::lock_guard lock(mu);
    for (const auto& p : run.Envelopes) processed.insert(p.MessageID);
  };
  std::thread processor([&] {
    while (depositing) pass();
  });
  std::thread deleter([&] {
    for (size_t i = 0; i < ids.size(); i += 3) {
      const std::vector<std::string> one{ids[i]};
      auto n = o.DeleteStoredForOwner(kCtx, owner, one);
      if (!n) {
        failures++;
      } else if (*n == 1) {
        std::lock_guard lock(mu);
        deleted.insert(ids[i]);
      }
    }
  });
  depositor.join();
  processor.join();
  deleter.join();
  for (int i = 0; i < 4 && o.State().StoredMessages > 0; ++i) pass();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(o.State().StoredMessages, 0);
  std::set<std::string> seen(processed.begin(), processed.end());
  EXPECT_EQ(seen.size(), processed.size()) << "no envelope is processed twice";
  for (const std::string& id : ids) {
    EXPECT_NE(seen.contains(id), deleted.contains(id)) << id;
  }
}

}  // namespace
}  // namespace norvex::mailbox
