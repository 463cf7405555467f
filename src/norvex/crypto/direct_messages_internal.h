#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"

// The steps the envelope and file-transfer operations share. Callers outside this package use
// the functions of direct_messages.h and file_transfer.h.
namespace norvex::crypto {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;

// Fills a fresh nonce. Sealing draws nonces from the secure random source; only the tests that
// pin exact envelopes and chunks against their vectors give another.
using NonceSource = std::function<void(std::span<uint8_t>)>;
const NonceSource& systemNonceSource();

// X25519 between the two keys, then HKDF-SHA256 with salt and info: a 32-byte key.
Result<SecretBytes> deriveContextKey(ByteView ownPrivateKey, ByteView peerPublicKey,
                                     std::string_view salt, std::string_view info);

// The envelope key of one direction between two peers.
Result<SecretBytes> deriveKey(ByteView ownPrivateKey, ByteView peerPublicKey,
                              std::string_view senderFingerprint,
                              std::string_view recipientFingerprint);

// The envelope's associated data (the members before the ciphertext) and signed fields (the
// members before the signature), in protocol's one member order.
nlohmann::ordered_json associatedData(const protocol::DirectMessageEnvelope& e);
nlohmann::ordered_json signedFields(const protocol::DirectMessageEnvelope& e);
// CanonicalJSON(signedFields(e)) written into out from the text of associatedData(e): the
// ciphertext is the last member, so the signed text is that text with one member added.
void signedText(std::string& out, std::string_view associatedDataText, std::string_view ciphertext);

// The envelope is stamped with clock's time.
Result<protocol::DirectMessageEnvelope> sealToContact(
    const records::LocalIdentity& local, const records::Contact& recipient,
    std::string_view envelopeType, ByteView plaintext, bool includeSenderKeys, Clock& clock,
    const NonceSource& fillNonce = systemNonceSource());

Result<Bytes> openFromSenderMaterial(const records::LocalIdentity& local,
                                     std::string_view expectedSenderFingerprint,
                                     ByteView senderIdentityPublicKey,
                                     ByteView senderDevicePublicKey,
                                     const protocol::DirectMessageEnvelope& envelope);

// XChaCha20-Poly1305 under one key, failing as Go's chacha20poly1305 does.
class XChaCha20Poly1305 {
 public:
  static Result<XChaCha20Poly1305> New(ByteView key);
  // The ciphertext followed by the tag. The nonce must be kNonceSize bytes.
  Bytes Seal(ByteView nonce, ByteView plaintext, std::string_view additionalData) const;
  // The same into out, whose memory is reused.
  void Seal(Bytes& out, ByteView nonce, ByteView plaintext, std::string_view additionalData) const;
  // Decrypts in place: the buffer that held the ciphertext comes back holding the plaintext.
  Result<Bytes> Open(ByteView nonce, Bytes ciphertext, std::string_view additionalData) const;

 private:
  XChaCha20Poly1305() = default;
  SecretBytes key_;
};

}  // namespace norvex::crypto
