/*
 * Tests the offer service from both ends, with two profiles that each have their own store and
 * manual clock. Ann's service makes envelopes, which are handed straight to Bob's service, so no
 * network takes part. The tests follow one transfer to its receipt, then check destination
 * changes, refused envelopes, creation times, refused files and two threads receiving at once.
 * Many checks count table rows, because a refused or repeated call must leave both the transfers
 * and the events unchanged.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/text.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/local_files.h"
#include "norvex/files/offer_message.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::files {
namespace {

using messages::testing::CountRows;
using messages::testing::Profile;
using protocol::DirectMessageEnvelope;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr int64_t kSecond = 1'000'000'000;

// Reduces a list of events to their kinds for comparison with an expected sequence. A failed
// listing is reported without ending the test, and the empty result then fails the comparison too.
std::vector<std::string> kindsOf(const Result<std::vector<TransferEvent>>& events) {
  std::vector<std::string> out;
  if (!events) {
    ADD_FAILURE() << events.error().Text();
    return out;
  }
  for (const auto& e : *events) out.push_back(e.EventKind);
  return out;
}

// Ann offers files to Bob; each has a store of its own and a clock of its own, Bob's five
// seconds ahead.
class Offers : public ::testing::Test {
 protected:
  // The profiles must be introduced before the contact is read, since it is looked up in Ann's own
  // store. A fatal failure here keeps the test body from running, so tests may use the pointers
  // without checking them.
  void SetUp() override {
    auto a = messages::testing::OpenProfile("ann", 1);
    auto b = messages::testing::OpenProfile("bob", 2);
    ASSERT_TRUE(a && b);
    ann_ = std::move(*a);
    bob_ = std::move(*b);
    ASSERT_TRUE(messages::testing::Introduce(*ann_, *bob_));
    auto contact = messages::GetConversationContact(kCtx, *ann_->Store, ann_->StorageKey,
                                                    bob_->Identity.Fingerprint);
    ASSERT_TRUE(contact) << contact.error().Text();
    bobForAnn_ = *contact;
  }

  // A new service is built for each call. What has to last between calls lives in the profile's
  // store and in the fixture's clock, so a clock moved by a test counts for the next call.
  Service annFiles() { return Service(*ann_->Store, ann_->StorageKey, annClock_); }
  Service bobFiles() { return Service(*bob_->Store, bob_->StorageKey, bobClock_); }

  // Also stores an outbound row and its event in Ann's database, which tests that count her rows
  // must allow for.
  std::pair<Transfer, DirectMessageEnvelope> offer(const std::string& path) {
    auto offered = annFiles().OfferFile(kCtx, ann_->Identity, bobForAnn_, path);
    EXPECT_TRUE(offered) << offered.error().Text();
    return *offered;
  }

  // An envelope Ann seals to Bob around any payload.
  DirectMessageEnvelope sealed(std::string_view payload) {
    // Seals without going through OfferFile, so Ann's store gets no row and the payload can be one
    // that OfferFile would not produce.
    auto e = crypto::SealToContact(ann_->Identity, bobForAnn_, "file_offer", AsBytes(payload),
                                   annClock_);
    EXPECT_TRUE(e);
    return *e;
  }

  // The default argument is evaluated at each call, so payloads get different transfer IDs unless
  // a test passes one on purpose. The file name is padded with spaces to show that the receiver
  // trims it.
  std::string offerPayload(int64_t createdAtUnix, std::string transferID = NewTransferID()) {
    FileOfferMessage m{.Version = 1,
                       .Kind = "file_manifest",
                       .TransferID = std::move(transferID),
                       .FileName = "  spaced.txt ",
                       .FileSize = 3,
                       .ContentType = "text/plain",
                       .SHA256Hex = "ab",
                       .ChunkSize = kChunkSize,
                       .ChunkCount = 1,
                       .CreatedAtUnix = createdAtUnix};
    return *CanonicalJSON(ToJSON(m));
  }

  int64_t rows(Profile& p, std::string_view table) { return *CountRows(*p.Store, table); }

  TempDir files_;
  // Both clocks have a fraction of a second, because the offer carries whole seconds only: a time
  // taken from the payload can then be told from one read off a clock.
  ManualClock annClock_{Time::FromUnix(1'760'000'000, 123'000'000)};
  ManualClock bobClock_{Time::FromUnix(1'760'000'005, 456'000'000)};
  std::unique_ptr<Profile> ann_;
  std::unique_ptr<Profile> bob_;
  contacts::Contact bobForAnn_;
};

// Follows one transfer from the offer through delivery, receipt, download and confirmation, then
// checks the events on both sides and sends the envelope a second time.
TEST_F(Offers, OfferReceiveDownloadAndConfirm) {
  // A file of three chunks and a bit, its bytes random.
  const Bytes content = RandomBytes(3 * kChunkSize + 1234);
  const std::string source = files_ / "holiday.jpg";
  writeFile(source, AsText(content));

  auto [outbound, envelope] = offer(source);
  EXPECT_EQ(envelope.Type, "file_offer");
  EXPECT_TRUE(envelope.SenderIdentityKey.empty());
  EXPECT_EQ(outbound.OfferMessageID, *messages::MessageID(envelope));
  EXPECT_EQ(outbound.Direction, "outbound");
  EXPECT_EQ(outbound.Status, "offered");
  EXPECT_EQ(outbound.LocalPath, source);
  EXPECT_EQ(outbound.ConversationID, bob_->Identity.Fingerprint);
  EXPECT_EQ(outbound.SenderFingerprint, ann_->Identity.Fingerprint);
  EXPECT_EQ(outbound.ContentType, "image/jpeg");
  // Three full chunks and the remaining 1234 bytes make four.
  EXPECT_EQ(outbound.ChunkCount, 4);
  EXPECT_EQ(outbound.CreatedAt, annClock_.Now());
  EXPECT_EQ(outbound.Envelope.Signature, envelope.Signature);
  ASSERT_TRUE(annFiles().MarkTransportDelivered(kCtx, outbound.OfferMessageID, Time()));

  auto received = bobFiles().ReceiveOffer(kCtx, bob_->Identity, envelope);
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_FALSE(received->Duplicate);
  EXPECT_EQ(received->Peer.Fingerprint, ann_->Identity.Fingerprint);
  // A copy of the row as first received. The event checks near the end compare with it after the
  // stored row has moved on.
  Transfer inbound = received->Offer;
  EXPECT_EQ(inbound.TransferID, outbound.TransferID);
  EXPECT_EQ(inbound.OfferMessageID, outbound.OfferMessageID);
  EXPECT_EQ(inbound.Direction, "inbound");
  EXPECT_EQ(inbound.Status, "received_offer");
  EXPECT_EQ(inbound.ConversationID, ann_->Identity.Fingerprint);
  EXPECT_EQ(inbound.RecipientFingerprint, bob_->Identity.Fingerprint);
  EXPECT_EQ(inbound.SHA256Hex, outbound.SHA256Hex);
  EXPECT_EQ(inbound.LocalPath, "");
  // Ann's clock stands at 1760000000.123 and the payload carries 1760000000, so the fraction is
  // gone here, while UpdatedAt below keeps Bob's full 1760000005.456.
  EXPECT_EQ(inbound.CreatedAt, Time::FromUnix(annClock_.Now().Unix()));  // the sender's second
  EXPECT_EQ(inbound.UpdatedAt, bobClock_.Now());

  // Bob downloads into the partial file, served from Ann's snapshot.
  TempDir bobData;
  // No destination is asked for, so the file goes to the downloads folder of the data directory
  // under the name in the offer.
  auto dest = ResolveDownloadDestination(bobData.str(), "", inbound);
  ASSERT_TRUE(dest) << dest.error().Text();
  EXPECT_EQ(*dest, bobData / "downloads/holiday.jpg");
  // Moves Bob's clock on, so the start of the download has a later time than the receipt.
  bobClock_.Advance(Duration(kSecond));
  ASSERT_TRUE(bobFiles().MarkDownloadStarted(kCtx, inbound.TransferID, *dest, 0, Time()));
  auto partial = OpenDownloadTempFile(*dest, 0);
  ASSERT_TRUE(partial) << partial.error().Text();
  // Read from Ann's store again, so the snapshot is opened from the persisted row and not from the
  // value OfferFile returned.
  auto served = annFiles().LookupByTransferID(kCtx, outbound.TransferID);
  ASSERT_TRUE(served && *served);
  auto snapshot = OpenValidatedOfferSnapshot(kCtx, **served);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  // Served from any offset, the completion carries this digest without hashing the copy again.
  EXPECT_EQ(snapshot->digestHex(), (*served)->SHA256Hex);
  std::vector<uint8_t> chunk(kChunkSize);
  int64_t written = 0;
  // Copies until a read returns 0. Only the bytes actually read are written, since the last piece
  // is shorter than the buffer, and the running total is what each progress mark must return.
  for (;;) {
    auto n = snapshot->file().Read(chunk);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    ASSERT_TRUE(partial->first.Write(std::span(chunk).first(*n)));
    written += static_cast<int64_t>(*n);
    bobClock_.Advance(Duration(kSecond));
    auto progress = bobFiles().AdvanceDownload(kCtx, inbound.TransferID, *dest, written, Time());
    ASSERT_TRUE(progress) << progress.error().Text();
    EXPECT_EQ(progress->BytesTransferred, written);
  }
  snapshot->Cleanup();
  // The partial file is closed and given its final name before the download is marked complete, so
  // the row says downloaded only once the file is in place.
  ASSERT_TRUE(partial->first.Close());
  ASSERT_TRUE(Rename(partial->second, *dest));
  auto done = bobFiles().CompleteDownload(kCtx, inbound.TransferID, *dest, written, Time());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->Status, "downloaded");
  EXPECT_EQ(done->BytesTransferred, static_cast<int64_t>(content.size()));
  EXPECT_EQ(done->LocalPath, *dest);
  EXPECT_EQ(readFile(*dest), AsText(content));
  // Bob's side is finished; this records the receipt in Ann's store under the ID both rows share.
  ASSERT_TRUE(
      annFiles().MarkRecipientDownloaded(kCtx, outbound.OfferMessageID, Time(), "file_receipt"));

  EXPECT_EQ(kindsOf(annFiles().ListEvents(kCtx, "", 0)),
            (std::vector<std::string>{"offered", "transport_delivered", "recipient_downloaded"}));
  auto bobEvents = bobFiles().ListEvents(kCtx, ann_->Identity.Fingerprint, 0);
  // The loop marked progress at least four times, yet there are only three events: progress adds
  // none.
  EXPECT_EQ(kindsOf(bobEvents),
            (std::vector<std::string>{"received_offer", "download_started", "downloaded"}));
  // Guards the indexing below, which would run past the end of a shorter list.
  ASSERT_TRUE(bobEvents && bobEvents->size() == 3);
  // The receipt event is dated by Bob's clock, the transfer by Ann's second.
  EXPECT_EQ((*bobEvents)[0].OccurredAt, inbound.UpdatedAt);
  EXPECT_EQ((*bobEvents)[0].Transfer.CreatedAt, inbound.CreatedAt);
  // An event keeps the transfer as it stood when the event was recorded. The row itself is
  // downloaded by now, but this event still shows downloading.
  EXPECT_EQ((*bobEvents)[1].Transfer.Status, "downloading");
  EXPECT_EQ((*bobEvents)[2].Transfer.BytesTransferred, written);
  auto annEvents = annFiles().ListEvents(kCtx, "", 0);
  ASSERT_TRUE(annEvents && !annEvents->empty());
  EXPECT_EQ(annEvents->front().OccurredAt, outbound.CreatedAt);
  EXPECT_EQ(annEvents->back().Transfer.RecipientStatus, "downloaded");
  EXPECT_EQ(annEvents->back().Transfer.RecipientDownloadedVia, "file_receipt");

  // The same envelope again is a duplicate and writes nothing.
  auto again = bobFiles().ReceiveOffer(kCtx, bob_->Identity, envelope);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Duplicate);
  // The duplicate returns the row in its present state and does not set it back to received_offer.
  EXPECT_EQ(again->Offer.Status, "downloaded");
  EXPECT_EQ(rows(*bob_, "file_transfers"), 1);
  EXPECT_EQ(rows(*bob_, "file_transfer_events"), 3);
}

// An accepted offer takes the destination asked for until a byte of it is written: a partial
// file, a running download and a finished one keep their path. Nothing records an event.
TEST_F(Offers, ADestinationIsRecordedOnlyWhileNothingOfTheFileIsWritten) {
  writeFile(files_ / "a.txt", "abc");
  auto [outbound, envelope] = offer(files_ / "a.txt");
  auto received = bobFiles().ReceiveOffer(kCtx, bob_->Identity, envelope);
  ASSERT_TRUE(received) << received.error().Text();
  const std::string id = received->Offer.TransferID;
  TempDir bobData;
  const auto path = [&](const std::string& name) { return bobData / name; };
  // The placeholder text makes a missing row show up as a plain mismatch in the comparisons.
  const auto localPath = [&] {
    auto t = bobFiles().LookupByTransferID(kCtx, id);
    return t && *t ? (*t)->LocalPath : std::string("<none>");
  };
  // The cases build on each other and must run in this order. A start with no bytes is refused
  // because of its status, a failure with no bytes is accepted again, a failure after two bytes is
  // refused because of the count, and a finished download because of its status.
  const struct {
    std::string state;
    // Each step passes the path already stored, so reaching a state does not itself change the
    // destination.
    std::function<Result<void>()> reach;
    bool recorded;
  } cases[] = {
      {"received_offer", [] { return Result<void>{}; }, true},
      {"downloading, no bytes",
       [&] { return bobFiles().MarkDownloadStarted(kCtx, id, localPath(), 0, Time()); }, false},
      {"download_failed, no bytes",
       [&] { return bobFiles().MarkDownloadFailed(kCtx, id, localPath(), "gone", 0, Time()); },
       true},
      {"download_failed, two bytes",
       [&] {
         // Two bytes are reported first and then the failure, as in a download that breaks off
         // partway.
         if (auto r = bobFiles().MarkDownloadProgress(kCtx, id, localPath(), 2, Time()); !r) {
           return r;
         }
         return bobFiles().MarkDownloadFailed(kCtx, id, localPath(), "gone", 2, Time());
       },
       false},
      {"downloaded", [&] { return bobFiles().MarkDownloaded(kCtx, id, localPath(), 3, Time()); },
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].state);
    ASSERT_TRUE(cases[i].reach());
    // Event count and path are taken after the state is reached, so that only the effect of the
    // call below is measured.
    const int64_t events = rows(*bob_, "file_transfer_events");
    const std::string before = localPath();
    const std::string asked = path("asked-" + std::to_string(i) + ".txt");
    // The spaces around the ID check that it is trimmed before the row is looked for.
    auto recorded = bobFiles().RecordDownloadDestination(kCtx, " " + id + " ", asked, Time());
    ASSERT_TRUE(recorded) << recorded.error().Text();
    EXPECT_EQ(*recorded, cases[i].recorded);
    EXPECT_EQ(localPath(), cases[i].recorded ? asked : before);
    EXPECT_EQ(rows(*bob_, "file_transfer_events"), events);
  }
  // Neither an outbound transfer nor an unknown one takes a path.
  for (const auto& [service, which] :
       {std::pair{annFiles(), outbound.TransferID}, std::pair{bobFiles(), NewTransferID()}}) {
    // Ann's row is excluded by its direction and the new ID matches no row. Both give false rather
    // than an error.
    auto none = service.RecordDownloadDestination(kCtx, which, path("x"), Time());
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(*none);
  }
}

// Each envelope must be refused with its own message and leave Bob's tables empty. The edited
// copies are stopped by the header and contact checks, while the freshly sealed ones open properly
// and fail at decoding or validation.
TEST_F(Offers, EnvelopesThatAreRefused) {
  writeFile(files_ / "a.txt", "abc");
  // One valid envelope is the base; each copy below changes a single field, so the refusal can be
  // traced to that field.
  const DirectMessageEnvelope good = offer(files_ / "a.txt").second;
  struct Case {
    const char* name;
    DirectMessageEnvelope envelope;
    std::string want;  // the whole text, or its beginning when it ends in "…"
  };
  DirectMessageEnvelope v2 = good;
  v2.Version = 2;
  DirectMessageEnvelope wrongType = good;
  wrongType.Type = "direct_message";
  DirectMessageEnvelope upper = good;
  upper.RecipientFingerprint = ToUpper(good.RecipientFingerprint);
  DirectMessageEnvelope stranger = good;
  stranger.SenderFingerprint = std::string(32, 'f');
  DirectMessageEnvelope tampered = good;
  // Picks a letter that is sure to differ from the one already there, so the ciphertext changes
  // whatever its content.
  tampered.Ciphertext[3] = tampered.Ciphertext[3] == 'A' ? 'B' : 'A';
  Case cases[] = {
      {"version 2", v2, "unsupported file offer version 2"},
      {"another type", wrongType, "unexpected file offer type \"direct_message\""},
      {"recipient differs in case", upper,
       Sprintf("file offer recipient %s does not match local identity",
               upper.RecipientFingerprint)},
      {"unknown sender", stranger, Sprintf("unknown contact %s", stranger.SenderFingerprint)},
      {"not an offer", sealed("[1, 2]"), "decode file offer payload: …"},
      {"wrong kind", sealed(R"({"version":1,"kind":"other"})"),
       "unsupported file offer kind \"other\""},
      {"no transfer id", sealed(R"({"version":1,"kind":"file_manifest","transfer_id":" "})"),
       "file offer transfer id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = errorText(bobFiles().ReceiveOffer(kCtx, bob_->Identity, c.envelope));
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so dropping three leaves the prefix to compare.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Kept out of the table because only the refusal matters here, not the wording of the error.
  EXPECT_FALSE(bobFiles().ReceiveOffer(kCtx, bob_->Identity, tampered));
  EXPECT_EQ(rows(*bob_, "file_transfers"), 0);
  EXPECT_EQ(rows(*bob_, "file_transfer_events"), 0);
}

// Checks first which creation times are taken from the payload, then that a transfer ID cannot be
// stored twice.
TEST_F(Offers, CreationTimesAndReusedTransferIDs) {
  const int64_t bobSecond = bobClock_.Now().Unix();
  // Bob's clock stands at second 1760000005. Zero, a negative value and a time 60 seconds ahead
  // all give his current time; one 3600 seconds back is kept as sent, without a fraction.
  struct Case {
    const char* name;
    int64_t createdAtUnix;
    Time want;
  } cases[] = {
      {"unset", 0, bobClock_.Now()},
      {"negative", -5, bobClock_.Now()},
      {"future", bobSecond + 60, bobClock_.Now()},
      {"past", bobSecond - 3600, Time::FromUnix(bobSecond - 3600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call gets a new transfer ID from the default argument, so all four offers are stored
    // without a clash.
    auto got = bobFiles().ReceiveOffer(kCtx, bob_->Identity, sealed(offerPayload(c.createdAtUnix)));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Offer.CreatedAt, c.want);
    EXPECT_EQ(got->Offer.FileName, "spaced.txt");
  }
  // The earlier cases left rows behind, so the checks below compare with these counts instead of
  // fixed numbers.
  const int64_t transfers = rows(*bob_, "file_transfers");
  const int64_t events = rows(*bob_, "file_transfer_events");
  const std::string id = NewTransferID();
  ASSERT_TRUE(bobFiles().ReceiveOffer(kCtx, bob_->Identity, sealed(offerPayload(1, id))));
  // The same transfer id in another envelope fails on the key and records nothing.
  auto reused = bobFiles().ReceiveOffer(kCtx, bob_->Identity, sealed(offerPayload(2, id)));
  // The error has to come from the insert: the second envelope has another message ID and so is
  // not taken for a duplicate.
  EXPECT_TRUE(errorText(reused).starts_with("insert file transfer: ")) << errorText(reused);
  // One more row and one more event, both from the first envelope; the refused one added neither.
  EXPECT_EQ(rows(*bob_, "file_transfers"), transfers + 1);
  EXPECT_EQ(rows(*bob_, "file_transfer_events"), events + 1);
}

// An empty path and a directory are refused. An empty file is a valid offer, with size 0 and still
// one chunk, and its single row at the end shows that the refusals stored nothing.
TEST_F(Offers, OfferFileRefusalsStoreNothing) {
  EXPECT_EQ(errorText(annFiles().OfferFile(kCtx, ann_->Identity, bobForAnn_, "")),
            "file path is required");
  EXPECT_EQ(errorText(annFiles().OfferFile(kCtx, ann_->Identity, bobForAnn_, files_.str())),
            Sprintf("path %s is not a regular file", files_.str()));
  writeFile(files_ / "empty", "");
  auto [t, e] = offer(files_ / "empty");
  EXPECT_EQ(t.FileSize, 0);
  EXPECT_EQ(t.ChunkCount, 1);
  EXPECT_EQ(rows(*ann_, "file_transfers"), 1);
}

// Two threads hand over the same envelope at once. Both calls must succeed, with one row and one
// event between them.
TEST_F(Offers, TheSameEnvelopeOnTwoThreadsIsRecordedOnce) {
  writeFile(files_ / "c.txt", "concurrent");
  // Repeated because one round may happen to run the threads one after the other.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const DirectMessageEnvelope envelope = offer(files_ / "c.txt").second;
    // Holds both threads until each has its service ready, which makes the calls likely to
    // overlap.
    std::barrier start(2);
    // Both slots start as failures, so a thread that stored no result would be noticed by the
    // checks after the join.
    Result<ReceivedOffer> results[2] = {Fail(NewError("not run")), Fail(NewError("not run"))};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // Each thread writes only its own slot, so the results need no lock.
      threads.emplace_back([&, i] {
        const Service s = bobFiles();
        start.arrive_and_wait();
        results[i] = s.ReceiveOffer(kCtx, bob_->Identity, envelope);
      });
    }
    // Both threads must have ended before their results are read.
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0]) << results[0].error().Text();
    ASSERT_TRUE(results[1]) << results[1].error().Text();
    // One call inserted the row and the other found it, so exactly one of the two reports a
    // duplicate.
    EXPECT_NE(results[0]->Duplicate, results[1]->Duplicate);
    EXPECT_EQ(results[0]->Offer.TransferID, results[1]->Offer.TransferID);
    // The store is shared by all rounds and each round makes a new offer of the same file, so
    // round 0 ends with one row and round 7 with eight.
    EXPECT_EQ(rows(*bob_, "file_transfers"), round + 1);
    EXPECT_EQ(rows(*bob_, "file_transfer_events"), round + 1);
  }
}

}  // namespace
}  // namespace norvex::files
