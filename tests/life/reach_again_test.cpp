// What waited for a contact goes out at the next pass once the contact is back: a contact
// request made while the inviter was away, a file offer made while its recipient was away, and
// a download cut off when its sender went away. Each is measured from the later start; the
// scheduler's pass comes every 10 seconds, so one pass after a start is 15 s at most with the
// start's own work.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "random_file.h"
#include "segment.h"

// Its own namespace: the suite is one unity build with the other reach tests.
namespace life::reach_again {
namespace {

using life::digestOf;
using life::writeRandomFile;

using Clock = std::chrono::steady_clock;

constexpr auto kOnePass = 15s;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string requestStateAt(Program& p, const std::string& peer) {
  Json list = p.call({{"cmd", "requests"}});
  for (const auto& r : list.value("requests", Json::array())) {
    if (r.value("peer", std::string()) == peer) return r.value("state", std::string());
  }
  return {};
}

Json transferAt(Program& p, const std::string& id) {
  Json got = p.call({{"cmd", "transfer"}, {"transfer", id}});
  return got.value("ok", false) ? got["transfer"] : Json::object();
}

// The bytes of the partial downloads in a profile's downloads folder.
uintmax_t partialBytes(const Program& p) {
  std::error_code ec;
  uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(p.dir() / "downloads", ec)) {
    if (entry.path().extension() == ".part") total += entry.file_size(ec);
  }
  return total;
}

// Limits what the program's namespace sends (tc's token bucket on eth0), or lifts the limit.
bool limitSending(const Program& p, const char* rate) {
  const std::string base = "ip netns exec " + p.ns() + " tc qdisc ";
  const std::string cmd = rate == nullptr ? base + "del dev eth0 root"
                                          : base + "replace dev eth0 root tbf rate " + rate +
                                                " burst 64kb latency 200ms";
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// B imports A's invite while A is stopped and asks; A starts: A holds the request within one
// pass of its start.
TEST(LifeReachAgain, ARequestMadeWhileTheInviterWasAway) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  ASSERT_TRUE(a.start()) << a.why();
  auto invite = a.must({{"cmd", "invite"}});
  ASSERT_TRUE(invite) << a.why();
  ASSERT_TRUE(a.stop());
  ASSERT_TRUE(b.start()) << b.why();
  ASSERT_TRUE(b.must({{"cmd", "accept_invite"}, {"text", (*invite)["invite"]}}, 90s)) << b.why();
  auto asked = b.must({{"cmd", "request"}, {"to", a.fingerprint()}, {"note", "while away"}}, 90s);
  ASSERT_TRUE(asked) << b.why();
  EXPECT_EQ((*asked).value("state", std::string()), "pending");

  const auto starting = Clock::now();
  ASSERT_TRUE(a.start()) << a.why();
  const double ready = secondsSince(starting);
  const bool held =
      waitFor([&] { return requestStateAt(a, b.fingerprint()) == "pending"; }, kOnePass);
  const double took = secondsSince(starting);
  std::printf("figure request held after the inviter's start: %.2f s (ready after %.2f s)\n", took,
              ready);
  EXPECT_TRUE(held) << took << " s; B's log:\n" << b.log();
}

// A offers a file to B while B is stopped; B starts: the offer reaches B directly within one
// pass of its start, and A marks it delivered. No mailbox delegate is on the segment: the
// direct road is the only one.
TEST(LifeReachAgain, AFileOfferedWhileTheRecipientWasAway) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  for (Program* p : {&a, &b}) ASSERT_TRUE(p->start()) << p->why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  ASSERT_TRUE(b.stop());

  const fs::path source = a.dir() / "offered.bin";
  const std::string want = writeRandomFile(source, 1 << 20);
  auto offered = a.must({{"cmd", "offer_file"}, {"to", b.fingerprint()}, {"path", source}}, 90s);
  ASSERT_TRUE(offered) << a.why();
  const std::string id = (*offered)["transfer"].value("transfer_id", std::string());
  EXPECT_EQ((*offered)["transfer"].value("status", std::string()), "transport_failed");

  const auto starting = Clock::now();
  ASSERT_TRUE(b.start()) << b.why();
  const double ready = secondsSince(starting);
  const bool shown =
      waitFor([&] { return transferAt(b, id).value("status", std::string()) == "received_offer"; },
              kOnePass);
  const double took = secondsSince(starting);
  std::printf("figure offer shown after the recipient's start: %.2f s (ready after %.2f s)\n", took,
              ready);
  ASSERT_TRUE(shown) << took << " s; A's transfer: " << transferAt(a, id).dump();
  EXPECT_EQ(transferAt(b, id).value("sha256", std::string()), want);
  EXPECT_TRUE(waitFor(
      [&] { return transferAt(a, id).value("status", std::string()) == "transport_delivered"; },
      10s))
      << transferAt(a, id).dump();
  EXPECT_NE(a.log().find(R"("msg":"retried file offers")"), std::string::npos);
}

// B downloads a file from A; A stops half-way; A starts again: B's retry goes on from where
// the download stopped within one pass of A's start and finishes it, with the sender's digest.
TEST(LifeReachAgain, ADownloadCutOffByTheSendersStop) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  for (Program* p : {&a, &b}) ASSERT_TRUE(p->start()) << p->why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;

  // Large enough that what is in flight when A stops (buffers and windows, some 20 MiB) leaves
  // most of it for the resumed download.
  const int64_t size = int64_t{64} << 20;
  const fs::path source = a.dir() / "cut.bin";
  const std::string want = writeRandomFile(source, size);
  auto offered = a.must({{"cmd", "offer_file"}, {"to", b.fingerprint()}, {"path", source}}, 90s);
  ASSERT_TRUE(offered) << a.why();
  const std::string id = (*offered)["transfer"].value("transfer_id", std::string());
  ASSERT_TRUE(waitFor(
      [&] { return transferAt(b, id).value("status", std::string()) == "received_offer"; }, 30s));

  // A sends slowly, so that its stop falls in the middle of the download whatever the machine.
  ASSERT_TRUE(limitSending(a, "40mbit"));
  Json accepted;
  std::thread accepting([&] {
    accepted = b.call({{"cmd", "accept_file"}, {"transfer", id}}, 300s);
  });
  const bool begun = waitFor([&] { return partialBytes(b) > (4u << 20); }, 60s);
  ASSERT_TRUE(a.stop());
  accepting.join();
  ASSERT_TRUE(begun) << "no partial file at B";
  ASSERT_FALSE(accepted.value("ok", false)) << "the download finished before the stop";
  const Json cut = transferAt(b, id);
  const int64_t held = cut.value("bytes", int64_t{0});
  std::printf("the download stopped at %lld of %lld bytes: %s\n", static_cast<long long>(held),
              static_cast<long long>(size), accepted.value("error", std::string()).c_str());
  EXPECT_LT(held, size);
  const int64_t attempts = cut.value("attempts", int64_t{0});

  ASSERT_TRUE(limitSending(a, nullptr));
  const auto starting = Clock::now();
  ASSERT_TRUE(a.start()) << a.why();
  const double ready = secondsSince(starting);
  Json seen;
  // Resumed: bytes beyond those the cut download held have come in. Attempts while A was away
  // fail at once and bring none.
  const bool resumed = waitFor(
      [&] {
        seen = transferAt(b, id);
        return seen.value("status", std::string()) == "downloaded" ||
               seen.value("bytes", int64_t{0}) > held;
      },
      kOnePass);
  const double resumedAfter = secondsSince(starting);
  EXPECT_TRUE(resumed) << resumedAfter << " s; " << seen.dump();
  EXPECT_GT(seen.value("attempts", int64_t{0}), attempts);
  const bool done = waitFor(
      [&] {
        seen = transferAt(b, id);
        return seen.value("status", std::string()) == "downloaded";
      },
      120s);
  const double doneAfter = secondsSince(starting);
  std::printf(
      "figure download resumed after the sender's start: %.2f s, finished after %.2f s "
      "(ready after %.2f s)\n",
      resumedAfter, doneAfter, ready);
  ASSERT_TRUE(done) << seen.dump() << "\nB's log:\n" << b.log();
  EXPECT_EQ(seen.value("bytes", int64_t{0}), size);
  EXPECT_EQ(seen.value("sha256", std::string()), want);
  EXPECT_EQ(digestOf(seen.value("local_path", std::string())), want);
}

}  // namespace
}  // namespace life::reach_again
