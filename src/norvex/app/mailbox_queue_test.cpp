/*
 * Exercises the path an undelivered direct message takes through the mailbox queue: a sync queues
 * it, a resolver finds its recipient's mailbox, and a deposit pass hands it over. The sync tests
 * build an Outbox with one message and read the queue back, after direct calls and after the
 * scheduler's own run. The deposit test queues three messages, resolves them through a substitute
 * resolver, and cancels the pass from inside the client. The order sync, resolve, deposit matters,
 * since each step works on what the one before left in the queue.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"
#include "norvex/connectivity/mailbox/resolver.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// A profile with one undelivered direct message to a contact nobody can reach.
struct Outbox {
  fs::path dir;
  std::unique_ptr<Bootstrap> app;
  std::string messageID;

  explicit Outbox(bool dht) {
    char tmpl[] = "/tmp/norvex-outbox-XXXXXX";
    // mkdtemp fills in the X's in place and returns the same buffer, so the template has to be a
    // writable local array, and the path is copied out of it here.
    dir = ::mkdtemp(tmpl);
    const config::Environment env{.DataDir = dir.string(), .Home = dir.string()};
    EXPECT_TRUE(
        testing::ConfigureOffline(env, [dht](config::Config& c) { c.Discovery.DhtEnabled = dht; }));
    Options o;
    o.env = env;
    // TCP port 0 leaves the choice of port to the system, so tests running side by side do not
    // compete for one.
    o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    auto opened = BootstrapCore(kCtx, std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    app = std::move(opened->app);
    const auto peer = invites::testing::MakeIdentity("bob", 2);
    records::Contact bob;
    bob.Fingerprint = peer.Fingerprint;
    bob.IdentityPublicKey = peer.IdentityPublicKey;
    bob.DevicePublicKey = peer.Device.PublicKey;
    auto sent = messages().SendDirect(kCtx, app->Identity(), bob, "hello");
    EXPECT_TRUE(sent) << sent.error().Text();
    if (sent) messageID = sent->MessageID;
  }
  ~Outbox() {
    (void)app->Close();
    // Close comes before this so that the application has finished with its files when the
    // directory goes.
    fs::remove_all(dir);
  }
  // Built anew on each call over the application's own store, so a message sent or marked
  // delivered through it is what the next sync sees.
  messages::Service messages() const { return messages::Service(app->Store(), SecretBytes(32, 9)); }
  // Gives the state of the single queued item. Another count comes back as text, "<0" for an empty
  // queue, so a failed comparison shows how many items there were.
  std::string state() const {
    auto items = app->MailboxService().ListQueue(kCtx, 0);
    EXPECT_TRUE(items);
    return items && items->size() == 1 ? items->at(0).State : "<" + std::to_string(items->size());
  }
};

TEST(MailboxQueueSync, QueuesTheUndeliveredAndDropsTheDelivered) {
  Outbox o(/*dht=*/false);
  auto first = o.app->SyncMailboxQueue(kCtx, 0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Tracked, 1);
  EXPECT_EQ(first->Pruned, 0);
  EXPECT_EQ(first->Resolved, 0) << "no DHT discovery, no route";
  EXPECT_EQ(o.state(), "queued");
  // Tracked counts the messages a run newly queues. This one is in the queue already, so the
  // second run reports 0.
  auto again = o.app->SyncMailboxQueue(kCtx, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Tracked, 0);

  // Marking the message delivered leaves its queue item in place; the following sync removes it,
  // hence Pruned is 1 and the list is empty.
  ASSERT_TRUE(o.messages().MarkDelivered(kCtx, o.messageID, Time::Now()));
  auto pruned = o.app->SyncMailboxQueue(kCtx, 0);
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->Pruned, 1);
  auto items = o.app->MailboxService().ListQueue(kCtx, 0);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// The start-up run of the scheduler queues the message and, the node being alone, finds no
// mailbox for it: the item waits for discovery, and the run says what it queued.
TEST(MailboxQueueSync, TheSchedulersRunQueuesAndLooksTheRouteUp) {
  Outbox o(/*dht=*/true);
  ASSERT_TRUE(o.app->StartDHT(kCtx));
  const std::string log = o.app->Config()->Paths.LogPath;
  bool logged = false;
  // Polls for up to 2000 rounds with 5 ms between them, about ten seconds of sleeping. The log is
  // reopened each round, so a line that was half written and did not parse is read again whole.
  for (int i = 0; i < 2000 && !logged; i++) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto record = ParseJSON(line);
      if (record && (*record)["msg"] == "synced mailbox queue") {
        EXPECT_EQ((*record)["tracked"], 1);
        EXPECT_EQ((*record)["pruned"], 0);
        logged = true;
      }
    }
    if (!logged) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(logged);
  EXPECT_EQ(o.state(), "waiting_discovery");
}

// Every recipient's mailbox is the same stand-in one.
class OneMailbox final : public mailbox::Resolver {
 public:
  Result<mailbox::ResolvedMailbox> ResolveMailbox(const Context&, std::string_view owner,
                                                  std::string_view) override {
    return mailbox::ResolvedMailbox{.OwnerFingerprint = std::string(owner),
                                    .MailboxFingerprint = std::string(32, 'c'),
                                    .EndpointHints = {"/ip4/127.0.0.1/tcp/1/p2p/stand-in"}};
  }
};

// Takes the first deposit; the second one ends the pass's context as it is taken, as a
// shutdown would.
class EndsAtTheSecond final : public connectivity::MailboxClient {
 public:
  explicit EndsAtTheSecond(CancelFunc end) : end_(std::move(end)) {}
  Result<void> DepositEnvelopeViaMailbox(const Context&, std::string_view, std::string_view,
                                         const std::vector<std::string>&,
                                         const protocol::DirectMessageEnvelope&) override {
    // The second call cancels the context and still returns success. That separates a deposit the
    // client took from one the pass counts.
    if (++calls == 2) end_();
    return {};
  }
  connectivity::FilePayloadDeposit DepositFilePayloadViaMailbox(
      const Context&, const files::Transfer& transfer, std::string_view,
      const std::vector<std::string>&) override {
    return {.Transfer = transfer, .Err = std::nullopt};
  }
  connectivity::DepositCount DepositUndeliveredChannelViaMailbox(const Context&, Time, int,
                                                                 int) override {
    return {};
  }
  int calls = 0;

 private:
  CancelFunc end_;
};

// A pass that stops part way returns what it deposited together with why it stopped.
TEST(MailboxQueueDeposit, APassCutShortReturnsItsCountAndItsError) {
  Options options = testing::loopbackOptions();
  // With the scheduler's jobs replaced by nothing, no background run can queue or deposit items
  // between the steps below.
  options.scheduler.jobOverride = [](std::string_view, const Context&) {};
  testing::Profile p("o", testing::OfflineNetwork);
  ASSERT_TRUE(p.open(options, true)) << p.openError;
  const auto peer = invites::testing::MakeIdentity("bob", 2);
  records::Contact bob;
  bob.Fingerprint = peer.Fingerprint;
  bob.IdentityPublicKey = peer.IdentityPublicKey;
  bob.DevicePublicKey = peer.Device.PublicKey;
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(p.messages().SendDirect(kCtx, p.app->Identity(), bob, text));
  }
  ASSERT_TRUE(p.app->SyncMailboxQueue(kCtx, 0));
  OneMailbox resolver;
  auto resolved = p.app->MailboxService().ResolveQueued(kCtx, &resolver, 0);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  ASSERT_EQ(*resolved, 3);

  auto [ctx, end] = WithCancel(kCtx);
  EndsAtTheSecond client(end);
  p.app->Connectivity()->ConfigureMailboxClient(&client);
  const connectivity::DepositCount pass = p.app->DepositMailboxQueue(ctx, 0);
  // Taken out before the assertions: a failed ASSERT returns at once, and the client, declared
  // after the profile, is destroyed while the application still exists.
  p.app->Connectivity()->ConfigureMailboxClient(nullptr);
  EXPECT_EQ(client.calls, 2);
  // The client was called twice, but its context had ended by the time the second call returned,
  // so the pass counts 1.
  EXPECT_EQ(pass.Deposited, 1);
  ASSERT_TRUE(pass.Err.has_value());
  EXPECT_TRUE(IsError(*pass.Err, ErrCanceled)) << pass.Err->Text();
  auto ready = p.app->MailboxService().ListDepositable(kCtx, 0);
  ASSERT_TRUE(ready);
  // Three queued less one deposited leaves two: the message in hand when the context ended can be
  // deposited again.
  EXPECT_EQ(ready->size(), 2u) << "the first stays deposited";
}

}  // namespace
}  // namespace norvex::app
