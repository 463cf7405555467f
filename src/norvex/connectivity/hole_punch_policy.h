#pragma once

#include <map>
#include <string>
#include <string_view>

#include "norvex/base/duration.h"
#include "norvex/config/config.h"

namespace norvex::connectivity {

// The timing of one hole-punch strategy.
struct holePunchPolicy {
  Duration WaitTimeout{};   // one phase, from before the wait for the start to a direct connection
  int PrimingAttempts = 0;  // passes over the candidates; 0 dials each once without priming
  Duration PrimingInterval{};  // pause between passes; 0 for none

  friend bool operator==(const holePunchPolicy&, const holePunchPolicy&) = default;
};

using holePunchPolicyMap = std::map<std::string, holePunchPolicy, std::less<>>;

// The built-in policy of a strategy (trimmed first): "udp" 3 s, 4 passes, 250 ms; "udp->mixed"
// 5 s, 2 passes, 150 ms; anything else ("coordinated" and "mixed" included) 5 s, no priming.
holePunchPolicy defaultHolePunchPolicyForStrategy(std::string_view strategy);
// The policies a service starts with: "udp", "udp->mixed" and "coordinated".
holePunchPolicyMap defaultHolePunchPolicies();
// The defaults with the network settings applied: a duration that parses and is positive, or an
// attempt count above zero, replaces its default; anything else is ignored silently. The mixed
// wait applies to "udp->mixed" and "coordinated".
holePunchPolicyMap holePunchPoliciesFromConfig(const config::NetworkConfig& network);

}  // namespace norvex::connectivity
