#pragma once

// The DHT service: the node's peer-to-peer host and its Kademlia router, the bootstrap peers,
// and the publishing and resolving of the signed records that make peers findable.
//
// Threads: every call runs on its caller's thread. Start and AddBootstrapPeer connect to
// bootstrap peers in parallel on a task group of their own that is joined before they return;
// the router and the host run their own threads (see p2p/kad/dht.h, p2p/host/host.h). One
// reader-writer lock guards the state and is never held across a connect, put or get. Close
// cancels the service's own context, waits for its tasks, and closes the router, then the host;
// afterwards every call but State fails with ErrServiceNotRunning.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"
#include "norvex/base/time.h"
#include "norvex/config/config.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/discovery/dht/status.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/dht_advertisements.h"
#include "p2p/dcutr/hole_puncher.h"
#include "p2p/host/events.h"
#include "p2p/host/host.h"
#include "p2p/kad/dht.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/nat/services.h"
#include "p2p/relay/auto_relay.h"
#include "p2p/relay/service.h"

namespace norvex::dht {

inline const Error ErrServiceNotRunning = NewError("dht service not running");

// One peer to dial: its id and the transport addresses before its /p2p/ component (none when
// the text named only the peer).
struct PeerAddrInfo {
  p2p::multiformats::PeerID ID;
  std::vector<p2p::multiformats::Multiaddr> Addrs;
};

// A circuit relay reservation granted by a relay: only its expiry is used here, since the
// circuit addresses come from the relay's configured addresses.
struct RelayReservation {
  Time Expiry;
};

// Makes a circuit relay reservation at a relay the host is connected to, bounded by ctx. The
// stream it opens must allow a limited (relayed) connection, for kRelayReservationReason.
using RelayReserveFunc =
    std::function<Result<RelayReservation>(const Context& ctx, const PeerAddrInfo& relay)>;
inline constexpr std::string_view kRelayReservationReason = "norvex relay reservation";

// What a caller may change about how Start builds the service beyond the configuration.
struct StartOptions {
  // Record times, signing and verification; must outlive the service.
  Clock* clock = &SystemClock();
  // When not empty, the host listens on these instead of the wildcard addresses of
  // network.listen_port (tests put "/ip4/127.0.0.1/tcp/0" here).
  std::vector<std::string> listenAddrs{};
  // With network.enable_auto_relay and relay candidates, Start keeps reservations at them
  // through this; when empty, a circuit relay v2 reservation on the service's host is made.
  RelayReserveFunc relayReserve{};
};

class Service {
 public:
  // Builds the host and the router from cfg and local, connects the bootstrap peers and
  // publishes the peer advertisement. Only a bad key, bootstrap entry or relay candidate, or a
  // host or router that cannot be made fails it, and then nothing stays open; unreachable
  // bootstrap peers and a failed first publish land in State().LastError.
  static Result<std::shared_ptr<Service>> Start(const Context& ctx, const config::Config& cfg,
                                                const identity::LocalIdentity& local,
                                                const StartOptions& options = {});
  ~Service();

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops the service; calling it again does nothing.
  Result<void> Close();

  // A copy of the runtime record, after a refresh of what the host and router report.
  dht::State State() const;
  // This node's addresses as State would give them, without listing the connected peers and
  // the routing table: a question to the host's loop that an address read does not need.
  dht::OwnAddresses OwnAddresses() const;
  // The host made at Start; it stays the same while the service lives.
  p2p::host::Host& Host() const { return *host_; }
  // The router made at Start, for diagnostics.
  const p2p::kad::DHT& Router() const { return *router_; }

  // The status report with this service's state and the records it last published and
  // resolved; samples signed now stand in for records never published.
  Result<dht::Status> Status() const;

  // The next advertisement carries the new profile; nothing is republished here.
  void UpdateLocalIdentity(const identity::LocalIdentity& local);
  // Lists the entry (once) and connects to it within 5 s; an unreachable peer stays listed.
  Result<void> AddBootstrapPeer(const Context& ctx, std::string_view text);
  // Unlists every copy of the entry and, unless another entry names the same peer, closes the
  // connections to it.
  Result<void> RemoveBootstrapPeer(std::string_view text);

  // Signs the peer advertisement with the current address hints and puts it into the DHT.
  Result<VerifiedPeerAdvertisement> PublishSelf(const Context& ctx);
  // Signs and puts the mailbox advertisement that names this node as its own mailbox.
  Result<VerifiedMailboxAdvertisement> PublishMailbox(const Context& ctx);
  // Puts a record signed by any owner, after verifying it.
  Result<VerifiedMailboxAdvertisement> PublishMailboxAdvertisement(
      const Context& ctx, const protocol::SignedMailboxAdvertisement& record);
  Result<VerifiedMailboxIndexAdvertisement> PublishMailboxIndex(
      const Context& ctx, const protocol::SignedMailboxIndexAdvertisement& record);

  Result<VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx, std::string_view fingerprint);
  // The named mailbox of the owner; with an empty mailbox fingerprint the routes of the owner's
  // index in order, and last the owner's own mailbox.
  Result<VerifiedMailboxAdvertisement> ResolveMailbox(const Context& ctx,
                                                      std::string_view ownerFingerprint,
                                                      std::string_view mailboxFingerprint);
  Result<VerifiedMailboxIndexAdvertisement> ResolveMailboxIndex(const Context& ctx,
                                                                std::string_view ownerFingerprint);

  // Asks the configured STUN servers for this node's public IP and stores the observations and
  // the hints made from them; a failure clears both. Without servers it clears them and returns
  // no hint.
  Result<std::vector<std::string>> GatherSTUNCandidates(const Context& ctx);
  // Sets whether STUN hints are left out of the advertised hints, and why; true when the flag,
  // the reason or the hints changed.
  bool ConfigureSTUNHintSuppression(bool suppress, std::string_view reason);

  // The least time between automatic republishes (see normalizeRepublishMinInterval); it counts
  // from the next trigger on, a waiting republish keeps its time.
  void ConfigureRepublishMinInterval(std::string_view text);

 private:
  friend struct ServiceTesting;
  friend struct STUNTesting;

  Service(const identity::LocalIdentity& local, const config::Config& cfg, std::string ns,
          std::unique_ptr<p2p::host::Host> host, std::unique_ptr<p2p::kad::DHT> router,
          Clock& clock, RelayReserveFunc relayReserve);

  // ErrServiceNotRunning once Close has begun.
  Result<void> running() const;
  void recordError(const Error& err);
  // Peers a connect just failed to reach, by peer id text, with the connect's error.
  using Unreachable = std::map<std::string, Error, std::less<>>;
  // The connect errors, joined, when there were any; they are recorded too, and each failed
  // peer goes into unreachable when one is given.
  std::optional<Error> connectBootstrapPeers(const Context& ctx,
                                             const std::vector<PeerAddrInfo>& peers,
                                             Unreachable* unreachable = nullptr);
  // The host's id, addresses and connections and the routing table size, into the state.
  void refreshDynamicState() const;
  std::vector<std::string> advertisedAddressHints() const;
  // The hints from the state's current inputs; with mu_ held for writing.
  void recomputeHintsLocked() const;
  std::string joinedHintsLocked() const;
  // Replace a list and recompute the hints in one step; true when the list or the hints changed.
  bool setReachableAddresses(const std::vector<std::string>& addrs);
  bool setRelayAddresses(const std::vector<std::string>& addrs);

  // Watches the host's reachability, NAT type and address events until ctx (which must outlive
  // the watcher) ends or the bus closes.
  void startEventWatchers(const Context& ctx);
  void handleHostEvent(const p2p::host::Event& ev);
  // A node that started without a peer to publish with publishes once the first peer enters
  // its routing table, rather than at the application's next republish job (up to 15 minutes
  // on); until then nobody can find it. Nothing happens before Start has tried its own publish,
  // after any publish succeeded, or while a republish runs or waits.
  void publishForFirstRoutingPeer();
  // Start's own publish was tried; foundEmptyTable when it failed for want of a peer.
  void endStartPublish(bool foundEmptyTable);

  // Republishes the peer advertisement at most once per minimum interval: at most one publish
  // run and one delay timer, the latest reason wins.
  void triggerSelfRepublish(std::string_view reason);
  void startRepublish(const std::string& reason);
  // The run's end; foundEmptyTable when its publish failed for want of a peer.
  void finishRepublish(bool foundEmptyTable = false);
  void startDelayedRepublish(Duration delay);

  // One pass over the relay candidates in order; the relay addresses become the circuit
  // addresses of the relays that granted a reservation. A candidate named in unreachable is
  // not dialled again: its connect fails with the error given there.
  void reserveRelaySlots(const Context& ctx, const std::vector<PeerAddrInfo>& candidates,
                         const Unreachable* unreachable = nullptr);
  // Repeats passes on the task group, each after nextRelayReservationDelay, until ctx (which
  // must outlive the task) ends.
  void startRelayReservationLoop(const Context& ctx, std::vector<PeerAddrInfo> candidates);
  void armRelayRenewal(const Context& ctx,
                       std::shared_ptr<const std::vector<PeerAddrInfo>> candidates);
  Duration nextRelayReservationDelay(Time now) const;

  // Replaces the STUN observations and hints as a whole; true when they or the advertised hints
  // changed.
  bool setSTUNObservations(const std::vector<std::string>& ips,
                           const std::vector<std::string>& hints, std::string_view errText,
                           Time gatheredAt, bool success);
  // Gathers when servers are configured and the last attempt is 30 s old or more.
  Result<void> refreshSTUNCandidatesForPublish(const Context& ctx);
  identity::LocalIdentity localIdentity() const;
  Result<VerifiedMailboxAdvertisement> resolveMailboxAdvertisement(
      const Context& ctx, std::string_view ownerFingerprint, std::string_view mailboxFingerprint);
  // Gets the record under key into record and verifies it; a failure is recorded and its text
  // names the step and what ("peer", "mailbox index", "mailbox").
  template <class Record, class Verify>
  auto getVerified(const Context& ctx, const std::string& key, const char* what, Record& record,
                   Verify verify) -> decltype(verify(record));

  identity::LocalIdentity local_;
  config::Config cfg_;
  const std::string namespace_;
  const std::unique_ptr<p2p::host::Host> host_;
  const std::unique_ptr<p2p::kad::DHT> router_;
  // Port mapping, AutoNAT and the NAT device type, by the network settings; set once in Start.
  std::unique_ptr<p2p::nat::NATServices> nat_;
  // The relay service for other peers and the host's own auto relay, by the network settings;
  // set once in Start, closed before the host.
  std::unique_ptr<p2p::relay::Service> relayService_;
  std::unique_ptr<p2p::relay::AutoRelay> autoRelay_;
  // Upgrades relayed connections to direct ones, by network.enable_hole_punch; set once in Start.
  std::unique_ptr<p2p::dcutr::HolePuncher> holePuncher_;
  Clock& clock_;
  const RelayReserveFunc relayReserve_;

  mutable std::shared_mutex mu_;
  // State() refreshes what the host reports before it copies, so readers write it too.
  mutable dht::State state_;
  bool closed_ = false;
  // Set once Start has tried its own first publish; see publishForFirstRoutingPeer.
  bool startPublishTried_ = false;
  bool republishInFlight_ = false;
  bool republishPending_ = false;
  std::string republishPendingReason_;
  Time lastSTUNAttemptAt_;
  protocol::SignedPeerAdvertisement lastPublishedPeer_;
  protocol::SignedPeerAdvertisement lastResolvedPeer_;
  protocol::SignedMailboxAdvertisement lastPublishedMailbox_;
  protocol::SignedMailboxAdvertisement lastResolvedMailbox_;
  protocol::SignedMailboxIndexAdvertisement lastPublishedMailboxIndex_;
  protocol::SignedMailboxIndexAdvertisement lastResolvedMailboxIndex_;

  // The delay timer of the throttle and the relay renewal timer; Close stops it before it waits for
  // the tasks. A timer call only queues a task, so it never takes mu_ or timersMu_.
  std::mutex timersMu_;
  bool timersClosed_ = false;
  Timer republishTimer_;
  Timer relayTimer_;

  // The service's own background work runs under this context on this group; Close ends both.
  CancelScope watch_{Context::Background()};
  // The event watcher, one publish run, one delay timer and the relay renewal task at most.
  TaskGroup watchTasks_{TaskGroupOptions{.MaxThreads = 4}};
};

}  // namespace norvex::dht
