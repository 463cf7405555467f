#pragma once

// The pieces of the file stream that its tests drive on their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/encoding.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"
#include "norvex/connectivity/filestream/filestream.h"
#include "norvex/connectivity/packet_reader.h"
#include "norvex/connectivity/service.h"
#include "norvex/crypto/file_transfer.h"
#include "norvex/crypto/sha256.h"
#include "norvex/files/posix_file.h"
#include "norvex/files/service.h"
#include "norvex/files/transfer.h"
#include "norvex/protocol/file_transfer_packet.h"
#include "norvex/records/contact.h"

namespace norvex::filestream {

// A kept snapshot remembers the hash state at an offset, and a later stream goes on from there.
using Sha256 = crypto::Sha256;

// Reads up to out.size() bytes at an absolute position; 0 at the end.
using ReadAtFn = std::function<Result<size_t>(int64_t offset, std::span<uint8_t> out)>;
// Reads up to out.size() bytes at the current position; 0 at the end.
using ReadFn = std::function<Result<size_t>(std::span<uint8_t> out)>;

// Feeds the bytes [from, from + length) into hasher; nothing for a length of 0 or less. The end
// of the input before length bytes is no error. A failure reads "%s: %w" with the trimmed label.
Result<void> hashFileTransferPrefix(Sha256& hasher, const ReadAtFn& readAt, int64_t from,
                                    int64_t length, std::string_view label);

// The read loop of the serving side: up to chunkSize bytes a read, each run handed to emit, and
// complete at the end of the input.
Result<void> streamFileTransferPayload(const Context& ctx, const ReadFn& read, int64_t chunkSize,
                                       const std::function<Result<void>(ByteView)>& emit,
                                       const std::function<Result<void>()>& complete);

// The receiving loop of a download: each chunk to chunk, the completion to complete, which
// ends it.
Result<void> consumeFileTransferStream(
    connectivity::PacketReader& reader, int64_t bound,
    const std::function<Result<void>(const protocol::FileTransferChunk&)>& chunk,
    const std::function<Result<void>(const protocol::FileTransferComplete&)>& complete);

// The recipient's side of one download stream, from the first chunk to the file moved into
// place.
class inboundFileTransferConsumer {
 public:
  struct Parts {
    connectivity::Service* connectivity = nullptr;
    fileTransferDownloadStore* store = nullptr;
    Context ctx;
    records::LocalIdentity local;
    records::Contact sender;
    files::Transfer transfer;
    std::string destination;
    std::string partPath;
    int64_t resumeOffset = 0;
    Clock* clock = &SystemClock();
    // Where the chunks are written and recorded while the next ones are opened; without it (or
    // while its task waits for a thread) each chunk is written on the consuming thread.
    TaskGroup* writers = nullptr;
  };
  // output is the partial file positioned at resumeOffset; hasher holds its first
  // resumeOffset bytes.
  inboundFileTransferConsumer(Parts parts, files::File output, Sha256 hasher);
  // Waits for the chunks taken to be written and recorded, as finish does.
  ~inboundFileTransferConsumer();
  inboundFileTransferConsumer(const inboundFileTransferConsumer&) = delete;
  inboundFileTransferConsumer& operator=(const inboundFileTransferConsumer&) = delete;

  Result<void> consumeChunk(const protocol::FileTransferChunk& chunk);
  Result<void> complete(const protocol::FileTransferComplete& complete);
  // Ends the writing: every chunk taken is in the partial file and its record, or the write
  // that failed says why. Call before reading the record after a failure.
  Result<void> finish();

  // The store's latest record of the transfer: the result of the download; after finish.
  const files::Transfer& latest() const { return latest_; }

 private:
  struct writer;
  // The chunk's checks against the chunks taken, its digest and its count.
  Result<void> takeChunk(const protocol::FileTransferChunk& chunk, ByteView plaintext);
  // Writes plaintext, which ends at end with chunk index, and records it.
  Result<void> writeChunk(ByteView plaintext, int64_t end, int64_t index);

  Parts p_;
  files::File output_;
  Sha256 hasher_;
  // Of the chunks taken (not yet all written): the bytes they end at, the next index.
  int64_t bytesTaken_;
  int64_t chunkIndex_;
  files::Transfer latest_;
  std::optional<crypto::FileTransferChunkKey> key_;
  std::shared_ptr<writer> writer_;
};

// The download store over the profile's transfer rows.
class filesDownloadStore final : public fileTransferDownloadStore {
 public:
  explicit filesDownloadStore(files::Service& service) : service_(service) {}
  Result<files::Transfer> AdvanceDownload(const Context& ctx, std::string_view transferID,
                                          std::string_view path, int64_t bytes, Time at) override;
  Result<files::Transfer> CompleteDownload(const Context& ctx, std::string_view transferID,
                                           std::string_view path, int64_t bytes, Time at) override;

 private:
  files::Service& service_;
};

// The record the events name a transfer by.
connectivity::FileTransferRecord fileTransferRecordOf(const files::Transfer& t);

}  // namespace norvex::filestream
