// The delivered mark of a message that went through a mailbox reaches its sender when the sender
// comes back long after. A, B and C on the segment, C the delegate of B: B stops, A sends (the
// message waits at C), A stops, B starts and takes the message from C, and A comes back after an
// absence long enough to use up the attempts of B's "mailbox_imported" receipt. A's row reads
// delivered through that receipt within a pass of its start, by one of two roads: B sends it
// directly once A is back; or, with B gone again before A returns, B left it at A's own delegate
// (C as well) and A's first fetch brings it. The figures are the time from A's start until its
// row is marked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "segment.h"

namespace life {
namespace {

using Clock = std::chrono::steady_clock;

// Receipts back off from 100 ms instead of 10 s, so that the eight attempts which take a
// receipt past ten minutes of the sender's absence pass in a few seconds: to the receipt, the
// sender's return comes 15 minutes later.
constexpr const char* kReceiptRetryMs = "100";
constexpr int64_t kReceiptAttempts = 8;  // receipts.retry_max_attempts as shipped
// mailbox.fetch_interval as shipped: a fetch that succeeded is not repeated sooner.
constexpr auto kFetchInterval = 30s;
// One pass of the scheduler (10 s) is the goal and the figure is printed; the bound is four
// times it, for the sanitizers on a loaded two-core machine.
constexpr auto kMarkBound = 40s;

int inboundCopies(Program& p, const std::string& peer, const std::string& text) {
  int n = 0;
  for (const auto& m : p.conversation(peer)) {
    if (m.value("direction", std::string()) == "inbound" && m.value("text", std::string()) == text)
      ++n;
  }
  return n;
}

// The attempts of p's queued import receipt for peer; -1 when none is queued.
int64_t importReceiptAttempts(Program& p, const std::string& peer) {
  for (const auto& r : p.call({{"cmd", "receipt_queue"}}).value("receipts", Json::array())) {
    if (r.value("to", std::string()) == peer &&
        r.value("kind", std::string()) == "mailbox_imported")
      return r.value("attempts", int64_t{0});
  }
  return -1;
}

size_t storedFor(Program& p, const std::string& owner) {
  return p.call({{"cmd", "mailbox_stored"}, {"owner", owner}})
      .value("message_ids", Json::array())
      .size();
}

// The owner names the delegate, the delegate serves it, and a sender finds the route in the DHT.
bool delegate(Program& owner, Program& to, Program& sender, std::string* why) {
  if (!to.must({{"cmd", "add_served_owner"}, {"fingerprint", owner.fingerprint()}})) {
    *why = to.why();
    return false;
  }
  if (!owner.must({{"cmd", "add_delegate"}, {"fingerprint", to.fingerprint()}})) {
    *why = owner.why();
    return false;
  }
  const bool found = waitFor(
      [&] {
        if (!owner.call({{"cmd", "publish_mailbox"}}).value("ok", false)) return false;
        Json r = sender.call({{"cmd", "resolve_mailbox"}, {"owner", owner.fingerprint()}});
        return r.value("mailbox", std::string()) == to.fingerprint();
      },
      60s);
  if (!found) *why = "the route to " + to.fingerprint() + " is not found in the DHT";
  return found;
}

struct Sent {
  std::string id;
  Clock::time_point senderStopped;
};

// Up to B's import: B stops, A sends and its message is deposited at C, A stops, then (after
// whileBothAway) B starts and takes the message from C.
Sent awayInTurn(Program& a, Program& b, Program& c, const std::string& text,
                const std::function<void()>& whileBothAway = nullptr) {
  Sent out;
  EXPECT_TRUE(b.stop());
  auto sent = a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", text}}, 90s);
  EXPECT_TRUE(sent) << a.why();
  if (!sent) return out;
  out.id = (*sent)["message"].value("message_id", std::string());
  EXPECT_TRUE(waitFor([&] { return storedFor(c, b.fingerprint()) == 1; }, 90s))
      << a.outbound(b.fingerprint(), out.id).dump();
  EXPECT_TRUE(a.stop());
  out.senderStopped = Clock::now();
  if (whileBothAway) whileBothAway();
  EXPECT_TRUE(b.start()) << b.why();
  // Within the fetch interval of B's last fetch, its first pass waits for the next.
  EXPECT_TRUE(
      waitFor([&] { return inboundCopies(b, a.fingerprint(), text) == 1; }, kFetchInterval + 30s))
      << b.log();
  return out;
}

// Seconds from the sender's start until its row reads delivered through the receipt; -1 past
// the bound.
double secondsUntilMarked(Program& a, const std::string& peer, const std::string& id,
                          Clock::time_point from) {
  const bool marked = waitFor(
      [&] {
        const Json row = a.outbound(peer, id);
        return row.value("state", std::string()) == "delivered" &&
               row.value("via", std::string()) == "mailbox_receipt";
      },
      kMarkBound);
  return marked ? std::chrono::duration<double>(Clock::now() - from).count() : -1;
}

struct MailboxReceiptLife : ::testing::Test {
  void SetUp() override {
    if (!seg.ok) GTEST_SKIP() << seg.why;
    pa = &seg.program(0);
    pb = &seg.program(1);
    pc = &seg.program(2);
    for (Program* p : {pa, pb, pc}) {
      p->setEnv("NORVEX_LIFE_RECEIPT_RETRY_MS", kReceiptRetryMs);
      ASSERT_TRUE(p->start()) << p->why();
    }
    std::string why;
    ASSERT_TRUE(makeContacts(*pa, *pb, &why)) << why;
    ASSERT_TRUE(makeContacts(*pb, *pc, &why)) << why;
    ASSERT_TRUE(delegate(*pb, *pc, *pa, &why)) << why;
  }

  Segment seg{3};
  // A, B and C, once the segment is made.
  Program* pa = nullptr;
  Program* pb = nullptr;
  Program* pc = nullptr;
};

// A is back while B runs: B's receipt, past its attempts, goes to A directly.
TEST_F(MailboxReceiptLife, TheSenderBackLongAfterIsToldDirectly) {
  Program& a = *pa;
  Program& b = *pb;
  Program& c = *pc;
  const std::string text = "while you were away";
  const Sent sent = awayInTurn(a, b, c, text);
  ASSERT_FALSE(HasFailure());
  // The receipt has nowhere to go while A is away, and uses up its attempts.
  ASSERT_TRUE(
      waitFor([&] { return importReceiptAttempts(b, a.fingerprint()) >= kReceiptAttempts; }, 60s))
      << importReceiptAttempts(b, a.fingerprint());

  const auto starting = Clock::now();
  ASSERT_TRUE(a.start()) << a.why();
  const auto started = Clock::now();
  const double took = secondsUntilMarked(a, b.fingerprint(), sent.id, started);
  EXPECT_GE(took, 0) << a.outbound(b.fingerprint(), sent.id).dump() << "\n"
                     << b.call({{"cmd", "receipt_queue"}}).dump();
  EXPECT_EQ(inboundCopies(b, a.fingerprint(), text), 1);
  EXPECT_TRUE(waitFor([&] { return importReceiptAttempts(b, a.fingerprint()) == -1; }, 10s));
  std::printf(
      "figure delivered mark after the sender's return, direct road: %.2f s (start %.2f s)\n", took,
      std::chrono::duration<double>(started - starting).count());
}

// One round of B gone again when A is back: B leaves its receipt at A's delegate C, and A's
// first fetch brings it. whileBothAway runs once A and B are stopped; with dhtForgot, B is
// shown to find none of A's routes in the DHT. The seconds from A's start to its mark, -1 when
// it did not come.
double toldThroughTheDelegate(Program& a, Program& b, Program& c, const std::string& text,
                              const std::function<void()>& whileBothAway = nullptr,
                              bool dhtForgot = false) {
  const Sent sent = awayInTurn(a, b, c, text, whileBothAway);
  if (::testing::Test::HasFailure()) return -1;
  EXPECT_TRUE(waitFor([&] { return storedFor(c, a.fingerprint()) == 1; }, 60s))
      << b.call({{"cmd", "receipt_queue"}}).dump();
  EXPECT_EQ(importReceiptAttempts(b, a.fingerprint()), -1) << "a deposit is a delivery";
  if (dhtForgot) {
    Json found = b.call({{"cmd", "resolve_mailbox"}, {"owner", a.fingerprint()}});
    EXPECT_FALSE(found.value("ok", true)) << found.dump();
  }
  EXPECT_TRUE(b.stop());
  // A's last fetch from C was before it stopped; after 15 minutes away the next one is due at
  // once, as it is once the interval has passed.
  std::this_thread::sleep_until(sent.senderStopped + kFetchInterval);

  const auto starting = Clock::now();
  EXPECT_TRUE(a.start()) << a.why();
  const auto started = Clock::now();
  const double took = secondsUntilMarked(a, b.fingerprint(), sent.id, started);
  EXPECT_GE(took, 0) << a.outbound(b.fingerprint(), sent.id).dump() << "\n"
                     << a.call({{"cmd", "diagnostics"}})["diagnostics"].value("mailbox", Json());
  EXPECT_TRUE(waitFor([&] { return storedFor(c, a.fingerprint()) == 0; }, 10s));
  EXPECT_TRUE(b.start()) << b.why();
  EXPECT_EQ(inboundCopies(b, a.fingerprint(), text), 1);
  std::printf("  (A's start %.2f s)\n", std::chrono::duration<double>(started - starting).count());
  return took;
}

// B is gone again when A is back, twice: first B finds A's delegate through the DHT; then C has
// restarted and B itself too, so that no DHT node holds A's routes any more, and B goes by the
// delegate it kept from the first time, at the address it sees C at on the segment.
TEST_F(MailboxReceiptLife, TheSenderBackLongAfterIsToldThroughItsDelegate) {
  Program& a = *pa;
  Program& b = *pb;
  Program& c = *pc;
  std::string why;
  ASSERT_TRUE(makeContacts(a, c, &why)) << why;
  ASSERT_TRUE(delegate(a, c, b, &why)) << why;

  const double withDHT = toldThroughTheDelegate(a, b, c, "while we were both away");
  ASSERT_FALSE(HasFailure());
  std::printf("figure delivered mark after the sender's return, through its delegate: %.2f s\n",
              withDHT);

  const double withoutDHT = toldThroughTheDelegate(
      a, b, c, "away again", [&] { EXPECT_TRUE(c.restart()) << c.why(); }, true);
  ASSERT_FALSE(HasFailure());
  std::printf(
      "figure delivered mark after the sender's return, through its delegate the DHT forgot: "
      "%.2f s\n",
      withoutDHT);
}

}  // namespace
}  // namespace life
