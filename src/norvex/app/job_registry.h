#pragma once

// The scheduler's jobs as the features register them at composition: each job says what it
// needs running, where it runs (a slot of the full pass, a ticker of its own, or both), its time
// limit and its work. The scheduler owns the order; a feature only names its place in it, so
// the jobs run in the same order whichever feature registers first.
//
// A registry is filled before the scheduler first starts and only read afterwards.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/config/config.h"

namespace norvex::app {

// The places of the full pass, in the order it runs them; one job each.
enum class PassSlot {
  DHTHintPolicy,
  MailboxLeaseAuthorizations,
  MailboxInbox,
  MailboxLeaseRevokes,
  ChannelRefreshes,
  StaleChannelRefreshes,
  ContactRequestRetries,
  DirectMessageRetries,
  ChannelDeliveryRetries,
  ReceiptRetries,
  FileTransferRetries,
  SharedSourceReconciliation,
  MailboxFileOffers,
  MailboxFilePayloads,
  MailboxChannelDeliveries,
  MailboxQueueSync,
  MailboxQueueDeposit,
  DelegateFetches,
};

// The tickers that run jobs besides the full pass (the pass ticker runs the pass).
enum class JobTicker {
  None,
  Receipts,
  Republish,
  SharedLibrary,
};

// What must be running before a job does anything. A closed gate skips the job without a word.
struct JobGate {
  bool dht = false;
  bool connectivity = false;
  bool mailbox = false;
  // A further condition on the running configuration, checked last.
  std::function<bool(const config::Config&)> when{};
};

struct Job {
  // The operation's own name: the log and the scheduler's test seam know the job by it.
  std::string name;
  JobGate gate{};
  std::optional<PassSlot> pass{};
  JobTicker ticker = JobTicker::None;
  // A deadline on a context derived from the scheduler's, set when the job starts; without one
  // the job runs on the scheduler's context itself.
  std::optional<Duration> limit{};
  // The job's work. It reports its own failures in the log; no failure ends the pass.
  std::function<void(const Context&)> run;
};

class JobRegistry {
 public:
  // Fails, registering nothing, for a job without a name, work or place to run, a limit that is
  // not positive, or a name or pass slot another job holds.
  Result<void> Add(Job job);

  // The jobs in the order they run; the pointers stay valid until the next Add.
  // The full pass: by slot.
  std::vector<const Job*> FullPass() const;
  // The run once at start: the pass's first slot, the shared-library ticker's jobs, the rest of
  // the pass, then the republish ticker's jobs.
  std::vector<const Job*> StartUpRun() const;
  // A ticker's own jobs, in the order they were registered.
  std::vector<const Job*> OnTicker(JobTicker ticker) const;

  const std::vector<Job>& Jobs() const { return jobs_; }

 private:
  std::vector<Job> jobs_;
};

}  // namespace norvex::app
