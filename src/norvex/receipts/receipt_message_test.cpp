/*
 * Follows the receipt payload from its JSON text through validation to sealed envelopes. The
 * validation table edits a fresh copy of one valid channel refresh receipt for each case, so the
 * refusal text shows which check fired. The short-code test pins the derivation and the format
 * predicates with fixed bytes. The builder test takes the whole path: one profile seals, the other
 * opens, and the plaintext shows what trimming and default times did to the arguments.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

// Exactly 64 lower-case hex digits, the form the member hash check accepts; dropping one character
// is enough to make it fail.
const std::string kHash(64, 'a');

// 32 bytes encode to 43 base64url characters without padding, which is the form the digest check
// wants. Different fill bytes keep the values in a test distinguishable.
std::string digest(uint8_t fill) { return Base64URLEncode(Bytes(32, fill)); }

// Passes validation as it stands, so a test can break one rule at a time. Some fields depend on
// each other: the target id repeats the channel id, and the refresh code is derived from the
// refresh hash, so editing one alone gives a conflict or mismatch. The kind "rekey" needs no
// transition fingerprint, which is why none is set.
DeliveryReceiptMessage refreshReceipt() {
  DeliveryReceiptMessage m;
  m.Version = 1;
  m.Kind = "channel_refresh_applied";
  m.TargetType = "channel_refresh";
  m.TargetMessageID = "chan";
  m.ChannelID = "chan";
  m.ChannelKeyVersion = 2;
  m.ChannelMemberVersion = 3;
  m.ChannelMemberHash = kHash;
  m.ChannelTransitionKind = "rekey";
  m.ChannelRefreshHash = digest(1);
  m.ChannelRefreshCode = deriveReceiptShortCode(m.ChannelRefreshHash);
  m.ChannelRefreshProof = digest(2);
  m.CompletedAtUnix = 5;
  return m;
}

// Folds success and refusal into one string, so that accepted and refused cases can share the same
// table column.
std::string validationText(const DeliveryReceiptMessage& m) {
  auto r = validateReceiptMessage(m);
  return r ? std::string("<ok>") : r.error().Text();
}

TEST(ReceiptMessageTest, FileDownloadedWritesItsKeysInOrder) {
  DeliveryReceiptMessage m;
  m.Version = 1;
  m.Kind = "file_downloaded";
  m.TargetType = "file_offer";
  m.TargetMessageID = "offer";
  m.CompletedAtUnix = 42;
  // The text is compared whole, so it pins the key order as well as the values. The zero
  // imported_at_unix must appear, while the other unset fields must not.
  EXPECT_EQ(*CanonicalJSON(ToJSON(m)),
            R"({"version":1,"kind":"file_downloaded","target_type":"file_offer",)"
            R"("target_message_id":"offer","imported_at_unix":0,"completed_at_unix":42})");
  // The round trip compares encoded text rather than fields: a field lost in decoding would be
  // missing from the second encoding.
  DeliveryReceiptMessage back;
  ASSERT_TRUE(DecodeJSON(*CanonicalJSON(ToJSON(refreshReceipt())), back));
  EXPECT_EQ(*CanonicalJSON(ToJSON(back)), *CanonicalJSON(ToJSON(refreshReceipt())));
}

TEST(ReceiptMessageTest, ValidationRefusesInOrderAndNeverChangesTheRecord) {
  using Edit = std::function<void(DeliveryReceiptMessage&)>;
  // The wanted text also proves the order of the checks. The 31- and 33-byte hashes begin with the
  // same ten bytes as digest(1), so the code still matches them and only their length is wrong.
  // "code of another hash" is the reverse: both values are well formed, but they do not belong
  // together.
  const struct {
    const char* name;
    Edit edit;
    std::string want;
  } cases[] = {
      {"valid", [](auto&) {}, "<ok>"},
      {"padded but valid",
       [](auto& m) {
         // Surrounding blanks are tolerated in the checks, yet they must still be in the record
         // afterwards, which the comparison at the end of the loop confirms.
         m.TargetType = " channel_refresh ";
         m.ChannelMemberHash = " " + kHash + " ";
       },
       "<ok>"},
      {"version", [](auto& m) { m.Version = 2; }, "unsupported delivery receipt payload version 2"},
      {"kind case", [](auto& m) { m.Kind = "Mailbox_imported"; },
       "unsupported delivery receipt kind \"Mailbox_imported\""},
      {"target type", [](auto& m) { m.TargetType = " bogus "; },
       "unsupported delivery receipt target type \"bogus\""},
      {"target", [](auto& m) { m.TargetMessageID = " "; },
       "delivery receipt target message id is required"},
      {"channel conflict", [](auto& m) { m.ChannelID = "other"; },
       "delivery receipt channel_id \"other\" conflicts with target message id \"chan\""},
      {"empty channel id passes", [](auto& m) { m.ChannelID = ""; }, "<ok>"},
      {"key version", [](auto& m) { m.ChannelKeyVersion = 0; },
       "delivery receipt channel_key_version is required"},
      {"member version", [](auto& m) { m.ChannelMemberVersion = 0; },
       "delivery receipt channel_member_version is required"},
      {"member hash", [](auto& m) { m.ChannelMemberHash = ""; },
       "delivery receipt channel_member_hash is required"},
      {"upper-case hash", [](auto& m) { m.ChannelMemberHash = std::string(64, 'A'); },
       "delivery receipt channel_member_hash must be canonical sha256 hex"},
      {"non-hex hash", [](auto& m) { m.ChannelMemberHash = std::string(64, 'g'); },
       "delivery receipt channel_member_hash must be canonical sha256 hex"},
      {"transition kind", [](auto& m) { m.ChannelTransitionKind = ""; },
       "delivery receipt channel_transition_kind is required"},
      {"bad transition kind", [](auto& m) { m.ChannelTransitionKind = "merge"; },
       "delivery receipt channel_transition_kind \"merge\" is invalid"},
      {"upper-case fingerprint", [](auto& m) { m.ChannelTransitionFingerprint = "Ab"; },
       "delivery receipt channel_transition_fingerprint must be canonical fingerprint text"},
      {"member transition", [](auto& m) { m.ChannelTransitionKind = "add_member"; },
       "delivery receipt channel_transition_fingerprint is required for add_member"},
      {"bootstrap without fingerprint", [](auto& m) { m.ChannelTransitionKind = "bootstrap"; },
       "<ok>"},
      {"code", [](auto& m) { m.ChannelRefreshCode = ""; },
       "delivery receipt channel_refresh_code is required"},
      {"bad code", [](auto& m) { m.ChannelRefreshCode = "nor-AAAA-aaaa-aaaa-aaaa"; },
       "delivery receipt channel_refresh_code must be canonical short-code text"},
      {"padded hash", [](auto& m) { m.ChannelRefreshHash += "="; },
       "delivery receipt channel_refresh_hash must be canonical base64url sha256"},
      {"short hash", [](auto& m) { m.ChannelRefreshHash = Base64URLEncode(Bytes(31, 1)); },
       "delivery receipt channel_refresh_hash must be canonical base64url sha256"},
      {"long hash", [](auto& m) { m.ChannelRefreshHash = Base64URLEncode(Bytes(33, 1)); },
       "delivery receipt channel_refresh_hash must be canonical base64url sha256"},
      {"code of another hash",
       [](auto& m) { m.ChannelRefreshCode = deriveReceiptShortCode(digest(9)); },
       "delivery receipt channel_refresh_code does not match channel_refresh_hash"},
      {"proof", [](auto& m) { m.ChannelRefreshProof = ""; },
       "delivery receipt channel_refresh_proof is required"},
      {"completed", [](auto& m) { m.CompletedAtUnix = 0; },
       "delivery receipt completed_at_unix is required"},
      {"transition proof",
       [](auto& m) {
         // The refresh fields stay set from the base receipt, but this kind asks for a transition
         // proof, which the base lacks.
         m.Kind = "channel_transition_current";
         m.TargetType = "channel_transition";
       },
       "delivery receipt channel_transition_proof is required"},
      {"imported",
       [](auto& m) {
         // Starts from an empty record, because this kind needs none of the channel fields. Only
         // the imported time is then missing.
         m = DeliveryReceiptMessage();
         m.Version = 1;
         m.Kind = "mailbox_imported";
         m.TargetType = "direct_message";
         m.TargetMessageID = "x";
       },
       "delivery receipt imported_at_unix is required"},
      {"file offer padded",
       [](auto& m) {
         m = DeliveryReceiptMessage();
         m.Version = 1;
         m.Kind = "file_downloaded";
         m.TargetType = " file_offer ";
         m.TargetMessageID = "x";
         m.CompletedAtUnix = 1;
       },
       "<ok>"},
  };
  // The snapshot is taken after the edit, so it holds the case's own blanks and bad values;
  // validation must leave even those as they were.
  for (const auto& c : cases) {
    DeliveryReceiptMessage m = refreshReceipt();
    c.edit(m);
    const std::string before = *CanonicalJSON(ToJSON(m));
    EXPECT_EQ(validationText(m), c.want) << c.name;
    EXPECT_EQ(*CanonicalJSON(ToJSON(m)), before) << c.name;
  }
}

TEST(ReceiptMessageTest, ShortCodesAgreeWithTheChannelDerivation) {
  // Pinned: the first ten bytes of the hash in base32, lower-cased, in four groups.
  const std::string hash = Base64URLEncode(Bytes(32, 0));
  // Ten bytes are 80 bits, or 16 base32 characters of five bits each. Zero bits give "a", the
  // first character of the alphabet, and five set bits give 31, which is "7".
  EXPECT_EQ(deriveReceiptShortCode(hash), "nor-aaaa-aaaa-aaaa-aaaa");
  const std::string hash2 = digest(0xff);
  EXPECT_EQ(deriveReceiptShortCode(hash2), "nor-7777-7777-7777-7777");
  // Both derivations must agree, or a code made on the channel side would fail the match check
  // here.
  EXPECT_EQ(deriveReceiptShortCode(hash2), channels::deriveRefreshShortCode(hash2));
  EXPECT_EQ(deriveReceiptShortCode("!!"), "");
  // Nine bytes hold 72 bits, too few for 16 characters, so the result is empty rather than a
  // shorter code.
  EXPECT_EQ(deriveReceiptShortCode(Base64URLEncode(Bytes(9, 1))), "");
  EXPECT_TRUE(isCanonicalReceiptShortCode("nor-abcd-2345-67ab-cdef"));
  // Only the last character is wrong: the alphabet has the digits 2 to 7 and no 1.
  EXPECT_FALSE(isCanonicalReceiptShortCode("nor-abcd-2345-67ab-cde1"));
  EXPECT_TRUE(isCanonicalReceiptDigest(digest(3)));
  EXPECT_FALSE(isCanonicalReceiptDigest(digest(3) + "="));
  EXPECT_TRUE(isCanonicalReceiptHash(kHash));
  EXPECT_FALSE(isCanonicalReceiptHash(kHash.substr(1)));
}

TEST(ReceiptMessageTest, BuildersSealValidReceipts) {
  auto a = messages::testing::OpenProfile("build-a", 21);
  auto b = messages::testing::OpenProfile("build-b", 22);
  ASSERT_TRUE(a && b);
  auto contactB = messages::testing::AddContact(**a, **b);
  ASSERT_TRUE(contactB) << contactB.error().Text();
  ManualClock clock;
  // Building needs no store, and the manual clock makes the default times predictable.
  const Service s(nullptr, clock);
  const identity::LocalIdentity& local = (*a)->Identity;

  // Opens as the recipient, with the sender looked up from that side, so a returned text also
  // shows that the envelope was sealed for b by a. EXPECT is used because ASSERT returns without a
  // value and cannot stand in a lambda that returns a string.
  auto open = [&](const Result<protocol::DirectMessageEnvelope>& e) {
    EXPECT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->Type, "delivery_receipt");
    auto contactA = messages::testing::AddContact(**b, **a);
    auto plain = crypto::OpenFromContact((*b)->Identity, *contactA, *e);
    EXPECT_TRUE(plain) << plain.error().Text();
    return std::string(AsText(*plain));
  };
  // The builder itself trims the target type and id, unlike validation, which leaves the record
  // alone. The zero imported time becomes the clock's 1700000000, and the zero stored time is left
  // out.
  EXPECT_EQ(open(s.BuildMailboxImportedEnvelope(local, *contactB, " direct_message ", " m1 ", "",
                                                "", Time(), Time())),
            R"({"version":1,"kind":"mailbox_imported","target_type":"direct_message",)"
            R"("target_message_id":"m1","imported_at_unix":1700000000})");
  EXPECT_EQ(open(s.BuildFileDownloadedEnvelope(local, *contactB, "off", Time::FromUnix(9))),
            R"({"version":1,"kind":"file_downloaded","target_type":"file_offer",)"
            R"("target_message_id":"off","imported_at_unix":0,"completed_at_unix":9})");
  const std::string refreshHash = digest(4);
  // The channel id is trimmed and fills both the channel and target fields. The fingerprint " BB "
  // becomes "bb"; without that step validation would refuse its upper-case letters, and
  // "add_member" requires a fingerprint.
  auto refresh = s.BuildChannelRefreshAppliedEnvelope(
      local, *contactB, " chan ", 2, 3, kHash, "add_member", " BB ", 1, 2,
      deriveReceiptShortCode(refreshHash), refreshHash, digest(5), Time());
  DeliveryReceiptMessage m;
  ASSERT_TRUE(DecodeJSON(open(refresh), m));
  EXPECT_EQ(m.ChannelID, "chan");
  EXPECT_EQ(m.TargetMessageID, "chan");
  EXPECT_EQ(m.ChannelTransitionFingerprint, "bb");
  // An empty fingerprint is accepted here because the transition is a "rekey". The proof digest(6)
  // occurs nowhere else in the test, so finding it in m shows that it came from this receipt.
  auto transition = s.BuildChannelTransitionCurrentEnvelope(local, *contactB, "chan", 2, 3, kHash,
                                                            "rekey", "", 1, 2, digest(6), Time());
  ASSERT_TRUE(DecodeJSON(open(transition), m));
  EXPECT_EQ(m.Kind, "channel_transition_current");
  EXPECT_EQ(m.ChannelTransitionProof, digest(6));

  // A blank id is trimmed to nothing, so the builder hands back the validation error and no
  // envelope.
  auto refused = s.BuildFileDownloadedEnvelope(local, *contactB, " ", Time());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "delivery receipt target message id is required");
}

}  // namespace
}  // namespace norvex::receipts
