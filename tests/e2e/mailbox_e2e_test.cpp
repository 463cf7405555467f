// Three profiles over the real network stack on loopback: A writes to B while B is away, B's
// delegate C keeps the message, and B fetches and imports it when it is back. A–B and B–C are
// mutual contacts; A and C never meet but through the DHT.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/mailbox/client.h"
#include "norvex/connectivity/mailbox/history.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

using namespace std::chrono_literals;

const Context kCtx = Context::Background();

using testing::eventually;

struct MailboxPeer : testing::Profile {
  explicit MailboxPeer(std::string name)
      : Profile(std::move(name), [](config::Config& cfg) {
          testing::OfflineNetwork(cfg);
          cfg.Mailbox.FetchInterval = "1s";
          cfg.Mailbox.FetchFailureBackoff = "1s";
          cfg.Mailbox.FetchMaxBackoff = "1s";
        }) {}
  // holdRetries keeps the direct retry job off this peer's undelivered messages.
  void open(bool holdRetries = false) {
    Options o = testing::loopbackOptions();
    if (holdRetries) o.scheduler.deliveryRetrySpacing = std::chrono::hours(1);
    o.mailboxLimits = limits;
    ASSERT_TRUE(Profile::open(o, true)) << openError;
  }
  void close() { EXPECT_TRUE(Profile::close()); }

  // What one owner may hold here, from the next opening on.
  mailbox::Options limits{};

  std::string peerID() const { return app->DHT()->Host().ID().String(); }
  std::string bootstrapAddress() const {
    return app->DHT()->Host().ListenAddrs().front().String() + "/p2p/" + peerID();
  }
  mailbox::Service& mailbox() const { return app->MailboxService(); }
  std::vector<mailbox::StoredEnvelope> storedFor(const std::string& owner) const {
    auto rows = mailbox().ListStoredForOwner(kCtx, owner, 0);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<mailbox::StoredEnvelope>{};
  }
  std::string queueState(const std::string& messageID) const {
    auto items = mailbox().ListQueue(kCtx, 0);
    if (!items) return "error: " + items.error().Text();
    for (const auto& item : *items) {
      if (item.MessageID == messageID) return item.State;
    }
    return "";
  }
  std::vector<mailbox::QueueItem> queue() const {
    auto items = mailbox().ListQueue(kCtx, 0);
    EXPECT_TRUE(items) << items.error().Text();
    return items ? *items : std::vector<mailbox::QueueItem>{};
  }
  // The fetch job stays off while paused; the setting is kept across openings.
  void pauseFetches(bool paused) {
    config::Config cfg = *app->Config();
    cfg.Mailbox.FetchPaused = paused;
    auto updated = app->UpdateConfig(std::move(cfg));
    ASSERT_TRUE(updated) << updated.error().Text();
  }
  int copies(const std::string& from, const std::string& text) const {
    auto history = messages().ListConversation(kCtx, from);
    if (!history) return -1;
    return static_cast<int>(std::ranges::count_if(
        *history, [&](const messages::StoredMessage& m) { return m.BodyPlaintext == text; }));
  }
};

// One request on the mailbox protocol as any peer could write it; the reply, or the failure of
// its read (a reset reads as one).
Result<protocol::TransportPacket> rawMailboxExchange(const MailboxPeer& from, const MailboxPeer& to,
                                                     const nlohmann::ordered_json& packet) {
  p2p::host::Host& host = from.app->DHT()->Host();
  const p2p::host::Host& peer = to.app->DHT()->Host();
  if (auto c = host.Connect(kCtx, peer.ID(), peer.ListenAddrs()); !c) return Fail(c.error());
  auto stream = host.NewStream(kCtx, peer.ID(), connectivity::kProtocolMailbox);
  if (!stream) return Fail(stream.error());
  // Only a hang should miss it: eight 1 MB messages take seconds to read, encode and decode in
  // a sanitized build on a loaded machine.
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 30s);
  if (auto w = connectivity::writeJSONToStream(*stream, packet, false); !w) return Fail(w.error());
  connectivity::PacketReader reader = connectivity::PacketReader::OverStream(*stream);
  auto reply =
      connectivity::decodeTransportPacket(reader, connectivity::kMailboxFetchResponseReadBound);
  (void)stream->Close();
  return reply;
}

nlohmann::ordered_json fetchPacket(const std::string& owner, int limit = 8) {
  return {{"version", 1},
          {"kind", "mailbox_fetch"},
          {"mailbox_fetch", {{"owner_fingerprint", owner}, {"limit", limit}}}};
}

struct MailboxEndToEnd : ::testing::Test {
  void SetUp() override {
    for (MailboxPeer* p : {&ann, &bob, &cat}) {
      p->open(p == &ann);
      ASSERT_FALSE(HasFatalFailure());
    }
    for (auto [x, y] : {std::pair{&ann, &bob}, std::pair{&cat, &bob}}) {
      auto introduced = testing::Introduce(*x, *y);
      ASSERT_TRUE(introduced) << introduced.error().Text();
    }
    for (MailboxPeer* p : {&ann, &bob, &cat}) ASSERT_TRUE(p->publishSelf());
    aFP = ann.fingerprint();
    bFP = bob.fingerprint();
    cFP = cat.fingerprint();
  }

  // C serves B by hand and B names C its delegate; B's route is published and A finds it.
  void delegateToCat() {
    ASSERT_TRUE(cat.app->AddMailboxServedOwner(kCtx, bFP));
    ASSERT_TRUE(bob.app->AddMailboxDelegate(kCtx, cFP));
    ASSERT_TRUE(eventually([&] {
      if (!bob.app->PublishMailboxToDHT(kCtx)) return false;
      auto found = ann.app->ResolveMailboxFromDHT(kCtx, bFP, "");
      return found && found->MailboxFingerprint == cFP;
    })) << "A does not resolve B's mailbox to C";
  }

  MailboxPeer ann{"ann"};
  MailboxPeer bob{"bob"};
  MailboxPeer cat{"cat"};
  std::string aFP, bFP, cFP;
};

TEST_F(MailboxEndToEnd, AMessageWaitsAtTheDelegateAndIsFetchedOnce) {
  delegateToCat();
  ASSERT_FALSE(HasFatalFailure());

  // 2. B away: the ladder fails and the queue takes the message to C.
  bob.close();
  auto sent = ann.app->SendDirectMessage(kCtx, bFP, "kept for you");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string id = sent->Message.MessageID;
  ASSERT_TRUE(eventually([&] { return ann.queueState(id) == mailbox::kQueueStateDeposited; }))
      << ann.queueState(id) << "\n"
      << ann.log();
  // The route lookup that made it "ready" named C, and the deposit went there.
  for (const auto& item : ann.queue()) {
    if (item.MessageID == id) {
      EXPECT_EQ(item.MailboxFingerprint, cFP);
      EXPECT_GE(item.AttemptCount, 1);
    }
  }
  auto rows = cat.storedFor(bFP);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].OwnerFingerprint, identity::NormalizeFingerprint(bFP));
  EXPECT_EQ(rows[0].SourcePeerID, ann.peerID());
  EXPECT_EQ(rows[0].MessageID, id);

  // 3. B back: its fetch job takes the message from C under its own key and imports it once.
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return bob.copies(aFP, "kept for you") == 1; })) << bob.log();
  EXPECT_TRUE(eventually([&] { return cat.storedFor(bFP).empty(); }));
  // The fetch that took it is on record; later ones find nothing and succeed as well.
  ASSERT_TRUE(eventually([&] {
    auto history = bob.mailbox().ListDelegateFetchHistory(kCtx, 0);
    return history && std::ranges::any_of(*history, [](const mailbox::DelegateFetchAttempt& a) {
             return a.Status == mailbox::kAttemptSuccess && a.FetchedCount == 1 &&
                    a.DeletedCount == 1;
           });
  }));
  auto state = bob.mailbox().DelegateFetchStates(std::vector<std::string>{cFP}, Time::Now());
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].ConsecutiveFailures, 0) << state[0].LastError;

  // A hears of it through the "mailbox_imported" receipt, and its next sync lets the item go.
  ASSERT_TRUE(eventually([&] { return ann.deliveryState(id) == messages::kStateDelivered; }))
      << ann.deliveryState(id);
  auto row = ann.messages().LookupMessageByID(kCtx, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->DeliveredVia, messages::kDeliveredViaMailboxReceipt);
  EXPECT_TRUE(eventually([&] { return ann.queueState(id).empty(); }));
  EXPECT_EQ(bob.copies(aFP, "kept for you"), 1);

  // 5. A cannot fetch B's mailbox at C: C knows the key of the connection, not the claim.
  bob.close();
  auto again = ann.app->SendDirectMessage(kCtx, bFP, "second");
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_TRUE(eventually([&] { return cat.storedFor(bFP).size() == 1; }));
  auto advertisement = ann.app->ResolveMailboxFromDHT(kCtx, bFP, cFP);
  ASSERT_TRUE(advertisement) << advertisement.error().Text();
  auto client = ann.app->MailboxClient();
  ASSERT_TRUE(client);
  mailbox::FetchOutcome stolen =
      client->FetchMailbox(kCtx, bFP, cFP, advertisement->Signed.Payload.EndpointHints, 0);
  ASSERT_TRUE(stolen.Err);
  EXPECT_EQ(stolen.Err->Text(), "mailbox fetch rejected: owner authentication mismatch");
  EXPECT_TRUE(stolen.Processed.empty());
  EXPECT_EQ(cat.storedFor(bFP).size(), 1u);

  // What C answers any peer by a reset, and the fetches it refuses; none of it touches the row.
  const std::string big(int64_t{1} << 20, 'x');
  const nlohmann::ordered_json resets[] = {
      {{"version", 2}, {"kind", "mailbox_fetch"}, {"mailbox_fetch", {{"owner_fingerprint", aFP}}}},
      {{"version", 1},
       {"kind", "mailbox_fetch_ack"},
       {"mailbox_fetch_ack", {{"owner_fingerprint", aFP}}}},
      {{"version", 1},
       {"kind", "mailbox_store"},
       {"mailbox_store", nlohmann::ordered_json::object()}},
      {{"version", 1}, {"kind", "mailbox_store"}, {"padding", big}},
  };
  for (const auto& packet : resets) {
    auto reply = rawMailboxExchange(ann, cat, packet);
    EXPECT_FALSE(reply) << packet.dump().substr(0, 120);
  }
  const std::pair<std::string, std::string> refusals[] = {
      {bFP, "owner authentication mismatch"},
      {aFP, "mailbox owner is not served here"},
  };
  for (const auto& [owner, text] : refusals) {
    auto reply = rawMailboxExchange(ann, cat, fetchPacket(owner));
    ASSERT_TRUE(reply) << reply.error().Text();
    ASSERT_TRUE(reply->MailboxFetchResponseMember);
    EXPECT_EQ(reply->MailboxFetchResponseMember->Error, text);
    EXPECT_TRUE(reply->MailboxFetchResponseMember->Messages.empty());
  }
  EXPECT_EQ(cat.storedFor(bFP).size(), 1u);

  // 4. C restarts on its own directory and keeps the row; B gets it when back.
  cat.close();
  cat.open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(cat.storedFor(bFP).size(), 1u);
  // C listens on a new port now: it joins the DHT through A, and B's republish carries the new
  // address in B's route.
  ASSERT_TRUE(cat.app->AddDHTBootstrapPeer(kCtx, ann.bootstrapAddress()));
  ASSERT_TRUE(cat.publishSelf());
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(eventually([&] { return bob.copies(aFP, "second") == 1; })) << bob.log();
  EXPECT_TRUE(eventually([&] { return cat.storedFor(bFP).empty(); }));
}

// 3, again: B is back while A's direct retry and B's fetch bring the same messages at once;
// whichever comes second finds them taken in, and C lets its copies go.
TEST_F(MailboxEndToEnd, ARetryRacingTheFetchLeavesOneCopy) {
  delegateToCat();
  ASSERT_FALSE(HasFatalFailure());
  bob.pauseFetches(true);
  ASSERT_FALSE(HasFatalFailure());
  bob.close();
  const std::vector<std::string> texts{"raced 1", "raced 2", "raced 3"};
  std::vector<std::string> ids;
  for (const auto& text : texts) {
    auto sent = ann.app->SendDirectMessage(kCtx, bFP, text);
    ASSERT_TRUE(sent) << sent.error().Text();
    ids.push_back(sent->Message.MessageID);
  }
  ASSERT_TRUE(eventually([&] { return cat.storedFor(bFP).size() == texts.size(); })) << ann.log();

  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(bob.publishSelf());
  // The start of B's fetch job and A's retries, together.
  std::atomic<bool> done{false};
  std::thread retries([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      (void)ann.app->RetryPendingDeliveries(kCtx, 0);
      std::this_thread::sleep_for(100ms);
    }
  });
  bob.pauseFetches(false);
  const bool settled = eventually([&] {
    for (const auto& id : ids) {
      if (ann.deliveryState(id) != messages::kStateDelivered) return false;
    }
    return cat.storedFor(bFP).empty() && std::ranges::all_of(texts, [&](const std::string& t) {
             return bob.copies(aFP, t) == 1;
           });
  });
  done = true;
  retries.join();
  ASSERT_TRUE(settled) << bob.log();
  // The fetch that found them taken in is on record as a success; no copy comes late.
  EXPECT_TRUE(eventually([&] {
    auto state = bob.mailbox().DelegateFetchStates(std::vector<std::string>{cFP}, Time::Now());
    auto history = bob.mailbox().ListDelegateFetchHistory(kCtx, 0);
    return state.size() == 1 && state[0].ConsecutiveFailures == 0 && history &&
           std::ranges::any_of(*history, [](const mailbox::DelegateFetchAttempt& a) {
             return a.Status == mailbox::kAttemptSuccess && a.FetchedCount > 0;
           });
  }));
  std::this_thread::sleep_for(1500ms);
  for (const auto& text : texts) EXPECT_EQ(bob.copies(aFP, text), 1) << text;
}

// 6. C lets one source take a quarter of what an owner may hold: A's flood for B stops there
// with the quota's text, nothing C holds is lost, and every message reaches B once it is back.
struct MailboxQuotaEndToEnd : MailboxEndToEnd {
  MailboxQuotaEndToEnd() {
    cat.limits = {.OwnerQuotaRows = 8, .OwnerQuotaBytes = int64_t{1} << 30};
  }
};

TEST_F(MailboxQuotaEndToEnd, AFloodStopsAtTheSendersShare) {
  delegateToCat();
  ASSERT_FALSE(HasFatalFailure());
  bob.close();
  std::vector<std::string> texts, ids;
  for (int i = 0; i < 5; ++i) {
    texts.push_back(Sprintf("flood %d", i));
    auto sent = ann.app->SendDirectMessage(kCtx, bFP, texts.back());
    ASSERT_TRUE(sent) << sent.error().Text();
    ids.push_back(sent->Message.MessageID);
  }
  const std::string refusal = "mailbox rejected envelope: mailbox quota exceeded for " +
                              identity::NormalizeFingerprint(bFP);
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(
        ann.queue(), [&](const mailbox::QueueItem& item) { return item.LastError == refusal; });
  })) << ann.log();
  auto rows = cat.storedFor(bFP);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.SourcePeerID, ann.peerID());
    EXPECT_NE(std::ranges::find(ids, row.MessageID), ids.end()) << row.MessageID;
  }
  const auto deposited = std::ranges::count_if(ann.queue(), [](const mailbox::QueueItem& item) {
    return item.State == mailbox::kQueueStateDeposited;
  });
  EXPECT_EQ(deposited, 2);

  // B's fetches make room; the rest follow, and each message is taken in once.
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(eventually(
      [&] {
        return std::ranges::all_of(texts,
                                   [&](const std::string& t) { return bob.copies(aFP, t) == 1; });
      },
      60s))
      << bob.log();
  EXPECT_TRUE(eventually([&] { return cat.storedFor(bFP).empty(); }));
  for (const auto& id : ids) {
    EXPECT_TRUE(eventually([&] { return ann.deliveryState(id) == messages::kStateDelivered; }))
        << id;
  }
}

// The lease path: C offers, B accepts and grants a lease, C accepts it; B's fetches carry the
// lease's credential. B's revocation reaches C as a message, and C's job applies it.
TEST_F(MailboxEndToEnd, ALeaseCarriesTheFetchAndItsRevocationEndsIt) {
  auto offer = cat.app->CreateMailboxServiceOfferInvite(Duration::zero());
  ASSERT_TRUE(offer) << offer.error().Text();
  auto candidate = bob.app->AcceptMailboxServiceOfferInvite(kCtx, offer->InviteString);
  ASSERT_TRUE(candidate) << candidate.error().Text();
  EXPECT_EQ(candidate->first.Fingerprint, cFP);
  auto lease = bob.app->CreateMailboxLeaseInvite(kCtx, cFP, Duration::zero());
  ASSERT_TRUE(lease) << lease.error().Text();
  auto accepted = cat.app->AcceptMailboxLeaseInvite(kCtx, lease->InviteString);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(accepted->Lease.State, mailbox::kLeaseStateAccepted);
  EXPECT_EQ(accepted->Owner.SourceKind, mailbox::kSourceKindLease);
  EXPECT_EQ(accepted->Owner.OwnerFingerprint, identity::NormalizeFingerprint(bFP));
  // The trust mark of the contact the invite came from stays as it was.
  auto bobAtCat = cat.contacts().Lookup(kCtx, bFP);
  ASSERT_TRUE(bobAtCat);
  EXPECT_FALSE(bobAtCat->Verified);
  ASSERT_TRUE(eventually([&] {
    if (!bob.app->PublishMailboxToDHT(kCtx)) return false;
    auto found = ann.app->ResolveMailboxFromDHT(kCtx, bFP, "");
    return found && found->MailboxFingerprint == cFP;
  })) << "A does not resolve B's mailbox to C";

  // The owner itself, fetching without the lease's credential, is refused.
  auto bare = rawMailboxExchange(bob, cat, fetchPacket(bFP));
  ASSERT_TRUE(bare) << bare.error().Text();
  ASSERT_TRUE(bare->MailboxFetchResponseMember);
  EXPECT_EQ(bare->MailboxFetchResponseMember->Error, "mailbox lease auth is required");

  auto route = ann.app->ResolveMailboxFromDHT(kCtx, bFP, cFP);
  ASSERT_TRUE(route) << route.error().Text();
  bob.close();
  auto sent = ann.app->SendDirectMessage(kCtx, bFP, "under the lease");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string id = sent->Message.MessageID;
  ASSERT_TRUE(eventually([&] { return ann.queueState(id) == mailbox::kQueueStateDeposited; }))
      << ann.queueState(id);
  EXPECT_EQ(cat.storedFor(bFP).size(), 1u);
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return bob.copies(aFP, "under the lease") == 1; })) << bob.log();
  EXPECT_TRUE(eventually([&] { return cat.storedFor(bFP).empty(); }));
  EXPECT_TRUE(eventually([&] { return ann.deliveryState(id) == messages::kStateDelivered; }));

  // 7. The revocation goes to C as a message; C's job applies it and refuses B's mail after.
  auto revoke = bob.app->CreateMailboxLeaseRevokeInvite(kCtx, cFP, Duration::zero());
  ASSERT_TRUE(revoke) << revoke.error().Text();
  ASSERT_TRUE(eventually([&] {
    auto owner = cat.mailbox().LookupServedOwner(kCtx, bFP);
    return owner && !owner->has_value();
  })) << cat.log();
  auto leases = cat.mailbox().ListLeases(kCtx, 0);
  ASSERT_TRUE(leases) << leases.error().Text();
  ASSERT_FALSE(leases->empty());
  EXPECT_EQ(leases->front().State, mailbox::kLeaseStateRevoked);
  auto eligible = bob.app->eligibleMailboxDelegates(kCtx);
  ASSERT_TRUE(eligible) << eligible.error().Text();
  EXPECT_TRUE(eligible->empty());
  auto fetchesBefore = bob.mailbox().ListDelegateFetchHistory(kCtx, 0);
  ASSERT_TRUE(fetchesBefore);

  // C refuses what A still brings it under B's old route.
  auto refused = ann.app->SendDirectMessage(kCtx, bFP, "after the revocation");
  ASSERT_TRUE(refused) << refused.error().Text();
  auto client = ann.app->MailboxClient();
  ASSERT_TRUE(client);
  auto deposit = client->DepositEnvelopeViaMailbox(
      kCtx, bFP, cFP, route->Signed.Payload.EndpointHints, refused->Message.Envelope);
  ASSERT_FALSE(deposit);
  EXPECT_EQ(deposit.error().Text(),
            Sprintf("mailbox rejected envelope: mailbox recipient %s is not served by this "
                    "mailbox peer",
                    bFP));
  bob.close();
  EXPECT_TRUE(cat.storedFor(bFP).empty());
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  // No fetch for C is recorded once C is no longer eligible.
  std::this_thread::sleep_for(1s);
  auto fetchesAfter = bob.mailbox().ListDelegateFetchHistory(kCtx, 0);
  ASSERT_TRUE(fetchesAfter);
  EXPECT_EQ(fetchesAfter->size(), fetchesBefore->size());
}

// 8. The delegate invite: B names C, C serves B under the invite; one deposit, one fetch.
TEST_F(MailboxEndToEnd, ADelegateInviteServesTheOwner) {
  auto invite = bob.app->CreateMailboxDelegateInvite(kCtx, cFP, Duration::zero());
  ASSERT_TRUE(invite) << invite.error().Text();
  auto served = cat.app->AcceptMailboxDelegateInvite(kCtx, invite->InviteString);
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(served->Owner.SourceKind, mailbox::kSourceKindInvite);
  ASSERT_TRUE(bob.app->AddMailboxDelegate(kCtx, cFP));
  ASSERT_TRUE(eventually([&] {
    if (!bob.app->PublishMailboxToDHT(kCtx)) return false;
    auto found = ann.app->ResolveMailboxFromDHT(kCtx, bFP, "");
    return found && found->MailboxFingerprint == cFP;
  }));
  bob.close();
  auto sent = ann.app->SendDirectMessage(kCtx, bFP, "by invite");
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(eventually(
      [&] { return ann.queueState(sent->Message.MessageID) == mailbox::kQueueStateDeposited; }));
  ASSERT_EQ(cat.storedFor(bFP).size(), 1u);
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return bob.copies(aFP, "by invite") == 1; })) << bob.log();
  EXPECT_TRUE(eventually([&] { return cat.storedFor(bFP).empty(); }));
}

// Of three messages held at C the second cannot be taken in yet (B knows no such sender): B's
// fetch takes the first and the third, and C keeps only the second.
TEST_F(MailboxEndToEnd, AFetchLeavesOnlyWhatCannotBeTakenInYet) {
  ASSERT_TRUE(cat.app->AddMailboxServedOwner(kCtx, bFP));
  auto contact = messages::GetConversationContact(kCtx, ann.app->Store(), ann.storageKey(), bFP);
  ASSERT_TRUE(contact) << contact.error().Text();
  std::vector<protocol::DirectMessageEnvelope> held;
  for (const std::string text : {"first", "second", "third"}) {
    auto sealed = crypto::SealDirect(ann.app->Identity(), *contact, AsBytes(text));
    ASSERT_TRUE(sealed) << sealed.error().Text();
    held.push_back(*sealed);
  }
  held[1].SenderFingerprint = std::string(32, 'f');
  auto depositor = ann.app->MailboxClient();
  ASSERT_TRUE(depositor);
  const std::vector<std::string> hints{cat.bootstrapAddress()};
  for (const auto& e : held) {
    auto stored = depositor->DepositEnvelopeViaMailbox(kCtx, bFP, cFP, hints, e);
    ASSERT_TRUE(stored) << stored.error().Text();
  }
  ASSERT_EQ(cat.storedFor(bFP).size(), 3u);

  auto fetcher = bob.app->MailboxClient();
  ASSERT_TRUE(fetcher);
  mailbox::FetchOutcome fetched = fetcher->FetchMailbox(kCtx, bFP, cFP, hints, 8);
  EXPECT_FALSE(fetched.Err) << fetched.Err->Text();
  EXPECT_EQ(fetched.Processed.size(), 2u);
  EXPECT_EQ(fetched.Acknowledged, 2);
  EXPECT_EQ(bob.copies(aFP, "first"), 1);
  EXPECT_EQ(bob.copies(aFP, "third"), 1);
  auto left = cat.storedFor(bFP);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].MessageID, messages::MessageID(held[1]).value());
}

// Nine deposits of about 1 MB each: one response would pass what a fetcher reads, so C hands
// over what fits, the oldest first, and the rest stays for the next fetch.
TEST_F(MailboxEndToEnd, AFetchResponseStaysWithinWhatTheFetcherReads) {
  ASSERT_TRUE(cat.app->AddMailboxServedOwner(kCtx, bFP));
  auto client = ann.app->MailboxClient();
  ASSERT_TRUE(client);
  const std::vector<std::string> hints{cat.bootstrapAddress()};
  for (int i = 0; i < 9; ++i) {
    protocol::DirectMessageEnvelope e;
    e.Version = protocol::kDirectMessageEnvelopeVersion;
    e.Type = std::string(protocol::kEnvelopeTypeDirectMessage);
    e.SenderFingerprint = aFP;
    e.RecipientFingerprint = bFP;
    e.CreatedAtUnix = 1'800'000'000 + i;
    e.Nonce = Sprintf("nonce-%d", i);
    e.Ciphertext = std::string(1'000'000, 'A');
    auto stored = client->DepositEnvelopeViaMailbox(kCtx, bFP, cFP, hints, e);
    ASSERT_TRUE(stored) << i << ": " << stored.error().Text();
  }
  ASSERT_EQ(cat.storedFor(bFP).size(), 9u);
  auto reply = rawMailboxExchange(bob, cat, fetchPacket(bFP, 64));
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_TRUE(reply->MailboxFetchResponseMember);
  EXPECT_EQ(reply->MailboxFetchResponseMember->Error, "");
  EXPECT_EQ(reply->MailboxFetchResponseMember->Messages.size(), 8u);
  // Without an acknowledgement nothing is deleted.
  EXPECT_EQ(cat.storedFor(bFP).size(), 9u);
}

}  // namespace
}  // namespace norvex::app
