#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "norvex/base/error.h"

namespace norvex::protocol {

// A member that is either absent or one whole record, as a pointer field reads in Go: a missing
// key or null leaves it absent, anything else must decode as the record.
template <class T>
Result<void> DecodeOptionalMember(const nlohmann::ordered_json& raw, std::optional<T>& out) {
  if (raw.is_null()) return {};
  T value{};
  if (auto r = FromJSON(raw, value); !r) return r;
  out = std::move(value);
  return {};
}

// Keeps a member that stays raw JSON until its record is typed: present unless missing or null.
inline void KeepRawMember(nlohmann::ordered_json raw, std::optional<nlohmann::ordered_json>& out) {
  if (!raw.is_null()) out = std::move(raw);
}

}  // namespace norvex::protocol
