#pragma once

// The bridge's Core over the real application object.

#include <memory>

#include "dovavarod/bridge/core.h"
#include "norvex/app/app.h"
#include "norvex/base/secret.h"

namespace dovavarod::bridge {

class AppCore : public Core {
 public:
  // storageKey is the profile storage key the contact, message and channel reads open their
  // rows with.
  AppCore(std::unique_ptr<norvex::app::Bootstrap> boot, norvex::SecretBytes storageKey);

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
  size_t MDNSPeerCount() const override;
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

  norvex::app::Bootstrap& Boot() const { return *boot_; }

 private:
  std::unique_ptr<norvex::app::Bootstrap> boot_;
  norvex::SecretBytes storageKey_;
};

}  // namespace dovavarod::bridge
