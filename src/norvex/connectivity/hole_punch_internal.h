#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/hole_punch_ops.h"
#include "norvex/connectivity/hole_punch_policy.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "norvex/protocol/hole_punch_coordination.h"
#include "p2p/host/host.h"

namespace norvex::connectivity {

// --- Timing of a coordination, shared by both sides. ---

// The time given (now when zero) plus the lead: the larger of the priming interval and 200 ms.
Time coordinatedHolePunchStartAt(Time at, const holePunchPolicy& policy,
                                 Clock& clock = SystemClock());
// The zero time for 0 or less.
Time unixMillisTime(int64_t ms);
// Returns at once for a zero or past start; else waits for it on the clock, or fails with the
// context's error when ctx ends first. The wall clock says how long, the clock's timer waits.
Result<void> waitUntilHolePunchStart(const Context& ctx, Time start, Clock& clock);
// A start neither missing, more than 500 ms past nor beyond the policy's horizon.
Result<void> validateHolePunchCoordinationTiming(Time now, Time start,
                                                 const holePunchPolicy& policy);
// The responder's policy: the request's timing on the strategy's built-in default, clamped to
// 10 s, 8 passes and 1 s.
holePunchPolicy coordinationPolicy(const protocol::HolePunchCoordination& request);

// --- Candidates as dial candidates. ---

// The host's addresses, each with the host's own /p2p/ part; none without a host.
std::vector<std::string> localHostHints(const p2p::host::Host* host);
// Parsed one address each; every candidate must belong to peer when it is not empty.
Result<std::vector<holepunch::AddrInfo>> holePunchAddrInfosFromHints(
    const std::vector<std::string>& hints, const p2p::host::PeerID& peer);
// A received request's or answer's candidates (its hints without any) checked, in dial order and
// bound to peer; loopback and unspecified ones are dropped unless allowLoopback.
Result<std::vector<holepunch::AddrInfo>> coordinationAddrInfos(
    const p2p::host::PeerID& peer, const protocol::HolePunchCoordination& request,
    bool allowLoopback);
Result<std::vector<holepunch::AddrInfo>> coordinationAckAddrInfos(
    const p2p::host::PeerID& peer, const protocol::HolePunchCoordinationAck& ack,
    bool allowLoopback);
// Whether the connection came from this machine: its remote address (a relayed one's relay
// address) is on loopback.
bool connIsLoopback(const p2p::host::ConnInfo& conn);
// Reaches a relay candidate's peer through the candidate's circuits alone; a direct or relayed
// connection already open is enough. The host's connect would first dial the peer's direct
// addresses, which the ladder's direct rung has just failed to dial, and spend a whole handshake
// timeout on them before the relay.
Result<void> connectThroughRelayCandidate(const Context& ctx, p2p::host::Host& host,
                                          const holepunch::AddrInfo& candidate);
// Whether the key inside the peer id hashes to the fingerprint.
bool peerHoldsFingerprint(const p2p::host::PeerID& peer, std::string_view fingerprint);

// --- The relay-assisted run. ---

// "holepunched" 0, "direct" 1, empty 2, "relay" 3, "failed" 4, anything else 3.
int relayPathResultRank(std::string_view result);
relayPathPreference betterRelayPathPreference(const relayPathPreference& current,
                                              const relayPathPreference& candidate);
// The relay candidates sorted stably by their paths' preferences; a path without one ranks 1.
std::vector<holepunch::AddrInfo> orderRelayCandidates(
    const std::vector<holepunch::AddrInfo>& relays, const relayPathPreferenceMap& preferences);
// The candidate's first address, else its peer id, else "<unknown>".
std::string holePunchRelayPath(const holepunch::AddrInfo& candidate);
// The acknowledged candidates, then the phase's own, repeats dropped.
std::vector<holepunch::AddrInfo> mergeHolePunchCandidates(
    const std::vector<holepunch::AddrInfo>& phase, const std::vector<holepunch::AddrInfo>& acked);
// The first of each peer and address set, in order.
std::vector<holepunch::AddrInfo> dedupeAddrInfos(const std::vector<holepunch::AddrInfo>& list);

Error holePunchMaterializationError(std::string_view strategy, std::string_view relayPath,
                                    const holePunchCoordinateResult& result);
Error holePunchNonDirectError(std::string_view path, std::string_view strategy,
                              std::string_view relayPath, int64_t ackCandidates);
std::optional<Error> holePunchDeliverError(std::string_view strategy, std::string_view relayPath,
                                           int64_t ackCandidates,
                                           const std::optional<Error>& cause);
std::optional<Error> decorateHolePunchFailure(const std::optional<Error>& err,
                                              int64_t maxAckCandidates,
                                              const std::optional<Error>& lastCoordination,
                                              const std::optional<Error>& lastRelayConnect);

}  // namespace norvex::connectivity
