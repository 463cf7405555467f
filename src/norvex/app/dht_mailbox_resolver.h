#pragma once

#include <string_view>

#include "norvex/app/dht_handle.h"
#include "norvex/connectivity/mailbox/resolver.h"

namespace norvex::app {

// DHT discovery as the outbound mailbox queue's resolver: the queue keeps whose mailbox it is,
// which peer holds it and where that peer is dialled.
class DHTMailboxResolver final : public mailbox::Resolver {
 public:
  explicit DHTMailboxResolver(DHTHandle& dht) : dht_(dht) {}
  Result<mailbox::ResolvedMailbox> ResolveMailbox(const Context& ctx,
                                                  std::string_view ownerFingerprint,
                                                  std::string_view mailboxFingerprint) override {
    auto found = dht_.ResolveMailbox(ctx, ownerFingerprint, mailboxFingerprint);
    if (!found) return Fail(found.error());
    return mailbox::ResolvedMailbox{.OwnerFingerprint = found->OwnerFingerprint,
                                    .MailboxFingerprint = found->MailboxFingerprint,
                                    .EndpointHints = found->Signed.Payload.EndpointHints};
  }

 private:
  DHTHandle& dht_;
};

}  // namespace norvex::app
