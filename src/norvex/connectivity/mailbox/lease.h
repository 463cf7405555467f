#pragma once

#include <string>

#include "norvex/base/time.h"

namespace norvex::mailbox {

inline constexpr std::string_view kLeaseStateIssued = "issued";
inline constexpr std::string_view kLeaseStateRevoked = "revoked";

// A signed mailbox lease between an owner and a delegate, as either side keeps it.
struct Lease {
  std::string ServiceOfferID;
  std::string LeaseID;
  std::string OwnerFingerprint;
  std::string DelegateFingerprint;
  std::string AuthorizationID;
  std::string GrantedByFingerprint;
  std::string State;
  Time OfferExpiresAt;  // zero when unset
  Time LeaseExpiresAt;  // zero when unset
  Time CreatedAt;
  Time UpdatedAt;
};

}  // namespace norvex::mailbox
