#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "norvex/base/error.h"

namespace norvex::protocol {

// The one version of the file protocol's packet and request.
inline constexpr int kFileTransferPacketVersion = 1;

// The kinds of a file-protocol packet, in the order a download sees them.
inline constexpr std::string_view kFilePacketKindRequest = "file_request";
inline constexpr std::string_view kFilePacketKindAccept = "file_accept";
inline constexpr std::string_view kFilePacketKindChunk = "file_chunk";
inline constexpr std::string_view kFilePacketKindComplete = "file_complete";

// A recipient's request to download a transfer from an offset, with its proof.
struct FileTransferRequest {
  int Version = 0;
  std::string TransferID;
  std::string RequesterFingerprint;
  int64_t RequestedOffset = 0;
  int64_t RequestedAtUnix = 0;
  std::string ProofMAC;
};

// The serving peer's answer to a request.
struct FileTransferAccept {
  std::string TransferID;
  std::string Status;     // "accepted" or "rejected"
  std::string FileName;   // optional
  int64_t FileSize = 0;   // optional
  int64_t ChunkSize = 0;  // optional
  std::string Error;      // optional
};

// One sealed chunk of the file; nonce and ciphertext as unpadded URL-safe base64 texts.
struct FileTransferChunk {
  std::string TransferID;
  int64_t Index = 0;
  int64_t Offset = 0;
  int PlaintextSize = 0;
  std::string Nonce;
  std::string Ciphertext;
};

// The last record of a served file.
struct FileTransferComplete {
  std::string TransferID;
  int64_t FileSize = 0;
  std::string SHA256Hex;
  std::string Error;  // optional
};

// The only record of the file protocol; kind names the one member present.
struct FileTransferPacket {
  int Version = 0;
  std::string Kind;
  std::optional<FileTransferRequest> Request;
  std::optional<FileTransferAccept> Accept;
  std::optional<FileTransferChunk> Chunk;
  std::optional<FileTransferComplete> Complete;
};

nlohmann::ordered_json ToJSON(const FileTransferRequest& r);
Result<void> FromJSON(const nlohmann::ordered_json& j, FileTransferRequest& r);
nlohmann::ordered_json ToJSON(const FileTransferAccept& a);
Result<void> FromJSON(const nlohmann::ordered_json& j, FileTransferAccept& a);
nlohmann::ordered_json ToJSON(const FileTransferChunk& c);
Result<void> FromJSON(const nlohmann::ordered_json& j, FileTransferChunk& c);
nlohmann::ordered_json ToJSON(const FileTransferComplete& c);
Result<void> FromJSON(const nlohmann::ordered_json& j, FileTransferComplete& c);
nlohmann::ordered_json ToJSON(const FileTransferPacket& p);
Result<void> FromJSON(const nlohmann::ordered_json& j, FileTransferPacket& p);

}  // namespace norvex::protocol
