#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/host/host.h"
#include "p2p/host/host_test_util.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::echoOnce;
using fixtures::kEcho;
using fixtures::makeHost;
using fixtures::serveEcho;
using fixtures::within;
using norvex::Context;

constexpr size_t kWindow = 256 * 1024;  // a stream's initial receive window
constexpr std::string_view kStash = "/test/stash/1.0.0";

// The same hosts over TCP with Yamux, or over QUIC.
class HostMemoryBudget : public testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<Host> host(uint8_t n, std::function<void(Options&)> tune = nullptr) {
    return makeHost(n, [&](Options& o) {
      if (GetParam()) {
        o.enableQUIC = true;
        o.listenAddrs = {fixtures::ma("/ip4/127.0.0.1/udp/0/quic-v1")};
      }
      if (tune) tune(o);
    });
  }
};

// Hostile peers open streams to a protocol whose handler keeps them and never reads, and fill
// every window. The host's buffered bytes stay within its budget (a twelfth of what they send),
// the well-behaved peer pings and echoes all along, and once the abuse ends the count is back
// at its idle figure.
TEST_P(HostMemoryBudget, UnreadStreamsStayWithinTheBudgetWhileOthersAreServed) {
  constexpr size_t kBudget = 16 * kWindow;
  auto victim = host(1, [](Options& o) {
    o.maxBufferedBytes = kBudget;
    o.maxStreamBuffer = 4 * kWindow;
  });
  ASSERT_TRUE(victim);
  serveEcho(*victim);
  std::mutex mu;
  std::vector<Stream> stash;
  ASSERT_TRUE(victim->SetStreamHandler(std::string(kStash), [&](Stream s) {
    std::lock_guard lock(mu);
    stash.push_back(std::move(s));
  }));

  auto good = host(2);
  ASSERT_TRUE(good->Connect(Context::Background(), victim->ID(), victim->Addrs()));
  ASSERT_TRUE(good->Ping(Context::Background(), victim->ID()));
  ASSERT_TRUE(echoOnce(*good, victim->ID(), within(5s)));
  const size_t idle = victim->BufferedBytes();

  constexpr int kAttackers = 3;
  constexpr int kStreamsEach = 16;
  std::vector<std::unique_ptr<Host>> attackers;
  std::vector<Stream> streams;
  const std::vector<uint8_t> fill(kWindow, 0x41);
  size_t most = 0;
  for (int i = 0; i < kAttackers; ++i) {
    auto bad = host(static_cast<uint8_t>(10 + i));
    ASSERT_TRUE(bad->Connect(Context::Background(), victim->ID(), victim->Addrs()));
    for (int j = 0; j < kStreamsEach; ++j) {
      auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), 5s);
      auto s = bad->NewStream(ctx, victim->ID(), kStash);
      if (s) {
        (void)s->Write(ctx, fill);  // fails once the victim resets the stream
        streams.push_back(std::move(*s));
      }
      cancel();
      most = std::max(most, victim->BufferedBytes());
      if (j % 4 == 3) {
        auto p = good->Ping(Context::Background(), victim->ID());
        EXPECT_TRUE(p) << p.error().Text();
        auto e = echoOnce(*good, victim->ID(), within(5s));
        EXPECT_TRUE(e) << e.error().Text();
      }
    }
    attackers.push_back(std::move(bad));
  }
  EXPECT_LE(most, kBudget);
  EXPECT_GT(streams.size(), kBudget / kWindow) << "the abuse did not reach the budget";

  // The stashed streams that kept their data, and those reset to make room.
  size_t kept = 0, reset = 0;
  {
    std::lock_guard lock(mu);
    for (auto& s : stash) {
      uint8_t one[1];
      auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), 1s);
      auto n = s.Read(ctx, one);
      cancel();
      if (n && *n == 1) {
        ++kept;
      } else if (!n && norvex::IsError(n.error(), ErrStreamReset)) {
        ++reset;
      }
    }
  }
  EXPECT_GT(reset, 0u);
  EXPECT_LE(kept * kWindow, kBudget);

  streams.clear();
  attackers.clear();
  {
    std::lock_guard lock(mu);
    stash.clear();
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (victim->BufferedBytes() > idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(victim->BufferedBytes(), idle);
  EXPECT_TRUE(good->Ping(Context::Background(), victim->ID()));
  EXPECT_TRUE(echoOnce(*good, victim->ID(), within(5s)));
}

INSTANTIATE_TEST_SUITE_P(Transports, HostMemoryBudget, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "QUIC" : "TCP";
                         });

TEST(HostMemoryBudgetOptions, ABudgetBelowOneStreamsWindowIsRefused) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, 1);
  Options o{.identity = *crypto::PrivateKey::FromSeed(seed),
            .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}};
  o.maxBufferedBytes = o.maxStreamBuffer - 1;
  auto h = Host::Create(std::move(o));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(),
            "create libp2p host: maxBufferedBytes (16777215) is below maxStreamBuffer (16777216)");
}

}  // namespace
}  // namespace p2p::host
