/*
 * Runs the app object through its life on temporary profiles: opening with BootstrapCore, starting
 * DHT discovery, connectivity and mDNS, restarting the network, updating settings and closing.
 * Tests prepare a profile on disk, open it, and then check both the services the app hands out and
 * the files it leaves behind. The order of starts matters throughout, since connectivity exists
 * only beside a running DHT. Hosts bind to loopback, and Options lets a test put in its own DHT
 * starter or interface list to provoke failures or keep the network local.
 */
#include "norvex/app/app.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "norvex/app/app_test_util.h"
#include "norvex/app/network.h"
#include "norvex/app/policy.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "p2p/multiformats/multiaddr.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
// A data directory of its own, removed at the end.
struct Profile {
  fs::path dir;
  Profile() {
    char tmpl[] = "/tmp/norvex-app-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  // Tests declare the Profile before the opened app, so the app is destroyed first and the
  // directory goes after it.
  ~Profile() { fs::remove_all(dir); }
  config::Environment env() const { return {.DataDir = dir.string(), .Home = dir.string()}; }
  // Writes the configuration after edit changed the defaults.
  void configure(const std::function<void(config::Config&)>& edit) const {
    auto cfg = config::Load(env());
    // A failed ASSERT returns from this helper only, not from the test that called it; the failure
    // is still recorded against the test.
    ASSERT_TRUE(cfg) << cfg.error().Text();
    edit(*cfg);
    ASSERT_TRUE(config::Save(*cfg));
  }
  // Reads the whole file as bytes. A missing file gives an empty string, the same as an empty
  // file, so comparing two reads also notices a file that has since appeared with content.
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Options options() const {
    Options o;
    o.env = env();
    // Port 0 lets the system choose a free port, so several hosts can run at once without
    // clashing.
    o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    return o;
  }
};

// Loopback only, nothing that reaches beyond the machine.
void offline(config::Config& cfg) { testing::OfflineNetwork(cfg); }

// How many open descriptors of this process point into dir.
int openFilesUnder(const fs::path& dir) {
  int n = 0;
  // On Linux each entry here is a symbolic link to what the descriptor has open. The iterator's
  // own descriptor points into /proc and so is not counted.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    // An entry whose link can't be read, such as a descriptor closed in the meantime, is skipped.
    // Matching by prefix still counts a file that was deleted while open, because Linux only
    // appends a suffix to its path.
    if (!ec && target.string().starts_with(dir.string())) ++n;
  }
  return n;
}

TEST(BootstrapCore, OpensAFirstRunAndClosesWithNothingLeftOpen) {
  Profile p;
  {
    auto opened = BootstrapCore(kCtx, p.options());
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_TRUE(opened->created);
    EXPECT_EQ(opened->app->Identity().Fingerprint.size(), 32u);
    EXPECT_FALSE(opened->app->DHT());
    // An invite image of the session goes with Close; other files stay.
    std::ofstream(p.dir / "invite-nor-abcd-efgh-ijkl-mnop.png") << "x";
    EXPECT_TRUE(opened->app->Close());
    EXPECT_FALSE(fs::exists(p.dir / "invite-nor-abcd-efgh-ijkl-mnop.png"));
    EXPECT_TRUE(fs::exists(p.dir / "config.json"));
  }
  // Counted after the block, when the app object is gone as well as closed, so a descriptor held
  // by either stage would show up here.
  EXPECT_EQ(openFilesUnder(p.dir), 0);
  auto again = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_TRUE(again->app->Close());
}

TEST(BootstrapCore, AProfileOpenElsewhereIsRefusedAndLeftAsItWas) {
  Profile p;
  auto opened = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(opened) << opened.error().Text();
  // Reads the files that a second opening could touch: database, configuration, log and lock.
  // Comparing their contents before and after shows that the refusal wrote to none of them.
  const auto files = [&] {
    std::vector<std::string> out;
    for (const char* name : {"norvex.sqlite", "config.json", "norvex.log", "norvex.lock"}) {
      out.push_back(p.read(name));
    }
    return out;
  };
  const auto before = files();
  auto second = BootstrapCore(kCtx, p.options());
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), ErrProfileInUse));
  // Both openings happen in this test process, so the pid reported for the holder is our own. The
  // profile is therefore refused to a second object in the same process too.
  EXPECT_EQ(second.error().Text(), "profile default is already open in another process (pid " +
                                       std::to_string(::getpid()) + ")");
  EXPECT_EQ(files(), before);
  // Closed, the profile is free again.
  EXPECT_TRUE(opened->app->Close());
  auto again = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->app->Close());
}

TEST(BootstrapCore, APolicyThatFailsStopsTheOpeningWithItsTextAndClosesEverything) {
  struct Case {
    std::function<void(config::Config&)> edit;
    std::string text;
  };
  // Each edit breaks one rule with a value that is otherwise well formed: a negative duration, an
  // unknown mode, and 4999ms, one millisecond short of the 5s minimum.
  const Case cases[] = {
      {[](config::Config& c) { c.Mailbox.FetchInterval = "-1s"; },
       "mailbox.fetch_interval must be greater than zero"},
      {[](config::Config& c) { c.Files.MailboxPayloadMode = "both"; },
       "files.mailbox_payload_mode must be \"accept\" or \"hold\""},
      {[](config::Config& c) { c.Network.DynamicRepublishMinInterval = "4999ms"; },
       "network.dynamic_republish_min_interval must be greater than or equal to 5s"},
  };
  for (const auto& c : cases) {
    Profile p;
    p.configure(c.edit);
    auto opened = BootstrapCore(kCtx, p.options());
    ASSERT_FALSE(opened) << c.text;
    EXPECT_EQ(opened.error().Text(), c.text);
    // A failed opening returns no app to close, so BootstrapCore itself has to release whatever it
    // had opened by then.
    EXPECT_EQ(openFilesUnder(p.dir), 0) << c.text;
  }
  // A parse failure is wrapped by the validator only.
  Profile p;
  p.configure([](config::Config& c) { c.Mailbox.FetchInterval = "abc"; });
  auto opened = BootstrapCore(kCtx, p.options());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Text().starts_with("parse mailbox.fetch_interval: "))
      << opened.error().Text();
  // Opening leaves the two back-offs' order to the mailbox service.
  Profile q;
  // A maximum of 30s lies below the failure back-off of 1m. Opening accepts that pair, while
  // UpdateConfig refuses the same values in a later test.
  q.configure([](config::Config& c) {
    c.Mailbox.FetchMaxBackoff = "30s";
    c.Mailbox.FetchFailureBackoff = "1m";
  });
  auto ok = BootstrapCore(kCtx, q.options());
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(ok->app->Close());
}

TEST(Bootstrap, StartsInOrderRepeatsDoNothingAndARestartMakesANewConnectivityService) {
  Profile p;
  p.configure(offline);
  auto opened = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened->app;
  // Starting connectivity too early succeeds and does nothing, so callers have to look at
  // Connectivity() to learn whether a service exists.
  ASSERT_TRUE(app.StartConnectivity());
  EXPECT_FALSE(app.Connectivity()) << "no connectivity without DHT discovery";
  ASSERT_TRUE(app.StartDHT(kCtx));
  auto dht = app.DHT();
  ASSERT_TRUE(dht);
  ASSERT_TRUE(app.StartDHT(kCtx));
  // Comparing the handles shows that the second start kept the running service instead of
  // replacing it.
  EXPECT_EQ(app.DHT(), dht);
  ASSERT_TRUE(app.StartConnectivity());
  auto connectivity = app.Connectivity();
  ASSERT_TRUE(connectivity);
  ASSERT_TRUE(app.StartConnectivity());
  EXPECT_EQ(app.Connectivity(), connectivity);
  ASSERT_TRUE(app.StartMDNS(kCtx)) << "mdns off: nothing to start";
  EXPECT_FALSE(app.MDNS());

  ASSERT_TRUE(app.RestartNetwork(kCtx));
  ASSERT_TRUE(app.DHT());
  EXPECT_NE(app.DHT(), dht);
  ASSERT_TRUE(app.Connectivity());
  EXPECT_NE(app.Connectivity(), connectivity);
  EXPECT_TRUE(app.Close());
}

TEST(Bootstrap, ABadBootstrapEntryOpensButFailsTheDHTStart) {
  Profile p;
  p.configure([](config::Config& c) {
    offline(c);
    // Set after offline, so the bad entry stands whatever offline does to the list.
    c.Discovery.DhtBootstrap = {"not an address"};
  });
  auto opened = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(opened) << opened.error().Text();
  // The entry is only rejected here, when the DHT starts, and the app stays usable: it can still
  // take further calls and close normally.
  auto started = opened->app->StartDHT(kCtx);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Text().starts_with("start DHT discovery: "))
      << started.error().Text();
  EXPECT_FALSE(opened->app->DHT());
  ASSERT_TRUE(opened->app->StartConnectivity());
  EXPECT_FALSE(opened->app->Connectivity());
  EXPECT_TRUE(opened->app->Close());
}

// Two objects on loopback: A adopts B's addresses from B's invite, and after A's restart its new
// DHT discovery finds B again from the saved list, with a new connectivity service beside it.
TEST(Bootstrap, TwoObjectsMeetAndARestartedObjectFindsItsPeerAgain) {
  testing::Profile a("ann", offline);
  testing::Profile b("bob", offline);
  ASSERT_TRUE(a.open(testing::loopbackOptions(), true)) << a.openError;
  ASSERT_TRUE(b.open(testing::loopbackOptions(), true)) << b.openError;
  auto invite = b.app->CreateInvite("");
  ASSERT_TRUE(invite) << invite.error().Text();
  auto accepted = a.app->AcceptInvite(kCtx, invite->InviteString);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_FALSE(a.app->Config()->Discovery.DhtBootstrap.empty());
  const std::string bob = b.app->DHT()->Host().ID().String();
  // Asks the app for its DHT on every call instead of keeping the handle, so the same check works
  // on the new service after the restart.
  auto annSeesBob = [&] {
    const auto peers = a.app->DHT()->State().ConnectedPeers;
    return std::find(peers.begin(), peers.end(), bob) != peers.end();
  };
  // Connecting runs in the background after the invite is accepted, so the check is repeated until
  // it holds or the helper gives up.
  ASSERT_TRUE(testing::eventually(annSeesBob));

  const auto dht = a.app->DHT();
  const auto connectivity = a.app->Connectivity();
  ASSERT_TRUE(a.app->RestartNetwork(kCtx));
  ASSERT_TRUE(a.app->DHT());
  EXPECT_NE(a.app->DHT(), dht);
  ASSERT_TRUE(a.app->Connectivity());
  EXPECT_NE(a.app->Connectivity(), connectivity);
  EXPECT_TRUE(testing::eventually(annSeesBob)) << "the restart starts from the saved list";
  EXPECT_TRUE(a.close());
  EXPECT_TRUE(b.close());
}

// DHT discovery whose Close really closes and then reports a failure.
class FailingCloseDHT final : public ServiceDHT {
 public:
  using ServiceDHT::ServiceDHT;
  // The base class's own result is dropped, so the injected text is the one error the tests can
  // meet from here.
  Result<void> Close() override {
    (void)ServiceDHT::Close();
    return Fail(NewError("injected close failure"));
  }
};

TEST(Bootstrap, AFailedDHTCloseInARestartDropsTheServiceAndTheNextStartIsFresh) {
  Profile p;
  p.configure(offline);
  Options options = p.options();
  // Declared before the app because the starter holds a reference to it, and the app may call the
  // starter as long as it lives.
  std::atomic<int> starts = 0;
  options.startDHT =
      [&starts](const Context& ctx, const config::Config& cfg,
                const identity::LocalIdentity& local) -> Result<std::shared_ptr<DHTHandle>> {
    auto service = dht::Service::Start(ctx, cfg, local,
                                       dht::StartOptions{.listenAddrs = {"/ip4/127.0.0.1/tcp/0"}});
    if (!service) return Fail(service.error());
    // Counts only the starts that succeeded, since a failed one has returned above.
    ++starts;
    // Only the first service fails on Close. The restart meets that failure, while the service
    // started afterwards closes normally and lets the final Close succeed.
    if (starts == 1) return std::make_shared<FailingCloseDHT>(std::move(*service));
    return std::make_shared<ServiceDHT>(std::move(*service));
  };
  auto opened = BootstrapCore(kCtx, std::move(options));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened->app;
  ASSERT_TRUE(app.StartDHT(kCtx));
  ASSERT_TRUE(app.StartConnectivity());
  auto restarted = app.RestartNetwork(kCtx);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Text(), "injected close failure");
  // The restart stops at the failed close but still lets go of both old services; otherwise the
  // next StartDHT would find one running and do nothing.
  EXPECT_FALSE(app.DHT());
  EXPECT_FALSE(app.Connectivity());
  ASSERT_TRUE(app.StartDHT(kCtx));
  // One start came before the restart and one after it, so the failed restart made none of its
  // own.
  EXPECT_EQ(starts, 2);
  ASSERT_TRUE(app.StartConnectivity());
  EXPECT_TRUE(app.Connectivity());
  EXPECT_TRUE(app.Close());
}

TEST(Bootstrap, CloseReportsTheDHTErrorFirst) {
  Profile p;
  p.configure(offline);
  Options options = p.options();
  options.startDHT =
      [](const Context& ctx, const config::Config& cfg,
         const identity::LocalIdentity& local) -> Result<std::shared_ptr<DHTHandle>> {
    auto service = dht::Service::Start(ctx, cfg, local,
                                       dht::StartOptions{.listenAddrs = {"/ip4/127.0.0.1/tcp/0"}});
    if (!service) return Fail(service.error());
    return std::make_shared<FailingCloseDHT>(std::move(*service));
  };
  auto opened = BootstrapCore(kCtx, std::move(options));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->app->StartDHT(kCtx));
  // The service has really closed by now; what is checked is that its error reaches the caller of
  // Close instead of being swallowed.
  auto closed = opened->app->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "injected close failure");
}

TEST(Bootstrap, AFailedUpdateLeavesTheFileAndTheRunningConfigurationAsTheyWere) {
  Profile p;
  auto opened = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened->app;
  const std::string before = p.read("config.json");
  const auto running = app.Config();

  config::Config next = *running;
  next.Mailbox.FetchMaxBackoff = "30s";
  // 30s is less than 1m, so the maximum is smaller than the back-off it should cap and the update
  // is refused.
  next.Mailbox.FetchFailureBackoff = "1m";
  auto updated = app.UpdateConfig(next);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Text(),
            "mailbox.fetch_max_backoff must be greater than or equal to "
            "mailbox.fetch_failure_backoff");
  // The name is trimmed before it is checked, so one made of spaces counts as missing.
  auto blank = app.UpdateLocalProfile(kCtx, "   ", "about", 30, "laptop");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "display name is required");
  EXPECT_EQ(p.read("config.json"), before);
  // The same snapshot as before, not merely an equal one: the refused updates published nothing.
  EXPECT_EQ(app.Config(), running);
  EXPECT_EQ(*app.Config(), *running);

  // A good update is saved and applied; the caller cannot move the data directory.
  next = *running;
  next.Receipts.RetryInterval = "2s";
  next.DataDir = "/elsewhere";
  ASSERT_TRUE(app.UpdateConfig(next));
  EXPECT_EQ(app.Config()->Receipts.RetryInterval, "2s");
  EXPECT_EQ(app.Config()->DataDir, running->DataDir);
  // Loads from disk again, to show that the update was saved and not only applied in memory.
  auto reloaded = config::Load(p.env());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->Receipts.RetryInterval, "2s");
  EXPECT_EQ(running->Receipts.RetryInterval, "10s") << "a published snapshot never changes";

  // The name loses its outer spaces and the age is held within 0 to 150: 200 becomes 150 here, and
  // -1 becomes 0 below.
  ASSERT_TRUE(app.UpdateLocalProfile(kCtx, "  Ann  ", " hi ", 200, "ignored"));
  EXPECT_EQ(app.Identity().DisplayName, "Ann");
  EXPECT_EQ(app.Identity().Age, 150);
  EXPECT_EQ(app.Config()->Identity.DisplayName, "Ann");
  ASSERT_TRUE(app.UpdateLocalProfile(kCtx, "Ann", "", -1, ""));
  EXPECT_EQ(app.Identity().Age, 0);
  EXPECT_TRUE(app.Close());
}

TEST(Bootstrap, UISettingsKeepTheLastValueAndNeedAKey) {
  Profile p;
  auto opened = BootstrapCore(kCtx, p.options());
  ASSERT_TRUE(opened);
  auto& app = *opened->app;
  // Loading a key that was never saved is not an error.
  EXPECT_EQ(*app.LoadUISetting(kCtx, "dovavarod.never"), "");
  auto blank = app.SaveUISetting(kCtx, "  ", "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "ui setting key is required");
  // Keys are trimmed on saving and loading, so the three spellings here name one setting. Values
  // keep their spaces, and the second save replaces the first, which is why " light " comes back
  // whole.
  ASSERT_TRUE(app.SaveUISetting(kCtx, " dovavarod.theme ", " dark "));
  ASSERT_TRUE(app.SaveUISetting(kCtx, "dovavarod.theme", " light "));
  EXPECT_EQ(*app.LoadUISetting(kCtx, "dovavarod.theme "), " light ");
  EXPECT_TRUE(app.Close());
}

TEST(Bootstrap, StartMDNSAnnouncesThePortTheHostBoundWhenNoneIsConfigured) {
  Profile p;
  p.configure([](config::Config& c) {
    offline(c);
    c.Discovery.MdnsEnabled = true;
  });
  Options options = p.options();
  // Offers a single loopback interface in place of the machine's own, so announcements stay local
  // and the test doesn't depend on the network cards present.
  options.mdns.listInterfaces = [] {
    platform::mdns::Interface lo;
    lo.name = "lo";
    lo.index = 1;
    lo.up = true;
    lo.multicast = true;
    lo.loopback = true;
    lo.ipv4 = {{.address = {127, 0, 0, 1}, .mask = {255, 0, 0, 0}}};
    return Result<std::vector<platform::mdns::Interface>>(std::vector{lo});
  };
  auto opened = BootstrapCore(kCtx, std::move(options));
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& app = *opened->app;
  ASSERT_TRUE(app.StartDHT(kCtx));
  ASSERT_TRUE(app.StartConnectivity());
  CancelScope browse(kCtx);
  auto started = app.StartMDNS(browse);
  // Some environments have no multicast on loopback, which says nothing about the app. The app is
  // closed first because the skip returns from the test.
  if (!started) {
    (void)app.Close();
    GTEST_SKIP() << "no multicast on loopback here: " << started.error().Text();
  }
  auto mdns = app.MDNS();
  ASSERT_TRUE(mdns);
  ASSERT_TRUE(app.StartMDNS(browse));
  EXPECT_EQ(app.MDNS(), mdns);
  int bound = 0;
  for (const auto& addr : app.DHT()->Host().ListenAddrs()) {
    // Addresses without a TCP part yield no port and are passed over; with several TCP addresses
    // the last one counts.
    if (auto port = addr.PortForProtocol(p2p::multiformats::kProtoTCP)) bound = *port;
  }
  EXPECT_GT(bound, 0);
  EXPECT_EQ(mdns->State().AdvertisedPort, bound);
  // The instance name carries the first 8 of the fingerprint's 32 characters.
  EXPECT_EQ(mdns->State().Instance, "norvex-" + app.Identity().Fingerprint.substr(0, 8));
  // A restart keeps local-network discovery running, and its announcement names the port the
  // new host bound (this host asks for port 0 each time: the ports differ).
  ASSERT_TRUE(app.RestartNetwork(kCtx));
  ASSERT_TRUE(app.MDNS());
  int rebound = 0;
  for (const auto& addr : app.DHT()->Host().ListenAddrs()) {
    if (auto port = addr.PortForProtocol(p2p::multiformats::kProtoTCP)) rebound = *port;
  }
  EXPECT_EQ(app.MDNS()->State().AdvertisedPort, rebound);
  // Two yes-or-no answers have to agree. If the system happens to give the same port again, the
  // old mDNS service must still be there; if the port differs, a new one must have taken its
  // place.
  EXPECT_EQ(app.MDNS() == mdns, rebound == bound) << "registered again only for a new port";
  EXPECT_TRUE(app.Close());
}

}  // namespace
}  // namespace norvex::app
