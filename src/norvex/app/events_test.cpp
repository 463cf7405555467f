/*
 * Tests the event queue alone, then the events that real and fake messaging modules put on it. The
 * queue tests fix its order, drop count and wake rule. The module tests read through a Collector,
 * which drains on each wake and keeps what it has seen, so a test can wait for one event without
 * caring what arrives around it. The last tests send a message between two applications over
 * loopback and check the fake's events against its stored state.
 */
#include "norvex/app/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/fakes/fakes.h"
#include "norvex/app/profile_test_util.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::app::eventstest {
namespace {

using testing::eventually;

MessageStored stored(std::string conversation) {
  return MessageStored{.ConversationID = std::move(conversation), .Message = {}, .Contact = {}};
}

// std::get throws for another event type, so this serves only batches made of stored messages.
std::vector<std::string> conversations(const EventBatch& batch) {
  std::vector<std::string> out;
  for (const auto& event : batch.Events)
    out.push_back(std::get<MessageStored>(event).ConversationID);
  return out;
}

TEST(EventQueue, KeepsOrderAndDropsTheOldestPastItsCapacity) {
  EventQueue queue(3);
  // Five pushes into room for three: d pushes out a and e pushes out b, which leaves c, d, e and a
  // drop count of 2.
  for (const char* c : {"a", "b", "c", "d", "e"}) queue.Push(stored(c));
  auto batch = queue.Drain();
  EXPECT_EQ(conversations(batch), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(batch.Dropped, 2u);

  queue.Push(stored("f"));
  batch = queue.Drain();
  EXPECT_EQ(conversations(batch), (std::vector<std::string>{"f"}));
  EXPECT_EQ(batch.Dropped, 0u) << "the drop count starts again after each drain";
  EXPECT_EQ(queue.Drain().Events.size(), 0u);
}

TEST(EventQueue, WakesOncePerBurstAndAgainAfterADrain) {
  EventQueue queue;
  int wakes = 0;
  queue.Push(stored("before"));
  queue.SetWake([&] { ++wakes; });
  EXPECT_EQ(wakes, 1) << "events waiting when the consumer arrives wake it at once";
  queue.Push(stored("x"));
  EXPECT_EQ(wakes, 1) << "a drain is already due";
  EXPECT_EQ(queue.Drain().Events.size(), 2u);

  // The drain cleared the pending flag, so y wakes the consumer and z, still undrained behind it,
  // does not: the count goes from 1 to 2.
  queue.Push(stored("y"));
  queue.Push(stored("z"));
  EXPECT_EQ(wakes, 2);
  (void)queue.Drain();

  queue.SetWake({});
  queue.Push(stored("after"));
  EXPECT_EQ(wakes, 2) << "an empty wake stops the calls";
  // The push of "after" marked a wake as pending although no callback was set. SetWake looks at
  // the queued events and not at that mark, so the new callback still runs.
  queue.SetWake([&] { ++wakes; });
  EXPECT_EQ(wakes, 3) << "the event pushed without a consumer is not lost";
}

TEST(EventQueue, ManyProducersNeverBlockWithoutAConsumer) {
  constexpr int kThreads = 6;
  constexpr int kEach = 500;
  EventQueue queue(100);
  std::atomic<int> wakes = 0;
  queue.SetWake([&] { ++wakes; });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) queue.Push(stored(std::to_string(t)));
    });
  }
  for (auto& p : producers) p.join();
  auto batch = queue.Drain();
  // Six threads push 500 events each, 3000 in all. The newest 100 stay and 2900 are counted as
  // dropped. With no drain until the threads have joined, only the first push wakes.
  EXPECT_EQ(batch.Events.size(), 100u);
  EXPECT_EQ(batch.Dropped, static_cast<uint64_t>(kThreads * kEach - 100));
  EXPECT_EQ(wakes.load(), 1);
}

// Collects a queue's events as the wake reports them, and waits for one that matches.
class Collector {
 public:
  // The wake only sets a flag and signals; draining is left to the waiting thread. If events are
  // already queued, the callback runs inside this constructor.
  explicit Collector(EventQueue& queue) : queue_(queue) {
    queue_.SetWake([this] {
      std::lock_guard lock(mu_);
      woken_ = true;
      cv_.notify_all();
    });
  }
  // SetWake returns only after a running callback has ended, so no pushing thread can touch this
  // object once it is destroyed.
  ~Collector() { queue_.SetWake({}); }

  // The first event, seen now or arriving within the limit, for which match holds.
  std::optional<AppEvent> waitFor(const std::function<bool(const AppEvent&)>& match,
                                  std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto& event : queue_.Drain().Events) seen_.push_back(std::move(event));
      // Searches everything seen so far, not just the new batch. An event drained while waiting
      // for another one is still found later, and a repeated match returns the earliest.
      auto it = std::ranges::find_if(seen_, match);
      if (it != seen_.end()) return *it;
      std::unique_lock lock(mu_);
      // A wake that came between the drain and this wait has already set the flag, so the wait
      // returns at once and the event is not missed. The wait gives up only when the limit passes
      // with the flag still clear.
      if (!cv_.wait_until(lock, until, [&] { return woken_; })) return std::nullopt;
      woken_ = false;
    }
  }
  const std::vector<AppEvent>& seen() const { return seen_; }

 private:
  EventQueue& queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::vector<AppEvent> seen_;
};

// Turns a test on one event type into a test on any event; other types simply do not match. T has
// to be named at the call, as a lambda gives nothing to deduce it from.
template <typename T>
std::function<bool(const AppEvent&)> is(std::function<bool(const T&)> match) {
  return [match = std::move(match)](const AppEvent& event) {
    const T* e = std::get_if<T>(&event);
    return e != nullptr && match(*e);
  };
}

// Built once on first use, so each call returns the same identity and its fingerprint can be
// compared across steps.
const identity::LocalIdentity& dana() {
  static const identity::LocalIdentity id = invites::testing::MakeIdentity("dana", 0x52);
  return id;
}

TEST(ModuleEvents, TheMessagingOperationsAnnounceWhatTheyStored) {
  testing::TestApp t;
  // Declared after the application so that it is destroyed first, while the queue it must detach
  // from still exists.
  Collector events(t.app->Events());
  Messaging& messaging = t.app->MessagingModule();

  auto invite = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, dana());
  ASSERT_TRUE(invite);
  ASSERT_TRUE(messaging.AcceptInvite(kCtx, *invite));
  EXPECT_TRUE(events.waitFor(is<ContactChanged>(
      [](const ContactChanged& e) { return e.Contact.Fingerprint == dana().Fingerprint; })));

  auto sent = messaging.SendDirectMessage(kCtx, dana().Fingerprint, "hello");
  ASSERT_TRUE(sent) << sent.error().Text();
  // Matching on the message id ties the event to this very send.
  auto announced = events.waitFor(is<MessageStored>(
      [&](const MessageStored& e) { return e.Message.MessageID == sent->Message.MessageID; }));
  ASSERT_TRUE(announced);
  const auto& message = std::get<MessageStored>(*announced);
  EXPECT_EQ(message.ConversationID, dana().Fingerprint);
  EXPECT_EQ(message.Message.Direction, messages::kDirectionOutbound);
  EXPECT_EQ(message.Message.BodyPlaintext, "hello");

  auto listed = messaging.ListConversation(kCtx, dana().Fingerprint);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().MessageID, sent->Message.MessageID);

  ASSERT_TRUE(messaging.SetContactVerified(kCtx, dana().Fingerprint, true));
  EXPECT_TRUE(events.waitFor(is<ContactChanged>([](const ContactChanged& e) {
    return e.Contact.Fingerprint == dana().Fingerprint && e.Contact.Verified;
  })));
  ASSERT_TRUE(messaging.RemoveContact(kCtx, dana().Fingerprint));
  EXPECT_TRUE(events.waitFor(is<ContactChanged>([](const ContactChanged& e) {
    return e.Contact.Fingerprint == dana().Fingerprint && e.Removed;
  })));

  // A failure stores nothing and so announces nothing.
  const size_t before = events.seen().size();
  // Neither call can succeed: no contact has the first fingerprint, and dana was removed above.
  EXPECT_FALSE(messaging.SendDirectMessage(kCtx, std::string(32, 'c'), "nobody"));
  EXPECT_FALSE(messaging.RemoveContact(kCtx, dana().Fingerprint));
  // The last waitFor emptied the queue, so anything found here would come from the two failed
  // calls.
  EXPECT_EQ(t.app->Events().Drain().Events.size(), 0u);
  EXPECT_EQ(events.seen().size(), before);
}

// One of two profiles on loopback, its application open with its network.
struct Peer : testing::Profile {
  explicit Peer(std::string name) : Profile(std::move(name), testing::OfflineNetwork) {}
  void open() { ASSERT_TRUE(Profile::open(testing::loopbackOptions(), true)) << openError; }
};

TEST(ModuleEvents, AMessageSentOverLoopbackReachesBothQueuesInItsConversation) {
  Peer a("ann");
  Peer b("bob");
  a.open();
  b.open();
  // A failed ASSERT inside open() leaves only that function. Without this check the test would go
  // on with an application that may not have opened.
  if (::testing::Test::HasFatalFailure()) return;
  const std::string aFP = a.fingerprint();
  const std::string bFP = b.fingerprint();
  Collector aEvents(a.app->Events());
  Collector bEvents(b.app->Events());

  // Each stores the other from its invite; B's carries it to A's host.
  auto aInvite = a.app->MessagingModule().CreateInvite("dm");
  ASSERT_TRUE(aInvite) << aInvite.error().Text();
  ASSERT_TRUE(b.app->MessagingModule().AcceptInvite(kCtx, aInvite->InviteString));
  auto bInvite = b.app->MessagingModule().CreateInvite("");
  ASSERT_TRUE(bInvite) << bInvite.error().Text();
  ASSERT_TRUE(a.app->MessagingModule().AcceptInvite(kCtx, bInvite->InviteString));
  // The connection is made in the background, so the test waits until B lists A's host. Publishing
  // needs it: a node without peers has nobody to put its record to.
  ASSERT_TRUE(eventually([&] {
    const auto peers = b.app->DHT()->State().ConnectedPeers;
    return std::ranges::find(peers, a.app->DHT()->Host().ID().String()) != peers.end();
  }));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());

  auto sent = a.app->MessagingModule().SendDirectMessage(kCtx, bFP, "hello bob");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string id = sent->Message.MessageID;

  // Both sides know the message by the same id, so one id finds the inbound event at B and the
  // outbound one at A. Each queue names the other side as the conversation.
  auto received = bEvents.waitFor(
      is<MessageStored>([&](const MessageStored& e) { return e.Message.MessageID == id; }));
  ASSERT_TRUE(received) << "B's queue never told of the message";
  const auto& in = std::get<MessageStored>(*received);
  EXPECT_EQ(in.ConversationID, aFP);
  EXPECT_EQ(in.Message.Direction, messages::kDirectionInbound);
  EXPECT_EQ(in.Message.BodyPlaintext, "hello bob");
  EXPECT_EQ(in.Contact.Fingerprint, aFP);

  auto out = aEvents.waitFor(
      is<MessageStored>([&](const MessageStored& e) { return e.Message.MessageID == id; }));
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<MessageStored>(*out).ConversationID, bFP);
  EXPECT_EQ(std::get<MessageStored>(*out).Message.Direction, messages::kDirectionOutbound);
  // The acknowledgement comes back as a delivery change of the same conversation.
  auto delivered = aEvents.waitFor(is<DeliveryChanged>([&](const DeliveryChanged& e) {
    // The state is part of the match because earlier attempts may also announce delivery changes
    // for this message.
    return e.Message.MessageID == id && e.Message.DeliveryState == messages::kStateDelivered;
  }));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(std::get<DeliveryChanged>(*delivered).ConversationID, bFP);
}

TEST(FakeModules, TheMessagingFakeStoresForKnownContactsAndAnnouncesIt) {
  EventQueue queue;
  app::testing::FakeMessaging fake(&queue);
  contacts::Contact ann;
  ann.Fingerprint = std::string(32, 'a');
  fake.AddContact(ann);

  auto sent = fake.SendDirectMessage(kCtx, ann.Fingerprint, "hi");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->Message.DeliveryState, messages::kStatePending);
  auto unknown = fake.SendDirectMessage(kCtx, std::string(32, 'b'), "hi");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown contact " + std::string(32, 'b'));

  // The contact is known, so this send can fail only through the injected error.
  fake.FailOperation("SendDirectMessage", NewError("disk full"));
  auto failed = fake.SendDirectMessage(kCtx, ann.Fingerprint, "again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk full");

  auto conversation = fake.ListConversation(kCtx, ann.Fingerprint);
  ASSERT_TRUE(conversation);
  // Only the first send was stored; the unknown contact and the injected failure left no message.
  EXPECT_EQ(conversation->size(), 1u);
  EXPECT_EQ(fake.RetryPendingDeliveries(kCtx, 0).Delivered, 1);

  auto batch = queue.Drain();
  // Two events for three sends and a retry: the successful send announces the stored message and
  // the retry its delivery. The failed sends announce nothing.
  ASSERT_EQ(batch.Events.size(), 2u);
  EXPECT_EQ(std::get<MessageStored>(batch.Events[0]).ConversationID, ann.Fingerprint);
  EXPECT_EQ(std::get<DeliveryChanged>(batch.Events[1]).Message.DeliveryState,
            messages::kStateDelivered);
  // Failed calls are recorded too, hence three sends. Only the first is followed by the inner
  // call, as the others stopped before reaching it.
  EXPECT_EQ(fake.Calls(),
            (std::vector<std::string>{"SendDirectMessage", "sendDirectMessageToContact",
                                      "SendDirectMessage", "SendDirectMessage", "ListConversation",
                                      "RetryPendingDeliveries"}));
}

}  // namespace
}  // namespace norvex::app::eventstest
