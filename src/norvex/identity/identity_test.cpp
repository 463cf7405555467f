/*
 * Runs the creation, loading and updating of an identity against a real SQLite store and a
 * file-backed keystore in a temporary directory, and checks the returned records as well as the
 * stored rows. The fixture owns the store and keystore that the tests hand to the identity
 * functions. Calling reopenKeystore() plays the part of a restart, so a test calls it after it has
 * removed, replaced or re-permissioned the key file. Several failure tests share one course:
 * create an identity, take snapshot(), break something, expect a particular error, then compare
 * the snapshot again to show that the failed start wrote nothing.
 */
#include "norvex/identity/identity.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "norvex/identity/identity_internal.h"

namespace norvex::identity {
namespace {

namespace fs = std::filesystem;
using platform::keystore::Keystore;

// A profile in a temporary data directory: the store and the file-backed keystore. The tests
// run without a session bus, so none of them touches the keyring of the person running them.
class IdentityTest : public ::testing::Test {
 protected:
  // Also called by hand, after TearDown, by the test that needs an empty profile for each of its
  // cases.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvex-identity-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and pattern
    // is the real path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // dir_ has to be set before XDG_RUNTIME_DIR is built from it, and both environment changes
    // have to be made before reopenKeystore() opens the keystore.
    dir_ = pattern;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "no-runtime").c_str(), 1);
    auto store = sqlite::Store::Open(kCtx, (dir_ / "norvex.sqlite").string());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    reopenKeystore();
  }
  void TearDown() override {
    // The store is closed first, so the database is no longer open when its directory is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Replaces the keystore with a newly opened one on the same directory. The backend check guards
  // the premise of the tests that handle keyFile(): with another backend, removing that file would
  // not take the key away. A failed ASSERT here returns from this helper only, not from the test
  // that called it.
  void reopenKeystore() {
    auto ks = Keystore::Open(kCtx, dir_.string());
    ASSERT_TRUE(ks);
    ASSERT_EQ(ks->Backend(), "file");
    keystore_ = std::make_unique<Keystore>(std::move(*ks));
  }

  // Leaves the clock at its default, the system clock; the test of dates calls BootstrapProfile
  // itself.
  Result<Bootstrap> bootstrap(std::string_view name = "Ann", std::string_view description = "",
                              int64_t age = 30, std::string_view label = "laptop") {
    return BootstrapProfile(kCtx, *store_, *keystore_, name, description, age, label);
  }

  void exec(const std::string& sql) {
    auto r = store_->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // Every stored column of both tables, as text, to tell whether anything changed.
  std::string snapshot() {
    std::string out;
    // hex() turns the key blobs into comparable text and ORDER BY fixes the order of the rows, so
    // equal contents give equal strings.
    for (const char* sql :
         {"SELECT id, display_name, description, age, fingerprint, hex(identity_public_key), "
          "hex(identity_private_key), created_at FROM local_identity ORDER BY id",
          "SELECT id, device_id, label, hex(public_key), hex(private_key), created_at FROM "
          "local_device ORDER BY id"}) {
      auto rows = store_->Query(kCtx, sql);
      EXPECT_TRUE(rows);
      // EXPECT_TRUE does not stop the test, so rows is tested again here before it is used.
      while (rows && rows->Next().value_or(false)) {
        for (int i = 0; i < rows->ColumnCount(); ++i) {
          out.append(rows->Column(i).Text()).push_back('|');
        }
        out.push_back('\n');
      }
      // Marks the end of each table, so that a row cannot seem to move from one to the other; two
      // empty tables give "##".
      out.push_back('#');
    }
    return out;
  }

  std::string keyFile() const { return (dir_ / "storage.key").string(); }

  fs::path dir_;
  std::unique_ptr<sqlite::Store> store_;
  std::unique_ptr<Keystore> keystore_;
};

// Copies a secret into the ordinary byte type, so that EXPECT_EQ compares two values of type
// Bytes.
Bytes bytesOf(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// An empty needle would be found at the start of a non-empty haystack, so the callers first assert
// that their keys have the expected size.
bool contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

TEST_F(IdentityTest, FirstStartCreatesAndLaterStartsLoad) {
  struct Case {
    const char* name;
    std::string displayName, description;
    int64_t age;
    std::string label;
    std::string wantName, wantDescription;
    int64_t wantAge;
    std::string wantLabel;
  } cases[] = {
      {"blank texts", "   ", " \t\n ", 30, "  ", "anonymous", "", 30, "primary"},
      {"padded texts, age too high", "  Ann  ", " hello ", 200, " laptop ", "Ann", "hello", 150,
       "laptop"},
      {"negative age", "Ann", "", -1, "desk", "Ann", "", 0, "desk"},
  };
  for (const auto& c : cases) {
    // The fixture has already run SetUp once. Tearing it down and building it again gives every
    // case an empty store and no key file, without which the second case would load the identity
    // of the first.
    TearDown();
    SetUp();
    auto first = bootstrap(c.displayName, c.description, c.age, c.label);
    ASSERT_TRUE(first) << c.name << ": " << first.error().Text();
    EXPECT_TRUE(first->Created) << c.name;
    const LocalIdentity& id = first->Identity;
    EXPECT_EQ(id.DisplayName, c.wantName) << c.name;
    EXPECT_EQ(id.Description, c.wantDescription) << c.name;
    EXPECT_EQ(id.Age, c.wantAge) << c.name;
    EXPECT_EQ(id.Device.Label, c.wantLabel) << c.name;
    EXPECT_EQ(id.Device.CreatedAt, id.CreatedAt) << c.name;

    // Working key pairs with names derived from the public keys.
    ASSERT_EQ(id.IdentityPublicKey.size(), 32u);
    // In libsodium an Ed25519 private key is the 32-byte seed followed by the 32-byte public key,
    // hence 64 bytes. The device key is a bare 32-byte X25519 scalar.
    ASSERT_EQ(id.IdentityPrivateKey.size(), 64u);
    ASSERT_EQ(id.Device.PublicKey.size(), 32u);
    ASSERT_EQ(id.Device.PrivateKey.size(), 32u);
    Bytes derived(32);
    // Both public keys are worked out again from the private ones: the first call copies out the
    // second half of the Ed25519 key, the second multiplies the curve's base point by the device
    // scalar.
    crypto_sign_ed25519_sk_to_pk(derived.data(), id.IdentityPrivateKey.data());
    EXPECT_EQ(derived, id.IdentityPublicKey) << c.name;
    ASSERT_EQ(crypto_scalarmult_base(derived.data(), id.Device.PrivateKey.data()), 0);
    EXPECT_EQ(derived, id.Device.PublicKey) << c.name;
    EXPECT_EQ(id.Fingerprint, FingerprintFromPublicKey(id.IdentityPublicKey));
    EXPECT_EQ(id.Fingerprint.size(), 32u);
    EXPECT_EQ(id.Fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id.Device.ID, deviceID(id.Device.PublicKey));
    EXPECT_EQ(id.Device.ID.size(), 16u);
    EXPECT_EQ(id.Device.ID.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"),
              std::string::npos);

    // The rows: public parts in the clear, private keys sealed and nowhere in the clear.
    auto row = store_->QueryRow(
        kCtx,
        "SELECT i.identity_public_key, i.identity_private_key, i.created_at, d.public_key, "
        "d.private_key, d.created_at, d.device_id FROM local_identity i, local_device d");
    // The join has no condition, so it yields a single row only because each table holds one.
    ASSERT_TRUE(row) << row.error().Text();
    Bytes identityPublic, identitySealed, devicePublic, deviceSealed;
    std::string identityCreated, deviceCreated, deviceId;
    ASSERT_TRUE(row->Scan(identityPublic, identitySealed, identityCreated, devicePublic,
                          deviceSealed, deviceCreated, deviceId));
    EXPECT_EQ(identityPublic, id.IdentityPublicKey);
    EXPECT_EQ(devicePublic, id.Device.PublicKey);
    EXPECT_EQ(deviceId, id.Device.ID);
    EXPECT_EQ(identityCreated, id.CreatedAt.FormatRFC3339Nano());
    EXPECT_EQ(deviceCreated, identityCreated);
    EXPECT_EQ(identityCreated.back(), 'Z');
    // Sealing adds 41 bytes to a key: 64 bytes become 105 and 32 become 73.
    EXPECT_EQ(identitySealed.size(), 1 + 24 + 64 + 16u);
    EXPECT_EQ(deviceSealed.size(), 1 + 24 + 32 + 16u);
    // Only the first half of the identity key is searched for, since the second half is the public
    // key, which is stored in the clear anyway.
    const ByteView seed(id.IdentityPrivateKey.data(), 32);
    for (const Bytes& blob : {identitySealed, deviceSealed}) {
      EXPECT_FALSE(contains(blob, seed)) << c.name;
      EXPECT_FALSE(contains(blob, id.Device.PrivateKey)) << c.name;
    }

    // A second start, with other texts from the configuration, loads what is stored.
    reopenKeystore();
    auto second = bootstrap("Other", "other", 99, "other");
    ASSERT_TRUE(second) << c.name << ": " << second.error().Text();
    EXPECT_FALSE(second->Created) << c.name;
    const LocalIdentity& again = second->Identity;
    EXPECT_EQ(again.DisplayName, id.DisplayName);
    EXPECT_EQ(again.Description, id.Description);
    EXPECT_EQ(again.Age, id.Age);
    EXPECT_EQ(again.Fingerprint, id.Fingerprint);
    EXPECT_EQ(again.IdentityPublicKey, id.IdentityPublicKey);
    EXPECT_EQ(bytesOf(again.IdentityPrivateKey), bytesOf(id.IdentityPrivateKey));
    // This time was parsed from the stored text, so the comparison also shows that formatting and
    // parsing lose nothing of it.
    EXPECT_EQ(again.CreatedAt, id.CreatedAt);
    EXPECT_EQ(again.Device.ID, id.Device.ID);
    EXPECT_EQ(again.Device.Label, id.Device.Label);
    EXPECT_EQ(again.Device.PublicKey, id.Device.PublicKey);
    EXPECT_EQ(bytesOf(again.Device.PrivateKey), bytesOf(id.Device.PrivateKey));
    EXPECT_EQ(again.Device.CreatedAt, id.Device.CreatedAt);
  }
}

// A first start dates the identity and its device by the clock it is given, and a later start
// with another clock loads those dates unchanged.
TEST_F(IdentityTest, FirstStartRunsOnTheGivenClock) {
  // The part below a second is not zero, so a store that kept whole seconds only would fail the
  // last two checks.
  ManualClock clock(Time::FromUnix(1767225600, 333'000'000));
  auto first = BootstrapProfile(kCtx, *store_, *keystore_, "Ann", "", 30, "laptop", clock);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Identity.CreatedAt, clock.Now());
  EXPECT_EQ(first->Identity.Device.CreatedAt, clock.Now());
  // Moves the clock on, so that a load which took its dates from the clock would differ from the
  // stored ones by a day.
  clock.Advance(std::chrono::hours(24));
  auto later = BootstrapProfile(kCtx, *store_, *keystore_, "Ann", "", 30, "laptop", clock);
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_FALSE(later->Created);
  EXPECT_EQ(later->Identity.CreatedAt, Time::FromUnix(1767225600, 333'000'000));
  EXPECT_EQ(later->Identity.Device.CreatedAt, Time::FromUnix(1767225600, 333'000'000));
}

TEST(IdentityNamesTest, FingerprintAndDeviceID) {
  // SHA-256 of "" and of "abc", first 16 bytes; any length is hashed as passed.
  EXPECT_EQ(FingerprintFromPublicKey({}), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(FingerprintFromPublicKey(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223");
  // Sixteen base32 characters hold 80 bits, which is ten bytes: 10 and 11 bytes of 0xff therefore
  // give the same name. A shorter key gives a shorter name, as the six bytes of "foobar" are 48
  // bits and take ten characters without padding.
  struct Case {
    Bytes key;
    std::string want;
  } cases[] = {
      {Bytes(32, 0), "aaaaaaaaaaaaaaaa"},
      {Bytes(10, 0xff), "7777777777777777"},
      {Bytes(11, 0xff), "7777777777777777"},
      {Bytes{'f', 'o', 'o', 'b', 'a', 'r'}, "mzxw6ytboi"},
      {Bytes{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceID(c.key), c.want) << HexEncode(c.key);
}

TEST_F(IdentityTest, UpdateProfile) {
  auto created = bootstrap("Ann", "first", 30, "laptop");
  ASSERT_TRUE(created);
  // Texts are trimmed and ages brought into 0 to 150, as on a first start: -1 becomes 0, 151
  // becomes 150, and 150 itself stays.
  struct Case {
    std::string name, description;
    int64_t age;
    std::string wantName, wantDescription;
    int64_t wantAge;
  } cases[] = {
      {"  Bob  ", "  about me ", -1, "Bob", "about me", 0},
      {"Carol", "", 151, "Carol", "", 150},
      {"Dan", "x", 150, "Dan", "x", 150},
  };
  for (const auto& c : cases) {
    auto updated = UpdateProfile(kCtx, *store_, *keystore_, c.name, c.description, c.age);
    ASSERT_TRUE(updated) << c.name << ": " << updated.error().Text();
    EXPECT_EQ(updated->DisplayName, c.wantName);
    EXPECT_EQ(updated->Description, c.wantDescription);
    EXPECT_EQ(updated->Age, c.wantAge);
    EXPECT_EQ(updated->Fingerprint, created->Identity.Fingerprint);
    EXPECT_EQ(bytesOf(updated->IdentityPrivateKey), bytesOf(created->Identity.IdentityPrivateKey));
    EXPECT_EQ(updated->Device.Label, "laptop");
  }

  // A blank name is refused here, whereas a first start turns it into "anonymous". The snapshot
  // holds the values of the last case above and must survive all three refusals.
  const std::string before = snapshot();
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto refused = UpdateProfile(kCtx, *store_, *keystore_, blank, "new", 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "display name is required");
  }
  EXPECT_EQ(snapshot(), before);

  exec("DELETE FROM local_device");
  exec("DELETE FROM local_identity");
  // An update needs a stored identity and does not create one, so empty tables give ErrNoRows.
  auto none = UpdateProfile(kCtx, *store_, *keystore_, "Eve", "", 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsError(none.error(), sqlite::ErrNoRows)) << none.error().Text();
}

// A start loads only a profile that has both its rows. With the device row gone it tries to create
// an identity, and the unique id of the row already there makes the insert fail, so the old keys
// are not overwritten.
TEST_F(IdentityTest, IdentityWithoutDeviceIsNotReplaced) {
  ASSERT_TRUE(bootstrap());
  exec("DELETE FROM local_device");
  const std::string before = snapshot();
  // The key must still be there at this point, or the start below would fail for the lack of it
  // and never reach the insert.
  ASSERT_TRUE(fs::exists(keyFile()));

  auto again = bootstrap("Other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "insert local identity: UNIQUE constraint failed: local_identity.id");
  EXPECT_EQ(snapshot(), before);

  // Without its storage key either, no new key is made for the identity that is there.
  fs::remove(keyFile());
  reopenKeystore();
  // The same damaged profile now fails with ErrStorageKeyNotFound and not with the UNIQUE error,
  // so the key is looked for before the insert is tried.
  auto noKey = bootstrap("Other");
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(IsError(noKey.error(), ErrStorageKeyNotFound)) << noKey.error().Text();
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(snapshot(), before);
}

// Takes one profile through a key file that is gone, one with other contents and one with too wide
// permissions. The real key is renamed rather than removed, because the last steps put it back and
// expect the untouched profile to open again.
TEST_F(IdentityTest, StorageKeyProblemsStopStartUp) {
  ASSERT_TRUE(bootstrap());
  const std::string before = snapshot();

  // The key file is gone: the identity cannot be opened, and none is made in its place.
  fs::rename(keyFile(), keyFile() + ".saved");
  reopenKeystore();
  auto missing = bootstrap();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "profile storage key not found: the keys of this profile cannot be opened");
  EXPECT_TRUE(IsError(missing.error(), ErrStorageKeyNotFound));
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(snapshot(), before);

  // Another key in its place.
  {
    // The temporary stream is destroyed at the end of this statement, which writes the bytes out
    // before the chmod. The file has an accepted length and mode, so the failure comes from
    // opening the sealed key and not from reading the file.
    std::ofstream(keyFile(), std::ios::binary) << std::string(32, 'w');
    ::chmod(keyFile().c_str(), 0600);
  }
  reopenKeystore();
  auto wrong = bootstrap();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(),
            "open identity private key: wrong storage key, or the sealed value was altered");
  EXPECT_EQ(snapshot(), before);

  // A key file others can read is refused, not used.
  fs::remove(keyFile());
  fs::rename(keyFile() + ".saved", keyFile());
  ::chmod(keyFile().c_str(), 0644);
  reopenKeystore();
  auto open = bootstrap();
  ASSERT_FALSE(open);
  // rfind with position 0 can match at the very start only, so this is a test for a prefix.
  EXPECT_EQ(open.error().Text().rfind("read profile storage key: storage key file ", 0), 0u)
      << open.error().Text();
  ::chmod(keyFile().c_str(), 0600);
  reopenKeystore();
  EXPECT_TRUE(bootstrap());
  EXPECT_EQ(snapshot(), before);
}

// A session bus that takes connections and never answers, as a hung one would: the keyring
// may hold the key of an identity that exists, so start-up says the keyring did not answer
// instead of calling the key missing. A profile still being made gets its key file.
TEST_F(IdentityTest, ASilentKeyringIsNotAMissingKey) {
  const std::string socketPath = (dir_ / "silent-bus").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator. The field was zeroed with addr, and the limit of one less than its
  // size keeps the last byte zero.
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes connections into the backlog, so a client connects
  // and then waits for an answer that never comes.
  ASSERT_EQ(::listen(fd, 16), 0);
  const std::string address = "unix:path=" + socketPath;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // The keystore from SetUp was opened without a bus address, so it is opened again now that one
  // is set.
  reopenKeystore();
  auto made = bootstrap();
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->Created);
  ASSERT_TRUE(fs::exists(keyFile()));
  const std::string before = snapshot();

  // The identity now exists and its key file is gone, so only the keyring could still hold the
  // key, and it does not answer.
  fs::remove(keyFile());
  reopenKeystore();
  auto silent = bootstrap();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::close(fd);
  // The bus address and the socket are cleared up before this check, since a failed ASSERT leaves
  // the test at once.
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(),
            "read profile storage key: read storage key from the desktop keyring: the desktop "
            "keyring did not answer within 3 seconds");
  EXPECT_FALSE(IsError(silent.error(), ErrStorageKeyNotFound));
  EXPECT_TRUE(IsError(silent.error(), platform::keystore::ErrKeyringDidNotAnswer));
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_EQ(snapshot(), before);
}

TEST_F(IdentityTest, DamagedRowsAreReported) {
  ASSERT_TRUE(bootstrap());
  // In the last case the device's sealed key, itself intact and under the right storage key,
  // stands in the identity's column. It must not open there, so a sealed value has to be tied to
  // the key it was made for.
  struct Case {
    const char* name;
    std::string damage;
    std::string wantPrefix;
  } cases[] = {
      {"identity time", "UPDATE local_identity SET created_at = 'yesterday'",
       "parse identity created_at: parsing time \"yesterday\""},
      {"device time", "UPDATE local_device SET created_at = ''", "parse device created_at: "},
      {"short public key",
       "UPDATE local_identity SET identity_public_key = substr(identity_public_key, 1, 31)",
       "stored identity public key has 31 bytes; want 32"},
      {"keys swapped",
       "UPDATE local_identity SET identity_private_key = (SELECT private_key FROM local_device)",
       "open identity private key: wrong storage key"},
  };
  for (const auto& c : cases) {
    // Each damage is made inside a savepoint, so the cases do not add up. ROLLBACK TO undoes the
    // change but leaves the savepoint open, and RELEASE then ends it. Both run before the ASSERT,
    // which could otherwise leave with the damage in place.
    exec("SAVEPOINT damage");
    exec(c.damage);
    auto loaded = bootstrap();
    exec("ROLLBACK TO damage");
    exec("RELEASE damage");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().Text().rfind(c.wantPrefix, 0), 0u)
        << c.name << ": " << loaded.error().Text();
  }
  // The rows are whole again after the last rollback, so the profile must load.
  EXPECT_TRUE(bootstrap());
}

}  // namespace
}  // namespace norvex::identity
