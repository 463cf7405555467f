// The file transfer account: the counters, the last-file-transfer fields, the progress history
// and the file outcomes, written by both sides of the file stream.

#include <algorithm>

#include "norvex/base/text.h"
#include "norvex/connectivity/delivery_path.h"
#include "norvex/connectivity/notes_internal.h"
#include "norvex/connectivity/service.h"
#include "norvex/files/transfer.h"

namespace norvex::connectivity {

// A direction that is blank after trimming gives way to the fallback: "  " with the fallback
// "inbound" gives "inbound". The result is trimmed in both cases.
std::string normalizedFileTransferDirection(std::string_view direction, std::string_view fallback) {
  const std::string_view d = TrimSpace(direction);
  return std::string(d.empty() ? TrimSpace(fallback) : d);
}

// Gives the zero-based index of the chunk that holds the offset, rounding down: with chunks of
// 1000 bytes, offsets 2000 and 2500 both give 2. An offset of zero or less gives 0, and a chunk
// size that is not positive is replaced by the default, which also avoids a division by zero.
int64_t fileTransferStartChunkIndex(int64_t offset, int64_t chunkSize) {
  if (offset <= 0) return 0;
  return offset / (chunkSize > 0 ? chunkSize : files::kChunkSize);
}

namespace {

std::string trimmedPath(std::string_view path) { return std::string(TrimSpace(path)); }

}  // namespace

// Call with mu_ held, as the list is part of the shared state. The result is a copy, so the caller
// may change it and append it again. A blank ID or an unknown transfer gives an event whose
// TransferID is empty, and callers test for that.
FileProgressEvent Service::lastFileProgressContextLocked(std::string_view transferID) const {
  if (TrimSpace(transferID).empty()) return {};
  const auto& list = state_.RecentFileProgress;
  // Searching from the back finds the entry nearest the end of the list when a transfer has
  // several.
  auto found = std::find_if(list.rbegin(), list.rend(),
                            [&](const FileProgressEvent& e) { return e.TransferID == transferID; });
  return found == list.rend() ? FileProgressEvent{} : *found;
}

// Counts the attempt, marks its start for the later duration and clears what the previous transfer
// left in the last-transfer fields. It appends no progress event; noteFileTransferDownloadAttempt
// does that once the transfer record is at hand.
void Service::noteFileTransferAttempt(std::string_view transferID) {
  noteLocked([&](connectivity::State& s, Time now) {
    ++s.FileTransferAttempts;
    stats_.file.markStart(transferID, now);
    s.LastFileTransferID = std::string(transferID);
    s.LastFileTransferPeerID.clear();
    s.LastFileTransferAt = now;
    s.LastFileTransferError.clear();
    s.LastFileTransferStage = "starting";
    s.LastFileTransferProgress.clear();
    s.LastFileTransferPath.clear();
    s.LastFileTransferChunkIndex = 0;
    s.LastFileTransferResumeOffset = 0;
  });
}

// Does not count an attempt, which is the work of noteFileTransferAttempt. The peer is left empty
// in the event and is filled in by noteFileTransferDownloadContext.
void Service::noteFileTransferDownloadAttempt(std::string_view path,
                                              const files::Transfer& transfer) {
  noteLocked([&](connectivity::State& s, Time now) {
    // A resumed download starts where the stored bytes end: 2500 bytes with chunks of 1000 give
    // chunk 2 and resume offset 2500. A negative count is treated as 0.
    const int64_t bytes = std::max<int64_t>(transfer.BytesTransferred, 0);
    const int64_t chunk = fileTransferStartChunkIndex(bytes, transfer.ChunkSize);
    s.LastFileTransferID = transfer.TransferID;
    s.LastFileTransferAt = now;
    s.LastFileTransferStage = "starting";
    s.LastFileTransferProgress = fileProgressSummary(bytes, transfer.FileSize);
    s.LastFileTransferPath = trimmedPath(path);
    s.LastFileTransferChunkIndex = chunk;
    s.LastFileTransferResumeOffset = bytes;
    s.LastFileTransferError.clear();
    appendFileProgressLocked(
        {.At = now,
         .TransferID = transfer.TransferID,
         .Direction = normalizedFileTransferDirection(transfer.Direction, files::kDirectionInbound),
         .Stage = "starting",
         .PeerID = {},
         .Bytes = bytes,
         .FileSize = transfer.FileSize,
         .ChunkIndex = chunk,
         .ResumeOffset = bytes,
         .Path = trimmedPath(path),
         .Error = {}});
  });
}

// Adds the peer and the path to the transfer noted last, so the attempt has to be noted first: its
// ID is taken from LastFileTransferID.
void Service::noteFileTransferDownloadContext(const p2p::host::PeerID& peer,
                                              std::string_view path) {
  noteLocked([&](connectivity::State& s, Time now) {
    s.LastFileTransferPeerID = peer.ToString();
    s.LastFileTransferPath = trimmedPath(path);
    s.LastFileTransferAt = now;
    FileProgressEvent last = lastFileProgressContextLocked(s.LastFileTransferID);
    // With no earlier event for this transfer only the state fields change, since there is no
    // stage or byte count to carry over.
    if (last.TransferID.empty()) return;
    // The last event is repeated with a new time, peer and path. Its stage, bytes and chunk stay
    // as they were, so the history gains an entry and the old one is not altered.
    last.At = now;
    last.PeerID = s.LastFileTransferPeerID;
    last.Path = s.LastFileTransferPath;
    appendFileProgressLocked(std::move(last));
  });
}

// The serving side's counterpart of the download attempt. Progress begins at the requested offset,
// as the bytes before it are not sent: a request from 4000 in a file of 10000 is noted as 4000 of
// 10000. The served counter moves only in noteFileTransferServed.
void Service::noteFileTransferServeAttempt(const p2p::host::PeerID& peer, int64_t requestedOffset,
                                           const files::Transfer& transfer) {
  noteLocked([&](connectivity::State& s, Time now) {
    const int64_t chunk = fileTransferStartChunkIndex(requestedOffset, transfer.ChunkSize);
    s.LastFileTransferID = transfer.TransferID;
    s.LastFileTransferPeerID = peer.ToString();
    s.LastFileTransferAt = now;
    s.LastFileTransferStage = "serving";
    s.LastFileTransferProgress = fileProgressSummary(requestedOffset, transfer.FileSize);
    s.LastFileTransferPath = trimmedPath(transfer.LocalPath);
    s.LastFileTransferChunkIndex = chunk;
    s.LastFileTransferResumeOffset = requestedOffset;
    s.LastFileTransferError.clear();
    appendFileProgressLocked({.At = now,
                              .TransferID = transfer.TransferID,
                              .Direction = normalizedFileTransferDirection(
                                  transfer.Direction, files::kDirectionOutbound),
                              .Stage = "serving",
                              .PeerID = s.LastFileTransferPeerID,
                              .Bytes = requestedOffset,
                              .FileSize = transfer.FileSize,
                              .ChunkIndex = chunk,
                              .ResumeOffset = requestedOffset,
                              .Path = s.LastFileTransferPath,
                              .Error = {}});
  });
}

namespace {

// A progress note's fields of the state and its record.
FileProgressEvent progressNote(State& s, Time now, std::string_view transferID,
                               std::string_view stage, std::string_view direction, int64_t bytes,
                               int64_t fileSize, std::string_view path, int64_t chunkIndex,
                               int64_t resumeOffset, std::string_view errorText) {
  s.LastFileTransferID = std::string(transferID);
  s.LastFileTransferAt = now;
  s.LastFileTransferStage = std::string(stage);
  s.LastFileTransferProgress = fileProgressSummary(bytes, fileSize);
  s.LastFileTransferPath = trimmedPath(path);
  s.LastFileTransferChunkIndex = chunkIndex;
  s.LastFileTransferResumeOffset = resumeOffset;
  // An empty text clears the error of an earlier step.
  s.LastFileTransferError = std::string(TrimSpace(errorText));
  // The peer is not a parameter but comes from the state, so it is the one that an attempt,
  // context or serve note stored last.
  return {.At = now,
          .TransferID = std::string(transferID),
          .Direction = std::string(TrimSpace(direction)),
          .Stage = std::string(stage),
          .PeerID = s.LastFileTransferPeerID,
          .Bytes = bytes,
          .FileSize = fileSize,
          .ChunkIndex = chunkIndex,
          .ResumeOffset = resumeOffset,
          .Path = s.LastFileTransferPath,
          .Error = s.LastFileTransferError};
}

}  // namespace

// Records a single step. The run variant below builds its events with the same progressNote, so
// both leave the same fields behind.
void Service::noteFileTransferProgress(std::string_view transferID, std::string_view stage,
                                       std::string_view direction, int64_t bytes, int64_t fileSize,
                                       std::string_view path, int64_t chunkIndex,
                                       int64_t resumeOffset, std::string_view errorText) {
  noteLocked([&](connectivity::State& s, Time now) {
    appendFileProgressLocked(progressNote(s, now, transferID, stage, direction, bytes, fileSize,
                                          path, chunkIndex, resumeOffset, errorText));
  });
}

// Records several steps under one lock. Each step gets its own time and its own event, and the
// state ends with the last one: steps at 1000, 2000 and 3000 bytes leave three events and a
// progress of 3000.
void Service::noteFileTransferProgressRun(std::string_view transferID, std::string_view stage,
                                          std::string_view direction,
                                          std::span<const FileProgressStep> steps, int64_t fileSize,
                                          std::string_view path, int64_t resumeOffset) {
  // An empty run returns before the lock is taken and leaves the last-transfer fields untouched.
  if (steps.empty()) return;
  std::lock_guard lock(mu_);
  // Declared after the lock, so it is destroyed first and the batch ends while mu_ is still held.
  // Swapping the two lines would end it after the lock is released.
  const persistBatch batch(*this);
  for (const FileProgressStep& step : steps) {
    appendFileProgressLocked(progressNote(state_, clock_.Now(), transferID, stage, direction,
                                          step.bytes, fileSize, path, step.chunkIndex, resumeOffset,
                                          ""));
    (void)persistCountersLocked();
  }
}

// Closes a download that came over a stream. The byte count also stands for the file size in the
// summary, and via decides whether an outcome is recorded. No progress event is appended here.
void Service::noteFileTransferSuccess(std::string_view transferID, int64_t bytes,
                                      std::string_view via) {
  noteLocked([&](connectivity::State& s, Time now) {
    ++s.FileTransferSuccesses;
    s.FileBytesReceived += bytes;
    // Taken before the check of the label below, so the timing of this transfer is closed even
    // when no outcome follows.
    std::string duration = stats_.file.takeDuration(transferID, now);
    // A download that completed over the stream is timed when its file was moved into place.
    Time at = now;
    const FileProgressEvent last = lastFileProgressContextLocked(transferID);
    // If the last event says "downloaded" at 12:00:05 and this note is made at 12:00:07, the
    // success is dated 12:00:05. The duration above still runs to the time of the note.
    if (TrimSpace(last.Stage) == "downloaded" && !last.At.IsZero()) at = last.At;
    s.LastFileTransferID = std::string(transferID);
    s.LastFileTransferAt = at;
    s.LastFileTransferStage = "completed";
    s.LastFileTransferProgress = fileProgressSummary(bytes, bytes);
    s.LastFileTransferChunkIndex = 0;
    s.LastFileTransferResumeOffset = 0;
    s.LastFileTransferError.clear();
    const std::string_view label = TrimSpace(via);
    // Only the three known paths give an outcome. Any other label leaves the counters and the
    // state updated and skips the rest.
    if (label != kPathDirect && label != kPathRelay && label != kPathHolePunched) return;
    AttemptOutcome o;
    o.At = at;
    o.Kind = std::string(kOutcomeKindFile);
    o.Target = std::string(transferID);
    o.PeerID = s.LastFileTransferPeerID;
    // A success is recorded with its path label as the result, while a failure has the word
    // "failed" there.
    o.Result = std::string(label);
    o.Via = std::string(label);
    o.Duration = std::move(duration);
    applyHolePunchOutcomeMetadata(s, o);
    appendOutcomeLocked(std::move(o));
  });
}

// Closes a download that came through the mailbox. There is no peer to name, so the peer ID is
// cleared, and no outcome is recorded. Unlike noteFileTransferSuccess it appends the "downloaded"
// event itself.
void Service::noteFileTransferMailboxSuccess(const files::Transfer& transfer) {
  noteLocked([&](connectivity::State& s, Time now) {
    ++s.FileTransferSuccesses;
    s.FileBytesReceived += transfer.BytesTransferred;
    (void)stats_.file.takeDuration(transfer.TransferID, now);
    s.LastFileTransferID = transfer.TransferID;
    s.LastFileTransferPeerID.clear();
    s.LastFileTransferAt = now;
    s.LastFileTransferStage = "completed";
    s.LastFileTransferProgress = fileProgressSummary(transfer.BytesTransferred, transfer.FileSize);
    s.LastFileTransferPath = trimmedPath(transfer.LocalPath);
    s.LastFileTransferChunkIndex = 0;
    s.LastFileTransferResumeOffset = 0;
    s.LastFileTransferError.clear();
    appendFileProgressLocked(
        {.At = now,
         .TransferID = transfer.TransferID,
         .Direction = normalizedFileTransferDirection(transfer.Direction, files::kDirectionInbound),
         .Stage = "downloaded",
         .PeerID = {},
         .Bytes = transfer.BytesTransferred,
         .FileSize = transfer.FileSize,
         .Path = s.LastFileTransferPath,
         .Error = {}});
  });
}

// Closes the serving side. It neither takes a duration nor records an outcome.
void Service::noteFileTransferServed(const p2p::host::PeerID& peer, int64_t requestedOffset,
                                     const files::Transfer& transfer) {
  noteLocked([&](connectivity::State& s, Time now) {
    ++s.FileTransfersServed;
    // Only the part after the offset was sent: a file of 10000 bytes asked for from 4000 adds
    // 6000. An offset past the end adds 0 and cannot lower the total.
    s.FileBytesSent += std::max<int64_t>(transfer.FileSize - requestedOffset, 0);
    s.LastFileTransferID = transfer.TransferID;
    s.LastFileTransferPeerID = peer.ToString();
    s.LastFileTransferAt = now;
    s.LastFileTransferStage = "served";
    s.LastFileTransferProgress = fileProgressSummary(transfer.FileSize, transfer.FileSize);
    s.LastFileTransferPath = trimmedPath(transfer.LocalPath);
    s.LastFileTransferChunkIndex = 0;
    s.LastFileTransferResumeOffset = 0;
    s.LastFileTransferError.clear();
    // The event keeps the offset the peer asked for, although the state's resume offset was just
    // set back to 0.
    appendFileProgressLocked({.At = now,
                              .TransferID = transfer.TransferID,
                              .Direction = normalizedFileTransferDirection(
                                  transfer.Direction, files::kDirectionOutbound),
                              .Stage = "served",
                              .PeerID = s.LastFileTransferPeerID,
                              .Bytes = transfer.FileSize,
                              .FileSize = transfer.FileSize,
                              .ResumeOffset = requestedOffset,
                              .Path = s.LastFileTransferPath,
                              .Error = {}});
  });
}

// The caller gives only the ID and the error. The peer, path, chunk and offset are left in the
// state as the last note set them, so they still show where the transfer stopped.
void Service::noteFileTransferFailureWithHolePunch(std::string_view transferID, const Error& err,
                                                   bool holePunch) {
  noteLocked([&](connectivity::State& s, Time now) {
    ++s.FileTransferFailures;
    // The start is read before the duration is taken, because the hole punch metadata below needs
    // it as well.
    const Time start = stats_.file.startOf(transferID);
    std::string duration = stats_.file.takeDuration(transferID, now);
    s.LastFileTransferID = std::string(transferID);
    s.LastFileTransferAt = now;
    s.LastFileTransferStage = "failed";
    s.LastFileTransferError = err.Text();
    // Direction, bytes and size are carried over from the transfer's last event. The lookup has to
    // come before the append, or it could find the failed entry itself. With no earlier event they
    // stay empty or at their defaults.
    const FileProgressEvent last = lastFileProgressContextLocked(transferID);
    appendFileProgressLocked({.At = now,
                              .TransferID = std::string(transferID),
                              .Direction = last.Direction,
                              .Stage = "failed",
                              .PeerID = s.LastFileTransferPeerID,
                              .Bytes = last.Bytes,
                              .FileSize = last.FileSize,
                              .ChunkIndex = s.LastFileTransferChunkIndex,
                              .ResumeOffset = s.LastFileTransferResumeOffset,
                              .Path = s.LastFileTransferPath,
                              .Error = err.Text()});
    AttemptOutcome o;
    o.At = now;
    o.Kind = std::string(kOutcomeKindFile);
    o.Target = std::string(transferID);
    o.PeerID = s.LastFileTransferPeerID;
    o.Result = "failed";
    o.Duration = std::move(duration);
    o.Error = err.Text();
    applyRecentHolePunchFailureMetadata(s, o, start, holePunch);
    appendOutcomeLocked(std::move(o));
  });
}

}  // namespace norvex::connectivity
