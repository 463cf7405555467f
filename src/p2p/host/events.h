#pragma once

// The host's events about its own reachability and addresses and about the peers it
// identified, delivered in the order they were emitted to every subscription.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "p2p/host/peer.h"

namespace p2p::host {

enum class Reachability { kUnknown, kPublic, kPrivate };
enum class NATDeviceType { kUnknown, kEndpointIndependent, kEndpointDependent };
enum class NATTransport { kTCP, kUDP };

struct LocalReachabilityChanged {
  Reachability reachability = Reachability::kUnknown;
};
struct NATDeviceTypeChanged {
  NATTransport transport = NATTransport::kTCP;
  NATDeviceType type = NATDeviceType::kUnknown;
};
struct AutoRelayAddrsUpdated {
  std::vector<Multiaddr> relayAddrs{};
};
struct ReachableAddrsChanged {
  std::vector<Multiaddr> reachable{};
  std::vector<Multiaddr> unreachable{};
  std::vector<Multiaddr> unknown{};
};

// An identify (or identify push) of a peer was applied to the peer store; protocols are those
// the peer now announces, observedAddr where the peer saw us on that connection (an identify
// only, not a push). Emitted on the thread that applied it: an identify thread, for a push too.
struct PeerIdentified {
  PeerID peer;
  std::vector<std::string> protocols{};
  std::optional<Multiaddr> observedAddr{};
};

using Event = std::variant<LocalReachabilityChanged, NATDeviceTypeChanged, AutoRelayAddrsUpdated,
                           ReachableAddrsChanged, PeerIdentified>;

// Next after the bus closed and every queued event was taken.
inline const norvex::Error ErrSubscriptionClosed = norvex::NewError("event subscription closed");

class EventBus;

namespace detail {
// What the bus delivers to: a queue read with Next, or a handler called in place.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

 private:
  friend class ::p2p::host::EventBus;
  virtual void push(const Event& ev) = 0;
  // The bus closed: nothing more comes.
  virtual void busClosed() = 0;
};
}  // namespace detail

class Subscription : public detail::Subscriber {
 public:
  // Waits for the next event; ErrSubscriptionClosed once the bus or the subscription closed and
  // nothing is left, or the context's error.
  norvex::Result<Event> Next(const norvex::Context& ctx);
  // Ends the subscription; a waiting Next returns.
  void Close();

  // How many events were dropped because this subscriber fell behind by kQueueLimit.
  size_t Dropped() const;

  static constexpr size_t kQueueLimit = 256;

 private:
  void push(const Event& ev) override;
  void busClosed() override;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> queue_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

using EventHandler = std::function<void(const Event& ev)>;

// A handler subscribed with EventBus::Subscribe(EventHandler).
class HandlerSubscription : public detail::Subscriber {
 public:
  explicit HandlerSubscription(EventHandler handler) : handler_(std::move(handler)) {}
  ~HandlerSubscription() override { Close(); }

  // Ends the calls: once this returns, the handler is not running and will not be called again.
  // Must not be called from the handler.
  void Close();

 private:
  void push(const Event& ev) override;
  void busClosed() override { Close(); }

  std::mutex mu_;  // held while the handler runs, so that Close waits for it
  EventHandler handler_;
};

// The state kinds (all but PeerIdentified) keep their latest event, and a new subscription
// starts with those, so that it learns the present state without waiting for the next change.
// An event reaches the subscriptions in the order they subscribed.
class EventBus {
 public:
  std::shared_ptr<Subscription> Subscribe();
  // Calls handler with every event, on the emitting thread, one event at a time and in the
  // order emitted; the latest state events first, from within this call. A handler must be
  // short (queue work elsewhere) and must not call the bus. It runs until the returned
  // subscription, or the bus, is closed.
  std::shared_ptr<HandlerSubscription> Subscribe(EventHandler handler);
  void Emit(const Event& ev);
  // Closes every subscription; later subscriptions start closed.
  void Close();

 private:
  void add(const std::shared_ptr<detail::Subscriber>& sub);

  std::mutex mu_;  // held while an event is delivered, so that every subscriber sees one order
  std::vector<std::weak_ptr<detail::Subscriber>> subs_;
  std::optional<Event> latest_[std::variant_size_v<Event>];
  bool closed_ = false;
};

}  // namespace p2p::host
