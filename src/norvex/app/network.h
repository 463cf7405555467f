#pragma once

// Steering of the network services that belongs to no domain: the STUN hint policy, the
// local-network address hints, the DHT bootstrap entries, and what the window shows of the
// running network.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/app/dht_handle.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/state.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/discovery/dht/status.h"
#include "norvex/discovery/peer.h"
#include "norvex/invites/invites.h"

namespace norvex::app {

// Whether the recent attempts favour relays and failures enough to stop advertising the
// STUN-derived hints, with the reason.
std::pair<bool, std::string> shouldSuppressSTUNHints(
    const std::vector<connectivity::AttemptOutcome>& outcomes);

// The dialable addresses of a peer found on the local network.
std::vector<std::string> mdnsPeerAddressHints(const discovery::Peer& peer);
// The peer id text of an announced identity key.
Result<std::string> mdnsPeerID(std::string_view identityKey);

// A bootstrap entry trimmed and checked: "empty DHT bootstrap peer", or
// "parse DHT bootstrap peer %q: %w".
Result<std::string> normalizeDHTBootstrapPeer(std::string_view text);

// Later last-seen first, then by label (the trimmed display name, else the fingerprint, lower-cased
// and trimmed), then by fingerprint; stable, so equal peers keep their order.
void sortDiscoveredPeers(std::vector<discovery::Peer>& peers);

// Threads: safe from any thread.
class Network {
 public:
  virtual ~Network() = default;

  // The status of the running DHT discovery; without one, the report built from the running
  // configuration and identity alone.
  virtual Result<dht::Status> DHTStatus() const = 0;
  // The running DHT discovery's state; none while it does not run.
  virtual std::optional<dht::State> DHTState() const = 0;
  // The DHT bootstrap peers of the configuration (and of the running DHT discovery).
  virtual Result<void> AddDHTBootstrapPeer(const Context& ctx, std::string_view address) = 0;
  virtual Result<void> RemoveDHTBootstrapPeer(std::string_view address) = 0;
  // One STUN gathering, and one publish of the signed peer advertisement, by the running DHT
  // discovery; without one, dht::ErrServiceNotRunning.
  virtual Result<void> GatherSTUNToDHT(const Context& ctx) = 0;
  virtual Result<void> PublishSelfToDHT(const Context& ctx) = 0;

  // The node's own addresses for the invites it makes: advertised hints, then listen
  // addresses, each once; empty without DHT discovery.
  virtual std::vector<std::string> inviteBootstrapPeers() const = 0;
  // Adopts the bootstrap peers a verified invite carries; failures are logged, never returned.
  virtual void importInviteBootstrapPeers(const Context& ctx, const invites::Verified& invite) = 0;

  // The live local-network hints of the peer with this fingerprint.
  virtual std::vector<std::string> mdnsAddressHints(std::string_view fingerprint) const = 0;
  // The diagnostics snapshot as indented JSON: identity, paths, and the state of each service
  // that runs (DHT discovery's from its status report), with the channel refresh overview when
  // it has anything to say. Fails only when the overview cannot be built, with its error.
  virtual Result<std::string> DiagnosticsJSON(const Context& ctx) const = 0;

  // A copy of the peers local-network discovery knows, last seen first, then by label (display
  // name, else fingerprint, without case), then by fingerprint; empty when it does not run.
  virtual std::vector<discovery::Peer> DiscoveredPeers() const = 0;
  // The peers local-network discovery knows now; 0 when it does not run.
  virtual size_t MDNSPeerCount() const = 0;
  // Whether the connectivity service runs.
  virtual bool ConnectivityPresent() const = 0;
  // The running connectivity service's state (its delivery counters); none while it does not run.
  virtual std::optional<connectivity::State> ConnectivityState() const = 0;
};

}  // namespace norvex::app
