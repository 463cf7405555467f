// Three profiles, each a whole application object on loopback: Bob owns a channel with Ann and
// Cat as members. The envelopes the application has no operation for yet (a channel message, a
// file offer, a delivery receipt) are built with the domain packages and sent with the
// connectivity service, so that what is tested is the receiving side as the program runs it:
// storing once, relaying through the owner, applying once, refusing what it does not know.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/service.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/stream_sites.h"
#include "norvex/files/service.h"
#include "norvex/invites/invites.h"
#include "norvex/receipts/service.h"
#include "p2p/host/stream.h"

namespace norvex::app {
namespace {

const Context kCtx = Context::Background();

using testing::eventually;

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

struct Peer : testing::Profile {
  explicit Peer(std::string name) : Profile(std::move(name), testing::OfflineNetwork) {}
  // What is tested is the receiving side alone: the scheduler's passes (the direct retries and
  // the mailbox fallback) would take up the relay's rows beside it, so they wait an hour.
  void open() {
    Options options = testing::loopbackOptions();
    options.scheduler.passPeriod = std::chrono::hours(1);
    ASSERT_TRUE(Profile::open(std::move(options), true)) << openError;
  }

  channels::Service channels() const { return channels::Service(app->Store(), storageKey()); }
  files::Service files() const { return files::Service(app->Store(), storageKey()); }
  receipts::Service receipts() const { return receipts::Service(app->Store(), storageKey()); }
  p2p::host::Host& host() const { return app->DHT()->Host(); }
  connectivity::Service& connectivity() const { return *app->Connectivity(); }
  records::Contact contact(const Peer& other) const {
    auto found = contacts().Lookup(kCtx, other.fingerprint());
    EXPECT_TRUE(found) << found.error().Text();
    return found ? *found : records::Contact{};
  }
  int64_t rows(std::string_view table) const {
    auto row = app->Store().QueryRow(kCtx, Sprintf("SELECT COUNT(*) FROM %s", table));
    int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->Scan(n));
    }
    return n;
  }
  // The stored messages of the channel with that body.
  int copies(const std::string& channelID, const std::string& body) const {
    auto history = channels().History(kCtx, channelID);
    EXPECT_TRUE(history) << history.error().Text();
    if (!history) return -1;
    return static_cast<int>(std::ranges::count_if(
        history->second, [&](const channels::Message& m) { return m.BodyPlaintext == body; }));
  }
  std::vector<connectivity::Event> eventsOf(std::string_view type) {
    for (auto& e : connectivity().DrainEvents()) events.push_back(std::move(e));
    std::vector<connectivity::Event> out;
    for (const auto& e : events) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  // The events of that type once there are n of them (they follow the answer), else empty.
  std::vector<connectivity::Event> awaitEvents(std::string_view type, size_t n) {
    std::vector<connectivity::Event> out;
    if (!eventually([&] { return (out = eventsOf(type)).size() >= n; })) return {};
    return out;
  }
  std::vector<connectivity::Event> events;
};

// One exchange on the direct-message protocol, as any peer could make it: the packet out, the
// answer back.
Result<protocol::DirectMessageAck> exchangeWith(const Peer& from, const Peer& to,
                                                const protocol::DirectMessageEnvelope& envelope) {
  if (auto c = from.host().Connect(kCtx, to.host().ID(), to.host().ListenAddrs()); !c) {
    return Fail(c.error());
  }
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  packet.Kind = std::string(protocol::kPacketKindDirectMessage);
  packet.DirectMessage = envelope;
  auto answer = from.connectivity().exchangeTransportPacket(
      kCtx, to.host().ID(), connectivity::kDirectMessageDeliverySite, packet, 0);
  if (!answer) return Fail(answer.error());
  if (!answer->Packet.DirectMessageAckMember) return Fail(NewError("answer without an ack"));
  return *answer->Packet.DirectMessageAckMember;
}

struct InboundEndToEnd : ::testing::Test {
  void SetUp() override {
    for (Peer* p : {&ann, &bob, &cat}) {
      p->open();
      ASSERT_FALSE(HasFatalFailure());
    }
    // Each knows the owner, the owner knows both, and all find each other through the DHT.
    for (Peer* member : {&ann, &cat}) {
      auto introduced = testing::Introduce(*member, bob);
      ASSERT_TRUE(introduced) << introduced.error().Text();
    }
    for (Peer* p : {&ann, &bob, &cat}) ASSERT_TRUE(p->publishSelf());
  }

  // Bob's channel "dev" with Ann and Cat, each holding the copy Bob's invite gave it.
  std::string makeChannel() {
    auto created = bob.channels().Create(kCtx, "dev", "", bob.app->Identity());
    EXPECT_TRUE(created) << created.error().Text();
    if (!created) return "";
    for (const Peer* member : {&ann, &cat}) {
      auto added =
          bob.channels().AddMember(kCtx, created->ID, bob.app->Identity(), bob.contact(*member));
      EXPECT_TRUE(added) << added.error().Text();
    }
    for (const Peer* member : {&ann, &cat}) {
      auto prepared = exchange::PrepareInvite(bob.channels(), kCtx, created->ID, "");
      EXPECT_TRUE(prepared) << prepared.error().Text();
      if (!prepared) return "";
      const exchange::PreparedInvite& p = prepared->first;
      auto bundle = invites::GenerateChannel(
          (bob.dir / "qr").string(), std::chrono::hours(24), bob.app->Identity(), p.ChannelID,
          p.ChannelName, p.Password, p.PasswordProtected, p.KeyHint, p.KeyVersion, p.MemberVersion,
          p.MemberHash, p.SharedKey, p.Members, member->fingerprint(), p.TransitionKind,
          p.TransitionFingerprint, p.TransitionKeyFromVersion, p.TransitionMemberFromVersion, {});
      EXPECT_TRUE(bundle) << bundle.error().Text();
      if (!bundle) return "";
      auto verified = invites::Parse(bundle->InviteString);
      EXPECT_TRUE(verified) << verified.error().Text();
      if (!verified) return "";
      auto accepted = exchange::AcceptInviteDetailed(member->channels(), kCtx, *verified);
      EXPECT_TRUE(accepted) << accepted.error().Text();
    }
    return created->ID;
  }

  // Ann's message stored on her side and sealed for the owner, as a send would do.
  protocol::DirectMessageEnvelope annSays(const std::string& channelID, const std::string& text,
                                          exchange::PreparedTransport* out = nullptr) {
    auto stored = ann.channels().SendMessage(kCtx, channelID, text, ann.app->Identity());
    EXPECT_TRUE(stored) << stored.error().Text();
    if (!stored) return {};
    auto prepared = exchange::PrepareTransportMessage(ann.channels(), kCtx, channelID,
                                                      ann.app->Identity(), stored->first);
    EXPECT_TRUE(prepared) << prepared.error().Text();
    if (!prepared) return {};
    EXPECT_EQ(prepared->Recipients.size(), 1u);
    if (out != nullptr) *out = *prepared;
    auto sealed =
        exchange::SealTransportEnvelope(ann.app->Identity(), ann.contact(bob), prepared->Message);
    EXPECT_TRUE(sealed) << sealed.error().Text();
    return sealed ? *sealed : protocol::DirectMessageEnvelope{};
  }

  // Ann's file offered to Bob and the envelope that carries the offer.
  std::pair<files::Transfer, protocol::DirectMessageEnvelope> annOffers() {
    const auto path = ann.dir / "notes.txt";
    std::ofstream(path) << "the minutes of the meeting\n";
    auto offered =
        ann.files().OfferFile(kCtx, ann.app->Identity(), ann.contact(bob), path.string());
    EXPECT_TRUE(offered) << offered.error().Text();
    return offered ? *offered : std::pair<files::Transfer, protocol::DirectMessageEnvelope>{};
  }

  Peer ann{"ann"};
  Peer bob{"bob"};
  Peer cat{"cat"};
};

TEST_F(InboundEndToEnd, AMembersChannelMessageReachesTheOwnerAndThroughItTheOtherMember) {
  const std::string channelID = makeChannel();
  ASSERT_FALSE(channelID.empty());
  ASSERT_FALSE(HasFatalFailure());

  const auto envelope = annSays(channelID, "hello channel");
  ASSERT_TRUE(ann.connectivity().DeliverChannel(kCtx, bob.fingerprint(), envelope));
  EXPECT_EQ(bob.copies(channelID, "hello channel"), 1) << "stored before the answer";
  ASSERT_TRUE(eventually([&] { return cat.copies(channelID, "hello channel") == 1; }));
  auto history = cat.channels().History(kCtx, channelID);
  ASSERT_TRUE(history);
  const auto atCat = std::ranges::find_if(history->second, [](const channels::Message& m) {
    return m.BodyPlaintext == "hello channel";
  });
  ASSERT_NE(atCat, history->second.end());
  EXPECT_EQ(atCat->SenderFingerprint, ann.fingerprint()) << "relayed, not re-signed";

  // The owner's ledger holds one row for Cat, closed by Cat's acknowledgement.
  ASSERT_TRUE(eventually([&] {
    auto rows = exchange::DeliveryHistory(bob.channels(), kCtx, channelID, 0);
    return rows && rows->second.size() == 1 && rows->second[0].State == "delivered";
  }));
  auto rows = exchange::DeliveryHistory(bob.channels(), kCtx, channelID, 0);
  ASSERT_TRUE(rows);
  const exchange::Delivery& row = rows->second.front();
  EXPECT_EQ(row.RecipientFingerprint, cat.fingerprint());
  EXPECT_EQ(row.DeliveredVia, exchange::kDeliveredViaDirectAck);
  EXPECT_EQ(row.AttemptCount, 1);
  EXPECT_FALSE(row.TransportMessageID.empty());
  EXPECT_TRUE(eventually([&] {
    const auto s = bob.connectivity().State();
    return s.ChannelReceivedMessages == 1 && s.ChannelDeliverySuccesses == 1;
  }));
  EXPECT_EQ(bob.awaitEvents(connectivity::kEventChannelMessageReceived, 1).size(), 1u);
  EXPECT_EQ(bob.awaitEvents(connectivity::kEventChannelDeliveryUpdated, 1).size(), 1u);
  EXPECT_EQ(cat.awaitEvents(connectivity::kEventChannelMessageReceived, 1).size(), 1u);

  // A second copy is a duplicate everywhere: no second message, no second row, no relay.
  ASSERT_TRUE(ann.connectivity().DeliverChannel(kCtx, bob.fingerprint(), envelope));
  EXPECT_TRUE(eventually([&] { return bob.connectivity().State().ChannelDuplicateMessages == 1; }));
  EXPECT_EQ(bob.copies(channelID, "hello channel"), 1);
  EXPECT_EQ(cat.copies(channelID, "hello channel"), 1);
  EXPECT_EQ(bob.rows("channel_delivery"), 1);
  EXPECT_EQ(bob.connectivity().State().ChannelDeliveryAttempts, 1);
}

// The relay to a member who is away is recorded on the owner's row for the retry pass; the
// member's sender had its answer before the relay began.
TEST_F(InboundEndToEnd, ARelayToAMemberWhoIsAwayIsRecordedAsFailed) {
  const std::string channelID = makeChannel();
  ASSERT_FALSE(channelID.empty());
  ASSERT_FALSE(HasFatalFailure());
  const std::string catFP = cat.fingerprint();
  ASSERT_TRUE(cat.close());
  const auto envelope = annSays(channelID, "are you there");
  ASSERT_TRUE(ann.connectivity().DeliverChannel(kCtx, bob.fingerprint(), envelope));
  EXPECT_EQ(bob.copies(channelID, "are you there"), 1);
  ASSERT_TRUE(eventually([&] {
    auto rows = exchange::DeliveryHistory(bob.channels(), kCtx, channelID, 0);
    return rows && rows->second.size() == 1 && rows->second[0].State == "failed";
  }));
  auto rows = exchange::DeliveryHistory(bob.channels(), kCtx, channelID, 0);
  ASSERT_TRUE(rows);
  const exchange::Delivery& row = rows->second.front();
  EXPECT_EQ(row.RecipientFingerprint, catFP);
  // The retry job may have tried again meanwhile.
  EXPECT_GE(row.AttemptCount, 1);
  EXPECT_FALSE(row.LastError.empty());
  EXPECT_FALSE(row.TransportMessageID.empty());
  const auto updated = bob.awaitEvents(connectivity::kEventChannelDeliveryUpdated, 1);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].ChannelDelivery.State, "failed");
  EXPECT_EQ(updated[0].Channel.ID, channelID);
  EXPECT_TRUE(eventually([&] { return bob.connectivity().State().ChannelDeliveryFailures >= 1; }));
  EXPECT_TRUE(eventually(
      [&] { return bob.log().find(R"("msg":"deliver channel transport")") != std::string::npos; }));
}

// A ledger that cannot be written does not stop the relay: the member is served untracked.
TEST_F(InboundEndToEnd, WhenTheLedgerCannotBeWrittenTheRelayStillGoesOut) {
  const std::string channelID = makeChannel();
  ASSERT_FALSE(channelID.empty());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(
      bob.app->Store().Exec(kCtx,
                            "CREATE TRIGGER fail_ledger BEFORE INSERT ON channel_delivery BEGIN "
                            "SELECT RAISE(ABORT, 'ledger refused'); END"));
  ASSERT_TRUE(
      ann.connectivity().DeliverChannel(kCtx, bob.fingerprint(), annSays(channelID, "untracked")));
  ASSERT_TRUE(eventually([&] { return cat.copies(channelID, "untracked") == 1; }));
  EXPECT_EQ(bob.rows("channel_delivery"), 0);
  EXPECT_TRUE(eventually([&] { return bob.log().find("ledger refused") != std::string::npos; }));
  EXPECT_EQ(bob.connectivity().State().ChannelDeliveryAttempts, 0) << "untracked";
}

TEST_F(InboundEndToEnd, ARefusedChannelMessageTellsTheSenderWhyAndStoresNothing) {
  const std::string channelID = makeChannel();
  ASSERT_FALSE(channelID.empty());
  ASSERT_FALSE(HasFatalFailure());
  exchange::PreparedTransport prepared;
  (void)annSays(channelID, "tampered", &prepared);
  const int64_t before = bob.rows("channel_messages");

  struct Case {
    std::string name;
    std::function<void(protocol::ChannelTransportMessage&)> edit;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"another owner", [](auto& m) { m.OwnerFingerprint = std::string(32, 'f'); },
       "channel transport owner mismatch"},
      {"no message id", [](auto& m) { m.MessageID.clear(); },
       "channel transport message id is required"},
      {"another kind", [](auto& m) { m.Kind = "channel_note"; },
       "unsupported channel transport kind \"channel_note\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ChannelTransportMessage m = prepared.Message;
    c.edit(m);
    auto sealed = exchange::SealTransportEnvelope(ann.app->Identity(), ann.contact(bob), m);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    auto ack = exchangeWith(ann, bob, *sealed);
    ASSERT_TRUE(ack) << ack.error().Text();
    EXPECT_EQ(ack->Status, protocol::kAckRejected);
    EXPECT_EQ(ack->Error, c.refusal);
  }
  EXPECT_EQ(bob.rows("channel_messages"), before);
  EXPECT_EQ(bob.rows("channel_delivery"), 0);
  EXPECT_EQ(cat.copies(channelID, "tampered"), 0);
  EXPECT_EQ(bob.connectivity().State().ChannelReceivedMessages, 0);
}

TEST_F(InboundEndToEnd, AFileOfferBecomesOneInboundTransferInItsOfferedState) {
  const auto [offer, envelope] = annOffers();
  ASSERT_FALSE(offer.OfferMessageID.empty());
  ASSERT_TRUE(ann.connectivity().DeliverDirect(kCtx, bob.fingerprint(), envelope));

  auto found = bob.files().LookupByOfferMessageID(kCtx, offer.OfferMessageID);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found) << "stored before the answer";
  EXPECT_EQ((*found)->Direction, files::kDirectionInbound);
  EXPECT_EQ((*found)->Status, files::kStatusReceivedOffer);
  EXPECT_EQ((*found)->SenderFingerprint, ann.fingerprint());
  EXPECT_EQ((*found)->FileName, "notes.txt");
  EXPECT_EQ((*found)->FileSize, offer.FileSize);
  const auto received = bob.awaitEvents(connectivity::kEventFileTransferReceived, 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].FileTransfer.TransferID, (*found)->TransferID);
  EXPECT_EQ(received[0].FileTransfer.State, files::kStatusReceivedOffer);
  EXPECT_EQ(received[0].Contact.Fingerprint, ann.fingerprint());

  // The same offer again is a duplicate: one row, one event.
  auto again = exchangeWith(ann, bob, envelope);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Status, protocol::kAckDuplicate);
  EXPECT_EQ(bob.rows("file_transfers"), 1);
  EXPECT_EQ(bob.eventsOf(connectivity::kEventFileTransferReceived).size(), 1u);

  // An offer addressed to somebody else is refused with the file service's text.
  auto another = ann.files().OfferFile(kCtx, ann.app->Identity(), ann.contact(bob),
                                       (ann.dir / "notes.txt").string());
  ASSERT_TRUE(another) << another.error().Text();
  auto misaddressed = another->second;
  misaddressed.RecipientFingerprint = cat.fingerprint();
  auto refused = exchangeWith(ann, bob, misaddressed);
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->Status, protocol::kAckRejected);
  EXPECT_FALSE(refused->Error.empty());
  EXPECT_EQ(bob.rows("file_transfers"), 1);
}

TEST_F(InboundEndToEnd, ADeliveryReceiptIsAppliedOnceWhateverTheCopies) {
  const auto [offer, envelope] = annOffers();
  ASSERT_TRUE(ann.connectivity().DeliverDirect(kCtx, bob.fingerprint(), envelope));
  auto receipt = bob.receipts().BuildFileDownloadedEnvelope(bob.app->Identity(), bob.contact(ann),
                                                            offer.OfferMessageID, Time{});
  ASSERT_TRUE(receipt) << receipt.error().Text();
  // A failure inside the receipt's transaction leaves nothing of it; the sender reads a refusal.
  ASSERT_TRUE(ann.app->Store().Exec(
      kCtx,
      "CREATE TRIGGER fail_receipt BEFORE INSERT ON delivery_receipt_index BEGIN "
      "SELECT RAISE(ABORT, 'receipt index refused'); END"));
  auto failed = exchangeWith(bob, ann, *receipt);
  ASSERT_TRUE(failed) << failed.error().Text();
  EXPECT_EQ(failed->Status, protocol::kAckRejected);
  EXPECT_FALSE(failed->Error.empty());
  auto untouched = ann.files().LookupByOfferMessageID(kCtx, offer.OfferMessageID);
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_EQ((*untouched)->RecipientStatus, "") << "rolled back with the index row";
  EXPECT_EQ(ann.rows("delivery_receipt_index"), 0);
  ASSERT_TRUE(ann.app->Store().Exec(kCtx, "DROP TRIGGER fail_receipt"));

  // A receipt acts only on a target that is its sender's own: Cat cannot confirm Bob's copy.
  auto introduced = testing::Introduce(ann, cat);
  ASSERT_TRUE(introduced) << introduced.error().Text();
  auto foreign = cat.receipts().BuildFileDownloadedEnvelope(cat.app->Identity(), cat.contact(ann),
                                                            offer.OfferMessageID, Time{});
  ASSERT_TRUE(foreign) << foreign.error().Text();
  auto notCats = exchangeWith(cat, ann, *foreign);
  ASSERT_TRUE(notCats) << notCats.error().Text();
  EXPECT_EQ(notCats->Status, protocol::kAckRejected);
  EXPECT_EQ(notCats->Error, Sprintf("delivery receipt sender %s is not the recipient of target %s",
                                    cat.fingerprint(), offer.OfferMessageID));
  EXPECT_EQ(ann.rows("delivery_receipt_index"), 0);

  // Eight copies at once: one is applied, seven are duplicates, and the transfer changes once.
  constexpr int kCopies = 8;
  std::vector<std::string> statuses(kCopies);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kCopies; ++i) {
      senders.emplace_back([&, i] {
        auto ack = exchangeWith(bob, ann, *receipt);
        statuses[i] = ack ? ack->Status + ack->Error : "failed: " + ack.error().Text();
      });
    }
  }
  EXPECT_EQ(std::ranges::count(statuses, std::string(protocol::kAckAccepted)), 1)
      << joined(statuses);
  EXPECT_EQ(std::ranges::count(statuses, std::string(protocol::kAckDuplicate)), kCopies - 1)
      << joined(statuses);
  auto applied = ann.files().LookupByOfferMessageID(kCtx, offer.OfferMessageID);
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ((*applied)->RecipientStatus, files::kRecipientStatusDownloaded);
  auto log = ann.files().ListEvents(kCtx, "", 0);
  ASSERT_TRUE(log) << log.error().Text();
  EXPECT_EQ(std::ranges::count_if(*log,
                                  [](const files::TransferEvent& e) {
                                    return e.EventKind == files::kEventRecipientDownloaded;
                                  }),
            1);
  EXPECT_EQ(ann.rows("delivery_receipt_index"), 1);
  const auto updated = ann.awaitEvents(connectivity::kEventFileTransferUpdated, 1);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].FileTransfer.OfferMessageID, offer.OfferMessageID);
  EXPECT_EQ(updated[0].Contact.Fingerprint, bob.fingerprint());
}

// A network restart makes a new connectivity service; it gets the same owners of the envelopes.
TEST_F(InboundEndToEnd, TheReceiversServeTheServiceOfARestartedNetwork) {
  ASSERT_TRUE(bob.app->RestartNetwork(kCtx));
  ASSERT_TRUE(bob.publishSelf());
  const auto [offer, envelope] = annOffers();
  // Ann may first try the addresses of Bob's former host.
  ASSERT_TRUE(eventually([&] {
    return ann.connectivity().DeliverDirect(kCtx, bob.fingerprint(), envelope).has_value();
  }));
  auto found = bob.files().LookupByOfferMessageID(kCtx, offer.OfferMessageID);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->Status, files::kStatusReceivedOffer);
}

TEST_F(InboundEndToEnd, AnEnvelopeOfAnUnknownTypeIsResetAndStoresNothing) {
  const auto [offer, envelope] = annOffers();
  const std::vector<std::string> tables = {"messages", "contact_requests", "channel_messages",
                                           "file_transfers", "delivery_receipt_index"};
  auto counts = [&] {
    std::vector<int64_t> out;
    for (const auto& t : tables) out.push_back(bob.rows(t));
    return out;
  };
  const auto before = counts();
  for (const std::string type : {"file_payload_chunk", "channel_invite", "FILE_OFFER", ""}) {
    SCOPED_TRACE(type);
    auto unknown = envelope;
    unknown.Type = type;
    auto answer = exchangeWith(ann, bob, unknown);
    ASSERT_FALSE(answer) << answer->Status;
    EXPECT_TRUE(IsError(answer.error(), p2p::host::ErrStreamReset)) << answer.error().Text();
  }
  EXPECT_EQ(counts(), before);
  EXPECT_TRUE(bob.eventsOf(connectivity::kEventFileTransferReceived).empty());
  // Each refusal is counted under the type it named.
  const auto refused = bob.connectivity().State().InboundRefused;
  for (std::string_view counted : {"envelope file_payload_chunk", "envelope channel_invite",
                                   "envelope FILE_OFFER", "envelope (none)"}) {
    auto it = refused.find(counted);
    ASSERT_NE(it, refused.end()) << counted;
    EXPECT_EQ(it->second, 1) << counted;
  }
  // The stream was refused, not the peer: the offer itself still goes through.
  auto ack = exchangeWith(ann, bob, envelope);
  ASSERT_TRUE(ack) << ack.error().Text();
  EXPECT_EQ(ack->Status, protocol::kAckAccepted) << ack->Error;
}

}  // namespace
}  // namespace norvex::app
