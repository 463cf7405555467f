#pragma once

// The peer-to-peer host: TCP connections secured with Noise and multiplexed with Yamux, and
// streams over them negotiated by protocol id.
//
// Threads: one event-loop thread per host runs every socket and protocol engine; the calls here
// post to it and wait, and the Context given ends the wait. Inbound stream handlers run on a
// bounded pool of worker threads, never on the loop; when the pool's queue is full, new inbound
// streams are reset. Close stops the loop and the pool and joins them.
//
// PeerID and Multiaddr are p2p::multiformats::PeerID and ::Multiaddr (aliases in
// p2p/host/peer.h, with PeerIDFromKey and KeyFromPeerID). Only TCP addresses are dialled and
// listened on: "/ip4/<a>/tcp/<port>" and "/ip6/<a>/tcp/<port>".

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/peer.h"
#include "p2p/host/stream.h"

namespace p2p::host {

// The remote answered "na" to the protocol of NewStream; the error wrapping it reads
// "protocols not supported: [<protocol>]".
inline const norvex::Error ErrProtocolNotSupported = norvex::NewError("protocols not supported");
// Neither Connect nor the call gave an address for the peer.
inline const norvex::Error ErrNoAddresses = norvex::NewError("no addresses");
// The connection limit is reached.
inline const norvex::Error ErrConnectionLimit = norvex::NewError("connection limit reached");
// Dialling oneself.
inline const norvex::Error ErrDialSelf = norvex::NewError("dial to self attempted");

struct Options {
  crypto::PrivateKey identity;
  // TCP listen addresses such as "/ip4/127.0.0.1/tcp/0" and "/ip6/::1/tcp/0"; port 0 lets the
  // system choose.
  std::vector<Multiaddr> listenAddrs;
  // Outbound connections leave from the listening port of their address family, so that a
  // NAT maps them to the port peers are told about (hole punching relies on it).
  bool dialFromListenPort = true;
  // Open connections, inbound and outbound together.
  size_t maxConnections = 256;
  // Streams per connection, both directions; further inbound streams are reset.
  size_t maxStreamsPerConnection = 256;
  // From the TCP connection to a usable multiplexed connection.
  norvex::Duration handshakeTimeout = std::chrono::seconds(10);
  // Inbound stream handlers running at once, and streams waiting for one.
  size_t handlerThreads = 8;
  size_t handlerQueue = 64;
};

using StreamHandler = std::function<void(Stream)>;

class Loop;

class Host {
 public:
  // Listens on every listen address; fails when one cannot be bound.
  static norvex::Result<std::unique_ptr<Host>> Create(Options options);
  ~Host();  // closes

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const PeerID& ID() const { return id_; }
  // The bound listen addresses, with the ports the system chose.
  std::vector<Multiaddr> Addrs() const;

  // Makes sure a connection to the peer exists, dialling addrs in order until one succeeds;
  // the addresses are remembered for later dials by NewStream. A connection already open is
  // enough, and then nothing is dialled.
  norvex::Result<void> Connect(const norvex::Context& ctx, const PeerID& peer,
                               const std::vector<Multiaddr>& addrs);

  // Opens a stream for protocol to the peer, dialling the addresses given to Connect when no
  // connection is open, and returns once the remote accepted the protocol.
  norvex::Result<Stream> NewStream(const norvex::Context& ctx, const PeerID& peer,
                                   std::string_view protocol);

  // Inbound streams for protocol go to handler, which owns the stream; a later call replaces
  // the handler. Handlers must not call Close.
  norvex::Result<void> SetStreamHandler(std::string protocol, StreamHandler handler);
  norvex::Result<void> RemoveStreamHandler(std::string_view protocol);

  // Closes every connection, fails every waiting call with ErrHostClosed, and joins the loop
  // and the handler threads. Later calls fail with ErrHostClosed; calling it again does nothing.
  void Close();

 private:
  Host(std::shared_ptr<Loop> loop, PeerID id);

  std::shared_ptr<Loop> loop_;
  PeerID id_;
};

}  // namespace p2p::host
