/*
 * Checks the job registry on its own with placeholder jobs, then the jobs a real application
 * object registers. One table of slots and names is the reference for both: the first test feeds
 * it in backwards and expects it back in order, and the last filters it down to the jobs present.
 * The placeholder jobs are never run; the tests look at order, refusals, gates and limits.
 */
#include "norvex/app/job_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"

namespace norvex::app {
namespace {

using namespace std::chrono_literals;

// The full pass as the scheduler must run it, slot by slot.
const std::vector<std::pair<PassSlot, std::string>> kPartPass = {
    {PassSlot::DHTHintPolicy, "updateDHTHintPolicy"},
    {PassSlot::MailboxLeaseAuthorizations, "reconcileMailboxLeaseAuthorizations"},
    {PassSlot::MailboxInbox, "processMailboxInbox"},
    {PassSlot::MailboxLeaseRevokes, "autoApplyPendingMailboxLeaseRevokes"},
    {PassSlot::ChannelRefreshes, "autoApplyPendingChannelRefreshes"},
    {PassSlot::StaleChannelRefreshes, "autoResendStaleChannelRefreshes"},
    {PassSlot::ContactRequestRetries, "retryPendingContactRequests"},
    {PassSlot::DirectMessageRetries, "retryPendingDeliveries"},
    {PassSlot::ChannelDeliveryRetries, "retryPendingChannelDeliveries"},
    {PassSlot::ReceiptRetries, "retryPendingReceipts"},
    {PassSlot::FileTransferRetries, "retryPendingFileTransfers"},
    {PassSlot::SharedSourceReconciliation, "reconcileTrackedSharedSourceTransfers"},
    {PassSlot::MailboxFileOffers, "depositMailboxFileOffers"},
    {PassSlot::MailboxFilePayloads, "depositMailboxFilePayloads"},
    {PassSlot::MailboxChannelDeliveries, "depositMailboxChannelDeliveries"},
    {PassSlot::MailboxQueueSync, "syncMailboxQueue"},
    {PassSlot::MailboxQueueDeposit, "depositMailboxQueue"},
    {PassSlot::DelegateFetches, "fetchMailboxDelegates"},
};

// Reduces a run to its names, so that a failed comparison prints readable lists.
std::vector<std::string> jobNames(const std::vector<const Job*>& jobs) {
  std::vector<std::string> out;
  for (const Job* job : jobs) out.push_back(job->name);
  return out;
}

// Builds a job with a positive limit and work that does nothing. Given a name and a place it
// passes the checks in Add, so a refusal comes from whatever a test spoils.
Job placedJob(std::string name, std::optional<PassSlot> slot, JobTicker ticker = JobTicker::None) {
  return {.name = std::move(name),
          .pass = slot,
          .ticker = ticker,
          .limit = 30s,
          .run = [](const Context&) {}};
}

// Registers the table in reverse, then compares each of the registry's views with the order the
// table gives.
TEST(JobRegistry, RunsEveryJobWhereThePassAndTheTickersPlaceItWhateverTheRegistrationOrder) {
  JobRegistry registry;
  // The features register in any order: the last slot first here, the tickers' jobs between.
  for (auto it = kPartPass.rbegin(); it != kPartPass.rend(); ++it) {
    // Receipts is the one job here with both a slot and a ticker, so it must show up in the pass
    // and on its ticker, yet only once in the start-up run.
    const bool receipts = it->first == PassSlot::ReceiptRetries;
    ASSERT_TRUE(registry.Add(
        placedJob(it->second, it->first, receipts ? JobTicker::Receipts : JobTicker::None)));
    // Puts the ticker-only jobs in the middle of the registrations, republish ahead of the shared
    // library. The start-up run has them the other way round, so registration order cannot give
    // the expected answer by chance.
    if (it->first == PassSlot::MailboxInbox) {
      ASSERT_TRUE(registry.Add(placedJob("republishDHT", std::nullopt, JobTicker::Republish)));
      ASSERT_TRUE(
          registry.Add(placedJob("maintainSharedLibrary", std::nullopt, JobTicker::SharedLibrary)));
    }
  }

  std::vector<std::string> pass;
  for (const auto& [slot, name] : kPartPass) pass.push_back(name);
  EXPECT_EQ(jobNames(registry.FullPass()), pass);

  std::vector<std::string> startup = {"updateDHTHintPolicy", "maintainSharedLibrary"};
  // Skips the hint policy, already placed at the front. The start-up list thus has 20 names: the
  // hint policy, the shared library, the 17 other pass jobs and the republish.
  startup.insert(startup.end(), pass.begin() + 1, pass.end());
  startup.push_back("republishDHT");
  EXPECT_EQ(jobNames(registry.StartUpRun()), startup);

  EXPECT_EQ(jobNames(registry.OnTicker(JobTicker::Receipts)),
            std::vector<std::string>{"retryPendingReceipts"});
  EXPECT_EQ(jobNames(registry.OnTicker(JobTicker::Republish)),
            std::vector<std::string>{"republishDHT"});
  EXPECT_EQ(jobNames(registry.OnTicker(JobTicker::SharedLibrary)),
            std::vector<std::string>{"maintainSharedLibrary"});
  // The 17 pass jobs without a ticker hold None, and asking for None must not return them.
  EXPECT_TRUE(registry.OnTicker(JobTicker::None).empty());
}

// With no job in the first slot, the shared library still goes ahead of the whole pass and the
// republish still comes last, although the library job is registered last.
TEST(JobRegistry, AStartUpRunWithoutTheHintPolicyBeginsWithTheSharedLibrary) {
  JobRegistry registry;
  ASSERT_TRUE(registry.Add(placedJob("syncMailboxQueue", PassSlot::MailboxQueueSync)));
  ASSERT_TRUE(registry.Add(placedJob("republishDHT", std::nullopt, JobTicker::Republish)));
  ASSERT_TRUE(
      registry.Add(placedJob("maintainSharedLibrary", std::nullopt, JobTicker::SharedLibrary)));
  EXPECT_EQ(
      jobNames(registry.StartUpRun()),
      (std::vector<std::string>{"maintainSharedLibrary", "syncMailboxQueue", "republishDHT"}));
}

// Each case breaks one rule only, and the exact error text shows which check refused it.
TEST(JobRegistry, RefusesAJobItCannotPlaceAndKeepsWhatItHad) {
  struct Case {
    std::string what;
    Job job;
    std::string error;
  };
  Job nameless = placedJob("", PassSlot::MailboxInbox);
  Job idle = placedJob("processMailboxInbox", PassSlot::MailboxInbox);
  // An empty std::function converts to false, which is how Add recognises a job without work.
  idle.run = nullptr;
  Job zeroLimit = placedJob("processMailboxInbox", PassSlot::MailboxInbox);
  // Zero is the boundary: Add refuses limits at or below it, while a job with no limit at all is
  // accepted.
  zeroLimit.limit = Duration::zero();
  // The last two cases clash with the job registered in the loop below. The taken name asks for a
  // free slot and the taken slot comes with a free name, so neither can fail for the other's
  // reason.
  const std::vector<Case> cases = {
      {"no name", nameless, "register job: a job has no name"},
      {"no work", idle, "register job \"processMailboxInbox\": no work"},
      {"no place", placedJob("processMailboxInbox", std::nullopt),
       "register job \"processMailboxInbox\": neither in the pass nor on a ticker"},
      {"a limit of zero", zeroLimit,
       "register job \"processMailboxInbox\": time limit 0s is not positive"},
      {"a name taken", placedJob("syncMailboxQueue", PassSlot::MailboxInbox),
       "register job \"syncMailboxQueue\": registered twice"},
      {"a slot taken", placedJob("depositMailboxQueue", PassSlot::MailboxQueueSync),
       "register job \"depositMailboxQueue\": its pass slot holds \"syncMailboxQueue\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobRegistry registry;
    // A fresh registry for each case, holding one good job that the refusal must leave in place.
    ASSERT_TRUE(registry.Add(placedJob("syncMailboxQueue", PassSlot::MailboxQueueSync)));
    auto added = registry.Add(c.job);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Text(), c.error);
    EXPECT_EQ(jobNames(registry.FullPass()), std::vector<std::string>{"syncMailboxQueue"});
  }
}

// What the application object registers: only the jobs that are built, each in its slot, with
// its gate and its limit.
TEST(JobRegistry, TheApplicationRegistersItsBuiltJobsWithTheirGatesAndLimits) {
  testing::Profile p("jobs");
  // Stops here on failure, because the next line dereferences the application.
  ASSERT_TRUE(p.open()) << p.openError;
  const JobRegistry& jobs = BootstrapTesting::jobs(*p.app);

  // The pass keeps the order of the table above, with the jobs that are not built left out.
  std::vector<std::string> expected;
  // Walks the table in order and collects the names the application has registered, checking each
  // one's slot. A pass job missing from the table never gets into expected, so the comparison
  // below catches it as well as a wrong order.
  for (const auto& [slot, name] : kPartPass) {
    for (const Job* job : jobs.FullPass()) {
      if (job->name == name) {
        EXPECT_EQ(*job->pass, slot) << name;
        expected.push_back(name);
      }
    }
  }
  EXPECT_EQ(jobNames(jobs.FullPass()), expected);

  // The when column says only whether a further condition is set. What such a condition answers is
  // tested at the end for two of the jobs.
  struct Want {
    std::string name;
    bool dht, connectivity, mailbox, when;
    std::optional<Duration> limit;
    JobTicker ticker;
  };
  // The limits are read from default options instead of being written out, so changing a default
  // does not break the table.
  const Options defaults;
  const Duration limit = defaults.scheduler.jobLimit;
  // The rows need not follow the run order, as each job is looked up by name. A limit of nullopt
  // means the job has no deadline from the scheduler.
  const std::vector<Want> wants = {
      {"updateDHTHintPolicy", true, true, false, false, std::nullopt, JobTicker::None},
      {"retryPendingContactRequests", false, true, false, false, limit, JobTicker::None},
      {"retryPendingDeliveries", false, true, false, false, limit, JobTicker::None},
      {"retryPendingChannelDeliveries", false, true, false, false, limit, JobTicker::None},
      {"retryPendingReceipts", false, true, false, false, limit, JobTicker::Receipts},
      {"retryPendingFileTransfers", false, true, false, false, limit, JobTicker::None},
      {"depositMailboxFileOffers", true, true, false, false, limit, JobTicker::None},
      {"depositMailboxFilePayloads", true, true, false, false, limit, JobTicker::None},
      {"depositMailboxChannelDeliveries", true, true, false, false, limit, JobTicker::None},
      {"syncMailboxQueue", false, false, true, false, limit, JobTicker::None},
      {"reconcileTrackedSharedSourceTransfers", false, false, false, false, std::nullopt,
       JobTicker::None},
      {"reconcileMailboxLeaseAuthorizations", false, false, true, false, limit, JobTicker::None},
      {"processMailboxInbox", false, true, true, false, limit, JobTicker::None},
      {"autoApplyPendingMailboxLeaseRevokes", false, false, false, false, limit, JobTicker::None},
      {"autoApplyPendingChannelRefreshes", false, false, false, false, limit, JobTicker::None},
      {"autoResendStaleChannelRefreshes", false, false, false, true, limit, JobTicker::None},
      {"depositMailboxQueue", false, true, true, false, limit, JobTicker::None},
      {"fetchMailboxDelegates", true, true, true, true, std::nullopt, JobTicker::None},
      {"maintainSharedLibrary", false, false, false, true, defaults.scheduler.sharedLibraryLimit,
       JobTicker::SharedLibrary},
      {"republishDHT", true, false, false, false, limit, JobTicker::Republish},
  };
  // Equal counts make the table exact: the registry holds no name twice, so once every row finds
  // its job there is no room for an unlisted one. A new job needs a row here.
  ASSERT_EQ(jobs.Jobs().size(), wants.size());
  for (const auto& want : wants) {
    SCOPED_TRACE(want.name);
    const Job* found = nullptr;
    // Keeps the earlier match when a name differs. Names are unique, so at most one job can match.
    for (const Job& job : jobs.Jobs()) found = job.name == want.name ? &job : found;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->gate.dht, want.dht);
    EXPECT_EQ(found->gate.connectivity, want.connectivity);
    EXPECT_EQ(found->gate.mailbox, want.mailbox);
    // A std::function cannot be compared with another, so only its presence is checked.
    EXPECT_EQ(static_cast<bool>(found->gate.when), want.when);
    EXPECT_EQ(found->limit, want.limit);
    EXPECT_EQ(found->ticker, want.ticker);
  }
  // The shared-library upkeep waits for a shared folder.
  const Job* library = jobs.OnTicker(JobTicker::SharedLibrary).front();
  // A copy, so the edits below leave the application's own configuration alone. The gates take the
  // configuration as an argument and can be asked directly.
  config::Config cfg = *p.app->Config();
  cfg.Files.SharedRoots.clear();
  EXPECT_FALSE(library->gate.when(cfg));
  cfg.Files.SharedRoots = {"/srv/share"};
  EXPECT_TRUE(library->gate.when(cfg));
  // The stale-refresh resend waits for its switch.
  const Job* resend = nullptr;
  for (const Job& job : jobs.Jobs()) {
    resend = job.name == "autoResendStaleChannelRefreshes" ? &job : resend;
  }
  ASSERT_NE(resend, nullptr);
  // Sets the switch both ways, so the test does not depend on its default.
  cfg.Channels.AutoResendRefreshDm = false;
  EXPECT_FALSE(resend->gate.when(cfg));
  cfg.Channels.AutoResendRefreshDm = true;
  EXPECT_TRUE(resend->gate.when(cfg));
}

}  // namespace
}  // namespace norvex::app
