#include "norvex/discovery/dht/service.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/discovery/dht/service_internal.h"
#include "norvex/discovery/dht/validator.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/relay/circuits.h"
#include "p2p/relay/client.h"

namespace norvex::dht {
namespace {

using p2p::multiformats::Multiaddr;

constexpr auto kBootstrapConnectTimeout = std::chrono::seconds(5);

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

Result<std::vector<Multiaddr>> parseAddrs(const std::vector<std::string>& texts) {
  std::vector<Multiaddr> out;
  for (const auto& text : texts) {
    auto addr = Multiaddr::Parse(text);
    if (!addr) return Fail(addr.error());
    out.push_back(std::move(*addr));
  }
  return out;
}

// The candidates' texts as addresses ending in /p2p/<relay id>, as the host's auto relay takes
// them; a candidate without a transport address has nothing to dial and is left out.
std::vector<Multiaddr> staticRelayAddrs(const RelayCandidates& candidates) {
  std::vector<Multiaddr> out;
  for (const auto& text : candidates.Texts) {
    auto addr = Multiaddr::Parse(text);
    if (addr && !addr->SplitPeer().first.Empty()) out.push_back(std::move(*addr));
  }
  return out;
}

// A circuit relay v2 reservation on h; the relay may be reached over a relayed connection.
RelayReserveFunc hostRelayReserve(p2p::host::Host& h) {
  return [&h](const Context& ctx, const PeerAddrInfo& relay) -> Result<RelayReservation> {
    auto granted = p2p::relay::Reserve(
        ctx, h, relay.ID, {.allowLimited = true, .reason = std::string(kRelayReservationReason)});
    if (!granted) return Fail(granted.error());
    return RelayReservation{.Expiry = granted->expiry};
  };
}

}  // namespace

Result<std::shared_ptr<Service>> Service::Start(const Context& ctx, const config::Config& cfg,
                                                const identity::LocalIdentity& local,
                                                const StartOptions& options) {
  auto key = p2p::crypto::PrivateKey::FromBytes(local.IdentityPrivateKey);
  if (!key) return Fail(Errorf("wrap identity private key for libp2p: %w", key.error()));
  std::string ns = normalizedNamespace(cfg.Discovery.DhtNamespace);
  auto bootstrap = parseBootstrapPeers(cfg.Discovery.DhtBootstrap);
  if (!bootstrap) return Fail(bootstrap.error());
  auto relays = parseRelayCandidates(cfg);
  if (!relays) return Fail(relays.error());
  // The node's own id in a list (an invite of its own imported, a copied profile) is never
  // dialled, as a bootstrap peer or as a relay: the dial could only fail.
  if (auto self = p2p::multiformats::PeerID::FromPublicKey(key->Public().Marshal())) {
    std::erase_if(*bootstrap, [&](const PeerAddrInfo& peer) { return peer.ID == *self; });
    for (size_t i = relays->Peers.size(); i-- > 0;) {
      if (relays->Peers[i].ID != *self) continue;
      relays->Peers.erase(relays->Peers.begin() + static_cast<std::ptrdiff_t>(i));
      relays->Texts.erase(relays->Texts.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  const std::string forced = normalizeForceReachability(cfg.Network.ForceReachability);
  auto listen = parseAddrs(options.listenAddrs.empty()
                               ? listenAddrStrings(cfg.Network.ListenPort, cfg.Network.EnableQuic)
                               : options.listenAddrs);
  if (!listen) return Fail(Errorf("create libp2p host: %w", listen.error()));
  const p2p::crypto::PrivateKey identityKey = *key;
  p2p::host::Options hostOptions{.identity = std::move(*key), .listenAddrs = std::move(*listen)};
  hostOptions.enableQUIC = cfg.Network.EnableQuic;
  hostOptions.holePunching = cfg.Network.EnableHolePunch;
  hostOptions.natPortMap = cfg.Network.EnableNatPortMap;
  hostOptions.autoNAT = cfg.Network.EnableAutoNat;
  hostOptions.autoNATService = cfg.Network.EnableNatService;
  hostOptions.relayService = cfg.Network.EnableRelayServer;
  if (cfg.Network.EnableAutoRelay) hostOptions.staticRelays = staticRelayAddrs(*relays);
  if (forced == "public") hostOptions.forceReachability = p2p::host::ForcedReachability::kPublic;
  if (forced == "private") hostOptions.forceReachability = p2p::host::ForcedReachability::kPrivate;
  const p2p::host::ForcedReachability forcedReachability = hostOptions.forceReachability;
  hostOptions.dht = true;
  // The host's own error already reads "create libp2p host: ...".
  auto host = p2p::host::Host::Create(std::move(hostOptions));
  if (!host) return Fail(host.error());
  // Circuits are how peers behind a NAT reach this node and how it reaches them; the relay
  // service carries them for others only when asked to.
  if (auto circuits = p2p::relay::EnableCircuits(**host); !circuits) {
    (*host)->Close();
    return Fail(Errorf("create libp2p host: %w", circuits.error()));
  }
  std::unique_ptr<p2p::relay::Service> relayService;
  if (cfg.Network.EnableRelayServer) {
    auto started = p2p::relay::Service::Start(**host, identityKey, *options.clock);
    if (!started) {
      (*host)->Close();
      return Fail(Errorf("create libp2p host: %w", started.error()));
    }
    relayService = std::move(*started);
  }

  const std::string validatorNs = validatorNamespace(cfg.Discovery.DhtNamespace);
  p2p::kad::DHTOptions routerOptions;
  routerOptions.mode = p2p::kad::Mode::kServer;
  routerOptions.protocolPrefix = "/" + validatorNs;
  routerOptions.validators.Register(validatorNs,
                                    std::make_shared<advertisementValidator>(*options.clock));
  for (const auto& peer : *bootstrap) {
    // The router dials one transport address per entry; an entry naming only the peer is left to
    // the connects below, which can use what the peer store knows.
    for (const auto& addr : peer.Addrs) {
      routerOptions.bootstrapPeers.push_back({addr, peer.ID, ""});
    }
  }
  routerOptions.clock = options.clock;
  auto router = p2p::kad::DHT::Create(**host, std::move(routerOptions));
  if (!router) {
    if (relayService) relayService->Close();
    (*host)->Close();
    return Fail(Errorf("create DHT router: %w", router.error()));
  }
  // The router's bootstrap dials the same peers as the connects below, so both share one window
  // of the connect limit: a peer that never answers holds Start that long, not twice as long.
  // Without reachable peers, or with the window over, the table simply starts with what it has
  // and fills from later connections.
  CancelScope bootstrapWindow(ctx, kBootstrapConnectTimeout);
  if (auto boot = (*router)->Bootstrap(bootstrapWindow);
      !boot && !IsError(boot.error(), p2p::kad::ErrNoPeersInTable) &&
      !(IsError(boot.error(), ErrDeadlineExceeded) && !ctx.Done())) {
    (*router)->Close();
    if (relayService) relayService->Close();
    (*host)->Close();
    return Fail(Errorf("bootstrap DHT router: %w", boot.error()));
  }

  RelayReserveFunc reserve;
  if (cfg.Network.EnableAutoRelay) {
    reserve = options.relayReserve ? options.relayReserve : hostRelayReserve(**host);
  }
  std::shared_ptr<Service> s(new Service(local, cfg, ns, std::move(*host), std::move(*router),
                                         *options.clock, std::move(reserve)));
  s->relayService_ = std::move(relayService);
  {
    std::unique_lock lock(s->mu_);
    dht::State& st = s->state_;
    st.Enabled = cfg.Discovery.DhtEnabled;
    st.Namespace = ns;
    st.ValidatorNamespace = validatorNs;
    st.StartedAt = s->clock_.Now();
    st.Running = true;
    st.BootstrapPeers = cfg.Discovery.DhtBootstrap;
    st.RelayCandidates = relays->Texts;
    st.QUICEnabled = cfg.Network.EnableQuic;
    st.HolePunchEnabled = cfg.Network.EnableHolePunch;
    st.AutoRelayEnabled = cfg.Network.EnableAutoRelay;
    st.RelayServerEnabled = cfg.Network.EnableRelayServer;
    st.NATPortMapEnabled = cfg.Network.EnableNatPortMap;
    st.AutoNATEnabled = cfg.Network.EnableAutoNat;
    st.NATServiceEnabled = cfg.Network.EnableNatService;
    st.ForceReachability = forced;
    st.STUNServers = cfg.Network.StunServers;
    st.STUNTimeout = std::string(TrimSpace(cfg.Network.StunTimeout));
    st.AdvertiseSTUN = cfg.Network.AdvertiseStun;
    st.RepublishMinInterval =
        FormatDuration(normalizeRepublishMinInterval(cfg.Network.DynamicRepublishMinInterval));
  }
  s->refreshDynamicState();
  s->startEventWatchers(s->watch_);
  // Started once the watcher listens, so that it hears their first results.
  auto nat =
      p2p::nat::NATServices::Start(*s->host_, {.portMap = cfg.Network.EnableNatPortMap,
                                               .autoNAT = cfg.Network.EnableAutoNat,
                                               .autoNATService = cfg.Network.EnableNatService,
                                               .forced = forcedReachability,
                                               .clock = options.clock});
  if (nat) {
    s->nat_ = std::move(*nat);
  } else {
    s->recordError(Errorf("start NAT services: %w", nat.error()));
  }
  if (cfg.Network.EnableHolePunch) {
    auto puncher = p2p::dcutr::HolePuncher::Start(*s->host_, *options.clock);
    if (puncher) {
      s->holePuncher_ = std::move(*puncher);
    } else {
      s->recordError(Errorf("start hole punching: %w", puncher.error()));
    }
  }
  // Its address updates reach the relay addresses through the watcher, like the reservations'.
  if (auto relayAddrs = staticRelayAddrs(*relays);
      cfg.Network.EnableAutoRelay && !relayAddrs.empty()) {
    auto autoRelay = p2p::relay::AutoRelay::Start(*s->host_, *options.clock,
                                                  {.staticRelays = std::move(relayAddrs)});
    if (autoRelay) {
      s->autoRelay_ = std::move(*autoRelay);
    } else {
      s->recordError(Errorf("start auto relay: %w", autoRelay.error()));
    }
  }
  Unreachable unreachable;
  auto bootstrapErr = s->connectBootstrapPeers(bootstrapWindow, *bootstrap, &unreachable);
  // Before the first publish, so that the first advertisement carries the circuit addresses.
  // The start waits for one connect limit here, not the renewal's limit per candidate, and
  // does not dial again a bootstrap peer it has just failed to reach (by default the relays are
  // the bootstrap peers): such relays are left to the renewal task, which tries them again.
  if (cfg.Network.EnableAutoRelay && !relays->Peers.empty()) {
    s->reserveRelaySlots(CancelScope(ctx, kBootstrapConnectTimeout), relays->Peers, &unreachable);
    s->startRelayReservationLoop(s->watch_, std::move(relays->Peers));
  }
  // The first advertisement carries the STUN hints already; the publish below then finds the
  // attempt fresh and does not ask the servers again.
  if (auto gathered = s->GatherSTUNCandidates(ctx); !gathered) s->recordError(gathered.error());
  auto published = s->PublishSelf(ctx);
  if (!published) {
    // With no peer reached the publish can only find an empty table; the connect errors say
    // why, so they stay the last error rather than that consequence.
    if (bootstrapErr && IsError(published.error(), p2p::kad::ErrNoPeersInTable)) {
      s->recordError(*bootstrapErr);
    }
  }
  s->endStartPublish(!published && IsError(published.error(), p2p::kad::ErrNoPeersInTable));
  return s;
}

Service::Service(const identity::LocalIdentity& local, const config::Config& cfg, std::string ns,
                 std::unique_ptr<p2p::host::Host> host, std::unique_ptr<p2p::kad::DHT> router,
                 Clock& clock, RelayReserveFunc relayReserve)
    : local_(local),
      cfg_(cfg),
      namespace_(std::move(ns)),
      host_(std::move(host)),
      router_(std::move(router)),
      clock_(clock),
      relayReserve_(std::move(relayReserve)) {}

Service::~Service() { (void)Close(); }

Result<void> Service::Close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    state_.Running = false;
  }
  watch_.Cancel();
  Timer republish;
  Timer relay;
  {
    std::lock_guard g(timersMu_);
    timersClosed_ = true;
    republish = std::move(republishTimer_);
    relay = std::move(relayTimer_);
  }
  republish.Stop();
  relay.Stop();
  watchTasks_.Close();
  if (holePuncher_) holePuncher_->Close();
  if (autoRelay_) autoRelay_->Close();
  if (relayService_) relayService_->Close();
  if (nat_) nat_->Close();
  router_->Close();
  host_->Close();
  return {};
}

Result<void> Service::running() const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(ErrServiceNotRunning);
  return {};
}

void Service::recordError(const Error& err) {
  std::unique_lock lock(mu_);
  state_.LastError = err.Text();
}

std::optional<Error> Service::connectBootstrapPeers(const Context& ctx,
                                                    const std::vector<PeerAddrInfo>& peers,
                                                    Unreachable* unreachable) {
  if (peers.empty()) return std::nullopt;
  std::mutex linesMu;
  std::vector<std::string> lines;  // in the order the attempts ended
  {
    TaskGroup group(TaskGroupOptions{.MaxThreads = peers.size()});
    for (const auto& peer : peers) {
      auto queued = group.Go([&, peer](const Context&) {
        auto connected =
            host_->Connect(CancelScope(ctx, kBootstrapConnectTimeout), peer.ID, peer.Addrs);
        if (connected) return;
        std::lock_guard g(linesMu);
        lines.push_back(Sprintf("%s: %v", peer.ID.ToString(), connected.error().Text()));
        if (unreachable != nullptr) unreachable->emplace(peer.ID.ToString(), connected.error());
      });
      if (!queued) {
        std::lock_guard g(linesMu);
        lines.push_back(Sprintf("%s: %v", peer.ID.ToString(), queued.error().Text()));
      }
    }
    group.Close();
  }
  std::optional<Error> err;
  if (!lines.empty()) {
    err = Errorf("bootstrap connect errors: %s", joinLines(lines));
    recordError(*err);
  }
  refreshDynamicState();
  return err;
}

void Service::refreshDynamicState() const {
  if (!running()) return;
  const auto& self = host_->ID();
  auto listen = p2pAddrStrings(self, host_->Addrs());
  auto connected = connectedPeerIDs(*host_);
  const auto routing = static_cast<int64_t>(router_->RoutingTableSize());
  std::unique_lock lock(mu_);
  if (closed_) return;  // a host closed meanwhile reports nothing worth keeping
  state_.PeerID = self.ToString();
  state_.ConnectedPeers = std::move(connected);
  state_.ListenAddresses = std::move(listen);
  recomputeHintsLocked();
  state_.RoutingPeers = routing;
}

std::vector<std::string> Service::advertisedAddressHints() const {
  refreshDynamicState();
  std::shared_lock lock(mu_);
  return state_.AdvertisedAddressHints;
}

identity::LocalIdentity Service::localIdentity() const {
  std::shared_lock lock(mu_);
  return local_;
}

dht::State Service::State() const {
  refreshDynamicState();
  std::shared_lock lock(mu_);
  return state_;  // the lists are vectors of texts, so the copy shares nothing
}

dht::OwnAddresses Service::OwnAddresses() const {
  std::optional<std::vector<std::string>> listen;
  if (running()) listen = p2pAddrStrings(host_->ID(), host_->Addrs());
  std::shared_lock lock(mu_);
  // A closed service keeps the listen addresses it last saw, as State does.
  if (closed_ || !listen) listen = state_.ListenAddresses;
  return {state_.STUNCandidateHints, state_.ReachableAddresses, std::move(*listen)};
}

void Service::UpdateLocalIdentity(const identity::LocalIdentity& local) {
  std::unique_lock lock(mu_);
  local_ = local;
}

Result<void> Service::AddBootstrapPeer(const Context& ctx, std::string_view text) {
  if (auto r = running(); !r) return r;
  auto entry = normalizeBootstrapPeer(text);
  if (!entry) return Fail(entry.error());
  {
    std::unique_lock lock(mu_);
    auto add = [&](std::vector<std::string>& list) {
      if (std::find(list.begin(), list.end(), entry->Text) == list.end()) {
        list.push_back(entry->Text);
      }
    };
    add(cfg_.Discovery.DhtBootstrap);
    add(state_.BootstrapPeers);
  }
  if (entry->Peer.ID == host_->ID()) return {};  // listed, never dialled
  auto connected =
      host_->Connect(CancelScope(ctx, kBootstrapConnectTimeout), entry->Peer.ID, entry->Peer.Addrs);
  if (!connected) {
    auto err = Errorf("connect bootstrap peer: %w", connected.error());
    recordError(err);
    return Fail(err);
  }
  refreshDynamicState();
  return {};
}

Result<void> Service::RemoveBootstrapPeer(std::string_view text) {
  if (auto r = running(); !r) return r;
  auto entry = normalizeBootstrapPeer(text);
  if (!entry) return Fail(entry.error());
  std::vector<std::string> remaining;
  {
    std::unique_lock lock(mu_);
    std::erase(cfg_.Discovery.DhtBootstrap, entry->Text);
    std::erase(state_.BootstrapPeers, entry->Text);
    remaining = state_.BootstrapPeers;
  }
  if (!bootstrapPeerStillConfigured(remaining, entry->Peer.ID)) {
    if (auto closed = host_->ClosePeer(entry->Peer.ID); !closed) {
      auto err = Errorf("disconnect bootstrap peer: %w", closed.error());
      recordError(err);
      return Fail(err);
    }
  }
  refreshDynamicState();
  return {};
}

}  // namespace norvex::dht
