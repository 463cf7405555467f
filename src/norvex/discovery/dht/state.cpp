/*
 * Turns one State value into an ordered JSON object, a plain conversion that takes no lock and
 * keeps nothing between calls. Flags and counters are assigned directly, times go through setTime,
 * and texts and lists go through SetOptional, so the way a field is written decides whether a
 * reader can count on finding its member. The status report nests the result under its "runtime"
 * member.
 */
#include "norvex/discovery/dht/state.h"

#include "norvex/base/json.h"

namespace norvex::dht {
namespace {

// Has no IsZero test, so the member is there even for an event that has not happened, and a reader
// has to compare the value instead of looking for a missing key. Status::Text goes the other way
// and leaves the runtime's zero times out.
void setTime(nlohmann::ordered_json& j, const char* key, Time t) { j[key] = t.FormatRFC3339Nano(); }

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of the output,
// and moving one changes the text that status_running.json is compared with. A new State field
// needs its own line here, at its place in the struct, since nothing links the two automatically.
nlohmann::ordered_json ToJSON(const State& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["enabled"] = s.Enabled;
  SetOptional(j, "namespace", s.Namespace);
  SetOptional(j, "validator_namespace", s.ValidatorNamespace);
  setTime(j, "started_at", s.StartedAt);
  j["running"] = s.Running;
  SetOptional(j, "peer_id", s.PeerID);
  SetOptional(j, "listen_addresses", s.ListenAddresses);
  SetOptional(j, "advertised_address_hints", s.AdvertisedAddressHints);
  SetOptional(j, "reachable_addresses", s.ReachableAddresses);
  SetOptional(j, "relay_addresses", s.RelayAddresses);
  SetOptional(j, "stun_observed_ips", s.STUNObservedIPs);
  SetOptional(j, "stun_candidate_hints", s.STUNCandidateHints);
  j["suppress_stun_hints"] = s.SuppressSTUNHints;
  // The reason can be missing while its time below is still written, so the two do not come and go
  // together.
  SetOptional(j, "last_stun_hint_policy_reason", s.LastSTUNHintPolicyReason);
  setTime(j, "last_stun_hint_policy_updated_at", s.LastSTUNHintPolicyUpdatedAt);
  SetOptional(j, "bootstrap_peers", s.BootstrapPeers);
  SetOptional(j, "relay_candidates", s.RelayCandidates);
  SetOptional(j, "connected_peers", s.ConnectedPeers);
  // An empty value leaves the member out here, where the text report prints "unknown".
  SetOptional(j, "reachability", s.Reachability);
  setTime(j, "reachability_updated_at", s.ReachabilityUpdatedAt);
  SetOptional(j, "nat_device_tcp", s.NATDeviceTCP);
  SetOptional(j, "nat_device_udp", s.NATDeviceUDP);
  j["quic_enabled"] = s.QUICEnabled;
  j["hole_punch_enabled"] = s.HolePunchEnabled;
  j["auto_relay_enabled"] = s.AutoRelayEnabled;
  j["relay_server_enabled"] = s.RelayServerEnabled;
  j["nat_port_map_enabled"] = s.NATPortMapEnabled;
  j["auto_nat_enabled"] = s.AutoNATEnabled;
  j["nat_service_enabled"] = s.NATServiceEnabled;
  SetOptional(j, "force_reachability", s.ForceReachability);
  SetOptional(j, "stun_servers", s.STUNServers);
  SetOptional(j, "stun_timeout", s.STUNTimeout);
  j["advertise_stun"] = s.AdvertiseSTUN;
  SetOptional(j, "republish_min_interval", s.RepublishMinInterval);
  j["auto_republish_triggers"] = s.AutoRepublishTriggers;
  j["auto_republish_deferred"] = s.AutoRepublishDeferred;
  SetOptional(j, "last_auto_republish_reason", s.LastAutoRepublishReason);
  setTime(j, "next_auto_republish_at", s.NextAutoRepublishAt);
  j["stun_gather_attempts"] = s.STUNGatherAttempts;
  j["stun_gather_successes"] = s.STUNGatherSuccesses;
  setTime(j, "last_stun_gathered_at", s.LastSTUNGatheredAt);
  SetOptional(j, "last_stun_error", s.LastSTUNError);
  // The three counters are copied as they stand; nothing here checks that successes and failures
  // add up to attempts.
  j["relay_reservation_attempts"] = s.RelayReservationAttempts;
  j["relay_reservation_successes"] = s.RelayReservationSuccesses;
  j["relay_reservation_failures"] = s.RelayReservationFailures;
  setTime(j, "last_relay_reserved_at", s.LastRelayReservedAt);
  setTime(j, "last_relay_reservation_expires_at", s.LastRelayReservationExpiresAt);
  SetOptional(j, "last_relay_reservation_error", s.LastRelayReservationError);
  j["routing_peers"] = s.RoutingPeers;
  j["publish_count"] = s.PublishCount;
  j["resolve_count"] = s.ResolveCount;
  j["mailbox_publish_count"] = s.MailboxPublishCount;
  j["mailbox_resolve_count"] = s.MailboxResolveCount;
  j["mailbox_index_publish_count"] = s.MailboxIndexPublishCount;
  j["mailbox_index_resolve_count"] = s.MailboxIndexResolveCount;
  SetOptional(j, "last_published_key", s.LastPublishedKey);
  setTime(j, "last_published_at", s.LastPublishedAt);
  SetOptional(j, "last_resolved_key", s.LastResolvedKey);
  setTime(j, "last_resolved_at", s.LastResolvedAt);
  SetOptional(j, "last_resolved_fingerprint", s.LastResolvedFingerprint);
  SetOptional(j, "last_published_mailbox_key", s.LastPublishedMailboxKey);
  setTime(j, "last_published_mailbox_at", s.LastPublishedMailboxAt);
  SetOptional(j, "last_resolved_mailbox_key", s.LastResolvedMailboxKey);
  setTime(j, "last_resolved_mailbox_at", s.LastResolvedMailboxAt);
  SetOptional(j, "last_resolved_mailbox_owner", s.LastResolvedMailboxOwner);
  // The text report prints this same field as "last mailbox resolved fingerprint".
  SetOptional(j, "last_resolved_mailbox", s.LastResolvedMailbox);
  SetOptional(j, "last_published_mailbox_index_key", s.LastPublishedMailboxIndexKey);
  setTime(j, "last_published_mailbox_index_at", s.LastPublishedMailboxIndexAt);
  SetOptional(j, "last_resolved_mailbox_index_key", s.LastResolvedMailboxIndexKey);
  setTime(j, "last_resolved_mailbox_index_at", s.LastResolvedMailboxIndexAt);
  SetOptional(j, "last_resolved_mailbox_index_owner", s.LastResolvedMailboxIndexOwner);
  SetOptional(j, "last_error", s.LastError);
  return j;
}

}  // namespace norvex::dht
