/*
 * Runs Splice between real hosts: a middle host accepts one stream from each of two others and
 * joins them, and the tests then write into one outer end and read from the other. One test sends
 * data both ways and expects a clean finish. The other lets a data limit, a duration or a
 * cancelled context break the splice, and checks that reader, writer and callback all see a
 * failure.
 */
#include "p2p/host/splice.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

#include "norvex/base/cancel_scope.h"
#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"

namespace p2p::host {
namespace {

using fixtures::within;
// Given to reads, writes and waits, so that a stalled splice shows up as a failed check and not as
// a hang.
constexpr auto kWait = std::chrono::seconds(10);
constexpr std::string_view kJoin = "/test/join/1.0.0";

// Streams a handler was given, for the test to take.
class Inbox {
 public:
  void Put(Stream s) {
    {
      std::lock_guard lock(mu_);
      streams_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  // Waits for the handler, which runs on another thread. If nothing arrives within kWait the
  // result is an empty stream, which the check in Joined catches.
  Stream Take() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return !streams_.empty(); });
    if (streams_.empty()) return {};
    Stream s = std::move(streams_.front());
    streams_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Stream> streams_;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> out(n);
  // i * 13 alone repeats every 256 bytes; the shift adds one per KiB, so out[0] is 0 but out[1024]
  // is 1, and a block lost or moved by a KiB shows.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  return out;
}

// Everything up to the end, or the error that came first.
norvex::Result<std::vector<uint8_t>> readToEnd(Stream& s) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = s.Read(within(kWait), buf);
    // Bytes gathered before an error are dropped: a caller gets the whole input or none of it.
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// M joins a stream from X with one from Y.
struct Joined {
  Joined(SpliceOptions options, const norvex::Context& ctx) {
    m = fixtures::makeHost(1);
    x = fixtures::makeHost(2);
    y = fixtures::makeHost(3);
    EXPECT_TRUE(
        m->SetStreamHandler(std::string(kJoin), [this](Stream s) { inbox.Put(std::move(s)); }));
    EXPECT_TRUE(x->Connect(within(kWait), m->ID(), m->ListenAddrs()));
    EXPECT_TRUE(y->Connect(within(kWait), m->ID(), m->ListenAddrs()));
    auto fx = x->NewStream(within(kWait), m->ID(), kJoin);
    // Taken before y opens its stream, since both land in the same inbox: ma is thus x's and mb is
    // y's.
    auto ma = inbox.Take();
    auto fy = y->NewStream(within(kWait), m->ID(), kJoin);
    auto mb = inbox.Take();
    EXPECT_TRUE(fx && fy && ma && mb);
    if (fx) toX = std::move(*fx);
    if (fy) toY = std::move(*fy);
    // The callback keeps a pointer to this object, so a Joined must stay where it was built.
    auto r = m->Splice(ctx, std::move(ma), std::move(mb), options,
                       [this](norvex::Result<void> how) { ended.set_value(std::move(how)); });
    EXPECT_TRUE(r) << r.error().Text();
  }

  // Declared before the hosts and so destroyed after them, as m's handler puts streams into it.
  Inbox inbox;
  std::unique_ptr<Host> m, x, y;
  Stream toX, toY;  // x's and y's ends
  std::promise<norvex::Result<void>> ended;
};

TEST(Splice, CarriesBothWaysAndPassesEachEndOn) {
  Joined j({}, norvex::Context::Background());
  // 3 MiB is 48 times the default inFlight of 64 KiB, so the data can't pass in one piece. The
  // write runs on its own thread because it may wait until this one reads.
  const auto there = pattern(3u << 20);
  auto wrote = std::async(std::launch::async, [&] {
    auto w = j.toX.Write(within(kWait), there);
    return w ? j.toX.CloseWrite() : w;
  });
  auto got = readToEnd(j.toY);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == there);
  ASSERT_TRUE(wrote.get());
  // The other way still runs after the first ended.
  const auto back = pattern(1000);
  ASSERT_TRUE(j.toY.Write(within(kWait), back));
  ASSERT_TRUE(j.toY.CloseWrite());
  auto gotBack = readToEnd(j.toX);
  ASSERT_TRUE(gotBack) << gotBack.error().Text();
  EXPECT_TRUE(*gotBack == back);
  auto how = j.ended.get_future();
  ASSERT_EQ(how.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(how.get());
}

TEST(Splice, ALimitOrTheContextResetsBothStreams) {
  struct Case {
    const char* name;
    SpliceOptions options;
    bool cancel;
    norvex::Error want;
  };
  // The data limit of 204800 bytes lets three chunks of 65536 through (196608); the fourth would
  // make 262144 and passes it.
  const Case cases[] = {
      {"data limit", {.dataPerDirection = 200u << 10}, false, ErrSpliceDataLimit},
      {"duration", {.duration = std::chrono::milliseconds(200)}, false, ErrDeadline},
      {"context", {}, true, norvex::ErrCanceled},
  };
  for (const auto& c : cases) {
    norvex::CancelScope life(norvex::Context::Background());
    Joined j(c.options, life);
    if (c.cancel) life.Cancel();
    // x writes on until the splice gives way; y reads.
    auto wrote = std::async(std::launch::async, [&] {
      const auto chunk = pattern(64 << 10);
      // Bounded, so that a splice that never breaks ends in a successful result, which the check
      // on w rejects.
      for (int i = 0; i < 1000; ++i) {
        if (auto w = j.toX.Write(within(kWait), chunk); !w) return w;
      }
      return norvex::Result<void>{};
    });
    auto got = readToEnd(j.toY);
    ASSERT_FALSE(got) << c.name;
    // The outer ends see just a reset; the reason, c.want, reaches the callback alone.
    EXPECT_TRUE(norvex::IsError(got.error(), ErrStreamReset)) << c.name << got.error().Text();
    auto w = wrote.get();
    ASSERT_FALSE(w) << c.name;
    auto how = j.ended.get_future();
    ASSERT_EQ(how.wait_for(kWait), std::future_status::ready) << c.name;
    auto r = how.get();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(norvex::IsError(r.error(), c.want)) << c.name << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace p2p::host
