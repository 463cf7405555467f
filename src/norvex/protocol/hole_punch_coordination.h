#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::protocol {

// The one version of a hole-punch coordination request.
inline constexpr int kHolePunchCoordinationVersion = 1;

// The statuses of a coordination's answer.
inline constexpr std::string_view kHolePunchAccepted = "accepted";
inline constexpr std::string_view kHolePunchRejected = "rejected";

// One direct address a side offers to be dialled at: where it comes from ("stun", "reachable" or
// "listen"), its transport ("udp_quic", "udp" or "tcp"; optional) and the address with its
// trailing /p2p/ part.
struct HolePunchCandidate {
  std::string Class;
  std::string Transport;
  std::string Address;

  friend bool operator==(const HolePunchCandidate&, const HolePunchCandidate&) = default;
};

// The initiator's request: its candidates, the agreed start and its own timing.
struct HolePunchCoordination {
  int Version = 0;
  std::string Strategy;
  std::string SenderFingerprint;
  std::string TargetPeerID;
  std::vector<HolePunchCandidate> Candidates;
  std::vector<std::string> CandidateHints;
  int64_t StartAtUnixMs = 0;
  int64_t WaitTimeoutMs = 0;
  int64_t PrimingAttempts = 0;
  int64_t PrimingIntervalMs = 0;
  int64_t RequestedAtUnix = 0;
};

// The responder's answer; it lists the responder's candidates also when it rejects.
struct HolePunchCoordinationAck {
  std::string TargetPeerID;
  std::string Status;
  int64_t AcceptedAtUnix = 0;
  int64_t StartAtUnixMs = 0;
  std::vector<HolePunchCandidate> Candidates;
  std::vector<std::string> CandidateHints;
  std::string Error;
};

nlohmann::ordered_json ToJSON(const HolePunchCandidate& c);
Result<void> FromJSON(const nlohmann::ordered_json& j, HolePunchCandidate& c);
nlohmann::ordered_json ToJSON(const HolePunchCoordination& c);
Result<void> FromJSON(const nlohmann::ordered_json& j, HolePunchCoordination& c);
nlohmann::ordered_json ToJSON(const HolePunchCoordinationAck& a);
Result<void> FromJSON(const nlohmann::ordered_json& j, HolePunchCoordinationAck& a);

}  // namespace norvex::protocol
