// Two profiles, A and B, over the real network stack on loopback: the runtime account that
// survives a network restart and a reopening, a delivery receipt that B queues while A is away
// and the retry job delivers once A is back, the queue's manual retry and discard, the
// diagnostics snapshot, and a bootstrap peer that cannot be reached.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/receipts/service.h"

namespace norvex::app {
namespace {

using namespace std::chrono_literals;

const Context kCtx = Context::Background();

using testing::eventually;

struct ReceiptPeer : testing::Profile {
  explicit ReceiptPeer(std::string name)
      : Profile(std::move(name), [](config::Config& cfg) {
          testing::OfflineNetwork(cfg);
          cfg.Receipts.RetryInterval = "1s";
        }) {}
  void open(bool network = true) {
    ASSERT_TRUE(Profile::open(testing::loopbackOptions(), network)) << openError;
  }
  void close() { EXPECT_TRUE(Profile::close()); }

  int64_t count(std::string_view table) const {
    auto row = app->Store().QueryRow(kCtx, "SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(row) << row.error().Text();
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }
  receipts::Service receiptQueue() const { return receipts::Service(app->Store(), storageKey()); }
  std::vector<receipts::QueuedEnvelope> queued() const {
    auto rows = receiptQueue().ListQueued(kCtx, 100);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<receipts::QueuedEnvelope>{};
  }
  connectivity::State state() const { return app->Connectivity()->State(); }
};

// The part of the account that is kept in the database, as JSON.
std::string persisted(connectivity::State s) {
  s.StartedAt = Time();
  s.LastReceivedFrom.clear();
  s.LastReceivedAt = Time();
  s.LastChannelReceivedFrom.clear();
  s.LastChannelReceivedAt = Time();
  s.InboundRefused.clear();
  return connectivity::ToJSON(s).dump(2);
}

// A stand-in for the mailbox inbox step, which hands each imported envelope to the receipt:
// the direct message id of A's that B imported from a mailbox.
Result<void> inboxImportedFromMailbox(ReceiptPeer& b, const std::string& senderFingerprint,
                                      const std::string& messageID) {
  return b.app->Connectivity()->sendMailboxImportReceipt(
      kCtx, {.EnvelopeType = "direct_message",
             .MessageID = messageID,
             .ChannelID = "",
             .ChannelMessageID = "",
             .SenderFingerprint = senderFingerprint,
             .TransportSenderFingerprint = senderFingerprint,
             .StoredAt = Time::Now()});
}

// A loopback TCP port that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(ReceiptsEndToEnd, CountersSurviveReceiptsWaitAndTheSnapshotTellsIt) {
  ReceiptPeer a("ann");
  ReceiptPeer b("bob");
  a.open();
  b.open();
  ASSERT_FALSE(HasFatalFailure());
  const std::string aFP = a.fingerprint();
  const std::string bFP = b.fingerprint();
  const std::string aPeerID = a.app->DHT()->Host().ID().String();
  const std::string bPeerID = b.app->DHT()->Host().ID().String();

  // 1. Contacts both ways; seventeen messages, each stored once at B; one counter row and the
  // newest sixteen outcomes at A.
  ASSERT_TRUE(testing::Introduce(a, b));
  ASSERT_TRUE(eventually([&] {
    const auto peers = b.app->DHT()->State().ConnectedPeers;
    return std::ranges::find(peers, aPeerID) != peers.end();
  }));
  ASSERT_TRUE(a.publishSelf());
  ASSERT_TRUE(b.publishSelf());
  // The retry job stays out of it: with the test's short spacing it could send a message a
  // second time while its first delivery is still on the way.
  BootstrapTesting::stop(*a.app);
  std::vector<std::string> sent;
  for (int i = 0; i < 17; ++i) {
    auto m = a.app->SendDirectMessage(kCtx, bFP, "message " + std::to_string(i));
    ASSERT_TRUE(m) << m.error().Text();
    sent.push_back(m->Message.MessageID);
  }
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(sent, [&](const std::string& id) {
      return a.deliveryState(id) == messages::kStateDelivered;
    });
  }));
  auto conversation = b.messages().ListConversation(kCtx, aFP);
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->size(), 17u);
  EXPECT_EQ(a.count("connectivity_runtime_counters WHERE id = 1 AND delivery_successes = 17"), 1);
  EXPECT_EQ(a.count("connectivity_runtime_counters"), 1);
  EXPECT_EQ(a.count("connectivity_outcome_history"), 16);
  const connectivity::State account = a.state();
  EXPECT_EQ(account.DeliverySuccesses, 17);
  EXPECT_EQ(account.LastDeliveryTo, bFP);
  EXPECT_EQ(account.RecentOutcomes.size(), 16u);
  BootstrapTesting::start(*a.app);

  // 2. A restart of the network and a reopening restore the same account.
  ASSERT_TRUE(a.app->RestartNetwork(kCtx));
  EXPECT_EQ(persisted(a.state()), persisted(account));
  a.close();
  a.open();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(persisted(a.state()), persisted(account));

  // 3. With A away, the receipt for A's message m is queued at B: one attempt, one failure.
  a.close();
  BootstrapTesting::stop(*b.app);
  const std::string m = sent.front();
  ASSERT_TRUE(inboxImportedFromMailbox(b, aFP, m));
  auto rows = b.queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AttemptCount, 1);
  EXPECT_EQ(rows[0].TargetMessageID, m);
  EXPECT_EQ(b.state().ReceiptAttempts, 1);
  EXPECT_EQ(b.state().ReceiptFailures, 1);
  const std::string receiptID = rows[0].MessageID;

  // 4. B's job retries on schedule: one interval after the second attempt, two after the third.
  BootstrapTesting::start(*b.app);
  for (int64_t want : {2, 3}) {
    ASSERT_TRUE(eventually([&] {
      rows = b.queued();
      return rows.size() == 1 && rows[0].AttemptCount >= want;
    }));
    EXPECT_EQ(rows[0].AttemptCount, want);
    EXPECT_EQ(rows[0].NextAttemptAt.Sub(rows[0].LastAttemptAt),
              want == 2 ? Duration(1s) : Duration(2s));
  }

  // 5. A is back, before its network the snapshot holds the header and the mailbox only.
  a.open(/*network=*/false);
  ASSERT_FALSE(HasFatalFailure());
  auto early = a.app->DiagnosticsJSON(kCtx);
  ASSERT_TRUE(early) << early.error().Text();
  {
    auto parsed = ParseJSON(*early);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->contains("mailbox"));
    EXPECT_FALSE(parsed->contains("dht") || parsed->contains("connectivity") ||
                 parsed->contains("mdns") || parsed->contains("refresh_overview"));
  }
  ASSERT_TRUE(a.app->StartDHT(kCtx));
  ASSERT_TRUE(a.app->StartConnectivity());
  ASSERT_TRUE(a.publishSelf());
  // A manual retry races the job's pass; the receipt is applied at A once either way.
  auto forced = b.app->RetryReceiptQueue(kCtx, receiptID);
  if (!forced) {
    EXPECT_TRUE(IsError(forced.error(), receipts::ErrQueuedReceiptNotFound));
  }
  ASSERT_TRUE(eventually([&] { return b.queued().empty(); }));
  EXPECT_EQ(b.state().ReceiptSuccesses, 1);
  EXPECT_EQ(b.state().LastReceiptPeerID, a.app->DHT()->Host().ID().String());
  EXPECT_EQ(a.count("delivery_receipt_index"), 1);

  // 7 (with A still up). The snapshot names the real figures and no secret.
  auto snapshot = a.app->DiagnosticsJSON(kCtx);
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  auto parsed = ParseJSON(*snapshot);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["connectivity"]["delivery_successes"], 17);
  EXPECT_GE((*parsed)["connectivity"]["received_messages"].get<int64_t>(), 0);
  EXPECT_TRUE(parsed->contains("mailbox"));
  EXPECT_FALSE(parsed->contains("refresh_overview"));
  auto status = a.app->DHTStatus();
  ASSERT_TRUE(status && status->Runtime);
  EXPECT_EQ((*parsed)["dht"]["peer_id"], status->Runtime->PeerID);
  EXPECT_EQ((*parsed)["dht"]["namespace"], status->Runtime->Namespace);
  EXPECT_EQ((*parsed)["dht"]["listen_addresses"].dump(),
            ToJSON(*status->Runtime)["listen_addresses"].dump());
  ASSERT_TRUE(eventually([&] {
    auto json = a.app->DiagnosticsJSON(kCtx);
    if (!json) return false;
    auto again = ParseJSON(*json);
    if (!again) return false;
    for (const auto& peer : (*again)["dht"]["connected_peers"]) {
      if (peer == bPeerID) return true;
    }
    return false;
  }));
  const identity::LocalIdentity local = a.app->Identity();
  auto view = [](const SecretBytes& bytes) { return ByteView(bytes.data(), bytes.size()); };
  for (const std::string& secret :
       {HexEncode(view(a.storageKey())), Base64StdEncode(view(local.IdentityPrivateKey)),
        Base64URLEncode(view(local.IdentityPrivateKey)), HexEncode(view(local.IdentityPrivateKey)),
        Base64StdEncode(view(local.Device.PrivateKey)),
        Base64URLEncode(view(local.Device.PrivateKey))}) {
    EXPECT_EQ(snapshot->find(secret), std::string::npos);
  }
  EXPECT_EQ(snapshot->find("private"), std::string::npos);

  // 6. With A away again, two queued receipts: a prefix both share is ambiguous, the exact id
  // is made due, and the discard returns the other as it was.
  a.close();
  BootstrapTesting::stop(*b.app);
  ASSERT_TRUE(inboxImportedFromMailbox(b, aFP, sent[1]));
  ASSERT_TRUE(inboxImportedFromMailbox(b, aFP, sent[2]));
  rows = b.queued();
  ASSERT_EQ(rows.size(), 2u);
  // Ids are hex digests; more receipts of the same kind until two begin alike.
  const auto contact = b.contacts().Lookup(kCtx, aFP);
  ASSERT_TRUE(contact);
  auto shared =
      [&]() -> std::optional<std::pair<receipts::QueuedEnvelope, receipts::QueuedEnvelope>> {
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t j = i + 1; j < rows.size(); ++j) {
        if (rows[i].MessageID[0] == rows[j].MessageID[0]) return std::pair{rows[i], rows[j]};
      }
    }
    return std::nullopt;
  };
  for (size_t i = 3; !shared() && i < sent.size(); ++i) {
    auto envelope = b.receiptQueue().BuildMailboxImportedEnvelope(
        b.app->Identity(), *contact, "direct_message", sent[i], "", "", Time(), Time());
    ASSERT_TRUE(envelope);
    ASSERT_TRUE(b.receiptQueue().QueueEnvelope(kCtx, aFP, Time::Now(), *envelope,
                                               "mailbox_imported", "direct_message", sent[i], "",
                                               "", "queued by the test"));
    rows = b.queued();
  }
  ASSERT_TRUE(shared());
  const auto [first, second] = *shared();
  const std::string prefix = first.MessageID.substr(0, 1);
  auto ambiguous = b.app->RetryReceiptQueue(kCtx, prefix);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Text(),
            "queued delivery receipt prefix \"" + prefix + "\" is ambiguous");
  auto due = b.app->RetryReceiptQueue(kCtx, first.MessageID);
  ASSERT_TRUE(due) << due.error().Text();
  EXPECT_EQ(due->MessageID, first.MessageID);
  EXPECT_FALSE(due->NextAttemptAt.After(Time::Now()));
  auto discarded = b.app->DiscardReceiptQueue(kCtx, second.MessageID);
  ASSERT_TRUE(discarded) << discarded.error().Text();
  EXPECT_EQ(discarded->MessageID, second.MessageID);
  EXPECT_EQ(discarded->AttemptCount, second.AttemptCount);
  EXPECT_EQ(discarded->LastError, second.LastError);
  EXPECT_EQ(discarded->UpdatedAt, second.UpdatedAt);
  auto again = b.app->DiscardReceiptQueue(kCtx, second.MessageID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "queued delivery receipt not found");
  BootstrapTesting::start(*b.app);

  // 8. A bootstrap peer that cannot be reached: the error names its step once, and the entry
  // stays in the configuration.
  const std::string unreachable =
      "/ip4/127.0.0.1/tcp/" + std::to_string(closedPort()) + "/p2p/" + aPeerID;
  auto added = b.app->AddDHTBootstrapPeer(kCtx, unreachable);
  ASSERT_FALSE(added);
  const std::string text = added.error().Text();
  EXPECT_TRUE(text.starts_with("connect bootstrap peer: ")) << text;
  EXPECT_EQ(text.find("connect bootstrap peer: ", 1), std::string::npos) << text;
  const auto bootstrap = b.app->Config()->Discovery.DhtBootstrap;
  EXPECT_NE(std::ranges::find(bootstrap, unreachable), bootstrap.end());
}

}  // namespace
}  // namespace norvex::app
