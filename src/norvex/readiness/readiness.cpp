/*
 * Waits until a polled DHT state meets the chosen targets, the time runs out or the wait for a
 * tick fails. Each round takes one snapshot and uses it both for the check and for the timeout
 * message, so the error describes the very state that fell short. Time comes from the clock passed
 * in.
 */
#include "norvex/readiness/readiness.h"

#include <chrono>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/base/ticker.h"
#include "norvex/readiness/readiness_internal.h"

namespace norvex::readiness {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);

// Targets that are not set are skipped, so only the requested ones can hold up the wait.
bool satisfied(const Targets& targets, const dht::State& st) {
  if (targets.Relay && st.RelayAddresses.empty()) return false;
  if (targets.DHT && st.LastPublishedAt.IsZero()) return false;
  if (targets.Mailbox && st.LastPublishedMailboxAt.IsZero()) return false;
  return true;
}

}  // namespace

std::string Targets::String() const {
  std::string out;
  auto add = [&](bool set, const char* label) {
    if (!set) return;
    if (!out.empty()) out += ",";
    out += label;
  };
  add(Relay, "relay");
  add(DHT, "dht");
  add(Mailbox, "mailbox");
  return out;
}

// Reports the first unmet target in the order satisfied checks them. A recorded cause replaces the
// generic text; the relay has its own error field, while DHT and mailbox share LastError.
Error timeoutError(const Targets& targets, Duration timeout, const dht::State& st) {
  std::string label = "wait for readiness";
  if (const std::string names = targets.String(); !names.empty()) label += " [" + names + "]";
  const std::string after = FormatDuration(timeout);
  if (targets.Relay && st.RelayAddresses.empty()) {
    const std::string_view why = TrimSpace(st.LastRelayReservationError);
    if (!why.empty()) return Errorf("%s: %s", label, why);
    return Errorf("%s: relay addresses not available after %s", label, after);
  }
  if (targets.DHT && st.LastPublishedAt.IsZero()) {
    const std::string_view why = TrimSpace(st.LastError);
    if (!why.empty()) return Errorf("%s: %s", label, why);
    return Errorf("%s: peer advertisement not published after %s", label, after);
  }
  if (targets.Mailbox && st.LastPublishedMailboxAt.IsZero()) {
    const std::string_view why = TrimSpace(st.LastError);
    if (!why.empty()) return Errorf("%s: %s", label, why);
    return Errorf("%s: mailbox advertisement not published after %s", label, after);
  }
  return Errorf("%s: timed out after %s", label, after);
}

Result<void> WaitForDHTState(const Context& ctx, const StateFunc& state, const Targets& targets,
                             Duration timeout, Clock& clock) {
  // With nothing to poll, nothing to wait for or no time allowed, the wait counts as a success.
  if (!state || targets.String().empty() || timeout <= Duration::zero()) return {};
  const auto deadline = clock.SteadyNow() + timeout;
  Ticker ticker(clock, kPollInterval);
  while (true) {
    const dht::State st = state();
    // Checked before the deadline, so a state that becomes ready late still succeeds.
    if (satisfied(targets, st)) return {};
    if (clock.SteadyNow() > deadline) return Fail(timeoutError(targets, timeout, st));
    if (auto tick = ticker.Wait(ctx); !tick) return Fail(tick.error());
  }
}

}  // namespace norvex::readiness
