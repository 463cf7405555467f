/*
 * Turns a payload into an encrypted, signed envelope and back. Each exported sealing call ends in
 * sealToContact, which fills the header, derives a key, encrypts with the header's JSON as
 * associated data and signs header and ciphertext together. Each exported opening call ends in
 * openFromSenderMaterial, which rebuilds the same texts from the decoded fields and checks the
 * signature before it derives a key or decrypts. Both sides must produce these texts byte for byte
 * alike. The only working memory kept between calls is a pair of buffers per thread.
 */
#include "norvex/crypto/direct_messages.h"

#include <sodium.h>

#include <string>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/time.h"
#include "norvex/crypto/direct_messages_internal.h"
#include "norvex/crypto/hkdf.h"

namespace norvex::crypto {

using protocol::DirectMessageEnvelope;

namespace {

// Salt and prefix both feed the key derivation, so a change to either makes existing envelopes
// impossible to open. The golden vectors spell out both.
constexpr std::string_view kEnvelopeSalt = "quorin-mesh-tidal-k7w";
constexpr std::string_view kEnvelopeInfoPrefix = "norvex-dm-v1:";

// Go's chacha20poly1305 reports every failed Open, a short ciphertext included, with this one
// value; callers see it unchanged.
const Error kErrOpen = NewError("chacha20poly1305: message authentication failed");

// Sealing or opening a large body needs temporaries as large as the body: the raw ciphertext and
// the signed text. Fresh buffers of a megabyte are fresh pages, and faulting them in costs more
// than the cryptography does, so each thread keeps its buffers for the next call, up to a size
// that covers a whole direct-message packet (the string's growth doubling included).
constexpr size_t kScratchKept = size_t{4} << 20;

struct Scratch {
  Bytes sealed;
  std::string signedText;
};

// The calling thread's buffers for one seal or open. What a rare larger body left behind is
// dropped at the end, so an idle thread holds little.
class ScratchLease {
 public:
  // The buffers still hold what the thread's last call left, so a user must overwrite them before
  // reading: Seal resizes and fills sealed, signedText clears its output first.
  ScratchLease() : s_(buffers()) {}
  ~ScratchLease() {
    // Swapping with an empty temporary gives the memory back, which clear() need not do. A
    // capacity of 5 MiB is dropped here, one of exactly 4 MiB is kept.
    if (s_.sealed.capacity() > kScratchKept) Bytes().swap(s_.sealed);
    if (s_.signedText.capacity() > kScratchKept) std::string().swap(s_.signedText);
  }
  // Two leases alive on one thread would share the same buffers, so a lease cannot be copied.
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() const { return &s_; }

 private:
  static Scratch& buffers() {
    thread_local Scratch s;
    return s;
  }
  Scratch& s_;
};

}  // namespace

// The function-local static is built once, on first use, and lives to the end of the program, so
// the reference can serve as sealToContact's default argument.
const NonceSource& systemNonceSource() {
  static const NonceSource source = [](std::span<uint8_t> out) { FillRandom(out); };
  return source;
}

// The two ends arrive at one key from opposite halves: own private with peer public gives the same
// X25519 result on either side. The lengths are checked first because crypto_scalarmult takes bare
// pointers and reads 32 bytes from each. With both keys bad, the private key's error is the one
// reported.
Result<SecretBytes> deriveContextKey(ByteView ownPrivateKey, ByteView peerPublicKey,
                                     std::string_view salt, std::string_view info) {
  if (auto ready = InitSodium(); !ready) return Fail(ready.error());
  if (ownPrivateKey.size() != crypto_scalarmult_SCALARBYTES) {
    return Fail(Errorf("load private key: %w", NewError("crypto/ecdh: invalid private key size")));
  }
  if (peerPublicKey.size() != crypto_scalarmult_BYTES) {
    return Fail(Errorf("load public key: %w", NewError("crypto/ecdh: invalid public key")));
  }
  // libsodium refuses exactly the all-zero result, which is what Go's ecdh refuses too.
  SecretBytes shared(crypto_scalarmult_BYTES);
  if (crypto_scalarmult(shared.data(), ownPrivateKey.data(), peerPublicKey.data()) != 0) {
    return Fail(
        Errorf("ecdh: %w", NewError("crypto/ecdh: bad X25519 remote ECDH input: low order point")));
  }
  // The raw X25519 output is not used as a key itself; HKDF mixes in salt and info, so different
  // purposes get different keys from one pair of peers.
  Result<SecretBytes> key = HKDF(shared, AsBytes(salt), AsBytes(info), kKeySize);
  if (!key) return Fail(Errorf("derive key: %w", key.error()));
  return key;
}

// The X25519 result is the same in both directions, so the order of the fingerprints is what
// separates them: A to B uses "norvex-dm-v1:A:B", B to A uses "norvex-dm-v1:B:A". The opener must
// therefore pass sender and recipient as the envelope has them, not as own and peer.
Result<SecretBytes> deriveKey(ByteView ownPrivateKey, ByteView peerPublicKey,
                              std::string_view senderFingerprint,
                              std::string_view recipientFingerprint) {
  std::string info;
  info.reserve(kEnvelopeInfoPrefix.size() + senderFingerprint.size() + 1 +
               recipientFingerprint.size());
  info.append(kEnvelopeInfoPrefix)
      .append(senderFingerprint)
      .append(":")
      .append(recipientFingerprint);
  return deriveContextKey(ownPrivateKey, peerPublicKey, kEnvelopeSalt, info);
}

nlohmann::ordered_json associatedData(const DirectMessageEnvelope& e) {
  return protocol::ToJSON(e, protocol::EnvelopePart::kAssociatedData);
}

// Must serialize to the same text that signedText assembles; the tampering test signs through this
// function and opens through the other.
nlohmann::ordered_json signedFields(const DirectMessageEnvelope& e) {
  return protocol::ToJSON(e, protocol::EnvelopePart::kSignedFields);
}

// Example: {"version":1,"nonce":"abc"} with ciphertext QUJD becomes
// {"version":1,"nonce":"abc","ciphertext":"QUJD"}. The input must be a compact object with at
// least one member, or the cut and the added comma give broken JSON. Neither view may point into
// out, which is cleared before they are read.
void signedText(std::string& out, std::string_view associatedDataText,
                std::string_view ciphertext) {
  // Appending one member is right only while the ciphertext alone separates the two parts; a part
  // added between them stops the build here.
  static_assert(static_cast<size_t>(protocol::EnvelopePart::kSignedFields) ==
                    static_cast<size_t>(protocol::EnvelopePart::kAssociatedData) + 1,
                "the signed fields are the associated data and the ciphertext");
  constexpr std::string_view kKey =
      protocol::DirectMessageEnvelopeKey(&DirectMessageEnvelope::Ciphertext);
  associatedDataText.remove_suffix(1);  // the closing brace
  out.clear();
  out.append(associatedDataText).append(",\"").append(kKey).append("\":");
  // When opening, the ciphertext is still an arbitrary received string, not yet decoded as base64,
  // so quotes and the like need the escapes the signer's JSON had.
  AppendJSONString(out, ciphertext);
  out.push_back('}');
}

// The constructor is private, so an instance from here holds a key of the full length, and Seal
// and Open need not check it again.
Result<XChaCha20Poly1305> XChaCha20Poly1305::New(ByteView key) {
  if (auto ready = InitSodium(); !ready) return Fail(ready.error());
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return Fail(NewError("chacha20poly1305: bad key length"));
  }
  XChaCha20Poly1305 aead;
  aead.key_.assign(key.begin(), key.end());
  return aead;
}

Bytes XChaCha20Poly1305::Seal(ByteView nonce, ByteView plaintext,
                              std::string_view additionalData) const {
  Bytes out;
  Seal(out, nonce, plaintext, additionalData);
  return out;
}

// The output is the plaintext's length plus a 16-byte tag: 9 bytes become 25. The plaintext must
// not lie in out, since the resize may move or overwrite it.
void XChaCha20Poly1305::Seal(Bytes& out, ByteView nonce, ByteView plaintext,
                             std::string_view additionalData) const {
  out.resize(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(additionalData.data()), additionalData.size(), nullptr,
      nonce.data(), key_.data());
  out.resize(static_cast<size_t>(written));
}

// Taking the ciphertext by value lets a caller move its buffer in and avoid a second one of the
// same size. A ciphertext of exactly 16 bytes is all tag and opens to an empty plaintext.
Result<Bytes> XChaCha20Poly1305::Open(ByteView nonce, Bytes ciphertext,
                                      std::string_view additionalData) const {
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return Fail(NewError("chacha20poly1305: bad nonce length passed to Open"));
  }
  if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return Fail(kErrOpen);
  unsigned long long written = 0;
  // Input and output are the same memory, which libsodium allows. On failure the buffer is dropped
  // and only the error goes back.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          ciphertext.data(), &written, nullptr, ciphertext.data(), ciphertext.size(),
          reinterpret_cast<const unsigned char*>(additionalData.data()), additionalData.size(),
          nonce.data(), key_.data()) != 0) {
    return Fail(kErrOpen);
  }
  // Cuts off the room the tag took: 22 bytes in, 6 out.
  ciphertext.resize(static_cast<size_t>(written));
  return ciphertext;
}

// The order matters: each header field must be set before associatedData is taken, the ciphertext
// before the signed text, the signature last. A header field changed later would fail both the
// signature and the tag at the recipient.
Result<DirectMessageEnvelope> sealToContact(const records::LocalIdentity& local,
                                            const records::Contact& recipient,
                                            std::string_view envelopeType, ByteView plaintext,
                                            bool includeSenderKeys, Clock& clock,
                                            const NonceSource& fillNonce) {
  uint8_t nonce[kNonceSize];
  fillNonce(nonce);
  const int64_t now = clock.Now().Unix();

  DirectMessageEnvelope e;
  e.Version = protocol::kDirectMessageEnvelopeVersion;
  e.Type = std::string(envelopeType);
  e.SenderFingerprint = local.Fingerprint;
  e.SenderDeviceID = local.Device.ID;
  // Without this the two fields stay empty and their members are left out of the JSON; either way
  // the result is signed.
  if (includeSenderKeys) {
    e.SenderIdentityKey = Base64URLEncode(local.IdentityPublicKey);
    e.SenderDeviceKey = Base64URLEncode(local.Device.PublicKey);
  }
  e.RecipientFingerprint = recipient.Fingerprint;
  e.CreatedAtUnix = now;
  e.Nonce = Base64URLEncode(nonce);

  Result<SecretBytes> key = deriveKey(local.Device.PrivateKey, recipient.DevicePublicKey,
                                      local.Fingerprint, recipient.Fingerprint);
  if (!key) return Fail(key.error());
  Result<XChaCha20Poly1305> aead = XChaCha20Poly1305::New(*key);
  if (!aead) return Fail(Errorf("create AEAD: %w", aead.error()));
  Result<std::string> ad = CanonicalJSON(associatedData(e));
  if (!ad) return Fail(Errorf("marshal aad: %w", ad.error()));
  ScratchLease buffers;
  aead->Seal(buffers->sealed, nonce, plaintext, *ad);
  e.Ciphertext = Base64URLEncode(buffers->sealed);
  signedText(buffers->signedText, *ad, e.Ciphertext);

  // crypto_sign_detached takes a bare pointer and reads 64 bytes, so a bare 32-byte seed is
  // refused here.
  if (local.IdentityPrivateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return Fail(Errorf("invalid identity private key length %d", local.IdentityPrivateKey.size()));
  }
  uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, AsBytes(buffers->signedText).data(),
                       buffers->signedText.size(), local.IdentityPrivateKey.data());
  e.Signature = Base64URLEncode(signature);
  return e;
}

// The order of the checks decides which error a caller sees, and the tests pin it: signature
// encoding, sender fingerprint, missing keys, identity key length, signature, then key derivation,
// nonce, ciphertext and tag.
Result<Bytes> openFromSenderMaterial(const records::LocalIdentity& local,
                                     std::string_view expectedSenderFingerprint,
                                     ByteView senderIdentityPublicKey,
                                     ByteView senderDevicePublicKey,
                                     const DirectMessageEnvelope& envelope) {
  // deriveKey initializes libsodium too, but the signature check runs before it.
  if (auto ready = InitSodium(); !ready) return Fail(ready.error());
  Result<std::string> ad = CanonicalJSON(associatedData(envelope));
  if (!ad) return Fail(Errorf("marshal signed fields: %w", ad.error()));
  ScratchLease buffers;
  signedText(buffers->signedText, *ad, envelope.Ciphertext);
  const std::string& text = buffers->signedText;
  Result<Bytes> signature = Base64URLDecode(envelope.Signature);
  if (!signature) return Fail(Errorf("decode signature: %w", signature.error()));
  if (envelope.SenderFingerprint != expectedSenderFingerprint) {
    return Fail(NewError("envelope sender fingerprint mismatch"));
  }
  if (senderIdentityPublicKey.empty()) {
    return Fail(NewError("sender identity public key is required"));
  }
  if (senderDevicePublicKey.empty()) return Fail(NewError("sender device public key is required"));
  if (senderIdentityPublicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(
        Errorf("invalid sender identity public key length %d", senderIdentityPublicKey.size()));
  }
  // The length test comes first so that verification never reads past a short signature; a wrong
  // length gives the same error as a wrong signature.
  if (signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), AsBytes(text).data(), text.size(),
                                  senderIdentityPublicKey.data()) != 0) {
    return Fail(ErrEnvelopeSignature);
  }

  // The recipient fingerprint is the envelope's, not compared with the local one. One that differs
  // from what was sealed gives another key, and Open fails.
  Result<SecretBytes> key = deriveKey(local.Device.PrivateKey, senderDevicePublicKey,
                                      envelope.SenderFingerprint, envelope.RecipientFingerprint);
  if (!key) return Fail(key.error());
  Result<XChaCha20Poly1305> aead = XChaCha20Poly1305::New(*key);
  if (!aead) return Fail(Errorf("create AEAD: %w", aead.error()));
  Result<Bytes> nonce = Base64URLDecode(envelope.Nonce);
  if (!nonce) return Fail(Errorf("decode nonce: %w", nonce.error()));
  if (nonce->size() != kNonceSize) return Fail(Errorf("invalid nonce length %d", nonce->size()));
  Result<Bytes> ciphertext = Base64URLDecode(envelope.Ciphertext);
  if (!ciphertext) return Fail(Errorf("decode ciphertext: %w", ciphertext.error()));
  return aead->Open(*nonce, std::move(*ciphertext), *ad);
}

Result<DirectMessageEnvelope> SealToContact(const records::LocalIdentity& local,
                                            const records::Contact& recipient,
                                            std::string_view envelopeType, ByteView plaintext,
                                            Clock& clock) {
  return sealToContact(local, recipient, envelopeType, plaintext, false, clock);
}

Result<DirectMessageEnvelope> SealToContactWithSenderKeys(const records::LocalIdentity& local,
                                                          const records::Contact& recipient,
                                                          std::string_view envelopeType,
                                                          ByteView plaintext, Clock& clock) {
  return sealToContact(local, recipient, envelopeType, plaintext, true, clock);
}

Result<DirectMessageEnvelope> SealDirect(const records::LocalIdentity& local,
                                         const records::Contact& recipient, ByteView plaintext,
                                         Clock& clock) {
  return sealToContact(local, recipient, protocol::kEnvelopeTypeDirectMessage, plaintext, false,
                       clock);
}

// Uses the keys of the contact record; key fields in the envelope count only as signed header
// text.
Result<Bytes> OpenFromContact(const records::LocalIdentity& local, const records::Contact& sender,
                              const DirectMessageEnvelope& envelope) {
  return openFromSenderMaterial(local, sender.Fingerprint, sender.IdentityPublicKey,
                                sender.DevicePublicKey, envelope);
}

// Fingerprint and keys are taken as given. No link between them is worked out here, so the caller
// must have established it.
Result<Bytes> OpenFromSenderKeys(const records::LocalIdentity& local,
                                 std::string_view expectedSenderFingerprint,
                                 ByteView senderIdentityPublicKey, ByteView senderDevicePublicKey,
                                 const DirectMessageEnvelope& envelope) {
  return openFromSenderMaterial(local, expectedSenderFingerprint, senderIdentityPublicKey,
                                senderDevicePublicKey, envelope);
}

Result<Bytes> OpenDirect(const records::LocalIdentity& local, const records::Contact& sender,
                         const DirectMessageEnvelope& envelope) {
  // Runs before any cryptography, so a wrong type is reported even when the signature is bad as
  // well. The signature covers the type, so a successful open confirms it.
  if (envelope.Type != protocol::kEnvelopeTypeDirectMessage) {
    return Fail(Errorf("unexpected envelope type %q", envelope.Type));
  }
  return OpenFromContact(local, sender, envelope);
}

// Hashes the JSON rebuilt from the fields, so member order and white space on the wire do not
// change the id. Nothing is verified here.
Result<std::string> MessageID(const DirectMessageEnvelope& envelope) {
  Result<std::string> text = CanonicalJSON(protocol::ToJSON(envelope));
  if (!text) return Fail(Errorf("marshal envelope for message id: %w", text.error()));
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, AsBytes(*text).data(), text->size());
  return HexEncode(digest);
}

}  // namespace norvex::crypto
