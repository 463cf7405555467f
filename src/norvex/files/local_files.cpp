/*
 * Covers the local-disk side of a transfer: describing a file to offer, copying an offered file
 * into a snapshot to serve, and choosing and opening the place a download is written to. Snapshot
 * sources and partial files are looked at by path with Lstat, and the file actually opened is
 * checked again. Resolving a destination may create folders but never the file;
 * OpenDownloadTempFile then creates or reopens the partial file beside it. Failures travel back as
 * Result values, with the failing step wrapped around the cause.
 */
#include "norvex/files/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/crypto/sha256.h"
#include "norvex/files/content_type.h"
#include "norvex/files/local_files_internal.h"

namespace norvex::files {
namespace {

// Used when sanitizeFileName leaves nothing of the offered name, as it does for ".." or "/".
constexpr std::string_view kDefaultFileName = "download.bin";
constexpr std::string_view kDownloadsFolder = "downloads";
// The tests spell this prefix out when they look for leftover snapshots, so the two must change
// together.
constexpr std::string_view kSnapshotPrefix = "norvex-transfer-snapshot-";
constexpr size_t kHeaderBytes = 512;
constexpr size_t kCopyBuffer = 1 << 20;
// Counts the plain name too, so the numbers run from 1 to 9999. kMaxDownloadNameBytes leaves five
// bytes for "-9999"; a larger value here would need more room there.
constexpr int kUniqueCandidates = 10000;

using crypto::Sha256;

// The status of the existing entry at path, nothing when there is none, or the error of lstat.
Result<std::optional<FileStatus>> lstatIfExists(const std::string& path) {
  // The result has two layers, which callers test in turn: !st is a failed lstat, !*st a path with
  // nothing at it. Lstat does not follow links, so a dangling link counts as an existing entry.
  auto st = Lstat(path);
  if (st) return std::optional<FileStatus>(*st);
  if (IsError(st.error(), ErrNotExist)) return std::optional<FileStatus>();
  return Fail(st.error());
}

// A destination must not exist yet; requested and stored destinations share the texts.
Result<std::string> requireFreeDestination(const std::string& dest) {
  auto st = lstatIfExists(dest);
  if (!st) return Fail(Errorf("stat download destination: %w", st.error()));
  if (!*st) return dest;
  if ((*st)->IsSymlink())
    return Fail(Errorf("download destination %s must not be a symlink", dest));
  return Fail(Errorf("download destination %s already exists", dest));
}

}  // namespace

// One Read may return fewer bytes than asked, so the loop goes on until the span is full or a read
// gives zero. A count below out.size() therefore means the file has ended, which digestAndType
// relies on.
Result<size_t> readFull(File& f, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = f.Read(out.subspan(done));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Checks the path before the open and the opened file after it. The first check turns away a FIFO,
// whose open for reading could wait for a writer; the second, through SameFile, catches a path
// that was swapped in between.
Result<std::string> digestFileHex(const Context& ctx, const std::string& path) {
  auto st = Lstat(path);
  if (!st) return Fail(Errorf("open file digest source: %w", st.error()));
  if (!st->IsRegular()) {
    return Fail(Errorf("mailbox payload temp path %s is not a regular file", path));
  }
  auto f = OpenNoFollow(path, O_RDONLY, 0);
  if (!f) return Fail(Errorf("open file digest source: %w", f.error()));
  auto opened = f->Stat();
  if (!opened) return Fail(Errorf("open file digest source: %w", opened.error()));
  if (!opened->IsRegular() || !opened->SameFile(*st)) {
    return Fail(Errorf("mailbox payload temp path %s is not a regular file", path));
  }
  Sha256 hash;
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    // Asked before each read, so a cancelled context stops the hash after at most one more buffer.
    if (auto r = contextErr(ctx); !r) return Fail(Errorf("hash file payload: %w", r.error()));
    auto n = f->Read(buf);
    if (!n) return Fail(Errorf("hash file payload: %w", n.error()));
    if (*n == 0) break;
    hash.Update(std::span(buf).first(*n));
  }
  return hash.HexDigest();
}

// With a chunk size of 65536, 65537 bytes give 1 and a remainder of 1, so 2 chunks, while 65536
// bytes give exactly 1. An empty file gives 0 and is raised to 1, since validateManifest refuses a
// count of 0.
int64_t chunkCountFor(int64_t size) {
  int64_t count = size / kChunkSize;
  if (size % kChunkSize != 0 || count == 0) ++count;
  return count;
}

// The header read for sniffing is also the first input of the hash, so the file needs no rewind
// and is read once.
Result<std::pair<std::string, std::string>> digestAndType(const Context& ctx,
                                                          const std::string& absPath) {
  auto f = OpenForReading(absPath);
  if (!f) return Fail(Errorf("open file: %w", f.error()));
  std::vector<uint8_t> buf(kCopyBuffer);
  auto header = readFull(*f, std::span(buf).first(kHeaderBytes));
  if (!header) return Fail(Errorf("read file header: %w", header.error()));
  // Must come before the loop below, which reads over the header in the same buffer.
  const std::string contentType = ContentTypeOf(absPath, std::span(buf).first(*header));
  Sha256 hash;
  hash.Update(std::span(buf).first(*header));
  // A shorter header means the file has ended: a 300-byte file is already hashed whole.
  if (*header == kHeaderBytes) {
    for (;;) {
      if (auto r = contextErr(ctx); !r) return Fail(Errorf("hash file: %w", r.error()));
      auto n = f->Read(buf);
      if (!n) return Fail(Errorf("hash file: %w", n.error()));
      if (*n == 0) break;
      hash.Update(std::span(buf).first(*n));
    }
  }
  return std::pair{hash.HexDigest(), contentType};
}

// Stat follows links, so a link to a regular file is offered under the link's own path and name;
// openTransferSource later refuses to serve that path. The type is checked before digestAndType
// opens the file, so a folder or FIFO is never read.
Result<std::pair<std::string, FileOfferMessage>> buildOfferManifest(const Context& ctx,
                                                                    std::string_view path,
                                                                    Clock& clock) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewError("file path is required"));
  auto abs = AbsPath(FilepathClean(trimmed));
  if (!abs) return Fail(Errorf("resolve file path: %w", abs.error()));
  auto st = Stat(*abs);
  if (!st) return Fail(Errorf("stat file: %w", st.error()));
  if (!st->IsRegular()) return Fail(Errorf("path %s is not a regular file", *abs));
  auto digest = digestAndType(ctx, *abs);
  if (!digest) return Fail(digest.error());
  FileOfferMessage m;
  m.Version = kFileOfferVersion;
  m.Kind = std::string(kFileOfferKind);
  m.TransferID = NewTransferID();
  m.FileName = FilepathBase(*abs);
  m.FileSize = st->Size;
  m.ContentType = std::move(digest->second);
  m.SHA256Hex = std::move(digest->first);
  m.ChunkSize = kChunkSize;
  m.ChunkCount = chunkCountFor(st->Size);
  m.CreatedAtUnix = clock.Now().Unix();
  // Validated before m is moved into the pair, because a moved-from manifest can no longer be
  // relied on to hold its strings.
  auto valid = validateManifest(m);
  std::pair<std::string, FileOfferMessage> out{std::move(*abs), std::move(m)};
  if (!valid) return Fail(valid.error());
  return out;
}

// The order decides which message a manifest with several bad fields gets, and the
// ValidateChecksInOrder test fixes it. A size of 0 is valid, for an empty file, but chunk size and
// chunk count must be at least 1.
Result<void> validateManifest(const FileOfferMessage& m) {
  if (m.Version != kFileOfferVersion) {
    return Fail(Errorf("unsupported file offer version %d", m.Version));
  }
  if (m.Kind != kFileOfferKind) return Fail(Errorf("unsupported file offer kind %q", m.Kind));
  if (TrimSpace(m.TransferID).empty()) return Fail(NewError("file offer transfer id is required"));
  if (TrimSpace(m.FileName).empty()) return Fail(NewError("file offer file name is required"));
  if (m.FileSize < 0) return Fail(NewError("file offer size must be non-negative"));
  if (TrimSpace(m.ContentType).empty()) {
    return Fail(NewError("file offer content type is required"));
  }
  if (TrimSpace(m.SHA256Hex).empty()) return Fail(NewError("file offer sha256 is required"));
  if (m.ChunkSize <= 0) return Fail(NewError("file offer chunk size must be positive"));
  if (m.ChunkCount <= 0) return Fail(NewError("file offer chunk count must be positive"));
  return {};
}

// Judges the path first and the opened file second. The returned status is that of the open file,
// so the caller's size check is about the very file it will read.
Result<std::pair<File, FileStatus>> openTransferSource(const std::string& src) {
  auto st = Lstat(src);
  if (!st) return Fail(Errorf("stat transfer source: %w", st.error()));
  if (st->IsSymlink()) return Fail(Errorf("transfer source %s must not be a symlink", src));
  if (!st->IsRegular()) return Fail(Errorf("transfer source %s is not a regular file", src));
  auto in = OpenNoFollow(src, O_RDONLY, 0);
  if (!in) return Fail(Errorf("open transfer source: %w", in.error()));
  auto opened = in->Stat();
  if (!opened) return Fail(Errorf("stat opened transfer source: %w", opened.error()));
  if (!opened->IsRegular()) return Fail(Errorf("transfer source %s is not a regular file", src));
  // A mismatch carries ErrTransferSourceChanged, so a caller can tell a replaced source from a
  // failed system call.
  if (!opened->SameFile(*st)) {
    return Fail(WrapError(Sprintf("transfer source %s changed while being opened", src),
                          {ErrTransferSourceChanged}));
  }
  return std::pair{std::move(*in), *opened};
}

// The other snapshot's path is emptied explicitly, because a moved-from string has an unspecified
// value. Its destructor still runs Cleanup, and with the path in place it would remove the file
// this snapshot now owns.
OfferSnapshot::OfferSnapshot(OfferSnapshot&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::exchange(other.path_, std::string())),
      digestHex_(std::move(other.digestHex_)) {}

// The file held so far is closed and removed first; once path_ is overwritten nothing would know
// its name. Without the self-assignment test that cleanup would destroy the snapshot being kept.
OfferSnapshot& OfferSnapshot::operator=(OfferSnapshot&& other) noexcept {
  if (this != &other) {
    Cleanup();
    file_ = std::move(other.file_);
    path_ = std::exchange(other.path_, std::string());
    digestHex_ = std::move(other.digestHex_);
  }
  return *this;
}

// Errors are dropped because the destructor and the move assignment have nowhere to report them.
// path_ is emptied as the file is removed, so a second call cannot remove a later file of the same
// name.
void OfferSnapshot::Cleanup() {
  (void)file_.Close();
  if (!path_.empty()) (void)Remove(std::exchange(path_, std::string()));
}

namespace {

// Copies in to out, both at their current positions (out at its start), to the end of in, and
// hashes what out then holds, counting its bytes in copied. The kernel copies (copy_file_range,
// or read and write where it cannot) while a thread of its own reads back and hashes what is
// already copied: the digest is the slower of the two, and a large file's snapshot would
// otherwise take the time of both before the download it serves can start.
Result<void> copyHashed(const Context& ctx, File& in, File& out, Sha256& hash, int64_t& copied) {
  // Bounds one kernel call, so that between slices the context is checked and new bytes reach the
  // hashing thread. A 20 MiB file goes as 8, 8 and 4 MiB if each call copies all it may, and a
  // last call returning 0 ends the loop.
  constexpr size_t kSlice = 8 << 20;
  std::mutex mu;
  std::condition_variable cv;
  // mu guards ready, done and readBack while both threads run. copied belongs to the copying
  // thread, and hash to the digest thread until it is joined.
  int64_t ready = 0;  // bytes of out copied so far
  bool done = false;
  std::optional<Error> readBack;
  std::thread digest([&] {
    std::vector<uint8_t> buf(kCopyBuffer);
    int64_t at = 0;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return at < ready || done; });
      // True only once done is set, since otherwise the wait goes on. Testing the position rather
      // than done makes the thread hash the last published bytes before it leaves.
      if (at == ready) return;
      // The limit is taken under the lock, then reading and hashing run without it, so the copying
      // thread is not held up by them.
      const int64_t end = ready;
      lock.unlock();
      while (at < end) {
        const auto want = static_cast<size_t>(std::min<int64_t>(end - at, buf.size()));
        // pread takes its own offset and leaves the file position of out alone, which is where the
        // copying thread writes next.
        const ssize_t n = ::pread(out.Fd(), buf.data(), want, static_cast<off_t>(at));
        // Zero is an error too: the bytes below ready were already copied, so the file should not
        // end before them. Copying carries on, and the error is returned after the join.
        if (n <= 0) {
          lock.lock();
          readBack = n < 0 ? PathError("read", out.Name(), errno)
                           : Errorf("%s ends before its copied bytes", out.Name());
          return;
        }
        hash.Update(std::span(buf).first(static_cast<size_t>(n)));
        at += n;
      }
      lock.lock();
    }
  });
  auto publish = [&](int64_t n) {
    copied += n;
    {
      std::lock_guard lock(mu);
      ready = copied;
    }
    cv.notify_one();
  };
  Result<void> result;
  bool kernelCopy = true;
  std::vector<uint8_t> buf;
  for (;;) {
    // Failures in this loop leave by break, not return: the thread must still be told to finish
    // and be joined, since destroying a joinable std::thread ends the program.
    if (auto r = contextErr(ctx); !r) {
      result = r;
      break;
    }
    if (kernelCopy) {
      // Null offsets make the kernel use and advance both files' own positions, which is why the
      // read and write below can continue from the same place.
      const ssize_t n = ::copy_file_range(in.Fd(), nullptr, out.Fd(), nullptr, kSlice, 0);
      if (n > 0) {
        publish(n);
        continue;
      }
      if (n == 0) break;
      // Across file systems, or where the kernel cannot copy this file, the bytes go through
      // here instead, from where the kernel stopped.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        result = Fail(PathError("copy", out.Name(), errno));
        break;
      }
      kernelCopy = false;
      buf.resize(kCopyBuffer);
    }
    auto n = in.Read(buf);
    if (!n) {
      result = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto r = out.Write(std::span(buf).first(*n)); !r) {
      result = r;
      break;
    }
    publish(static_cast<int64_t>(*n));
  }
  {
    // Set under the lock so that the thread cannot miss it between testing its condition and going
    // to sleep; join would then wait forever.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  digest.join();
  // An error of the copy itself wins. readBack needs no lock here, because its only writer has
  // been joined.
  if (result && readBack) return Fail(*readBack);
  return result;
}

}  // namespace

// Compares cheap facts first: path, type and size before any copying, then the copied size, then
// the digest. The three mismatches with the offer carry ErrTransferSourceChanged.
Result<OfferSnapshot> OpenValidatedOfferSnapshot(const Context& ctx, const Transfer& transfer) {
  auto source = normalizeTransferPath(transfer.LocalPath);
  if (!source) return Fail(source.error());
  if (source->empty()) {
    return Fail(Errorf("outbound transfer %s does not have a local source path",
                       TrimSpace(transfer.TransferID)));
  }
  auto in = openTransferSource(*source);
  if (!in) return Fail(in.error());
  auto& [file, opened] = *in;
  if (opened.Size != transfer.FileSize) {
    return Fail(WrapError(
        Sprintf("transfer source size changed from %d to %d", transfer.FileSize, opened.Size),
        {ErrTransferSourceChanged}));
  }
  if (auto r = file.Seek(0); !r) return Fail(Errorf("rewind transfer source: %w", r.error()));

  auto created = CreateTemp(kSnapshotPrefix);
  if (!created) return Fail(Errorf("create transfer snapshot: %w", created.error()));
  // From here the snapshot removes itself on every way out but success.
  OfferSnapshot snapshot(std::move(*created));
  Sha256 hash;
  int64_t copied = 0;
  if (auto r = copyHashed(ctx, file, snapshot.file(), hash, copied); !r) {
    return Fail(Errorf("snapshot transfer source: %w", r.error()));
  }
  // The source can grow or shrink after the first size check, so the bytes really copied are
  // compared as well.
  if (copied != transfer.FileSize) {
    return Fail(WrapError(
        Sprintf("transfer snapshot size mismatch: got %d want %d", copied, transfer.FileSize),
        {ErrTransferSourceChanged}));
  }
  std::string digest = hash.HexDigest();
  const std::string_view offered = TrimSpace(transfer.SHA256Hex);
  if (!offered.empty() && !EqualFold(offered, digest)) {
    return Fail(WrapError("transfer source digest no longer matches offered manifest",
                          {ErrTransferSourceChanged}));
  }
  snapshot.setDigestHex(std::move(digest));
  // Copying left the position at the end, where a reader would find nothing.
  if (auto r = snapshot.file().Seek(0); !r) {
    return Fail(Errorf("rewind transfer snapshot: %w", r.error()));
  }
  return snapshot;
}

// Trims, takes the last path element, replaces control characters and then shortens, so
// "../../x.txt" becomes "x.txt". An empty result tells ResolveDownloadPath to use its default
// name.
std::string sanitizeFileName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return "";
  std::string base = FilepathBase(TrimSpace(name));
  if (base.empty() || base == "." || base == ".." || base == "/") return "";
  // A control character in a file name breaks every listing and shell that shows it.
  for (char& c : base) {
    // Unsigned, because where char is signed the bytes of a multi-byte UTF-8 character are
    // negative, and they would pass for control characters.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '_';
  }
  if (base.size() <= kMaxDownloadNameBytes) return base;
  // Too long for the file system once the partial file's suffix is added: the stem is cut, on
  // a character boundary, and the extension kept, so that the file still opens with its
  // program.
  std::string ext = FilepathExt(base);
  if (ext.size() >= kMaxDownloadNameBytes) ext.clear();
  // For 300 letters and ".pdf" this is 245 - 4 = 241. With 150 two-byte characters and ".txt",
  // byte 241 is the second half of a character, so the cut moves back to 240. base[keep] exists,
  // as base is longer than the limit.
  size_t keep = kMaxDownloadNameBytes - ext.size();
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return base.substr(0, keep) + ext;
}

Result<std::string> normalizeTransferPath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  // A blank path is a success with an empty string, so callers must test for emptiness separately
  // from failure.
  if (trimmed.empty()) return std::string();
  auto abs = AbsPath(FilepathClean(trimmed));
  if (!abs) return Fail(Errorf("resolve transfer path: %w", abs.error()));
  return abs;
}

// Recurses up to the root and checks on the way back down: for "a/b" the order is ".", "a", "a/b".
// With create, a folder is made only after everything above it has passed.
Result<void> ensureSafeDirectoryPath(std::string_view path, bool create) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewError("directory path is required"));
  const std::string dir = FilepathClean(trimmed);
  // The root ("/", or "." for a relative path) is its own parent; every directory above the
  // path is checked first, so a link anywhere in the chain is found.
  const std::string parent = FilepathDir(dir);
  if (parent != dir) {
    if (auto r = ensureSafeDirectoryPath(parent, create); !r) return r;
  }
  auto st = Lstat(dir);
  if (!st) {
    if (!IsError(st.error(), ErrNotExist)) {
      return Fail(Errorf("stat directory %s: %w", dir, st.error()));
    }
    if (!create) return Fail(Errorf("directory %s does not exist", dir));
    // ErrExist is accepted because another process may have made the entry since the Lstat. The
    // second Lstat then judges whatever is there now.
    if (auto r = Mkdir(dir, 0700); !r && !IsError(r.error(), ErrExist)) {
      return Fail(Errorf("create directory %s: %w", dir, r.error()));
    }
    st = Lstat(dir);
    if (!st) return Fail(Errorf("stat directory %s: %w", dir, st.error()));
  }
  if (st->IsSymlink()) return Fail(Errorf("directory %s must not be a symlink", dir));
  if (!st->IsDir()) return Fail(Errorf("path %s is not a directory", dir));
  return {};
}

Result<std::string> uniqueDownloadPath(std::string_view dir, std::string_view name) {
  // Just the last suffix counts: "archive.tar.gz" is numbered as "archive.tar-1.gz", and
  // ".profile", which is all extension, as "-1.profile".
  const std::string ext = FilepathExt(name);
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  for (int i = 0; i < kUniqueCandidates; ++i) {
    const std::string candidate =
        FilepathJoin({dir, i == 0 ? std::string(name) : Sprintf("%s-%d%s", stem, i, ext)});
    // A name whose partial file exists belongs to a download in progress: taking it would let
    // this download's fresh start delete that one's partial.
    bool taken = false;
    for (const std::string& p : {candidate, candidate + std::string(kPartSuffix)}) {
      auto st = lstatIfExists(p);
      if (!st) return Fail(Errorf("stat download candidate: %w", st.error()));
      if (*st) taken = true;
      if (taken) break;
    }
    if (!taken) return candidate;
  }
  return Fail(Errorf("unable to allocate unique download path for %s", name));
}

Result<std::string> ResolveDownloadPath(std::string_view dataDir, std::string_view requestedPath,
                                        std::string_view offeredName) {
  std::string name = sanitizeFileName(offeredName);
  if (name.empty()) name = std::string(kDefaultFileName);
  const std::string_view requested = TrimSpace(requestedPath);
  if (!requested.empty()) {
    auto abs = AbsPath(FilepathClean(requested));
    if (!abs) return Fail(Errorf("resolve download path: %w", abs.error()));
    std::string dest = *abs;
    auto st = lstatIfExists(*abs);
    if (!st) return Fail(Errorf("stat download path: %w", st.error()));
    // An existing file falls through to requireFreeDestination, which refuses it. A path with
    // nothing at it is taken as the file itself, and its missing folders are made.
    if (*st) {
      if ((*st)->IsSymlink()) {
        return Fail(Errorf("download path %s must not be a symlink", *abs));
      }
      if ((*st)->IsDir()) {
        // The Lstat above shows only whether the last element is a link; this checks the folders
        // above it too.
        if (auto r = ensureSafeDirectoryPath(*abs, false); !r) return Fail(r.error());
        dest = FilepathJoin({*abs, name});
      }
    }
    if (auto r = ensureSafeDirectoryPath(FilepathDir(dest), true); !r) return Fail(r.error());
    return requireFreeDestination(dest);
  }
  const std::string_view data = TrimSpace(dataDir);
  if (data.empty()) return Fail(NewError("download directory is required"));
  const std::string downloads = FilepathJoin({data, kDownloadsFolder});
  if (auto r = ensureSafeDirectoryPath(downloads, true); !r) return Fail(r.error());
  return uniqueDownloadPath(downloads, name);
}

Result<std::string> ResolveDownloadDestination(std::string_view dataDir,
                                               std::string_view requestedPath,
                                               const Transfer& transfer) {
  if (!TrimSpace(requestedPath).empty()) {
    return ResolveDownloadPath(dataDir, requestedPath, transfer.FileName);
  }
  // The stored path is what lets a download keep its name: uniqueDownloadPath would see this
  // transfer's own partial file, count "f.txt" as taken and answer "f-1.txt".
  if (!TrimSpace(transfer.LocalPath).empty()) {
    auto stored = normalizeTransferPath(transfer.LocalPath);
    if (!stored) return Fail(stored.error());
    const std::string& dest = *stored;
    if (auto r = ensureSafeDirectoryPath(FilepathDir(dest), true); !r) return Fail(r.error());
    auto st = lstatIfExists(dest);
    if (!st) return Fail(Errorf("stat download destination: %w", st.error()));
    if (!*st) return dest;
    if ((*st)->IsSymlink()) {
      return Fail(Errorf("download destination %s must not be a symlink", dest));
    }
    if (!(*st)->IsRegular()) {
      return Fail(Errorf("download destination %s is not a regular file", dest));
    }
    if (transfer.Status == kStatusDownloaded) return dest;
    return Fail(Errorf("download destination %s already exists", dest));
  }
  return ResolveDownloadPath(dataDir, "", transfer.FileName);
}

Result<std::pair<File, std::string>> OpenDownloadTempFile(std::string_view destination,
                                                          int64_t resumeOffset) {
  auto normalized = normalizeTransferPath(destination);
  if (!normalized) return Fail(normalized.error());
  if (normalized->empty()) return Fail(NewError("download destination is required"));
  if (auto r = ensureSafeDirectoryPath(FilepathDir(*normalized), true); !r) return Fail(r.error());
  const std::string part = *normalized + std::string(kPartSuffix);

  // Zero and negative offsets both take the fresh start further down.
  if (resumeOffset > 0) {
    auto st = Lstat(part);
    if (!st) return Fail(Errorf("stat download temp file: %w", st.error()));
    if (st->IsSymlink()) return Fail(Errorf("download temp path %s must not be a symlink", part));
    if (!st->IsRegular()) return Fail(Errorf("download temp path %s is not a regular file", part));
    // Without O_CREAT, a partial that vanished after the Lstat is an error and not an empty file.
    auto f = OpenNoFollow(part, O_RDWR, 0);
    if (!f) return Fail(Errorf("open download temp file: %w", f.error()));
    auto opened = f->Stat();
    if (!opened) return Fail(Errorf("stat opened download temp file: %w", opened.error()));
    if (!opened->IsRegular()) {
      return Fail(Errorf("download temp path %s is not a regular file", part));
    }
    if (!opened->SameFile(*st)) {
      return Fail(Errorf("download temp path %s changed while being opened", part));
    }
    if (opened->Size != resumeOffset) {
      return Fail(Errorf("download temp file %s size changed from %d to %d", part, resumeOffset,
                         opened->Size));
    }
    return std::pair{std::move(*f), part};
  }

  auto st = lstatIfExists(part);
  if (!st) return Fail(Errorf("stat download temp file: %w", st.error()));
  if (*st) {
    if ((*st)->IsSymlink()) {
      return Fail(Errorf("download temp path %s must not be a symlink", part));
    }
    if (!(*st)->IsRegular()) {
      return Fail(Errorf("download temp path %s is not a regular file", part));
    }
    if (auto r = Remove(part); !r) {
      return Fail(Errorf("remove stale download temp file: %w", r.error()));
    }
  }
  // O_EXCL makes the open fail if anything has appeared under this name since the check and
  // removal above.
  auto f = OpenNoFollow(part, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!f) return Fail(Errorf("create download temp file: %w", f.error()));
  auto created = f->Stat();
  if (!created) return Fail(Errorf("stat download temp file: %w", created.error()));
  if (!created->IsRegular()) {
    return Fail(Errorf("download temp path %s is not a regular file", part));
  }
  return std::pair{std::move(*f), part};
}

}  // namespace norvex::files
