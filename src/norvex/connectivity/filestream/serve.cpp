// The sender's side: the checks that decide whether a request is served, the kept snapshots
// and the streaming of sealed chunks.

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/filestream/filestream.h"
#include "norvex/connectivity/filestream/filestream_internal.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/contacts/contacts.h"
#include "norvex/crypto/file_transfer.h"
#include "norvex/files/local_files.h"
#include "norvex/files/service.h"
#include "norvex/identity/identity.h"
#include "p2p/host/peer.h"

namespace norvex::filestream {
namespace {

using steady = std::chrono::steady_clock;

// What the requesting peer reads for a failure of this side's store; the detail stays in the
// local log and the failure note.
constexpr std::string_view kLookupFailed = "transfer lookup failed";
constexpr std::string_view kNotFound = "outbound transfer not found";
constexpr std::string_view kRequesterMismatch = "requester fingerprint mismatch";
constexpr std::string_view kSourceChanged =
    "prepare transfer source: source changed since the offer";
constexpr std::string_view kSourceUnavailable = "prepare transfer source: source unavailable";
constexpr std::string_view kSeekUnavailable = "seek transfer source: source unavailable";
// How many chunk packets are handed to the writer at a time.
constexpr size_t kChunksPerWrite = 4;

// Rebuilds the public key from the peer ID itself, so the match rests on the connection's identity
// and not on anything the request claims. A peer ID that yields no key counts as a mismatch. Both
// sides are normalized first, so a difference in notation alone does not fail the check.
bool peerHoldsFingerprint(const p2p::host::PeerID& peer, std::string_view fingerprint) {
  auto key = p2p::host::KeyFromPeerID(peer);
  if (!key) return false;
  return identity::NormalizeFingerprint(identity::FingerprintFromPublicKey(
             ByteView(key->Bytes()))) == identity::NormalizeFingerprint(fingerprint);
}

// Makes the comparison of the claimed and the stored fingerprint blind to letter case and
// surrounding spaces.
std::string normalizedFingerprint(std::string_view fp) { return ToLower(TrimSpace(fp)); }

}  // namespace

// One validated private copy of an outbound file, shared by the streams that serve it.
struct FileStream::keptSnapshot {
  std::string transferID;
  // The source as it was examined before the copy: a later stat that differs builds anew.
  files::FileStatus source;
  // Guards building, buildErr and snapshot. Where both locks are needed, the file stream's mu_ is
  // taken first and this one second; the reverse order could deadlock.
  std::mutex mu;
  std::condition_variable cv;
  // Goes from true to false once. From then on either buildErr or snapshot is set and neither
  // changes again, which is why streams may read the snapshot without holding mu.
  bool building = true;
  std::optional<Error> buildErr;
  std::unique_ptr<files::OfferSnapshot> snapshot;
  // Under the file stream's lock.
  int active = 0;
  // Set both when a stream takes the snapshot and when it lets go, so the keeping time counts from
  // the last use and not from the copy's creation.
  steady::time_point lastUsed;
};

FileStream::FileStream(Parts parts) : parts_(std::move(parts)) {}

FileStream::~FileStream() { Close(); }

// The route holds only a weak reference, so it does not keep the file stream alive. While a stream
// is handled, the locked pointer does; a stream that arrives after the object is gone is reset.
void FileStream::Route(const std::shared_ptr<FileStream>& stream) {
  std::weak_ptr<FileStream> weak = stream;
  stream->parts_.connectivity->Routes().RouteProtocol(
      std::string(connectivity::kProtocolFile), [weak](p2p::host::Stream s) {
        if (auto self = weak.lock()) {
          self->handleFileTransferStream(std::move(s));
        } else {
          (void)s.Reset();
        }
      });
}

// The maps are swapped out under mu_ and destroyed after it is released, because a sweep timer's
// callback takes the same lock. Setting closed_ in the same step means acquireSnapshot adds no new
// slot after the swap and releaseSnapshot arms no further timer.
void FileStream::Close() {
  std::map<std::string, std::shared_ptr<keptSnapshot>, std::less<>> kept;
  std::vector<Timer> sweeps;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    kept.swap(snapshots_);
    sweeps.swap(sweeps_);
  }
  builds_.Close();
  endDownloads();
  // A snapshot still read by a stream goes with that stream's last reference.
}

// An entry exists only while at least one stream serves the transfer, so finding the key is enough
// and the count need not be read.
bool FileStream::Serving(std::string_view transferID) const {
  std::lock_guard lock(mu_);
  return serving_.find(transferID) != serving_.end();
}

size_t FileStream::keptSnapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_.size();
}

void FileStream::handleFileTransferStream(p2p::host::Stream stream) {
  // The host handed the stream over once its request was there; the wait stays for a request
  // that ended early or ran into the bound.
  auto [waitCtx, endWait] = WithCancel(Context::Background());
  // The timer lives only inside this lambda, so the inbound wait covers reading the request and
  // not the serving that follows. When it fires it cancels waitCtx, which the reader's calls are
  // bound to.
  Result<protocol::FileTransferRequest> request = [&] {
    Timer timer = parts_.clock->AfterFunc(connectivity::kInboundPacketWait, endWait);
    connectivity::PacketReader reader(
        [&stream, &waitCtx](std::span<uint8_t> buf) { return stream.Read(waitCtx, buf); });
    return connectivity::decodeFileTransferRequest(reader, connectivity::kPacketReadBound);
  }();
  endWait();
  // A request that can't be decoded gets no answer, only a reset. Once decoded, a refused request
  // is answered with a rejection packet and the stream is closed normally.
  if (!request) {
    (void)stream.Reset();
    return;
  }
  handleFileTransferRequest(stream, *request);
  (void)stream.Close();
}

// Runs the checks in a fixed order: stored transfer, direction, requester, offset, contact, then
// the MAC. The source file is touched and a snapshot built only after all of them have passed, so
// a refused request costs no copy. Keep new checks above acquireSnapshot for the same reason.
void FileStream::handleFileTransferRequest(p2p::host::Stream& stream,
                                           const protocol::FileTransferRequest& request) {
  const Context ctx = Context::Background();
  // One end time for the whole service. It bounds the wait for the snapshot, and each write's own
  // stall limit is cut off at it, so a slow but steady reader can't stretch the stream beyond it.
  const steady::time_point serveEnd = parts_.clock->SteadyNow() + kServeLimit;
  (void)stream.SetDeadline(serveEnd);
  connectivity::Service& conn = *parts_.connectivity;
  const std::string id(TrimSpace(request.TransferID));
  auto reject = [&](std::string_view text) {
    protocol::FileTransferPacket packet = connectivity::fileTransferAcceptPacket(id, "rejected");
    packet.Accept->Error = std::string(text);
    (void)connectivity::writeJSONToStream(stream, packet, true);
  };
  auto logLocal = [&](std::string_view msg, const Error& err) {
    conn.logger().Warn(msg, {{"transfer_id", id}, {"error", err}});
  };
  if (parts_.store == nullptr) {
    reject(kLookupFailed);
    return;
  }
  files::Service fs(*parts_.store, parts_.storageKey, *parts_.clock);
  auto found = fs.LookupByTransferID(ctx, id);
  if (!found) {
    logLocal("look up served file transfer", found.error());
    reject(kLookupFailed);
    return;
  }
  // A transfer that exists but is not outbound gets the same answer as an unknown ID.
  if (!*found || (*found)->Direction != files::kDirectionOutbound) {
    reject(kNotFound);
    return;
  }
  const files::Transfer transfer = std::move(**found);
  // Only the transfer's recipient is served, and only over a connection that proves its key.
  if (normalizedFingerprint(request.RequesterFingerprint) !=
          normalizedFingerprint(transfer.RecipientFingerprint) ||
      !peerHoldsFingerprint(stream.RemotePeer(), transfer.RecipientFingerprint)) {
    reject(kRequesterMismatch);
    return;
  }
  const int64_t offset = request.RequestedOffset;
  // An offset equal to the file size is allowed: the requester has all the bytes and the stream
  // then carries just the accept and completion packets.
  if (offset < 0 || offset > transfer.FileSize) {
    reject("requested offset is out of range");
    return;
  }
  // The end of the file is exempt because the last chunk may be short. With a chunk size of 65536
  // and a file of 100000 bytes, offsets 0, 65536 and 100000 pass, while 70000 leaves a remainder
  // of 4464 and is rejected.
  if (offset != transfer.FileSize && transfer.ChunkSize > 0 && offset % transfer.ChunkSize != 0) {
    reject("requested offset is not chunk aligned");
    return;
  }
  auto recipient = contacts::Service(*parts_.store, parts_.storageKey, *parts_.clock)
                       .Lookup(ctx, transfer.RecipientFingerprint);
  if (!recipient) {
    // A store failure is logged here and reaches the peer only as the general lookup text; other
    // lookup errors are sent to the peer in their own words.
    if (IsError(recipient.error(), sqlite::ErrStore)) {
      logLocal("look up served file transfer recipient", recipient.error());
      reject(kLookupFailed);
    } else {
      reject(recipient.error().Text());
    }
    return;
  }
  const records::LocalIdentity local = conn.localIdentity();
  // The sender, recipient and transfer ID come from the stored record, while the requester,
  // offset, time and proof come from the request. The arguments must stay those the requester
  // computed its proof with.
  if (auto r = crypto::VerifyFileTransferRequestMAC(
          transfer.SenderFingerprint, transfer.RecipientFingerprint, transfer.TransferID,
          request.RequesterFingerprint, offset, local, *recipient, request.RequestedAtUnix,
          request.ProofMAC);
      !r) {
    reject(r.error().Text());
    return;
  }

  const p2p::host::PeerID remote = stream.RemotePeer();
  conn.noteFileTransferServeAttempt(remote, offset, transfer);
  // Counts the streams per transfer, since several may serve one at once. With two streams the
  // count is 2; the first to end leaves 1 and Serving still answers true, the second brings it to
  // 0 and erases the entry. The id reference stays valid because transfer is declared earlier and
  // so outlives this object.
  struct served {
    FileStream& fs;
    const std::string& id;
    explicit served(FileStream& f, const std::string& i) : fs(f), id(i) {
      std::lock_guard lock(fs.mu_);
      ++fs.serving_[id];
    }
    ~served() {
      std::lock_guard lock(fs.mu_);
      if (auto it = fs.serving_.find(id); it != fs.serving_.end() && --it->second == 0) {
        fs.serving_.erase(it);
      }
    }
  } servingNow{*this, transfer.TransferID};
  auto acquired = acquireSnapshot(transfer, serveEnd);
  // The peer reads one of two fixed texts, while the failure note keeps the underlying error.
  if (auto* refused = std::get_if<snapshotRefusal>(&acquired)) {
    reject(refused->peerText);
    conn.noteFileTransferFailureWithHolePunch(
        transfer.TransferID, Errorf("prepare transfer source: %w", refused->err), false);
    return;
  }
  std::shared_ptr<keptSnapshot> kept = std::get<std::shared_ptr<keptSnapshot>>(acquired);
  // Pairs the successful acquireSnapshot with its release on every return below. It is declared
  // after kept, so it runs while that pointer is still valid.
  struct release {
    FileStream& fs;
    std::shared_ptr<keptSnapshot>& kept;
    ~release() { fs.releaseSnapshot(kept); }
  } releaseAtEnd{*this, kept};

  // Checks that the copy reaches the requested offset while a rejection can still be sent; once
  // the accept packet is out, a failure can only end the stream. Offset 0 needs no check.
  if (offset > 0) {
    auto st = kept->snapshot->file().Stat();
    if (!st || st->Size < offset) {
      const Error err =
          st ? Errorf("snapshot holds %d bytes, not %d", st->Size, offset) : st.error();
      reject(kSeekUnavailable);
      conn.noteFileTransferFailureWithHolePunch(transfer.TransferID,
                                                Errorf("seek transfer source: %w", err), false);
      return;
    }
  }
  protocol::FileTransferPacket accept = connectivity::fileTransferAcceptPacket(id, "accepted");
  accept.Accept->FileName = transfer.FileName;
  accept.Accept->FileSize = transfer.FileSize;
  accept.Accept->ChunkSize = transfer.ChunkSize;
  (void)stream.SetWriteDeadline(std::min(serveEnd, parts_.clock->SteadyNow() + kServeWriteStall));
  if (auto r = connectivity::writeJSONToStream(stream, accept, false); !r) {
    (void)stream.Reset();
    conn.noteFileTransferFailureWithHolePunch(transfer.TransferID, r.error(), false);
    return;
  }
  if (auto r = streamOutboundFile(stream, *kept, offset, transfer, *recipient, serveEnd); !r) {
    conn.noteFileTransferFailureWithHolePunch(transfer.TransferID, r.error(), false);
    return;
  }
  conn.noteFileTransferServed(remote, offset, transfer);
}

// Finds or starts the snapshot for a transfer and waits for it until the deadline. Requests for
// the same unchanged source share one copy, even while it is still being made. On success the
// caller holds one active use and must give it back with releaseSnapshot; on a refusal nothing is
// left to release.
std::variant<std::shared_ptr<FileStream::keptSnapshot>, FileStream::snapshotRefusal>
FileStream::acquireSnapshot(const files::Transfer& transfer, steady::time_point deadline) {
  auto refuse = [](const Error& err) -> snapshotRefusal {
    return {std::string(IsError(err, files::ErrTransferSourceChanged) ? kSourceChanged
                                                                      : kSourceUnavailable),
            err};
  };
  auto source = files::AbsPath(transfer.LocalPath);
  if (!source) return refuse(source.error());
  auto st = files::Lstat(*source);
  if (!st) return refuse(st.error());
  // Sweeping before the lookup keeps a snapshot that is already past its keeping time from being
  // picked up again.
  sweepSnapshots();
  std::shared_ptr<keptSnapshot> kept;
  bool build = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return refuse(ErrTaskGroupClosed);
    // A new ID inserts a null pointer here. It is filled before mu_ is released, and
    // sweepSnapshots relies on that when it dereferences each entry.
    auto& slot = snapshots_[transfer.TransferID];
    // A finished build that failed is tried again, and so is one whose source now differs in
    // identity, size or modification time. A build still running on the same source is not stale,
    // so a second request joins it.
    auto stale = [&](keptSnapshot& k) {
      std::lock_guard klock(k.mu);
      const files::FileStatus& was = k.source;
      return (!k.building && k.buildErr) || !was.SameFile(*st) || was.Size != st->Size ||
             was.MTimeNanos != st->MTimeNanos;
    };
    if (!slot || stale(*slot)) {
      // Replacing the slot drops only the map's reference. Streams reading the older snapshot hold
      // their own and go on with it, with their own active count.
      slot = std::make_shared<keptSnapshot>();
      slot->transferID = transfer.TransferID;
      slot->source = *st;
      build = true;
    }
    kept = slot;
    // Counted under the same lock as the lookup, so no sweep can remove the entry between finding
    // it and using it.
    ++kept->active;
    kept->lastUsed = parts_.clock->SteadyNow();
  }
  if (build) {
    // The copy runs on its own task: one still running when this stream ends serves the next
    // request instead of starting over.
    auto started = builds_.Go([kept, transfer, path = *source](const Context& ctx) {
      auto snapshot = files::OpenValidatedOfferSnapshot(ctx, transfer);
      std::optional<Error> err;
      if (snapshot) {
        // A source changed during the copy is not the one examined.
        auto after = files::Lstat(path);
        // A source that can no longer be examined is treated like a changed one. Without this
        // second look, a file rewritten during the copy could be kept under the status taken
        // before it.
        if (!after || !after->SameFile(kept->source) || after->Size != kept->source.Size ||
            after->MTimeNanos != kept->source.MTimeNanos) {
          err = WrapError("transfer source changed while being copied",
                          {files::ErrTransferSourceChanged});
        }
      } else {
        err = snapshot.error();
      }
      // The result and the end of building are published under one lock, so a woken waiter sees
      // both or neither.
      std::lock_guard klock(kept->mu);
      kept->building = false;
      if (err) {
        kept->buildErr = err;
      } else {
        kept->snapshot = std::make_unique<files::OfferSnapshot>(std::move(*snapshot));
      }
      kept->cv.notify_all();
    });
    if (!started) {
      std::lock_guard klock(kept->mu);
      kept->building = false;
      kept->buildErr = started.error();
    }
  }
  std::unique_lock klock(kept->mu);
  // Reaching the deadline ends only this stream's wait; building is then still true, the request
  // is refused and the copy goes on.
  kept->cv.wait_until(klock, deadline, [&] { return !kept->building; });
  std::optional<Error> failed;
  if (kept->building) {
    failed = NewError("transfer snapshot still being prepared");
  } else if (kept->buildErr) {
    failed = *kept->buildErr;
  }
  // Must come before releaseSnapshot, which takes mu_. Holding the snapshot's lock there would
  // reverse the lock order.
  klock.unlock();
  if (failed) {
    releaseSnapshot(kept);
    return refuse(*failed);
  }
  return kept;
}

void FileStream::releaseSnapshot(const std::shared_ptr<keptSnapshot>& kept) {
  std::lock_guard lock(mu_);
  --kept->active;
  kept->lastUsed = parts_.clock->SteadyNow();
  if (closed_) return;
  // The extra second puts the sweep past kSnapshotKeep, so a snapshot not used since is due when
  // the timer fires. The callback holds a bare this, which is why Close takes the timers away.
  sweeps_.push_back(parts_.clock->AfterFunc(kSnapshotKeep + std::chrono::seconds(1),
                                            [this] { sweepSnapshots(); }));
  // Only the newest few sweeps matter: each one sweeps everything that is due.
  if (sweeps_.size() > 4) sweeps_.erase(sweeps_.begin());
}

// Drops entries without active streams once they have been idle for kSnapshotKeep; a failed build
// goes as soon as nobody uses it. Entries are moved to a local list so that removing large copies
// does not hold up other streams waiting for mu_.
void FileStream::sweepSnapshots() {
  std::vector<std::shared_ptr<keptSnapshot>> expired;
  {
    std::lock_guard lock(mu_);
    const steady::time_point now = parts_.clock->SteadyNow();
    for (auto it = snapshots_.begin(); it != snapshots_.end();) {
      keptSnapshot& k = *it->second;
      bool failed = false;
      {
        std::lock_guard klock(k.mu);
        failed = !k.building && k.buildErr.has_value();
      }
      if (k.active == 0 && (failed || now - k.lastUsed >= kSnapshotKeep)) {
        expired.push_back(std::move(it->second));
        it = snapshots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The copies are removed outside the lock, with the last reference.
}

// Reads until a read returns zero bytes, which counts as the end and triggers complete; an error
// from read or emit returns without it. A short read is passed on as a shorter chunk. The chunk
// size must be above zero, since an empty buffer would read nothing and look like the end.
Result<void> streamFileTransferPayload(const Context& ctx, const ReadFn& read, int64_t chunkSize,
                                       const std::function<Result<void>(ByteView)>& emit,
                                       const std::function<Result<void>()>& complete) {
  std::vector<uint8_t> buf(static_cast<size_t>(chunkSize));
  for (;;) {
    if (ctx.Err()) return Fail(*ctx.Err());
    auto n = read(buf);
    if (!n) return Fail(Errorf("read outbound file chunk: %w", n.error()));
    if (*n == 0) return complete();
    const Bytes chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (auto r = emit(chunk); !r) return r;
  }
}

Result<void> FileStream::streamOutboundFile(p2p::host::Stream& stream, keptSnapshot& kept,
                                            int64_t requestedOffset,
                                            const files::Transfer& transfer,
                                            const records::Contact& recipient,
                                            steady::time_point serveEnd) {
  connectivity::Service& conn = *parts_.connectivity;
  const int64_t chunkSize = chunkSizeOf(transfer);
  const int fd = kept.snapshot->file().Fd();
  const std::string name = kept.snapshot->path();
  // Reading at an explicit position leaves the descriptor's file position alone, so streams
  // sharing one snapshot don't disturb each other. The descriptor belongs to the snapshot, which
  // the caller keeps until this method returns.
  ReadAtFn readAt = [fd, name](int64_t at, std::span<uint8_t> out) -> Result<size_t> {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(at));
    if (n < 0) return Fail(PathError("read", name, errno));
    return static_cast<size_t>(n);
  };
  // The snapshot's digest was taken as it was copied, so no offset served hashes the file again.
  const std::string digestHex = kept.snapshot->digestHex();
  const records::LocalIdentity local = conn.localIdentity();
  int64_t offset = requestedOffset;
  // Numbering continues from the requested offset: with chunks of 65536 bytes, a resume at 131072
  // starts at index 2.
  int64_t chunkIndex = requestedOffset / chunkSize;
  auto writeDeadline = [&] {
    (void)stream.SetWriteDeadline(std::min(serveEnd, parts_.clock->SteadyNow() + kServeWriteStall));
  };
  const std::string id(TrimSpace(transfer.TransferID));
  // Derived at the first chunk, as each chunk would derive it, and kept for the rest.
  std::optional<crypto::FileTransferChunkKey> key;
  // Chunk packets sealed but not yet handed to the writer, and the offset each one ends at.
  // Each write waits for the host's loop, which costs about as much as sealing a few chunks:
  // the writer task writes them (what waits for it in one write) and notes each chunk's
  // progress once it is written, while this thread reads and seals the next ones.
  struct sealedRun {
    std::string packets;
    std::vector<int64_t> ends;
    int64_t firstIndex = 0;
  };
  sealedRun pending;
  auto writer = std::make_shared<serialWorker<sealedRun>>();
  std::string joined;
  std::vector<connectivity::Service::FileProgressStep> steps;
  writer->work = [&](std::vector<sealedRun>& runs) -> Result<void> {
    std::string_view bytes = runs.front().packets;
    // A single run is written straight from its own string; only several waiting runs are copied
    // together.
    if (runs.size() > 1) {
      joined.clear();
      for (const sealedRun& r : runs) joined.append(r.packets);
      bytes = joined;
    }
    writeDeadline();
    if (auto r = stream.Write(AsBytes(bytes)); !r) {
      return Fail(Errorf("encode outbound file chunk: %w", r.error()));
    }
    steps.clear();
    // Rebuilds each chunk's index from the run's first one. A run with firstIndex 4 and ends
    // 327680 and 393216 gives steps for chunks 4 and 5.
    for (const sealedRun& r : runs) {
      int64_t index = r.firstIndex;
      for (const int64_t end : r.ends) steps.push_back({.bytes = end, .chunkIndex = index++});
    }
    conn.noteFileTransferProgressRun(transfer.TransferID, "serving", transfer.Direction, steps,
                                     transfer.FileSize, transfer.LocalPath, requestedOffset);
    return {};
  };
  // The writer's task ends with this stream, having written what it was handed; without a
  // thread for it, each run is written here.
  (void)writers_.Go([writer](const Context&) { writer->run(); });
  // The work function refers to this method's locals, so the worker must be stopped before they
  // go. Declared after them, this object is destroyed first, on early returns too. After a normal
  // completion it stops the worker a second time, which stop has to tolerate.
  struct stopAtEnd {
    serialWorker<sealedRun>& w;
    ~stopAtEnd() { (void)w.stop(); }
  } stopWriter{*writer};
  auto flush = [&]() -> Result<void> {
    if (pending.ends.empty()) return {};
    sealedRun run = std::move(pending);
    pending = sealedRun{.packets = {}, .ends = {}, .firstIndex = chunkIndex};
    return writer->hand(std::move(run));
  };
  auto emit = [&](ByteView bytes) -> Result<void> {
    // A request that starts at the end of the file seals nothing and so never derives a key.
    if (!key) {
      auto derived = crypto::FileTransferChunkKey::Derive(transfer.SenderFingerprint,
                                                          transfer.RecipientFingerprint,
                                                          transfer.TransferID, local, recipient);
      if (!derived) return Fail(derived.error());
      key = std::move(*derived);
    }
    auto sealed = key->Seal(chunkIndex, offset, bytes);
    if (!sealed) return Fail(sealed.error());
    if (pending.ends.empty()) pending.firstIndex = chunkIndex;
    pending.packets.append(connectivity::fileTransferChunkLine(
        protocol::FileTransferChunk{.TransferID = id,
                                    .Index = chunkIndex,
                                    .Offset = offset,
                                    .PlaintextSize = static_cast<int>(bytes.size()),
                                    .Nonce = std::move(sealed->Nonce),
                                    .Ciphertext = std::move(sealed->Ciphertext)}));
    offset += static_cast<int64_t>(bytes.size());
    ++chunkIndex;
    // The index has already moved on, so the test below looks at chunkIndex - 1, the chunk just
    // sealed. Starting at 0, chunk 0 goes alone, then 1 to 4, then 5 to 8; a shorter rest is
    // flushed by complete.
    pending.ends.push_back(offset);
    // The first chunk goes at once; after it, a few go in one write.
    if (chunkIndex - 1 == requestedOffset / chunkSize || pending.ends.size() >= kChunksPerWrite) {
      return flush();
    }
    return {};
  };
  // The order matters: the last run is handed over and the writer stopped before this thread
  // writes to the stream, so the completion packet can't overtake or mix with chunks. If the
  // writer reports a failure, no completion is sent.
  auto complete = [&]() -> Result<void> {
    if (auto r = flush(); !r) return r;
    if (auto r = writer->stop(); !r) return r;
    writeDeadline();
    auto packet = connectivity::fileTransferCompletePacket(id, offset, digestHex, "");
    if (auto r = connectivity::writeJSONToStream(stream, packet, false); !r) {
      return Fail(Errorf("encode outbound file completion: %w", r.error()));
    }
    if (auto r = stream.CloseWrite(); !r) {
      return Fail(Errorf("close outbound file stream write side: %w", r.error()));
    }
    return {};
  };
  // Reads at the live offset, which emit moves forward after sealing; that advance is what makes
  // the next read return the next chunk.
  ReadFn read = [&](std::span<uint8_t> out) { return readAt(offset, out); };
  return streamFileTransferPayload(Context::Background(), read, chunkSize, emit, complete);
}

}  // namespace norvex::filestream
