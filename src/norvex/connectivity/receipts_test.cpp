#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/base/text.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::connectivity {
namespace {

using fixtures::MapResolver;
using fixtures::Node;

// The DHT stand-in of these tests: peers as the map resolver has them, and one mailbox for
// every owner once a mailbox fingerprint is set.
class ReceiptTestResolver final : public Resolver {
 public:
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context&, std::string_view owner,
                                                           std::string_view) override {
    // mu_ covers mailbox_ alone; peers is reached without it.
    std::lock_guard lock(mu_);
    // An unset mailbox is how a test says the DHT has no answer. This text travels unchanged
    // through receiptMailboxRoads to the end of the queued row's LastError, where a test looks for
    // it.
    if (mailbox_.empty()) return Fail(NewError("no mailbox advertisement found"));
    dht::VerifiedMailboxAdvertisement ad;
    ad.OwnerFingerprint = std::string(owner);
    ad.MailboxFingerprint = mailbox_;
    // One fixed address for every mailbox. TheSendersDelegateIsReachedWithoutTheDHT puts the same
    // string into staleHints to close this road, so the two must stay equal.
    ad.Signed.Payload.EndpointHints = {"/ip4/127.0.0.1/tcp/1/p2p/mailbox"};
    return ad;
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                     std::string_view fingerprint) override {
    return peers.ResolvePeer(ctx, fingerprint);
  }
  // An empty fingerprint takes the mailbox away again, so a test can open and close the DHT's road
  // between sends.
  void SetMailbox(std::string fingerprint) {
    std::lock_guard lock(mu_);
    mailbox_ = std::move(fingerprint);
  }

  MapResolver peers;

 private:
  std::mutex mu_;
  std::string mailbox_;
};

// A mailbox client that takes every deposit (or fails each with one error) and keeps them.
class RecordingMailboxClient final : public MailboxClient {
 public:
  // Owned copies, because the recipient and mailbox arrive as views that need not outlive the
  // call.
  struct Deposit {
    std::string Recipient;
    std::string Mailbox;
    std::vector<std::string> Hints;
  };
  Result<void> DepositEnvelopeViaMailbox(const Context&, std::string_view recipient,
                                         std::string_view mailbox,
                                         const std::vector<std::string>& hints,
                                         const protocol::DirectMessageEnvelope&) override {
    std::lock_guard lock(mu_);
    // A refused deposit returns before the recording below, so the size of deposits counts the
    // accepted ones.
    if (fail) return Fail(*fail);
    // The emptiness check keeps the default from refusing a road that has no hints. The whole list
    // must match, so a road to the same mailbox at other hints still goes through.
    if (!staleHints.empty() && hints == staleHints) {
      return Fail(NewError("connect to mailbox: no answer at the old address"));
    }
    deposits.push_back({std::string(recipient), std::string(mailbox), hints});
    return {};
  }
  // receiptMailboxRoads calls this once for each mailbox the resolver names, and not when the
  // resolver fails, so noted shows which sends had a DHT answer.
  void NoteOwnerDelegate(std::string_view owner, std::string_view delegate) override {
    std::lock_guard lock(mu_);
    noted.emplace_back(owner, delegate);
  }
  // The same roads for any owner. They are returned as a copy because receiptMailboxRoads moves
  // elements out of the list it gets, and nearby must still be whole for the next send.
  std::vector<MailboxRoad> OwnerDelegatesNearby(std::string_view) const override {
    std::lock_guard lock(mu_);
    return nearby;
  }
  // Part of the interface, but not on the receipt path: the transfer comes back unchanged and
  // without an error.
  FilePayloadDeposit DepositFilePayloadViaMailbox(const Context&, const files::Transfer& transfer,
                                                  std::string_view,
                                                  const std::vector<std::string>&) override {
    return {.Transfer = transfer, .Err = std::nullopt};
  }
  DepositCount DepositUndeliveredChannelViaMailbox(const Context&, Time, int, int) override {
    return {};
  }
  // Mutable so that the const OwnerDelegatesNearby can lock it. The tests read the fields without
  // it, after the send or pass has returned.
  mutable std::mutex mu_;
  std::optional<Error> fail;
  std::vector<Deposit> deposits;
  // Deposits at these hints fail, as at an address the mailbox left.
  std::vector<std::string> staleHints;
  std::vector<std::pair<std::string, std::string>> noted;
  // What the client reaches without the DHT.
  std::vector<MailboxRoad> nearby;
};

// Takes every receipt without opening it, so that a direct delivery is acknowledged.
class AcceptingReceiptApplier final : public ReceiptApplier {
 public:
  Result<ReceivedReceipt> ApplyEnvelope(const Context&, const records::LocalIdentity&,
                                        const protocol::DirectMessageEnvelope&) override {
    ++applied;
    // An empty result is enough, since what the sender waits for is that applying the receipt
    // succeeded.
    return ReceivedReceipt{};
  }
  // Atomic so that a test can read the count without a lock whichever thread the receiving side
  // applies on.
  std::atomic<int> applied{0};
};

// Two introduced nodes with no road between them at first: the resolver knows no peer and no
// mailbox, and a has no mailbox client. A test opens the road it is about.
struct ReceiptFixture : ::testing::Test {
  void SetUp() override {
    // sendMailboxImportReceipt looks the recipient up among a's contacts and fails without one, so
    // the nodes must know each other before any send.
    ASSERT_TRUE(messages::testing::Introduce(*a.profile, *b.profile));
    b.service->ConfigureInboundReceivers({.Receipts = &applier});
  }
  // Uses the store and key of a's own service, so it sees the rows that service queues and its
  // changes are seen by the next retry pass.
  receipts::Service queue() const {
    return receipts::Service(*a.profile->Store, a.profile->StorageKey);
  }
  std::vector<receipts::QueuedEnvelope> queued() const {
    auto rows = queue().ListQueued(kCtx, 100);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A failed
    // listing marks the test failed and gives an empty list.
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<receipts::QueuedEnvelope>{};
  }
  // A direct message that b both signed and deposited. The two fingerprints must agree, or
  // sendMailboxImportReceipt returns without sending.
  MailboxImportedEnvelope importedFromB(std::string id = "m-1") const {
    return {.EnvelopeType = std::string(protocol::kEnvelopeTypeDirectMessage),
            .MessageID = std::move(id),
            .ChannelID = "",
            .ChannelMessageID = "",
            .SenderFingerprint = b.fingerprint(),
            .TransportSenderFingerprint = b.fingerprint(),
            .StoredAt = Time::FromUnix(1'700'000'000)};
  }

  ReceiptTestResolver resolver;
  AcceptingReceiptApplier applier;
  RecordingMailboxClient mailboxClient;
  Node a{"ann", 0x41, &resolver};
  // b gets no resolver, as in these tests it receives and does not look anyone up.
  Node b{"bob", 0x42, nullptr};
};

// Each case stops at a different guard of sendMailboxImportReceipt. These are successes and not
// errors: there is nobody to tell, so nothing is left to retry.
TEST_F(ReceiptFixture, ImportsThatGetNoReceiptSendAndQueueNothing) {
  auto cases = std::vector<std::pair<std::string, MailboxImportedEnvelope>>{};
  auto add = [&](std::string name, auto change) {
    MailboxImportedEnvelope e = importedFromB();
    change(e);
    cases.emplace_back(std::move(name), std::move(e));
  };
  add("contact request", [](auto& e) { e.EnvelopeType = "contact_request"; });
  // Both fingerprints are blank so that they still agree, which leaves the empty recipient as the
  // reason to stop.
  add("no sender", [](auto& e) { e.SenderFingerprint = e.TransportSenderFingerprint = " "; });
  // Padded and in upper case, so it equals a's own fingerprint only once both sides are
  // normalized.
  add("sent by this peer", [&](auto& e) {
    e.SenderFingerprint = e.TransportSenderFingerprint = "  " + ToUpper(a.fingerprint()) + " ";
  });
  // The signer is b, a known contact, so the mismatch with the depositor is the one thing that
  // holds this receipt back.
  add("deposited by another peer than the signer",
      [](auto& e) { e.TransportSenderFingerprint = std::string(32, 'f'); });
  for (const auto& [name, imported] : cases) {
    EXPECT_TRUE(a.service->sendMailboxImportReceipt(kCtx, imported)) << name;
  }
  EXPECT_TRUE(queued().empty());
  // deliverReceiptDirect counts an attempt before it resolves the peer, so zero means that no case
  // got as far as sending.
  EXPECT_EQ(a.service->State().ReceiptAttempts, 0);
  EXPECT_EQ(applier.applied, 0);
}

TEST_F(ReceiptFixture, AReachableSenderGetsItDirectly) {
  resolver.peers.Set(b.fingerprint(), {b.hint()});
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB()));
  EXPECT_EQ(applier.applied, 1);
  EXPECT_TRUE(queued().empty());
  const State s = a.service->State();
  EXPECT_EQ(s.ReceiptAttempts, 1);
  EXPECT_EQ(s.ReceiptSuccesses, 1);
  // Set by noteReceiptPeerAt, which runs after a direct delivery and not after a deposit.
  EXPECT_EQ(s.LastReceiptPeerID, b.host->ID().String());
  ASSERT_FALSE(s.RecentOutcomes.empty());
  EXPECT_EQ(s.RecentOutcomes.back().Kind, "receipt");
}

TEST_F(ReceiptFixture, AnUnreachableSenderWithoutMailboxHasItQueued) {
  // The send succeeds although nothing was delivered: once the queue has the receipt,
  // deliverOrQueueReceiptEnvelope reports no error.
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB()));
  const State s = a.service->State();
  EXPECT_EQ(s.ReceiptAttempts, 1);
  // One failure, though both the direct road and the mailbox lookup failed: deliverReceiptEnvelope
  // notes one outcome for the whole send.
  EXPECT_EQ(s.ReceiptFailures, 1);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  // The send that failed before queueing counts as the first attempt, so the row starts at 1 and
  // not 0.
  EXPECT_EQ(rows[0].AttemptCount, 1);
  EXPECT_EQ(rows[0].Kind, "mailbox_imported");
  EXPECT_EQ(rows[0].TargetType, "direct_message");
  EXPECT_EQ(rows[0].TargetMessageID, "m-1");
  EXPECT_EQ(rows[0].RecipientFingerprint, b.fingerprint());
  // The text keeps both causes, the direct failure first and the mailbox one last; the tests match
  // only the two ends, not the network's own words between them.
  EXPECT_TRUE(rows[0].LastError.starts_with("deliver receipt direct: ")) << rows[0].LastError;
  EXPECT_TRUE(rows[0].LastError.ends_with("; resolve mailbox: no mailbox advertisement found"))
      << rows[0].LastError;

  // Until a mailbox client is installed the deposit fails with its own text, and the receipt
  // stays queued.
  resolver.SetMailbox("mailbox-of-bob");
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-2")));
  rows = queued();
  ASSERT_EQ(rows.size(), 2u);
  const std::string want = "; deposit receipt via mailbox: mailbox client is not configured";
  // Either row may be m-2, as the order of the listing is not relied on. The m-1 row keeps its
  // earlier text, so it cannot satisfy this check.
  EXPECT_TRUE(rows[0].LastError.ends_with(want) || rows[1].LastError.ends_with(want));
}

TEST_F(ReceiptFixture, AnUnreachableSenderWithAMailboxHasItDeposited) {
  resolver.SetMailbox("mailbox-of-bob");
  a.service->ConfigureMailboxClient(&mailboxClient);
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB()));
  ASSERT_EQ(mailboxClient.deposits.size(), 1u);
  EXPECT_EQ(mailboxClient.deposits[0].Recipient, b.fingerprint());
  EXPECT_EQ(mailboxClient.deposits[0].Mailbox, "mailbox-of-bob");
  EXPECT_EQ(mailboxClient.deposits[0].Hints.size(), 1u);
  const State s = a.service->State();
  EXPECT_EQ(s.ReceiptSuccesses, 1);
  // The direct attempt did fail, but deliverReceiptEnvelope notes no failure for it once a deposit
  // succeeds.
  EXPECT_EQ(s.ReceiptFailures, 0);
  // A deposit reaches no peer directly, so there is no peer id to show.
  EXPECT_TRUE(s.LastReceiptPeerID.empty());
  EXPECT_TRUE(s.LastReceiptError.empty());
  EXPECT_TRUE(queued().empty());
  a.service->ConfigureMailboxClient(nullptr);
}

// The sender's delegate as this peer reaches it without the DHT: after the DHT's road when the
// delegate left the address the DHT holds, in its place when the DHT has no answer, and as the
// road that keeps an exhausted import receipt going.
TEST_F(ReceiptFixture, TheSendersDelegateIsReachedWithoutTheDHT) {
  a.service->ConfigureMailboxClient(&mailboxClient);
  const std::vector<std::string> seenNow = {"/ip4/10.0.0.7/tcp/4001/p2p/mailbox"};
  // Same mailbox as the DHT names below, but at other hints. receiptMailboxRoads drops a nearby
  // road only when both mailbox and hints match, so this one is kept as a second road.
  mailboxClient.nearby = {{.MailboxFingerprint = "mailbox-of-bob", .EndpointHints = seenNow}};

  // The DHT names the delegate at an address it left: noted, then reached where it is seen.
  resolver.SetMailbox("mailbox-of-bob");
  // The DHT's road is tried first and refused here, and the loop in deliverReceiptEnvelope moves
  // on to the nearby one. That is why the first recorded deposit carries seenNow.
  mailboxClient.staleHints = {"/ip4/127.0.0.1/tcp/1/p2p/mailbox"};
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-1")));
  ASSERT_EQ(mailboxClient.noted.size(), 1u);
  EXPECT_EQ(mailboxClient.noted[0],
            (std::pair<std::string, std::string>{b.fingerprint(), "mailbox-of-bob"}));
  ASSERT_EQ(mailboxClient.deposits.size(), 1u);
  EXPECT_EQ(mailboxClient.deposits[0].Hints, seenNow);
  EXPECT_TRUE(queued().empty());

  // No DHT answer: the delegate it knows of takes the receipt.
  resolver.SetMailbox("");
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-2")));
  ASSERT_EQ(mailboxClient.deposits.size(), 2u);
  // ResolveMailbox failed this time, yet its error is dropped: receiptMailboxRoads returns it only
  // when no road at all was found.
  EXPECT_EQ(mailboxClient.deposits[1].Mailbox, "mailbox-of-bob");
  EXPECT_TRUE(queued().empty());

  // An exhausted import receipt keeps to that road and goes there.
  mailboxClient.nearby.clear();
  // With the nearby list cleared and the DHT still silent there is no road left, so m-3 is queued.
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-3")));
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  // Writes an attempt count of 8, the limit passed to the pass below, so the pass must find a
  // mailbox road before it tries to deliver.
  ASSERT_TRUE(queue().MarkAttemptFailed(kCtx, rows[0].MessageID, "away", std::chrono::seconds(10),
                                        8, Time::Now()));
  mailboxClient.nearby = {{.MailboxFingerprint = "mailbox-of-bob", .EndpointHints = seenNow}};
  // An hour on, the ten-second back-off has run out and the receipt is due.
  auto pass = a.service->RetryQueuedReceipts(kCtx, Time::Now().Add(std::chrono::hours(1)),
                                             std::chrono::seconds(10), 8, 16);
  EXPECT_FALSE(pass.Err) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 1);
  // The third deposit is m-3, after m-1 and m-2.
  EXPECT_EQ(mailboxClient.deposits.size(), 3u);
  EXPECT_TRUE(queued().empty());
  a.service->ConfigureMailboxClient(nullptr);
}

TEST_F(ReceiptFixture, FileDownloadedReceipts) {
  auto contact =
      contacts::Service(*a.profile->Store, a.profile->StorageKey).Lookup(kCtx, b.fingerprint());
  ASSERT_TRUE(contact);
  FileTransferRecord transfer;
  transfer.TransferID = "t-1";
  // A single space, so the id counts as missing only because it is trimmed first.
  transfer.OfferMessageID = " ";
  auto refused = a.service->sendFileDownloadedReceipt(kCtx, transfer, *contact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "file transfer t-1 has no offer message id");
  EXPECT_TRUE(queued().empty());
  // Refused before any envelope is built: a receipt that names no offer would be of no use to the
  // recipient, so it is neither sent nor queued.
  EXPECT_EQ(a.service->State().ReceiptAttempts, 0);

  transfer.OfferMessageID = "offer-1";
  // No road is open, so success here means that the receipt was queued.
  ASSERT_TRUE(a.service->sendFileDownloadedReceipt(kCtx, transfer, *contact));
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "file_downloaded");
  EXPECT_EQ(rows[0].TargetType, "file_offer");
  EXPECT_EQ(rows[0].TargetMessageID, "offer-1");
}

TEST_F(ReceiptFixture, AFailedQueueJoinsBothFailures) {
  // The trigger makes SQLite refuse each insert into the queue table, so the receipt can be
  // neither delivered nor kept. That is the case in which the sender must return an error.
  ASSERT_TRUE(a.profile->Store->Exec(
      kCtx,
      "CREATE TRIGGER test_refuse_receipt_queue BEFORE INSERT ON delivery_receipt_queue "
      "BEGIN SELECT RAISE(FAIL, 'queue refused by test'); END"));
  auto sent = a.service->sendMailboxImportReceipt(kCtx, importedFromB());
  ASSERT_FALSE(sent);
  const std::string text = sent.error().Text();
  // Two prefixes: the outer from deliverOrQueueReceiptEnvelope, the inner from
  // deliverReceiptEnvelope, whose error it wraps.
  EXPECT_TRUE(text.starts_with("deliver receipt: deliver receipt direct: ")) << text;
  EXPECT_NE(text.find("; queue delivery receipt retry: "), std::string::npos) << text;
  EXPECT_NE(text.find("queue refused by test"), std::string::npos) << text;
}

TEST_F(ReceiptFixture, TheRetryPassDeliversDueReceiptsAndBacksOffTheRest) {
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-1")));
  ASSERT_EQ(queued().size(), 1u);
  // Taken after the send. A new row is due from the moment it was queued, so the first pass at
  // this time already lists it.
  const Time now = Time::Now();

  // Still unreachable: one more attempt, due after the interval.
  auto pass = a.service->RetryQueuedReceipts(kCtx, now, std::chrono::seconds(10), 8, 16);
  ASSERT_TRUE(pass.Err);
  EXPECT_TRUE(pass.Err->Text().starts_with("deliver receipt direct: ")) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 0);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  // 1 from the failed send plus 1 from this pass.
  EXPECT_EQ(rows[0].AttemptCount, 2);
  EXPECT_EQ(rows[0].NextAttemptAt, now.Add(std::chrono::seconds(10)));
  // Not due yet: the pass lists nothing.
  pass = a.service->RetryQueuedReceipts(kCtx, now, std::chrono::seconds(10), 8, 16);
  // The look-ahead does see the waiting row, but b is not within reach, so it is left alone: no
  // attempt and no error.
  EXPECT_FALSE(pass.Err);
  EXPECT_EQ(pass.Delivered, 0);

  // A deposit in the recipient's mailbox counts as delivered.
  resolver.SetMailbox("mailbox-of-bob");
  a.service->ConfigureMailboxClient(&mailboxClient);
  // Exactly the row's NextAttemptAt; a receipt is due at that instant and not only after it.
  pass = a.service->RetryQueuedReceipts(kCtx, now.Add(std::chrono::seconds(10)),
                                        std::chrono::seconds(10), 8, 16);
  EXPECT_FALSE(pass.Err) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 1);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(mailboxClient.deposits.size(), 1u);
  a.service->ConfigureMailboxClient(nullptr);

  // And so does a direct delivery.
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-2")));
  // The address is set after the send. The resolver still names a mailbox, but the client is
  // detached, so m-2 had failed on both roads and was queued.
  resolver.peers.Set(b.fingerprint(), {b.hint()});
  pass = a.service->RetryQueuedReceipts(kCtx, Time::Now(), std::chrono::seconds(10), 8, 16);
  EXPECT_FALSE(pass.Err) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 1);
  EXPECT_EQ(applier.applied, 1);
  EXPECT_TRUE(queued().empty());
}

// A "mailbox_imported" receipt outlives the attempt limit while the sender's mailbox can be
// reached, and reaches it there once a deposit goes through; a "file_downloaded" one does not.
TEST_F(ReceiptFixture, AnImportReceiptPastItsAttemptsKeepsToTheMailboxRoad) {
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-1")));
  auto contact =
      contacts::Service(*a.profile->Store, a.profile->StorageKey).Lookup(kCtx, b.fingerprint());
  ASSERT_TRUE(contact);
  FileTransferRecord transfer;
  transfer.TransferID = "t-1";
  transfer.OfferMessageID = "offer-1";
  ASSERT_TRUE(a.service->sendFileDownloadedReceipt(kCtx, transfer, *contact));
  // Small, so that one attempt more can be told from the limit itself: 4 against 3.
  const int64_t limit = 3;
  for (const std::string& id : {std::string("m-1"), std::string("offer-1")}) {
    // Finds each row by what it acknowledges, since the queue's own message id is not known
    // beforehand. The count is set to the limit in one step instead of by running passes.
    for (const auto& row : queued()) {
      if (row.TargetMessageID != id) continue;
      ASSERT_TRUE(queue().MarkAttemptFailed(kCtx, row.MessageID, "away", std::chrono::seconds(10),
                                            limit, Time::Now()));
    }
  }
  const Time later = Time::Now().Add(std::chrono::hours(1));

  // No road: the import receipt is tried and waits again, without a direct attempt.
  const int64_t attemptsBefore = a.service->State().ReceiptAttempts;
  auto pass = a.service->RetryQueuedReceipts(kCtx, later, std::chrono::seconds(10),
                                             static_cast<int>(limit), 16);
  ASSERT_TRUE(pass.Err);
  EXPECT_TRUE(pass.Err->Text().starts_with("no mailbox road for the receipt: "))
      << pass.Err->Text();
  // An exhausted receipt whose recipient is out of reach needs a mailbox road first. Without one
  // the pass marks the attempt and moves on, before deliverReceiptDirect could count anything.
  EXPECT_EQ(a.service->State().ReceiptAttempts, attemptsBefore);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    // The import receipt goes from 3 to 4. The file receipt is at its limit and no longer listed,
    // so it stays at 3.
    EXPECT_EQ(row.AttemptCount, row.Kind == "mailbox_imported" ? limit + 1 : limit) << row.Kind;
  }

  // A road: the receipt goes into the sender's mailbox and leaves the queue.
  resolver.SetMailbox("mailbox-of-bob");
  a.service->ConfigureMailboxClient(&mailboxClient);
  // A further hour, because the pass above moved the import receipt's next attempt past its own
  // time.
  pass = a.service->RetryQueuedReceipts(kCtx, later.Add(std::chrono::hours(1)),
                                        std::chrono::seconds(10), static_cast<int>(limit), 16);
  EXPECT_FALSE(pass.Err) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 1);
  ASSERT_EQ(mailboxClient.deposits.size(), 1u);
  EXPECT_EQ(mailboxClient.deposits[0].Mailbox, "mailbox-of-bob");
  rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "file_downloaded") << "an exhausted receipt of another kind stays";
  a.service->ConfigureMailboxClient(nullptr);
}

// A sender that is back within reach gets its import receipt at the next pass, although its
// back-off would hold it for an hour yet.
TEST_F(ReceiptFixture, AnImportReceiptGoesAtOnceToASenderThatIsBack) {
  ASSERT_TRUE(a.service->sendMailboxImportReceipt(kCtx, importedFromB("m-1")));
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  const Time now = Time::Now();
  // Puts the next attempt an hour after now, so the row can leave the queue at now only through
  // the look-ahead.
  ASSERT_TRUE(
      queue().MarkAttemptFailed(kCtx, rows[0].MessageID, "away", std::chrono::hours(1), 3, now));
  auto pass = a.service->RetryQueuedReceipts(kCtx, now, std::chrono::seconds(10), 8, 16);
  EXPECT_FALSE(pass.Err);
  EXPECT_EQ(pass.Delivered, 0) << "not due and the sender is not there";

  resolver.peers.Set(b.fingerprint(), {b.hint()});
  // With b's address known and a connection open, b counts as within reach, and the next pass at
  // the same now takes the waiting row.
  ASSERT_TRUE(a.host->Connect(kCtx, b.host->ID(), b.host->ListenAddrs()));
  pass = a.service->RetryQueuedReceipts(kCtx, now, std::chrono::seconds(10), 8, 16);
  EXPECT_FALSE(pass.Err) << pass.Err->Text();
  EXPECT_EQ(pass.Delivered, 1);
  EXPECT_EQ(applier.applied, 1);
  EXPECT_TRUE(queued().empty());
}

// A "file_downloaded" receipt goes to a recipient that is back too, ahead of its back-off, but
// once a pass: its attempts end at the limit, and a hint that outlived its peer must not spend
// them within seconds.
TEST_F(ReceiptFixture, AFileReceiptGoesToARecipientThatIsBackOnceAPass) {
  auto contact =
      contacts::Service(*a.profile->Store, a.profile->StorageKey).Lookup(kCtx, b.fingerprint());
  ASSERT_TRUE(contact);
  FileTransferRecord transfer;
  transfer.TransferID = "t-1";
  transfer.OfferMessageID = "offer-1";
  ASSERT_TRUE(a.service->sendFileDownloadedReceipt(kCtx, transfer, *contact));
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  const Time now = Time::Now();
  // Sets the last attempt to now and the next to an hour later; the steps below are measured from
  // that last attempt.
  ASSERT_TRUE(
      queue().MarkAttemptFailed(kCtx, rows[0].MessageID, "away", std::chrono::hours(1), 3, now));
  resolver.peers.Set(b.fingerprint(), {b.hint()});
  ASSERT_TRUE(a.host->Connect(kCtx, b.host->ID(), b.host->ListenAddrs()));

  // The spacing is ten seconds. One second on, the last attempt is later than now - 9 s, so the
  // receipt is held back. Ten seconds on, the bound is the last attempt itself, which is not after
  // it, so the receipt goes.
  struct Step {
    Duration after;
    int delivered;
  } steps[] = {{std::chrono::seconds(1), 0}, {std::chrono::seconds(10), 1}};
  for (const Step& step : steps) {
    auto pass =
        a.service->RetryQueuedReceipts(kCtx, now.Add(step.after), std::chrono::seconds(10), 8, 16);
    // Holds for the first step too: a receipt held back by the spacing is not a failed attempt.
    EXPECT_FALSE(pass.Err) << pass.Err->Text();
    EXPECT_EQ(pass.Delivered, step.delivered) << step.after.count();
  }
  EXPECT_EQ(applier.applied, 1);
  EXPECT_TRUE(queued().empty());
}

TEST(ReceiptTransport, MissingPartsHaveTheirOwnTexts) {
  auto bare = Service::Start(nullptr, nullptr, nullptr, nullptr, {});
  auto pass = bare->RetryQueuedReceipts(kCtx, Time::Now(), std::chrono::seconds(1), 8, 16);
  // The store is checked before the transport. Without a store there is no queue to empty, so the
  // pass ends without an error although the transport is missing too.
  EXPECT_FALSE(pass.Err);
  // The empty envelope does not matter, as the store is checked before anything is read from it.
  auto refused = bare->sendMailboxImportReceipt(kCtx, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "receipt storage is not configured");
  // Called directly, because without a store the senders return before they reach the transport
  // check.
  auto direct = bare->deliverReceiptDirect(kCtx, "fp", {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "receipt transport is not configured");
}

}  // namespace
}  // namespace norvex::connectivity
