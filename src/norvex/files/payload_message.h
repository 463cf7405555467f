#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace norvex::files {

inline constexpr int kFilePayloadVersion = 1;
inline constexpr std::string_view kFilePayloadChunkKind = "file_payload_chunk";
inline constexpr std::string_view kFilePayloadCompleteKind = "file_payload_complete";

// The plaintext of a "file_payload_chunk" envelope: one run of a file's bytes at its offset.
// The data travels as standard base64 with padding, unlike the URL-safe keys elsewhere;
// offer_message_id is left out when empty.
struct FilePayloadChunkMessage {
  int Version = 0;
  std::string Kind;
  std::string TransferID;
  std::string OfferMessageID;
  int64_t Index = 0;
  int64_t Offset = 0;
  Bytes Data;
  int64_t CreatedAtUnix = 0;
};

// The plaintext of a "file_payload_complete" envelope: the size and digest the bytes sent
// must add up to.
struct FilePayloadCompleteMessage {
  int Version = 0;
  std::string Kind;
  std::string TransferID;
  std::string OfferMessageID;
  int64_t FileSize = 0;
  std::string SHA256Hex;
  int64_t CreatedAtUnix = 0;
};

nlohmann::ordered_json ToJSON(const FilePayloadChunkMessage& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, FilePayloadChunkMessage& m);
nlohmann::ordered_json ToJSON(const FilePayloadCompleteMessage& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, FilePayloadCompleteMessage& m);

// A chunk record from its JSON text, as DecodeJSON reads it; the text CanonicalJSON writes is
// read without the generic decoder's copying.
Result<FilePayloadChunkMessage> DecodeFilePayloadChunk(std::string_view text);

// The record checks, the first failure winning.
Result<void> validatePayloadChunk(const FilePayloadChunkMessage& m);
Result<void> validatePayloadComplete(const FilePayloadCompleteMessage& m);

}  // namespace norvex::files
