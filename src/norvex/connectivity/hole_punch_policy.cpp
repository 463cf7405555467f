/*
 * Holds the built-in timing of the hole-punch strategies and lays the network settings over it. A
 * configured map begins as a full set of defaults, and a setting then replaces a single field if
 * it is usable, so a bad value leaves the built-in one standing.
 */
#include "norvex/connectivity/hole_punch_policy.h"

#include <chrono>
#include <string>

#include "norvex/base/text.h"
#include "norvex/connectivity/holepunch/plan.h"

namespace norvex::connectivity {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A configured duration, when it parses and is positive.
void applyDuration(std::string_view text, Duration& field) {
  auto d = ParseDuration(TrimSpace(text));
  if (d && *d > Duration::zero()) field = *d;
}

void applyAttempts(int64_t attempts, int& field) {
  // Clamped before the cast, because a count above INT32_MAX would not survive the narrowing:
  // 5000000000 becomes 2147483647.
  if (attempts > 0) field = static_cast<int>(std::min<int64_t>(attempts, INT32_MAX));
}

}  // namespace

holePunchPolicy defaultHolePunchPolicyForStrategy(std::string_view strategy) {
  strategy = TrimSpace(strategy);
  if (strategy == holepunch::kStrategyUDP) return {seconds(3), 4, milliseconds(250)};
  if (strategy == holepunch::kStrategyUDPThenMixed) return {seconds(5), 2, milliseconds(150)};
  return {seconds(5), 0, Duration::zero()};
}

holePunchPolicyMap defaultHolePunchPolicies() {
  holePunchPolicyMap policies;
  for (std::string_view s : {holepunch::kStrategyUDP, holepunch::kStrategyUDPThenMixed,
                             holepunch::kStrategyCoordinated}) {
    policies.emplace(std::string(s), defaultHolePunchPolicyForStrategy(s));
  }
  return policies;
}

holePunchPolicyMap holePunchPoliciesFromConfig(const config::NetworkConfig& network) {
  holePunchPolicyMap policies = defaultHolePunchPolicies();
  // The three keys exist already, so these are lookups, and std::map keeps the references valid
  // side by side.
  auto& udp = policies[std::string(holepunch::kStrategyUDP)];
  auto& mixed = policies[std::string(holepunch::kStrategyUDPThenMixed)];
  auto& coordinated = policies[std::string(holepunch::kStrategyCoordinated)];
  applyDuration(network.HolePunchUdpWaitTimeout, udp.WaitTimeout);
  applyAttempts(network.HolePunchUdpPrimingAttempts, udp.PrimingAttempts);
  applyDuration(network.HolePunchUdpPrimingInterval, udp.PrimingInterval);
  applyDuration(network.HolePunchMixedWaitTimeout, mixed.WaitTimeout);
  // Only the wait reaches "coordinated". Its attempts and interval stay zero, so the mixed priming
  // settings cannot make it prime.
  applyDuration(network.HolePunchMixedWaitTimeout, coordinated.WaitTimeout);
  applyAttempts(network.HolePunchMixedPrimingAttempts, mixed.PrimingAttempts);
  applyDuration(network.HolePunchMixedPrimingInterval, mixed.PrimingInterval);
  return policies;
}

}  // namespace norvex::connectivity
