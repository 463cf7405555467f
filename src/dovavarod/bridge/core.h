#pragma once

// What the bridge needs of the application object: the profile, the lifecycle the bridge runs
// (the network start, the restart, the close), the interface settings, and the feature modules
// and event queue the windows reach through the bridge. AppCore forwards to the real object;
// the test fake scripts the lifecycle and holds the modules' fakes.
//
// Threads: called from the interface's background tasks and the opening task; implementations
// are safe from any thread. The modules and the queue live as long as the core.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "norvex/app/channels.h"
#include "norvex/app/events.h"
#include "norvex/app/files.h"
#include "norvex/app/library.h"
#include "norvex/app/mailbox.h"
#include "norvex/app/messaging.h"
#include "norvex/app/network.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/config/config.h"
#include "norvex/identity/local_identity.h"

namespace dovavarod::bridge {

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
  // The profile other people see; the identity's device keeps its label.
  virtual norvex::Result<void> UpdateLocalProfile(const norvex::Context& ctx,
                                                  std::string_view displayName,
                                                  std::string_view description, int64_t age) = 0;
  virtual norvex::Result<void> Close() = 0;

  virtual norvex::Result<std::string> LoadUISetting(const norvex::Context& ctx,
                                                    std::string_view key) = 0;
  virtual norvex::Result<void> SaveUISetting(const norvex::Context& ctx, std::string_view key,
                                             std::string_view value) = 0;

  virtual norvex::app::Messaging& MessagingModule() const = 0;
  virtual norvex::app::Channels& ChannelsModule() const = 0;
  virtual norvex::app::Files& FilesModule() const = 0;
  virtual norvex::app::Network& NetworkModule() const = 0;
  virtual norvex::app::Library& LibraryModule() const = 0;
  virtual norvex::app::Mailbox& MailboxModule() const = 0;
  // Where the modules announce what they stored; the main window drains it.
  virtual norvex::app::EventQueue& Events() const = 0;
};

}  // namespace dovavarod::bridge
