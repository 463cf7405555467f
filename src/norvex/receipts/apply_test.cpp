/*
 * Runs whole receipts through ApplyEnvelope: an envelope is built as Bob or Carol, then applied on
 * Alice's store, and the result, the index rows and the target record are compared. Direct
 * messages and files come first, with refusals and concurrent copies. A fake channel side then
 * shows that channel writes share the transaction, and real channel data at the end exercises the
 * checks made on the channel's owner. The store and clock come from the fixture, so steps within
 * one test build on each other.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/service.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/receipts/apply_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

using messages::testing::CountRows;
using protocol::DirectMessageEnvelope;
using testing::ApplyTest;

TEST_F(ApplyTest, MailboxImportedMarksTheMessageOnce) {
  // The import time below is kept only if it is not later than the clock's now; otherwise it would
  // be replaced, and the expected values would not hold.
  clock.Advance(std::chrono::seconds(30));
  auto receipt =
      builder().BuildMailboxImportedEnvelope(b->Identity, aliceInBob, "direct_message", messageID,
                                             "", "", Time(), Time::FromUnix(1'700'000'010));
  ASSERT_TRUE(receipt) << receipt.error().Text();
  auto first = alice().ApplyEnvelope(kCtx, a->Identity, *receipt);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->Duplicate);
  EXPECT_EQ(first->Sender.Fingerprint, b->Identity.Fingerprint);
  EXPECT_EQ(first->Applied.Kind, "mailbox_imported");
  EXPECT_EQ(first->Applied.ImportedAt, Time::FromUnix(1'700'000'010));
  EXPECT_EQ(first->Applied.StoredAt, clock.Now());  // not carried: now
  EXPECT_EQ(first->Applied.Message.DeliveryState, "delivered");
  EXPECT_EQ(first->Applied.Message.DeliveredVia, "mailbox_receipt");
  EXPECT_EQ(first->Applied.Message.AckedAt, Time::FromUnix(1'700'000'010));
  // One row for one applied receipt; the same count after the second application shows that the
  // copy added none.
  EXPECT_EQ(indexRows(), 1);

  // The same envelope gives the same message ID, so this call is answered from the index. The
  // delivery state it returns is reloaded from the message, not remembered from the first call.
  auto again = alice().ApplyEnvelope(kCtx, a->Identity, *receipt);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Applied.ReceiptMessageID, first->Applied.ReceiptMessageID);
  EXPECT_EQ(again->Applied.TargetMessageID, messageID);
  EXPECT_EQ(again->Applied.Message.DeliveryState, "delivered");
  EXPECT_EQ(again->Sender.Fingerprint, b->Identity.Fingerprint);
  EXPECT_EQ(indexRows(), 1);
  // The lookup from outside finds the same row and reloads the same message, without an envelope.
  auto looked = alice().lookupApplied(kCtx, first->Applied.ReceiptMessageID);
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ((*looked)->Message.MessageID, messageID);
}

TEST_F(ApplyTest, RecipientIsComparedNormalised) {
  auto receipt = builder().BuildFileDownloadedEnvelope(b->Identity, aliceInBob, offerID, Time());
  ASSERT_TRUE(receipt);
  identity::LocalIdentity shouted = a->Identity;
  // Upper case and surrounding blanks change the spelling but not the identity, so the recipient
  // check must still pass.
  shouted.Fingerprint = " " + ToUpper(shouted.Fingerprint) + " ";
  auto applied = alice().ApplyEnvelope(kCtx, shouted, *receipt);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_FALSE(applied->Duplicate);
  // The index must hold the normalised fingerprint even though the caller passed the altered one.
  auto row = a->Store->QueryRow(kCtx, "SELECT recipient_fingerprint FROM delivery_receipt_index");
  std::string recipient;
  ASSERT_TRUE(row && row->Scan(recipient));
  EXPECT_EQ(recipient, a->Identity.Fingerprint);
}

// The claimed completion lies far ahead of the clock, which also tests the limit put on times from
// a sender.
TEST_F(ApplyTest, FileDownloadedMarksTheTransfer) {
  auto receipt = builder().BuildFileDownloadedEnvelope(b->Identity, aliceInBob, offerID,
                                                       Time::FromUnix(4'000'000'000));
  ASSERT_TRUE(receipt);
  auto applied = alice().ApplyEnvelope(kCtx, a->Identity, *receipt);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Applied.FileTransfer.RecipientStatus, "downloaded");
  EXPECT_EQ(applied->Applied.FileTransfer.RecipientDownloadedVia, "file_receipt");
  // A completion in the future is dated now.
  EXPECT_EQ(applied->Applied.FileTransfer.RecipientDownloadedAt, clock.Now());
  EXPECT_EQ(receiptEvents(), 1);
  auto again = alice().ApplyEnvelope(kCtx, a->Identity, *receipt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->Applied.FileTransfer.RecipientStatus, "downloaded");
  // Still one event: the copy reports the downloaded state without marking the transfer a second
  // time.
  EXPECT_EQ(receiptEvents(), 1);
}

// The cases fail at different depths, from the envelope's type to the ownership of the target, and
// none may leave a trace. They share one store, so a row left by one case would also show in the
// next.
TEST_F(ApplyTest, RefusalsWriteNothing) {
  const Service builds = builder();
  DirectMessageEnvelope wrongType =
      *builds.BuildFileDownloadedEnvelope(b->Identity, aliceInBob, offerID, Time());
  // Changed after sealing, which is enough here: the type is checked before the payload is opened.
  wrongType.Type = "direct_message";
  const std::string carol = c->Identity.Fingerprint;
  // The envelope is kept as a Result so that a failed build is reported under the case's name.
  // Payloads given to sealRaw are written by hand, for contents such as a padded target type or
  // version 2. Carol's receipts open and decode properly; only the comparison with the target's
  // recipient stops them.
  const struct {
    const char* name;
    Result<DirectMessageEnvelope> envelope;
    std::string want;
  } cases[] = {
      {"wrong type", wrongType, "unexpected delivery receipt type \"direct_message\""},
      {"another recipient",
       builds.BuildFileDownloadedEnvelope(b->Identity, bobInAlice, offerID, Time()),
       "delivery receipt recipient " + b->Identity.Fingerprint + " does not match local identity"},
      {"unknown message",
       builds.BuildMailboxImportedEnvelope(b->Identity, aliceInBob, "direct_message", "feed", "",
                                           "", Time(), Time()),
       "delivery record not found"},
      {"unknown offer", builds.BuildFileDownloadedEnvelope(b->Identity, aliceInBob, "feed", Time()),
       "file transfer not found"},
      {"padded target type",
       sealRaw(R"({"version":1,"kind":"file_downloaded","target_type":" file_offer ",)"
               R"("target_message_id":"x","imported_at_unix":0,"completed_at_unix":5})"),
       "unsupported receipt kind \"file_downloaded\" target \" file_offer \" from " +
           b->Identity.Fingerprint},
      {"bad payload", sealRaw(R"({"version":2})"),
       "unsupported delivery receipt payload version 2"},
      {"channel transport without channel support",
       builds.BuildMailboxImportedEnvelope(b->Identity, aliceInBob, "channel_transport", "t1",
                                           "chan", "cm", Time(), Time()),
       "unsupported receipt kind \"mailbox_imported\" target \"channel_transport\" from " +
           b->Identity.Fingerprint},
      {"carol names alice's message",
       builds.BuildMailboxImportedEnvelope(c->Identity, aliceInCarol, "direct_message", messageID,
                                           "", "", Time(), Time()),
       "delivery receipt sender " + carol + " is not the recipient of target " + messageID},
      {"carol names alice's offer",
       builds.BuildFileDownloadedEnvelope(c->Identity, aliceInCarol, offerID, Time()),
       "delivery receipt sender " + carol + " is not the recipient of target " + offerID},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(cs.envelope) << cs.name << ": " << cs.envelope.error().Text();
    auto r = alice().ApplyEnvelope(kCtx, a->Identity, *cs.envelope);
    EXPECT_EQ(errorText(r), cs.want) << cs.name;
    // Checked after each case, so a stray row is reported next to the case that wrote it.
    EXPECT_EQ(indexRows(), 0) << cs.name;
  }
  // The targets are examined once at the end: had any case marked one, the message would no longer
  // be pending or the transfer would have a recipient status.
  auto message = messages::New(*a->Store, a->StorageKey, clock).LookupMessageByID(kCtx, messageID);
  ASSERT_TRUE(message && *message);
  EXPECT_EQ((*message)->DeliveryState, "pending");
  auto transfer = aliceFiles().LookupByOfferMessageID(kCtx, offerID);
  ASSERT_TRUE(transfer && *transfer);
  EXPECT_EQ((*transfer)->RecipientStatus, "");
  EXPECT_EQ(receiptEvents(), 0);
}

// Tests that the search in the index and the insert act as one step. If two callers could both
// find nothing, more than one would count as fresh and the transfer would be marked again.
TEST_F(ApplyTest, EightCopiesAtOnceApplyOnce) {
  auto receipt = builder().BuildFileDownloadedEnvelope(b->Identity, aliceInBob, offerID, Time());
  ASSERT_TRUE(receipt);
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized before the threads start, so each writes its own element and no lock is needed. The
  // preset failure would show up below if an element were never written.
  std::vector<Result<ApplyResult>> results(kThreads, Fail(NewError("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Service s = alice();
      // Holds every thread until all eight have built their service, so that the calls overlap as
      // much as possible.
      start.arrive_and_wait();
      results[i] = s.ApplyEnvelope(kCtx, a->Identity, *receipt);
    });
  }
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    // Adds 1 for a result that is not a duplicate; one fresh and seven duplicates give 1.
    fresh += !r->Duplicate;
    // Duplicates must see the finished state too, as they find the row only after the first
    // application has committed.
    EXPECT_EQ(r->Applied.FileTransfer.RecipientStatus, "downloaded");
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(receiptEvents(), 1);
  EXPECT_EQ(indexRows(), 1);
}

}  // namespace
}  // namespace norvex::receipts

namespace norvex::receipts {
namespace {

// A channel side that writes a marker row on the application's transaction, then fails or not.
class FakeChannels final : public ChannelReceipts {
 public:
  // With fail set, the transport call reports an error after its write, so there is something to
  // roll back.
  explicit FakeChannels(bool fail) : fail_(fail) {}
  Result<void> ApplyTransportReceipt(const Context& ctx, sqlite::Conn db, const contacts::Contact&,
                                     const DeliveryReceiptMessage& m, Time,
                                     Applied& out) const override {
    // Written through the connection passed in. Through a connection of its own, the row would not
    // belong to the caller's transaction and would prove nothing about it.
    if (auto r = db.Exec(ctx, "INSERT INTO settings (key, value) VALUES ('marker', ?)",
                         m.TargetMessageID);
        !r) {
      return Fail(r.error());
    }
    if (fail_) return Fail(NewError("channel delivery record not found"));
    // Differs from the ID that ReloadTransport sets, so a test can tell an application from a
    // reload.
    out.Channel.ID = "chan";
    return {};
  }
  // The tests with this fake send transport receipts only, so a call landing here or in the next
  // method would surface as an error.
  Result<void> RecordRefreshApplied(const Context&, sqlite::Conn, const identity::LocalIdentity&,
                                    std::string_view, const contacts::Contact&,
                                    const DeliveryReceiptMessage&) const override {
    return Fail(NewError("not used"));
  }
  Result<void> RecordTransitionCurrent(const Context&, sqlite::Conn, const identity::LocalIdentity&,
                                       std::string_view, const contacts::Contact&,
                                       const DeliveryReceiptMessage&) const override {
    return Fail(NewError("not used"));
  }
  // Puts the target ID into the channel's ID, which shows that the ID stored in the index is what
  // gets passed on.
  void ReloadTransport(const Context&, sqlite::Conn, std::string_view targetMessageID,
                       Applied& out) const override {
    out.Channel.ID = "reloaded " + std::string(targetMessageID);
  }

 private:
  bool fail_;
};

// Applies one envelope three times: with a failing channel side, with a working one, and once more
// as a duplicate.
TEST_F(ApplyTest, ChannelSideRunsInTheApplicationTransaction) {
  auto receipt = builder().BuildMailboxImportedEnvelope(
      b->Identity, aliceInBob, "channel_transport", "t1", "chan", "cm", Time(), Time());
  ASSERT_TRUE(receipt);
  const Service failing(*a->Store, a->StorageKey, clock, std::make_shared<FakeChannels>(true));
  EXPECT_EQ(errorText(failing.ApplyEnvelope(kCtx, a->Identity, *receipt)),
            "channel delivery record not found");
  auto markers = a->Store->QueryRow(kCtx, "SELECT COUNT(*) FROM settings WHERE key = 'marker'");
  // Starts at a value COUNT cannot return, so the 0 expected below must have come from the query.
  int64_t n = -1;
  ASSERT_TRUE(markers && markers->Scan(n));
  EXPECT_EQ(n, 0);  // rolled back with the failure
  EXPECT_EQ(indexRows(), 0);

  // Takes the same envelope as the failed attempt. It counts as new because that attempt left no
  // index row behind.
  const Service working(*a->Store, a->StorageKey, clock, std::make_shared<FakeChannels>(false));
  auto applied = working.ApplyEnvelope(kCtx, a->Identity, *receipt);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Applied.Channel.ID, "chan");
  // Comes from the receipt's payload; the fake sets only the channel's ID.
  EXPECT_EQ(applied->Applied.ChannelMessageID, "cm");
  auto again = working.ApplyEnvelope(kCtx, a->Identity, *receipt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Duplicate);
  // The duplicate went through ReloadTransport and not through a second application, which would
  // have given "chan".
  EXPECT_EQ(again->Applied.Channel.ID, "reloaded t1");
  EXPECT_EQ(indexRows(), 1);
}

}  // namespace
}  // namespace norvex::receipts

namespace norvex::receipts {
namespace {

// A owns a channel with B as member; B acknowledges it the way a member does.
TEST_F(ApplyTest, ChannelAcknowledgementsAreCheckedOnTheOwner) {
  // The receipts below copy the channel's present versions, hash and transition fields, so each is
  // refused for the one thing that was changed or is lacking. alice() has no channel side here,
  // which is why even the fully matching receipt ends as unsupported.
  const channels::Service chans(*a->Store, a->StorageKey, clock);
  auto created = chans.Create(kCtx, "room", "", a->Identity);
  ASSERT_TRUE(created) << created.error().Text();
  auto withBob = chans.AddMember(kCtx, created->ID, a->Identity, bobInAlice);
  ASSERT_TRUE(withBob) << withBob.error().Text();
  // The channel as returned after Bob was added. The one from Create would not have him on its
  // roster.
  const channels::Channel& ch = *withBob;
  ASSERT_FALSE(ch.MemberHash.empty());
  const std::string bob = b->Identity.Fingerprint;
  // Filler bytes for the proof and, with another value, for the refresh hash. No receipt here gets
  // as far as having its proof accepted.
  const std::string proof = Base64URLEncode(Bytes(32, 7));
  const std::string refreshHash = Base64URLEncode(Bytes(32, 8));

  auto refresh = builder().BuildChannelRefreshAppliedEnvelope(
      b->Identity, aliceInBob, ch.ID, ch.KeyVersion, ch.MemberVersion, ch.MemberHash,
      ch.LastTransitionKind, ch.LastTransitionFingerprint, ch.LastTransitionKeyFromVersion,
      ch.LastTransitionMemberFromVersion, deriveReceiptShortCode(refreshHash), refreshHash, proof,
      Time());
  // The short code is derived from the same refresh hash, so the two agree. The receipt is refused
  // because this test never issued a refresh to Bob.
  ASSERT_TRUE(refresh) << refresh.error().Text();
  EXPECT_EQ(errorText(alice().ApplyEnvelope(kCtx, a->Identity, *refresh)),
            "channel refresh receipt is not backed by current issued refresh state for " + bob);

  auto current = builder().BuildChannelTransitionCurrentEnvelope(
      b->Identity, aliceInBob, ch.ID, ch.KeyVersion, ch.MemberVersion, ch.MemberHash,
      ch.LastTransitionKind, ch.LastTransitionFingerprint, ch.LastTransitionKeyFromVersion,
      ch.LastTransitionMemberFromVersion, proof, Time());
  ASSERT_TRUE(current) << current.error().Text();
  // Every check of this side passes; the proof and the record are the channel side's.
  EXPECT_EQ(errorText(alice().ApplyEnvelope(kCtx, a->Identity, *current)),
            "unsupported receipt kind \"channel_transition_current\" target "
            "\"channel_transition\" from " +
                bob);
  // One key version ahead of the channel, all else equal, so the version comparison alone can
  // refuse it.
  auto stale = builder().BuildChannelTransitionCurrentEnvelope(
      b->Identity, aliceInBob, ch.ID, ch.KeyVersion + 1, ch.MemberVersion, ch.MemberHash,
      ch.LastTransitionKind, ch.LastTransitionFingerprint, ch.LastTransitionKeyFromVersion,
      ch.LastTransitionMemberFromVersion, proof, Time());
  ASSERT_TRUE(stale);
  EXPECT_EQ(errorText(alice().ApplyEnvelope(kCtx, a->Identity, *stale)),
            Sprintf("channel transition receipt key version %d does not match local %d",
                    ch.KeyVersion + 1, ch.KeyVersion));
  // C is not on the roster.
  auto carols = builder().BuildChannelTransitionCurrentEnvelope(
      c->Identity, aliceInCarol, ch.ID, ch.KeyVersion, ch.MemberVersion, ch.MemberHash,
      ch.LastTransitionKind, ch.LastTransitionFingerprint, ch.LastTransitionKeyFromVersion,
      ch.LastTransitionMemberFromVersion, proof, Time());
  // Carol's receipt repeats the channel's values exactly and differs from Bob's only in who sends
  // it.
  ASSERT_TRUE(carols);
  EXPECT_EQ(errorText(alice().ApplyEnvelope(kCtx, a->Identity, *carols)),
            "channel " + ch.ID + " has no member " + c->Identity.Fingerprint);

  // On a profile that does not own the channel the ownership check comes first.
  ASSERT_TRUE(a->Store->Exec(kCtx,
                             "UPDATE channel_state SET metadata_json = "
                             "json_set(metadata_json, '$.Role', 'member')"));
  // Read back through the service, as the role was changed directly in the stored JSON: this
  // confirms that the service sees the change.
  auto demoted = chans.Lookup(kCtx, ch.ID);
  ASSERT_TRUE(demoted && *demoted);
  ASSERT_EQ((*demoted)->Role, "member");
  // Reuses the receipt with the wrong key version. Getting the owner message instead of the
  // version message proves which check runs first.
  EXPECT_EQ(errorText(alice().ApplyEnvelope(kCtx, a->Identity, *stale)),
            "channel " + ch.ID + " only accepts transition-current receipts on the owner profile");
  // None of the receipts in this test was accepted, so the index must still be empty.
  EXPECT_EQ(indexRows(), 0);
}

}  // namespace
}  // namespace norvex::receipts
