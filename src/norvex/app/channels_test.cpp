// The channel operations over whole profiles: what they refuse before any change, the reports,
// the mailbox actions on a delivery row, and the two delivery jobs.

#include "norvex/app/channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/service.h"

namespace norvex::app {
namespace {

using testing::TestApp;

// Runs the module on whole profiles opened by the test helpers, then checks the returned values,
// the exact error texts and what is stored afterwards. One fixture pairs an owner with a member
// she knows as a contact; the other writes delivery rows directly through the exchange functions
// and acts on them through the module. The job test silences the scheduler, runs the jobs by hand
// and reads the outcome from a recording mailbox client and the profile's log. In hasMember a
// listing that fails is recorded as a test failure and also answers false.
bool hasMember(Bootstrap& app, std::string_view channelID, std::string_view fingerprint) {
  auto members = app.ChannelsModule().ListChannelMembers(kCtx, channelID);
  EXPECT_TRUE(members) << errorText(members);
  return members && std::ranges::any_of(members->second, [&](const channels::Member& m) {
           return m.Fingerprint == fingerprint;
         });
}

struct ChannelOpsTest : ::testing::Test {
  // A fatal failure in SetUp keeps the test body from running, so the tests use both apps without
  // checking them again.
  void SetUp() override {
    ASSERT_TRUE(owner.app) << owner.openError;
    ASSERT_TRUE(member.app) << member.openError;
    // Makes the two profiles contacts of each other. Without it AddChannelMember would refuse the
    // member as an unknown contact.
    ASSERT_TRUE(testing::Introduce(owner, member));
  }
  // The owner's module; a test that acts as the member goes through member.app instead.
  Channels& ch() { return owner.app->ChannelsModule(); }

  TestApp owner;
  TestApp member;
};

TEST_F(ChannelOpsTest, AddingANonContactFailsAndLeavesTheRosterAlone) {
  auto made = ch().CreateChannel(kCtx, "dev", "");
  ASSERT_TRUE(made) << errorText(made);
  // Has the length of a fingerprint but was never introduced, so only the contact lookup can
  // refuse it.
  const std::string stranger(64, 'e');
  auto added = ch().AddChannelMember(kCtx, made->ID, stranger);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Text(), "unknown contact " + stranger);
  auto members = ch().ListChannelMembers(kCtx, made->ID);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->second.size(), 1u) << "the owner alone";
}

// The refresh operations refuse in their preflight, before the change, and the member stays.
TEST_F(ChannelOpsTest, ARefreshThatCouldNotBeGeneratedChangesNothing) {
  // Protected by a password, so that the missing and the wrong password can each be refused.
  auto made = ch().CreateChannel(kCtx, "ops", "s3cret");
  ASSERT_TRUE(made) << errorText(made);
  ASSERT_TRUE(ch().AddChannelMember(kCtx, made->ID, member.fingerprint()));
  // The member has to hold the channel in her own profile, so that her attempt below meets the
  // ownership rule and not an unknown channel.
  auto joined = testing::AcceptChannelInviteStandIn(owner, member, made->ID, "s3cret");
  ASSERT_TRUE(joined) << errorText(joined);
  const std::string fp = member.fingerprint();
  struct Case {
    std::string name;
    // The profile that makes the attempt. The third case has the right password, which leaves
    // ownership as the only ground for refusal.
    Channels* by;
    std::string password;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no password", &ch(), "", "channel #ops requires the password to generate an invite"},
      {"wrong password", &ch(), "guess", "invalid password for channel #ops"},
      {"a member", &member.app->ChannelsModule(), "s3cret",
       "channel #ops only allows invite generation by the owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto removed = c.by->RemoveChannelMemberAndSendRefresh(kCtx, made->ID, fp, c.password);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Text(), c.want);
    auto rekeyed = c.by->RekeyChannelAndSendRefresh(kCtx, made->ID, c.password);
    ASSERT_FALSE(rekeyed);
    EXPECT_EQ(rekeyed.error().Text(), c.want);
    // Looked up in the owner's profile in every case, also when the member made the attempt,
    // because the owner's roster is the one that must not change.
    EXPECT_TRUE(hasMember(*owner.app, made->ID, fp));
  }
  // Read after all six attempts, three cases with two operations each, so a key rotated by any one
  // of them would show as a higher version.
  auto before = ch().ListChannelMembers(kCtx, made->ID);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->first.KeyVersion, made->KeyVersion) << "no rekey either";

  // With the right password the change is made; a dispatch that fails does not undo it.
  auto removed = ch().RemoveChannelMemberAndSendRefresh(kCtx, made->ID, fp, "s3cret");
  // The error alone would look like the refusals above; the missing member in the next check is
  // what shows that the removal was stored first.
  ASSERT_FALSE(removed);
  EXPECT_FALSE(hasMember(*owner.app, made->ID, fp));
}

TEST_F(ChannelOpsTest, ASendWithoutConnectivityIsStoredWithNoDeliveryRows) {
  auto made = ch().CreateChannel(kCtx, "dev", "");
  ASSERT_TRUE(made);
  // Gives the message somebody to go to. With the owner alone, an empty list of rows would prove
  // nothing.
  ASSERT_TRUE(ch().AddChannelMember(kCtx, made->ID, member.fingerprint()));
  // Sent by name while the checks below compare and read by id, so both forms of reference are
  // covered.
  auto sent = ch().SendChannelMessage(kCtx, "dev", "offline hello");
  ASSERT_TRUE(sent) << errorText(sent);
  EXPECT_EQ(sent->first.BodyPlaintext, "offline hello");
  EXPECT_EQ(sent->second.ID, made->ID);
  auto history = ch().ChannelHistory(kCtx, made->ID);
  ASSERT_TRUE(history);
  EXPECT_TRUE(std::ranges::any_of(history->second, [](const channels::Message& m) {
    return m.BodyPlaintext == "offline hello";
  }));
  // Zero asks for the default limit, not for no rows, so the empty list below means that none were
  // stored.
  auto rows = ch().ChannelDeliveryHistory(kCtx, made->ID, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->second.empty());
}

TEST(ChannelReports, TheResendDelayShowsAsConfiguredAndTheOverviewNamesFiveChannels) {
  TestApp t;
  ASSERT_TRUE(t.app) << t.openError;
  Channels& ch = t.app->ChannelsModule();
  // Seven channels, two more than the overview may name, so that the cut becomes visible.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(ch.CreateChannel(kCtx, Sprintf("c%d", i), ""));
  struct Case {
    std::string configured;
    std::string shown;
  };
  // A value that does not parse is shown as it is (the delay is then 0).
  const std::vector<Case> cases = {{"", "24h"}, {"  90m ", "90m"}, {"soon", "soon"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // Changed while the app is open: the report reads the configuration at each call, so the
    // profile need not be opened again.
    BootstrapTesting::editConfig(
        *t.app, [&](config::Config& cfg) { cfg.Channels.AutoResendRefreshAfter = c.configured; });
    auto report = ch.ChannelRefreshStatusReport(kCtx, "c0");
    ASSERT_TRUE(report) << errorText(report);
    EXPECT_EQ(report->AutoResend.After, c.shown);
  }
  // The configuration still holds "soon" from the last case, so this also shows that a delay that
  // cannot be parsed does not fail the list.
  auto all = ch.ListChannelRefreshStatusReports(kCtx);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);
  auto overview = ch.ChannelRefreshOverviewReport(kCtx);
  ASSERT_TRUE(overview) << errorText(overview);
  EXPECT_EQ(overview->TotalChannels, 7);
  EXPECT_EQ(overview->TopUrgentChannels.size(), 5u);
  EXPECT_FALSE(ch.ChannelRefreshStatusReport(kCtx, "nope"));
}

// A row of a message to two members, put into the mailbox fallback as a failed discovery does.
struct MailboxActionsTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(t.app) << t.openError;
    auto made = t.app->ChannelsModule().CreateChannel(kCtx, "dev", "");
    ASSERT_TRUE(made);
    // The rows are tracked directly, because a send without connectivity would store the message
    // with no rows.
    protocol::ChannelTransportMessage m;
    m.MessageID = "msg-1";
    m.ChannelID = made->ID;
    m.BodyCiphertext = "for the mailbox";
    // Two recipients give two rows of one message, which is what makes the prefix "msg-1:"
    // ambiguous.
    std::vector<records::Contact> two(2);
    two[0].Fingerprint = std::string(64, 'a');
    two[1].Fingerprint = std::string(64, 'b');
    auto rows = exchange::TrackOutbound(store(), kCtx, two, m);
    ASSERT_TRUE(rows);
    // Only the first row enters the mailbox fallback; the second stays as tracked and serves the
    // ambiguity check.
    id = rows->front().DeliveryID;
    ASSERT_TRUE(exchange::MarkMailboxWaitingDiscovery(store(), kCtx, id, "no route", {}));
  }
  // A second service over the same store and key as the app's, so that the module finds the rows
  // written here.
  channels::Service store() const { return channels::Service(t.app->Store(), t.storageKey()); }

  TestApp t;
  std::string id;
};

TEST_F(MailboxActionsTest, EachActionFindsTheRowByPrefixAndReturnsItReadAgain) {
  Channels& ch = t.app->ChannelsModule();
  // Both rows begin with the message id, so the reference matches two and is refused before the
  // retry touches either.
  auto ambiguous = ch.RetryChannelMailbox(kCtx, "msg-1:");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().Text(), "channel delivery prefix \"msg-1:\" is ambiguous");
  auto missing = ch.DiscardChannelMailbox(kCtx, "zzz");
  ASSERT_FALSE(missing);
  // Compared as the error value and not by its text, since callers tell "no such row" from other
  // failures that way.
  EXPECT_TRUE(missing.error().SameAs(exchange::ErrDeliveryNotFound));

  // Ten characters short of the full id and still matching one row only.
  const std::string prefix = id.substr(0, id.size() - 10);
  // The order of the four actions matters, because each starts from the state the one before it
  // left: the retry clears the hold reason, the discard sets it, the purge needs a discarded row,
  // and the prune then empties the payload.
  auto retried = ch.RetryChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(retried) << errorText(retried);
  EXPECT_EQ(retried->DeliveryID, id);
  EXPECT_EQ(retried->MailboxHoldReason, "");
  auto discarded = ch.DiscardChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(discarded) << errorText(discarded);
  EXPECT_EQ(discarded->MailboxHoldReason, "discarded");
  auto purged = ch.PurgeChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(purged) << errorText(purged);
  EXPECT_EQ(purged->MailboxHoldReason, "purged");
  auto pruned = ch.PruneChannelMailbox(kCtx, prefix);
  ASSERT_TRUE(pruned) << errorText(pruned);
  EXPECT_EQ(pruned->MailboxHoldReason, "pruned");
  EXPECT_TRUE(pruned->Payload.BodyCiphertext.empty()) << "the payload is emptied";
  // An action the row's state does not allow is the channel service's refusal, unchanged.
  auto again = ch.PurgeChannelMailbox(kCtx, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            Sprintf("channel delivery %s is not archived or discarded mailbox backlog", id));
}

// A mailbox client that records the deposits asked of it.
class RecordingMailboxClient final : public connectivity::MailboxClient {
 public:
  // Accepts the envelope without recording it; only deposits of undelivered channel messages are
  // counted in this client.
  Result<void> DepositEnvelopeViaMailbox(const Context&, std::string_view, std::string_view,
                                         const std::vector<std::string>&,
                                         const protocol::DirectMessageEnvelope&) override {
    return {};
  }
  connectivity::FilePayloadDeposit DepositFilePayloadViaMailbox(
      const Context&, const files::Transfer& transfer, std::string_view,
      const std::vector<std::string>&) override {
    return {.Transfer = transfer, .Err = std::nullopt};
  }
  // Keeps the arguments, which show what the job took from the configuration and the clock, and
  // returns whatever answer the test has set.
  connectivity::DepositCount DepositUndeliveredChannelViaMailbox(const Context&, Time dueAt,
                                                                 int attempts, int limit) override {
    std::lock_guard lock(mu);
    calls.push_back({dueAt, attempts, limit});
    return answer;
  }
  // Two deposits and no error, so the first run that is not paused must log a success.
  connectivity::DepositCount answer{.Deposited = 2, .Err = std::nullopt};
  struct Call {
    Time dueAt;
    int attempts;
    int limit;
  };
  std::mutex mu;
  std::vector<Call> calls;
};

// Returns a pointer to the element in the job list, not a copy, so it must not outlive the app. An
// unknown name gives null, which the test asserts against before it uses the job.
const Job* jobNamed(const Bootstrap& app, std::string_view name) {
  for (const Job& j : BootstrapTesting::jobs(app).Jobs()) {
    if (j.name == name) return &j;
  }
  return nullptr;
}

TEST(ChannelJobs, BothAreRegisteredInTheirSlotsAndTheDepositGoesThroughTheClient) {
  Options options = testing::loopbackOptions();
  // The scheduler's own runs do nothing; the test runs the jobs itself.
  options.scheduler.jobOverride = [](std::string_view, const Context&) {};
  testing::Profile p("o", testing::OfflineNetwork);
  ASSERT_TRUE(p.open(options, true)) << p.openError;
  const Job* retry = jobNamed(*p.app, "retryPendingChannelDeliveries");
  const Job* deposit = jobNamed(*p.app, "depositMailboxChannelDeliveries");
  ASSERT_NE(retry, nullptr);
  ASSERT_NE(deposit, nullptr);
  EXPECT_EQ(retry->pass, PassSlot::ChannelDeliveryRetries);
  // The retries need connectivity alone, whereas the deposits need the DHT as well.
  EXPECT_TRUE(retry->gate.connectivity);
  EXPECT_FALSE(retry->gate.dht);
  EXPECT_EQ(deposit->pass, PassSlot::MailboxChannelDeliveries);
  EXPECT_TRUE(deposit->gate.connectivity && deposit->gate.dht);
  EXPECT_EQ(retry->limit, options.scheduler.jobLimit);
  EXPECT_EQ(deposit->limit, options.scheduler.jobLimit);

  // No client yet: the job ends after its upkeep without a record.
  deposit->run(kCtx);
  EXPECT_EQ(p.log().find("channel mailbox fallback"), std::string::npos) << p.log();

  RecordingMailboxClient client;
  // The app keeps a plain pointer to this local object, so the client must stay alive until it is
  // taken out again at the end of the test.
  p.app->Connectivity()->ConfigureMailboxClient(&client);
  BootstrapTesting::editConfig(*p.app, [](config::Config& cfg) {
    cfg.Mailbox.ChannelPaused = true;
    // Checked below as the limit of the recorded call, which shows that the batch size comes from
    // the mailbox configuration.
    cfg.Mailbox.ChannelBatchSize = 7;
  });
  deposit->run(kCtx);
  EXPECT_TRUE(client.calls.empty()) << "paused: upkeep only";

  BootstrapTesting::editConfig(*p.app,
                               [](config::Config& cfg) { cfg.Mailbox.ChannelPaused = false; });
  // Taken before the run, so the due time the job works out from its own later reading of the
  // clock can be bounded from it.
  const Time before = Time::Now();
  deposit->run(kCtx);
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].attempts, 8);
  EXPECT_EQ(client.calls[0].limit, 7);
  // Deliveries become due about ten seconds back, with one second allowed for the time between the
  // two clock readings: if the test read 12:00:20, the due time may be 12:00:11 at the latest.
  EXPECT_LE(client.calls[0].dueAt,
            before.Add(-std::chrono::seconds(10)).Add(std::chrono::seconds(1)));
  EXPECT_NE(p.log().find("deposited channel mailbox fallback"), std::string::npos) << p.log();

  // A pass that met a failure is a warning whatever it deposited, and what it deposited is told
  // beside it.
  const auto count = [&](std::string_view what) {
    const std::string log = p.log();
    size_t n = 0;
    // Resumes one character after each match, so every occurrence in the log is counted.
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // Warned and told vary independently: a run with one deposit and one failure must log both
  // lines, and a run with nothing due must log neither.
  struct Case {
    std::string name;
    connectivity::DepositCount answer;
    bool warned;
    bool told;
  };
  const Error refused = NewError("mailbox rejected envelope: mailbox full");
  const std::vector<Case> cases = {
      {"every deposit failed", {.Deposited = 0, .Err = refused}, true, false},
      {"one of two failed", {.Deposited = 1, .Err = refused}, true, true},
      {"all went", {.Deposited = 3, .Err = std::nullopt}, false, true},
      {"nothing was due", {.Deposited = 0, .Err = std::nullopt}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.answer = c.answer;
    // The log keeps growing over the cases, so the counts are taken before the run and only the
    // difference is checked. The closing quote ties the match to the end of the logged message.
    const size_t warnings = count("deposit channel mailbox fallback\"");
    const size_t told = count("deposited channel mailbox fallback");
    const size_t reasons = count("mailbox full");
    deposit->run(kCtx);
    EXPECT_EQ(count("deposit channel mailbox fallback\"") - warnings, c.warned ? 1u : 0u)
        << p.log();
    // The client's reason must appear exactly once for each warned run, so a failure is neither
    // swallowed nor logged twice.
    EXPECT_EQ(count("mailbox full") - reasons, c.warned ? 1u : 0u) << p.log();
    EXPECT_EQ(count("deposited channel mailbox fallback") - told, c.told ? 1u : 0u) << p.log();
  }
  // The client was declared after the profile and is destroyed before it; without this the app
  // would still hold its address while it shuts down.
  p.app->Connectivity()->ConfigureMailboxClient(nullptr);
  // This profile has no channels and hence no pending rows, so the retry job must finish without a
  // line in the log.
  retry->run(kCtx);
  EXPECT_EQ(p.log().find("retry undelivered channel deliveries"), std::string::npos)
      << "nothing to retry, nothing to tell";
}

}  // namespace
}  // namespace norvex::app
