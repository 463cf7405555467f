/*
 * Exercises the transfer of a file as sealed envelopes between two profiles, Ann who sends and Bob
 * who receives, with real files and stores. A typical test offers a file of random bytes, builds
 * its envelopes on Ann's side, applies them on Bob's and compares the stored transfer and the
 * files on disk. The order matters: the offer creates both transfers, chunks must arrive by
 * offset, and the completion comes last. Other tests disturb one step, with forged records, links,
 * a held writer lock, leftovers on disk or a killed process, and check what remains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/payload_message.h"
#include "norvex/files/payload_test_util.h"
#include "norvex/files/transfer_writer.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::files {
namespace {

using protocol::DirectMessageEnvelope;
using testing::exists;
using testing::PayloadPair;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Each test gets a new pair of profiles and a new source directory, so no transfer carries over
// from one test to another. Within one test the pair is shared, which is why tests that offer
// several files give each its own name.
class MailboxPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = PayloadPair::Open();
    ASSERT_TRUE(p) << p.error().Text();
    p_ = std::move(*p);
    // Bob's own stored contact for Ann is needed to open what she seals and to make an offer in
    // the other direction.
    auto ann = messages::GetConversationContact(kCtx, *p_->bob->Store, p_->bob->StorageKey,
                                                p_->ann->Identity.Fingerprint);
    ASSERT_TRUE(ann) << ann.error().Text();
    annForBob_ = *ann;
  }

  // A source file of size random bytes, offered to Bob; the two transfers.
  std::pair<Transfer, Transfer> offerRandom(int64_t size, const std::string& name = "data.bin") {
    // Random content makes a misplaced or repeated chunk show up when the files are compared. A
    // size of 0 writes an empty source, which can be offered as well.
    const std::string path = files_ / name;
    writeFile(path, AsText(RandomBytes(static_cast<size_t>(size))));
    auto offered = p_->Offer(path);
    EXPECT_TRUE(offered) << offered.error().Text();
    return *offered;
  }

  // Runs Ann's side to the end without applying anything for Bob. The completion is the last
  // element, after the chunks in offset order, and Ann's stored transfer has advanced to completed
  // by the time this returns.
  std::vector<DirectMessageEnvelope> buildAll(const Transfer& outbound) {
    auto envs = p_->BuildAll(outbound.TransferID);
    EXPECT_TRUE(envs) << envs.error().Text();
    return envs ? *envs : std::vector<DirectMessageEnvelope>{};
  }

  // Reads the record from Bob's store rather than trusting what an apply call returned, so tests
  // can see whether a refused envelope changed it.
  Transfer bobTransfer(const std::string& id) {
    auto t = p_->bobFiles().lookupRequiredTransfer(kCtx, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : Transfer{};
  }

  // Ann seals any plaintext to Bob under any type.
  DirectMessageEnvelope sealed(std::string_view type, std::string_view plaintext) {
    // Sealing here goes around the sender's file service, so a test can produce a correctly sealed
    // envelope with contents that service would refuse to build. What Bob then rejects is the
    // record inside, not the encryption.
    auto e = crypto::SealToContact(p_->ann->Identity, p_->bobForAnn, type, AsBytes(plaintext),
                                   p_->annClock);
    EXPECT_TRUE(e);
    return *e;
  }
  DirectMessageEnvelope chunkEnvelope(const FilePayloadChunkMessage& m) {
    return sealed("file_payload_chunk", *CanonicalJSON(ToJSON(m)));
  }
  DirectMessageEnvelope completeEnvelope(const FilePayloadCompleteMessage& m) {
    return sealed("file_payload_complete", *CanonicalJSON(ToJSON(m)));
  }

  // The plaintext record of an envelope Ann built.
  template <class M>
  M opened(const DirectMessageEnvelope& e) {
    // Opens as Bob, with his contact for Ann, so the fields are checked as the receiver would read
    // them.
    auto plain = crypto::OpenFromContact(p_->bob->Identity, annForBob_, e);
    EXPECT_TRUE(plain);
    M m;
    EXPECT_TRUE(DecodeJSON(AsText(*plain), m));
    return m;
  }

  TempDir files_;
  std::unique_ptr<PayloadPair> p_;
  contacts::Contact annForBob_;
};

TEST_F(MailboxPayload, FilesArriveEqualToSource) {
  // The sizes sit on the edges of the chunking: several chunks with a short last one, no bytes at
  // all, a single byte, exactly one full chunk, and one byte more than that.
  for (int64_t size : {int64_t{150000}, int64_t{0}, int64_t{1}, kChunkSize, kChunkSize + 1}) {
    SCOPED_TRACE(size);
    auto [outbound, inbound] = offerRandom(size, Sprintf("file-%d.bin", size));
    const auto envs = buildAll(outbound);
    // The number of chunks rounded up, plus the completion. For 150000 bytes, (150000 + 65535) /
    // 65536 is 3, so 4 envelopes; for 65537 bytes it is 2, so 3. An empty file has the completion
    // alone.
    ASSERT_EQ(static_cast<int64_t>(envs.size()),
              size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize + 1);
    MailboxPayloadApplied last;
    for (const auto& e : envs) {
      auto applied = p_->Apply(e);
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_FALSE(applied->Duplicate);
      EXPECT_EQ(applied->Sender.Fingerprint, p_->ann->Identity.Fingerprint);
      last = *applied;
    }
    EXPECT_EQ(last.Transfer.Status, "downloaded");
    EXPECT_EQ(last.Transfer.BytesTransferred, size);
    // The partial file is moved to its final name on completion, so the content must be there and
    // the ".part" name must be gone.
    EXPECT_EQ(readFile(last.Transfer.LocalPath), readFile(outbound.LocalPath));
    EXPECT_FALSE(exists(last.Transfer.LocalPath + ".part"));
    // Only the owner may read or write the received file; the mask drops the file type and
    // compares the permission bits alone.
    EXPECT_EQ(std::filesystem::status(last.Transfer.LocalPath).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Everything again: all duplicates, nothing written.
    for (const auto& e : envs) {
      auto again = p_->Apply(e);
      ASSERT_TRUE(again) << again.error().Text();
      EXPECT_TRUE(again->Duplicate);
      // An unchanged update time shows that a duplicate did not touch the record. This covers the
      // completion as well, which can be repeated after the download has ended.
      EXPECT_EQ(again->Transfer.UpdatedAt, last.Transfer.UpdatedAt);
    }
    auto sent = p_->annFiles().lookupRequiredTransfer(kCtx, outbound.TransferID);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->PayloadMailboxState, "completed");
    EXPECT_EQ(sent->PayloadMailboxNextOffset, size);
  }
}

TEST_F(MailboxPayload, ChunksAsBuilt) {
  auto [outbound, inbound] = offerRandom(150000);
  const std::string source = readFile(outbound.LocalPath);
  const auto envs = buildAll(outbound);
  ASSERT_EQ(envs.size(), 4u);
  // Index, offset and length of each chunk. Each offset is the sum of the lengths before it, and
  // the last chunk carries the rest: 150000 - 131072 = 18928.
  const int64_t want[][3] = {{0, 0, 65536}, {1, 65536, 65536}, {2, 131072, 18928}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(envs[i].Type, "file_payload_chunk");
    // The sender's key does not travel in the envelope, so opening it depends on the contact the
    // receiver already holds.
    EXPECT_TRUE(envs[i].SenderIdentityKey.empty());
    auto m = opened<FilePayloadChunkMessage>(envs[i]);
    EXPECT_EQ(m.Kind, "file_payload_chunk");
    EXPECT_EQ(m.TransferID, outbound.TransferID);
    EXPECT_EQ(m.OfferMessageID, outbound.OfferMessageID);
    EXPECT_EQ(m.Index, want[i][0]);
    EXPECT_EQ(m.Offset, want[i][1]);
    ASSERT_EQ(static_cast<int64_t>(m.Data.size()), want[i][2]);
    EXPECT_EQ(AsText(m.Data), std::string_view(source).substr(want[i][1], want[i][2]));
  }
  // Standard base64 with padding: 18928 bytes leave one byte over, so two "=".
  auto plain = crypto::OpenFromContact(p_->bob->Identity, annForBob_, envs[2]);
  ASSERT_TRUE(plain);
  const std::string data = (*ParseJSON(AsText(*plain)))["data"].get<std::string>();
  EXPECT_TRUE(data.ends_with("==")) << data.substr(data.size() - 4);
  EXPECT_EQ(data, Base64StdEncode(AsBytes(std::string_view(source).substr(131072))));
  auto done = opened<FilePayloadCompleteMessage>(envs[3]);
  EXPECT_EQ(envs[3].Type, "file_payload_complete");
  EXPECT_EQ(done.FileSize, 150000);
  EXPECT_EQ(done.SHA256Hex, outbound.SHA256Hex);

  // The completion comes back with the progress unchanged, done.
  auto sent = p_->annFiles().lookupRequiredTransfer(kCtx, outbound.TransferID);
  ASSERT_TRUE(sent);
  // Asking again after everything was sent yields the completion once more. The index stays 3, one
  // past the last chunk, and the offset stays at the file size.
  auto last =
      p_->annFiles().BuildNextMailboxPayloadEnvelope(kCtx, p_->ann->Identity, p_->bobForAnn, *sent);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Done);
  EXPECT_EQ(last->NextIndex, 3);
  EXPECT_EQ(last->NextOffset, 150000);

  // A stored chunk size of 0 sends chunks of 65536 bytes.
  Transfer zero = *sent;
  zero.ChunkSize = 0;
  zero.PayloadMailboxNextIndex = 0;
  zero.PayloadMailboxNextOffset = 0;
  auto first =
      p_->annFiles().BuildNextMailboxPayloadEnvelope(kCtx, p_->ann->Identity, p_->bobForAnn, zero);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NextOffset, 65536);
}

// Bob accepts a chunk only where his local bytes end. A later one is refused, an earlier one
// counts as a duplicate, and neither moves the byte count.
TEST_F(MailboxPayload, OutOfOrderAndDuplicateChunks) {
  auto [outbound, inbound] = offerRandom(3 * kChunkSize + 100);
  const auto envs = buildAll(outbound);
  ASSERT_EQ(envs.size(), 5u);
  struct Step {
    int envelope;
    std::string want;  // "" applied, "dup" a duplicate, else the error
    int64_t bytesAfter;
  };
  // Envelopes 0 to 3 are the chunks and 4 is the completion. Chunk 2 starts at 131072, so it fails
  // at 0 and at 65536 local bytes and applies once chunk 1 has brought them to 131072. The early
  // completion names 196708 bytes, 3 * 65536 + 100, and is refused at 65536. The final row repeats
  // a chunk after the download has ended, which is still a duplicate and not an error.
  const Step steps[] = {
      {2, "file payload chunk offset 131072 is ahead of current local offset 0", 0},
      {0, "", 65536},
      {0, "dup", 65536},
      {2, "file payload chunk offset 131072 is ahead of current local offset 65536", 65536},
      {4, "file payload completion size 196708 does not match local bytes 65536", 65536},
      {1, "", 131072},
      {2, "", 196608},
      {1, "dup", 196608},
      {3, "", 196708},
      {4, "", 196708},
      {3, "dup", 196708},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "envelope " << s.envelope << " want " << s.want);
    auto applied = p_->Apply(envs[s.envelope]);
    if (s.want.empty() || s.want == "dup") {
      ASSERT_TRUE(applied) << applied.error().Text();
      EXPECT_EQ(applied->Duplicate, s.want == "dup");
    } else {
      EXPECT_EQ(errorText(applied), s.want);
    }
    // Checked after refusals as well as successes, so an error that had still advanced the record
    // would be noticed.
    EXPECT_EQ(bobTransfer(inbound.TransferID).BytesTransferred, s.bytesAfter);
  }
  const Transfer done = bobTransfer(inbound.TransferID);
  EXPECT_EQ(done.Status, "downloaded");
  EXPECT_EQ(readFile(done.LocalPath), readFile(outbound.LocalPath));
}

TEST_F(MailboxPayload, VanishedPartialStartsAgain) {
  auto [outbound, inbound] = offerRandom(3 * kChunkSize);
  const auto envs = buildAll(outbound);
  ASSERT_TRUE(p_->Apply(envs[0]));
  ASSERT_TRUE(p_->Apply(envs[1]));
  const std::string dest = bobTransfer(inbound.TransferID).LocalPath;
  // The record still says 131072 bytes, but the file behind that number is gone. The next chunk
  // must not be written at its offset into a new file, so the local offset falls back to 0.
  ASSERT_TRUE(std::filesystem::remove(dest + ".part"));
  EXPECT_EQ(errorText(p_->Apply(envs[2])),
            "file payload chunk offset 131072 is ahead of current local offset 0");
  // The envelopes Bob had already applied are accepted again from the first one, because their
  // bytes no longer exist on his side.
  for (const auto& e : envs) ASSERT_TRUE(p_->Apply(e)) << "again";
  EXPECT_EQ(readFile(dest), readFile(outbound.LocalPath));
}

// Every refusal leaves the partial file and the transfer as they were.
TEST_F(MailboxPayload, RefusalsChangeNothing) {
  // The file has 131082 bytes. With chunk 0 applied, 65536 of them are stored, so the forged
  // chunks below start at 65536 unless the offset is what the case is about.
  auto [outbound, inbound] = offerRandom(2 * kChunkSize + 10);
  const auto envs = buildAll(outbound);
  ASSERT_TRUE(p_->Apply(envs[0]));
  const Transfer before = bobTransfer(inbound.TransferID);
  const std::string part = before.LocalPath + ".part";
  const std::string partBytes = readFile(part);

  // A third profile Bob knows, and a transfer Bob offers Ann.
  auto cat = messages::testing::OpenProfile("cat", 3);
  ASSERT_TRUE(cat);
  // Bob must know Cat, so that her envelope can be opened and is refused for naming a transfer
  // that is not hers rather than for an unknown sender.
  ASSERT_TRUE(messages::testing::Introduce(**cat, *p_->bob));
  auto bobForCat = messages::GetConversationContact(kCtx, *(*cat)->Store, (*cat)->StorageKey,
                                                    p_->bob->Identity.Fingerprint);
  ASSERT_TRUE(bobForCat);
  writeFile(files_ / "bobs.txt", "bob's own");
  // This transfer is outbound in Bob's store. Ann naming it in a chunk must not let her write to a
  // file Bob is sending.
  auto bobsOffer =
      p_->bobFiles().OfferFile(kCtx, p_->bob->Identity, annForBob_, files_ / "bobs.txt");
  ASSERT_TRUE(bobsOffer);

  // The defaults describe a chunk that fits the offer, so each case spoils just the part it is
  // named after.
  auto chunk = [&](std::string id, int64_t offset, Bytes data) {
    return FilePayloadChunkMessage{.Version = 1,
                                   .Kind = "file_payload_chunk",
                                   .TransferID = std::move(id),
                                   .OfferMessageID = outbound.OfferMessageID,
                                   .Index = 1,
                                   .Offset = offset,
                                   .Data = std::move(data),
                                   .CreatedAtUnix = 1};
  };
  auto complete = [&](int64_t size, std::string sha) {
    return FilePayloadCompleteMessage{.Version = 1,
                                      .Kind = "file_payload_complete",
                                      .TransferID = inbound.TransferID,
                                      .OfferMessageID = outbound.OfferMessageID,
                                      .FileSize = size,
                                      .SHA256Hex = std::move(sha),
                                      .CreatedAtUnix = 1};
  };
  const Bytes some(100, 'x');
  struct Case {
    std::string name;
    std::function<DirectMessageEnvelope()> envelope;
    std::string want;
    // Empty stands for Bob's real data directory. The case that needs an unconfigured one passes a
    // single blank, which counts as not configured.
    std::string dataDir = "";
  };
  const std::string id = inbound.TransferID;
  // Each expected text also fixes which check answers first. The blank digest is reported although
  // the size would not match the local bytes either, and the unknown transfer is reported before
  // any offset is looked at. In "past the offered size" the chunk starts at the right place, but
  // 65536 + 65547 = 131083 is one byte more than was offered.
  const Case cases[] = {
      {"offer type",
       [&] { return sealed("file_offer", *CanonicalJSON(ToJSON(chunk(id, 65536, some)))); },
       "unsupported file payload envelope type \"file_offer\""},
      {"empty data", [&] { return chunkEnvelope(chunk(id, 65536, {})); },
       "file payload chunk data is required"},
      {"negative offset", [&] { return chunkEnvelope(chunk(id, -1, some)); },
       "file payload chunk offset must be non-negative"},
      {"bad base64",
       [&] {
         return sealed("file_payload_chunk",
                       R"({"version":1,"kind":"file_payload_chunk","transfer_id":"x","index":0,)"
                       R"("offset":0,"data":"@@@","created_at_unix":1})");
       },
       "decode file payload chunk: "},
      {"unknown transfer", [&] { return chunkEnvelope(chunk("nope", 65536, some)); },
       "file transfer not found"},
      {"another sender",
       [&] {
         // Cat seals a chunk that would otherwise fit, with the right transfer and offer ids.
         // Knowing the ids is not enough: the sender must be the contact who made the offer.
         return *crypto::SealToContact((*cat)->Identity, *bobForCat, "file_payload_chunk",
                                       AsBytes(*CanonicalJSON(ToJSON(chunk(id, 65536, some)))),
                                       p_->annClock);
       },
       "file payload sender fingerprint mismatch"},
      {"outbound transfer",
       [&] { return chunkEnvelope(chunk(bobsOffer->first.TransferID, 0, some)); },
       "transfer " + bobsOffer->first.TransferID + " is not inbound"},
      {"offer id mismatch",
       [&] {
         auto m = chunk(id, 65536, some);
         m.OfferMessageID = "other";
         return chunkEnvelope(m);
       },
       "file payload offer message id mismatch"},
      {"past the offered size", [&] { return chunkEnvelope(chunk(id, 65536, Bytes(65547))); },
       "file payload chunk ends at 131083 beyond offered file size 131082"},
      {"ahead", [&] { return chunkEnvelope(chunk(id, 70000, some)); },
       "file payload chunk offset 70000 is ahead of current local offset 65536"},
      {"completion size", [&] { return completeEnvelope(complete(131082, outbound.SHA256Hex)); },
       "file payload completion size 131082 does not match local bytes 65536"},
      {"completion without digest", [&] { return completeEnvelope(complete(131082, " ")); },
       "file payload completion sha256 is required"},
      {"recipient in other case",
       [&] {
         // The recipient is compared exactly, letter case included, and is checked in the
         // envelope's outer fields.
         auto e = envs[1];
         e.RecipientFingerprint = ToUpper(e.RecipientFingerprint);
         return e;
       },
       "file payload recipient " + ToUpper(p_->bob->Identity.Fingerprint) +
           " does not match local identity"},
      {"version",
       [&] {
         auto e = envs[1];
         e.Version = 2;
         return e;
       },
       "unsupported file payload envelope version 2"},
      {"no data directory", [&] { return envs[1]; },
       "file payload data directory is not configured", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.dataDir.empty() ? p_->bobDataDir() : c.dataDir;
    auto r = p_->bobFiles().ApplyMailboxPayloadEnvelope(kCtx, dir, p_->bob->Identity, c.envelope());
    // Only the beginning is compared, because the decoding error continues with the decoder's own
    // words.
    EXPECT_TRUE(errorText(r).starts_with(c.want)) << errorText(r);
    const Transfer after = bobTransfer(id);
    EXPECT_EQ(after.BytesTransferred, before.BytesTransferred);
    EXPECT_EQ(after.Status, before.Status);
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(readFile(part), partBytes);
  }

  // The file on disk disagrees with the record.
  ASSERT_EQ(::truncate(part.c_str(), 1000), 0);
  EXPECT_EQ(errorText(p_->Apply(envs[1])),
            "mailbox payload temp file size 1000 does not match persisted bytes 65536");
  EXPECT_EQ(std::filesystem::file_size(part), 1000u);
  writeFile(part, partBytes);

  // Changed bytes fail the digest and keep the full partial file and the transfer.
  ASSERT_TRUE(p_->Apply(envs[1]));
  ASSERT_TRUE(p_->Apply(envs[2]));
  std::string full = readFile(part);
  // One flipped bit leaves the size at 131082, so the size check passes and only the digest can
  // notice the change.
  full[7] ^= 1;
  writeFile(part, full);
  EXPECT_EQ(errorText(p_->Apply(envs[3])), "mailbox payload digest mismatch");
  EXPECT_EQ(readFile(part), full);
  EXPECT_EQ(bobTransfer(id).Status, "downloading");
  // Flipping the same bit again restores the content. The completion then succeeds without any
  // chunk being sent again, which is why a failed digest must keep the partial file.
  full[7] ^= 1;
  writeFile(part, full);
  // A completion whose digest is in upper case is accepted.
  auto upper = p_->Apply(completeEnvelope(complete(131082, ToUpper(outbound.SHA256Hex))));
  ASSERT_TRUE(upper) << upper.error().Text();
  EXPECT_EQ(upper->Transfer.Status, "downloaded");
}

// While the file stream writes the partial file, a chunk or the completion a delegate brought
// fails for now and changes nothing; once the stream lets go, the same envelopes apply.
TEST_F(MailboxPayload, ChunksWaitWhileTheFileStreamWrites) {
  auto [outbound, inbound] = offerRandom(2 * kChunkSize + 10);
  const auto envs = buildAll(outbound);
  ASSERT_EQ(envs.size(), 4u);
  ASSERT_TRUE(p_->Apply(envs[0]));
  const Transfer before = bobTransfer(inbound.TransferID);
  const std::string partBytes = readFile(before.LocalPath + ".part");

  // The first promise tells the test that the lock is held, the second tells the thread to let go.
  // Without the first, an envelope could be applied before the lock was taken.
  std::promise<void> held, release;
  std::thread stream([&, done = release.get_future()] {
    // The lock lasts as long as this object, which is until the lambda returns.
    const TransferWriter writer = TransferWriter::Lock(inbound.TransferID);
    held.set_value();
    done.wait();
  });
  held.get_future().wait();
  // Envelope 1 is a chunk that would fit and 3 is the completion. The checks in this loop do not
  // end the test on failure: returning early would destroy a thread that has not been joined,
  // which terminates the program.
  for (size_t i : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errorText(p_->Apply(envs[i])),
              "file transfer " + inbound.TransferID + " is being downloaded");
    const Transfer after = bobTransfer(inbound.TransferID);
    EXPECT_EQ(after.BytesTransferred, before.BytesTransferred);
    EXPECT_EQ(after.Status, before.Status);
    EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
    EXPECT_EQ(readFile(before.LocalPath + ".part"), partBytes);
  }
  release.set_value();
  // Joining makes sure the writer is gone before the same envelopes are tried again.
  stream.join();

  MailboxPayloadApplied last;
  for (size_t i = 1; i < envs.size(); ++i) {
    auto applied = p_->Apply(envs[i]);
    ASSERT_TRUE(applied) << i << ": " << applied.error().Text();
    EXPECT_FALSE(applied->Duplicate);
    last = *applied;
  }
  EXPECT_EQ(last.Transfer.Status, "downloaded");
  EXPECT_EQ(readFile(last.Transfer.LocalPath), readFile(outbound.LocalPath));
}

TEST_F(MailboxPayload, BuildRefusals) {
  auto [outbound, inbound] = offerRandom(1000);
  auto build = [&](const Transfer& t) {
    return p_->annFiles().BuildNextMailboxPayloadEnvelope(kCtx, p_->ann->Identity, p_->bobForAnn,
                                                          t);
  };
  const std::string id = outbound.TransferID;
  // Each copy breaks one field of a valid record, and the builder sees the copy instead of the
  // stored transfer. The offset 1001 is one past the 1000 bytes offered; an offset equal to the
  // size would be the turn of the completion.
  Transfer beyond = outbound, negative = outbound, noPath = outbound;
  beyond.PayloadMailboxNextOffset = 1001;
  negative.PayloadMailboxNextIndex = -1;
  noPath.LocalPath = "  ";
  // Both sides use the same transfer id, so Bob's record differs by its direction, and that is
  // what refuses it.
  EXPECT_EQ(errorText(build(inbound)), "transfer " + id + " is not outbound");
  EXPECT_EQ(errorText(build(beyond)),
            "transfer " + id + " mailbox payload offset exceeds file size");
  EXPECT_EQ(errorText(build(negative)), "transfer " + id + " has invalid mailbox payload progress");
  EXPECT_EQ(errorText(build(noPath)), "transfer " + id + " has no local source path");
  // A source that shrank below the offset sends nothing.
  ASSERT_EQ(::truncate(outbound.LocalPath.c_str(), 0), 0);
  EXPECT_EQ(errorText(build(outbound)), "transfer " + id + " mailbox payload chunk is empty");
  auto cancelled = WithCancel(kCtx);
  cancelled.second();
  // The source is still empty here, yet the cancellation is what gets reported, so it is noticed
  // before the chunk is read.
  EXPECT_EQ(errorText(p_->annFiles().BuildNextMailboxPayloadEnvelope(
                cancelled.first, p_->ann->Identity, p_->bobForAnn, outbound)),
            "context canceled");
}

// Neither side writes or reads through a link.
TEST_F(MailboxPayload, LinksAreRefused) {
  auto [outbound, inbound] = offerRandom(2 * kChunkSize);
  const auto envs = buildAll(outbound);
  ASSERT_TRUE(p_->Apply(envs[0]));
  const std::string part = bobTransfer(inbound.TransferID).LocalPath + ".part";
  const std::string victim = files_ / "victim";
  // The victim has exactly the 65536 bytes Bob's record expects of the partial file. A check of
  // the size alone would pass, and the chunk would be appended to the victim through the link.
  writeFile(victim, std::string(kChunkSize, 'v'));
  ASSERT_TRUE(std::filesystem::remove(part));
  std::filesystem::create_symlink(victim, part);
  EXPECT_EQ(errorText(p_->Apply(envs[1])),
            "mailbox payload temp path " + part + " is not a regular file");
  EXPECT_EQ(readFile(victim), std::string(kChunkSize, 'v'));
  // The link itself stays in place: the refusal neither follows it nor replaces it.
  EXPECT_TRUE(std::filesystem::is_symlink(part));

  // A shared source swapped for a link after the offer is not served.
  auto [second, _] = offerRandom(100, "second.bin");
  ASSERT_TRUE(std::filesystem::remove(second.LocalPath));
  // The path in Ann's record is unchanged and only what lies there differs, so the source has to
  // be examined when a chunk is built, not only when the file is offered.
  std::filesystem::create_symlink(victim, second.LocalPath);
  EXPECT_EQ(errorText(p_->annFiles().BuildNextMailboxPayloadEnvelope(kCtx, p_->ann->Identity,
                                                                     p_->bobForAnn, second)),
            "transfer source " + second.LocalPath + " must not be a symlink");
}

// What a crash leaves between a write and its record is taken up again.
TEST_F(MailboxPayload, CrashLeftovers) {
  struct Case {
    std::string name;
    int64_t extra;  // bytes of chunk 1 on disk beyond the record
    bool corrupt;
    std::string want;
  };
  // In each case the record stands at 65536 bytes while the file is longer. Extra bytes that match
  // the start of the arriving chunk are taken as its unfinished write, be it 65536 or 32768 of
  // them. If they differ, as the last of the 10 does, the file is refused at 65536 + 10 = 65546
  // bytes.
  const Case cases[] = {
      {"whole chunk written", kChunkSize, false, ""},
      {"half chunk written", kChunkSize / 2, false, ""},
      {"other bytes", 10, true,
       "mailbox payload temp file size 65546 does not match persisted bytes 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [outbound, inbound] = offerRandom(2 * kChunkSize + 5, c.name + ".bin");
    const auto envs = buildAll(outbound);
    ASSERT_TRUE(p_->Apply(envs[0]));
    const std::string dest = bobTransfer(inbound.TransferID).LocalPath;
    // The leftover is cut from the source at the start of chunk 1, so it is exactly what an
    // interrupted write of that chunk would have left.
    std::string onDisk =
        readFile(dest + ".part") + readFile(outbound.LocalPath).substr(kChunkSize, c.extra);
    if (c.corrupt) onDisk.back() ^= 1;
    writeFile(dest + ".part", onDisk);
    auto applied = p_->Apply(envs[1]);
    if (!c.want.empty()) {
      EXPECT_EQ(errorText(applied), c.want);
      continue;
    }
    ASSERT_TRUE(applied) << applied.error().Text();
    // The bytes may be on disk already, but the record did not count them, so this is a first
    // application and not a duplicate.
    EXPECT_FALSE(applied->Duplicate);
    EXPECT_EQ(applied->Transfer.BytesTransferred, 2 * kChunkSize);
    ASSERT_TRUE(p_->Apply(envs[2]));
    // The move into place done, its record lost: the completion finds the file in place.
    ASSERT_TRUE(std::filesystem::exists(dest + ".part"));
    // With the partial file gone, the completion has to recognize the finished file under its
    // final name instead of starting over at offset 0.
    std::filesystem::rename(dest + ".part", dest);
    auto done = p_->Apply(envs[3]);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(done->Transfer.Status, "downloaded");
    EXPECT_EQ(readFile(dest), readFile(outbound.LocalPath));
  }
}

// Inspection opens an envelope and names its transfer and sender without applying it. It does
// check the record inside, so a malformed one is refused here already.
TEST_F(MailboxPayload, Inspect) {
  auto [outbound, inbound] = offerRandom(10);
  const auto envs = buildAll(outbound);
  for (const auto& e : envs) {
    auto ref = p_->bobFiles().InspectMailboxPayloadEnvelope(kCtx, p_->bob->Identity, e);
    ASSERT_TRUE(ref) << ref.error().Text();
    EXPECT_EQ(ref->TransferID, outbound.TransferID);
    EXPECT_EQ(ref->OfferMessageID, outbound.OfferMessageID);
    EXPECT_EQ(ref->Contact.Fingerprint, p_->ann->Identity.Fingerprint);
  }
  FilePayloadChunkMessage empty;
  empty.Version = 1;
  empty.Kind = "file_payload_chunk";
  // No transfer has this id; the missing data is reported all the same.
  empty.TransferID = "t";
  EXPECT_EQ(errorText(p_->bobFiles().InspectMailboxPayloadEnvelope(kCtx, p_->bob->Identity,
                                                                   chunkEnvelope(empty))),
            "file payload chunk data is required");
  EXPECT_EQ(errorText(p_->bobFiles().InspectMailboxPayloadEnvelope(kCtx, p_->bob->Identity,
                                                                   sealed("file_offer", "{}"))),
            "unsupported file payload envelope type \"file_offer\"");
  // Inspection wrote nothing.
  EXPECT_EQ(bobTransfer(inbound.TransferID).Status, "received_offer");
}

// A file of no bytes has only its completion, which makes the empty partial file itself; one
// whose digest is wrong changes nothing.
TEST_F(MailboxPayload, EmptyFileCompletion) {
  auto [outbound, inbound] = offerRandom(0, "empty.bin");
  // The size is right and the digest has the proper length, so only the comparison with the digest
  // of no bytes can refuse it.
  FilePayloadCompleteMessage wrong{.Version = 1,
                                   .Kind = "file_payload_complete",
                                   .TransferID = inbound.TransferID,
                                   .OfferMessageID = outbound.OfferMessageID,
                                   .FileSize = 0,
                                   .SHA256Hex = std::string(64, 'a'),
                                   .CreatedAtUnix = 1};
  EXPECT_EQ(errorText(p_->Apply(completeEnvelope(wrong))), "mailbox payload digest mismatch");
  const Transfer before = bobTransfer(inbound.TransferID);
  EXPECT_EQ(before.Status, "received_offer");
  // No destination has been recorded either, so the valid completion that follows starts from an
  // untouched offer.
  EXPECT_EQ(before.LocalPath, "");
  const auto envs = buildAll(outbound);
  ASSERT_EQ(envs.size(), 1u);
  auto done = p_->Apply(envs[0]);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Transfer.Status, "downloaded");
  EXPECT_EQ(std::filesystem::file_size(done->Transfer.LocalPath), 0u);
}

// A child process applies the stream and is killed after each number of envelopes in turn, a
// random moment into the next one; the parent applies the same envelopes again and the download
// always ends complete and equal to the source.
TEST_F(MailboxPayload, KillMidApply) {
  // The seed differs from run to run, so repeated runs stop the child at different points within
  // an envelope.
  std::mt19937 rng(std::random_device{}());
  // Five chunks and the completion.
  constexpr int kEnvelopes = 6;
  // At 0 the child may be stopped before it has opened its store; at 6 it has been through every
  // envelope and may already have ended.
  for (int after = 0; after <= kEnvelopes; ++after) {
    SCOPED_TRACE(after);
    auto [outbound, inbound] = offerRandom(4 * kChunkSize + 77, Sprintf("kill-%d.bin", after));
    const auto envs = buildAll(outbound);
    ASSERT_EQ(static_cast<int>(envs.size()), kEnvelopes);
    // The child writes one byte per envelope it has finished with, so the parent knows how far it
    // is without reading the store the child is writing to.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // A connection of its own: the parent's is never used across the fork.
      auto store = sqlite::Store::Open(kCtx, (p_->bob->Dir / "norvex.sqlite").string());
      // The child leaves through _exit so that the test framework's and the parent's cleanup does
      // not run a second time in the copied process.
      if (!store) ::_exit(2);
      Service s(**store, p_->bob->StorageKey);
      for (const auto& e : envs) {
        (void)s.ApplyMailboxPayloadEnvelope(kCtx, p_->bobDataDir(), p_->bob->Identity, e);
        if (::write(ready[1], "x", 1) != 1) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    // Waits for the given number of bytes. The parent has closed its own writing end, so if the
    // child ends early the read returns 0 and the loop stops instead of waiting forever.
    for (int i = 0; i < after && ::read(ready[0], &c, 1) == 1; ++i) {
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ::kill(child, SIGKILL);
    int status = 0;
    // The signal does not take effect at once. Waiting for the child makes sure that it has
    // stopped writing before the parent applies anything. Its exit status is not judged, since it
    // may have been killed or have finished by itself.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    // As the mailbox service does, an envelope whose application failed is tried again on the
    // next pass: a chunk before the one the crash left half-recorded fails until that one is
    // applied.
    for (int pass = 0; pass < 2 && bobTransfer(inbound.TransferID).Status != "downloaded"; ++pass) {
      // Single results are ignored, because duplicates and refusals are both expected here; what
      // counts is the state after the passes.
      for (const auto& e : envs) (void)p_->Apply(e);
    }
    const Transfer done = bobTransfer(inbound.TransferID);
    EXPECT_EQ(done.Status, "downloaded");
    EXPECT_EQ(done.SHA256Hex, outbound.SHA256Hex);
    EXPECT_EQ(readFile(done.LocalPath), readFile(outbound.LocalPath));
  }
}

}  // namespace
}  // namespace norvex::files
