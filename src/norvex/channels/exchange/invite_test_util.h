/*
 * Gives tests working profiles and invites. OpenInvitePeer makes a temporary directory, opens a
 * store and a keystore in it, bootstraps an identity and reads back the storage key; the
 * InvitePeer it returns deletes the directory when destroyed. AddInviteContact and ChannelInvite
 * take peers opened this way, since they use the store, key and identity it filled in. DumpTables
 * turns table contents into text that can be compared before and after a call.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/format.h"
#include "norvex/base/secret.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/service.h"
#include "norvex/contacts/contacts.h"
#include "norvex/identity/identity.h"
#include "norvex/invites/invites.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/store.h"
#include "platform/keystore/keystore.h"

// Profiles as the application starts them (identity::BootstrapProfile over a file keystore in a
// temporary directory), and channel invites made the way the owner's application makes them.
namespace norvex::exchange::testing {

// The destructor deletes Dir, so exactly one object may own it. Copying is deleted and the
// declared destructor leaves no implicit move, so a peer is passed on by unique_ptr.
struct InvitePeer {
  std::filesystem::path Dir;
  std::unique_ptr<sqlite::Store> Store;
  std::unique_ptr<platform::keystore::Keystore> Keys;
  identity::LocalIdentity Identity;
  SecretBytes StorageKey;

  InvitePeer() = default;
  InvitePeer(const InvitePeer&) = delete;
  InvitePeer& operator=(const InvitePeer&) = delete;
  ~InvitePeer() {
    // The store is closed first, so that its database is not open while the files under it are
    // deleted.
    Store.reset();
    std::error_code ignored;
    // A default-made peer has an empty Dir and skips this. The error_code overload reports a
    // failed removal instead of throwing filesystem_error out of a destructor.
    if (!Dir.empty()) std::filesystem::remove_all(Dir, ignored);
  }

  // Dereferences Store, so call it only on a peer that OpenInvitePeer returned.
  channels::Service Channels() const { return channels::Service(*Store, StorageKey); }
};

// The keystore must not reach the keyring of whoever runs the tests: the caller clears the
// session bus from the environment first.
inline Result<std::unique_ptr<InvitePeer>> OpenInvitePeer(const std::string& name) {
  const Context ctx = Context::Background();
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
  std::string pattern =
      (std::filesystem::temp_directory_path() / Sprintf("norvex-invite-%s-XXXXXX", name)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("make temporary directory for %s", name));
  }
  // The peer takes over the directory at once, so each failure return below removes it through the
  // destructor.
  auto p = std::make_unique<InvitePeer>();
  p->Dir = pattern;
  auto store = sqlite::Store::Open(ctx, (p->Dir / "norvex.sqlite").string());
  if (!store) return Fail(store.error());
  p->Store = std::move(*store);
  auto keys = platform::keystore::Keystore::Open(ctx, p->Dir.string());
  if (!keys) return Fail(keys.error());
  p->Keys = std::make_unique<platform::keystore::Keystore>(std::move(*keys));
  auto boot = identity::BootstrapProfile(ctx, *p->Store, *p->Keys, name, "", 0, name + " laptop");
  if (!boot) return Fail(boot.error());
  p->Identity = std::move(boot->Identity);
  auto key = p->Keys->Find(ctx);
  if (!key) return Fail(key.error());
  // Find gives an optional inside a Result, so a failed lookup and an absent key are separate
  // errors, and the next line unwraps both layers.
  if (!key->has_value()) return Fail(NewError("profile storage key missing after bootstrap"));
  p->StorageKey = std::move(**key);
  return p;
}

// Stores peer in holder's contact book from peer's direct-message invite.
inline Result<void> AddInviteContact(InvitePeer& holder, const InvitePeer& peer) {
  // This goes one way: holder learns peer. For mutual contacts call it again with the arguments
  // swapped.
  auto text = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, peer.Identity);
  if (!text) return Fail(text.error());
  auto accepted =
      contacts::New(*holder.Store, holder.StorageKey).AcceptInvite(Context::Background(), *text);
  if (!accepted) return Fail(accepted.error());
  return {};
}

// The owner's invite of the channel, as the application makes it and the member parses it.
inline Result<invites::Verified> ChannelInvite(const InvitePeer& owner, std::string_view ref,
                                               std::string_view password = "",
                                               std::string_view recipient = "") {
  auto prepared = PrepareInvite(owner.Channels(), Context::Background(), ref, password);
  if (!prepared) return Fail(prepared.error());
  const PreparedInvite& p = prepared->first;
  // The qr path lies inside the owner's directory, so it is deleted together with the peer.
  auto bundle = invites::GenerateChannel(
      (owner.Dir / "qr").string(), std::chrono::hours(24), owner.Identity, p.ChannelID,
      p.ChannelName, p.Password, p.PasswordProtected, p.KeyHint, p.KeyVersion, p.MemberVersion,
      p.MemberHash, p.SharedKey, p.Members, recipient, p.TransitionKind, p.TransitionFingerprint,
      p.TransitionKeyFromVersion, p.TransitionMemberFromVersion, {});
  if (!bundle) return Fail(bundle.error());
  return invites::Parse(bundle->InviteString);
}

// Every row of the named tables, each column quoted, for tests that a refusal wrote nothing.
inline Result<std::string> DumpTables(sqlite::Store& store,
                                      std::initializer_list<std::string_view> tables) {
  const Context ctx = Context::Background();
  std::string out;
  for (std::string_view table : tables) {
    auto cols = store.Query(ctx, Sprintf("SELECT name FROM pragma_table_info('%s')", table));
    if (!cols) return Fail(cols.error());
    std::string select;
    auto walked = sqlite::ForEachRow(*cols, "columns: %w", [&](const sqlite::Rows& row) {
      std::string name;
      auto r = row.Scan(name);
      // Columns id and name give quote(id) || '|' || quote(name), so the row (1, a) reads 1|'a'.
      // quote() turns NULL into the word NULL; a bare NULL would make the whole concatenation
      // NULL.
      select += (select.empty() ? "" : " || '|' || ") + Sprintf("quote(%s)", name);
      return r;
    });
    if (!walked) return Fail(walked.error());
    // Ordering by rowid keeps the dumps of unchanged tables identical, and it needs tables that
    // have a rowid.
    auto rows = store.Query(ctx, Sprintf("SELECT %s FROM %s ORDER BY rowid", select, table));
    if (!rows) return Fail(rows.error());
    out += std::string(table) + ":\n";
    auto read = sqlite::ForEachRow(*rows, "rows: %w", [&](const sqlite::Rows& row) {
      std::string line;
      auto r = row.Scan(line);
      out += line + "\n";
      return r;
    });
    if (!read) return Fail(read.error());
  }
  return out;
}

}  // namespace norvex::exchange::testing
