#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "norvex/base/time.h"

namespace norvex::dht {

// The DHT service's runtime record: what the service was started with, what the host and the
// router look like now, and the counters and last keys of publishing and resolving. The service
// hands out copies; the JSON form is part of the diagnostics snapshot.
struct State {
  bool Enabled = false;
  std::string Namespace;
  std::string ValidatorNamespace;
  Time StartedAt;
  bool Running = false;
  std::string PeerID;
  std::vector<std::string> ListenAddresses;
  std::vector<std::string> AdvertisedAddressHints;
  std::vector<std::string> ReachableAddresses;
  std::vector<std::string> RelayAddresses;
  std::vector<std::string> STUNObservedIPs;
  std::vector<std::string> STUNCandidateHints;
  bool SuppressSTUNHints = false;
  std::string LastSTUNHintPolicyReason;
  Time LastSTUNHintPolicyUpdatedAt;
  std::vector<std::string> BootstrapPeers;
  std::vector<std::string> RelayCandidates;
  std::vector<std::string> ConnectedPeers;
  std::string Reachability;
  Time ReachabilityUpdatedAt;
  std::string NATDeviceTCP;
  std::string NATDeviceUDP;
  bool QUICEnabled = false;
  bool HolePunchEnabled = false;
  bool AutoRelayEnabled = false;
  bool RelayServerEnabled = false;
  bool NATPortMapEnabled = false;
  bool AutoNATEnabled = false;
  bool NATServiceEnabled = false;
  std::string ForceReachability;
  std::vector<std::string> STUNServers;
  std::string STUNTimeout;
  bool AdvertiseSTUN = false;
  std::string RepublishMinInterval;
  int64_t AutoRepublishTriggers = 0;
  int64_t AutoRepublishDeferred = 0;
  std::string LastAutoRepublishReason;
  Time NextAutoRepublishAt;
  int64_t STUNGatherAttempts = 0;
  int64_t STUNGatherSuccesses = 0;
  Time LastSTUNGatheredAt;
  std::string LastSTUNError;
  int64_t RelayReservationAttempts = 0;
  int64_t RelayReservationSuccesses = 0;
  int64_t RelayReservationFailures = 0;
  Time LastRelayReservedAt;
  Time LastRelayReservationExpiresAt;
  std::string LastRelayReservationError;
  int64_t RoutingPeers = 0;
  int64_t PublishCount = 0;
  int64_t ResolveCount = 0;
  int64_t MailboxPublishCount = 0;
  int64_t MailboxResolveCount = 0;
  int64_t MailboxIndexPublishCount = 0;
  int64_t MailboxIndexResolveCount = 0;
  std::string LastPublishedKey;
  Time LastPublishedAt;
  std::string LastResolvedKey;
  Time LastResolvedAt;
  std::string LastResolvedFingerprint;
  std::string LastPublishedMailboxKey;
  Time LastPublishedMailboxAt;
  std::string LastResolvedMailboxKey;
  Time LastResolvedMailboxAt;
  std::string LastResolvedMailboxOwner;
  std::string LastResolvedMailbox;
  std::string LastPublishedMailboxIndexKey;
  Time LastPublishedMailboxIndexAt;
  std::string LastResolvedMailboxIndexKey;
  Time LastResolvedMailboxIndexAt;
  std::string LastResolvedMailboxIndexOwner;
  std::string LastError;
};

// This node's own addresses as the record and the host give them now, the same lists State holds.
struct OwnAddresses {
  std::vector<std::string> STUNCandidateHints;
  std::vector<std::string> ReachableAddresses;
  std::vector<std::string> ListenAddresses;

  bool operator==(const OwnAddresses&) const = default;
};

// Members in field order; numbers, flags and times are always written (a time never set as
// 0001-01-01T00:00:00Z), empty texts and lists are left out.
nlohmann::ordered_json ToJSON(const State& s);

}  // namespace norvex::dht
