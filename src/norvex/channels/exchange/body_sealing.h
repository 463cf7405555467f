#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/channels/members.h"
#include "norvex/identity/local_identity.h"
#include "norvex/protocol/channel_transport_message.h"

// The end-to-end layer of a channel message, the one that survives the owner's relay: the body
// sealed once under a fresh content key, that key wrapped for every recipient device, the
// sender's signature over the whole record and a proof, keyed by the channel key seed, that the
// sender holds the channel's current key. Pure functions: safe on any thread at once.
namespace norvex::exchange {

using protocol::ChannelTransportKeyBox;
using protocol::ChannelTransportMessage;

// One recipient of a sealed body: its fingerprint as the roster holds it and its X25519 key.
struct transportRecipientKey {
  std::string Fingerprint;
  Bytes DeviceKey;
};

// Fills out with fresh random bytes or fails. Sealing draws content keys and nonces from the
// system's secure source; only the tests that pin exact records against vectors give another.
using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;
const RandomSource& systemRandomSource();

// A sealed body: nonce and ciphertext as unpadded base64url, and one key box per recipient.
struct SealedTransportBody {
  std::string Nonce;
  std::string Ciphertext;
  std::vector<ChannelTransportKeyBox> KeyBoxes;
};

// Seals body for the recipients under the message's associated data. A blank body is not sealed:
// everything comes back empty and the body travels in the clear.
Result<SealedTransportBody> encryptTransportBody(
    std::string_view body, const std::vector<transportRecipientKey>& recipients,
    const identity::LocalIdentity& local, const ChannelTransportMessage& message,
    const RandomSource& random = systemRandomSource());
// One box per distinct lower-cased recipient fingerprint, sorted by it.
Result<std::vector<ChannelTransportKeyBox>> encryptBodyKeyBoxes(
    ByteView contentKey, const std::vector<transportRecipientKey>& recipients,
    const identity::LocalIdentity& local, const ChannelTransportMessage& message,
    const RandomSource& random = systemRandomSource());

// The key of one box, bound to the message's ids, owner, sender, recipient and time; sender and
// recipient reach the same key from their own private key and the other's public key.
Result<SecretBytes> deriveTransportWrapKey(ByteView ownPrivateKey, ByteView peerPublicKey,
                                           std::string_view recipientFingerprint,
                                           const ChannelTransportMessage& message);
// X25519 between the keys, then 32 bytes of HKDF-SHA256 with salt and info.
Result<SecretBytes> deriveChannelContextKey(ByteView privateKey, ByteView publicKey,
                                            std::string_view salt, std::string_view info);

// The associated data of the body and of one key box: the fields a relay must not change.
std::string channelBodyAAD(const ChannelTransportMessage& message);
std::string channelBodyKeyAAD(std::string_view recipientFingerprint,
                              const ChannelTransportMessage& message);

// The body as the local user reads it: the clear text of an unsealed message, else the opened
// ciphertext, with the content key from the local user's box.
Result<std::string> decryptTransportBody(const identity::LocalIdentity& local,
                                         const channels::Member& sender,
                                         const ChannelTransportMessage& message);
Result<SecretBytes> decryptBodyKeyBox(const identity::LocalIdentity& local,
                                      const channels::Member& sender,
                                      const ChannelTransportMessage& message);

// The record the sender signs: every field but the signature, the key boxes sorted by
// lower-cased fingerprint so that their order on the wire does not matter.
nlohmann::ordered_json signedChannelPayloadFields(const ChannelTransportMessage& message);
// The Ed25519 signature of the local identity as unpadded base64url.
Result<std::string> signTransportPayload(const identity::LocalIdentity& local,
                                         const ChannelTransportMessage& message);
// An empty signature passes; whether one is required is the receiver's decision.
Result<void> verifyTransportPayloadSignature(const channels::Member& sender,
                                             const ChannelTransportMessage& message);

// HMAC-SHA256 keyed by the channel key seed over the message's channel, generations, roster
// hash, transition, owner, sender, id and time, as unpadded base64url.
Result<std::string> buildTransportMembershipProof(std::string_view keySeed,
                                                  const ChannelTransportMessage& message);
// Unpadded base64url of exactly 32 bytes that encodes back to the same text.
bool isCanonicalTransportMembershipProof(std::string_view proof);
Result<void> validateTransportMembershipProof(std::string_view keySeed,
                                              const ChannelTransportMessage& message);

}  // namespace norvex::exchange
