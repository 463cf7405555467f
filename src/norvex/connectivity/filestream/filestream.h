#pragma once

// The direct download of one offered file on "/norvex/file/1.0.0". The sender, owner of the
// outbound transfer, serves sealed chunks of a private snapshot of the offered file to the
// transfer's recipient; the recipient pulls them into a partial file beside the destination,
// resuming at a chunk boundary after a break, checks every chunk and the whole file's digest
// and moves the file into place.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/secret.h"
#include "norvex/base/task_group.h"
#include "norvex/base/time.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "norvex/connectivity/service.h"
#include "norvex/files/transfer.h"
#include "norvex/protocol/file_transfer_packet.h"
#include "norvex/records/contact.h"
#include "norvex/storage/sqlite/store.h"
#include "p2p/host/stream.h"

namespace norvex::filestream {

// The serving side gives up on one exchange this long after the request, or once one write
// has waited this long for the recipient to read.
inline constexpr Duration kServeLimit = std::chrono::seconds(125);
inline constexpr Duration kServeWriteStall = std::chrono::seconds(30);
// A snapshot stays this long after the last stream that used it, for the next resume.
inline constexpr Duration kSnapshotKeep = std::chrono::minutes(10);

// The bytes of one chunk of a transfer: its chunk size, 65,536 when that is not positive.
int64_t chunkSizeOf(const files::Transfer& transfer);
// The bound of one packet a download reads after the acceptance: two chunks and 64 KiB, room
// for the base64 text of a sealed chunk and its keys.
int64_t streamPacketBound(int64_t chunkSize);

// How a download records its progress in the transfer store.
class fileTransferDownloadStore {
 public:
  virtual ~fileTransferDownloadStore() = default;
  virtual Result<files::Transfer> AdvanceDownload(const Context& ctx, std::string_view transferID,
                                                  std::string_view path, int64_t bytes,
                                                  Time at) = 0;
  virtual Result<files::Transfer> CompleteDownload(const Context& ctx, std::string_view transferID,
                                                   std::string_view path, int64_t bytes,
                                                   Time at) = 0;
  // AdvanceDownload for each of a run of chunk ends in order, each at clock's time then, until
  // one fails; counts in recorded those recorded and returns the transfer as stored after the
  // last of them (or the failure). A store that can commits the run at once.
  virtual Result<files::Transfer> AdvanceDownloadRun(const Context& ctx,
                                                     std::string_view transferID,
                                                     std::string_view path,
                                                     std::span<const int64_t> ends, Clock& clock,
                                                     size_t& recorded);
};

// The resume offset of a download to destination: the recorded bytes when the partial file
// holds exactly them on a chunk boundary (or the whole file), else 0. A partial file longer than
// chunk-aligned recorded bytes (a stop between a chunk's write and its record) is cut back to
// them and resumed. A partial path that is a link or no regular file fails.
Result<int64_t> currentTransferOffset(std::string_view destination,
                                      const files::Transfer& transfer);
// The path label of a finished download from the established path and the stream's path.
std::string fileTransferOutcomeVia(std::string_view established, std::string_view streamPath);
// The checks of one received chunk before its bytes are written.
Result<void> validateInboundFileTransferChunk(std::string_view transferID,
                                              const protocol::FileTransferChunk* chunk,
                                              int64_t expectedIndex, int64_t expectedOffset,
                                              int64_t offeredFileSize);
// The checks of the completion against what was written and what was offered.
Result<void> validateInboundFileTransferComplete(const protocol::FileTransferComplete* complete,
                                                 int64_t bytesWritten, std::string_view digestHex,
                                                 const files::Transfer& transfer);

// What AcceptFileTransfer ends with: the transfer as last read (empty when the call stopped
// before reading it) and the failure, none when the file was downloaded.
struct AcceptOutcome {
  files::Transfer Transfer;
  std::optional<Error> Err;
};

// Both sides of the file protocol for one running connectivity service. Built at
// composition; the service, the store and the clock must outlive it. Safe from any thread: the
// host's handler tasks serve, the application's tasks download. One lock guards the kept
// snapshots and the per-transfer download slots; it is never held across the disk, the store
// or the network.
class FileStream {
 public:
  struct Parts {
    connectivity::Service* connectivity = nullptr;
    sqlite::Store* store = nullptr;  // may be null: nothing is served or downloaded then
    SecretBytes storageKey;
    Clock* clock = &SystemClock();
  };
  explicit FileStream(Parts parts);
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Routes "/norvex/file/1.0.0" on the service's router to this file stream.
  static void Route(const std::shared_ptr<FileStream>& stream);
  // Ends the snapshot copies in flight and removes the kept snapshots; later requests are
  // served from fresh ones. Ends the downloads in flight too and waits until each has recorded
  // its failure, so that the store they record in can close after this; later downloads fail.
  void Close();

  // The protocol handler: reads the request, serves it, closes the stream.
  void handleFileTransferStream(p2p::host::Stream stream);

  // Downloads an inbound transfer from its sender into destination, resuming from what the
  // partial file holds, and sends the "file_downloaded" receipt on success. Two calls for one
  // transfer run one after the other; the later one returns a transfer the first downloaded
  // as it is.
  AcceptOutcome AcceptFileTransfer(const Context& ctx, const files::Transfer& transfer,
                                   const records::Contact& contact, std::string_view destination);

  // Whether the transfer is being served to its recipient now: its payload need not go through
  // a mailbox meanwhile.
  bool Serving(std::string_view transferID) const;

  // The number of snapshots kept now (for tests).
  size_t keptSnapshots() const;

 private:
  struct keptSnapshot;

  void handleFileTransferRequest(p2p::host::Stream& stream,
                                 const protocol::FileTransferRequest& request);
  // The kept snapshot of the transfer, built (or waited for) until deadline; the reason the
  // peer reads and the full failure otherwise.
  struct snapshotRefusal {
    std::string peerText;
    Error err;
  };
  std::variant<std::shared_ptr<keptSnapshot>, snapshotRefusal> acquireSnapshot(
      const files::Transfer& transfer, std::chrono::steady_clock::time_point deadline);
  void releaseSnapshot(const std::shared_ptr<keptSnapshot>& kept);
  void sweepSnapshots();
  Result<void> streamOutboundFile(p2p::host::Stream& stream, keptSnapshot& kept,
                                  int64_t requestedOffset, const files::Transfer& transfer,
                                  const records::Contact& recipient,
                                  std::chrono::steady_clock::time_point serveEnd);

  struct fetched {
    std::string Via;
    files::Transfer Transfer;
    std::optional<Error> Err;
  };
  fetched fetchFileTransfer(const Context& ctx, std::string_view destination,
                            const std::vector<holepunch::AddrInfo>& candidates,
                            const files::Transfer& transfer, const records::Contact& contact);
  fetched fetchFileTransferFromPeer(const Context& ctx, std::string_view destination,
                                    const p2p::host::PeerID& peer, const files::Transfer& transfer,
                                    const records::Contact& contact, std::string_view via);
  AcceptOutcome acceptSerialised(const Context& ctx, const files::Transfer& transfer,
                                 const records::Contact& contact, std::string_view destination);

  // Ends the downloads in flight and waits, bounded, until they have returned.
  void endDownloads();

  Parts parts_;
  mutable std::mutex mu_;
  bool closed_ = false;
  // The downloads running now, and the stream each one reads while it has one open (at most
  // one a transfer: the transfer's writer is held around it).
  std::map<uint64_t, CancelFunc> downloads_;
  std::map<std::string, p2p::host::Stream*, std::less<>> downloadStreams_;
  uint64_t nextDownload_ = 0;
  std::condition_variable downloadsEnded_;
  std::map<std::string, std::shared_ptr<keptSnapshot>, std::less<>> snapshots_;
  // The transfers served now, and by how many streams each.
  std::map<std::string, int, std::less<>> serving_;
  std::vector<Timer> sweeps_;
  // The snapshot copies, and the writers of the downloads (one task a download, which ends with
  // it); after the state they use, so that their tasks are joined before it goes.
  TaskGroup builds_{TaskGroupOptions{.MaxThreads = 4, .IdleTimeout = std::chrono::seconds(2)}};
  TaskGroup writers_{TaskGroupOptions{.MaxThreads = 8, .IdleTimeout = std::chrono::seconds(2)}};
};

}  // namespace norvex::filestream
