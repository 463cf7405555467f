#pragma once

// Application objects over temporary data directories, for the tests and benchmarks that need a
// whole profile: its configuration is written before the opening, and its log, storage key and
// domain services are at hand. The loopback profiles take OfflineNetwork (app_test_util.h).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/base/testing/eventually.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contacts.h"
#include "norvex/messages/messages.h"

namespace norvex::app::testing {

namespace fs = std::filesystem;

// Polls until a condition holds, at most 20 s unless a call gives its own limit; the network
// delivers on its own tasks.
inline const Eventually eventually(std::chrono::seconds(20));

// The host on loopback and the scheduler's periods shortened, so that its jobs run within a
// test.
Options loopbackOptions();

// One profile: its data directory with the configuration written before any opening, and,
// while open, its application.
struct Profile {
  std::string name;
  fs::path dir;
  std::unique_ptr<Bootstrap> app;

  // edit changes the configuration written before the first opening.
  explicit Profile(std::string n, const std::function<void(config::Config&)>& edit = nullptr);
  ~Profile();
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  config::Environment environment() const;

  // Opens the application, and with startNetwork its DHT discovery and connectivity; false
  // with openError set when a step fails.
  bool open(Options options = {}, bool startNetwork = false);
  bool close();

  std::string read(const std::string& file) const;
  std::string config() const { return read("config.json"); }
  std::string log() const { return read("norvex.log"); }

  std::string fingerprint() const { return app->Identity().Fingerprint; }
  SecretBytes storageKey() const;
  contacts::Service contacts() const { return contacts::Service(app->Store(), storageKey()); }
  messages::Service messages() const { return messages::Service(app->Store(), storageKey()); }
  contactrequests::Service requests() const {
    return contactrequests::Service(app->Store(), storageKey());
  }
  std::string deliveryState(const std::string& messageID) const;
  // Puts this node's peer advertisement into the DHT now, as the republish would; retried
  // while the routing table fills.
  bool publishSelf() const;

  std::string openError;
};

// Each of two open profiles stores the other from the other's invite of that kind: x accepts
// y's, then y accepts x's. The first failing step's error.
Result<void> Introduce(Profile& x, Profile& y, std::string_view kind = "dm");

// The member takes the owner's member invite of the channel straight into its channel store,
// as the invite text would carry it, without the application's acceptance (no contact stored,
// no acknowledgement sent): for tests of delivery, not of acceptance. The outcome of the
// acceptance ("accepted", "updated", ...).
Result<std::string> AcceptChannelInviteStandIn(Profile& owner, Profile& member,
                                               std::string_view channelID,
                                               std::string_view password = "");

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
  explicit TestApp(Options options = {},
                   const std::function<void(config::Config&)>& edit = nullptr);
};

}  // namespace norvex::app::testing
