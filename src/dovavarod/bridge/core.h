#pragma once

// What the bridge needs of the application object. AppCore forwards to the real one; the
// testing fake scripts outcomes for the start, warm-up and close paths.
//
// Threads: called from the interface's background tasks and the opening task; implementations
// are safe from any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/app/messaging.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/channels/channel.h"
#include "norvex/config/config.h"
#include "norvex/contactrequests/contactrequests.h"
#include "norvex/contacts/contact.h"
#include "norvex/discovery/dht/state.h"
#include "norvex/files/transfer.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages.h"

namespace dovavarod::bridge {

using ChannelHistory = std::pair<norvex::channels::Channel, std::vector<norvex::channels::Message>>;

class Core {
 public:
  virtual ~Core() = default;

  virtual std::shared_ptr<const norvex::config::Config> Config() const = 0;
  virtual norvex::identity::LocalIdentity Identity() const = 0;

  virtual norvex::Result<void> StartDHT(const norvex::Context& ctx) = 0;
  virtual norvex::Result<void> StartConnectivity() = 0;
  virtual norvex::Result<void> StartMDNS(const norvex::Context& ctx) = 0;
  virtual norvex::Result<void> RestartNetwork(const norvex::Context& ctx) = 0;
  virtual norvex::Result<void> UpdateConfig(norvex::config::Config next) = 0;
  virtual norvex::Result<void> Close() = 0;

  virtual bool HasConnectivity() const = 0;
  // The DHT service's state; none while it does not run.
  virtual std::optional<norvex::dht::State> DHTState() const = 0;
  // Publishes the own advertisement; the DHT's "dht service not running" without one.
  virtual norvex::Result<void> PublishSelf(const norvex::Context& ctx) = 0;
  // Peers the local-network discovery knows now; 0 when it does not run.
  virtual size_t MDNSPeerCount() const = 0;

  virtual norvex::Result<std::string> LoadUISetting(const norvex::Context& ctx,
                                                    std::string_view key) = 0;
  virtual norvex::Result<void> SaveUISetting(const norvex::Context& ctx, std::string_view key,
                                             std::string_view value) = 0;

  virtual norvex::Result<std::vector<norvex::contacts::Contact>> ListContacts(
      const norvex::Context& ctx) const = 0;
  virtual norvex::Result<norvex::contacts::Contact> LookupContact(
      const norvex::Context& ctx, std::string_view fingerprint) const = 0;
  virtual norvex::Result<norvex::contacts::Contact> SetContactVerified(const norvex::Context& ctx,
                                                                       std::string_view fingerprint,
                                                                       bool verified) = 0;
  virtual norvex::Result<std::vector<norvex::messages::StoredMessage>> ListConversation(
      const norvex::Context& ctx, std::string_view fingerprint) const = 0;
  // The file service's newest limit transfers (all, or one conversation's), oldest first.
  virtual norvex::Result<std::vector<norvex::files::Transfer>> ListTransfers(
      const norvex::Context& ctx, std::string_view conversationID, int limit) const = 0;
  // Contact requests and direct messages, as the sidebar and the quick reply use them.
  virtual norvex::Result<std::vector<norvex::contactrequests::Request>> ListContactRequests(
      const norvex::Context& ctx) const = 0;
  virtual norvex::Result<norvex::app::ContactRequestWithContact> SendContactRequest(
      const norvex::Context& ctx, std::string_view fingerprint, std::string_view note) = 0;
  virtual norvex::Result<norvex::app::ContactRequestWithContact> AcceptContactRequest(
      const norvex::Context& ctx, std::string_view requestID) = 0;
  virtual norvex::Result<norvex::contactrequests::Request> RejectContactRequest(
      const norvex::Context& ctx, std::string_view requestID) = 0;
  virtual norvex::Result<norvex::app::SentDirectMessage> SendDirectMessage(
      const norvex::Context& ctx, std::string_view fingerprint, std::string_view body) = 0;
  virtual norvex::Result<std::vector<norvex::channels::Channel>> ListChannels(
      const norvex::Context& ctx) const = 0;
  virtual norvex::Result<ChannelHistory> History(const norvex::Context& ctx,
                                                 std::string_view channelID) const = 0;
  // Invites: this node's own and the import of one.
  virtual norvex::Result<norvex::invites::Bundle> CreateInvite(std::string_view kind) = 0;
  virtual norvex::Result<std::pair<norvex::contacts::Contact, norvex::invites::Verified>>
  AcceptInvite(const norvex::Context& ctx, std::string_view text) = 0;
};

}  // namespace dovavarod::bridge
