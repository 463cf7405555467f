/*
 * Runs the two DHT operations of the network views against a real application on loopback, first
 * without discovery and then with it. A local STUN responder counts requests, so the gathering is
 * checked by its traffic as well as by the address it leaves in the DHT state. Publishing is
 * checked through its failure, since this node has no peers.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/test_util.h"
#include "norvex/discovery/dht/service.h"
#include "platform/stun/responder_test_util.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
TEST(DHTOperations, NeedRunningDiscoveryAndReportOnlyTheOutcome) {
  auto stunServer = platform::stun::testing::Responder::Start("127.0.0.1");
  ASSERT_TRUE(stunServer);
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable
  // array.
  char tmpl[] = "/tmp/norvex-dhtops-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
  ASSERT_TRUE(testing::ConfigureOffline(
      env, [&](config::Config& c) { c.Network.StunServers = {stunServer->UDPAddress()}; }));
  Options options;
  options.env = env;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  options.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
  auto opened = BootstrapCore(kCtx, std::move(options));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened->app;

  // Both operations must fail the same way before StartDHT.
  for (auto op : {&Bootstrap::GatherSTUNToDHT, &Bootstrap::PublishSelfToDHT}) {
    auto without = (app.*op)(kCtx);
    ASSERT_FALSE(without);
    EXPECT_TRUE(IsError(without.error(), dht::ErrServiceNotRunning));
    EXPECT_EQ(without.error().Text(), "dht service not running");
  }

  ASSERT_TRUE(app.StartDHT(kCtx));
  const int asked = stunServer->Requests();  // the start gathers once itself
  ASSERT_TRUE(app.GatherSTUNToDHT(kCtx));
  EXPECT_EQ(stunServer->Requests(), asked + 1);
  EXPECT_EQ(app.DHT()->State().STUNObservedIPs, std::vector<std::string>{"127.0.0.1"});
  // Alone, the node has nobody to put its record to; the publish's own error comes back.
  auto published = app.PublishSelfToDHT(kCtx);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Text(),
            "publish peer advertisement: failed to find any peer in the table");
  EXPECT_TRUE(app.Close());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvex::app
