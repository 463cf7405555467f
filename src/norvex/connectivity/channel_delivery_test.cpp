// Channel copies to members over real loopback hosts: the rows the sender's ledger keeps, the
// untracked fallbacks, the retry pass and its early end.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/connectivity/delivery_test_util.h"
#include "norvex/contacts/contacts.h"

namespace norvex::connectivity {
namespace {

using fixtures::MapResolver;
using fixtures::Node;

// The rows straight over the channel exchange, a gone row told as this package's not-found.
class ExchangeLedger final : public ChannelDeliveryLedger {
 public:
  // Only a reference is kept, so the node must outlive the ledger.
  explicit ExchangeLedger(const Node& n) : node_(n) {}
  // Builds a service for each call from the node's store and key, so the tests read and write the
  // same rows as the node's own delivery code.
  channels::Service s() const {
    return channels::Service(*node_.profile->Store, node_.profile->StorageKey);
  }
  static Result<void> mapped(Result<void> r) {
    if (!r && IsError(r.error(), exchange::ErrDeliveryNotFound)) {
      return Fail(ErrChannelDeliveryRecordNotFound);
    }
    return r;
  }
  Result<std::optional<ChannelDeliveryRecord>> LookupDelivery(const Context& ctx,
                                                              std::string_view id) override {
    auto d = exchange::LookupDelivery(s(), ctx, id);
    if (!d) return Fail(d.error());
    // A missing row is a success holding an empty optional here, whereas the updates below go
    // through mapped, which turns it into this package's error.
    if (!*d) return std::optional<ChannelDeliveryRecord>();
    return std::optional<ChannelDeliveryRecord>(ChannelDeliveryRecord{
        .DeliveryID = (*d)->DeliveryID,
        .ChannelID = (*d)->ChannelID,
        .RecipientFingerprint = (*d)->RecipientFingerprint,
        .State = (*d)->State,
        .AttemptCount = (*d)->AttemptCount,
        .AckedAt = (*d)->AckedAt,
        .LastError = (*d)->LastError,
    });
  }
  Result<void> RecordDeliveryAttempt(const Context& ctx, std::string_view id, Time at) override {
    return mapped(exchange::RecordDeliveryAttempt(s(), ctx, id, at));
  }
  Result<void> MarkDeliveredVia(const Context& ctx, std::string_view id, Time at,
                                std::string_view via) override {
    return mapped(exchange::MarkDeliveredVia(s(), ctx, id, at, via));
  }
  Result<void> SetTransportMessageID(const Context& ctx, std::string_view id,
                                     std::string_view tid) override {
    return mapped(exchange::SetTransportMessageID(s(), ctx, id, tid));
  }
  Result<void> MarkDeliveryFailed(const Context& ctx, std::string_view id,
                                  std::string_view text) override {
    return mapped(exchange::MarkDeliveryFailed(s(), ctx, id, text));
  }
  // The three mailbox marks succeed without writing, so a test that needs a deposited row must set
  // it through the exchange functions.
  Result<void> MarkMailboxWaitingDiscovery(const Context&, std::string_view, std::string_view,
                                           Time) override {
    return {};
  }
  Result<void> MarkMailboxDeposited(const Context&, std::string_view, std::string_view,
                                    Time) override {
    return {};
  }
  Result<void> MarkMailboxFailed(const Context&, std::string_view, std::string_view,
                                 std::string_view, Time) override {
    return {};
  }

 private:
  const Node& node_;
};

// A member's side: takes every channel envelope once, and tells the test of each.
class AcceptingMember final : public ChannelEnvelopeReceiver {
 public:
  Result<ReceivedChannelEnvelope> ReceiveEnvelope(
      const Context&, const records::LocalIdentity&,
      const protocol::DirectMessageEnvelope& e) override {
    ReceivedChannelEnvelope r;
    r.Channel.ID = "ch";
    r.Message.SenderFingerprint = e.SenderFingerprint;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      // The nonce tells copies apart: a second envelope with a known nonce is marked as a
      // duplicate yet still counted, so received() gives arrivals, not distinct messages.
      r.Duplicate = !seen_.insert(e.Nonce).second;
      n = ++received_;
    }
    // Called after the lock is released, so the callback may itself call received() without
    // locking the mutex twice. It gets the count as it stood for this envelope.
    if (onReceive) onReceive(n);
    return r;
  }
  int received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Read without the lock, so set it before envelopes can arrive.
  std::function<void(int)> onReceive;

 private:
  mutable std::mutex mu_;
  std::set<std::string> seen_;
  int received_ = 0;
};

// One sending node and three members, each with its own store and service. Setup makes the members
// known to the owner and their hints resolvable, so a test need only pick recipients and send. A
// test that stops a member starts it and sets its receivers again before it expects copies to be
// accepted.
struct ChannelDeliveryFixture : ::testing::Test {
  void SetUp() override {
    for (size_t i = 0; i < members.size(); ++i) {
      Node& m = *members[i];
      ASSERT_TRUE(messages::testing::Introduce(*owner.profile, *m.profile));
      m.service->ConfigureInboundReceivers({&accepting[i], nullptr, nullptr});
      resolver.Set(m.fingerprint(), {m.hint()});
    }
    owner.service->ConfigureChannelDeliveryLedger(&ledger);
    message.ChannelID = "ch";
    message.MessageID = "cm-1";
    message.SenderFingerprint = owner.fingerprint();
    message.SenderLabel = "owner";
  }
  // The owner's stored contact for a node. EXPECT is used since ASSERT needs a function returning
  // void; a failed lookup yields an empty contact.
  records::Contact contact(const Node& n) const {
    auto c = contacts::Service(*owner.profile->Store, owner.profile->StorageKey)
                 .Lookup(kCtx, n.fingerprint());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : records::Contact{};
  }
  std::vector<records::Contact> recipients(std::initializer_list<const Node*> nodes) const {
    std::vector<records::Contact> out;
    for (const Node* n : nodes) out.push_back(contact(*n));
    return out;
  }
  // The delivery id is derived from message id and recipient, so each member has one row per
  // message, and a test that sends a second message must name it.
  exchange::Delivery row(const Node& to, std::string_view messageID = "cm-1") const {
    auto d = exchange::LookupDelivery(ledger.s(), kCtx,
                                      exchange::deliveryID(messageID, to.fingerprint()));
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : exchange::Delivery{};
  }
  int64_t rows() const {
    auto r = owner.profile->Store->QueryRow(kCtx, "SELECT COUNT(*) FROM channel_delivery");
    // Stays -1 when the query fails, so a broken query cannot pass for an empty table.
    int64_t n = -1;
    if (r) {
      EXPECT_TRUE(r->Scan(n));
    }
    return n;
  }
  size_t updates() const {
    size_t n = 0;
    for (const auto& e : owner.events()) n += e.Type == kEventChannelDeliveryUpdated;
    return n;
  }

  MapResolver resolver;
  Node owner{"own", 0x41, &resolver};
  Node m1{"m1", 0x42, nullptr};
  Node m2{"m2", 0x43, nullptr};
  Node m3{"m3", 0x44, nullptr};
  std::vector<Node*> members{&m1, &m2, &m3};
  // The mutex makes a member neither copyable nor movable, so the three are built in place and the
  // vector must not grow; setup also hands out pointers to its elements.
  std::vector<AcceptingMember> accepting = std::vector<AcceptingMember>(3);
  ExchangeLedger ledger{owner};
  protocol::ChannelTransportMessage message;
};

TEST_F(ChannelDeliveryFixture, EveryRecipientIsTrackedAndDeliveredAndAnEmptyListDoesNothing) {
  ASSERT_TRUE(owner.service->DeliverChannelPayload(kCtx, {}, message));
  EXPECT_EQ(rows(), 0);

  // A recipient without a fingerprint gets neither a row nor a copy.
  auto all = recipients({&m1, &m2, &m3});
  // Put in the middle, so the members after it show that the loop goes on past a blank
  // fingerprint.
  all.insert(all.begin() + 1, records::Contact{});
  all[1].Fingerprint = "  ";
  ASSERT_TRUE(owner.service->DeliverChannelPayload(kCtx, all, message));
  EXPECT_EQ(rows(), 3);
  for (size_t i = 0; i < members.size(); ++i) {
    const auto d = row(*members[i]);
    EXPECT_EQ(d.State, exchange::kDeliveryDelivered);
    EXPECT_EQ(d.DeliveredVia, exchange::kDeliveredViaDirectAck);
    EXPECT_EQ(d.AttemptCount, 1);
    EXPECT_FALSE(d.TransportMessageID.empty());
    EXPECT_EQ(accepting[i].received(), 1);
  }
  EXPECT_EQ(updates(), 3u);
  const auto s = owner.service->State();
  EXPECT_EQ(s.ChannelDeliveryAttempts, 3);
  EXPECT_EQ(s.ChannelDeliverySuccesses, 3);
}

TEST_F(ChannelDeliveryFixture, ASealingFailureSkipsOnlyThatRecipientAndIsReturned) {
  auto all = recipients({&m1, &m2, &m3});
  all[1].DevicePublicKey = Bytes(5, 1);
  auto r = owner.service->DeliverChannelPayload(kCtx, all, message);
  ASSERT_FALSE(r);
  EXPECT_EQ(accepting[0].received(), 1);
  EXPECT_EQ(accepting[1].received(), 0);
  EXPECT_EQ(accepting[2].received(), 1);
  // Sealing comes before deliverChannel, which records the attempt, so the row made by tracking is
  // left as it was.
  EXPECT_EQ(row(m2).State, exchange::kDeliveryPending) << "never attempted";
  EXPECT_EQ(row(m3).State, exchange::kDeliveryDelivered);
}

TEST_F(ChannelDeliveryFixture, AnUnwritableLedgerStillServesEveryoneUntrackedAndIsReturned) {
  // The trigger refuses each insert, so tracking fails and the copies go out with an empty row
  // map.
  ASSERT_TRUE(
      owner.profile->Store->Exec(kCtx,
                                 "CREATE TRIGGER no_rows BEFORE INSERT ON channel_delivery BEGIN "
                                 "SELECT RAISE(FAIL, 'ledger is read-only'); END"));
  auto r = owner.service->DeliverChannelPayload(kCtx, recipients({&m1, &m2}), message);
  ASSERT_FALSE(r);
  // The copies succeed, so the tracking error, noted first, is what the call returns.
  EXPECT_NE(r.error().Text().find("ledger is read-only"), std::string::npos) << r.error().Text();
  EXPECT_EQ(accepting[0].received(), 1);
  EXPECT_EQ(accepting[1].received(), 1);
  EXPECT_EQ(rows(), 0);
  // With no row for a recipient its copy goes untracked, and the channel counters stay put.
  const auto s = owner.service->State();
  EXPECT_EQ(s.ChannelDeliveryAttempts, 0) << "untracked copies count nowhere";
  EXPECT_EQ(s.ChannelDeliverySuccesses, 0);
  EXPECT_EQ(s.ChannelDeliveryFailures, 0);
  EXPECT_EQ(updates(), 0u);
}

TEST_F(ChannelDeliveryFixture, TheRetryFailsANonContactsRowTriesTheRestAndReturnsTheLookupError) {
  // Rows for m1, m2 and m3, all failed once, long enough ago; then m2 leaves the book.
  m1.stop();
  m2.stop();
  m3.stop();
  // With the members stopped each copy fails, leaving three failed rows with one attempt each,
  // under the limits of 8 attempts and 16 rows given to the retry below.
  ASSERT_FALSE(owner.service->DeliverChannelPayload(kCtx, recipients({&m1, &m2, &m3}), message));
  (void)updates();
  m1.start(nullptr);
  m1.service->ConfigureInboundReceivers({&accepting[0], nullptr, nullptr});
  m3.start(nullptr);
  m3.service->ConfigureInboundReceivers({&accepting[2], nullptr, nullptr});
  // Deleted only after the rows exist: the retry looks each contact up anew, so m2's row fails
  // before anything is sealed for it.
  ASSERT_TRUE(contacts::Service(*owner.profile->Store, owner.profile->StorageKey)
                  .Delete(kCtx, m2.fingerprint()));

  auto pass = owner.service->RetryUndeliveredChannel(kCtx, Time::Now(), 8, 16);
  // Delivered and Err are both set: skip keeps the first error while the pass goes on to the other
  // rows.
  EXPECT_EQ(pass.Delivered, 2);
  ASSERT_TRUE(pass.Err);
  EXPECT_EQ(pass.Err->Text(), "unknown contact " + m2.fingerprint());
  EXPECT_EQ(row(m2).State, exchange::kDeliveryFailed);
  EXPECT_EQ(row(m2).LastError, "unknown contact " + m2.fingerprint());
  EXPECT_EQ(row(m1).State, exchange::kDeliveryDelivered);
  EXPECT_EQ(row(m3).State, exchange::kDeliveryDelivered);
  EXPECT_EQ(updates(), 3u) << "one for the refused row, one per delivery";

  // Without a resolver there is no transport to retry over.
  Node bare{"bare", 0x45, nullptr};
  // The missing resolver is noticed before any row is read, so an empty ledger gives the error
  // too.
  pass = bare.service->RetryUndeliveredChannel(kCtx, Time::Now(), 8, 16);
  ASSERT_TRUE(pass.Err);
  EXPECT_EQ(pass.Err->Text(), "channel delivery transport is not configured");
}

// A member that acknowledged a refresh gets its failed rows at once, the one already deposited
// at its mailbox too; that row keeps the deposited copy's id, whose receipt still names it.
TEST_F(ChannelDeliveryFixture, TheRetryAfterARefreshTakesADepositedRowAndKeepsItsTransportID) {
  m1.stop();
  m2.stop();
  ASSERT_FALSE(owner.service->DeliverChannelPayload(kCtx, recipients({&m1, &m2}), message));
  // No envelope sent here has this id, so finding it after the retry proves the row kept it.
  const std::string depositedID(64, 'd');
  ASSERT_TRUE(exchange::SetTransportMessageID(ledger.s(), kCtx, row(m1).DeliveryID, depositedID));
  // Written through the exchange directly, because the fixture's ledger ignores mailbox marks.
  ASSERT_TRUE(
      exchange::MarkMailboxDeposited(ledger.s(), kCtx, row(m1).DeliveryID, "mbx", Time::Now()));
  const std::string m2Before = row(m2).TransportMessageID;
  m1.start(nullptr);
  m1.service->ConfigureInboundReceivers({&accepting[0], nullptr, nullptr});
  m2.start(nullptr);
  m2.service->ConfigureInboundReceivers({&accepting[1], nullptr, nullptr});

  for (const Node* m : {&m1, &m2}) {
    const auto pass = owner.service->RetryFailedChannelTo(kCtx, m->fingerprint(), 8, 16);
    EXPECT_EQ(pass.Delivered, 1) << m->fingerprint();
    EXPECT_FALSE(pass.Err) << m->fingerprint();
    EXPECT_EQ(row(*m).State, exchange::kDeliveryDelivered) << m->fingerprint();
    EXPECT_EQ(row(*m).DeliveredVia, exchange::kDeliveredViaDirectAck) << m->fingerprint();
  }
  EXPECT_EQ(accepting[0].received(), 1);
  EXPECT_EQ(accepting[1].received(), 1);
  // The deposited state makes retryChannelRows pass keepTransportID, so deliverChannel skips the
  // step that writes the new envelope's id.
  EXPECT_EQ(row(m1).TransportMessageID, depositedID) << "the deposited copy's receipt names it";
  EXPECT_NE(row(m2).TransportMessageID, m2Before) << "a copy sent anew is named by its own id";
}

TEST_F(ChannelDeliveryFixture, APassWhoseContextEndsAfterTheSecondOfFiveStopsThere) {
  // Five messages to m1, each failed once while it was away.
  m1.stop();
  for (int i = 1; i <= 5; ++i) {
    // A new message id each time gives five separate rows instead of one.
    message.MessageID = "cm-" + std::to_string(i);
    ASSERT_FALSE(owner.service->DeliverChannelPayload(kCtx, recipients({&m1}), message));
  }
  m1.start(nullptr);
  m1.service->ConfigureInboundReceivers({&accepting[0], nullptr, nullptr});
  CancelScope scope(kCtx);
  // Runs on the receiving side while the owner may still wait for the ack, so the second copy can
  // end as delivered or as failed; hence the upper bounds below instead of exact counts.
  accepting[0].onReceive = [&](int n) {
    if (n == 2) scope.Cancel();
  };
  auto pass = owner.service->RetryUndeliveredChannel(scope, Time::Now(), 8, 16);
  EXPECT_LE(pass.Delivered, 2);
  ASSERT_TRUE(pass.Err);
  // If the second copy fails first, its error is set in Err, but the check at the top of the next
  // round replaces it with the context's own.
  EXPECT_TRUE(IsError(*pass.Err, ErrCanceled)) << pass.Err->Text();
  EXPECT_LE(accepting[0].received(), 2);
  // The one attempt is that of the failed send above; the pass never came to this row.
  EXPECT_EQ(row(m1, "cm-5").AttemptCount, 1) << "the rest waits for the next pass";
}

// A member this host is still connected to is reached at the hints it was reached at before,
// with no lookup of its advertisement; one never reached is looked up, and the lookup's failure
// is its row's.
TEST_F(ChannelDeliveryFixture, AConnectedMemberNeedsNoLookupOfItsAdvertisement) {
  ASSERT_TRUE(owner.service->DeliverChannelPayload(kCtx, recipients({&m1}), message));
  // From here any lookup fails, so a delivery to m1 proves that none was needed.
  resolver.FailWith(NewError("dht lookup unavailable"));
  message.MessageID = "cm-2";
  auto r = owner.service->DeliverChannelPayload(kCtx, recipients({&m1, &m3}), message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dht lookup unavailable");
  EXPECT_EQ(row(m1, "cm-2").State, exchange::kDeliveryDelivered);
  EXPECT_EQ(accepting[0].received(), 2);
  EXPECT_EQ(row(m3, "cm-2").State, exchange::kDeliveryFailed);
  EXPECT_EQ(row(m3, "cm-2").LastError, "dht lookup unavailable");
  EXPECT_EQ(accepting[2].received(), 0);
}

// The send path: the rows are there when the call returns, and the worker delivers them.
TEST_F(ChannelDeliveryFixture, AQueuedPayloadIsRecordedAtOnceAndDeliveredByTheWorker) {
  ASSERT_TRUE(owner.service->QueueChannelPayload(kCtx, recipients({&m1, &m2}), message));
  // Can be checked without waiting, since the rows are written before the job is handed to the
  // worker.
  EXPECT_EQ(rows(), 2);
  ASSERT_TRUE(fixtures::eventually([&] {
    return row(m1).State == exchange::kDeliveryDelivered &&
           row(m2).State == exchange::kDeliveryDelivered;
  }));
  // After Close nothing more is queued; the rows are still recorded for the retry pass.
  owner.service->Close();
  message.MessageID = "cm-2";
  // Close makes the worker refuse with an error other than a full queue, which would have been
  // reported as success.
  EXPECT_FALSE(owner.service->QueueChannelPayload(kCtx, recipients({&m1}), message));
  // The row was written before the worker refused the job, and no attempt followed, so it is still
  // pending.
  EXPECT_EQ(row(m1, "cm-2").State, exchange::kDeliveryPending);
}

}  // namespace
}  // namespace norvex::connectivity
