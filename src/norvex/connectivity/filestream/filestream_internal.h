#pragma once

// The pieces of the file stream that its tests drive on their own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Work handed from one thread to a task that does it in order, so that the handing thread goes
// on meanwhile: a few pieces may wait, and the task takes all that wait at once, in order; a
// failure stops the work and is told to the next hand (or to stop). Shared with the task, which
// may start only after the work ended and then finds it stopped; while no task runs, hand does
// the work itself.
template <class Piece>
struct serialWorker {
  // Pieces that may wait for the work: a few, so that the hand rarely waits.
  static constexpr size_t kQueued = 4;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  bool working = false;
  std::deque<Piece> queued;
  std::optional<Error> failed;
  // Set before the task is queued; called only while working, which stop waits out.
  std::function<Result<void>(std::vector<Piece>&)> work;

  // The task's body.
  void run() {
    std::unique_lock lock(mu);
    if (stopped) return;
    started = true;
    for (;;) {
      cv.wait(lock, [&] { return stopped || !queued.empty(); });
      if (queued.empty()) return;  // stopped with everything done
      std::vector<Piece> next(std::make_move_iterator(queued.begin()),
                              std::make_move_iterator(queued.end()));
      queued.clear();
      working = true;
      lock.unlock();
      cv.notify_all();
      auto r = work(next);
      lock.lock();
      working = false;
      if (!r) {
        failed = r.error();
        queued.clear();
      }
      cv.notify_all();
      if (!r) return;
    }
  }

  // Queues the piece, or does its work here while no task runs.
  Result<void> hand(Piece p) {
    std::unique_lock lock(mu);
    if (!started) {
      lock.unlock();
      std::vector<Piece> one;
      one.push_back(std::move(p));
      return work(one);
    }
    cv.wait(lock, [&] { return failed.has_value() || queued.size() < kQueued; });
    if (failed) return Fail(*failed);
    queued.push_back(std::move(p));
    lock.unlock();
    cv.notify_all();
    return {};
  }

  // Lets the task finish what it holds, then ends it.
  Result<void> stop() {
    std::unique_lock lock(mu);
    stopped = true;
    cv.notify_all();
    // A task that never started leaves nothing queued: hand did each piece itself.
    cv.wait(lock, [&] { return !working && (queued.empty() || !started); });
    if (failed) return Fail(*failed);
    return {};
  }
};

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
    // Where the chunks are written, hashed and recorded while the next ones are opened; without it
    // (or while its task waits for a thread) each chunk is written on the consuming thread.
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
  // A chunk taken, for the writer.
  struct takenChunk {
    Bytes plaintext;
    int64_t end = 0;
    int64_t index = 0;
  };
  // The chunk's checks against the chunks taken, and its count.
  Result<void> takeChunk(const protocol::FileTransferChunk& chunk, ByteView plaintext);
  // Writes each chunk of the run and records it, in order.
  Result<void> writeChunks(std::span<const takenChunk> run);

  Parts p_;
  files::File output_;
  Sha256 hasher_;
  // Of the chunks taken (not yet all written): the bytes they end at, the next index.
  int64_t bytesTaken_;
  int64_t chunkIndex_;
  files::Transfer latest_;
  std::optional<crypto::FileTransferChunkKey> key_;
  std::shared_ptr<serialWorker<takenChunk>> writer_;
};

// The download store over the profile's transfer rows.
class filesDownloadStore final : public fileTransferDownloadStore {
 public:
  explicit filesDownloadStore(files::Service& service) : service_(service) {}
  Result<files::Transfer> AdvanceDownload(const Context& ctx, std::string_view transferID,
                                          std::string_view path, int64_t bytes, Time at) override;
  Result<files::Transfer> CompleteDownload(const Context& ctx, std::string_view transferID,
                                           std::string_view path, int64_t bytes, Time at) override;
  // The run in one transaction: a commit per chunk costs more than the chunk's write.
  Result<files::Transfer> AdvanceDownloadRun(const Context& ctx, std::string_view transferID,
                                             std::string_view path, std::span<const int64_t> ends,
                                             Clock& clock, size_t& recorded) override;

 private:
  files::Service& service_;
};

// The record the events name a transfer by.
connectivity::FileTransferRecord fileTransferRecordOf(const files::Transfer& t);

}  // namespace norvex::filestream
