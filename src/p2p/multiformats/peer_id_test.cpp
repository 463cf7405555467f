/*
 * Checks PeerID against hand-built bytes and published examples: when a key is inlined or hashed,
 * which text forms parse to the same id, what is refused, and how ids behave as map and set keys.
 * Expected strings are fixed values, so a failure here means ids would no longer match those of
 * other peers.
 */
#include "p2p/multiformats/peer_id.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"

namespace p2p::multiformats {
namespace {

using norvex::Bytes;

using norvex::hexBytes;

// The Ed25519 public key of the published key test vectors, as a PublicKey message.
const Bytes kEd25519Key =
    hexBytes("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");

TEST(PeerIDTest, Ed25519KeyIsInlined) {
  // Built by hand: Type = Ed25519 (08 01), Data = 32 bytes (12 20 ...).
  Bytes key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(i));
  // 0x00 is the identity code and 0x24 is 36, the four header bytes plus the 32 key bytes.
  Bytes multihash = {0x00, 0x24};
  multihash.insert(multihash.end(), key.begin(), key.end());

  auto id = PeerID::FromPublicKey(key);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ToBytes(), multihash);
  EXPECT_EQ(id->ToString(), norvex::Base58Encode(multihash));
  EXPECT_TRUE(id->ToString().starts_with("12D3KooW"));
  EXPECT_EQ(id->PublicKey(), key);

  auto vector = PeerID::FromPublicKey(kEd25519Key);
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->ToString(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
  EXPECT_EQ(vector->ToCID(), "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
}

TEST(PeerIDTest, KeySizeDecidesHashing) {
  // The 42 and 43 byte rows sit on either side of kMaxInlineKeySize. Their contents are just
  // repeated bytes, which works because FromPublicKey looks at the size and does not parse the
  // message. An empty id field means there is no published text to compare with.
  struct Case {
    std::string name;
    Bytes key;
    std::string id;
    bool inlined;
  } cases[] = {
      // The secp256k1 and ECDSA public keys of the published key test vectors.
      {"secp256k1, 37 bytes",
       hexBytes("08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99"),
       "16Uiu2HAmLhLvBoYaoZfaMUKuibM6ac163GwKY74c5kiSLg5KvLpY", true},
      {"ECDSA, 95 bytes",
       hexBytes(
           "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d5308"
           "99d83abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597"
           "fb4dcec034e9f77c409e62"),
       "QmVMT29id3TUASyfZZ6k9hmNyc2nYabCo4uMSpDw4zrgDk", false},
      {"42 bytes", Bytes(42, 0x07), "", true},
      {"43 bytes", Bytes(43, 0x07), "", false},
  };
  for (const auto& c : cases) {
    auto id = PeerID::FromPublicKey(c.key);
    ASSERT_TRUE(id) << c.name;
    if (!c.id.empty()) {
      EXPECT_EQ(id->ToString(), c.id) << c.name;
    }
    if (c.inlined) {
      // Compares an optional with a plain value, so it fails both when no key is present and when
      // the key differs.
      EXPECT_EQ(id->PublicKey(), c.key) << c.name;
    } else {
      EXPECT_FALSE(id->PublicKey()) << c.name;
      EXPECT_TRUE(id->ToString().starts_with("Qm")) << c.name;
    }
    // Goes through Parse for both kinds of id, so the bare "Qm" and "1" branches are each covered.
    auto back = PeerID::Parse(id->ToString());
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, *id) << c.name;
  }
  EXPECT_FALSE(PeerID::FromPublicKey({}));
}

TEST(PeerIDTest, PublishedForms) {
  // The same sha2-256 peer written both ways in the peer id examples.
  auto legacy = PeerID::Parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  auto cid = PeerID::Parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(legacy);
  ASSERT_TRUE(cid);
  EXPECT_EQ(*legacy, *cid);
  EXPECT_EQ(cid->ToString(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  EXPECT_EQ(legacy->ToCID(), "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  // A SHA-256 id cannot give its key back, so a caller has to get the key some other way.
  EXPECT_FALSE(legacy->PublicKey());

  // The published Ed25519 example carries its key, and the key gives the id back.
  auto ed = PeerID::Parse("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  auto key = ed->PublicKey();
  ASSERT_TRUE(key);
  // The size is asserted before the next line reads the first four bytes through iterators.
  ASSERT_EQ(key->size(), 36u);
  EXPECT_EQ(Bytes(key->begin(), key->begin() + 4), hexBytes("08011220"));
  EXPECT_EQ(PeerID::FromPublicKey(*key), *ed);
  EXPECT_EQ(PeerID::Parse(ed->ToCID()), *ed);
  // A CID in base58btc is accepted too.
  Bytes raw = {0x01, 0x72};
  // Prepends the CID version and content type to the multihash; the "z" added below is the
  // multibase prefix, which sends Parse down its CID branch instead of the bare one.
  raw.insert(raw.end(), ed->ToBytes().begin(), ed->ToBytes().end());
  EXPECT_EQ(PeerID::Parse("z" + norvex::Base58Encode(raw)), *ed);
}

TEST(PeerIDTest, Refusals) {
  // Encodes raw bytes as multibase text, so a row can hold a CID that ToCID would never produce.
  auto b32 = [](const Bytes& b) { return "b" + norvex::Base32Encode(b); };
  Bytes longIdentity = {0x00, 43};
  // Two header bytes plus 43 key bytes make 45, so the stated length is right and only the inline
  // limit can refuse this id.
  longIdentity.resize(45, 0x07);
  // Bare base58 has no prefix, so offset 45 is the last of the 46 characters. The lone "1" decodes
  // to a single zero byte, which is a hash code with no length after it. The 129-character row is
  // stopped by the size check before any decoding.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", "invalid peer id: empty text"},
      {"bad base58", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx50",
       "illegal base58 character '0' at input byte 45"},
      {"short sha2-256", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx", "but 31 bytes follow"},
      {"lone 1", "1", "truncated digest length"},
      {"inline key too long", norvex::Base58Encode(longIdentity),
       "inline key of 43 bytes, at most 42"},
      {"empty inline key", norvex::Base58Encode(hexBytes("0000")), "empty inline key"},
      {"unknown prefix", "xyz", "unsupported encoding prefix \"x\""},
      {"upper base32", "BAFZBEIE5745RPV2M6TJYUUGYWY4D5EWRQGQQHFNF445HE3OMZPJBX5XQXE",
       "unsupported encoding prefix \"B\""},
      {"dag-pb CID", b32(hexBytes("01701220")), "CID content type 0x70, want libp2p-key (0x72)"},
      {"CID version 2", b32(hexBytes("0272")), "CID version 2, want 1"},
      {"CID without hash", b32(hexBytes("0172")), "truncated hash code"},
      {"sha2-512 CID", b32(hexBytes("01721301aa")), "unsupported hash code 0x13"},
      {"too long", std::string(129, 'Q'), "invalid peer id: 129 characters, at most 128"},
  };
  for (const auto& c : cases) {
    auto got = PeerID::Parse(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << got.error().Text();
  }
  // 0x24 promises 36 digest bytes and none follow.
  EXPECT_FALSE(PeerID::FromBytes(hexBytes("0024")));
  EXPECT_FALSE(PeerID::FromBytes({}));
}

TEST(PeerIDTest, KeysMaps) {
  // Both keys are inlined behind the same 00 24 header, so the order of the ids is decided by the
  // first key byte, 1 against 2.
  auto a = PeerID::FromPublicKey(Bytes(36, 1)).value();
  auto b = PeerID::FromPublicKey(Bytes(36, 2)).value();
  std::map<PeerID, int> ordered{{b, 2}, {a, 1}};
  EXPECT_EQ(ordered.begin()->first, a);
  // The third element is a rebuilt from its bytes; it must hash and compare equal to a, leaving
  // two entries.
  std::unordered_set<PeerID> set{a, b, PeerID::FromBytes(a.ToBytes()).value()};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(a, b);
  EXPECT_EQ(norvex::Errorf("peer %s", a).Text(), "peer " + a.ToString());
}

}  // namespace
}  // namespace p2p::multiformats
