#pragma once

// The DHT layer of this node in one report: the names and keys it publishes under, the
// hole-punch settings, the service's runtime state when it runs, and the signed records it
// published or last resolved (freshly signed samples where it published none).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/config/config.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/dht_advertisements.h"

namespace norvex::dht {

struct Status {
  bool Enabled = false;
  std::string Namespace;
  std::string ValidatorNamespace;
  std::vector<std::string> BootstrapPeers;
  std::string PeerKey;
  std::string MailboxKeyPrefix;
  std::string MailboxIndexKey;
  Time GeneratedAt;
  std::optional<State> Runtime;
  protocol::SignedPeerAdvertisement PeerAdvertisement;
  std::optional<protocol::SignedMailboxAdvertisement> MailboxAdvertisement;
  std::optional<protocol::SignedMailboxIndexAdvertisement> MailboxIndexAdvertisement;
  std::optional<protocol::SignedPeerAdvertisement> LastResolvedAdvertisement;
  std::optional<protocol::SignedMailboxAdvertisement> LastResolvedMailboxAdvertisement;
  std::optional<protocol::SignedMailboxIndexAdvertisement> LastResolvedMailboxIndexAdvertisement;
  std::string HolePunchUDPWaitTimeout;
  int64_t HolePunchUDPPrimingAttempts = 0;
  std::string HolePunchUDPPrimingInterval;
  std::string HolePunchMixedWaitTimeout;
  int64_t HolePunchMixedPrimingAttempts = 0;
  std::string HolePunchMixedPrimingInterval;

  // Indented two spaces per level, members in field order.
  Result<std::string> JSON() const;
  // "label: value" lines joined by line feeds; a record that cannot be encoded appears as
  // "<encode error: ...>" in its place.
  std::string Text() const;
};

// The report without a running service: three sample records signed now from cfg and local,
// valid 24 hours. A signing error is the result.
Result<Status> BuildStatus(const config::Config& cfg, const identity::LocalIdentity& local,
                           const Clock& clock = SystemClock());

nlohmann::ordered_json ToJSON(const Status& s);

}  // namespace norvex::dht
