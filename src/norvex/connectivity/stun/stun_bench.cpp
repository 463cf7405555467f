/*
 * Times STUN exchanges against responders on loopback. One pair of benchmarks measures a single
 * exchange over UDP and over TCP; another measures how long Gather takes when silent servers come
 * before the one that answers.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "norvex/connectivity/stun/stun.h"
#include "norvex/connectivity/stun/stun_internal.h"
#include "platform/stun/responder_test_util.h"

namespace norvex::stun {
namespace {

using platform::stun::testing::Answer;
using platform::stun::testing::Responder;

// One whole exchange on loopback: open the client, one Binding request and its answer, close.
void exchange(benchmark::State& state, bool udp) {
  // The responder is started and the entry parsed before the loop, so neither is timed.
  auto r = Responder::Start("127.0.0.1");
  const auto server =
      *normalizeServer(udp ? "udp://" + r->UDPAddress() : "tcp://" + r->TCPAddress());
  for (auto _ : state) {
    auto got = gatherOne(Context::Background(), server, std::chrono::seconds(2));
    if (!got) state.SkipWithError(got.error().Text().c_str());
  }
}
void BM_BindingExchangeUDP(benchmark::State& state) { exchange(state, true); }
void BM_BindingExchangeTCP(benchmark::State& state) { exchange(state, false); }
BENCHMARK(BM_BindingExchangeUDP);
BENCHMARK(BM_BindingExchangeTCP);

// Three servers, two of them silent, asked one after another: two limits and one exchange.
void BM_GatherTwoSilentOfThree(benchmark::State& state) {
  const auto limit = std::chrono::milliseconds(state.range(0));
  auto good = Responder::Start("127.0.0.1");
  auto silent1 = Responder::Start("127.0.0.1", {Answer::kSilent});
  auto silent2 = Responder::Start("127.0.0.1", {Answer::kSilent});
  // The silent servers come first, so both limits run out before the good one is asked.
  const std::vector<std::string> servers = {silent1->UDPAddress(), silent2->UDPAddress(),
                                            good->UDPAddress()};
  for (auto _ : state) {
    auto got = Gather(Context::Background(), servers, limit);
    if (!got || got->size() != 1) state.SkipWithError("no observation");
  }
  // The two limits alone, as a figure to hold the measured time against: 200 ms for Arg(100), 1000
  // ms for Arg(500).
  state.counters["expected_ms"] = 2.0 * static_cast<double>(limit.count());
}
BENCHMARK(BM_GatherTwoSilentOfThree)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::stun
