/*
 * Fixes the fields that both ends must turn into identical JSON, and lets a caller choose a
 * chunk's nonce so that the sealed result can be reproduced.
 */
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/crypto/direct_messages_internal.h"
#include "norvex/crypto/file_transfer.h"

// The records the file-transfer proof and chunk sealing authenticate, and the sealing step with
// its nonce source open to tests.
namespace norvex::crypto {

struct fileTransferRequestProof {
  std::string TransferID;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  std::string RequesterFingerprint;
  int64_t RequestedOffset = 0;
  int64_t RequestedAtUnix = 0;
};
nlohmann::ordered_json ToJSON(const fileTransferRequestProof& p);

// PlaintextSize counts the chunk before sealing, without the 16-byte tag.
struct fileTransferChunkAAD {
  std::string TransferID;
  std::string SenderFingerprint;
  std::string RecipientFingerprint;
  int64_t Index = 0;
  int64_t Offset = 0;
  int64_t PlaintextSize = 0;
};
nlohmann::ordered_json ToJSON(const fileTransferChunkAAD& a);

// Without fillNonce the system source is used, as SealFileTransferChunk does.
Result<SealedFileTransferChunk> sealFileTransferChunk(
    std::string_view senderFingerprint, std::string_view recipientFingerprint,
    std::string_view transferID, int64_t index, int64_t offset, const records::LocalIdentity& local,
    const records::Contact& peer, ByteView chunk,
    const NonceSource& fillNonce = systemNonceSource());

}  // namespace norvex::crypto
