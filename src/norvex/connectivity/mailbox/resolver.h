#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace norvex::mailbox {

// What the queue keeps of a verified mailbox advertisement: whose mailbox it is, which peer
// holds it, and where that peer can be dialled.
struct ResolvedMailbox {
  std::string OwnerFingerprint;
  std::string MailboxFingerprint;
  std::vector<std::string> EndpointHints;
};

// The one thing the outbound queue needs of discovery: an owner's verified mailbox. With an
// empty mailbox fingerprint the resolver picks the owner's mailbox from the owner's index.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<ResolvedMailbox> ResolveMailbox(const Context& ctx,
                                                 std::string_view ownerFingerprint,
                                                 std::string_view mailboxFingerprint) = 0;
};

}  // namespace norvex::mailbox
