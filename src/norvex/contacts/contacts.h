#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/contacts/contact.h"
#include "norvex/invites/invites.h"
#include "norvex/storage/sqlite/conn.h"

namespace norvex::contacts {

// A contact as an invite describes its issuer, not yet stored: no trust mark, no creation time.
Contact FromVerifiedInvite(const invites::Verified& invite);

// The contact book over the store. It holds nothing between calls; make one where it is needed.
class Service {
 public:
  // storageKey is the profile storage key (32 bytes): the stored invite texts are sealed under
  // it (see stored_invite.h). The clock dates new contacts and judges the expiry of invites.
  Service(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock())
      : db_(db),
        storageKey_(std::make_shared<const SecretBytes>(std::move(storageKey))),
        clock_(clock) {}

  // Verifies a direct-message invite text and stores its issuer.
  Result<std::pair<Contact, invites::Verified>> AcceptInvite(const Context& ctx,
                                                             std::string_view text) const;
  // Stores the issuer of an invite of any kind, unless a channel roster pins other keys for it.
  // A contact stored before keeps its creation time and trust mark.
  Result<Contact> StoreVerified(const Context& ctx, const invites::Verified& invite) const;
  // Oldest first; contacts stored in the same instant by nickname.
  Result<std::vector<Contact>> List(const Context& ctx) const;
  // The fingerprint is matched exactly as given.
  Result<Contact> Lookup(const Context& ctx, std::string_view fingerprint) const;
  // Lookup for a caller to whom a missing contact is no error: empty when there is none.
  Result<std::optional<Contact>> Find(const Context& ctx, std::string_view fingerprint) const;
  Result<Contact> SetVerified(const Context& ctx, std::string_view fingerprint,
                              bool verified) const;
  // Removes the contact row only; its messages, requests and channel member rows stay.
  Result<void> Delete(const Context& ctx, std::string_view fingerprint) const;

 private:
  Result<void> validatePinnedChannelMembers(const Context& ctx,
                                            const invites::Verified& invite) const;
  Result<void> upsert(const Context& ctx, const Contact& contact) const;
  template <class RowScanner>
  Result<Contact> scanContact(const RowScanner& row) const;

  sqlite::Conn db_;
  std::shared_ptr<const SecretBytes> storageKey_;
  Clock& clock_;
};

inline Service New(sqlite::Conn db, SecretBytes storageKey, Clock& clock = SystemClock()) {
  return Service(db, std::move(storageKey), clock);
}

}  // namespace norvex::contacts
