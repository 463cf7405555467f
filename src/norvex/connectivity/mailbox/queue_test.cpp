/*
 * Drives the mailbox service against a store and compares the raw mailbox_queue rows and the
 * counts in State with exact expectations. Messages go from ann to bob, lookups are answered by a
 * scripted or hooked resolver, and the clock moves only when a test advances it, so every
 * timestamp can be foretold. A table of cases covers the single state changes; the other tests
 * cover sync and pruning, list order and limits, damaged rows, cancellation and store failures.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/connectivity/mailbox/service.h"

namespace norvex::mailbox {
namespace {

using messages::StoredMessage;
using testing::Peers;
using testing::QueueRow;
using testing::ScriptedResolver;

// The clock starts at T0 and each step of a case moves it 1.5 s on.
constexpr std::string_view kT0 = "2023-11-14T22:13:20Z";
constexpr std::string_view kT1 = "2023-11-14T22:13:21.5Z";
constexpr std::string_view kT2 = "2023-11-14T22:13:23Z";
constexpr std::string_view kT3 = "2023-11-14T22:13:24.5Z";
// A step that is not a whole number of seconds makes T1 carry a fraction and T2 none, so both
// forms of stored time occur.
constexpr Duration kStep = std::chrono::milliseconds(1500);

// Two different values, so that a replaced mailbox can be told from one that was kept.
const std::string kDelegate = "d1e9a7e0c4b5a6f70819a2b3c4d5e6f7";
const std::string kOtherDelegate = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A successful lookup result for bob, who is the recipient in these tests.
ResolvedMailbox mailboxAt(const Peers& p, const std::string& delegate,
                          std::vector<std::string> hints) {
  return ResolvedMailbox{p.bob->Identity.Fingerprint, delegate, std::move(hints)};
}

// The expected number of items in each state, in the order queued, waiting, ready, deposited. {0,
// 1, 0, 0} means a single item waiting for discovery.
struct Counts {
  int64_t queued = 0, waiting = 0, ready = 0, deposited = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

Counts countsOf(const State& s) {
  return {s.QueuedMessages, s.WaitingDiscoveryMessages, s.ReadyMessages, s.DepositedMessages};
}

class QueueTest : public ::testing::Test {
 public:  // the cases of the transition table are lambdas over the fixture
  void SetUp() override { open(); }

  // Kept apart from SetUp so that Transitions can start afresh for each case. It replaces the
  // peers, so a reference from mailbox() must not be held across a call.
  void open() {
    auto p = testing::OpenPeers();
    ASSERT_TRUE(p) << p.error().Text();
    p_ = std::move(*p);
    resolver_ = std::make_unique<ScriptedResolver>();
  }

  Service& mailbox() { return *p_->mailbox; }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
  // failure it returns a blank message, and the test goes on with the failure recorded.
  StoredMessage send(std::string_view text = "hello") {
    auto m = p_->send(text);
    EXPECT_TRUE(m) << m.error().Text();
    return m.value_or(StoredMessage{});
  }

  StoredMessage sendAndTrack(std::string_view text = "hello") {
    StoredMessage m = send(text);
    auto r = mailbox().TrackOutbound(kCtx, m);
    EXPECT_TRUE(r) << r.error().Text();
    return m;
  }

  // Returns -1 on failure, a number no successful call gives, so a caller's comparison fails as
  // well.
  int resolve(int limit = 32) {
    auto n = mailbox().ResolveQueued(kCtx, resolver_.get(), limit);
    EXPECT_TRUE(n) << n.error().Text();
    return n.value_or(-1);
  }

  // Writes to ann's store behind the service's back, so the counts in State stay as they were
  // until a service call refreshes them.
  void exec(const std::string& sql) {
    auto r = p_->ann->Store->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // A row as the message's item would read, from the state on.
  std::vector<std::string> row(const StoredMessage& m, std::string_view state,
                               std::string_view mailboxFP, std::string_view hints, int attempts,
                               std::string_view lastError, std::string_view queuedAt,
                               std::string_view updatedAt, std::string_view lastAttemptAt) {
    // Bob's fingerprint is expected twice: it is both the conversation id and the recipient of a
    // direct message. A missing last attempt is given as the text "NULL".
    const std::string bob = p_->bob->Identity.Fingerprint;
    return {m.MessageID,
            bob,
            bob,
            std::string(state),
            std::string(mailboxFP),
            std::string(hints),
            Sprintf("%d", attempts),
            "direct-message fallback candidate",
            std::string(lastError),
            std::string(queuedAt),
            std::string(updatedAt),
            std::string(lastAttemptAt)};
  }

  std::unique_ptr<Peers> p_;
  std::unique_ptr<ScriptedResolver> resolver_;
};

// Each case acts on a fresh queue, then has one message's row and the counts for the whole queue
// checked. The counts catch a stray row under some other id.
TEST_F(QueueTest, Transitions) {
  struct Case {
    std::string name;
    // Runs the case and returns the message whose row is checked.
    std::function<StoredMessage(QueueTest&)> act;
    // The row expected for it, empty for none.
    std::function<std::vector<std::string>(QueueTest&, const StoredMessage&)> want;
    Counts counts;
  };
  const auto noRow = [](QueueTest&, const StoredMessage&) { return std::vector<std::string>{}; };
  const std::vector<Case> cases{
      {"track a sent message",
       [](QueueTest& t) { return t.sendAndTrack(); },
       [](QueueTest& t, const StoredMessage& m) {
         // Queueing is not an attempt: the count is 0, both times are T0 and the last attempt is
         // NULL.
         return t.row(m, "queued", "", "[]", 0, "", kT0, kT0, "NULL");
       },
       {1, 0, 0, 0}},
      {"track an inbound message",
       [](QueueTest& t) {
         // Bob receives the envelope into his own store, which gives an inbound copy. Ann's sent
         // message is deliberately not tracked, so a row could come only from the inbound one.
         StoredMessage sent = t.send();
         auto received = messages::Service(*t.p_->bob->Store, t.p_->bob->StorageKey, t.p_->clock)
                             .ReceiveDirect(kCtx, t.p_->bob->Identity, sent.Envelope);
         EXPECT_TRUE(received) << received.error().Text();
         EXPECT_EQ(received->Message.Direction, messages::kDirectionInbound);
         EXPECT_TRUE(t.mailbox().TrackOutbound(kCtx, received->Message));
         return received->Message;
       },
       noRow,
       {}},
      {"track a message without an id",
       [](QueueTest& t) {
         // Only the blank copy is tracked, while the message returned keeps its id for the row
         // check. The zero counts show that no row was made under an empty id either.
         StoredMessage m = t.send();
         StoredMessage blank = m;
         blank.MessageID.clear();
         EXPECT_TRUE(t.mailbox().TrackOutbound(kCtx, blank));
         return m;
       },
       noRow,
       {}},
      {"track a delivered message",
       [](QueueTest& t) {
         StoredMessage m = t.send();
         EXPECT_TRUE(t.p_->annMessages().MarkDeliveredVia(kCtx, m.MessageID, t.p_->clock.Now(),
                                                          "direct_ack"));
         // Read again because the message returned by send still holds the delivery state from
         // before the mark, and tracking goes by the state in the message it is given.
         auto delivered = t.p_->annMessages().LookupMessageByID(kCtx, m.MessageID);
         EXPECT_EQ((*delivered)->DeliveryState, "delivered");
         EXPECT_TRUE(t.mailbox().TrackOutbound(kCtx, **delivered));
         return m;
       },
       noRow,
       {}},
      {"track a message already queued and ready",
       [](QueueTest& t) {
         // Queued at T0, made ready at T1, then tracked and synced again at T2. Neither repeat may
         // touch the row, so T2 appears nowhere in it.
         StoredMessage m = t.sendAndTrack();
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {"/ip4/1.2.3.4/tcp/1/p2p/A"}));
         EXPECT_EQ(t.resolve(), 1);
         t.p_->clock.Advance(kStep);
         EXPECT_TRUE(t.mailbox().TrackOutbound(kCtx, m));
         auto sync = t.mailbox().SyncUndelivered(kCtx, 32);
         EXPECT_EQ(sync->Added, 0);
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "ready", kDelegate, R"(["/ip4/1.2.3.4/tcp/1/p2p/A"])", 1, "", kT0, kT1,
                      kT1);
       },
       {0, 0, 1, 0}},
      {"resolve failure",
       [](QueueTest& t) {
         StoredMessage m = t.sendAndTrack();
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(Fail(NewError("no route to owner")));
         EXPECT_EQ(t.resolve(), 0);
         const auto calls = t.resolver_->Calls();
         // The single lookup asks for bob by fingerprint, with an empty last argument. The
         // resolver's error text then becomes the row's last_error.
         EXPECT_EQ(calls.size(), 1u);
         EXPECT_EQ(calls.at(0).first, t.p_->bob->Identity.Fingerprint);
         EXPECT_EQ(calls.at(0).second, "");
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "waiting_discovery", "", "[]", 1, "no route to owner", kT0, kT1, kT1);
       },
       {0, 1, 0, 0}},
      {"resolve failure then success",
       [](QueueTest& t) {
         // The lookup at T1 fails and the one at T2 succeeds. This shows that a waiting item is
         // picked up again, that both lookups count, giving 2, and that success clears the earlier
         // error.
         StoredMessage m = t.sendAndTrack();
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(Fail(NewError("no route to owner")));
         t.resolve();
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {"/ip4/1.2.3.4/tcp/1/p2p/A", "h2"}));
         EXPECT_EQ(t.resolve(), 1);
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "ready", kDelegate, R"(["/ip4/1.2.3.4/tcp/1/p2p/A","h2"])", 2, "", kT0,
                      kT2, kT2);
       },
       {0, 0, 1, 0}},
      {"resolve to an advertisement without hints",
       [](QueueTest& t) {
         StoredMessage m = t.sendAndTrack();
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {}));
         EXPECT_EQ(t.resolve(), 1);
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         // The hints are stored as null here, not as the "[]" a new row starts with. The clock did
         // not move, so all three times are T0.
         return t.row(m, "ready", kDelegate, "null", 1, "", kT0, kT0, kT0);
       },
       {0, 0, 1, 0}},
      {"deposit success",
       [](QueueTest& t) {
         StoredMessage m = t.sendAndTrack();
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {"h"}));
         t.resolve();
         t.p_->clock.Advance(kStep);
         // The lookup is at T1 and the deposit at T2. The attempt count stays 1, because a deposit
         // is not a lookup, while last_attempt_at moves to T2.
         EXPECT_TRUE(t.mailbox().MarkDeposited(kCtx, m.MessageID, Time()));  // zero: now
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "deposited", kDelegate, R"(["h"])", 1, "", kT0, kT2, kT2);
       },
       {0, 0, 0, 1}},
      {"deposit failure goes back to discovery with the mailbox kept",
       [](QueueTest& t) {
         StoredMessage m = t.sendAndTrack();
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {"h"}));
         t.resolve();
         // The clock stands at T1 but T3 is passed in, and the row must show T3, so a time that is
         // given is stored as it is.
         EXPECT_TRUE(t.mailbox().MarkDepositFailed(kCtx, m.MessageID, ParseRFC3339(kT3).value(),
                                                   "stream reset"));
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "waiting_discovery", kDelegate, R"(["h"])", 1, "stream reset", kT0, kT3,
                      kT3);
       },
       {0, 1, 0, 0}},
      {"after a failed deposit the next lookup replaces the mailbox",
       [](QueueTest& t) {
         // Found at T0, failed to deposit at T1, found elsewhere at T2. The second lookup replaces
         // both mailbox and hints, clears the error and brings the attempts to 2.
         StoredMessage m = t.sendAndTrack();
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {"h"}));
         t.resolve();
         t.p_->clock.Advance(kStep);
         EXPECT_TRUE(t.mailbox().MarkDepositFailed(kCtx, m.MessageID, Time(), "stream reset"));
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(mailboxAt(*t.p_, kOtherDelegate, {"h2"}));
         EXPECT_EQ(t.resolve(), 1);
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "ready", kOtherDelegate, R"(["h2"])", 2, "", kT0, kT2, kT2);
       },
       {0, 0, 1, 0}},
      {"after a failed deposit a failed lookup clears the mailbox",
       [](QueueTest& t) {
         // Here the second lookup, at T1, fails too. The mailbox kept after the failed deposit is
         // now dropped, and the lookup's error replaces "stream reset".
         StoredMessage m = t.sendAndTrack();
         t.resolver_->Push(mailboxAt(*t.p_, kDelegate, {"h"}));
         t.resolve();
         EXPECT_TRUE(t.mailbox().MarkDepositFailed(kCtx, m.MessageID, Time(), "stream reset"));
         t.p_->clock.Advance(kStep);
         t.resolver_->Push(Fail(NewError("record expired")));
         EXPECT_EQ(t.resolve(), 0);
         return m;
       },
       [](QueueTest& t, const StoredMessage& m) {
         return t.row(m, "waiting_discovery", "", "[]", 2, "record expired", kT0, kT1, kT1);
       },
       {0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty queue, a new resolver and a clock back at T0. Without it rows and
    // scripted answers would carry over, and the counts and times would be wrong from the second
    // case on.
    open();
    const StoredMessage m = c.act(*this);
    EXPECT_EQ(QueueRow(*p_->ann->Store, m.MessageID), c.want(*this, m));
    EXPECT_EQ(countsOf(mailbox().State()), c.counts);
  }
}

TEST_F(QueueTest, SyncQueuesUndeliveredAndPrunesDeliveredInEveryState) {
  // One message in each state, and one that stays undelivered.
  std::vector<StoredMessage> m;
  for (int i = 0; i < 5; ++i) m.push_back(send(Sprintf("message %d", i)));
  // Delivered before the first sync, so this message is never queued and there is nothing to
  // prune.
  ASSERT_TRUE(p_->annMessages().MarkDeliveredVia(kCtx, m[4].MessageID, p_->clock.Now(), "x"));
  // The messages were sent at T0 and are synced at T1. The rows must show T1, since queued_at is
  // the time of queueing, not of sending.
  p_->clock.Advance(kStep);
  auto sync = mailbox().SyncUndelivered(kCtx, 32);
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(sync->Added, 4);  // the delivered one is not queued
  EXPECT_EQ(sync->Pruned, 0);
  EXPECT_EQ(QueueRow(*p_->ann->Store, m[0].MessageID),
            row(m[0], "queued", "", "[]", 0, "", kT1, kT1, "NULL"));
  EXPECT_EQ(QueueRow(*p_->ann->Store, m[4].MessageID), std::vector<std::string>{});

  // Three of the four items are looked up, one failing and two found, which leaves one queued, one
  // waiting and two ready. The deposit then takes one from ready, so every state holds one item.
  resolver_->Push(Fail(NewError("not yet")));
  resolver_->Push(mailboxAt(*p_, kDelegate, {"h"}));
  resolver_->Push(mailboxAt(*p_, kDelegate, {"h"}));
  EXPECT_EQ(resolve(3), 2);
  ASSERT_TRUE(mailbox().MarkDeposited(kCtx, m[2].MessageID, Time()));
  EXPECT_EQ(countsOf(mailbox().State()), (Counts{1, 1, 1, 1}));

  // A limit of one takes the oldest first and queues nothing new.
  auto again = mailbox().SyncUndelivered(kCtx, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Added, 0);

  // All four are now delivered while their items are in four different states. The next sync must
  // remove every one of them, which shows that pruning goes by delivery and not by queue state.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(p_->annMessages().MarkDeliveredVia(kCtx, m[i].MessageID, p_->clock.Now(), "x"));
  }
  // Queued by the same sync that prunes the others, so adding and pruning are counted apart: 1 and
  // 4.
  StoredMessage late = send("late");
  sync = mailbox().SyncUndelivered(kCtx, 32);
  ASSERT_TRUE(sync) << sync.error().Text();
  EXPECT_EQ(sync->Added, 1);
  EXPECT_EQ(sync->Pruned, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(QueueRow(*p_->ann->Store, m[i].MessageID), std::vector<std::string>{});
  }
  EXPECT_EQ(QueueRow(*p_->ann->Store, late.MessageID),
            row(late, "queued", "", "[]", 0, "", kT1, kT1, "NULL"));
  EXPECT_EQ(countsOf(mailbox().State()), (Counts{1, 0, 0, 0}));
}

// One lookup fails and the next succeeds, in one call. Both count as attempts, one as a success,
// and the later success leaves no error in the state.
TEST_F(QueueTest, ResolveRecordsEachLookupInTheState) {
  sendAndTrack("one");
  sendAndTrack("two");
  resolver_->Push(Fail(NewError("no route to owner")));
  resolver_->Push(mailboxAt(*p_, kDelegate, {"h"}));
  EXPECT_EQ(resolve(), 1);
  const State s = mailbox().State();
  EXPECT_EQ(s.ResolveAttempts, 2);
  EXPECT_EQ(s.ResolveSuccesses, 1);
  EXPECT_EQ(s.LastResolvedOwnerFingerprint, p_->bob->Identity.Fingerprint);
  EXPECT_EQ(s.LastResolvedMailbox, kDelegate);
  EXPECT_EQ(s.LastResolvedAt, p_->clock.Now());
  EXPECT_EQ(s.LastError, "");

  // Without a resolver: returned and recorded, nothing attempted.
  sendAndTrack("three");
  auto none = mailbox().ResolveQueued(kCtx, nullptr, 32);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsError(none.error(), ErrResolverNotConfigured));
  EXPECT_EQ(none.error().Text(), "mailbox resolver is not configured");
  EXPECT_EQ(mailbox().State().LastError, "mailbox resolver is not configured");
  // Still 2: a call without a resolver ends before any item is read, although an item is waiting.
  EXPECT_EQ(mailbox().State().ResolveAttempts, 2);
}

TEST_F(QueueTest, ListOrdersAndDefaultLimits) {
  // Rows written straight into the table: 70 ready items updated one second apart, oldest
  // first, so both orders and both default limits show.
  const Time t0 = p_->clock.Now();
  for (int i = 0; i < 70; ++i) {
    // The zero-padded number in the id matches the age of the row: m00 is updated at T0 and m69 69
    // seconds later, at 22:14:29.
    const std::string at = t0.Add(std::chrono::seconds(i)).FormatRFC3339Nano();
    exec(
        Sprintf("INSERT INTO mailbox_queue (message_id, conversation_id, recipient_fingerprint, "
                "state, queued_at, updated_at) VALUES ('m%02d', 'c', 'r', 'ready', '%s', '%s')",
                i, at, at));
  }
  // A limit of 0 selects the default of 64. Newest first, that runs from m69 down to m06, and the
  // six oldest are cut off.
  auto all = mailbox().ListQueue(kCtx, 0);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 64u);
  EXPECT_EQ(all->front().MessageID, "m69");
  EXPECT_EQ(all->back().MessageID, "m06");
  EXPECT_TRUE(all->front().LastAttemptAt.IsZero());  // never attempted: the zero time
  // Mailbox, hints, reason and last error are empty and so have no key, while the zero last
  // attempt is still written out.
  EXPECT_EQ(ToJSON(all->front()).dump(),
            R"({"message_id":"m69","conversation_id":"c","recipient_fingerprint":"r",)"
            R"("state":"ready","attempt_count":0,"queued_at":"2023-11-14T22:14:29Z",)"
            R"("updated_at":"2023-11-14T22:14:29Z","last_attempt_at":"0001-01-01T00:00:00Z"})");

  // Oldest first with the default of 32, so m00 to m31.
  auto ready = mailbox().ListDepositable(kCtx, 0);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->size(), 32u);
  EXPECT_EQ(ready->front().MessageID, "m00");
  EXPECT_EQ(ready->back().MessageID, "m31");
  EXPECT_EQ(mailbox().ListDepositable(kCtx, 5)->size(), 5u);

  // A failed deposit leaves the ready list.
  ASSERT_TRUE(mailbox().MarkDepositFailed(kCtx, "m00", Time(), "refused"));
  EXPECT_EQ(mailbox().ListDepositable(kCtx, 1)->front().MessageID, "m01");

  // Puts all 70 rows back to queued, so that the default limit of 32 is what ends the batch. The
  // fallback answers every lookup without 32 scripted ones.
  exec("UPDATE mailbox_queue SET state = 'queued'");
  resolver_->SetFallback(mailboxAt(*p_, kDelegate, {"h"}));
  EXPECT_EQ(resolve(0), 32);
  EXPECT_EQ(resolver_->Calls().size(), 32u);
  EXPECT_EQ(mailbox().State().ReadyMessages, 32);
}

TEST_F(QueueTest, BadRowsAndUnknownIds) {
  StoredMessage m = sendAndTrack();
  const std::vector<std::string> before = QueueRow(*p_->ann->Store, m.MessageID);

  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one braced list.
  for (auto* mark :
       {+[](Service& s) { return s.MarkDeposited(kCtx, "no-such-id", Time()); },
        +[](Service& s) { return s.MarkDepositFailed(kCtx, "no-such-id", Time(), "refused"); }}) {
    auto r = mark(mailbox());
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsError(r.error(), sqlite::ErrNoRows));
  }
  EXPECT_EQ(QueueRow(*p_->ann->Store, m.MessageID), before);

  // The JSON is cut off in the middle of an array. One such row fails the whole listing, both for
  // the full queue and for ready items, instead of being left out.
  exec("UPDATE mailbox_queue SET state = 'ready', endpoint_hints_json = '[\"a\",' WHERE 1");
  auto listed = mailbox().ListQueue(kCtx, 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "decode mailbox endpoint hints: unexpected end of JSON input");
  auto ready = mailbox().ListDepositable(kCtx, 0);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().Text(), "decode mailbox endpoint hints: unexpected end of JSON input");

  // The hints are repaired first because they are decoded before the times, and their error would
  // otherwise hide the one for queued_at.
  exec("UPDATE mailbox_queue SET endpoint_hints_json = '[]', queued_at = 'soon' WHERE 1");
  listed = mailbox().ListQueue(kCtx, 0);
  ASSERT_FALSE(listed);
  // Only the start of the message is compared, so the rest of the time parser's wording is free to
  // change.
  EXPECT_EQ(listed.error().Text().rfind("parse mailbox queued_at: parsing time \"soon\"", 0), 0u)
      << listed.error().Text();
}

// A resolver that runs a step of the test on each lookup.
class HookResolver final : public Resolver {
 public:
  explicit HookResolver(std::function<void()> hook) : hook_(std::move(hook)) {}
  Result<ResolvedMailbox> ResolveMailbox(const Context&, std::string_view owner,
                                         std::string_view) override {
    // The hook runs before the result is returned, so the lookup succeeds even when the hook has
    // cancelled the context.
    hook_();
    return ResolvedMailbox{std::string(owner), kDelegate, {"h"}};
  }

 private:
  std::function<void()> hook_;
};

TEST_F(QueueTest, ResolveStopsOnCancellationAndOnStoreFailure) {
  StoredMessage first = sendAndTrack("one");
  // Makes the first message older, so it heads the batch and is the one being looked up when the
  // context ends.
  p_->clock.Advance(kStep);
  StoredMessage second = sendAndTrack("two");

  CancelScope scope(kCtx);
  // Cancels during the first lookup, between the write that counts the attempt and the one that
  // would store the mailbox.
  HookResolver cancelling([&] { scope.Cancel(); });
  auto cancelled = mailbox().ResolveQueued(scope, &cancelling, 32);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsError(cancelled.error(), ErrCanceled)) << cancelled.error().Text();
  // The first item's attempt was counted before the lookup; what the lookup found is not
  // written once the context has ended, so the item is looked up again next time. The second
  // item was not touched.
  EXPECT_EQ(QueueRow(*p_->ann->Store, first.MessageID),
            row(first, "queued", "", "[]", 1, "", kT0, kT1, kT1));
  EXPECT_EQ(QueueRow(*p_->ann->Store, second.MessageID),
            row(second, "queued", "", "[]", 0, "", kT1, kT1, "NULL"));

  // Fires only for updates that set attempt_count, which is the write before each lookup. The call
  // therefore ends at its first item, and the trigger's text comes back behind the queue's own
  // prefix.
  exec(
      "CREATE TRIGGER refuse_attempt BEFORE UPDATE OF attempt_count ON mailbox_queue "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  HookResolver plain([] {});
  auto failed = mailbox().ResolveQueued(kCtx, &plain, 32);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "update mailbox queue: disk full");
  EXPECT_EQ(QueueRow(*p_->ann->Store, second.MessageID),
            row(second, "queued", "", "[]", 0, "", kT1, kT1, "NULL"));
}

}  // namespace
}  // namespace norvex::mailbox
