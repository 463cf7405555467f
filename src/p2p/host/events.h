#pragma once

// The host's events about its own reachability and addresses, delivered in the order they were
// emitted to every subscription.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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

using Event = std::variant<LocalReachabilityChanged, NATDeviceTypeChanged, AutoRelayAddrsUpdated,
                           ReachableAddrsChanged>;

// Next after the bus closed and every queued event was taken.
inline const norvex::Error ErrSubscriptionClosed = norvex::NewError("event subscription closed");

class EventBus;

class Subscription {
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
  friend class EventBus;
  void push(const Event& ev);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> queue_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

// Every kind keeps its latest event, and a new subscription starts with those, so that it
// learns the present state without waiting for the next change.
class EventBus {
 public:
  std::shared_ptr<Subscription> Subscribe();
  void Emit(const Event& ev);
  // Closes every subscription; later subscriptions start closed.
  void Close();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Subscription>> subs_;
  std::optional<Event> latest_[std::variant_size_v<Event>];
  bool closed_ = false;
};

}  // namespace p2p::host
