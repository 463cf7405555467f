#pragma once

// The peer-to-peer host: TCP connections secured with Noise and multiplexed with Yamux, and
// streams over them negotiated by protocol id.
//
// Threads: one event-loop thread per host runs every socket and protocol engine; the calls here
// post to it and wait, and the Context given ends the wait. Inbound stream handlers run on a
// bounded pool of worker threads, never on the loop; when the pool's queue is full, new inbound
// streams are reset. A handler of a request-response protocol gives its stream back with
// Stream::ResumeWhenReadable between requests and is called again on the pool when the next
// one arrives, so that idle streams hold no thread. Identify runs on a small pool of its own.
// A busy connection's Noise encryption and decryption run on a few crypto threads (at most four,
// started with such work and retired without it), one job per direction and connection at a
// time, so that frames and nonces keep their order; small exchanges stay on the loop. Close stops
// the loop and the pools and joins them.
//
// Every host serves identify ("/ipfs/id/1.0.0", and its push variant) and ping
// ("/ipfs/ping/1.0.0"), and identifies the peer of every new connection.
//
// PeerID and Multiaddr are p2p::multiformats::PeerID and ::Multiaddr (aliases in
// p2p/host/peer.h, with PeerIDFromKey and KeyFromPeerID). TCP addresses are dialled and
// listened on: "/ip4/<a>/tcp/<port>" and "/ip6/<a>/tcp/<port>"; with enableQUIC also QUIC v1
// ones, "/ip4/<a>/udp/<port>/quic-v1" and "/ip6/<a>/udp/<port>/quic-v1". A QUIC connection has
// no Noise or Yamux: TLS secures it and each stream is one QUIC stream, with the same Stream
// API; its dials leave from the QUIC listening socket of their family (else from an ephemeral
// one). Draft-29 "/quic" addresses are refused.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/circuit_conn.h"
#include "p2p/host/events.h"
#include "p2p/host/peer.h"
#include "p2p/host/splice.h"
#include "p2p/host/stream.h"
#include "p2p/identify/observed_addrs.h"
#include "p2p/peerstore/peerstore.h"

namespace p2p::host {

// The remote answered "na" to the protocol of NewStream; the error wrapping it reads
// "protocols not supported: [<protocol>]".
inline const norvex::Error ErrProtocolNotSupported = norvex::NewError("protocols not supported");
// Neither Connect, the peer store nor the call gave an address for the peer.
inline const norvex::Error ErrNoAddresses = norvex::NewError("no addresses");
// A connection limit is reached: in all, to one peer, or handshakes under way.
inline const norvex::Error ErrConnectionLimit = norvex::NewError("connection limit reached");
// Dialling oneself.
inline const norvex::Error ErrDialSelf = norvex::NewError("dial to self attempted");
// Only limited (relayed) connections lead to the peer, and the stream did not allow them.
inline const norvex::Error ErrLimitedConnection = norvex::NewError("limited connection to peer");
// The reply to a ping was not the payload sent.
inline const norvex::Error ErrPingMismatch = norvex::NewError("ping: wrong payload echoed");

enum class ForcedReachability { kNone, kPublic, kPrivate };

// The host's settings, in the order they apply. The switches for hole punching, NAT port
// mapping, AutoNAT, the relay and the DHT are accepted now; their services come later.
struct Options {
  crypto::PrivateKey identity;
  // Listen addresses such as "/ip4/0.0.0.0/tcp/0" and "/ip6/::/tcp/0"; port 0 lets the system
  // choose. "/udp/<port>/quic-v1" addresses are taken only with enableQUIC.
  std::vector<Multiaddr> listenAddrs;
  bool enableQUIC = false;
  bool holePunching = false;
  bool natPortMap = false;
  bool autoNAT = false;
  bool autoNATService = false;
  bool relayService = false;
  // Auto relay runs with these relays (each address ends in /p2p/<relay id>) when there are any.
  std::vector<Multiaddr> staticRelays{};
  // Fixes the reachability instead of learning it; the host emits LocalReachabilityChanged.
  ForcedReachability forceReachability = ForcedReachability::kNone;
  bool dht = false;

  // Outbound connections leave from the listening port of their address family, so that a
  // NAT maps them to the port peers are told about (hole punching relies on it).
  bool dialFromListenPort = true;
  // The agent version told to peers by identify.
  std::string agentVersion = "norvex/0.1.0";

  // Addresses announced besides the listen ones (in Addrs and identify), such as a DNS name or
  // a forwarded port that leads to this host; they are announced as given.
  std::vector<Multiaddr> announceAddrs{};

  // Limits, so that no peer can exhaust the node. Over a limit the new connection or stream is
  // refused (closed or reset) and the host goes on.
  // Open connections, inbound and outbound together. When all are taken, a dial of ours closes
  // an inbound connection to make room (one still in its handshake first, the oldest; else the
  // newest of those with the fewest streams); it fails only when every connection is ours.
  size_t maxConnections = 256;
  // Of maxConnections, the most that peers may open to us (handshakes included); further inbound
  // connections are refused, so the rest stays free for our own dials.
  size_t maxInboundConnections = 192;
  size_t maxConnectionsPerPeer = 8;  // upgraded connections to one peer
  size_t maxPendingInbound = 32;     // inbound connections still in their handshake
  // Of maxPendingInbound, the most from one remote address (all of an IPv6 /64 counts as one
  // address). When every pending slot is taken, a newcomer from an address with fewer pending
  // handshakes than the busiest one takes the place of that address's oldest handshake.
  size_t maxPendingInboundPerAddr = 8;
  size_t maxStreamsPerConnection = 256;  // streams of one connection, both directions
  size_t maxInboundStreamsPerPeer = 32;  // inbound streams of one peer held by handlers
  size_t maxStreamBuffer = 16u << 20;    // received bytes held for one stream (its window)
  // Received bytes held for all streams of all connections together, counted as the windows
  // granted to peers (what came and what may still come). A new stream needs room for its
  // initial window (256 KiB): when there is none, the streams holding the most unread data are
  // reset to make room, and failing that the new stream is refused. Windows grow only while a
  // quarter of it is free.
  size_t maxBufferedBytes = 256u << 20;
  // From the TCP connection to a usable multiplexed connection.
  norvex::Duration handshakeTimeout = std::chrono::seconds(10);
  // Inbound stream handlers running at once, and streams waiting for one.
  size_t handlerThreads = 64;
  size_t handlerQueue = 64;
};

// NewStream's choices beyond the protocol.
struct NewStreamOptions {
  // Also use a limited connection when no direct one exists; reason says what for.
  bool allowLimited = false;
  std::string reason;
};

// DialDirect's choices.
struct DirectDialOptions {
  // The connection runs the listener's side of multistream-select, Noise and Yamux although we
  // dialled it. In a hole punch both sides dial at once, and a simultaneous TCP open leaves each
  // socket believing it dialled: the hole punch, not the socket, says who leads.
  bool respond = false;
};

using StreamHandler = std::function<void(Stream)>;

// The first message of a handler's streams, which the loop reads itself before a stream takes a
// handler thread, so that streams which send nothing, or trickle, hold no thread (a handler
// thread per such stream would let a few peers hold the whole pool).
struct FirstMessage {
  // Fed the stream's bytes on the loop as they arrive, in order: true once the bytes so far hold
  // a whole first message. It must not wait.
  using Framer = std::function<bool(std::span<const uint8_t>)>;
  // Makes the framer of one stream.
  std::function<Framer()> newFramer;
  // The most bytes the loop reads ahead. When that many are there without a whole message, or
  // the remote ended its side first, the handler gets the stream as it is and its own bounded
  // read refuses it.
  size_t limit = size_t{1} << 20;
  // A stream whose message is not whole by then is reset without a handler seeing it; timed on
  // clock (the system clock when null), which must outlive the host.
  norvex::Duration wait = std::chrono::seconds(30);
  norvex::Clock* clock = nullptr;
};

// SetStreamHandler's choices.
struct HandlerOptions {
  // When set, the loop holds each new stream until its first message is there and then hands
  // it to the handler with those bytes still to read. Such a stream counts against
  // maxInboundStreamsPerPeer from the start.
  std::optional<FirstMessage> firstMessage;
};

class Loop;
class Services;

class Host {
 public:
  // Listens on every listen address; fails with "create libp2p host: ..." when an option is
  // wrong or an address cannot be bound.
  static norvex::Result<std::unique_ptr<Host>> Create(Options options);
  ~Host();  // closes

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerID& ID() const { return id_; }
  // The bound listen addresses, with the ports the system chose.
  std::vector<Multiaddr> ListenAddrs() const;
  // The addresses peers can try: the listen addresses, with each unspecified address replaced
  // by the addresses of the machine's interfaces of its family, then the announced addresses
  // of the options, then the extra addresses.
  std::vector<Multiaddr> Addrs() const;
  // Replaces the extra addresses one source adds to Addrs (a port mapping's external address,
  // observed addresses found reachable); an empty list removes the source's. Connected peers
  // learn the change by identify push.
  void SetExtraAddrs(std::string_view source, std::vector<Multiaddr> addrs);

  // Makes sure a direct connection to the peer exists, dialling addrs first and then the
  // addresses the peer store holds, until one succeeds; addrs go into the peer store for an
  // hour. A direct connection already open is enough; a limited one is not. With a circuit
  // dialer set, when no direct connection results, a relayed one is enough: one already open,
  // or one dialled through the circuit addresses of addrs and of the peer store.
  norvex::Result<void> Connect(const norvex::Context& ctx, const PeerID& peer,
                               const std::vector<Multiaddr>& addrs);

  // Reaches the peer through the circuit addresses of addrs only, with no direct dial before:
  // a relayed connection already open is enough. Fails without a circuit dialer or without a
  // circuit address in addrs.
  norvex::Result<void> ConnectThroughRelay(const norvex::Context& ctx, const PeerID& peer,
                                           const std::vector<Multiaddr>& addrs);

  // Dials the peer at addrs only (neither the peer store nor circuits), from the listen port
  // like every dial, and returns once that connection is upgraded; a direct connection already
  // open is enough. Fails when no address gave one.
  norvex::Result<void> DialDirect(const norvex::Context& ctx, const PeerID& peer,
                                  const std::vector<Multiaddr>& addrs,
                                  DirectDialOptions options = {});

  // Sends one UDP datagram of random bytes to a QUIC address from the socket a dial there would
  // leave from (the QUIC listening socket of its family): in a hole punch over QUIC, the side
  // that does not dial sends these to the peer so that the peer's dial finds its NAT open.
  // Fails without QUIC or for an address that is not QUIC v1.
  norvex::Result<void> PunchQUIC(const Multiaddr& to);

  // Once a direct connection to the peer is open, closes its relayed connections that carry no
  // stream; returns how many it closed.
  size_t CloseIdleRelayed(const PeerID& peer);

  // Opens a stream for protocol to the peer and returns once the remote accepted the protocol.
  // A direct connection is preferred; without one, a limited one is used only when options
  // allow it, and otherwise the peer store's addresses are dialled; when options allow limited
  // connections and none of that gave one, the peer store's circuit addresses are dialled too.
  norvex::Result<Stream> NewStream(const norvex::Context& ctx, const PeerID& peer,
                                   std::string_view protocol, const NewStreamOptions& options = {});

  // Inbound streams for exactly protocol go to handler, which owns the stream; a later call
  // replaces the handler and its options. Handlers must not call Close. A handler that returns
  // without closing its stream, or throws, resets that stream only. Peers learn the change by
  // identify push.
  norvex::Result<void> SetStreamHandler(std::string protocol, StreamHandler handler,
                                        HandlerOptions options = {});
  norvex::Result<void> RemoveStreamHandler(std::string_view protocol);

  // The upgraded connections, to all peers or to one.
  std::vector<ConnInfo> Conns() const;
  std::vector<ConnInfo> ConnsToPeer(const PeerID& peer) const;
  // The peers with at least one connection, sorted by the byte order of their text form.
  std::vector<PeerID> Peers() const;
  // Received bytes the host holds or has let peers send, within Options::maxBufferedBytes.
  size_t BufferedBytes() const;
  // Streams the host holds now, both directions: negotiating, held by a Stream or a handler,
  // given back by Stream::ResumeWhenReadable, served by the host itself, or closed and draining
  // what the remote still sends.
  size_t StreamCount() const;
  // Closes every connection to the peer; their streams fail with ErrConnectionClosed.
  norvex::Result<void> ClosePeer(const PeerID& peer);

  // The round trip of one ping ("/ipfs/ping/1.0.0") to the peer, dialling when needed.
  norvex::Result<norvex::Duration> Ping(const norvex::Context& ctx, const PeerID& peer);

  // What the host knows of other peers; filled by Connect and by identify.
  peerstore::Peerstore& Peerstore() const;
  // How often peers reported each address of ours in identify, most reported first.
  std::vector<identify::ObservedAddrs::Entry> ObservedAddrs() const;
  // Closed, with its subscriptions, by Close. Each identify (or identify push) of a peer, once
  // it is in the peer store, is a PeerIdentified event here.
  EventBus& Events() const;

  // Takes a raw relayed stream as a connection to relayed.remotePeer. Outbound (we opened the
  // circuit) returns once the connection is secured and multiplexed; inbound (a relay brought
  // it) returns as soon as the upgrade began, and fails when the inbound limits leave no room.
  // The connection is limited when relayed.limited says so; either way it is not direct. On
  // failure the stream is reset.
  norvex::Result<ConnInfo> AdoptRelayedStream(const norvex::Context& ctx, RelayedStream relayed,
                                              Direction direction);
  // Whether an inbound relayed connection through relay fits the inbound limits now.
  bool AdmitRelayed(const PeerID& relay) const;
  // When set, Connect and NewStream (the latter only with allowLimited) reach a peer through the
  // circuit addresses given or known for it once no direct connection results. A later call
  // replaces the dialer.
  void SetCircuitDialer(CircuitDialer dialer);

  // Joins streams a and b (splice.cpp): from here the host carries what each brings to the other,
  // passing each end (half-close) on, and done hears how it ended. When ctx ends first, or a
  // limit of options passes, or either stream fails, both are reset. Fails only when a stream is
  // unusable already, and then resets both.
  norvex::Result<void> Splice(const norvex::Context& ctx, Stream a, Stream b, SpliceOptions options,
                              SpliceDone done);

  // Closes every connection, fails every waiting call with ErrHostClosed, and joins the loop
  // and the handler threads. Later calls fail with ErrHostClosed; calling it again does nothing.
  void Close();

 private:
  Host(std::shared_ptr<Loop> loop, std::shared_ptr<Services> services, PeerID id);
  // After a failed direct attempt (its error given): the circuit addresses of addrs and of the
  // peer store, tried in turn.
  norvex::Result<void> connectRelayed(const norvex::Context& ctx, const PeerID& peer,
                                      const std::vector<Multiaddr>& addrs,
                                      const norvex::Error& direct);
  // The circuits in turn, unless a relayed connection to the peer is open already: true once
  // reached, false when there is nothing to dial (no dialer, no circuit), else the last failure.
  norvex::Result<bool> dialCircuits(const norvex::Context& ctx, const PeerID& peer,
                                    const std::vector<Multiaddr>& circuits);
  CircuitDialer circuitDialer() const;

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Services> services_;
  PeerID id_;
  mutable std::mutex circuitMu_;
  CircuitDialer circuitDialer_;  // under circuitMu_
};

}  // namespace p2p::host
