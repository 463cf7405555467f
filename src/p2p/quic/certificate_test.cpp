/*
 * Tests making, checking and remembering certificates, and the DER form of the signed key. Inputs
 * come from stored vectors, from Generate, and from build, which assembles a certificate directly
 * through GnuTLS so that a case can break one property and keep the others right. Most checks pass
 * through verifyOne and errorOf, which reduce an outcome to a text to compare. Times are counted
 * from kNow and not from the system clock, so the validity results don't depend on the day of the
 * run.
 */
#include "p2p/quic/certificate.h"

#include <gnutls/abstract.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/fs.h"
#include "norvex/base/text.h"
#include "p2p/quic/quic_test_util.h"

namespace p2p::quic {
namespace {

using norvex::Bytes;
using norvex::ByteView;
using norvex::Time;

const Time kNow = Time::FromUnix(1'797'000'000);  // 2026-12-11T14:40:00Z

// Reads a hex file from the test data. A missing or undecodable file aborts the whole run, as the
// value is needed before there is anything to assert.
Bytes vector(const std::string& name) {
  auto text = norvex::ReadFile(NORVEX_TESTDATA_DIR "/" + name + ".hex");
  if (!text) std::abort();
  auto bytes = norvex::HexDecode(norvex::TrimSpace(*text));
  if (!bytes) std::abort();
  return *bytes;
}

using testing::hostKey;

// Gives one string for either outcome, so a table row can state what it expects as plain text.
std::string errorOf(const norvex::Result<crypto::PublicKey>& r) {
  return r ? std::string("ok") : r.error().Text();
}

// der may view a temporary, as in verifyOne(vector(name)); that lives until the call has returned.
norvex::Result<crypto::PublicKey> verifyOne(ByteView der, Time now = kNow) {
  const std::array<ByteView, 1> chain = {der};
  return VerifyChain(chain, now);
}

TEST(Certificate, TheHandshakeVectorsOfTheKeyTypes) {
  // Needs a name of its own, because the chain below only views these bytes.
  const Bytes der = vector("ed25519");
  const std::array<ByteView, 1> ed25519 = {der};
  auto id = PeerIDFromChain(ed25519, kNow);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->ToString(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");

  // Our peers are Ed25519 only; the invalid vector carries an ECDSA key as well.
  for (const char* name : {"ecdsa", "secp256k1", "invalid"}) {
    auto r = verifyOne(vector(name));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(norvex::IsError(r.error(), ErrBadCertificate)) << name;
    // Matching the cause as well shows that the key type stopped it, and not some earlier check of
    // the certificate.
    EXPECT_TRUE(norvex::IsError(r.error(), crypto::ErrBadKeyType)) << r.error().Text();
  }
}

TEST(Certificate, OursCarryTheHostKeyAndAreFreshEachTime) {
  const crypto::PrivateKey key = hostKey(7);
  auto a = Certificate::Generate(key, kNow);
  auto b = Certificate::Generate(key, kNow);
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  // Host key and time are the same, yet the bytes differ, because each call makes a new
  // certificate key and serial.
  EXPECT_NE(a->Der(), b->Der());

  auto got = verifyOne(a->Der());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, key.Public());
  const std::array<ByteView, 1> chain = {a->Der()};
  auto id = PeerIDFromChain(chain, kNow);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, *multiformats::PeerID::FromPublicKey(key.Public().Marshal()));

  // Valid from an hour back, for a century: a peer's clock may be off either way.
  EXPECT_TRUE(verifyOne(a->Der(), kNow.Add(std::chrono::minutes(-59))));
  // kValiditySeconds counts years of 365 days, as these lines do, so 99 years fall inside and 101
  // outside.
  EXPECT_TRUE(verifyOne(a->Der(), kNow.Add(std::chrono::hours(24 * 365 * 99))));
  // kNow is 14:40 and the start lies an hour earlier, at 13:40: 59 minutes back is still inside,
  // 61 is not.
  EXPECT_EQ(errorOf(verifyOne(a->Der(), kNow.Add(std::chrono::minutes(-61)))),
            "invalid libp2p certificate: not valid before 2026-12-11T13:40:00Z");
  // The fixed part of the message is 39 characters long, so the comparison leaves out the date.
  EXPECT_EQ(
      errorOf(verifyOne(a->Der(), kNow.Add(std::chrono::hours(24 * 365 * 101)))).substr(0, 39),
      "invalid libp2p certificate: expired at ");

  const std::array<ByteView, 2> two = {a->Der(), b->Der()};
  EXPECT_EQ(errorOf(VerifyChain(two, kNow)),
            "invalid libp2p certificate: expected one certificate, got 2");
  EXPECT_EQ(errorOf(VerifyChain({}, kNow)),
            "invalid libp2p certificate: expected one certificate, got 0");
}

// Builds certificates the way a careless or hostile peer might, each one correctly self-signed
// unless the case says otherwise, so the check that refuses it is the one named.
struct Tamper {
  std::string name;
  // The extension's value; nullopt leaves the extension out.
  std::optional<Bytes> extension{};
  // Marks the libp2p extension itself critical, which must make no difference.
  bool extensionCritical = false;
  // When set, adds one more extension with this OID, marked critical.
  std::optional<std::string> criticalOID{};
  // Adds an extension that is critical but on the list of those understood.
  bool basicConstraints = false;
  // Signs with a throwaway key while the certificate still carries the subject's.
  bool selfSignedByAnotherKey = false;
  bool uniqueID = false;
  // The text errorOf should give: ok, or the complete error.
  std::string want;
};

// A P-256 key of the kind Generate makes, freed with the object.
struct x509Key {
  gnutls_x509_privkey_t key = nullptr;
  x509Key() {
    gnutls_x509_privkey_init(&key);
    gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  ~x509Key() { gnutls_x509_privkey_deinit(key); }
};

// Works from the private key alone, because the extension must be signed before the certificate
// that holds it exists. The result has to equal the bytes GnuTLS later writes into the certificate
// for the same key.
Bytes subjectPublicKeyInfo(gnutls_x509_privkey_t key) {
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_privkey_init(&priv);
  gnutls_privkey_import_x509(priv, key, 0);
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  gnutls_datum_t der{};
  gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &der);
  Bytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  return out;
}

// The extension naming claimed's key, with signer's signature over subject's key.
Bytes signedKeyExtension(const crypto::PrivateKey& claimed, gnutls_x509_privkey_t subject,
                         const crypto::PrivateKey* signer = nullptr) {
  // The message is put together here, apart from signedMessage, so a change of layout there makes
  // these tests fail instead of passing on both sides.
  Bytes message(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const Bytes spki = subjectPublicKeyInfo(subject);
  message.insert(message.end(), spki.begin(), spki.end());
  // Without a signer the claimed key signs, which is the honest case; with one, the extension
  // names one key and is signed by another.
  const crypto::Signature sig = (signer != nullptr ? *signer : claimed).Sign(message);
  return EncodeSignedKey({claimed.Public().Marshal(), Bytes(sig.begin(), sig.end())});
}

// Makes a certificate valid from a minute before kNow to an hour after it. The changes t asks for
// go in before signing, so the self-signature covers them and can't be what fails.
Bytes build(const Tamper& t, gnutls_x509_privkey_t subject) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  const uint8_t serial[] = {0x01, 0x02};
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(kNow.Unix() - 60));
  gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(kNow.Unix() + 3600));
  gnutls_x509_crt_set_key(crt, subject);
  if (t.extension) {
    gnutls_x509_crt_set_extension_by_oid(crt, kPublicKeyExtensionOID, t.extension->data(),
                                         t.extension->size(), t.extensionCritical ? 1 : 0);
  }
  if (t.criticalOID) {
    // A DER NULL as filler: the OID and the critical mark are enough for the refusal, and the
    // value is never looked at.
    const uint8_t null[] = {0x05, 0x00};
    gnutls_x509_crt_set_extension_by_oid(crt, t.criticalOID->c_str(), null, sizeof null, 1);
  }
  // Not a CA, and -1 leaves out the path length; GnuTLS marks this extension critical by itself.
  if (t.basicConstraints) gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
  if (t.uniqueID) {
    const char id[] = "id";
    gnutls_x509_crt_set_subject_unique_id(crt, id, 2);
  }
  x509Key other;
  // The certificate names itself as issuer in either case; only the signing key changes.
  gnutls_x509_crt_sign2(crt, crt, t.selfSignedByAnotherKey ? other.key : subject, GNUTLS_DIG_SHA256,
                        0);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  Bytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  return out;
}

TEST(Certificate, TamperedCertificatesAreRefusedByTheCheckTheyFail) {
  const crypto::PrivateKey host = hostKey(1);
  const crypto::PrivateKey stranger = hostKey(2);
  x509Key subject;
  x509Key unrelated;
  // Shared by the cases that break something else, so that the extension isn't the reason they
  // fail.
  const Bytes good = signedKeyExtension(host, subject.key);

  // A secp256k1-typed key message around 33 bytes: well formed, not ours to take.
  Bytes secp = {0x08, 0x02, 0x12, 0x21};
  // The last header byte, 0x21, is 33, the number of bytes added here, so the message is 37 bytes
  // long and its length field is right.
  secp.resize(secp.size() + 33, 0x02);

  // Members a row leaves out keep their defaults, so each row shows only what sets it apart. The
  // case with the unrelated key stands for an extension moved to another certificate: the host's
  // signature is genuine but covers the wrong key.
  const std::vector<Tamper> cases = {
      {.name = "well formed", .extension = good, .want = "ok"},
      {.name = "extension marked critical",
       .extension = good,
       .extensionCritical = true,
       .want = "ok"},
      {.name = "known critical extension",
       .extension = good,
       .basicConstraints = true,
       .want = "ok"},
      {.name = "no extension",
       .want = "invalid libp2p certificate: no libp2p public key extension"},
      {.name = "signed by another host key",
       .extension = signedKeyExtension(host, subject.key, &stranger),
       .want = "invalid libp2p certificate: host key signature does not verify"},
      {.name = "signature over another certificate key",
       .extension = signedKeyExtension(host, unrelated.key),
       .want = "invalid libp2p certificate: host key signature does not verify"},
      {.name = "unknown critical extension",
       .extension = good,
       .criticalOID = "1.2.3.4",
       .want = "invalid libp2p certificate: unknown critical extension 1.2.3.4"},
      {.name = "self-signature by another key",
       .extension = good,
       .selfSignedByAnotherKey = true,
       .want = "invalid libp2p certificate: self-signature does not verify"},
      {.name = "unique identifier",
       .extension = good,
       .uniqueID = true,
       .want = "invalid libp2p certificate: carries a unique identifier"},
      {.name = "extension not DER",
       .extension = Bytes{0x30, 0x03, 0x04, 0x01},
       .want = "invalid libp2p certificate: malformed signed key"},
      {.name = "secp256k1 host key",
       .extension = EncodeSignedKey({secp, Bytes(64, 0)}),
       .want =
           "invalid libp2p certificate: host key: crypto: decode public key: unsupported key type: "
           "Secp256k1"},
  };
  for (const Tamper& t : cases) {
    const Bytes der = build(t, subject.key);
    auto got = verifyOne(der);
    EXPECT_EQ(errorOf(got), t.want) << t.name;
    // A pass also has to return the host key the extension claims.
    if (got) {
      EXPECT_EQ(*got, host.Public()) << t.name;
    }
  }

  // Any flipped byte makes it unreadable or fails the self-signature; none passes.
  const Bytes der = build(cases[0], subject.key);
  // Steps of seven take a sample, bytes 0, 7, 14 and so on. The start is the well formed case, so
  // the flipped bit is the only thing wrong.
  for (size_t i = 0; i < der.size(); i += 7) {
    Bytes flipped = der;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(verifyOne(flipped)) << "byte " << i;
  }
}

// A certificate met again answers as it did, from memory, but for its validity at the moment:
// what was refused is checked afresh, and what passed may since have expired.
TEST(Certificate, KnownCertificatesAnswerAsTheFirstCheckDid) {
  const crypto::PrivateKey host = hostKey(3);
  const crypto::PrivateKey stranger = hostKey(4);
  x509Key subject;
  const Bytes good =
      build({.name = "good", .extension = signedKeyExtension(host, subject.key), .want = "ok"},
            subject.key);
  // Correctly self-signed, so it gets as far as the host key's signature, the last check, before
  // it is refused.
  const Bytes forged = build({.name = "forged",
                              .extension = signedKeyExtension(host, subject.key, &stranger),
                              .want = "refused"},
                             subject.key);
  // The same accepted certificate twice: the chain's length must be refused even when the
  // certificate is already remembered.
  const std::array<ByteView, 2> two = {good, good};
  struct Row {
    std::vector<ByteView> chain;
    Time now;
  };
  // The first row puts good into memory. Later rows ask for it two hours on, past its one hour of
  // validity, and two minutes back, before its start a minute ago. The last row shows that those
  // refusals left the entry usable.
  const std::vector<Row> rows = {
      {{good}, kNow},
      {{forged}, kNow},
      {{two.begin(), two.end()}, kNow},
      {{good}, kNow.Add(std::chrono::hours(2))},
      {{good}, kNow.Add(std::chrono::minutes(-2))},
      {{good}, kNow},
  };
  VerifiedChains verified;
  // In the second round good is remembered from the start, while forged must be refused again.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < rows.size(); ++i) {
      // PeerIDFromChain remembers nothing between calls, so it supplies the answer to compare
      // with, error text included.
      auto want = PeerIDFromChain(rows[i].chain, rows[i].now);
      auto got = verified.PeerID(rows[i].chain, rows[i].now);
      ASSERT_EQ(bool(got), bool(want)) << "row " << i << " round " << round;
      if (want) {
        EXPECT_EQ(*got, *want) << "row " << i;
      } else {
        EXPECT_EQ(got.error().Text(), want.error().Text()) << "row " << i;
      }
    }
  }
  EXPECT_TRUE(verified.PeerID(std::array<ByteView, 1>{good}, kNow));
}

TEST(Certificate, SignedKeyIsStrictDER) {
  // The sizes cross each change in the length form: 127 is the last to fit one byte, 128 takes
  // 0x81 and one byte, 300 two bytes and 70000 three.
  for (size_t size : {0u, 1u, 127u, 128u, 300u, 70'000u}) {
    const SignedKey key{Bytes(size, 0xab), Bytes(64, 0xcd)};
    auto back = DecodeSignedKey(EncodeSignedKey(key));
    ASSERT_TRUE(back) << size;
    EXPECT_EQ(back->PublicKey, key.PublicKey);
    EXPECT_EQ(back->Signature, key.Signature);
  }
  // Variations on 0x30 0x04 0x04 0x00 0x04 0x00, two empty strings in a sequence, which would be
  // accepted. The length past the end, for instance, claims 5 bytes where 4 follow.
  const std::vector<std::pair<std::string, Bytes>> refused = {
      {"empty", {}},
      {"not a sequence", {0x31, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"one string", {0x30, 0x02, 0x04, 0x00}},
      {"three strings", {0x30, 0x06, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00}},
      {"long form for a short length", {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"leading zero length byte", {0x30, 0x82, 0x00, 0x04, 0x04, 0x00, 0x04, 0x00}},
      {"indefinite length", {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00}},
      {"length past the end", {0x30, 0x05, 0x04, 0x00, 0x04, 0x00}},
      {"trailing byte", {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00}},
      {"integer instead of string", {0x30, 0x04, 0x02, 0x00, 0x04, 0x00}},
  };
  for (const auto& [name, bytes] : refused) {
    auto r = DecodeSignedKey(bytes);
    ASSERT_FALSE(r) << name;
    // One text fits all rows, since DecodeSignedKey gives every failure the same name.
    EXPECT_EQ(r.error().Text(), "invalid libp2p certificate: malformed signed key") << name;
  }
}

}  // namespace
}  // namespace p2p::quic
