/*
 * Turns the IPs that STUN servers report into address hints for this node and keeps them in the
 * service's state. A gathering copies its settings under the lock, runs the network exchange
 * without it, puts each usable observed IP into the host's own QUIC addresses, and stores the
 * whole result in one locked step. Publishing goes through a rate-limited entry that starts a
 * gathering only when the last attempt is old enough. Storing a result and changing the
 * suppression policy both recompute the advertised hints, and a republish is asked for only after
 * a change.
 */
#include "norvex/connectivity/stun/stun.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "norvex/base/format.h"
#include "norvex/base/ip.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/service_internal.h"

namespace norvex::dht {
namespace {

using namespace std::chrono_literals;

// Counted from the last attempt, not the last success, so failing servers are not asked again by
// each publish either.
constexpr auto kSTUNRefreshInterval = 30s;
// Stands in when the configured timeout text does not parse as a duration.
constexpr Duration kDefaultSTUNTimeout = 3s;

std::vector<std::string> splitSlash(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

bool isUsefulSTUNBaseAddr(const p2p::multiformats::Multiaddr& addr) {
  const std::string text(TrimSpace(addr.ToString()));
  if (text.empty() || text.find("/p2p-circuit") != std::string::npos ||
      text.find("/udp/") == std::string::npos || text.find("/quic") == std::string::npos) {
    return false;
  }
  const auto parts = splitSlash(text);
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (parts[i] != "ip4" && parts[i] != "ip6") continue;
    auto ip = IP::Parse(parts[i + 1]);
    if (!ip) return false;
    return !ip->IsLoopback() && !ip->IsMulticast() && !ip->IsLinkLocalUnicast() &&
           !ip->IsLinkLocalMulticast();
  }
  return false;
}

// Loopback is admitted first, before the global-unicast test, so a STUN server on the same machine
// still gives a usable observation. Private addresses are refused here although they are fine as
// bases: a hint must carry an IP that others can reach.
bool isUsefulObservedIP(std::string_view text) {
  auto ip = IP::Parse(TrimSpace(text));
  if (!ip) return false;
  if (ip->IsLoopback()) return true;
  return ip->IsGlobalUnicast() && !ip->IsPrivate() && !ip->IsLinkLocalUnicast() &&
         !ip->IsLinkLocalMulticast() && !ip->IsMulticast() && !ip->IsUnspecified();
}

// The family must match the component it replaces, since the "ip4" or "ip6" word itself is kept; a
// mismatch gives nullopt, as does a base without an IP component. The joined text is parsed again
// before it is returned.
std::optional<p2p::multiformats::Multiaddr> replaceMultiaddrIP(
    const p2p::multiformats::Multiaddr& base, std::string_view ipText) {
  auto ip = IP::Parse(TrimSpace(ipText));
  if (!ip) return std::nullopt;
  auto parts = splitSlash(base.ToString());
  if (parts.size() < 3) return std::nullopt;
  bool replaced = false;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (parts[i] == "ip4") {
      if (!ip->Is4()) return std::nullopt;
    } else if (parts[i] == "ip6") {
      if (ip->Is4()) return std::nullopt;  // covers the IPv4-mapped form too
    } else {
      continue;
    }
    parts[i + 1] = ip->String();
    replaced = true;
    // Steps over the value just written, so it is not read as a protocol name.
    i++;
  }
  if (!replaced) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) text += "/";
    text += parts[i];
  }
  auto out = p2p::multiformats::Multiaddr::Parse(text);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::vector<std::string> stunCandidateHints(const p2p::multiformats::PeerID& self,
                                            const std::vector<p2p::multiformats::Multiaddr>& bases,
                                            const std::vector<std::string>& observedIPs) {
  std::vector<std::string> hints;
  if (bases.empty() || observedIPs.empty()) return hints;
  for (const auto& base : bases) {
    if (!isUsefulSTUNBaseAddr(base)) continue;
    for (const auto& ip : observedIPs) {
      if (!isUsefulObservedIP(ip)) continue;
      auto replaced = replaceMultiaddrIP(base, ip);
      if (!replaced) continue;
      for (auto& text : p2pAddrStrings(self, {*replaced})) {
        if (std::find(hints.begin(), hints.end(), text) == hints.end()) {
          hints.push_back(std::move(text));
        }
      }
    }
  }
  sortAdvertisedAddrs(hints);
  return hints;
}

// Replaces both lists even on failure, so empty arguments clear what was stored, while the success
// counter and time move only on success. The result tells whether the observed IPs, the candidate
// hints or the advertised hints differ from before; a new error text alone does not count.
bool Service::setSTUNObservations(const std::vector<std::string>& ips,
                                  const std::vector<std::string>& hints, std::string_view errText,
                                  Time gatheredAt, bool success) {
  auto nextIPs = normalizeStrings(ips);
  auto nextHints = normalizeStrings(hints);
  std::unique_lock lock(mu_);
  const std::string oldIPs = joinLF(state_.STUNObservedIPs);
  const std::string oldHints = joinLF(state_.STUNCandidateHints);
  const std::string oldAdvertised = joinedHintsLocked();
  state_.STUNObservedIPs = std::move(nextIPs);
  state_.STUNCandidateHints = std::move(nextHints);
  if (success) {
    state_.STUNGatherSuccesses++;
    state_.LastSTUNGatheredAt = gatheredAt;
  }
  state_.LastSTUNError = std::string(TrimSpace(errText));
  recomputeHintsLocked();
  return oldIPs != joinLF(state_.STUNObservedIPs) ||
         oldHints != joinLF(state_.STUNCandidateHints) || oldAdvertised != joinedHintsLocked();
}

Result<std::vector<std::string>> Service::GatherSTUNCandidates(const Context& ctx) {
  if (auto r = running(); !r) return Fail(r.error());
  std::vector<std::string> servers;
  std::string timeoutText;
  {
    std::shared_lock lock(mu_);
    servers = cfg_.Network.StunServers;
    timeoutText = cfg_.Network.StunTimeout;
  }
  // Without servers, observations left from earlier are cleared and no attempt is counted; the
  // caller gets an empty list, not an error.
  if (servers.empty()) {
    if (setSTUNObservations({}, {}, "", Time(), false)) {
      triggerSelfRepublish("stun candidate reset");
    }
    return std::vector<std::string>{};
  }
  auto parsed = ParseDuration(TrimSpace(timeoutText));
  const Duration timeout = parsed ? *parsed : kDefaultSTUNTimeout;
  {
    // Recorded before the exchange starts, so a publish arriving while it is still waiting sees a
    // recent attempt and does not start a second one.
    std::unique_lock lock(mu_);
    state_.STUNGatherAttempts++;
    lastSTUNAttemptAt_ = clock_.Now();
  }
  auto observations = stun::Gather(ctx, servers, timeout);
  // A failure drops the old observations and keeps the error text, but unlike the other two
  // outcomes it asks for no republish.
  if (!observations) {
    (void)setSTUNObservations({}, {}, observations.error().Text(), Time(), false);
    return Fail(Errorf("gather STUN candidates: %w", observations.error()));
  }
  std::vector<std::string> ips;
  for (const auto& o : *observations) ips.push_back(o.IP);
  auto hints = stunCandidateHints(host_->ID(), host_->Addrs(), ips);
  if (setSTUNObservations(ips, hints, "", clock_.Now(), true)) {
    triggerSelfRepublish("stun candidate refresh");
  }
  return hints;
}

// Skipping counts as success. At 29 s after the last attempt nothing is asked, at exactly 30 s a
// gathering runs. The shared lock must be gone by then, because GatherSTUNCandidates locks mu_
// itself.
Result<void> Service::refreshSTUNCandidatesForPublish(const Context& ctx) {
  Time last;
  {
    std::shared_lock lock(mu_);
    if (cfg_.Network.StunServers.empty()) return {};
    last = lastSTUNAttemptAt_;
  }
  if (!last.IsZero() && clock_.Since(last) < kSTUNRefreshInterval) return {};
  if (auto gathered = GatherSTUNCandidates(ctx); !gathered) return Fail(gathered.error());
  return {};
}

// The result is true when the flag, the reason or the advertised hints changed, but only changed
// hints lead to a republish. The update time moves on each call, even one that changes nothing. A
// blank reason becomes "suppressed" or "enabled".
bool Service::ConfigureSTUNHintSuppression(bool suppress, std::string_view reasonText) {
  std::string reason(TrimSpace(reasonText));
  if (reason.empty()) reason = suppress ? "suppressed" : "enabled";
  const Time now = clock_.Now();
  bool changed = false;
  bool hintsChanged = false;
  {
    std::unique_lock lock(mu_);
    const bool oldFlag = state_.SuppressSTUNHints;
    const std::string oldReason = state_.LastSTUNHintPolicyReason;
    const std::string oldHints = joinedHintsLocked();
    state_.SuppressSTUNHints = suppress;
    state_.LastSTUNHintPolicyReason = reason;
    state_.LastSTUNHintPolicyUpdatedAt = now;
    // Runs even if the flag stays the same, so another input changed since the last recompute
    // takes effect here.
    recomputeHintsLocked();
    hintsChanged = oldHints != joinedHintsLocked();
    changed = oldFlag != suppress || oldReason != reason || hintsChanged;
  }
  if (hintsChanged) triggerSelfRepublish("stun hint policy update");
  return changed;
}

}  // namespace norvex::dht
