/*
 * Loads, upgrades and saves the JSON settings of one profile. An Environment value picks the
 * profile and its data directory. Load then either decodes the config.json found there or builds a
 * record with Default and writes it at once. Decoding fills a zeroed Config through the FromJSON
 * overloads, and applyDefaults then replaces whatever is still blank or out of range and runs the
 * version upgrades. Saving goes the other way through toJSON, whose keys must match those the
 * readers look up. The code holds no global state: the process environment is read only in
 * Environment::FromProcess, and failures come back as wrapped errors.
 */
#include "norvex/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/error.h"
#include "norvex/base/fs.h"
#include "norvex/base/json.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/strconv.h"
#include "norvex/base/text.h"
#include "norvex/config/config_internal.h"

namespace norvex::config {

using Json = nlohmann::ordered_json;

// The record readers live in this namespace so that the JSON decoder finds them by
// argument-dependent lookup. The type names are Go's, so decode errors read as the Go program's.

Result<void> FromJSON(const Json& j, config::Paths& p) {
  // The outcome of the single Read calls is not looked at here; what Finish returns is the result
  // of the whole section. The same pattern holds in each reader below, so a reader must end by
  // returning Finish.
  JSONObjectReader r(j, "config.Paths");
  r.Read("config_path", p.ConfigPath);
  r.Read("db_path", p.DbPath);
  r.Read("log_path", p.LogPath);
  return r.Finish();
}

Result<void> FromJSON(const Json& j, LoggingConfig& l) {
  JSONObjectReader r(j, "config.LoggingConfig");
  r.Read("level", l.Level);
  return r.Finish();
}

Result<void> FromJSON(const Json& j, IdentityConfig& i) {
  JSONObjectReader r(j, "config.IdentityConfig");
  r.Read("display_name", i.DisplayName);
  r.Read("description", i.Description);
  // Taken as the file gives it; applyDefaults later brings it into the range 0 to 150.
  r.Read("age", i.Age);
  r.Read("device_label", i.DeviceLabel);
  return r.Finish();
}

// A new setting needs its field in the struct, a Read here and an assignment in toJSON under the
// same key; without the last, a save would drop it. If zero, blank or false is not a usable value
// for it, applyDefaults needs a line too.
Result<void> FromJSON(const Json& j, NetworkConfig& n) {
  JSONObjectReader r(j, "config.NetworkConfig");
  r.Read("listen_port", n.ListenPort);
  r.Read("enable_quic", n.EnableQuic);
  r.Read("enable_hole_punch", n.EnableHolePunch);
  r.Read("enable_auto_relay", n.EnableAutoRelay);
  r.Read("enable_relay_server", n.EnableRelayServer);
  r.Read("enable_nat_port_map", n.EnableNatPortMap);
  r.Read("enable_auto_nat", n.EnableAutoNat);
  r.Read("enable_nat_service", n.EnableNatService);
  r.Read("static_relays", n.StaticRelays);
  r.Read("force_reachability", n.ForceReachability);
  r.Read("stun_servers", n.StunServers);
  // Kept as text, like the other durations. A value from a file older than version 3 is read here
  // and then replaced by applyDefaults.
  r.Read("stun_timeout", n.StunTimeout);
  r.Read("advertise_stun", n.AdvertiseStun);
  r.Read("dynamic_republish_min_interval", n.DynamicRepublishMinInterval);
  r.Read("hole_punch_udp_wait_timeout", n.HolePunchUdpWaitTimeout);
  r.Read("hole_punch_udp_priming_attempts", n.HolePunchUdpPrimingAttempts);
  r.Read("hole_punch_udp_priming_interval", n.HolePunchUdpPrimingInterval);
  r.Read("hole_punch_mixed_wait_timeout", n.HolePunchMixedWaitTimeout);
  r.Read("hole_punch_mixed_priming_attempts", n.HolePunchMixedPrimingAttempts);
  r.Read("hole_punch_mixed_priming_interval", n.HolePunchMixedPrimingInterval);
  return r.Finish();
}

Result<void> FromJSON(const Json& j, DiscoveryConfig& d) {
  JSONObjectReader r(j, "config.DiscoveryConfig");
  r.Read("mdns_enabled", d.MdnsEnabled);
  r.Read("mdns_service", d.MdnsService);
  r.Read("dht_enabled", d.DhtEnabled);
  r.Read("dht_namespace", d.DhtNamespace);
  r.Read("dht_bootstrap", d.DhtBootstrap);
  return r.Finish();
}

// Counts, byte limits and ages left out of the file stay at zero or empty here, and applyDefaults
// turns those into the standing limits. The paused switches have no such step: left out, they stay
// false.
Result<void> FromJSON(const Json& j, MailboxConfig& m) {
  JSONObjectReader r(j, "config.MailboxConfig");
  r.Read("delegates", m.Delegates);
  r.Read("fetch_interval", m.FetchInterval);
  r.Read("fetch_failure_backoff", m.FetchFailureBackoff);
  r.Read("fetch_max_backoff", m.FetchMaxBackoff);
  r.Read("channel_batch_size", m.ChannelBatchSize);
  r.Read("file_offer_batch_size", m.FileOfferBatchSize);
  r.Read("file_payload_batch_size", m.FilePayloadBatchSize);
  r.Read("fetch_batch_size", m.FetchBatchSize);
  r.Read("channel_max_pending", m.ChannelMaxPending);
  r.Read("file_offer_max_pending", m.FileOfferMaxPending);
  r.Read("file_payload_max_pending", m.FilePayloadMaxPending);
  r.Read("channel_max_pending_bytes", m.ChannelMaxPendingBytes);
  r.Read("file_offer_max_pending_bytes", m.FileOfferMaxPendingBytes);
  r.Read("file_payload_max_pending_bytes", m.FilePayloadMaxPendingBytes);
  r.Read("channel_max_stored_bytes", m.ChannelMaxStoredBytes);
  r.Read("file_offer_max_stored_bytes", m.FileOfferMaxStoredBytes);
  r.Read("file_payload_max_stored_bytes", m.FilePayloadMaxStoredBytes);
  r.Read("channel_max_pending_age", m.ChannelMaxPendingAge);
  r.Read("file_offer_max_pending_age", m.FileOfferMaxPendingAge);
  r.Read("file_payload_max_pending_age", m.FilePayloadMaxPendingAge);
  r.Read("channel_archive_pending_age", m.ChannelArchivePendingAge);
  r.Read("file_offer_archive_pending_age", m.FileOfferArchivePendingAge);
  r.Read("file_payload_archive_pending_age", m.FilePayloadArchivePendingAge);
  r.Read("channel_prune_pending_age", m.ChannelPrunePendingAge);
  r.Read("file_offer_prune_pending_age", m.FileOfferPrunePendingAge);
  r.Read("file_payload_prune_pending_age", m.FilePayloadPrunePendingAge);
  r.Read("channel_max_purged_bytes", m.ChannelMaxPurgedBytes);
  r.Read("file_offer_max_purged_bytes", m.FileOfferMaxPurgedBytes);
  r.Read("file_payload_max_purged_bytes", m.FilePayloadMaxPurgedBytes);
  r.Read("channel_paused", m.ChannelPaused);
  r.Read("file_offer_paused", m.FileOfferPaused);
  r.Read("file_payload_paused", m.FilePayloadPaused);
  r.Read("fetch_paused", m.FetchPaused);
  return r.Finish();
}

Result<void> FromJSON(const Json& j, ChannelsConfig& c) {
  JSONObjectReader r(j, "config.ChannelsConfig");
  r.Read("auto_refresh_dm", c.AutoRefreshDm);
  r.Read("auto_resend_refresh_dm", c.AutoResendRefreshDm);
  r.Read("auto_resend_refresh_after", c.AutoResendRefreshAfter);
  return r.Finish();
}

Result<void> FromJSON(const Json& j, ReceiptsConfig& rc) {
  JSONObjectReader r(j, "config.ReceiptsConfig");
  r.Read("retry_interval", rc.RetryInterval);
  r.Read("retry_max_attempts", rc.RetryMaxAttempts);
  r.Read("retry_batch_size", rc.RetryBatchSize);
  return r.Finish();
}

Result<void> FromJSON(const Json& j, FilesConfig& f) {
  JSONObjectReader r(j, "config.FilesConfig");
  r.Read("mailbox_payload_mode", f.MailboxPayloadMode);
  r.Read("mailbox_payload_max_auto_bytes", f.MailboxPayloadMaxAutoBytes);
  r.Read("mailbox_payload_max_active_bytes", f.MailboxPayloadMaxActiveBytes);
  r.Read("mailbox_payload_max_contact_active_bytes", f.MailboxPayloadMaxContactActiveBytes);
  r.Read("mailbox_payload_max_transfers", f.MailboxPayloadMaxTransfers);
  r.Read("mailbox_payload_max_contact_transfers", f.MailboxPayloadMaxContactTransfers);
  r.Read("mailbox_payload_max_contacts", f.MailboxPayloadMaxContacts);
  r.Read("shared_roots", f.SharedRoots);
  return r.Finish();
}

// Each section is decoded by its own overload above. The version matters most, since it decides
// which upgrades applyDefaults runs; a file without one decodes as version 0 and is treated as the
// oldest. Load overwrites the profile, data directory and paths read here with the ones it
// resolved itself.
Result<void> FromJSON(const Json& j, Config& c) {
  JSONObjectReader r(j, "config.Config");
  r.Read("version", c.Version);
  r.Read("profile", c.Profile);
  r.Read("data_dir", c.DataDir);
  r.Read("paths", c.Paths);
  r.Read("logging", c.Logging);
  r.Read("identity", c.Identity);
  r.Read("network", c.Network);
  r.Read("discovery", c.Discovery);
  r.Read("mailbox", c.Mailbox);
  r.Read("channels", c.Channels);
  r.Read("receipts", c.Receipts);
  r.Read("files", c.Files);
  return r.Finish();
}

namespace {

// 1048576 bytes, as a 64-bit value so that the products below are computed in 64 bits: 8 * kMiB is
// 8388608 and 1024 * kMiB is 1073741824.
constexpr int64_t kMiB = int64_t{1} << 20;

// Every key is written, and a list is [] when empty, never null.
Json list(const std::vector<std::string>& values) {
  // The array is created explicitly because a default-constructed Json is null, and with no values
  // the loop would leave it so.
  Json a = Json::array();
  for (const auto& v : values) a.push_back(v);
  return a;
}

// Builds the whole document from cfg without checking or changing a value. Json is the ordered
// variant of the library's type, so keys appear in the file in the order they are first assigned
// here; moving a line reorders the saved file.
Json toJSON(const Config& c) {
  Json paths = Json::object();
  paths["config_path"] = c.Paths.ConfigPath;
  paths["db_path"] = c.Paths.DbPath;
  paths["log_path"] = c.Paths.LogPath;

  Json logging = Json::object();
  logging["level"] = c.Logging.Level;

  const IdentityConfig& id = c.Identity;
  Json identity = Json::object();
  identity["display_name"] = id.DisplayName;
  identity["description"] = id.Description;
  identity["age"] = id.Age;
  identity["device_label"] = id.DeviceLabel;

  const NetworkConfig& n = c.Network;
  Json network = Json::object();
  network["listen_port"] = n.ListenPort;
  network["enable_quic"] = n.EnableQuic;
  network["enable_hole_punch"] = n.EnableHolePunch;
  network["enable_auto_relay"] = n.EnableAutoRelay;
  network["enable_relay_server"] = n.EnableRelayServer;
  network["enable_nat_port_map"] = n.EnableNatPortMap;
  network["enable_auto_nat"] = n.EnableAutoNat;
  network["enable_nat_service"] = n.EnableNatService;
  // Goes through list, as the other string lists do, so that an empty one is written as [].
  network["static_relays"] = list(n.StaticRelays);
  network["force_reachability"] = n.ForceReachability;
  network["stun_servers"] = list(n.StunServers);
  network["stun_timeout"] = n.StunTimeout;
  network["advertise_stun"] = n.AdvertiseStun;
  network["dynamic_republish_min_interval"] = n.DynamicRepublishMinInterval;
  network["hole_punch_udp_wait_timeout"] = n.HolePunchUdpWaitTimeout;
  network["hole_punch_udp_priming_attempts"] = n.HolePunchUdpPrimingAttempts;
  network["hole_punch_udp_priming_interval"] = n.HolePunchUdpPrimingInterval;
  network["hole_punch_mixed_wait_timeout"] = n.HolePunchMixedWaitTimeout;
  network["hole_punch_mixed_priming_attempts"] = n.HolePunchMixedPrimingAttempts;
  network["hole_punch_mixed_priming_interval"] = n.HolePunchMixedPrimingInterval;

  const DiscoveryConfig& d = c.Discovery;
  Json discovery = Json::object();
  discovery["mdns_enabled"] = d.MdnsEnabled;
  discovery["mdns_service"] = d.MdnsService;
  discovery["dht_enabled"] = d.DhtEnabled;
  discovery["dht_namespace"] = d.DhtNamespace;
  discovery["dht_bootstrap"] = list(d.DhtBootstrap);

  const MailboxConfig& m = c.Mailbox;
  Json mailbox = Json::object();
  mailbox["delegates"] = list(m.Delegates);
  mailbox["fetch_interval"] = m.FetchInterval;
  mailbox["fetch_failure_backoff"] = m.FetchFailureBackoff;
  mailbox["fetch_max_backoff"] = m.FetchMaxBackoff;
  mailbox["channel_batch_size"] = m.ChannelBatchSize;
  mailbox["file_offer_batch_size"] = m.FileOfferBatchSize;
  mailbox["file_payload_batch_size"] = m.FilePayloadBatchSize;
  mailbox["fetch_batch_size"] = m.FetchBatchSize;
  mailbox["channel_max_pending"] = m.ChannelMaxPending;
  mailbox["file_offer_max_pending"] = m.FileOfferMaxPending;
  mailbox["file_payload_max_pending"] = m.FilePayloadMaxPending;
  mailbox["channel_max_pending_bytes"] = m.ChannelMaxPendingBytes;
  mailbox["file_offer_max_pending_bytes"] = m.FileOfferMaxPendingBytes;
  mailbox["file_payload_max_pending_bytes"] = m.FilePayloadMaxPendingBytes;
  mailbox["channel_max_stored_bytes"] = m.ChannelMaxStoredBytes;
  mailbox["file_offer_max_stored_bytes"] = m.FileOfferMaxStoredBytes;
  mailbox["file_payload_max_stored_bytes"] = m.FilePayloadMaxStoredBytes;
  mailbox["channel_max_pending_age"] = m.ChannelMaxPendingAge;
  mailbox["file_offer_max_pending_age"] = m.FileOfferMaxPendingAge;
  mailbox["file_payload_max_pending_age"] = m.FilePayloadMaxPendingAge;
  mailbox["channel_archive_pending_age"] = m.ChannelArchivePendingAge;
  mailbox["file_offer_archive_pending_age"] = m.FileOfferArchivePendingAge;
  mailbox["file_payload_archive_pending_age"] = m.FilePayloadArchivePendingAge;
  mailbox["channel_prune_pending_age"] = m.ChannelPrunePendingAge;
  mailbox["file_offer_prune_pending_age"] = m.FileOfferPrunePendingAge;
  mailbox["file_payload_prune_pending_age"] = m.FilePayloadPrunePendingAge;
  mailbox["channel_max_purged_bytes"] = m.ChannelMaxPurgedBytes;
  mailbox["file_offer_max_purged_bytes"] = m.FileOfferMaxPurgedBytes;
  mailbox["file_payload_max_purged_bytes"] = m.FilePayloadMaxPurgedBytes;
  mailbox["channel_paused"] = m.ChannelPaused;
  mailbox["file_offer_paused"] = m.FileOfferPaused;
  mailbox["file_payload_paused"] = m.FilePayloadPaused;
  mailbox["fetch_paused"] = m.FetchPaused;

  Json channels = Json::object();
  channels["auto_refresh_dm"] = c.Channels.AutoRefreshDm;
  channels["auto_resend_refresh_dm"] = c.Channels.AutoResendRefreshDm;
  channels["auto_resend_refresh_after"] = c.Channels.AutoResendRefreshAfter;

  Json receipts = Json::object();
  receipts["retry_interval"] = c.Receipts.RetryInterval;
  receipts["retry_max_attempts"] = c.Receipts.RetryMaxAttempts;
  receipts["retry_batch_size"] = c.Receipts.RetryBatchSize;

  const FilesConfig& f = c.Files;
  Json files = Json::object();
  files["mailbox_payload_mode"] = f.MailboxPayloadMode;
  files["mailbox_payload_max_auto_bytes"] = f.MailboxPayloadMaxAutoBytes;
  files["mailbox_payload_max_active_bytes"] = f.MailboxPayloadMaxActiveBytes;
  files["mailbox_payload_max_contact_active_bytes"] = f.MailboxPayloadMaxContactActiveBytes;
  files["mailbox_payload_max_transfers"] = f.MailboxPayloadMaxTransfers;
  files["mailbox_payload_max_contact_transfers"] = f.MailboxPayloadMaxContactTransfers;
  files["mailbox_payload_max_contacts"] = f.MailboxPayloadMaxContacts;
  files["shared_roots"] = list(f.SharedRoots);

  // The sections are moved into the root, so the local objects must not be used after this point.
  // The version comes first and therefore heads the file.
  Json j = Json::object();
  j["version"] = c.Version;
  j["profile"] = c.Profile;
  j["data_dir"] = c.DataDir;
  j["paths"] = std::move(paths);
  j["logging"] = std::move(logging);
  j["identity"] = std::move(identity);
  j["network"] = std::move(network);
  j["discovery"] = std::move(discovery);
  j["mailbox"] = std::move(mailbox);
  j["channels"] = std::move(channels);
  j["receipts"] = std::move(receipts);
  j["files"] = std::move(files);
  return j;
}

// Named because applyDefaults uses each of these two values twice: once to overwrite what an older
// file holds, and once as the fallback for a blank field.
constexpr const char* kStunTimeout = "3s";
constexpr const char* kRepublishInterval = "30s";

// Text made only of white space counts as missing, so a field holding "  " takes its fallback just
// as an empty one does.
bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Looks only at whether the field is blank. A filled field stays untouched, surrounding spaces
// included, and its text is not parsed: a malformed duration passes through to the code that reads
// it.
void textDefault(std::string& field, const char* fallback) {
  if (blank(field)) field = fallback;
}

// Zero and negative numbers both mean "not set", so neither can be used to switch a limit off.
// With a fallback of 256, 0 and -1 become 256 while 1 stays 1.
void positiveDefault(int64_t& field, int64_t fallback) {
  if (field < 1) field = fallback;
}

std::string getenvString(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null. The
  // text is copied, so later changes to the environment do not reach the result.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// os.UserConfigDir on Linux, except that a relative $XDG_CONFIG_HOME is passed over for
// $HOME/.config, as the XDG base directory rules ask, instead of being an error.
Result<std::string> userConfigDir(const Environment& env) {
  if (!env.XDGConfigHome.empty() && env.XDGConfigHome[0] == '/') return env.XDGConfigHome;
  if (env.Home.empty()) return Fail(NewError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return env.Home + "/.config";
}

}  // namespace

// The values are taken raw; trimming and parsing are left to envOrDefault and envIntOrDefault, and
// the directory variables are used without either.
Environment Environment::FromProcess() {
  return Environment{
      .Profile = getenvString("NORVEX_PROFILE"),
      .DataDir = getenvString("NORVEX_DATA_DIR"),
      .XDGConfigHome = getenvString("XDG_CONFIG_HOME"),
      .Home = getenvString("HOME"),
      .LogLevel = getenvString("NORVEX_LOG_LEVEL"),
      .DisplayName = getenvString("NORVEX_DISPLAY_NAME"),
      .Description = getenvString("NORVEX_DESCRIPTION"),
      .Age = getenvString("NORVEX_AGE"),
      .DeviceLabel = getenvString("NORVEX_DEVICE_LABEL"),
  };
}

// An explicit DataDir wins outright: the profile name is not appended to it, and neither
// XDG_CONFIG_HOME nor HOME has to be set. Otherwise, with HOME=/home/u, no XDG_CONFIG_HOME and the
// profile "work", the result is /home/u/.config/norvex/work.
Result<std::string> resolveDataDir(const std::string& profile, const Environment& env) {
  if (!env.DataDir.empty()) return env.DataDir;
  Result<std::string> base = userConfigDir(env);
  if (!base) return Fail(Errorf("resolve user config dir: %w", base.error()));
  return FilepathJoin({*base, "norvex", profile});
}

// The paths follow from the directory alone, which lets Load recompute them when a data directory
// has been moved. The config file name must stay the same as the one Load looks for.
config::Paths defaultPaths(const std::string& dataDir) {
  return config::Paths{
      .ConfigPath = FilepathJoin({dataDir, "config.json"}),
      .DbPath = FilepathJoin({dataDir, "norvex.sqlite"}),
      .LogPath = FilepathJoin({dataDir, "norvex.log"}),
  };
}

// The value comes back trimmed, so " work " yields "work", and a value of spaces only yields the
// fallback. The fallback itself is returned as it is.
std::string envOrDefault(std::string_view value, const std::string& fallback) {
  const std::string_view trimmed = TrimSpace(value);
  return trimmed.empty() ? fallback : std::string(trimmed);
}

int64_t envIntOrDefault(std::string_view value, int64_t fallback) {
  // Go's strconv.Atoi: an int64 in decimal, or nothing.
  Result<int64_t> n = ParseInt(TrimSpace(value));
  // Empty text, "abc", "4.5" and numbers too large for an int64 all give the fallback instead of
  // an error. No range is applied: "200" gives 200.
  return n ? *n : fallback;
}

// Edits cfg in place and may be run again on its own result, as Load does. After the first pass
// Version is at least kVersion, so the upgrade steps no longer apply, and the remaining steps
// leave values alone that are already filled and in range.
void applyDefaults(Config& cfg) {
  // Must be taken before the next line raises Version; otherwise the upgrade tests below would see
  // at least kVersion and none of them would run. A version above kVersion is kept as it is.
  const int64_t stored = cfg.Version;
  if (cfg.Version < kVersion) cfg.Version = kVersion;

  if (cfg.Logging.Level.empty()) cfg.Logging.Level = "info";

  IdentityConfig& id = cfg.Identity;
  // The fallback is the profile name, so cfg.Profile has to be set before this runs for the name
  // to be filled.
  if (blank(id.DisplayName)) id.DisplayName = cfg.Profile;
  id.Description = std::string(TrimSpace(id.Description));
  // Clamps instead of rejecting: -5 becomes 0 and 200 becomes 150.
  if (id.Age < 0) id.Age = 0;
  if (id.Age > 150) id.Age = 150;
  textDefault(id.DeviceLabel, "primary");

  NetworkConfig& n = cfg.Network;
  // Version 1 files predate these switches and held them off by omission.
  if (stored < 2) {
    // Set even if the file spells out false. EnableRelayServer and EnableNatService are not
    // touched, so those two keep what the file says, or false if it says nothing.
    n.EnableQuic = true;
    n.EnableHolePunch = true;
    n.EnableAutoRelay = true;
    n.EnableNatPortMap = true;
    n.EnableAutoNat = true;
  }
  // Before version 3 the STUN settings had another meaning, so they start over.
  if (stored < 3) {
    // Servers listed in a version 0, 1 or 2 file are dropped here, and the list stays empty until
    // the user fills it again.
    n.StunServers.clear();
    n.StunTimeout = kStunTimeout;
    n.AdvertiseStun = false;
  }
  // Overwrites the interval of any file before version 4, even a filled one. The textDefault below
  // covers newer files that leave it blank.
  if (stored < 4) n.DynamicRepublishMinInterval = kRepublishInterval;
  textDefault(n.StunTimeout, kStunTimeout);
  textDefault(n.DynamicRepublishMinInterval, kRepublishInterval);
  textDefault(cfg.Channels.AutoResendRefreshAfter, "24h");
  textDefault(n.HolePunchUdpWaitTimeout, "3s");
  // Unlike the upgrades above, the fallbacks from here on do not depend on the stored version and
  // repair a blank or non-positive value in any file.
  positiveDefault(n.HolePunchUdpPrimingAttempts, 4);
  textDefault(n.HolePunchUdpPrimingInterval, "250ms");
  textDefault(n.HolePunchMixedWaitTimeout, "5s");
  positiveDefault(n.HolePunchMixedPrimingAttempts, 2);
  textDefault(n.HolePunchMixedPrimingInterval, "150ms");
  // Case and surrounding spaces are forgiven: " Public " becomes "public". Anything other than the
  // two known words, such as "auto", becomes empty instead of failing the load.
  const std::string reachability = ToLower(TrimSpace(n.ForceReachability));
  n.ForceReachability = reachability == "public" || reachability == "private" ? reachability : "";

  DiscoveryConfig& d = cfg.Discovery;
  // A blank service name is taken to mean that mDNS was never configured, so it is switched on
  // along with the default name. To keep it off, a file needs mdns_enabled set to false together
  // with a service name that is not blank.
  if (blank(d.MdnsService)) {
    d.MdnsService = "_norvex._udp";
    d.MdnsEnabled = true;
  }
  // The same rule as for mDNS: with a blank namespace, dht_enabled false in the file does not
  // hold.
  if (blank(d.DhtNamespace)) {
    d.DhtNamespace = "norvex/v1";
    d.DhtEnabled = true;
  }

  MailboxConfig& m = cfg.Mailbox;
  // Each mailbox value is repaired by itself. Relations between them, such as a first backoff
  // below the maximum backoff, are not checked here.
  textDefault(m.FetchInterval, "30s");
  textDefault(m.FetchFailureBackoff, "1m");
  textDefault(m.FetchMaxBackoff, "15m");
  positiveDefault(m.ChannelBatchSize, 32);
  positiveDefault(m.FileOfferBatchSize, 32);
  positiveDefault(m.FilePayloadBatchSize, 8);
  positiveDefault(m.FetchBatchSize, 32);
  positiveDefault(m.ChannelMaxPending, 256);
  positiveDefault(m.FileOfferMaxPending, 256);
  positiveDefault(m.FilePayloadMaxPending, 64);
  positiveDefault(m.ChannelMaxPendingBytes, 8 * kMiB);
  positiveDefault(m.FileOfferMaxPendingBytes, 8 * kMiB);
  positiveDefault(m.FilePayloadMaxPendingBytes, 256 * kMiB);
  positiveDefault(m.ChannelMaxStoredBytes, 64 * kMiB);
  positiveDefault(m.FileOfferMaxStoredBytes, 64 * kMiB);
  positiveDefault(m.FilePayloadMaxStoredBytes, 1024 * kMiB);
  // The three groups of ages grow from 168h (7 days) through 720h (30 days) to 2160h (90 days),
  // written in hours because Go-style durations have no unit for days.
  textDefault(m.ChannelMaxPendingAge, "168h");
  textDefault(m.FileOfferMaxPendingAge, "168h");
  textDefault(m.FilePayloadMaxPendingAge, "168h");
  textDefault(m.ChannelArchivePendingAge, "720h");
  textDefault(m.FileOfferArchivePendingAge, "720h");
  textDefault(m.FilePayloadArchivePendingAge, "720h");
  textDefault(m.ChannelPrunePendingAge, "2160h");
  textDefault(m.FileOfferPrunePendingAge, "2160h");
  textDefault(m.FilePayloadPrunePendingAge, "2160h");
  positiveDefault(m.ChannelMaxPurgedBytes, 8 * kMiB);
  positiveDefault(m.FileOfferMaxPurgedBytes, 8 * kMiB);
  positiveDefault(m.FilePayloadMaxPurgedBytes, 64 * kMiB);

  ReceiptsConfig& r = cfg.Receipts;
  textDefault(r.RetryInterval, "10s");
  positiveDefault(r.RetryMaxAttempts, 8);
  positiveDefault(r.RetryBatchSize, 16);

  FilesConfig& f = cfg.Files;
  // Only a blank mode is replaced; an unknown word is left for the code that uses it.
  textDefault(f.MailboxPayloadMode, "accept");
  positiveDefault(f.MailboxPayloadMaxAutoBytes, 64 * kMiB);
  positiveDefault(f.MailboxPayloadMaxActiveBytes, 256 * kMiB);
  positiveDefault(f.MailboxPayloadMaxContactActiveBytes, 128 * kMiB);
  positiveDefault(f.MailboxPayloadMaxTransfers, 4);
  positiveDefault(f.MailboxPayloadMaxContactTransfers, 2);
  positiveDefault(f.MailboxPayloadMaxContacts, 4);
  // The lists need nothing here: a missing or null list is already an empty vector, which is
  // what "absent" becomes.
}

Config Default(const std::string& profile, const std::string& dataDir, const Environment& env) {
  // The defaults of a new file are exactly what applyDefaults makes of an empty record that
  // predates every version: all fallbacks taken, every upgrade switch on. Only the seeds differ,
  // and they are set afterwards so that none of the load-time clamps touch them.
  Config cfg;
  // Must come before applyDefaults, which falls back to the profile for the display name. Version
  // is still 0 at that point, which is what makes all the upgrade steps run.
  cfg.Profile = profile;
  applyDefaults(cfg);

  cfg.DataDir = dataDir;
  cfg.Paths = defaultPaths(dataDir);
  cfg.Logging.Level = envOrDefault(env.LogLevel, "info");
  IdentityConfig& id = cfg.Identity;
  // The seeds are trimmed, and a blank one gives the same value applyDefaults would choose: the
  // profile, an empty description, age 0 and "primary". Only the age can end up outside its
  // load-time range, for instance 200.
  id.DisplayName = envOrDefault(env.DisplayName, profile);
  id.Description = envOrDefault(env.Description, "");
  id.Age = envIntOrDefault(env.Age, 0);
  id.DeviceLabel = envOrDefault(env.DeviceLabel, "primary");
  return cfg;
}

Result<Config> read(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Errorf("read config: %w", data.error()));
  // Starts zeroed, so a key missing from the file leaves a value that applyDefaults can recognise
  // as unset. Any decode error rejects the file as a whole; no partly filled record is returned.
  Config cfg;
  if (Result<void> r = DecodeJSON(*data, cfg); !r) {
    return Fail(Errorf("decode config: %w", r.error()));
  }
  applyDefaults(cfg);
  return cfg;
}

// The full text is produced before the file is touched, so an encoding failure leaves the old file
// alone. The target is cfg.Paths.ConfigPath, not a path worked out from DataDir.
Result<void> write(const Config& cfg) {
  Result<std::string> text = IndentJSON(toJSON(cfg));
  if (!text) return Fail(Errorf("encode config: %w", text.error()));
  if (Result<void> r = ReplaceFile(cfg.Paths.ConfigPath, *text); !r) {
    return Fail(Errorf("write config: %w", r.error()));
  }
  return {};
}

Result<std::string> DataDirFor(const Environment& env) {
  // The same two steps Load begins with, including the "default" profile for a blank name; they
  // must change together, or the two would disagree on the directory.
  return resolveDataDir(envOrDefault(env.Profile, "default"), env);
}

Result<Config> Load(const Environment& env) {
  const std::string profile = envOrDefault(env.Profile, "default");
  Result<std::string> dataDir = resolveDataDir(profile, env);
  if (!dataDir) return Fail(dataDir.error());
  // Done before the file is looked up, so that the directory exists when a new profile's file is
  // written into it.
  if (Result<void> r = MkdirAll(*dataDir, 0700); !r) {
    return Fail(Errorf("create data dir: %w", r.error()));
  }

  // Has to equal the ConfigPath from defaultPaths: a new file is written to that path and looked
  // for at this one on the next load.
  const std::string path = FilepathJoin({*dataDir, "config.json"});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, because building the error message may itself change errno.
    const int err = errno;
    // Only a missing file leads to a new one. Any other failure, such as a denied permission, ends
    // the load, so a config that merely cannot be examined is not replaced by defaults.
    if (err != ENOENT) return Fail(Errorf("stat config: %w", PathError("stat", path, err)));
    // A new file gets the seeds exactly as given; the clamps apply from the next load on.
    Config cfg = Default(profile, *dataDir, env);
    if (Result<void> r = write(cfg); !r) return Fail(r.error());
    return cfg;
  }

  // The record comes back with defaults and upgrades already applied, but based on the profile
  // name stored in the file.
  Result<Config> cfg = read(path);
  if (!cfg) return Fail(cfg.error());
  // What the file says about where it lives is informative only: it may have been moved.
  cfg->Profile = profile;
  cfg->DataDir = *dataDir;
  cfg->Paths = defaultPaths(*dataDir);
  // The second pass matters now that Profile is the resolved one: if the file had neither a
  // display name nor a profile, the first pass had nothing to fill the name with, and this one
  // does.
  applyDefaults(*cfg);
  return cfg;
}

// DataDir and Paths.ConfigPath are used independently: the first is created, the second is
// written. Load and Default keep the file inside the directory; a caller that changes one must
// change the other to match.
Result<void> Save(const Config& cfg) {
  if (Result<void> r = MkdirAll(cfg.DataDir, 0700); !r) {
    return Fail(Errorf("create data dir: %w", r.error()));
  }
  return write(cfg);
}

std::optional<std::string> DataDirWarning(const Config& cfg) {
  struct stat st {};
  // 077 selects the permission bits of group and others. Mode 0750 leaves 050 and gives a warning,
  // 0700 leaves 0 and gives none. A failed stat also gives none, as the warning is only advice and
  // must not stop the caller.
  if (::stat(cfg.DataDir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  // 07777 drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits, so a directory whose st_mode is 040755 is shown as 0755.
  return Sprintf("data directory %s is open to other users (mode %04o); it should be 0700",
                 cfg.DataDir, static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace norvex::config
