#include "p2p/kad/record_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "p2p/kad/kad_test_util.h"

namespace p2p::kad {
namespace {

using multiformats::PeerID;
using norvex::Bytes;
using testing::peerN;
using namespace std::chrono_literals;

// A distinct peer id per n: an inlined Ed25519-shaped key with n in its bytes.
std::string keyN(const std::string& prefix, int n) { return "/v/" + prefix + std::to_string(n); }

class RecordStoreBoundsTest : public ::testing::Test {
 protected:
  RecordStoreBoundsTest() {
    validators.Register("v", std::make_shared<testing::VersionValidator>());
  }

  Validators validators;
  const norvex::Time t0 = norvex::Time::FromUnix(1'800'000'000);
  const PeerID flooder = peerN(1);
  const PeerID other = peerN(2);
};

TEST_F(RecordStoreBoundsTest, OnePeersFloodStaysWithinItsQuota) {
  RecordStore store(validators);
  size_t refused = 0;
  for (int i = 0; i < 10'000; ++i) {
    auto put = store.PutFrom(flooder, keyN("f", i), {1}, t0);
    if (!put) {
      ++refused;
      ASSERT_TRUE(norvex::IsError(put.error(), ErrRecordQuota)) << put.error().Text();
    }
  }
  EXPECT_EQ(store.Size(), kMaxRecordsPerPeer);
  EXPECT_EQ(store.CountFrom(flooder), kMaxRecordsPerPeer);
  EXPECT_EQ(refused, 10'000 - kMaxRecordsPerPeer);
  auto over = store.PutFrom(flooder, keyN("f", 10'000), {1}, t0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "kad: record quota of peer reached: " + flooder.String() + " holds 256 records");

  // Re-putting a key it holds replaces its record and does not count twice.
  ASSERT_TRUE(store.PutFrom(flooder, keyN("f", 0), {2}, t0));
  EXPECT_EQ(store.Get(keyN("f", 0), t0)->value, (Bytes{2}));
  EXPECT_EQ(store.CountFrom(flooder), kMaxRecordsPerPeer);

  // Another peer's puts and our own still succeed.
  ASSERT_TRUE(store.PutFrom(other, "/v/other", {1}, t0));
  ASSERT_TRUE(store.Put("/v/ours", {1}, t0));
  EXPECT_EQ(store.CountFrom(other), 1u);
  EXPECT_EQ(store.Size(), kMaxRecordsPerPeer + 2);

  // Taking over another peer's key counts against the taker, who is refused at its quota.
  EXPECT_TRUE(norvex::IsError(store.PutFrom(flooder, "/v/other", {2}, t0).error(), ErrRecordQuota));
  ASSERT_TRUE(store.PutFrom(other, keyN("f", 1), {2}, t0));
  EXPECT_EQ(store.CountFrom(other), 2u);
  EXPECT_EQ(store.CountFrom(flooder), kMaxRecordsPerPeer - 1);

  // Expired records free the quota.
  norvex::Time later = t0.Add(kRecordMaxAge);
  ASSERT_TRUE(store.PutFrom(flooder, keyN("f", 20'000), {1}, later));
  EXPECT_EQ(store.CountFrom(flooder), 1u);
  EXPECT_EQ(store.Size(), 1u);
}

TEST_F(RecordStoreBoundsTest, FullStoreEvictsTheOldestRemoteRecord) {
  RecordStore store(validators, 1h, /*maxRecords=*/4, /*maxPerPeer=*/4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store.PutFrom(peerN(10 + i), keyN("r", i), {1}, t0.Add(i * 1min)));
  }
  // A re-put makes r0 the newest, so r1 is the oldest now.
  ASSERT_TRUE(store.PutFrom(peerN(10), keyN("r", 0), {1}, t0.Add(5min)));

  norvex::Time now = t0.Add(6min);
  ASSERT_TRUE(store.PutFrom(other, "/v/new", {1}, now));
  EXPECT_EQ(store.Size(), 4u);
  EXPECT_FALSE(store.Get(keyN("r", 1), now));
  EXPECT_EQ(store.CountFrom(peerN(11)), 0u);
  for (const char* kept : {"/v/r0", "/v/r2", "/v/r3", "/v/new"}) {
    EXPECT_TRUE(store.Get(kept, now)) << kept;
  }
  ASSERT_TRUE(store.Put("/v/ours", {1}, now));  // a local put evicts a remote record too
  EXPECT_FALSE(store.Get(keyN("r", 2), now));
  EXPECT_EQ(store.Size(), 4u);

  // Expired records go before any live one is evicted, also an expired local one.
  RecordStore aging(validators, 1h, /*maxRecords=*/3);
  ASSERT_TRUE(aging.Put("/v/old", {1}, t0));
  ASSERT_TRUE(aging.PutFrom(peerN(10), "/v/a", {1}, t0.Add(10min)));
  ASSERT_TRUE(aging.PutFrom(peerN(11), "/v/b", {1}, t0.Add(20min)));
  norvex::Time late = t0.Add(1h + 1min);
  ASSERT_TRUE(aging.PutFrom(other, "/v/c", {1}, late));
  EXPECT_EQ(aging.Size(), 3u);
  EXPECT_FALSE(aging.Get("/v/old", late));
  for (const char* kept : {"/v/a", "/v/b", "/v/c"}) EXPECT_TRUE(aging.Get(kept, late)) << kept;
}

TEST_F(RecordStoreBoundsTest, OversizedKeysAndValuesAreRefused) {
  RecordStore store(validators);
  const std::string longKey = "/v/" + std::string(kMaxRecordKeySize, 'k');
  Bytes big(kMaxRecordValueSize + 1, 1);
  Bytes largest(kMaxRecordValueSize, 1);

  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    auto putAs = [&](std::string_view key, Bytes value) {
      return remote ? store.PutFrom(other, key, std::move(value), t0)
                    : store.Put(key, std::move(value), t0);
    };
    auto tooBig = putAs("/v/big", big);
    ASSERT_FALSE(tooBig);
    EXPECT_TRUE(norvex::IsError(tooBig.error(), ErrValueTooLarge));
    EXPECT_EQ(tooBig.error().Text(), "kad: record value too large: 65537 bytes, at most 65536");
    auto tooLong = putAs(longKey, {1});
    ASSERT_FALSE(tooLong);
    EXPECT_TRUE(norvex::IsError(tooLong.error(), ErrKeyTooLarge));
    EXPECT_EQ(tooLong.error().Text(), "kad: record key too large: 1027 bytes, at most 1024");
    EXPECT_FALSE(store.Get("/v/big", t0));

    EXPECT_TRUE(putAs("/v/largest", largest));
    EXPECT_TRUE(putAs(longKey.substr(0, kMaxRecordKeySize), {1}));
  }
  // A held record is not replaced by an oversized one.
  EXPECT_FALSE(store.Put("/v/largest", Bytes(kMaxRecordValueSize + 1, 2), t0));
  EXPECT_EQ(store.Get("/v/largest", t0)->value, largest);
}

TEST_F(RecordStoreBoundsTest, LocalRecordsSurviveAFlood) {
  RecordStore store(validators, 1h, /*maxRecords=*/8, /*maxPerPeer=*/2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Put(keyN("ours", i), {1}, t0));
  // A remote put of a newer value of our own record leaves it ours.
  ASSERT_TRUE(store.PutFrom(flooder, keyN("ours", 0), {2}, t0));
  EXPECT_EQ(store.CountFrom(flooder), 0u);

  // Many peers, each at its quota, churn through the rest of the store.
  for (uint32_t p = 0; p < 50; ++p) {
    for (int i = 0; i < 3; ++i) {
      (void)store.PutFrom(peerN(100 + p), keyN("p" + std::to_string(p) + "-", i), {1},
                          t0.Add(std::chrono::seconds(p)));
    }
    EXPECT_LE(store.Size(), 8u);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store.Get(keyN("ours", i), t0.Add(1min))) << i;
  EXPECT_EQ(store.Get(keyN("ours", 0), t0)->value, (Bytes{2}));

  // A store full of our own records refuses new remote keys, and new local ones too.
  RecordStore small(validators, 1h, /*maxRecords=*/2);
  ASSERT_TRUE(small.Put("/v/a", {1}, t0));
  ASSERT_TRUE(small.Put("/v/b", {1}, t0));
  EXPECT_TRUE(norvex::IsError(small.PutFrom(other, "/v/c", {1}, t0).error(), ErrStoreFull));
  EXPECT_TRUE(norvex::IsError(small.Put("/v/c", {1}, t0).error(), ErrStoreFull));
  EXPECT_TRUE(small.Get("/v/a", t0) && small.Get("/v/b", t0));
}

}  // namespace
}  // namespace p2p::kad
