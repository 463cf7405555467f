/*
 * Takes a circuit address apart around its first /p2p-circuit component, and builds one from a
 * relay address and a target. Parsing joins the components on either side back into text, parses
 * each side by itself and splits the peer id off its end. Building passes its result through the
 * same parser, so both accept the same shapes.
 */
#include "p2p/relay/circuit_addr.h"

#include <algorithm>

#include "norvex/base/format.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::relay {

norvex::Result<CircuitAddr> ParseCircuitAddr(const Multiaddr& addr) {
  auto parts = addr.Components();
  auto circuit = std::ranges::find_if(
      parts, [](const auto& c) { return c.Code() == multiformats::kProtoP2PCircuit; });
  auto refuse = [&](std::string_view why) {
    return norvex::Fail(norvex::Errorf("%w: %s: %s", ErrNotCircuitAddr, addr.ToString(), why));
  };
  if (circuit == parts.end()) return refuse("no /p2p-circuit");
  std::string before;
  for (auto it = parts.begin(); it != circuit; ++it) before += it->ToString();
  std::string after;
  for (auto it = circuit + 1; it != parts.end(); ++it) after += it->ToString();
  auto head = Multiaddr::Parse(before);
  if (before.empty() || !head) return refuse("no relay before /p2p-circuit");
  auto [transport, relay] = head->SplitPeer();
  if (!relay) return refuse("the relay's /p2p/<id> is missing");
  // A peer id still left in the transport means that two stood before the circuit:
  // /p2p/U/p2p/R/p2p-circuit leaves /p2p/U here.
  if (transport.HasProtocol(multiformats::kProtoP2P)) return refuse("more than one relay");
  CircuitAddr out{.relayTransport = std::move(transport), .relay = std::move(*relay)};
  if (after.empty()) return out;
  auto tail = Multiaddr::Parse(after);
  // A second circuit is caught here, as the search stopped at the first: the tail
  // /p2p/R/p2p-circuit/p2p/T has three components, not one.
  if (!tail || tail->Components().size() != 1) return refuse("only /p2p/<target> may follow");
  auto [rest, target] = tail->SplitPeer();
  if (!target || !rest.Empty()) return refuse("only /p2p/<target> may follow");
  out.target = std::move(*target);
  return out;
}

norvex::Result<Multiaddr> CircuitAddrFor(const Multiaddr& relayAddr, const PeerID& target) {
  auto tail = Multiaddr::Parse("/p2p-circuit/p2p/" + target.ToString());
  if (!tail) return norvex::Fail(tail.error());
  auto full = relayAddr.Encapsulate(*tail);
  if (!full) return norvex::Fail(full.error());
  // The parsed value is dropped; the call is there to reject a relayAddr that lacks its peer id or
  // already holds a circuit.
  if (auto parsed = ParseCircuitAddr(*full); !parsed) return norvex::Fail(parsed.error());
  return full;
}

}  // namespace p2p::relay
