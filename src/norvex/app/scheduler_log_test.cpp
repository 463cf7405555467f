// What the scheduler writes to the profile's log when most of its gates are closed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"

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

}  // namespace
}  // namespace norvex::app
