/*
 * Seals a channel message body with XChaCha20-Poly1305 under a random content key, then seals that
 * key once per recipient under a wrap key made from X25519 and HKDF. Opening runs the same path
 * backwards: find the local user's box, derive the same wrap key, open the content key, open the
 * body. Both directions rebuild the associated data and key context from the message, so its bound
 * fields must be final before sealing. The proof goes into the message before signing, because the
 * signature covers it along with the sealed body.
 */
#include "norvex/channels/exchange/body_sealing.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/channels/password.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/channels/transition.h"
#include "norvex/crypto/hkdf.h"
#include "norvex/identity/identity.h"

namespace norvex::exchange {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// Serves twice in the key derivation, as the HKDF salt and as the start of the info string.
// Another value would give other wrap keys, and existing boxes would no longer open.
constexpr std::string_view kWrapLabel = "lumen-frost-orbit-vane-sigil";

const Error kErrOpen = NewError("chacha20poly1305: message authentication failed");

// Applied wherever a recipient fingerprint is compared or bound, on sealing and on opening alike,
// so that case and surrounding blanks cannot lead the two sides to different keys or associated
// data.
std::string lowerFingerprint(std::string_view fingerprint) {
  return identity::NormalizeFingerprint(fingerprint);
}

// XChaCha20-Poly1305 under one key; a key of any other length than 32 bytes is refused before
// libsodium sees it.
class Aead {
 public:
  // The constructor is private, so an Aead comes from here with libsodium initialised and a key of
  // the right length; Seal and Open rely on both and do not check again.
  static Result<Aead> New(ByteView key) {
    if (auto ready = InitSodium(); !ready) return Fail(ready.error());
    if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
      return Fail(NewError("chacha20poly1305: bad key length"));
    }
    Aead a;
    a.key_.assign(key.begin(), key.end());
    return a;
  }

  // The nonce must hold kNonceSize bytes: libsodium takes a bare pointer and reads that many. A
  // nonce must not be used twice under one key, which is why the callers draw a new one for each
  // call.
  Bytes Seal(ByteView nonce, ByteView plaintext, std::string_view ad) const {
    Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                               plaintext.size(),
                                               reinterpret_cast<const unsigned char*>(ad.data()),
                                               ad.size(), nullptr, nonce.data(), key_.data());
    out.resize(static_cast<size_t>(written));
    return out;
  }

  // A nonce of the wrong length is an error here, not a crash.
  template <class Out>
  Result<Out> Open(ByteView nonce, ByteView ciphertext, std::string_view ad) const {
    if (nonce.size() != kNonceSize) {
      return Fail(NewError("chacha20poly1305: bad nonce length passed to Open"));
    }
    // Must come before the subtraction below, which would wrap around to a huge size for an input
    // shorter than the 16-byte tag.
    if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return Fail(kErrOpen);
    Out out(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, 0);
    unsigned long long written = 0;
    // A nonzero return means that the key, nonce, ciphertext or associated data does not match the
    // tag. The buffer is dropped then, so nothing unauthenticated reaches the caller.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, ciphertext.data(),
            ciphertext.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
            nonce.data(), key_.data()) != 0) {
      return Fail(kErrOpen);
    }
    out.resize(static_cast<size_t>(written));
    return out;
  }

 private:
  Aead() = default;
  SecretBytes key_;
};

// The box recipients in sealing order: distinct lower-cased fingerprints, sorted.
Result<std::vector<transportRecipientKey>> boxRecipients(
    const std::vector<transportRecipientKey>& recipients) {
  std::vector<transportRecipientKey> kept;
  for (const transportRecipientKey& r : recipients) {
    std::string fingerprint = lowerFingerprint(r.Fingerprint);
    if (fingerprint.empty()) continue;
    // Tested before the duplicate check, so an entry without a key fails the whole call even when
    // the same fingerprint was already kept with one.
    if (r.DeviceKey.empty()) {
      return Fail(
          Errorf("channel body recipient %s is missing the device public key", fingerprint));
    }
    // The first entry for a fingerprint wins; a later one is dropped even if its key differs. The
    // scan compares normalised text, as kept holds no raw spelling.
    bool taken = std::any_of(kept.begin(), kept.end(), [&](const transportRecipientKey& k) {
      return k.Fingerprint == fingerprint;
    });
    if (taken) continue;
    kept.push_back({std::move(fingerprint), r.DeviceKey});
  }
  // Box nonces are drawn in this order, so a repeatable random source gives the same boxes however
  // the caller arranged the recipients.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.Fingerprint < b.Fingerprint; });
  return kept;
}

// Unpadded base64url of 32 bytes that encodes back to the same text, as the seed and the proof
// must be; the bytes come back in a wiping buffer, since the seed keys the proof.
std::optional<SecretBytes> canonical32(std::string_view text) {
  Result<Bytes> decoded = Base64URLDecode(text);
  std::optional<SecretBytes> out;
  // 43 characters carry 258 bits, two more than 32 bytes need. Encoding again and comparing
  // refuses text that sets those spare bits, so one value has one accepted spelling.
  if (decoded && decoded->size() == kKeySize && Base64URLEncode(*decoded) == text) {
    out.emplace(decoded->begin(), decoded->end());
  }
  // The decoded copy lies in a plain buffer, so it is wiped on the refused path as well as the
  // accepted one.
  if (decoded) WipeBytes(decoded->data(), decoded->size());
  return out;
}

}  // namespace

const RandomSource& systemRandomSource() {
  static const RandomSource source = [](std::span<uint8_t> out) -> Result<void> {
    FillRandom(out);
    return {};
  };
  return source;
}

// Random bytes are drawn in a fixed order: content key, body nonce, then one nonce per box. Two
// recipients take 32 + 24 + 24 + 24 = 104 bytes. Reordering the draws would change the records
// made from a repeatable source.
Result<SealedTransportBody> encryptTransportBody(
    std::string_view body, const std::vector<transportRecipientKey>& recipients,
    const identity::LocalIdentity& local, const ChannelTransportMessage& message,
    const RandomSource& random) {
  if (TrimSpace(body).empty()) return SealedTransportBody{};
  SecretBytes contentKey(kKeySize);
  if (auto r = random(contentKey); !r) {
    return Fail(Errorf("generate channel body content key: %w", r.error()));
  }
  Result<Aead> aead = Aead::New(contentKey);
  if (!aead) return Fail(Errorf("build channel body aead: %w", aead.error()));
  Bytes nonce(kNonceSize);
  if (auto r = random(nonce); !r) return Fail(Errorf("generate channel body nonce: %w", r.error()));
  Bytes sealed = aead->Seal(nonce, AsBytes(body), channelBodyAAD(message));
  auto boxes = encryptBodyKeyBoxes(contentKey, recipients, local, message, random);
  if (!boxes) return Fail(boxes.error());
  return SealedTransportBody{Base64URLEncode(nonce), Base64URLEncode(sealed), std::move(*boxes)};
}

Result<std::vector<ChannelTransportKeyBox>> encryptBodyKeyBoxes(
    ByteView contentKey, const std::vector<transportRecipientKey>& recipients,
    const identity::LocalIdentity& local, const ChannelTransportMessage& message,
    const RandomSource& random) {
  auto kept = boxRecipients(recipients);
  if (!kept) return Fail(kept.error());
  std::vector<ChannelTransportKeyBox> boxes;
  boxes.reserve(kept->size());
  for (const transportRecipientKey& r : *kept) {
    // Two devices share one X25519 secret for as long as their keys stay the same. The message id,
    // time and recipient mixed in here are what give each box a key of its own.
    auto wrapKey =
        deriveTransportWrapKey(local.Device.PrivateKey, r.DeviceKey, r.Fingerprint, message);
    if (!wrapKey) return Fail(wrapKey.error());
    Result<Aead> aead = Aead::New(*wrapKey);
    if (!aead) return Fail(Errorf("build channel body key aead: %w", aead.error()));
    Bytes nonce(kNonceSize);
    if (auto g = random(nonce); !g) {
      return Fail(Errorf("generate channel body key nonce: %w", g.error()));
    }
    Bytes sealed = aead->Seal(nonce, contentKey, channelBodyKeyAAD(r.Fingerprint, message));
    boxes.push_back({r.Fingerprint, Base64URLEncode(nonce), Base64URLEncode(sealed)});
  }
  return boxes;
}

Result<SecretBytes> deriveTransportWrapKey(ByteView ownPrivateKey, ByteView peerPublicKey,
                                           std::string_view recipientFingerprint,
                                           const ChannelTransportMessage& message) {
  // The recipient is the box's reader on both sides: the sealer passes the other party's
  // fingerprint, the opener its own. Owner and sender go in as spelled, so a change of case there
  // gives another key. For chan-1 at 1767225600 the label is followed by -v1:chan-1: and the
  // string ends in :1767225600.
  std::string info = Sprintf("%s-v1:%s:%s:%s:%s:%s:%d", kWrapLabel, message.ChannelID,
                             message.MessageID, message.OwnerFingerprint, message.SenderFingerprint,
                             lowerFingerprint(recipientFingerprint), message.CreatedAtUnix);
  return deriveChannelContextKey(ownPrivateKey, peerPublicKey, kWrapLabel, info);
}

Result<SecretBytes> deriveChannelContextKey(ByteView privateKey, ByteView publicKey,
                                            std::string_view salt, std::string_view info) {
  if (auto ready = InitSodium(); !ready) return Fail(ready.error());
  if (privateKey.size() != crypto_scalarmult_SCALARBYTES) {
    return Fail(
        Errorf("load channel private key: %w", NewError("crypto/ecdh: invalid private key size")));
  }
  if (publicKey.size() != crypto_scalarmult_BYTES) {
    return Fail(Errorf("load channel public key: %w", NewError("crypto/ecdh: invalid public key")));
  }
  // libsodium refuses exactly the all-zero shared secret of a low-order point.
  SecretBytes shared(crypto_scalarmult_BYTES);
  if (crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()) != 0) {
    return Fail(Errorf("channel ecdh: %w",
                       NewError("crypto/ecdh: bad X25519 remote ECDH input: low order point")));
  }
  Result<SecretBytes> key = crypto::HKDF(shared, AsBytes(salt), AsBytes(info), kKeySize);
  if (!key) return Fail(Errorf("derive channel key: %w", key.error()));
  return key;
}

// Sealing and opening must produce this text byte for byte, so changing a label, a separator or
// the order makes existing messages unreadable. Kind, both generations and the roster hash stand
// here but not in the box's text; channel name, key hint and sender label stand in neither.
std::string channelBodyAAD(const ChannelTransportMessage& m) {
  return Sprintf(
      "v=%d|kind=%s|channel=%s|keyv=%d|memberv=%d|memberh=%s|message=%s|owner=%s|"
      "sender=%s|created=%d",
      m.Version, m.Kind, m.ChannelID, m.ChannelKeyVersion, m.ChannelMemberVersion,
      m.ChannelMemberHash, m.MessageID, m.OwnerFingerprint, m.SenderFingerprint, m.CreatedAtUnix);
}

// Naming the recipient ties a box to its reader: relabelled for somebody else, it no longer opens.
std::string channelBodyKeyAAD(std::string_view recipientFingerprint,
                              const ChannelTransportMessage& m) {
  return Sprintf("v=%d|channel=%s|message=%s|owner=%s|sender=%s|recipient=%s|created=%d", m.Version,
                 m.ChannelID, m.MessageID, m.OwnerFingerprint, m.SenderFingerprint,
                 lowerFingerprint(recipientFingerprint), m.CreatedAtUnix);
}

Result<std::string> decryptTransportBody(const identity::LocalIdentity& local,
                                         const channels::Member& sender,
                                         const ChannelTransportMessage& message) {
  // The choice rests on the ciphertext alone. An unsealed message needs no box and no device key
  // of the sender, and its text is returned untrimmed.
  if (TrimSpace(message.BodyCiphertext).empty()) return message.BodyPlaintext;
  auto contentKey = decryptBodyKeyBox(local, sender, message);
  if (!contentKey) return Fail(contentKey.error());
  Result<Aead> aead = Aead::New(*contentKey);
  if (!aead) return Fail(Errorf("build channel body aead: %w", aead.error()));
  Result<Bytes> nonce = Base64URLDecode(message.BodyNonce);
  if (!nonce) return Fail(Errorf("decode channel body nonce: %w", nonce.error()));
  Result<Bytes> sealed = Base64URLDecode(message.BodyCiphertext);
  if (!sealed) return Fail(Errorf("decode channel body ciphertext: %w", sealed.error()));
  // The associated data is rebuilt from the message as received. A ChannelKeyVersion changed from
  // 2 to 3 still lets the box open, then fails here.
  auto body = aead->Open<std::string>(*nonce, *sealed, channelBodyAAD(message));
  if (!body) return Fail(Errorf("open channel body: %w", body.error()));
  return body;
}

Result<SecretBytes> decryptBodyKeyBox(const identity::LocalIdentity& local,
                                      const channels::Member& sender,
                                      const ChannelTransportMessage& message) {
  std::string own = lowerFingerprint(local.Fingerprint);
  // The first box for the local fingerprint is used; a second one under the same fingerprint is
  // not tried if that fails.
  auto box = std::find_if(message.BodyKeyBoxes.begin(), message.BodyKeyBoxes.end(),
                          [&](const ChannelTransportKeyBox& b) {
                            return lowerFingerprint(b.RecipientFingerprint) == own;
                          });
  if (box == message.BodyKeyBoxes.end()) {
    return Fail(Errorf("channel transport missing body key for %s", own));
  }
  if (sender.DevicePublicKey.empty()) {
    return Fail(Errorf("channel sender %s is missing the device public key", sender.Fingerprint));
  }
  // The mirror of the sealing side: own private key with the sender's public key gives the same
  // X25519 secret as the sender's private key with ours, and own stands as the recipient in both.
  auto wrapKey =
      deriveTransportWrapKey(local.Device.PrivateKey, sender.DevicePublicKey, own, message);
  if (!wrapKey) return Fail(wrapKey.error());
  Result<Aead> aead = Aead::New(*wrapKey);
  if (!aead) return Fail(Errorf("build channel body key aead: %w", aead.error()));
  Result<Bytes> nonce = Base64URLDecode(box->Nonce);
  if (!nonce) return Fail(Errorf("decode channel body key nonce: %w", nonce.error()));
  Result<Bytes> sealed = Base64URLDecode(box->Ciphertext);
  if (!sealed) return Fail(Errorf("decode channel body key ciphertext: %w", sealed.error()));
  // The length of the opened key is not checked here; Aead::New refuses anything but 32 bytes when
  // decryptTransportBody uses it.
  auto key = aead->Open<SecretBytes>(*nonce, *sealed, channelBodyKeyAAD(own, message));
  if (!key) return Fail(Errorf("open channel body key: %w", key.error()));
  return key;
}

nlohmann::ordered_json signedChannelPayloadFields(const ChannelTransportMessage& message) {
  // Sorting works on a copy, so the caller's message keeps its box order. Boxes with equal
  // fingerprints stay in their given order, and swapping those does change the signed text.
  ChannelTransportMessage record = message;
  std::stable_sort(record.BodyKeyBoxes.begin(), record.BodyKeyBoxes.end(),
                   [](const ChannelTransportKeyBox& a, const ChannelTransportKeyBox& b) {
                     return lowerFingerprint(a.RecipientFingerprint) <
                            lowerFingerprint(b.RecipientFingerprint);
                   });
  return protocol::ToJSON(record, /*withSignature=*/false);
}

// Call it once the sealed body, the boxes and the proof are in the message, since a later change
// to any of them breaks the signature.
Result<std::string> signTransportPayload(const identity::LocalIdentity& local,
                                         const ChannelTransportMessage& message) {
  Result<std::string> text = CanonicalJSON(signedChannelPayloadFields(message));
  if (!text) return Fail(Errorf("marshal signed channel payload: %w", text.error()));
  if (auto ready = InitSodium(); !ready) return Fail(ready.error());
  if (local.IdentityPrivateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return Fail(Errorf("invalid identity private key length %d", local.IdentityPrivateKey.size()));
  }
  uint8_t signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, AsBytes(*text).data(), text->size(),
                       local.IdentityPrivateKey.data());
  return Base64URLEncode(ByteView(signature, sizeof signature));
}

Result<void> verifyTransportPayloadSignature(const channels::Member& sender,
                                             const ChannelTransportMessage& message) {
  if (TrimSpace(message.SenderSignature).empty()) return {};
  if (sender.IdentityPublicKey.empty()) {
    return Fail(Errorf("channel sender %s is missing the identity public key", sender.Fingerprint));
  }
  Result<std::string> text = CanonicalJSON(signedChannelPayloadFields(message));
  if (!text) return Fail(Errorf("marshal signed channel payload: %w", text.error()));
  Result<Bytes> signature = Base64URLDecode(message.SenderSignature);
  if (!signature) return Fail(Errorf("decode channel sender signature: %w", signature.error()));
  if (auto ready = InitSodium(); !ready) return Fail(ready.error());
  // The order matters: both sizes are checked before libsodium reads through the pointers, and a
  // wrong size gives the same error as a wrong signature.
  if (sender.IdentityPublicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), AsBytes(*text).data(), text->size(),
                                  sender.IdentityPublicKey.data()) != 0) {
    return Fail(NewError("channel sender signature verification failed"));
  }
  return {};
}

Result<std::string> buildTransportMembershipProof(std::string_view keySeed,
                                                  const ChannelTransportMessage& m) {
  std::optional<SecretBytes> key = canonical32(TrimSpace(keySeed));
  if (!key) {
    return Fail(
        NewError("channel transport membership proof key must be canonical base64url sha256"));
  }
  if (TrimSpace(m.ChannelID).empty()) {
    return Fail(NewError("channel transport membership proof channel id is required"));
  }
  if (m.ChannelKeyVersion <= 0) {
    return Fail(NewError("channel transport membership proof key generation is required"));
  }
  if (m.ChannelMemberVersion <= 0) {
    return Fail(NewError("channel transport membership proof member generation is required"));
  }
  if (!channels::isCanonicalReceiptHash(TrimSpace(m.ChannelMemberHash))) {
    return Fail(
        NewError("channel transport membership proof member hash must be canonical sha256 hex"));
  }
  // Takes the transition together with the generations it led to, for example add_member from
  // member generation 2 to 3 with the key generation staying at 2.
  if (auto r = channels::ValidateTransitionForState(
          m.ChannelTransitionKind, m.ChannelTransitionFingerprint,
          m.ChannelTransitionKeyFromVersion, m.ChannelTransitionMemberFromVersion,
          m.ChannelKeyVersion, m.ChannelMemberVersion);
      !r) {
    return Fail(
        Errorf("channel transport membership proof transition metadata is invalid: %w", r.error()));
  }
  if (TrimSpace(m.OwnerFingerprint).empty()) {
    return Fail(NewError("channel transport membership proof owner fingerprint is required"));
  }
  if (TrimSpace(m.SenderFingerprint).empty()) {
    return Fail(NewError("channel transport membership proof sender fingerprint is required"));
  }
  if (TrimSpace(m.MessageID).empty()) {
    return Fail(NewError("channel transport membership proof message id is required"));
  }
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Text is trimmed as in the checks above, so outer blanks do not change the proof. Owner and
  // sender keep their case, while the transition fingerprint is normalised.
  fields["channel_id"] = TrimSpace(m.ChannelID);
  fields["channel_key_version"] = m.ChannelKeyVersion;
  fields["channel_member_version"] = m.ChannelMemberVersion;
  fields["channel_member_hash"] = TrimSpace(m.ChannelMemberHash);
  SetOptional(fields, "channel_transition_kind", TrimSpace(m.ChannelTransitionKind));
  SetOptional(fields, "channel_transition_fingerprint",
              lowerFingerprint(m.ChannelTransitionFingerprint));
  SetOptional(fields, "channel_transition_key_from_version", m.ChannelTransitionKeyFromVersion);
  SetOptional(fields, "channel_transition_member_from_version",
              m.ChannelTransitionMemberFromVersion);
  fields["owner_fingerprint"] = TrimSpace(m.OwnerFingerprint);
  fields["sender_fingerprint"] = TrimSpace(m.SenderFingerprint);
  fields["message_id"] = TrimSpace(m.MessageID);
  fields["created_at_unix"] = m.CreatedAtUnix;
  Result<std::string> text = CanonicalJSON(fields);
  if (!text) return Fail(Errorf("marshal transport membership proof: %w", text.error()));
  return Base64URLEncode(crypto::HMACSHA256(*key, AsBytes(*text)));
}

bool isCanonicalTransportMembershipProof(std::string_view proof) {
  return canonical32(TrimSpace(proof)).has_value();
}

Result<void> validateTransportMembershipProof(std::string_view keySeed,
                                              const ChannelTransportMessage& message) {
  std::string_view proof = TrimSpace(message.ChannelMembershipProof);
  // The form is checked first, so a malformed proof is reported before any error about the seed or
  // the message fields.
  if (!isCanonicalTransportMembershipProof(proof)) {
    return Fail(NewError("channel transport membership proof must be canonical base64url sha256"));
  }
  auto expected = buildTransportMembershipProof(keySeed, message);
  if (!expected) return Fail(expected.error());
  Result<Bytes> got = Base64URLDecode(proof);
  if (!got) return Fail(Errorf("decode channel transport membership proof: %w", got.error()));
  Result<Bytes> want = Base64URLDecode(*expected);
  if (!want) {
    return Fail(Errorf("decode expected channel transport membership proof: %w", want.error()));
  }
  // Both proofs are 32 bytes by now. They are not compared with ==, since a comparison that stops
  // at the first difference would tell through its timing how much of a guess was right.
  if (got->size() != want->size() || !channels::constantTimeEqual(*got, *want)) {
    return Fail(NewError("channel transport membership proof verification failed"));
  }
  return {};
}

}  // namespace norvex::exchange
