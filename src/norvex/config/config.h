#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/error.h"

namespace norvex::config {

// Records compare field by field. Every field starts empty, zero or false: that is the record a
// file is decoded into. The values of a new profile come from Default, and the load-time fallbacks
// from applyDefaults. Durations are kept as the text the file holds ("30s"); the application layer
// parses and checks them.

struct Paths {
  std::string ConfigPath;
  std::string DbPath;
  std::string LogPath;
  bool operator==(const Paths&) const = default;
};

struct LoggingConfig {
  std::string Level;
  bool operator==(const LoggingConfig&) const = default;
};

struct IdentityConfig {
  std::string DisplayName;
  std::string Description;
  int64_t Age = 0;
  std::string DeviceLabel;
  bool operator==(const IdentityConfig&) const = default;
};

struct NetworkConfig {
  int64_t ListenPort = 0;
  bool EnableQuic = false;
  bool EnableHolePunch = false;
  bool EnableAutoRelay = false;
  bool EnableRelayServer = false;
  bool EnableNatPortMap = false;
  bool EnableAutoNat = false;
  bool EnableNatService = false;
  std::vector<std::string> StaticRelays;
  std::string ForceReachability;
  std::vector<std::string> StunServers;
  std::string StunTimeout;
  bool AdvertiseStun = false;
  std::string DynamicRepublishMinInterval;
  std::string HolePunchUdpWaitTimeout;
  int64_t HolePunchUdpPrimingAttempts = 0;
  std::string HolePunchUdpPrimingInterval;
  std::string HolePunchMixedWaitTimeout;
  int64_t HolePunchMixedPrimingAttempts = 0;
  std::string HolePunchMixedPrimingInterval;
  bool operator==(const NetworkConfig&) const = default;
};

struct DiscoveryConfig {
  bool MdnsEnabled = false;
  std::string MdnsService;
  bool DhtEnabled = false;
  std::string DhtNamespace;
  std::vector<std::string> DhtBootstrap;
  bool operator==(const DiscoveryConfig&) const = default;
};

struct MailboxConfig {
  std::vector<std::string> Delegates;
  std::string FetchInterval;
  std::string FetchFailureBackoff;
  std::string FetchMaxBackoff;
  int64_t ChannelBatchSize = 0;
  int64_t FileOfferBatchSize = 0;
  int64_t FilePayloadBatchSize = 0;
  int64_t FetchBatchSize = 0;
  int64_t ChannelMaxPending = 0;
  int64_t FileOfferMaxPending = 0;
  int64_t FilePayloadMaxPending = 0;
  int64_t ChannelMaxPendingBytes = 0;
  int64_t FileOfferMaxPendingBytes = 0;
  int64_t FilePayloadMaxPendingBytes = 0;
  int64_t ChannelMaxStoredBytes = 0;
  int64_t FileOfferMaxStoredBytes = 0;
  int64_t FilePayloadMaxStoredBytes = 0;
  std::string ChannelMaxPendingAge;
  std::string FileOfferMaxPendingAge;
  std::string FilePayloadMaxPendingAge;
  std::string ChannelArchivePendingAge;
  std::string FileOfferArchivePendingAge;
  std::string FilePayloadArchivePendingAge;
  std::string ChannelPrunePendingAge;
  std::string FileOfferPrunePendingAge;
  std::string FilePayloadPrunePendingAge;
  int64_t ChannelMaxPurgedBytes = 0;
  int64_t FileOfferMaxPurgedBytes = 0;
  int64_t FilePayloadMaxPurgedBytes = 0;
  bool ChannelPaused = false;
  bool FileOfferPaused = false;
  bool FilePayloadPaused = false;
  bool FetchPaused = false;
  bool operator==(const MailboxConfig&) const = default;
};

struct ChannelsConfig {
  bool AutoRefreshDm = false;
  bool AutoResendRefreshDm = false;
  std::string AutoResendRefreshAfter;
  bool operator==(const ChannelsConfig&) const = default;
};

struct ReceiptsConfig {
  std::string RetryInterval;
  int64_t RetryMaxAttempts = 0;
  int64_t RetryBatchSize = 0;
  bool operator==(const ReceiptsConfig&) const = default;
};

struct FilesConfig {
  std::string MailboxPayloadMode;
  int64_t MailboxPayloadMaxAutoBytes = 0;
  int64_t MailboxPayloadMaxActiveBytes = 0;
  int64_t MailboxPayloadMaxContactActiveBytes = 0;
  int64_t MailboxPayloadMaxTransfers = 0;
  int64_t MailboxPayloadMaxContactTransfers = 0;
  int64_t MailboxPayloadMaxContacts = 0;
  std::vector<std::string> SharedRoots;
  bool operator==(const FilesConfig&) const = default;
};

// The settings of one profile, kept in config.json in its data directory.
struct Config {
  int64_t Version = 0;
  std::string Profile;
  std::string DataDir;
  config::Paths Paths;
  LoggingConfig Logging;
  IdentityConfig Identity;
  NetworkConfig Network;
  DiscoveryConfig Discovery;
  MailboxConfig Mailbox;
  ChannelsConfig Channels;
  ReceiptsConfig Receipts;
  FilesConfig Files;
  bool operator==(const Config&) const = default;
};

// The version a file is written and reported as; older files are upgraded in memory at load.
inline constexpr int64_t kVersion = 8;

// The environment variables that Load and Default read, as a value. The default is the
// process's own; a caller that passes another opens the profile it names without touching the
// process (two profiles in one process, a test). Each field is its variable's text as set,
// untrimmed; an unset variable is empty, which every reader takes as set to "". Every field has an
// initializer, so that a caller names only the variables it sets.
struct Environment {
  std::string Profile{};        // NORVEX_PROFILE
  std::string DataDir{};        // NORVEX_DATA_DIR
  std::string XDGConfigHome{};  // XDG_CONFIG_HOME
  std::string Home{};           // HOME
  std::string LogLevel{};       // NORVEX_LOG_LEVEL
  std::string DisplayName{};    // NORVEX_DISPLAY_NAME
  std::string Description{};    // NORVEX_DESCRIPTION
  std::string Age{};            // NORVEX_AGE
  std::string DeviceLabel{};    // NORVEX_DEVICE_LABEL
  bool operator==(const Environment&) const = default;

  // The variables of this process as they are at the call.
  static Environment FromProcess();
};

// Resolves the profile and data directory from env (NORVEX_PROFILE, NORVEX_DATA_DIR, else
// $XDG_CONFIG_HOME or $HOME/.config, then norvex/<profile>), creates the directory, and reads its
// config.json with every default and upgrade applied. A profile without a file gets one at once,
// seeded from NORVEX_LOG_LEVEL, NORVEX_DISPLAY_NAME, NORVEX_DESCRIPTION, NORVEX_AGE and
// NORVEX_DEVICE_LABEL. An existing file is never rewritten here: what the load changed stays in
// memory until Save.
Result<Config> Load(const Environment& env = Environment::FromProcess());
// The data directory Load would use for env, found without touching the file system.
Result<std::string> DataDirFor(const Environment& env = Environment::FromProcess());

// The record of a new profile: the defaults, the paths inside dataDir, and the seeds read from
// env as they are (the age is not clamped).
Config Default(const std::string& profile, const std::string& dataDir,
               const Environment& env = Environment::FromProcess());

// Creates cfg.DataDir (mode 0700, with its parents) and replaces the file at
// cfg.Paths.ConfigPath with cfg exactly as given (mode 0600). The replacement goes through a
// temporary file and a rename, so a failure leaves the previous file whole.
Result<void> Save(const Config& cfg);

// A warning for the log when the data directory can be read or entered by other users (a
// directory made before this program, or loosened by hand), since it holds the profile's keys
// and conversations; nothing when it is private or cannot be examined.
std::optional<std::string> DataDirWarning(const Config& cfg);

}  // namespace norvex::config
