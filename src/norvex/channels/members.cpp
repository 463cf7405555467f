/*
 * Stores channel members and the tombstones of removed ones in two SQLite tables, and turns member
 * rows into contacts that a message can be sealed to. Writes clean up a copy of the record, fill
 * in defaults and run one upsert keyed on channel and fingerprint; reads run a fixed select and
 * decode the columns by position. Fingerprints are matched in two ways: the lookups and deletes
 * compare the trimmed text exactly, while the find functions compare normalised forms and then
 * fetch the row by the text it was stored with. State lives in the database and the passed
 * Service, so steps such as writing a tombstone and deleting the member row are separate calls for
 * the caller to order.
 */
#include "norvex/channels/members.h"

#include <algorithm>
#include <array>
#include <span>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"

namespace norvex::channels {

// The member columns as one literal, so that every statement below stays a literal.
#define NORVEX_MEMBER_COLUMNS                                                                     \
  "channel_id, fingerprint, nickname, role, identity_public_key, device_public_key, "             \
  "created_at, updated_at, refresh_issued_key_version, refresh_issued_member_version, "           \
  "refresh_issued_member_hash, refresh_issued_short_code, refresh_issued_invite_hash, "           \
  "refresh_issued_transition_kind, refresh_issued_transition_fingerprint, "                       \
  "refresh_issued_transition_key_from_version, refresh_issued_transition_member_from_version, "   \
  "refresh_invite_issued_at, refresh_queued_short_code, refresh_queued_invite_hash, "             \
  "refresh_dm_queued_at, generic_refresh_key_version, generic_refresh_member_version, "           \
  "generic_refresh_member_hash, generic_refresh_short_code, generic_refresh_invite_hash, "        \
  "generic_refresh_transition_kind, generic_refresh_transition_fingerprint, "                     \
  "generic_refresh_transition_key_from_version, generic_refresh_transition_member_from_version, " \
  "generic_refresh_issued_at, generic_refresh_dm_queued_at, last_seen_key_version, "              \
  "last_seen_member_version, last_seen_member_hash, last_seen_transition_kind, "                  \
  "last_seen_transition_fingerprint, last_seen_transition_key_from_version, "                     \
  "last_seen_transition_member_from_version, last_seen_transition_observed, "                     \
  "last_seen_key_version_at, last_seen_member_version_at"

// The macro is undefined further down, so this constant is the form of the list that outlives it.
// The order is a contract: rows are read by position, so a query built from this text must keep
// the columns as they stand.
const std::string_view kMemberColumns = NORVEX_MEMBER_COLUMNS;

namespace {

// Both columns are compared as exact text, so the caller must bind the fingerprint in its stored
// spelling. The pair is also the conflict target of the upsert, which SQLite accepts only with a
// unique index on it, so at most one row comes back.
constexpr std::string_view kSelectMember =
    "SELECT " NORVEX_MEMBER_COLUMNS
    " FROM channel_members WHERE channel_id = ? AND fingerprint = ?";

// The role is compared as stored text in reverse order, not by any rank. Nickname and then
// fingerprint break ties, and since a fingerprint is unique within a channel the order is the same
// on each run.
constexpr std::string_view kSelectMembers =
    "SELECT " NORVEX_MEMBER_COLUMNS
    " FROM channel_members WHERE channel_id = ? ORDER BY role DESC, nickname, fingerprint";

// This must sort exactly as kSelectMembers does. When two stored spellings normalise to the same
// fingerprint, the first one wins in firstStoredFingerprint, and the shared order makes that the
// member who is listed first.
constexpr std::string_view kSelectMemberFingerprints =
    "SELECT fingerprint FROM channel_members WHERE channel_id = ? "
    "ORDER BY role DESC, nickname, fingerprint";

// Unlike the member list, contacts are ordered without regard to role, so a change of role does
// not move a recipient.
constexpr std::string_view kSelectMemberContacts =
    "SELECT " NORVEX_MEMBER_COLUMNS
    " FROM channel_members WHERE channel_id = ? ORDER BY nickname, fingerprint";

// A rewrite keeps created_at, and keeps a stored key that the new record does not carry: a
// roster sync that learned no key must not forget one learned before.
constexpr std::string_view kUpsertMember =
    "INSERT INTO channel_members (" NORVEX_MEMBER_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(channel_id, fingerprint) DO UPDATE SET "
    "nickname = excluded.nickname, role = excluded.role, "
    "identity_public_key = CASE WHEN length(excluded.identity_public_key) > 0 "
    "THEN excluded.identity_public_key ELSE channel_members.identity_public_key END, "
    "device_public_key = CASE WHEN length(excluded.device_public_key) > 0 "
    "THEN excluded.device_public_key ELSE channel_members.device_public_key END, "
    "updated_at = excluded.updated_at, "
    "refresh_issued_key_version = excluded.refresh_issued_key_version, "
    "refresh_issued_member_version = excluded.refresh_issued_member_version, "
    "refresh_issued_member_hash = excluded.refresh_issued_member_hash, "
    "refresh_issued_short_code = excluded.refresh_issued_short_code, "
    "refresh_issued_invite_hash = excluded.refresh_issued_invite_hash, "
    "refresh_issued_transition_kind = excluded.refresh_issued_transition_kind, "
    "refresh_issued_transition_fingerprint = excluded.refresh_issued_transition_fingerprint, "
    "refresh_issued_transition_key_from_version = "
    "excluded.refresh_issued_transition_key_from_version, "
    "refresh_issued_transition_member_from_version = "
    "excluded.refresh_issued_transition_member_from_version, "
    "refresh_invite_issued_at = excluded.refresh_invite_issued_at, "
    "refresh_queued_short_code = excluded.refresh_queued_short_code, "
    "refresh_queued_invite_hash = excluded.refresh_queued_invite_hash, "
    "refresh_dm_queued_at = excluded.refresh_dm_queued_at, "
    "generic_refresh_key_version = excluded.generic_refresh_key_version, "
    "generic_refresh_member_version = excluded.generic_refresh_member_version, "
    "generic_refresh_member_hash = excluded.generic_refresh_member_hash, "
    "generic_refresh_short_code = excluded.generic_refresh_short_code, "
    "generic_refresh_invite_hash = excluded.generic_refresh_invite_hash, "
    "generic_refresh_transition_kind = excluded.generic_refresh_transition_kind, "
    "generic_refresh_transition_fingerprint = excluded.generic_refresh_transition_fingerprint, "
    "generic_refresh_transition_key_from_version = "
    "excluded.generic_refresh_transition_key_from_version, "
    "generic_refresh_transition_member_from_version = "
    "excluded.generic_refresh_transition_member_from_version, "
    "generic_refresh_issued_at = excluded.generic_refresh_issued_at, "
    "generic_refresh_dm_queued_at = excluded.generic_refresh_dm_queued_at, "
    "last_seen_key_version = excluded.last_seen_key_version, "
    "last_seen_member_version = excluded.last_seen_member_version, "
    "last_seen_member_hash = excluded.last_seen_member_hash, "
    "last_seen_transition_kind = excluded.last_seen_transition_kind, "
    "last_seen_transition_fingerprint = excluded.last_seen_transition_fingerprint, "
    "last_seen_transition_key_from_version = excluded.last_seen_transition_key_from_version, "
    "last_seen_transition_member_from_version = "
    "excluded.last_seen_transition_member_from_version, "
    "last_seen_transition_observed = excluded.last_seen_transition_observed, "
    "last_seen_key_version_at = excluded.last_seen_key_version_at, "
    "last_seen_member_version_at = excluded.last_seen_member_version_at";

#undef NORVEX_MEMBER_COLUMNS

// The row goes away together with its refresh and last-seen state. Whatever should survive the
// removal has to be written as a tombstone by a separate call.
constexpr std::string_view kDeleteMember =
    "DELETE FROM channel_members WHERE channel_id = ? AND fingerprint = ?";

// These 14 names set the order for three other places that must change with them: the 14
// placeholders of the upsert, the arguments in upsertMemberTombstone and the targets in
// scanTombstone. Two swapped text columns would still compile and would quietly mix up their
// values.
#define NORVEX_TOMBSTONE_COLUMNS                                                                \
  "channel_id, fingerprint, nickname, role, identity_public_key, device_public_key, "           \
  "removed_key_version, removed_member_version, removed_member_hash, removed_transition_kind, " \
  "removed_transition_fingerprint, removed_transition_key_from_version, "                       \
  "removed_transition_member_from_version, removed_at"

// Unlike a member row, a tombstone is rewritten whole: it records the roster fields at the
// moment of removal, keys included.
constexpr std::string_view kUpsertTombstone =
    "INSERT INTO channel_member_tombstones (" NORVEX_TOMBSTONE_COLUMNS
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(channel_id, fingerprint) DO UPDATE SET "
    "nickname = excluded.nickname, role = excluded.role, "
    "identity_public_key = excluded.identity_public_key, "
    "device_public_key = excluded.device_public_key, "
    "removed_key_version = excluded.removed_key_version, "
    "removed_member_version = excluded.removed_member_version, "
    "removed_member_hash = excluded.removed_member_hash, "
    "removed_transition_kind = excluded.removed_transition_kind, "
    "removed_transition_fingerprint = excluded.removed_transition_fingerprint, "
    "removed_transition_key_from_version = excluded.removed_transition_key_from_version, "
    "removed_transition_member_from_version = excluded.removed_transition_member_from_version, "
    "removed_at = excluded.removed_at";

// Selecting by both key columns gives at most one tombstone per member and channel. A second
// removal of the same member rewrites the earlier row instead of adding to a history.
constexpr std::string_view kSelectTombstone =
    "SELECT " NORVEX_TOMBSTONE_COLUMNS
    " FROM channel_member_tombstones WHERE channel_id = ? AND fingerprint = ?";

// julianday compares instants where plain text would compare spellings: 2024-01-01T10:00:00+02:00
// is 08:00 UTC and so sorts as older than 2024-01-01T09:00:00Z, although its text is greater. Text
// that SQLite cannot read as a date gives NULL, which would come last under DESC, so NULLS FIRST
// puts such rows at the top.
constexpr std::string_view kSelectTombstones =
    "SELECT " NORVEX_TOMBSTONE_COLUMNS
    " FROM channel_member_tombstones WHERE channel_id = ? "
    "ORDER BY julianday(removed_at) DESC NULLS FIRST, nickname, fingerprint";

#undef NORVEX_TOMBSTONE_COLUMNS

// The order repeats that of kSelectTombstones, so that among spellings which normalise alike, the
// search settles on the tombstone that is listed first.
constexpr std::string_view kSelectTombstoneFingerprints =
    "SELECT fingerprint FROM channel_member_tombstones WHERE channel_id = ? "
    "ORDER BY julianday(removed_at) DESC NULLS FIRST, nickname, fingerprint";

// Clears the record of one removal. The member table is not touched, so restoring a member also
// takes a call to upsertMember.
constexpr std::string_view kDeleteTombstone =
    "DELETE FROM channel_member_tombstones WHERE channel_id = ? AND fingerprint = ?";

// Returns an owned copy, which is built before any assignment takes place. That is why a field can
// be assigned the trimmed form of itself without reading from a buffer that is being overwritten.
std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The six optional member times are NULL when zero.
std::optional<std::string> optionalTime(Time t) {
  // Zero has to become NULL here because parseOptionalTime treats NULL as the zero time. The pair
  // keeps "never happened" intact across a save and a load.
  if (t.IsZero()) return std::nullopt;
  return t.FormatRFC3339Nano();
}

// A NULL or blank column leaves the time zero; anything else must parse as it stands.
Result<void> parseOptionalTime(const std::optional<std::string>& text, std::string_view column,
                               Time& out) {
  // The out parameter is left alone in this case, so the result is zero only because
  // decodeMemberRow passes fields that have not been set from the row yet.
  if (!text || TrimSpace(*text).empty()) return {};
  auto t = ParseRFC3339(*text);
  // The column name goes into the error because the same check runs for six columns of one row,
  // and the parse error alone would not tell which of them is bad.
  if (!t) return Fail(Errorf("parse member %s: %w", column, t.error()));
  out = *t;
  return {};
}

// A stored removal time that does not parse reads as zero: a tombstone stays readable.
Time lenientTime(std::string_view text) {
  // A tombstone that reads back with a zero time and is then saved again through
  // upsertMemberTombstone is dated with the time of that save, because normalizedTombstone
  // replaces a zero RemovedAt.
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  return t ? *t : Time();
}

// The roster fields every stored tombstone gets; a removal without a time is dated now.
memberTombstone normalizedTombstone(const memberTombstone& in, Time now) {
  // The work is done on a copy, so the caller's record keeps its original text. Keys and version
  // numbers pass through unchanged.
  memberTombstone t = in;
  t.ChannelID = trimmed(t.ChannelID);
  t.Fingerprint = trimmed(t.Fingerprint);
  t.Nickname = trimmed(t.Nickname);
  // The fingerprint has to be trimmed before this fallback uses it. With nickname "  " and
  // fingerprint " ab12 " the stored nickname becomes "ab12"; in the other order it would keep the
  // blanks.
  if (t.Nickname.empty()) t.Nickname = t.Fingerprint;
  t.Role = trimmed(t.Role);
  if (t.Role.empty()) t.Role = std::string(kRoleMember);
  t.RemovedMemberHash = trimmed(t.RemovedMemberHash);
  t.RemovedTransitionKind = trimmed(t.RemovedTransitionKind);
  // Normalising on write as well as on read means this fingerprint can be compared directly,
  // whichever spelling the caller supplied. The member's own fingerprint above is just trimmed,
  // since it is the row key and is matched as exact text.
  t.RemovedTransitionFingerprint = identity::NormalizeFingerprint(t.RemovedTransitionFingerprint);
  if (t.RemovedAt.IsZero()) t.RemovedAt = now;
  return t;
}

// A template so that one decoder serves both the cursor over many rows and the single row of a
// lookup. The scan targets follow the tombstone column list position by position. The hash,
// transition kind and transition fingerprint may be NULL and are read through optionals; the other
// columns are read straight into their fields.
template <class RowScanner>
Result<memberTombstone> scanTombstone(const RowScanner& row) {
  memberTombstone t;
  std::optional<std::string> hash, kind, fingerprint;
  std::string removedAt;
  if (auto r = row.Scan(t.ChannelID, t.Fingerprint, t.Nickname, t.Role, t.IdentityPublicKey,
                        t.DevicePublicKey, t.RemovedKeyVersion, t.RemovedMemberVersion, hash, kind,
                        fingerprint, t.RemovedTransitionKeyFromVersion,
                        t.RemovedTransitionMemberFromVersion, removedAt);
      !r) {
    return Fail(r.error());
  }
  // NULL and blank text both end up as an empty string, so callers cannot tell a column that was
  // never set from one stored blank.
  t.RemovedMemberHash = trimmed(hash.value_or(""));
  t.RemovedTransitionKind = trimmed(kind.value_or(""));
  t.RemovedTransitionFingerprint = identity::NormalizeFingerprint(fingerprint.value_or(""));
  // A malformed removal time does not fail the row, in contrast to the member times, which
  // decodeMemberRow refuses when they do not parse.
  t.RemovedAt = lenientTime(removedAt);
  return t;
}

}  // namespace

// Turns a raw scanned row into a Member: text that may be NULL becomes an empty string, transition
// kinds are trimmed, transition fingerprints are normalised, and times are parsed from their text.
// Hashes, short codes and invite hashes are taken over exactly as stored. The first time that does
// not parse fails the whole row, so a caller never receives a half-decoded member.
Result<Member> decodeMemberRow(memberRow row) {
  // Just the nested member is moved out. The optional columns and the time texts are separate
  // fields of the row, so they are still intact for the steps below.
  Member m = std::move(row.member);
  m.RefreshIssuedMemberHash = row.refreshIssuedMemberHash.value_or("");
  m.RefreshIssuedShortCode = row.refreshIssuedShortCode.value_or("");
  m.RefreshIssuedInviteHash = row.refreshIssuedInviteHash.value_or("");
  m.RefreshIssuedTransitionKind = trimmed(row.refreshIssuedTransitionKind.value_or(""));
  m.RefreshIssuedTransitionFingerprint =
      identity::NormalizeFingerprint(row.refreshIssuedTransitionFingerprint.value_or(""));
  m.RefreshQueuedShortCode = row.refreshQueuedShortCode.value_or("");
  m.RefreshQueuedInviteHash = row.refreshQueuedInviteHash.value_or("");
  m.GenericRefreshMemberHash = row.genericRefreshMemberHash.value_or("");
  m.GenericRefreshShortCode = row.genericRefreshShortCode.value_or("");
  m.GenericRefreshInviteHash = row.genericRefreshInviteHash.value_or("");
  m.GenericRefreshTransitionKind = trimmed(row.genericRefreshTransitionKind.value_or(""));
  m.GenericRefreshTransitionFingerprint =
      identity::NormalizeFingerprint(row.genericRefreshTransitionFingerprint.value_or(""));
  m.LastSeenMemberHash = row.lastSeenMemberHash.value_or("");
  m.LastSeenTransitionKind = trimmed(row.lastSeenTransitionKind.value_or(""));
  m.LastSeenTransitionFingerprint =
      identity::NormalizeFingerprint(row.lastSeenTransitionFingerprint.value_or(""));

  // The creation and update times are required: they skip the blank check that the optional times
  // get, and a parse failure here is an error, not a zero time.
  auto created = ParseRFC3339(row.createdAt);
  if (!created) return Fail(Errorf("parse member created_at: %w", created.error()));
  m.CreatedAt = *created;
  auto updated = ParseRFC3339(row.updatedAt);
  if (!updated) return Fail(Errorf("parse member updated_at: %w", updated.error()));
  m.UpdatedAt = *updated;

  // Each entry ties a column's text to the field it fills, by reference to row and m, which both
  // outlive the loop. A write through out therefore lands directly in the member that is returned.
  // The order of the entries matters only for which error is reported when several times are bad.
  const struct {
    const std::optional<std::string>& text;
    std::string_view column;
    Time& out;
  } times[] = {
      {row.refreshInviteIssuedAt, "refresh_invite_issued_at", m.RefreshInviteIssuedAt},
      {row.refreshDMQueuedAt, "refresh_dm_queued_at", m.RefreshDMQueuedAt},
      {row.genericRefreshDMQueuedAt, "generic_refresh_dm_queued_at", m.GenericRefreshDMQueuedAt},
      {row.genericRefreshIssuedAt, "generic_refresh_issued_at", m.GenericRefreshIssuedAt},
      {row.lastSeenKeyVersionAt, "last_seen_key_version_at", m.LastSeenKeyVersionAt},
      {row.lastSeenMemberVersionAt, "last_seen_member_version_at", m.LastSeenMemberVersionAt},
  };
  for (const auto& t : times) {
    if (auto r = parseOptionalTime(t.text, t.column, t.out); !r) return Fail(r.error());
  }
  return m;
}

// Resolves ref to a channel first and returns that channel along with its members, so the caller
// knows which one the reference meant. A channel without members gives an empty list, not an
// error.
Result<std::pair<Channel, std::vector<Member>>> ListMembers(const Service& s, const Context& ctx,
                                                            std::string_view ref) {
  auto found = s.lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  // The channel stays in a local until the return, because its ID is still needed for the query.
  // It is moved into the result only after the rows have been collected.
  Channel channel = std::move(found->first);
  auto rows = s.db().Query(ctx, kSelectMembers, channel.ID);
  if (!rows) return Fail(Errorf("query channel members: %w", rows.error()));
  auto members =
      sqlite::CollectRows(*rows, "iterate channel members: %w", scanMember<sqlite::Rows>);
  if (!members) return Fail(members.error());
  return std::pair{std::move(channel), std::move(*members)};
}

namespace {

// A listed tombstone: its nickname trimmed, or its fingerprint when blank.
Result<RemovedMember> listedTombstone(Result<memberTombstone> t) {
  // Taking the scan's Result as a whole lets the list and the single find share this wrapper, so a
  // bad row is reported with the same words in both.
  if (!t) return Fail(Errorf("scan removed channel member: %w", t.error()));
  t->Nickname = trimmed(t->Nickname);
  if (t->Nickname.empty()) t->Nickname = t->Fingerprint;
  return t;
}

// The first fingerprint, exactly as stored and in the select's order, that normalises to want.
Result<std::optional<std::string>> firstStoredFingerprint(const Service& s, const Context& ctx,
                                                          std::string_view select,
                                                          std::string_view channelID,
                                                          std::string_view want,
                                                          std::string_view iterateFormat) {
  // The error goes back without context, since the caller knows whether members or tombstones were
  // being read and adds that itself. The select must return the fingerprint as its single column.
  auto rows = s.db().Query(ctx, select, channelID);
  if (!rows) return Fail(rows.error());
  std::optional<std::string> found;
  auto walked = sqlite::ForEachRow(*rows, iterateFormat, [&](const sqlite::Rows& row) {
    // After a match the remaining rows are passed over without being scanned, which is what makes
    // the first one win. Returning success keeps the walk going, so it still ends through the
    // normal path and its outcome is checked below.
    if (found) return Result<void>{};
    std::string fingerprint;
    if (auto r = row.Scan(fingerprint); !r) return r;
    // Both sides must be in normalised form: the stored text is converted here, while want has to
    // arrive converted already. The text kept is the stored spelling, because the follow-up select
    // compares it exactly.
    if (identity::NormalizeFingerprint(fingerprint) == want) found = std::move(fingerprint);
    return Result<void>{};
  });
  if (!walked) return Fail(walked.error());
  return found;
}

}  // namespace

// The removed counterpart of ListMembers. Rows come newest first, with undatable ones at the top,
// and an entry with a blank nickname shows its fingerprint instead.
Result<std::pair<Channel, std::vector<RemovedMember>>> ListRemovedMembers(const Service& s,
                                                                          const Context& ctx,
                                                                          std::string_view ref) {
  auto found = s.lookupWithMetadata(ctx, ref);
  if (!found) return Fail(found.error());
  Channel channel = std::move(found->first);
  auto rows = s.db().Query(ctx, kSelectTombstones, channel.ID);
  if (!rows) return Fail(Errorf("query removed channel members: %w", rows.error()));
  auto removed = sqlite::CollectRows(
      *rows, "iterate removed channel members: %w",
      [](const sqlite::Rows& row) { return listedTombstone(scanTombstone(row)); });
  if (!removed) return Fail(removed.error());
  return std::pair{std::move(channel), std::move(*removed)};
}

// Finds a member whatever spelling of the fingerprint the caller holds, in two steps: scan the
// channel's fingerprints for one that normalises to the same value, then load that row by its
// stored text. Only the matching row is decoded in full, so a malformed time on another member
// does not fail the search. The channel ID is bound as given, without trimming.
Result<std::optional<Member>> findMemberByFingerprint(const Service& s, const Context& ctx,
                                                      std::string_view channelID,
                                                      std::string_view fingerprint) {
  const std::string want = identity::NormalizeFingerprint(fingerprint);
  auto stored = firstStoredFingerprint(s, ctx, kSelectMemberFingerprints, channelID, want,
                                       "iterate channel members: %w");
  if (!stored) return Fail(Errorf("query channel members: %w", stored.error()));
  // The outer Result reports whether the search ran, the inner optional whether it found anything.
  // No match is an empty optional and not an error.
  if (!*stored) return std::optional<Member>();
  auto row = s.db().QueryRow(ctx, kSelectMember, channelID, **stored);
  if (!row) return Fail(Errorf("query channel members: %w", row.error()));
  auto m = scanMember(*row);
  if (!m) return Fail(m.error());
  return std::optional<Member>(std::move(*m));
}

// Returns the fingerprints as they are stored, in the order of the member list, without decoding
// full rows. A caller that compares them with other sources has to normalise both sides first.
Result<std::vector<std::string>> listMemberFingerprints(const Service& s, const Context& ctx,
                                                        std::string_view channelID) {
  auto rows = s.db().Query(ctx, kSelectMemberFingerprints, channelID);
  if (!rows) return Fail(Errorf("query channel members: %w", rows.error()));
  return sqlite::CollectRows(*rows, "iterate channel members: %w",
                             [](const sqlite::Rows& row) -> Result<std::string> {
                               std::string fingerprint;
                               if (auto r = row.Scan(fingerprint); !r) return Fail(r.error());
                               return fingerprint;
                             });
}

// Works like findMemberByFingerprint, on the tombstone table. The result goes through
// listedTombstone, so it carries the same nickname fallback as an entry of ListRemovedMembers.
Result<std::optional<RemovedMember>> findRemovedMemberByFingerprint(const Service& s,
                                                                    const Context& ctx,
                                                                    std::string_view channelID,
                                                                    std::string_view fingerprint) {
  const std::string want = identity::NormalizeFingerprint(fingerprint);
  auto stored = firstStoredFingerprint(s, ctx, kSelectTombstoneFingerprints, channelID, want,
                                       "iterate removed channel members: %w");
  if (!stored) return Fail(Errorf("query removed channel members: %w", stored.error()));
  if (!*stored) return std::optional<RemovedMember>();
  auto row = s.db().QueryRow(ctx, kSelectTombstone, channelID, **stored);
  if (!row) return Fail(Errorf("query removed channel members: %w", row.error()));
  auto t = listedTombstone(scanTombstone(*row));
  if (!t) return Fail(t.error());
  return std::optional<RemovedMember>(std::move(*t));
}

// The direct lookup by key: both arguments are trimmed but not normalised, so a differently
// spelled fingerprint counts as absent. Use findMemberByFingerprint when the spelling is not known
// to be the stored one.
Result<std::optional<Member>> lookupMember(const Service& s, const Context& ctx,
                                           std::string_view channelID,
                                           std::string_view fingerprint) {
  auto row = s.db().QueryRow(ctx, kSelectMember, TrimSpace(channelID), TrimSpace(fingerprint));
  if (!row) {
    // Having no row is an ordinary answer here and becomes an empty optional. Other failures are
    // passed on, so that a database error is not mistaken for an absent member.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<Member>();
    return Fail(row.error());
  }
  auto m = scanMember(*row);
  if (!m) return Fail(m.error());
  return std::optional<Member>(std::move(*m));
}

// Inserts the member or rewrites the existing row, using the channelID argument in place of the
// one inside the record. Refresh and last-seen columns are overwritten with whatever the record
// holds, even empty values, so a record built afresh should first receive the stored state through
// copyMemberLifecycleState.
Result<void> upsertMember(const Service& s, const Context& ctx, std::string_view channelID,
                          const Member& member) {
  Member m = member;
  // One reading of the clock serves both defaults, so a new record with no times gets equal
  // creation and update times. A non-zero UpdatedAt is kept, so a caller that loads, changes and
  // saves a member has to advance it itself.
  const Time now = s.clock().Now();
  if (m.CreatedAt.IsZero()) m.CreatedAt = now;
  if (m.UpdatedAt.IsZero()) m.UpdatedAt = now;
  m.ChannelID = trimmed(channelID);
  // The fingerprint is trimmed before it is used as the fallback nickname, as the row key and in
  // the key check below, so that these agree on one text.
  m.Fingerprint = trimmed(m.Fingerprint);
  m.Nickname = trimmed(m.Nickname);
  if (m.Nickname.empty()) m.Nickname = m.Fingerprint;
  if (m.Role.empty()) m.Role = std::string(kRoleMember);

  // Other peers' sealing keys are resolved from these rows, so a row must never pin a key to a
  // fingerprint that names another key.
  if (!m.IdentityPublicKey.empty() && identity::FingerprintFromPublicKey(m.IdentityPublicKey) !=
                                          identity::NormalizeFingerprint(m.Fingerprint)) {
    // This returns before anything is written, so an existing row keeps its old contents. A record
    // without an identity key skips the check, because the upsert then keeps the key already
    // stored in the row.
    return Fail(Errorf("channel member %s identity public key does not match its fingerprint",
                       m.Fingerprint));
  }

  // The formatted times are named locals so that they live until Exec returns, and values may
  // refer to them without dangling.
  const std::string createdAt = m.CreatedAt.FormatRFC3339Nano();
  const std::string updatedAt = m.UpdatedAt.FormatRFC3339Nano();
  const auto refreshInviteIssuedAt = optionalTime(m.RefreshInviteIssuedAt);
  const auto refreshDMQueuedAt = optionalTime(m.RefreshDMQueuedAt);
  const auto genericRefreshIssuedAt = optionalTime(m.GenericRefreshIssuedAt);
  const auto genericRefreshDMQueuedAt = optionalTime(m.GenericRefreshDMQueuedAt);
  const auto lastSeenKeyVersionAt = optionalTime(m.LastSeenKeyVersionAt);
  const auto lastSeenMemberVersionAt = optionalTime(m.LastSeenMemberVersionAt);
  // The 42 entries are bound by position and must follow the member column list exactly. An extra
  // entry does not compile, but a missing one would leave a default value at the end and shift the
  // later ones by a column. A new column therefore needs a name in the list, a placeholder, a SET
  // clause and an entry here, as well as its place in the decoding.
  const std::array<sqlite::Value, 42> values = {
      m.ChannelID,
      m.Fingerprint,
      m.Nickname,
      m.Role,
      m.IdentityPublicKey,
      m.DevicePublicKey,
      createdAt,
      updatedAt,
      m.RefreshIssuedKeyVersion,
      m.RefreshIssuedMemberVersion,
      m.RefreshIssuedMemberHash,
      m.RefreshIssuedShortCode,
      m.RefreshIssuedInviteHash,
      m.RefreshIssuedTransitionKind,
      m.RefreshIssuedTransitionFingerprint,
      m.RefreshIssuedTransitionKeyFromVersion,
      m.RefreshIssuedTransitionMemberFromVersion,
      refreshInviteIssuedAt,
      m.RefreshQueuedShortCode,
      m.RefreshQueuedInviteHash,
      refreshDMQueuedAt,
      m.GenericRefreshKeyVersion,
      m.GenericRefreshMemberVersion,
      m.GenericRefreshMemberHash,
      m.GenericRefreshShortCode,
      m.GenericRefreshInviteHash,
      m.GenericRefreshTransitionKind,
      m.GenericRefreshTransitionFingerprint,
      m.GenericRefreshTransitionKeyFromVersion,
      m.GenericRefreshTransitionMemberFromVersion,
      genericRefreshIssuedAt,
      genericRefreshDMQueuedAt,
      m.LastSeenKeyVersion,
      m.LastSeenMemberVersion,
      m.LastSeenMemberHash,
      m.LastSeenTransitionKind,
      m.LastSeenTransitionFingerprint,
      m.LastSeenTransitionKeyFromVersion,
      m.LastSeenTransitionMemberFromVersion,
      m.LastSeenTransitionObserved,
      lastSeenKeyVersionAt,
      lastSeenMemberVersionAt,
  };
  if (auto r = s.db().Exec(ctx, kUpsertMember, std::span<const sqlite::Value>(values)); !r) {
    return Fail(Errorf("upsert channel member: %w", r.error()));
  }
  return {};
}

// Matches the trimmed fingerprint exactly, so a caller holding another spelling should first find
// the member and pass the stored one.
Result<void> deleteMember(const Service& s, const Context& ctx, std::string_view channelID,
                          std::string_view fingerprint) {
  const std::string_view fp = TrimSpace(fingerprint);
  auto r = s.db().Exec(ctx, kDeleteMember, TrimSpace(channelID), fp);
  if (!r) return Fail(Errorf("delete channel member: %w", r.error()));
  // The statement succeeds even when it matches nothing, so the row count is what reveals an
  // unknown member. As a result, deleting the same member twice fails the second time.
  if (r->RowsAffected == 0) return Fail(Errorf("channel member %s not found", fp));
  return {};
}

// Stores the normalised copy of the record, replacing an earlier tombstone for the same member and
// channel. Empty keys overwrite stored ones here, so the caller has to supply the keys that the
// tombstone should keep.
Result<void> upsertMemberTombstone(const Service& s, const Context& ctx,
                                   const memberTombstone& tombstone) {
  const memberTombstone t = normalizedTombstone(tombstone, s.clock().Now());
  const std::string removedAt = t.RemovedAt.FormatRFC3339Nano();
  auto r = s.db().Exec(ctx, kUpsertTombstone, t.ChannelID, t.Fingerprint, t.Nickname, t.Role,
                       t.IdentityPublicKey, t.DevicePublicKey, t.RemovedKeyVersion,
                       t.RemovedMemberVersion, t.RemovedMemberHash, t.RemovedTransitionKind,
                       t.RemovedTransitionFingerprint, t.RemovedTransitionKeyFromVersion,
                       t.RemovedTransitionMemberFromVersion, removedAt);
  if (!r) return Fail(Errorf("upsert channel member tombstone: %w", r.error()));
  return {};
}

// Succeeds whether or not a tombstone existed, unlike deleteMember, so a caller can clear one
// without looking it up first.
Result<void> deleteMemberTombstone(const Service& s, const Context& ctx, std::string_view channelID,
                                   std::string_view fingerprint) {
  auto r = s.db().Exec(ctx, kDeleteTombstone, TrimSpace(channelID), TrimSpace(fingerprint));
  if (!r) return Fail(Errorf("delete channel member tombstone: %w", r.error()));
  return {};
}

// Reads one tombstone by its trimmed key, with absence given as an empty optional. A blank
// nickname comes back as stored, without the fallback that the listing functions apply.
Result<std::optional<memberTombstone>> lookupMemberTombstone(const Service& s, const Context& ctx,
                                                             std::string_view channelID,
                                                             std::string_view fingerprint) {
  auto row = s.db().QueryRow(ctx, kSelectTombstone, TrimSpace(channelID), TrimSpace(fingerprint));
  if (!row) {
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<memberTombstone>();
    return Fail(Errorf("lookup channel member tombstone: %w", row.error()));
  }
  auto t = scanTombstone(*row);
  if (!t) return Fail(Errorf("lookup channel member tombstone: %w", t.error()));
  return std::optional<memberTombstone>(std::move(*t));
}

// Builds the recipients for a channel, leaving out the fingerprints in exclude. It is all or
// nothing: if one remaining member lacks a key, the call fails and returns no contacts, so nobody
// is dropped from a message unnoticed.
Result<std::vector<records::Contact>> listMemberContacts(const Service& s, const Context& ctx,
                                                         std::string_view channelID,
                                                         const FingerprintSet& exclude) {
  auto rows = s.db().Query(ctx, kSelectMemberContacts, TrimSpace(channelID));
  if (!rows) return Fail(Errorf("query member contacts: %w", rows.error()));
  auto members = sqlite::CollectRows(*rows, "iterate member contacts: %w",
                                     [](const sqlite::Rows& row) -> Result<Member> {
                                       auto m = scanMember(row);
                                       if (!m)
                                         return Fail(Errorf("scan member contact: %w", m.error()));
                                       return m;
                                     });
  if (!members) return Fail(members.error());
  std::vector<records::Contact> out;
  out.reserve(members->size());
  for (const Member& m : *members) {
    // The exclusion comes before the key checks, so an excluded member without keys does no harm.
    // With members A, B and C where B has no device key, excluding B yields A and C, while
    // excluding nobody yields an error. The set is asked with the fingerprint as it was read from
    // the row.
    if (exclude.contains(m.Fingerprint)) continue;
    auto c = transportEnvelopeRecipient(m);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Turns one member into a contact, refusing a member that could not be addressed or sealed to. The
// keys are tested just for presence; their content is not examined here.
Result<records::Contact> transportEnvelopeRecipient(const Member& member) {
  // This check comes first because the two errors below name the member by its fingerprint. It
  // also guarantees that the label is never empty, since the label falls back to the fingerprint.
  if (TrimSpace(member.Fingerprint).empty()) {
    return Fail(NewError("channel member fingerprint is required"));
  }
  if (member.DevicePublicKey.empty()) {
    return Fail(Errorf("channel member %s is missing the device public key", member.Fingerprint));
  }
  if (member.IdentityPublicKey.empty()) {
    return Fail(Errorf("channel member %s is missing the identity public key", member.Fingerprint));
  }
  records::Contact c;
  c.Fingerprint = member.Fingerprint;
  c.Nickname = canonicalTransportSenderLabel(member);
  c.IdentityPublicKey = member.IdentityPublicKey;
  c.DevicePublicKey = member.DevicePublicKey;
  return c;
}

// Gives the trimmed nickname, or the trimmed fingerprint when the nickname is blank: "  ana "
// gives "ana", and "   " with fingerprint "ab12" gives "ab12". If both are blank the result is
// empty, so callers that need a label must check the fingerprint themselves.
std::string canonicalTransportSenderLabel(const Member& member) {
  const std::string_view nickname = TrimSpace(member.Nickname);
  return std::string(nickname.empty() ? TrimSpace(member.Fingerprint) : nickname);
}

// Brings a record in memory to the defaults that a saved row has, changing it in place. Times that
// are already set, the keys and the refresh and last-seen fields are left alone, so a second call
// changes nothing more.
void normalizeMemberRecord(Member& member, Time now) {
  member.ChannelID = trimmed(member.ChannelID);
  member.Fingerprint = trimmed(member.Fingerprint);
  member.Nickname = trimmed(member.Nickname);
  if (member.Nickname.empty()) member.Nickname = member.Fingerprint;
  member.Role = trimmed(member.Role);
  if (member.Role.empty()) member.Role = std::string(kRoleMember);
  if (member.CreatedAt.IsZero()) member.CreatedAt = now;
  if (member.UpdatedAt.IsZero()) member.UpdatedAt = now;
}

// Copies the 34 refresh and last-seen fields and leaves the other eight columns of dst alone:
// channel, fingerprint, nickname, role, both keys, and the creation and update times. upsertMember
// writes these 34 as given, so a field left out here would be reset in the row when a rebuilt
// record is saved. Extend this list whenever such a column is added.
void copyMemberLifecycleState(Member& dst, const Member& src) {
  dst.RefreshIssuedKeyVersion = src.RefreshIssuedKeyVersion;
  dst.RefreshIssuedMemberVersion = src.RefreshIssuedMemberVersion;
  dst.RefreshIssuedMemberHash = src.RefreshIssuedMemberHash;
  dst.RefreshIssuedShortCode = src.RefreshIssuedShortCode;
  dst.RefreshIssuedInviteHash = src.RefreshIssuedInviteHash;
  dst.RefreshIssuedTransitionKind = src.RefreshIssuedTransitionKind;
  dst.RefreshIssuedTransitionFingerprint = src.RefreshIssuedTransitionFingerprint;
  dst.RefreshIssuedTransitionKeyFromVersion = src.RefreshIssuedTransitionKeyFromVersion;
  dst.RefreshIssuedTransitionMemberFromVersion = src.RefreshIssuedTransitionMemberFromVersion;
  dst.RefreshInviteIssuedAt = src.RefreshInviteIssuedAt;
  dst.RefreshQueuedShortCode = src.RefreshQueuedShortCode;
  dst.RefreshQueuedInviteHash = src.RefreshQueuedInviteHash;
  dst.RefreshDMQueuedAt = src.RefreshDMQueuedAt;
  dst.GenericRefreshKeyVersion = src.GenericRefreshKeyVersion;
  dst.GenericRefreshMemberVersion = src.GenericRefreshMemberVersion;
  dst.GenericRefreshMemberHash = src.GenericRefreshMemberHash;
  dst.GenericRefreshShortCode = src.GenericRefreshShortCode;
  dst.GenericRefreshInviteHash = src.GenericRefreshInviteHash;
  dst.GenericRefreshTransitionKind = src.GenericRefreshTransitionKind;
  dst.GenericRefreshTransitionFingerprint = src.GenericRefreshTransitionFingerprint;
  dst.GenericRefreshTransitionKeyFromVersion = src.GenericRefreshTransitionKeyFromVersion;
  dst.GenericRefreshTransitionMemberFromVersion = src.GenericRefreshTransitionMemberFromVersion;
  dst.GenericRefreshIssuedAt = src.GenericRefreshIssuedAt;
  dst.GenericRefreshDMQueuedAt = src.GenericRefreshDMQueuedAt;
  dst.LastSeenKeyVersion = src.LastSeenKeyVersion;
  dst.LastSeenMemberVersion = src.LastSeenMemberVersion;
  dst.LastSeenMemberHash = src.LastSeenMemberHash;
  dst.LastSeenTransitionKind = src.LastSeenTransitionKind;
  dst.LastSeenTransitionFingerprint = src.LastSeenTransitionFingerprint;
  dst.LastSeenTransitionKeyFromVersion = src.LastSeenTransitionKeyFromVersion;
  dst.LastSeenTransitionMemberFromVersion = src.LastSeenTransitionMemberFromVersion;
  dst.LastSeenTransitionObserved = src.LastSeenTransitionObserved;
  dst.LastSeenKeyVersionAt = src.LastSeenKeyVersionAt;
  dst.LastSeenMemberVersionAt = src.LastSeenMemberVersionAt;
}

// Tells whether two records agree on nickname, role and keys, ignoring blanks around the nickname.
// Channel, fingerprint, times and the refresh and last-seen state are not compared, so the caller
// must already know that both describe the same member, and a true result does not mean the rows
// are identical.
bool memberRecordEqual(const Member& a, const Member& b) {
  return TrimSpace(a.Nickname) == TrimSpace(b.Nickname) && a.Role == b.Role &&
         a.IdentityPublicKey == b.IdentityPublicKey && a.DevicePublicKey == b.DevicePublicKey;
}

}  // namespace norvex::channels
