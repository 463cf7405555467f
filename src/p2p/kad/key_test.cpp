/*
 * Checks the hashing, XOR distance, shared prefix length and ordering of key-space points. Two
 * known SHA-256 digests pin the hash, while the other tests build ids by hand so that the expected
 * numbers can be worked out from a few bytes.
 */
#include "p2p/kad/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"

namespace p2p::kad {
namespace {

// Bytes not listed are zero, so ids made here differ only where a test says so.
KadID idWith(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  KadID id{};
  for (auto [i, b] : bytes) id[i] = b;
  return id;
}

TEST(KadKeyTest, IdIsSha256OfBytes) {
  std::string_view text = "abc";
  EXPECT_EQ(norvex::HexEncode(KadIDOf(norvex::AsBytes(text))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(norvex::HexEncode(KadIDOf(norvex::ByteView())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto peer = multiformats::PeerID::Parse("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  ASSERT_TRUE(peer);
  EXPECT_EQ(KadIDOf(*peer), KadIDOf(peer->ToBytes()));
}

TEST(KadKeyTest, DistanceAndCommonPrefix) {
  struct Case {
    const char* name;
    KadID a, b;
    size_t cpl;
  } cases[] = {
      {"equal", idWith({{0, 0x12}}), idWith({{0, 0x12}}), 256},
      {"first bit", idWith({{0, 0x80}}), idWith({}), 0},
      {"eighth bit", idWith({{0, 0x01}}), idWith({}), 7},
      {"second byte", idWith({{0, 0xaa}, {1, 0x10}}), idWith({{0, 0xaa}}), 11},
      {"last bit", idWith({{31, 0x01}}), idWith({}), 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommonPrefixLen(c.a, c.b), c.cpl) << c.name;
    // The distance has a zero bit wherever the ids agree, so the prefix it shares with the
    // all-zero id has the same length.
    EXPECT_EQ(CommonPrefixLen(Distance(c.a, c.b), KadID{}), c.cpl) << c.name;
    EXPECT_EQ(Distance(c.a, c.b), Distance(c.b, c.a)) << c.name;
  }
  // 0xf0 ^ 0xff is 0x0f, and byte 5 keeps its 0x0f against zero.
  EXPECT_EQ(Distance(idWith({{0, 0xf0}, {5, 0x0f}}), idWith({{0, 0xff}})),
            idWith({{0, 0x0f}, {5, 0x0f}}));
}

TEST(KadKeyTest, OrdersByDistanceToTarget) {
  KadID target = idWith({{0, 0x0f}});
  // Distances from target: 0x0f.., 0x00..01, 0x8f.., 0x00..
  std::vector<KadID> ids = {idWith({}), idWith({{0, 0x0f}, {31, 1}}), idWith({{0, 0x80}}), target};
  std::sort(ids.begin(), ids.end(),
            [&](const KadID& a, const KadID& b) { return Closer(target, a, b); });
  EXPECT_EQ(ids, (std::vector<KadID>{target, idWith({{0, 0x0f}, {31, 1}}), idWith({}),
                                     idWith({{0, 0x80}})}));
  // std::sort needs a strict order, so an id must not count as closer than itself.
  EXPECT_FALSE(Closer(target, target, target));
}

}  // namespace
}  // namespace p2p::kad
