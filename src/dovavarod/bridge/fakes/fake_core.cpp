/*
 * Answers a core's operations from a script and notes the starts, restart, updates, publishes,
 * settings writes and close in a call log before their outcome is decided. A successful StartDHT
 * with the DHT enabled in the config raises dht_, and StartConnectivity, DHTState and
 * PublishSelfToDHT depend on that flag. The nested network and messaging fakes reach back into the
 * core and take its mutex, so they share one state with it.
 */
#include "dovavarod/bridge/fakes/fake_core.h"

#include "norvex/discovery/dht/service.h"

namespace dovavarod::bridge::testing {

using norvex::Context;
using norvex::Fail;
using norvex::Result;

FakeCore::FakeCore(norvex::config::Config cfg, FakeScript script)
    : cfg_(std::make_shared<const norvex::config::Config>(std::move(cfg))),
      script_(std::move(script)) {}

// Takes no lock itself: the caller must already hold mu_, and locking it again here would
// deadlock.
void FakeCore::log(std::string call) { calls_.push_back(std::move(call)); }

std::vector<std::string> FakeCore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::map<std::string, std::string, std::less<>> FakeCore::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void FakeCore::SetRoutingPeers(int64_t n) {
  std::lock_guard lock(mu_);
  routingPeers_ = n;
}

std::shared_ptr<const norvex::config::Config> FakeCore::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

// Needs no lock, as it reads no member: the fingerprint is a constant.
norvex::identity::LocalIdentity FakeCore::Identity() const {
  norvex::identity::LocalIdentity id;
  id.Fingerprint = "00112233445566778899aabbccddeeff";
  return id;
}

Result<void> FakeCore::StartDHT(const Context&) {
  std::function<void()> during;
  {
    std::lock_guard lock(mu_);
    log("StartDHT");
    // The hook is copied under the lock and run after its release, so a hook that blocks does not
    // stop other threads from using the fake, and it may call the fake itself.
    during = script_.duringStartDHT;
  }
  if (during) during();
  std::lock_guard lock(mu_);
  if (!script_.startDHT) return script_.startDHT;
  // With the DHT disabled in the config the start still succeeds, but dht_ stays false: DHTState
  // stays empty and publishes fail.
  if (cfg_->Discovery.DhtEnabled) dht_ = true;
  return {};
}

// Succeeds without a running DHT too; only ConnectivityPresent then shows that nothing came up.
Result<void> FakeCore::StartConnectivity() {
  std::lock_guard lock(mu_);
  log("StartConnectivity");
  if (!script_.startConnectivity) return script_.startConnectivity;
  if (dht_) connectivity_ = true;  // it can only run on the DHT's host
  return {};
}

Result<void> FakeCore::StartMDNS(const Context&) {
  std::lock_guard lock(mu_);
  log("StartMDNS");
  return script_.startMDNS;
}

Result<void> FakeCore::RestartNetwork(const Context&) {
  std::lock_guard lock(mu_);
  log("RestartNetwork");
  return script_.restart;
}

Result<void> FakeCore::UpdateConfig(norvex::config::Config next) {
  std::lock_guard lock(mu_);
  log("UpdateConfig");
  if (!script_.update) return script_.update;
  // Swaps in a new object instead of changing the old one, so a pointer handed out earlier by
  // Config() keeps its values.
  cfg_ = std::make_shared<const norvex::config::Config>(std::move(next));
  return {};
}

// Uses the same copy-then-run order as StartDHT. The outcome is read after the hook returns, and
// dht_ and connectivity_ keep their values.
Result<void> FakeCore::Close() {
  std::function<void()> during;
  {
    std::lock_guard lock(mu_);
    log("Close");
    during = script_.duringClose;
  }
  if (during) during();
  std::lock_guard lock(mu_);
  return script_.close;
}

bool FakeCore::ScriptedNetwork::ConnectivityPresent() const {
  std::lock_guard lock(core_.mu_);
  return core_.connectivity_;
}

std::optional<norvex::dht::State> FakeCore::ScriptedNetwork::DHTState() const {
  auto& c = core_;
  std::lock_guard lock(c.mu_);
  if (!c.dht_) return std::nullopt;
  // Reads count only while the DHT runs; those answered with nullopt above do not.
  ++c.stateReads_;
  norvex::dht::State st;
  st.Running = true;
  st.RoutingPeers = c.routingPeers_;
  st.LastPublishedAt = c.publishedAt_;
  // With publishedAfterReads at 2, reads 1 and 2 show no time and read 3 does (3 > 2). The time
  // goes into the returned copy only, and one recorded by a real publish is kept.
  if (c.script_.publishedAfterReads >= 0 && c.stateReads_ > c.script_.publishedAfterReads &&
      st.LastPublishedAt.IsZero()) {
    st.LastPublishedAt = norvex::Time::FromUnix(1'700'000'000);
  }
  return st;
}

Result<void> FakeCore::ScriptedNetwork::PublishSelfToDHT(const Context&) {
  auto& c = core_;
  std::lock_guard lock(c.mu_);
  c.log("PublishSelf");
  // Returns before the queues are touched, so an attempt without a DHT is logged but uses up no
  // scripted outcome.
  if (!c.dht_) return Fail(norvex::dht::ErrServiceNotRunning);
  Result<void> outcome{};
  if (!c.script_.publishes.empty()) {
    outcome = c.script_.publishes.front();
    c.script_.publishes.pop_front();
  }
  // Applied on failed publishes too: with outcomes {error, success} and sizes {0, 3}, the first
  // attempt fails with 0 peers and the second succeeds with 3.
  if (!c.script_.routingAfterPublish.empty()) {
    c.routingPeers_ = c.script_.routingAfterPublish.front();
    c.script_.routingAfterPublish.pop_front();
  }
  if (outcome) c.publishedAt_ = norvex::Time::FromUnix(1'700'000'000);
  return outcome;
}

Result<std::string> FakeCore::LoadUISetting(const Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  if (script_.unreadable.contains(key)) return Fail(norvex::NewError("database is locked"));
  auto it = settings_.find(key);
  // A key never saved reads as an empty string, not as an error.
  return it == settings_.end() ? std::string() : it->second;
}

Result<void> FakeCore::SaveUISetting(const Context&, std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  // Logged before the unwritable check, so failed writes show in the log as well; they leave the
  // old value in place.
  log("SaveUISetting " + std::string(key));
  if (script_.unwritable.contains(key)) return Fail(norvex::NewError("database is locked"));
  settings_[std::string(key)] = value;
  return {};
}

Result<std::vector<norvex::contacts::Contact>> FakeCore::ScriptedMessaging::ListContacts(
    const Context& ctx) const {
  std::function<Result<void>()> during;
  {
    std::lock_guard lock(core_.mu_);
    during = core_.script_.duringListContacts;
  }
  if (during) {
    // An error from the hook becomes the listing's own error, and the base fake is not asked.
    if (auto held = during(); !held) return Fail(held.error());
  }
  return FakeMessaging::ListContacts(ctx);
}

}  // namespace dovavarod::bridge::testing
