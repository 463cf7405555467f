#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// A profile with one undelivered direct message to a contact nobody can reach.
struct Outbox {
  fs::path dir;
  std::unique_ptr<Bootstrap> app;
  std::string messageID;

  explicit Outbox(bool dht) {
    char tmpl[] = "/tmp/norvex-outbox-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    EXPECT_TRUE(
        testing::ConfigureOffline(env, [dht](config::Config& c) { c.Discovery.DhtEnabled = dht; }));
    Options o;
    o.env = env;
    o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    auto opened = BootstrapCore(kCtx, std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    app = std::move(opened->app);
    const auto peer = invites::testing::MakeIdentity("bob", 2);
    records::Contact bob;
    bob.Fingerprint = peer.Fingerprint;
    bob.IdentityPublicKey = peer.IdentityPublicKey;
    bob.DevicePublicKey = peer.Device.PublicKey;
    auto sent = messages().SendDirect(kCtx, app->Identity(), bob, "hello");
    EXPECT_TRUE(sent) << sent.error().Text();
    if (sent) messageID = sent->MessageID;
  }
  ~Outbox() {
    (void)app->Close();
    fs::remove_all(dir);
  }
  messages::Service messages() const { return messages::Service(app->Store(), SecretBytes(32, 9)); }
  std::string state() const {
    auto items = app->MailboxService().ListQueue(kCtx, 0);
    EXPECT_TRUE(items);
    return items && items->size() == 1 ? items->at(0).State : "<" + std::to_string(items->size());
  }
};

TEST(MailboxQueueSync, QueuesTheUndeliveredAndDropsTheDelivered) {
  Outbox o(/*dht=*/false);
  auto first = o.app->SyncMailboxQueue(kCtx, 0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Tracked, 1);
  EXPECT_EQ(first->Pruned, 0);
  EXPECT_EQ(first->Resolved, 0) << "no DHT discovery, no route";
  EXPECT_EQ(o.state(), "queued");
  auto again = o.app->SyncMailboxQueue(kCtx, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tracked, 0);

  ASSERT_TRUE(o.messages().MarkDelivered(kCtx, o.messageID, Time::Now()));
  auto pruned = o.app->SyncMailboxQueue(kCtx, 0);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->Pruned, 1);
  auto items = o.app->MailboxService().ListQueue(kCtx, 0);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// The start-up run of the scheduler queues the message and, the node being alone, finds no
// mailbox for it: the item waits for discovery, and the run says what it queued.
TEST(MailboxQueueSync, TheSchedulersRunQueuesAndLooksTheRouteUp) {
  Outbox o(/*dht=*/true);
  ASSERT_TRUE(o.app->StartDHT(kCtx));
  const std::string log = o.app->Config()->Paths.LogPath;
  bool logged = false;
  for (int i = 0; i < 2000 && !logged; i++) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto record = ParseJSON(line);
      if (record && (*record)["msg"] == "synced mailbox queue") {
        EXPECT_EQ((*record)["tracked"], 1);
        EXPECT_EQ((*record)["pruned"], 0);
        logged = true;
      }
    }
    if (!logged) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(o.state(), "waiting_discovery");
}

}  // namespace
}  // namespace norvex::app
