/*
 * Pins the sealing layer with fixed peers and a fixed message, so that whole records can be
 * compared byte for byte with stored vectors. Fixture builds the message and takes it through the
 * sender's steps; the tests then open, verify or check it as a receiver would. The failure tests
 * are tables: each case edits its own copy of a good message or picks other inputs, and names the
 * expected error, which shows the step that refused it.
 */
#include "norvex/channels/exchange/body_sealing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/exchange_test_util.h"

namespace norvex::exchange {
namespace {

using testing::flip;

using testing::CountingRandom;
using testing::MemberOf;
using testing::RecipientOf;
using testing::TestPeer;

// The decoded values are dereferenced unchecked, so both arguments must be valid hex.
TestPeer peerFromHex(const std::string& name, const std::string& seed, const std::string& device) {
  return crypto::testing::MakeTestPeer(name, *HexDecode(seed), *HexDecode(device));
}

// Three peers with fixed keys: the sender and two recipients.
struct Fixture {
  TestPeer sender =
      peerFromHex("sender", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                  "2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3");
  TestPeer a = peerFromHex("a", "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
                           "60602921a13df475632b336ad0c30a795b945344abfa3807c754c0224ecdd5ef");
  TestPeer b = peerFromHex("b", "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
                           "a0a589e1c46221796c3dafa6d4ebe802c0877f146a01663125035539575b6a6a");
  // Encoded from exactly 32 bytes, so it passes the canonical check on the proof key.
  std::string seed = Base64URLEncode(Bytes(32, 0x42));

  // The values satisfy the checks of buildTransportMembershipProof: positive generations, 64
  // lower-case hex digits, and an add_member transition for b from member generation 2 to 3 while
  // the key generation stays at 2. The vectors depend on them as well.
  ChannelTransportMessage message() const {
    ChannelTransportMessage m;
    m.Version = 1;
    m.Kind = "channel_message";
    m.MessageID = "0123456789abcdef0123456789abcdef";
    m.ChannelID = "chan-1";
    m.ChannelName = "general";
    m.ChannelKeyHint = "00112233aabbccdd";
    m.ChannelKeyVersion = 2;
    m.ChannelMemberVersion = 3;
    m.ChannelMemberHash = std::string(64, 'a');
    m.ChannelTransitionKind = "add_member";
    m.ChannelTransitionFingerprint = b.local.Fingerprint;
    m.ChannelTransitionKeyFromVersion = 2;
    m.ChannelTransitionMemberFromVersion = 2;
    m.OwnerFingerprint = sender.local.Fingerprint;
    m.SenderFingerprint = sender.local.Fingerprint;
    m.SenderLabel = "sender";
    m.CreatedAtUnix = 1767225600;
    return m;
  }

  // A message sealed for a and b, proved and signed as the sender does.
  ChannelTransportMessage sealed(const std::string& body = "hello, channel") const {
    ChannelTransportMessage m = message();
    // The list order b, a does not matter, since sealing sorts by fingerprint. The counting source
    // makes content key and nonces repeat from run to run, which the vectors need.
    auto s = encryptTransportBody(body, {RecipientOf(b), RecipientOf(a)}, sender.local, m,
                                  CountingRandom(0x10));
    // ASSERT macros return void and cannot stand in a function with a result, so the failure is
    // recorded by hand and the unsealed message returned.
    if (!s) {
      ADD_FAILURE() << errorText(s);
      return m;
    }
    m.BodyNonce = s->Nonce;
    m.BodyCiphertext = s->Ciphertext;
    m.BodyKeyBoxes = s->KeyBoxes;
    // The proof must be stored before signing because the signature covers it; the nonce,
    // ciphertext and boxes above must be in place for the same reason.
    auto proof = buildTransportMembershipProof(seed, m);
    EXPECT_TRUE(proof) << errorText(proof);
    m.ChannelMembershipProof = proof.value_or("");
    auto signature = signTransportPayload(sender.local, m);
    EXPECT_TRUE(signature) << errorText(signature);
    m.SenderSignature = signature.value_or("");
    return m;
  }
};

TEST(BodySealing, MatchesVectors) {
  Fixture f;
  auto file = crypto::testing::ReadJSONFile(std::string(NORVEX_TESTDATA_DIR) +
                                            "/body_sealing_vectors.json");
  ASSERT_TRUE(file.is_object()) << "testdata/body_sealing_vectors.json is missing";
  ChannelTransportMessage m = f.sealed();
  EXPECT_EQ(channelBodyAAD(m), file.value("body_aad", ""));
  // A leading blank and upper case go in here; the result has to equal the vector all the same,
  // which checks the normalisation of the recipient.
  EXPECT_EQ(channelBodyKeyAAD(" " + ToUpper(f.a.local.Fingerprint), m),
            file.value("key_aad_a", ""));
  // Derived from the sender's side. The readers below must reach their wrap keys from their own
  // private keys, otherwise their boxes would not open.
  auto wrap = deriveTransportWrapKey(f.sender.local.Device.PrivateKey, f.a.local.Device.PublicKey,
                                     f.a.local.Fingerprint, m);
  ASSERT_TRUE(wrap);
  EXPECT_EQ(HexEncode(*wrap), file.value("wrap_key_a", ""));
  EXPECT_EQ(m.BodyNonce, file.value("body_nonce", ""));
  EXPECT_EQ(m.BodyCiphertext, file.value("body_ciphertext", ""));
  // Ed25519 signatures are deterministic, so even the signed record can be compared as a whole.
  EXPECT_EQ(*CanonicalJSON(protocol::ToJSON(m)), file.value("message_json", ""));

  ChannelTransportMessage decoded;
  // From here on the message comes from the stored text, so reading the wire form is tested along
  // with opening it.
  ASSERT_TRUE(DecodeJSON(file.value("message_json", ""), decoded));
  EXPECT_EQ(decoded, m);
  for (const TestPeer* reader : {&f.a, &f.b}) {
    auto body = decryptTransportBody(reader->local, MemberOf(f.sender), decoded);
    EXPECT_EQ(body.value_or(errorText(body)), "hello, channel");
  }
  EXPECT_TRUE(verifyTransportPayloadSignature(MemberOf(f.sender), decoded));
  EXPECT_TRUE(validateTransportMembershipProof(f.seed, decoded));
}

// Covers which recipients get a box and which stop the sealing. The table uses the system random
// source, so it checks counts, order and case of the boxes and not their bytes.
TEST(BodySealing, Recipients) {
  Fixture f;
  ChannelTransportMessage m = f.message();
  transportRecipientKey upper{" " + ToUpper(f.a.local.Fingerprint) + " ",
                              f.a.local.Device.PublicKey};
  transportRecipientKey noKey{f.a.local.Fingerprint, {}};
  struct Case {
    std::string name;
    std::string body;
    std::vector<transportRecipientKey> recipients;
    size_t boxes;
    std::string error;
  };
  // Three entries with a twice give 2 boxes; a blank fingerprint next to b gives 1. The keyless a
  // fails although a with its key came first, because the key is checked before duplicates. The
  // 31-byte key is stopped by the length check in deriveChannelContextKey.
  const std::vector<Case> cases = {
      {"blank body travels unsealed", " \t\n", {RecipientOf(f.a)}, 0, ""},
      {"case and blanks fold into one box",
       "x",
       {upper, RecipientOf(f.a), RecipientOf(f.b)},
       2,
       ""},
      {"blank fingerprint ignored",
       "x",
       {{"  ", f.a.local.Device.PublicKey}, RecipientOf(f.b)},
       1,
       ""},
      {"missing key wins over duplicate",
       "x",
       {RecipientOf(f.a), noKey},
       0,
       "channel body recipient " + f.a.local.Fingerprint + " is missing the device public key"},
      {"short device key never reaches ecdh",
       "x",
       {{f.a.local.Fingerprint, Bytes(31, 9)}},
       0,
       "load channel public key: crypto/ecdh: invalid public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = encryptTransportBody(c.body, c.recipients, f.sender.local, m);
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(s), c.error);
      continue;
    }
    ASSERT_TRUE(s) << errorText(s);
    EXPECT_EQ(s->KeyBoxes.size(), c.boxes);
    EXPECT_EQ(s->Ciphertext.empty(), c.boxes == 0);
    EXPECT_TRUE(
        std::is_sorted(s->KeyBoxes.begin(), s->KeyBoxes.end(), [](const auto& x, const auto& y) {
          return x.RecipientFingerprint < y.RecipientFingerprint;
        }));
    for (const auto& box : s->KeyBoxes)
      EXPECT_EQ(box.RecipientFingerprint, ToLower(box.RecipientFingerprint));
  }
  // Fails on the first draw, which is the content key, as the expected error shows.
  auto failing = [](std::span<uint8_t>) -> Result<void> { return Fail(NewError("no entropy")); };
  EXPECT_EQ(errorText(encryptTransportBody("x", {RecipientOf(f.a)}, f.sender.local, m, failing)),
            "generate channel body content key: no entropy");
}

// A relay that changes a bound field breaks the box or the body.
TEST(BodySealing, TamperedFieldsFailToOpen) {
  Fixture f;
  using Edit = void (*)(ChannelTransportMessage&);
  struct Case {
    std::string name;
    Edit edit;
    std::string prefix;
  };
  // The prefix shows which layer refuses. Ids, owner, sender, time and version are bound to the
  // box, so the content key does not open. Generations, roster hash and kind are bound to the body
  // alone, so the box still opens and the body fails.
  const std::vector<Case> cases = {
      {"created_at", [](auto& m) { m.CreatedAtUnix++; }, "open channel body key: "},
      {"message_id", [](auto& m) { m.MessageID += "0"; }, "open channel body key: "},
      {"channel_id", [](auto& m) { m.ChannelID += "x"; }, "open channel body key: "},
      {"owner", [](auto& m) { m.OwnerFingerprint += "0"; }, "open channel body key: "},
      {"sender", [](auto& m) { m.SenderFingerprint += "0"; }, "open channel body key: "},
      {"version", [](auto& m) { m.Version = 2; }, "open channel body key: "},
      {"key generation", [](auto& m) { m.ChannelKeyVersion++; }, "open channel body: "},
      {"member generation", [](auto& m) { m.ChannelMemberVersion++; }, "open channel body: "},
      {"member hash", [](auto& m) { m.ChannelMemberHash[0] = 'b'; }, "open channel body: "},
      {"kind", [](auto& m) { m.Kind = "other"; }, "open channel body: "},
      {"box ciphertext",
       [](auto& m) {
         for (auto& b : m.BodyKeyBoxes) flip(b.Ciphertext, 3);
       },
       "open channel body key: "},
      {"box nonce length",
       [](auto& m) {
         // Valid base64url for 3 bytes: decoding succeeds and the length check in Open refuses it.
         for (auto& b : m.BodyKeyBoxes) b.Nonce = "AAAA";
       },
       "open channel body key: chacha20poly1305: bad nonce length passed to Open"},
      {"box nonce text",
       [](auto& m) {
         // Outside the base64url alphabet, so it fails one step earlier, at decoding.
         for (auto& b : m.BodyKeyBoxes) b.Nonce = "!!";
       },
       "decode channel body key nonce: "},
      {"body ciphertext", [](auto& m) { flip(m.BodyCiphertext, 5); }, "open channel body: "},
      {"body ciphertext text", [](auto& m) { m.BodyCiphertext += "="; },
       "decode channel body ciphertext: "},
      {"body nonce", [](auto& m) { flip(m.BodyNonce, 2); }, "open channel body: "},
  };
  const ChannelTransportMessage sealed = f.sealed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelTransportMessage m = sealed;
    c.edit(m);
    auto body = decryptTransportBody(f.a.local, MemberOf(f.sender), m);
    ASSERT_FALSE(body);
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test; what follows the prefix may vary.
    EXPECT_EQ(body.error().Text().rfind(c.prefix, 0), 0u) << body.error().Text();
  }

  // A sealed message needs the sender's device key; the same keyless member serves again below,
  // where an unsealed message does not.
  channels::Member noDevice = MemberOf(f.sender);
  noDevice.DevicePublicKey.clear();
  EXPECT_EQ(errorText(decryptTransportBody(f.a.local, noDevice, sealed)),
            "channel sender " + f.sender.local.Fingerprint + " is missing the device public key");
  // The sender was not in the recipient list and so has no box: it cannot open its own message.
  EXPECT_EQ(errorText(decryptTransportBody(f.sender.local, MemberOf(f.sender), sealed)),
            "channel transport missing body key for " + f.sender.local.Fingerprint);
  ChannelTransportMessage clear = f.message();
  clear.BodyPlaintext = "  ";
  EXPECT_EQ(decryptTransportBody(f.a.local, noDevice, clear).value_or("?"), "  ");
}

TEST(BodySealing, Signature) {
  Fixture f;
  const ChannelTransportMessage sealed = f.sealed();
  channels::Member sender = MemberOf(f.sender);
  channels::Member noIdentity = sender;
  noIdentity.IdentityPublicKey.clear();
  channels::Member shortIdentity = sender;
  // One byte short of an Ed25519 public key: it must fail as a bad signature, not be read past its
  // end.
  shortIdentity.IdentityPublicKey.resize(31);
  const std::string failed = "channel sender signature verification failed";
  struct Case {
    std::string name;
    std::function<void(ChannelTransportMessage&)> edit;
    channels::Member member;
    std::string error;
  };
  // Swapped boxes still verify because the signed form sorts them, while a dropped box does not.
  // The blank signature passes with no identity key, as it is tested first. AAAA decodes to 3
  // bytes and fails on size, while padding already fails in decoding.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, sender, ""},
      {"boxes in another order", [](auto& m) { std::swap(m.BodyKeyBoxes[0], m.BodyKeyBoxes[1]); },
       sender, ""},
      {"unsigned passes", [](auto& m) { m.SenderSignature = " "; }, noIdentity, ""},
      {"no identity key", [](auto&) {}, noIdentity,
       "channel sender " + f.sender.local.Fingerprint + " is missing the identity public key"},
      {"short identity key", [](auto&) {}, shortIdentity, failed},
      {"label changed", [](auto& m) { m.SenderLabel = "mallory"; }, sender, failed},
      {"proof changed", [](auto& m) { flip(m.ChannelMembershipProof, 0); }, sender, failed},
      {"box dropped", [](auto& m) { m.BodyKeyBoxes.pop_back(); }, sender, failed},
      {"short signature", [](auto& m) { m.SenderSignature = "AAAA"; }, sender, failed},
      {"padded signature", [](auto& m) { m.SenderSignature += "=="; }, sender,
       "decode channel sender signature: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelTransportMessage m = sealed;
    c.edit(m);
    auto r = verifyTransportPayloadSignature(c.member, m);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << errorText(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(BodySealing, MembershipProof) {
  Fixture f;
  const ChannelTransportMessage sealed = f.sealed();
  const std::string p = "channel transport membership proof ";
  struct Case {
    std::string name;
    std::function<void(ChannelTransportMessage&, std::string&)> edit;
    std::string error;  // of building and of checking
  };
  // The second case changes fields outside the proof and must give the old proof unchanged. The
  // seeds of 31 and 33 bytes enclose the accepted length. The member hash in capitals is hex of
  // the right length but not canonical.
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"name, hint, label and body are not covered",
       [](auto& m, auto&) {
         m.ChannelName = "x";
         m.ChannelKeyHint = "y";
         m.SenderLabel = "z";
         m.BodyCiphertext = "w";
       },
       ""},
      {"seed of 31 bytes", [](auto&, auto& s) { s = Base64URLEncode(Bytes(31, 1)); },
       p + "key must be canonical base64url sha256"},
      {"seed of 33 bytes", [](auto&, auto& s) { s = Base64URLEncode(Bytes(33, 1)); },
       p + "key must be canonical base64url sha256"},
      {"channel id", [](auto& m, auto&) { m.ChannelID = " "; }, p + "channel id is required"},
      {"key generation", [](auto& m, auto&) { m.ChannelKeyVersion = 0; },
       p + "key generation is required"},
      {"member generation", [](auto& m, auto&) { m.ChannelMemberVersion = 0; },
       p + "member generation is required"},
      {"member hash", [](auto& m, auto&) { m.ChannelMemberHash = std::string(64, 'A'); },
       p + "member hash must be canonical sha256 hex"},
      {"transition", [](auto& m, auto&) { m.ChannelTransitionKind = "bogus"; },
       p + "transition metadata is invalid: "},
      {"owner", [](auto& m, auto&) { m.OwnerFingerprint = ""; },
       p + "owner fingerprint is required"},
      {"sender", [](auto& m, auto&) { m.SenderFingerprint = "\t"; },
       p + "sender fingerprint is required"},
      {"message id", [](auto& m, auto&) { m.MessageID = ""; }, p + "message id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelTransportMessage m = sealed;
    std::string seed = f.seed;
    c.edit(m, seed);
    auto built = buildTransportMembershipProof(seed, m);
    auto checked = validateTransportMembershipProof(seed, m);
    if (c.error.empty()) {
      EXPECT_EQ(built.value_or(errorText(built)), sealed.ChannelMembershipProof);
      EXPECT_TRUE(checked) << errorText(checked);
      continue;
    }
    ASSERT_FALSE(built);
    ASSERT_FALSE(checked);
    EXPECT_EQ(built.error().Text().substr(0, c.error.size()), c.error);
    // The proof in the message keeps its good form, so checking gets as far as rebuilding it and
    // passes on that error word for word.
    EXPECT_EQ(checked.error().Text(), built.error().Text());
  }

  // The proof's own text: only the canonical form of the right bytes passes.
  Bytes proofBytes = *Base64URLDecode(sealed.ChannelMembershipProof);
  const std::string notCanonical = p + "must be canonical base64url sha256";
  struct ProofCase {
    std::string name;
    std::string proof;
    std::string error;
  };
  std::string wrong = sealed.ChannelMembershipProof;
  // The first character carries six full bits, so the text stays canonical for 32 other bytes and
  // gets past the form check to the comparison. The last character has spare bits and could fail
  // sooner.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::vector<ProofCase> proofs = {
      {"surrounding blanks", " " + sealed.ChannelMembershipProof + "\n", ""},
      {"padded", sealed.ChannelMembershipProof + "=", notCanonical},
      {"standard alphabet", Base64StdEncode(proofBytes), notCanonical},
      {"empty", "", notCanonical},
      {"other bytes", wrong, p + "verification failed"},
  };
  for (const ProofCase& c : proofs) {
    SCOPED_TRACE(c.name);
    ChannelTransportMessage m = sealed;
    m.ChannelMembershipProof = c.proof;
    auto r = validateTransportMembershipProof(f.seed, m);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.error);
  }
  EXPECT_FALSE(isCanonicalTransportMembershipProof(Base64StdEncode(proofBytes)));
}

}  // namespace
}  // namespace norvex::exchange
