#pragma once

// The interface's own preferences: one record, stored key by key under "dovavarod." in the
// application's settings table. The relay-server switch belongs to the core's configuration
// and is only carried in the record.
//
// Threads: none of its own; Load and Save run on the caller's thread and block it for the
// store.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::settings {

struct GUISettings {
  std::string Language = "en";
  bool TrayNotifications = true;
  bool QuickReplyPopup = true;
  bool HideToTrayOnClose = true;
  bool ShowGettingStarted = true;
  bool RelayServerEnabled = false;  // network.enable_relay_server; never stored here
  std::string Theme = "macos";
  std::vector<std::string> PinnedEntries;
  std::string LastSendDirectory;
  std::string LastDownloadDir;
  std::string LastShareRootDir;
  std::string FilesSort = "newest";
  std::string LocalSharesSort = "name";
  std::string RemoteSharesSort = "name";
  std::string RemoteTransfersSort = "newest";
  // The contact requests the last run had seen, request id to notification token; none before
  // a run of this program recorded them.
  std::optional<std::map<std::string, std::string>> SeenRequests;

  bool operator==(const GUISettings&) const = default;
};

// Where the record's keys are read and written (the application's settings table).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // A key never stored reads as the empty text.
  virtual norvex::Result<std::string> LoadUISetting(const norvex::Context& ctx,
                                                    std::string_view key) = 0;
  virtual norvex::Result<void> SaveUISetting(const norvex::Context& ctx, std::string_view key,
                                             std::string_view value) = 0;
};

// The stored keys, in the order they are read and written.
const std::vector<std::string_view>& settingKeys();

// Reads every key; a key that cannot be read keeps its default. Never fails.
GUISettings Load(const norvex::Context& ctx, KeyStore& store, bool relayServerEnabled);
// Writes every key in order, each in its stored form; the first failed write ends the save with
// its error, unwrapped, leaving the keys before it written.
norvex::Result<void> Save(const norvex::Context& ctx, KeyStore& store, const GUISettings& s);

// Lower-cased and trimmed; "name", "state" and "largest" stay, anything else is "newest".
std::string normalizeTransferListSortMode(std::string_view mode);
// Lower-cased and trimmed; "newest" and "largest" stay, anything else is "name".
std::string normalizeShareListSortMode(std::string_view mode);
// "1", "t", "true" and "0", "f", "false" after lower-casing and trimming; else the fallback.
bool parseStoredBoolSetting(std::string_view text, bool fallback);
// Trimmed, without empty entries and later duplicates, in ascending byte order.
std::vector<std::string> normalizePinnedEntries(const std::vector<std::string>& entries);

}  // namespace dovavarod::settings
