/*
 * Works out which addresses the service advertises, and keeps that list in state_ in step with the
 * lists it comes from. A setter swaps in the new reachable or relay list under mu_, then
 * recomputeHintsLocked rebuilds the hints through advertisedAddressHints, which works only on its
 * inputs. STUN candidates join last, matched against the addresses already chosen by an endpoint
 * key, not by their text.
 */
#include <mutex>
#include <set>

#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {

std::string joinLF(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

std::string advertisedEndpointKey(std::string_view addr) {
  const std::string_view text = TrimSpace(addr);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The leading slash makes an empty first part, so the shortest usable address, "/ip4/A/tcp/1",
  // has exactly five.
  if (parts.size() < 5) return "";
  std::string_view ip, transport, port;
  for (size_t i = 1; i + 1 < parts.size(); i++) {
    if (parts[i] == "ip4" || parts[i] == "ip6") {
      ip = parts[i + 1];
      i++;
    } else if (parts[i] == "tcp" || parts[i] == "udp") {
      transport = parts[i];
      port = parts[i + 1];
      i++;
    }
  }
  if (ip.empty() || transport.empty() || port.empty()) return "";
  std::string proto(transport);
  if (text.find("/quic") != std::string_view::npos) proto += "_quic";
  if (text.find("/p2p-circuit") != std::string_view::npos) proto = "relay_" + proto;
  return proto + "|" + std::string(ip) + "|" + std::string(port);
}

std::vector<std::string> filterAdvertisedSTUNCandidates(const std::vector<std::string>& stunHints,
                                                        const std::vector<std::string>& chosen) {
  std::set<std::string, std::less<>> keys;
  for (const auto& hint : chosen) {
    if (auto key = advertisedEndpointKey(hint); !key.empty()) keys.insert(std::move(key));
  }
  std::vector<std::string> kept;
  for (const auto& hint : stunHints) {
    auto key = advertisedEndpointKey(hint);
    // The insert both tests and records the key, so a candidate also drops out when an earlier
    // candidate had its endpoint. Those without a key can't be compared and stay.
    if (!key.empty() && !keys.insert(std::move(key)).second) continue;
    kept.push_back(hint);
  }
  return kept;
}

bool shouldSuppressAdvertisedRelayHints(std::string_view forceReachability,
                                        std::string_view reachability) {
  return normalizeForceReachability(forceReachability) == "public" ||
         EqualFold(TrimSpace(reachability), "Public");
}

std::vector<std::string> advertisedAddressHints(const HintInputs& in) {
  std::vector<std::string> hints = in.reachable;
  if (!shouldSuppressAdvertisedRelayHints(in.forceReachability, in.reachability)) {
    hints.insert(hints.end(), in.relay.begin(), in.relay.end());
  }
  if (in.advertiseSTUN && !in.stunHints.empty()) {
    auto stun = filterAdvertisedSTUNCandidates(in.stunHints, hints);
    hints.insert(hints.end(), stun.begin(), stun.end());
  }
  // Listen addresses are a fallback only: relays suppressed by public reachability can leave the
  // list empty and bring them back.
  if (hints.empty()) hints = in.listen;
  hints = normalizeStrings(hints);
  sortAdvertisedAddrs(hints);
  return hints;
}

// The caller holds mu_ exclusively, since this writes state_ although it is const.
void Service::recomputeHintsLocked() const {
  const dht::State& st = state_;
  state_.AdvertisedAddressHints = dht::advertisedAddressHints(HintInputs{
      .listen = st.ListenAddresses,
      .reachable = st.ReachableAddresses,
      .relay = st.RelayAddresses,
      .stunHints = st.STUNCandidateHints,
      .advertiseSTUN = st.AdvertiseSTUN && !st.SuppressSTUNHints,
      .forceReachability = st.ForceReachability,
      .reachability = st.Reachability,
  });
}

bool Service::setReachableAddresses(const std::vector<std::string>& addrs) {
  auto next = normalizeStrings(addrs);
  std::unique_lock lock(mu_);
  const std::string oldList = joinLF(state_.ReachableAddresses);
  const std::string oldHints = joinLF(state_.AdvertisedAddressHints);
  state_.ReachableAddresses = std::move(next);
  recomputeHintsLocked();
  // Either change counts: while reachability is public, a new relay list returns true in
  // setRelayAddresses even though the hints stay the same.
  return oldList != joinLF(state_.ReachableAddresses) ||
         oldHints != joinLF(state_.AdvertisedAddressHints);
}

bool Service::setRelayAddresses(const std::vector<std::string>& addrs) {
  auto next = normalizeStrings(addrs);
  std::unique_lock lock(mu_);
  const std::string oldList = joinLF(state_.RelayAddresses);
  const std::string oldHints = joinLF(state_.AdvertisedAddressHints);
  state_.RelayAddresses = std::move(next);
  recomputeHintsLocked();
  return oldList != joinLF(state_.RelayAddresses) ||
         oldHints != joinLF(state_.AdvertisedAddressHints);
}

std::string Service::joinedHintsLocked() const { return joinLF(state_.AdvertisedAddressHints); }

}  // namespace norvex::dht
