// Two profiles, A and B, each a whole application object with its own data directory, meet
// through A's invite and talk over the real network stack on loopback: contact, contact
// request, direct messages both ways, a message that waits while B is away, a mailbox
// delegate, and the trust mark that only the user sets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contacts.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

const Context kCtx = Context::Background();

using testing::eventually;

// One of the two peers: a profile on loopback whose application opens with its network.
struct Peer : testing::Profile {
  explicit Peer(std::string name) : Profile(std::move(name), testing::OfflineNetwork) {}
  void open() { ASSERT_TRUE(Profile::open(testing::loopbackOptions(), true)) << openError; }
  void close() { EXPECT_TRUE(Profile::close()); }
  void publishSelf() const { ASSERT_TRUE(Profile::publishSelf()); }

  // The inbound copies of body in the conversation with peer.
  int copies(const std::string& peer, const std::string& body) const {
    auto list = messages().ListConversation(kCtx, peer);
    EXPECT_TRUE(list) << list.error().Text();
    if (!list) return -1;
    return static_cast<int>(std::ranges::count_if(*list, [&](const messages::StoredMessage& m) {
      return m.Direction == messages::kDirectionInbound && m.BodyPlaintext == body;
    }));
  }
};

// A and B, both open with their network.
struct MessagingEndToEnd : ::testing::Test {
  void SetUp() override {
    a.open();
    b.open();
  }
  Peer a{"ann"};
  Peer b{"bob"};
};

TEST_F(MessagingEndToEnd, TwoProfilesMeetTalkWaitForEachOtherAndDelegate) {
  const std::string aFP = a.fingerprint();
  const std::string bFP = b.fingerprint();

  // 1. A's invite brings B to A: an untrusted contact, and A's addresses as bootstrap peers.
  auto invite = a.app->CreateInvite("");
  ASSERT_TRUE(invite) << invite.error().Text();
  auto accepted = b.app->AcceptInvite(kCtx, invite->InviteString);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->first.Fingerprint, aFP);
  EXPECT_FALSE(accepted->first.Verified);
  const auto bootstrap = b.app->Config()->Discovery.DhtBootstrap;
  ASSERT_FALSE(bootstrap.empty());
  EXPECT_NE(bootstrap.front().find(a.app->DHT()->Host().ID().String()), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    const auto peers = b.app->DHT()->State().ConnectedPeers;
    return std::ranges::find(peers, a.app->DHT()->Host().ID().String()) != peers.end();
  }));
  a.publishSelf();
  b.publishSelf();

  // 2. B asks to be A's contact; A accepts and B's request reads accepted.
  auto request = b.app->SendContactRequest(kCtx, aFP, "it's bob");
  ASSERT_TRUE(request) << request.error().Text();
  const std::string requestID = request->Request.RequestID;
  ASSERT_TRUE(eventually([&] {
    auto found = a.requests().Lookup(kCtx, requestID);
    return found && found->Direction == contactrequests::kDirectionInbound &&
           found->State == contactrequests::kStatePending;
  }));
  auto decided = a.app->AcceptContactRequest(kCtx, requestID);
  ASSERT_TRUE(decided) << decided.error().Text();
  EXPECT_EQ(decided->Contact.Fingerprint, bFP);
  EXPECT_FALSE(decided->Contact.Verified);
  ASSERT_TRUE(eventually([&] {
    auto found = b.requests().Lookup(kCtx, requestID);
    return found && found->State == contactrequests::kStateAccepted;
  }));

  // 3. A message each way, stored once and confirmed by the acknowledgement.
  auto hello = a.app->SendDirectMessage(kCtx, bFP, "hello bob");
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(hello->Message.DeliveryState, messages::kStatePending) << "as stored";
  EXPECT_EQ(a.deliveryState(hello->Message.MessageID), messages::kStateDelivered);
  auto row = a.messages().LookupMessageByID(kCtx, hello->Message.MessageID);
  ASSERT_TRUE(row && *row);
  // The mailbox queue's pass takes every undelivered message, also one still on its way, and
  // B's own mailbox may answer first: either acknowledgement closes the row, B keeps one copy.
  EXPECT_THAT((*row)->DeliveredVia, ::testing::AnyOf(messages::kDeliveredViaDirectAck,
                                                     messages::kDeliveredViaMailboxReceipt));
  EXPECT_EQ(b.copies(aFP, "hello bob"), 1);
  auto reply = b.app->SendDirectMessage(kCtx, aFP, "hi ann");
  ASSERT_TRUE(reply) << reply.error().Text();
  // The mailbox queue's pass may have taken the row while it was on its way: then the other
  // acknowledgement closes it a moment later.
  EXPECT_TRUE(eventually([&] {
    return b.deliveryState(reply->Message.MessageID) == messages::kStateDelivered;
  })) << b.deliveryState(reply->Message.MessageID);
  EXPECT_EQ(a.copies(bFP, "hi ann"), 1);

  // 4. With B away the message waits, stored and queued; once B is back the retry job
  // delivers it, once, and the next queue sync lets its queue row go.
  b.close();
  auto waiting = a.app->SendDirectMessage(kCtx, bFP, "while you were away");
  ASSERT_TRUE(waiting) << waiting.error().Text();
  const std::string waitingID = waiting->Message.MessageID;
  EXPECT_NE(a.deliveryState(waitingID), messages::kStateDelivered);
  auto queue = a.app->MailboxService().ListQueue(kCtx, 0);
  ASSERT_TRUE(queue);
  EXPECT_TRUE(
      std::ranges::any_of(*queue, [&](const auto& item) { return item.MessageID == waitingID; }));
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return a.deliveryState(waitingID) == messages::kStateDelivered; }))
      << a.deliveryState(waitingID);
  EXPECT_EQ(b.copies(aFP, "while you were away"), 1);
  const std::string log = a.log();
  EXPECT_NE(log.find(R"("msg":"deliver direct message")"), std::string::npos);
  // A also queued the message to B's mailbox, and B, back, may take it from there before A's
  // retry job reaches it (seen with two copies of the suite side by side): B's receipt then
  // closes the row and the job has nothing left to send. The job's count is asserted where the
  // job delivered it, the receipt where that did.
  auto closed = a.messages().LookupMessageByID(kCtx, waitingID);
  ASSERT_TRUE(closed && *closed);
  const std::string via = (*closed)->DeliveredVia;
  EXPECT_THAT(via, ::testing::AnyOf(messages::kDeliveredViaDirectAck,
                                    messages::kDeliveredViaMailboxReceipt));
  if (via == messages::kDeliveredViaDirectAck) {
    EXPECT_TRUE(eventually([&] {
      return a.log().find(R"("msg":"retried undelivered direct messages","delivered":1)") !=
             std::string::npos;
    })) << a.log();
  }
  // The sync that lets the item go may be the scheduler's own; this one makes sure there was one.
  auto synced = a.app->MailboxService().SyncUndelivered(kCtx, 0);
  ASSERT_TRUE(synced) << synced.error().Text();
  queue = a.app->MailboxService().ListQueue(kCtx, 0);
  ASSERT_TRUE(queue);
  EXPECT_FALSE(
      std::ranges::any_of(*queue, [&](const auto& item) { return item.MessageID == waitingID; }));

  // 5. B as A's mailbox delegate: a sender that names no mailbox is led to B first.
  b.publishSelf();
  ASSERT_TRUE(a.app->AddMailboxDelegate(kCtx, bFP));
  EXPECT_EQ(a.app->Config()->Mailbox.Delegates, std::vector<std::string>{bFP});
  auto resolved = b.app->ResolveMailboxFromDHT(kCtx, aFP, "");
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->OwnerFingerprint, aFP);
  EXPECT_EQ(resolved->MailboxFingerprint, bFP);
  EXPECT_EQ(b.app->MailboxService().State().LastResolvedMailbox, bFP);
  auto history = a.app->MailboxService().ListDelegatePublishHistory(kCtx, 0);
  ASSERT_TRUE(history) << history.error().Text();
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->front().DelegateFingerprint, bFP);
  EXPECT_EQ(history->front().Status, "success") << history->front().ErrorText;

  // 6. Only the user moves the trust mark: accepting A's invite again leaves it as it was.
  ASSERT_TRUE(b.contacts().SetVerified(kCtx, aFP, true));
  auto again = b.app->AcceptInvite(kCtx, invite->InviteString);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->first.Verified);
  ASSERT_TRUE(b.contacts().SetVerified(kCtx, aFP, false));
  auto fresh = a.app->CreateInvite("dm");
  ASSERT_TRUE(fresh);
  again = b.app->AcceptInvite(kCtx, fresh->InviteString);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->first.Verified);
  auto stored = b.contacts().Lookup(kCtx, aFP);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Verified);
}

// A request that finds its peer away is resent by the requester's job, with the same id, until
// the peer is back; the peer keeps one request and its decision ends the resending.
TEST_F(MessagingEndToEnd, AContactRequestIsResentUntilThePeerIsBackAndDecides) {
  const std::string aFP = a.fingerprint();
  // Each knows the other's invite, so that either finds the other after a restart.
  auto fromB = b.app->CreateInvite("dm");
  ASSERT_TRUE(fromB);
  ASSERT_TRUE(a.app->AcceptInvite(kCtx, fromB->InviteString));
  auto fromA = a.app->CreateInvite("dm");
  ASSERT_TRUE(fromA);
  ASSERT_TRUE(b.app->AcceptInvite(kCtx, fromA->InviteString));
  a.publishSelf();
  b.publishSelf();

  // A request to oneself, as older profiles could make: the resend job never sends it.
  auto own = b.app->CreateInvite("dm");
  ASSERT_TRUE(own) << own.error().Text();
  auto ownParsed = invites::Parse(own->InviteString);
  ASSERT_TRUE(ownParsed) << ownParsed.error().Text();
  auto toSelf = b.requests().CreateOutbound(
      kCtx, b.app->Identity(), contacts::FromVerifiedInvite(*ownParsed), own->InviteString, "");
  ASSERT_TRUE(toSelf) << toSelf.error().Text();
  const std::string selfID = toSelf->Stored.RequestID;

  a.close();
  auto request = b.app->SendContactRequest(kCtx, aFP, "");
  ASSERT_TRUE(request) << request.error().Text();
  const std::string requestID = request->Request.RequestID;
  EXPECT_EQ(request->Request.State, contactrequests::kStatePending);
  EXPECT_NE(b.log().find(R"("msg":"deliver contact request")"), std::string::npos);

  a.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] {
    auto found = a.requests().Lookup(kCtx, requestID);
    return found && found->State == contactrequests::kStatePending;
  }));
  EXPECT_TRUE(eventually([&] {
    return b.log().find(R"("msg":"retried pending contact requests","delivered":1)") !=
           std::string::npos;
  }));
  // Passes ran with both requests pending: none sent, rebuilt or tried the one to B itself.
  EXPECT_EQ(b.log().find(selfID), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find(R"("delivered":2)"), std::string::npos);
  auto rejected = a.app->RejectContactRequest(kCtx, requestID);
  ASSERT_TRUE(rejected) << rejected.error().Text();
  EXPECT_EQ(rejected->State, contactrequests::kStateRejected);
  // The decision travels to B over A's network, started again moments ago; on two loaded cores
  // that took past 20 s once, so this bound only catches a decision that never arrives.
  ASSERT_TRUE(eventually(
      [&] {
        auto found = b.requests().Lookup(kCtx, requestID);
        return found && found->State == contactrequests::kStateRejected;
      },
      std::chrono::seconds(60)));
  auto pending = b.requests().ListPendingOutbound(kCtx, 0);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u) << "only the request to B itself is left pending";
  EXPECT_EQ(pending->front().RequestID, selfID);
  auto all = a.requests().List(kCtx);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::ranges::count_if(
                *all, [&](const contactrequests::Request& r) { return r.RequestID == requestID; }),
            1);
  auto contact = a.contacts().Lookup(kCtx, b.fingerprint());
  ASSERT_TRUE(contact) << "the invite had made B a contact already";
  EXPECT_FALSE(contact->Verified);
}

}  // namespace
}  // namespace norvex::app
