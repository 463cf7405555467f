#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/files/service.h"

namespace norvex::app {
namespace {

void offlineProfile(config::Config& cfg) { testing::OfflineNetwork(cfg); }

// Two application objects without a network: a served owner entered by hand outlives a
// reopening, and the envelopes deposited at a peer's own mailbox reach the services that own
// their types through the handlers the application registers.
TEST(Bootstrap, TwoObjectsKeepAServedOwnerAndImportTheirOwnMailbox) {
  testing::Profile a("ann", offlineProfile);
  testing::Profile b("bob", offlineProfile);
  ASSERT_TRUE(a.open()) << a.openError;
  ASSERT_TRUE(b.open()) << b.openError;
  ASSERT_TRUE(testing::Introduce(a, b));

  ASSERT_TRUE(a.app->AddMailboxServedOwner(kCtx, " " + ToUpper(b.fingerprint())));
  ASSERT_TRUE(a.close());
  ASSERT_TRUE(a.open()) << a.openError;
  auto owners = a.app->MailboxService().ListServedOwners(kCtx, 0);
  ASSERT_TRUE(owners) << owners.error().Text();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].OwnerFingerprint, b.fingerprint());
  EXPECT_EQ((*owners)[0].SourceKind, "manual");
  EXPECT_EQ(a.app->MailboxService().State().ServedOwners, 1);

  // Bob's file data arrives before its offer, then a message, then the offer.
  auto annForBob = b.contacts().Lookup(kCtx, a.fingerprint());
  ASSERT_TRUE(annForBob) << annForBob.error().Text();
  const std::string path = (b.dir / "note.txt").string();
  std::ofstream(path) << std::string(1000, 'n');
  files::Service bobFiles(b.app->Store(), b.storageKey());
  auto offered = bobFiles.OfferFile(kCtx, b.app->Identity(), *annForBob, path);
  ASSERT_TRUE(offered) << offered.error().Text();
  auto chunk =
      bobFiles.BuildNextMailboxPayloadEnvelope(kCtx, b.app->Identity(), *annForBob, offered->first);
  ASSERT_TRUE(chunk) << chunk.error().Text();
  auto message = b.messages().SendDirect(kCtx, b.app->Identity(), *annForBob, "via my mailbox");
  ASSERT_TRUE(message) << message.error().Text();
  mailbox::Service& inbox = a.app->MailboxService();
  for (const auto& e : {chunk->Envelope, message->Envelope, offered->second}) {
    auto stored = inbox.StoreIncoming(kCtx, "peer", e);
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  auto held = inbox.ListHeldFilePayloads(kCtx, 0);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].Reason, "waiting_offer");
  EXPECT_EQ((*held)[0].ContactFingerprint, b.fingerprint());

  mailbox::ProcessedRun first = inbox.ProcessStored(kCtx, 32);
  ASSERT_FALSE(first.Err) << first.Err->Text();
  ASSERT_EQ(first.Envelopes.size(), 2u);
  EXPECT_EQ(first.Envelopes[0].EnvelopeType, "direct_message");
  EXPECT_EQ(first.Envelopes[0].Message.BodyPlaintext, "via my mailbox");
  EXPECT_EQ(first.Envelopes[1].EnvelopeType, "file_offer");
  EXPECT_EQ(first.Envelopes[1].FileTransfer.FileName, "note.txt");

  mailbox::ProcessedRun second = inbox.ProcessStored(kCtx, 32);
  ASSERT_FALSE(second.Err) << second.Err->Text();
  ASSERT_EQ(second.Envelopes.size(), 1u);
  EXPECT_EQ(second.Envelopes[0].EnvelopeType, "file_payload_chunk");
  EXPECT_EQ(second.Envelopes[0].FileTransfer.TransferID,
            first.Envelopes[1].FileTransfer.TransferID);
  EXPECT_EQ(inbox.State().StoredMessages, 0);
  auto conversation = a.messages().ListConversation(kCtx, b.fingerprint());
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->size(), 1u);
  EXPECT_TRUE(a.close());
  EXPECT_TRUE(b.close());
}

}  // namespace
}  // namespace norvex::app
