/*
 * Drives messaging, invites, contact requests and mailbox invites through a TestApp's application
 * object and checks what each call leaves behind. Another identity, dana, signs the invites that
 * stand for the other person's, because a profile refuses its own. The refusal tests share one
 * pattern: call, compare the exact error text, then count table rows, invite images or the
 * configuration text to show that nothing was written. Where a test needs a contact, dana's invite
 * must be accepted first, since sends and requests go only to known contacts.
 */
#include "norvex/app/messaging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/mailbox_routes.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::app {
namespace {

using testing::TestApp;
namespace fs = std::filesystem;

// Built once, on first use, so the invite a test accepts and the fingerprint it later sends to
// belong to the same identity.
const identity::LocalIdentity& dana() {
  static const identity::LocalIdentity id = invites::testing::MakeIdentity("dana", 0x51);
  return id;
}

// A failed count returns -1, so a caller comparing with 0 or 1 fails as well instead of passing on
// a missing number.
int64_t rows(Bootstrap& app, std::string_view table) {
  auto n = messages::testing::CountRows(app.Store(), table);
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : -1;
}

// Looks only at the entries directly in dir and matches the start of the file name: "invite-1.png"
// counts, "old-invite-1.png" does not.
int inviteImages(const fs::path& dir) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("invite-")) ++n;
  }
  return n;
}

TEST(DirectMessages, AnUnknownConversationStoresNothing) {
  TestApp t;
  const std::string stranger(32, 'c');
  auto sent = t.app->SendDirectMessage(kCtx, stranger, "hello");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "unknown contact " + stranger);
  // The lookup of the contact has to come before the first write: a message row without its
  // delivery or queue row would already be a half-finished send.
  EXPECT_EQ(rows(*t.app, "messages"), 0);
  EXPECT_EQ(rows(*t.app, "message_delivery"), 0);
  EXPECT_EQ(rows(*t.app, "mailbox_queue"), 0);
}

TEST(DirectMessages, WithoutTheNetworkAMessageIsStoredPendingAndQueued) {
  TestApp t;
  // A zero duration does not mean an invite that has already expired, as the accept below must
  // succeed with it.
  auto invite = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, dana());
  ASSERT_TRUE(invite);
  auto accepted = t.app->AcceptInvite(kCtx, *invite);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_FALSE(accepted->first.Verified) << "an accepted invite grants no trust mark";

  // A direct conversation is named by the contact's fingerprint. The send succeeds without a
  // network, so success means stored and queued, not delivered.
  auto sent = t.app->SendDirectMessage(kCtx, dana().Fingerprint, "hello");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->Message.DeliveryState, messages::kStatePending);
  EXPECT_EQ(sent->Contact.Fingerprint, dana().Fingerprint);
  // The limit 0 does not ask for zero items: the one queued message must come back.
  auto queue = t.app->MailboxService().ListQueue(kCtx, 0);
  ASSERT_TRUE(queue);
  ASSERT_EQ(queue->size(), 1u);
  EXPECT_EQ(queue->front().MessageID, sent->Message.MessageID);

  // Nothing to retry through without connectivity, and no error for it.
  auto retried = t.app->RetryPendingDeliveries(kCtx, 0);
  EXPECT_EQ(retried.Delivered, 0);
  EXPECT_FALSE(retried.Err);

  // The padding shows that the fingerprint is trimmed before the lookup. The second removal then
  // fails, which proves that the first one found and removed the contact.
  ASSERT_TRUE(t.app->RemoveContact(kCtx, " " + dana().Fingerprint + " "));
  auto again = t.app->RemoveContact(kCtx, dana().Fingerprint);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "unknown contact " + dana().Fingerprint);
  EXPECT_EQ(rows(*t.app, "messages"), 1) << "the conversation stays";
}

TEST(ContactInvite, OnlyTheDirectMessageKindIsMadeAndAsGiven) {
  TestApp t;
  // Kinds are compared exactly, without the trimming that fingerprints get: " dm" and "DM" are
  // refused like a wholly different kind.
  for (std::string kind : {"channel", " dm", "DM", "mailbox_delegate"}) {
    auto made = t.app->CreateInvite(kind);
    ASSERT_FALSE(made) << kind;
    EXPECT_EQ(made.error().Text(), "unsupported invite kind: " + kind);
    EXPECT_TRUE(IsError(made.error(), ErrUnsupportedInviteKind));
    // The kind must survive wrapping with %w, so callers can add context to the error and still
    // recover it.
    EXPECT_EQ(UnsupportedInviteKindOf(Errorf("wrapped: %w", made.error())), kind);
  }
  EXPECT_EQ(inviteImages(t.dir), 0);
  // An error with the same wording but made by NewError yields no kind: the value travels with the
  // error and is not parsed out of its text.
  EXPECT_EQ(UnsupportedInviteKindOf(NewError("unsupported invite kind: x")), std::nullopt);

  // An empty kind falls back to "dm", and the bundle names the kind actually made.
  for (std::string kind : {"", "dm"}) {
    auto made = t.app->CreateInvite(kind);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_EQ(made->Kind, "dm");
    auto parsed = invites::Parse(made->InviteString);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(parsed->Fingerprint, t.app->Identity().Fingerprint);
    // The difference of the payload's own two times is independent of the clock: one day, 24 *
    // 3600 = 86400 seconds.
    const auto validity = made->Payload.Payload.ExpiresAtUnix - made->Payload.Payload.IssuedAtUnix;
    EXPECT_EQ(validity, 24 * 3600);
    ASSERT_TRUE(fs::exists(made->QRCodePath)) << made->QRCodePath;
    // The mask keeps only the permission bits for owner, group and others. The result must be
    // 0600, as whoever can read the image can read the invite.
    EXPECT_EQ(fs::status(made->QRCodePath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(ContactInvite, AChannelInviteIsRefusedAndNothingIsImported) {
  TestApp t;
  auto channel = invites::GenerateChannel(
      (t.dir / "elsewhere").string(), std::chrono::hours(1), dana(), "0123456789abcdef", "general",
      "", false, "", 0, 0, "", Base64URLEncode(Bytes(32, 7)), {}, "", "", "", 0, 0,
      {"/ip4/127.0.0.1/tcp/4001/p2p/" +
       std::string("12D3KooWLcCSQHjYGMCh6jNeqzaUPTT6HGqSi4V6ZWHbdGf8aA8Q")});
  ASSERT_TRUE(channel) << channel.error().Text();
  // Parsing first shows that the invite is well formed, so the refusal below can only be about its
  // kind.
  auto parsed = invites::Parse(channel->InviteString);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const std::string before = t.config();
  auto accepted = t.app->AcceptInvite(kCtx, channel->InviteString);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().Text(), "invite kind \"channel\" is not a direct-message invite");
  EXPECT_EQ(rows(*t.app, "contacts"), 0);
  EXPECT_EQ(t.config(), before);
  // The invite carries one bootstrap address. Finding none configured shows that the kind is
  // checked before any peers are imported.
  EXPECT_TRUE(t.app->Config()->Discovery.DhtBootstrap.empty());
}

// The user's own invites and a request to oneself are refused before anything is stored.
TEST(ContactRequests, OwnInvitesAndRequestsToSelfStoreNothing) {
  TestApp t;
  auto dm = t.app->CreateInvite("dm");
  ASSERT_TRUE(dm) << dm.error().Text();
  auto offer = t.app->CreateMailboxServiceOfferInvite(Duration(0));
  ASSERT_TRUE(offer) << offer.error().Text();
  // Taken after both invites are made, so the comparison covers only the two acceptances.
  const std::string before = t.config();
  auto ownDM = t.app->AcceptInvite(kCtx, dm->InviteString);
  ASSERT_FALSE(ownDM);
  EXPECT_EQ(ownDM.error().Text(), "this invite is your own; give it to the other person to import");
  auto ownOffer = t.app->AcceptMailboxServiceOfferInvite(kCtx, offer->InviteString);
  ASSERT_FALSE(ownOffer);
  EXPECT_TRUE(IsError(ownOffer.error(), ErrOwnInvite)) << ownOffer.error().Text();
  EXPECT_EQ(rows(*t.app, "contacts"), 0);
  EXPECT_EQ(t.config(), before);

  // With padding the text differs from the local fingerprint, so the self check has to run on the
  // trimmed value; otherwise this would be reported as an unknown contact.
  auto self = t.app->SendContactRequest(kCtx, " " + t.app->Identity().Fingerprint + " ", "");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().Text(), "cannot send a chat request to yourself");
  EXPECT_EQ(rows(*t.app, "contact_requests"), 0);
}

// The owner's three mailbox invites and the four acceptances refuse before an invite image, a
// contact or a lease is written.
TEST(MailboxInvites, RefusalsComeBeforeAnythingIsWritten) {
  TestApp t;
  const std::string self = t.app->Identity().Fingerprint;
  const std::string stranger(32, 'd');
  // A contact that offered no mailbox service and holds no lease.
  auto dm = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, dana());
  ASSERT_TRUE(dm) << dm.error().Text();
  ASSERT_TRUE(t.app->AcceptInvite(kCtx, *dm));
  const std::string contact = normalizeDelegateFingerprint(dana().Fingerprint);
  // Taken after dana was imported, so her contact belongs to the starting state.
  const std::string before = t.config();

  // Success becomes the text "no error", so a call that wrongly succeeds shows up as a mismatch in
  // the loop. The generic parameter lets one helper serve the different result types.
  auto failure = [](const auto& r) { return r ? std::string("no error") : r.error().Text(); };
  Bootstrap& app = *t.app;
  // The ten calls run in order while this array is being filled, before the first comparison, so
  // the state checks after the loop cover all of them together.
  const std::pair<std::string, std::string> cases[] = {
      {failure(app.CreateMailboxDelegateInvite(kCtx, self, Duration(0))),
       "local fingerprint cannot be the mailbox delegate invite target"},
      {failure(app.CreateMailboxLeaseInvite(kCtx, self, Duration(0))),
       "local fingerprint cannot be the mailbox lease invite target"},
      {failure(app.CreateMailboxLeaseRevokeInvite(kCtx, self, Duration(0))),
       "local fingerprint cannot be the mailbox lease revoke invite target"},
      {failure(app.CreateMailboxDelegateInvite(kCtx, stranger, Duration(0))),
       "unknown contact " + stranger},
      {failure(app.CreateMailboxLeaseInvite(kCtx, contact, Duration(0))),
       "no accepted mailbox service-offer recorded for delegate " + contact},
      {failure(app.CreateMailboxLeaseRevokeInvite(kCtx, contact, Duration(0))),
       "no issued mailbox lease recorded for delegate " + contact},
      {failure(app.AcceptMailboxDelegateInvite(kCtx, *dm)),
       "invite kind \"dm\" is not a mailbox delegate invite"},
      {failure(app.AcceptMailboxServiceOfferInvite(kCtx, *dm)),
       "invite kind \"dm\" is not a mailbox service-offer invite"},
      {failure(app.AcceptMailboxLeaseInvite(kCtx, *dm)),
       "invite kind \"dm\" is not a mailbox lease invite"},
      {failure(app.AcceptMailboxLeaseRevokeInvite(kCtx, *dm)),
       "invite kind \"dm\" is not a mailbox lease revoke invite"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(inviteImages(t.dir), 0);
  // The one row is dana's, from the setup. Passing her direct-message invite to the four mailbox
  // acceptances must not add another.
  EXPECT_EQ(rows(app, "contacts"), 1);
  EXPECT_EQ(app.MailboxService().ListLeases(kCtx, 0).value().size(), 0u);
  EXPECT_EQ(t.config(), before);
}

TEST(ContactRequests, GoOnlyToContactsAndDecisionsOnlyOnPendingInbound) {
  TestApp t;
  const std::string stranger(32, 'd');
  auto sent = t.app->SendContactRequest(kCtx, " " + stranger + " ", "hi");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "unknown contact " + stranger);
  EXPECT_EQ(rows(*t.app, "contact_requests"), 0);

  auto invite = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, dana());
  ASSERT_TRUE(t.app->AcceptInvite(kCtx, *invite));
  auto request = t.app->SendContactRequest(kCtx, dana().Fingerprint, "hi");
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_EQ(request->Request.State, contactrequests::kStatePending);
  EXPECT_EQ(request->Contact.Fingerprint, dana().Fingerprint);

  // An outbound request is no pending inbound one; an unknown id is refused by the store.
  const std::string id = request->Request.RequestID;
  // Pairs an id with the refusal expected from both accept and reject. The first exists but has
  // the wrong direction, the second does not exist.
  const std::pair<std::string, std::string> cases[] = {
      {id, "contact request " + id + " is not pending inbound"},
      {"nope", "unknown contact request nope"},
  };
  for (const auto& [given, want] : cases) {
    // Accept gets a leading space and reject a trailing one. The expected texts quote the bare id,
    // so both calls must trim it.
    auto accepted = t.app->AcceptContactRequest(kCtx, " " + given);
    ASSERT_FALSE(accepted) << given;
    EXPECT_EQ(accepted.error().Text(), want);
    auto rejected = t.app->RejectContactRequest(kCtx, given + " ");
    ASSERT_FALSE(rejected) << given;
    EXPECT_EQ(rejected.error().Text(), want);
  }
  // Reads the request back through a separate service over the same store, so the state checked is
  // the stored one and not the copy returned by the send.
  auto stored = contactrequests::Service(t.app->Store(), t.storageKey()).Lookup(kCtx, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->State, contactrequests::kStatePending);
}

}  // namespace
}  // namespace norvex::app
