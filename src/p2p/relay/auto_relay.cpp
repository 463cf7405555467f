/*
 * Keeps a reservation on each configured relay and publishes the circuit addresses that result.
 * Start checks the relay list and launches one task, which alternates between a pass over the
 * relays and a sleep whose length the pass chose. The relay list belongs to that task alone; the
 * published addresses are shared with Addrs under the mutex.
 */
#include "p2p/relay/auto_relay.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "norvex/base/task_group.h"
#include "p2p/relay/client.h"
#include "p2p/relay/service.h"

namespace p2p::relay {
namespace {

// A relay and what we hold there.
struct Kept {
  PeerID id;
  Multiaddr transport;  // may be empty: the peer store's addresses are dialled
  Multiaddr circuit;    // <transport>/p2p/<id>/p2p-circuit
  // Empty when no reservation is held.
  std::optional<norvex::Time> expiry{};
  norvex::Time retryAt{};
};

bool directlyConnected(host::Host& h, const PeerID& peer) {
  for (const auto& c : h.ConnsToPeer(peer)) {
    if (!IsRelayedConn(c)) return true;
  }
  return false;
}

}  // namespace

// The task's closure shares ownership of this state, so it stays valid for as long as run is using
// it.
struct AutoRelay::State {
  State(host::Host& host, norvex::Clock& c, AutoRelayOptions o)
      : h(host), clock(c), options(std::move(o)), task({.MaxThreads = 1}) {}

  host::Host& h;
  norvex::Clock& clock;
  const AutoRelayOptions options;
  std::vector<Kept> relays;  // the task's own
  norvex::TaskGroup task;

  mutable std::mutex mu;
  std::vector<Multiaddr> addrs;  // under mu

  // One pass over the relays; returns how long to wait for the next.
  norvex::Duration pass(const norvex::Context& ctx);
  void run(const norvex::Context& ctx);
};

norvex::Duration AutoRelay::State::pass(const norvex::Context& ctx) {
  norvex::Duration wait = options.checkInterval;
  std::vector<Multiaddr> held;
  for (Kept& k : relays) {
    if (ctx.Err()) break;
    norvex::Time now = clock.Now();
    const bool connected = directlyConnected(h, k.id);
    // Losing the direct connection makes a renewal due even with time left. With refreshBefore at
    // 5 minutes, a connected relay is renewed once 5 minutes or less remain.
    const bool due = !k.expiry || !connected || k.expiry->Sub(now) <= options.refreshBefore;
    if (due && !now.Before(k.retryAt)) {
      // One timeout covers the connection and the reservation together.
      norvex::CancelScope bounded(ctx, options.reserveTimeout);
      norvex::Result<void> up;
      if (!connected && !k.transport.Empty()) up = h.Connect(bounded, k.id, {k.transport});
      auto r = up ? Reserve(bounded, h, k.id) : norvex::Fail(up.error());
      // The attempt may have taken a while, so the expiry check and the retry delay count from its
      // end.
      now = clock.Now();
      if (r) {
        k.expiry = r->expiry;
      } else {
        k.expiry.reset();
        k.retryAt = now.Add(options.retry);
      }
    }
    if (k.expiry && k.expiry->After(now)) {
      held.push_back(k.circuit);
      // With 30 minutes left and refreshBefore at 5, this asks for 25 minutes, still capped by
      // checkInterval. The one-second floor stops a busy loop when a reservation lasts no longer
      // than refreshBefore.
      wait = std::min(wait, std::max(k.expiry->Sub(now) - options.refreshBefore,
                                     norvex::Duration(std::chrono::seconds(1))));
    } else {
      k.expiry.reset();
      wait =
          std::min(wait, std::max(k.retryAt.Sub(now), norvex::Duration(std::chrono::seconds(1))));
    }
  }
  // unique removes only neighbouring duplicates, so the sort has to come first; it also gives the
  // comparison below a fixed order.
  std::sort(held.begin(), held.end(),
            [](const Multiaddr& a, const Multiaddr& b) { return a.ToString() < b.ToString(); });
  held.erase(std::unique(held.begin(), held.end()), held.end());
  bool changed = false;
  {
    std::lock_guard lock(mu);
    if (held != addrs) {
      addrs = held;
      changed = true;
    }
  }
  // Emitted after the lock is released, so a subscriber that calls Addrs does not block on mu and
  // already sees the new list.
  if (changed) h.Events().Emit(host::AutoRelayAddrsUpdated{.relayAddrs = std::move(held)});
  return wait;
}

void AutoRelay::State::run(const norvex::Context& ctx) {
  while (!ctx.Err()) {
    const norvex::Duration wait = pass(ctx);
    if (!clock.Sleep(ctx, wait)) return;
  }
}

norvex::Result<std::unique_ptr<AutoRelay>> AutoRelay::Start(host::Host& h, norvex::Clock& clock,
                                                            AutoRelayOptions options) {
  std::vector<Kept> relays;
  for (const Multiaddr& m : options.staticRelays) {
    auto [transport, id] = m.SplitPeer();
    if (!id) {
      return norvex::Fail(norvex::Errorf("auto relay: %s: no /p2p/ peer id", m.ToString()));
    }
    auto tail = Multiaddr::Parse("/p2p/" + id->ToString() + "/p2p-circuit");
    if (!tail) return norvex::Fail(norvex::Errorf("auto relay: %w", tail.error()));
    auto circuit = transport.Empty() ? tail : transport.Encapsulate(*tail);
    if (!circuit) return norvex::Fail(norvex::Errorf("auto relay: %w", circuit.error()));
    // The first address listed for a relay wins; the transport of a later one is dropped.
    if (std::any_of(relays.begin(), relays.end(), [&](const Kept& k) { return k.id == *id; })) {
      continue;  // one reservation per relay
    }
    relays.push_back({.id = *id, .transport = transport, .circuit = std::move(*circuit)});
  }
  auto state = std::make_shared<State>(h, clock, std::move(options));
  // Filled in before the task starts, since from then on only the task may touch it.
  state->relays = std::move(relays);
  if (auto r = state->task.Go([state](const norvex::Context& ctx) { state->run(ctx); }); !r) {
    return norvex::Fail(norvex::Errorf("auto relay: %w", r.error()));
  }
  return std::unique_ptr<AutoRelay>(new AutoRelay(std::move(state)));
}

AutoRelay::~AutoRelay() { Close(); }

void AutoRelay::Close() { state_->task.Close(); }

std::vector<Multiaddr> AutoRelay::Addrs() const {
  std::lock_guard lock(state_->mu);
  return state_->addrs;
}

}  // namespace p2p::relay
