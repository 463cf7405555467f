/*
 * Makes and checks the self-signed certificates by which peers prove their host key in a TLS
 * handshake. Generate signs a fresh certificate key with the host key and stores the result in an
 * extension; checkCertificate goes the other way and yields a host key only when both the
 * self-signature and the host key's signature hold. A small DER reader and writer sits below both,
 * because signatures have to be checked over the bytes exactly as they were received. The public
 * functions for chains all lead to that one check, and VerifiedChains skips it for bytes that
 * passed before.
 */
#include "p2p/quic/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "norvex/base/encoding.h"

namespace p2p::quic {
namespace {

using norvex::Bytes;
using norvex::ByteView;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using norvex::Time;

constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagSequence = 0x30;
// Context tags of TBSCertificate: [0] version, [1] issuerUniqueID, [2] subjectUniqueID.
constexpr uint8_t kTagVersion = 0xa0;
// Context tags are 0x80 plus the field number, so [1] is 0x81 and [2] is 0x82; the version's 0xa0
// also has the constructed bit, 0x20.
constexpr uint8_t kTagIssuerUniqueID = 0x81;
constexpr uint8_t kTagSubjectUniqueID = 0x82;

// The critical extensions whose presence changes nothing for a self-signed certificate that only
// carries a key: anything else marked critical is a meaning we would be ignoring.
constexpr std::array<std::string_view, 3> kUnderstoodCritical = {
    "2.5.29.15",  // key usage
    "2.5.29.19",  // basic constraints
    "2.5.29.37",  // extended key usage
};

// A hundred years: the certificate lives as long as the process, and a peer's wrong clock should
// never make it look expired.
constexpr int64_t kValiditySeconds = int64_t{100} * 365 * 24 * 3600;
constexpr int64_t kBackdateSeconds = 3600;
// The subject and issuer name: one serialNumber attribute, as nothing else names a peer here.
constexpr const char* kSerialNumberOID = "2.5.4.5";

// Views into the buffer being read, so they last only as long as it does. content is the value
// alone; whole includes the tag and length bytes, which matter where a signature covers the
// element.
struct derElement {
  uint8_t tag = 0;
  ByteView content;
  ByteView whole;
};

norvex::Error malformed(std::string_view what) {
  return Errorf("%w: malformed %s", ErrBadCertificate, what);
}

// One element of strict DER from the front of in: a one-byte tag, a definite length in its
// shortest form.
Result<derElement> readElement(ByteView& in, std::string_view what) {
  if (in.size() < 2) return Fail(malformed(what));
  derElement e;
  e.tag = in[0];
  // Five low bits all set announce a tag number that continues in further bytes, which this reader
  // doesn't take.
  if ((e.tag & 0x1f) == 0x1f) return Fail(malformed(what));
  size_t length = in[1];
  size_t header = 2;
  if (length & 0x80) {
    const size_t count = length & 0x7f;
    // A count of 0 is the indefinite form, and a zero first byte means a shorter length would have
    // done. The size test has to come before in[2] is read. Four bytes at most keep the length
    // within 32 bits.
    if (count == 0 || count > 4 || in.size() < 2 + count || in[2] == 0) {
      return Fail(malformed(what));
    }
    // For example 0x82 0x01 0x2c gives a count of 2 and a length of 1 * 256 + 44 = 300.
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    // Lengths below 128 belong in the short form, so 0x81 0x04 is refused.
    if (length < 0x80) return Fail(malformed(what));
    header += count;
  }
  // header is known to fit by now, so the subtraction can't wrap, whereas header + length could
  // where size_t has 32 bits.
  if (in.size() - header < length) return Fail(malformed(what));
  e.content = in.subspan(header, length);
  e.whole = in.first(header + length);
  in = in.subspan(header + length);
  return e;
}

// The element is consumed even when its tag is wrong; callers stop at the first error, so the
// advanced view isn't used again.
Result<derElement> expect(ByteView& in, uint8_t tag, std::string_view what) {
  auto e = readElement(in, what);
  if (!e) return e;
  if (e->tag != tag) return Fail(malformed(what));
  return e;
}

// Writes the lengths readElement accepts: one byte below 128, otherwise 0x80 plus the number of
// length bytes and then those bytes, highest first. 300 becomes 0x82 0x01 0x2c.
void appendLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t digits[sizeof(size_t)];
  size_t count = 0;
  // Collects the bytes lowest first, because their number isn't known until n runs out; they are
  // then written in reverse.
  for (; n != 0; n >>= 8) digits[count++] = static_cast<uint8_t>(n);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count != 0) out.push_back(digits[--count]);
}

// content must not be a view into out, as the appends may move out's storage.
void appendElement(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// Doesn't wrap ErrBadCertificate; callers add it where the peer's bytes, and not the library,
// caused the failure.
norvex::Error tlsError(std::string_view doing, int code) {
  return Errorf("%s: %s", doing, gnutls_strerror(code));
}

// Borrows the bytes, so they must outlive the datum. GnuTLS has no const datum, hence the cast; it
// is used here for input that GnuTLS only reads.
gnutls_datum_t datum(ByteView bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Frees the GnuTLS object on every way out of a scope; the null test covers an init that failed or
// was never reached.
struct crtHandle {
  gnutls_x509_crt_t crt = nullptr;
  ~crtHandle() {
    if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  }
};

struct pubkeyHandle {
  gnutls_pubkey_t key = nullptr;
  ~pubkeyHandle() {
    if (key != nullptr) gnutls_pubkey_deinit(key);
  }
};

struct privkeyHandle {
  gnutls_privkey_t key = nullptr;
  ~privkeyHandle() {
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
};

// The parts of the certificate that GnuTLS does not hand out as they stand in the bytes: what the
// self-signature covers, the signature, and the SubjectPublicKeyInfo the host key signed.
struct certificateParts {
  // With its tag and length bytes, as the self-signature covers those too.
  ByteView tbs;
  // Without the byte at the front of the BIT STRING that counts unused bits.
  ByteView signature;
  ByteView subjectPublicKeyInfo;
};

// Walks the three outer parts, then the fields of the first up to the public key. The views it
// returns point into the caller's bytes, which must outlive them.
Result<certificateParts> splitCertificate(ByteView der) {
  auto outer = expect(der, kTagSequence, "certificate");
  if (!outer) return Fail(outer.error());
  // expect has moved der past the sequence, so whatever remains would be bytes trailing the
  // certificate.
  if (!der.empty()) return Fail(malformed("certificate"));
  ByteView body = outer->content;
  auto tbs = expect(body, kTagSequence, "certificate");
  if (!tbs) return Fail(tbs.error());
  if (auto alg = expect(body, kTagSequence, "certificate"); !alg) return Fail(alg.error());
  auto sig = expect(body, kTagBitString, "certificate signature");
  if (!sig) return Fail(sig.error());
  // The first content byte is the number of unused bits at the end. A signature is made of whole
  // bytes, so it has to be 0.
  if (!body.empty() || sig->content.empty() || sig->content[0] != 0) {
    return Fail(malformed("certificate signature"));
  }

  certificateParts parts;
  parts.tbs = tbs->whole;
  parts.signature = sig->content.subspan(1);
  ByteView fields = tbs->content;
  // The version may be left out, so it is stepped over only when its tag is there. Counting it as
  // one of the five fields below would make the key land on the wrong element.
  if (!fields.empty() && fields[0] == kTagVersion) {
    if (auto v = readElement(fields, "certificate version"); !v) return Fail(v.error());
  }
  // serial, signature algorithm, issuer, validity, subject
  for (int i = 0; i < 5; ++i) {
    if (auto f = readElement(fields, "certificate"); !f) return Fail(f.error());
  }
  auto spki = expect(fields, kTagSequence, "subject public key info");
  if (!spki) return Fail(spki.error());
  parts.subjectPublicKeyInfo = spki->whole;
  // Optional unique ids and the extensions follow the key. Reading on to the end also refuses a
  // broken element among them.
  while (!fields.empty()) {
    auto f = readElement(fields, "certificate");
    if (!f) return Fail(f.error());
    if (f->tag == kTagIssuerUniqueID || f->tag == kTagSubjectUniqueID) {
      return Fail(Errorf("%w: carries a unique identifier", ErrBadCertificate));
    }
  }
  return parts;
}

// Generate and checkCertificate both build the message here, so what is signed and what is
// verified can't drift apart.
Bytes signedMessage(ByteView subjectPublicKeyInfo) {
  Bytes message(kSignaturePrefix.size() + subjectPublicKeyInfo.size());
  auto at = std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), message.begin());
  std::copy(subjectPublicKeyInfo.begin(), subjectPublicKeyInfo.end(), at);
  return message;
}

bool understoodCritical(std::string_view oid) {
  for (std::string_view known : kUnderstoodCritical) {
    if (oid == known) return true;
  }
  return false;
}

// The extension's value, once; refuses unknown critical extensions on the way.
Result<Bytes> publicKeyExtension(gnutls_x509_crt_t crt) {
  std::optional<Bytes> found;
  // Goes through every index instead of stopping at our extension, since a second copy or an
  // unknown critical extension may come after it.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t oidSize = sizeof oid;
    unsigned int critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, i, oid, &oidSize, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return Fail(Errorf("%w: %w", ErrBadCertificate, tlsError("extension", rc)));
    // Ends the name at its terminator, within the buffer, whether or not oidSize counts that zero.
    const std::string_view name(oid, ::strnlen(oid, sizeof oid));
    if (name == kPublicKeyExtensionOID) {
      if (found) return Fail(Errorf("%w: two libp2p public key extensions", ErrBadCertificate));
      gnutls_datum_t value{};
      if (const int got = gnutls_x509_crt_get_extension_data2(crt, i, &value); got < 0) {
        return Fail(Errorf("%w: %w", ErrBadCertificate, tlsError("extension", got)));
      }
      found = Bytes(value.data, value.data + value.size);
      // GnuTLS allocated the value, so it is freed once copied.
      gnutls_free(value.data);
      // Passes over the critical test below: our own extension is taken with or without the mark.
      continue;
    }
    if (critical != 0 && !understoodCritical(name)) {
      return Fail(Errorf("%w: unknown critical extension %s", ErrBadCertificate, name));
    }
  }
  if (!found) return Fail(Errorf("%w: no libp2p public key extension", ErrBadCertificate));
  return *std::move(found);
}

}  // namespace

// The body is built first because its length is written ahead of it. An empty key and an empty
// signature give 0x30 0x04 0x04 0x00 0x04 0x00.
Bytes EncodeSignedKey(const SignedKey& key) {
  Bytes body;
  appendElement(body, kTagOctetString, key.PublicKey);
  appendElement(body, kTagOctetString, key.Signature);
  Bytes out;
  appendElement(out, kTagSequence, body);
  return out;
}

// Copies both strings out, so the result doesn't depend on der. Empty strings pass here; whether
// they form a key and a signature is settled by checkCertificate.
Result<SignedKey> DecodeSignedKey(ByteView der) {
  auto outer = expect(der, kTagSequence, "signed key");
  if (!outer) return Fail(outer.error());
  if (!der.empty()) return Fail(malformed("signed key"));
  ByteView body = outer->content;
  auto publicKey = expect(body, kTagOctetString, "signed key");
  if (!publicKey) return Fail(publicKey.error());
  auto signature = expect(body, kTagOctetString, "signed key");
  if (!signature) return Fail(signature.error());
  if (!body.empty()) return Fail(malformed("signed key"));
  return SignedKey{Bytes(publicKey->content.begin(), publicKey->content.end()),
                   Bytes(signature->content.begin(), signature->content.end())};
}

// The order matters: the certificate needs its key before the SubjectPublicKeyInfo can be exported
// and signed, the extension has to be in place before the self-signature that covers it, and the
// DER is exported last. On an early return cert frees what was made so far.
Result<Certificate> Certificate::Generate(const crypto::PrivateKey& hostKey, Time now) {
  Certificate cert;
  gnutls_x509_privkey_t key = nullptr;
  if (const int rc = gnutls_x509_privkey_init(&key); rc < 0) {
    return Fail(tlsError("certificate key", rc));
  }
  // cert owns the key from here on; the raw pointer is only borrowed for the calls below.
  cert.key_.reset(key);
  if (const int rc = gnutls_x509_privkey_generate(
          key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0) {
    return Fail(tlsError("generate certificate key", rc));
  }
  gnutls_x509_crt_t crt = nullptr;
  if (const int rc = gnutls_x509_crt_init(&crt); rc < 0) return Fail(tlsError("certificate", rc));
  cert.crt_.reset(crt);

  std::array<uint8_t, 16> serial{};
  if (const int rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); rc < 0) {
    return Fail(tlsError("certificate serial", rc));
  }
  // A first byte of 0x80 becomes 0x00 and then 0x01, so the number stays positive and keeps its 16
  // bytes.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // and no leading zero byte to strip
  // The hex text, 32 characters long, becomes both subject and issuer, which have to be equal in a
  // self-signed certificate.
  const std::string serialText = norvex::HexEncode(serial);

  if (const int rc = gnutls_x509_crt_set_key(crt, key); rc < 0) {
    return Fail(tlsError("certificate key", rc));
  }
  gnutls_pubkey_t pub = nullptr;
  pubkeyHandle pubHandle;
  if (const int rc = gnutls_pubkey_init(&pub); rc < 0) return Fail(tlsError("public key", rc));
  pubHandle.key = pub;
  if (const int rc = gnutls_pubkey_import_x509(pub, crt, 0); rc < 0) {
    return Fail(tlsError("public key", rc));
  }
  gnutls_datum_t spki{};
  // These bytes must equal the element splitCertificate cuts out of the finished certificate, or
  // the host key's signature won't verify there.
  if (const int rc = gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki); rc < 0) {
    return Fail(tlsError("public key", rc));
  }
  const Bytes message = signedMessage(ByteView(spki.data, spki.size));
  gnutls_free(spki.data);
  const crypto::Signature signature = hostKey.Sign(message);
  const Bytes extension =
      EncodeSignedKey({hostKey.Public().Marshal(), Bytes(signature.begin(), signature.end())});

  const int64_t notBefore = now.Unix() - kBackdateSeconds;
  const int64_t notAfter = now.Unix() + kValiditySeconds;
  // rc carries the first failure along: a step runs only while those before it succeeded, and one
  // test at the end reports it. Extensions require version 3.
  int rc = gnutls_x509_crt_set_version(crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(notBefore));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(notAfter));
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt, kSerialNumberOID, 0, serialText.data(),
                                       static_cast<unsigned>(serialText.size()));
  }
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_issuer_dn_by_oid(crt, kSerialNumberOID, 0, serialText.data(),
                                              static_cast<unsigned>(serialText.size()));
  }
  if (rc >= 0) {
    // Not critical: peers that predate the extension's critical marking still take it.
    rc = gnutls_x509_crt_set_extension_by_oid(crt, kPublicKeyExtensionOID, extension.data(),
                                              extension.size(), 0);
  }
  if (rc < 0) return Fail(tlsError("certificate fields", rc));

  // The signing call takes GnuTLS's abstract key type, so the key is wrapped. The wrapper refers
  // to the key without copying it, and being declared after cert it is destroyed first.
  privkeyHandle signer;
  if (rc = gnutls_privkey_init(&signer.key); rc < 0) return Fail(tlsError("certificate key", rc));
  if (rc = gnutls_privkey_import_x509(signer.key, key, 0); rc < 0) {
    return Fail(tlsError("certificate key", rc));
  }
  // The certificate is its own issuer, so it is passed twice. Fields changed after this would no
  // longer match the signature.
  if (rc = gnutls_x509_crt_privkey_sign(crt, crt, signer.key, GNUTLS_DIG_SHA256, 0); rc < 0) {
    return Fail(tlsError("sign certificate", rc));
  }
  gnutls_datum_t der{};
  if (rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der); rc < 0) {
    return Fail(tlsError("export certificate", rc));
  }
  cert.der_.assign(der.data, der.data + der.size);
  gnutls_free(der.data);
  return cert;
}

namespace {

// Also refuses an empty chain, so chain[0] exists. The view returned still points at the caller's
// bytes.
Result<ByteView> onlyCertificate(std::span<const ByteView> chain) {
  if (chain.size() != 1) {
    return Fail(Errorf("%w: expected one certificate, got %d", ErrBadCertificate, chain.size()));
  }
  return chain[0];
}

// Both ends are included: with notAfter at 1000, a now of 1000 passes and 1001 fails. It stands
// apart from checkCertificate so that VerifiedChains can repeat it for a certificate it remembers.
Result<void> checkValidity(int64_t notBefore, int64_t notAfter, Time now) {
  if (now.Unix() < notBefore) {
    return Fail(Errorf("%w: not valid before %s", ErrBadCertificate,
                       Time::FromUnix(notBefore).FormatRFC3339()));
  }
  if (now.Unix() > notAfter) {
    return Fail(
        Errorf("%w: expired at %s", ErrBadCertificate, Time::FromUnix(notAfter).FormatRFC3339()));
  }
  return {};
}

struct checkedCertificate {
  crypto::PublicKey hostKey;
  int64_t notBefore = 0;
  int64_t notAfter = 0;
};

// Two signatures form the proof: the certificate key signs the certificate, and the host key signs
// the certificate key. Shape and validity come first, being cheaper than either signature. The
// parts point into der, so der must stay alive throughout.
Result<checkedCertificate> checkCertificate(ByteView der, Time now) {
  auto parts = splitCertificate(der);
  if (!parts) return Fail(parts.error());

  crtHandle crt;
  if (const int rc = gnutls_x509_crt_init(&crt.crt); rc < 0) {
    return Fail(tlsError("certificate", rc));
  }
  const gnutls_datum_t raw = datum(der);
  if (const int rc = gnutls_x509_crt_import(crt.crt, &raw, GNUTLS_X509_FMT_DER); rc < 0) {
    return Fail(Errorf("%w: %w", ErrBadCertificate, tlsError("parse", rc)));
  }

  const time_t notBefore = gnutls_x509_crt_get_activation_time(crt.crt);
  const time_t notAfter = gnutls_x509_crt_get_expiration_time(crt.crt);
  // GnuTLS returns -1 for a time it can't read.
  if (notBefore == static_cast<time_t>(-1) || notAfter == static_cast<time_t>(-1)) {
    return Fail(malformed("validity"));
  }
  if (auto valid = checkValidity(notBefore, notAfter, now); !valid) return Fail(valid.error());

  pubkeyHandle pub;
  if (const int rc = gnutls_pubkey_init(&pub.key); rc < 0) return Fail(tlsError("public key", rc));
  if (const int rc = gnutls_pubkey_import_x509(pub.key, crt.crt, 0); rc < 0) {
    return Fail(Errorf("%w: %w", ErrBadCertificate, tlsError("public key", rc)));
  }
  const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.crt);
  if (algorithm < 0) {
    return Fail(Errorf("%w: %w", ErrBadCertificate, tlsError("signature algorithm", algorithm)));
  }
  const gnutls_datum_t tbs = datum(parts->tbs);
  const gnutls_datum_t selfSignature = datum(parts->signature);
  // Verifies the received bytes with the certificate's own key, whatever issuer it names.
  if (gnutls_pubkey_verify_data2(pub.key, static_cast<gnutls_sign_algorithm_t>(algorithm), 0, &tbs,
                                 &selfSignature) < 0) {
    return Fail(Errorf("%w: self-signature does not verify", ErrBadCertificate));
  }

  auto extension = publicKeyExtension(crt.crt);
  if (!extension) return Fail(extension.error());
  auto signedKey = DecodeSignedKey(*extension);
  if (!signedKey) return Fail(signedKey.error());
  auto hostKey = crypto::UnmarshalPublicKey(signedKey->PublicKey);
  // Wraps both errors, so a caller can recognise a bad certificate and also the cause, such as an
  // unsupported key type.
  if (!hostKey) return Fail(Errorf("%w: host key: %w", ErrBadCertificate, hostKey.error()));
  // The message uses the key of this very certificate, so an extension copied from another one
  // fails: its signature covers a different key.
  if (!hostKey->Verify(signedMessage(parts->subjectPublicKeyInfo), signedKey->Signature)) {
    return Fail(Errorf("%w: host key signature does not verify", ErrBadCertificate));
  }
  return checkedCertificate{*hostKey, notBefore, notAfter};
}

}  // namespace

Result<crypto::PublicKey> VerifyChain(std::span<const ByteView> chain, Time now) {
  auto der = onlyCertificate(chain);
  if (!der) return Fail(der.error());
  auto checked = checkCertificate(*der, now);
  if (!checked) return Fail(checked.error());
  return checked->hostKey;
}

Result<multiformats::PeerID> PeerIDFromChain(std::span<const ByteView> chain, Time now) {
  auto key = VerifyChain(chain, now);
  if (!key) return Fail(key.error());
  return multiformats::PeerID::FromPublicKey(key->Marshal());
}

// Finds the certificate by the digest of its bytes. A hit repeats only the validity test; a miss
// runs the full check and stores the result if it passes. Refusals are not stored, so they take no
// room from certificates that passed.
Result<multiformats::PeerID> VerifiedChains::PeerID(std::span<const ByteView> chain, Time now) {
  auto der = onlyCertificate(chain);
  if (!der) return Fail(der.error());
  std::array<uint8_t, 32> digest{};
  if (const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, der->data(), der->size(), digest.data());
      rc < 0) {
    return Fail(tlsError("certificate digest", rc));
  }
  const std::string key(digest.begin(), digest.end());
  auto it = byDigest_.find(key);
  if (it == byDigest_.end()) {
    auto checked = checkCertificate(*der, now);
    if (!checked) return Fail(checked.error());
    // Room is made before the insert, so there are never more than kCapacity entries. The one that
    // passed first goes first; a hit doesn't move an entry back.
    if (order_.size() == kCapacity) {
      byDigest_.erase(order_.front());
      order_.pop_front();
    }
    it = byDigest_.emplace(key, passed{checked->hostKey, checked->notBefore, checked->notAfter})
             .first;
    // order_ and byDigest_ must hold the same keys, or the eviction above would miss its entry.
    order_.push_back(key);
  } else if (auto valid = checkValidity(it->second.notBefore, it->second.notAfter, now); !valid) {
    return Fail(valid.error());
  }
  return multiformats::PeerID::FromPublicKey(it->second.key.Marshal());
}

}  // namespace p2p::quic
