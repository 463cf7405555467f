/*
 * Keeps the table of owners this peer stores envelopes for and answers whether one may be served
 * now. Grants by hand and by invite are written through upsertServedOwner; reads pass through
 * scanServedOwner and then dropInvalid, which checks the lease behind each lease-backed row and
 * deletes the rows whose lease no longer holds. A list or a lookup can therefore write. The local
 * owner is served without a row, so adding it does nothing and removing it is refused.
 * Fingerprints given by callers are normalised before they reach SQL, and a successful change to
 * the table ends in refreshCounts.
 */
#include <array>
#include <set>
#include <string>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// The six columns stand in the order scanServedOwner reads them, by position. COALESCE turns NULL
// into '' so that each optional column scans as a string, and a NULL or blank source_kind reads as
// 'manual', which exempts the row from the lease check.
constexpr std::string_view kServedColumns =
    "SELECT owner_fingerprint, COALESCE(authorization_id, ''), "
    "COALESCE(granted_by_fingerprint, ''), COALESCE(NULLIF(source_kind, ''), 'manual'), "
    "COALESCE(expires_at, ''), created_at FROM mailbox_authorizations ";
// NULL and '' both mean no end. julianday compares instants rather than text, and the comparison
// is strict: a grant that expires exactly now is already over. The one placeholder takes the
// current time.
constexpr std::string_view kLive =
    "(expires_at IS NULL OR expires_at = '' OR julianday(expires_at) > julianday(?))";

std::string selectServed(std::string_view rest) {
  std::string sql(kServedColumns);
  sql.append(rest);
  return sql;
}

// Placeholders bind in textual order: the current time, then the limit. In kLookupServed the owner
// comes first and the time second.
const std::string kListServed = selectServed(
    Sprintf("WHERE %s ORDER BY julianday(created_at), owner_fingerprint LIMIT ?", kLive));
const std::string kLookupServed =
    selectServed(Sprintf("WHERE owner_fingerprint = ? AND %s", kLive));
// Has no expiry condition, so the reconciliation also checks rows whose own expires_at has passed;
// for these the lease alone decides.
const std::string kListLeaseBacked = selectServed("WHERE source_kind = 'lease'");

// A second grant for the same owner replaces everything but created_at, so the row keeps the time
// of the first grant and its place in the list. The conflict clause needs owner_fingerprint to be
// unique, hence one grant per owner.
constexpr std::string_view kUpsertServed =
    "INSERT INTO mailbox_authorizations (owner_fingerprint, authorization_id, "
    "granted_by_fingerprint, source_kind, expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(owner_fingerprint) DO UPDATE SET authorization_id = excluded.authorization_id, "
    "granted_by_fingerprint = excluded.granted_by_fingerprint, "
    "source_kind = excluded.source_kind, expires_at = excluded.expires_at";
constexpr std::string_view kDeleteServed =
    "DELETE FROM mailbox_authorizations WHERE owner_fingerprint = ?";

constexpr int kDefaultServedLimit = 64;

const Error errLocalOwnerRemoval = NewError("local owner authorization cannot be removed");

// The parse texts name the reading: the list and lookup, or the reconciliation.
struct ServedTexts {
  // Each text is an Errorf format whose %w takes the underlying error.
  std::string_view scan;
  std::string_view expires;
  std::string_view created;
};
constexpr ServedTexts kServedTexts{"scan mailbox authorization: %w",
                                   "parse mailbox authorization expires_at: %w",
                                   "parse mailbox authorization created_at: %w"};
constexpr ServedTexts kLeaseBackedTexts{"scan lease-backed mailbox authorization: %w",
                                        "parse lease-backed mailbox authorization expires_at: %w",
                                        "parse lease-backed mailbox authorization created_at: %w"};

// The caller picks the texts, so the same parsing reports which reading failed. One unreadable
// time fails the row, and with it the whole list, instead of skipping it.
template <class Source>
Result<ServedOwner> scanServedOwner(const Source& row, const ServedTexts& texts) {
  ServedOwner o;
  std::string expires;
  std::string created;
  if (auto r = row.Scan(o.OwnerFingerprint, o.AuthorizationID, o.GrantedByFingerprint, o.SourceKind,
                        expires, created);
      !r) {
    return Fail(Errorf(texts.scan, r.error()));
  }
  // An empty text leaves ExpiresAt zero, which means no end; created_at has no such exception and
  // must parse.
  if (!expires.empty()) {
    auto t = ParseRFC3339(expires);
    if (!t) return Fail(Errorf(texts.expires, t.error()));
    o.ExpiresAt = *t;
  }
  auto t = ParseRFC3339(created);
  if (!t) return Fail(Errorf(texts.created, t.error()));
  o.CreatedAt = *t;
  return o;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ServedOwner& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["owner_fingerprint"] = o.OwnerFingerprint;
  SetOptional(j, "authorization_id", o.AuthorizationID);
  SetOptional(j, "granted_by_fingerprint", o.GrantedByFingerprint);
  SetOptional(j, "source_kind", o.SourceKind);
  // Both times are written unconditionally, so a grant without end still carries an expires_at,
  // formatted from the zero time.
  j["expires_at"] = o.ExpiresAt.FormatRFC3339Nano();
  j["created_at"] = o.CreatedAt.FormatRFC3339Nano();
  return j;
}

// Works on its own copy, which it normalises before binding. It does not test for an empty or
// local owner: AddServedOwner and AddServedOwnerInvite do that first, and a new caller has to as
// well.
Result<void> Service::upsertServedOwner(const Context& ctx, ServedOwner o) {
  if (o.CreatedAt.IsZero()) o.CreatedAt = clock_.Now();
  o.OwnerFingerprint = identity::NormalizeFingerprint(o.OwnerFingerprint);
  o.GrantedByFingerprint = identity::NormalizeFingerprint(o.GrantedByFingerprint);
  o.AuthorizationID = std::string(TrimSpace(o.AuthorizationID));
  o.SourceKind = std::string(TrimSpace(o.SourceKind));
  if (o.SourceKind.empty()) o.SourceKind = std::string(kSourceKindManual);
  auto r =
      db_.Exec(ctx, kUpsertServed, o.OwnerFingerprint, o.AuthorizationID, o.GrantedByFingerprint,
               o.SourceKind, formatOptionalTime(o.ExpiresAt), timeString(o.CreatedAt));
  if (!r) return Fail(Errorf("insert mailbox authorization: %w", r.error()));
  return refreshCounts(ctx);
}

// Adding by hand overwrites an existing grant. An owner held under a lease with authorization "A1"
// ends up with source "manual" and a blank authorization, so validateLeaseServedOwner no longer
// consults the lease.
Result<void> Service::AddServedOwner(const Context& ctx, std::string_view ownerFingerprint) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  if (owner == localFingerprint()) return {};
  return upsertServedOwner(
      ctx, ServedOwner{.OwnerFingerprint = owner, .SourceKind = std::string(kSourceKindManual)});
}

Result<ServedOwner> Service::AddServedOwnerInvite(const Context& ctx,
                                                  const invites::Verified& invite) {
  const protocol::InvitePayload& p = invite.Signed.Payload;
  if (p.Kind != "mailbox_delegate") {
    return Fail(Errorf("invite kind %q is not a mailbox delegate invite", p.Kind));
  }
  // Read once and used for both comparisons below, so that an identity update in between cannot
  // make them disagree.
  const std::string local = localFingerprint();
  const std::string delegate = identity::NormalizeFingerprint(p.MailboxDelegateFingerprint);
  if (delegate.empty())
    return Fail(NewError("mailbox delegate invite missing delegate fingerprint"));
  if (delegate != local) {
    return Fail(
        Errorf("mailbox delegate invite targets %s, not local fingerprint %s", delegate, local));
  }
  Time expires;
  // Zero or a negative number means an invite without end. An expiry equal to the current time is
  // refused, matching the strict comparison in kLive.
  if (p.ExpiresAtUnix > 0) {
    expires = Time::FromUnix(p.ExpiresAtUnix);
    if (!expires.After(clock_.Now())) {
      return Fail(NewError("mailbox delegate invite already expired"));
    }
  }
  const std::string owner = identity::NormalizeFingerprint(invite.Fingerprint);
  if (owner.empty()) return Fail(NewError("mailbox delegate invite missing owner fingerprint"));
  if (owner == local) {
    return Fail(NewError("local fingerprint cannot authorize itself as a delegated owner"));
  }
  if (auto r = upsertServedOwner(ctx, ServedOwner{.OwnerFingerprint = owner,
                                                  .AuthorizationID = p.MailboxAuthorizationID,
                                                  .GrantedByFingerprint = owner,
                                                  .SourceKind = std::string(kSourceKindInvite),
                                                  .ExpiresAt = expires});
      !r) {
    return Fail(r.error());
  }
  // Returns the row as stored, not as passed in: a renewed invite shows the created_at of the
  // first grant. An empty answer can also mean that the grant ran out between the write and this
  // read.
  auto stored = LookupServedOwner(ctx, owner);
  if (!stored) return Fail(stored.error());
  if (!*stored) return Fail(Errorf("mailbox authorization for %s was not persisted", owner));
  return std::move(**stored);
}

Result<void> Service::RemoveServedOwner(const Context& ctx, std::string_view ownerFingerprint) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  if (owner == localFingerprint()) return Fail(errLocalOwnerRemoval);
  if (auto r = db_.Exec(ctx, kDeleteServed, owner); !r) {
    return Fail(Errorf("delete mailbox authorization: %w", r.error()));
  }
  return refreshCounts(ctx);
}

Result<void> Service::removeServedOwners(const Context& ctx, std::span<const std::string> owners) {
  if (owners.empty()) return {};
  const std::string local = localFingerprint();
  // Holds normalised fingerprints, so two spellings of one owner cause one deletion. Empty and
  // local entries are skipped rather than refused, unlike in RemoveServedOwner, and the counts are
  // refreshed once after the loop.
  std::set<std::string, std::less<>> done;
  for (const std::string& given : owners) {
    std::string owner = identity::NormalizeFingerprint(given);
    if (owner.empty() || owner == local || done.contains(owner)) continue;
    if (auto r = db_.Exec(ctx, kDeleteServed, owner); !r) {
      return Fail(Errorf("delete mailbox authorization: %w", r.error()));
    }
    done.insert(std::move(owner));
  }
  return refreshCounts(ctx);
}

// False means the grant has lost its lease and dropInvalid will delete it. Grants of other kinds
// pass at once, since their only limit is the expiry that the queries test.
Result<bool> Service::validateLeaseServedOwner(const Context& ctx, const ServedOwner& owner) {
  if (owner.SourceKind != kSourceKindLease) return true;
  const std::string authorization(TrimSpace(owner.AuthorizationID));
  if (authorization.empty()) return false;
  // The lease of this very grant decides: a late revocation of an older lease of the same
  // owner must not end a grant made under a newer one.
  auto lease = lookupDelegateLeaseByOwner(ctx, owner.OwnerFingerprint, authorization);
  // A failed lookup must stay an error: answering false would make dropInvalid delete a grant
  // merely because the store could not be read. A lease that is truly absent does end the grant.
  if (!lease) return Fail(lease.error());
  if (!*lease) return false;
  const Lease& l = **lease;
  if (l.State != kLeaseStateAccepted) return false;
  if (TrimSpace(l.AuthorizationID) != authorization) return false;
  return l.LeaseExpiresAt.IsZero() || l.LeaseExpiresAt.After(clock_.Now());
}

// Splits the rows into those that hold and those to delete, keeping the order. With rows A, B, C
// and a lapsed lease behind B it returns A and C, deletes B and sets invalid to 1. An error on any
// row returns before anything is deleted.
Result<std::vector<ServedOwner>> Service::dropInvalid(const Context& ctx,
                                                      std::vector<ServedOwner> rows, int* invalid) {
  std::vector<ServedOwner> valid;
  std::vector<std::string> gone;
  for (ServedOwner& row : rows) {
    auto ok = validateLeaseServedOwner(ctx, row);
    if (!ok) return Fail(ok.error());
    if (*ok) {
      valid.push_back(std::move(row));
    } else {
      gone.push_back(row.OwnerFingerprint);
    }
  }
  if (invalid) *invalid = static_cast<int>(gone.size());
  if (!gone.empty()) {
    if (auto r = removeServedOwners(ctx, gone); !r) return Fail(r.error());
  }
  return valid;
}

Result<std::vector<ServedOwner>> Service::ListServedOwners(const Context& ctx, int limit) {
  // The limit applies in SQL, before the lease check, so the list can be shorter than the limit
  // although further live owners exist.
  if (limit < 1) limit = kDefaultServedLimit;
  const std::string now = timeString(clock_.Now());
  // Read to the end before the lease lookups and deletions, which need the connection.
  auto rows = db_.Query(ctx, kListServed, now, int64_t{limit});
  if (!rows) return Fail(Errorf("query mailbox authorizations: %w", rows.error()));
  auto all = sqlite::CollectRows(
      *rows, "iterate mailbox authorizations: %w",
      [](const sqlite::Rows& row) { return scanServedOwner(row, kServedTexts); });
  if (!all) return Fail(all.error());
  return dropInvalid(ctx, std::move(*all), nullptr);
}

Result<std::optional<ServedOwner>> Service::LookupServedOwner(const Context& ctx,
                                                              std::string_view ownerFingerprint) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  const std::string now = timeString(clock_.Now());
  auto rows = db_.Query(ctx, kLookupServed, owner, now);
  if (!rows) return Fail(Errorf("lookup mailbox authorization: %w", rows.error()));
  auto found = sqlite::CollectRows(
      *rows, "lookup mailbox authorization: %w",
      [](const sqlite::Rows& row) { return scanServedOwner(row, kServedTexts); });
  if (!found) return Fail(found.error());
  // No live row is a success with an empty optional, not an error; the same holds when dropInvalid
  // removes the row just found.
  if (found->empty()) return std::optional<ServedOwner>{};
  auto valid = dropInvalid(ctx, std::move(*found), nullptr);
  if (!valid) return Fail(valid.error());
  if (valid->empty()) return std::optional<ServedOwner>{};
  return std::optional<ServedOwner>{std::move(valid->front())};
}

Result<bool> Service::canServeOwner(const Context& ctx, std::string_view ownerFingerprint) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(errOwnerRequired);
  // Answered before the table is read, because the local owner has no row to find.
  if (owner == localFingerprint()) return true;
  auto found = LookupServedOwner(ctx, owner);
  if (!found) return Fail(found.error());
  return found->has_value();
}

Result<bool> Service::CanServeOwner(const Context& ctx, std::string_view ownerFingerprint) {
  return canServeOwner(ctx, ownerFingerprint);
}

// Returns how many grants were dropped. The surviving rows are of no use here; dropInvalid is
// called for its deletions and its count, and it touches neither table nor counts when every lease
// holds.
Result<int> Service::ReconcileLeaseAuthorizations(const Context& ctx) {
  auto rows = db_.Query(ctx, kListLeaseBacked);
  if (!rows) return Fail(Errorf("query lease-backed mailbox authorizations: %w", rows.error()));
  auto all = sqlite::CollectRows(
      *rows, "iterate lease-backed mailbox authorizations: %w",
      [](const sqlite::Rows& row) { return scanServedOwner(row, kLeaseBackedTexts); });
  if (!all) return Fail(all.error());
  int invalid = 0;
  auto valid = dropInvalid(ctx, std::move(*all), &invalid);
  if (!valid) return Fail(valid.error());
  return invalid;
}

}  // namespace norvex::mailbox
