#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/error.h"
#include "norvex/config/config.h"

// The steps Load, Default and Save are made of; callers outside this package use those three.
namespace norvex::config {

// NORVEX_DATA_DIR exactly as set when it is not empty, else the user's configuration directory
// joined with "norvex" and the profile.
Result<std::string> resolveDataDir(const std::string& profile);

// config.json, norvex.sqlite and norvex.log inside dataDir.
config::Paths defaultPaths(const std::string& dataDir);

// Decodes the file at path and applies applyDefaults once.
Result<Config> read(const std::string& path);

// Encodes cfg with two-space indentation and replaces the file at cfg.Paths.ConfigPath.
Result<void> write(const Config& cfg);

// The variable trimmed, or fallback when that leaves it empty.
std::string envOrDefault(const char* name, const std::string& fallback);

// The trimmed variable as a decimal integer (optional sign, int64 range), or fallback when it is
// empty or not such a number.
int64_t envIntOrDefault(const char* name, int64_t fallback);

// Fills every default a loaded record may lack and upgrades the settings of older versions.
void applyDefaults(Config& cfg);

}  // namespace norvex::config
