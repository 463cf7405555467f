/*
 * Carries a file's data in sealed messages, one chunk at a time, and closes it with a completion
 * message that holds the size and digest. The sending side builds one envelope from the stored
 * progress and returns the progress that holds once it is deposited, without storing it. The
 * receiving side opens an envelope, takes the transfer's writer lock, reads the transfer and then
 * writes the chunk or finishes the file. Bytes reach the disk before the row records them, and the
 * file is moved before the download is recorded as complete. After a crash the disk can thus be
 * ahead of the row, which both receiving steps allow for.
 */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/oserror.h"
#include "norvex/base/text.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/local_files.h"
#include "norvex/files/local_files_internal.h"
#include "norvex/files/payload_message.h"
#include "norvex/files/service.h"
#include "norvex/files/transfer_writer.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"

// File data through a mailbox: the sender seals one chunk at a time from the progress stored on
// its transfer, the recipient writes each chunk into the download's partial file at the offset
// it has reached. Neither side follows a link: the sender's source and the recipient's partial
// file are opened without following one and checked to be the file that was looked at.
namespace norvex::files {
namespace {

using protocol::DirectMessageEnvelope;

// The chunk size in bytes for a transfer that has none of its own.
constexpr int64_t kDefaultPayloadChunk = 65536;
// The SHA-256 of no bytes.
constexpr std::string_view kEmptySHA256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Ties a message to the transfer it names: the transfer must be inbound and must come from the
// contact the envelope was opened with. Without the sender check one contact could write into a
// file that another one offered.
Result<void> validateInboundPayloadTransfer(const Transfer& t, const contacts::Contact& sender,
                                            std::string_view offerMessageID) {
  if (t.Direction != kDirectionInbound) {
    return Fail(Errorf("transfer %s is not inbound", t.TransferID));
  }
  // Both sides are normalized first, so that a difference in notation alone is not a mismatch.
  if (identity::NormalizeFingerprint(t.SenderFingerprint) !=
      identity::NormalizeFingerprint(sender.Fingerprint)) {
    return Fail(NewError("file payload sender fingerprint mismatch"));
  }
  const std::string_view ours = TrimSpace(t.OfferMessageID);
  const std::string_view theirs = TrimSpace(offerMessageID);
  // The ids are compared only when both are present; a message or a transfer without one passes on
  // the checks above.
  if (!ours.empty() && !theirs.empty() && ours != theirs) {
    return Fail(NewError("file payload offer message id mismatch"));
  }
  return {};
}

// The partial file as found: nothing, or a regular file (never a link) with its status.
Result<std::optional<FileStatus>> statPartial(const std::string& part) {
  // Lstat describes a link itself and not its target, so a link at this path fails the regular
  // file test below.
  auto st = Lstat(part);
  if (!st) {
    // A missing file is an ordinary answer here, given as an empty optional; other errors are
    // passed on.
    if (IsError(st.error(), ErrNotExist)) return std::optional<FileStatus>();
    return Fail(Errorf("stat mailbox payload temp file: %w", st.error()));
  }
  if (!st->IsRegular()) {
    return Fail(Errorf("mailbox payload temp path %s is not a regular file", part));
  }
  return std::optional<FileStatus>(*st);
}

// Whether the partial file's bytes from offset on are the start of data: what a chunk written
// just before a crash left behind, its record never made.
Result<bool> holdsChunkStart(const std::string& part, const FileStatus& seen, int64_t offset,
                             ByteView data) {
  auto f = OpenNoFollow(part, O_RDONLY, 0);
  if (!f) return Fail(Errorf("open mailbox payload temp file: %w", f.error()));
  auto opened = f->Stat();
  if (!opened) return Fail(Errorf("stat mailbox payload temp file: %w", opened.error()));
  // The path may have come to name another file between the earlier status and this open, so the
  // open descriptor is compared with what was seen.
  if (!opened->IsRegular() || !opened->SameFile(seen)) {
    return Fail(Errorf("mailbox payload temp path %s is not a regular file", part));
  }
  // The bytes beyond the record. With offset 100 and a file of 130 bytes, 30 are left over and are
  // compared with the first 30 of the chunk. None left over, or more than the chunk holds, cannot
  // be the trace of this chunk alone.
  const int64_t extra = opened->Size - offset;
  if (extra <= 0 || extra > static_cast<int64_t>(data.size())) return false;
  if (auto r = f->Seek(offset); !r)
    return Fail(Errorf("seek mailbox payload temp file: %w", r.error()));
  std::vector<uint8_t> buf(static_cast<size_t>(extra));
  auto n = readFull(*f, buf);
  if (!n) return Fail(Errorf("read mailbox payload temp file: %w", n.error()));
  // A short read means the file shrank meanwhile, which counts as no match.
  return *n == buf.size() && std::equal(buf.begin(), buf.end(), data.begin());
}

// The offset the next chunk must start at. A partial file that is gone counts as empty. When
// the transfer records bytes the file must hold exactly those, except that a chunk starting at
// the recorded offset whose bytes the file already holds in part or whole (the write done, the
// record lost) is written again there.
Result<int64_t> currentMailboxTempOffset(const std::string& part, const Transfer& t,
                                         const FilePayloadChunkMessage* pending) {
  auto st = statPartial(part);
  if (!st) return Fail(st.error());
  // Zero is returned even when the transfer records bytes, so the data can only start again from a
  // chunk at offset 0.
  if (!*st) return 0;
  const int64_t size = (*st)->Size;
  const int64_t recorded = t.BytesTransferred;
  // With 65536 bytes recorded and 100000 in the file, a chunk at 65536 is checked against the
  // 34464 extra bytes. If they match, 65536 is returned and the chunk is written over them.
  // Without this the size check below would refuse the same chunk on each retry.
  if (pending != nullptr && size > recorded && pending->Offset == recorded) {
    auto same = holdsChunkStart(part, **st, recorded, pending->Data);
    if (!same) return Fail(same.error());
    if (*same) return recorded;
  }
  if (recorded > 0 && size != recorded) {
    return Fail(Errorf("mailbox payload temp file size %d does not match persisted bytes %d", size,
                       recorded));
  }
  return size;
}

// Writes data at offset into the partial file, creating it (0600, never through a link) when
// it is missing; at offset 0 whatever it held goes.
Result<void> writePartial(const std::string& part, int64_t offset, ByteView data) {
  // The status decides how the file is opened, and is kept to compare with the opened file.
  auto st = statPartial(part);
  if (!st) return Fail(st.error());
  // O_EXCL makes the creation fail if something has appeared at the path since the status was
  // taken, instead of writing into it.
  Result<File> f =
      *st ? OpenNoFollow(part, O_WRONLY, 0) : OpenNoFollow(part, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return Fail(Errorf("open mailbox payload temp file: %w", f.error()));
  auto opened = f->Stat();
  if (!opened) return Fail(Errorf("open mailbox payload temp file: %w", opened.error()));
  if (!opened->IsRegular() || (*st && !opened->SameFile(**st))) {
    return Fail(Errorf("mailbox payload temp path %s is not a regular file", part));
  }
  if (offset == 0) {
    // Emptied through the descriptor after the checks above. O_TRUNC in the open would already
    // have cleared the file before it was known to be the right one.
    if (::ftruncate(f->Fd(), 0) != 0) {
      return Fail(Errorf("open mailbox payload temp file: %w", PathError("truncate", part, errno)));
    }
  } else if (auto r = f->Seek(offset); !r) {
    return Fail(Errorf("seek mailbox payload temp file: %w", r.error()));
  }
  // At a later offset nothing is cut off first. Bytes left by a lost record are no more than this
  // chunk holds, so the write covers them and the file ends at offset plus length.
  if (auto r = f->Write(data); !r)
    return Fail(Errorf("write mailbox payload chunk: %w", r.error()));
  // Closed explicitly so that an error reported only at close fails the chunk before its progress
  // is recorded.
  if (auto r = f->Close(); !r)
    return Fail(Errorf("close mailbox payload temp file: %w", r.error()));
  return {};
}

// Creates the empty partial file of a transfer of no bytes, which no chunk ever starts.
Result<void> createEmptyPartial(const std::string& part) {
  // O_EXCL again: the caller has just found nothing there, and a file that turns up in between is
  // not taken over.
  auto f = OpenNoFollow(part, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!f) return Fail(Errorf("open mailbox payload temp file: %w", f.error()));
  if (auto r = f->Close(); !r)
    return Fail(Errorf("close mailbox payload temp file: %w", r.error()));
  return {};
}

// An envelope after decryption, with its plaintext still undecoded. The envelope's type, which the
// callers test, tells which message to expect in it.
struct OpenedPayload {
  // The contact whose fingerprint the envelope gives as its sender; later compared with the sender
  // recorded on the transfer.
  contacts::Contact Sender;
  Bytes Plaintext;
};

// Checks the version and the recipient before any lookup or decryption, then finds the sender
// among the conversation contacts and opens the envelope against that contact. The envelope type
// is not looked at here, so the callers must test it.
Result<OpenedPayload> openPayloadEnvelope(const Context& ctx, sqlite::Conn db,
                                          const SecretBytes& storageKey,
                                          const identity::LocalIdentity& local,
                                          const DirectMessageEnvelope& envelope) {
  if (envelope.Version != protocol::kDirectMessageEnvelopeVersion) {
    return Fail(Errorf("unsupported file payload envelope version %d", envelope.Version));
  }
  if (envelope.RecipientFingerprint != local.Fingerprint) {
    return Fail(Errorf("file payload recipient %s does not match local identity",
                       envelope.RecipientFingerprint));
  }
  auto sender = messages::GetConversationContact(ctx, db, storageKey, envelope.SenderFingerprint);
  if (!sender) return Fail(sender.error());
  auto plaintext = crypto::OpenFromContact(local, *sender, envelope);
  if (!plaintext) return Fail(plaintext.error());
  return OpenedPayload{std::move(*sender), std::move(*plaintext)};
}

// A download over the file stream may take minutes: the chunk is not waited for but fails
// for now and stays where it is, to be applied after it.
Result<TransferWriter> lockPayloadWriter(std::string_view transferID) {
  // Tries once and does not block. The lock belongs to the returned writer, so a caller must keep
  // that value for as long as it reads and changes the transfer.
  auto writer = TransferWriter::TryLock(transferID);
  if (!writer) return Fail(Errorf("file transfer %s is being downloaded", transferID));
  return std::move(*writer);
}

// Decoding and validation go together, so callers only see a chunk that passed both.
Result<FilePayloadChunkMessage> decodeChunk(ByteView plaintext) {
  auto m = DecodeFilePayloadChunk(AsText(plaintext));
  if (!m) return Fail(Errorf("decode file payload chunk: %w", m.error()));
  if (auto r = validatePayloadChunk(*m); !r) return Fail(r.error());
  return m;
}

// The counterpart for the completion message.
Result<FilePayloadCompleteMessage> decodeComplete(ByteView plaintext) {
  FilePayloadCompleteMessage m;
  if (auto r = DecodeJSON(AsText(plaintext), m); !r) {
    return Fail(Errorf("decode file payload completion: %w", r.error()));
  }
  if (auto r = validatePayloadComplete(m); !r) return Fail(r.error());
  return m;
}

}  // namespace

// Builds the next envelope for an outbound transfer: a chunk while data is left, then the
// completion. Nothing is stored, so a build from the same progress starts at the same place, and a
// failed deposit can be repeated. The returned index and offset are to be stored once the envelope
// is deposited. A file of 150000 bytes with chunks of 65536 gives chunks at 0, 65536 and 131072,
// the last of 18928 bytes, and then the completion.
Result<MailboxPayloadBuilt> Service::BuildNextMailboxPayloadEnvelope(
    const Context& ctx, const identity::LocalIdentity& local, const contacts::Contact& contact,
    const Transfer& t) const {
  if (auto r = contextErr(ctx); !r) return Fail(r.error());
  if (t.Direction != kDirectionOutbound) {
    return Fail(Errorf("transfer %s is not outbound", t.TransferID));
  }
  if (TrimSpace(t.LocalPath).empty()) {
    return Fail(Errorf("transfer %s has no local source path", t.TransferID));
  }
  if (t.PayloadMailboxNextIndex < 0 || t.PayloadMailboxNextOffset < 0) {
    return Fail(Errorf("transfer %s has invalid mailbox payload progress", t.TransferID));
  }
  // Keeps the number of bytes left, worked out below, from going negative.
  if (t.PayloadMailboxNextOffset > t.FileSize) {
    return Fail(Errorf("transfer %s mailbox payload offset exceeds file size", t.TransferID));
  }
  const int64_t now = clock_.Now().Unix();

  // All data has been sent. A file of no bytes gets here at once, so its first and only message is
  // the completion. The source is not opened, so the completion can still be built when the file
  // is gone.
  if (t.PayloadMailboxNextOffset == t.FileSize) {
    FilePayloadCompleteMessage m{.Version = kFilePayloadVersion,
                                 .Kind = std::string(kFilePayloadCompleteKind),
                                 .TransferID = t.TransferID,
                                 .OfferMessageID = t.OfferMessageID,
                                 .FileSize = t.FileSize,
                                 .SHA256Hex = t.SHA256Hex,
                                 .CreatedAtUnix = now};
    auto payload = CanonicalJSON(ToJSON(m));
    if (!payload) return Fail(Errorf("marshal file payload completion: %w", payload.error()));
    auto envelope = crypto::SealToContact(
        local, contact, protocol::kEnvelopeTypeFilePayloadComplete, AsBytes(*payload), clock_);
    if (!envelope) return Fail(envelope.error());
    // The completion carries no data, so index and offset are returned unchanged; the final true
    // marks this envelope as the last.
    return MailboxPayloadBuilt{std::move(*envelope), t.PayloadMailboxNextIndex,
                               t.PayloadMailboxNextOffset, true};
  }

  auto source = normalizeTransferPath(t.LocalPath);
  if (!source) return Fail(source.error());
  auto opened = openTransferSource(*source);
  if (!opened) return Fail(opened.error());
  File& in = opened->first;
  // Reading resumes at the stored offset; the chunks before it are not read again.
  if (auto r = in.Seek(t.PayloadMailboxNextOffset); !r) {
    return Fail(Errorf("seek transfer source: %w", r.error()));
  }
  const int64_t chunk = t.ChunkSize < 1 ? kDefaultPayloadChunk : t.ChunkSize;
  // At least 1 here, since an offset equal to the file size has returned above and a larger one
  // was refused.
  const int64_t left = t.FileSize - t.PayloadMailboxNextOffset;
  // The buffer is sized to the smaller of the chunk size and what is left, so a source that has
  // grown since the offer is not read past the offered size.
  FilePayloadChunkMessage m{.Version = kFilePayloadVersion,
                            .Kind = std::string(kFilePayloadChunkKind),
                            .TransferID = t.TransferID,
                            .OfferMessageID = t.OfferMessageID,
                            .Index = t.PayloadMailboxNextIndex,
                            .Offset = t.PayloadMailboxNextOffset,
                            .Data = Bytes(static_cast<size_t>(std::min(left, chunk))),
                            .CreatedAtUnix = now};
  auto n = readFull(in, m.Data);
  if (!n) return Fail(Errorf("read transfer source: %w", n.error()));
  (void)in.Close();
  // The source is now shorter than the offered size. Failing here keeps an empty chunk from going
  // out, which would leave the offset where it is for good.
  if (*n == 0) return Fail(Errorf("transfer %s mailbox payload chunk is empty", t.TransferID));
  // A short read sends only the bytes that were read, not the zeros behind them in the buffer.
  m.Data.resize(*n);
  auto payload = CanonicalJSON(ToJSON(m));
  if (!payload) return Fail(Errorf("marshal file payload chunk: %w", payload.error()));
  auto envelope = crypto::SealToContact(local, contact, protocol::kEnvelopeTypeFilePayloadChunk,
                                        AsBytes(*payload), clock_);
  if (!envelope) return Fail(envelope.error());
  // The offset moves by the bytes read and not by the chunk size, so the next chunk joins on
  // exactly even after a short read.
  return MailboxPayloadBuilt{std::move(*envelope), t.PayloadMailboxNextIndex + 1,
                             t.PayloadMailboxNextOffset + static_cast<int64_t>(*n), false};
}

// Opens an envelope only to tell which transfer, offer and sender it names. It neither looks up
// the transfer nor checks it against the sender, and writes nothing; those checks are made when
// the envelope is applied.
Result<MailboxPayloadReference> Service::InspectMailboxPayloadEnvelope(
    const Context& ctx, const identity::LocalIdentity& local,
    const DirectMessageEnvelope& envelope) const {
  auto opened = openPayloadEnvelope(ctx, db_, *storageKey_, local, envelope);
  if (!opened) return Fail(opened.error());
  if (envelope.Type == protocol::kEnvelopeTypeFilePayloadChunk) {
    auto m = decodeChunk(opened->Plaintext);
    if (!m) return Fail(m.error());
    return MailboxPayloadReference{std::string(TrimSpace(m->TransferID)),
                                   std::string(TrimSpace(m->OfferMessageID)),
                                   std::move(opened->Sender)};
  }
  if (envelope.Type == protocol::kEnvelopeTypeFilePayloadComplete) {
    auto m = decodeComplete(opened->Plaintext);
    if (!m) return Fail(m.error());
    return MailboxPayloadReference{std::string(TrimSpace(m->TransferID)),
                                   std::string(TrimSpace(m->OfferMessageID)),
                                   std::move(opened->Sender)};
  }
  return Fail(Errorf("unsupported file payload envelope type %q", envelope.Type));
}

// Opens the envelope and passes the plaintext on by type. The contact found on opening goes along,
// since the transfer is checked against it.
Result<MailboxPayloadApplied> Service::ApplyMailboxPayloadEnvelope(
    const Context& ctx, std::string_view dataDir, const identity::LocalIdentity& local,
    const DirectMessageEnvelope& envelope) const {
  if (TrimSpace(dataDir).empty()) {
    return Fail(NewError("file payload data directory is not configured"));
  }
  auto opened = openPayloadEnvelope(ctx, db_, *storageKey_, local, envelope);
  if (!opened) return Fail(opened.error());
  if (envelope.Type == protocol::kEnvelopeTypeFilePayloadChunk) {
    return applyMailboxPayloadChunk(ctx, dataDir, opened->Plaintext, opened->Sender);
  }
  if (envelope.Type == protocol::kEnvelopeTypeFilePayloadComplete) {
    return applyMailboxPayloadComplete(ctx, dataDir, opened->Plaintext, opened->Sender);
  }
  return Fail(Errorf("unsupported file payload envelope type %q", envelope.Type));
}

// Looks up the transfer and checks it against the message. The callers hold the writer lock by
// then, so the progress they read is not being moved on by another holder of that lock.
Result<Transfer> Service::inboundPayloadTransfer(const Context& ctx, std::string_view transferID,
                                                 const contacts::Contact& sender,
                                                 std::string_view offerMessageID) const {
  auto t = lookupRequiredTransfer(ctx, transferID);
  if (!t) return Fail(t.error());
  if (auto r = validateInboundPayloadTransfer(*t, sender, offerMessageID); !r) {
    return Fail(r.error());
  }
  return t;
}

// Applies one chunk in strict file order. One that starts below the current offset is reported as
// already applied, one that starts above it fails, and only one that starts exactly there is
// written.
Result<MailboxPayloadApplied> Service::applyMailboxPayloadChunk(
    const Context& ctx, std::string_view dataDir, ByteView plaintext,
    const contacts::Contact& sender) const {
  auto m = decodeChunk(plaintext);
  if (!m) return Fail(m.error());
  // Taken before the transfer is read: progress read without the lock could be out of date by the
  // time of the write.
  auto writer = lockPayloadWriter(m->TransferID);
  if (!writer) return Fail(writer.error());
  auto t = inboundPayloadTransfer(ctx, m->TransferID, sender, m->OfferMessageID);
  if (!t) return Fail(t.error());
  // The true at the end tells the caller that nothing was changed, so a repeated message is a
  // success and not an error.
  if (t->Status == kStatusDownloaded) return MailboxPayloadApplied{std::move(*t), sender, true};
  const int64_t length = static_cast<int64_t>(m->Data.size());
  // Held at INT64_MAX where the sum would overflow: an offset of INT64_MAX - 10 with 100 bytes
  // would otherwise be undefined behaviour and could pass the size check below.
  const int64_t end = m->Offset > INT64_MAX - length ? INT64_MAX : m->Offset + length;
  if (end > t->FileSize) {
    return Fail(
        Errorf("file payload chunk ends at %d beyond offered file size %d", end, t->FileSize));
  }
  auto dest = ResolveDownloadDestination(dataDir, "", *t);
  if (!dest) return Fail(dest.error());
  const std::string part = *dest + std::string(kPartSuffix);
  // The chunk is passed along so that its own bytes, left by a write whose record was lost, can be
  // recognised.
  auto local = currentMailboxTempOffset(part, *t, &*m);
  if (!local) return Fail(local.error());
  // With 65536 bytes in place, a chunk at 0 has been written before, so a message delivered twice
  // does no harm.
  if (m->Offset < *local) return MailboxPayloadApplied{std::move(*t), sender, true};
  // Writing here would leave a gap in the file. With 65536 bytes in place, a chunk at 131072 fails
  // until the one at 65536 has been applied.
  if (m->Offset > *local) {
    return Fail(Errorf("file payload chunk offset %d is ahead of current local offset %d",
                       m->Offset, *local));
  }
  const Time now = clock_.Now();
  // The destination is recorded before the partial file is first written, so a crash leaves no
  // file that the transfer does not know of. Later chunks find the status already set.
  if (t->Status != kStatusDownloading) {
    if (auto r = MarkDownloadStarted(ctx, t->TransferID, *dest, *local, now); !r) {
      return Fail(r.error());
    }
  }
  // The write comes before the record. A crash in between leaves extra bytes, which
  // currentMailboxTempOffset recognises; the other way round the row would claim bytes the file
  // does not hold.
  if (auto r = writePartial(part, *local, m->Data); !r) return Fail(r.error());
  // Takes the new total and not the length of the chunk: 65536 in place and 65536 written records
  // 131072.
  auto advanced = AdvanceDownload(ctx, t->TransferID, *dest, *local + length, now);
  if (!advanced) return Fail(advanced.error());
  return MailboxPayloadApplied{std::move(*advanced), sender, false};
}

// Finishes a download: checks the recorded size, then the digest of the file on disk, moves the
// file to its name and records it. If an earlier run stopped after the move, only the record is
// still made.
Result<MailboxPayloadApplied> Service::applyMailboxPayloadComplete(
    const Context& ctx, std::string_view dataDir, ByteView plaintext,
    const contacts::Contact& sender) const {
  auto m = decodeComplete(plaintext);
  if (!m) return Fail(m.error());
  auto writer = lockPayloadWriter(m->TransferID);
  if (!writer) return Fail(writer.error());
  auto t = inboundPayloadTransfer(ctx, m->TransferID, sender, m->OfferMessageID);
  if (!t) return Fail(t.error());
  if (t->Status == kStatusDownloaded) return MailboxPayloadApplied{std::move(*t), sender, true};
  // A completion that arrives before the last chunk fails here and changes nothing. With 131072
  // bytes recorded and a size of 150000 it can succeed only after the remaining 18928 have been
  // applied.
  if (t->BytesTransferred != m->FileSize) {
    return Fail(Errorf("file payload completion size %d does not match local bytes %d", m->FileSize,
                       t->BytesTransferred));
  }
  // The digest must equal the one in the completion and, when the offer gave one, that one too, so
  // a completion cannot put another file in place of the one offered. Letter case is ignored, as
  // hex may be written either way.
  auto digestMatches = [&](const std::string& digest) -> Result<void> {
    if (!EqualFold(digest, TrimSpace(m->SHA256Hex))) {
      return Fail(NewError("mailbox payload digest mismatch"));
    }
    const std::string_view offered = TrimSpace(t->SHA256Hex);
    if (!offered.empty() && !EqualFold(digest, offered)) {
      return Fail(NewError("mailbox payload digest does not match file offer"));
    }
    return {};
  };
  const Time now = clock_.Now();

  // The file moved into place before its record was made: with no partial file left, the
  // stored destination is the download when it holds exactly the offered bytes.
  if (!TrimSpace(t->LocalPath).empty()) {
    auto stored = normalizeTransferPath(t->LocalPath);
    if (!stored) return Fail(stored.error());
    // A partial file still present means the move has not happened, and the ordinary path below
    // goes on from it.
    auto partial = statPartial(*stored + std::string(kPartSuffix));
    if (!partial) return Fail(partial.error());
    auto placed = Lstat(*stored);
    // A failed Lstat is no error here, it only means there is no placed file to take up. The size
    // is compared first, which avoids hashing a file that cannot be the download.
    if (!*partial && placed && placed->IsRegular() && placed->Size == m->FileSize) {
      auto digest = digestFileHex(ctx, *stored);
      if (!digest) return Fail(digest.error());
      // The right size alone does not make it the download. On a mismatch the completion fails and
      // does not go on to the move below.
      if (auto r = digestMatches(*digest); !r) return Fail(r.error());
      auto done = CompleteDownload(ctx, t->TransferID, *stored, m->FileSize, now);
      if (!done) return Fail(done.error());
      return MailboxPayloadApplied{std::move(*done), sender, false};
    }
  }

  auto dest = ResolveDownloadDestination(dataDir, "", *t);
  if (!dest) return Fail(dest.error());
  const std::string part = *dest + std::string(kPartSuffix);
  if (m->FileSize == 0) {
    // No chunk ever starts a file of no bytes: its partial file is made here, after the
    // destination is recorded, so that a crash in between leaves nothing under another name.
    // The digests are checked first: a completion that cannot succeed marks nothing.
    if (auto r = digestMatches(std::string(kEmptySHA256)); !r) return Fail(r.error());
    if (t->Status != kStatusDownloading) {
      if (auto r = MarkDownloadStarted(ctx, t->TransferID, *dest, 0, now); !r) {
        return Fail(r.error());
      }
    }
    // An earlier run may have made the file already, so it is created only when missing. Should it
    // hold bytes after all, the digest below does not match.
    auto partial = statPartial(part);
    if (!partial) return Fail(partial.error());
    if (!*partial) {
      if (auto r = createEmptyPartial(part); !r) return Fail(r.error());
    }
  }
  // Taken over the whole file as it lies on disk, so it also covers chunks written in earlier
  // runs.
  auto digest = digestFileHex(ctx, part);
  if (!digest) return Fail(digest.error());
  if (auto r = digestMatches(*digest); !r) return Fail(r.error());
  // Does not replace a file that already has the destination name: the move fails instead and the
  // partial file stays.
  if (auto r = RenameNoReplace(part, *dest); !r) {
    return Fail(Errorf("move mailbox payload into place: %w", r.error()));
  }
  // Recorded only after the move, so a completed download has its file in place. A crash between
  // the two is picked up by the stored destination check above when the completion is applied
  // again.
  auto done = CompleteDownload(ctx, t->TransferID, *dest, m->FileSize, now);
  if (!done) return Fail(done.error());
  return MailboxPayloadApplied{std::move(*done), sender, false};
}

}  // namespace norvex::files
