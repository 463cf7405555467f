/*
 * Keeps the contact book in the contacts table, one row per fingerprint. A direct-message invite
 * text is parsed, checked for its kind and handed to StoreVerified, which compares its keys with
 * the channel rosters, writes the row and reads it back. The invite text is sealed on the way in
 * by upsert and opened on the way out by scanContact, under the same storage key and the same
 * table and column names. List and Find both read through scanContact, and Lookup is Find with a
 * missing row turned into an error.
 */
#include "norvex/contacts/contacts.h"

#include <algorithm>
#include <string>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/base/time.h"
#include "norvex/channels/pinned_members.h"
#include "norvex/contacts/stored_invite.h"

namespace norvex::contacts {
namespace {

// Created times are text without trailing zeros in the fraction, so as plain text "14.12Z" would
// sort before "14.1Z"; julianday compares them as instants. scanContact reads the columns by
// position, so their order here must match its Scan call.
constexpr std::string_view kSelectContacts =
    "SELECT fingerprint, nickname, description, age, identity_public_key, device_public_key, "
    "invite_blob, verified, created_at FROM contacts ORDER BY julianday(created_at), nickname";

constexpr std::string_view kSelectContact =
    "SELECT fingerprint, nickname, description, age, identity_public_key, device_public_key, "
    "invite_blob, verified, created_at FROM contacts WHERE fingerprint = ?";

// On a conflict created_at is left out of the update, so a known contact keeps its first creation
// time. A stored verified of 1 stays 1 even when the incoming row carries 0; only SetVerified can
// take the mark away.
constexpr std::string_view kUpsertContact =
    "INSERT INTO contacts (fingerprint, nickname, description, age, identity_public_key, "
    "device_public_key, invite_blob, verified, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(fingerprint) DO UPDATE SET nickname = excluded.nickname, "
    "description = excluded.description, age = excluded.age, "
    "identity_public_key = excluded.identity_public_key, "
    "device_public_key = excluded.device_public_key, invite_blob = excluded.invite_blob, "
    "verified = CASE WHEN contacts.verified = 1 THEN 1 ELSE excluded.verified END";

int64_t boolToInt(bool v) { return v ? 1 : 0; }

// Length counts too: a key that is one byte short does not match.
bool sameKey(const Bytes& a, const Bytes& b) { return std::ranges::equal(a, b); }

// The invite texts are bound to this place, so a sealed value moved elsewhere does not open.
constexpr std::string_view kInviteTable = "contacts";
constexpr std::string_view kInviteColumn = "invite_blob";

}  // namespace

Contact FromVerifiedInvite(const invites::Verified& invite) {
  const auto& p = invite.Signed.Payload;
  Contact c;
  c.Fingerprint = invite.Fingerprint;
  c.Nickname = p.DisplayName;
  c.Description = std::string(TrimSpace(p.Description));
  c.Age = p.Age;
  c.IdentityPublicKey = invite.IdentityPublicKey;
  c.DevicePublicKey = invite.DevicePublicKey;
  c.InviteBlob = invite.Raw;
  return c;
}

Result<std::pair<Contact, invites::Verified>> Service::AcceptInvite(const Context& ctx,
                                                                    std::string_view text) const {
  auto verified = invites::Parse(text, clock_);
  if (!verified) return Fail(verified.error());
  // Checked before anything is written, so an invite of another kind leaves no row behind.
  if (verified->Signed.Payload.Kind != invites::kKindDirectMessage) {
    return Fail(
        Errorf("invite kind %q is not a direct-message invite", verified->Signed.Payload.Kind));
  }
  auto contact = StoreVerified(ctx, *verified);
  if (!contact) return Fail(contact.error());
  return std::pair{std::move(*contact), std::move(*verified)};
}

Result<Contact> Service::StoreVerified(const Context& ctx, const invites::Verified& invite) const {
  // The roster check comes before the write, so a conflicting invite neither adds a contact nor
  // changes the keys of a stored one.
  if (auto r = validatePinnedChannelMembers(ctx, invite); !r) return Fail(r.error());
  Contact contact = FromVerifiedInvite(invite);
  contact.CreatedAt = clock_.Now();
  if (auto r = upsert(ctx, contact); !r) return Fail(r.error());
  // Read back instead of returning the local contact: for a contact already in the book the upsert
  // kept the older creation time and the trust mark, which the local value does not have.
  return Lookup(ctx, contact.Fingerprint);
}

Result<void> Service::validatePinnedChannelMembers(const Context& ctx,
                                                   const invites::Verified& invite) const {
  auto pinned = channels::ListPinnedMemberKeys(ctx, db_, invite.Fingerprint);
  if (!pinned) return Fail(pinned.error());
  // The first conflict ends the check. Within a member the identity key is compared first, so when
  // both keys differ the error names the identity key.
  for (const channels::PinnedMemberKeys& member : *pinned) {
    // An empty key column is a member whose key was never learned; it pins nothing.
    if (!member.IdentityPublicKey.empty() &&
        !sameKey(member.IdentityPublicKey, invite.IdentityPublicKey)) {
      return Fail(Errorf(
          "contact invite identity key conflicts with pinned channel member %s in channel %s",
          invite.Fingerprint, member.ChannelID));
    }
    if (!member.DevicePublicKey.empty() &&
        !sameKey(member.DevicePublicKey, invite.DevicePublicKey)) {
      return Fail(
          Errorf("contact invite device key conflicts with pinned channel member %s in channel %s",
                 invite.Fingerprint, member.ChannelID));
    }
  }
  return {};
}

// Reads one contact from a single-row result or from the current row of a multi-row one, so
// that List and Lookup read their columns the same way.
template <class RowScanner>
Result<Contact> Service::scanContact(const RowScanner& row) const {
  Contact c;
  std::string storedInvite;
  std::string createdAt;
  // The order must follow the column lists of both SELECT statements. The invite and the creation
  // time go into local strings first, since each still has to be opened or parsed.
  if (auto r = row.Scan(c.Fingerprint, c.Nickname, c.Description, c.Age, c.IdentityPublicKey,
                        c.DevicePublicKey, storedInvite, c.Verified, createdAt);
      !r) {
    return Fail(r.error());
  }
  auto invite = OpenStoredInvite(*storageKey_, storedInvite, kInviteTable, kInviteColumn);
  if (!invite) return Fail(Errorf("contact %s: %w", c.Fingerprint, invite.error()));
  c.InviteBlob = std::move(*invite);
  auto t = ParseRFC3339(createdAt);
  if (!t) return Fail(Errorf("parse contact created_at: %w", t.error()));
  c.CreatedAt = *t;
  return c;
}

Result<void> Service::upsert(const Context& ctx, const Contact& c) const {
  // Sealing comes first, so when it fails the row is left untouched.
  auto invite = SealStoredInvite(*storageKey_, c.InviteBlob, kInviteTable, kInviteColumn);
  if (!invite) return Fail(Errorf("upsert contact: %w", invite.error()));
  auto r = db_.Exec(ctx, kUpsertContact, c.Fingerprint, c.Nickname, c.Description, c.Age,
                    c.IdentityPublicKey, c.DevicePublicKey, *invite, boolToInt(c.Verified),
                    c.CreatedAt.FormatRFC3339Nano());
  if (!r) return Fail(Errorf("upsert contact: %w", r.error()));
  return {};
}

Result<std::vector<Contact>> Service::List(const Context& ctx) const {
  auto rows = db_.Query(ctx, kSelectContacts);
  if (!rows) return Fail(Errorf("query contacts: %w", rows.error()));
  // One row that cannot be read fails the whole list; the contacts read before it are not
  // returned.
  return sqlite::CollectRows(*rows, "iterate contacts: %w",
                             [this](const sqlite::Rows& row) { return scanContact(row); });
}

Result<Contact> Service::Lookup(const Context& ctx, std::string_view fingerprint) const {
  auto found = Find(ctx, fingerprint);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(Errorf("unknown contact %s", fingerprint));
  return std::move(**found);
}

Result<std::optional<Contact>> Service::Find(const Context& ctx,
                                             std::string_view fingerprint) const {
  auto row = db_.QueryRow(ctx, kSelectContact, fingerprint);
  if (!row) {
    // Only the missing row becomes an empty optional; other errors are passed on, so a caller
    // cannot mistake a failed query for an unknown contact.
    if (IsError(row.error(), sqlite::ErrNoRows)) return std::optional<Contact>();
    return Fail(Errorf("lookup contact: %w", row.error()));
  }
  auto c = scanContact(*row);
  if (!c) return Fail(Errorf("lookup contact: %w", c.error()));
  return std::optional<Contact>(std::move(*c));
}

Result<Contact> Service::SetVerified(const Context& ctx, std::string_view fingerprint,
                                     bool verified) const {
  auto r = db_.Exec(ctx, "UPDATE contacts SET verified = ? WHERE fingerprint = ?",
                    boolToInt(verified), fingerprint);
  if (!r) return Fail(Errorf("update contact verified: %w", r.error()));
  // SQLite counts the rows an UPDATE matched, even if the value stays the same, so setting a mark
  // that is already set still succeeds and zero means there is no such contact.
  if (r->RowsAffected == 0) return Fail(Errorf("unknown contact %s", fingerprint));
  return Lookup(ctx, fingerprint);
}

Result<void> Service::Delete(const Context& ctx, std::string_view fingerprint) const {
  auto r = db_.Exec(ctx, "DELETE FROM contacts WHERE fingerprint = ?", fingerprint);
  if (!r) return Fail(Errorf("delete contact: %w", r.error()));
  // Deleting the same contact twice therefore fails the second time.
  if (r->RowsAffected == 0) return Fail(Errorf("unknown contact %s", fingerprint));
  return {};
}

}  // namespace norvex::contacts
