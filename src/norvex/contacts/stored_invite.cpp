/*
 * Turns invite texts into the form kept in a database column and back, layering base64url over the
 * at-rest sealing so that the binary result becomes text.
 */
#include "norvex/contacts/stored_invite.h"

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/secret.h"
#include "norvex/crypto/at_rest.h"
#include "norvex/invites/invites.h"

namespace norvex::contacts {

Result<std::string> SealStoredInvite(ByteView storageKey, std::string_view invite,
                                     std::string_view table, std::string_view column) {
  // Sealing an empty text would give 41 bytes, or 55 characters of base64url, and the stored value
  // would no longer read as empty.
  if (invite.empty()) return std::string();
  auto sealed = crypto::SealAtRest(storageKey, AsBytes(invite), table, column);
  if (!sealed) return Fail(Errorf("seal stored invite: %w", sealed.error()));
  return Base64URLEncode(*sealed);
}

Result<std::string> OpenStoredInvite(ByteView storageKey, std::string_view stored,
                                     std::string_view table, std::string_view column) {
  // Has to come before decoding, where a plain invite would be refused.
  if (stored.empty() || stored.starts_with(invites::kInvitePrefix)) return std::string(stored);
  auto sealed = Base64URLDecode(stored);
  if (!sealed) return Fail(Errorf("open stored invite: %w", sealed.error()));
  auto opened = crypto::OpenAtRest(storageKey, *sealed, table, column);
  if (!opened) return Fail(Errorf("open stored invite: %w", opened.error()));
  return std::string(opened->begin(), opened->end());
}

}  // namespace norvex::contacts
