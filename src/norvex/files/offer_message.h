#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "norvex/base/error.h"

namespace norvex::files {

inline constexpr int kFileOfferVersion = 1;
inline constexpr std::string_view kFileOfferKind = "file_manifest";

// The plaintext of a "file_offer" envelope: what the sender says of the file. Every key is
// always written, in this order.
struct FileOfferMessage {
  int Version = 0;
  std::string Kind;
  std::string TransferID;
  std::string FileName;
  int64_t FileSize = 0;
  std::string ContentType;
  std::string SHA256Hex;
  int64_t ChunkSize = 0;
  int64_t ChunkCount = 0;
  int64_t CreatedAtUnix = 0;
};

nlohmann::ordered_json ToJSON(const FileOfferMessage& m);
Result<void> FromJSON(const nlohmann::ordered_json& j, FileOfferMessage& m);

}  // namespace norvex::files
