// The bridge over the real application object: a profile in a temporary directory, DHT
// discovery off, and once two profiles on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/bridge/backend.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/service.h"
#include "norvex/config/config.h"
#include "norvex/files/files_test_util.h"
#include "norvex/files/service.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/storage/sqlite/store.h"
#include "platform/keystore/keystore.h"

namespace dovavarod::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvex::Context;

using norvex::kCtx;

// One profile in a directory of its own, opened through the bridge.
struct Profile {
  // Set by the constructor from mkdtemp and removed with all its contents by the destructor. Every
  // path a test reads or writes here is built from it.
  fs::path dir;
  // Handed to the backend as a raw pointer, so it has to outlive the backend. Declaring it first
  // and closing it after the backend is released keeps that order.
  tasks::TaskRunner runner{50ms};
  // Stays null when opening failed, which is why each test asserts on it before doing anything
  // else.
  std::shared_ptr<Backend> backend;

  // Writes a configuration file, then opens the backend from it. Checks here are EXPECT, since
  // gtest's ASSERT macros return from the function and cannot be used in a constructor; a failed
  // open shows up as a null backend.
  explicit Profile(const std::function<void(norvex::config::Config&)>& edit) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the storage key goes to the profile's file
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/dovavarod-bridge-XXXXXX";
    // Has to be set before the first call of env(), which builds both of its paths from dir.
    dir = ::mkdtemp(tmpl);
    auto cfg = norvex::config::Load(env());
    EXPECT_TRUE(cfg) << cfg.error().Text();
    cfg->Discovery.DhtEnabled = false;
    cfg->Discovery.MdnsEnabled = false;
    cfg->Network.StunServers.clear();
    cfg->Network.StaticRelays.clear();
    // Runs after the offline defaults above, so a test's own edit has the last word. Passing
    // nullptr gives an empty function, which this check skips.
    if (edit) edit(*cfg);
    // The options below carry only the environment and not cfg, so the edited values reach the
    // application through the saved file. Without this save the edits would be lost.
    EXPECT_TRUE(norvex::config::Save(*cfg));
    OpenOptions o;
    o.app.env = env();
    // Port 0 lets the system pick a free port, so two profiles can listen on loopback side by
    // side.
    o.app.startDHT = norvex::app::ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    o.backend.onDemandWarmup = 300ms;
    o.backend.runner = &runner;
    auto opened = OpenBackend(kCtx, std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) backend = *opened;
  }
  // The order matters: the core is closed and the backend released while the runner it points to
  // still exists, then the runner is closed, and only then is the directory deleted from under
  // them.
  ~Profile() {
    if (backend) (void)backend->CloseCore();
    backend.reset();
    runner.Close();
    fs::remove_all(dir);
  }
  // Home points into the temporary directory as well as DataDir, which keeps the profile apart
  // from the home of the user running the tests.
  norvex::config::Environment env() const {
    return {.DataDir = dir.string(), .Home = dir.string()};
  }
  // The cast is unchecked: it holds only while the core behind the interface is an AppCore, and it
  // needs a backend that opened.
  norvex::app::Bootstrap& boot() const { return static_cast<AppCore*>(backend->core())->Boot(); }
  norvex::sqlite::Store& store() const { return boot().Store(); }
  // Changes the database behind the backend's back. ASSERT_TRUE returns from this helper only, so
  // after a failed statement the calling test is marked failed but carries on.
  void exec(const std::string& sql) const {
    auto done = store().Exec(kCtx, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().Text();
  }
  // Fetches the key from the keystore in the profile's own directory, so that a service a test
  // builds directly on the store works with the profile's key. The keystore has it in a file there
  // because the constructor removed the session bus address.
  norvex::SecretBytes storageKey() const {
    auto ks = platform::keystore::Keystore::Open(kCtx, dir.string());
    EXPECT_TRUE(ks);
    auto key = ks->Find(kCtx);
    // Two levels to check: the lookup itself may fail, or it may succeed and find no key.
    EXPECT_TRUE(key && *key);
    return **key;
  }
  // Returns the raw bytes of a file in the profile's directory, with no newline translation. A
  // file that cannot be opened gives an empty string and no error, so a caller comparing two reads
  // should first check that one is not empty.
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// These two get blank nicknames in the ordering test, so they are told apart by fingerprint: a0
// sorts before a1, and both before e5 and f6.
constexpr const char* kA0 = "a0000000000000000000000000000000";
constexpr const char* kA1 = "a1000000000000000000000000000000";
constexpr const char* kB = "e5000000000000000000000000000000";  // nicknamed "b"
constexpr const char* kC = "f6000000000000000000000000000000";  // nicknamed "c"

// Inserts a bare row without going through an invite; the key is a single zero byte and the invite
// is empty, enough for listing and sorting. The values go into the SQL text as they are, so they
// must not contain a single quote.
void addContact(const Profile& p, const char* fp, const char* nick, const char* at) {
  p.exec(std::string("INSERT INTO contacts (fingerprint, nickname, identity_public_key, "
                     "invite_blob, created_at) VALUES ('") +
         fp + "', '" + nick + "', x'00', '', '" + at + "')");
}

// A message row, and its delivery record when id is not empty.
void addMessage(const Profile& p, int row, const char* fp, const char* dir, const char* id,
                const char* at) {
  // The row number is given by the caller, so that the delivery record below can refer to it and a
  // test can later recognise the message by it.
  p.exec(std::string("INSERT INTO messages (id, conversation_id, direction, sender_fingerprint, "
                     "recipient_fingerprint, body_plaintext, created_at) VALUES (") +
         std::to_string(row) + ", '" + fp + "', '" + dir + "', 'x', 'y', 'body', '" + at + "')");
  // Without a delivery record the message has no message id, a case the activity test relies on.
  if (*id == '\0') return;
  p.exec(std::string("INSERT INTO message_delivery (message_id, message_row_id, conversation_id, "
                     "direction, state, created_at) VALUES ('") +
         id + "', " + std::to_string(row) + ", '" + fp + "', '" + dir + "', 'received', '" + at +
         "')");
}

// Year 1, long before the Unix epoch; stands for a message whose time was left unset.
constexpr const char* kZero = "0001-01-01T00:00:00Z";
constexpr const char* kT1 = "2026-01-01T10:00:00Z";
constexpr const char* kT2 = "2026-01-01T11:00:00Z";
constexpr const char* kT3 = "2026-01-01T12:00:00Z";

// Fills the tables directly, then checks the orders and summaries the backend builds from them.
// The last part renames tables to make the queries fail and names them back, so each failure has a
// single cause.
TEST(BackendCore, SnapshotOrdersAndActivity) {
  Profile p(nullptr);
  ASSERT_TRUE(p.backend);
  // Stored in an order the sorts must undo.
  addContact(p, kC, "c", kT1);
  addContact(p, kB, "b", kT1);
  addContact(p, kA1, " ", kT2);
  addContact(p, kA0, "", kT3);
  // The newest message of kA0 is the outbound m2 at 11:00, while its newest inbound one is m1 at
  // 10:00. Activity times follow the first, notifications the second.
  addMessage(p, 1, kA0, "inbound", "m1", kT1);
  addMessage(p, 2, kA0, "outbound", "m2", kT2);
  addMessage(p, 3, kA1, "inbound", "m3", kZero);
  addMessage(p, 4, kA1, "inbound", "", kT3);  // newest, but without an id
  addMessage(p, 5, kB, "inbound", "m4", kT1);

  const auto local = p.boot().Identity();
  // A second service over the same store and key, so the channels it creates are readable by the
  // backend.
  norvex::channels::Service channels(p.store(), p.storageKey());
  auto beta = channels.Create(kCtx, "beta", "", local);
  auto alpha2 = channels.Create(kCtx, "alpha", "", local);
  auto alpha1 = channels.Create(kCtx, "alpha2", "", local);
  ASSERT_TRUE(beta && alpha1 && alpha2);
  // Names that differ only in case and blanks sort together, then by id.
  p.exec("UPDATE channel_state SET name = ' ALPHA ' WHERE channel_id = '" + alpha1->ID + "'");

  auto snap = p.backend->Snapshot(kCtx);
  ASSERT_TRUE(snap) << snap.error().Text();
  std::vector<std::string> order;
  for (const auto& c : snap->Contacts) order.push_back(c.Fingerprint);
  // Creation times run the other way, with kA0 the latest and kB and kC the earliest, so the
  // result cannot come from the age of the contacts or from the order they were stored in.
  EXPECT_EQ(order, (std::vector<std::string>{kA0, kA1, kB, kC}));
  EXPECT_EQ(snap->Identity, local.Fingerprint);
  EXPECT_EQ(snap->Profile, "default");
  EXPECT_EQ(snap->ChannelCount, 3);
  // With DHT discovery off there is no routing to wait for, so the profile counts as ready
  // although it has no peers and has published nothing.
  EXPECT_EQ(snap->RuntimePhase, "Ready for remote browse.");
  EXPECT_TRUE(snap->RemoteBrowseReady);
  EXPECT_FALSE(snap->DHTEnabled);
  EXPECT_EQ(snap->DHTRoutingPeers, 0);
  // Counts the configured bootstrap addresses, and does so even while the DHT is disabled.
  EXPECT_EQ(snap->DHTBootstrapPeers,
            static_cast<int>(p.boot().Config()->Discovery.DhtBootstrap.size()));
  EXPECT_FALSE(snap->DHTPublished);

  auto chans = p.backend->Channels(kCtx);
  ASSERT_TRUE(chans);
  std::vector<std::string> ids;
  for (const auto& c : *chans) ids.push_back(c.ID);
  // Channel ids are made by Create and not known beforehand, so the test sorts the two alphas
  // itself to learn which must come first.
  std::vector<std::string> alphas = {alpha1->ID, alpha2->ID};
  std::sort(alphas.begin(), alphas.end());
  EXPECT_EQ(ids, (std::vector<std::string>{alphas[0], alphas[1], beta->ID}));

  auto activity = p.backend->LatestConversationActivity(kCtx);
  ASSERT_TRUE(activity) << activity.error().Text();
  // The two entries are kA0 and kB. kC has no messages, and kA1 is left out because only the
  // newest message of a conversation is looked at, not the older m3 that does have an id.
  EXPECT_EQ(activity->Times.size(), 2u);  // kA1's newest message has no id
  EXPECT_EQ(activity->Times.at(kA0), *norvex::ParseRFC3339(kT2));
  // The preview needs no message id: it is row 4, the very message that gave kA1 no time.
  EXPECT_EQ(activity->Previews.at(kA1).ID, 4);
  std::vector<std::string> notified;
  for (const auto& n : activity->Notifications) notified.push_back(n.Message.MessageID);
  // One inbound message per contact. Row 4 is skipped for want of an id, so kA1 falls back to m3,
  // and the outbound m2 does not notify. m1 and m4 are both from 10:00, so the lower fingerprint,
  // kA0, goes first.
  EXPECT_EQ(notified, (std::vector<std::string>{"m3", "m1", "m4"}));  // epoch first, then by fp
  // Year 1 would be a large negative number of seconds; for comparison it is raised to 0.
  EXPECT_EQ(comparableNotificationTime(activity->Notifications[0].Message.CreatedAt).Unix(), 0);

  auto chanActivity = p.backend->LatestChannelActivity(kCtx);
  ASSERT_TRUE(chanActivity);
  // The test posts nothing to the channels, yet each of the three has a time.
  EXPECT_EQ(chanActivity->Times.size(), 3u);
  EXPECT_EQ(chanActivity->Channels.front().ID, alphas[0]);

  // Blanks around a fingerprint are trimmed before the lookup; the channel id further down gets
  // the same treatment.
  auto conv = p.backend->Conversation(kCtx, std::string(" ") + kA0 + " ");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->Messages.size(), 2u);
  EXPECT_EQ(conv->Contact.Fingerprint, kA0);
  auto unknown = p.backend->Conversation(kCtx, "zz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown contact zz");
  auto verified = p.backend->SetContactVerified(kCtx, kB, true);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->Verified);
  auto history = p.backend->ChannelConversation(kCtx, " " + beta->ID);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->Channel.ID, beta->ID);

  // A failure half-way gives nothing gathered before it: an error and no maps.
  p.exec("ALTER TABLE messages RENAME TO gone");
  auto failed = p.backend->LatestConversationActivity(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("no such table: messages"), std::string::npos)
      << failed.error().Text();
  // Put back before the next table is taken away, so that the channel query can fail only over its
  // own table.
  p.exec("ALTER TABLE gone RENAME TO messages");
  p.exec("ALTER TABLE channel_messages RENAME TO gone");
  auto failedChannels = p.backend->LatestChannelActivity(kCtx);
  ASSERT_FALSE(failedChannels);
  EXPECT_NE(failedChannels.error().Text().find("channel history"), std::string::npos)
      << failedChannels.error().Text();
  p.exec("ALTER TABLE gone RENAME TO channel_messages");
  // Succeeds again once the table is back, so the failure left nothing behind that blocks later
  // calls.
  EXPECT_TRUE(p.backend->LatestChannelActivity(kCtx));
}

// Saves values that need tidying, then checks them twice: as raw rows in the settings table, and
// as LoadSettings gives them back.
TEST(BackendCore, SettingsRoundTripThroughTheTable) {
  Profile p(nullptr);
  ASSERT_TRUE(p.backend);
  settings::GUISettings s = p.backend->LoadSettings(kCtx);
  EXPECT_EQ(s.Theme, "default");
  s.Language = "LV";
  // Saving sorts the entries and drops the duplicate, so b, a, b is stored as a and b with a
  // newline between them. Language and sort names are lowered: LV becomes lv, Largest becomes
  // largest.
  s.PinnedEntries = {"b", "a", "b"};
  s.HideToTrayOnClose = false;
  s.RemoteSharesSort = "Largest";
  ASSERT_TRUE(p.backend->SaveSettings(kCtx, s));

  // Packs all the rows into one string that a single Scan can fetch. The inner query sorts by
  // rowid, so the text shows the order in which the rows were inserted.
  auto row = p.store().QueryRow(kCtx,
                                "SELECT group_concat(key || '=' || value, '|') FROM (SELECT key, "
                                "value FROM settings WHERE key LIKE 'dovavarod.%' ORDER BY rowid)");
  ASSERT_TRUE(row);
  std::string joined;
  ASSERT_TRUE(row->Scan(joined));
  std::vector<std::pair<std::string, std::string>> got;
  // Undoes the joining. For "a=1|b=" the first bar is at 3, giving a and 1; start becomes 4, no
  // bar is left, so bar is the length 6, giving b and an empty value; start is then 7 and the loop
  // ends. This works only while no value contains a bar.
  for (size_t start = 0; start <= joined.size();) {
    size_t bar = joined.find('|', start);
    if (bar == std::string::npos) bar = joined.size();
    const std::string item = joined.substr(start, bar - start);
    // Splits at the first equals sign, so a value may contain further ones.
    const size_t eq = item.find('=');
    got.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    start = bar + 1;
  }
  // The comparison covers order as well as content: a new key, a dropped one or a different order
  // of writing has to be repeated here. Empty values are stored as rows too, not left out.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"dovavarod.language", "lv"},
      {"dovavarod.tray_notifications", "true"},
      {"dovavarod.quick_reply_popup", "true"},
      {"dovavarod.hide_to_tray_on_close", "false"},
      {"dovavarod.getting_started_on_startup", "true"},
      {"dovavarod.theme", "default"},
      {"dovavarod.pinned_entries", "a\nb"},
      {"dovavarod.last_send_directory", ""},
      {"dovavarod.last_download_directory", ""},
      {"dovavarod.last_share_root_directory", ""},
      {"dovavarod.files_sort", "newest"},
      {"dovavarod.local_shares_sort", "name"},
      {"dovavarod.remote_shares_sort", "largest"},
      {"dovavarod.remote_transfers_sort", "newest"},
      {"dovavarod.seen_requests", ""},
  };
  EXPECT_EQ(got, want);
  const auto back = p.backend->LoadSettings(kCtx);
  EXPECT_EQ(back.PinnedEntries, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back.Language, "lv");
  EXPECT_FALSE(back.HideToTrayOnClose);
}

// Starts from a configuration with the relay off, so that the first call asks for what is already
// set and the second for a real change.
TEST(BackendCore, TheRelaySwitchWritesTheConfigurationOnlyWhenItChanges) {
  Profile p([](norvex::config::Config& c) { c.Network.EnableRelayServer = false; });
  ASSERT_TRUE(p.backend);
  const std::string before = p.read("config.json");
  // read() gives an empty string for a missing file, and two empty strings would make the
  // comparison below pass without proving anything.
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(p.backend->UpdateRelayServerEnabled(kCtx, false));
  EXPECT_EQ(p.read("config.json"), before);  // byte for byte

  ASSERT_TRUE(p.backend->UpdateRelayServerEnabled(kCtx, true));
  const std::string after = p.read("config.json");
  EXPECT_NE(after, before);
  // Loads the file afresh, so this checks what was written to disk and not what the running
  // profile holds in memory.
  EXPECT_TRUE(norvex::config::Load(p.env())->Network.EnableRelayServer);
  EXPECT_TRUE(p.backend->LoadSettings(kCtx).RelayServerEnabled);
}

// Profile a is started first and its real listening address becomes the only bootstrap address of
// b. That address exists only at run time, so b cannot be built before a is running.
TEST(BackendCore, ASecondProfileBootstrappingFromTheFirstBecomesReady) {
  // Applied through the edit argument, so it comes after the constructor has switched discovery
  // off and can change that again.
  const auto loopback = [](norvex::config::Config& c) { norvex::app::testing::OfflineNetwork(c); };
  Profile a(loopback);
  ASSERT_TRUE(a.backend);
  a.backend->startRuntimeWithProgress(kCtx, nullptr, false);
  auto st = a.backend->core()->NetworkModule().DHTState();
  ASSERT_TRUE(st);
  ASSERT_FALSE(st->ListenAddresses.empty());
  std::string seed = st->ListenAddresses.front();
  if (seed.find("/p2p/") == std::string::npos) seed += "/p2p/" + st->PeerID;

  Profile b([&](norvex::config::Config& c) {
    loopback(c);
    // Set after loopback() so that the seed is what remains in the list.
    c.Discovery.DhtBootstrap = {seed};
  });
  ASSERT_TRUE(b.backend);
  std::vector<std::string> lines;
  const auto began = std::chrono::steady_clock::now();
  // Bounds the start, so a bootstrap that gets nowhere fails the test instead of hanging it. The
  // time check below then shows that the start ended before the limit and was not cut off by it.
  norvex::CancelScope bounded(kCtx, 15s);
  b.backend->startRuntimeWithProgress(
      bounded, [&](std::string_view l) { lines.emplace_back(l); }, true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Ready for remote browse.")
      << b.backend->startupWarningsSnapshot().size();
  auto snap = b.backend->Snapshot(kCtx);
  ASSERT_TRUE(snap);
  // Unlike the profile with discovery off, being ready here goes with a published record and at
  // least one routing peer, and a is the only peer b was told about.
  EXPECT_TRUE(snap->DHTPublished);
  EXPECT_GT(snap->DHTRoutingPeers, 0);
  EXPECT_TRUE(snap->StartupWarnings.empty());
}

}  // namespace
}  // namespace dovavarod::bridge

// Conversation and composer.
namespace dovavarod::bridge {
namespace {

// Neither profile starts its runtime, so the checks are on what the sending side returns, not on
// anything arriving at b.
TEST(BackendCoreConversation, InviteImportAndDirectMessageSend) {
  Profile a(nullptr);
  Profile b(nullptr);
  ASSERT_TRUE(a.backend && b.backend);
  auto invite = b.backend->CreateInvite(kCtx);
  ASSERT_TRUE(invite) << invite.error().Text();
  EXPECT_EQ(invite->Kind, "dm");

  auto wrong = a.backend->AcceptInvite(kCtx, "  hello there\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Text().find("invite must start with"), std::string::npos)
      << wrong.error().Text();
  // Text that is no invite must leave the contact list as empty as it was.
  auto none = a.backend->Snapshot(kCtx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Contacts.empty());

  auto imported = a.backend->AcceptInvite(kCtx, " \n" + invite->InviteString + "\n ");
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->Kind, "dm");
  const std::string fp = b.backend->core()->Identity().Fingerprint;
  EXPECT_EQ(imported->Contact.Fingerprint, fp);

  auto sent = a.backend->SendDirectMessage(kCtx, "  " + fp + " ", " \n hi\n  there \n");
  ASSERT_TRUE(sent) << sent.error().Text();
  // Only the ends are trimmed: the line break and the two blanks before "there" belong to the
  // message and stay.
  EXPECT_EQ(sent->Message.BodyPlaintext, "hi\n  there");
  EXPECT_EQ(sent->Contact.Fingerprint, fp);

  auto asked = a.backend->SendContactRequest(kCtx, " " + fp + "\n", "  can we talk? \n");
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(asked->Request.PeerFingerprint, fp);
  EXPECT_EQ(asked->Request.Direction, norvex::contactrequests::kDirectionOutbound);
  EXPECT_EQ(asked->Request.State, norvex::contactrequests::kStatePending);
  // The note is trimmed like a message body, and the request waits as pending on the sender's
  // side.
  EXPECT_EQ(asked->Request.Note, "can we talk?");
  EXPECT_EQ(asked->Contact.Fingerprint, fp);

  auto unknown = a.backend->SendDirectMessage(kCtx, "00ff", "hi");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Text().find("unknown contact"), std::string::npos)
      << unknown.error().Text();
}

}  // namespace
}  // namespace dovavarod::bridge

// File transfers.
namespace dovavarod::bridge {
namespace {

TEST(BackendCoreTransfers, NewestFirstWithinTheLimit) {
  Profile p(nullptr);
  ASSERT_TRUE(p.backend);
  const norvex::files::Service files(p.store(), p.storageKey());
  // A fixed start, so that the order depends only on the seconds passed to store() and not on the
  // clock.
  const norvex::Time t0 = norvex::Time::FromUnix(1'750'000'000);
  // Writes a transfer row through the files service, past the bridge; the tests below then read it
  // back through FileTransfers.
  const auto store = [&](const std::string& id, const char* conversation, int second) {
    const auto row = norvex::files::testing::receivedOffer(id, conversation,
                                                           t0.Add(std::chrono::seconds(second)));
    auto stored = files.insertTransfer(kCtx, row);
    ASSERT_TRUE(stored) << stored.error().Text();
  };
  // Stored out of order; b2 and b3 share their update time.
  store("b1", kB, 10);
  store("b3", kB, 30);
  store("c1", kC, 20);
  store("b0", kB, 0);
  store("b2", kB, 30);

  using V = std::vector<std::string>;
  // b2 and b3 share second 30, and the higher id comes first. With a limit of 3, kB loses b0, its
  // oldest. A conversation without transfers gives an empty list and not an error, even though kA0
  // is no contact here.
  const struct {
    const char* what;
    std::string conversation;
    int limit;
    V want;
  } rows[] = {
      {"all", "", 256, {"b3", "b2", "c1", "b1", "b0"}},
      {"one conversation, trimmed", std::string(" ") + kB + " ", 256, {"b3", "b2", "b1", "b0"}},
      {"the newest within the limit", kB, 3, {"b3", "b2", "b1"}},
      {"a limit below 1 is 128", "", 0, {"b3", "b2", "c1", "b1", "b0"}},
      {"no transfers", kA0, 256, {}},
  };
  for (const auto& r : rows) {
    auto list = p.backend->FileTransfers(kCtx, r.conversation, r.limit);
    ASSERT_TRUE(list) << r.what << ": " << list.error().Text();
    V got;
    for (const auto& t : *list) got.push_back(t.TransferID);
    EXPECT_EQ(got, r.want) << r.what;
  }

  // Past the limit the newest still show and the oldest drop out.
  for (int i = 0; i < 300; ++i) {
    std::string id = "n";
    id += std::to_string(1000 + i);
    store(id, kC, 100 + i);
  }
  auto newest = p.backend->FileTransfers(kCtx, kC, 256);
  ASSERT_TRUE(newest) << newest.error().Text();
  // kC now holds 301 rows, these 300 and c1. The newest 256 run from n1299 down to n1044, as 1299
  // - 255 = 1044; c1 and the 44 oldest of the new ones drop out.
  ASSERT_EQ(newest->size(), 256u);
  EXPECT_EQ(newest->front().TransferID, "n1299");
  EXPECT_EQ(newest->back().TransferID, "n1044");
}

}  // namespace
}  // namespace dovavarod::bridge

// Invites of every kind between two profiles, and their export.
namespace dovavarod::bridge {
namespace {

// A failed count is reported here and returned as -1, which no real count can equal.
int64_t contactRows(const Profile& p) {
  auto n = norvex::messages::testing::CountRows(p.store(), "contacts");
  EXPECT_TRUE(n) << n.error().Text();
  return n ? *n : -1;
}

// O makes each kind, R imports it: each record carries its kind's fields and no other.
TEST(BackendCoreInvites, EveryKindFillsItsFieldsAndOwnInvitesStoreNothing) {
  Profile o(nullptr);
  Profile r(nullptr);
  ASSERT_TRUE(o.backend && r.backend);
  // Borrowed from the core, so it is good only while this backend stays open.
  norvex::app::Mailbox& oMail = o.backend->core()->MailboxModule();
  const std::string oFP = o.backend->core()->Identity().Fingerprint;
  const std::string rFP = r.backend->core()->Identity().Fingerprint;

  // The owner's delegation invites name a delegate it knows, which has offered its service.
  auto rCode = r.backend->CreateInvite(kCtx);
  ASSERT_TRUE(rCode) << rCode.error().Text();
  ASSERT_TRUE(o.backend->AcceptInvite(kCtx, rCode->InviteString));
  auto rOffer = r.backend->core()->MailboxModule().CreateMailboxServiceOfferInvite({});
  ASSERT_TRUE(rOffer) << rOffer.error().Text();
  auto taken = o.backend->AcceptInvite(kCtx, rOffer->InviteString);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(taken->Kind, "mailbox_service_offer");

  // make runs inside the loop, so each invite is created just before it is imported. The three
  // flags say whether the result carries a served owner, carries a lease, and reports a removed
  // authorisation.
  struct Case {
    std::string kind;
    std::function<norvex::Result<norvex::invites::Bundle>()> make;
    bool owner, lease, removed;
  };
  // The order is part of the test, because all the invites go into the same profile r: the
  // revocation expects an authorisation to remove, and the lease before it is what grants one.
  const std::vector<Case> cases = {
      {"dm", [&] { return o.backend->CreateInvite(kCtx); }, false, false, false},
      {"mailbox_service_offer", [&] { return oMail.CreateMailboxServiceOfferInvite({}); }, false,
       false, false},
      {"mailbox_delegate", [&] { return oMail.CreateMailboxDelegateInvite(kCtx, rFP, {}); }, true,
       false, false},
      {"mailbox_lease", [&] { return oMail.CreateMailboxLeaseInvite(kCtx, rFP, {}); }, true, true,
       false},
      {"mailbox_lease_revoke", [&] { return oMail.CreateMailboxLeaseRevokeInvite(kCtx, rFP, {}); },
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto bundle = c.make();
    ASSERT_TRUE(bundle) << bundle.error().Text();
    // Profile o already has r as a contact, so the count is compared with its earlier value and
    // not with zero.
    const int64_t ownBefore = contactRows(o);
    auto own = o.backend->AcceptInvite(kCtx, bundle->InviteString);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().Text(), "this invite is your own; give it to the other person to import");
    EXPECT_EQ(contactRows(o), ownBefore);

    const auto began = std::chrono::steady_clock::now();
    auto got = r.backend->AcceptInvite(kCtx, "\n " + bundle->InviteString + " \n");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(got) << got.error().Text();
    // The time is only printed; no limit is set on it, so a slow machine does not fail the test.
    std::printf("figure: import of a %s invite (parse, dispatch, store) %.1f ms\n", c.kind.c_str(),
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_EQ(got->Kind, c.kind);
    EXPECT_EQ(got->Contact.Fingerprint, oFP);
    EXPECT_FALSE(got->Contact.Verified) << "importing grants no trust";
    EXPECT_TRUE(got->Channel.ID.empty());
    EXPECT_TRUE(got->ChannelAction.empty());
    // Comparing with the flag tests both directions: the field must be filled for its own kinds
    // and empty for the others.
    EXPECT_EQ(!got->MailboxServedOwner.OwnerFingerprint.empty(), c.owner);
    EXPECT_EQ(!got->MailboxLease.LeaseID.empty(), c.lease);
    // The lease was accepted before its revocation, so the authorisation goes with it.
    EXPECT_EQ(got->MailboxRemovedAuthorization, c.removed);
  }
  // Five invites from one issuer end in one contact row: later imports find the contact instead of
  // adding another.
  EXPECT_EQ(contactRows(r), 1);

  // A channel invite: the channel and what applying it did, no contact in the result; the
  // same invite again finds the channel current.
  norvex::app::Channels& oChannels = o.backend->core()->ChannelsModule();
  auto made = oChannels.CreateChannel(kCtx, "general", "");
  ASSERT_TRUE(made) << made.error().Text();
  // Membership comes first, then the invite made out to that same member.
  ASSERT_TRUE(oChannels.AddChannelMember(kCtx, made->ID, rFP));
  auto channel = oChannels.CreateChannelMemberInvite(kCtx, made->ID, rFP, "");
  ASSERT_TRUE(channel) << channel.error().Text();
  for (const std::string action : {"accepted", "current"}) {
    auto joined = r.backend->AcceptInvite(kCtx, channel->InviteString);
    ASSERT_TRUE(joined) << joined.error().Text();
    EXPECT_EQ(joined->Kind, "channel");
    EXPECT_EQ(joined->ChannelAction, action);
    EXPECT_EQ(joined->Channel.ID, made->ID);
    EXPECT_TRUE(joined->Contact.Fingerprint.empty());
  }
  EXPECT_EQ(contactRows(r), 1);
  // The owner importing its own channel invite stores no contact of itself.
  const int ownerRows = contactRows(o);
  (void)o.backend->AcceptInvite(kCtx, channel->InviteString);
  EXPECT_EQ(contactRows(o), ownerRows);
}

// A profile running without its mailbox service takes no delegation invite, and stores nothing
// of one; a service offer needs no service and still stores its issuer as a delegate.
TEST(BackendCoreInvites, WithoutTheMailboxServiceOnlyAServiceOfferIsTaken) {
  Profile o(nullptr);
  Profile r(nullptr);
  ASSERT_TRUE(o.backend && r.backend);
  norvex::app::Mailbox& oMail = o.backend->core()->MailboxModule();
  const std::string oFP = o.backend->core()->Identity().Fingerprint;
  const std::string rFP = r.backend->core()->Identity().Fingerprint;
  auto rCode = r.backend->CreateInvite(kCtx);
  ASSERT_TRUE(rCode) << rCode.error().Text();
  ASSERT_TRUE(o.backend->AcceptInvite(kCtx, rCode->InviteString));
  auto rOffer = r.backend->core()->MailboxModule().CreateMailboxServiceOfferInvite({});
  ASSERT_TRUE(rOffer) << rOffer.error().Text();
  ASSERT_TRUE(o.backend->AcceptInvite(kCtx, rOffer->InviteString));
  auto delegation = oMail.CreateMailboxDelegateInvite(kCtx, rFP, {});
  auto lease = oMail.CreateMailboxLeaseInvite(kCtx, rFP, {});
  auto revoke = oMail.CreateMailboxLeaseRevokeInvite(kCtx, rFP, {});
  auto offer = oMail.CreateMailboxServiceOfferInvite({});
  ASSERT_TRUE(delegation && lease && revoke && offer);

  norvex::app::BootstrapTesting::dropMailboxService(r.boot());
  // Taken because accepting an offer changes the configuration, as the end of the test shows;
  // equal bytes afterwards mean that the refused invites wrote nothing there.
  const std::string configBefore = r.read("config.json");
  for (const auto* bundle : {&*delegation, &*lease, &*revoke}) {
    SCOPED_TRACE(bundle->Kind);
    auto got = r.backend->AcceptInvite(kCtx, bundle->InviteString);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "mailbox service is unavailable");
    EXPECT_EQ(contactRows(r), 0);
  }
  EXPECT_EQ(r.read("config.json"), configBefore);

  auto taken = r.backend->AcceptInvite(kCtx, offer->InviteString);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(taken->Kind, "mailbox_service_offer");
  EXPECT_EQ(taken->Contact.Fingerprint, oFP);
  EXPECT_EQ(contactRows(r), 1);
  EXPECT_EQ(r.boot().Config()->Mailbox.Delegates, std::vector<std::string>{oFP});
}

TEST(BackendCoreInvites, ExportWritesTheTextAloneOwnerOnlyAndReplaces) {
  Profile p(nullptr);
  ASSERT_TRUE(p.backend);
  auto bundle = p.backend->CreateInvite(kCtx);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  const fs::path path = p.dir / "norvex-invite.txt";
  {
    std::ofstream old(path);
    old << "an older and much longer file that must not survive the export\n";
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(p.backend->ExportInvite("  " + path.string() + "\n", *bundle));
    EXPECT_EQ(p.read("norvex-invite.txt"), bundle->InviteString);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto blank = p.backend->ExportInvite(" \t", *bundle);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "invite export path is required");
  auto nowhere = p.backend->ExportInvite((p.dir / "missing" / "x.txt").string(), *bundle);
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().Text().find("no such file or directory"), std::string::npos)
      << nowhere.error().Text();
  EXPECT_FALSE(fs::exists(p.dir / "missing"));
}

}  // namespace
}  // namespace dovavarod::bridge
