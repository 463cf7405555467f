// Both announcement passes over 1,000 notifications and 1,000 contact requests, as after a
// refresh where everything was seen before.
#include <benchmark/benchmark.h>

#include "dovavarod/viewmodels/notify_rules.h"

namespace dovavarod::viewmodels {
namespace {

void BM_NotificationPasses(benchmark::State& state) {
  std::vector<bridge::InboundNotification> alerts(1000);
  std::vector<norvex::contactrequests::Request> requests(1000);
  for (int i = 0; i < 1000; ++i) {
    // The offset gives every number six digits, 100000 to 100999, so the ids have equal length and
    // sort in list order.
    const std::string n = std::to_string(100000 + i);
    alerts[i].Contact.Fingerprint = std::string("fp").append(n);
    alerts[i].Message.MessageID = std::string("m").append(n);
    alerts[i].Message.CreatedAt = norvex::Time::FromUnix(1'767'225'600 + i);
    requests[i].RequestID = std::string("r").append(n);
    requests[i].Direction = "inbound";
    requests[i].State = "pending";
    requests[i].UpdatedAt = norvex::Time::FromUnix(1'767'225'600 + i);
  }
  // The untimed first pass over an empty map records every id and token. The timed passes then
  // find each value unchanged and choose nothing, but still pay for copying the map and formatting
  // the tokens.
  const SeenMap seen = selectNewestUnseenInboundNotification(alerts, {}).next;
  const SeenMap tokens = selectChangedContactRequest(requests, {}).next;
  for (auto _ : state) {
    auto a = selectNewestUnseenInboundNotification(alerts, seen);
    auto b = selectChangedContactRequest(requests, tokens);
    // Keeps the compiler from dropping calls whose results are otherwise unused.
    benchmark::DoNotOptimize(a.found);
    benchmark::DoNotOptimize(b.found);
  }
}
BENCHMARK(BM_NotificationPasses)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovavarod::viewmodels
