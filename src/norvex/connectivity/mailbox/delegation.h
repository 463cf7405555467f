#pragma once

#include <optional>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/mailbox/lease.h"
#include "norvex/protocol/mailbox_packets.h"

namespace norvex::mailbox {

// The lease, served-owner and fetch-schedule calls that the application's delegate routes rely
// on. The mailbox service implements them; a test double stands in where a lease or a failure
// must be arranged.
class Delegation {
 public:
  virtual ~Delegation() = default;

  // The newest lease this node issued as owner to the delegate, in state "issued" or "revoked"
  // and carrying a lease id and an authorisation id; empty when there is none.
  virtual Result<std::optional<Lease>> LookupOwnerLease(const Context& ctx,
                                                        std::string_view delegateFingerprint) = 0;
  // The credential this node presents when it fetches from the delegate; empty when its lease
  // cannot make one or it has no lease.
  virtual Result<std::optional<protocol::MailboxLeaseAuth>> LookupTransportCredential(
      const Context& ctx, std::string_view delegateFingerprint) = 0;
  // Authorises the owner by hand; the local fingerprint is skipped. "owner fingerprint is
  // required" when blank.
  virtual Result<void> AddServedOwner(const Context& ctx, std::string_view ownerFingerprint) = 0;
  // Ends the owner's authorisation whatever its source; refuses the local fingerprint with
  // "local owner authorization cannot be removed".
  virtual Result<void> RemoveServedOwner(const Context& ctx, std::string_view ownerFingerprint) = 0;
  // Drops the delegate's fetch schedule; a blank delegate does nothing.
  virtual Result<void> ForgetDelegateFetchState(const Context& ctx,
                                                std::string_view delegateFingerprint) = 0;
};

}  // namespace norvex::mailbox
