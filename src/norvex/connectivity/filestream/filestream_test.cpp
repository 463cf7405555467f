/*
 * Checks the receiving side of a file download at two levels. Tables of cases run the free
 * functions on plain values and small files: the resume offset, the path label and the checks of
 * chunks and completions. The fixture then drives a whole consumer over a real SQLite row and
 * partial file. It seals chunks as the sender, joins them into packet text and feeds that through
 * the same reading loop a stream would use. Afterwards each refusal case compares the two places
 * that hold progress, the partial file's size and the row's byte count, which must agree. A last
 * test prints the time per chunk.
 */
#include "norvex/connectivity/filestream/filestream.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "norvex/base/task_group.h"
#include "norvex/base/testing/temp_dir.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/filestream/filestream_internal.h"
#include "norvex/connectivity/packet_reader.h"
#include "norvex/crypto/file_transfer.h"
#include "norvex/crypto/test_peers.h"
#include "norvex/files/local_files.h"
#include "norvex/files/service.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::filestream {
namespace {

namespace fs = std::filesystem;
const Context kCtx = Context::Background();

// Only the size matters to the callers, so the content is one repeated byte. n must not be
// negative: the cast to size_t would turn -1 into a huge length, which is why the offset cases
// test for -1 before they call this.
void writeBytes(const std::string& path, int64_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string data(static_cast<size_t>(n), 'x');
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Fills just the fields that the offset function and the completion check read. The fixture adds
// the parties, the name, the status and the digest before it stores such a transfer as a row.
files::Transfer inbound(int64_t recorded, int64_t size, int64_t chunk = 65536) {
  files::Transfer t;
  t.TransferID = "0123456789abcdef0123456789abcdef";
  t.Direction = std::string(files::kDirectionInbound);
  t.BytesTransferred = recorded;
  t.FileSize = size;
  t.ChunkSize = chunk;
  return t;
}

TEST(CurrentTransferOffset, ResumesOnlyWhatThePartialFileAndTheRecordAgreeOn) {
  struct Case {
    std::string name;
    int64_t recorded, size, chunk;
    int64_t part;  // -1: no partial file
    int64_t want;
    int64_t partAfter;  // the partial file's size afterwards
  };
  // With chunks of 65536 bytes, 131072 is two chunks and 196608 three, while 100000 is one chunk
  // and 34464 bytes, so that record cannot be resumed. 200000 is no multiple either (three chunks
  // and 3392 bytes) but passes as the whole file. Only an aligned record gets a longer partial
  // file cut back; where the answer is 0 the partial file keeps its size, as partAfter shows.
  const std::vector<Case> cases = {
      {"nothing recorded, any partial", 0, 500000, 65536, 300000, 0, 300000},
      {"no partial file", 131072, 500000, 65536, -1, 0, -1},
      {"three chunks recorded and held", 196608, 500000, 65536, 196608, 196608, 196608},
      {"not on a chunk boundary", 100000, 500000, 65536, 100000, 0, 100000},
      {"the whole file", 200000, 200000, 65536, 200000, 200000, 200000},
      {"chunk size 0 counts as 65536", 131072, 500000, 0, 131072, 131072, 131072},
      {"shorter than recorded", 131072, 500000, 65536, 100000, 0, 100000},
      // A stop between a chunk's write and its record: the extra bytes go.
      {"a chunk past the record", 131072, 500000, 65536, 196608, 131072, 131072},
      {"a partial past a misaligned record", 100000, 500000, 65536, 196608, 0, 196608},
      {"a partial past the whole file", 200000, 200000, 65536, 262144, 0, 262144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, because the call may shorten the partial file and a
    // leftover would change the next case.
    TempDir dir;
    const std::string dest = (dir.path() / "f.bin").string();
    if (c.part >= 0) writeBytes(dest + ".part", c.part);
    auto got = currentTransferOffset(dest, inbound(c.recorded, c.size, c.chunk));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
    // The overload with an error code reports a missing file without throwing, and the missing
    // file is then mapped to the table's -1.
    std::error_code ec;
    const auto after = fs::file_size(dest + ".part", ec);
    EXPECT_EQ(ec ? -1 : static_cast<int64_t>(after), c.partAfter);
  }
}

TEST(CurrentTransferOffset, RefusesALinkOrADirectoryAndLeavesTheTargetAlone) {
  TempDir dir;
  const std::string dest = (dir.path() / "f.bin").string();
  const std::string target = (dir.path() / "target").string();
  // The sizes are those of the case that gets cut back: 196608 bytes held against 131072 recorded.
  // Were the link followed, the target would shrink to 131072, so its unchanged size below shows
  // that the refusal comes before the cut.
  writeBytes(target, 196608);
  ASSERT_EQ(::symlink(target.c_str(), (dest + ".part").c_str()), 0);
  auto linked = currentTransferOffset(dest, inbound(131072, 500000));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "transfer temp path " + dest + ".part must not be a symlink");
  EXPECT_EQ(fs::file_size(target), 196608u);

  // A directory at the partial path is refused with its own message. It does not count as a
  // missing partial file, which would give offset 0.
  const std::string other = (dir.path() / "g.bin").string();
  fs::create_directory(other + ".part");
  auto directory = currentTransferOffset(other, inbound(131072, 500000));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "transfer temp path " + other + ".part is not a regular file");
}

TEST(FileTransferOutcomeVia, TheStreamsPathCorrectsTheEstablishedOne) {
  struct Case {
    std::string established, stream, want;
  };
  // A blank stream path leaves the established label as it is, and both labels are trimmed. A
  // stream path of "relay" or "quic" replaces the label, but "direct" does not replace
  // "holepunched", so the more specific label survives.
  const std::vector<Case> cases = {
      {"direct", "", "direct"},
      {"holepunched", " ", "holepunched"},
      {"direct", "relay", "relay"},
      {"holepunched", "relay", "relay"},
      {"holepunched", "direct", "holepunched"},
      {" direct ", "direct", "direct"},
      {"", "holepunched", "holepunched"},
      {"direct", "quic", "quic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileTransferOutcomeVia(c.established, c.stream), c.want)
        << c.established << " / " << c.stream;
  }
}

TEST(ValidateInboundFileTransfer, ChunksAndCompletions) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct ChunkCase {
    std::string name;
    protocol::FileTransferChunk chunk;
    std::string want;  // empty: accepted
  };
  // Nonce and ciphertext stay empty because this check looks at the transfer's id, the position
  // and the size, not at the sealed bytes.
  auto chunk = [&](std::string tid, int64_t index, int64_t offset, int size) {
    return protocol::FileTransferChunk{.TransferID = std::move(tid),
                                       .Index = index,
                                       .Offset = offset,
                                       .PlaintextSize = size,
                                       .Nonce = "",
                                       .Ciphertext = ""};
  };
  // The calls below expect index 2 at offset 131072 of a 197608-byte file. A full chunk ends at
  // 196608 and leaves 1000 bytes, so 65536 + 1001 ends at 197609, one byte too far. A short chunk
  // passes even though it ends before the offered size. The id with a leading space fails, since
  // ids are compared untrimmed.
  const std::vector<ChunkCase> chunks = {
      {"expected", chunk(id, 2, 131072, 65536), ""},
      {"last short one", chunk(id, 2, 131072, 1000), ""},
      {"another transfer", chunk(" " + id, 2, 131072, 65536), "file transfer chunk mismatch"},
      {"repeated index", chunk(id, 1, 131072, 65536), "file transfer chunk index mismatch"},
      {"wrong offset", chunk(id, 2, 65536, 65536), "file transfer chunk offset mismatch"},
      {"past the offered size", chunk(id, 2, 131072, 65536 + 1001),
       "file transfer chunk ends at 197609 beyond offered file size 197608"},
  };
  for (const auto& c : chunks) {
    auto r = validateInboundFileTransferChunk(id, &c.chunk, 2, 131072, 197608);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.name;
  }
  // A null chunk stands for a packet that carries none; it is refused before any field is read.
  EXPECT_EQ(validateInboundFileTransferChunk(id, nullptr, 0, 0, 1).error().Text(),
            "invalid file transfer chunk");

  files::Transfer t = inbound(0, 3);
  t.TransferID = id;
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The offer holds the digest in upper case while the computed one is lower case. The first case
  // below passes only because these two are compared without case; the digest in the completion
  // must match the computed one exactly.
  t.SHA256Hex = ToUpper(digest);
  struct CompleteCase {
    std::string name;
    protocol::FileTransferComplete complete;
    int64_t written;
    std::string want;
  };
  auto done = [&](std::string tid, int64_t size, std::string sha, std::string err) {
    return protocol::FileTransferComplete{.TransferID = std::move(tid),
                                          .FileSize = size,
                                          .SHA256Hex = std::move(sha),
                                          .Error = std::move(err)};
  };
  // Each failing case differs from the accepted one in a single field, so the message shows which
  // check caught it. The sender's error fails the transfer even though size and digest are right.
  const std::vector<CompleteCase> completes = {
      {"complete; the offered digest compared without case", done(id, 3, digest, ""), 3, ""},
      {"another transfer", done("x", 3, digest, ""), 3, "file transfer completion mismatch"},
      {"sender error", done(id, 3, digest, "disk gone"), 3,
       "file transfer sender error: disk gone"},
      {"size", done(id, 4, digest, ""), 3, "file transfer size mismatch"},
      {"upper-case digest", done(id, 3, ToUpper(digest), ""), 3, "file transfer digest mismatch"},
  };
  for (const auto& c : completes) {
    auto r = validateInboundFileTransferComplete(&c.complete, c.written, digest, t);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.name;
  }
  // Here the completion and the computed digest agree with each other but not with the offer. A
  // sender that sends other content with a matching completion must still be refused.
  t.SHA256Hex = std::string(64, 'a');
  EXPECT_EQ(
      validateInboundFileTransferComplete(&completes[0].complete, 3, digest, t).error().Text(),
      "downloaded file digest does not match offered manifest");
}

// A sender that writes what a test gives it: the consumer of one download over a real transfer
// row and partial file, fed through a reader of the test's packets.
class HostileSender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Store::Open(kCtx, (dir.path() / "norvex.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    service = connectivity::Service::Start(store.get(), nullptr, nullptr, nullptr, bob.local);
    // 3 * 65536 + 10 is 196618 bytes: three full chunks and a last one of 10 bytes at offset
    // 196608, hence the chunk count of 4 below.
    t = inbound(0, 3 * 65536 + 10);
    t.OfferMessageID = "offer-1";
    t.ConversationID = alice.local.Fingerprint;
    t.SenderFingerprint = alice.local.Fingerprint;
    t.RecipientFingerprint = bob.local.Fingerprint;
    t.FileName = "f.bin";
    t.ContentType = "application/octet-stream";
    t.ChunkCount = 4;
    t.Status = std::string(files::kStatusReceivedOffer);
    content.resize(static_cast<size_t>(t.FileSize));
    // Random content makes the chunks differ from each other, so that bytes written in the wrong
    // place would change the digest. A repeated byte would hide swapped chunks.
    randombytes_buf(content.data(), content.size());
    Sha256 h;
    h.Update(content);
    t.SHA256Hex = h.HexDigest();
    ASSERT_TRUE(files().insertTransfer(kCtx, t));
    dest = (dir.path() / "f.bin").string();
  }
  // Runs before the members are destroyed, so the service closes while the store it was started
  // with is still there.
  void TearDown() override { service->Close(); }

  // Builds a new service on each call over the one store, so progress recorded through one
  // instance is read back from the database by another. The function's name does not hide the
  // namespace in files::Service, because lookup before :: ignores functions.
  files::Service files() { return files::Service(*store, SecretBytes(32)); }

  // Seals size bytes of the content from alice to bob, with index and offset bound to what the
  // packet states. Both are parameters so that a test can make a properly sealed chunk at the
  // wrong position. offset + size must stay within content, as the view is made without a check.
  std::string chunkText(int64_t index, int64_t offset, int64_t size) {
    auto sealed = crypto::SealFileTransferChunk(
        t.SenderFingerprint, t.RecipientFingerprint, t.TransferID, index, offset, alice.local,
        bob.contact, ByteView(content.data() + offset, static_cast<size_t>(size)));
    EXPECT_TRUE(sealed);
    protocol::FileTransferPacket p;
    p.Version = 1;
    p.Kind = "file_chunk";
    p.Chunk = protocol::FileTransferChunk{.TransferID = t.TransferID,
                                          .Index = index,
                                          .Offset = offset,
                                          .PlaintextSize = static_cast<int>(size),
                                          .Nonce = sealed->Nonce,
                                          .Ciphertext = sealed->Ciphertext};
    return ToJSON(p).dump() + "\n";
  }
  std::string completeText(int64_t size, std::string digest, std::string err = "") {
    protocol::FileTransferPacket p;
    p.Version = 1;
    p.Kind = "file_complete";
    p.Complete = protocol::FileTransferComplete{.TransferID = t.TransferID,
                                                .FileSize = size,
                                                .SHA256Hex = std::move(digest),
                                                .Error = std::move(err)};
    return ToJSON(p).dump() + "\n";
  }
  // Consumes the packets into a fresh partial file, the chunks written on the consuming thread
  // or, threaded, by a writer task; the error text, empty on success.
  std::string consume(const std::string& packets, bool threaded = true) {
    // The partial file opened at 0, the resume offset of 0 and the empty hasher belong together:
    // the consumer expects its hasher to hold exactly the bytes before the resume offset.
    auto opened = files::OpenDownloadTempFile(dest, 0);
    EXPECT_TRUE(opened);
    files::Service svc = files();
    filesDownloadStore downloads(svc);
    // Declared after the store adapter it records through, so it is destroyed first. Its
    // destructor waits for the chunks already taken to be written and recorded, so the callers see
    // settled values in recorded() and partSize() even after a refusal.
    inboundFileTransferConsumer consumer({.connectivity = service.get(),
                                          .store = &downloads,
                                          .ctx = kCtx,
                                          .local = bob.local,
                                          .sender = alice.contact,
                                          .transfer = t,
                                          .destination = dest,
                                          .partPath = opened->second,
                                          .resumeOffset = 0,
                                          .writers = threaded ? &writers : nullptr},
                                         std::move(opened->first), Sha256());
    auto reader = connectivity::PacketReader::OverText(packets);
    auto r = consumeFileTransferStream(
        reader, streamPacketBound(65536),
        [&](const protocol::FileTransferChunk& c) { return consumer.consumeChunk(c); },
        [&](const protocol::FileTransferComplete& c) { return consumer.complete(c); });
    return r ? "" : r.error().Text();
  }
  int64_t recorded() {
    auto row = files().LookupByTransferID(kCtx, t.TransferID);
    // The first test is for a failed lookup, the second for a missing row; both give -1, which
    // cannot be confused with a row at 0 bytes.
    return row && *row ? (*row)->BytesTransferred : -1;
  }
  int64_t partSize() {
    std::error_code ec;
    auto n = fs::file_size(dest + ".part", ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }

  TempDir dir;
  crypto::testing::TestPeer alice = crypto::testing::RandomTestPeer("alice");
  crypto::testing::TestPeer bob = crypto::testing::RandomTestPeer("bob");
  std::unique_ptr<sqlite::Store> store;
  std::shared_ptr<connectivity::Service> service;
  files::Transfer t;
  Bytes content;
  std::string dest;
  // Declared last and so destroyed first: its tasks are joined while the store, the service and
  // the directory still exist.
  TaskGroup writers;
};

// A run of chunk records commits as one: the row holds the last end and the clock's time; a
// transfer the store does not have records nothing and says why.
TEST_F(HostileSender, ARunOfChunkRecordsEndsAtItsLastChunk) {
  files::Service svc = files();
  filesDownloadStore downloads(svc);
  ASSERT_TRUE(svc.MarkDownloadStarted(kCtx, t.TransferID, dest, 0, Time::Now()));
  ManualClock clock{Time::FromUnix(1'800'000'000)};
  const std::vector<int64_t> ends = {65536, 131072, 196608};
  // A start value that no run of three can give: the call has to set the count, not add to it. The
  // second run, for an unknown transfer, must likewise bring the 3 back to 0.
  size_t recorded = 99;
  auto last = downloads.AdvanceDownloadRun(kCtx, t.TransferID, dest, ends, clock, recorded);
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(recorded, 3u);
  EXPECT_EQ(last->BytesTransferred, 196608);
  EXPECT_EQ(last->Status, files::kStatusDownloading);
  EXPECT_EQ(this->recorded(), 196608);
  auto missing = downloads.AdvanceDownloadRun(kCtx, "00000000000000000000000000000000", dest, ends,
                                              clock, recorded);
  EXPECT_FALSE(missing);
  EXPECT_EQ(recorded, 0u);
  EXPECT_EQ(this->recorded(), 196608);
}

TEST_F(HostileSender, EveryRefusalKeepsTheAcceptedChunksAndTheirCount) {
  struct Case {
    std::string name;
    std::string packets;
    std::string want;
    int64_t kept;  // bytes in the partial file and in the row afterwards
  };
  const std::string c0 = chunkText(0, 0, 65536);
  const std::string c1 = chunkText(1, 65536, 65536);
  const std::string c2 = chunkText(2, 131072, 65536);
  const std::string last = chunkText(3, 196608, 10);
  const std::string whole = c0 + c1 + c2 + last;
  const std::string digest = t.SHA256Hex;
  protocol::FileTransferPacket longer;
  // A chunk that claims more bytes than the offer has left.
  Bytes big(65536);
  // Sealed by hand because chunkText takes its bytes from the content, which has only 10 left at
  // offset 196608. The seal matches the packet's fields, so the claimed end is what is wrong:
  // 196608 + 65536 = 262144, beyond 196618.
  auto sealedPast =
      crypto::SealFileTransferChunk(t.SenderFingerprint, t.RecipientFingerprint, t.TransferID, 3,
                                    196608, alice.local, bob.contact, big);
  ASSERT_TRUE(sealedPast);
  longer.Version = 1;
  longer.Kind = "file_chunk";
  longer.Chunk = protocol::FileTransferChunk{.TransferID = t.TransferID,
                                             .Index = 3,
                                             .Offset = 196608,
                                             .PlaintextSize = 65536,
                                             .Nonce = sealedPast->Nonce,
                                             .Ciphertext = sealedPast->Ciphertext};
  const std::string past = ToJSON(longer).dump() + "\n";
  // The read bound for 65536-byte chunks is two chunks and 64 KiB, 196608 bytes. The nonce alone
  // is that long, so the JSON around it takes the packet over the bound. The reader runs out
  // inside the packet, hence "unexpected EOF", where a stream ending between packets gives a plain
  // "EOF".
  const std::string huge = "{\"version\":1,\"kind\":\"file_chunk\",\"chunk\":{\"nonce\":\"" +
                           std::string(3 * 65536, 'A') + "\"}}\n";
  // kept is where the last accepted chunk ends. A refused completion comes after all four chunks
  // were written, so 196618 bytes remain in the partial file and nothing is moved into place. The
  // -1 marks the one success, where the partial file is gone.
  const std::vector<Case> cases = {
      {"a repeated index", c0 + c1 + c1, "file transfer chunk index mismatch", 131072},
      {"a wrong offset", c0 + chunkText(1, 0, 65536), "file transfer chunk offset mismatch", 65536},
      {"a chunk past the offered size", c0 + c1 + c2 + past,
       "file transfer chunk ends at 262144 beyond offered file size 196618", 196608},
      {"a packet over the read bound", c0 + huge, "decode file transfer packet: unexpected EOF",
       65536},
      {"an upper-case digest", whole + completeText(t.FileSize, ToUpper(digest)),
       "file transfer digest mismatch", 196618},
      {"a sender error", whole + completeText(t.FileSize, digest, "disk gone"),
       "file transfer sender error: disk gone", 196618},
      {"the stream ends before the completion", c0 + c1, "decode file transfer packet: EOF",
       131072},
      {"the whole file", whole + completeText(t.FileSize, digest), "", -1},
  };
  for (const auto& c : cases) {
    // Both ways of writing must give the same text and the same counts. With a writer task the
    // chunks may still wait in its queue when a later packet is refused, and they must be stored
    // all the same.
    for (const bool threaded : {false, true}) {
      SCOPED_TRACE(c.name + (threaded ? ", written by a writer task" : ", written in line"));
      // The rounds share one row and one destination. The row is marked as started again at 0
      // bytes, since the round before left its own count there, and a file finished earlier is
      // removed so that the check for its absence holds.
      ASSERT_TRUE(files().MarkDownloadStarted(kCtx, t.TransferID, dest, 0, Time::Now()));
      (void)files::Remove(dest);
      EXPECT_EQ(consume(c.packets, threaded), c.want);
      if (c.kept >= 0) {
        EXPECT_EQ(partSize(), c.kept);
        EXPECT_EQ(recorded(), c.kept);
        EXPECT_FALSE(fs::exists(dest));
      } else {
        EXPECT_EQ(partSize(), -1);
        EXPECT_EQ(fs::file_size(dest), static_cast<uintmax_t>(t.FileSize));
      }
    }
  }
}

}  // namespace
}  // namespace norvex::filestream

namespace norvex::filestream {
namespace {

// The receiving side's cost of one chunk with its checks, store write and notes, printed for
// the record; the sanitized build is far slower than a release build.
TEST_F(HostileSender, PerChunkCostOfTheReceivingSide) {
  // The packets are sealed once, before the clock starts, so the sender's work is not in the
  // figure.
  std::string packets;
  for (int64_t i = 0; i < 3; ++i) packets += chunkText(i, i * 65536, 65536);
  packets += chunkText(3, 196608, 10);
  packets += completeText(t.FileSize, t.SHA256Hex);
  constexpr int kRounds = 8;
  const auto start = std::chrono::steady_clock::now();
  // The measured time also takes in marking the row, opening the partial file and completing the
  // download, spread over the 8 * 4 = 32 chunks. Only the outcome of each round is asserted, never
  // the time, so a slow machine cannot fail the test.
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_TRUE(files().MarkDownloadStarted(kCtx, t.TransferID, dest, 0, Time::Now()));
    (void)files::Remove(dest);
    ASSERT_EQ(consume(packets), "");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "receiving side: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / (kRounds * 4)
            << " us per chunk (open, check, write, store, notes)\n";
}

}  // namespace
}  // namespace norvex::filestream
