#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/files/offer_message.h"
#include "norvex/files/posix_file.h"

namespace norvex::files {

// What a download's partial file adds to its destination's name.
inline constexpr std::string_view kPartSuffix = ".part";
// The longest received file name kept whole: a file name holds at most 255 bytes, and the
// partial file (".part") of a numbered sibling ("-9999") must still fit.
inline constexpr size_t kMaxDownloadNameBytes = 255 - kPartSuffix.size() - 5;

// The context's error as a failed result, or success while it runs.
inline Result<void> contextErr(const Context& ctx) {
  if (auto err = ctx.Err()) return Fail(*err);
  return {};
}

// The offer manifest of the regular file at path (links followed): its absolute path and the
// manifest, with a fresh transfer id and the clock's second. The file is read once.
Result<std::pair<std::string, FileOfferMessage>> buildOfferManifest(const Context& ctx,
                                                                    std::string_view path,
                                                                    Clock& clock);

// The SHA-256 (lower-case hex) and content type of the file at absPath, in one read.
Result<std::pair<std::string, std::string>> digestAndType(const Context& ctx,
                                                          const std::string& absPath);

// The nine checks of an offer's manifest, the first failure winning.
Result<void> validateManifest(const FileOfferMessage& manifest);

// The first of name, stem-1.ext ... stem-9999.ext in dir for which neither the name nor its
// ".part" sibling exists.
Result<std::string> uniqueDownloadPath(std::string_view dir, std::string_view name);

// The last path element of an offered name, or "" when that is no usable name.
std::string sanitizeFileName(std::string_view name);

// The trimmed path cleaned and made absolute; "" for a blank path.
Result<std::string> normalizeTransferPath(std::string_view path);

// Checks path and every directory above it, without following links; with create, makes the
// missing ones with mode 0700.
Result<void> ensureSafeDirectoryPath(std::string_view path, bool create);

// Opens the source of an outbound transfer for reading without following a link: the path
// must be a regular file, and the file opened the one that was checked. The file and its
// status.
Result<std::pair<File, FileStatus>> openTransferSource(const std::string& src);

// Reads until out is full or the file ends; the count read.
Result<size_t> readFull(File& f, std::span<uint8_t> out);

// The SHA-256 (lower-case hex) of the regular file at path, read without following a link.
Result<std::string> digestFileHex(const Context& ctx, const std::string& path);

// The chunks of a file of size bytes: at least one.
int64_t chunkCountFor(int64_t size);

}  // namespace norvex::files
