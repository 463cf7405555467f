// The send call the user waits on returns promptly when the contact was restarted, killed and
// started again, or stopped since the last message: a connection of the contact's previous run
// is not written into until it times out. What cannot go at once is stored and left to the
// retry job; a contact that is back holds the message within one pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "segment.h"

// Its own namespace: the suite is one unity build with the other reach tests.
namespace life::send_wait {
namespace {

using Clock = std::chrono::steady_clock;

// The send returns within this on the segment: a direct delivery there takes some 50 ms, and
// under the sanitizers on a loaded machine a few hundred.
constexpr auto kPromptSend = 2s;
// The scheduler's pass comes every 10 seconds: one pass after the contact is back, with its
// own work, is 15 s at most.
constexpr auto kOnePass = 15s;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// What becomes of B between the last message and A's next send.
enum class Change { Restarted, KilledAndStarted, Stopped };

struct Case {
  const char* name;
  Change change;
};

class LifeSendWait : public ::testing::TestWithParam<Case> {};

TEST_P(LifeSendWait, TheSendReturnsPromptly) {
  const Case& c = GetParam();
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  for (Program* p : {&a, &b}) ASSERT_TRUE(p->start()) << p->why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  // A holds live connections to B's first instance.
  ASSERT_TRUE(a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "before"}})) << a.why();
  ASSERT_TRUE(waitFor([&] { return b.hasInbound(a.fingerprint(), "before"); }, 10s));

  switch (c.change) {
    case Change::Restarted:
      ASSERT_TRUE(b.restart()) << b.why();
      break;
    case Change::KilledAndStarted:
      b.kill();
      ASSERT_TRUE(b.start()) << b.why();
      break;
    case Change::Stopped:
      ASSERT_TRUE(b.stop()) << b.why();
      break;
  }

  const auto sending = Clock::now();
  auto sent = a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "after"}}, 60s);
  const double took = secondsSince(sending);
  ASSERT_TRUE(sent) << a.why();
  const std::string id = (*sent)["message"].value("message_id", std::string());
  std::printf("figure send after B %s: %.2f s, the row as the send left it: %s\n", c.name, took,
              (*sent)["message"].dump().c_str());
  EXPECT_LT(took, std::chrono::duration<double>(kPromptSend).count())
      << "the row: " << a.outbound(b.fingerprint(), id).dump() << "\nA's log:\n"
      << a.log();

  auto back = Clock::now();
  if (c.change == Change::Stopped) {
    back = Clock::now();
    ASSERT_TRUE(b.start()) << b.why();
  }
  const bool held = waitFor([&] { return b.hasInbound(a.fingerprint(), "after"); }, kOnePass);
  const double heldAfter = secondsSince(back);
  std::printf("figure message held after B %s: %.2f s\n", c.name, heldAfter);
  EXPECT_TRUE(held) << heldAfter << " s; the row: " << a.outbound(b.fingerprint(), id).dump()
                    << "\nA's log:\n"
                    << a.log();
}

INSTANTIATE_TEST_SUITE_P(Contact, LifeSendWait,
                         ::testing::Values(Case{"restarted", Change::Restarted},
                                           Case{"killed and started", Change::KilledAndStarted},
                                           Case{"stopped", Change::Stopped}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           switch (info.param.change) {
                             case Change::Restarted:
                               return std::string("Restarted");
                             case Change::KilledAndStarted:
                               return std::string("KilledAndStarted");
                             case Change::Stopped:
                               return std::string("Stopped");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace life::send_wait
