#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/files/posix_file.h"
#include "norvex/files/transfer.h"

namespace norvex::files {

// A private copy of an outbound file that a download is served from, so that later changes to
// the user's file never reach a download in progress. Cleanup closes it and removes its file;
// destroying the snapshot cleans up too.
class OfferSnapshot {
 public:
  explicit OfferSnapshot(File file) : file_(std::move(file)), path_(file_.Name()) {}
  OfferSnapshot(OfferSnapshot&& other) noexcept;
  OfferSnapshot& operator=(OfferSnapshot&& other) noexcept;
  OfferSnapshot(const OfferSnapshot&) = delete;
  OfferSnapshot& operator=(const OfferSnapshot&) = delete;
  ~OfferSnapshot() { Cleanup(); }

  File& file() { return file_; }
  const std::string& path() const { return path_; }
  // The lowercase hex SHA-256 of the whole copy, as it was hashed while being made.
  const std::string& digestHex() const { return digestHex_; }
  void setDigestHex(std::string hex) { digestHex_ = std::move(hex); }
  // Safe to call more than once.
  void Cleanup();

 private:
  File file_;
  std::string path_;
  std::string digestHex_;
};

// The cause of a snapshot refused because the source is no longer the file that was offered
// (its size or digest differ, or it was replaced while being opened).
inline const Error ErrTransferSourceChanged = NewError("transfer source changed since the offer");

// Copies the source of an outbound transfer into a new temporary file while hashing it, after
// checking that the source is the regular file that was offered (no link, same size, same
// digest). The snapshot comes back positioned at its start; a refusal leaves no file behind.
// Refusals name local paths: they are for the local log, not for the peer.
Result<OfferSnapshot> OpenValidatedOfferSnapshot(const Context& ctx, const Transfer& transfer);

// Where an inbound transfer is to be written: the requested path when one is given, else the
// destination stored with the transfer, else a free name in "downloads" under dataDir.
Result<std::string> ResolveDownloadDestination(std::string_view dataDir,
                                               std::string_view requestedPath,
                                               const Transfer& transfer);

// A destination for a file offered under offeredName: the requested path (a file that must not
// exist, or an existing directory to put the file in), or without one a free name in
// "downloads" under dataDir. A requested destination that exists fails; no other name is tried.
Result<std::string> ResolveDownloadPath(std::string_view dataDir, std::string_view requestedPath,
                                        std::string_view offeredName);

// Opens the partial file of destination (destination followed by ".part") for reading and
// writing, positioned at its start: with a positive resumeOffset the existing partial, which
// must hold exactly that many bytes; else a fresh one, any stale partial removed first. Returns
// the file and its path; the caller closes it.
Result<std::pair<File, std::string>> OpenDownloadTempFile(std::string_view destination,
                                                          int64_t resumeOffset);

}  // namespace norvex::files
