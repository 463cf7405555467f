/*
 * Tests channel receipts end to end, with real stores, sealed envelopes and proofs made from the
 * member's own copy of the channel. The fixture gives A a channel with B as member and copies it
 * into B's store; B's receipts are then sealed by builder() and applied by owner(), which has the
 * exchange adapter attached. The tests look at the effects on A: history notes, B's presence
 * state, the tracked delivery and the rows of the receipt index. They cover forged proofs, wrong
 * senders, unknown targets, repeated receipts and simultaneous copies.
 */
#include "norvex/receipts/exchange_channels.h"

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
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/exchange/refresh_ack.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/service.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/receipts/apply_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

using messages::testing::CountRows;
using messages::testing::Profile;
using protocol::DirectMessageEnvelope;

// A owns channel "room" with member B, whose copy of the channel is A's; C knows A but is no
// member. A applies receipts with the channel side of the exchange.
struct ExchangeChannelsTest : testing::ApplyTest {
  // Can be called again within a test: the base step replaces the profiles, and the channel is
  // then created afresh in the new stores.
  void SetUp() override {
    ApplyTest::SetUp();
    auto created = chans(*a).Create(kCtx, "room", "", a->Identity);
    ASSERT_TRUE(created) << created.error().Text();
    auto added = chans(*a).AddMember(kCtx, created->ID, a->Identity, bobInAlice);
    ASSERT_TRUE(added) << added.error().Text();
    // The channel is taken as it stands after B was added, so its generations and its add_member
    // transition are the ones that receipts must name.
    ch = *added;
    // B holds the channel as accepting A's invite would leave it.
    auto [copy, md] = *chans(*a).lookupWithMetadata(kCtx, ch.ID);
    // The role is held in both the channel and its metadata, so both are changed before saving;
    // otherwise B's copy would still say owner in one of them.
    copy.Role = md.Role = "member";
    ASSERT_TRUE(chans(*b).save(kCtx, copy, md));
    auto roster = channels::ListMembers(chans(*a), kCtx, ch.ID);
    ASSERT_TRUE(roster) << errorText(roster);
    // The roster is stored apart from the channel, so its rows are copied one by one to give B the
    // same members as A.
    for (const channels::Member& m : roster->second) {
      ASSERT_TRUE(channels::upsertMember(chans(*b), kCtx, ch.ID, m));
    }
  }

  channels::Service chans(const Profile& p) const {
    return channels::Service(*p.Store, p.StorageKey, clock);
  }
  // A's receipt service with the channel side of the exchange.
  Service owner() const {
    // The service and the adapter get the same storage key and clock, so both open A's data and
    // date their records alike.
    return Service(*a->Store, a->StorageKey, clock,
                   NewExchangeChannelReceipts(a->StorageKey, clock));
  }
  // Collects the bodies of the channel's system messages, which is where acknowledgements leave
  // their notes. EXPECT is used because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    auto history = chans(*a).History(kCtx, ch.ID);
    EXPECT_TRUE(history) << errorText(history);
    if (!history) return out;
    for (const auto& m : history->second) {
      if (m.Kind == "system") out.push_back(m.BodyPlaintext);
    }
    return out;
  }
  std::string bobState() const {
    auto report = chans(*a).PresenceReport(kCtx, ch.ID);
    EXPECT_TRUE(report) << errorText(report);
    auto e = report ? report->EntryForFingerprint(b->Identity.Fingerprint) : std::nullopt;
    return e ? e->RefreshState : "<none>";
  }

  // A's refresh invite for B, recorded as issued; the member's refresh-applied receipt for it
  // carrying proof (B's real one when empty).
  std::string inviteHash = Base64URLEncode(Bytes(32, 0x21));
  // The short code is derived from inviteHash here and again in refreshReceipt, so the issued row
  // and the receipt name the same invite. Without this call a refresh receipt is refused as not
  // backed by issued state.
  void issueToBob() {
    auto r = exchange::RecordRefreshInviteIssued(
        chans(*a), kCtx, a->Identity, ch.ID, {b->Identity.Fingerprint, "bob"}, ch.KeyVersion,
        ch.MemberVersion, ch.MemberHash, channels::deriveRefreshShortCode(inviteHash), inviteHash);
    ASSERT_TRUE(r) << errorText(r);
  }
  DirectMessageEnvelope refreshReceipt(std::string proof = "") {
    if (proof.empty()) {
      // The proof comes from B's store, so it shows that B's own copy holds the channel key. A
      // passed-in proof replaces it while the other fields stay correct, which leaves the proof as
      // the sole reason for a refusal.
      proof = exchange::BuildRefreshAppliedProof(chans(*b), kCtx, ch.ID, ch.KeyVersion,
                                                 ch.MemberVersion, ch.MemberHash, inviteHash)
                  .value();
    }
    return builder()
        .BuildChannelRefreshAppliedEnvelope(
            b->Identity, aliceInBob, ch.ID, ch.KeyVersion, ch.MemberVersion, ch.MemberHash,
            ch.LastTransitionKind, ch.LastTransitionFingerprint, ch.LastTransitionKeyFromVersion,
            ch.LastTransitionMemberFromVersion, channels::deriveRefreshShortCode(inviteHash),
            inviteHash, proof, Time())
        .value();
  }
  // Works like refreshReceipt, except that the proof covers the transition and no invite is named.
  DirectMessageEnvelope transitionReceipt(std::string proof = "") {
    if (proof.empty()) {
      proof = exchange::BuildTransitionCurrentProof(
                  chans(*b), kCtx, ch.ID, ch.KeyVersion, ch.MemberVersion, ch.MemberHash,
                  ch.LastTransitionKind, ch.LastTransitionFingerprint,
                  ch.LastTransitionKeyFromVersion, ch.LastTransitionMemberFromVersion)
                  .value();
    }
    return builder()
        .BuildChannelTransitionCurrentEnvelope(
            b->Identity, aliceInBob, ch.ID, ch.KeyVersion, ch.MemberVersion, ch.MemberHash,
            ch.LastTransitionKind, ch.LastTransitionFingerprint, ch.LastTransitionKeyFromVersion,
            ch.LastTransitionMemberFromVersion, proof, Time())
        .value();
  }

  channels::Channel ch;
};

// Each acknowledgement with a real proof: a forged proof is refused and writes nothing; the real
// one makes B current with one note; its copy is a duplicate that writes nothing more.
TEST_F(ExchangeChannelsTest, AcknowledgementsWithRealProofsApplyOnce) {
  for (bool transition : {false, true}) {
    SCOPED_TRACE(transition ? "transition current" : "refresh applied");
    if (transition) SetUp();  // a fresh channel, B not yet seen current
    // The transition receipt does not need an invite, but issuing one in both rounds gives them
    // the same starting state, "issued".
    issueToBob();
    ASSERT_EQ(bobState(), "issued");
    // Proper Base64URL text for 32 bytes, but not made with the channel key, so the refusal comes
    // from verifying the proof.
    const std::string forged = Base64URLEncode(Bytes(32, 7));
    const DirectMessageEnvelope bad =
        transition ? transitionReceipt(forged) : refreshReceipt(forged);
    const DirectMessageEnvelope good = transition ? transitionReceipt() : refreshReceipt();
    // With key version 1, member version 2 and a transition from member version 1, the refresh
    // note reads "bob applied refresh key_generation 1 member_generation 2 on #room
    // transition=add_member target=", then B's fingerprint and " from_member=1".
    const std::string note =
        Sprintf(transition ? "bob proved current transition key_generation %d member_generation %d"
                           : "bob applied refresh key_generation %d member_generation %d",
                ch.KeyVersion, ch.MemberVersion) +
        " on #room transition=add_member target=" + b->Identity.Fingerprint +
        Sprintf(" from_member=%d", ch.LastTransitionMemberFromVersion);

    // Setting up the channel may already have left system notes, so the test compares against this
    // count and not against zero.
    const size_t before = notes().size();
    EXPECT_EQ(
        errorText(owner().ApplyEnvelope(kCtx, a->Identity, bad)),
        Sprintf("channel %s proof verification failed", transition ? "transition" : "refresh"));
    EXPECT_EQ(notes().size(), before);
    EXPECT_EQ(bobState(), "issued");
    // No index row may remain from the refused receipt.
    EXPECT_EQ(indexRows(), 0);

    auto applied = owner().ApplyEnvelope(kCtx, a->Identity, good);
    ASSERT_TRUE(applied) << errorText(applied);
    EXPECT_FALSE(applied->Duplicate);
    EXPECT_EQ(applied->Applied.Channel.ID, ch.ID);
    EXPECT_EQ(applied->Sender.Fingerprint, b->Identity.Fingerprint);
    ASSERT_EQ(notes().size(), before + 1);
    EXPECT_EQ(notes().back(), note);
    EXPECT_EQ(bobState(), "current");

    // The very same envelope is applied a second time. It succeeds as a duplicate and still
    // reports the channel, while the note count and the index stay at one addition.
    auto again = owner().ApplyEnvelope(kCtx, a->Identity, good);
    ASSERT_TRUE(again) << errorText(again);
    EXPECT_TRUE(again->Duplicate);
    EXPECT_EQ(again->Applied.Channel.ID, ch.ID);
    EXPECT_EQ(notes().size(), before + 1);
    EXPECT_EQ(indexRows(), 1);
  }
}

// A's relay of its channel message to B, closed by B's receipt for the imported envelope.
TEST_F(ExchangeChannelsTest, ImportedChannelTransportMarksTheSendersDelivery) {
  // The relay runs in a fixed order: store the message, prepare its transport form, track a
  // delivery for each recipient, seal, then write the envelope's id onto the delivery. The last
  // step links the two, because a receipt finds its delivery by that id.
  auto stored = chans(*a).SendMessage(kCtx, ch.ID, "hello room", a->Identity);
  ASSERT_TRUE(stored) << errorText(stored);
  auto prepared =
      exchange::PrepareTransportMessage(chans(*a), kCtx, ch.ID, a->Identity, stored->first);
  ASSERT_TRUE(prepared) << errorText(prepared);
  auto rows = exchange::TrackOutbound(chans(*a), kCtx, prepared->Recipients, prepared->Message);
  // One row is expected, as B is the only member besides the sender.
  ASSERT_TRUE(rows && rows->size() == 1u) << errorText(rows);
  auto envelope =
      exchange::SealTransportEnvelope(a->Identity, bobInAlice, prepared->Message, clock);
  ASSERT_TRUE(envelope) << errorText(envelope);
  // The id is computed from the sealed envelope, so it cannot be known when the delivery is first
  // tracked. It differs from the channel message id, which the receipt carries separately.
  const std::string transportID = *crypto::MessageID(*envelope);
  ASSERT_TRUE(
      exchange::SetTransportMessageID(chans(*a), kCtx, rows->front().DeliveryID, transportID));
  // Five minutes before the clock's present time, so the later check on AckedAt can tell the
  // import time from the time of application.
  const Time imported = clock.Now().Add(-std::chrono::minutes(5));
  const exchange::Delivery tracked =
      exchange::LookupDelivery(chans(*a), kCtx, rows->front().DeliveryID)->value();
  // Only the sender, the contact and the target vary. Channel and message ids stay correct, so the
  // refusals below come from the wrong sender or the unknown target.
  auto receiptFrom = [&](const Profile& from, const contacts::Contact& owner,
                         const std::string& target) {
    return builder()
        .BuildMailboxImportedEnvelope(from.Identity, owner, "channel_transport", target, ch.ID,
                                      prepared->Message.MessageID, Time(), imported)
        .value();
  };

  const std::string c_ = c->Identity.Fingerprint;
  // C is a contact of A and its receipt names a real transport id, so it gets as far as the
  // recipient check, which refuses it.
  EXPECT_EQ(errorText(owner().ApplyEnvelope(kCtx, a->Identity,
                                            receiptFrom(*c, aliceInCarol, transportID))),
            "delivery receipt sender " + c_ + " is not the recipient of target " + transportID);
  // B is the right sender here, but the lookup finds no delivery, so the recipient check is not
  // reached.
  EXPECT_EQ(errorText(owner().ApplyEnvelope(kCtx, a->Identity,
                                            receiptFrom(*b, aliceInBob, "no-such-envelope"))),
            "channel delivery record not found");
  // The whole row is compared with the earlier snapshot, so a change to a field not named in this
  // test would also show.
  EXPECT_EQ(exchange::LookupDelivery(chans(*a), kCtx, rows->front().DeliveryID)->value(), tracked);
  EXPECT_EQ(indexRows(), 0);

  const DirectMessageEnvelope receipt = receiptFrom(*b, aliceInBob, transportID);
  auto applied = owner().ApplyEnvelope(kCtx, a->Identity, receipt);
  ASSERT_TRUE(applied) << errorText(applied);
  const exchange::Delivery& d = applied->Applied.ChannelDelivery;
  EXPECT_EQ(d.DeliveryID, rows->front().DeliveryID);
  EXPECT_EQ(d.State, "delivered");
  EXPECT_EQ(d.DeliveredVia, "mailbox_receipt");
  EXPECT_EQ(d.AckedAt, imported);
  EXPECT_EQ(applied->Applied.Channel.ID, ch.ID);

  auto again = owner().ApplyEnvelope(kCtx, a->Identity, receipt);
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_TRUE(again->Duplicate);
  // The repeated receipt reports the same delivery as the first, import time included.
  EXPECT_EQ(again->Applied.ChannelDelivery, d);
  EXPECT_EQ(again->Applied.Channel.ID, ch.ID);
  EXPECT_EQ(indexRows(), 1);
}

// Applies one envelope from eight threads at once: a single thread may record it, and the others
// must succeed as duplicates without a second note.
TEST_F(ExchangeChannelsTest, EightCopiesOfAnAcknowledgementWriteOneNote) {
  issueToBob();
  const DirectMessageEnvelope receipt = refreshReceipt();
  const size_t before = notes().size();
  constexpr int kThreads = 8;
  // Threads wait here until all eight have built their service, so the calls overlap as far as
  // possible instead of running one after another.
  std::barrier start(kThreads);
  // Prefilled with a failure, so a slot that no thread wrote fails the test. Each thread writes
  // just its own element of a vector that is not resized, so no lock is needed.
  std::vector<Result<ApplyResult>> results(kThreads, Fail(NewError("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const Service s = owner();
      start.arrive_and_wait();
      results[i] = s.ApplyEnvelope(kCtx, a->Identity, receipt);
    });
  }
  // Joining first makes the threads' results visible here and ends their use of the local
  // variables they captured by reference.
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    // Adds 1 for a result that is not a duplicate, so seven duplicates and one fresh result give
    // 1.
    fresh += !r->Duplicate;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(notes().size(), before + 1);
  EXPECT_EQ(indexRows(), 1);
  EXPECT_EQ(bobState(), "current");
}

}  // namespace
}  // namespace norvex::receipts
