#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/encoding.h"
#include "norvex/base/random.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/local_files.h"
#include "norvex/files/local_files_internal.h"
#include "norvex/files/payload_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::files {
namespace {

using testing::TempDir;
using testing::writeFile;

// The digest as the system's own sha256sum computes it, independent of the code under test.
std::string sha256sum(const std::string& path) {
  const std::string command = "sha256sum '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buf[65] = {};
  const size_t n = std::fread(buf, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(buf, n);
}

// The peak resident memory of the process so far, in bytes.
int64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A sparse file of size bytes with a few written marks, so that its digest is not that of zeros.
void makeSparse(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  for (int64_t at : {int64_t{0}, size / 3, size - 7}) {
    ASSERT_EQ(::pwrite(fd, "marker!", 7, at), 7);
  }
  ::close(fd);
}

// Manifest and snapshot of a large sparse file: the digest matches sha256sum, the snapshot is
// the source byte for byte, and memory does not grow with the file.
void checkLargeFile(int64_t size) {
  TempDir dir;
  const std::string source = dir / "large.bin";
  makeSparse(source, size);
  const int64_t peakBefore = peakResidentBytes();
  ManualClock clock;
  auto manifest = buildOfferManifest(kCtx, source, clock);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->second.SHA256Hex, sha256sum(source));
  EXPECT_EQ(manifest->second.FileSize, size);
  EXPECT_EQ(manifest->second.ChunkCount, size / kChunkSize);

  Transfer t;
  t.TransferID = manifest->second.TransferID;
  t.LocalPath = source;
  t.FileSize = size;
  t.SHA256Hex = manifest->second.SHA256Hex;
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", dir.str().c_str(), 1);
  auto snapshot = OpenValidatedOfferSnapshot(kCtx, t);
  if (savedTmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  EXPECT_EQ(snapshot->file().Stat()->Size, size);
  EXPECT_EQ(sha256sum(snapshot->path()), t.SHA256Hex);
  EXPECT_LT(peakResidentBytes() - peakBefore, int64_t{64} << 20);
  const std::string snapshotPath = snapshot->path();
  snapshot->Cleanup();
  EXPECT_FALSE(testing::exists(snapshotPath));
}

// Whether the full-size cases run: NORVEX_LARGE_FILE_TESTS=1.
bool largeFileTests() {
  const char* enabled = std::getenv("NORVEX_LARGE_FILE_TESTS");
  return enabled != nullptr && std::string_view(enabled) == "1";
}

TEST(LargeFiles, SparseFile64MiB) { checkLargeFile(int64_t{64} << 20); }

// The full-size case takes about 20 s under the sanitizers, too long for every run of the
// suite; the 64 MiB case above checks the same on every run.
TEST(LargeFiles, SparseFile1GiB) {
  if (!largeFileTests()) {
    GTEST_SKIP() << "set NORVEX_LARGE_FILE_TESTS=1 to run the 1 GiB sparse-file test";
  }
  const auto start = std::chrono::steady_clock::now();
  checkLargeFile(int64_t{1} << 30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A sparse file of size bytes through the mailbox path between two profiles, one envelope per
// chunk, arrives equal to the source.
void sendThroughTheMailbox(int64_t size) {
  TempDir dir;
  const std::string source = dir / "large.bin";
  makeSparse(source, size);
  auto pair = testing::PayloadPair::Open();
  ASSERT_TRUE(pair) << pair.error().Text();
  testing::PayloadPair& p = **pair;
  auto offered = p.Offer(source);
  ASSERT_TRUE(offered) << offered.error().Text();
  const std::string id = offered->first.TransferID;
  const Service ann = p.annFiles();
  for (;;) {
    auto t = ann.lookupRequiredTransfer(kCtx, id);
    ASSERT_TRUE(t) << t.error().Text();
    auto built = ann.BuildNextMailboxPayloadEnvelope(kCtx, p.ann->Identity, p.bobForAnn, *t);
    ASSERT_TRUE(built) << built.error().Text();
    auto marked = built->Done ? ann.MarkPayloadMailboxCompleted(kCtx, id, "mbox", built->NextIndex,
                                                                built->NextOffset, Time())
                              : ann.MarkPayloadMailboxProgress(kCtx, id, "mbox", built->NextIndex,
                                                               built->NextOffset, Time());
    ASSERT_TRUE(marked) << marked.error().Text();
    auto applied = p.Apply(built->Envelope);
    ASSERT_TRUE(applied) << applied.error().Text();
    if (built->Done) {
      EXPECT_EQ(applied->Transfer.Status, "downloaded");
      EXPECT_EQ(sha256sum(applied->Transfer.LocalPath), sha256sum(source));
      break;
    }
  }
}

// 256 chunks, with the marks in the first, a middle and the last one: the same path, the same
// bookkeeping from envelope to envelope and the same digest check as the full size, which adds
// only more of the same chunks (77 s on two cores under the sanitizers, this one a tenth).
TEST(LargeFiles, SparseFile16MiBThroughTheMailbox) { sendThroughTheMailbox(int64_t{16} << 20); }

TEST(LargeFiles, SparseFile256MiBThroughTheMailbox) {
  if (!largeFileTests()) {
    GTEST_SKIP() << "set NORVEX_LARGE_FILE_TESTS=1 to run the 256 MiB mailbox test";
  }
  sendThroughTheMailbox(int64_t{256} << 20);
}

// A child writes part of a download with progress marks and is killed in the middle of a
// chunk; the parent resumes from the length of the partial file and ends with the offered bytes.
TEST(LargeFiles, ResumeAfterTheWriterIsKilled) {
  TempDir dir;
  const Bytes content = RandomBytes(16 * kChunkSize + 99);
  const std::string source = dir / "source.bin";
  writeFile(source, AsText(content));
  const std::string dbPath = dir / "norvex.sqlite";
  auto store = sqlite::Store::Open(kCtx, dbPath);
  ASSERT_TRUE(store) << store.error().Text();
  const Service files(**store, SecretBytes(32, 9));

  ManualClock clock;
  auto manifest = buildOfferManifest(kCtx, source, clock);
  ASSERT_TRUE(manifest);
  Transfer t;
  t.TransferID = manifest->second.TransferID;
  t.OfferMessageID = "offer";
  t.ConversationID = "peer";
  t.Direction = std::string(kDirectionInbound);
  t.FileName = "source.bin";
  t.FileSize = static_cast<int64_t>(content.size());
  t.SHA256Hex = manifest->second.SHA256Hex;
  t.ChunkSize = kChunkSize;
  t.ChunkCount = manifest->second.ChunkCount;
  t.Status = std::string(kStatusReceivedOffer);
  t.CreatedAt = clock.Now();
  t.UpdatedAt = clock.Now();
  ASSERT_TRUE(files.insertTransfer(kCtx, t));
  const std::string dest = dir / "downloads/copy.bin";
  ASSERT_TRUE(files.MarkDownloadStarted(kCtx, t.TransferID, dest, 0, Time()));

  constexpr int kMarkedChunks = 6;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has its own connection to the database and never returns: it is killed.
    ::close(ready[0]);
    auto own = sqlite::Store::Open(kCtx, dbPath);
    auto partial = OpenDownloadTempFile(dest, 0);
    if (!own || !partial) {
      (void)::write(ready[1], "E", 1);
      ::_exit(1);
    }
    const Service childFiles(**own, SecretBytes(32, 9));
    const ByteView all(content);
    for (int i = 0; i < kMarkedChunks; ++i) {
      if (!partial->first.Write(all.subspan(i * kChunkSize, kChunkSize)) ||
          !childFiles.AdvanceDownload(kCtx, t.TransferID, dest, (i + 1) * kChunkSize, Time())) {
        (void)::write(ready[1], "E", 1);
        ::_exit(1);
      }
    }
    // Half of the next chunk reaches the file before any mark.
    (void)partial->first.Write(all.subspan(kMarkedChunks * kChunkSize, kChunkSize / 2));
    (void)::write(ready[1], "R", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char signal = 0;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(signal, 'R');
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto marked = files.LookupByTransferID(kCtx, t.TransferID);
  ASSERT_TRUE(marked && *marked);
  EXPECT_EQ((*marked)->BytesTransferred, kMarkedChunks * kChunkSize);
  EXPECT_EQ((*marked)->Status, "downloading");

  // Resume from the partial file as it is, its prefix rehashed.
  auto st = Lstat(dest + ".part");
  ASSERT_TRUE(st);
  const int64_t resumeAt = st->Size;
  EXPECT_EQ(resumeAt, kMarkedChunks * kChunkSize + kChunkSize / 2);
  ASSERT_TRUE(files.MarkDownloadStarted(kCtx, t.TransferID, dest, resumeAt, Time()));
  auto partial = OpenDownloadTempFile(dest, resumeAt);
  ASSERT_TRUE(partial) << partial.error().Text();
  Bytes prefix(static_cast<size_t>(resumeAt));
  size_t got = 0;
  while (got < prefix.size()) {
    auto n = partial->first.Read(std::span(prefix).subspan(got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), content.begin()));
  ASSERT_TRUE(partial->first.Write(ByteView(content).subspan(static_cast<size_t>(resumeAt))));
  ASSERT_TRUE(partial->first.Close());
  ASSERT_TRUE(Rename(partial->second, dest));
  auto done = files.CompleteDownload(kCtx, t.TransferID, dest, t.FileSize, Time());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(sha256sum(dest), t.SHA256Hex);
  EXPECT_EQ(done->AttemptCount, 2);
}

}  // namespace
}  // namespace norvex::files
