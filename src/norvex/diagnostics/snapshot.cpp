/*
 * Builds a diagnostics record from the states, configuration and identity passed in, and renders
 * it as JSON. Collecting only copies or moves values and reads the clock, so it contacts no
 * service itself. Rendering reads the finished record alone and can be repeated.
 */
#include "norvex/diagnostics/snapshot.h"

#include <nlohmann/json.hpp>

#include "norvex/base/json.h"

namespace norvex::diagnostics {

Snapshot Collect(std::optional<mdns::State> mdns, std::optional<dht::State> dht,
                 std::optional<connectivity::State> connectivity,
                 std::optional<mailbox::State> mailbox,
                 std::optional<channels::RefreshOverviewReport> refreshOverview,
                 const config::Config& cfg, const records::LocalIdentity& local, Clock& clock) {
  Snapshot s;
  s.GeneratedAt = clock.Now();
  s.Profile = cfg.Profile;
  s.DataDir = cfg.DataDir;
  s.ConfigPath = cfg.Paths.ConfigPath;
  s.DBPath = cfg.Paths.DbPath;
  s.LogPath = cfg.Paths.LogPath;
  s.LogLevel = cfg.Logging.Level;
  s.DisplayName = local.DisplayName;
  s.Fingerprint = local.Fingerprint;
  s.DeviceID = local.Device.ID;
  s.DeviceLabel = local.Device.Label;
  // The states were taken by value, so they are moved into the record; an empty optional stays
  // empty.
  s.MDNS = std::move(mdns);
  s.DHT = std::move(dht);
  s.Connectivity = std::move(connectivity);
  s.Mailbox = std::move(mailbox);
  s.RefreshOverview = std::move(refreshOverview);
  return s;
}

Result<std::string> Snapshot::JSON() const {
  // An ordered object keeps insertion order, so the order of the assignments below is the order of
  // keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["generated_at"] = GeneratedAt.FormatRFC3339Nano();
  j["profile"] = Profile;
  j["data_dir"] = DataDir;
  j["config_path"] = ConfigPath;
  j["db_path"] = DBPath;
  j["log_path"] = LogPath;
  j["log_level"] = LogLevel;
  j["display_name"] = DisplayName;
  j["fingerprint"] = Fingerprint;
  j["device_id"] = DeviceID;
  j["device_label"] = DeviceLabel;
  // Collect does not set the two versions; they come from the member defaults.
  j["protocol_version"] = ProtocolVersion;
  j["application_version"] = ApplicationVersion;
  // An absent service gets no key at all, rather than a null.
  if (MDNS) j["mdns"] = ToJSON(*MDNS);
  if (DHT) j["dht"] = ToJSON(*DHT);
  if (Connectivity) j["connectivity"] = ToJSON(*Connectivity);
  if (Mailbox) j["mailbox"] = ToJSON(*Mailbox);
  if (RefreshOverview) j["refresh_overview"] = ToJSON(*RefreshOverview);
  return IndentJSON(j);
}

}  // namespace norvex::diagnostics
