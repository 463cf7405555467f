/*
 * Adapts a Bootstrap to the Core interface, so that Backend depends on Core alone. Backend's
 * network start calls StartDHT, StartConnectivity and StartMDNS in that order and turns a failed
 * step into a start-up warning instead of stopping.
 */
#pragma once

// The bridge's Core over the real application object.

#include <memory>

#include "dovavarod/bridge/core.h"
#include "norvex/app/app.h"

namespace dovavarod::bridge {

class AppCore : public Core {
 public:
  // Takes sole ownership. boot must not be null: the methods dereference it unchecked, unlike
  // Backend, which accepts a null Core.
  explicit AppCore(std::unique_ptr<norvex::app::Bootstrap> boot);

  std::shared_ptr<const norvex::config::Config> Config() const override;
  norvex::identity::LocalIdentity Identity() const override;
  norvex::Result<void> StartDHT(const norvex::Context& ctx) override;
  norvex::Result<void> StartConnectivity() override;
  norvex::Result<void> StartMDNS(const norvex::Context& ctx) override;
  norvex::Result<void> RestartNetwork(const norvex::Context& ctx) override;
  norvex::Result<void> UpdateConfig(norvex::config::Config next) override;
  norvex::Result<void> UpdateLocalProfile(const norvex::Context& ctx, std::string_view displayName,
                                          std::string_view description, int64_t age) override;
  // Leaves boot_ in place; the Bootstrap is destroyed only with this object.
  norvex::Result<void> Close() override;
  norvex::Result<std::string> LoadUISetting(const norvex::Context& ctx,
                                            std::string_view key) override;
  norvex::Result<void> SaveUISetting(const norvex::Context& ctx, std::string_view key,
                                     std::string_view value) override;
  // Const here covers the pointer, not the Bootstrap behind it, which is why const accessors can
  // hand out mutable modules.
  norvex::app::Messaging& MessagingModule() const override { return boot_->MessagingModule(); }
  norvex::app::Channels& ChannelsModule() const override { return boot_->ChannelsModule(); }
  norvex::app::Files& FilesModule() const override { return boot_->FilesModule(); }
  norvex::app::Network& NetworkModule() const override { return boot_->NetworkModule(); }
  norvex::app::Library& LibraryModule() const override { return boot_->LibraryModule(); }
  norvex::app::Mailbox& MailboxModule() const override { return boot_->MailboxModule(); }
  norvex::app::EventQueue& Events() const override { return boot_->Events(); }

  // Not part of Core, so it needs the concrete AppCore type; the reference is valid only while
  // this object lives.
  norvex::app::Bootstrap& Boot() const { return *boot_; }

 private:
  std::unique_ptr<norvex::app::Bootstrap> boot_;
};

}  // namespace dovavarod::bridge
