#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"

namespace norvex::crypto {

// The cryptography of the file stream. Both peers name a transfer by the file's sender, its
// recipient and the transfer id, and each passes its own identity and the Contact of the peer at
// the other end: X25519 gives both the same secret, and the sender comes first in the key's
// info either way, so both derive the same per-transfer key. Only FileTransferChunkKey keeps
// the key, for the chunks of one stream.

// The 32-byte key of one transfer.
Result<SecretBytes> DeriveFileTransferKey(std::string_view senderFingerprint,
                                          std::string_view recipientFingerprint,
                                          std::string_view transferID,
                                          const records::LocalIdentity& local,
                                          const records::Contact& peer);

// The proof of a download request: HMAC-SHA256 under the transfer key over the request's
// fields, as unpadded URL-safe base64 (43 characters).
Result<std::string> BuildFileTransferRequestMAC(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, std::string_view requesterFingerprint, int64_t requestedOffset,
    const records::LocalIdentity& local, const records::Contact& peer, int64_t requestedAtUnix);

// Checks a presented proof in constant time. Offset and time are only authenticated here; the
// caller judges them.
Result<void> VerifyFileTransferRequestMAC(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, std::string_view requesterFingerprint, int64_t requestedOffset,
    const records::LocalIdentity& local, const records::Contact& peer, int64_t requestedAtUnix,
    std::string_view proof);

// One sealed chunk: the nonce and the ciphertext (chunk and tag), each as unpadded URL-safe
// base64, as the chunk packet carries them.
struct SealedFileTransferChunk {
  std::string Nonce;
  std::string Ciphertext;
};

// Seals one chunk under a fresh nonce, bound to the transfer, its index, offset and length.
Result<SealedFileTransferChunk> SealFileTransferChunk(std::string_view senderFingerprint,
                                                      std::string_view recipientFingerprint,
                                                      std::string_view transferID, int64_t index,
                                                      int64_t offset,
                                                      const records::LocalIdentity& local,
                                                      const records::Contact& peer, ByteView chunk);

// Opens one chunk with the index, offset and plaintext size the packet claims.
Result<Bytes> OpenFileTransferChunk(std::string_view senderFingerprint,
                                    std::string_view recipientFingerprint,
                                    std::string_view transferID, int64_t index, int64_t offset,
                                    int64_t plaintextSize, const records::LocalIdentity& local,
                                    const records::Contact& peer, std::string_view nonce,
                                    std::string_view ciphertext);

// One transfer's key, derived once for the many chunks of a stream: sealing and opening are what
// SealFileTransferChunk and OpenFileTransferChunk do, without the key exchange each time.
class FileTransferChunkKey {
 public:
  static Result<FileTransferChunkKey> Derive(std::string_view senderFingerprint,
                                             std::string_view recipientFingerprint,
                                             std::string_view transferID,
                                             const records::LocalIdentity& local,
                                             const records::Contact& peer);

  Result<SealedFileTransferChunk> Seal(int64_t index, int64_t offset, ByteView chunk) const;
  Result<Bytes> Open(int64_t index, int64_t offset, int64_t plaintextSize, std::string_view nonce,
                     std::string_view ciphertext) const;

 private:
  friend Result<SealedFileTransferChunk> sealFileTransferChunk(
      std::string_view, std::string_view, std::string_view, int64_t, int64_t,
      const records::LocalIdentity&, const records::Contact&, ByteView,
      const std::function<void(std::span<uint8_t>)>&);
  FileTransferChunkKey() = default;
  Result<SealedFileTransferChunk> seal(
      int64_t index, int64_t offset, ByteView chunk,
      const std::function<void(std::span<uint8_t>)>& fillNonce) const;
  // The additional data of one chunk: the transfer's names and the chunk's place.
  Result<std::string> additionalData(int64_t index, int64_t offset, int64_t plaintextSize) const;

  std::string sender_;
  std::string recipient_;
  std::string transferID_;
  SecretBytes key_;
};

}  // namespace norvex::crypto
