// The bridge operations of the invites: this node's own "dm" invite, the import of an invite
// text of any kind, and the export of an invite to a file.
#include <utility>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/bridge_internal.h"
#include "norvex/base/fs.h"
#include "norvex/base/text.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::TrimSpace;

// Always asks for the direct-message kind; the context goes unused, and the module's result is
// returned as it is.
Result<norvex::invites::Bundle> Backend::CreateInvite(const Context&) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().CreateInvite(norvex::invites::kKindDirectMessage);
}

// Parses the text once to learn its kind, then hands the same trimmed text to the module for that
// kind. The result carries the kind plus only the fields its branch fills; the others keep their
// defaults, so a caller should go by Kind.
Result<ImportedInvite> Backend::AcceptInvite(const Context& ctx, std::string_view text) {
  namespace inv = norvex::invites;
  if (!core_) return Fail(ErrNoCore);
  const std::string_view trimmed = TrimSpace(text);
  // Text that does not parse is refused here, before a module is called.
  auto parsed = inv::Parse(trimmed);
  if (!parsed) return Fail(parsed.error());
  // A reference into parsed, which must therefore outlive the whole chain below; out.Kind takes
  // its own copy.
  const std::string& kind = parsed->Signed.Payload.Kind;
  ImportedInvite out;
  out.Kind = kind;
  norvex::app::Mailbox& mailbox = core_->MailboxModule();
  if (kind == inv::kKindDirectMessage) {
    auto accepted = core_->MessagingModule().AcceptInvite(ctx, trimmed);
    if (!accepted) return Fail(accepted.error());
    out.Contact = std::move(accepted->first);
  } else if (kind == inv::kKindChannel) {
    auto accepted = core_->ChannelsModule().AcceptChannelInvite(ctx, trimmed);
    if (!accepted) return Fail(accepted.error());
    out.Channel = std::move(accepted->Channel);
    // The module's action is passed on beside the channel, so the caller can tell what the import
    // did.
    out.ChannelAction = std::move(accepted->Action);
  } else if (kind == inv::kKindMailboxDelegate) {
    // The four mailbox kinds go to the mailbox module, each through its own call, because their
    // results differ: an offer gives only a contact, a lease also an owner and the lease.
    auto accepted = mailbox.AcceptMailboxDelegateInvite(ctx, trimmed);
    if (!accepted) return Fail(accepted.error());
    out.Contact = std::move(accepted->Contact);
    out.MailboxServedOwner = std::move(accepted->Owner);
  } else if (kind == inv::kKindMailboxServiceOffer) {
    auto accepted = mailbox.AcceptMailboxServiceOfferInvite(ctx, trimmed);
    if (!accepted) return Fail(accepted.error());
    out.Contact = std::move(accepted->first);
  } else if (kind == inv::kKindMailboxLease) {
    auto accepted = mailbox.AcceptMailboxLeaseInvite(ctx, trimmed);
    if (!accepted) return Fail(accepted.error());
    out.Contact = std::move(accepted->Contact);
    out.MailboxServedOwner = std::move(accepted->Owner);
    out.MailboxLease = std::move(accepted->Lease);
  } else if (kind == inv::kKindMailboxLeaseRevoke) {
    auto accepted = mailbox.AcceptMailboxLeaseRevokeInvite(ctx, trimmed);
    if (!accepted) return Fail(accepted.error());
    out.Contact = std::move(accepted->Contact);
    out.MailboxLease = std::move(accepted->Lease);
    out.MailboxRemovedAuthorization = accepted->RemovedAuthorization;
  } else {
    // A kind the parser knows and the interface does not.
    return Fail(norvex::Errorf("unsupported DovavaROD invite kind %q", kind));
  }
  return out;
}

// Works without a core, since the bundle already holds the invite text.
Result<void> Backend::ExportInvite(std::string_view path, const norvex::invites::Bundle& bundle) {
  const std::string target(TrimSpace(path));
  // Checked after trimming, so a path of spaces alone is refused too instead of reaching the file
  // write.
  if (target.empty()) return Fail(norvex::NewError("invite export path is required"));
  // Only the invite string is written, not the other parts of the bundle.
  return norvex::ReplaceFile(target, bundle.InviteString);
}

// Does not start the network itself; the module's outcome is the answer.
Result<void> Backend::RemoveContact(const Context& ctx, std::string_view fingerprint) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().RemoveContact(ctx, TrimSpace(fingerprint));
}

}  // namespace dovavarod::bridge
