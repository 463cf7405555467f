/*
 * Stores mailbox leases in the mailbox_leases table, one row per service offer, and turns them
 * into a credential that the two peers can check against each other. On the delegate a row goes
 * from offered to accepted, on the owner from candidate to issued, and either side can then mark
 * it revoked. The Record and Accept methods check an invite, write through upsertLease and return
 * the row as read back, so callers see the merged result. The owner derives a token from its row
 * with LookupTransportCredential, and the delegate derives it again from its own row in
 * VerifyTransportCredential. Accepting or revoking on the delegate also updates the served-owner
 * entry.
 */
#include <sodium.h>

#include <array>
#include <string>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_internal.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/identity/identity.h"

namespace norvex::mailbox {
namespace {

// The column order must match the argument order of row.Scan in scanLease. COALESCE turns NULL
// into an empty string, which parseOptional later reads as an unset time. The trailing space lets
// a WHERE or ORDER BY clause follow directly.
constexpr std::string_view kLeaseColumns =
    "SELECT service_offer_id, COALESCE(lease_id, ''), COALESCE(owner_fingerprint, ''), "
    "COALESCE(delegate_fingerprint, ''), COALESCE(authorization_id, ''), "
    "COALESCE(granted_by_fingerprint, ''), state, COALESCE(offer_expires_at, ''), "
    "COALESCE(lease_expires_at, ''), created_at, updated_at FROM mailbox_leases ";
// julianday turns the stored text into a number, so rows are ordered by instant and not by how the
// timestamp happens to be written. Creation time decides only when the update times are equal.
constexpr std::string_view kNewest =
    " ORDER BY julianday(updated_at) DESC, julianday(created_at) DESC LIMIT 1";

// Runs during static initialization to build the queries below. That works because the pieces it
// joins are constexpr and so are ready before any of these strings is constructed.
std::string selectLeases(std::string_view where, std::string_view order = kNewest) {
  std::string sql(kLeaseColumns);
  sql.append(where);
  sql.append(order);
  return sql;
}

// No ordering or limit is needed: service_offer_id is the conflict target of the upsert, which
// SQLite accepts only for a unique column, so at most one row matches.
const std::string kLookupByOffer = selectLeases("WHERE service_offer_id = ?", "");
// Issued and revoked rows count as candidates too, so a new lease can be recorded on an offer that
// already carried one. An offer with a NULL or empty expiry does not expire; otherwise the expiry
// must be strictly later than the bound time.
const std::string kLookupCandidate = selectLeases(
    "WHERE owner_fingerprint = ? AND delegate_fingerprint = ? AND state IN ('candidate', "
    "'issued', 'revoked') AND (offer_expires_at IS NULL OR offer_expires_at = '' OR "
    "julianday(offer_expires_at) > julianday(?))");
// Revoked rows are included on purpose of the result: if the newest row is revoked, it is the one
// returned, and an older issued row does not take its place. A NULL id also fails the <> '' test,
// so both ids must be present.
const std::string kLookupOwnerLease = selectLeases(
    "WHERE owner_fingerprint = ? AND delegate_fingerprint = ? AND state IN ('issued', "
    "'revoked') AND lease_id <> '' AND authorization_id <> ''");
// The delegate's counterpart of the query above: its rows reach 'accepted' where the owner's reach
// 'issued'. The authorization id narrows the match to one grant from that owner.
const std::string kLookupDelegateLease = selectLeases(
    "WHERE owner_fingerprint = ? AND delegate_fingerprint = ? AND state IN ('accepted', "
    "'revoked') AND authorization_id = ?");
// The offer id as last sort key gives rows with equal timestamps a fixed order, so repeated
// listings agree.
const std::string kListLeases =
    selectLeases("",
                 "ORDER BY julianday(updated_at) DESC, julianday(created_at) DESC, "
                 "service_offer_id DESC LIMIT ?");

// A merge keeps what the new record leaves empty, so a later step that knows less (a second
// import of the offer) does not erase the lease ids an earlier one stored.
constexpr std::string_view kUpsertLease =
    "INSERT INTO mailbox_leases (service_offer_id, lease_id, owner_fingerprint, "
    "delegate_fingerprint, authorization_id, granted_by_fingerprint, state, offer_expires_at, "
    "lease_expires_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(service_offer_id) DO UPDATE SET "
    "lease_id = COALESCE(NULLIF(excluded.lease_id, ''), lease_id), "
    "owner_fingerprint = COALESCE(NULLIF(excluded.owner_fingerprint, ''), owner_fingerprint), "
    "delegate_fingerprint = COALESCE(NULLIF(excluded.delegate_fingerprint, ''), "
    "delegate_fingerprint), "
    "authorization_id = COALESCE(NULLIF(excluded.authorization_id, ''), authorization_id), "
    "granted_by_fingerprint = COALESCE(NULLIF(excluded.granted_by_fingerprint, ''), "
    "granted_by_fingerprint), "
    "state = excluded.state, updated_at = excluded.updated_at, "
    "offer_expires_at = COALESCE(excluded.offer_expires_at, offer_expires_at), "
    "lease_expires_at = COALESCE(excluded.lease_expires_at, lease_expires_at)";

constexpr int kDefaultLeaseLimit = 64;

// The three fixed words every peer puts first into the token.
constexpr std::array<std::string_view, 3> kTokenWords = {"norvex", "mailbox", "credential"};

// The Record and Accept methods compare the invite's Kind with one of these before they use any
// other payload field, since the fields required differ by kind.
constexpr std::string_view kKindServiceOffer = "mailbox_service_offer";
constexpr std::string_view kKindLease = "mailbox_lease";
constexpr std::string_view kKindLeaseRevoke = "mailbox_lease_revoke";

// An empty text gives the zero Time, which the rest of the code treats as "no expiry set". The
// format must contain %w to carry the parser's error.
Result<Time> parseOptional(const std::string& text, std::string_view format) {
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Errorf(format, t.error()));
  return *t;
}

// Both expiries may be empty, but created_at and updated_at go straight to the parser, so a row
// with an empty value there fails as a whole. Since ListLeases uses this too, one bad timestamp is
// reported as an error and not as a lease with a zero time.
template <class Source>
Result<Lease> scanLease(const Source& row) {
  Lease l;
  std::string offerExpires, leaseExpires, created, updated;
  if (auto r = row.Scan(l.ServiceOfferID, l.LeaseID, l.OwnerFingerprint, l.DelegateFingerprint,
                        l.AuthorizationID, l.GrantedByFingerprint, l.State, offerExpires,
                        leaseExpires, created, updated);
      !r) {
    return Fail(r.error());
  }
  auto t = parseOptional(offerExpires, "parse mailbox lease offer_expires_at: %w");
  if (!t) return Fail(t.error());
  l.OfferExpiresAt = *t;
  t = parseOptional(leaseExpires, "parse mailbox lease lease_expires_at: %w");
  if (!t) return Fail(t.error());
  l.LeaseExpiresAt = *t;
  auto c = ParseRFC3339(created);
  if (!c) return Fail(Errorf("parse mailbox lease created_at: %w", c.error()));
  l.CreatedAt = *c;
  auto u = ParseRFC3339(updated);
  if (!u) return Fail(Errorf("parse mailbox lease updated_at: %w", u.error()));
  l.UpdatedAt = *u;
  return l;
}

// Keeps three outcomes apart: an error when the query, the walk or the parsing fails, an empty
// optional when no row matches, and otherwise the first row. Callers must therefore test the
// Result before the optional inside it.
Result<std::optional<Lease>> lookupLease(const Context& ctx, sqlite::Conn db, std::string_view sql,
                                         std::string_view errorFormat,
                                         std::span<const sqlite::Value> args) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return Fail(Errorf(errorFormat, rows.error()));
  std::optional<Lease> found;
  auto walked =
      sqlite::ForEachRow(*rows, errorFormat, [&](const sqlite::Rows& row) -> Result<void> {
        // The first row wins. Further rows are passed over without being scanned, so they cannot
        // cause a parse error.
        if (found) return {};
        auto l = scanLease(row);
        if (!l) return Fail(l.error());
        found = std::move(*l);
        return {};
      });
  if (!walked) return Fail(walked.error());
  return found;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// sodium_memcmp does not stop at the first differing byte, so the time taken does not show how
// much of a token matched. It reads the same number of bytes from both sides, which is why unequal
// lengths must be turned away first.
bool tokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these statements is the order of keys in the
// output. Times are written even when zero, so a reader has to recognize the zero time as "not
// set".
nlohmann::ordered_json ToJSON(const Lease& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["service_offer_id"] = l.ServiceOfferID;
  SetOptional(j, "lease_id", l.LeaseID);
  SetOptional(j, "owner_fingerprint", l.OwnerFingerprint);
  j["delegate_fingerprint"] = l.DelegateFingerprint;
  SetOptional(j, "authorization_id", l.AuthorizationID);
  SetOptional(j, "granted_by_fingerprint", l.GrantedByFingerprint);
  j["state"] = l.State;
  j["offer_expires_at"] = l.OfferExpiresAt.FormatRFC3339Nano();
  j["lease_expires_at"] = l.LeaseExpiresAt.FormatRFC3339Nano();
  j["created_at"] = l.CreatedAt.FormatRFC3339Nano();
  j["updated_at"] = l.UpdatedAt.FormatRFC3339Nano();
  return j;
}

// Joins the fixed words and five lease fields with '|' and returns the SHA-256 as 64 hex digits.
// With offer o1, lease l1, authorization a1, and normalized fingerprints aa (owner) and bb
// (delegate), the hashed text is "norvex|mailbox|credential|o1|l1|a1|aa|bb". Both peers compute
// this from their own row, so a change to the order, separator, trimming or normalization on one
// side alone makes every check fail. State and expiry are not hashed and must be checked
// separately.
std::string DeriveTransportToken(const Lease& lease) {
  std::string text;
  for (std::string_view word : kTokenWords) {
    text.append(word);
    text.push_back('|');
  }
  text.append(TrimSpace(lease.ServiceOfferID));
  text.push_back('|');
  text.append(TrimSpace(lease.LeaseID));
  text.push_back('|');
  text.append(TrimSpace(lease.AuthorizationID));
  text.push_back('|');
  text.append(identity::NormalizeFingerprint(lease.OwnerFingerprint));
  text.push_back('|');
  text.append(identity::NormalizeFingerprint(lease.DelegateFingerprint));
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), AsBytes(text).data(), text.size());
  return HexEncode(digest);
}

// Zero means "no expiry" in a payload. Converting it like other values would give the start of
// 1970, which every later check would take as long expired.
Time expiresAtFromUnix(int64_t unix) { return unix == 0 ? Time() : Time::FromUnix(unix); }

// Ids are trimmed and fingerprints normalized here, so the lookups can use plain equality on
// arguments treated the same way. The lease is taken by value so missing timestamps can be filled
// in. For an existing offer, the stored created_at stays because the update list leaves it out,
// while state and updated_at are always replaced.
Result<void> Service::upsertLease(const Context& ctx, Lease l) {
  if (l.CreatedAt.IsZero()) l.CreatedAt = clock_.Now();
  if (l.UpdatedAt.IsZero()) l.UpdatedAt = l.CreatedAt;
  auto r =
      db_.Exec(ctx, kUpsertLease, trimmed(l.ServiceOfferID), trimmed(l.LeaseID),
               identity::NormalizeFingerprint(l.OwnerFingerprint),
               identity::NormalizeFingerprint(l.DelegateFingerprint), trimmed(l.AuthorizationID),
               identity::NormalizeFingerprint(l.GrantedByFingerprint), trimmed(l.State),
               formatOptionalTime(l.OfferExpiresAt), formatOptionalTime(l.LeaseExpiresAt),
               timeString(l.CreatedAt), timeString(l.UpdatedAt));
  if (!r) return Fail(Errorf("upsert mailbox lease: %w", r.error()));
  return {};
}

// Applies no filter on state, expiry or role, so each caller has to check those on the row it
// gets.
Result<std::optional<Lease>> Service::lookupLeaseByServiceOffer(const Context& ctx,
                                                                std::string_view offerID) {
  const std::string offer = trimmed(offerID);
  const std::array<sqlite::Value, 1> args{offer};
  return lookupLease(ctx, db_, kLookupByOffer, "lookup mailbox lease: %w", args);
}

// Looks from the owner's side: the local fingerprint is the owner and the argument is the
// delegate. The values must stay in the order of the placeholders, with the current time last for
// the expiry test.
Result<std::optional<Lease>> Service::LookupLeaseCandidate(const Context& ctx,
                                                           std::string_view delegateFingerprint) {
  const std::string local = localFingerprint();
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  const std::string now = timeString(clock_.Now());
  const std::array<sqlite::Value, 3> args{local, delegate, now};
  return lookupLease(ctx, db_, kLookupCandidate, "lookup mailbox lease candidate: %w", args);
}

// Does not look at the lease expiry, so the result may be expired or revoked;
// LookupTransportCredential filters both.
Result<std::optional<Lease>> Service::LookupOwnerLease(const Context& ctx,
                                                       std::string_view delegateFingerprint) {
  const std::string local = localFingerprint();
  const std::string delegate = identity::NormalizeFingerprint(delegateFingerprint);
  const std::array<sqlite::Value, 2> args{local, delegate};
  return lookupLease(ctx, db_, kLookupOwnerLease, "lookup owner mailbox lease: %w", args);
}

// Here the local peer is the delegate, so its fingerprint is bound second, the reverse of the
// owner-side lookups.
Result<std::optional<Lease>> Service::lookupDelegateLeaseByOwner(const Context& ctx,
                                                                 std::string_view ownerFingerprint,
                                                                 std::string_view authorizationID) {
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  const std::string local = localFingerprint();
  const std::string authorization = trimmed(authorizationID);
  const std::array<sqlite::Value, 3> args{owner, local, authorization};
  return lookupLease(ctx, db_, kLookupDelegateLease, "lookup delegate mailbox lease: %w", args);
}

// Returns leases of every state and both roles, latest update first. A limit below 1 becomes 64;
// without that, a negative number would reach SQLite, where a negative LIMIT means no limit at
// all.
Result<std::vector<Lease>> Service::ListLeases(const Context& ctx, int limit) {
  if (limit < 1) limit = kDefaultLeaseLimit;
  auto rows = db_.Query(ctx, kListLeases, int64_t{limit});
  if (!rows) return Fail(Errorf("query mailbox leases: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate mailbox leases: %w",
                             [](const sqlite::Rows& row) { return scanLease(row); });
}

// Fetches the row after a write, because the merge may have kept stored values that the caller's
// own Lease left empty. A missing row gives a blank Lease and not an error.
Result<Lease> Service::readBackLease(const Context& ctx, std::string_view offerID) {
  auto l = lookupLeaseByServiceOffer(ctx, offerID);
  if (!l) return Fail(l.error());
  // The first dereference opens the Result, the second the optional.
  if (!*l) return Lease{};
  return std::move(**l);
}

// Delegate side, first step: records an offer made by the local peer. The owner stays empty
// because no peer has taken the offer yet; AcceptLeaseInvite fills it in.
Result<Lease> Service::RecordLocalServiceOffer(const Context& ctx,
                                               const protocol::InvitePayload& p) {
  if (p.Kind != kKindServiceOffer) {
    return Fail(Errorf("invite kind %q is not a mailbox service-offer invite", p.Kind));
  }
  const std::string offer = trimmed(p.MailboxServiceOfferID);
  if (offer.empty()) return Fail(NewError("mailbox service-offer invite missing offer id"));
  const Time now = clock_.Now();
  if (auto r = upsertLease(ctx, Lease{.ServiceOfferID = offer,
                                      .DelegateFingerprint = localFingerprint(),
                                      .State = std::string(kLeaseStateOffered),
                                      .OfferExpiresAt = expiresAtFromUnix(p.ExpiresAtUnix),
                                      .CreatedAt = now,
                                      .UpdatedAt = now});
      !r) {
    return Fail(r.error());
  }
  return readBackLease(ctx, offer);
}

// Owner side, first step: records an offer received from another peer. The roles are reversed from
// RecordLocalServiceOffer, with the local peer as owner and the invite's fingerprint as delegate.
Result<Lease> Service::RecordAcceptedServiceOffer(const Context& ctx,
                                                  const invites::Verified& invite) {
  const protocol::InvitePayload& p = invite.Signed.Payload;
  if (p.Kind != kKindServiceOffer) {
    return Fail(Errorf("invite kind %q is not a mailbox service-offer invite", p.Kind));
  }
  const std::string offer = trimmed(p.MailboxServiceOfferID);
  if (offer.empty()) return Fail(NewError("mailbox service-offer invite missing offer id"));
  const std::string local = localFingerprint();
  const std::string delegate = identity::NormalizeFingerprint(invite.Fingerprint);
  // Owner and delegate must differ, or one row would have to serve both roles.
  if (delegate == local) {
    return Fail(NewError("local fingerprint cannot accept its own mailbox service-offer"));
  }
  const Time now = clock_.Now();
  if (auto r = upsertLease(ctx, Lease{.ServiceOfferID = offer,
                                      .OwnerFingerprint = local,
                                      .DelegateFingerprint = delegate,
                                      .State = std::string(kLeaseStateCandidate),
                                      .OfferExpiresAt = expiresAtFromUnix(p.ExpiresAtUnix),
                                      .CreatedAt = now,
                                      .UpdatedAt = now});
      !r) {
    return Fail(r.error());
  }
  return readBackLease(ctx, offer);
}

// Owner side, second step: moves a candidate row to issued and stores the lease and authorization
// ids. It needs an earlier RecordAcceptedServiceOffer for the same delegate whose offer has not
// expired.
Result<Lease> Service::RecordIssuedLease(const Context& ctx, const protocol::InvitePayload& p) {
  if (p.Kind != kKindLease) {
    return Fail(Errorf("invite kind %q is not a mailbox lease invite", p.Kind));
  }
  const std::string delegate = identity::NormalizeFingerprint(p.MailboxDelegateFingerprint);
  auto candidate = LookupLeaseCandidate(ctx, delegate);
  if (!candidate) return Fail(candidate.error());
  if (!*candidate) {
    return Fail(Errorf("no accepted mailbox service-offer is recorded for delegate %s", delegate));
  }
  // This reference points into candidate, which has to stay alive and unmoved until the read-back
  // at the end.
  const Lease& c = **candidate;
  const std::string offer = trimmed(p.MailboxServiceOfferID);
  // Only the delegate's most recently updated candidate can be leased. If o1 was updated before o2
  // and both are still open, a lease invite for o1 is refused.
  if (offer != c.ServiceOfferID) {
    return Fail(Errorf("mailbox lease service-offer %s does not match latest delegate candidate %s",
                       offer, c.ServiceOfferID));
  }
  const std::string leaseID = trimmed(p.MailboxLeaseID);
  if (leaseID.empty()) return Fail(NewError("mailbox lease invite missing lease id"));
  const std::string authorization = trimmed(p.MailboxAuthorizationID);
  if (authorization.empty()) return Fail(NewError("mailbox lease invite missing authorization id"));
  const Time expires = expiresAtFromUnix(p.ExpiresAtUnix);
  // A lease must have an end, unlike an offer, where a zero expiry is allowed.
  if (expires.IsZero()) return Fail(NewError("mailbox lease invite missing expiry"));
  const std::string local = localFingerprint();
  if (auto r = upsertLease(ctx, Lease{.ServiceOfferID = c.ServiceOfferID,
                                      .LeaseID = leaseID,
                                      .OwnerFingerprint = local,
                                      .DelegateFingerprint = delegate,
                                      .AuthorizationID = authorization,
                                      .GrantedByFingerprint = local,
                                      .State = std::string(kLeaseStateIssued),
                                      .OfferExpiresAt = c.OfferExpiresAt,
                                      .LeaseExpiresAt = expires,
                                      .CreatedAt = c.CreatedAt,
                                      .UpdatedAt = clock_.Now()});
      !r) {
    return Fail(r.error());
  }
  return readBackLease(ctx, c.ServiceOfferID);
}

// Owner side of a revocation. It starts from the stored row and changes only the state and update
// time, so ids and expiries remain readable after the lease is revoked.
Result<Lease> Service::RecordRevokedLease(const Context& ctx, const protocol::InvitePayload& p) {
  if (p.Kind != kKindLeaseRevoke) {
    return Fail(Errorf("invite kind %q is not a mailbox lease revoke invite", p.Kind));
  }
  const std::string offer = trimmed(p.MailboxServiceOfferID);
  auto found = lookupLeaseByServiceOffer(ctx, offer);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("unknown mailbox service-offer %s", offer));
  Lease l = std::move(**found);
  const std::string local = localFingerprint();
  // An empty stored owner is let through; only a row bound to a different owner is refused.
  if (!l.OwnerFingerprint.empty() && l.OwnerFingerprint != local) {
    return Fail(
        Errorf("mailbox lease service-offer %s belongs to owner %s, not local fingerprint %s",
               l.ServiceOfferID, l.OwnerFingerprint, local));
  }
  const std::string delegate = identity::NormalizeFingerprint(p.MailboxDelegateFingerprint);
  if (!delegate.empty() && delegate != l.DelegateFingerprint) {
    return Fail(Errorf("mailbox lease revoke delegate %s does not match stored delegate %s",
                       delegate, l.DelegateFingerprint));
  }
  const std::string leaseID = trimmed(p.MailboxLeaseID);
  // Ids are compared only when both sides have one. With l1 stored, an invite without a lease id
  // passes and one naming l2 fails. AcceptLeaseRevokeInvite is stricter: there, an invite without
  // the id fails once the row has one.
  if (!leaseID.empty() && !l.LeaseID.empty() && leaseID != l.LeaseID) {
    return Fail(Errorf("mailbox lease revoke lease id %s does not match stored lease %s", leaseID,
                       l.LeaseID));
  }
  const std::string authorization = trimmed(p.MailboxAuthorizationID);
  if (!authorization.empty() && !l.AuthorizationID.empty() && authorization != l.AuthorizationID) {
    return Fail(
        Errorf("mailbox lease revoke authorization id %s does not match stored authorization %s",
               authorization, l.AuthorizationID));
  }
  l.State = std::string(kLeaseStateRevoked);
  l.UpdatedAt = clock_.Now();
  if (auto r = upsertLease(ctx, l); !r) return Fail(r.error());
  return readBackLease(ctx, l.ServiceOfferID);
}

// Delegate side, second step: binds a locally recorded offer to the owner who sent the lease, then
// writes the served-owner entry for that owner. All checks come before the first write, so a
// refused invite leaves both records as they were.
Result<AcceptedLease> Service::AcceptLeaseInvite(const Context& ctx,
                                                 const invites::Verified& invite) {
  const protocol::InvitePayload& p = invite.Signed.Payload;
  if (p.Kind != kKindLease) {
    return Fail(Errorf("invite kind %q is not a mailbox lease invite", p.Kind));
  }
  const std::string local = localFingerprint();
  const std::string target = identity::NormalizeFingerprint(p.MailboxDelegateFingerprint);
  if (target != local) {
    return Fail(Errorf("mailbox lease invite targets %s, not local fingerprint %s", target, local));
  }
  const std::string owner = identity::NormalizeFingerprint(invite.Fingerprint);
  if (owner.empty()) return Fail(NewError("mailbox lease invite missing owner fingerprint"));
  if (owner == local) {
    return Fail(NewError("local fingerprint cannot accept its own mailbox lease invite"));
  }
  const std::string offer = trimmed(p.MailboxServiceOfferID);
  auto found = lookupLeaseByServiceOffer(ctx, offer);
  if (!found) return Fail(found.error());
  if (!*found) {
    return Fail(Errorf("unknown mailbox service-offer %s for local delegate %s", offer, local));
  }
  const Lease stored = std::move(**found);
  // The table also holds rows in which the local peer is the owner, so finding the offer does not
  // prove that it was made here.
  if (stored.DelegateFingerprint != local) {
    return Fail(Errorf("mailbox service-offer %s belongs to delegate %s, not local fingerprint %s",
                       stored.ServiceOfferID, stored.DelegateFingerprint, local));
  }
  const Time now = clock_.Now();
  // A zero expiry means the offer stays open. An expiry equal to the current time already counts
  // as expired, because After is strict.
  if (!stored.OfferExpiresAt.IsZero() && !stored.OfferExpiresAt.After(now)) {
    return Fail(Errorf("mailbox service-offer %s already expired", stored.ServiceOfferID));
  }
  // The first accepted lease fixes the owner. While the owner is empty any other peer may take the
  // offer; once it is bound to A, a lease from B is refused and a further one from A still passes.
  if (!stored.OwnerFingerprint.empty() && stored.OwnerFingerprint != owner) {
    return Fail(Errorf("mailbox service-offer %s is already bound to owner %s",
                       stored.ServiceOfferID, stored.OwnerFingerprint));
  }
  const std::string leaseID = trimmed(p.MailboxLeaseID);
  if (leaseID.empty()) return Fail(NewError("mailbox lease invite missing lease id"));
  const std::string authorization = trimmed(p.MailboxAuthorizationID);
  if (authorization.empty()) return Fail(NewError("mailbox lease invite missing authorization id"));
  const Time expires = expiresAtFromUnix(p.ExpiresAtUnix);
  // The zero test comes first because zero means "unset" here, and a lease without an end is not
  // accepted. A lease that ends exactly now is refused as well.
  if (expires.IsZero() || !expires.After(now)) {
    return Fail(NewError("mailbox lease invite already expired"));
  }
  if (auto r = upsertLease(ctx, Lease{.ServiceOfferID = stored.ServiceOfferID,
                                      .LeaseID = leaseID,
                                      .OwnerFingerprint = owner,
                                      .DelegateFingerprint = local,
                                      .AuthorizationID = authorization,
                                      .GrantedByFingerprint = owner,
                                      .State = std::string(kLeaseStateAccepted),
                                      .OfferExpiresAt = stored.OfferExpiresAt,
                                      .LeaseExpiresAt = expires,
                                      .CreatedAt = stored.CreatedAt,
                                      .UpdatedAt = now});
      !r) {
    return Fail(r.error());
  }
  // Takes the same authorization id and expiry as the lease row. The source kind and authorization
  // id are what AcceptLeaseRevokeInvite compares to decide whether this entry came from the lease
  // being revoked.
  if (auto r = upsertServedOwner(ctx, ServedOwner{.OwnerFingerprint = owner,
                                                  .AuthorizationID = authorization,
                                                  .GrantedByFingerprint = owner,
                                                  .SourceKind = std::string(kSourceKindLease),
                                                  .ExpiresAt = expires,
                                                  .CreatedAt = now});
      !r) {
    return Fail(r.error());
  }
  auto lease = readBackLease(ctx, stored.ServiceOfferID);
  if (!lease) return Fail(lease.error());
  auto served = LookupServedOwner(ctx, owner);
  if (!served) return Fail(served.error());
  if (!*served) return Fail(Errorf("mailbox authorization for %s was not persisted", owner));
  return AcceptedLease{std::move(*lease), std::move(**served)};
}

// Delegate side of a revocation: marks the row revoked and, when it belongs to this lease, removes
// the owner's served entry. The returned flag tells the caller whether an entry was removed.
Result<AppliedRevocation> Service::AcceptLeaseRevokeInvite(const Context& ctx,
                                                           const invites::Verified& invite) {
  const protocol::InvitePayload& p = invite.Signed.Payload;
  if (p.Kind != kKindLeaseRevoke) {
    return Fail(Errorf("invite kind %q is not a mailbox lease revoke invite", p.Kind));
  }
  const std::string local = localFingerprint();
  const std::string target = identity::NormalizeFingerprint(p.MailboxDelegateFingerprint);
  if (target != local) {
    return Fail(
        Errorf("mailbox lease revoke invite targets %s, not local fingerprint %s", target, local));
  }
  const std::string signer = identity::NormalizeFingerprint(invite.Fingerprint);
  if (signer.empty())
    return Fail(NewError("mailbox lease revoke invite missing owner fingerprint"));
  const std::string offer = trimmed(p.MailboxServiceOfferID);
  auto found = lookupLeaseByServiceOffer(ctx, offer);
  if (!found) return Fail(found.error());
  if (!*found) {
    return Fail(Errorf("unknown mailbox service-offer %s for local delegate %s", offer, local));
  }
  Lease stored = std::move(**found);
  if (stored.DelegateFingerprint != local) {
    return Fail(Errorf("mailbox service-offer %s belongs to delegate %s, not local fingerprint %s",
                       stored.ServiceOfferID, stored.DelegateFingerprint, local));
  }
  // Only the owner bound to the row can revoke it; a row without an owner does not restrict the
  // signer.
  if (!stored.OwnerFingerprint.empty() && stored.OwnerFingerprint != signer) {
    return Fail(Errorf("mailbox service-offer %s belongs to owner %s, not invite signer %s",
                       stored.ServiceOfferID, stored.OwnerFingerprint, signer));
  }
  const std::string leaseID = trimmed(p.MailboxLeaseID);
  if (!stored.LeaseID.empty() && leaseID != stored.LeaseID) {
    return Fail(Errorf("mailbox lease revoke lease id %s does not match current lease %s", leaseID,
                       stored.LeaseID));
  }
  const std::string authorization = trimmed(p.MailboxAuthorizationID);
  if (!stored.AuthorizationID.empty() && authorization != stored.AuthorizationID) {
    return Fail(
        Errorf("mailbox lease revoke authorization id %s does not match current authorization %s",
               authorization, stored.AuthorizationID));
  }
  auto served = LookupServedOwner(ctx, signer);
  if (!served) return Fail(served.error());
  // The entry is dropped only if it came from a lease and carries this authorization. Suppose the
  // owner has leases with a1 and a2 on two offers and the entry holds a2: revoking a1 marks that
  // row revoked, but the entry stays and the flag is false.
  const bool removed = *served && (*served)->SourceKind == kSourceKindLease &&
                       (*served)->AuthorizationID == authorization;
  stored.State = std::string(kLeaseStateRevoked);
  stored.UpdatedAt = clock_.Now();
  // The row is marked before the entry is removed. If the removal fails, the caller gets an error
  // while the row is already revoked; a retry passes the same checks, since none of them looks at
  // the state.
  if (auto r = upsertLease(ctx, stored); !r) return Fail(r.error());
  if (removed) {
    if (auto r = RemoveServedOwner(ctx, signer); !r) return Fail(r.error());
  }
  auto lease = readBackLease(ctx, stored.ServiceOfferID);
  if (!lease) return Fail(lease.error());
  return AppliedRevocation{std::move(*lease), removed};
}

// Owner side: builds what the local peer presents to a delegate. Having no usable lease is a
// normal result, an empty optional; an error means that the lookup itself failed.
Result<std::optional<protocol::MailboxLeaseAuth>> Service::LookupTransportCredential(
    const Context& ctx, std::string_view delegateFingerprint) {
  auto lease = LookupOwnerLease(ctx, delegateFingerprint);
  if (!lease) return Fail(lease.error());
  std::optional<protocol::MailboxLeaseAuth> none;
  if (!*lease) return none;
  const Lease& l = **lease;
  // The lookup returns just the newest row, so a revoked one ends the search here even if an older
  // issued lease exists.
  if (l.State == kLeaseStateRevoked) return none;
  if (!l.LeaseExpiresAt.IsZero() && !l.LeaseExpiresAt.After(clock_.Now())) return none;
  // The query already excludes empty lease and authorization ids; this also excludes an empty
  // offer id and ids made up of spaces only.
  if (TrimSpace(l.ServiceOfferID).empty() || TrimSpace(l.LeaseID).empty() ||
      TrimSpace(l.AuthorizationID).empty()) {
    return none;
  }
  return std::optional<protocol::MailboxLeaseAuth>{
      protocol::MailboxLeaseAuth{.ServiceOfferID = trimmed(l.ServiceOfferID),
                                 .LeaseID = trimmed(l.LeaseID),
                                 .AuthorizationID = trimmed(l.AuthorizationID),
                                 .Token = DeriveTransportToken(l)}};
}

// Delegate side: checks a presented credential against the stored row. The state must be accepted,
// so an applied revocation makes the next check fail even though the token itself would still
// match.
Result<void> Service::VerifyTransportCredential(const Context& ctx,
                                                std::string_view ownerFingerprint,
                                                const protocol::MailboxLeaseAuth& auth) {
  const std::string offer = trimmed(auth.ServiceOfferID);
  if (offer.empty()) return Fail(NewError("mailbox lease auth missing service-offer id"));
  auto found = lookupLeaseByServiceOffer(ctx, offer);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("unknown mailbox service-offer %s", offer));
  const Lease& l = **found;
  if (l.State != kLeaseStateAccepted)
    return Fail(Errorf("mailbox lease %s is not accepted", offer));
  if (identity::NormalizeFingerprint(l.OwnerFingerprint) !=
      identity::NormalizeFingerprint(ownerFingerprint)) {
    return Fail(NewError("mailbox lease owner mismatch"));
  }
  // Guards against a row that was stored for the owner role, where the delegate is another peer.
  if (identity::NormalizeFingerprint(l.DelegateFingerprint) != localFingerprint()) {
    return Fail(NewError("mailbox lease delegate mismatch"));
  }
  if (TrimSpace(auth.LeaseID) != TrimSpace(l.LeaseID)) {
    return Fail(NewError("mailbox lease id mismatch"));
  }
  if (TrimSpace(auth.AuthorizationID) != TrimSpace(l.AuthorizationID)) {
    return Fail(NewError("mailbox authorization id mismatch"));
  }
  // The expected token comes from the stored row, not from the presented ids. The comparison is
  // byte for byte after trimming, so the case of the hex digits matters.
  if (!tokensEqual(TrimSpace(auth.Token), DeriveTransportToken(l))) {
    return Fail(NewError("mailbox lease token mismatch"));
  }
  // Needed because the token does not cover the expiry and would go on matching after the lease
  // ends. A zero expiry counts as no limit, and an expiry equal to the current time as expired.
  if (!l.LeaseExpiresAt.IsZero() && !l.LeaseExpiresAt.After(clock_.Now())) {
    return Fail(NewError("mailbox lease expired"));
  }
  return {};
}

}  // namespace norvex::mailbox
