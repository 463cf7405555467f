#pragma once

// Direct connection upgrade through a relay ("/libp2p/dcutr"). When a peer reaches us through a
// relay, we (the side the relayed connection came in to) first dial the public addresses it
// announced; failing that, we coordinate a hole punch with it over the relayed connection:
// CONNECT both ways with the observed and listen addresses, timing the round trip; SYNC; then
// both dial at once, the peer as SYNC arrives and we half a round trip after sending it, so that
// the two SYNs cross between the NATs. A simultaneous TCP open leaves both sockets on the dialling
// side, so the roles come from the exchange instead: the peer that dialled the relay leads the
// handshake. When both sides offer QUIC addresses an attempt is over QUIC instead: the peer
// dials as SYNC arrives, and we, half a round trip after sending it, send datagrams of random
// bytes from our QUIC listening socket to its addresses every 10 to 200 ms, so that its dial
// finds our NAT open. Three attempts at most. Once a direct connection stands, the relayed one
// closes after a grace period when no stream uses it.
//
// Threads: the exchanges we start run on a task group of our own (a few threads; one exchange
// per peer at a time, also across both sides); the peer's side runs on the host's handler
// thread of its stream. Waits are on the clock given.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/host.h"

namespace p2p::dcutr {

using host::Multiaddr;
using host::PeerID;

inline constexpr std::string_view kProtocolID = "/libp2p/dcutr";

// A CONNECT, ours or the peer's, without a single dialable address: no attempt is made.
inline const norvex::Error ErrNoAddresses = norvex::NewError("dcutr: no usable addresses");
// Every attempt failed; the error names the last attempt's cause.
inline const norvex::Error ErrHolePunchFailed = norvex::NewError("dcutr: hole punch failed");
// The peer has no relayed connection to upgrade.
inline const norvex::Error ErrNotRelayed = norvex::NewError("dcutr: no relayed connection");
// An exchange with the peer is under way already.
inline const norvex::Error ErrBusy = norvex::NewError("dcutr: exchange with the peer under way");
// The peer sent SYNC where CONNECT belonged, or the other way round.
inline const norvex::Error ErrUnexpectedMessage = norvex::NewError("dcutr: unexpected message");

struct HolePunchOptions {
  int attempts = 3;
  // Each message of the exchange.
  norvex::Duration exchangeTimeout = std::chrono::seconds(10);
  // The direct dial of the first try and of each attempt.
  norvex::Duration dialTimeout = std::chrono::seconds(5);
  // How long an idle relayed connection stays once a direct one stands.
  norvex::Duration relayGrace = std::chrono::seconds(10);
  // Hears how each upgrade that a new relayed connection started ended, on the task that ran it.
  std::function<void(const PeerID& peer, const norvex::Result<void>& result)> onResult{};
};

class HolePuncher {
 public:
  // Serves the protocol on h and upgrades every inbound relayed connection once its peer is
  // identified.
  static norvex::Result<std::unique_ptr<HolePuncher>> Start(host::Host& h, norvex::Clock& clock,
                                                            HolePunchOptions options = {});
  ~HolePuncher();  // closes
  HolePuncher(const HolePuncher&) = delete;
  HolePuncher& operator=(const HolePuncher&) = delete;

  // Stops serving and starting exchanges and waits for those under way.
  void Close();

  // Upgrades the relayed connection to peer as a new inbound one does by itself; nothing to do
  // when a direct connection exists already.
  norvex::Result<void> Upgrade(const norvex::Context& ctx, const PeerID& peer);

  struct State;

 private:
  explicit HolePuncher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace p2p::dcutr
