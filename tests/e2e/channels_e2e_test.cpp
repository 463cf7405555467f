// Profiles on loopback, each a whole application object. First the owner O and the members M1
// to M4 of one channel: every message goes through the application's own operations: the send,
// the owner's relay on its delivery worker, the retry job, the removal of a member, and the
// user's actions on a row in the mailbox fallback. Then O with M1 to M3 and the channel's
// invites: sent as direct messages, accepted, refreshed after each rekey by the members' own
// scheduler, acknowledged to the owner, and resent by the owner's scheduler to a member away.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/channels/service.h"
#include "norvex/channels/transition.h"
#include "norvex/connectivity/mailbox_client.h"
#include "norvex/messages/messages.h"
#include "norvex/receipts/service.h"

namespace norvex::app {
namespace {

const Context kCtx = Context::Background();

using testing::eventually;

// The owner's retry job waits this long between attempts of one row, so that the attempts it
// has do not run out while a member is away for a few seconds.
constexpr auto kOwnerRetrySpacing = std::chrono::seconds(2);

struct Peer : testing::Profile {
  explicit Peer(std::string name) : Profile(std::move(name), testing::OfflineNetwork) {}
  Peer(std::string name, const std::function<void(config::Config&)>& edit)
      : Profile(std::move(name), [edit](config::Config& cfg) {
          testing::OfflineNetwork(cfg);
          edit(cfg);
        }) {}
  void open(Options options = testing::loopbackOptions()) {
    ASSERT_TRUE(Profile::open(std::move(options), true)) << openError;
  }
  Channels& ch() const { return app->ChannelsModule(); }
  channels::Service channels() const { return channels::Service(app->Store(), storageKey()); }
  // The messages of that body in the channel, in history order.
  std::vector<channels::Message> copies(const std::string& channelID,
                                        const std::string& body) const {
    std::vector<channels::Message> out;
    auto history = ch().ChannelHistory(kCtx, channelID);
    EXPECT_TRUE(history) << history.error().Text();
    if (!history) return out;
    for (const auto& m : history->second) {
      if (m.BodyPlaintext == body) out.push_back(m);
    }
    return out;
  }
  std::vector<exchange::Delivery> rows(const std::string& channelID) const {
    auto all = ch().ChannelDeliveryHistory(kCtx, channelID, 500);
    EXPECT_TRUE(all) << all.error().Text();
    return all ? all->second : std::vector<exchange::Delivery>{};
  }
  // This profile's rows of one message.
  std::vector<exchange::Delivery> rowsOf(const std::string& channelID,
                                         const std::string& messageID) const {
    std::vector<exchange::Delivery> out;
    for (auto& d : rows(channelID)) {
      if (d.ChannelMessageID == messageID) out.push_back(std::move(d));
    }
    return out;
  }
  bool allDelivered(const std::string& channelID, const std::string& messageID, size_t n) const {
    const auto r = rowsOf(channelID, messageID);
    return r.size() == n && std::ranges::all_of(r, [](const exchange::Delivery& d) {
             return d.State == exchange::kDeliveryDelivered &&
                    d.DeliveredVia == exchange::kDeliveredViaDirectAck;
           });
  }
};

// A mailbox client that finds no mailbox for anyone: the due rows go into the fallback as
// waiting for discovery, and nothing is deposited.
class NoRouteMailboxClient final : public connectivity::MailboxClient {
 public:
  explicit NoRouteMailboxClient(const Peer& p) : peer_(p) {}
  Result<void> DepositEnvelopeViaMailbox(const Context&, std::string_view, std::string_view,
                                         const std::vector<std::string>&,
                                         const protocol::DirectMessageEnvelope&) override {
    return Fail(NewError("no mailbox route"));
  }
  connectivity::FilePayloadDeposit DepositFilePayloadViaMailbox(
      const Context&, const files::Transfer& transfer, std::string_view,
      const std::vector<std::string>&) override {
    return {.Transfer = transfer, .Err = std::nullopt};
  }
  connectivity::DepositCount DepositUndeliveredChannelViaMailbox(const Context& ctx, Time dueAt,
                                                                 int attempts, int limit) override {
    const channels::Service s = peer_.channels();
    auto due = exchange::ListMailboxRetryableDeliveries(s, ctx, dueAt, attempts, limit);
    if (!due) return {.Deposited = 0, .Err = due.error()};
    for (const auto& d : *due) {
      if (auto r =
              exchange::MarkMailboxWaitingDiscovery(s, ctx, d.DeliveryID, "no mailbox route", {});
          !r) {
        return {.Deposited = 0, .Err = r.error()};
      }
    }
    return {};
  }

 private:
  const Peer& peer_;
};

struct ChannelsEndToEnd : ::testing::Test {
  void SetUp() override {
    Options ownerOptions = testing::loopbackOptions();
    ownerOptions.scheduler.deliveryRetrySpacing = kOwnerRetrySpacing;
    o.open(ownerOptions);
    ASSERT_FALSE(HasFatalFailure());
    for (Peer* m : members) {
      m->open();
      ASSERT_FALSE(HasFatalFailure());
    }
    for (Peer* m : members) {
      auto introduced = testing::Introduce(*m, o);
      ASSERT_TRUE(introduced) << introduced.error().Text();
    }
    ASSERT_TRUE(o.publishSelf());
    for (Peer* m : members) ASSERT_TRUE(m->publishSelf());
    // The mailbox fallback's pass would deposit rows still on their way as well, and their
    // mailbox receipt could close a row before the direct acknowledgement: every profile's
    // fallback finds no route, so that each row is delivered by the send, the relay or the
    // retry job. The deposits on the wire have a test of their own.
    for (Peer* p : {&o, &m1, &m2, &m3, &m4}) {
      noRoute.push_back(std::make_unique<NoRouteMailboxClient>(*p));
      p->app->Connectivity()->ConfigureMailboxClient(noRoute.back().get());
    }
  }

  // A member's message, once its one row (to the owner) reads delivered.
  std::string says(Peer& who, const std::string& body) {
    auto sent = who.ch().SendChannelMessage(kCtx, channelID, body);
    EXPECT_TRUE(sent) << sent.error().Text();
    if (!sent) return "";
    return sent->first.MessageID;
  }

  // Declared before the profiles, so that it outlives their connectivity services.
  std::vector<std::unique_ptr<NoRouteMailboxClient>> noRoute;
  Peer o{"owner"};
  Peer m1{"m1"};
  Peer m2{"m2"};
  Peer m3{"m3"};
  Peer m4{"m4"};
  std::vector<Peer*> members{&m1, &m2, &m3, &m4};
  std::string channelID;
};

TEST_F(ChannelsEndToEnd, MessagesGoThroughTheOwnerToEveryMemberAndWaitForTheAbsent) {
  // 1. The channel, with a password, and its four members.
  auto made = o.ch().CreateChannel(kCtx, "team", "open sesame");
  ASSERT_TRUE(made) << made.error().Text();
  channelID = made->ID;
  for (Peer* m : members) {
    auto added = o.ch().AddChannelMember(kCtx, channelID, m->fingerprint());
    ASSERT_TRUE(added) << added.error().Text();
  }
  // Each member takes its own member invite, made once the roster is complete, so that every
  // member holds the whole roster.
  for (Peer* m : members) {
    SCOPED_TRACE(m->name);
    auto invite =
        o.ch().CreateChannelMemberInvite(kCtx, channelID, m->fingerprint(), "open sesame");
    ASSERT_TRUE(invite) << invite.error().Text();
    auto accepted = m->ch().AcceptChannelInvite(kCtx, invite->InviteString);
    ASSERT_TRUE(accepted) << accepted.error().Text();
    EXPECT_EQ(accepted->Action, "accepted");
    EXPECT_EQ(accepted->Channel.ID, channelID);
  }
  auto roster = o.ch().ListChannelMembers(kCtx, channelID);
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->second.size(), 5u);

  // 2. One message from each member and one from the owner; everyone else holds each once.
  std::map<std::string, std::string> idOf;  // body -> message id
  std::map<std::string, Peer*> authorOf;
  for (Peer* m : members) {
    const std::string body = "hello from " + m->name;
    idOf[body] = says(*m, body);
    authorOf[body] = m;
  }
  idOf["hello from the owner"] = says(o, "hello from the owner");
  authorOf["hello from the owner"] = &o;
  for (const auto& [body, id] : idOf) {
    SCOPED_TRACE(body);
    ASSERT_FALSE(id.empty());
    for (Peer* p : {&o, &m1, &m2, &m3, &m4}) {
      if (p == authorOf[body]) continue;
      ASSERT_TRUE(eventually([&] { return p->copies(channelID, body).size() == 1; })) << p->name;
      const auto copy = p->copies(channelID, body).front();
      EXPECT_EQ(copy.SenderFingerprint, authorOf[body]->fingerprint());
      EXPECT_EQ(copy.MessageID, id);
    }
    Peer* author = authorOf[body];
    if (author != &o) {
      ASSERT_TRUE(eventually([&] { return author->allDelivered(channelID, id, 1); }));
      EXPECT_EQ(author->rowsOf(channelID, id).front().RecipientFingerprint, o.fingerprint());
      ASSERT_TRUE(eventually([&] { return o.allDelivered(channelID, id, 3); }));
    } else {
      ASSERT_TRUE(eventually([&] { return o.allDelivered(channelID, id, 4); }));
    }
  }
  auto state = o.app->Connectivity()->State();
  EXPECT_EQ(state.ChannelReceivedMessages, 4);
  // A row the retry job took up while the worker had it may count twice.
  EXPECT_GE(state.ChannelDeliverySuccesses, 16);
  EXPECT_EQ(state.ChannelDeliveryFailures, 0);

  // 3. M4 away: its copies of M1's two messages fail on the owner, and the retry job delivers
  // both, in order, once M4 is back.
  const std::string m4FP = m4.fingerprint();
  ASSERT_TRUE(m4.close());
  const std::string first = says(m1, "while m4 was away, one");
  // Messages are ordered by their second; the next one gets a later one.
  const int64_t sentAt = Time::Now().Unix();
  while (Time::Now().Unix() == sentAt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string second = says(m1, "while m4 was away, two");
  for (const std::string& id : {first, second}) {
    ASSERT_TRUE(eventually([&] {
      for (const auto& d : o.rowsOf(channelID, id)) {
        if (d.RecipientFingerprint == m4FP) {
          return d.State == exchange::kDeliveryFailed && !d.LastError.empty();
        }
      }
      return false;
    }));
  }
  m4.open();
  ASSERT_FALSE(HasFatalFailure());
  m4.app->Connectivity()->ConfigureMailboxClient(noRoute.back().get());
  for (const std::string& id : {first, second}) {
    ASSERT_TRUE(eventually([&] { return o.allDelivered(channelID, id, 3); }));
  }
  auto atM4 = m4.ch().ChannelHistory(kCtx, channelID);
  ASSERT_TRUE(atM4);
  std::vector<std::string> away;
  for (const auto& m : atM4->second) {
    if (m.MessageID == first || m.MessageID == second) away.push_back(m.MessageID);
  }
  EXPECT_EQ(away, (std::vector<std::string>{first, second}));
  EXPECT_TRUE(eventually([&] {
    return o.log().find(R"("msg":"retried undelivered channel deliveries")") != std::string::npos;
  }));

  // 6. (Here, while every member can still send.) The relay and a retry pass on the same rows
  // at once: each row ends delivered and every
  // member holds the message once.
  const std::string raced = says(m2, "relay and retry at once");
  for (int i = 0; i < 20 && !o.allDelivered(channelID, raced, 3); ++i) {
    (void)o.app->Connectivity()->RetryUndeliveredChannel(
        kCtx, Time::Now().Add(std::chrono::hours(1)), 8, 16);
  }
  ASSERT_TRUE(eventually([&] { return o.allDelivered(channelID, raced, 3); }));
  for (Peer* m : {&o, &m1, &m3, &m4}) {
    EXPECT_EQ(m->copies(channelID, "relay and retry at once").size(), 1u) << m->name;
  }

  // 4. M3 removed; the refresh invites go to the others as direct messages, and each applies
  // the newest one it holds from the owner.
  auto removed =
      o.ch().RemoveChannelMemberAndSendRefresh(kCtx, channelID, m3.fingerprint(), "open sesame");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(removed->second.size(), 3u) << "one refresh invite to each member left";
  for (const auto& d : removed->second) EXPECT_NE(d.RecipientFingerprint, m3.fingerprint());
  roster = o.ch().ListChannelMembers(kCtx, channelID);
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->second.size(), 4u) << "the removal stays made";
  const channels::Channel afterRemoval = removed->first;
  for (Peer* m : {&m1, &m2, &m4}) {
    SCOPED_TRACE(m->name);
    std::string lastError;
    ASSERT_TRUE(eventually([&] {
      auto applied = m->ch().AcceptLatestChannelRefresh(kCtx, channelID);
      if (!applied) lastError = applied.error().Text();
      return applied && applied->Channel.KeyVersion == afterRemoval.KeyVersion &&
             applied->Channel.MemberVersion == afterRemoval.MemberVersion;
    })) << lastError;
    auto theirs = m->ch().ListChannelMembers(kCtx, channelID);
    ASSERT_TRUE(theirs) << theirs.error().Text();
    EXPECT_EQ(theirs->second.size(), 4u);
    EXPECT_TRUE(std::ranges::none_of(theirs->second, [&](const channels::Member& x) {
      return x.Fingerprint == m3.fingerprint();
    }));
  }

  // 5. After the removal a member's message and the owner's reach the two other members left,
  // M3 gets nothing, and it refuses a copy handed to it directly.
  const std::string fromM1 = says(m1, "after the removal, from m1");
  const std::string fromO = says(o, "after the removal, from the owner");
  ASSERT_FALSE(fromM1.empty());
  for (Peer* m : {&m2, &m4}) {
    for (const char* body : {"after the removal, from m1", "after the removal, from the owner"}) {
      ASSERT_TRUE(eventually([&] { return m->copies(channelID, body).size() == 1; }))
          << m->name << ": " << body;
    }
  }
  EXPECT_EQ(m1.copies(channelID, "after the removal, from the owner").size(), 1u);
  ASSERT_TRUE(eventually([&] { return m1.allDelivered(channelID, fromM1, 1); }));
  ASSERT_TRUE(eventually([&] { return o.allDelivered(channelID, fromM1, 2); }));
  ASSERT_TRUE(eventually([&] { return o.allDelivered(channelID, fromO, 3); }));
  for (const std::string& id : {fromM1, fromO}) {
    for (const auto& d : o.rowsOf(channelID, id)) {
      EXPECT_NE(d.RecipientFingerprint, m3.fingerprint());
    }
  }
  EXPECT_TRUE(m3.copies(channelID, "after the removal, from m1").empty());
  EXPECT_TRUE(m3.copies(channelID, "after the removal, from the owner").empty());
  auto stored = o.channels().History(kCtx, channelID);
  ASSERT_TRUE(stored);
  const auto late = std::ranges::find_if(
      stored->second, [&](const channels::Message& m) { return m.MessageID == fromO; });
  ASSERT_NE(late, stored->second.end());
  auto prepared =
      exchange::PrepareTransportMessage(o.channels(), kCtx, channelID, o.app->Identity(), *late);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  auto m3Contact = o.contacts().Lookup(kCtx, m3.fingerprint());
  ASSERT_TRUE(m3Contact);
  auto sealed = exchange::SealTransportEnvelope(o.app->Identity(), *m3Contact, prepared->Message);
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(o.app->Connectivity()->DeliverChannel(kCtx, m3.fingerprint(), *sealed));
  EXPECT_TRUE(m3.copies(channelID, "after the removal, from the owner").empty());

  // 7. A row in the mailbox fallback, by a prefix of its id: retry, discard, purge, prune.
  ASSERT_TRUE(m4.close());
  const std::string parked = says(o, "for the mailbox");
  // The worker's attempt for M4 ends first, so that the depositor is alone on the row.
  std::string rowID;
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : o.rowsOf(channelID, parked)) {
      if (d.RecipientFingerprint == m4FP && d.State == exchange::kDeliveryFailed) {
        rowID = d.DeliveryID;
      }
    }
    return !rowID.empty();
  }));
  // The owner's own depositor: M4 has no delegate, and its own mailbox, when the DHT lists it,
  // is closed with it, so its row goes into the fallback with the reason and nothing is
  // deposited.
  o.app->Connectivity()->ConfigureMailboxClient(o.app->MailboxClient().get());
  auto deposited = o.app->Connectivity()->DepositUndeliveredChannelViaMailbox(
      kCtx, Time::Now().Add(std::chrono::hours(1)), 8, 32);
  EXPECT_EQ(deposited.Deposited, 0);
  // The row that could not go is the pass's error.
  ASSERT_TRUE(deposited.Err.has_value());
  for (const auto& d : o.rowsOf(channelID, parked)) {
    if (d.DeliveryID != rowID) continue;
    EXPECT_TRUE(d.MailboxState == exchange::kMailboxWaitingDiscovery ||
                d.MailboxState == exchange::kMailboxFailed)
        << d.MailboxState;
    EXPECT_GE(d.MailboxAttemptCount, 1);
    EXPECT_FALSE(d.MailboxLastError.empty());
  }
  const std::string prefix = rowID.substr(0, rowID.size() - 8);
  auto retried = o.ch().RetryChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->DeliveryID, rowID);
  auto discarded = o.ch().DiscardChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(discarded) << discarded.error().Text();
  EXPECT_EQ(discarded->MailboxHoldReason, "discarded");
  auto purged = o.ch().PurgeChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(purged) << purged.error().Text();
  EXPECT_EQ(purged->MailboxHoldReason, "purged");
  auto pruned = o.ch().PruneChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_EQ(pruned->MailboxHoldReason, "pruned");
  auto queue = o.ch().ChannelDeliveryQueue(kCtx, channelID, 0);
  ASSERT_TRUE(queue);
  EXPECT_TRUE(std::ranges::any_of(queue->second, [&](const exchange::Delivery& d) {
    return d.DeliveryID == rowID && d.MailboxHoldReason == "pruned";
  }));
}

// The channel invites and their refreshes: O owns the channel, M1 to M3 are its members.
struct ChannelRefreshEndToEnd : ::testing::Test {
  static void refreshConfig(config::Config& cfg) {
    cfg.Channels.AutoRefreshDm = true;
    // The owner turns the resend on itself once the manual rounds are over, so that it cannot
    // step in between a rekey and the round's own dispatch.
    cfg.Channels.AutoResendRefreshDm = false;
    cfg.Channels.AutoResendRefreshAfter = "3s";
  }

  void SetUp() override {
    Options ownerOptions = testing::loopbackOptions();
    // Messages to a member that is away for a few seconds keep attempts in hand.
    ownerOptions.scheduler.deliveryRetrySpacing = kOwnerRetrySpacing;
    o.open(ownerOptions);
    ASSERT_FALSE(HasFatalFailure());
    for (Peer* m : members) {
      m->open();
      ASSERT_FALSE(HasFatalFailure());
    }
    for (Peer* m : members) {
      auto introduced = testing::Introduce(*m, o);
      ASSERT_TRUE(introduced) << introduced.error().Text();
    }
    ASSERT_TRUE(o.publishSelf());
    for (Peer* m : members) ASSERT_TRUE(m->publishSelf());
  }

  // The member's refresh state in O's presence report.
  std::string refreshState(const Peer& m) const { return refreshStateOf(m.fingerprint()); }
  std::string refreshStateOf(const std::string& fingerprint) const {
    auto report = o.ch().ChannelRefreshStatusReport(kCtx, channelID);
    EXPECT_TRUE(report) << report.error().Text();
    if (!report) return "";
    for (const auto& e : report->Presence.Entries) {
      if (e.Kind == "member" && e.Fingerprint == fingerprint) return e.RefreshState;
    }
    return "";
  }
  bool allCurrent() const {
    return std::ranges::all_of(members,
                               [&](const Peer* m) { return refreshState(*m) == "current"; });
  }
  // The newest invite text among the direct messages the member received from O.
  std::string receivedInvite(const Peer& m) const {
    auto conversation = m.messages().ListConversation(kCtx, o.fingerprint());
    if (!conversation) return "";
    for (auto it = conversation->rbegin(); it != conversation->rend(); ++it) {
      if (it->Direction == "inbound" && it->BodyPlaintext.starts_with("norvex://invite/")) {
        return it->BodyPlaintext;
      }
    }
    return "";
  }
  int64_t pendingKeyAt(const Peer& m) const {
    auto all = m.ch().ListChannels(kCtx);
    if (!all) return -1;
    for (const auto& c : *all) {
      if (c.ID == channelID) return c.PendingKeyVersion;
    }
    return -1;
  }
  int64_t keyVersionAt(const Peer& m) const {
    auto all = m.ch().ListChannels(kCtx);
    if (!all) return -1;
    for (const auto& c : *all) {
      if (c.ID == channelID) return c.KeyVersion;
    }
    return -1;
  }
  // The invite images under every data directory.
  std::set<std::string> inviteImages() const {
    std::set<std::string> out;
    for (const Peer* p : {&o, &m1, &m2, &m3}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p->dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("invite-") && name.ends_with(".png")) out.insert(e.path().string());
      }
    }
    return out;
  }
  std::vector<receipts::QueuedEnvelope> queuedReceipts(const Peer& p) const {
    auto queued = receipts::Service(p.app->Store(), p.storageKey()).ListQueued(kCtx, 100);
    EXPECT_TRUE(queued) << queued.error().Text();
    return queued ? *queued : std::vector<receipts::QueuedEnvelope>{};
  }
  // O's refresh notes after the row id from, in the order written.
  std::vector<channels::Message> refreshNotes(int64_t from) const {
    std::vector<channels::Message> out;
    auto history = o.ch().ChannelHistory(kCtx, channelID);
    EXPECT_TRUE(history) << history.error().Text();
    if (!history) return out;
    for (const auto& m : history->second) {
      if (m.ID <= from || m.Kind != "system") continue;
      if (m.BodyPlaintext.find("refresh invite") != std::string::npos ||
          m.BodyPlaintext.find(" applied refresh ") != std::string::npos ||
          m.BodyPlaintext.find(" proved current transition ") != std::string::npos) {
        out.push_back(m);
      }
    }
    std::ranges::sort(out, {}, &channels::Message::ID);
    return out;
  }
  int64_t lastNoteID() const {
    auto history = o.ch().ChannelHistory(kCtx, channelID);
    int64_t id = 0;
    if (history) {
      for (const auto& m : history->second) id = std::max(id, m.ID);
    }
    return id;
  }
  // The notes of a round: the owner's in exactly this order, the members' acknowledgements in
  // any order once all have arrived.
  void expectNotes(int64_t from, const std::vector<std::string>& ordered,
                   const std::multiset<std::string>& acks) const {
    auto isAck = [](const std::string& body) {
      return body.find(" applied refresh ") != std::string::npos ||
             body.find(" proved current transition ") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] {
      size_t n = 0;
      for (const auto& m : refreshNotes(from)) n += isAck(m.BodyPlaintext) ? 1 : 0;
      return n >= acks.size();
    }));
    std::vector<std::string> owner;
    std::multiset<std::string> acked;
    for (const auto& m : refreshNotes(from)) {
      if (isAck(m.BodyPlaintext)) {
        acked.insert(m.BodyPlaintext);
      } else {
        owner.push_back(m.BodyPlaintext);
      }
    }
    EXPECT_EQ(owner, ordered);
    EXPECT_EQ(acked, acks);
  }
  // The members' labels in O's roster order, which every plan keeps.
  std::vector<std::string> labelsInRosterOrder() const {
    std::vector<std::string> out;
    auto roster = o.ch().ListChannelMembers(kCtx, channelID);
    EXPECT_TRUE(roster);
    if (!roster) return out;
    for (const auto& m : roster->second) {
      if (m.Role != "owner") out.push_back(exchange::memberAuditLabel(m));
    }
    return out;
  }
  std::string labelOf(const Peer& p) const {
    auto roster = o.ch().ListChannelMembers(kCtx, channelID);
    if (roster) {
      for (const auto& m : roster->second) {
        if (m.Fingerprint == p.fingerprint()) return exchange::memberAuditLabel(m);
      }
    }
    return "";
  }
  // O rekeys and says so in the channel: the message tells each member about the new key
  // generation, and that is what the members' refresh job waits for.
  channels::Channel rekey() {
    auto rekeyed = o.ch().RekeyChannel(kCtx, channelID);
    EXPECT_TRUE(rekeyed) << rekeyed.error().Text();
    return rekeyed ? *rekeyed : channels::Channel{};
  }
  void announceNewKey(const std::string& body) {
    auto sent = o.ch().SendChannelMessage(kCtx, channelID, body);
    ASSERT_TRUE(sent) << sent.error().Text();
  }

  Peer o{"owner", refreshConfig};
  Peer m1{"m1", refreshConfig};
  Peer m2{"m2", refreshConfig};
  Peer m3{"m3", refreshConfig};
  std::vector<Peer*> members{&m1, &m2, &m3};
  std::string channelID;
};

TEST_F(ChannelRefreshEndToEnd, InvitesAcceptedAndRefreshedByTheSchedulersAcknowledgeToTheOwner) {
  const std::set<std::string> imagesBefore = inviteImages();

  // 1. Each member receives its invite as a direct message and accepts it; the acknowledgement
  // makes it current on O.
  auto made = o.ch().CreateChannel(kCtx, "refresh", "");
  ASSERT_TRUE(made) << made.error().Text();
  channelID = made->ID;
  for (Peer* m : members) {
    auto added = o.ch().AddChannelMember(kCtx, channelID, m->fingerprint());
    ASSERT_TRUE(added) << added.error().Text();
  }
  for (Peer* m : members) {
    SCOPED_TRACE(m->name);
    auto sent = o.ch().SendChannelInviteDirect(kCtx, channelID, m->fingerprint(), "");
    ASSERT_TRUE(sent) << sent.error().Text();
    EXPECT_TRUE(sent->Bundle.QRCodePath.empty());
    EXPECT_EQ(sent->Contact.Fingerprint, m->fingerprint());
    ASSERT_TRUE(eventually([&] { return receivedInvite(*m) == sent->Bundle.InviteString; }));
    auto accepted = m->ch().AcceptChannelInvite(kCtx, receivedInvite(*m));
    ASSERT_TRUE(accepted) << accepted.error().Text();
    EXPECT_EQ(accepted->Action, "accepted");
    EXPECT_EQ(accepted->Channel.ID, channelID);
    ASSERT_TRUE(eventually([&] { return refreshState(*m) == "current"; }));
    EXPECT_TRUE(queuedReceipts(*m).empty()) << "delivered directly";
  }
  EXPECT_EQ(inviteImages(), imagesBefore) << "no invite sent as a message leaves an image";

  // 2. Three rounds, each a rekey and one dispatch, applied by the members' refresh job.
  // 2a. Every member behind the new key: one generic invite for all.
  {
    SCOPED_TRACE("generic round");
    const int64_t from = lastNoteID();
    const channels::Channel c = rekey();
    auto sent = o.ch().SendChannelRefreshInvites(kCtx, channelID, "");
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_EQ(sent->size(), 3u);
    for (const auto& d : *sent) EXPECT_EQ(d.Mode, "generic");
    announceNewKey("the first new key");
    for (Peer* m : members) {
      ASSERT_TRUE(eventually([&] { return keyVersionAt(*m) == c.KeyVersion; })) << m->name;
    }
    ASSERT_TRUE(eventually([&] { return allCurrent(); }));
    const std::string suffix = exchange::channelTransitionAuditSuffix(c);
    std::vector<std::string> ordered;
    for (const std::string& label : labelsInRosterOrder()) {
      ordered.push_back(Sprintf(
          "issued generic refresh invite key_generation %d member_generation %d for %s on #%s%s",
          c.KeyVersion, c.MemberVersion, label, c.Name, suffix));
    }
    ordered.push_back(Sprintf("issued %d %s key_generation %d member_generation %d on #%s%s", 3,
                              "generic refresh invites", c.KeyVersion, c.MemberVersion, c.Name,
                              suffix));
    ordered.push_back(
        Sprintf("queued %d %s refresh invite DMs key_generation %d member_generation %d on #%s%s",
                3, "generic", c.KeyVersion, c.MemberVersion, c.Name, suffix));
    std::multiset<std::string> acks;
    for (const std::string& label : labelsInRosterOrder()) {
      acks.insert(
          Sprintf("%s proved current transition key_generation %d member_generation %d on #%s%s",
                  label, c.KeyVersion, c.MemberVersion, c.Name, suffix));
    }
    expectNotes(from, ordered, acks);
  }
  // 2b. Every member holds an issued invite of its own that it never got: the stale refresh
  // gives each one of its own.
  {
    SCOPED_TRACE("recipient-bound round");
    const int64_t from = lastNoteID();
    const channels::Channel c = rekey();
    for (Peer* m : members) {
      auto issued = o.ch().CreateChannelMemberInvite(kCtx, channelID, m->fingerprint(), "");
      ASSERT_TRUE(issued) << issued.error().Text();
      EXPECT_TRUE(issued->QRCodePath.empty());
    }
    auto sent = o.ch().SendStaleChannelRefreshInvites(kCtx, channelID, "");
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_EQ(sent->size(), 3u);
    for (const auto& d : *sent) EXPECT_EQ(d.Mode, "recipient_bound");
    announceNewKey("the second new key");
    for (Peer* m : members) {
      ASSERT_TRUE(eventually([&] { return keyVersionAt(*m) == c.KeyVersion; })) << m->name;
    }
    ASSERT_TRUE(eventually([&] { return allCurrent(); }));
    const std::string suffix = exchange::channelTransitionAuditSuffix(c);
    const auto labels = labelsInRosterOrder();
    std::vector<std::string> ordered;
    for (int round = 0; round < 2; ++round) {  // the member invites, then the plan's
      for (const std::string& label : labels) {
        ordered.push_back(Sprintf(
            "issued recipient-bound refresh invite key_generation %d member_generation %d for %s "
            "on #%s%s",
            c.KeyVersion, c.MemberVersion, label, c.Name, suffix));
      }
    }
    ordered.push_back(Sprintf("issued %d %s key_generation %d member_generation %d on #%s%s", 3,
                              "stale recipient-bound refresh invites", c.KeyVersion,
                              c.MemberVersion, c.Name, suffix));
    for (const std::string& label : labels) {
      ordered.push_back(Sprintf(
          "queued recipient-bound refresh invite key_generation %d member_generation %d DM for "
          "%s on #%s%s",
          c.KeyVersion, c.MemberVersion, label, c.Name, suffix));
    }
    ordered.push_back(
        Sprintf("queued %d %s refresh invite DMs key_generation %d member_generation %d on #%s%s",
                3, "stale recipient-bound", c.KeyVersion, c.MemberVersion, c.Name, suffix));
    std::multiset<std::string> acks;
    for (const std::string& label : labels) {
      acks.insert(Sprintf("%s applied refresh key_generation %d member_generation %d on #%s%s",
                          label, c.KeyVersion, c.MemberVersion, c.Name, suffix));
    }
    expectNotes(from, ordered, acks);
  }
  // 2c. Only M1 holds an invite of its own: it gets a new one, the others share the generic one.
  {
    SCOPED_TRACE("mixed round");
    const int64_t from = lastNoteID();
    const channels::Channel c = rekey();
    ASSERT_TRUE(o.ch().CreateChannelMemberInvite(kCtx, channelID, m1.fingerprint(), ""));
    auto sent = o.ch().SendStaleChannelRefreshInvites(kCtx, channelID, "");
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_EQ(sent->size(), 3u);
    for (const auto& d : *sent) {
      EXPECT_EQ(d.Mode, d.RecipientFingerprint == m1.fingerprint() ? "recipient_bound" : "generic");
    }
    announceNewKey("the third new key");
    for (Peer* m : members) {
      ASSERT_TRUE(eventually([&] { return keyVersionAt(*m) == c.KeyVersion; })) << m->name;
    }
    ASSERT_TRUE(eventually([&] { return allCurrent(); }));
    const std::string suffix = exchange::channelTransitionAuditSuffix(c);
    const std::string l1 = labelOf(m1);
    std::vector<std::string> others;
    for (const std::string& label : labelsInRosterOrder()) {
      if (label != l1) others.push_back(label);
    }
    std::vector<std::string> ordered;
    for (int i = 0; i < 2; ++i) {
      ordered.push_back(Sprintf(
          "issued recipient-bound refresh invite key_generation %d member_generation %d for %s "
          "on #%s%s",
          c.KeyVersion, c.MemberVersion, l1, c.Name, suffix));
    }
    for (const std::string& label : others) {
      ordered.push_back(Sprintf(
          "issued generic refresh invite key_generation %d member_generation %d for %s on #%s%s",
          c.KeyVersion, c.MemberVersion, label, c.Name, suffix));
    }
    ordered.push_back(Sprintf("issued %d %s key_generation %d member_generation %d on #%s%s", 2,
                              "stale generic refresh invites", c.KeyVersion, c.MemberVersion,
                              c.Name, suffix));
    ordered.push_back(Sprintf(
        "issued mixed refresh invites key_generation %d member_generation %d on #%s generic=%d "
        "recipient_bound=%d%s",
        c.KeyVersion, c.MemberVersion, c.Name, 2, 1, suffix));
    ordered.push_back(Sprintf("issued %d %s key_generation %d member_generation %d on #%s%s", 1,
                              "stale recipient-bound refresh invites", c.KeyVersion,
                              c.MemberVersion, c.Name, suffix));
    ordered.push_back(Sprintf(
        "queued recipient-bound refresh invite key_generation %d member_generation %d DM for %s "
        "on #%s%s",
        c.KeyVersion, c.MemberVersion, l1, c.Name, suffix));
    ordered.push_back(
        Sprintf("queued %d %s refresh invite DMs key_generation %d member_generation %d on #%s%s",
                1, "stale recipient-bound", c.KeyVersion, c.MemberVersion, c.Name, suffix));
    ordered.push_back(
        Sprintf("queued %d %s refresh invite DMs key_generation %d member_generation %d on #%s%s",
                2, "stale generic", c.KeyVersion, c.MemberVersion, c.Name, suffix));
    ordered.push_back(
        Sprintf("queued mixed refresh invite DMs key_generation %d member_generation %d on #%s "
                "generic=%d recipient_bound=%d%s",
                c.KeyVersion, c.MemberVersion, c.Name, 2, 1, suffix));
    std::multiset<std::string> acks;
    acks.insert(Sprintf("%s applied refresh key_generation %d member_generation %d on #%s%s", l1,
                        c.KeyVersion, c.MemberVersion, c.Name, suffix));
    for (const std::string& label : others) {
      acks.insert(
          Sprintf("%s proved current transition key_generation %d member_generation %d on #%s%s",
                  label, c.KeyVersion, c.MemberVersion, c.Name, suffix));
    }
    expectNotes(from, ordered, acks);
  }
  EXPECT_NE(m1.log().find(R"("msg":"auto-applied pending channel refreshes")"), std::string::npos);

  // 3. M2 is away during a refresh of invites of their own. Once the resend is on and the
  // threshold has passed, O's scheduler sends M2 a new one, and only M2; back, M2 applies it.
  {
    SCOPED_TRACE("resend to a member away");
    const std::string m2FP = m2.fingerprint();
    const std::string l2 = labelOf(m2);
    ASSERT_TRUE(m2.close());
    const channels::Channel c = rekey();
    for (const std::string& fp : {m1.fingerprint(), m2FP, m3.fingerprint()}) {
      ASSERT_TRUE(o.ch().CreateChannelMemberInvite(kCtx, channelID, fp, ""));
    }
    auto sent = o.ch().SendStaleChannelRefreshInvites(kCtx, channelID, "");
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_EQ(sent->size(), 3u) << "stored for M2 too";
    announceNewKey("the fourth new key");
    for (Peer* m : {&m1, &m3}) {
      ASSERT_TRUE(eventually([&] { return refreshState(*m) == "current"; })) << m->name;
    }
    EXPECT_EQ(refreshStateOf(m2FP), "queued");
    auto sentTo = [&](const std::string& fp) {
      auto conversation = o.messages().ListConversation(kCtx, fp);
      return conversation ? conversation->size() : size_t{0};
    };
    const size_t toM1 = sentTo(m1.fingerprint()), toM3 = sentTo(m3.fingerprint()),
                 toM2 = sentTo(m2FP);
    const int64_t from = lastNoteID();
    config::Config cfg = *o.app->Config();
    cfg.Channels.AutoResendRefreshDm = true;
    ASSERT_TRUE(o.app->UpdateConfig(cfg));
    ASSERT_TRUE(eventually([&] {
      return o.log().find(R"("msg":"auto-resent stale channel refreshes")") != std::string::npos;
    }));
    EXPECT_NE(o.log().find(R"("msg":"auto-resent stale channel refreshes","channels":1,)"
                           R"("deliveries":1,"eligible_needs_issue":0,"eligible_issued":0,)"
                           R"("eligible_dispatched":1,"recipient_redispatch":1,)"
                           R"("generic_recovery":0})"),
              std::string::npos)
        << o.log();
    EXPECT_GT(sentTo(m2FP), toM2);
    EXPECT_EQ(sentTo(m1.fingerprint()), toM1) << "a current member gets nothing";
    EXPECT_EQ(sentTo(m3.fingerprint()), toM3) << "a current member gets nothing";
    const std::string suffix = exchange::channelTransitionAuditSuffix(c);
    const auto notes = refreshNotes(from);
    ASSERT_GE(notes.size(), 4u);
    EXPECT_EQ(notes[2].BodyPlaintext,
              Sprintf("auto-queued recipient-bound refresh invite key_generation %d "
                      "member_generation %d DM for %s on #%s%s",
                      c.KeyVersion, c.MemberVersion, l2, c.Name, suffix));
    EXPECT_EQ(notes[3].BodyPlaintext,
              Sprintf("auto-queued 1 stale recipient-bound refresh invite DMs key_generation %d "
                      "member_generation %d on #%s%s",
                      c.KeyVersion, c.MemberVersion, c.Name, suffix));

    m2.open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(m2.publishSelf());
    ASSERT_TRUE(eventually([&] { return keyVersionAt(m2) == c.KeyVersion; }));
    ASSERT_TRUE(eventually([&] { return refreshState(m2) == "current"; }));
    EXPECT_EQ(m2.fingerprint(), m2FP);
    // Off again: the rounds below make their dispatches by hand and count what each member
    // got, which a resend stepping in between would change.
    cfg.Channels.AutoResendRefreshDm = false;
    ASSERT_TRUE(o.app->UpdateConfig(cfg));
  }
  // 4. O closes just after its invite reached M1: M1's refresh job applies it, and the
  // acknowledgement waits in M1's receipt queue with the delivery's error until O is back.
  {
    SCOPED_TRACE("acknowledgement while the owner is away");
    const channels::Channel c = rekey();
    announceNewKey("the fifth new key");
    ASSERT_TRUE(eventually([&] { return pendingKeyAt(m1) == c.KeyVersion; }));
    // M1's jobs wait until O is gone: a loaded machine could let M1 apply and acknowledge
    // before O's close is through.
    BootstrapTesting::stop(*m1.app);
    auto sent = o.ch().SendChannelInviteDirect(kCtx, channelID, m1.fingerprint(), "");
    ASSERT_TRUE(sent) << sent.error().Text();
    ASSERT_TRUE(o.close());
    BootstrapTesting::start(*m1.app);
    ASSERT_TRUE(eventually([&] { return keyVersionAt(m1) == c.KeyVersion; }));
    std::vector<receipts::QueuedEnvelope> waiting;
    ASSERT_TRUE(eventually([&] {
      waiting = queuedReceipts(m1);
      return !waiting.empty();
    }));
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].Kind, "channel_refresh_applied");
    EXPECT_EQ(waiting[0].ChannelID, channelID);
    EXPECT_FALSE(waiting[0].LastError.empty());
    EXPECT_NE(waiting[0].LastError, "connectivity service unavailable");

    Options ownerOptions = testing::loopbackOptions();
    ownerOptions.scheduler.deliveryRetrySpacing = kOwnerRetrySpacing;
    o.open(ownerOptions);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(o.publishSelf());
    ASSERT_TRUE(eventually([&] { return queuedReceipts(m1).empty(); }));
    ASSERT_TRUE(eventually([&] { return refreshState(m1) == "current"; }));
    const std::string applied =
        Sprintf("%s applied refresh key_generation %d member_generation %d on #%s%s", labelOf(m1),
                c.KeyVersion, c.MemberVersion, c.Name, exchange::channelTransitionAuditSuffix(c));
    size_t recorded = 0;
    for (const auto& n : refreshNotes(0)) recorded += n.BodyPlaintext == applied ? 1 : 0;
    EXPECT_EQ(recorded, 1u) << "recorded once";
  }

  // 5. M3 takes back its trust in O; the refresh its job applies leaves that as it is.
  {
    SCOPED_TRACE("trust mark");
    const std::string ownerFP = o.fingerprint();
    ASSERT_TRUE(m3.app->MessagingModule().SetContactVerified(kCtx, ownerFP, true));
    ASSERT_TRUE(m3.app->MessagingModule().SetContactVerified(kCtx, ownerFP, false));
    auto sent = o.ch().SendStaleChannelRefreshInvites(kCtx, channelID, "");
    ASSERT_TRUE(sent) << sent.error().Text();
    for (const auto& d : *sent) {
      EXPECT_NE(d.RecipientFingerprint, m1.fingerprint()) << "M1 is current";
      EXPECT_EQ(d.Mode, "generic");
    }
    ASSERT_TRUE(eventually([&] { return allCurrent(); }));
    auto ownerAtM3 = m3.contacts().Lookup(kCtx, ownerFP);
    ASSERT_TRUE(ownerAtM3);
    EXPECT_FALSE(ownerAtM3->Verified);
  }

  // Close removes a profile's images; none was added.
  EXPECT_TRUE(std::ranges::includes(imagesBefore, inviteImages()));
}

// O and M1 to M4 under membership changes: a post a member cannot read yet is kept until its
// refresh lands, a post made for a generation the owner left goes again, the removed member is
// told, and the refresh after an add dispatches to every member.
struct MembershipEndToEnd : ::testing::Test {
  explicit MembershipEndToEnd(bool autoRefreshDm) : autoRefresh(autoRefreshDm) {
    auto edit = [autoRefreshDm](config::Config& cfg) {
      cfg.Channels.AutoRefreshDm = autoRefreshDm;
    };
    o = std::make_unique<Peer>("owner", edit);
    for (const char* name : {"m1", "m2", "m3", "m4"}) {
      members.push_back(std::make_unique<Peer>(name, edit));
    }
  }

  void SetUp() override {
    Options ownerOptions = testing::loopbackOptions();
    ownerOptions.scheduler.deliveryRetrySpacing = kOwnerRetrySpacing;
    o->open(ownerOptions);
    ASSERT_FALSE(HasFatalFailure());
    for (auto& m : members) {
      m->open();
      ASSERT_FALSE(HasFatalFailure());
      auto introduced = testing::Introduce(*m, *o);
      ASSERT_TRUE(introduced) << introduced.error().Text();
    }
    ASSERT_TRUE(o->publishSelf());
    for (auto& m : members) ASSERT_TRUE(m->publishSelf());
  }

  Peer& m(size_t i) { return *members[i]; }

  // The member's invite sent as a direct message and accepted by the member. With the switch
  // on, the invite after the add sends the members who joined before it their refresh; with
  // the defaults it sends nothing more.
  void join(Peer& member) {
    SCOPED_TRACE(member.name);
    std::set<std::string> before;
    for (const auto& m : members) {
      if (!refreshState(*m).empty()) before.insert(m->fingerprint());
    }
    auto added = o->ch().AddChannelMember(kCtx, channelID, member.fingerprint());
    ASSERT_TRUE(added) << added.error().Text();
    auto sent = o->ch().SendChannelInviteDirect(kCtx, channelID, member.fingerprint(), "");
    ASSERT_TRUE(sent) << sent.error().Text();
    std::set<std::string> refreshed;
    for (const auto& d : sent->Refreshed) refreshed.insert(d.RecipientFingerprint);
    EXPECT_EQ(refreshed, autoRefresh ? before : std::set<std::string>{});
    ASSERT_TRUE(eventually([&] { return hasInvite(member, sent->Bundle.InviteString); }));
    auto accepted = member.ch().AcceptChannelInvite(kCtx, sent->Bundle.InviteString);
    ASSERT_TRUE(accepted) << accepted.error().Text();
    ASSERT_TRUE(eventually([&] { return refreshState(member) == "current"; }));
  }
  // Each member added and joined in turn; with the defaults, after each add the owner presses
  // Send Stale Refresh for the members before it, as the Status window offers.
  void makeChannel(size_t memberCount) {
    auto made = o->ch().CreateChannel(kCtx, "team", "");
    ASSERT_TRUE(made) << made.error().Text();
    channelID = made->ID;
    for (size_t i = 0; i < memberCount; ++i) {
      join(m(i));
      ASSERT_FALSE(HasFatalFailure());
      if (i > 0 && !autoRefresh) {
        auto sent = o->ch().SendStaleChannelRefreshInvites(kCtx, channelID, "");
        ASSERT_TRUE(sent) << sent.error().Text();
        // Without the switch they apply it once a post shows them behind.
        auto told = o->ch().SendChannelMessage(kCtx, channelID, Sprintf("welcome %d", i));
        ASSERT_TRUE(told) << told.error().Text();
      }
      for (size_t j = 0; j <= i; ++j) {
        ASSERT_TRUE(eventually([&] { return refreshState(m(j)) == "current"; })) << m(j).name;
      }
    }
  }
  bool hasInvite(const Peer& member, const std::string& invite) const {
    auto conversation = member.messages().ListConversation(kCtx, o->fingerprint());
    return conversation && std::ranges::any_of(*conversation, [&](const auto& msg) {
             return msg.Direction == "inbound" && msg.BodyPlaintext == invite;
           });
  }
  std::string refreshState(const Peer& member) const {
    auto report = o->ch().ChannelRefreshStatusReport(kCtx, channelID);
    if (!report) return "";
    for (const auto& e : report->Presence.Entries) {
      if (e.Kind == "member" && e.Fingerprint == member.fingerprint()) return e.RefreshState;
    }
    return "";
  }
  std::optional<channels::Channel> channelAt(const Peer& p) const {
    auto all = p.ch().ListChannels(kCtx);
    if (!all) return std::nullopt;
    for (const auto& c : *all) {
      if (c.ID == channelID) return c;
    }
    return std::nullopt;
  }
  size_t copiesAt(const Peer& p, const std::string& body) const {
    return p.copies(channelID, body).size();
  }
  // A post by O, and the time until each listed member holds it.
  std::chrono::microseconds postToAll(const std::string& body, const std::vector<Peer*>& to) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = o->ch().SendChannelMessage(kCtx, channelID, body);
    EXPECT_TRUE(sent) << sent.error().Text();
    EXPECT_TRUE(eventually([&] {
      return std::ranges::all_of(to, [&](const Peer* p) { return copiesAt(*p, body) == 1; });
    }));
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  std::vector<Peer*> current(size_t count) {
    std::vector<Peer*> out;
    for (size_t i = 0; i < count; ++i) out.push_back(&m(i));
    return out;
  }
  // The owner's rows of a message as a failure message shows them.
  std::string ownerRows(const std::string& messageID) const {
    std::string out;
    for (const auto& d : o->rowsOf(channelID, messageID)) {
      const auto who = std::ranges::find_if(
          members, [&](const auto& p) { return p->fingerprint() == d.RecipientFingerprint; });
      out += Sprintf(
          "\n  to %s: state %s via %s, %d attempts, last error \"%s\"; mailbox %s, %d attempts, "
          "last error \"%s\"; transport id %s",
          who == members.end() ? d.RecipientFingerprint : (*who)->name, d.State, d.DeliveredVia,
          d.AttemptCount, d.LastError, d.MailboxState, d.MailboxAttemptCount, d.MailboxLastError,
          d.TransportMessageID);
    }
    return out;
  }
  // The owner's rows of its message to those members, all delivered.
  bool ownerDelivered(const std::string& messageID, size_t n) const {
    const auto rows = o->rowsOf(channelID, messageID);
    return rows.size() == n && std::ranges::all_of(rows, [](const exchange::Delivery& d) {
             return d.State == exchange::kDeliveryDelivered;
           });
  }

  const bool autoRefresh;
  std::unique_ptr<Peer> o;
  std::vector<std::unique_ptr<Peer>> members;
  std::string channelID;
};

struct AutoRefreshMembership : MembershipEndToEnd {
  AutoRefreshMembership() : MembershipEndToEnd(true) {}
};
struct DefaultMembership : MembershipEndToEnd {
  DefaultMembership() : MembershipEndToEnd(false) {}
};

std::chrono::microseconds median(std::vector<std::chrono::microseconds> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

TEST_F(AutoRefreshMembership, TheRemovedMemberIsToldAndNoPostAroundTheRemovalIsLost) {
  makeChannel(4);
  ASSERT_FALSE(HasFatalFailure());
  {
    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 20; ++i) took.push_back(postToAll(Sprintf("current %d", i), current(4)));
    std::cout << "post-to-all latency, 4 members current, median of 20: "
              << median(took).count() / 1000.0 << " ms\n";
  }

  // M1 and M4 cannot apply anything for a while. Both post at the old generations before O's
  // next post reaches M1 (which then refuses it ahead of its channel): M1 as a member still,
  // M4 as one who does not know yet that she was removed.
  BootstrapTesting::stop(*m(0).app);
  BootstrapTesting::stop(*m(3).app);
  auto removed = o->ch().RemoveChannelMemberAndSendRefresh(kCtx, channelID, m(3).fingerprint(), "");
  ASSERT_TRUE(removed) << removed.error().Text();
  auto stale = m(0).ch().SendChannelMessage(kCtx, channelID, "m1 at the old key");
  ASSERT_TRUE(stale) << stale.error().Text();
  auto fromRemoved = m(3).ch().SendChannelMessage(kCtx, channelID, "m4 after her removal");
  ASSERT_TRUE(fromRemoved) << fromRemoved.error().Text();
  const auto start = std::chrono::steady_clock::now();
  auto after = o->ch().SendChannelMessage(kCtx, channelID, "right after the removal");
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_TRUE(eventually([&] {
    return channelAt(m(0))->PendingKeyVersion == removed->first.KeyVersion;
  })) << "M1 refused O's post ahead of its channel and noted the new key";

  // The copy O deposited for M1 in the meantime is kept by M1's inbox, not dropped.
  std::string keptID;
  auto isKept = [&](const std::string& id) {
    auto kept = m(0).app->MailboxService().ListStoredForOwner(kCtx, m(0).fingerprint(), 0);
    return kept && std::ranges::any_of(*kept, [&](const auto& row) { return row.MessageID == id; });
  };
  {
    auto toM1 = o->contacts().Lookup(kCtx, m(0).fingerprint());
    ASSERT_TRUE(toM1);
    std::optional<exchange::Delivery> forM1;
    for (const auto& d : o->rowsOf(channelID, after->first.MessageID)) {
      if (d.RecipientFingerprint == m(0).fingerprint()) forM1 = d;
    }
    ASSERT_TRUE(forM1);
    auto sealed = exchange::SealTransportEnvelope(o->app->Identity(), *toM1, forM1->Payload);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    auto stored = m(0).app->MailboxService().StoreIncoming(kCtx, "owner-delegate", *sealed);
    ASSERT_TRUE(stored) << stored.error().Text();
    keptID = stored->Stored.MessageID;
    mailbox::ProcessedRun run = m(0).app->MailboxService().ProcessStored(kCtx, 32);
    EXPECT_TRUE(std::ranges::none_of(
        run.Envelopes, [&](const mailbox::ProcessedEnvelope& e) { return e.MessageID == keptID; }));
    EXPECT_TRUE(isKept(keptID)) << "refused ahead of the channel: kept for the refresh";
  }

  BootstrapTesting::start(*m(0).app);
  const std::vector<Peer*> remaining = current(3);
  ASSERT_TRUE(eventually([&] {
    return std::ranges::all_of(
        remaining, [&](Peer* p) { return copiesAt(*p, "right after the removal") == 1; });
  }));
  const auto reached = std::chrono::steady_clock::now() - start;
  std::cout << "post-to-all latency right after a removal (M1 held back): "
            << std::chrono::duration_cast<std::chrono::milliseconds>(reached).count() << " ms\n";
  ASSERT_TRUE(eventually([&] { return !isKept(keptID); }))
      << "the kept copy imported once the refresh landed";
  EXPECT_EQ(copiesAt(m(0), "right after the removal"), 1u) << "kept copy and retry: one message";
  ASSERT_TRUE(eventually([&] { return ownerDelivered(after->first.MessageID, 3); }))
      << ownerRows(after->first.MessageID);

  // M1's post, refused by O for the generation it left, went again at the new one.
  ASSERT_TRUE(eventually([&] {
    return copiesAt(*o, "m1 at the old key") == 1 && copiesAt(m(1), "m1 at the old key") == 1 &&
           copiesAt(m(2), "m1 at the old key") == 1;
  }));

  // M4 learns it: her channel is left with the note, and her posts fail with it.
  EXPECT_EQ(copiesAt(m(3), "right after the removal"), 0u);
  BootstrapTesting::start(*m(3).app);
  ASSERT_TRUE(eventually([&] { return !channelAt(m(3))->Joined; }));
  const channels::Channel left = *channelAt(m(3));
  EXPECT_TRUE(left.KeyFingerprint.empty());
  const std::string note =
      Sprintf("removed local membership from #%s by %s %s", left.Name, o->name,
              channels::FormatChannelTransition(
                  left.LastTransitionKind, left.LastTransitionFingerprint,
                  left.LastTransitionKeyFromVersion, left.LastTransitionMemberFromVersion));
  EXPECT_EQ(m(3).copies(channelID, note).size(), 1u);
  auto refused = m(3).ch().SendChannelMessage(kCtx, channelID, "once more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), note);
  ASSERT_TRUE(eventually([&] {
    const auto rows = m(3).rowsOf(channelID, fromRemoved->first.MessageID);
    return rows.size() == 1 && rows[0].State == exchange::kDeliveryFailed &&
           rows[0].LastError == note;
  }));
  // Her copy deposited at the owner's own mailbox is refused behind the channel: final, dropped.
  {
    const auto rows = m(3).rowsOf(channelID, fromRemoved->first.MessageID);
    ASSERT_EQ(rows.size(), 1u);
    auto toOwner = m(3).contacts().Lookup(kCtx, o->fingerprint());
    ASSERT_TRUE(toOwner);
    auto sealed = exchange::SealTransportEnvelope(m(3).app->Identity(), *toOwner, rows[0].Payload);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    auto stored = o->app->MailboxService().StoreIncoming(kCtx, "member-delegate", *sealed);
    ASSERT_TRUE(stored) << stored.error().Text();
    mailbox::ProcessedRun run = o->app->MailboxService().ProcessStored(kCtx, 32);
    auto left = o->app->MailboxService().ListStoredForOwner(kCtx, o->fingerprint(), 0);
    ASSERT_TRUE(left);
    EXPECT_TRUE(std::ranges::none_of(
        *left, [&](const auto& row) { return row.MessageID == stored->Stored.MessageID; }));
  }
  // Nobody stored what she sent after her removal.
  for (Peer* p : {o.get(), &m(0), &m(1), &m(2)}) {
    EXPECT_EQ(copiesAt(*p, "m4 after her removal"), 0u) << p->name;
  }
}

// M2's post, relayed by O to M1 while M1 was behind a rekey, is refused ahead and deposited
// for M1. Taken from M1's own mailbox once M1 applied the refresh, M1's "mailbox_imported"
// receipt goes to O, who sealed the copy and holds its row, not to M2, who wrote the post, and
// it closes O's row.
TEST_F(AutoRefreshMembership, TheReceiptOfARelayedCopyFromTheMailboxClosesTheOwnersRow) {
  makeChannel(2);
  ASSERT_FALSE(HasFatalFailure());
  BootstrapTesting::stop(*m(0).app);
  auto rekeyed = o->ch().RekeyChannelAndSendRefresh(kCtx, channelID, "");
  ASSERT_TRUE(rekeyed) << rekeyed.error().Text();
  ASSERT_TRUE(eventually([&] { return refreshState(m(1)) == "current"; }));
  auto posted = m(1).ch().SendChannelMessage(kCtx, channelID, "relayed while behind");
  ASSERT_TRUE(posted) << posted.error().Text();
  std::optional<exchange::Delivery> toM1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : o->rowsOf(channelID, posted->first.MessageID)) {
      if (d.RecipientFingerprint == m(0).fingerprint() && d.State == exchange::kDeliveryFailed) {
        toM1 = d;
      }
    }
    return toM1.has_value();
  })) << "M1 refused the relay ahead of its channel";
  // As O's deposit does it: the row deposited, which keeps O's direct retries off it, and the
  // copy sealed anew with its id on the row, once a retry still on its way has ended.
  ASSERT_TRUE(exchange::MarkMailboxDeposited(o->channels(), kCtx, toM1->DeliveryID,
                                             m(0).fingerprint(), Time::Now()));
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : o->rowsOf(channelID, posted->first.MessageID)) {
      if (d.DeliveryID == toM1->DeliveryID) return d.State == exchange::kDeliveryFailed;
    }
    return false;
  }));
  auto contact = o->contacts().Lookup(kCtx, m(0).fingerprint());
  ASSERT_TRUE(contact);
  auto sealed = exchange::SealTransportEnvelope(o->app->Identity(), *contact, toM1->Payload);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto id = messages::MessageID(*sealed);
  ASSERT_TRUE(id);
  ASSERT_TRUE(exchange::SetTransportMessageID(o->channels(), kCtx, toM1->DeliveryID, *id));
  auto stored = m(0).app->MailboxService().StoreIncoming(kCtx, "m1-mailbox", *sealed);
  ASSERT_TRUE(stored) << stored.error().Text();

  // M1's pass applies the refresh and takes the kept copy in.
  BootstrapTesting::start(*m(0).app);
  ASSERT_TRUE(eventually([&] { return copiesAt(m(0), "relayed while behind") == 1; }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : o->rowsOf(channelID, posted->first.MessageID)) {
      if (d.DeliveryID == toM1->DeliveryID) {
        return d.State == exchange::kDeliveryDelivered &&
               d.DeliveredVia == exchange::kDeliveredViaMailboxReceipt;
      }
    }
    return false;
  })) << "O's row to M1 closed by M1's receipt";
}

TEST_F(DefaultMembership, SendRefreshAfterAnAddQueuesEveryMemberAndThePostMeanwhileArrives) {
  makeChannel(2);
  ASSERT_FALSE(HasFatalFailure());
  join(m(2));
  ASSERT_FALSE(HasFatalFailure());
  auto meanwhile = o->ch().SendChannelMessage(kCtx, channelID, "after the add");
  ASSERT_TRUE(meanwhile) << meanwhile.error().Text();
  ASSERT_TRUE(eventually([&] {
    return channelAt(m(0))->PendingMemberVersion > channelAt(m(0))->MemberVersion &&
           channelAt(m(1))->PendingMemberVersion > channelAt(m(1))->MemberVersion;
  }));

  // M3, the added member, is current; the plan sends to it all the same and counts what it sent.
  auto sent = o->ch().SendChannelRefreshInvites(kCtx, channelID, "");
  ASSERT_TRUE(sent) << sent.error().Text();
  std::set<std::string> to;
  for (const auto& d : *sent) to.insert(d.RecipientFingerprint);
  EXPECT_EQ(to,
            (std::set<std::string>{m(0).fingerprint(), m(1).fingerprint(), m(2).fingerprint()}));
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return copiesAt(m(i), "after the add") == 1; }))
        << m(i).name << "\n"
        << [&] {
             auto r = m(i).ch().AcceptLatestChannelRefresh(kCtx, channelID);
             auto c = channelAt(m(i));
             return (r ? r->Action : r.error().Text()) +
                    Sprintf(" key %d/%d member %d/%d", c->KeyVersion, c->PendingKeyVersion,
                            c->MemberVersion, c->PendingMemberVersion);
           }();
    ASSERT_TRUE(eventually([&] { return refreshState(m(i)) == "current"; })) << m(i).name;
  }
  ASSERT_TRUE(eventually([&] { return ownerDelivered(meanwhile->first.MessageID, 3); })) << [&] {
    std::string out;
    for (const auto& d : o->rowsOf(channelID, meanwhile->first.MessageID)) {
      out += Sprintf("%s %s attempts %d mailbox %s transport %s: %s; ", d.RecipientFingerprint,
                     d.State, d.AttemptCount, d.MailboxState, d.TransportMessageID, d.LastError);
    }
    for (size_t i = 0; i < 3; ++i) {
      auto kept = m(i).app->MailboxService().ListStoredForOwner(kCtx, m(i).fingerprint(), 0);
      out += "\n" + m(i).name + " " + m(i).fingerprint() + " keeps";
      if (kept) {
        for (const auto& r : *kept) out += " " + r.MessageID;
      }
      auto queued = receipts::Service(m(i).app->Store(), m(i).storageKey()).ListQueued(kCtx, 100);
      if (queued) {
        for (const auto& q : *queued) {
          out += " queued " + q.Kind + " " + q.TargetMessageID + " " + q.LastError;
        }
      }
    }
    return out + "\n" + o->log();
  }();
}
}  // namespace
}  // namespace norvex::app
