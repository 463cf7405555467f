// Three profiles over the real network stack on loopback: A writes to B while B is away, B's
// delegate C keeps the message, and B fetches and imports it when it is back. A–B and B–C are
// mutual contacts; A and C never meet but through the DHT.

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/mailbox/client.h"
#include "norvex/connectivity/mailbox/history.h"
#include "norvex/connectivity/mailbox/service.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/files/transfer.h"
#include "norvex/identity/identity.h"
#include "norvex/messages/messages.h"
#include "p2p/host/host_test_util.h"
#include "p2p/host/peer.h"

namespace norvex::app {
namespace {

using namespace std::chrono_literals;

const Context kCtx = Context::Background();

using testing::eventually;
namespace fs = std::filesystem;

struct MailboxPeer : testing::Profile {
  // edit changes the configuration further, before the first opening.
  explicit MailboxPeer(std::string name, const std::function<void(config::Config&)>& edit = nullptr)
      : Profile(std::move(name), [edit](config::Config& cfg) {
          testing::OfflineNetwork(cfg);
          cfg.Mailbox.FetchInterval = "1s";
          cfg.Mailbox.FetchFailureBackoff = "1s";
          cfg.Mailbox.FetchMaxBackoff = "1s";
          if (edit) edit(cfg);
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

// A stream of the mailbox protocol from one peer to another that carries the first packet, as
// any peer could write it; the sending side stays open.
Result<p2p::host::Stream> openMailboxStream(const MailboxPeer& from, const MailboxPeer& to,
                                            const nlohmann::ordered_json& packet) {
  p2p::host::Host& host = from.app->DHT()->Host();
  const p2p::host::Host& peer = to.app->DHT()->Host();
  if (auto c = host.Connect(kCtx, peer.ID(), peer.ListenAddrs()); !c) return Fail(c.error());
  auto stream = host.NewStream(kCtx, peer.ID(), connectivity::kProtocolMailbox);
  if (!stream) return Fail(stream.error());
  // Only a hang should miss it: a sanitized build on a loaded machine is slow.
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 30s);
  if (auto w = connectivity::writeJSONToStream(*stream, packet, false); !w) return Fail(w.error());
  return stream;
}

// One request on the mailbox protocol; the reply, or the failure of its read (a reset reads as
// one).
Result<protocol::TransportPacket> rawMailboxExchange(const MailboxPeer& from, const MailboxPeer& to,
                                                     const nlohmann::ordered_json& packet) {
  auto stream = openMailboxStream(from, to, packet);
  if (!stream) return Fail(stream.error());
  connectivity::PacketReader reader = connectivity::PacketReader::OverStream(*stream);
  auto reply =
      connectivity::decodeTransportPacket(reader, connectivity::kMailboxFetchResponseReadBound);
  (void)stream->Close();
  return reply;
}

nlohmann::ordered_json fetchPacket(const std::string& owner, int limit = 8,
                                   const std::optional<protocol::MailboxLeaseAuth>& auth = {}) {
  nlohmann::ordered_json fetch = {{"owner_fingerprint", owner}, {"limit", limit}};
  if (auth) fetch["lease_auth"] = protocol::ToJSON(*auth);
  return {{"version", 1}, {"kind", "mailbox_fetch"}, {"mailbox_fetch", fetch}};
}

nlohmann::ordered_json fetchAckPacket(const std::string& owner, const std::vector<std::string>& ids,
                                      const std::optional<protocol::MailboxLeaseAuth>& auth) {
  nlohmann::ordered_json ack = {{"owner_fingerprint", owner}, {"message_ids", ids}};
  if (auth) ack["lease_auth"] = protocol::ToJSON(*auth);
  return {{"version", 1}, {"kind", "mailbox_fetch_ack"}, {"mailbox_fetch_ack", ack}};
}

// A fetch as any peer could write it, then the acknowledgement it chooses; the response, once
// the delegate has ended the stream (so whatever the acknowledgement did is done).
Result<protocol::MailboxFetchResponse> rawFetchAndAck(const MailboxPeer& from,
                                                      const MailboxPeer& to,
                                                      const nlohmann::ordered_json& fetch,
                                                      const nlohmann::ordered_json& ack) {
  auto stream = openMailboxStream(from, to, fetch);
  if (!stream) return Fail(stream.error());
  connectivity::PacketReader reader = connectivity::PacketReader::OverStream(*stream);
  auto response = connectivity::decodeMailboxFetchResponse(
      reader, connectivity::kMailboxFetchResponseReadBound);
  if (!response) return Fail(response.error());
  // A delegate that stops reading an acknowledgement past its bound may end the stream under
  // the write: what counts is what it kept.
  (void)connectivity::writeJSONToStream(*stream, ack, true);
  std::vector<uint8_t> rest(4096);
  for (;;) {
    auto n = stream->Read(rest);
    if (!n || *n == 0) break;
  }
  (void)stream->Close();
  return response;
}

// An envelope from one fingerprint to another that a delegate stores as it is; its text is
// never opened.
protocol::DirectMessageEnvelope opaqueEnvelope(const std::string& from, const std::string& to,
                                               int n, size_t size = 64) {
  protocol::DirectMessageEnvelope e;
  e.Version = protocol::kDirectMessageEnvelopeVersion;
  e.Type = std::string(protocol::kEnvelopeTypeDirectMessage);
  e.SenderFingerprint = from;
  e.RecipientFingerprint = to;
  e.CreatedAtUnix = 1'800'000'000 + n;
  e.Nonce = Sprintf("nonce-%d", n);
  e.Ciphertext = std::string(size, 'A');
  return e;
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

  // The lease path: the delegate offers, the owner accepts and grants a lease, the delegate
  // accepts it. The two must be contacts.
  static Result<AcceptedMailboxLease> leaseTo(MailboxPeer& owner, MailboxPeer& delegate) {
    auto offer = delegate.app->CreateMailboxServiceOfferInvite(Duration::zero());
    if (!offer) return Fail(offer.error());
    auto candidate = owner.app->AcceptMailboxServiceOfferInvite(kCtx, offer->InviteString);
    if (!candidate) return Fail(candidate.error());
    if (candidate->first.Fingerprint != delegate.fingerprint()) {
      return Fail(Errorf("the offer came from %s", candidate->first.Fingerprint));
    }
    auto lease =
        owner.app->CreateMailboxLeaseInvite(kCtx, delegate.fingerprint(), Duration::zero());
    if (!lease) return Fail(lease.error());
    return delegate.app->AcceptMailboxLeaseInvite(kCtx, lease->InviteString);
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

// A and B both away in turn: A's message waits at B's delegate C, B takes it in while A is
// gone, and B's "mailbox_imported" receipt goes to A's own delegate (C as well); A, back with
// its direct attempts used up, marks the message delivered through that receipt.
TEST_F(MailboxEndToEnd, TheDeliveredMarkReachesASenderThatWasAway) {
  delegateToCat();
  ASSERT_FALSE(HasFatalFailure());
  auto introduced = testing::Introduce(ann, cat);
  ASSERT_TRUE(introduced) << introduced.error().Text();
  ASSERT_TRUE(cat.app->AddMailboxServedOwner(kCtx, aFP));
  auto named = ann.app->AddMailboxDelegate(kCtx, cFP);
  ASSERT_TRUE(named) << named.error().Text();
  ASSERT_TRUE(eventually([&] {
    if (!ann.app->PublishMailboxToDHT(kCtx)) return false;
    auto found = bob.app->ResolveMailboxFromDHT(kCtx, aFP, "");
    return found && found->MailboxFingerprint == cFP;
  })) << "B does not resolve A's mailbox to C";

  bob.close();
  auto sent = ann.app->SendDirectMessage(kCtx, bFP, "while you were away");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string id = sent->Message.MessageID;
  ASSERT_TRUE(eventually([&] { return ann.queueState(id) == mailbox::kQueueStateDeposited; }))
      << ann.log();
  // A's direct attempts are used up, as after a long absence: only the receipt can tell her.
  ASSERT_TRUE(ann.app->Store().Exec(
      kCtx, "UPDATE message_delivery SET attempt_count = 1000 WHERE message_id = ?", id));
  ann.close();

  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return bob.copies(aFP, "while you were away") == 1; })) << bob.log();
  // The receipt waits for A at C.
  ASSERT_TRUE(eventually([&] { return cat.storedFor(aFP).size() == 1; }, 60s)) << bob.log();

  const auto back = std::chrono::steady_clock::now();
  ann.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return ann.deliveryState(id) == messages::kStateDelivered; }))
      << ann.deliveryState(id) << "\n"
      << ann.log();
  const auto took = std::chrono::steady_clock::now() - back;
  auto row = ann.messages().LookupMessageByID(kCtx, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->DeliveredVia, messages::kDeliveredViaMailboxReceipt);
  EXPECT_EQ(bob.copies(aFP, "while you were away"), 1);
  std::printf(
      "delivered mark %lld ms after the sender's start\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// An identity no peer has met, from a 32-bit number, as fresh identities cost a flooder nothing.
identity::LocalIdentity freshIdentity(uint32_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(0xa5);
  for (int i = 0; i < 4; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  identity::LocalIdentity id;
  id.DisplayName = Sprintf("fresh-%d", n);
  id.IdentityPublicKey.resize(crypto_sign_PUBLICKEYBYTES);
  id.IdentityPrivateKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(id.IdentityPublicKey.data(), id.IdentityPrivateKey.data(), seed.data());
  id.Fingerprint = identity::FingerprintFromPublicKey(id.IdentityPublicKey);
  seed[31] ^= 0xff;
  id.Device.PrivateKey.assign(seed.begin(), seed.end());
  id.Device.PublicKey.resize(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(id.Device.PublicKey.data(), id.Device.PrivateKey.data());
  id.Device.ID = Sprintf("device-%d", n);
  return id;
}

// One "mailbox_store" from host to the peer, as any program speaking the protocol writes it;
// the acknowledgement.
Result<protocol::MailboxStoreAck> depositFrom(p2p::host::Host& host, const MailboxPeer& to,
                                              const protocol::DirectMessageEnvelope& e) {
  const p2p::host::Host& peer = to.app->DHT()->Host();
  if (auto c = host.Connect(kCtx, peer.ID(), peer.ListenAddrs()); !c) return Fail(c.error());
  auto stream = host.NewStream(kCtx, peer.ID(), connectivity::kProtocolMailbox);
  if (!stream) return Fail(stream.error());
  (void)stream->SetDeadline(std::chrono::steady_clock::now() + 30s);
  const nlohmann::ordered_json packet = {
      {"version", 1},
      {"kind", "mailbox_store"},
      {"mailbox_store", {{"direct_message", protocol::ToJSON(e)}}}};
  if (auto w = connectivity::writeJSONToStream(*stream, packet, true); !w) return Fail(w.error());
  connectivity::PacketReader reader = connectivity::PacketReader::OverStream(*stream);
  auto reply = connectivity::decodeTransportPacket(reader, connectivity::kPacketReadBound);
  (void)stream->Close();
  if (!reply) return Fail(reply.error());
  if (!reply->MailboxStoreAckMember) return Fail(NewError("no mailbox_store_ack"));
  return *reply->MailboxStoreAckMember;
}

// What B's store holds: its pages, and the bytes of the envelopes stored for it.
struct DiskUse {
  int64_t fileBytes = 0;
  int64_t envelopeBytes = 0;
  int64_t rows = 0;
};
DiskUse diskUse(MailboxPeer& p) {
  DiskUse d;
  int64_t pages = 0, pageSize = 0;
  auto count = p.app->Store().QueryRow(kCtx, "PRAGMA page_count");
  auto size = p.app->Store().QueryRow(kCtx, "PRAGMA page_size");
  EXPECT_TRUE(count && count->Scan(pages) && size && size->Scan(pageSize));
  d.fileBytes = pages * pageSize;
  auto rows = p.app->Store().QueryRow(
      kCtx, "SELECT COUNT(*), COALESCE(SUM(length(envelope_json)), 0) FROM mailbox_messages");
  EXPECT_TRUE(rows && rows->Scan(d.rows, d.envelopeBytes));
  return d;
}

// Strangers against the owner's own mailbox: forged envelopes of 700 KiB from four fresh
// identities for a while, then valid contact requests from as many fresh identities; then a
// contact's message. The CI form runs 3 s and 300 requests; NORVEX_MAILBOX_FLOOD_LONG=1 runs
// the full 60 s and 500.
TEST_F(MailboxEndToEnd, StrangersCannotFillTheOwnersMailbox) {
  const bool longForm = std::getenv("NORVEX_MAILBOX_FLOOD_LONG") != nullptr;
  const auto floodFor = longForm ? 60s : 3s;
  const int requests = longForm ? 500 : 300;
  auto bobForAnn = messages::GetConversationContact(kCtx, ann.app->Store(), ann.storageKey(), bFP);
  ASSERT_TRUE(bobForAnn) << bobForAnn.error().Text();
  std::vector<std::unique_ptr<p2p::host::Host>> hosts;
  for (uint8_t n = 0; n < 4; ++n) {
    hosts.push_back(p2p::host::fixtures::makeHost(static_cast<uint8_t>(0x70 + n)));
    ASSERT_TRUE(hosts.back());
  }
  const DiskUse before = diskUse(bob);

  // Forged: a fresh identity's name and keys, random bytes for ciphertext and signature.
  std::atomic<int> forgedSent{0};
  std::atomic<int> forgedStored{0};
  std::mutex textsMu;
  std::set<std::string> refusals;
  std::vector<std::thread> flooders;
  const auto until = std::chrono::steady_clock::now() + floodFor;
  for (int k = 0; k < 4; ++k) {
    flooders.emplace_back([&, k] {
      const identity::LocalIdentity id = freshIdentity(static_cast<uint32_t>(1000 + k));
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        protocol::DirectMessageEnvelope e;
        e.Version = 1;
        e.Type = std::string(protocol::kEnvelopeTypeDirectMessage);
        e.SenderFingerprint = id.Fingerprint;
        e.SenderDeviceID = id.Device.ID;
        e.SenderIdentityKey = Base64URLEncode(id.IdentityPublicKey);
        e.SenderDeviceKey = Base64URLEncode(id.Device.PublicKey);
        e.RecipientFingerprint = bFP;
        e.CreatedAtUnix = Time::Now().Unix();
        e.Nonce = Base64URLEncode(AsBytes(Sprintf("nonce-%d-%d-xxxxxxxxxxxxxxx", k, i)));
        e.Ciphertext = Base64URLEncode(Bytes(700 * 1024 * 3 / 4, static_cast<uint8_t>(i)));
        e.Signature = Base64URLEncode(Bytes(64, static_cast<uint8_t>(k + i)));
        auto ack = depositFrom(*hosts[static_cast<size_t>(k)], bob, e);
        ++forgedSent;
        if (!ack) continue;
        if (ack->Status != "rejected") ++forgedStored;
        std::lock_guard lock(textsMu);
        refusals.insert(ack->Error);
      }
    });
  }
  for (auto& t : flooders) t.join();
  EXPECT_GT(forgedSent.load(), 4);
  EXPECT_EQ(forgedStored.load(), 0);
  EXPECT_EQ(refusals, (std::set<std::string>{"mailbox deposit check failed: envelope signature "
                                             "verification failed"}));
  const DiskUse afterForged = diskUse(bob);
  EXPECT_EQ(afterForged.rows, before.rows);

  // Valid requests: each from an identity of its own, sealed with its keys as a request travels.
  int stored = 0;
  std::set<std::string> requestRefusals;
  for (int i = 0; i < requests; ++i) {
    const identity::LocalIdentity id = freshIdentity(static_cast<uint32_t>(5000 + i));
    auto e = crypto::SealToContactWithSenderKeys(
        id, *bobForAnn, protocol::kEnvelopeTypeContactRequest, AsBytes(Sprintf("request %d", i)));
    ASSERT_TRUE(e) << e.error().Text();
    auto ack = depositFrom(*hosts[static_cast<size_t>(i % 4)], bob, *e);
    ASSERT_TRUE(ack) << ack.error().Text();
    if (ack->Status == "stored") {
      ++stored;
    } else {
      requestRefusals.insert(ack->Error);
    }
  }
  const DiskUse afterRequests = diskUse(bob);
  EXPECT_LE(stored, mailbox::kStrangerBudgetRows);
  EXPECT_EQ(requestRefusals, (std::set<std::string>{"mailbox stranger budget exceeded for " +
                                                    identity::NormalizeFingerprint(bFP)}));
  EXPECT_LE(afterRequests.envelopeBytes - before.envelopeBytes, mailbox::kStrangerBudgetBytes);
  std::printf(
      "forged deposits %d, stored 0; requests %d, stored %d; stranger envelope bytes %lld, "
      "database growth %lld bytes\n",
      forgedSent.load(), requests, stored,
      static_cast<long long>(afterRequests.envelopeBytes - before.envelopeBytes),
      static_cast<long long>(afterRequests.fileBytes - before.fileBytes));

  // A contact's message after them is stored and taken in.
  auto sealed = crypto::SealDirect(ann.app->Identity(), *bobForAnn, AsBytes("still reaches you"));
  ASSERT_TRUE(sealed);
  auto ack = depositFrom(*hosts[0], bob, *sealed);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->Status, "stored") << ack->Error;
  EXPECT_TRUE(eventually([&] { return bob.copies(aFP, "still reaches you") == 1; })) << bob.log();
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

// At a delegate serving an owner under a lease, deposits for that owner from 100 fresh
// identities (each its own peer, two envelopes each) take at most the quarter of the owner's
// bounds that depositors it never took mail from share: a depositor the owner knows still gets
// in, the owner's fetch under the lease takes its message, the store stays within the owner's
// quota and no row acknowledged "stored" is evicted.
struct MailboxDelegateFloodEndToEnd : MailboxEndToEnd {
  MailboxDelegateFloodEndToEnd() {
    cat.limits = {.OwnerQuotaRows = 40, .OwnerQuotaBytes = int64_t{1} << 30};
  }
};

TEST_F(MailboxDelegateFloodEndToEnd, FreshIdentitiesLeaveTheOwnersRoomUnderALease) {
  auto accepted = leaseTo(bob, cat);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_EQ(accepted->Owner.SourceKind, mailbox::kSourceKindLease);
  ASSERT_TRUE(eventually([&] {
    if (!bob.app->PublishMailboxToDHT(kCtx)) return false;
    auto found = ann.app->ResolveMailboxFromDHT(kCtx, bFP, "");
    return found && found->MailboxFingerprint == cFP;
  })) << "A does not resolve B's mailbox to C";

  // A becomes a depositor B knows: B takes one of A's messages from C.
  bob.close();
  auto first = ann.app->SendDirectMessage(kCtx, bFP, "before the crowd");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(eventually([&] {
    return ann.queueState(first->Message.MessageID) == mailbox::kQueueStateDeposited;
  })) << ann.log();
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return bob.copies(aFP, "before the crowd") == 1; })) << bob.log();
  ASSERT_TRUE(eventually([&] { return cat.storedFor(bFP).empty(); }));
  bob.close();

  const std::string owner = identity::NormalizeFingerprint(bFP);
  std::vector<std::string> kept;
  std::map<std::string, int> refusals;
  for (int i = 0; i < 100; ++i) {
    auto host = p2p::host::fixtures::makeHost(static_cast<uint8_t>(0x80 + i));
    ASSERT_TRUE(host);
    const std::string fresh = freshIdentity(static_cast<uint32_t>(9000 + i)).Fingerprint;
    for (int j = 0; j < 2; ++j) {
      auto ack = depositFrom(*host, cat, opaqueEnvelope(fresh, bFP, 2 * i + j, 512));
      ASSERT_TRUE(ack) << ack.error().Text();
      if (ack->Status == "stored") {
        kept.push_back(ack->MessageID);
      } else {
        ++refusals[ack->Status + ": " + ack->Error];
      }
    }
  }
  EXPECT_EQ(kept.size(), 10u) << "a quarter of the owner's 40 rows";
  EXPECT_EQ(refusals,
            (std::map<std::string, int>{
                {"rejected: mailbox quota for new depositors exceeded for " + owner, 190}}));

  auto after = ann.app->SendDirectMessage(kCtx, bFP, "after the crowd");
  ASSERT_TRUE(after) << after.error().Text();
  const std::string afterID = after->Message.MessageID;
  ASSERT_TRUE(eventually([&] { return ann.queueState(afterID) == mailbox::kQueueStateDeposited; }))
      << ann.queueState(afterID) << "\n"
      << ann.log();
  const auto rows = cat.storedFor(bFP);
  EXPECT_LE(static_cast<int64_t>(rows.size()), cat.limits.OwnerQuotaRows);
  const auto holds = [&](const std::string& id) {
    return std::ranges::any_of(rows, [&](const auto& row) { return row.MessageID == id; });
  };
  EXPECT_TRUE(holds(afterID));
  for (const auto& id : kept) EXPECT_TRUE(holds(id)) << "a row acknowledged stored stays";

  // The owner's fetch under the lease takes the known depositor's message; the strangers' rows
  // it cannot take in stay at C.
  bob.open();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eventually([&] { return bob.copies(aFP, "after the crowd") == 1; }, 60s))
      << bob.log();
  ASSERT_TRUE(eventually([&] { return cat.storedFor(bFP).size() == kept.size(); }))
      << cat.storedFor(bFP).size();
  for (const auto& row : cat.storedFor(bFP)) {
    EXPECT_NE(std::ranges::find(kept, row.MessageID), kept.end()) << row.MessageID;
  }
  EXPECT_TRUE(eventually([&] { return ann.deliveryState(afterID) == messages::kStateDelivered; }));
}

// The lease path: C offers, B accepts and grants a lease, C accepts it; B's fetches carry the
// lease's credential. B's revocation reaches C as a message, and C's job applies it.
TEST_F(MailboxEndToEnd, ALeaseCarriesTheFetchAndItsRevocationEndsIt) {
  auto accepted = leaseTo(bob, cat);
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
  // The jobs that did it say so: A's route step and B's fetch from C.
  EXPECT_NE(ann.log().find(R"("msg":"resolved mailbox queue routes")"), std::string::npos)
      << ann.log();
  EXPECT_TRUE(eventually([&] {
    return bob.log().find(R"("msg":"fetched delegated mailbox messages")") != std::string::npos;
  })) << bob.log();

  // 7. The revocation goes to C as a message; C's job applies it and refuses B's mail after.
  auto revoke = bob.app->CreateMailboxLeaseRevokeInvite(kCtx, cFP, Duration::zero());
  ASSERT_TRUE(revoke) << revoke.error().Text();
  ASSERT_TRUE(eventually([&] {
    auto owner = cat.mailbox().LookupServedOwner(kCtx, bFP);
    return owner && !owner->has_value();
  })) << cat.log();
  EXPECT_TRUE(eventually([&] {
    return cat.log().find(R"("msg":"auto-applied pending mailbox lease revokes","applied":1)") !=
           std::string::npos;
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

// C hands over at most 64 KiB in one response here, where a real delegate hands over what a
// fetcher reads (8 MiB): the same cut, without moving and decoding megabytes.
struct MailboxResponseBoundEndToEnd : MailboxEndToEnd {
  static constexpr int64_t kBound = 64 << 10;
  MailboxResponseBoundEndToEnd() { cat.limits.FetchResponseBytes = kBound; }
};

// Nine deposits of a ninth of C's bound each: with what each message carries besides its text,
// one response would pass the bound, so C hands over what fits, the oldest first, and the rest
// stays for the next fetch.
TEST_F(MailboxResponseBoundEndToEnd, AFetchResponseStaysWithinItsBound) {
  ASSERT_TRUE(cat.app->AddMailboxServedOwner(kCtx, bFP));
  auto client = ann.app->MailboxClient();
  ASSERT_TRUE(client);
  const std::vector<std::string> hints{cat.bootstrapAddress()};
  for (int i = 0; i < 9; ++i) {
    auto stored = client->DepositEnvelopeViaMailbox(kCtx, bFP, cFP, hints,
                                                    opaqueEnvelope(aFP, bFP, i, kBound / 9));
    ASSERT_TRUE(stored) << i << ": " << stored.error().Text();
  }
  ASSERT_EQ(cat.storedFor(bFP).size(), 9u);
  auto reply = rawMailboxExchange(bob, cat, fetchPacket(bFP, 64));
  ASSERT_TRUE(reply) << reply.error().Text();
  ASSERT_TRUE(reply->MailboxFetchResponseMember);
  EXPECT_EQ(reply->MailboxFetchResponseMember->Error, "");
  const auto& sent = reply->MailboxFetchResponseMember->Messages;
  ASSERT_EQ(sent.size(), 8u);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sent[i].DirectMessage) << i;
    EXPECT_EQ(sent[i].DirectMessage->Nonce, Sprintf("nonce-%d", i)) << i;
  }
  // Without an acknowledgement nothing is deleted.
  EXPECT_EQ(cat.storedFor(bFP).size(), 9u);
}

// C serves B under a lease, and A under a lease of its own. The credential is checked at the
// fetch and again at its acknowledgement: every refusal has its text, hands nothing over and
// deletes nothing, and only B's own connection with B's valid credential takes the message.
TEST_F(MailboxEndToEnd, TheLeaseCredentialIsCheckedAtTheFetchAndAtItsAcknowledgement) {
  auto own = leaseTo(bob, cat);
  ASSERT_TRUE(own) << own.error().Text();
  bob.pauseFetches(true);
  ASSERT_FALSE(HasFatalFailure());
  auto introduced = testing::Introduce(ann, cat);
  ASSERT_TRUE(introduced) << introduced.error().Text();
  auto others = leaseTo(ann, cat);
  ASSERT_TRUE(others) << others.error().Text();
  // An offer of C's that nobody took up: its lease is only "offered".
  auto spare = cat.app->CreateMailboxServiceOfferInvite(Duration::zero());
  ASSERT_TRUE(spare) << spare.error().Text();
  const std::string spareOffer = spare->Payload.Payload.MailboxServiceOfferID;

  auto client = ann.app->MailboxClient();
  ASSERT_TRUE(client);
  const protocol::DirectMessageEnvelope kept = opaqueEnvelope(aFP, bFP, 1);
  const std::string id = messages::MessageID(kept).value();
  ASSERT_TRUE(client->DepositEnvelopeViaMailbox(kCtx, bFP, cFP, {cat.bootstrapAddress()}, kept));
  ASSERT_EQ(cat.storedFor(bFP).size(), 1u);

  auto bobs = bob.mailbox().LookupTransportCredential(kCtx, cFP);
  ASSERT_TRUE(bobs && *bobs);
  const protocol::MailboxLeaseAuth good = **bobs;
  auto anns = ann.mailbox().LookupTransportCredential(kCtx, cFP);
  ASSERT_TRUE(anns && *anns);
  auto with = [&good](const std::function<void(protocol::MailboxLeaseAuth&)>& edit) {
    protocol::MailboxLeaseAuth a = good;
    edit(a);
    return a;
  };
  struct Refusal {
    const MailboxPeer* from;
    std::optional<protocol::MailboxLeaseAuth> auth;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {&bob, std::nullopt, "mailbox lease auth is required"},
      {&bob, with([](auto& a) { a.ServiceOfferID = "  "; }),
       "mailbox lease auth missing service-offer id"},
      {&bob, with([](auto& a) { a.ServiceOfferID = "nope"; }),
       "unknown mailbox service-offer nope"},
      {&bob, with([&](auto& a) { a.ServiceOfferID = spareOffer; }),
       "mailbox lease " + spareOffer + " is not accepted"},
      {&bob, **anns, "mailbox lease owner mismatch"},
      {&bob, with([](auto& a) { a.LeaseID += "x"; }), "mailbox lease id mismatch"},
      {&bob, with([](auto& a) { a.AuthorizationID += "x"; }), "mailbox authorization id mismatch"},
      {&bob, with([](auto& a) { a.Token = std::string(64, '0'); }), "mailbox lease token mismatch"},
      // The credential is B's and valid; the connection is A's.
      {&ann, good, "owner authentication mismatch"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.want);
    auto reply = rawMailboxExchange(*r.from, cat, fetchPacket(bFP, 8, r.auth));
    ASSERT_TRUE(reply) << reply.error().Text();
    ASSERT_TRUE(reply->MailboxFetchResponseMember);
    EXPECT_EQ(reply->MailboxFetchResponseMember->Error, r.want);
    EXPECT_TRUE(reply->MailboxFetchResponseMember->Messages.empty());
  }
  EXPECT_EQ(cat.storedFor(bFP).size(), 1u);

  // B's fetch with its credential is answered; what its acknowledgement then says decides.
  // Past 2 MiB by some 40 KB of ids that are not stored, with the real one last.
  std::vector<std::string> padded(32'000, std::string(64, '0'));
  padded.push_back(id);
  struct Acknowledgement {
    std::string name;
    nlohmann::ordered_json ack;
    bool deletes;
  };
  const std::vector<Acknowledgement> acks = {
      {"without the credential", fetchAckPacket(bFP, {id}, std::nullopt), false},
      {"with a refused credential",
       fetchAckPacket(bFP, {id}, with([](auto& a) { a.Token = std::string(64, '0'); })), false},
      {"over 2 MiB", fetchAckPacket(bFP, padded, good), false},
      {"for another owner", fetchAckPacket(aFP, {id}, good), false},
      {"the owner's, with its credential", fetchAckPacket(bFP, {id}, good), true},
  };
  for (const auto& a : acks) {
    SCOPED_TRACE(a.name);
    // The owner as the fetcher writes it, in capitals and spaces; the response echoes it
    // trimmed.
    auto response = rawFetchAndAck(bob, cat, fetchPacket(" " + ToUpper(bFP) + " ", 8, good), a.ack);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->Error, "");
    EXPECT_EQ(response->OwnerFingerprint, ToUpper(bFP));
    ASSERT_EQ(response->Messages.size(), 1u);
    EXPECT_EQ(response->Messages[0].MessageID, id);
    EXPECT_EQ(cat.storedFor(bFP).size(), a.deletes ? 0u : 1u);
  }
}

// A stand-in for a delegate, with a key of its own, on two loopback ports: each stream of the
// mailbox protocol gets the next scripted answer, and what the stand-in read is kept.
class StandInMailbox {
 public:
  struct Answer {
    std::string packet;     // the reply's JSON text; empty: the stream is reset
    bool readsAck = false;  // a fetch response: the fetcher's acknowledgement is read after it
  };

  explicit StandInMailbox(uint8_t seed, bool serves = true)
      : host_(p2p::host::fixtures::makeHost(seed, [](p2p::host::Options& o) {
          o.listenAddrs.push_back(p2p::host::fixtures::ma("/ip4/127.0.0.1/tcp/0"));
        })) {
    if (serves) {
      EXPECT_TRUE(host_->SetStreamHandler(std::string(connectivity::kProtocolMailbox),
                                          [this](p2p::host::Stream s) { serve(std::move(s)); }));
    }
  }

  std::string id() const { return host_->ID().String(); }
  std::string fingerprint() const {
    auto key = p2p::host::KeyFromPeerID(host_->ID());
    EXPECT_TRUE(key);
    return key ? identity::FingerprintFromPublicKey(ByteView(key->Bytes())) : "";
  }
  // One hint per address, in the order the host lists them.
  std::vector<std::string> hints() const {
    std::vector<std::string> out;
    for (const auto& addr : host_->ListenAddrs()) out.push_back(addr.String() + "/p2p/" + id());
    return out;
  }
  void answer(std::vector<Answer> answers) {
    std::unique_lock lock(mu_);
    settle(lock);
    script_.assign(answers.begin(), answers.end());
    read_.clear();
  }
  // The requests and acknowledgements read since the last script, in order, once the streams
  // being served have ended: a fetcher is done before the stand-in has read all it wrote.
  std::vector<nlohmann::ordered_json> read() const {
    std::unique_lock lock(mu_);
    settle(lock);
    return read_;
  }

 private:
  void settle(std::unique_lock<std::mutex>& lock) const {
    EXPECT_TRUE(idle_.wait_for(lock, 15s, [this] { return serving_ == 0; }));
  }
  void serve(p2p::host::Stream s) {
    {
      std::lock_guard lock(mu_);
      ++serving_;
    }
    serveOne(s);
    std::lock_guard lock(mu_);
    --serving_;
    idle_.notify_all();
  }
  void serveOne(p2p::host::Stream& s) {
    (void)s.SetDeadline(std::chrono::steady_clock::now() + 10s);
    connectivity::PacketReader reader = connectivity::PacketReader::OverStream(s);
    auto request = connectivity::readBoundedJSON(reader, connectivity::kPacketReadBound);
    Answer a;
    {
      std::lock_guard lock(mu_);
      if (request) read_.push_back(*request);
      if (!script_.empty()) {
        a = script_.front();
        script_.pop_front();
      }
    }
    if (!request || a.packet.empty() || !s.Write(AsBytes(a.packet + "\n"))) {
      (void)s.Reset();
      return;
    }
    if (a.readsAck) {
      auto ack = connectivity::readBoundedJSON(reader, connectivity::kMailboxFetchAckReadBound);
      std::lock_guard lock(mu_);
      if (ack) read_.push_back(*ack);
    }
    (void)s.Close();
  }

  std::unique_ptr<p2p::host::Host> host_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  int serving_ = 0;
  std::deque<Answer> script_;
  std::vector<nlohmann::ordered_json> read_;
};

std::string storeAckText(std::string_view id, std::string_view status, std::string_view error = "",
                         std::string_view kind = "mailbox_store_ack") {
  nlohmann::ordered_json ack = {{"message_id", id}, {"status", status}};
  if (!error.empty()) ack["error"] = error;
  return nlohmann::ordered_json{{"version", 1}, {"kind", kind}, {"mailbox_store_ack", ack}}.dump();
}

std::string fetchResponseText(std::string_view owner, std::string_view error = "") {
  nlohmann::ordered_json r = {{"owner_fingerprint", owner}};
  if (!error.empty()) r["error"] = error;
  return nlohmann::ordered_json{
      {"version", 1}, {"kind", "mailbox_fetch_response"}, {"mailbox_fetch_response", r}}
      .dump();
}

// A's mailbox client against stand-ins of a delegate; B is A's contact. A's own file fallback
// and fetch jobs are paused, so that only the test's calls reach the stand-ins. (Its channel
// fallback job is not: paused, it holds every due row back, the test's pass included; running,
// it finds no mailbox for B either.)
struct MailboxClientEndToEnd : ::testing::Test {
  void SetUp() override {
    for (MailboxPeer* p : {&ann, &bob}) {
      p->open();
      ASSERT_FALSE(HasFatalFailure());
    }
    auto introduced = testing::Introduce(ann, bob);
    ASSERT_TRUE(introduced) << introduced.error().Text();
    for (MailboxPeer* p : {&ann, &bob}) ASSERT_TRUE(p->publishSelf());
    aFP = ann.fingerprint();
    bFP = bob.fingerprint();
    client = ann.app->MailboxClient();
    ASSERT_TRUE(client);
    ASSERT_EQ(delegate.hints().size(), 2u);
  }

  MailboxPeer ann{"ann", [](config::Config& cfg) {
                    cfg.Mailbox.FileOfferPaused = true;
                    cfg.Mailbox.FilePayloadPaused = true;
                    cfg.Mailbox.FetchPaused = true;
                  }};
  MailboxPeer bob{"bob"};
  StandInMailbox delegate{0x5a};
  // A peer of a key of its own that does not speak the mailbox protocol.
  StandInMailbox mute{0x5b, false};
  std::string aFP, bFP;
  std::shared_ptr<mailbox::Client> client;
};

// The delegates other owners' signed routes named are kept, a few for each of a bounded number
// of owners, the oldest notes dropped first, and handed back where this peer reaches them
// without the DHT.
TEST_F(MailboxClientEndToEnd, TheDelegatesOfOtherOwnersAreKeptWithinBounds) {
  const std::string owner(32, 'e');
  const auto count = [&](const std::string& sql) {
    int64_t n = -1;
    auto row = ann.app->Store().QueryRow(kCtx, sql);
    EXPECT_TRUE(row && row->Scan(n));
    return n;
  };
  // B is reached without the DHT: A holds where it last reached him.
  auto sent = ann.app->SendDirectMessage(kCtx, bFP, "hello");
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_TRUE(eventually(
      [&] { return ann.deliveryState(sent->Message.MessageID) == messages::kStateDelivered; }));
  ASSERT_TRUE(eventually([&] { return client->LocalDelegateMailbox(owner, bFP).has_value(); }));
  client->NoteOwnerDelegate(owner, bFP);
  client->NoteOwnerDelegate(owner, owner);  // its own mailbox is no delegate
  auto roads = client->OwnerDelegatesNearby(" " + ToUpper(owner));
  ASSERT_EQ(roads.size(), 1u);
  EXPECT_EQ(roads[0].MailboxFingerprint, identity::NormalizeFingerprint(bFP));
  EXPECT_EQ(roads[0].EndpointHints, client->LocalDelegateMailbox(owner, bFP)->EndpointHints);
  EXPECT_TRUE(client->OwnerDelegatesNearby(std::string(32, 'f')).empty());

  // A delegate no peer reaches is kept but gives no road. The store compares the times of the
  // notes to the millisecond: the waits make B's note, then this owner's, the oldest.
  std::this_thread::sleep_for(2ms);
  for (char c : std::string("012345")) client->NoteOwnerDelegate(owner, std::string(32, c));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_owner_delegates"), 4);
  EXPECT_TRUE(client->OwnerDelegatesNearby(owner).empty()) << "B's note is the oldest";
  std::this_thread::sleep_for(2ms);
  for (int i = 0; i < 1030; ++i) client->NoteOwnerDelegate(Sprintf("owner-%d", i), bFP);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT owner_fingerprint) FROM mailbox_owner_delegates"), 1024);
  EXPECT_EQ(count("SELECT COUNT(*) FROM mailbox_owner_delegates WHERE owner_fingerprint = '" +
                  owner + "'"),
            0);
}

// Every answer a delegate could give a deposit, with the text the depositor records; an answer
// that is not the mailbox's acknowledgement of this envelope sends it to the next address.
TEST_F(MailboxClientEndToEnd, EachDepositAnswerHasItsTextAndABadAckTriesTheNextAddress) {
  const protocol::DirectMessageEnvelope e = opaqueEnvelope(aFP, bFP, 7);
  const std::string id = messages::MessageID(e).value();
  const std::vector<std::string> both = delegate.hints();
  const std::string sid = delegate.id();
  const std::string badHint = "/ip4/127.0.0.1/tcp/notaport/p2p/" + sid;
  using A = StandInMailbox::Answer;
  const A reset{};
  const A invalid{fetchResponseText(bFP)};
  const A bare{R"({"version":1,"kind":"mailbox_store_ack"})"};
  const A mismatch{storeAckText(std::string(64, 'f'), "stored")};
  const A stored{storeAckText(id, "stored")};
  const A full{storeAckText(id, "rejected", "mailbox full")};
  struct Case {
    std::string name;
    std::vector<std::string> hints;
    std::vector<A> answers;
    std::string want;  // the error text, or its start when it ends with a cause
    size_t requests;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"a hint that is no address",
       {badHint, both[0]},
       {stored},
       Sprintf("parse address hint %q: ", badHint),
       0,
       true},
      {"only another peer's address",
       {ann.bootstrapAddress()},
       {},
       Sprintf("mailbox %s has no dialable endpoint hints", delegate.fingerprint()),
       0},
      {"nobody listens",
       {"/ip4/127.0.0.1/tcp/1/p2p/" + sid},
       {},
       "connect to mailbox " + sid + ": ",
       0,
       true},
      {"the delegate resets",
       {both[0]},
       {reset},
       "mailbox deposit exchange with " + sid + ": ",
       1,
       true},
      {"an answer of another kind", {both[0]}, {invalid}, "invalid mailbox ack", 1},
      {"an acknowledgement without its record", {both[0]}, {bare}, "invalid mailbox ack", 1},
      {"an acknowledgement of another envelope", {both[0]}, {mismatch}, "mailbox ack mismatch", 1},
      {"refused with a reason", {both[0]}, {full}, "mailbox rejected envelope: mailbox full", 1},
      {"refused without one",
       {both[0]},
       {A{storeAckText(id, "rejected")}},
       "mailbox rejected envelope",
       1},
      {"a status nobody knows",
       {both[0]},
       {A{storeAckText(id, "kept")}},
       "unexpected mailbox ack status \"kept\"",
       1},
      {"stored, naming no envelope", {both[0]}, {A{storeAckText("", "stored")}}, "", 1},
      {"already there", {both[0]}, {A{storeAckText(id, "duplicate")}}, "", 1},
      {"not an acknowledgement, then stored at the next address", both, {invalid, stored}, "", 2},
      {"another envelope's, then stored at the next address", both, {mismatch, stored}, "", 2},
      {"another envelope's, then refused: the last address's text",
       both,
       {mismatch, full},
       "mailbox rejected envelope: mailbox full",
       2},
      {"a repeated hint is one address",
       {both[0], both[0]},
       {mismatch, stored},
       "mailbox ack mismatch",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.answer(c.answers);
    auto deposited =
        client->DepositEnvelopeViaMailbox(kCtx, bFP, delegate.fingerprint(), c.hints, e);
    if (c.want.empty()) {
      EXPECT_TRUE(deposited) << deposited.error().Text();
    } else {
      ASSERT_FALSE(deposited);
      if (c.prefix) {
        EXPECT_TRUE(deposited.error().Text().starts_with(c.want)) << deposited.error().Text();
      } else {
        EXPECT_EQ(deposited.error().Text(), c.want);
      }
    }
    auto read = delegate.read();
    ASSERT_EQ(read.size(), c.requests);
    for (const auto& request : read) {
      EXPECT_EQ(request.value("kind", ""), "mailbox_store");
      EXPECT_EQ(request["mailbox_store"]["direct_message"]["nonce"], e.Nonce);
    }
  }
  // A peer that does not speak the protocol, and a depositor without a resolver or hints.
  auto unheard = client->DepositEnvelopeViaMailbox(kCtx, bFP, mute.fingerprint(), mute.hints(), e);
  ASSERT_FALSE(unheard);
  EXPECT_TRUE(
      unheard.error().Text().starts_with("mailbox deposit exchange with " + mute.id() + ": "))
      << unheard.error().Text();
  mailbox::Client::Parts parts;
  parts.connectivity = ann.app->Connectivity().get();
  parts.mailbox = &ann.mailbox();
  parts.host = &ann.app->DHT()->Host();
  mailbox::Client unresolved(std::move(parts));
  auto nowhere = unresolved.DepositEnvelopeViaMailbox(kCtx, bFP, "", {}, e);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Text(), "mailbox resolver is not configured");
  // A queue item's deposit goes to the item's mailbox at the item's hints; without hints it is
  // resolved first.
  mailbox::QueueItem item;
  item.RecipientFingerprint = bFP;
  item.MailboxFingerprint = delegate.fingerprint();
  item.EndpointHints = {both[1]};
  delegate.answer({stored});
  auto queued = client->DepositViaMailbox(kCtx, item, e);
  EXPECT_TRUE(queued) << queued.error().Text();
  auto read = delegate.read();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["mailbox_store"]["direct_message"]["nonce"], e.Nonce);
  item.EndpointHints.clear();
  auto unhinted = unresolved.DepositViaMailbox(kCtx, item, e);
  ASSERT_FALSE(unhinted);
  EXPECT_EQ(unhinted.error().Text(), "mailbox resolver is not configured");
}

// Every answer a delegate could give a fetch, with the text the fetcher records; a refusal at
// one address is reported beside what the next one gave.
TEST_F(MailboxClientEndToEnd, EachFetchAnswerHasItsText) {
  const std::vector<std::string> both = delegate.hints();
  const std::string sid = delegate.id();
  const std::string fp = delegate.fingerprint();
  using A = StandInMailbox::Answer;
  const A empty{fetchResponseText(aFP), true};
  struct Case {
    std::string name;
    std::string owner;
    std::vector<std::string> hints;
    std::vector<A> answers;
    std::string want;
    size_t read;  // requests and acknowledgements
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"a blank owner", "  ", both, {empty}, "owner fingerprint is required", 0},
      {"no hints", aFP, {}, {}, Sprintf("mailbox %s has no dialable endpoint hints", fp), 0},
      {"the delegate resets", aFP, {both[0]}, {A{}}, "decode mailbox fetch response: ", 1, true},
      {"an answer of another kind",
       aFP,
       {both[0]},
       {A{storeAckText("", "stored")}},
       "decode mailbox fetch response: ",
       1,
       true},
      {"refused",
       aFP,
       {both[0]},
       {A{fetchResponseText(aFP, "not yours")}},
       "mailbox fetch rejected: not yours",
       1},
      {"nothing held", aFP, {both[0]}, {empty}, "", 2},
      {"refused at the first address, nothing held at the next",
       aFP,
       both,
       {A{fetchResponseText(aFP, "busy")}, empty},
       "mailbox fetch rejected: busy",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delegate.answer(c.answers);
    mailbox::FetchOutcome out = client->FetchMailbox(kCtx, c.owner, fp, c.hints, 0);
    if (c.want.empty()) {
      EXPECT_FALSE(out.Err) << out.Err->Text();
    } else {
      ASSERT_TRUE(out.Err);
      if (c.prefix) {
        EXPECT_TRUE(out.Err->Text().starts_with(c.want)) << out.Err->Text();
      } else {
        EXPECT_EQ(out.Err->Text(), c.want);
      }
    }
    EXPECT_TRUE(out.Processed.empty());
    EXPECT_EQ(out.Acknowledged, 0);
    EXPECT_EQ(delegate.read().size(), c.read);
  }
  // The request asks for 32 when the caller gave no limit; without a lease with this delegate
  // neither it nor its acknowledgement carries a credential.
  delegate.answer({empty});
  EXPECT_FALSE(client->FetchMailbox(kCtx, aFP, fp, {both[0]}, -1).Err);
  auto read = delegate.read();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["mailbox_fetch"].dump(),
            nlohmann::ordered_json({{"owner_fingerprint", aFP}, {"limit", 32}}).dump());
  EXPECT_EQ(read[1].dump(),
            nlohmann::ordered_json({{"version", 1},
                                    {"kind", "mailbox_fetch_ack"},
                                    {"mailbox_fetch_ack", {{"owner_fingerprint", aFP}}}})
                .dump());
  mailbox::FetchOutcome unheard =
      client->FetchMailbox(kCtx, aFP, mute.fingerprint(), mute.hints(), 0);
  ASSERT_TRUE(unheard.Err);
  EXPECT_TRUE(unheard.Err->Text().starts_with("open mailbox fetch stream to " + mute.id() + ": "))
      << unheard.Err->Text();
}

// The rest of a file that fits in one chunk goes as two deposits, the chunk and then the
// completion, and the transfer reads as completed at the mailbox.
TEST_F(MailboxClientEndToEnd, AOneChunkPayloadIsTwoDeposits) {
  const fs::path source = ann.dir / "small.bin";
  {
    std::ofstream out(source, std::ios::binary);
    out << std::string(1000, 'z');
  }
  auto sent = ann.app->FilesModule().SendFileOffer(kCtx, bFP, source.string());
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string stored = storeAckText("", "stored");
  delegate.answer({{stored}, {stored}, {stored}});
  connectivity::FilePayloadDeposit deposit = client->DepositFilePayloadViaMailbox(
      kCtx, sent->Transfer, delegate.fingerprint(), {delegate.hints()[0]});
  ASSERT_FALSE(deposit.Err) << deposit.Err->Text();
  EXPECT_EQ(deposit.Transfer.PayloadMailboxState, files::kPayloadStateCompleted);
  EXPECT_EQ(deposit.Transfer.PayloadMailboxNextOffset, 1000);
  auto read = delegate.read();
  ASSERT_EQ(read.size(), 2u);
  const std::string types[] = {std::string(protocol::kEnvelopeTypeFilePayloadChunk),
                               std::string(protocol::kEnvelopeTypeFilePayloadComplete)};
  for (size_t i = 0; i < read.size(); ++i) {
    const auto& envelope = read[i]["mailbox_store"]["direct_message"];
    EXPECT_EQ(envelope.value("type", ""), types[i]);
    EXPECT_EQ(envelope.value("recipient_fingerprint", ""), bFP);
  }
}

// B, a member of A's channel, is away and has published no mailbox: the fallback pass finds
// no route for either of A's two posts, marks each as waiting for discovery and deposits
// nothing.
TEST_F(MailboxClientEndToEnd, AChannelDeliveryWithoutAMailboxWaitsForDiscovery) {
  Channels& channels = ann.app->ChannelsModule();
  auto made = channels.CreateChannel(kCtx, "away", "");
  ASSERT_TRUE(made) << made.error().Text();
  ASSERT_TRUE(channels.AddChannelMember(kCtx, made->ID, bFP));
  auto accepted = testing::AcceptChannelInviteStandIn(ann, bob, made->ID);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  bob.close();
  for (const std::string body : {"first post", "second post"}) {
    ASSERT_TRUE(channels.SendChannelMessage(kCtx, made->ID, body));
  }
  auto due = client->DepositUndeliveredChannelViaMailbox(
      kCtx, Time::Now().Add(std::chrono::hours(1)), 8, 32);
  // Nothing went, and the pass says why: the first delivery's own error.
  EXPECT_EQ(due.Deposited, 0);
  ASSERT_TRUE(due.Err.has_value());
  auto rows = channels.ChannelDeliveryHistory(kCtx, made->ID, 500);
  ASSERT_TRUE(rows) << rows.error().Text();
  int waiting = 0;
  for (const auto& d : rows->second) {
    if (d.RecipientFingerprint != bFP) continue;
    EXPECT_EQ(d.MailboxState, exchange::kMailboxWaitingDiscovery) << d.MailboxLastError;
    EXPECT_EQ(d.MailboxLastError, due.Err->Text());
    EXPECT_NE(d.State, exchange::kDeliveryDelivered);
    ++waiting;
  }
  EXPECT_EQ(waiting, 2);
  EXPECT_TRUE(delegate.read().empty());
}

// A's mailbox server, as any peer meets it: a deposit for B, whom A serves, is stored once and
// then answered "duplicate", and one for an owner A does not serve is refused with its reason.
// (A deposit for A itself would not do: A's inbox takes it in, or drops what it cannot open, at
// any moment.)
TEST_F(MailboxClientEndToEnd, ADepositIsStoredOnceAndOneForAnOwnerNotServedIsRefused) {
  ASSERT_TRUE(ann.app->AddMailboxServedOwner(kCtx, bFP));
  auto storePacket = [](const protocol::DirectMessageEnvelope& e) {
    return nlohmann::ordered_json{{"version", 1},
                                  {"kind", "mailbox_store"},
                                  {"mailbox_store", {{"direct_message", protocol::ToJSON(e)}}}};
  };
  const protocol::DirectMessageEnvelope forBob = opaqueEnvelope(aFP, bFP, 3);
  const std::string stranger(32, 'e');
  struct Case {
    std::string name;
    protocol::DirectMessageEnvelope envelope;
    std::string status;
    bool storedAt;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the first deposit", forBob, "stored", true, ""},
      {"the same again", forBob, "duplicate", false, ""},
      {"for an owner not served", opaqueEnvelope(bFP, stranger, 4), "rejected", false,
       Sprintf("mailbox recipient %s is not served by this mailbox peer", stranger)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rawMailboxExchange(bob, ann, storePacket(c.envelope));
    ASSERT_TRUE(reply) << reply.error().Text();
    ASSERT_TRUE(reply->MailboxStoreAckMember);
    const protocol::MailboxStoreAck& ack = *reply->MailboxStoreAckMember;
    EXPECT_EQ(ack.MessageID, messages::MessageID(c.envelope).value());
    EXPECT_EQ(ack.Status, c.status);
    EXPECT_EQ(ack.StoredAtUnix > 0, c.storedAt) << ack.StoredAtUnix;
    EXPECT_EQ(ack.Error, c.error);
  }
  EXPECT_EQ(ann.storedFor(bFP).size(), 1u);
  EXPECT_TRUE(ann.storedFor(stranger).empty());
}

}  // namespace
}  // namespace norvex::app
