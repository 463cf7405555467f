/*
 * Derives one key per file transfer and uses it both to MAC a download request and to seal and
 * open the file's chunks. Names, offsets and sizes go into ordered JSON records, and the exact
 * text of a record is what the MAC or the chunk's tag covers, so both ends must produce it byte
 * for byte. The one-off chunk functions derive a FileTransferChunkKey, use it once and drop it,
 * while a stream keeps the object. Sealing and opening leave that object unchanged, so chunks can
 * be handled in any order.
 */
#include "norvex/crypto/file_transfer.h"

#include <sodium.h>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/crypto/file_transfer_internal.h"
#include "norvex/crypto/hkdf.h"

namespace norvex::crypto {
namespace {

// Salt and prefix both feed the key: a change to either gives a transfer a different key, and a
// peer still using the old values can neither verify its proofs nor open its chunks. The
// golden-vector test spells both out again.
constexpr std::string_view kFileSalt = "velmor-pack-gusts-q9";
constexpr std::string_view kFileInfoPrefix = "norvex-file-v1:";

}  // namespace

// Field order matters: ordered_json keeps the order of insertion, and the text made from it is
// what gets MACed. Moving, renaming or adding a field changes the proof of the same request.
nlohmann::ordered_json ToJSON(const fileTransferRequestProof& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["transfer_id"] = p.TransferID;
  j["sender_fingerprint"] = p.SenderFingerprint;
  j["recipient_fingerprint"] = p.RecipientFingerprint;
  j["requester_fingerprint"] = p.RequesterFingerprint;
  j["requested_offset"] = p.RequestedOffset;
  j["requested_at_unix"] = p.RequestedAtUnix;
  return j;
}

// The order is fixed here as well. For the chunk with index 2 at offset 131072 the text ends with
// those two numbers and then the plaintext size.
nlohmann::ordered_json ToJSON(const fileTransferChunkAAD& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["transfer_id"] = a.TransferID;
  j["sender_fingerprint"] = a.SenderFingerprint;
  j["recipient_fingerprint"] = a.RecipientFingerprint;
  j["index"] = a.Index;
  j["offset"] = a.Offset;
  j["plaintext_size"] = a.PlaintextSize;
  return j;
}

// For sender S, recipient R and transfer T the info is norvex-file-v1:S:R:T, whichever end calls.
// Swapping S and R is no error here; it yields another key, and the mistake shows only when a
// proof or chunk fails to verify.
Result<SecretBytes> DeriveFileTransferKey(std::string_view senderFingerprint,
                                          std::string_view recipientFingerprint,
                                          std::string_view transferID,
                                          const records::LocalIdentity& local,
                                          const records::Contact& peer) {
  std::string info;
  // The 2 is for the two colons between the three names.
  info.reserve(kFileInfoPrefix.size() + senderFingerprint.size() + recipientFingerprint.size() +
               transferID.size() + 2);
  info.append(kFileInfoPrefix)
      .append(senderFingerprint)
      .append(":")
      .append(recipientFingerprint)
      .append(":")
      .append(transferID);
  // The private key is the caller's own and the public key the peer's. A contact with an empty
  // device key fails here, before any MAC or chunk work.
  return deriveContextKey(local.Device.PrivateKey, peer.DevicePublicKey, kFileSalt, info);
}

// The requester is not part of the key, only of the MACed record, so the record alone ties a proof
// to who asks. The time is an argument rather than read from the clock, because the verifier has
// to rebuild the same text from the request.
Result<std::string> BuildFileTransferRequestMAC(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, std::string_view requesterFingerprint, int64_t requestedOffset,
    const records::LocalIdentity& local, const records::Contact& peer, int64_t requestedAtUnix) {
  Result<SecretBytes> key =
      DeriveFileTransferKey(senderFingerprint, recipientFingerprint, transferID, local, peer);
  if (!key) return Fail(key.error());
  Result<std::string> text = CanonicalJSON(ToJSON(fileTransferRequestProof{
      .TransferID = std::string(transferID),
      .SenderFingerprint = std::string(senderFingerprint),
      .RecipientFingerprint = std::string(recipientFingerprint),
      .RequesterFingerprint = std::string(requesterFingerprint),
      .RequestedOffset = requestedOffset,
      .RequestedAtUnix = requestedAtUnix,
  }));
  if (!text) return Fail(Errorf("marshal file-transfer proof: %w", text.error()));
  return Base64URLEncode(HMACSHA256(*key, AsBytes(*text)));
}

// Builds the proof again from the verifier's side and compares the two. An offset of 4097 where
// the requester used 4096, or a time of 999 instead of 1000, changes the MAC and ends in the same
// error as a forged proof.
Result<void> VerifyFileTransferRequestMAC(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, std::string_view requesterFingerprint, int64_t requestedOffset,
    const records::LocalIdentity& local, const records::Contact& peer, int64_t requestedAtUnix,
    std::string_view proof) {
  Result<std::string> expected = BuildFileTransferRequestMAC(
      senderFingerprint, recipientFingerprint, transferID, requesterFingerprint, requestedOffset,
      local, peer, requestedAtUnix);
  if (!expected) return Fail(expected.error());
  // A malformed proof is reported as a decoding error, not as a mismatch. Cut from 43 to 42
  // characters it still decodes, but to 31 bytes, and an empty one decodes to none; the length
  // test below turns both away.
  Result<Bytes> presented = Base64URLDecode(proof);
  if (!presented) return Fail(Errorf("decode file-transfer proof: %w", presented.error()));
  // These are the raw 32 bytes of the MAC. sodium_memcmp reads want->size() bytes from both
  // buffers, so the length test must come before it.
  Result<Bytes> want = Base64URLDecode(*expected);
  if (!want) return Fail(Errorf("decode file-transfer proof: %w", want.error()));
  // Only the length may show through timing, never where the first difference lies.
  if (presented->size() != want->size() ||
      sodium_memcmp(presented->data(), want->data(), want->size()) != 0) {
    return Fail(NewError("file-transfer request proof verification failed"));
  }
  return {};
}

Result<FileTransferChunkKey> FileTransferChunkKey::Derive(std::string_view senderFingerprint,
                                                          std::string_view recipientFingerprint,
                                                          std::string_view transferID,
                                                          const records::LocalIdentity& local,
                                                          const records::Contact& peer) {
  Result<SecretBytes> key =
      DeriveFileTransferKey(senderFingerprint, recipientFingerprint, transferID, local, peer);
  if (!key) return Fail(key.error());
  // This AEAD is built only to test the key and is then dropped, so a key it refuses fails here
  // and not at the first chunk. seal and Open build their own from key_.
  if (auto aead = XChaCha20Poly1305::New(*key); !aead) {
    return Fail(Errorf("create AEAD: %w", aead.error()));
  }
  // The names are copied because the views need not outlive this call, and additionalData needs
  // them for each later chunk.
  FileTransferChunkKey out;
  out.sender_ = std::string(senderFingerprint);
  out.recipient_ = std::string(recipientFingerprint);
  out.transferID_ = std::string(transferID);
  out.key_ = std::move(*key);
  return out;
}

// seal passes the chunk's real length, Open the length the packet claims. The tag verifies only if
// both texts are identical, so Open needs no separate comparison of names, index or offset.
Result<std::string> FileTransferChunkKey::additionalData(int64_t index, int64_t offset,
                                                         int64_t plaintextSize) const {
  Result<std::string> ad = CanonicalJSON(ToJSON(fileTransferChunkAAD{
      .TransferID = transferID_,
      .SenderFingerprint = sender_,
      .RecipientFingerprint = recipient_,
      .Index = index,
      .Offset = offset,
      .PlaintextSize = plaintextSize,
  }));
  if (!ad) return Fail(Errorf("marshal file-transfer aad: %w", ad.error()));
  return ad;
}

Result<SealedFileTransferChunk> FileTransferChunkKey::seal(int64_t index, int64_t offset,
                                                           ByteView chunk,
                                                           const NonceSource& fillNonce) const {
  Result<XChaCha20Poly1305> aead = XChaCha20Poly1305::New(key_);
  if (!aead) return Fail(Errorf("create AEAD: %w", aead.error()));
  // The buffer starts uninitialised, so fillNonce must write all of it. It must also not repeat a
  // nonce under one key, which this cipher does not tolerate.
  uint8_t nonce[kNonceSize];
  fillNonce(nonce);
  Result<std::string> ad = additionalData(index, offset, static_cast<int64_t>(chunk.size()));
  if (!ad) return Fail(ad.error());
  return SealedFileTransferChunk{
      .Nonce = Base64URLEncode(nonce),
      .Ciphertext = Base64URLEncode(aead->Seal(nonce, chunk, *ad)),
  };
}

Result<SealedFileTransferChunk> FileTransferChunkKey::Seal(int64_t index, int64_t offset,
                                                           ByteView chunk) const {
  return seal(index, offset, chunk, systemNonceSource());
}

Result<Bytes> FileTransferChunkKey::Open(int64_t index, int64_t offset, int64_t plaintextSize,
                                         std::string_view nonce,
                                         std::string_view ciphertext) const {
  Result<XChaCha20Poly1305> aead = XChaCha20Poly1305::New(key_);
  if (!aead) return Fail(Errorf("create AEAD: %w", aead.error()));
  Result<Bytes> nonceBytes = Base64URLDecode(nonce);
  if (!nonceBytes) return Fail(Errorf("decode file-transfer nonce: %w", nonceBytes.error()));
  // The nonce comes from the packet and can have any length, while XChaCha20 takes exactly 24
  // bytes.
  if (nonceBytes->size() != kNonceSize) {
    return Fail(Errorf("invalid file-transfer nonce length %d", nonceBytes->size()));
  }
  Result<Bytes> sealed = Base64URLDecode(ciphertext);
  if (!sealed) return Fail(Errorf("decode file-transfer ciphertext: %w", sealed.error()));
  Result<std::string> ad = additionalData(index, offset, plaintextSize);
  if (!ad) return Fail(ad.error());
  Result<Bytes> plaintext = aead->Open(*nonceBytes, std::move(*sealed), *ad);
  if (!plaintext) return Fail(Errorf("open file-transfer chunk: %w", plaintext.error()));
  // The tag proves only that the sealer wrote this size into the additional data, not that it is
  // true. A sealer that claims 5 bytes but encrypts 12 passes Open above and is stopped here; a
  // negative claim can never match.
  if (static_cast<int64_t>(plaintext->size()) != plaintextSize) {
    return Fail(NewError("file-transfer plaintext size mismatch"));
  }
  return plaintext;
}

// A friend of FileTransferChunkKey, which lets it reach the private seal and pass in the nonce
// source.
Result<SealedFileTransferChunk> sealFileTransferChunk(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, int64_t index, int64_t offset, const records::LocalIdentity& local,
    const records::Contact& peer, ByteView chunk, const NonceSource& fillNonce) {
  auto key = FileTransferChunkKey::Derive(senderFingerprint, recipientFingerprint, transferID,
                                          local, peer);
  if (!key) return Fail(key.error());
  return key->seal(index, offset, chunk, fillNonce);
}

Result<SealedFileTransferChunk> SealFileTransferChunk(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, int64_t index, int64_t offset, const records::LocalIdentity& local,
    const records::Contact& peer, ByteView chunk) {
  return sealFileTransferChunk(senderFingerprint, recipientFingerprint, transferID, index, offset,
                               local, peer, chunk);
}

Result<Bytes> OpenFileTransferChunk(std::string_view senderFingerprint,
                                    std::string_view recipientFingerprint,
                                    std::string_view transferID, int64_t index, int64_t offset,
                                    int64_t plaintextSize, const records::LocalIdentity& local,
                                    const records::Contact& peer, std::string_view nonce,
                                    std::string_view ciphertext) {
  auto key = FileTransferChunkKey::Derive(senderFingerprint, recipientFingerprint, transferID,
                                          local, peer);
  if (!key) return Fail(key.error());
  return key->Open(index, offset, plaintextSize, nonce, ciphertext);
}

}  // namespace norvex::crypto
