/*
 * Runs two offline profiles, Ann and Bob, in one process and checks what Ann's own mailbox does
 * with envelopes that Bob deposits there. Bob's side builds each envelope through his messages
 * service or a files::Service over his store, and the test hands it to Ann with StoreIncoming, so
 * no transport is involved. ProcessStored then passes stored envelopes to the services that own
 * their types, while file payloads depend on their offer being imported first. What the tests vary
 * is the order of deposit, processing pass and accept.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/files/service.h"

namespace norvex::app {
namespace {

// Handed to each Profile as its configuration hook, so envelopes move only when a test deposits
// them.
void offlineProfile(config::Config& cfg) { testing::OfflineNetwork(cfg); }

// Two application objects without a network: a served owner entered by hand outlives a
// reopening, and the envelopes deposited at a peer's own mailbox reach the services that own
// their types through the handlers the application registers.
TEST(Bootstrap, TwoObjectsKeepAServedOwnerAndImportTheirOwnMailbox) {
  testing::Profile a("ann", offlineProfile);
  testing::Profile b("bob", offlineProfile);
  ASSERT_TRUE(a.open()) << a.openError;
  ASSERT_TRUE(b.open()) << b.openError;
  // The fingerprint lookups below need both sides to hold each other as contacts, so this has to
  // follow both opens.
  ASSERT_TRUE(testing::Introduce(a, b));

  // The leading space and the upper case imitate a fingerprint typed by hand. The list below must
  // still give back exactly b.fingerprint(), so the input form may not survive into the result.
  ASSERT_TRUE(a.app->AddMailboxServedOwner(kCtx, " " + ToUpper(b.fingerprint())));
  // Closing and opening again makes the list below come from what was stored, not from the memory
  // of the first session.
  ASSERT_TRUE(a.close());
  ASSERT_TRUE(a.open()) << a.openError;
  auto owners = a.app->MailboxService().ListServedOwners(kCtx, 0);
  ASSERT_TRUE(owners) << owners.error().Text();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].OwnerFingerprint, b.fingerprint());
  EXPECT_EQ((*owners)[0].SourceKind, "manual");
  // The state's counter has to agree with the list read above, also after the reopening.
  EXPECT_EQ(a.app->MailboxService().State().ServedOwners, 1);

  // Bob's file data arrives before its offer, then a message, then the offer.
  auto annForBob = b.contacts().Lookup(kCtx, a.fingerprint());
  ASSERT_TRUE(annForBob) << annForBob.error().Text();
  const std::string path = (b.dir / "note.txt").string();
  std::ofstream(path) << std::string(1000, 'n');
  // Built directly on Bob's store and storage key, so the test can step the payload building
  // itself.
  files::Service bobFiles(b.app->Store(), b.storageKey());
  // The result is a pair: first is Bob's transfer record, from which payloads are built, and
  // second is the offer envelope to deposit.
  auto offered = bobFiles.OfferFile(kCtx, b.app->Identity(), *annForBob, path);
  ASSERT_TRUE(offered) << offered.error().Text();
  auto chunk =
      bobFiles.BuildNextMailboxPayloadEnvelope(kCtx, b.app->Identity(), *annForBob, offered->first);
  ASSERT_TRUE(chunk) << chunk.error().Text();
  auto message = b.messages().SendDirect(kCtx, b.app->Identity(), *annForBob, "via my mailbox");
  ASSERT_TRUE(message) << message.error().Text();
  mailbox::Service& inbox = a.app->MailboxService();
  // The order of this list is the point of the test: when the chunk is stored, Ann has seen
  // nothing of the offer it belongs to.
  for (const auto& e : {chunk->Envelope, message->Envelope, offered->second}) {
    auto stored = inbox.StoreIncoming(kCtx, "peer", e);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // The offer is in the mailbox by now but no pass has imported it, so the chunk still counts as
  // waiting.
  auto held = inbox.ListHeldFilePayloads(kCtx, 0);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Reason, "waiting_offer");
  EXPECT_EQ((*held)[0].ContactFingerprint, b.fingerprint());

  // The chunk was deposited first, yet this pass returns only the other two, in their order of
  // deposit: message, then offer.
  mailbox::ProcessedRun first = inbox.ProcessStored(kCtx, 32);
  ASSERT_FALSE(first.Err) << first.Err->Text();
  ASSERT_EQ(first.Envelopes.size(), 2u);
  EXPECT_EQ(first.Envelopes[0].EnvelopeType, "direct_message");
  EXPECT_EQ(first.Envelopes[0].Message.BodyPlaintext, "via my mailbox");
  EXPECT_EQ(first.Envelopes[1].EnvelopeType, "file_offer");
  EXPECT_EQ(first.Envelopes[1].FileTransfer.FileName, "note.txt");

  // Importing the offer released the chunk, so a second pass over the same mailbox picks it up
  // without a new deposit. The equal TransferID shows that it joined the transfer the offer
  // created.
  mailbox::ProcessedRun second = inbox.ProcessStored(kCtx, 32);
  ASSERT_FALSE(second.Err) << second.Err->Text();
  ASSERT_EQ(second.Envelopes.size(), 1u);
  EXPECT_EQ(second.Envelopes[0].EnvelopeType, "file_payload_chunk");
  EXPECT_EQ(second.Envelopes[0].FileTransfer.TransferID,
            first.Envelopes[1].FileTransfer.TransferID);
  // Three envelopes went in and the passes handled two and one, which leaves none stored.
  EXPECT_EQ(inbox.State().StoredMessages, 0);
  // Only the message belongs to the conversation; the offer and the chunk add no entry to it.
  auto conversation = a.messages().ListConversation(kCtx, b.fingerprint());
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->size(), 1u);
  EXPECT_TRUE(a.close());
  EXPECT_TRUE(b.close());
}

// Bob's whole file waits in Ann's own mailbox when she accepts his offer: the accept applies it
// into the folder or file she asked for, and without one into her profile's downloads.
TEST(HeldPayload, AnAcceptWritesTheHeldFileWhereTheUserAsked) {
  // "Saved" exists as a folder when the accept runs, so the file keeps its offered name inside it.
  // "Saved/plan.txt" does not exist, so it is taken as the name of the file itself.
  const struct {
    std::string asked;  // below Ann's profile folder; empty: nothing asked
    std::string landed;
  } cases[] = {
      {"", "downloads/note.txt"},
      {"Saved", "Saved/note.txt"},
      {"Saved/plan.txt", "Saved/plan.txt"},
  };
  // Each case gets fresh profiles, so a transfer or a written file of one case cannot satisfy the
  // checks of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE("asked " + c.asked);
    testing::Profile a("ann", offlineProfile);
    testing::Profile b("bob", offlineProfile);
    ASSERT_TRUE(a.open()) << a.openError;
    ASSERT_TRUE(b.open()) << b.openError;
    ASSERT_TRUE(testing::Introduce(a, b));
    std::filesystem::create_directories(a.dir / "Saved");

    auto annForBob = b.contacts().Lookup(kCtx, a.fingerprint());
    ASSERT_TRUE(annForBob) << annForBob.error().Text();
    const std::string path = (b.dir / "note.txt").string();
    std::ofstream(path) << "held for Ann\n";
    files::Service bobFiles(b.app->Store(), b.storageKey());
    auto offered = bobFiles.OfferFile(kCtx, b.app->Identity(), *annForBob, path);
    ASSERT_TRUE(offered) << offered.error().Text();
    mailbox::Service& inbox = a.app->MailboxService();
    ASSERT_TRUE(inbox.StoreIncoming(kCtx, "peer", offered->second));
    // Only the offer is in the mailbox at this point, hence the single envelope. Importing it
    // gives Ann the transfer that the accept below names.
    mailbox::ProcessedRun imported = inbox.ProcessStored(kCtx, 32);
    ASSERT_FALSE(imported.Err) << imported.Err->Text();
    ASSERT_EQ(imported.Envelopes.size(), 1u);
    const std::string id = imported.Envelopes[0].FileTransfer.TransferID;
    // Each round reads Bob's transfer again, because the Mark calls move its next index and offset
    // in the store and the following envelope is built from that record. With the old record the
    // loop would build the same payload again.
    for (bool done = false; !done;) {
      auto sent = bobFiles.LookupByTransferID(kCtx, offered->first.TransferID);
      ASSERT_TRUE(sent && *sent);
      auto built =
          bobFiles.BuildNextMailboxPayloadEnvelope(kCtx, b.app->Identity(), *annForBob, **sent);
      ASSERT_TRUE(built) << built.error().Text();
      // Done comes together with the last envelope, which still has to be deposited, so the loop
      // ends only after the StoreIncoming below.
      done = built->Done;
      auto marked =
          done ? bobFiles.MarkPayloadMailboxCompleted(kCtx, (*sent)->TransferID, "mbox",
                                                      built->NextIndex, built->NextOffset, Time())
               : bobFiles.MarkPayloadMailboxProgress(kCtx, (*sent)->TransferID, "mbox",
                                                     built->NextIndex, built->NextOffset, Time());
      ASSERT_TRUE(marked) << marked.error().Text();
      ASSERT_TRUE(inbox.StoreIncoming(kCtx, "peer", built->Envelope));
    }

    // An empty request stays empty instead of becoming a.dir, which would ask for the profile
    // folder itself.
    const std::string asked = c.asked.empty() ? "" : (a.dir / c.asked).string();
    // No pass runs between the last deposit and this call, so the accept itself has to apply the
    // waiting payloads and report the finished download.
    FileTransferOutcome accepted = a.app->FilesModule().AcceptFileTransfer(kCtx, id, asked);
    ASSERT_FALSE(accepted.Err) << accepted.Err->Text();
    EXPECT_EQ(accepted.Transfer.Status, "downloaded");
    EXPECT_EQ(accepted.Transfer.LocalPath, (a.dir / c.landed).string());
    EXPECT_EQ(a.read(c.landed), "held for Ann\n");
    // A file written to the requested place must not leave a second copy in the default folder.
    if (!c.asked.empty()) {
      EXPECT_FALSE(std::filesystem::exists(a.dir / "downloads" / "note.txt"));
    }
    EXPECT_EQ(inbox.State().StoredMessages, 0);
  }
}

// Copies of the payloads of a file Ann already downloaded come again (a second delegate, say),
// while her policy would hold a file that large: the next pass deletes every one as a duplicate
// rather than deferring them, and the file stays as it was.
TEST(HeldPayload, CopiesOfADownloadedFilesPayloadsAreDeletedAtTheNextPass) {
  testing::Profile a("ann", offlineProfile);
  testing::Profile b("bob", offlineProfile);
  ASSERT_TRUE(a.open()) << a.openError;
  ASSERT_TRUE(b.open()) << b.openError;
  ASSERT_TRUE(testing::Introduce(a, b));
  auto annForBob = b.contacts().Lookup(kCtx, a.fingerprint());
  ASSERT_TRUE(annForBob) << annForBob.error().Text();
  const std::string path = (b.dir / "big.bin").string();
  // Large enough to need more than two payload envelopes, which is asserted once they are built.
  const std::string content(300'000, 'b');
  std::ofstream(path) << content;
  files::Service bobFiles(b.app->Store(), b.storageKey());
  auto offered = bobFiles.OfferFile(kCtx, b.app->Identity(), *annForBob, path);
  ASSERT_TRUE(offered) << offered.error().Text();
  mailbox::Service& inbox = a.app->MailboxService();
  ASSERT_TRUE(inbox.StoreIncoming(kCtx, "peer", offered->second));
  mailbox::ProcessedRun imported = inbox.ProcessStored(kCtx, 32);
  ASSERT_FALSE(imported.Err) << imported.Err->Text();
  ASSERT_EQ(imported.Envelopes.size(), 1u);
  const std::string id = imported.Envelopes[0].FileTransfer.TransferID;
  // Kept so that the very same envelopes can be deposited twice, before the accept and again after
  // the download.
  std::vector<protocol::DirectMessageEnvelope> payloads;
  for (bool done = false; !done;) {
    auto sent = bobFiles.LookupByTransferID(kCtx, offered->first.TransferID);
    ASSERT_TRUE(sent && *sent);
    auto built =
        bobFiles.BuildNextMailboxPayloadEnvelope(kCtx, b.app->Identity(), *annForBob, **sent);
    ASSERT_TRUE(built) << built.error().Text();
    done = built->Done;
    auto marked =
        done ? bobFiles.MarkPayloadMailboxCompleted(kCtx, (*sent)->TransferID, "mbox",
                                                    built->NextIndex, built->NextOffset, Time())
             : bobFiles.MarkPayloadMailboxProgress(kCtx, (*sent)->TransferID, "mbox",
                                                   built->NextIndex, built->NextOffset, Time());
    ASSERT_TRUE(marked) << marked.error().Text();
    payloads.push_back(built->Envelope);
  }
  ASSERT_GT(payloads.size(), 2u);
  for (const auto& e : payloads) ASSERT_TRUE(inbox.StoreIncoming(kCtx, "peer", e));
  FileTransferOutcome accepted = a.app->FilesModule().AcceptFileTransfer(kCtx, id, "");
  ASSERT_FALSE(accepted.Err) << accepted.Err->Text();
  ASSERT_EQ(accepted.Transfer.Status, "downloaded");
  EXPECT_EQ(a.read("downloads/big.bin"), content);

  // Set only after the download, so the tighter policy bears on the second round of copies and not
  // on the first.
  inbox.ConfigureFilePayloadPolicy("accept", 1000, 5000, 3000, 4, 2, 4);
  for (const auto& e : payloads) ASSERT_TRUE(inbox.StoreIncoming(kCtx, "peer", e));
  auto stored = inbox.ListStored(kCtx, 0);
  ASSERT_TRUE(stored) << stored.error().Text();
  // The copies are stored again, one entry for each payload, and none of them is listed as held.
  // Recognising them as duplicates is left to the pass.
  ASSERT_EQ(stored->size(), payloads.size());
  auto held = inbox.ListHeldFilePayloads(kCtx, 0);
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_TRUE(held->empty());

  mailbox::ProcessedRun pass = inbox.ProcessStored(kCtx, 32);
  ASSERT_FALSE(pass.Err) << pass.Err->Text();
  // One pass has to report every copy; a deferred one would be missing from this count.
  ASSERT_EQ(pass.Envelopes.size(), payloads.size());
  for (const auto& p : pass.Envelopes) EXPECT_TRUE(p.Duplicate) << p.MessageID;
  stored = inbox.ListStored(kCtx, 0);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
  EXPECT_EQ(inbox.State().StoredMessages, 0);
  // Handling the duplicates must neither rewrite nor extend the finished file.
  EXPECT_EQ(a.read("downloads/big.bin"), content);
  EXPECT_TRUE(a.close());
  EXPECT_TRUE(b.close());
}

}  // namespace
}  // namespace norvex::app
