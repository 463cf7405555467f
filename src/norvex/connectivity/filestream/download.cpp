// The recipient's side: the resume offset, the download over the stream and its entry.

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/filestream/filestream.h"
#include "norvex/connectivity/filestream/filestream_internal.h"
#include "norvex/connectivity/ladder.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/crypto/file_transfer.h"
#include "norvex/files/local_files.h"
#include "norvex/files/service.h"
#include "norvex/files/transfer_writer.h"

namespace norvex::filestream {
namespace {

// Receives an offered file from a peer into a partial file beside the destination and moves it
// into place once size and digest agree. AcceptFileTransfer registers the download,
// acceptSerialised takes the transfer's writer lock and reads the stored record, and the fetch
// methods find the peer, open the stream and ask for the file from the resume offset. One thread
// then reads, decrypts and checks packets while the consumer's worker writes, hashes and records
// chunks in runs. The stored byte count is what a later attempt resumes from, so it may lag behind
// the partial file but must not run ahead of it. The maps of running downloads and open streams
// are shared with endDownloads under mu_.
const Error errStorageNotConfigured = NewError("file transfer storage is not configured");
const Error errTransportNotConfigured = NewError("file transfer transport is not configured");
const Error errFileStreamClosed = NewError("file transfer stream is closed");
// How long Close waits for the downloads it ended to record their failure.
constexpr auto kDownloadsEndWait = std::chrono::seconds(30);
// Resuming depends on this suffix giving the same path that files::OpenDownloadTempFile opens: the
// offset check examines the destination plus this suffix, and a restart removes it.
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kAccepted = "accepted";

// Cuts the partial file back to size, when it is still the file that was examined.
bool truncatePartial(const std::string& part, const files::FileStatus& examined, int64_t size) {
  auto f = files::OpenNoFollow(part, O_WRONLY, 0);
  if (!f) return false;
  auto opened = f->Stat();
  // The identity check and the cut both go through the open descriptor, so a path that is swapped
  // after the caller's Lstat cannot make the cut fall on another file.
  if (!opened || !opened->IsRegular() || !opened->SameFile(examined)) return false;
  return ::ftruncate(f->Fd(), static_cast<off_t>(size)) == 0;
}

}  // namespace

// Offsets, chunk indexes and the packet bound all divide or scale by this value, so a transfer
// stored without a positive chunk size falls back to the default instead of dividing by zero.
int64_t chunkSizeOf(const files::Transfer& transfer) {
  return transfer.ChunkSize > 0 ? transfer.ChunkSize : files::kChunkSize;
}

// Upper limit handed to the packet decoder for one packet, growing with the chunk size. A chunk
// size of 1 MiB gives 2,097,152 + 65,536 = 2,162,688 bytes.
int64_t streamPacketBound(int64_t chunkSize) { return 2 * chunkSize + 64 * 1024; }

connectivity::FileTransferRecord fileTransferRecordOf(const files::Transfer& t) {
  return connectivity::FileTransferRecord{
      .TransferID = t.TransferID,
      .Direction = t.Direction,
      .SenderFingerprint = t.SenderFingerprint,
      .RecipientFingerprint = t.RecipientFingerprint,
      .OfferMessageID = t.OfferMessageID,
      .State = t.Status,
  };
}

// Compares the recorded byte count with the partial file on disk and returns where to go on. Zero
// means start again, which is also the answer when the two cannot be reconciled; an error is kept
// for a path that cannot be examined or is not a plain file. With chunks of 100, a file of 250 and
// a record of 200, a partial file of 200 or more bytes resumes at 200 and one of 150 restarts.
Result<int64_t> currentTransferOffset(std::string_view destination,
                                      const files::Transfer& transfer) {
  const int64_t recorded = transfer.BytesTransferred;
  if (recorded <= 0) return int64_t{0};
  const std::string part = std::string(destination) + std::string(kPartSuffix);
  auto st = files::Lstat(part);
  if (!st) {
    if (IsError(st.error(), ErrNotExist)) return int64_t{0};
    return Fail(Errorf("stat transfer temp file: %w", st.error()));
  }
  if (st->IsSymlink()) return Fail(Errorf("transfer temp path %s must not be a symlink", part));
  if (!st->IsRegular()) return Fail(Errorf("transfer temp path %s is not a regular file", part));
  // A finished file is tested first because its size need not be a multiple of the chunk size: 250
  // of 250 bytes resumes at 250, leaving only the completion to receive.
  if (recorded == transfer.FileSize && st->Size == recorded) return recorded;
  // The sender's chunks are expected at whole indexes, so a record of 130 with chunks of 100 has
  // no chunk to resume at and the download restarts.
  const bool aligned = recorded % chunkSizeOf(transfer) == 0 && recorded < transfer.FileSize;
  if (!aligned) return int64_t{0};
  if (st->Size == recorded) return recorded;
  // A stop between a chunk's write and its record leaves the partial file ahead of the record:
  // the bytes past it were never counted, so they go and the download resumes at the record.
  if (st->Size > recorded && truncatePartial(part, *st, recorded)) return recorded;
  // Reached when the partial file is shorter than the record or could not be cut back; the missing
  // bytes can only come from a new start.
  return int64_t{0};
}

// Combines how the peer was reached with the path the stream really took, and the stream's path
// wins. A hole punched connection with a relayed stream is reported as relay; with a direct stream
// it stays hole punched, since the stream alone cannot tell the two apart. A blank stream path
// leaves the established one.
std::string fileTransferOutcomeVia(std::string_view established, std::string_view streamPath) {
  established = TrimSpace(established);
  streamPath = TrimSpace(streamPath);
  if (streamPath.empty()) return std::string(established);
  if (streamPath == connectivity::kPathRelay) return std::string(connectivity::kPathRelay);
  if (streamPath == connectivity::kPathDirect) {
    return std::string(established == connectivity::kPathHolePunched
                           ? connectivity::kPathHolePunched
                           : connectivity::kPathDirect);
  }
  return std::string(streamPath);
}

// Chunks must arrive in order without gaps or repeats: index and offset have to equal the
// receiver's own counters, not merely agree with each other.
Result<void> validateInboundFileTransferChunk(std::string_view transferID,
                                              const protocol::FileTransferChunk* chunk,
                                              int64_t expectedIndex, int64_t expectedOffset,
                                              int64_t offeredFileSize) {
  if (chunk == nullptr) return Fail(NewError("invalid file transfer chunk"));
  if (chunk->TransferID != transferID) return Fail(NewError("file transfer chunk mismatch"));
  if (chunk->Index != expectedIndex) return Fail(NewError("file transfer chunk index mismatch"));
  if (chunk->Offset != expectedOffset) {
    return Fail(NewError("file transfer chunk offset mismatch"));
  }
  // A sender could otherwise fill the disk with a file that never ends.
  const int64_t end = chunk->Offset + std::max(chunk->PlaintextSize, 0);
  if (end > offeredFileSize) {
    return Fail(
        Errorf("file transfer chunk ends at %d beyond offered file size %d", end, offeredFileSize));
  }
  return {};
}

// Checks what was received twice: against the totals in the sender's completion, then against the
// offer stored earlier. The second check matters because a completion could agree with the bytes
// sent and still describe a different file from the one offered.
Result<void> validateInboundFileTransferComplete(const protocol::FileTransferComplete* complete,
                                                 int64_t bytesWritten, std::string_view digestHex,
                                                 const files::Transfer& transfer) {
  if (complete == nullptr) return Fail(NewError("invalid file transfer completion"));
  if (complete->TransferID != transfer.TransferID) {
    return Fail(NewError("file transfer completion mismatch"));
  }
  // The sender's own error is looked at before the totals, as a transfer it broke off would
  // otherwise be reported as a size mismatch.
  if (!TrimSpace(complete->Error).empty()) {
    return Fail(Errorf("file transfer sender error: %s", complete->Error));
  }
  if (bytesWritten != complete->FileSize) return Fail(NewError("file transfer size mismatch"));
  if (digestHex != complete->SHA256Hex) return Fail(NewError("file transfer digest mismatch"));
  // An offered size of zero is not compared at this point, and a blank offered digest is likewise
  // skipped below. The offered digest is compared without regard to case or surrounding space,
  // while the completion's must match exactly.
  if (transfer.FileSize != 0 && bytesWritten != transfer.FileSize) {
    return Fail(NewError("downloaded file size does not match offered manifest"));
  }
  const std::string_view offered = TrimSpace(transfer.SHA256Hex);
  if (!offered.empty() && !EqualFold(offered, digestHex)) {
    return Fail(NewError("downloaded file digest does not match offered manifest"));
  }
  return {};
}

// Feeds a range into a hasher that keeps its state, so the caller can go on adding later bytes.
// The buffer is at most 1 MiB: a length of 2.5 MiB takes three reads when each one fills its
// request.
Result<void> hashFileTransferPrefix(Sha256& hasher, const ReadAtFn& readAt, int64_t from,
                                    int64_t length, std::string_view label) {
  if (length <= 0) return {};
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, int64_t{1} << 20)));
  int64_t done = 0;
  while (done < length) {
    const auto want = static_cast<size_t>(std::min<int64_t>(length - done, buf.size()));
    auto n = readAt(from + done, std::span(buf).first(want));
    if (!n) return Fail(Errorf("%s: %w", TrimSpace(label), n.error()));
    // Zero bytes read means the end of the file. The loop stops there without an error, and a
    // short read before that simply goes round again from the new position.
    if (*n == 0) break;
    hasher.Update(std::span(buf).first(*n));
    done += static_cast<int64_t>(*n);
  }
  return {};
}

// Dispatches packets until one ends the stream. Success can come only from the complete callback;
// a decode error, a packet without its body, an unknown kind or a chunk callback that fails all
// end the loop with an error.
Result<void> consumeFileTransferStream(
    connectivity::PacketReader& reader, int64_t bound,
    const std::function<Result<void>(const protocol::FileTransferChunk&)>& chunk,
    const std::function<Result<void>(const protocol::FileTransferComplete&)>& complete) {
  for (;;) {
    auto packet = connectivity::decodeFileTransferStreamPacket(reader, bound);
    if (!packet) return Fail(Errorf("decode file transfer packet: %w", packet.error()));
    if (packet->Kind == protocol::kFilePacketKindChunk) {
      if (!packet->Chunk) return Fail(NewError("invalid file transfer chunk"));
      if (auto r = chunk(*packet->Chunk); !r) return r;
      continue;
    }
    if (packet->Kind == protocol::kFilePacketKindComplete) {
      if (!packet->Complete) return Fail(NewError("invalid file transfer completion"));
      return complete(*packet->Complete);
    }
    return Fail(Errorf("unexpected file transfer packet kind %q", packet->Kind));
  }
}

Result<files::Transfer> filesDownloadStore::AdvanceDownload(const Context& ctx,
                                                            std::string_view transferID,
                                                            std::string_view path, int64_t bytes,
                                                            Time at) {
  return service_.AdvanceDownload(ctx, transferID, path, bytes, at);
}

// Records the chunk ends one at a time and stops at the first failure. If the third of five fails,
// recorded is 2 and the error is returned, so the caller must read recorded even when the result
// is an error. An empty run is an error too.
Result<files::Transfer> fileTransferDownloadStore::AdvanceDownloadRun(
    const Context& ctx, std::string_view transferID, std::string_view path,
    std::span<const int64_t> ends, Clock& clock, size_t& recorded) {
  recorded = 0;
  Result<files::Transfer> last = Fail(NewError("no chunks to record"));
  for (const int64_t end : ends) {
    last = AdvanceDownload(ctx, transferID, path, end, clock.Now());
    if (!last) return last;
    ++recorded;
  }
  return last;
}

// Does the same work in one transaction, so a run of chunks costs a single commit.
Result<files::Transfer> filesDownloadStore::AdvanceDownloadRun(const Context& ctx,
                                                               std::string_view transferID,
                                                               std::string_view path,
                                                               std::span<const int64_t> ends,
                                                               Clock& clock, size_t& recorded) {
  recorded = 0;
  std::optional<Error> failed;
  files::Transfer latest;
  // A chunk that fails to be recorded ends the run; those before it are committed all the same,
  // as they would have been one by one.
  auto done = service_.InTx(ctx, [&](const files::Service& tx) -> Result<void> {
    for (const int64_t end : ends) {
      auto advanced = tx.AdvanceDownload(ctx, transferID, path, end, clock.Now());
      if (!advanced) {
        // The error is kept outside the transaction because the function given to InTx must return
        // success here; returning the error would give up the chunks already advanced in this run.
        failed = advanced.error();
        break;
      }
      latest = std::move(*advanced);
      ++recorded;
    }
    return {};
  });
  if (!done) {
    // The count was raised inside the transaction, and when that fails as a whole none of those
    // records stand.
    recorded = 0;
    return Fail(done.error());
  }
  if (failed) return Fail(*failed);
  return latest;
}

Result<files::Transfer> filesDownloadStore::CompleteDownload(const Context& ctx,
                                                             std::string_view transferID,
                                                             std::string_view path, int64_t bytes,
                                                             Time at) {
  return service_.CompleteDownload(ctx, transferID, path, bytes, at);
}

// The hasher arrives already fed with the bytes before the resume offset. The other members are
// initialised from p_, not from parts, which has been moved from, so p_ must be declared before
// them. Resuming at 200 with chunks of 100 expects index 2 next.
inboundFileTransferConsumer::inboundFileTransferConsumer(Parts parts, files::File output,
                                                         Sha256 hasher)
    : p_(std::move(parts)),
      output_(std::move(output)),
      hasher_(hasher),
      bytesTaken_(p_.resumeOffset),
      chunkIndex_(p_.resumeOffset / chunkSizeOf(p_.transfer)),
      latest_(p_.transfer),
      writer_(std::make_shared<serialWorker<takenChunk>>()) {
  // The worker calls back into this object, so it must be stopped before the members it uses are
  // destroyed, which is why the destructor calls finish. The task below holds its own reference to
  // the worker, which can therefore outlive the consumer.
  writer_->work = [this](std::vector<takenChunk>& run) { return writeChunks(run); };
  if (p_.writers != nullptr) {
    (void)p_.writers->Go([w = writer_](const Context&) { w->run(); });
  }
}

inboundFileTransferConsumer::~inboundFileTransferConsumer() { (void)finish(); }

Result<void> inboundFileTransferConsumer::finish() { return writer_->stop(); }

// Runs on the reading side: decrypts, checks the position, then hands the plaintext to the worker.
// Success means the chunk was handed over, not that it is on disk; a write failure may show up
// only in a later hand or in finish.
Result<void> inboundFileTransferConsumer::consumeChunk(const protocol::FileTransferChunk& chunk) {
  const files::Transfer& t = p_.transfer;
  if (!key_) {
    // Derived at the first chunk, as each chunk would derive it, and kept for the rest.
    auto key = crypto::FileTransferChunkKey::Derive(t.SenderFingerprint, t.RecipientFingerprint,
                                                    t.TransferID, p_.local, p_.sender);
    if (!key) return Fail(key.error());
    key_ = std::move(*key);
  }
  auto plaintext =
      key_->Open(chunk.Index, chunk.Offset, chunk.PlaintextSize, chunk.Nonce, chunk.Ciphertext);
  if (!plaintext) return Fail(plaintext.error());
  if (auto r = takeChunk(chunk, *plaintext); !r) return r;
  // takeChunk has already moved the counters on, so bytesTaken_ is this chunk's end and its index
  // is one less than the next. Chunk 2 of 50 bytes at offset 200 is handed over with end 250 and
  // index 2.
  return writer_->hand(
      {.plaintext = std::move(*plaintext), .end = bytesTaken_, .index = chunkIndex_ - 1});
}

// Moves the expected position on only after the chunk passes, by the size actually decrypted.
// These counters run ahead of the stored record while chunks wait for the worker.
Result<void> inboundFileTransferConsumer::takeChunk(const protocol::FileTransferChunk& chunk,
                                                    ByteView plaintext) {
  if (auto r = validateInboundFileTransferChunk(p_.transfer.TransferID, &chunk, chunkIndex_,
                                                bytesTaken_, p_.transfer.FileSize);
      !r) {
    return r;
  }
  bytesTaken_ += static_cast<int64_t>(plaintext.size());
  ++chunkIndex_;
  return {};
}

// Writing and hashing come before recording so that a stop in between leaves extra bytes in the
// partial file, which the next attempt cuts off, instead of a record that counts bytes never
// written.
Result<void> inboundFileTransferConsumer::writeChunks(std::span<const takenChunk> run) {
  const files::Transfer& t = p_.transfer;
  // Every chunk of the run is in the partial file and the digest before the first is recorded;
  // the records then go in one commit and the progress notes in another, and a failure part way
  // still records and notes the chunks before it.
  Result<void> result;
  std::vector<int64_t> ends;
  ends.reserve(run.size());
  for (const takenChunk& c : run) {
    if (auto r = output_.Write(c.plaintext); !r) {
      result = Fail(Errorf("write file chunk: %w", r.error()));
      break;
    }
    hasher_.Update(c.plaintext);
    ends.push_back(c.end);
  }
  // Nothing was written, either because the run was empty or because its first write failed, so
  // the store is not asked to record an empty run.
  if (ends.empty()) return result;
  size_t recorded = 0;
  auto advanced =
      p_.store->AdvanceDownloadRun(p_.ctx, t.TransferID, p_.destination, ends, *p_.clock, recorded);
  if (recorded > 0 && advanced) latest_ = std::move(*advanced);
  std::vector<connectivity::Service::FileProgressStep> noted;
  noted.reserve(recorded);
  // ends was filled from the front of the run without gaps, so the first recorded entries of the
  // two line up. Only chunks the store took are noted as progress.
  for (size_t i = 0; i < recorded; ++i) {
    noted.push_back({.bytes = run[i].end, .chunkIndex = run[i].index});
  }
  p_.connectivity->noteFileTransferProgressRun(t.TransferID, "downloading", t.Direction, noted,
                                               t.FileSize, p_.destination, p_.resumeOffset);
  // When both a write and the recording failed, the recording error is the one returned.
  if (!advanced) return Fail(advanced.error());
  return result;
}

// Runs once the completion packet arrives, and its order matters: the worker is stopped, the file
// closed and the totals checked before the file gets its final name, so a file that fails a check
// never appears at the destination.
Result<void> inboundFileTransferConsumer::complete(const protocol::FileTransferComplete& done) {
  const files::Transfer& t = p_.transfer;
  // The worker feeds the digest and writes the file, so both may be read or closed only after it
  // has stopped. A late write failure also surfaces here, before the digest is compared.
  if (auto r = finish(); !r) return r;
  if (auto r = output_.Close(); !r) {
    return Fail(Errorf("close download temp file: %w", r.error()));
  }
  if (auto r = validateInboundFileTransferComplete(&done, bytesTaken_, hasher_.HexDigest(), t);
      !r) {
    return r;
  }
  if (auto r = files::RenameNoReplace(p_.partPath, p_.destination); !r) {
    return Fail(Errorf("move downloaded file into place: %w", r.error()));
  }
  // Recorded only after the move, so a transfer is not marked complete while its file still has
  // the partial name.
  auto completed = p_.store->CompleteDownload(p_.ctx, t.TransferID, p_.destination, bytesTaken_,
                                              p_.clock->Now());
  if (!completed) return Fail(completed.error());
  latest_ = std::move(*completed);
  p_.connectivity->emitFileTransferUpdate(p_.ctx, p_.sender, fileTransferRecordOf(latest_));
  p_.connectivity->noteFileTransferProgress(latest_.TransferID, "downloaded", latest_.Direction,
                                            latest_.BytesTransferred, latest_.FileSize,
                                            p_.destination, chunkIndex_, p_.resumeOffset, "");
  return {};
}

// Reaches the peer and fetches from it, and turns a failure at either step into a stored failed
// state. The transfer returned with an error is the row as read back afterwards, or the one passed
// in when it cannot be read.
FileStream::fetched FileStream::fetchFileTransfer(
    const Context& ctx, std::string_view destination,
    const std::vector<holepunch::AddrInfo>& candidates, const files::Transfer& transfer,
    const records::Contact& contact) {
  connectivity::Service& conn = *parts_.connectivity;
  files::Service fs(*parts_.store, parts_.storageKey, *parts_.clock);
  auto established = conn.establishPeer(ctx, contact.Fingerprint, candidates);
  fetched out;
  std::optional<Error> err;
  bool punchFailed = false;
  if (established) {
    out = fetchFileTransferFromPeer(ctx, destination, established->Peer, transfer, contact,
                                    established->Via);
    if (!out.Err) return out;
    err = out.Err;
  } else {
    err = established.error();
    // Remembered separately because no path was established that could be reported; it becomes the
    // Via of the failed result, which the caller uses to count the failure against hole punching.
    punchFailed = connectivity::isHolePunchAttemptError(established.error());
  }
  // The row keeps the failure for the retry job, whatever the caller's context did.
  const Context bg = Context::Background();
  int64_t bytes = transfer.BytesTransferred;
  std::string path(destination);
  // The transfer passed in dates from before the stream, and chunks may have been recorded since.
  // If it says 0 and the row says 300, marking the failure with 0 would lose the resume point.
  if (auto stored = fs.LookupByTransferID(bg, transfer.TransferID); stored && *stored) {
    bytes = (*stored)->BytesTransferred;
    if (!TrimSpace((*stored)->LocalPath).empty()) path = (*stored)->LocalPath;
  }
  (void)fs.MarkDownloadFailed(bg, transfer.TransferID, path, err->Text(), bytes,
                              parts_.clock->Now());
  fetched failed{.Via = punchFailed ? std::string(connectivity::kPathHolePunched) : "",
                 .Transfer = transfer,
                 .Err = err};
  if (auto stored = fs.LookupByTransferID(bg, transfer.TransferID); stored && *stored) {
    conn.emitFileTransferUpdate(bg, contact, fileTransferRecordOf(**stored));
    failed.Transfer = std::move(**stored);
  }
  return failed;
}

// Performs one attempt over one stream: request, accept, then packets. Failures are only returned
// from here; marking the row is left to fetchFileTransfer.
FileStream::fetched FileStream::fetchFileTransferFromPeer(const Context& ctx,
                                                          std::string_view destination,
                                                          const p2p::host::PeerID& peer,
                                                          const files::Transfer& transfer,
                                                          const records::Contact& contact,
                                                          std::string_view establishedVia) {
  connectivity::Service& conn = *parts_.connectivity;
  files::Service fs(*parts_.store, parts_.storageKey, *parts_.clock);
  auto fail = [](Error err) { return fetched{.Via = "", .Transfer = {}, .Err = std::move(err)}; };
  conn.noteFileTransferDownloadContext(peer, destination);
  const connectivity::StreamSite& site = connectivity::kFileDownloadSite;
  auto opened = conn.openLimitedStream(ctx, peer, site.Protocol, site.Reason, site.Deadline);
  if (!opened) {
    return fail(Errorf("open file transfer stream to %s: %w", peer.ToString(), opened.error()));
  }
  p2p::host::Stream& stream = opened->Stream;
  bool reset = false;
  auto resetStream = [&] {
    reset = true;
    (void)stream.Reset();
  };
  // Closes the stream on every way out unless it was reset. It holds the flag by reference, so a
  // reset made later in the function is seen.
  struct closer {
    p2p::host::Stream& s;
    bool& reset;
    ~closer() {
      if (!reset) (void)s.Close();
    }
  } closeAtEnd{stream, reset};

  // Close ends the read of a download in flight; the download records its failure itself.
  struct registered {
    FileStream& fs;
    std::string id;
    ~registered() {
      std::lock_guard lock(fs.mu_);
      fs.downloadStreams_.erase(id);
    }
  };
  {
    std::lock_guard lock(mu_);
    downloadStreams_[transfer.TransferID] = &stream;
    // If the stream is registered after endDownloads has gone through the map, nobody else would
    // end it, so the closed flag is checked under the same lock and the deadline expires at once.
    if (closed_) (void)stream.SetDeadline(std::chrono::steady_clock::now());
  }
  // Declared after closeAtEnd and so destroyed before it: the stream leaves the map while it is
  // still open, and endDownloads cannot reach a pointer to one that is gone.
  const registered unregisterAtEnd{*this, transfer.TransferID};

  const std::string via = fileTransferOutcomeVia(establishedVia, opened->Path);
  auto offset = currentTransferOffset(destination, transfer);
  if (!offset) return fail(offset.error());
  // The record counts bytes the partial file cannot back up. Both go back to zero before the
  // request is sent, so that the record does not stay ahead of the new file.
  if (*offset == 0 && transfer.BytesTransferred > 0) {
    (void)files::Remove(std::string(destination) + std::string(kPartSuffix));
    if (auto r =
            fs.MarkDownloadProgress(ctx, transfer.TransferID, destination, 0, parts_.clock->Now());
        !r) {
      return fail(r.error());
    }
    conn.noteFileTransferProgress(transfer.TransferID, "restart", transfer.Direction, 0,
                                  transfer.FileSize, destination, 0, 0, "");
  }

  const records::LocalIdentity local = conn.localIdentity();
  const int64_t requestedAt = parts_.clock->Now().Unix();
  // The proof is computed over the offset and the time of the request, so the request below has to
  // carry these same values; changing either afterwards would break the match.
  auto proof = crypto::BuildFileTransferRequestMAC(
      transfer.SenderFingerprint, transfer.RecipientFingerprint, transfer.TransferID,
      local.Fingerprint, *offset, local, contact, requestedAt);
  if (!proof) return fail(proof.error());
  protocol::FileTransferPacket request;
  request.Version = protocol::kFileTransferPacketVersion;
  request.Kind = std::string(protocol::kFilePacketKindRequest);
  request.Request = protocol::FileTransferRequest{.Version = protocol::kFileTransferPacketVersion,
                                                  .TransferID = transfer.TransferID,
                                                  .RequesterFingerprint = local.Fingerprint,
                                                  .RequestedOffset = *offset,
                                                  .RequestedAtUnix = requestedAt,
                                                  .ProofMAC = *proof};
  if (auto r = connectivity::writeJSONToStream(stream, request, true); !r) {
    resetStream();
    return fail(Errorf("write file transfer request: %w", r.error()));
  }

  // The same reader goes on to the file packets after the accept, so any bytes it has already read
  // past the accept are not lost.
  auto reader = connectivity::PacketReader::OverStream(stream);
  auto accept = connectivity::decodeFileTransferAccept(reader, transfer.TransferID);
  if (!accept) {
    resetStream();
    return fail(Errorf("decode file transfer accept: %w", accept.error()));
  }
  if (accept->Status != kAccepted) {
    resetStream();
    if (TrimSpace(accept->Error).empty()) return fail(NewError("file transfer rejected"));
    return fail(Errorf("file transfer rejected: %s", accept->Error));
  }

  // Opened only after the sender accepted, so a rejected resume leaves the partial file as it was.
  auto partial = files::OpenDownloadTempFile(destination, *offset);
  if (!partial) return fail(partial.error());
  auto& [file, partPath] = *partial;
  Sha256 hasher;
  // The final digest covers the whole file, but the sender sends only what follows the offset. The
  // bytes already on disk are therefore hashed first.
  if (*offset > 0) {
    if (auto r = file.Seek(0); !r) return fail(Errorf("rewind partial download: %w", r.error()));
    const int fd = file.Fd();
    const std::string name = file.Name();
    // pread takes its position as an argument and leaves the file's own position alone. The
    // descriptor is borrowed, so this must not be called after file has been moved or closed.
    ReadAtFn readAt = [fd, name](int64_t at, std::span<uint8_t> out) -> Result<size_t> {
      const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(at));
      if (n < 0) return Fail(PathError("read", name, errno));
      return static_cast<size_t>(n);
    };
    if (auto r = hashFileTransferPrefix(hasher, readAt, 0, *offset, "hash partial download"); !r) {
      return fail(r.error());
    }
    // The position is still at the start from the rewind above; without this the first new chunk
    // would overwrite the beginning of the partial file.
    if (auto r = file.Seek(*offset); !r) {
      return fail(Errorf("seek download temp file: %w", r.error()));
    }
  }
  // Declared before the consumer, which keeps a pointer to it, so that it is still there when the
  // consumer's destructor stops the worker.
  filesDownloadStore store(fs);
  inboundFileTransferConsumer consumer({.connectivity = &conn,
                                        .store = &store,
                                        .ctx = ctx,
                                        .local = local,
                                        .sender = contact,
                                        .transfer = transfer,
                                        .destination = std::string(destination),
                                        .partPath = partPath,
                                        .resumeOffset = *offset,
                                        .clock = parts_.clock,
                                        .writers = &writers_},
                                       std::move(file), hasher);
  auto consumed = consumeFileTransferStream(
      reader, streamPacketBound(chunkSizeOf(transfer)),
      [&](const protocol::FileTransferChunk& c) { return consumer.consumeChunk(c); },
      [&](const protocol::FileTransferComplete& c) { return consumer.complete(c); });
  // A chunk that failed to be written or recorded comes before any later refusal; either way,
  // the record read after a failure counts every chunk written.
  if (auto written = consumer.finish(); !written && consumed) consumed = Fail(written.error());
  if (!consumed) {
    // The sender stops at once instead of writing the rest of the file into a closed stream.
    resetStream();
    return fail(consumed.error());
  }
  // The worker also updates the latest transfer, so it is read only after finish.
  return fetched{.Via = via, .Transfer = consumer.latest(), .Err = std::nullopt};
}

// Refuses what cannot be downloaded before anything is registered, then runs the download under a
// context that endDownloads can cancel.
AcceptOutcome FileStream::AcceptFileTransfer(const Context& ctx, const files::Transfer& transfer,
                                             const records::Contact& contact,
                                             std::string_view destination) {
  if (parts_.store == nullptr) return {.Transfer = {}, .Err = errStorageNotConfigured};
  if (parts_.connectivity == nullptr || !parts_.connectivity->transportConfigured()) {
    return {.Transfer = {}, .Err = errTransportNotConfigured};
  }
  if (transfer.Direction != files::kDirectionInbound) {
    return {.Transfer = {}, .Err = Errorf("transfer %s is not inbound", transfer.TransferID)};
  }
  auto [downloadCtx, cancel] = WithCancel(ctx);
  uint64_t slot = 0;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that also registers the download, so no download can slip in between
    // the check and its entry in the map.
    if (closed_) return {.Transfer = {}, .Err = errFileStreamClosed};
    // Keyed by a running number, not by the transfer ID, because two calls for the same transfer
    // can be registered together while the second waits for the writer lock.
    slot = nextDownload_++;
    downloads_.emplace(slot, cancel);
  }
  // Runs after acceptSerialised has returned, so an empty map means that those downloads have also
  // finished recording their failures. Notifying under the lock keeps the waiter from going on,
  // and perhaps destroying the FileStream, before the call is over.
  struct leave {
    FileStream& fs;
    uint64_t slot;
    CancelFunc cancel;
    ~leave() {
      cancel();
      std::lock_guard lock(fs.mu_);
      fs.downloads_.erase(slot);
      fs.downloadsEnded_.notify_all();
    }
  } leaveAtEnd{*this, slot, cancel};
  return acceptSerialised(downloadCtx, transfer, contact, destination);
}

// Ends the running downloads in two ways: cancelling covers the steps that watch the context, and
// the expired deadline wakes a read blocked on a stream.
void FileStream::endDownloads() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [slot, cancel] : downloads_) cancels.push_back(cancel);
    // Under the lock: a stream leaves the map, and goes, only with the lock held.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, stream] : downloadStreams_) (void)stream->SetDeadline(now);
  }
  // Called on copies with the lock released, so that nothing a cancellation sets off can block on
  // mu_.
  for (const auto& cancel : cancels) cancel();
  std::unique_lock lock(mu_);
  // The wait releases the lock, which the downloads need in order to leave the map. It gives up
  // after the time limit, so downloads may still be running when this returns.
  downloadsEnded_.wait_for(lock, kDownloadsEndWait, [&] { return downloads_.empty(); });
}

// Only the ID is taken from the transfer passed in; everything else comes from the stored row,
// which another download may have changed while this one waited.
AcceptOutcome FileStream::acceptSerialised(const Context& ctx, const files::Transfer& given,
                                           const records::Contact& contact,
                                           std::string_view destination) {
  connectivity::Service& conn = *parts_.connectivity;
  files::Service fs(*parts_.store, parts_.storageKey, *parts_.clock);
  const std::string id = given.TransferID;
  // Used for failures before the peer is looked up. It leaves the row alone and returns an empty
  // transfer, unlike the later failures, which mark the row and return it.
  auto failed = [&](const Error& err) -> AcceptOutcome {
    conn.noteFileTransferFailureWithHolePunch(id, err, false);
    return {.Transfer = {}, .Err = err};
  };
  // One writer of the partial file at a time: a second download of the transfer waits for the
  // first and goes on from what it left (or returns the transfer it finished), and the mailbox's
  // chunks wait while the stream writes. The record is read after the writer before, so that
  // the offset below starts where it ended.
  const files::TransferWriter writer = files::TransferWriter::Lock(id);
  auto read = fs.LookupByTransferID(ctx, id);
  if (!read) return failed(read.error());
  if (!*read) return failed(files::ErrTransferNotFound);
  const files::Transfer transfer = std::move(**read);
  // Typically the call that waited behind a finished download: it gets the stored transfer as a
  // success, without contacting the peer.
  if (transfer.Status == files::kStatusDownloaded) {
    return {.Transfer = transfer, .Err = std::nullopt};
  }
  conn.noteFileTransferAttempt(id);
  conn.noteFileTransferDownloadAttempt(destination, transfer);
  const Time now = parts_.clock->Now();
  auto offset = currentTransferOffset(destination, transfer);
  if (!offset) return failed(offset.error());
  if (auto r = fs.MarkDownloadStarted(ctx, id, destination, *offset, now); !r) {
    return failed(r.error());
  }
  conn.noteFileTransferProgress(id, "downloading", transfer.Direction, *offset, transfer.FileSize,
                                destination, *offset / chunkSizeOf(transfer), *offset, "");
  // Read again so that the fetch starts from the state and byte count that MarkDownloadStarted
  // left, not from the row as it was before.
  auto current = fs.LookupByTransferID(ctx, id);
  if (!current) return failed(current.error());
  if (!*current) return failed(files::ErrTransferNotFound);
  files::Transfer started = std::move(**current);
  conn.emitFileTransferUpdate(ctx, contact, fileTransferRecordOf(started));

  auto candidates = conn.resolvePeerAddrInfos(ctx, contact.Fingerprint);
  // The fetch has not begun, so its failure handling does not apply and the row is marked here.
  // The background context lets that happen even when the download was cancelled.
  if (!candidates) {
    const Context bg = Context::Background();
    (void)fs.MarkDownloadFailed(bg, id, destination, candidates.error().Text(),
                                started.BytesTransferred, parts_.clock->Now());
    files::Transfer latest = started;
    if (auto again = fs.LookupByTransferID(bg, id); again && *again) latest = std::move(**again);
    conn.emitFileTransferUpdate(bg, contact, fileTransferRecordOf(latest));
    conn.noteFileTransferFailureWithHolePunch(id, candidates.error(), false);
    return {.Transfer = std::move(latest), .Err = candidates.error()};
  }
  fetched done = fetchFileTransfer(ctx, destination, *candidates, started, contact);
  if (done.Err) {
    // The failed path is known from Via when connecting to the peer failed, and from the error
    // itself otherwise; either is enough to count it as a hole punch failure.
    const bool holePunch = TrimSpace(done.Via) == connectivity::kPathHolePunched ||
                           connectivity::isHolePunchAttemptError(*done.Err);
    conn.noteFileTransferFailureWithHolePunch(id, *done.Err, holePunch);
    return {.Transfer = std::move(done.Transfer), .Err = done.Err};
  }
  // The sender learns of the download later from the retry queue when this fails.
  (void)conn.sendFileDownloadedReceipt(ctx, fileTransferRecordOf(done.Transfer), contact);
  conn.noteFileTransferSuccess(id, done.Transfer.BytesTransferred, done.Via);
  return {.Transfer = std::move(done.Transfer), .Err = std::nullopt};
}

}  // namespace norvex::filestream
