#pragma once

#include <string>
#include <vector>

#include "norvex/connectivity/holepunch/addr_info.h"

namespace norvex::holepunch {

// The strategies of the dial phases of a relay-assisted hole punch.
inline constexpr std::string_view kStrategyUDP = "udp";
inline constexpr std::string_view kStrategyUDPThenMixed = "udp->mixed";
inline constexpr std::string_view kStrategyMixed = "mixed";
// The punch without direct candidates of its own, which dials only what the responder offers.
inline constexpr std::string_view kStrategyCoordinated = "coordinated";

// One phase of a punch: the direct candidates it dials or primes, in order.
struct Phase {
  std::string Strategy;
  std::vector<AddrInfo> Candidates;

  friend bool operator==(const Phase&, const Phase&) = default;
};

// The dial candidates of one peer sorted by how they reach it; each holds exactly one address,
// in the order given, and none occurs twice.
struct Plan {
  p2p::host::PeerID Peer;       // of the first candidate kept; empty when none was
  std::vector<AddrInfo> UDP;    // direct, QUIC over UDP
  std::vector<AddrInfo> Other;  // direct, anything else
  std::vector<AddrInfo> Relay;  // through a circuit relay

  // UDP followed by Other.
  std::vector<AddrInfo> DirectCandidates() const;
  // UDP when there are any, else every direct candidate.
  std::vector<AddrInfo> PunchCandidates() const;
  // The phases of a punch; none without a direct candidate. Relayed candidates never appear.
  std::vector<Phase> DialPhases() const;
};

Plan BuildPlan(const std::vector<AddrInfo>& candidates);

// One candidate per address, in address order, each with the candidate's peer id.
std::vector<AddrInfo> splitAddrInfo(const AddrInfo& candidate);
// Any address runs through a relay ("/p2p-circuit").
bool isRelayCandidate(const AddrInfo& candidate);
// Any address is QUIC over UDP ("/udp/" and "/quic", which "/quic-v1" contains).
bool isUDPCandidate(const AddrInfo& candidate);

}  // namespace norvex::holepunch
