#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/base/ip.h"
#include "norvex/protocol/hole_punch_coordination.h"

namespace norvex::holepunch {

using protocol::HolePunchCandidate;

// Where an offered address comes from: the STUN servers' view of this node, the reachable
// addresses DHT discovery keeps, or the host's own listen addresses.
inline constexpr std::string_view kCandidateClassSTUN = "stun";
inline constexpr std::string_view kCandidateClassReachable = "reachable";
inline constexpr std::string_view kCandidateClassListen = "listen";

inline constexpr std::string_view kCandidateTransportUDPQUIC = "udp_quic";
inline constexpr std::string_view kCandidateTransportUDP = "udp";
inline constexpr std::string_view kCandidateTransportTCP = "tcp";

// A received list longer than this, after projection or filtering, fails whole.
inline constexpr size_t kMaxHolePunchCandidates = 16;

// Lower-cased and trimmed; "stun" and "reachable" stay, anything else is "listen".
std::string normalizeHolePunchCandidateClass(std::string_view cls);
// "stun" 0, "reachable" 1, "listen" 2 (of the normalised class).
int holePunchCandidateClassRank(std::string_view cls);
// "udp_quic", "udp" or "tcp" from the address text; empty when none fits.
std::string holePunchCandidateTransport(std::string_view address);
// "udp_quic" 0, "udp" 1, "tcp" 2, anything else 3 (of the lower-cased, trimmed field).
int holePunchCandidateTransportRank(std::string_view transport);
// The value of the first ip4 or ip6 piece; none for host names or a value that does not parse.
std::optional<IP> holePunchCandidateIP(std::string_view address);
// "ip4|udp_quic|4001": IP version, transport and port, without the IP; empty when one is
// missing.
std::string holePunchCandidateSocketKey(std::string_view address);
// The socket key and the IP; empty without either.
std::string holePunchCandidateExactKey(std::string_view address);
// A public unicast address: not private, link-local, multicast, unspecified or loopback.
bool isUsefulHolePunchObservedIP(const IP& ip);
// An address with an IP that is not unspecified or multicast. Loopback, private and link-local
// unicast addresses are usable.
bool isUsableHolePunchListenHint(std::string_view address);

// Trimmed, non-empty texts that do not run through a relay, repeats dropped, order kept.
std::vector<std::string> directHintsOnly(const std::vector<std::string>& hints);
// The candidates of one class over the texts; "listen" keeps only usable listen addresses.
std::vector<HolePunchCandidate> buildHolePunchCandidates(std::string_view cls,
                                                         const std::vector<std::string>& texts);
// The STUN, then the reachable, then the listen candidates, projected.
std::vector<HolePunchCandidate> buildPunchCandidates(const std::vector<std::string>& stun,
                                                     const std::vector<std::string>& reachable,
                                                     const std::vector<std::string>& listen);
// Equal class (normalised), trimmed transport and trimmed address.
bool sameHolePunchCandidate(const HolePunchCandidate& a, const HolePunchCandidate& b);
// Keeps, of candidates for the same socket and IP, the one of the best class, and drops listen
// addresses that a public observed address of the same socket shadows; order kept.
std::vector<HolePunchCandidate> projectHolePunchCandidates(
    const std::vector<HolePunchCandidate>& candidates);
// The direct hints, or "no direct hole punch hints" / "too many hole punch hints".
Result<std::vector<std::string>> validatedHolePunchHints(const std::vector<std::string>& hints);
// The first bad candidate's error.
Result<void> validateHolePunchCandidates(const std::vector<HolePunchCandidate>& candidates);
// The dial order: lower class rank first, then lower transport rank (of the field as sent).
bool holePunchCandidateLess(const HolePunchCandidate& a, const HolePunchCandidate& b);
// The trimmed addresses of the candidates that have one, in order.
std::vector<std::string> holePunchCandidateAddresses(
    const std::vector<HolePunchCandidate>& candidates);
// What a received record's candidates (or, without any, its hints) come to before they are
// parsed: checked, limited and in dial order. Loopback and unspecified addresses are dropped
// first unless allowLoopback: a peer offers its loopback listen address as a matter of course,
// but it must not make this node dial its own machine for it.
Result<std::vector<std::string>> receivedHolePunchAddresses(
    const std::vector<HolePunchCandidate>& candidates, const std::vector<std::string>& hints,
    bool allowLoopback);

}  // namespace norvex::holepunch
