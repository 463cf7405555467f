#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "norvex/config/config.h"

// The steps Load, Default and Save are made of; callers outside this package use those three.
namespace norvex::config {

// NORVEX_DATA_DIR exactly as set when it is not empty, else the user's configuration directory
// joined with "norvex" and the profile.
Result<std::string> resolveDataDir(const std::string& profile, const Environment& env);

// config.json, norvex.sqlite and norvex.log inside dataDir.
config::Paths defaultPaths(const std::string& dataDir);

// Decodes the file at path and applies applyDefaults once.
Result<Config> read(const std::string& path);

// Encodes cfg with two-space indentation and replaces the file at cfg.Paths.ConfigPath.
Result<void> write(const Config& cfg);

// A variable's value trimmed, or fallback when that leaves it empty.
std::string envOrDefault(std::string_view value, const std::string& fallback);

// A variable's value trimmed, as a decimal integer (optional sign, int64 range), or fallback when
// it is empty or not such a number.
int64_t envIntOrDefault(std::string_view value, int64_t fallback);

// Fills every default a loaded record may lack and upgrades the settings of older versions.
void applyDefaults(Config& cfg);

}  // namespace norvex::config
