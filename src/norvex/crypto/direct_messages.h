#pragma once

#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/error.h"
#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"

namespace norvex::crypto {

// An envelope whose signature does not verify under the key it was checked with: its bytes were
// not made by the sender it names, and no later state of the receiver changes that.
inline const Error ErrEnvelopeSignature = NewError("envelope signature verification failed");

// Sealing and opening of the envelope every peer-to-peer message travels in. The payload is
// encrypted with XChaCha20-Poly1305 under a key that X25519 between the two device keys and
// HKDF-SHA256 give, bound to sender and recipient; the header and the ciphertext are signed with
// the sender's Ed25519 identity key. Nothing is cached: each call derives its key again, and any
// number of calls may run at once.

// Seals plaintext for the contact's device as an envelope of the given type, stamped with the
// clock's time.
Result<protocol::DirectMessageEnvelope> SealToContact(const records::LocalIdentity& local,
                                                      const records::Contact& recipient,
                                                      std::string_view envelopeType,
                                                      ByteView plaintext,
                                                      Clock& clock = SystemClock());

// The same, with the local identity and device public keys in the envelope, for a recipient
// that does not know the sender yet ("contact_request").
Result<protocol::DirectMessageEnvelope> SealToContactWithSenderKeys(
    const records::LocalIdentity& local, const records::Contact& recipient,
    std::string_view envelopeType, ByteView plaintext, Clock& clock = SystemClock());

// A "direct_message" envelope without sender keys.
Result<protocol::DirectMessageEnvelope> SealDirect(const records::LocalIdentity& local,
                                                   const records::Contact& recipient,
                                                   ByteView plaintext,
                                                   Clock& clock = SystemClock());

// Verifies an envelope from the contact and returns its payload. Version, type, recipient,
// device id and time are authenticated but not judged: that is the caller's business.
Result<Bytes> OpenFromContact(const records::LocalIdentity& local, const records::Contact& sender,
                              const protocol::DirectMessageEnvelope& envelope);

// The same with the sender's fingerprint and raw public keys given directly, as for a contact
// request whose keys travel in the envelope itself.
Result<Bytes> OpenFromSenderKeys(const records::LocalIdentity& local,
                                 std::string_view expectedSenderFingerprint,
                                 ByteView senderIdentityPublicKey, ByteView senderDevicePublicKey,
                                 const protocol::DirectMessageEnvelope& envelope);

// OpenFromContact for an envelope that must be of type "direct_message".
Result<Bytes> OpenDirect(const records::LocalIdentity& local, const records::Contact& sender,
                         const protocol::DirectMessageEnvelope& envelope);

// The id of an envelope: 64 lower-case hex digits of the SHA-256 of its canonical JSON, the
// signature included. Sender, recipient and every relay compute the same id.
Result<std::string> MessageID(const protocol::DirectMessageEnvelope& envelope);

}  // namespace norvex::crypto
