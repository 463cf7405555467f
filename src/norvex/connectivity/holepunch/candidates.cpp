/*
 * Turns address texts into classed hole punch candidates for sending, and turns a peer's received
 * candidates or hints into a checked dial list. Both directions meet in
 * projectHolePunchCandidates, which compares candidates through string keys built from the address
 * text: one key for the socket, another for socket plus IP. On the sending side the three source
 * lists are built, joined and projected. On the receiving side the order is loopback filter,
 * projection, size limit, validation, then sort. Apart from constants the functions share no
 * state, and they report bad input through Result values.
 */
#include "norvex/connectivity/holepunch/candidates.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "norvex/base/text.h"

namespace norvex::holepunch {
namespace {

// These carry a fixed text without the offending address, so a caller learns the reason but not
// which entry failed.
const Error errTooManyCandidates = NewError("too many hole punch candidates");
const Error errTooManyHints = NewError("too many hole punch hints");
const Error errNoDirectHints = NewError("no direct hole punch hints");
const Error errMissingAddress = NewError("hole punch candidate missing address");
const Error errMustBeDirect = NewError("hole punch candidate must be direct");
const Error errUnsupportedTransport = NewError("hole punch candidate has unsupported transport");
const Error errTransportMismatch = NewError("hole punch candidate transport mismatch");
const Error errSTUNRequiresQUIC = NewError("hole punch candidate stun class requires udp_quic");
const Error errMissingIP = NewError("hole punch candidate missing ip");
const Error errNonPublicObservedIP = NewError("hole punch candidate has non-public observed ip");
const Error errUnusableListen = NewError("hole punch candidate has unusable listen address");

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool isRelayed(std::string_view text) { return contains(text, "/p2p-circuit"); }

std::vector<std::string_view> pieces(std::string_view address) {
  std::vector<std::string_view> out;
  std::string_view rest = TrimSpace(address);
  for (;;) {
    const size_t slash = rest.find('/');
    // Without a further slash the length is npos, so the whole remainder becomes the last piece
    // before the loop ends.
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// The names whose next piece is their value; any other name stands alone ("quic-v1").
bool takesValue(std::string_view name) {
  static const std::set<std::string_view> named = {
      "ip4", "ip6", "tcp", "udp", "dns", "dns4", "dns6", "dnsaddr", "p2p", "ipfs", "ip6zone"};
  return named.contains(name);
}

// The first IP piece and the last IP version, transport and port of an address.
struct addressParts {
  std::string_view firstIP;
  std::string_view lastIPName;
  std::string_view lastTransport;
  std::string_view lastPort;
};

addressParts partsOf(std::string_view address) {
  addressParts parts;
  const auto p = pieces(address);
  bool sawIP = false;
  // A name sits between the first piece and the last; a value may be the last.
  for (size_t i = 1; i + 1 < p.size(); ++i) {
    const std::string_view name = p[i];
    if (!takesValue(name)) continue;
    const std::string_view value = p[i + 1];
    if (name == "ip4" || name == "ip6") {
      // The flag, not an empty firstIP, marks the first IP piece, so an ip4 name with an empty
      // value still counts and a later IP cannot take its place.
      if (!sawIP) parts.firstIP = value;
      sawIP = true;
      parts.lastIPName = name;
    } else if (name == "tcp" || name == "udp") {
      parts.lastTransport = name;
      parts.lastPort = value;
    }
    // Steps over the value, so one that reads like a name is not taken for one: in
    // "/dns/tcp/udp/4001" the host is "tcp" and the transport is udp.
    ++i;
  }
  return parts;
}

// False when no IP can be read, so host name addresses pass the loopback filter.
bool isLoopbackOrUnspecified(std::string_view address) {
  auto ip = holePunchCandidateIP(address);
  return ip && (ip->IsLoopback() || ip->IsUnspecified());
}

}  // namespace

std::string normalizeHolePunchCandidateClass(std::string_view cls) {
  std::string lowered = ToLower(TrimSpace(cls));
  if (lowered == kCandidateClassSTUN || lowered == kCandidateClassReachable) return lowered;
  // An unknown class is not an error: it sorts last and is held to the listen rules, which allow
  // private addresses.
  return std::string(kCandidateClassListen);
}

int holePunchCandidateClassRank(std::string_view cls) {
  const std::string normalized = normalizeHolePunchCandidateClass(cls);
  if (normalized == kCandidateClassSTUN) return 0;
  if (normalized == kCandidateClassReachable) return 1;
  return 2;
}

// UDP is tested first, so a text with both "/udp/" and "/tcp/" counts as UDP. The closing slash is
// part of the match, so a transport name with nothing after it gives no transport. "/quic" also
// matches "/quic-v1".
std::string holePunchCandidateTransport(std::string_view address) {
  if (contains(address, "/udp/")) {
    return std::string(contains(address, "/quic") ? kCandidateTransportUDPQUIC
                                                  : kCandidateTransportUDP);
  }
  if (contains(address, "/tcp/")) return std::string(kCandidateTransportTCP);
  return "";
}

int holePunchCandidateTransportRank(std::string_view transport) {
  const std::string t = ToLower(TrimSpace(transport));
  if (t == kCandidateTransportUDPQUIC) return 0;
  if (t == kCandidateTransportUDP) return 1;
  if (t == kCandidateTransportTCP) return 2;
  return 3;
}

std::optional<IP> holePunchCandidateIP(std::string_view address) {
  const addressParts parts = partsOf(address);
  if (parts.lastIPName.empty()) return std::nullopt;
  return IP::Parse(TrimSpace(parts.firstIP));
}

std::string holePunchCandidateSocketKey(std::string_view address) {
  const addressParts parts = partsOf(address);
  if (parts.lastIPName.empty() || parts.lastTransport.empty() || parts.lastPort.empty()) return "";
  std::string transport(parts.lastTransport);
  if (contains(address, "/quic")) transport += "_quic";
  return std::string(parts.lastIPName) + "|" + transport + "|" + std::string(parts.lastPort);
}

// Pieces after the port, such as a trailing p2p ID, do not enter the key, so addresses that differ
// only there compete as one.
std::string holePunchCandidateExactKey(std::string_view address) {
  std::string socket = holePunchCandidateSocketKey(address);
  auto ip = holePunchCandidateIP(address);
  if (socket.empty() || !ip) return "";
  return socket + "|" + ip->String();
}

bool isUsefulHolePunchObservedIP(const IP& ip) {
  return ip.IsGlobalUnicast() && !ip.IsPrivate() && !ip.IsLinkLocalUnicast() &&
         !ip.IsLinkLocalMulticast() && !ip.IsMulticast() && !ip.IsUnspecified() && !ip.IsLoopback();
}

bool isUsableHolePunchListenHint(std::string_view address) {
  auto ip = holePunchCandidateIP(address);
  return ip && !ip->IsUnspecified() && !ip->IsMulticast() && !ip->IsLinkLocalMulticast();
}

std::vector<std::string> directHintsOnly(const std::vector<std::string>& hints) {
  std::vector<std::string> out;
  // The transparent comparator lets the set be searched with a string_view without building a
  // string for each hint.
  std::set<std::string, std::less<>> seen;
  for (const auto& hint : hints) {
    const std::string_view text = TrimSpace(hint);
    if (text.empty() || isRelayed(text) || seen.contains(text)) continue;
    seen.emplace(text);
    out.emplace_back(text);
  }
  return out;
}

std::vector<HolePunchCandidate> buildHolePunchCandidates(std::string_view cls,
                                                         const std::vector<std::string>& texts) {
  const std::string normalized = normalizeHolePunchCandidateClass(cls);
  std::vector<HolePunchCandidate> out;
  std::set<std::tuple<std::string, std::string, std::string>> taken;
  for (const auto& text : directHintsOnly(texts)) {
    // Only listen texts are checked for their IP here; for the other classes that check is in
    // validateHolePunchCandidates.
    if (normalized == kCandidateClassListen && !isUsableHolePunchListenHint(text)) continue;
    std::string transport = holePunchCandidateTransport(text);
    if (!taken.emplace(normalized, transport, text).second) continue;
    out.push_back(HolePunchCandidate{normalized, std::move(transport), text});
  }
  return out;
}

std::vector<HolePunchCandidate> buildPunchCandidates(const std::vector<std::string>& stun,
                                                     const std::vector<std::string>& reachable,
                                                     const std::vector<std::string>& listen) {
  std::vector<HolePunchCandidate> all = buildHolePunchCandidates(kCandidateClassSTUN, stun);
  for (auto&& c : buildHolePunchCandidates(kCandidateClassReachable, reachable)) {
    all.push_back(std::move(c));
  }
  for (auto&& c : buildHolePunchCandidates(kCandidateClassListen, listen)) {
    all.push_back(std::move(c));
  }
  return projectHolePunchCandidates(all);
}

bool sameHolePunchCandidate(const HolePunchCandidate& a, const HolePunchCandidate& b) {
  return normalizeHolePunchCandidateClass(a.Class) == normalizeHolePunchCandidateClass(b.Class) &&
         TrimSpace(a.Transport) == TrimSpace(b.Transport) &&
         TrimSpace(a.Address) == TrimSpace(b.Address);
}

// Needs two passes, because a listen candidate may stand before the observed one that displaces
// it. The first pass collects the winners and the observed sockets, the second filters in the
// original order. A non-empty list never comes out empty: when a socket is observed, a "stun" or
// "reachable" winner stays.
std::vector<HolePunchCandidate> projectHolePunchCandidates(
    const std::vector<HolePunchCandidate>& candidates) {
  // Points into the caller's vector, which must not change during the call.
  std::map<std::string, const HolePunchCandidate*> best;
  std::set<std::string> observed;
  for (const auto& c : candidates) {
    const std::string exact = holePunchCandidateExactKey(c.Address);
    if (!exact.empty()) {
      auto [it, fresh] = best.emplace(exact, &c);
      if (!fresh &&
          holePunchCandidateClassRank(c.Class) < holePunchCandidateClassRank(it->second->Class)) {
        it->second = &c;
      }
    }
    const std::string cls = normalizeHolePunchCandidateClass(c.Class);
    if (cls == kCandidateClassSTUN || cls == kCandidateClassReachable) {
      auto ip = holePunchCandidateIP(c.Address);
      std::string socket = holePunchCandidateSocketKey(c.Address);
      if (ip && isUsefulHolePunchObservedIP(*ip) && !socket.empty()) {
        observed.insert(std::move(socket));
      }
    }
  }
  std::vector<HolePunchCandidate> out;
  for (const auto& c : candidates) {
    const std::string exact = holePunchCandidateExactKey(c.Address);
    if (!exact.empty()) {
      // Compares fields rather than pointers, so a candidate that repeats the winner's class,
      // transport and address is kept as well. Candidates without an exact key, such as host
      // names, skip this contest.
      if (auto it = best.find(exact); it != best.end() && !sameHolePunchCandidate(*it->second, c)) {
        continue;
      }
    }
    if (normalizeHolePunchCandidateClass(c.Class) == kCandidateClassListen &&
        observed.contains(holePunchCandidateSocketKey(c.Address))) {
      auto ip = holePunchCandidateIP(c.Address);
      // A listen address that is itself public survives; one whose IP does not parse is treated as
      // not public.
      if (!ip || !isUsefulHolePunchObservedIP(*ip)) continue;
    }
    out.push_back(c);
  }
  return out;
}

Result<std::vector<std::string>> validatedHolePunchHints(const std::vector<std::string>& hints) {
  std::vector<std::string> direct = directHintsOnly(hints);
  if (direct.empty()) return Fail(errNoDirectHints);
  // Counted after relayed and repeated hints are gone, so 16 distinct direct hints pass and 17
  // fail.
  if (direct.size() > kMaxHolePunchCandidates) return Fail(errTooManyHints);
  return direct;
}

Result<void> validateHolePunchCandidates(const std::vector<HolePunchCandidate>& candidates) {
  for (const auto& c : candidates) {
    const std::string_view address = TrimSpace(c.Address);
    if (address.empty()) return Fail(errMissingAddress);
    if (isRelayed(address)) return Fail(errMustBeDirect);
    const std::string transport = holePunchCandidateTransport(address);
    if (transport.empty()) return Fail(errUnsupportedTransport);
    // The transport derived from the address decides; the sent field may be empty but must not
    // contradict it. The comparison is case-sensitive, so "UDP_QUIC" fails here although the rank
    // function would accept it.
    if (const std::string_view sent = TrimSpace(c.Transport); !sent.empty() && sent != transport) {
      return Fail(errTransportMismatch);
    }
    const std::string cls = normalizeHolePunchCandidateClass(c.Class);
    if (cls == kCandidateClassSTUN && transport != kCandidateTransportUDPQUIC) {
      return Fail(errSTUNRequiresQUIC);
    }
    if (cls == kCandidateClassSTUN || cls == kCandidateClassReachable) {
      auto ip = holePunchCandidateIP(address);
      if (!ip) return Fail(errMissingIP);
      if (!isUsefulHolePunchObservedIP(*ip)) return Fail(errNonPublicObservedIP);
    } else if (!isUsableHolePunchListenHint(address)) {
      return Fail(errUnusableListen);
    }
  }
  return {};
}

bool holePunchCandidateLess(const HolePunchCandidate& a, const HolePunchCandidate& b) {
  const int ca = holePunchCandidateClassRank(a.Class), cb = holePunchCandidateClassRank(b.Class);
  if (ca != cb) return ca < cb;
  // An empty transport field passes validation but ranks 3, so that candidate is dialled after the
  // tcp ones of its class.
  return holePunchCandidateTransportRank(a.Transport) <
         holePunchCandidateTransportRank(b.Transport);
}

std::vector<std::string> holePunchCandidateAddresses(
    const std::vector<HolePunchCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (const std::string_view a = TrimSpace(c.Address); !a.empty()) out.emplace_back(a);
  }
  return out;
}

Result<std::vector<std::string>> receivedHolePunchAddresses(
    const std::vector<HolePunchCandidate>& candidates, const std::vector<std::string>& hints,
    bool allowLoopback) {
  std::vector<HolePunchCandidate> kept;
  for (const auto& c : candidates) {
    if (allowLoopback || !isLoopbackOrUnspecified(c.Address)) kept.push_back(c);
  }
  std::vector<HolePunchCandidate> projected = projectHolePunchCandidates(kept);
  // Since projection never empties a list, hints are used only when no candidate was sent or the
  // loopback filter removed them all. Candidates that fail the checks below give an error and do
  // not fall back to hints.
  if (projected.empty()) {
    std::vector<std::string> keptHints;
    for (const auto& h : hints) {
      if (allowLoopback || !isLoopbackOrUnspecified(h)) keptHints.push_back(h);
    }
    // Hints have no class to rank by, so they keep the order in which they were sent.
    return validatedHolePunchHints(keptHints);
  }
  if (projected.size() > kMaxHolePunchCandidates) return Fail(errTooManyCandidates);
  if (auto valid = validateHolePunchCandidates(projected); !valid) return Fail(valid.error());
  // Stable, so the peer's order holds among equals. Listen tcp, "stun" udp_quic and "reachable"
  // tcp have ranks (2,2), (0,0) and (1,2), and come out as "stun", "reachable", listen.
  std::stable_sort(projected.begin(), projected.end(), holePunchCandidateLess);
  return holePunchCandidateAddresses(projected);
}

}  // namespace norvex::holepunch
