#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"

namespace norvex::app {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// DHT discovery that is present and does nothing; the scheduler's gates only ask whether it is.
using PresentDHT = testing::StubDHT;

// The jobs' calls as they happen, and a way to hold one job until the test lets it go.
struct Recorder {
  struct Call {
    std::string job;
    bool hadDeadline = false;
    bool cancelled = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::string holdAt;  // the job to hold, on its occurrence number holdOccurrence
  int holdOccurrence = 0;
  bool holding = false;
  bool released = false;
  Context held = Context::Background();

  void record(std::string_view job, const Context& ctx) {
    std::unique_lock lock(mu);
    calls.push_back({std::string(job), ctx.Deadline().has_value(), ctx.Done()});
    cv.notify_all();
    if (job == holdAt && count(job) == holdOccurrence) {
      holding = true;
      held = ctx;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
  }
  int count(std::string_view job) const {
    int n = 0;
    for (const auto& c : calls) n += c.job == job ? 1 : 0;
    return n;
  }
  void waitFor(std::string_view job, int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return count(job) >= n; });
  }
  void waitHolding() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.job);
    return out;
  }
};

struct Fixture {
  fs::path dir;
  ManualClock clock;
  Recorder rec;
  // The pass triggers the scheduler handed out, one a start.
  std::mutex triggerMu;
  std::vector<std::function<void()>> triggers;
  std::unique_ptr<Bootstrap> app;

  // With network, DHT discovery starts for real on loopback, offline.
  explicit Fixture(bool network = false) {
    char tmpl[] = "/tmp/norvex-sched-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Options o;
    o.env = {.DataDir = dir.string(), .Home = dir.string()};
    if (network) {
      EXPECT_TRUE(testing::ConfigureOffline(o.env));
      o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    }
    o.clock = &clock;
    o.scheduler.passPeriod = 10s;
    o.scheduler.receiptsPeriod = 1h;
    o.scheduler.republishPeriod = 2h;
    o.scheduler.sharedLibraryPeriod = 3h;
    o.scheduler.jobOverride = [this](std::string_view job, const Context& ctx) {
      rec.record(job, ctx);
    };
    o.scheduler.passTrigger = [this](std::function<void()> runPass) {
      std::lock_guard lock(triggerMu);
      triggers.push_back(std::move(runPass));
    };
    auto opened = BootstrapCore(kCtx, std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    app = std::move(opened->app);
  }
  std::function<void()> trigger(size_t start) {
    std::lock_guard lock(triggerMu);
    return start < triggers.size() ? triggers[start] : std::function<void()>{};
  }
  ~Fixture() {
    rec.release();
    if (app) (void)app->Close();
    app.reset();
    fs::remove_all(dir);
  }
};

// The pass's jobs, in order, that run with no network service.
const std::vector<std::string> kOfflinePass = {
    "reconcileMailboxLeaseAuthorizations", "autoApplyPendingMailboxLeaseRevokes",
    "autoApplyPendingChannelRefreshes", "reconcileTrackedSharedSourceTransfers",
    "syncMailboxQueue"};

TEST(Scheduler, StartUpRunsOnceInOrderThenEachPassOnItsTick) {
  Fixture f;
  BootstrapTesting::editConfig(*f.app, [](config::Config& c) { c.Files.SharedRoots = {"/srv"}; });
  BootstrapTesting::setDHT(*f.app, std::make_shared<PresentDHT>());
  BootstrapTesting::start(*f.app);
  BootstrapTesting::start(*f.app);  // a second start starts nothing
  f.rec.waitFor("republishDHT", 1);
  std::vector<std::string> startup = {"maintainSharedLibrary"};
  startup.insert(startup.end(), kOfflinePass.begin(), kOfflinePass.end());
  startup.push_back("republishDHT");
  EXPECT_EQ(f.rec.names(), startup);

  f.clock.WaitForTimers(4);
  f.clock.Advance(9s);
  f.clock.Advance(1s);
  f.rec.waitFor("syncMailboxQueue", 2);
  BootstrapTesting::stop(*f.app);
  auto names = f.rec.names();
  std::vector<std::string> expected = startup;
  expected.insert(expected.end(), kOfflinePass.begin(), kOfflinePass.end());
  EXPECT_EQ(names, expected) << "jobs gated on connectivity were not called";
  BootstrapTesting::stop(*f.app);  // stopping a stopped scheduler returns at once
}

TEST(Scheduler, AJobBlockingThreePeriodsSeesOnePendingTick) {
  Fixture f;
  f.rec.holdAt = "syncMailboxQueue";
  f.rec.holdOccurrence = 2;  // in the first timed pass
  BootstrapTesting::start(*f.app);
  f.rec.waitFor("syncMailboxQueue", 1);
  f.clock.WaitForTimers(4);
  f.clock.Advance(10s);
  f.rec.waitHolding();
  f.clock.Advance(10s);
  f.clock.Advance(10s);
  f.clock.Advance(10s);
  f.rec.release();
  f.rec.waitFor("syncMailboxQueue", 3);
  BootstrapTesting::stop(*f.app);
  EXPECT_EQ(f.rec.count("syncMailboxQueue"), 3) << "start-up, the held pass, one pending tick";
}

TEST(Scheduler, StopMidPassWindsThePassDownWithCancelledContextsAndThenNothingRuns) {
  Fixture f;
  BootstrapTesting::editConfig(*f.app, [](config::Config& c) { c.Files.SharedRoots = {"/srv"}; });
  BootstrapTesting::setDHT(*f.app, std::make_shared<PresentDHT>());
  f.rec.holdAt = "maintainSharedLibrary";  // the start-up run's second job, of three
  f.rec.holdOccurrence = 1;
  BootstrapTesting::start(*f.app);
  f.rec.waitHolding();
  std::promise<void> cancelled;
  Context held;
  {
    std::lock_guard lock(f.rec.mu);
    held = f.rec.held;
  }
  auto registration = held.OnDone([&](const Error&) { cancelled.set_value(); });
  std::thread stopper([&] { BootstrapTesting::stop(*f.app); });
  // The stop cannot end while the pass is held; it is let go once the stop has cancelled it.
  cancelled.get_future().wait();
  f.rec.release();
  stopper.join();
  const size_t after = f.rec.names().size();
  {
    std::lock_guard lock(f.rec.mu);
    // The jobs after the held one ran with their context already ended.
    bool seenHeld = false;
    for (const auto& c : f.rec.calls) {
      if (seenHeld) {
        EXPECT_TRUE(c.cancelled) << c.job;
      }
      if (c.job == f.rec.holdAt) seenHeld = true;
    }
  }
  std::vector<std::string> startup = {"maintainSharedLibrary"};
  startup.insert(startup.end(), kOfflinePass.begin(), kOfflinePass.end());
  startup.push_back("republishDHT");
  EXPECT_EQ(f.rec.names(), startup);
  f.clock.Advance(3h);
  EXPECT_EQ(f.rec.names().size(), after) << "nothing runs after the stop";
}

TEST(Scheduler, AnAskedPassRunsWithoutATickAndACallKeptPastItsTaskAsksNothing) {
  Fixture f;
  BootstrapTesting::start(*f.app);
  f.rec.waitFor("syncMailboxQueue", 1);
  const std::function<void()> first = f.trigger(0);
  ASSERT_TRUE(first);
  first();
  // The clock stands still: no tick has come, and the asked pass runs all the same.
  f.rec.waitFor("syncMailboxQueue", 2);
  std::vector<std::string> twice = kOfflinePass;
  twice.insert(twice.end(), kOfflinePass.begin(), kOfflinePass.end());
  EXPECT_EQ(f.rec.names(), twice);
  BootstrapTesting::stop(*f.app);

  first();
  BootstrapTesting::start(*f.app);
  f.rec.waitFor("syncMailboxQueue", 3);
  const std::function<void()> second = f.trigger(1);
  ASSERT_TRUE(second) << "each start hands out a call of its own";
  first();
  second();
  f.rec.waitFor("syncMailboxQueue", 4);
  BootstrapTesting::stop(*f.app);
  EXPECT_EQ(f.rec.count("syncMailboxQueue"), 4) << "two start-up runs and an asked pass after each";
}

// The program's own ask, as an arriving channel invite makes it: a pass at once while the task
// runs, nothing once it ended, and a pass again after the next start.
TEST(Scheduler, TheProgramsOwnAskRunsAPassWhileTheTaskRunsOnly) {
  Fixture f;
  BootstrapTesting::askPass(*f.app);  // before any start: nothing to ask
  BootstrapTesting::start(*f.app);
  f.rec.waitFor("syncMailboxQueue", 1);
  BootstrapTesting::askPass(*f.app);
  f.rec.waitFor("syncMailboxQueue", 2);
  BootstrapTesting::stop(*f.app);
  BootstrapTesting::askPass(*f.app);
  EXPECT_EQ(f.rec.count("syncMailboxQueue"), 2) << "the start-up run and the asked pass";
  BootstrapTesting::start(*f.app);
  f.rec.waitFor("syncMailboxQueue", 3);
  BootstrapTesting::askPass(*f.app);
  f.rec.waitFor("syncMailboxQueue", 4);
  BootstrapTesting::stop(*f.app);
  EXPECT_EQ(f.rec.count("syncMailboxQueue"), 4);
}

// A job has a deadline exactly when its registration gives it a limit.
void expectDeadlinesAsRegistered(Fixture& f) {
  const JobRegistry& jobs = BootstrapTesting::jobs(*f.app);
  std::lock_guard lock(f.rec.mu);
  for (const auto& c : f.rec.calls) {
    const Job* registered = nullptr;
    for (const Job& job : jobs.Jobs()) registered = job.name == c.job ? &job : registered;
    ASSERT_NE(registered, nullptr) << c.job << " ran but is not registered";
    EXPECT_EQ(c.hadDeadline, registered->limit.has_value()) << c.job;
  }
}

TEST(Scheduler, JobsGetTheirOwnDeadlines) {
  Fixture f;
  BootstrapTesting::start(*f.app);
  f.rec.waitFor("syncMailboxQueue", 1);
  BootstrapTesting::stop(*f.app);
  expectDeadlinesAsRegistered(f);
}

// With DHT discovery and the connectivity service running, a timed pass runs every registered
// pass job, in the pass's order.
TEST(Scheduler, WithEveryServiceATimedPassRunsTheRegisteredJobsInOrder) {
  Fixture f(/*network=*/true);
  ASSERT_TRUE(f.app->StartDHT(kCtx));
  ASSERT_TRUE(f.app->StartConnectivity());
  ASSERT_NE(f.app->Connectivity(), nullptr);
  f.rec.waitFor("republishDHT", 1);  // the end of the start-up run
  const size_t startup = f.rec.names().size();
  f.clock.WaitForTimers(4);
  f.clock.Advance(10s);
  f.rec.waitFor("syncMailboxQueue", 2);
  BootstrapTesting::stop(*f.app);
  const auto names = f.rec.names();
  // The receipts ticker fell due on the way too, and its runs may come before, after or
  // between the passes.
  const auto first = std::find(names.begin() + static_cast<std::ptrdiff_t>(startup), names.end(),
                               "updateDHTHintPolicy");
  const std::vector<std::string> pass(first, std::find(first, names.end(), "syncMailboxQueue") + 1);
  EXPECT_EQ(
      pass,
      (std::vector<std::string>{
          "updateDHTHintPolicy", "reconcileMailboxLeaseAuthorizations", "processMailboxInbox",
          "autoApplyPendingMailboxLeaseRevokes", "autoApplyPendingChannelRefreshes",
          "retryPendingContactRequests", "retryPendingDeliveries", "retryPendingChannelDeliveries",
          "retryPendingReceipts", "retryPendingFileTransfers",
          "reconcileTrackedSharedSourceTransfers", "depositMailboxFileOffers",
          "depositMailboxFilePayloads", "depositMailboxChannelDeliveries", "syncMailboxQueue"}));
  expectDeadlinesAsRegistered(f);
}

}  // namespace
}  // namespace norvex::app
