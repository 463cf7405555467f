/*
 * Checks the roster hash, the canonical text forms, the refresh short code and the two proofs
 * against values rebuilt here with libsodium and hand-written text, so a change in one hashed or
 * signed byte shows as a mismatch. The fixture tests write member rows to a store and hash them
 * back through computeMemberHash; one of them also carries the hash through a generated and parsed
 * channel invite to show that store and invite agree. The other tests need no store: they feed
 * hand-built invites, tables of texts and variations of one valid set of proof inputs to the
 * functions.
 */
#include "norvex/channels/roster_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/text.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/members.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::channels {
namespace {

using namespace std::chrono_literals;
using invites::testing::MemberOf;

// Hashes exactly text.size() bytes, with no terminating zero, and gives 64 hex digits for the
// 32-byte digest, the form computeMemberHash returns.
std::string sha256Hex(std::string_view text) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, AsBytes(text).data(), text.size());
  return HexEncode(ByteView(digest, sizeof digest));
}

// The multi-part calls take the key length as an argument, while libsodium's one-shot function
// reads a fixed 32 bytes. The 32-byte code comes out as 43 characters of base64url.
std::string hmacBase64(ByteView key, std::string_view text) {
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, AsBytes(text).data(), text.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return Base64URLEncode(ByteView(mac, sizeof mac));
}

std::string b64(const Bytes& b) { return Base64URLEncode(b); }

// Keys left at their empty default give empty fields in the hashed line, as in "owner||".
Member rosterRow(std::string fingerprint, std::string role, Bytes identityKey = {},
                 Bytes deviceKey = {}) {
  Member m;
  m.Fingerprint = std::move(fingerprint);
  m.Role = std::move(role);
  m.IdentityPublicKey = std::move(identityKey);
  m.DevicePublicKey = std::move(deviceKey);
  return m;
}

using RosterHashTest = testing::RosterTest;

TEST_F(RosterHashTest, StoredRoster) {
  // An empty roster is an error, not the hash of empty text. The id goes in with spaces and comes
  // back trimmed in the message.
  EXPECT_EQ(errorText(computeMemberHash(service(), kCtx, " c1 ")),
            "channel c1 has no members for roster hash");

  upsert("c1", rosterRow(ann_.Fingerprint, "owner", ann_.IdentityPublicKey, ann_.Device.PublicKey));
  // The expected line is spelled out by hand: keys as base64url, fields split by "|", and a
  // newline at the end that is hashed even when there is only one row.
  const std::string ownerLine = ann_.Fingerprint + "|owner|" + b64(ann_.IdentityPublicKey) + "|" +
                                b64(ann_.Device.PublicKey) + "\n";
  // The row was stored under "c1", so this succeeds only because the id is trimmed before the
  // lookup.
  auto one = computeMemberHash(service(), kCtx, " c1 ");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(*one, sha256Hex(ownerLine));

  // A member without a device key ends its line in "|"; a stored upper-case fingerprint is
  // written lower-cased but placed by its stored text ("0".."9" < "A".."F" < "a".."f"), and a
  // role is trimmed.
  const std::string upper = ToUpper(bob_.Fingerprint);
  upsert("c1", rosterRow(upper, " member ", bob_.IdentityPublicKey));
  // Each pair holds the stored fingerprint as the sort key and the line that should be hashed for
  // it. The two differ for the upper-case row: stored "F0.." sorts before "a1..", although its
  // written form "f0.." would sort after it.
  std::vector<std::pair<std::string, std::string>> rows = {
      {ann_.Fingerprint, ownerLine},
      {upper, bob_.Fingerprint + "|member|" + b64(bob_.IdentityPublicKey) + "|\n"},
  };
  // Which row comes first depends on the two fingerprints, so the expected order is computed.
  // Pairs compare by their first element, here the stored text.
  std::sort(rows.begin(), rows.end());
  auto two = computeMemberHash(service(), kCtx, "c1");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(*two, sha256Hex(rows[0].second + rows[1].second));
}

// The store receives ann, bob and cat while the invite lists cat before bob, so equal hashes also
// show that the order of arrival does not matter: each side sorts by fingerprint.
TEST_F(RosterHashTest, OwnerRosterHashesAlikeInStoreAndInvite) {
  upsert("c1", rosterRow(ann_.Fingerprint, "owner", ann_.IdentityPublicKey, ann_.Device.PublicKey));
  upsert("c1",
         rosterRow(bob_.Fingerprint, "member", bob_.IdentityPublicKey, bob_.Device.PublicKey));
  upsert("c1",
         rosterRow(cat_.Fingerprint, "member", cat_.IdentityPublicKey, cat_.Device.PublicKey));
  auto stored = computeMemberHash(service(), kCtx, "c1");
  ASSERT_TRUE(stored) << stored.error().Text();

  // The owner's invite lists every member but itself; Parse refuses it unless the signed roster
  // hashes to the hash it carries.
  auto bundle = invites::GenerateChannel(dir_.string(), 0s, ann_, "c1", "dev", "", false,
                                         "0123456789abcdef", 1, 2, *stored, std::string(43, 'A'),
                                         {MemberOf(cat_), MemberOf(bob_)}, "", "add_member",
                                         cat_.Fingerprint, 1, 1, {});
  ASSERT_TRUE(bundle) << bundle.error().Text();
  auto verified = invites::Parse(bundle->InviteString);
  ASSERT_TRUE(verified) << verified.error().Text();
  // The invite leaves its signer out of the member list, so the hashes can match only if
  // inviteMemberHash puts the signer back as owner with both its keys.
  EXPECT_EQ(inviteMemberHash(*verified), *stored);

  // The refresh short code of an invite hash is the invite's own short code.
  EXPECT_EQ(deriveRefreshShortCode(verified->Hash), verified->ShortCode);
  EXPECT_TRUE(isCanonicalRefreshShortCode(verified->ShortCode));
  EXPECT_TRUE(isCanonicalRefreshInviteHash(verified->Hash));
}

// The row is written and hashed through one Service built on the open transaction. It is never
// committed, so the hash can be found only if computeMemberHash reads through that same
// transaction.
TEST_F(RosterHashTest, ReadsInsideTheServiceTransaction) {
  auto tx = store_->Begin(kCtx);
  ASSERT_TRUE(tx) << tx.error().Text();
  const Service s = service(*tx);
  ASSERT_TRUE(upsertMember(s, kCtx, "c1", rosterRow(ann_.Fingerprint, "owner")));
  auto hash = computeMemberHash(s, kCtx, "c1");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_EQ(*hash, sha256Hex(ann_.Fingerprint + "|owner||\n"));
}

TEST(RosterHashFormTest, InviteRosterRows) {
  // The invite is filled in by hand rather than signed and parsed, so the test can use untidy
  // fields such as padded fingerprints and short key texts.
  invites::Verified v;
  v.Fingerprint = "BB";
  v.IdentityPublicKey = Bytes(32, 1);
  v.DevicePublicKey = Bytes(32, 2);
  // An entry with the signer's fingerprint sorts after the signer; an empty role stays empty;
  // key texts are trimmed, not re-encoded.
  v.Signed.Payload.ChannelMembers = {
      {" bb ", "x", " member ", " key1 ", ""},
      {"AA", "y", "", "key2", " key3"},
  };
  // "aa" sorts ahead of the signer's "bb", so the owner's line is not necessarily first; only
  // among equal fingerprints does the signer lead. The second field of each listed entry, "x" and
  // "y", appears nowhere in the hashed text.
  const std::string want = sha256Hex("aa||key2|key3\nbb|owner|" + b64(Bytes(32, 1)) + "|" +
                                     b64(Bytes(32, 2)) + "\nbb|member|key1|\n");
  EXPECT_EQ(inviteMemberHash(v), want);
}

TEST(RosterHashFormTest, CanonicalForms) {
  const std::string hex(64, 'a');
  // 43 characters carry 258 bits, two more than 32 bytes need, and those two spare bits must be
  // zero. The last character's value must therefore be a multiple of 4: "A" (0) and "w" (48) pass,
  // while "B" (1) would be a second spelling of the same bytes.
  const std::string b64zero(43, 'A');
  // A function pointer in each row lets one table drive all the predicates. Several refused texts
  // keep the right length so that another rule has to catch them: a space and 63 digits still make
  // 64 characters, and the "groups of three and five" and "six parts" codes have the valid 23.
  struct Case {
    const char* name;
    bool (*test)(std::string_view);
    std::string text;
    bool want;
  } cases[] = {
      {"roster hash", isCanonicalReceiptHash, hex, true},
      {"roster hash digits", isCanonicalReceiptHash, std::string(64, '7'), true},
      {"roster hash upper case", isCanonicalReceiptHash, std::string(64, 'A'), false},
      {"roster hash short", isCanonicalReceiptHash, std::string(63, 'a'), false},
      {"roster hash not hex", isCanonicalReceiptHash, std::string(63, 'a') + "g", false},
      {"roster hash untrimmed", isCanonicalReceiptHash, " " + std::string(63, 'a'), false},
      {"invite hash", isCanonicalRefreshInviteHash, b64zero, true},
      {"proof", isCanonicalRefreshProof, std::string(42, '_') + "w", true},
      {"spare bits set", isCanonicalRefreshProof, std::string(42, 'A') + "B", false},
      {"padded", isCanonicalRefreshInviteHash, b64zero + "=", false},
      {"standard alphabet", isCanonicalRefreshProof, std::string(42, '+') + "A", false},
      {"31 bytes", isCanonicalRefreshProof, Base64URLEncode(Bytes(31, 0)), false},
      {"33 bytes", isCanonicalRefreshProof, Base64URLEncode(Bytes(33, 0)), false},
      {"untrimmed", isCanonicalRefreshInviteHash, " " + b64zero, false},
      {"short code", isCanonicalRefreshShortCode, "nor-abcd-2345-67zz-aaaa", true},
      {"short code upper prefix", isCanonicalRefreshShortCode, "NOR-abcd-2345-67zz-aaaa", false},
      {"short code upper letter", isCanonicalRefreshShortCode, "nor-abcD-2345-67zz-aaaa", false},
      {"short code digit 0", isCanonicalRefreshShortCode, "nor-abc0-2345-67zz-aaaa", false},
      {"short code digit 1", isCanonicalRefreshShortCode, "nor-abcd-2341-67zz-aaaa", false},
      {"short code digit 8", isCanonicalRefreshShortCode, "nor-abcd-2345-68zz-aaaa", false},
      {"short code digit 9", isCanonicalRefreshShortCode, "nor-abcd-2345-67zz-aa9a", false},
      {"groups of three and five", isCanonicalRefreshShortCode, "nor-abc-d2345-67zz-aaaa", false},
      {"24 characters", isCanonicalRefreshShortCode, "nor-abcd-2345-67zz-aaaaa", false},
      {"six parts", isCanonicalRefreshShortCode, "nor-abcd-2345-67zz-aa-a", false},
  };
  for (const auto& c : cases) {
    // The case name is attached to a failure, and EXPECT lets the remaining cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.test(c.text), c.want);
  }
}

TEST(RosterHashFormTest, RefreshShortCode) {
  // Ten bytes are 80 bits, exactly sixteen characters of 5 bits: all ones give "7" (31) and all
  // zeros give "a" (0). Nine bytes fill only fourteen whole characters, so they give the empty
  // text that stands for failure.
  struct Case {
    const char* name;
    std::string hash;
    std::string want;
  } cases[] = {
      {"32 zero bytes", std::string(43, 'A'), "nor-aaaa-aaaa-aaaa-aaaa"},
      {"10 bytes are enough", Base64URLEncode(Bytes(10, 0xff)), "nor-7777-7777-7777-7777"},
      {"31 bytes", Base64URLEncode(Bytes(31, 0)), "nor-aaaa-aaaa-aaaa-aaaa"},
      {"9 bytes", Base64URLEncode(Bytes(9, 0)), ""},
      {"padding", std::string(43, 'A') + "=", ""},
      {"not base64url", std::string(42, 'A') + "+", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deriveRefreshShortCode(c.hash), c.want);
  }
}

// Proof inputs in the builders' order; fields left as they are in a valid call.
struct ProofInput {
  // "Q" has the value 16, a multiple of 4, so this seed is canonical although it is not all "A".
  std::string seed = std::string(42, 'A') + "Q";
  std::string channel = "c1";
  int64_t key = 2;
  int64_t member = 3;
  std::string memberHash = std::string(64, 'a');
  std::string refreshHash = std::string(43, 'A');
  std::string kind = "add_member";
  std::string target = "ff00";
  // Both predecessors lie one below the current generations, 1 under 2 and 2 under 3, which the
  // transition proof accepts for "add_member".
  int64_t keyFrom = 1;
  int64_t memberFrom = 2;
};

// Takes no transition fields, so a case that spoils only those must still succeed here.
Result<std::string> refreshProof(const ProofInput& in) {
  return buildRefreshAppliedProof(in.seed, in.channel, in.key, in.member, in.memberHash,
                                  in.refreshHash);
}

// Takes no refresh hash, so a case that spoils only that must still succeed here.
Result<std::string> transitionProof(const ProofInput& in) {
  return buildTransitionCurrentProof(in.seed, in.channel, in.key, in.member, in.memberHash, in.kind,
                                     in.target, in.keyFrom, in.memberFrom);
}

TEST(RefreshProofTest, CanonicalRecordUnderTheSeed) {
  // The MAC is keyed with the 32 decoded bytes, not with the seed's text. The final "Q" is 010000
  // in binary; its upper four bits, 0100, are the low half of the last byte, which gives 0x04.
  Bytes key(32, 0);
  key[31] = 0x04;  // the seed text: 42 times "A", then "Q"
  const ProofInput in;
  const std::string hash(64, 'a');
  const std::string b64zero(43, 'A');

  // The inputs are trimmed, the fingerprint lower-cased, and every key written.
  ProofInput padded = in;
  padded.seed = " " + in.seed + "\n";
  padded.channel = " c1 ";
  padded.memberHash = " " + hash + " ";
  padded.refreshHash = b64zero + " ";
  padded.kind = " add_member ";
  padded.target = " FF00 ";
  auto refresh = refreshProof(padded);
  ASSERT_TRUE(refresh) << refresh.error().Text();
  // The signed text is compact JSON with its keys in record order, not sorted: the member version
  // comes before the member hash. Reordering the fields would change every proof.
  EXPECT_EQ(*refresh, hmacBase64(key,
                                 "{\"channel_id\":\"c1\",\"channel_key_version\":2,"
                                 "\"channel_member_version\":3,\"channel_member_hash\":\"" +
                                     hash + "\",\"channel_refresh_hash\":\"" + b64zero + "\"}"));
  EXPECT_TRUE(isCanonicalRefreshProof(*refresh));

  auto transition = transitionProof(padded);
  ASSERT_TRUE(transition) << transition.error().Text();
  // Both records begin with the same four fields and differ only in what follows them.
  const std::string head =
      "{\"channel_id\":\"c1\",\"channel_key_version\":2,"
      "\"channel_member_version\":3,\"channel_member_hash\":\"" +
      hash + "\",";
  EXPECT_EQ(*transition, hmacBase64(key, head + "\"channel_transition_kind\":\"add_member\","
                                                "\"channel_transition_fingerprint\":\"ff00\","
                                                "\"channel_transition_key_from_version\":1,"
                                                "\"channel_transition_member_from_version\":2}"));

  // No transition at all signs empty text and zeros.
  ProofInput none = in;
  // Kind, fingerprint and both predecessors are cleared together, which is how a channel without a
  // transition is described.
  none.kind = "";
  none.target = "";
  none.keyFrom = 0;
  none.memberFrom = 0;
  auto bare = transitionProof(none);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(*bare, hmacBase64(key, head + "\"channel_transition_kind\":\"\","
                                          "\"channel_transition_fingerprint\":\"\","
                                          "\"channel_transition_key_from_version\":0,"
                                          "\"channel_transition_member_from_version\":0}"));
}

TEST(RefreshProofTest, RefusedInputs) {
  // Each case starts from a fresh valid input, so only what its lambda changes can cause the
  // refusal.
  auto with = [](auto change) {
    ProofInput in;
    change(in);
    return in;
  };
  // An empty expected error means that this builder must succeed. The case with three faults pins
  // the order of the checks: the key generation is reported before the member generation and the
  // roster hash.
  struct Case {
    const char* name;
    ProofInput in;
    std::string refreshErr;
    std::string transitionErr;
  } cases[] = {
      {"seed not canonical", with([](ProofInput& p) { p.seed = std::string(42, 'A') + "B"; }),
       "channel refresh proof key must be canonical base64url sha256",
       "channel transition proof key must be canonical base64url sha256"},
      {"no channel", with([](ProofInput& p) { p.channel = " "; }),
       "channel refresh proof channel id is required",
       "channel transition proof channel id is required"},
      {"key generation 0 before later faults", with([](ProofInput& p) {
         p.key = 0;
         p.member = 0;
         p.memberHash = "x";
       }),
       "channel refresh proof key generation is required",
       "channel transition proof key generation is required"},
      {"member generation 0", with([](ProofInput& p) { p.member = 0; }),
       "channel refresh proof member generation is required",
       "channel transition proof member generation is required"},
      {"roster hash in upper case",
       with([](ProofInput& p) { p.memberHash = std::string(64, 'A'); }),
       "channel refresh proof member hash must be canonical sha256 hex",
       "channel transition proof member hash must be canonical sha256 hex"},
      {"invite hash padded", with([](ProofInput& p) { p.refreshHash += "="; }),
       "channel refresh proof invite hash must be canonical base64url sha256", ""},
      {"transition off the generations", with([](ProofInput& p) { p.memberFrom = 3; }), "",
       "channel transition proof transition metadata is invalid: add_member transition member "
       "predecessor 3 is invalid for member generation 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // errorText gives "<no error>" for a success, so both outcomes are compared as text.
    EXPECT_EQ(errorText(refreshProof(c.in)), c.refreshErr.empty() ? "<no error>" : c.refreshErr);
    EXPECT_EQ(errorText(transitionProof(c.in)),
              c.transitionErr.empty() ? "<no error>" : c.transitionErr);
  }
}

}  // namespace
}  // namespace norvex::channels
