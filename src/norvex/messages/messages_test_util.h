#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/format.h"
#include "norvex/base/secret.h"
#include "norvex/contacts/contacts.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/storage/sqlite/store.h"

// Two-profile fixtures for tests that pass direct messages between peers: each profile is a
// store of its own in a temporary directory with a fixed identity, and Introduce makes each the
// other's contact through a direct-message invite, as two users would.
namespace norvex::messages::testing {

// One profile. The directory goes away with it.
struct Profile {
  std::filesystem::path Dir;
  std::unique_ptr<sqlite::Store> Store;
  identity::LocalIdentity Identity;
  // The profile storage key its services keep the contact book's invite texts under.
  SecretBytes StorageKey;

  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  ~Profile() {
    Store.reset();
    std::error_code ignored;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ignored);
  }
};

// A profile named name whose identity comes from seedByte, so that its keys are the same on
// every run.
inline Result<std::unique_ptr<Profile>> OpenProfile(const std::string& name, uint8_t seedByte) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / Sprintf("norvex-messages-%s-XXXXXX", name))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("make temporary directory for %s", name));
  }
  auto p = std::make_unique<Profile>();
  p->Dir = pattern;
  auto store = sqlite::Store::Open(Context::Background(), (p->Dir / "norvex.sqlite").string());
  if (!store) return Fail(store.error());
  p->Store = std::move(*store);
  p->Identity = invites::testing::MakeIdentity(name, seedByte);
  p->StorageKey = SecretBytes(32, seedByte);
  return p;
}

// Stores peer in holder's contact book from peer's direct-message invite.
inline Result<contacts::Contact> AddContact(Profile& holder, const Profile& peer) {
  auto text = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, peer.Identity);
  if (!text) return Fail(text.error());
  auto accepted =
      contacts::New(*holder.Store, holder.StorageKey).AcceptInvite(Context::Background(), *text);
  if (!accepted) return Fail(accepted.error());
  return accepted->first;
}

// Makes a and b each other's contacts.
inline Result<void> Introduce(Profile& a, Profile& b) {
  if (auto r = AddContact(a, b); !r) return Fail(r.error());
  if (auto r = AddContact(b, a); !r) return Fail(r.error());
  return {};
}

// The number of rows of one of the tables the tests name.
inline Result<int64_t> CountRows(sqlite::Store& store, std::string_view table) {
  auto row = store.QueryRow(Context::Background(), Sprintf("SELECT COUNT(*) FROM %s", table));
  if (!row) return Fail(row.error());
  int64_t n = 0;
  if (auto r = row->Scan(n); !r) return Fail(r.error());
  return n;
}

}  // namespace norvex::messages::testing
