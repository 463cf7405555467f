#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/base/time.h"
#include "norvex/protocol/mailbox_packets.h"

namespace norvex::mailbox {

// The delegate's side: "offered", "accepted", "revoked"; the owner's: "candidate", "issued",
// "revoked".
inline constexpr std::string_view kLeaseStateOffered = "offered";
inline constexpr std::string_view kLeaseStateCandidate = "candidate";
inline constexpr std::string_view kLeaseStateIssued = "issued";
inline constexpr std::string_view kLeaseStateAccepted = "accepted";
inline constexpr std::string_view kLeaseStateRevoked = "revoked";

// One side's record of a mailbox service offer and of the lease issued on it, keyed by the
// offer id.
struct Lease {
  std::string ServiceOfferID{};
  std::string LeaseID{};
  std::string OwnerFingerprint{};
  std::string DelegateFingerprint{};
  std::string AuthorizationID{};
  std::string GrantedByFingerprint{};
  std::string State{};
  Time OfferExpiresAt{};  // zero when unset
  Time LeaseExpiresAt{};  // zero when unset
  Time CreatedAt{};
  Time UpdatedAt{};

  friend bool operator==(const Lease&, const Lease&) = default;
};

nlohmann::ordered_json ToJSON(const Lease& l);

// The lease's credential token: 64 lower-case hex digits of the SHA-256 of the fixed words, the
// trimmed ids and the normalised fingerprints joined by "|". Both sides derive it from their own
// row. It proves that the fetcher holds the lease's ids; it is no secret, since those travel in
// invites passed by hand, so it is never logged and never kept in the State.
std::string DeriveTransportToken(const Lease& lease);

// An expiry of an invite: unset for 0, that Unix second otherwise.
Time expiresAtFromUnix(int64_t unix);

}  // namespace norvex::mailbox
