#pragma once

// The state the loop's parts share: connections, streams and dials, and the helpers over them.
// Only the loop's own files include this; everything here belongs to the loop thread.

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/loop.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/session.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/session.h"

namespace p2p::host {

// Bytes taken from the socket per read.
constexpr size_t kReadChunk = 256 * 1024;
// Encrypted bytes waiting behind the write in flight; beyond it the muxer's own output limit
// holds the data back.
constexpr size_t kWriteBehind = 1024 * 1024;
// Reading stops while this much waits to be sent: a peer that does not read our answers to its
// frames (window updates, pings) cannot make them pile up.
constexpr size_t kSendBacklog = 8 * 1024 * 1024;

inline const norvex::Error ErrHandshakeTimeout = norvex::NewError("connection upgrade timed out");
inline const norvex::Error ErrNegotiationEnded =
    norvex::NewError("stream ended during protocol negotiation");
inline const norvex::Error ErrClosedLocally = norvex::NewError("closed by the local side");

bool isQUIC(const Multiaddr& m);
// Relayed connections carry /p2p-circuit in their address; they count as limited whatever the
// relay lets through.
bool isDirect(const ConnInfo& info);
norvex::Result<transport::Endpoint> toEndpoint(const Multiaddr& m);
Multiaddr fromEndpoint(const transport::Endpoint& ep);

enum class Stage { kSecurity, kNoise, kMuxerSelect, kMuxed, kClosed };

struct Conn {
  Conn(asio::io_context& io, asio::ip::tcp::socket s) : socket(std::move(s)), timer(io) {}
  bool closed() const { return stage == Stage::kClosed; }

  uint64_t id = 0;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;  // the upgrade's time limit
  Direction dir = Direction::kInbound;
  Stage stage = Stage::kSecurity;
  std::optional<crypto::PublicKey> expected;
  std::optional<crypto::PublicKey> remoteKey;
  std::optional<PeerID> dialFor;
  std::optional<multistream::Dialer> msDialer;
  std::optional<multistream::Listener> msListener;
  std::optional<noise::Handshake> hs;
  std::optional<noise::Session> secure;
  std::optional<yamux::Session> mux;
  ConnInfo info;
  // Left uninitialised: pages the socket never filled cost an idle connection no memory.
  std::unique_ptr<uint8_t[]> rbuf;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> outq;  // next to write
  std::vector<uint8_t> wbuf;  // being written
  bool reading = false;
  bool writing = false;
  bool driving = false;
  std::unordered_map<uint32_t, uint64_t> streams;  // yamux id to stream handle
};

struct StreamState {
  uint64_t handle = 0;
  std::shared_ptr<Conn> conn;  // null once the connection is gone
  PeerID peer;
  uint32_t id = 0;
  bool outbound = false;
  std::string protocol;
  std::optional<multistream::Dialer> msd;
  std::optional<multistream::Listener> msl;
  std::shared_ptr<Op<Stream>> opening;
  bool negotiated = false;
  bool handedOut = false;      // a Stream object stands for it
  bool counted = false;        // in handlerStreams_ of its peer
  bool released = false;       // that object is gone
  std::vector<uint8_t> early;  // bytes that came with the negotiation
  size_t earlyPos = 0;
  bool eof = false;
  bool remoteFin = false;  // the muxer forgets a stream closed both ways and read up
  bool readClosed = false;
  bool writeClosed = false;
  std::optional<norvex::Error> failure;
  std::shared_ptr<Op<size_t>> readOp;
  std::span<uint8_t> readBuf;
  std::shared_ptr<Op<void>> writeOp;
  std::span<const uint8_t> writeBuf;
  norvex::Context::TimePoint readDeadline{};
  norvex::Context::TimePoint writeDeadline{};
  std::optional<asio::steady_timer> readTimer;
  std::optional<asio::steady_timer> writeTimer;
};

struct Dial {
  uint64_t id = 0;
  PeerID peer;
  crypto::PublicKey expected;
  std::vector<transport::Endpoint> addrs;
  size_t next = 0;
  norvex::Context ctx;
  norvex::CancelFunc cancel;
  std::vector<std::pair<uint64_t, std::function<void(norvex::Result<std::shared_ptr<Conn>>)>>>
      waiters;
  std::optional<norvex::Error> lastErr;
  std::shared_ptr<Conn> attempt;
};

void settleRead(StreamState& s, norvex::Result<size_t> r);
void settleWrite(StreamState& s, norvex::Result<void> r);
// A read from the muxer; a stream it forgot after the remote's end reads as that end.
norvex::Result<yamux::ReadResult> muxRead(Conn& c, const StreamState& s, std::span<uint8_t> buf);

}  // namespace p2p::host
