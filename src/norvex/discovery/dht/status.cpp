/*
 * Assembles the DHT report and renders it as JSON or text. BuildStatus signs sample records and
 * fills in names, keys and hole-punch settings from the configuration and the local identity;
 * Service::Status starts from that result, adds the runtime state and puts the records the service
 * has stored over the samples. The configuration and the stored records are read under mu_, which
 * is not held while the samples are signed. ToJSON and Status::Text work on the finished Status
 * and need no lock, but they treat empty values differently.
 */
#include "norvex/discovery/dht/status.h"

#include <mutex>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/discovery/dht/validator.h"

namespace norvex::dht {
namespace {

// Joins with ", " and no trailing separator: {"a", "b"} gives "a, b". The "(none)" keeps an empty
// list from looking like a label with a lost value.
std::string list(const std::vector<std::string>& values) {
  if (values.empty()) return "(none)";
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out;
}

// Trimming serves only the test; a text that is not blank comes back with its spaces. The
// hole-punch texts passed here were already trimmed by BuildStatus.
std::string dash(const std::string& text) { return TrimSpace(text).empty() ? "-" : text; }

std::string flag(bool b) { return b ? "true" : "false"; }

// Puts an encoding error into the returned text because Status::Text yields a plain string and has
// no way to fail; Status::JSON hands the error to its caller instead. ToJSON is chosen by the type
// of the record, so a new record type needs its own overload.
template <class T>
std::string recordJSON(const T& record) {
  auto text = IndentJSON(ToJSON(record));
  if (!text) return Sprintf("<encode error: %v>", text.error().Text());
  return *text;
}

}  // namespace

// Signs before filling anything in, so the first signing that fails ends the call and no
// half-filled Status gets out. Nothing is published here; the records exist only in the report.
Result<Status> BuildStatus(const config::Config& cfg, const identity::LocalIdentity& local,
                           const Clock& clock) {
  auto peer = SignPeerAdvertisement(local, cfg, kAdvertisementTTL, clock);
  if (!peer) return Fail(peer.error());
  // The node's own identity key is passed here, so the sample can be made without knowing another
  // node.
  auto mailbox =
      SignMailboxAdvertisement(local, local.IdentityPublicKey, {}, kAdvertisementTTL, clock);
  if (!mailbox) return Fail(mailbox.error());
  // One route is enough for the sample index: it names this node's own fingerprint as the mailbox,
  // with the store-forward and self capabilities.
  protocol::MailboxRoute route;
  route.MailboxFingerprint = local.Fingerprint;
  route.Capabilities = {std::string(kCapabilityStoreForward), std::string(kCapabilitySelf)};
  auto index = SignMailboxIndexAdvertisement(local, {route}, kAdvertisementTTL, clock);
  if (!index) return Fail(index.error());

  Status s;
  s.Enabled = cfg.Discovery.DhtEnabled;
  // Must be set before the keys below, which are built from the normalized name and not from the
  // raw setting. validatorNamespace is given the raw setting itself.
  s.Namespace = normalizedNamespace(cfg.Discovery.DhtNamespace);
  s.ValidatorNamespace = validatorNamespace(cfg.Discovery.DhtNamespace);
  s.BootstrapPeers = cfg.Discovery.DhtBootstrap;
  s.PeerKey = PeerKey(s.Namespace, local.Fingerprint);
  // With namespace "ns" and fingerprint "ab12" this gives "/ns/mailbox/ab12". It is put together
  // by hand because it is only the beginning of a key, while the peer and index keys come whole
  // from their helpers.
  s.MailboxKeyPrefix = Sprintf("/%s/mailbox/%s", s.Namespace, local.Fingerprint);
  s.MailboxIndexKey = MailboxIndexKey(s.Namespace, local.Fingerprint);
  // A separate reading of the clock, taken after the signings, so with a running clock it need not
  // equal the times inside the records.
  s.GeneratedAt = clock.Now();
  // The three results are moved from here on and must not be read again below.
  s.PeerAdvertisement = std::move(*peer);
  s.MailboxAdvertisement = std::move(*mailbox);
  s.MailboxIndexAdvertisement = std::move(*index);
  // Trimming turns " 4s " into "4s" and a blank setting into "", which the JSON leaves out and the
  // text shows as "-". The durations stay text and are not parsed here.
  s.HolePunchUDPWaitTimeout = std::string(TrimSpace(cfg.Network.HolePunchUdpWaitTimeout));
  s.HolePunchUDPPrimingAttempts = cfg.Network.HolePunchUdpPrimingAttempts;
  s.HolePunchUDPPrimingInterval = std::string(TrimSpace(cfg.Network.HolePunchUdpPrimingInterval));
  s.HolePunchMixedWaitTimeout = std::string(TrimSpace(cfg.Network.HolePunchMixedWaitTimeout));
  s.HolePunchMixedPrimingAttempts = cfg.Network.HolePunchMixedPrimingAttempts;
  s.HolePunchMixedPrimingInterval =
      std::string(TrimSpace(cfg.Network.HolePunchMixedPrimingInterval));
  return s;
}

// Locks twice for short copies instead of once for the whole call. The report is therefore not a
// single snapshot: a publish that lands between State() and the second lock can show its new
// record beside counters from before it.
Result<Status> Service::Status() const {
  config::Config cfg;
  {
    // The copy lets BuildStatus work on a stable configuration after the lock is gone.
    std::shared_lock lock(mu_);
    cfg = cfg_;
  }
  // Runs unlocked so that signing does not hold up writers. Keep the calls to localIdentity() and
  // State() outside the lock too: a thread that holds a std::shared_mutex must not lock it again.
  auto built = BuildStatus(cfg, localIdentity(), clock_);
  if (!built) return Fail(built.error());
  // Needs the dht:: prefix, because inside a Service member the bare name Status means this
  // method.
  dht::Status s = std::move(*built);
  s.Runtime = State();
  std::shared_lock lock(mu_);
  // An empty signature marks a record that was never stored. The sample from BuildStatus then
  // stays in the report, so the presence of a record does not prove that it was published.
  if (!lastPublishedPeer_.Signature.empty()) s.PeerAdvertisement = lastPublishedPeer_;
  if (!lastPublishedMailbox_.Signature.empty()) s.MailboxAdvertisement = lastPublishedMailbox_;
  if (!lastPublishedMailboxIndex_.Signature.empty()) {
    s.MailboxIndexAdvertisement = lastPublishedMailboxIndex_;
  }
  // Resolved records have no samples to fall back on; without a stored one the optional stays
  // empty and both renderings leave it out.
  if (!lastResolvedPeer_.Signature.empty()) s.LastResolvedAdvertisement = lastResolvedPeer_;
  if (!lastResolvedMailbox_.Signature.empty()) {
    s.LastResolvedMailboxAdvertisement = lastResolvedMailbox_;
  }
  if (!lastResolvedMailboxIndex_.Signature.empty()) {
    s.LastResolvedMailboxIndexAdvertisement = lastResolvedMailboxIndex_;
  }
  return s;
}

// Insertion order is output order here as well. Unlike the runtime object, this one writes empty
// names and lists, so without bootstrap peers the member is an empty array.
nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.Enabled;
  j["namespace"] = s.Namespace;
  j["validator_namespace"] = s.ValidatorNamespace;
  j["bootstrap_peers"] = s.BootstrapPeers;
  j["peer_key"] = s.PeerKey;
  j["mailbox_key_prefix"] = s.MailboxKeyPrefix;
  j["mailbox_index_key"] = s.MailboxIndexKey;
  j["generated_at"] = s.GeneratedAt.FormatRFC3339Nano();
  // A missing "runtime" member tells a reader that the report was built without a service.
  if (s.Runtime) j["runtime"] = ToJSON(*s.Runtime);
  j["peer_advertisement"] = ToJSON(s.PeerAdvertisement);
  if (s.MailboxAdvertisement) j["mailbox_advertisement"] = ToJSON(*s.MailboxAdvertisement);
  if (s.MailboxIndexAdvertisement) {
    j["mailbox_index_advertisement"] = ToJSON(*s.MailboxIndexAdvertisement);
  }
  if (s.LastResolvedAdvertisement) {
    j["last_resolved_advertisement"] = ToJSON(*s.LastResolvedAdvertisement);
  }
  if (s.LastResolvedMailboxAdvertisement) {
    j["last_resolved_mailbox_advertisement"] = ToJSON(*s.LastResolvedMailboxAdvertisement);
  }
  if (s.LastResolvedMailboxIndexAdvertisement) {
    j["last_resolved_mailbox_index_advertisement"] =
        ToJSON(*s.LastResolvedMailboxIndexAdvertisement);
  }
  // From here on blank texts and zero counts are left out, so a reader should take a missing
  // attempts member as 0.
  if (!s.HolePunchUDPWaitTimeout.empty()) {
    j["hole_punch_udp_wait_timeout"] = s.HolePunchUDPWaitTimeout;
  }
  if (s.HolePunchUDPPrimingAttempts != 0) {
    j["hole_punch_udp_priming_attempts"] = s.HolePunchUDPPrimingAttempts;
  }
  if (!s.HolePunchUDPPrimingInterval.empty()) {
    j["hole_punch_udp_priming_interval"] = s.HolePunchUDPPrimingInterval;
  }
  if (!s.HolePunchMixedWaitTimeout.empty()) {
    j["hole_punch_mixed_wait_timeout"] = s.HolePunchMixedWaitTimeout;
  }
  if (s.HolePunchMixedPrimingAttempts != 0) {
    j["hole_punch_mixed_priming_attempts"] = s.HolePunchMixedPrimingAttempts;
  }
  if (!s.HolePunchMixedPrimingInterval.empty()) {
    j["hole_punch_mixed_priming_interval"] = s.HolePunchMixedPrimingInterval;
  }
  return j;
}

Result<std::string> Status::JSON() const { return IndentJSON(ToJSON(*this)); }

// Collects entries first and joins them at the end. The runtime block prints a selection of State;
// StartedAt, for one, appears only in the JSON.
std::string Status::Text() const {
  std::vector<std::string> lines;
  auto line = [&](const char* label, const std::string& value) {
    lines.push_back(std::string(label) + ": " + value);
  };
  // Uses FormatRFC3339, where the JSON uses FormatRFC3339Nano, so the same instant may read
  // differently in the two forms.
  auto time = [](Time t) { return t.FormatRFC3339(); };
  line("generated", time(GeneratedAt));
  line("enabled", flag(Enabled));
  line("namespace", Namespace);
  line("validator namespace", ValidatorNamespace);
  line("bootstrap peers", list(BootstrapPeers));
  line("peer key", PeerKey);
  line("mailbox key prefix", MailboxKeyPrefix);
  line("mailbox index key", MailboxIndexKey);
  line("policy hole punch udp wait timeout", dash(HolePunchUDPWaitTimeout));
  line("policy hole punch udp priming attempts", Sprintf("%d", HolePunchUDPPrimingAttempts));
  line("policy hole punch udp priming interval", dash(HolePunchUDPPrimingInterval));
  line("policy hole punch mixed wait timeout", dash(HolePunchMixedWaitTimeout));
  line("policy hole punch mixed priming attempts", Sprintf("%d", HolePunchMixedPrimingAttempts));
  line("policy hole punch mixed priming interval", dash(HolePunchMixedPrimingInterval));
  // The lines up to the reservation counters are printed whatever their value; those after them
  // appear only when there is something to show.
  if (Runtime) {
    const State& r = *Runtime;
    auto num = [](int64_t n) { return Sprintf("%d", n); };
    line("runtime running", flag(r.Running));
    line("runtime peer id", r.PeerID);
    line("runtime listen addrs", list(r.ListenAddresses));
    line("runtime advertised hints", list(r.AdvertisedAddressHints));
    line("runtime reachable addrs", list(r.ReachableAddresses));
    line("runtime stun observed ips", list(r.STUNObservedIPs));
    line("runtime stun candidate hints", list(r.STUNCandidateHints));
    line("runtime relay addrs", list(r.RelayAddresses));
    line("runtime relay candidates", list(r.RelayCandidates));
    line("runtime reachability", TrimSpace(r.Reachability).empty() ? "unknown" : r.Reachability);
    line("runtime quic enabled", flag(r.QUICEnabled));
    line("runtime hole punch enabled", flag(r.HolePunchEnabled));
    line("runtime auto relay enabled", flag(r.AutoRelayEnabled));
    line("runtime relay server enabled", flag(r.RelayServerEnabled));
    line("runtime nat port map enabled", flag(r.NATPortMapEnabled));
    line("runtime auto nat enabled", flag(r.AutoNATEnabled));
    line("runtime nat service enabled", flag(r.NATServiceEnabled));
    line("runtime advertise stun", flag(r.AdvertiseSTUN));
    line("runtime suppress stun hints", flag(r.SuppressSTUNHints));
    line("runtime connected peers", list(r.ConnectedPeers));
    line("runtime routing peers", num(r.RoutingPeers));
    line("runtime publish count", num(r.PublishCount));
    line("runtime resolve count", num(r.ResolveCount));
    line("runtime mailbox publish count", num(r.MailboxPublishCount));
    line("runtime mailbox resolve count", num(r.MailboxResolveCount));
    line("runtime mailbox index publish count", num(r.MailboxIndexPublishCount));
    line("runtime mailbox index resolve count", num(r.MailboxIndexResolveCount));
    line("runtime stun gather attempts", num(r.STUNGatherAttempts));
    line("runtime stun gather successes", num(r.STUNGatherSuccesses));
    line("runtime auto republish triggers", num(r.AutoRepublishTriggers));
    line("runtime auto republish deferred", num(r.AutoRepublishDeferred));
    line("runtime relay reservation attempts", num(r.RelayReservationAttempts));
    line("runtime relay reservation successes", num(r.RelayReservationSuccesses));
    line("runtime relay reservation failures", num(r.RelayReservationFailures));

    // Tests for empty without trimming, unlike dash, and drops the whole line instead of printing
    // a placeholder.
    auto text = [&](const char* label, const std::string& v) {
      if (!v.empty()) line(label, v);
    };
    auto when = [&](const char* label, Time t) {
      if (!t.IsZero()) line(label, time(t));
    };
    text("runtime force reachability", r.ForceReachability);
    if (!r.STUNServers.empty()) line("runtime stun servers", list(r.STUNServers));
    text("runtime stun timeout", r.STUNTimeout);
    text("runtime republish min interval", r.RepublishMinInterval);
    when("runtime reachability updated", r.ReachabilityUpdatedAt);
    when("runtime last stun gathered", r.LastSTUNGatheredAt);
    when("runtime stun hint policy updated", r.LastSTUNHintPolicyUpdatedAt);
    when("runtime last relay reserved", r.LastRelayReservedAt);
    when("runtime relay reservation expires", r.LastRelayReservationExpiresAt);
    when("runtime next auto republish", r.NextAutoRepublishAt);
    text("runtime nat tcp", r.NATDeviceTCP);
    text("runtime nat udp", r.NATDeviceUDP);

    // The time alone decides for the group in this block and the five like it: once it is set, the
    // key is printed even if it is empty, and while it is zero a key would not show.
    if (!r.LastPublishedAt.IsZero()) {
      line("last published", time(r.LastPublishedAt));
      line("last published key", r.LastPublishedKey);
    }
    if (!r.LastResolvedAt.IsZero()) {
      line("last resolved", time(r.LastResolvedAt));
      line("last resolved key", r.LastResolvedKey);
      line("last resolved fingerprint", r.LastResolvedFingerprint);
    }
    if (!r.LastPublishedMailboxAt.IsZero()) {
      line("last mailbox published", time(r.LastPublishedMailboxAt));
      line("last mailbox published key", r.LastPublishedMailboxKey);
    }
    if (!r.LastResolvedMailboxAt.IsZero()) {
      line("last mailbox resolved", time(r.LastResolvedMailboxAt));
      line("last mailbox resolved key", r.LastResolvedMailboxKey);
      line("last mailbox resolved owner", r.LastResolvedMailboxOwner);
      line("last mailbox resolved fingerprint", r.LastResolvedMailbox);
    }
    if (!r.LastPublishedMailboxIndexAt.IsZero()) {
      line("last mailbox index published", time(r.LastPublishedMailboxIndexAt));
      line("last mailbox index published key", r.LastPublishedMailboxIndexKey);
    }
    if (!r.LastResolvedMailboxIndexAt.IsZero()) {
      line("last mailbox index resolved", time(r.LastResolvedMailboxIndexAt));
      line("last mailbox index resolved key", r.LastResolvedMailboxIndexKey);
      line("last mailbox index resolved owner", r.LastResolvedMailboxIndexOwner);
    }

    text("runtime last auto republish reason", r.LastAutoRepublishReason);
    text("runtime stun hint policy reason", r.LastSTUNHintPolicyReason);
    text("runtime last error", r.LastError);
    text("runtime last stun error", r.LastSTUNError);
    text("runtime last relay reservation error", r.LastRelayReservationError);
  }
  // Heading and record are separate entries, and the record is itself several lines of indented
  // JSON, so the report cannot be read as one pair per line from here on.
  lines.push_back("peer advertisement:");
  lines.push_back(recordJSON(PeerAdvertisement));
  lines.push_back("mailbox advertisement:");
  // BuildStatus sets this record and the next, so "null" shows only for a Status filled in some
  // other way.
  lines.push_back(MailboxAdvertisement ? recordJSON(*MailboxAdvertisement) : "null");
  lines.push_back("mailbox index advertisement:");
  lines.push_back(MailboxIndexAdvertisement ? recordJSON(*MailboxIndexAdvertisement) : "null");
  // Here the heading goes as well when there is no record, unlike the two above.
  if (LastResolvedAdvertisement) {
    lines.push_back("last resolved advertisement:");
    lines.push_back(recordJSON(*LastResolvedAdvertisement));
  }
  if (LastResolvedMailboxAdvertisement) {
    lines.push_back("last resolved mailbox advertisement:");
    lines.push_back(recordJSON(*LastResolvedMailboxAdvertisement));
  }
  if (LastResolvedMailboxIndexAdvertisement) {
    lines.push_back("last resolved mailbox index advertisement:");
    lines.push_back(recordJSON(*LastResolvedMailboxIndexAdvertisement));
  }
  // Puts the line feed between entries only, so the text ends without one and a caller that needs
  // it adds it.
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace norvex::dht
