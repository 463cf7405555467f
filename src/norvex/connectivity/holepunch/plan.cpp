/*
 * Sorts a peer's addresses into direct QUIC, other direct and relayed candidates, and derives the
 * dial lists of a punch from them. BuildPlan splits, removes repeats and classifies; the Plan
 * methods then just combine the finished lists, so they rely on its one-address entries and their
 * order.
 */
#include "norvex/connectivity/holepunch/plan.h"

#include <string>
#include <unordered_set>

namespace norvex::holepunch {

std::vector<AddrInfo> splitAddrInfo(const AddrInfo& candidate) {
  std::vector<AddrInfo> out;
  out.reserve(candidate.Addrs.size());
  for (const auto& addr : candidate.Addrs) out.push_back(AddrInfo{candidate.ID, {addr}});
  return out;
}

// The classification is by the address text, as every peer's hints are written: a relayed QUIC
// address must read as relayed whatever its transport.
bool isRelayCandidate(const AddrInfo& candidate) {
  for (const auto& addr : candidate.Addrs) {
    if (addr.ToString().find("/p2p-circuit") != std::string::npos) return true;
  }
  return false;
}

bool isUDPCandidate(const AddrInfo& candidate) {
  for (const auto& addr : candidate.Addrs) {
    const std::string text = addr.ToString();
    if (text.find("/udp/") != std::string::npos && text.find("/quic") != std::string::npos) {
      return true;
    }
  }
  return false;
}

Plan BuildPlan(const std::vector<AddrInfo>& candidates) {
  Plan plan;
  std::unordered_set<std::string> seen;
  for (const auto& candidate : candidates) {
    if (candidate.ID.ToBytes().empty() || candidate.Addrs.empty()) continue;
    const std::string id = candidate.ID.ToString();
    for (auto& single : splitAddrInfo(candidate)) {
      // The key includes the peer id, so a repeat is dropped within one peer, while the same
      // address under two ids is kept twice.
      if (!seen.insert(id + "|" + single.Addrs.front().ToString()).second) continue;
      // Must come before the moves below, which empty the candidate.
      if (plan.Peer.ToBytes().empty()) plan.Peer = single.ID;
      // Relay is tested first because a relayed QUIC address also contains "/udp/" and "/quic" and
      // would otherwise be listed as direct.
      if (isRelayCandidate(single)) {
        plan.Relay.push_back(std::move(single));
      } else if (isUDPCandidate(single)) {
        plan.UDP.push_back(std::move(single));
      } else {
        plan.Other.push_back(std::move(single));
      }
    }
  }
  return plan;
}

std::vector<AddrInfo> Plan::DirectCandidates() const {
  std::vector<AddrInfo> out = UDP;
  out.insert(out.end(), Other.begin(), Other.end());
  return out;
}

std::vector<AddrInfo> Plan::PunchCandidates() const {
  return UDP.empty() ? DirectCandidates() : UDP;
}

std::vector<Phase> Plan::DialPhases() const {
  std::vector<Phase> phases;
  if (!UDP.empty()) {
    phases.push_back(Phase{std::string(kStrategyUDP), UDP});
    // The second phase repeats the UDP candidates ahead of the others: with one QUIC and one TCP
    // address the phases are {QUIC}, then {QUIC, TCP}.
    if (!Other.empty())
      phases.push_back(Phase{std::string(kStrategyUDPThenMixed), DirectCandidates()});
  } else if (!Other.empty()) {
    phases.push_back(Phase{std::string(kStrategyMixed), Other});
  }
  return phases;
}

}  // namespace norvex::holepunch
