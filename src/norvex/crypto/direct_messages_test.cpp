/*
 * Tests sealing and opening between three fixed peers that the fixture loads from a JSON file for
 * each test. Some tests go through the public calls, others reach into the internal header to fix
 * the nonce, sign again or compare keys. Failures are matched by their exact text, so the tables
 * also pin the order in which the openers make their checks. The golden vectors tie the JSON,
 * keys, signatures and ids to bytes that other implementations share.
 */
#include "norvex/crypto/direct_messages.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/direct_messages_internal.h"
#include "norvex/crypto/hkdf.h"
#include "norvex/crypto/test_peers.h"

namespace norvex::crypto {
namespace {

using protocol::DirectMessageEnvelope;
using testing::RandomTestPeer;
using testing::TestPeer;

// Written out rather than taken from the error constants, so that a change of wording fails the
// tests.
const std::string kAuthFailed = "chacha20poly1305: message authentication failed";
const std::string kBadSignature = "envelope signature verification failed";

// Gives the payload, or the error's text when opening failed, so a failed comparison prints the
// reason.
std::string text(const Result<Bytes>& r) { return r ? std::string(AsText(*r)) : r.error().Text(); }

// A JSON string literal by the canonical rules, for the ASCII and U+2028 texts of these tests;
// kept apart from the encoder under test on purpose.
std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass for a control
    // character below 0x20; unsigned keeps UTF-8 bytes whole.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    static const char* kHex = "0123456789abcdef";
    // U+2028 takes three bytes in UTF-8. The branch skips two and the loop's own step the third.
    // Near the end substr just returns fewer bytes, which cannot match.
    if (s.substr(i, 3) == "\u2028") {
      out += "\\u2028";
      i += 2;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string b64(ByteView b) { return Base64URLEncode(b); }

class Peers : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a peers file with another number
  // of entries fails here and not as a puzzling key error later.
  void SetUp() override {
    auto all = testing::LoadTestPeers(
        testing::ReadJSONFile(std::string(NORVEX_TESTDATA_DIR) + "/peers.json"));
    ASSERT_EQ(all.size(), 3u) << "testdata/peers.json does not match the fixture's keys";
    alice = all["alice"];
    bob = all["bob"];
    carol = all["carol"];
  }
  TestPeer alice, bob, carol;
};

using DirectMessagesTest = Peers;

TEST_F(DirectMessagesTest, EveryTypeRoundTripsWithAndWithoutSenderKeys) {
  // Sealing treats the type as plain text; of the calls used here only OpenDirect tells one from
  // another, which is why the whole list can share one loop.
  const std::string_view types[] = {
      protocol::kEnvelopeTypeDirectMessage,
      protocol::kEnvelopeTypeContactRequest,
      protocol::kEnvelopeTypeContactRequestDecision,
      protocol::kEnvelopeTypeChannelTransport,
      protocol::kEnvelopeTypeFileOffer,
      protocol::kEnvelopeTypeFilePayloadChunk,
      protocol::kEnvelopeTypeFilePayloadComplete,
      protocol::kEnvelopeTypeDeliveryReceipt,
      protocol::kEnvelopeTypeLibraryQuery,
      protocol::kEnvelopeTypeLibraryResult,
  };
  // The length is given because the payload holds a zero byte, at which a C string would end after
  // 8 characters. The other odd byte, 0xff, is not valid UTF-8, so the payload must travel as
  // bytes.
  const std::string payload("payload \x00\xff of some bytes", 24);
  for (std::string_view type : types) {
    for (bool withKeys : {false, true}) {
      const std::string name = std::string(type) + (withKeys ? " with sender keys" : "");
      auto sealed =
          withKeys ? SealToContactWithSenderKeys(alice.local, bob.contact, type, AsBytes(payload))
                   : SealToContact(alice.local, bob.contact, type, AsBytes(payload));
      ASSERT_TRUE(sealed) << name << ": " << sealed.error().Text();
      const DirectMessageEnvelope& e = *sealed;
      EXPECT_EQ(e.Version, 1) << name;
      EXPECT_EQ(e.Type, type) << name;
      EXPECT_EQ(e.SenderFingerprint, alice.local.Fingerprint) << name;
      EXPECT_EQ(e.SenderDeviceID, alice.local.Device.ID) << name;
      EXPECT_EQ(e.RecipientFingerprint, bob.contact.Fingerprint) << name;
      // Unpadded base64 takes 4 characters for 3 bytes: the 24-byte nonce gives 32.
      EXPECT_EQ(e.Nonce.size(), 32u) << name;
      // The 24 bytes of payload and the 16 of the tag make 40, which encode to 54 characters.
      EXPECT_EQ(e.Ciphertext.size(), b64(Bytes(payload.size() + 16)).size()) << name;
      // A 64-byte signature gives 86 characters without padding.
      EXPECT_EQ(e.Signature.size(), 86u) << name;
      EXPECT_EQ(e.SenderIdentityKey, withKeys ? b64(alice.local.IdentityPublicKey) : "") << name;
      EXPECT_EQ(e.SenderDeviceKey, withKeys ? b64(alice.local.Device.PublicKey) : "") << name;
      const std::string json = CanonicalJSON(protocol::ToJSON(e)).value();
      // Without sender keys the members must be missing altogether, not present as empty strings:
      // the signed text depends on it.
      EXPECT_EQ(json.find("sender_identity_key") != std::string::npos, withKeys) << name;
      EXPECT_EQ(json.find("sender_device_key") != std::string::npos, withKeys) << name;

      // As the peer receives it: text, decoded again.
      DirectMessageEnvelope received;
      ASSERT_TRUE(DecodeJSON(json, received)) << name;
      EXPECT_EQ(text(OpenFromContact(bob.local, alice.contact, received)), payload) << name;
      if (withKeys) {
        // Takes the keys from the envelope itself, as a recipient does who has no contact record
        // for the sender yet.
        Bytes identityKey = Base64URLDecode(received.SenderIdentityKey).value();
        Bytes deviceKey = Base64URLDecode(received.SenderDeviceKey).value();
        EXPECT_EQ(text(OpenFromSenderKeys(bob.local, received.SenderFingerprint, identityKey,
                                          deviceKey, received)),
                  payload)
            << name;
      }
      // The same envelope opened fine above, so for the other nine types the refusal comes from
      // the type alone.
      auto direct = OpenDirect(bob.local, alice.contact, received);
      if (type == protocol::kEnvelopeTypeDirectMessage) {
        EXPECT_EQ(text(direct), payload) << name;
      } else {
        EXPECT_EQ(errorOrEmpty(direct), "unexpected envelope type \"" + std::string(type) + "\"")
            << name;
      }
      auto id = MessageID(received);
      ASSERT_TRUE(id) << name;
      EXPECT_EQ(id->size(), 64u) << name;
      // The id computed from the decoded copy must equal the sender's, or the two ends would name
      // one message differently.
      EXPECT_EQ(*id, MessageID(e).value()) << name;
    }
  }
}

TEST_F(DirectMessagesTest, EdgeCasesOfSealing) {
  // Same sender, recipient and text twice: only the fresh nonce is sure to differ, and it must
  // carry through to ciphertext, signature and id.
  auto direct = SealDirect(alice.local, bob.contact, AsBytes("same text"));
  auto again = SealDirect(alice.local, bob.contact, AsBytes("same text"));
  ASSERT_TRUE(direct && again);
  EXPECT_EQ(direct->Type, "direct_message");
  EXPECT_NE(direct->Nonce, again->Nonce);
  EXPECT_NE(direct->Ciphertext, again->Ciphertext);
  EXPECT_NE(direct->Signature, again->Signature);
  EXPECT_NE(MessageID(*direct).value(), MessageID(*again).value());

  auto empty = SealDirect(alice.local, bob.contact, {});
  ASSERT_TRUE(empty);
  // An empty payload still has its 16-byte tag, which is 22 characters of base64.
  EXPECT_EQ(empty->Ciphertext.size(), 22u);
  auto opened = OpenDirect(bob.local, alice.contact, *empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  // The other direction between the same two peers has a key of its own.
  auto key = [](const TestPeer& own, const TestPeer& peer, const TestPeer& from,
                const TestPeer& to) {
    // own and peer choose the X25519 pair, from and to the order of the fingerprints, so each can
    // be varied without the other.
    auto k = deriveKey(own.local.Device.PrivateKey, peer.contact.DevicePublicKey,
                       from.local.Fingerprint, to.local.Fingerprint);
    return HexEncode(ByteView(k.value().data(), k.value().size()));
  };
  // Alice as sender and Bob as recipient must reach the same key from opposite halves of the key
  // pairs.
  EXPECT_EQ(key(alice, bob, alice, bob), key(bob, alice, alice, bob));
  // The X25519 pair stays as it was and only the fingerprints change places, so the difference
  // comes from the HKDF info.
  EXPECT_NE(key(alice, bob, alice, bob), key(alice, bob, bob, alice));
}

// Every sealing call takes the envelope's time from the clock it is given.
TEST_F(DirectMessagesTest, SealingStampsTheClocksTime) {
  using Seal = std::function<Result<DirectMessageEnvelope>(Clock&)>;
  // Wraps the three public calls in one signature, each with a type it would carry, so that one
  // loop covers them.
  const std::pair<const char*, Seal> seals[] = {
      {"SealToContact",
       [&](Clock& clock) {
         return SealToContact(alice.local, bob.contact, protocol::kEnvelopeTypeFileOffer,
                              AsBytes("x"), clock);
       }},
      {"SealToContactWithSenderKeys",
       [&](Clock& clock) {
         return SealToContactWithSenderKeys(
             alice.local, bob.contact, protocol::kEnvelopeTypeContactRequest, AsBytes("x"), clock);
       }},
      {"SealDirect",
       [&](Clock& clock) { return SealDirect(alice.local, bob.contact, AsBytes("x"), clock); }},
  };
  for (const auto& [name, seal] : seals) {
    // The extra 0.9 seconds show that the time is cut to whole seconds: rounding would stamp
    // 1767225601.
    ManualClock clock(Time::FromUnix(1767225600, 900'000'000));
    auto first = seal(clock);
    ASSERT_TRUE(first) << name;
    EXPECT_EQ(first->CreatedAtUnix, 1767225600) << name;
    // After 61 seconds the clock stands at 1767225661.9, so the second stamp must be 1767225661. A
    // time remembered from the first call would fail here.
    clock.Advance(std::chrono::seconds(61));
    auto later = seal(clock);
    ASSERT_TRUE(later) << name;
    EXPECT_EQ(later->CreatedAtUnix, 1767225661) << name;
    EXPECT_EQ(text(OpenFromContact(bob.local, alice.contact, *later)), "x") << name;
  }
}

// Vectors shared with other implementations: checked here against a construction spelled out
// step by step with the bare primitives, then against the sealing code.
TEST_F(DirectMessagesTest, GoldenVectors) {
  auto file = testing::ReadJSONFile(std::string(NORVEX_TESTDATA_DIR) + "/envelope_vectors.json");
  ASSERT_TRUE(file.contains("vectors"));
  // The fixed count keeps a shortened file from passing with fewer vectors, or an empty one with
  // none.
  ASSERT_EQ(file["vectors"].size(), 4u);
  // Vectors name their peers. The lookup with at() throws for a name that is not in the table
  // instead of going on with an empty peer.
  std::map<std::string, TestPeer*> peers = {{"alice", &alice}, {"bob", &bob}, {"carol", &carol}};
  for (const auto& v : file["vectors"]) {
    const std::string name = v["name"];
    const TestPeer& from = *peers.at(v["sender"]);
    const TestPeer& to = *peers.at(v["recipient"]);
    const std::string type = v["type"];
    const bool withKeys = v["with_sender_keys"];
    const std::string plaintext = v["plaintext"];
    const Bytes nonce = HexDecode(v["nonce"].get<std::string>()).value();
    const int64_t createdAt = v["created_at_unix"];

    // Both directions of X25519 are computed, to show that the fixture's private and public device
    // keys belong together.
    uint8_t shared[32], sharedBack[32];
    ASSERT_EQ(crypto_scalarmult(shared, from.local.Device.PrivateKey.data(),
                                to.local.Device.PublicKey.data()),
              0);
    ASSERT_EQ(crypto_scalarmult(sharedBack, to.local.Device.PrivateKey.data(),
                                from.local.Device.PublicKey.data()),
              0);
    EXPECT_EQ(HexEncode(shared), HexEncode(sharedBack)) << name;
    // Salt and prefix are literals on purpose: a changed constant in the sealing code then
    // disagrees with this construction.
    const std::string info = "norvex-dm-v1:" + from.local.Fingerprint + ":" + to.local.Fingerprint;
    SecretBytes key = HKDF(shared, AsBytes("quorin-mesh-tidal-k7w"), AsBytes(info), 32).value();
    EXPECT_EQ(HexEncode(ByteView(key.data(), key.size())), v["envelope_key"]) << name;

    // Builds the header by hand to fix the member order and the absence of white space. The
    // optional sender keys stand between the device id and the recipient fingerprint; the version
    // and the time are bare numbers, not strings.
    std::string ad = "{\"version\":1,\"type\":" + jsonText(type) +
                     ",\"sender_fingerprint\":" + jsonText(from.local.Fingerprint) +
                     ",\"sender_device_id\":" + jsonText(from.local.Device.ID);
    if (withKeys) {
      ad += ",\"sender_identity_key\":" + jsonText(b64(from.local.IdentityPublicKey)) +
            ",\"sender_device_key\":" + jsonText(b64(from.local.Device.PublicKey));
    }
    ad += ",\"recipient_fingerprint\":" + jsonText(to.local.Fingerprint) +
          ",\"created_at_unix\":" + std::to_string(createdAt) +
          ",\"nonce\":" + jsonText(b64(nonce)) + "}";
    EXPECT_EQ(ad, v["associated_data"]) << name;

    // Room for the plaintext and the 16-byte tag. The written length is not asked for below
    // because it is exactly this size.
    Bytes ciphertext(plaintext.size() + 16);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        ciphertext.data(), nullptr, AsBytes(plaintext).data(), plaintext.size(), AsBytes(ad).data(),
        ad.size(), nullptr, nonce.data(), key.data());
    // Replaces the closing brace by one more member, the same step signedText takes. The full
    // envelope is made from this text in the same way, with the signature added.
    const std::string signedText =
        ad.substr(0, ad.size() - 1) + ",\"ciphertext\":" + jsonText(b64(ciphertext)) + "}";
    EXPECT_EQ(signedText, v["signed_fields"]) << name;
    uint8_t signature[64];
    // Ed25519 signatures are deterministic: the same key and text give the same 64 bytes, so they
    // can be compared with a stored value.
    crypto_sign_detached(signature, nullptr, AsBytes(signedText).data(), signedText.size(),
                         from.local.IdentityPrivateKey.data());
    EXPECT_EQ(b64(signature), v["signature"]) << name;
    const std::string envelopeText = signedText.substr(0, signedText.size() - 1) +
                                     ",\"signature\":" + jsonText(b64(signature)) + "}";
    EXPECT_EQ(envelopeText, v["envelope"]) << name;
    uint8_t digest[32];
    // The id covers the envelope text with the signature in it, not just the signed part.
    crypto_hash_sha256(digest, AsBytes(envelopeText).data(), envelopeText.size());
    EXPECT_EQ(HexEncode(digest), v["message_id"]) << name;

    // The implementation, with the nonce and clock fixed.
    ManualClock clock(Time::FromUnix(createdAt));
    // Copies the vector's nonce over the buffer sealToContact hands out, which has kNonceSize
    // bytes; the vector's nonce must be that long, since a longer one would run past the end.
    const NonceSource fixedNonce = [&](std::span<uint8_t> out) {
      std::copy(nonce.begin(), nonce.end(), out.begin());
    };
    // The internal function is called because the public ones offer no way to choose the nonce.
    // With nonce and time fixed, the whole envelope is predictable.
    auto sealed = sealToContact(from.local, to.contact, type, AsBytes(plaintext), withKeys, clock,
                                fixedNonce);
    ASSERT_TRUE(sealed) << name;
    // Comparing the canonical text checks all serialized members at once, ciphertext and signature
    // included.
    EXPECT_EQ(CanonicalJSON(protocol::ToJSON(*sealed)).value(), envelopeText) << name;
    EXPECT_EQ(CanonicalJSON(associatedData(*sealed)).value(), ad) << name;
    EXPECT_EQ(sealed->Signature, b64(signature)) << name;
    EXPECT_EQ(MessageID(*sealed).value(), v["message_id"]) << name;

    DirectMessageEnvelope received;
    // Opens the text stored in the file, not the envelope just sealed, so it also shows that an
    // envelope made elsewhere can be read.
    ASSERT_TRUE(DecodeJSON(v["envelope"].get<std::string>(), received)) << name;
    EXPECT_EQ(text(OpenFromContact(to.local, from.contact, received)), plaintext) << name;
  }
}

TEST_F(DirectMessagesTest, ReceivedBytesDoNotCountOnlyTheRecord) {
  auto file = testing::ReadJSONFile(std::string(NORVEX_TESTDATA_DIR) + "/envelope_vectors.json");
  // The first vector has to be a direct message from alice to bob, because it is opened below with
  // exactly those peers through OpenDirect.
  const auto& v = file["vectors"][0];
  // Reordered keys, white space and unknown keys around the same fields.
  nlohmann::ordered_json j = ParseJSON(v["envelope"].get<std::string>()).value();
  nlohmann::ordered_json shuffled = nlohmann::ordered_json::object();
  shuffled["unknown"] = {1, 2, 3};
  // ordered_json keeps insertion order, so walking backwards puts the signature first and the
  // version last, all behind the unknown member.
  for (auto it = j.rbegin(); it != j.rend(); ++it) shuffled[it.key()] = it.value();
  const std::string wire = IndentJSON(shuffled).value();
  DirectMessageEnvelope received;
  ASSERT_TRUE(DecodeJSON(wire, received));
  EXPECT_EQ(text(OpenDirect(bob.local, alice.contact, received)), v["plaintext"]);
  // The wire text differs from the vector's, yet the id is the same, since it is computed from the
  // decoded fields.
  EXPECT_EQ(MessageID(received).value(), v["message_id"]);
}

// One field of a sealed envelope changed at a time, opened by the recipient with the sender's
// true keys. Cases marked resign were signed again after the change, to reach the steps behind
// the signature check.
TEST_F(DirectMessagesTest, TamperedEnvelopes) {
  // Sealed with sender keys so that the cases can tamper with those fields too. The 6-byte text
  // and its tag make 22 bytes, or 30 characters of ciphertext.
  auto sealed =
      SealToContactWithSenderKeys(alice.local, bob.contact, "contact_request", AsBytes("secret"));
  ASSERT_TRUE(sealed);
  // Right in length and encoding, so only the signature or the tag can notice the exchange.
  const std::string otherNonce = b64(Bytes(24, 7));
  struct Case {
    const char* name;
    std::function<void(DirectMessageEnvelope&)> change;
    // False leaves the old signature, which no longer matches the changed text. True gets past it:
    // a changed type then fails at the tag, because the header is associated data, and a changed
    // recipient fingerprint also gives another key.
    bool resign;
    // Empty means that opening succeeds. Offsets in the base64 errors count from zero: padding
    // after an 86-character signature is refused at byte 86, and after a 30-character ciphertext
    // at byte 30. A signature cut to 82 characters still decodes, to 61 bytes, so it fails as a
    // bad signature and not as bad base64.
    std::string want;
  } cases[] = {
      {"untouched", [](auto&) {}, false, ""},
      {"version", [](auto& e) { e.Version = 2; }, false, kBadSignature},
      {"type", [](auto& e) { e.Type = "direct_message"; }, false, kBadSignature},
      {"sender device id", [](auto& e) { e.SenderDeviceID += "x"; }, false, kBadSignature},
      {"sender identity key",
       [&](auto& e) { e.SenderIdentityKey = b64(carol.local.IdentityPublicKey); }, false,
       kBadSignature},
      {"sender keys left out",
       [](auto& e) {
         // Empty fields drop out of the JSON, so the rebuilt text lacks two members that were
         // signed.
         e.SenderIdentityKey.clear();
         e.SenderDeviceKey.clear();
       },
       false, kBadSignature},
      {"recipient fingerprint", [&](auto& e) { e.RecipientFingerprint = carol.local.Fingerprint; },
       false, kBadSignature},
      {"created at", [](auto& e) { e.CreatedAtUnix += 1; }, false, kBadSignature},
      {"nonce", [&](auto& e) { e.Nonce = otherNonce; }, false, kBadSignature},
      {"ciphertext", [](auto& e) { e.Ciphertext[0] = e.Ciphertext[0] == 'A' ? 'B' : 'A'; }, false,
       kBadSignature},
      {"ciphertext truncated", [](auto& e) { e.Ciphertext.resize(e.Ciphertext.size() - 4); }, false,
       kBadSignature},
      {"signature", [](auto& e) { e.Signature[10] = e.Signature[10] == 'A' ? 'B' : 'A'; }, false,
       kBadSignature},
      {"signature of 61 bytes", [](auto& e) { e.Signature.resize(82); }, false, kBadSignature},
      {"signature empty", [](auto& e) { e.Signature.clear(); }, false, kBadSignature},
      {"signature not base64", [](auto& e) { e.Signature[0] = '+'; }, false,
       "decode signature: illegal base64 data at input byte 0"},
      {"signature padded", [](auto& e) { e.Signature += "=="; }, false,
       "decode signature: illegal base64 data at input byte 86"},
      {"sender fingerprint", [&](auto& e) { e.SenderFingerprint = carol.local.Fingerprint; }, false,
       "envelope sender fingerprint mismatch"},
      {"sender fingerprint and signature not base64",
       [&](auto& e) {
         // Two faults at once: the expected error shows that the signature is decoded before the
         // fingerprints are compared.
         e.SenderFingerprint = carol.local.Fingerprint;
         e.Signature = "*";
       },
       false, "decode signature: illegal base64 data at input byte 0"},
      {"nonce not base64, signed", [](auto& e) { e.Nonce[3] = '/'; }, true,
       "decode nonce: illegal base64 data at input byte 3"},
      {"nonce of 23 bytes, signed", [](auto& e) { e.Nonce = b64(Bytes(23, 1)); }, true,
       "invalid nonce length 23"},
      {"nonce, signed", [&](auto& e) { e.Nonce = otherNonce; }, true, kAuthFailed},
      {"ciphertext not base64, signed", [](auto& e) { e.Ciphertext += "="; }, true,
       "decode ciphertext: illegal base64 data at input byte 30"},
      // The signed text escapes what JSON must, as the sender's canonical JSON did.
      {"ciphertext needing JSON escapes, signed",
       [](auto& e) { e.Ciphertext.insert(0, "\"<&>\\\u2028"); }, true,
       "decode ciphertext: illegal base64 data at input byte 0"},
      {"ciphertext shorter than the tag, signed", [](auto& e) { e.Ciphertext = b64(Bytes(15)); },
       true, kAuthFailed},
      {"ciphertext empty, signed", [](auto& e) { e.Ciphertext.clear(); }, true, kAuthFailed},
      {"ciphertext changed, signed",
       [](auto& e) {
         // Flips one bit in the decoded bytes and encodes them again, so length and encoding stay
         // valid and the tag check alone is left to fail.
         Bytes c = Base64URLDecode(e.Ciphertext).value();
         c[0] ^= 1;
         e.Ciphertext = b64(c);
       },
       true, kAuthFailed},
      {"type, signed", [](auto& e) { e.Type = "direct_message"; }, true, kAuthFailed},
      {"recipient fingerprint, signed",
       [&](auto& e) { e.RecipientFingerprint = carol.local.Fingerprint; }, true, kAuthFailed},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over to the next.
    DirectMessageEnvelope e = *sealed;
    c.change(e);
    if (c.resign) {
      // Takes the text from signedFields, while the opener assembles it with signedText. The
      // resigned cases reach their later errors only if both give the same bytes, the one with
      // characters that need escapes included.
      const std::string signedText = CanonicalJSON(signedFields(e)).value();
      uint8_t signature[64];
      crypto_sign_detached(signature, nullptr, AsBytes(signedText).data(), signedText.size(),
                           alice.local.IdentityPrivateKey.data());
      e.Signature = b64(signature);
    }
    // Passes alice's true keys rather than those in the envelope, so a changed key field matters
    // only as signed text. This call does not look at the type either, which lets the changed
    // types reach the signature and the tag.
    auto opened =
        OpenFromSenderKeys(bob.local, alice.local.Fingerprint, alice.local.IdentityPublicKey,
                           alice.local.Device.PublicKey, e);
    EXPECT_EQ(errorOrEmpty(opened), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(text(opened), "secret") << c.name;
    }
  }
}

// An untouched envelope from alice to bob, opened with the wrong local identity or sender
// material.
TEST_F(DirectMessagesTest, WrongRecipientOrSenderMaterial) {
  auto sealed = SealDirect(alice.local, bob.contact, AsBytes("for bob"));
  ASSERT_TRUE(sealed);
  // A copy with a cut device key; the cases below hold it by reference, so it has to outlive them.
  records::LocalIdentity shortDevice = bob.local;
  shortDevice.Device.PrivateKey.resize(16);
  const Bytes aliceIK = alice.local.IdentityPublicKey;
  const Bytes aliceDK = alice.local.Device.PublicKey;
  struct Case {
    const char* name;
    // A reference, so the fixture's peers and shortDevice are used without copying their keys.
    const records::LocalIdentity& local;
    std::string fingerprint;
    Bytes identityKey, deviceKey;
    // The error tells how far opening got. Carol as recipient, or a wrong sender device key,
    // passes the signature check and fails at the tag, because the X25519 result differs. Device
    // keys of bad length or low order also come after a good signature and fail in the key
    // derivation. With both sender keys missing, the identity key is reported first.
    std::string want;
  } cases[] = {
      {"the recipient", bob.local, alice.local.Fingerprint, aliceIK, aliceDK, ""},
      {"another recipient", carol.local, alice.local.Fingerprint, aliceIK, aliceDK, kAuthFailed},
      {"the sender, as if from the recipient", alice.local, bob.local.Fingerprint,
       bob.local.IdentityPublicKey, bob.local.Device.PublicKey,
       "envelope sender fingerprint mismatch"},
      {"another expected sender", bob.local, carol.local.Fingerprint, aliceIK, aliceDK,
       "envelope sender fingerprint mismatch"},
      {"fingerprint in another case", bob.local, "X" + alice.local.Fingerprint.substr(1), aliceIK,
       aliceDK, "envelope sender fingerprint mismatch"},
      {"another identity key", bob.local, alice.local.Fingerprint, carol.local.IdentityPublicKey,
       aliceDK, kBadSignature},
      {"another device key", bob.local, alice.local.Fingerprint, aliceIK,
       carol.local.Device.PublicKey, kAuthFailed},
      {"no identity key",
       bob.local,
       alice.local.Fingerprint,
       {},
       aliceDK,
       "sender identity public key is required"},
      {"no keys at all",
       bob.local,
       alice.local.Fingerprint,
       {},
       {},
       "sender identity public key is required"},
      {"no device key",
       bob.local,
       alice.local.Fingerprint,
       aliceIK,
       {},
       "sender device public key is required"},
      {"identity key of 31 bytes", bob.local, alice.local.Fingerprint,
       Bytes(aliceIK.begin(), aliceIK.end() - 1), aliceDK,
       "invalid sender identity public key length 31"},
      {"identity key of 33 bytes", bob.local, alice.local.Fingerprint, Bytes(33, 1), aliceDK,
       "invalid sender identity public key length 33"},
      {"device key of 31 bytes", bob.local, alice.local.Fingerprint, aliceIK, Bytes(31, 1),
       "load public key: crypto/ecdh: invalid public key"},
      {"low-order device key", bob.local, alice.local.Fingerprint, aliceIK, Bytes(32, 0),
       "ecdh: crypto/ecdh: bad X25519 remote ECDH input: low order point"},
      {"local device key of 16 bytes", shortDevice, alice.local.Fingerprint, aliceIK, aliceDK,
       "load private key: crypto/ecdh: invalid private key size"},
  };
  for (const auto& c : cases) {
    // The envelope stays the same in all cases; only what the recipient brings to it changes.
    auto opened = OpenFromSenderKeys(c.local, c.fingerprint, c.identityKey, c.deviceKey, *sealed);
    EXPECT_EQ(errorOrEmpty(opened), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(text(opened), "for bob") << c.name;
    }
  }
}

TEST_F(DirectMessagesTest, SealingRefusesBadKeys) {
  records::Contact noDeviceKey = bob.contact;
  noDeviceKey.DevicePublicKey.clear();
  records::Contact lowOrder = bob.contact;
  lowOrder.DevicePublicKey = Bytes(32, 0);
  // X25519 coordinates are little-endian, so byte 0 is the lowest. The key has the right length
  // and passes that check, but its result with a private key is all zero, which libsodium refuses.
  lowOrder.DevicePublicKey[0] = 1;  // u = 1, of order 4
  records::Contact staleDevice = bob.contact;
  // Only the device key is replaced: the contact keeps bob's fingerprint, as a record would after
  // bob had changed devices.
  staleDevice.DevicePublicKey = RandomTestPeer("bob's old device").local.Device.PublicKey;
  records::LocalIdentity shortDevice = alice.local;
  shortDevice.Device.PrivateKey.resize(31);
  records::LocalIdentity seedOnly = alice.local;
  // libsodium's 64-byte Ed25519 secret key is the seed followed by the public key, so this keeps
  // the seed alone.
  seedOnly.IdentityPrivateKey.resize(32);
  struct Case {
    const char* name;
    const records::LocalIdentity& local;
    const records::Contact& recipient;
    // When not empty, sealing itself must fail with this text and wantOpen is not looked at. Alice
    // cannot tell that a device key is out of date, so that case seals without error and fails
    // only at bob, at the tag.
    std::string wantSeal;
    std::string wantOpen;  // at bob, when sealing succeeds
  } cases[] = {
      {"contact without a device key", alice.local, noDeviceKey,
       "load public key: crypto/ecdh: invalid public key", ""},
      {"low-order device key", alice.local, lowOrder,
       "ecdh: crypto/ecdh: bad X25519 remote ECDH input: low order point", ""},
      {"local device key of 31 bytes", shortDevice, bob.contact,
       "load private key: crypto/ecdh: invalid private key size", ""},
      {"identity private key of 32 bytes", seedOnly, bob.contact,
       "invalid identity private key length 32", ""},
      {"a device key the recipient no longer has", alice.local, staleDevice, "", kAuthFailed},
  };
  for (const auto& c : cases) {
    auto sealed = SealDirect(c.local, c.recipient, AsBytes("x"));
    if (!c.wantSeal.empty()) {
      // The assertion has to come before error() is read, as a result that succeeded has no error
      // to show.
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error().Text(), c.wantSeal) << c.name;
      continue;
    }
    ASSERT_TRUE(sealed) << c.name;
    // Bob opens with his present device key, which does not match the one the sender used.
    EXPECT_EQ(errorOrEmpty(OpenDirect(bob.local, alice.contact, *sealed)), c.wantOpen) << c.name;
  }
}

TEST_F(DirectMessagesTest, OpenDirectChecksTheTypeFirst) {
  // The type is free text when sealing. Quotes and a line break check that it is escaped both in
  // the envelope's JSON and in the error message.
  auto sealed = SealToContact(alice.local, bob.contact, "say \"hi\"\n", AsBytes("x"));
  ASSERT_TRUE(sealed);
  DirectMessageEnvelope broken = *sealed;
  // Not valid base64, so a full opening would stop at the signature; getting the type error
  // instead proves that the type is looked at first.
  broken.Signature = "!";
  struct Case {
    const char* name;
    const DirectMessageEnvelope& envelope;
    std::string want;
  } cases[] = {
      {"quoted type", *sealed, R"(unexpected envelope type "say \"hi\"\n")"},
      {"before the signature", broken, R"(unexpected envelope type "say \"hi\"\n")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOrEmpty(OpenDirect(bob.local, alice.contact, c.envelope)), c.want) << c.name;
  }
  // The other openers leave the type to their callers.
  EXPECT_EQ(text(OpenFromContact(bob.local, alice.contact, *sealed)), "x");
}

}  // namespace
}  // namespace norvex::crypto
