#include "norvex/connectivity/service.h"

namespace norvex::connectivity {

// The counters and the recent outcomes are restored from and written to the database here once
// their tables exist; until then a service starts from zero, as it does when the load fails,
// and its account lives in memory only.
void Service::loadRuntimeHistory(const Context&) { (void)store_; }

void Service::persistCountersLocked() { (void)store_; }

void Service::persistOutcomeLocked(const AttemptOutcome&) { (void)store_; }

void Service::persistMatchingOutcomeRewriteLocked(std::string_view, std::string_view, Time,
                                                  const AttemptOutcome&) {
  (void)store_;
}

}  // namespace norvex::connectivity
