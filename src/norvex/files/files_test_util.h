/*
 * Gives the transfer tests helpers that write and read whole files, check whether a path exists,
 * and build a stored offer for a test to adjust. They keep no state between calls.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/base/testing/temp_dir.h"
#include "norvex/base/time.h"
#include "norvex/files/transfer.h"

// Fixtures of the transfer tests: real directories under the system temporary directory.
namespace norvex::files::testing {

using norvex::TempDir;

inline void writeFile(const std::string& path, std::string_view data) {
  // Replaces whatever the file held. The parent directory must exist, as opening creates the file
  // alone.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as an empty string, just like an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The least stored row of an offer received in conversation, last updated at updatedAt.
inline Transfer receivedOffer(std::string_view id, std::string_view conversation, Time updatedAt) {
  Transfer t;
  t.TransferID = std::string(id);
  // The other names follow from id: "t1" gives "offer-t1" here and "t1.txt" as FileName.
  t.OfferMessageID = "offer-" + t.TransferID;
  t.ConversationID = std::string(conversation);
  t.Direction = std::string(kDirectionInbound);
  t.SenderFingerprint = t.ConversationID;
  t.RecipientFingerprint = "me";
  t.FileName = t.TransferID + ".txt";
  t.FileSize = 100;
  t.ContentType = "text/plain; charset=utf-8";
  t.SHA256Hex = "ab";
  t.ChunkSize = kChunkSize;
  t.ChunkCount = 1;
  t.Status = std::string(kStatusReceivedOffer);
  t.CreatedAt = updatedAt;
  t.UpdatedAt = updatedAt;
  return t;
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link exists. When the status can't be
  // read, the path counts as absent.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace norvex::files::testing
