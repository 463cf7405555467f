/*
 * Maps protocol, packet and envelope names to their handlers, with one mutex over the three
 * tables. Registering goes through set and lookup through find, which hands out shared ownership,
 * so a handler found before its route is replaced or removed stays alive for its caller. Routing a
 * protocol also tells the host to serve it, after the tables are updated.
 */
#include "norvex/connectivity/router.h"

#include <utility>

namespace norvex::connectivity {

template <class Route>
void Router::set(Table<Route>& table, std::string name, Route route) {
  std::lock_guard lock(mu_);
  if (route) {
    table[std::move(name)] = std::make_shared<const Route>(std::move(route));
  } else if (auto it = table.find(name); it != table.end()) {
    table.erase(it);
  }
}

template <class Route>
std::shared_ptr<const Route> Router::find(const Table<Route>& table, std::string_view name) const {
  std::lock_guard lock(mu_);
  // The table's std::less<> compares a string_view directly, so no string is built per lookup.
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

void Router::RouteProtocol(std::string protocol, ProtocolRoute route) {
  // Read before the move below, which leaves route unspecified. Removing a route does not call
  // serve_.
  const bool serve = static_cast<bool>(route);
  set(protocols_, protocol, std::move(route));
  // Outside the lock: the host takes its own.
  if (serve && serve_) serve_(protocol);
}

void Router::RoutePacket(std::string kind, PacketRoute route) {
  set(packets_, std::move(kind), std::move(route));
}

void Router::RouteEnvelope(std::string type, EnvelopeRoute route) {
  set(envelopes_, std::move(type), std::move(route));
}

std::shared_ptr<const ProtocolRoute> Router::ProtocolFor(std::string_view protocol) const {
  return find(protocols_, protocol);
}

std::shared_ptr<const PacketRoute> Router::PacketFor(std::string_view kind) const {
  return find(packets_, kind);
}

std::shared_ptr<const EnvelopeRoute> Router::EnvelopeFor(std::string_view type) const {
  return find(envelopes_, type);
}

std::vector<std::string> Router::Protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [protocol, route] : protocols_) out.push_back(protocol);
  return out;
}

std::string_view RouteKindText(RouteKind kind) {
  switch (kind) {
    case RouteKind::kProtocol:
      return "protocol";
    case RouteKind::kPacket:
      return "packet";
    case RouteKind::kEnvelope:
      return "envelope";
  }
  // Reached only by a value outside the enum.
  return "protocol";
}

}  // namespace norvex::connectivity
