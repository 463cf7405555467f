#include "p2p/host/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

TEST(LoopTest, DialledAddressesAndTheirEndpoints) {
  const std::string peer = "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
  struct Case {
    std::string addr;
    std::string endpoint;  // address:port, or the error
  } cases[] = {
      {"/ip4/192.0.2.7/tcp/4001", "192.0.2.7:4001"},
      {"/ip4/127.0.0.1/tcp/256" + peer, "127.0.0.1:256"},
      {"/ip6/2001:db8::1/tcp/65535", "2001:db8::1:65535"},
      {"/ip6/::ffff:192.0.2.7/tcp/1", "::ffff:192.0.2.7:1"},
      {"/ip4/192.0.2.7/udp/4001", "unsupported address /ip4/192.0.2.7/udp/4001"},
      {"/ip4/192.0.2.7/tcp/1/ws" + peer, "unsupported address /ip4/192.0.2.7/tcp/1/ws"},
      {"/dns4/example.com/tcp/1", "unsupported address /dns4/example.com/tcp/1"},
      {"/ip4/192.0.2.7", "unsupported address /ip4/192.0.2.7"},
      {peer, "unsupported address "},
  };
  for (const auto& c : cases) {
    auto endpoint = toEndpoint(*Multiaddr::Parse(c.addr));
    const std::string got =
        endpoint ? endpoint->address().to_string() + ":" + std::to_string(endpoint->port())
                 : endpoint.error().Text();
    EXPECT_EQ(got, c.endpoint) << c.addr;
  }
  // Back to the address the host reports.
  auto endpoint = toEndpoint(*Multiaddr::Parse("/ip6/2001:db8::1/tcp/4001"));
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(fromEndpoint(*endpoint).String(), "/ip6/2001:db8::1/tcp/4001");
}

TEST(LoopTest, HandshakesAreCountedByAddressAndIPv6ByItsSlash64) {
  struct Case {
    const char* remote;
    const char* source;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handshakeSource(asio::ip::make_address(c.remote)).to_string(), c.source) << c.remote;
  }
}

// Once the loop thread is joined, the system may give its id to the next thread it starts (glibc
// hands that thread the joined one's stack, which holds the id): a Call from there comes after
// Close like any other and fails, in a debug build too.
TEST(LoopTest, ACallFromANewThreadWithTheEndedLoopThreadsIdFailsAsClosed) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, 3);
  auto identity = crypto::PrivateKey::FromSeed(seed);
  ASSERT_TRUE(identity);
  auto made = Loop::Create(
      Options{.identity = *identity, .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}},
      PeerIDFromKey(identity->Public()), {});
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Loop> loop = *made;
  loop->Run();
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(loop->Post([&] { ran.set_value(std::this_thread::get_id()); }));
  const std::thread::id loopThread = ran.get_future().get();
  loop->Close();

  // Threads alive at once take distinct stacks, so one of them gets the loop thread's.
  constexpr size_t kThreads = 16;
  std::latch allStarted(kThreads);
  std::atomic<bool> reused{false};
  std::optional<norvex::Result<void>> called;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      allStarted.arrive_and_wait();
      if (std::this_thread::get_id() != loopThread) return;
      reused = true;
      called = loop->Call<void>(norvex::Context::Background(),
                                [](std::shared_ptr<Op<void>> op) { op->Settle({}); });
    });
  }
  for (auto& t : threads) t.join();
  if (!reused) GTEST_SKIP() << "no new thread was given the loop thread's id";
  ASSERT_TRUE(called.has_value());
  ASSERT_FALSE(*called);
  EXPECT_TRUE(norvex::IsError(called->error(), ErrHostClosed)) << called->error().Text();
}

#ifndef NDEBUG
TEST(LoopDeathTest, LoopOnlyCallsOffTheLoopThreadStopADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, 1);
  auto identity = crypto::PrivateKey::FromSeed(seed);
  ASSERT_TRUE(identity);
  auto loop = Loop::Create(
      Options{.identity = *identity, .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}},
      PeerIDFromKey(identity->Public()), {});
  ASSERT_TRUE(loop) << loop.error().Text();
  // Before Run the host is set up from its creator's thread.
  (*loop)->setHandler("/test/1.0.0", std::make_shared<StreamHandler>([](Stream) {}));
  (*loop)->Run();
  // Through the loop, as Host and Stream call it, the same call is fine.
  ASSERT_TRUE((*loop)->Call<void>(norvex::Context::Background(), [raw = loop->get()](auto op) {
    raw->removeHandler("/test/1.0.0");
    op->Settle({});
  }));
  EXPECT_DEATH((*loop)->removeHandler("/test/1.0.0"), "off the loop thread");
  EXPECT_DEATH((*loop)->streamRelease(1), "off the loop thread");
  (*loop)->Close();
  // Once the loop thread has ended, no thread is the loop's.
  EXPECT_DEATH((*loop)->streamRelease(1), "off the loop thread");
}

TEST(LoopDeathTest, ACallThatWouldBlockTheLoopOrTheInterfaceThreadStopsADebugBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, 2);
  auto identity = crypto::PrivateKey::FromSeed(seed);
  ASSERT_TRUE(identity);
  auto made = Loop::Create(
      Options{.identity = *identity, .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}},
      PeerIDFromKey(identity->Public()), {});
  ASSERT_TRUE(made) << made.error().Text();
  std::shared_ptr<Loop> loop = *made;
  loop->Run();
  const auto settleAtOnce = [](std::shared_ptr<Op<void>> op) { op->Settle({}); };
  // From a thread marked as never waiting: the interface thread of the shell.
  EXPECT_DEATH(
      {
        norvex::MarkNoWaitThread();
        (void)loop->Call<void>(norvex::Context::Background(), settleAtOnce);
      },
      "thread that must never wait");
  // From the loop's own thread, which would wait for itself.
  EXPECT_DEATH(
      {
        std::promise<void> ran;
        loop->Post([&] {
          (void)loop->Call<void>(norvex::Context::Background(), settleAtOnce);
          ran.set_value();
        });
        ran.get_future().wait();
      },
      "from the loop thread");
  // Any other thread waits as before.
  EXPECT_TRUE(loop->Call<void>(norvex::Context::Background(), settleAtOnce));
  loop->Close();
}
#endif

}  // namespace
}  // namespace p2p::host
