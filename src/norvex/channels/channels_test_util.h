/*
 * Fixtures that give each test its own SQLite store in a new temporary directory, with services
 * over the store or over a transaction the test holds. StoreTest opens the store in SetUp and
 * removes it in TearDown, and its helpers run raw SQL for arranging and checking rows. RosterTest
 * builds on it and adds three fixed identities.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "norvex/base/context.h"
#include "norvex/base/secret.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::channels::testing {

inline SecretBytes storageKey(uint8_t fill = 0x5a) { return SecretBytes(32, fill); }

// A fresh store in a temporary directory and a service over it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string has to be writable and holds
    // the real path afterwards.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvex-channels-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto store = sqlite::Store::Open(kCtx, (dir_ / "norvex.sqlite").string());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // Closes the database before its files are deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Service service() const { return Service(*store_, storageKey()); }
  // The same over a transaction the test holds.
  Service service(sqlite::Tx& tx) const { return Service(tx, storageKey()); }

  void exec(const std::string& sql) {
    auto r = store_->Exec(kCtx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  int64_t count(const std::string& sql) {
    auto row = store_->QueryRow(kCtx, sql);
    EXPECT_TRUE(row) << sql << ": " << errorText(row);
    // Stays -1 when the query or the scan fails, a value no row count has, so a comparison with an
    // expected 0 fails as well.
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }

  std::string text(const std::string& sql) {
    auto row = store_->QueryRow(kCtx, sql);
    EXPECT_TRUE(row) << sql << ": " << errorText(row);
    std::string s;
    if (row) {
      EXPECT_TRUE(row->Scan(s));
    }
    return s;
  }

  std::filesystem::path dir_;
  std::unique_ptr<sqlite::Store> store_;
};

// A store and three people, Ann, Bob and Cat, for the roster tests.
class RosterTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base must run first, because it opens the store that service() dereferences.
    StoreTest::SetUp();
    ann_ = invites::testing::MakeIdentity("Ann", 0x11);
    bob_ = invites::testing::MakeIdentity("Bob", 0x22);
    cat_ = invites::testing::MakeIdentity("Cat", 0x33);
  }

  void upsert(const std::string& channelID, const Member& m) {
    auto r = upsertMember(service(), kCtx, channelID, m);
    ASSERT_TRUE(r) << r.error().Text();
  }

  identity::LocalIdentity ann_, bob_, cat_;
};

}  // namespace norvex::channels::testing
