#include "p2p/host/loop.h"

#include <gtest/gtest.h>

namespace p2p::host {
namespace {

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
}
#endif

}  // namespace
}  // namespace p2p::host
