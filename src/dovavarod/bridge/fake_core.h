#pragma once

// A Core with scripted outcomes for the start, warm-up, close and settings paths, with a log of
// the calls it got. Test double: the reads return empty lists, and the answers to contact
// requests, the requests and the direct messages fail as for an unknown request or contact.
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
#include "norvex/base/clock.h"

namespace dovavarod::bridge::testing {

struct FakeScript {
  // Outcomes of the start operations, the restart, the update and the close.
  norvex::Result<void> startDHT{};
  norvex::Result<void> startConnectivity{};
  norvex::Result<void> startMDNS{};
  norvex::Result<void> restart{};
  norvex::Result<void> update{};
  norvex::Result<void> close{};
  // Called inside StartDHT and Close before they return: a test blocks or delays them here.
  std::function<void()> duringStartDHT;
  std::function<void()> duringClose;
  // Called by ListContacts (so by every snapshot) outside the lock: a test holds a read open
  // here, or fails it with the error it returns.
  std::function<norvex::Result<void>()> duringListContacts;
  // Outcomes of PublishSelf in turn (success when they run out); a success records a publish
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
  // "RestartNetwork", "UpdateConfig", "Close", "SaveUISetting <key>".
  std::vector<std::string> Calls() const;
  std::map<std::string, std::string, std::less<>> Settings() const;
  void SetRoutingPeers(int64_t n);

  std::shared_ptr<const norvex::config::Config> Config() const override;
  norvex::identity::LocalIdentity Identity() const override;
  norvex::Result<void> StartDHT(const norvex::Context& ctx) override;
  norvex::Result<void> StartConnectivity() override;
  norvex::Result<void> StartMDNS(const norvex::Context& ctx) override;
  norvex::Result<void> RestartNetwork(const norvex::Context& ctx) override;
  norvex::Result<void> UpdateConfig(norvex::config::Config next) override;
  norvex::Result<void> Close() override;
  bool HasConnectivity() const override;
  std::optional<norvex::dht::State> DHTState() const override;
  norvex::Result<void> PublishSelf(const norvex::Context& ctx) override;
  size_t MDNSPeerCount() const override { return 0; }
  norvex::Result<std::string> LoadUISetting(const norvex::Context& ctx,
                                            std::string_view key) override;
  norvex::Result<void> SaveUISetting(const norvex::Context& ctx, std::string_view key,
                                     std::string_view value) override;
  norvex::Result<std::vector<norvex::contacts::Contact>> ListContacts(
      const norvex::Context& ctx) const override;
  norvex::Result<norvex::contacts::Contact> LookupContact(
      const norvex::Context& ctx, std::string_view fingerprint) const override;
  norvex::Result<norvex::contacts::Contact> SetContactVerified(const norvex::Context& ctx,
                                                               std::string_view fingerprint,
                                                               bool verified) override;
  norvex::Result<std::vector<norvex::messages::StoredMessage>> ListConversation(
      const norvex::Context& ctx, std::string_view fingerprint) const override;
  norvex::Result<std::vector<norvex::files::Transfer>> ListTransfers(
      const norvex::Context& ctx, std::string_view conversationID, int limit) const override;
  // Contact requests and direct messages.
  norvex::Result<std::vector<norvex::contactrequests::Request>> ListContactRequests(
      const norvex::Context& ctx) const override;
  norvex::Result<norvex::app::ContactRequestWithContact> SendContactRequest(
      const norvex::Context& ctx, std::string_view fingerprint, std::string_view note) override;
  norvex::Result<norvex::app::ContactRequestWithContact> AcceptContactRequest(
      const norvex::Context& ctx, std::string_view requestID) override;
  norvex::Result<norvex::contactrequests::Request> RejectContactRequest(
      const norvex::Context& ctx, std::string_view requestID) override;
  norvex::Result<norvex::app::SentDirectMessage> SendDirectMessage(const norvex::Context& ctx,
                                                                   std::string_view fingerprint,
                                                                   std::string_view body) override;
  norvex::Result<std::vector<norvex::channels::Channel>> ListChannels(
      const norvex::Context& ctx) const override;
  norvex::Result<ChannelHistory> History(const norvex::Context& ctx,
                                         std::string_view channelID) const override;
  // Invites.
  norvex::Result<norvex::invites::Bundle> CreateInvite(std::string_view kind) override;
  norvex::Result<std::pair<norvex::contacts::Contact, norvex::invites::Verified>> AcceptInvite(
      const norvex::Context& ctx, std::string_view text) override;

 private:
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
};

}  // namespace dovavarod::bridge::testing
