#include "norvex/connectivity/ladder.h"

#include "norvex/base/format.h"

namespace norvex::connectivity {
namespace {

// Never shown: a mark in the chain of a hole-punch rung's failure.
const Error errHolePunchAttemptMark = NewError("hole punch attempt");

}  // namespace

Error holePunchAttemptError(const Error& cause) {
  return WrapError(cause.Text(), {cause, errHolePunchAttemptMark});
}

bool isHolePunchAttemptError(const Error& err) { return IsError(err, errHolePunchAttemptMark); }

Result<attemptResult> runPlanAttempts(const Context& ctx, std::string_view target,
                                      const directAttemptFn& direct,
                                      const holePunchAttemptFn& holePunch,
                                      const holepunch::Plan& plan) {
  std::optional<Error> last;
  if (auto candidates = plan.DirectCandidates(); !candidates.empty()) {
    auto reached = direct(ctx, candidates);
    if (reached) return reached;
    last = reached.error();
  }
  if (!plan.Relay.empty()) {
    auto punched = holePunch(ctx, plan);
    if (punched) return punched;
    // The punch records its own failure; what the caller sees is the relays' answer.
    auto relayed = direct(ctx, plan.Relay);
    if (relayed) return relayed;
    return Fail(relayed.error());
  }
  if (last) return Fail(*last);
  return Fail(Errorf("unable to establish transport path to %s", target));
}

}  // namespace norvex::connectivity
