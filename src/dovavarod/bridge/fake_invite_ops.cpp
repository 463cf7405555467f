// The fake makes and takes no invites.
#include "dovavarod/bridge/fake_core.h"

namespace dovavarod::bridge::testing {

using norvex::Context;
using norvex::Fail;
using norvex::Result;

// Fails for every kind, as the argument is ignored, and leaves no entry in the call log.
Result<norvex::invites::Bundle> FakeCore::CreateInvite(std::string_view) {
  return Fail(norvex::NewError("the fake core makes no invites"));
}

// The text is never parsed, so a well-formed invite fails too.
Result<std::pair<norvex::contacts::Contact, norvex::invites::Verified>> FakeCore::AcceptInvite(
    const Context&, std::string_view) {
  return Fail(norvex::NewError("the fake core takes no invites"));
}

}  // namespace dovavarod::bridge::testing
