#pragma once

// The diagnostics snapshot: who the local peer is, where its files are, and the state of every
// network service that runs, taken at one moment for the user to hand to support. Two forms:
// indented JSON and a plain-text report of one "label: value" line per value.

#include <optional>
#include <string>

#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "norvex/base/time.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/config/config.h"
#include "norvex/connectivity/mailbox/state.h"
#include "norvex/connectivity/state.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/discovery/mdns/state.h"
#include "norvex/records/local_identity.h"

namespace norvex::diagnostics {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kApplicationVersion = "dev";

// A plain record owned by the caller; a service that does not run is absent.
struct Snapshot {
  Time GeneratedAt;
  std::string Profile;
  std::string DataDir;
  std::string ConfigPath;
  std::string DBPath;
  std::string LogPath;
  std::string LogLevel;
  std::string DisplayName;
  std::string Fingerprint;
  std::string DeviceID;
  std::string DeviceLabel;
  int ProtocolVersion = kProtocolVersion;
  std::string ApplicationVersion = std::string(kApplicationVersion);
  std::optional<mdns::State> MDNS;
  std::optional<dht::State> DHT;
  std::optional<connectivity::State> Connectivity;
  std::optional<mailbox::State> Mailbox;
  std::optional<channels::RefreshOverviewReport> RefreshOverview;

  // Indented by two spaces per level, no newline at the end; the states under their owners'
  // keys, the absent ones left out.
  Result<std::string> JSON() const;
  // The lines joined by one newline, none after the last.
  std::string Text() const;
};

// The snapshot of these states, configuration and identity, generated now on clock (in UTC).
Snapshot Collect(std::optional<mdns::State> mdns, std::optional<dht::State> dht,
                 std::optional<connectivity::State> connectivity,
                 std::optional<mailbox::State> mailbox,
                 std::optional<channels::RefreshOverviewReport> refreshOverview,
                 const config::Config& cfg, const records::LocalIdentity& local,
                 Clock& clock = SystemClock());

}  // namespace norvex::diagnostics
