// The delegation calls of the mailbox service. This build issues no leases and keeps no
// served-owner rows of its own: an owner therefore has no lease to find and no credential to
// show, which leaves every configured delegate usable, and the served-owner writes are refused
// until the rows they change are kept.

#include <array>

#include "norvex/base/format.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {

namespace {

const Error errOwnerRequired = NewError("owner fingerprint is required");
const Error errLocalOwnerRemoval = NewError("local owner authorization cannot be removed");

}  // namespace

Result<std::optional<Lease>> Service::LookupOwnerLease(const Context&, std::string_view) {
  return std::optional<Lease>{};
}

Result<std::optional<protocol::MailboxLeaseAuth>> Service::LookupTransportCredential(
    const Context& ctx, std::string_view delegateFingerprint) {
  auto lease = LookupOwnerLease(ctx, delegateFingerprint);
  if (!lease) return Fail(lease.error());
  return std::optional<protocol::MailboxLeaseAuth>{};
}

Result<void> Service::AddServedOwner(const Context&, std::string_view ownerFingerprint) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  if (owner == localFingerprint()) return {};
  return Fail(ErrServedOwnersUnavailable);
}

Result<void> Service::RemoveServedOwner(const Context&, std::string_view ownerFingerprint) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  if (owner == localFingerprint()) return Fail(errLocalOwnerRemoval);
  return Fail(ErrServedOwnersUnavailable);
}

Result<void> Service::ForgetDelegateFetchState(const Context& ctx,
                                               std::string_view delegateFingerprint) {
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  if (delegate.empty()) return {};
  const std::array<sqlite::Value, 1> args{delegate};
  if (auto r = db_.Exec(
          ctx, "DELETE FROM mailbox_delegate_fetch_state WHERE delegate_fingerprint = ?", args);
      !r) {
    return Fail(Errorf("delete delegate fetch state: %w", r.error()));
  }
  return {};
}

}  // namespace norvex::mailbox
