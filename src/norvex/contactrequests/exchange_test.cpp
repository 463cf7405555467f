// Two profiles, each with its own store, become contacts the way two users do: one holds the
// other's invite and asks, the other accepts, and then they write to each other. Envelopes are
// handed across by hand where the network would carry them.
#include <gtest/gtest.h>

#include "norvex/base/context.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contacts.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex {
namespace {

using messages::testing::OpenProfile;
using messages::testing::Profile;

Context bg() { return Context::Background(); }

TEST(ProfileExchangeTest, InviteRequestDecisionAndMessages) {
  auto alice = OpenProfile("alice", 0x11).value();
  auto bob = OpenProfile("bob", 0x22).value();
  const auto& a = alice->Identity;
  const auto& b = bob->Identity;

  // Alice holds Bob's invite; Bob does not know Alice yet.
  const std::string bobInvite =
      invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, b).value();
  const contacts::Contact bobAtAlice =
      contacts::New(*alice->Store, alice->StorageKey).AcceptInvite(bg(), bobInvite).value().first;
  ASSERT_FALSE(contacts::New(*bob->Store, bob->StorageKey).Lookup(bg(), a.Fingerprint));

  // The request carries Alice's own invite, so Bob can answer a stranger.
  const std::string aliceInvite =
      invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, a).value();
  const auto aliceRequests = contactrequests::New(*alice->Store, alice->StorageKey);
  const auto bobRequests = contactrequests::New(*bob->Store, bob->StorageKey);
  auto sent = aliceRequests.CreateOutbound(bg(), a, bobAtAlice, aliceInvite, "  hi, it's Alice ");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->Stored.Direction, contactrequests::kDirectionOutbound);
  EXPECT_EQ(sent->Stored.State, contactrequests::kStatePending);
  EXPECT_EQ(sent->Stored.PeerFingerprint, b.Fingerprint);

  auto received = bobRequests.ReceiveInbound(bg(), b, sent->Envelope);
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_FALSE(received->Duplicate);
  EXPECT_EQ(received->Stored.RequestID, sent->Stored.RequestID);
  EXPECT_EQ(received->Stored.Direction, contactrequests::kDirectionInbound);
  EXPECT_EQ(received->Stored.State, contactrequests::kStatePending);
  EXPECT_EQ(received->Stored.PeerFingerprint, a.Fingerprint);
  EXPECT_EQ(received->Stored.Note, "hi, it's Alice");
  EXPECT_EQ(received->Stored.RequestMessageID, sent->Stored.RequestMessageID);

  auto accepted = bobRequests.Accept(bg(), b, received->Stored.RequestID);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->Stored.State, contactrequests::kStateAccepted);
  EXPECT_EQ(accepted->Contact.Fingerprint, a.Fingerprint);
  const contacts::Contact aliceAtBob =
      contacts::New(*bob->Store, bob->StorageKey).Lookup(bg(), a.Fingerprint).value();

  auto applied = aliceRequests.ApplyDecisionEnvelope(bg(), a, accepted->Envelope);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(applied->Stored.State, contactrequests::kStateAccepted);
  EXPECT_EQ(applied->Stored.ResponseMessageID, accepted->Stored.ResponseMessageID);
  EXPECT_FALSE(applied->Stored.ResponseMessageID.empty());
  ASSERT_TRUE(applied->Stored.RespondedAt.has_value());

  // Both sides keep the one request, each from its own side.
  for (auto* side : {&aliceRequests, &bobRequests}) {
    auto all = side->List(bg()).value();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].State, contactrequests::kStateAccepted);
    EXPECT_EQ(all[0].RequestMessageID, sent->Stored.RequestMessageID);
    EXPECT_EQ(all[0].ResponseMessageID, accepted->Stored.ResponseMessageID);
  }

  // Now they write to each other; each message moves through its delivery states.
  const auto aliceMessages = messages::New(*alice->Store, alice->StorageKey);
  const auto bobMessages = messages::New(*bob->Store, bob->StorageKey);
  auto hello = aliceMessages.SendDirect(bg(), a, bobAtAlice, "hello Bob");
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(hello->DeliveryState, messages::kStatePending);

  auto got = bobMessages.ReceiveDirect(bg(), b, hello->Envelope);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->Duplicate);
  EXPECT_EQ(got->Message.BodyPlaintext, "hello Bob");
  EXPECT_EQ(got->Message.MessageID, hello->MessageID);
  EXPECT_EQ(got->Message.DeliveryState, messages::kStateReceived);
  // The same envelope again, say from the mailbox as well: stored once.
  EXPECT_TRUE(bobMessages.ReceiveDirect(bg(), b, hello->Envelope).value().Duplicate);

  ASSERT_TRUE(aliceMessages.RecordDeliveryAttempt(bg(), hello->MessageID, Time::Now()));
  ASSERT_TRUE(aliceMessages.MarkDeliveredVia(bg(), hello->MessageID, Time::Now(),
                                             messages::kDeliveredViaDirectAck));

  auto reply = bobMessages.SendDirect(bg(), b, aliceAtBob, "hi Alice");
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_TRUE(aliceMessages.ReceiveDirect(bg(), a, reply->Envelope));

  auto aliceView = aliceMessages.ListConversation(bg(), b.Fingerprint).value();
  ASSERT_EQ(aliceView.size(), 2u);
  EXPECT_EQ(aliceView[0].BodyPlaintext, "hello Bob");
  EXPECT_EQ(aliceView[0].Direction, messages::kDirectionOutbound);
  EXPECT_EQ(aliceView[0].DeliveryState, messages::kStateDelivered);
  EXPECT_EQ(aliceView[0].DeliveredVia, messages::kDeliveredViaDirectAck);
  EXPECT_EQ(aliceView[0].AttemptCount, 1);
  EXPECT_EQ(aliceView[1].BodyPlaintext, "hi Alice");
  EXPECT_EQ(aliceView[1].Direction, messages::kDirectionInbound);
  EXPECT_EQ(aliceView[1].DeliveryState, messages::kStateReceived);

  // Bob's side holds the same two. (An inbound message keeps the sender's whole second, so
  // within one second a reply can be listed before the message it answers.)
  auto bobView = bobMessages.ListConversation(bg(), a.Fingerprint).value();
  ASSERT_EQ(bobView.size(), 2u);
  for (const auto& m : bobView) {
    const bool inbound = m.Direction == messages::kDirectionInbound;
    EXPECT_EQ(m.BodyPlaintext, inbound ? "hello Bob" : "hi Alice");
    EXPECT_EQ(m.DeliveryState, inbound ? messages::kStateReceived : messages::kStatePending);
  }
  EXPECT_TRUE(aliceMessages.ListUndeliveredOutbound(bg(), 0).value().empty());
  EXPECT_EQ(bobMessages.ListUndeliveredOutbound(bg(), 0).value().size(), 1u);
}

}  // namespace
}  // namespace norvex
