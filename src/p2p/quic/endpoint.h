#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/yamux/budget.h"

namespace p2p::quic {

// Limits of one endpoint. Windows bound what a peer can make us buffer; the stream limit is the
// credit QUIC itself gives a peer, so streams past it wait at the peer, not here.
struct Options {
  uint64_t MaxStreams = 256;
  // A stream's receive window starts at the first and grows, while its reader keeps up, to the
  // second.
  uint64_t InitialStreamWindow = 256 << 10;
  uint64_t StreamWindow = 1 << 20;
  uint64_t ConnectionWindow = 16 << 20;
  std::chrono::milliseconds IdleTimeout{30'000};
  std::chrono::milliseconds HandshakeTimeout{10'000};
  // Connections whose handshake has not finished. Past it a peer must first prove its address
  // with a Retry token, and four times as many is the end.
  size_t MaxPendingHandshakes = 64;
  // When set, every stream holds its window in it, as Yamux's streams do, until the stream has
  // ended and its bytes were consumed: a stream that does not fit is refused (reset when the
  // peer opened it), and windows grow only within it.
  std::shared_ptr<yamux::MemoryBudget> Budget = nullptr;
};

inline const norvex::Error ErrStreamReset = norvex::NewError("quic: stream reset");
inline const norvex::Error ErrConnectionClosed = norvex::NewError("quic: connection closed");
inline const norvex::Error ErrPeerIDMismatch = norvex::NewError("quic: peer id mismatch");
inline const norvex::Error ErrMemoryLimit = norvex::NewError("quic: memory limit");
// The dialled port answered with ICMP port unreachable: nothing listens there.
inline const norvex::Error ErrConnectionRefused = norvex::NewError("quic: connection refused");

class Connection;

// The TLS side of a host's endpoints: its certificate (a fresh ECDSA key, the host key in its
// extension) with what the handshake needs of it. Made once per host start and shared by all its
// endpoints, so that opening one, such as a dial's, costs no key and no signature.
class Credentials {
 public:
  static norvex::Result<std::shared_ptr<const Credentials>> Make(const crypto::PrivateKey& hostKey);
  virtual ~Credentials() = default;
};

// One bidirectional QUIC stream. Every call and every callback happens on the endpoint's
// executor. Received bytes are credited back to the peer only as Consumed says they were used, so
// a slow reader holds the peer back instead of filling our memory.
class Stream {
 public:
  struct Handlers {
    // In order; fin marks the peer's end of data (it may come with no bytes).
    std::function<void(norvex::ByteView data, bool fin)> OnData;
    // Once, when the stream is done: success when both sides ended cleanly and everything was
    // acknowledged; the error when either side reset it or the connection ended. No callback
    // follows, and the handlers are let go (so they may hold the stream).
    std::function<void(norvex::Result<void>)> OnClose;
  };

  virtual ~Stream() = default;
  virtual int64_t ID() const = 0;
  virtual void SetHandlers(Handlers handlers) = 0;
  // Called after the peer acknowledged some of our bytes, so that Buffered() went down: a writer
  // that waits for room learns of it here. Posted, never from inside another call; let go with
  // the handlers when the stream ends.
  virtual void OnSent(std::function<void()> handler) = 0;
  // Queues bytes; fin ends our side after them. Nothing may be written after fin.
  virtual void Write(norvex::ByteView data, bool fin) = 0;
  // Bytes queued but not yet acknowledged by the peer.
  virtual size_t Buffered() const = 0;
  virtual void Consumed(size_t n) = 0;
  // Abandons both directions with an application error code.
  virtual void Reset(uint64_t code) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual const multiformats::PeerID& RemotePeer() const = 0;
  virtual asio::ip::udp::endpoint RemoteEndpoint() const = 0;
  // Opens a stream now, or once the peer gives credit for one.
  virtual void OpenStream(std::function<void(norvex::Result<std::shared_ptr<Stream>>)> done) = 0;
  // Streams the peer opens.
  virtual void OnStream(std::function<void(std::shared_ptr<Stream>)> handler) = 0;
  // Called once when the connection ends, by either side or by idle time.
  virtual void OnClose(std::function<void(const norvex::Error&)> handler) = 0;
  virtual void Close() = 0;
};

// One UDP socket that carries the inbound connections and every dial made from it, told apart by
// connection id. Must be used from its executor only; Close before destroying it.
class Endpoint {
 public:
  using DialDone = std::function<void(norvex::Result<std::shared_ptr<Connection>>)>;

  static norvex::Result<std::shared_ptr<Endpoint>> Listen(
      asio::io_context& io, std::shared_ptr<const Credentials> credentials,
      const asio::ip::udp::endpoint& local, Options options = {});
  // With credentials of its own.
  static norvex::Result<std::shared_ptr<Endpoint>> Listen(asio::io_context& io,
                                                          const crypto::PrivateKey& hostKey,
                                                          const asio::ip::udp::endpoint& local,
                                                          Options options = {});

  virtual ~Endpoint() = default;
  virtual asio::ip::udp::endpoint LocalEndpoint() const = 0;
  // Handshakes with remote and checks that it is expected. Fails with ErrConnectionRefused as
  // soon as the kernel reports remote's port unreachable, instead of at the handshake's time.
  virtual void Dial(const asio::ip::udp::endpoint& remote, const multiformats::PeerID& expected,
                    DialDone done) = 0;
  // Sends one datagram that belongs to no connection from the endpoint's socket: what a hole
  // punch sends to open the way for the peer's dial to this socket.
  virtual void SendDatagram(const asio::ip::udp::endpoint& remote, norvex::ByteView data) = 0;
  // Connections others dialled, once their handshake is done.
  virtual void OnConnection(std::function<void(std::shared_ptr<Connection>)> handler) = 0;
  // Datagrams that belonged to no connection and could not start one.
  virtual uint64_t DroppedDatagrams() const = 0;
  // Retry packets sent to unproven addresses while handshakes were at their limit.
  virtual uint64_t RetriesSent() const = 0;
  virtual size_t ConnectionCount() const = 0;
  virtual void Close() = 0;
};

}  // namespace p2p::quic
