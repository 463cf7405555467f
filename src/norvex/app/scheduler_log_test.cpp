// What the scheduler writes to the profile's log when most of its gates are closed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/connectivity/mailbox/service.h"
#include "p2p/host/host.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The messages of the log's records, in order.
std::vector<std::string> logMessages(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto record = ParseJSON(line);
    EXPECT_TRUE(record) << line;
    if (record) out.push_back(record->value("msg", std::string()));
  }
  return out;
}

// Waits until the log holds n records with message msg.
bool waitForRecords(const std::string& path, const std::string& msg, size_t n) {
  for (int i = 0; i < 2000; i++) {
    size_t seen = 0;
    for (const auto& m : logMessages(path)) seen += m == msg ? 1 : 0;
    if (seen >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// DHT discovery runs alone on loopback: no connectivity service, no shared folders, no
// automatic refresh resend. Only the jobs without a network gate and the republish may write;
// the republish, last of the start-up run and of a tick it shares with a pass, tells the test
// when a run is over, since alone the node can publish to nobody and says so.
TEST(SchedulerLog, ClosedGatesWriteNothing) {
  char tmpl[] = "/tmp/norvex-schedlog-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
  ASSERT_TRUE(testing::ConfigureOffline(env, [](config::Config& c) {
    c.Files.SharedRoots.clear();
    c.Channels.AutoResendRefreshDm = false;
  }));
  ManualClock clock(Time::FromUnix(1'767'225'600));
  Options options;
  options.env = env;
  options.clock = &clock;
  options.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
  options.scheduler.passPeriod = 10s;
  options.scheduler.republishPeriod = 10s;
  options.scheduler.receiptsPeriod = 1h;
  options.scheduler.sharedLibraryPeriod = 10s;
  auto opened = BootstrapCore(kCtx, std::move(options));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened->app;
  const std::string log = app.Config()->Paths.LogPath;
  const std::string signal = "republish DHT self advertisement";

  ASSERT_TRUE(app.StartDHT(kCtx));
  ASSERT_TRUE(waitForRecords(log, signal, 1)) << "the start-up run did not end";
  clock.WaitForTimers(4);
  clock.Advance(10s);  // a pass, the shared-library upkeep and a republish, all due at once
  ASSERT_TRUE(waitForRecords(log, signal, 2)) << "the timed run did not end";
  ASSERT_TRUE(app.Close());

  const std::set<std::string> allowed = {signal, "republish DHT mailbox routes"};
  for (const auto& msg : logMessages(log)) {
    EXPECT_TRUE(allowed.contains(msg)) << "a closed gate wrote \"" << msg << "\"";
  }
  fs::remove_all(dir);
}

// A message the contact left in this profile's own mailbox while it was away; the contact's own
// direct attempts are used up, so that only the mailbox copy brings it.
void leaveMessageInMailbox(testing::Profile& self, testing::Profile& peer) {
  auto contact = peer.contacts().Lookup(kCtx, self.fingerprint());
  ASSERT_TRUE(contact) << contact.error().Text();
  auto sent = peer.messages().SendDirect(kCtx, peer.app->Identity(), *contact, "while away");
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(peer.app->Store().Exec(
      kCtx, "UPDATE message_delivery SET attempt_count = 1000 WHERE message_id = ?",
      sent->MessageID));
  auto stored = self.app->MailboxService().StoreIncoming(kCtx, "peer", sent->Envelope);
  ASSERT_TRUE(stored) << stored.error().Text();
}

// A job that did something says so: each row gives the profile what one job acts on before the
// scheduler starts, and that job's record must reach the log within a few passes. The peer is a
// contact that builds what the row needs, away until the row brings it back.
struct JobRecordCase {
  std::string record;
  std::function<void(config::Config&)> edit{};
  std::function<void(testing::Profile& self, testing::Profile& peer)> arrange{};
  // The peer joins the network once this record is in the profile's log.
  std::string peerBackAfter{};
};

TEST(SchedulerLog, EachJobThatDidSomethingLogsItsRecord) {
  char tmpl[] = "/tmp/norvex-schedjobs-XXXXXX";
  const fs::path shared = ::mkdtemp(tmpl);
  std::ofstream(shared / "song.txt") << "la la";
  const JobRecordCase cases[] = {
      // The first pass sets the policy from no outcomes at all, which is a change of its reason.
      {.record = "updated DHT STUN hint policy"},
      {.record = "refreshed shared library index",
       .edit = [&](config::Config& c) { c.Files.SharedRoots = {shared.string()}; }},
      // A lease row whose lease is gone is pruned by the reconciliation.
      {.record = "reconciled mailbox lease authorizations",
       .arrange =
           [](testing::Profile& self, testing::Profile& peer) {
             ASSERT_TRUE(self.app->Store().Exec(
                 kCtx,
                 "INSERT INTO mailbox_authorizations (owner_fingerprint, authorization_id, "
                 "source_kind, created_at) VALUES (?, 'a', 'lease', '2026-01-01T00:00:00Z')",
                 peer.fingerprint()));
           }},
      {.record = "processed mailbox inbox", .arrange = leaveMessageInMailbox},
      // The import's receipt, which could not reach the sender, waits in the queue; the receipt
      // job finds the sender once it is back.
      {.record = "retried queued delivery receipts",
       .arrange = leaveMessageInMailbox,
       .peerBackAfter = "processed mailbox inbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    testing::Profile self("self", [&](config::Config& cfg) {
      testing::OfflineNetwork(cfg);
      cfg.Files.SharedRoots.clear();
      if (c.edit) c.edit(cfg);
    });
    testing::Profile peer("peer", testing::OfflineNetwork);
    ASSERT_TRUE(self.open(testing::loopbackOptions())) << self.openError;
    ASSERT_TRUE(peer.open()) << peer.openError;
    ASSERT_TRUE(testing::Introduce(self, peer));
    if (c.arrange) c.arrange(self, peer);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(self.app->StartDHT(kCtx));
    (void)self.app->StartConnectivity();
    // Read as text: a record being written may be there only in part.
    const auto logged = [&](const std::string& record) {
      const std::string field = "\"msg\":\"" + record + "\"";
      return testing::eventually([&] { return self.log().find(field) != std::string::npos; }, 30s);
    };
    if (!c.peerBackAfter.empty()) {
      ASSERT_TRUE(logged(c.peerBackAfter)) << self.log();
      ASSERT_TRUE(peer.close());
      ASSERT_TRUE(peer.open(testing::loopbackOptions(), true)) << peer.openError;
      const p2p::host::Host& h = peer.app->DHT()->Host();
      ASSERT_TRUE(self.app->AddDHTBootstrapPeer(
          kCtx, h.ListenAddrs().front().String() + "/p2p/" + h.ID().String()));
      ASSERT_TRUE(peer.publishSelf());
    }
    EXPECT_TRUE(logged(c.record)) << self.log();
    EXPECT_TRUE(self.close());
    EXPECT_TRUE(peer.close());
  }
  fs::remove_all(shared);
}

}  // namespace
}  // namespace norvex::app
