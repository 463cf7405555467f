#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/protocol/direct_message_envelope.h"
#include "norvex/protocol/transport_packet.h"
#include "p2p/host/stream.h"

namespace norvex::connectivity {

// What a refused inbound stream had no route for.
enum class RouteKind { kProtocol, kPacket, kEnvelope };

// The stream protocol's handler owns its stream. Its first packet is there already: the host
// read it on its loop, within the inbound packet wait and the packet read bound.
using ProtocolRoute = std::function<void(p2p::host::Stream stream)>;
// On the direct-message protocol, one packet kind's handler: it answers on the stream, which
// the dispatch closes after it returns.
using PacketRoute =
    std::function<void(p2p::host::Stream& stream, const protocol::TransportPacket& packet)>;
// Within "direct_message" packets, one envelope type's handler, as the packet's.
using EnvelopeRoute =
    std::function<void(p2p::host::Stream& stream, const protocol::DirectMessageEnvelope& envelope)>;

// Where inbound streams go, filled at composition by the packages that own the exchanges. A
// stream, packet or envelope without a route is refused: the stream is reset and the refusal
// counted. Routing again replaces a route; an empty route removes it. Any thread may route and
// look up; a route runs on the stream's handler thread and must stay usable while it is routed.
class Router {
 public:
  // Called with each protocol given a route, so that the host serves it; set by the service.
  using ServeProtocol = std::function<void(const std::string& protocol)>;
  explicit Router(ServeProtocol serve = nullptr) : serve_(std::move(serve)) {}

  void RouteProtocol(std::string protocol, ProtocolRoute route);
  void RoutePacket(std::string kind, PacketRoute route);
  void RouteEnvelope(std::string type, EnvelopeRoute route);

  // The route for a name, null when there is none.
  std::shared_ptr<const ProtocolRoute> ProtocolFor(std::string_view protocol) const;
  std::shared_ptr<const PacketRoute> PacketFor(std::string_view kind) const;
  std::shared_ptr<const EnvelopeRoute> EnvelopeFor(std::string_view type) const;
  // The protocols routed now.
  std::vector<std::string> Protocols() const;

 private:
  template <class Route>
  using Table = std::map<std::string, std::shared_ptr<const Route>, std::less<>>;

  template <class Route>
  void set(Table<Route>& table, std::string name, Route route);
  template <class Route>
  std::shared_ptr<const Route> find(const Table<Route>& table, std::string_view name) const;

  const ServeProtocol serve_;
  mutable std::mutex mu_;
  Table<ProtocolRoute> protocols_;
  Table<PacketRoute> packets_;
  Table<EnvelopeRoute> envelopes_;
};

// The text a refusal is counted and logged under: "protocol", "packet" or "envelope".
std::string_view RouteKindText(RouteKind kind);

}  // namespace norvex::connectivity
