#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/config/config.h"
#include "norvex/connectivity/resolver.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/discovery/dht/status.h"
#include "norvex/identity/local_identity.h"
#include "norvex/logging/logging.h"
#include "norvex/protocol/dht_advertisements.h"
#include "p2p/host/host.h"

namespace norvex::app {

// What the application needs of DHT discovery. The running service stands behind it; a test
// double stands in for it where a failure must be injected. It is also the connectivity
// service's resolver of signed advertisements.
class DHTHandle : public connectivity::Resolver, public connectivity::selfStateProvider {
 public:
  virtual Result<void> Close() = 0;
  dht::State State() const override = 0;
  virtual p2p::host::Host& Host() const = 0;
  virtual void UpdateLocalIdentity(const identity::LocalIdentity& local) = 0;
  virtual Result<void> AddBootstrapPeer(const Context& ctx, std::string_view text) = 0;
  virtual Result<void> RemoveBootstrapPeer(std::string_view text) = 0;
  virtual Result<dht::VerifiedPeerAdvertisement> PublishSelf(const Context& ctx) = 0;
  // The STUN candidate hints of one gathering over the configured servers.
  virtual Result<std::vector<std::string>> GatherSTUNCandidates(const Context& ctx) = 0;
  // True when the policy changed.
  virtual bool ConfigureSTUNHintSuppression(bool suppress, std::string_view reason) = 0;
  virtual void ConfigureRepublishMinInterval(std::string_view text) = 0;
  virtual Result<dht::Status> Status() const = 0;

  // The mailbox records of this node. A double that does not stand in for them refuses them.
  virtual Result<dht::VerifiedMailboxAdvertisement> PublishMailbox(const Context& ctx) {
    return refuseMailboxRecords<dht::VerifiedMailboxAdvertisement>(ctx);
  }
  virtual Result<dht::VerifiedMailboxAdvertisement> PublishMailboxAdvertisement(
      const Context& ctx, const protocol::SignedMailboxAdvertisement&) {
    return refuseMailboxRecords<dht::VerifiedMailboxAdvertisement>(ctx);
  }
  virtual Result<dht::VerifiedMailboxIndexAdvertisement> PublishMailboxIndex(
      const Context& ctx, const protocol::SignedMailboxIndexAdvertisement&) {
    return refuseMailboxRecords<dht::VerifiedMailboxIndexAdvertisement>(ctx);
  }

 private:
  // An ended context is reported as such, as a running service would.
  template <class T>
  static Result<T> refuseMailboxRecords(const Context& ctx) {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(dht::ErrServiceNotRunning);
  }
};

// Starts DHT discovery with the whole configuration and the identity.
using DHTStarter = std::function<Result<std::shared_ptr<DHTHandle>>(
    const Context& ctx, const config::Config& cfg, const identity::LocalIdentity& local)>;

// The handle over a running dht::Service.
class ServiceDHT : public DHTHandle {
 public:
  explicit ServiceDHT(std::shared_ptr<dht::Service> service) : service_(std::move(service)) {}

  Result<void> Close() override { return service_->Close(); }
  dht::State State() const override { return service_->State(); }
  dht::OwnAddresses OwnAddresses() const override { return service_->OwnAddresses(); }
  p2p::host::Host& Host() const override { return service_->Host(); }
  void UpdateLocalIdentity(const identity::LocalIdentity& local) override {
    service_->UpdateLocalIdentity(local);
  }
  Result<void> AddBootstrapPeer(const Context& ctx, std::string_view text) override {
    return service_->AddBootstrapPeer(ctx, text);
  }
  Result<void> RemoveBootstrapPeer(std::string_view text) override {
    return service_->RemoveBootstrapPeer(text);
  }
  Result<dht::VerifiedPeerAdvertisement> PublishSelf(const Context& ctx) override {
    return service_->PublishSelf(ctx);
  }
  Result<std::vector<std::string>> GatherSTUNCandidates(const Context& ctx) override {
    return service_->GatherSTUNCandidates(ctx);
  }
  bool ConfigureSTUNHintSuppression(bool suppress, std::string_view reason) override {
    return service_->ConfigureSTUNHintSuppression(suppress, reason);
  }
  void ConfigureRepublishMinInterval(std::string_view text) override {
    service_->ConfigureRepublishMinInterval(text);
  }
  Result<dht::Status> Status() const override { return service_->Status(); }
  Result<dht::VerifiedMailboxAdvertisement> PublishMailbox(const Context& ctx) override {
    return service_->PublishMailbox(ctx);
  }
  Result<dht::VerifiedMailboxAdvertisement> PublishMailboxAdvertisement(
      const Context& ctx, const protocol::SignedMailboxAdvertisement& record) override {
    return service_->PublishMailboxAdvertisement(ctx, record);
  }
  Result<dht::VerifiedMailboxIndexAdvertisement> PublishMailboxIndex(
      const Context& ctx, const protocol::SignedMailboxIndexAdvertisement& record) override {
    return service_->PublishMailboxIndex(ctx, record);
  }
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(
      const Context& ctx, std::string_view ownerFingerprint,
      std::string_view mailboxFingerprint) override {
    return service_->ResolveMailbox(ctx, ownerFingerprint, mailboxFingerprint);
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                     std::string_view fingerprint) override {
    return service_->ResolvePeer(ctx, fingerprint);
  }

  dht::Service& Service() const { return *service_; }

 private:
  std::shared_ptr<dht::Service> service_;
};

// dht::Service::Start behind a handle; listenAddrs, when not empty, replace the wildcard
// addresses of network.listen_port. Without them, where network.listen_port leaves the choice to
// the system, the ports bound are remembered in listen_ports.json of the data directory and
// asked for again at the next start; a port taken meanwhile is chosen anew (one warning to
// logger) and remembered.
DHTStarter ServiceDHTStarter(std::vector<std::string> listenAddrs = {},
                             Clock* clock = &SystemClock(), logging::Logger logger = {});

}  // namespace norvex::app
