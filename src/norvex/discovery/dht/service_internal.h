#pragma once

// The service's helpers, open to its tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/config/config.h"
#include "norvex/discovery/dht/service.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"

namespace norvex::dht {

// A bootstrap entry: the trimmed text, and the peer it names.
struct BootstrapEntry {
  std::string Text;
  PeerAddrInfo Peer;
};

// The entries, trimmed, blank ones skipped; the first that does not parse fails the whole list
// with "parse DHT bootstrap peer %q: %w". Entries naming the same peer stay separate.
Result<std::vector<PeerAddrInfo>> parseBootstrapPeers(const std::vector<std::string>& entries);
// One entry trimmed and parsed: "empty DHT bootstrap peer" for a blank text.
Result<BootstrapEntry> normalizeBootstrapPeer(std::string_view text);
// Whether some entry of the list still names the peer; entries that do not parse are skipped.
bool bootstrapPeerStillConfigured(const std::vector<std::string>& entries,
                                  const p2p::multiformats::PeerID& peer);
// The listen address texts for the port (a negative one counts as 0): TCP over IPv4 and IPv6,
// then QUIC over both when quic is set.
std::vector<std::string> listenAddrStrings(int64_t port, bool quic);
// "public" or "private" when the text is one of them after trimming and lower-casing, else "".
std::string normalizeForceReachability(std::string_view text);
// The base58 ids of the host's connected peers, in byte order.
std::vector<std::string> connectedPeerIDs(const p2p::host::Host& host);

// The least time between two automatic republishes: the duration text, or 30 s when it is blank,
// not a duration or under 5 s.
Duration normalizeRepublishMinInterval(std::string_view text);
// How long an automatic republish waits: 0 when never published or when lastPublished plus the
// interval has passed, else the rest of the interval.
Duration republishDelay(Time now, Time lastPublished, Duration minInterval);

// The relay candidates: network.static_relays, or discovery.dht_bootstrap when that list has no
// entries at all; trimmed, blanks skipped, repeats of a text dropped. An entry that does not
// parse fails with "parse relay candidate %q: %w".
struct RelayCandidates {
  std::vector<std::string> Texts;
  std::vector<PeerAddrInfo> Peers;
};
Result<RelayCandidates> parseRelayCandidates(const config::Config& cfg);

// The addresses as texts that end in the own /p2p/ id (an address naming another peer, and no
// circuit, stays as it is), normalised and in advertising order.
std::vector<std::string> p2pAddrStrings(const p2p::multiformats::PeerID& self,
                                        const std::vector<p2p::multiformats::Multiaddr>& addrs);
// 0 for QUIC v1 over UDP, 5 for TCP, 10 for any other transport, 20 for a relay circuit.
int addressPriority(std::string_view addr);
// By priority, then by the byte order of the text.
void sortAdvertisedAddrs(std::vector<std::string>& addrs);

// What the advertised hints are made of: the state's lists and switches.
struct HintInputs {
  const std::vector<std::string>& listen;
  const std::vector<std::string>& reachable;
  const std::vector<std::string>& relay;
  const std::vector<std::string>& stunHints;
  bool advertiseSTUN = false;  // AdvertiseSTUN and not SuppressSTUNHints
  std::string_view forceReachability;
  std::string_view reachability;
};
// The reachable addresses, then the relay addresses unless the node is public, then the STUN
// hints that name no endpoint already listed; the listen addresses only when all of that is
// empty. Normalised and in advertising order.
std::vector<std::string> advertisedAddressHints(const HintInputs& in);
// Relay addresses are not advertised when reachability is forced public or reported public.
bool shouldSuppressAdvertisedRelayHints(std::string_view forceReachability,
                                        std::string_view reachability);
// "udp_quic|203.0.113.5|4001", "relay_tcp|198.51.100.9|4001": transport, IP and port of an
// address text, or "" when one of them is missing.
std::string advertisedEndpointKey(std::string_view addr);
// The STUN hints whose endpoint is neither among the chosen hints nor among the STUN hints kept
// before them; hints without an endpoint key are always kept.
std::vector<std::string> filterAdvertisedSTUNCandidates(const std::vector<std::string>& stunHints,
                                                        const std::vector<std::string>& chosen);

// A host address worth putting an observed IP into: QUIC over UDP, no circuit, its first IP
// neither loopback nor multicast nor link-local.
bool isUsefulSTUNBaseAddr(const p2p::multiformats::Multiaddr& addr);
// An observed IP worth advertising: loopback (for local tests), or public global unicast.
bool isUsefulObservedIP(std::string_view ip);
// The base with every ip4/ip6 value replaced by ip; none when the families do not match or the
// result does not parse.
std::optional<p2p::multiformats::Multiaddr> replaceMultiaddrIP(
    const p2p::multiformats::Multiaddr& base, std::string_view ip);
// The useful bases with each useful observed IP put in, as p2p address texts, once each, sorted.
std::vector<std::string> stunCandidateHints(const p2p::multiformats::PeerID& self,
                                            const std::vector<p2p::multiformats::Multiaddr>& bases,
                                            const std::vector<std::string>& observedIPs);

// "Unknown", "Public", "Private", else "(unrecognized)".
// The lines joined by line feeds.
std::string joinLF(const std::vector<std::string>& lines);

std::string reachabilityName(p2p::host::Reachability r);
// "Unknown", "Endpoint Independent", "Endpoint Dependent", else "unrecognized".
std::string natDeviceTypeName(p2p::host::NATDeviceType t);

// The circuit addresses of a relay for this node: each relay address joined with /p2p/<relay>,
// /p2p-circuit and /p2p/<self>, normalised and sorted; none when an id or the addresses are
// missing.
std::vector<std::string> relayCircuitAddrStrings(
    std::string_view relayID, const std::vector<p2p::multiformats::Multiaddr>& addrs,
    std::string_view selfID);
// The wait before the next reservation pass. With relay addresses or no failure yet: 5 min
// without a recorded expiry, else the time left less 2 min (half of it when that is under
// 30 s), kept within 30 s and 15 min. Otherwise a back-off from 5 s doubling per further
// failure, at most 60 s.
Duration relayReservationRenewalDelay(Time now, Time expiresAt, int64_t failures,
                                      bool haveRelayAddrs);

}  // namespace norvex::dht
