/*
 * Checks the built-in timing per strategy and how network settings change it. The second test goes
 * through a started Service, so it covers the lookup by strategy as well as the reading of the
 * settings.
 */
#include "norvex/connectivity/hole_punch_policy.h"

#include <gtest/gtest.h>

#include "norvex/connectivity/connectivity_test_util.h"

namespace norvex::connectivity {
namespace {

using namespace std::chrono_literals;

TEST(HolePunchPolicy, DefaultsByStrategy) {
  EXPECT_EQ(defaultHolePunchPolicyForStrategy(" udp "), (holePunchPolicy{3s, 4, 250ms}));
  EXPECT_EQ(defaultHolePunchPolicyForStrategy("udp->mixed"), (holePunchPolicy{5s, 2, 150ms}));
  EXPECT_EQ(defaultHolePunchPolicyForStrategy("coordinated"), (holePunchPolicy{5s, 0, 0s}));
  EXPECT_EQ(defaultHolePunchPolicyForStrategy("mixed"), (holePunchPolicy{5s, 0, 0s}));
  auto defaults = defaultHolePunchPolicies();
  EXPECT_EQ(defaults.size(), 3u);
  // "mixed" has no stored entry, which is why the configured mixed wait does not reach it in the
  // test below.
  EXPECT_FALSE(defaults.contains("mixed"));
}

TEST(HolePunchPolicy, ConfiguredSettingsApplyOnlyWhenPositive) {
  auto svc = Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("fp"));
  struct Case {
    std::string name;
    config::NetworkConfig network;
    std::string strategy;
    holePunchPolicy want;
  };
  config::NetworkConfig mixedWait;
  mixedWait.HolePunchMixedWaitTimeout = "8s";
  // Each value fails a guard: negative or zero durations, text that does not parse, and counts
  // that are not above zero.
  config::NetworkConfig bad;
  bad.HolePunchUdpWaitTimeout = "-2s";
  bad.HolePunchUdpPrimingInterval = "soon";
  bad.HolePunchMixedWaitTimeout = "0s";
  bad.HolePunchUdpPrimingAttempts = 0;
  bad.HolePunchMixedPrimingAttempts = -3;
  config::NetworkConfig all;
  all.HolePunchUdpWaitTimeout = " 4s ";
  all.HolePunchUdpPrimingAttempts = 6;
  all.HolePunchUdpPrimingInterval = "300ms";
  all.HolePunchMixedPrimingAttempts = 3;
  all.HolePunchMixedPrimingInterval = "1m30s";
  const std::vector<Case> cases = {
      {"mixed wait: udp->mixed", mixedWait, "udp->mixed", {8s, 2, 150ms}},
      {"mixed wait: coordinated", mixedWait, "coordinated", {8s, 0, 0s}},
      {"mixed wait: not mixed", mixedWait, "mixed", {5s, 0, 0s}},
      {"bad values: udp", bad, "udp", {3s, 4, 250ms}},
      {"bad values: udp->mixed", bad, "udp->mixed", {5s, 2, 150ms}},
      {"every udp setting", all, "udp", {4s, 6, 300ms}},
      {"mixed attempts and interval", all, " udp->mixed ", {5s, 3, 90s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service is shared by the cases, so each call has to start from the defaults again: the 8
    // s set by the first cases must be gone when the bad values expect 5 s.
    svc->ConfigureHolePunchPolicies(c.network);
    EXPECT_EQ(svc->holePunchPolicyForStrategy(c.strategy), c.want);
  }
}

}  // namespace
}  // namespace norvex::connectivity
