#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "norvex/app/dht_handle.h"
#include "norvex/connectivity/mailbox/client.h"
#include "norvex/connectivity/mailbox/resolver.h"

namespace norvex::app {

// DHT discovery as the outbound mailbox queue's resolver: the queue keeps whose mailbox it is,
// which peer holds it and where that peer is dialled.
// Where the DHT has no answer and the delegate is named, the mailbox client's local resolution
// (its live, else cached, hints) stands in when one is given.
class DHTMailboxResolver final : public mailbox::Resolver {
 public:
  explicit DHTMailboxResolver(DHTHandle& dht, std::shared_ptr<mailbox::Client> local = nullptr)
      : dht_(dht), local_(std::move(local)) {}
  Result<mailbox::ResolvedMailbox> ResolveMailbox(const Context& ctx,
                                                  std::string_view ownerFingerprint,
                                                  std::string_view mailboxFingerprint) override {
    auto found = dht_.ResolveMailbox(ctx, ownerFingerprint, mailboxFingerprint);
    if (!found) {
      if (local_) {
        if (auto near = local_->LocalDelegateMailbox(ownerFingerprint, mailboxFingerprint)) {
          return *near;
        }
      }
      return Fail(found.error());
    }
    return mailbox::ResolvedMailbox{.OwnerFingerprint = found->OwnerFingerprint,
                                    .MailboxFingerprint = found->MailboxFingerprint,
                                    .EndpointHints = found->Signed.Payload.EndpointHints};
  }

 private:
  DHTHandle& dht_;
  std::shared_ptr<mailbox::Client> local_;
};

}  // namespace norvex::app
