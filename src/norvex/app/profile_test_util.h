#pragma once

// Application objects over temporary data directories, for the tests and benchmarks that need a
// whole profile: its configuration is written before the opening, and its log, storage key and
// domain services are at hand. The loopback profiles take OfflineNetwork (app_test_util.h).

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/testing/eventually.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contacts.h"
#include "norvex/messages/messages.h"
#include "platform/keystore/keystore.h"

namespace norvex::app::testing {

namespace fs = std::filesystem;

// Polls until a condition holds, at most 20 s unless a call gives its own limit; the network
// delivers on its own tasks.
inline const Eventually eventually(std::chrono::seconds(20));

// The host on loopback and the scheduler's periods shortened, so that its jobs run within a
// test.
inline Options loopbackOptions() {
  Options o;
  o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
  o.scheduler.passPeriod = std::chrono::milliseconds(200);
  o.scheduler.republishPeriod = std::chrono::seconds(1);
  o.scheduler.deliveryRetrySpacing = std::chrono::milliseconds(100);
  o.scheduler.jobLimit = std::chrono::seconds(10);
  return o;
}

// One profile: its data directory with the configuration written before any opening, and,
// while open, its application.
struct Profile {
  std::string name;
  fs::path dir;
  std::unique_ptr<Bootstrap> app;

  // edit changes the configuration written before the first opening.
  explicit Profile(std::string n, const std::function<void(config::Config&)>& edit = nullptr)
      : name(std::move(n)) {
    std::string tmpl = "/tmp/norvex-app-" + name + "-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    auto cfg = config::Load(environment());
    if (!cfg) {
      openError = cfg.error().Text();
      return;
    }
    cfg->Identity.DisplayName = name;
    cfg->Discovery.DhtBootstrap.clear();
    cfg->Discovery.MdnsEnabled = false;
    if (edit) edit(*cfg);
    if (auto saved = config::Save(*cfg); !saved) openError = saved.error().Text();
  }
  ~Profile() {
    close();
    fs::remove_all(dir);
  }
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  config::Environment environment() const {
    return {.Profile = name, .DataDir = dir.string(), .Home = dir.string()};
  }

  // Opens the application, and with startNetwork its DHT discovery and connectivity; false
  // with openError set when a step fails.
  bool open(Options options = {}, bool startNetwork = false) {
    options.env = environment();
    auto opened = BootstrapCore(Context::Background(), std::move(options));
    if (!opened) {
      openError = opened.error().Text();
      return false;
    }
    app = std::move(opened->app);
    if (!startNetwork) return true;
    if (auto started = app->StartDHT(Context::Background()); !started) {
      openError = started.error().Text();
      return false;
    }
    (void)app->StartConnectivity();
    return app->Connectivity() != nullptr;
  }
  bool close() {
    bool ok = true;
    if (app) ok = app->Close().has_value();
    app.reset();
    return ok;
  }

  std::string read(const std::string& file) const {
    std::ifstream in(dir / file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string config() const { return read("config.json"); }
  std::string log() const { return read("norvex.log"); }

  std::string fingerprint() const { return app->Identity().Fingerprint; }
  SecretBytes storageKey() const {
    auto keystore = platform::keystore::Keystore::Open(Context::Background(), dir.string());
    if (!keystore) return {};
    auto key = keystore->Find(Context::Background());
    return key && *key ? **key : SecretBytes{};
  }
  contacts::Service contacts() const { return contacts::Service(app->Store(), storageKey()); }
  messages::Service messages() const { return messages::Service(app->Store(), storageKey()); }
  contactrequests::Service requests() const {
    return contactrequests::Service(app->Store(), storageKey());
  }
  std::string deliveryState(const std::string& messageID) const {
    auto found = messages().LookupMessageByID(Context::Background(), messageID);
    return found && *found ? (*found)->DeliveryState : "";
  }
  // Puts this node's peer advertisement into the DHT now, as the republish would; retried
  // while the routing table fills.
  bool publishSelf() const {
    return eventually([&] { return app->DHT()->PublishSelf(Context::Background()).has_value(); });
  }

  std::string openError;
};

// DHT discovery that is present and does nothing of its own: every call succeeds empty or
// fails with "unused". Doubles override what their test needs.
class StubDHT : public DHTHandle {
 public:
  Result<void> Close() override { return {}; }
  dht::State State() const override { return {}; }
  p2p::host::Host& Host() const override { std::abort(); }
  void UpdateLocalIdentity(const identity::LocalIdentity&) override {}
  Result<void> AddBootstrapPeer(const Context&, std::string_view) override { return {}; }
  Result<void> RemoveBootstrapPeer(std::string_view) override { return {}; }
  Result<dht::VerifiedPeerAdvertisement> PublishSelf(const Context&) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<std::string>> GatherSTUNCandidates(const Context&) override {
    return Fail(NewError("unused"));
  }
  bool ConfigureSTUNHintSuppression(bool, std::string_view) override { return false; }
  void ConfigureRepublishMinInterval(std::string_view) override {}
  Result<dht::Status> Status() const override { return Fail(NewError("unused")); }
  Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(const Context&, std::string_view,
                                                           std::string_view) override {
    return Fail(NewError("unused"));
  }
  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context&, std::string_view) override {
    return Fail(NewError("unused"));
  }
};

// A profile opened at once, for the tests of the operations that need no network.
struct TestApp : Profile {
  explicit TestApp(Options options = {}, const std::function<void(config::Config&)>& edit = nullptr)
      : Profile("app", edit) {
    if (!open(std::move(options)))
      std::fprintf(stderr, "open test profile: %s\n", openError.c_str());
  }
};

}  // namespace norvex::app::testing
