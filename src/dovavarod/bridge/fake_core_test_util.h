#pragma once

// A Core with scripted outcomes for the start, warm-up, close and settings paths, with a log of
// the calls it got, over the feature modules' fakes: the tests seed contacts, messages and
// channels in them, and their changes go to the fake's event queue. Never linked into a program.
//
// Threads: every call takes the fake's lock, except the scripted waits, which run outside it.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dovavarod/bridge/core.h"
#include "norvex/app/fakes/fakes.h"
#include "norvex/base/clock.h"
#include "norvex/discovery/dht/service.h"

namespace dovavarod::bridge::testing {

struct FakeScript {
  // Outcomes of the start operations, the restart, the update and the close.
  norvex::Result<void> startDHT{};
  norvex::Result<void> startConnectivity{};
  norvex::Result<void> startMDNS{};
  norvex::Result<void> restart{};
  norvex::Result<void> update{};
  norvex::Result<void> profile{};
  norvex::Result<void> close{};
  // Called inside StartDHT and Close before they return: a test blocks or delays them here.
  std::function<void()> duringStartDHT;
  std::function<void()> duringClose;
  // Called by the contact listing (so by every snapshot) outside the lock: a test holds a read
  // open here, or fails it with the error it returns.
  std::function<norvex::Result<void>()> duringListContacts;
  // Outcomes of the publishes in turn (success when they run out); a success records a publish
  // time in the DHT state.
  std::deque<norvex::Result<void>> publishes;
  // The routing table's size after each publish attempt, in turn (unchanged when they run out).
  std::deque<int64_t> routingAfterPublish;
  // The DHT state shows a publish time once it has been read this many times (-1: never by
  // itself).
  int publishedAfterReads = -1;
  // Keys that fail to read or write.
  std::set<std::string, std::less<>> unreadable;
  std::set<std::string, std::less<>> unwritable;
};

class FakeCore : public Core {
 public:
  FakeCore(norvex::config::Config cfg, FakeScript script);

  // The calls in order: "StartDHT", "StartConnectivity", "StartMDNS", "PublishSelf",
  // "RestartNetwork", "UpdateConfig", "UpdateLocalProfile", "Close", "SaveUISetting <key>".
  std::vector<std::string> Calls() const;
  std::map<std::string, std::string, std::less<>> Settings() const;
  void SetRoutingPeers(int64_t n);
  // The modules' fakes, for seeding.
  norvex::app::testing::FakeMessaging& Messaging() { return messaging_; }
  norvex::app::testing::FakeChannels& Channels() { return channels_; }
  norvex::app::testing::FakeFiles& Files() { return files_; }
  norvex::app::testing::FakeLibrary& Library() { return library_; }
  norvex::app::testing::FakeMailbox& Mailbox() { return mailbox_; }
  norvex::app::testing::FakeNetwork& Network() { return network_; }
  void SetScript(std::function<void(FakeScript&)> change) {
    std::lock_guard lock(mu_);
    change(script_);
  }

  std::shared_ptr<const norvex::config::Config> Config() const override;
  norvex::identity::LocalIdentity Identity() const override;
  norvex::Result<void> StartDHT(const norvex::Context& ctx) override;
  norvex::Result<void> StartConnectivity() override;
  norvex::Result<void> StartMDNS(const norvex::Context& ctx) override;
  norvex::Result<void> RestartNetwork(const norvex::Context& ctx) override;
  norvex::Result<void> UpdateConfig(norvex::config::Config next) override;
  norvex::Result<void> UpdateLocalProfile(const norvex::Context& ctx, std::string_view displayName,
                                          std::string_view description, int64_t age) override;
  norvex::Result<void> Close() override;
  norvex::Result<std::string> LoadUISetting(const norvex::Context& ctx,
                                            std::string_view key) override;
  norvex::Result<void> SaveUISetting(const norvex::Context& ctx, std::string_view key,
                                     std::string_view value) override;
  norvex::app::Messaging& MessagingModule() const override { return messaging_; }
  norvex::app::Channels& ChannelsModule() const override { return channels_; }
  norvex::app::Files& FilesModule() const override { return files_; }
  norvex::app::Network& NetworkModule() const override { return network_; }
  norvex::app::Library& LibraryModule() const override { return library_; }
  norvex::app::Mailbox& MailboxModule() const override { return mailbox_; }
  norvex::app::EventQueue& Events() const override { return events_; }

 private:
  // The contact listing runs the script's hook first.
  class ScriptedMessaging : public norvex::app::testing::FakeMessaging {
   public:
    ScriptedMessaging(FakeCore& core, norvex::app::EventQueue* events)
        : FakeMessaging(events), core_(core) {}
    norvex::Result<std::vector<norvex::contacts::Contact>> ListContacts(
        const norvex::Context& ctx) const override;

   private:
    FakeCore& core_;
  };
  // The DHT's state and publishes as the script says, the connectivity service as started.
  class ScriptedNetwork : public norvex::app::testing::FakeNetwork {
   public:
    explicit ScriptedNetwork(FakeCore& core) : core_(core) {}
    std::optional<norvex::dht::State> DHTState() const override;
    norvex::Result<void> PublishSelfToDHT(const norvex::Context& ctx) override;
    bool ConnectivityPresent() const override;

   private:
    FakeCore& core_;
  };

  void log(std::string call);

  mutable std::mutex mu_;
  std::shared_ptr<const norvex::config::Config> cfg_;
  FakeScript script_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string, std::less<>> settings_;
  bool dht_ = false;
  bool connectivity_ = false;
  mutable int stateReads_ = 0;
  int64_t routingPeers_ = 0;
  norvex::Time publishedAt_;

  mutable norvex::app::EventQueue events_;
  mutable ScriptedMessaging messaging_{*this, &events_};
  mutable norvex::app::testing::FakeChannels channels_;
  mutable norvex::app::testing::FakeFiles files_;
  mutable ScriptedNetwork network_{*this};
  mutable norvex::app::testing::FakeLibrary library_;
  mutable norvex::app::testing::FakeMailbox mailbox_;
};

// The definitions, inline: the fake is compiled into each test binary that uses it.

inline FakeCore::FakeCore(norvex::config::Config cfg, FakeScript script)
    : cfg_(std::make_shared<const norvex::config::Config>(std::move(cfg))),
      script_(std::move(script)) {}

inline void FakeCore::log(std::string call) { calls_.push_back(std::move(call)); }

inline std::vector<std::string> FakeCore::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

inline std::map<std::string, std::string, std::less<>> FakeCore::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

inline void FakeCore::SetRoutingPeers(int64_t n) {
  std::lock_guard lock(mu_);
  routingPeers_ = n;
}

inline std::shared_ptr<const norvex::config::Config> FakeCore::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

inline norvex::identity::LocalIdentity FakeCore::Identity() const {
  std::lock_guard lock(mu_);
  norvex::identity::LocalIdentity id;
  id.Fingerprint = "00112233445566778899aabbccddeeff";
  id.DisplayName = cfg_->Identity.DisplayName;
  id.Description = cfg_->Identity.Description;
  id.Age = cfg_->Identity.Age;
  return id;
}

inline norvex::Result<void> FakeCore::UpdateLocalProfile(const norvex::Context&,
                                                         std::string_view displayName,
                                                         std::string_view description,
                                                         int64_t age) {
  std::lock_guard lock(mu_);
  log("UpdateLocalProfile");
  if (!script_.profile) return script_.profile;
  auto next = std::make_shared<norvex::config::Config>(*cfg_);
  next->Identity.DisplayName = displayName;
  next->Identity.Description = description;
  next->Identity.Age = age;
  cfg_ = next;
  return {};
}

inline norvex::Result<void> FakeCore::StartDHT(const norvex::Context&) {
  std::function<void()> during;
  {
    std::lock_guard lock(mu_);
    log("StartDHT");
    during = script_.duringStartDHT;
  }
  if (during) during();
  std::lock_guard lock(mu_);
  if (!script_.startDHT) return script_.startDHT;
  if (cfg_->Discovery.DhtEnabled) dht_ = true;
  return {};
}

inline norvex::Result<void> FakeCore::StartConnectivity() {
  std::lock_guard lock(mu_);
  log("StartConnectivity");
  if (!script_.startConnectivity) return script_.startConnectivity;
  if (dht_) connectivity_ = true;  // it can only run on the DHT's host
  return {};
}

inline norvex::Result<void> FakeCore::StartMDNS(const norvex::Context&) {
  std::lock_guard lock(mu_);
  log("StartMDNS");
  return script_.startMDNS;
}

inline norvex::Result<void> FakeCore::RestartNetwork(const norvex::Context&) {
  std::lock_guard lock(mu_);
  log("RestartNetwork");
  return script_.restart;
}

inline norvex::Result<void> FakeCore::UpdateConfig(norvex::config::Config next) {
  std::lock_guard lock(mu_);
  log("UpdateConfig");
  if (!script_.update) return script_.update;
  cfg_ = std::make_shared<const norvex::config::Config>(std::move(next));
  return {};
}

inline norvex::Result<void> FakeCore::Close() {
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

inline bool FakeCore::ScriptedNetwork::ConnectivityPresent() const {
  std::lock_guard lock(core_.mu_);
  return core_.connectivity_;
}

inline std::optional<norvex::dht::State> FakeCore::ScriptedNetwork::DHTState() const {
  auto& c = core_;
  std::lock_guard lock(c.mu_);
  if (!c.dht_) return std::nullopt;
  ++c.stateReads_;
  norvex::dht::State st;
  st.Running = true;
  st.RoutingPeers = c.routingPeers_;
  st.LastPublishedAt = c.publishedAt_;
  if (c.script_.publishedAfterReads >= 0 && c.stateReads_ > c.script_.publishedAfterReads &&
      st.LastPublishedAt.IsZero()) {
    st.LastPublishedAt = norvex::Time::FromUnix(1'700'000'000);
  }
  return st;
}

inline norvex::Result<void> FakeCore::ScriptedNetwork::PublishSelfToDHT(const norvex::Context&) {
  auto& c = core_;
  std::lock_guard lock(c.mu_);
  c.log("PublishSelf");
  if (!c.dht_) return norvex::Fail(norvex::dht::ErrServiceNotRunning);
  norvex::Result<void> outcome{};
  if (!c.script_.publishes.empty()) {
    outcome = c.script_.publishes.front();
    c.script_.publishes.pop_front();
  }
  if (!c.script_.routingAfterPublish.empty()) {
    c.routingPeers_ = c.script_.routingAfterPublish.front();
    c.script_.routingAfterPublish.pop_front();
  }
  if (outcome) c.publishedAt_ = norvex::Time::FromUnix(1'700'000'000);
  return outcome;
}

inline norvex::Result<std::string> FakeCore::LoadUISetting(const norvex::Context&,
                                                           std::string_view key) {
  std::lock_guard lock(mu_);
  if (script_.unreadable.contains(key)) return norvex::Fail(norvex::NewError("database is locked"));
  auto it = settings_.find(key);
  return it == settings_.end() ? std::string() : it->second;
}

inline norvex::Result<void> FakeCore::SaveUISetting(const norvex::Context&, std::string_view key,
                                                    std::string_view value) {
  std::lock_guard lock(mu_);
  log("SaveUISetting " + std::string(key));
  if (script_.unwritable.contains(key)) return norvex::Fail(norvex::NewError("database is locked"));
  settings_[std::string(key)] = value;
  return {};
}

inline norvex::Result<std::vector<norvex::contacts::Contact>>
FakeCore::ScriptedMessaging::ListContacts(const norvex::Context& ctx) const {
  std::function<norvex::Result<void>()> during;
  {
    std::lock_guard lock(core_.mu_);
    during = core_.script_.duringListContacts;
  }
  if (during) {
    if (auto held = during(); !held) return norvex::Fail(held.error());
  }
  return FakeMessaging::ListContacts(ctx);
}

}  // namespace dovavarod::bridge::testing
