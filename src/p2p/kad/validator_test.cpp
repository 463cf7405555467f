/*
 * Checks that Validators sends a key to the validator of its namespace, and that RecordStore uses
 * it to accept, replace, expire and cap records. Time is passed to the store as an argument, so
 * the tests step past a lifetime by adding hours to t0. The rows of the record store table share
 * one store and build on each other, so their order matters.
 */
#include "p2p/kad/validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "p2p/kad/kad_test_util.h"
#include "p2p/kad/record_store.h"

namespace p2p::kad {
namespace {

using norvex::Bytes;

using p2p::kad::testing::VersionValidator;

Validators registry() {
  Validators v;
  v.Register("norvex", std::make_shared<VersionValidator>());
  return v;
}

TEST(ValidatorsTest, RoutesByNamespace) {
  Validators v = registry();
  struct Case {
    const char* name;
    std::string key;
    Bytes value;
    const char* err;  // nullptr when valid
  } cases[] = {
      {"valid", "/norvex/peer/ab", {1}, nullptr},
      {"empty rest", "/norvex/", {1}, nullptr},
      {"refused by validator", "/norvex/peer/ab", {0xff}, "bad version"},
      {"unknown namespace", "/other/x", {1}, "kad: no validator for namespace \"other\""},
      {"no second slash", "/norvex", {1}, "kad: invalid record key \"/norvex\""},
      {"no leading slash", "norvex/x", {1}, "kad: invalid record key \"norvex/x\""},
      {"empty", "", {1}, "kad: invalid record key \"\""},
  };
  for (const auto& c : cases) {
    auto r = v.Validate(c.key, c.value);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    // Ends the test on a success, since error() is read next.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
  // The sentinel must still be found inside the formatted error, whatever the text around it.
  EXPECT_TRUE(norvex::IsError(v.Validate("/other/x", Bytes{1}).error(), ErrUnknownNamespace));

  // The highest first byte wins, then the greater bytes: {2, 1} beats {2, 0}, hence index 2.
  std::vector<Bytes> values = {{1, 9}, {2, 0}, {2, 1}, {1}};
  EXPECT_EQ(v.Select("/norvex/k", values), 2u);
  EXPECT_EQ(v.Select("/norvex/k", std::vector<Bytes>{}).error().Text(), "no values to select from");
  EXPECT_FALSE(v.Select("/nope/k", values));
}

TEST(RecordStoreTest, PutReplacementRuleAndExpiry) {
  Validators v = registry();
  norvex::Time t0 = norvex::Time::FromUnix(1'800'000'000);
  RecordStore store(v, std::chrono::hours(1));
  const std::string key = "/norvex/peer/ab";

  ASSERT_TRUE(store.Put(key, {2, 0}, t0));
  struct Case {
    const char* name;
    Bytes value;
    const char* err;
    Bytes stored;  // what Get returns afterwards
  } cases[] = {
      {"older refused", {1, 5}, "can't replace a newer value with an older value", {2, 0}},
      {"same version lower bytes refused",
       {2},
       "can't replace a newer value with an older value",
       {2, 0}},
      {"invalid refused", {0xff}, "bad version", {2, 0}},
      {"same value accepted", {2, 0}, nullptr, {2, 0}},
      {"newer accepted", {3}, nullptr, {3}},
  };
  // The refused rows must leave {2, 0} in place; the last row moves the store on to {3}, which the
  // checks below rely on.
  for (const auto& c : cases) {
    auto r = store.Put(key, c.value, t0);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
    auto got = store.Get(key, t0);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->value, c.stored) << c.name;
  }
  EXPECT_TRUE(norvex::IsError(store.Put(key, {1}, t0).error(), ErrOlderRecord));
  EXPECT_FALSE(store.Put("/unknown/k", {1}, t0));
  EXPECT_FALSE(store.Get("/unknown/k", t0));

  // An expired record is gone, and no longer stands in the way of an older value.
  norvex::Time later = t0.Add(std::chrono::hours(1));
  // The lifetime is one hour and is already over at exactly t0 plus one hour. The size is 0 right
  // after the failed Get, with no call to Expire in between.
  EXPECT_FALSE(store.Get(key, later));
  EXPECT_EQ(store.Size(), 0u);
  // The same {1} was refused above while {3} was held.
  ASSERT_TRUE(store.Put(key, {1}, later));
  EXPECT_EQ(store.Get(key, later)->received, later);
  // One hour beyond the end of the lifetime of the record put at later.
  store.Expire(later.Add(std::chrono::hours(2)));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(RecordStoreTest, BoundedInRecords) {
  Validators v = registry();
  norvex::Time t0 = norvex::Time::FromUnix(1'800'000'000);
  RecordStore store(v, std::chrono::hours(1), /*maxRecords=*/3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Put("/norvex/" + std::to_string(i), {1}, t0));
  EXPECT_TRUE(norvex::IsError(store.Put("/norvex/x", {1}, t0).error(), ErrStoreFull));
  EXPECT_TRUE(store.Put("/norvex/0", {2}, t0));  // replacing a held key needs no room
  // Two hours on, the three one-hour records have expired, so the full store has room again and
  // only the new record is left.
  EXPECT_TRUE(store.Put("/norvex/x", {1}, t0.Add(std::chrono::hours(2))));
  EXPECT_EQ(store.Size(), 1u);
}

}  // namespace
}  // namespace p2p::kad
