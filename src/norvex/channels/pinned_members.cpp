/*
 * Reads from channel_members what the rosters recorded for one fingerprint. ListPinnedMemberKeys
 * returns the rows as they are, while LookupPinnedMemberContact folds them into a single contact:
 * the first row supplies the nickname and creation time, and the rows together supply the keys.
 * The fold depends on the order set by the query, and a key conflict, a scan error or an
 * unreadable time fails the whole lookup instead of giving a partial contact.
 */
#include "norvex/channels/pinned_members.h"

#include <algorithm>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/base/time.h"

namespace norvex::channels {
namespace {

constexpr std::string_view kSelectPinnedMemberKeys =
    "SELECT channel_id, identity_public_key, device_public_key FROM channel_members "
    "WHERE fingerprint = ?";

// julianday turns the stored text into a number, so times written with different offsets or
// fractions sort by instant and not by spelling. Text it can't read gives NULL, which SQLite puts
// last in descending order. Equal update times fall back to the creation time.
constexpr std::string_view kSelectPinnedMembers =
    "SELECT nickname, identity_public_key, device_public_key, created_at FROM channel_members "
    "WHERE fingerprint = ? ORDER BY julianday(updated_at) DESC, julianday(created_at) DESC";

bool sameKey(const Bytes& a, const Bytes& b) { return std::ranges::equal(a, b); }

}  // namespace

Result<std::vector<PinnedMemberKeys>> ListPinnedMemberKeys(const Context& ctx, sqlite::Conn db,
                                                           std::string_view fingerprint) {
  auto rows = db.Query(ctx, kSelectPinnedMemberKeys, fingerprint);
  if (!rows) return Fail(Errorf("query pinned channel members: %w", rows.error()));
  return sqlite::CollectRows(
      *rows, "iterate pinned channel members: %w",
      [](const sqlite::Rows& row) -> Result<PinnedMemberKeys> {
        PinnedMemberKeys pinned;
        if (auto r = row.Scan(pinned.ChannelID, pinned.IdentityPublicKey, pinned.DevicePublicKey);
            !r) {
          return Fail(Errorf("scan pinned channel member: %w", r.error()));
        }
        return pinned;
      });
}

Result<std::optional<records::Contact>> LookupPinnedMemberContact(const Context& ctx,
                                                                  sqlite::Conn db,
                                                                  std::string_view fingerprint) {
  auto rows = db.Query(ctx, kSelectPinnedMembers, fingerprint);
  if (!rows) return Fail(Errorf("query pinned channel members: %w", rows.error()));
  std::optional<records::Contact> material;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate pinned channel members: %w", [&](const sqlite::Rows& row) -> Result<void> {
        std::string nickname;
        Bytes identityKey;
        Bytes deviceKey;
        std::string createdAt;
        if (auto r = row.Scan(nickname, identityKey, deviceKey, createdAt); !r) {
          return Fail(Errorf("scan pinned channel member: %w", r.error()));
        }
        // Every row's time must parse, not only the one that names the peer: a broken row is
        // a broken roster. Member tables keep an unset time as blank text.
        Time created;
        // Blank text leaves created at its default value, which becomes the contact's CreatedAt if
        // this is the newest row.
        if (!TrimSpace(createdAt).empty()) {
          auto t = ParseRFC3339(createdAt);
          if (!t) return Fail(Errorf("parse pinned channel member time: %w", t.error()));
          created = *t;
        }
        // Filled on the first row only; a later row can still add a missing key but not change the
        // name or time.
        if (!material) {
          // The newest row names the peer.
          records::Contact c;
          c.Fingerprint = std::string(fingerprint);
          c.Nickname = std::string(TrimSpace(nickname));
          if (c.Nickname.empty()) c.Nickname = c.Fingerprint;
          c.CreatedAt = created;
          material = std::move(c);
        }
        // A row whose roster never learned a key pins nothing for it; every key a roster did pin
        // must agree with the others.
        if (!identityKey.empty()) {
          if (material->IdentityPublicKey.empty()) {
            material->IdentityPublicKey = std::move(identityKey);
          } else if (!sameKey(material->IdentityPublicKey, identityKey)) {
            return Fail(
                Errorf("pinned channel member %s has conflicting identity keys", fingerprint));
          }
        }
        if (!deviceKey.empty()) {
          if (material->DevicePublicKey.empty()) {
            material->DevicePublicKey = std::move(deviceKey);
          } else if (!sameKey(material->DevicePublicKey, deviceKey)) {
            return Fail(
                Errorf("pinned channel member %s has conflicting device keys", fingerprint));
          }
        }
        return {};
      });
  if (!walked) return Fail(walked.error());
  return material;
}

}  // namespace norvex::channels
