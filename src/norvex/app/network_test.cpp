/*
 * Checks how the app steers its network services, first through free functions fed with tables of
 * cases, then through a whole app core opened in a temporary directory. In the latter tests a
 * recording double takes the place of DHT discovery: calls on the app reach it, and the tests read
 * back what it was asked, what the configuration holds in memory and on disk, and what the log
 * says. The double has to be installed after the core is open, and each test that installs one
 * takes it out again before the core is closed.
 */
#include "norvex/app/network.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/test_util.h"

namespace norvex::app {

namespace {

namespace fs = std::filesystem;
// An outcome without a strategy counts by its result alone, so a case can vary the two
// independently.
connectivity::AttemptOutcome outcome(std::string result, std::string strategy = "") {
  connectivity::AttemptOutcome o;
  o.Kind = "dm";
  o.Result = std::move(result);
  o.Strategy = std::move(strategy);
  return o;
}

TEST(STUNHintPolicy, DecidesFromTheRecentOutcomes) {
  struct Case {
    std::string name;
    std::vector<connectivity::AttemptOutcome> outcomes;
    bool suppress;
    std::string reason;
  };
  // The ratio in the reason is relayed or failed outcomes over the total: three failures and a
  // relay give 4/4, while three failures and an "other" give 3/4. One direct result outweighs
  // three failures. The last case has five failures and is still inconclusive, so "udp->mixed"
  // must not be matched as if it were "udp".
  const std::vector<Case> cases = {
      {"none", {}, false, "no recent transport outcomes"},
      {"three failures and one udp",
       {outcome("failed"), outcome("failed"), outcome("failed"), outcome("relay", "udp")},
       true,
       "recent outcomes favored relay/failure (4/4)"},
      {"three failed of four, one udp strategy",
       {outcome("failed", "udp"), outcome("failed"), outcome("failed"), outcome("other")},
       true,
       "recent outcomes favored relay/failure (3/4)"},
      {"a direct anywhere",
       {outcome("failed", "udp"), outcome("failed"), outcome("failed"), outcome("direct")},
       false,
       "recent direct or holepunched outcome"},
      {"holepunched", {outcome("holepunched")}, false, "recent direct or holepunched outcome"},
      {"two relays and coordinated",
       {outcome("relay"), outcome("relay", "coordinated")},
       false,
       "recent transport outcomes still inconclusive"},
      {"udp->mixed does not count",
       {outcome("failed", "udp->mixed"), outcome("failed", "udp->mixed"),
        outcome("failed", "udp->mixed"), outcome("failed", "udp->mixed"),
        outcome("failed", "udp->mixed")},
       false,
       "recent transport outcomes still inconclusive"},
  };
  for (const auto& c : cases) {
    auto [suppress, reason] = shouldSuppressSTUNHints(c.outcomes);
    EXPECT_EQ(suppress, c.suppress) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// The same 32 bytes stand behind the peer ids built from this key, so ids computed in different
// places of a test compare equal.
std::string key() { return Base64URLEncode(Bytes(32, 7)); }

discovery::Peer lanPeer(std::string identityKey, std::vector<std::string> addresses, int port) {
  discovery::Peer p;
  p.IdentityKey = std::move(identityKey);
  p.Addresses = std::move(addresses);
  p.Port = port;
  return p;
}

TEST(LocalNetworkHints, BuildOneHintPerIPAddress) {
  auto id = mdnsPeerID(key());
  ASSERT_TRUE(id) << id.error().Text();
  // This is the usual beginning of a libp2p peer id that embeds an Ed25519 public key.
  EXPECT_TRUE(id->starts_with("12D3KooW")) << *id;
  struct Case {
    std::string name;
    discovery::Peer peer;
    std::vector<std::string> hints;
  };
  // Hints need a port, a valid key and a literal IP address. The mapped address is trimmed and
  // written as plain ip4, the host name is dropped while its IPv6 neighbour stays, and a key one
  // byte short gives an empty list, since the function has no way to return an error.
  const std::vector<Case> cases = {
      {"port 0", lanPeer(key(), {"192.168.1.20"}, 0), {}},
      {"ipv4", lanPeer(key(), {"192.168.1.20"}, 4001), {"/ip4/192.168.1.20/tcp/4001/p2p/" + *id}},
      {"mapped ipv4",
       lanPeer(key(), {" ::ffff:192.168.1.20 "}, 4001),
       {"/ip4/192.168.1.20/tcp/4001/p2p/" + *id}},
      {"ipv6 and a name",
       lanPeer(key(), {"host.local", "fe80::1"}, 4001),
       {"/ip6/fe80::1/tcp/4001/p2p/" + *id}},
      {"short key", lanPeer(Base64URLEncode(Bytes(31, 7)), {"192.168.1.20"}, 4001), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(mdnsPeerAddressHints(c.peer), c.hints) << c.name;

  // The two failures come from different stages: "***" is not base64url and stops at decoding,
  // while 31 bytes decode well and are refused only when they are read as a key.
  auto bad = mdnsPeerID("***");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("decode mdns identity key: "));
  auto shortKey = mdnsPeerID(Base64URLEncode(Bytes(31, 7)));
  ASSERT_FALSE(shortKey);
  EXPECT_TRUE(shortKey.error().Text().starts_with("unmarshal mdns identity key: "));
}

// DHT discovery that records the peers it is asked to add and remove.
class RecordingDHT final : public DHTHandle {
 public:
  // Guards the recorded lists, which the app may append to from its own threads. The tests read
  // them without the lock, after the call under test has returned.
  std::mutex mu;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> republishIntervals;
  std::vector<std::pair<bool, std::string>> hintPolicies;
  // Filled in by a test before the double is installed, since it is read without the lock.
  dht::State state;

  Result<void> Close() override { return {}; }
  dht::State State() const override { return state; }
  // A reference leaves no room for an empty answer, so a test that reaches the host ends the
  // process.
  p2p::host::Host& Host() const override { std::abort(); }
  void UpdateLocalIdentity(const identity::LocalIdentity&) override {}
  Result<void> AddBootstrapPeer(const Context&, std::string_view text) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is returned, so a test can see that a connection was tried even
    // though it is refused.
    added.emplace_back(text);
    // As DHT discovery words it, so that a second prefix would show.
    return Fail(NewError("connect bootstrap peer: unreachable"));
  }
  Result<void> RemoveBootstrapPeer(std::string_view text) override {
    std::lock_guard lock(mu);
    removed.emplace_back(text);
    return {};
  }
  // A finished context returns its own error and a live one returns a plain failure, which lets
  // the republish test tell cancellation from a real fault.
  Result<dht::VerifiedPeerAdvertisement> PublishSelf(const Context& ctx) override {
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(NewError("no peers to put to"));
  }
  Result<std::vector<std::string>> GatherSTUNCandidates(const Context&) override {
    return Fail(NewError("unused"));
  }
  bool ConfigureSTUNHintSuppression(bool suppress, std::string_view reason) override {
    std::lock_guard lock(mu);
    // The first call counts as a change, and later ones only when the flag flips. Calls with true,
    // true, false return true, false, true, whatever their reasons say.
    const bool changed = hintPolicies.empty() || hintPolicies.back().first != suppress;
    hintPolicies.emplace_back(suppress, reason);
    return changed;
  }
  void ConfigureRepublishMinInterval(std::string_view text) override {
    std::lock_guard lock(mu);
    republishIntervals.emplace_back(text);
  }
  // Failing here shows whether the running service was asked at all, and makes the diagnostics
  // fall back on State().
  Result<dht::Status> Status() const override { return Fail(NewError("status of the double")); }
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context&, std::string_view,
                                                           std::string_view) override {
    return Fail(NewError("unused"));
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context&, std::string_view) override {
    return Fail(NewError("unused"));
  }
};

// An app core on a directory of its own, closed and deleted with the object. The optional callback
// supplies the channel refresh overview.
struct Opened {
  fs::path dir;
  std::unique_ptr<Bootstrap> app;
  explicit Opened(
      std::function<Result<channels::RefreshOverviewReport>(const Context&)> overview = {}) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/norvex-net-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Options o;
    // Data directory and home both point into the temporary directory, which keeps the test away
    // from the files of the user who runs it.
    o.env = {.DataDir = dir.string(), .Home = dir.string()};
    o.refreshOverview = std::move(overview);
    auto opened = BootstrapCore(kCtx, std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    app = std::move(opened->app);
    // Works on a copy and hands it back through UpdateConfig. With the bootstrap list emptied, the
    // tests can compare it with exactly the entries they added.
    auto cfg = *app->Config();
    cfg.Discovery.DhtBootstrap.clear();
    EXPECT_TRUE(app->UpdateConfig(cfg));
  }
  // The app is closed before its directory goes, as it may still write to its log or data until
  // then.
  ~Opened() {
    (void)app->Close();
    fs::remove_all(dir);
  }
  // Reads the file anew on each call, so a test can look before and after a step.
  std::string log() const {
    std::ifstream in(app->Config()->Paths.LogPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

std::string peer() { return "/ip4/127.0.0.1/tcp/4001/p2p/" + *mdnsPeerID(key()); }

TEST(DHTBootstrapPeers, AreAddedOnceTrimmedSavedAndPassedOn) {
  Opened o;
  auto empty = o.app->AddDHTBootstrapPeer(kCtx, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty DHT bootstrap peer");
  auto bad = o.app->AddDHTBootstrapPeer(kCtx, " nope ");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse DHT bootstrap peer \"nope\": "))
      << bad.error().Text();
  // Neither the empty nor the unparsable address may leave a trace in the configuration.
  EXPECT_TRUE(o.app->Config()->Discovery.DhtBootstrap.empty());

  // The padded and the plain form are one entry after trimming, and adding it again succeeds
  // without a duplicate.
  ASSERT_TRUE(o.app->AddDHTBootstrapPeer(kCtx, "  " + peer() + " "));
  ASSERT_TRUE(o.app->AddDHTBootstrapPeer(kCtx, peer()));
  EXPECT_EQ(o.app->Config()->Discovery.DhtBootstrap, std::vector<std::string>{peer()});
  // Loading from the directory again proves that the entry was saved and not just kept in memory.
  EXPECT_EQ(config::Load({.DataDir = o.dir.string()})->Discovery.DhtBootstrap,
            std::vector<std::string>{peer()});

  auto dht = std::make_shared<RecordingDHT>();
  BootstrapTesting::setDHT(*o.app, dht);
  // The address is already configured, yet the running discovery is still asked to connect, and
  // its error comes back unchanged.
  auto connected = o.app->AddDHTBootstrapPeer(kCtx, peer());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Text(), "connect bootstrap peer: unreachable");
  ASSERT_TRUE(o.app->RemoveDHTBootstrapPeer(peer()));
  EXPECT_TRUE(o.app->Config()->Discovery.DhtBootstrap.empty());
  ASSERT_TRUE(o.app->RemoveDHTBootstrapPeer(peer())) << "not configured: saved unchanged";
  // Both removals reach the discovery, including the second, which finds nothing in the
  // configuration.
  EXPECT_EQ(dht->removed.size(), 2u);
  BootstrapTesting::setDHT(*o.app, nullptr);
}

TEST(DHTBootstrapPeers, AnInviteIsAdoptedOnceAndItsFailuresOnlyLogged) {
  Opened o;
  auto dht = std::make_shared<RecordingDHT>();
  // Hints come before listen addresses. "bad" is dropped, and the padded copy of peer() is trimmed
  // and recognised as a duplicate, so two of the four entries remain.
  dht->state.AdvertisedAddressHints = {peer(), "bad"};
  dht->state.ListenAddresses = {" " + peer(), "/ip4/10.0.0.1/tcp/1/p2p/" + *mdnsPeerID(key())};
  BootstrapTesting::setDHT(*o.app, dht);
  EXPECT_EQ(o.app->inviteBootstrapPeers(),
            (std::vector<std::string>{peer(), "/ip4/10.0.0.1/tcp/1/p2p/" + *mdnsPeerID(key())}));

  invites::Verified invite;
  invite.Fingerprint = "f00";
  invite.Signed.Payload.BootstrapPeers = {peer(), "junk", peer()};
  o.app->importInviteBootstrapPeers(kCtx, invite);
  // Three carried entries lead to one attempt: "junk" fails to parse and the repeated address is
  // skipped. The double refuses the connection, but the entry is still saved.
  EXPECT_EQ(dht->added, std::vector<std::string>{peer()});
  EXPECT_EQ(o.app->Config()->Discovery.DhtBootstrap, std::vector<std::string>{peer()});
  const std::string log = o.log();
  EXPECT_NE(log.find("\"msg\":\"normalize invite bootstrap peer\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"peer\":\"junk\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"connect invite bootstrap peer\""), std::string::npos) << log;
  BootstrapTesting::setDHT(*o.app, nullptr);
}

// A contact that restarts on new ports hands out a new invite each time: an import keeps of
// that peer only what the newest invite carries, and never touches the entries of other peers.
TEST(DHTBootstrapPeers, AnImportReplacesTheInvitersStaleEntries) {
  Opened o;
  const std::string inviter = *mdnsPeerID(key());
  // Another key gives another peer id. The IP address is the same for both peers, so an import has
  // to tell their entries apart by id.
  const std::string other = *mdnsPeerID(Base64URLEncode(Bytes(32, 9)));
  const auto at = [](const std::string& id, int port) {
    return "/ip4/10.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + id;
  };
  const std::string own = at(other, 1);  // the user's own entry, of another peer id
  ASSERT_TRUE(o.app->AddDHTBootstrapPeer(kCtx, own));
  invites::Verified invite;
  invite.Fingerprint = "f00";
  // These are the bytes behind key(), so the invite's identity matches the peer id in the
  // addresses it carries.
  invite.IdentityPublicKey = Bytes(32, 7);
  for (int i = 0; i < 20; ++i) {
    invite.Signed.Payload.BootstrapPeers = {at(inviter, 100 + i), at(inviter, 200 + i)};
    o.app->importInviteBootstrapPeers(kCtx, invite);
  }
  // The last round has i = 19, hence ports 119 and 219. If old entries were kept, the list would
  // hold 41 addresses instead of three.
  const std::vector<std::string> want = {own, at(inviter, 119), at(inviter, 219)};
  EXPECT_EQ(o.app->Config()->Discovery.DhtBootstrap, want);
  EXPECT_EQ(config::Load({.DataDir = o.dir.string()})->Discovery.DhtBootstrap, want);

  // An entry the new invite carries again stays where it was.
  invite.Signed.Payload.BootstrapPeers = {at(inviter, 219), at(inviter, 300)};
  // Port 119 is missing from this invite and goes, 219 stays in place, and 300 is appended.
  o.app->importInviteBootstrapPeers(kCtx, invite);
  EXPECT_EQ(o.app->Config()->Discovery.DhtBootstrap,
            (std::vector<std::string>{own, at(inviter, 219), at(inviter, 300)}));
}

TEST(DHTStatus, ComesFromTheRunningServiceElseFromTheConfigurationAndIdentity) {
  Opened o;
  auto built = o.app->DHTStatus();
  ASSERT_TRUE(built) << built.error().Text();
  auto json = built->JSON();
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_NE(json->find(o.app->Identity().Fingerprint), std::string::npos) << *json;
  BootstrapTesting::setDHT(*o.app, std::make_shared<RecordingDHT>());
  auto running = o.app->DHTStatus();
  // A failing service report is returned as an error and is not replaced by the one built from the
  // configuration.
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().Text(), "status of the double");
  BootstrapTesting::setDHT(*o.app, nullptr);
}

TEST(DiagnosticsJSON, HoldsWhatRunsAndFailsOnlyWithTheOverview) {
  {
    Opened o;
    auto json = o.app->DiagnosticsJSON(kCtx);
    ASSERT_TRUE(json) << json.error().Text();
    auto parsed = ParseJSON(*json);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->contains("mailbox"));
    // A service that does not run has no key at all, rather than a null or empty value.
    EXPECT_FALSE(parsed->contains("dht") || parsed->contains("connectivity") ||
                 parsed->contains("mdns") || parsed->contains("refresh_overview"));
    EXPECT_EQ((*parsed)["fingerprint"], o.app->Identity().Fingerprint);

    // A status report that fails leaves the state itself, and a line in the log.
    auto dht = std::make_shared<RecordingDHT>();
    dht->state.PeerID = "12D3KooWdouble";
    BootstrapTesting::setDHT(*o.app, dht);
    json = o.app->DiagnosticsJSON(kCtx);
    ASSERT_TRUE(json) << json.error().Text();
    // The double's Status() fails, so this id can only have come from its State().
    EXPECT_EQ((*ParseJSON(*json))["dht"]["peer_id"], "12D3KooWdouble");
    EXPECT_NE(o.log().find("build DHT status for diagnostics"), std::string::npos);
    BootstrapTesting::setDHT(*o.app, nullptr);
  }
  {
    Opened o([](const Context&) -> Result<channels::RefreshOverviewReport> {
      return channels::RefreshOverviewReport{};
    });
    auto json = o.app->DiagnosticsJSON(kCtx);
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find("refresh_overview"), std::string::npos) << "all zero: left out";
  }
  {
    Opened o([](const Context&) -> Result<channels::RefreshOverviewReport> {
      channels::RefreshOverviewReport r;
      // A single counter above zero is enough for the overview to appear.
      r.ExplicitAcks24h = 1;
      return r;
    });
    auto json = o.app->DiagnosticsJSON(kCtx);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"refresh_overview\""), std::string::npos);
  }
  {
    Opened o([](const Context&) -> Result<channels::RefreshOverviewReport> {
      return Fail(NewError("list channels: refused"));
    });
    auto json = o.app->DiagnosticsJSON(kCtx);
    ASSERT_FALSE(json);
    // The overview's error arrives without a prefix, and no partial JSON is returned with it.
    EXPECT_EQ(json.error().Text(), "list channels: refused");
  }
}

TEST(UpdateConfig, HandsTheRepublishIntervalToTheRunningDHT) {
  Opened o;
  auto dht = std::make_shared<RecordingDHT>();
  BootstrapTesting::setDHT(*o.app, dht);
  config::Config next = *o.app->Config();
  next.Network.DynamicRepublishMinInterval = "45s";
  ASSERT_TRUE(o.app->UpdateConfig(next));
  // Exactly one entry is expected: the update made while opening the core ran before the double
  // was installed, and installing it hands over no interval.
  EXPECT_EQ(dht->republishIntervals, std::vector<std::string>{"45s"});
  BootstrapTesting::setDHT(*o.app, nullptr);
}

TEST(RepublishDHT, LogsAFailedPublishButNotACancelledOne) {
  Opened o;
  BootstrapTesting::republish(*o.app, kCtx);  // no DHT discovery: nothing
  EXPECT_EQ(o.log().find("republish DHT"), std::string::npos);
  BootstrapTesting::setDHT(*o.app, std::make_shared<RecordingDHT>());
  CancelScope cancelled(kCtx);
  cancelled.Cancel();
  // The double now returns the context's own error, which has to stay out of the log.
  BootstrapTesting::republish(*o.app, cancelled);
  EXPECT_EQ(o.log().find("republish DHT"), std::string::npos) << o.log();
  // The same double with a live context fails for real, and this time the line must appear with
  // the error text.
  BootstrapTesting::republish(*o.app, kCtx);
  const std::string log = o.log();
  EXPECT_NE(
      log.find("\"msg\":\"republish DHT self advertisement\",\"error\":\"no peers to put to\""),
      std::string::npos)
      << log;
  BootstrapTesting::setDHT(*o.app, nullptr);
}

}  // namespace
}  // namespace norvex::app
