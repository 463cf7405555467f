// The bridge operations of the invites: this node's own "dm" invite and the import of an
// invite text.
#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/bridge_internal.h"
#include "norvex/base/text.h"

namespace dovavarod::bridge {

using norvex::Context;
using norvex::Fail;
using norvex::Result;
using norvex::TrimSpace;

Result<norvex::invites::Bundle> Backend::CreateInvite(const Context&) {
  if (!core_) return Fail(ErrNoCore);
  return core_->MessagingModule().CreateInvite(norvex::invites::kKindDirectMessage);
}

Result<ImportedInvite> Backend::AcceptInvite(const Context& ctx, std::string_view text) {
  if (!core_) return Fail(ErrNoCore);
  const std::string_view trimmed = TrimSpace(text);
  auto parsed = norvex::invites::Parse(trimmed);
  if (!parsed) return Fail(parsed.error());
  const std::string& kind = parsed->Signed.Payload.Kind;
  if (kind != norvex::invites::kKindDirectMessage) {
    // The other kinds come with the application's channel and mailbox operations.
    return Fail(norvex::Errorf("unsupported DovavaROD invite kind %q", kind));
  }
  auto accepted = core_->MessagingModule().AcceptInvite(ctx, trimmed);
  if (!accepted) return Fail(accepted.error());
  return ImportedInvite{kind, std::move(accepted->first)};
}

}  // namespace dovavarod::bridge
