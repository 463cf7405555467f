/*
 * Keeps the jobs in registration order and works out each run order on demand, as pointers into
 * that one vector.
 */
#include "norvex/app/job_registry.h"

#include <algorithm>
#include <utility>

#include "norvex/base/format.h"

namespace norvex::app {

// All checks come before the push, so a refused job leaves the registry as it was.
Result<void> JobRegistry::Add(Job job) {
  if (job.name.empty()) return Fail(Errorf("register job: a job has no name"));
  if (!job.run) return Fail(Errorf("register job %q: no work", job.name));
  if (!job.pass && job.ticker == JobTicker::None) {
    return Fail(Errorf("register job %q: neither in the pass nor on a ticker", job.name));
  }
  if (job.limit && *job.limit <= Duration::zero()) {
    return Fail(Errorf("register job %q: time limit %s is not positive", job.name,
                       FormatDuration(*job.limit)));
  }
  for (const Job& other : jobs_) {
    if (other.name == job.name) return Fail(Errorf("register job %q: registered twice", job.name));
    // Testing job.pass first matters: two jobs with no slot hold equal empty optionals and would
    // otherwise clash.
    if (job.pass && other.pass == job.pass) {
      return Fail(Errorf("register job %q: its pass slot holds %q", job.name, other.name));
    }
  }
  jobs_.push_back(std::move(job));
  return {};
}

std::vector<const Job*> JobRegistry::FullPass() const {
  std::vector<const Job*> out;
  for (const Job& job : jobs_) {
    if (job.pass) out.push_back(&job);
  }
  // Compares slots by their declaration order in PassSlot. Add lets no two jobs share a slot, so
  // there are no ties for the unstable sort to shuffle.
  std::sort(out.begin(), out.end(), [](const Job* a, const Job* b) { return *a->pass < *b->pass; });
  return out;
}

std::vector<const Job*> JobRegistry::StartUpRun() const {
  const std::vector<const Job*> pass = FullPass();
  auto tickerOnly = [&](JobTicker ticker) {
    std::vector<const Job*> out;
    for (const Job* job : OnTicker(ticker)) {
      if (!job->pass) out.push_back(job);  // a job in the pass runs there
    }
    return out;
  };
  std::vector<const Job*> out;
  auto rest = pass.begin();
  // Taking the hint policy also advances rest, so it is not run twice. With no such job, rest
  // still points at the first pass job and the shared-library jobs lead.
  if (rest != pass.end() && *(*rest)->pass == PassSlot::DHTHintPolicy) out.push_back(*rest++);
  for (const Job* job : tickerOnly(JobTicker::SharedLibrary)) out.push_back(job);
  out.insert(out.end(), rest, pass.end());
  for (const Job* job : tickerOnly(JobTicker::Republish)) out.push_back(job);
  return out;
}

std::vector<const Job*> JobRegistry::OnTicker(JobTicker ticker) const {
  std::vector<const Job*> out;
  // Pass-only jobs carry None, so without this return they would be listed as a ticker's jobs.
  if (ticker == JobTicker::None) return out;
  for (const Job& job : jobs_) {
    if (job.ticker == ticker) out.push_back(&job);
  }
  return out;
}

}  // namespace norvex::app
