#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/base/time.h"

namespace norvex::mailbox {

inline constexpr std::string_view kSourceKindManual = "manual";
inline constexpr std::string_view kSourceKindInvite = "invite";
inline constexpr std::string_view kSourceKindLease = "lease";

// One owner this peer stores envelopes for, and the grant it serves it under: entered by hand,
// from the owner's signed delegate invite, or from a lease this peer accepted.
struct ServedOwner {
  std::string OwnerFingerprint{};
  std::string AuthorizationID{};
  std::string GrantedByFingerprint{};
  std::string SourceKind{};
  Time ExpiresAt{};  // zero: no end
  Time CreatedAt{};

  friend bool operator==(const ServedOwner&, const ServedOwner&) = default;
};

nlohmann::ordered_json ToJSON(const ServedOwner& o);

}  // namespace norvex::mailbox
