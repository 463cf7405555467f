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
inline const norvex::Error ErrHandshakeDisplaced =
    norvex::NewError("handshake dropped for a peer from a less busy address");
inline const norvex::Error ErrClosedForDial =
    norvex::NewError("inbound connection closed to make room for a dial");
inline const norvex::Error ErrRemoteGoAway = norvex::NewError("remote went away");
// How long a connection that ends with a go away of ours may take to send it.
constexpr auto kLingerTime = std::chrono::seconds(1);

// An inbound stream that has not agreed on a protocol by then is reset, so that streams which
// never finish negotiating cannot pile up on a connection.
constexpr auto kNegotiationTimeout = std::chrono::seconds(10);

// The loop's side of a stream it serves itself (Loop::serveOnLoop and Loop::fetchOn).
struct Served {
  std::shared_ptr<const LoopService> service;  // null for a fetch
  std::vector<uint8_t> in;                     // a partial echo block, or what a fetch got
  std::vector<uint8_t> out;                    // waiting for the send window
  bool counted = false;                        // in servedPerPeer_
  size_t fetchLimit = 0;
  std::shared_ptr<Loop::FetchDone> fetchDone;  // emptied by the first call
  bool finishing = false;                      // the stream closes once out is sent
};

bool isQUIC(const Multiaddr& m);
// Relayed connections carry /p2p-circuit in their address; they count as limited whatever the
// relay lets through.
bool isDirect(const ConnInfo& info);
norvex::Result<transport::Endpoint> toEndpoint(const Multiaddr& m);
Multiaddr fromEndpoint(const transport::Endpoint& ep);
// The address that pending handshakes are counted by: an IPv4 address (also when mapped into
// IPv6) as it is, an IPv6 address by its /64, which one machine usually has to itself.
asio::ip::address handshakeSource(const asio::ip::address& a);

enum class Stage { kSecuritySelect, kNoiseHandshake, kMuxerSelect, kMuxed, kClosed };

struct Conn {
  Conn(asio::io_context& io, asio::ip::tcp::socket s) : socket(std::move(s)), upgradeTimer(io) {}
  bool closed() const { return stage == Stage::kClosed; }

  uint64_t id = 0;
  asio::ip::tcp::socket socket;
  asio::steady_timer upgradeTimer;  // the upgrade's time limit
  Direction direction = Direction::kInbound;
  Stage stage = Stage::kSecuritySelect;
  std::optional<crypto::PublicKey> expectedKey;
  std::optional<crypto::PublicKey> remoteKey;
  std::optional<PeerID> dialedFor;
  std::optional<multistream::Dialer> multistreamDialer;
  std::optional<multistream::Listener> multistreamListener;
  std::optional<noise::Handshake> handshake;
  std::optional<noise::Session> secureSession;
  std::optional<yamux::Session> muxer;
  ConnInfo info;
  // Left uninitialised: pages the socket never filled cost an idle connection no memory.
  std::unique_ptr<uint8_t[]> readBuffer;
  std::vector<uint8_t> decrypted;
  std::vector<uint8_t> sendQueue;      // next to write
  std::vector<uint8_t> writeInFlight;  // being written
  bool reading = false;
  bool writing = false;
  bool driving = false;
  asio::ip::address source;   // handshakeSource of the remote, for inbound connections
  bool remoteGoAway = false;  // the remote said go away: no new streams on this connection
  bool lingering = false;     // closed, but our go away is still being sent
  std::unordered_map<uint32_t, uint64_t> streamHandles;  // yamux id to stream handle
};

struct StreamState {
  uint64_t handle = 0;
  std::shared_ptr<Conn> conn;  // null once the connection is gone
  PeerID peer;
  uint32_t yamuxId = 0;
  bool outbound = false;
  std::string protocol;
  std::optional<multistream::Dialer> multistreamDialer;
  std::optional<multistream::Listener> multistreamListener;
  std::shared_ptr<Op<Stream>> openOp;
  bool negotiated = false;
  bool heldByStream = false;       // a Stream object stands for it
  bool countedForPeer = false;     // in handlerStreamsPerPeer_ of its peer
  bool released = false;           // that object is gone
  std::vector<uint8_t> earlyData;  // bytes that came with the negotiation
  size_t earlyDataRead = 0;
  size_t earlyCharged = 0;  // of earlyData, held in the memory budget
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
  // Negotiation's time limit, then a loop-served stream's; TimePoint{} for none.
  norvex::Context::TimePoint limitAt{};
  std::optional<asio::steady_timer> limitTimer;
  std::unique_ptr<Served> served;
};

struct Dial {
  uint64_t dialId = 0;
  PeerID peer;
  crypto::PublicKey expectedKey;
  std::vector<transport::Endpoint> endpoints;
  size_t nextEndpoint = 0;
  norvex::Context ctx;
  norvex::CancelFunc cancel;
  std::vector<std::pair<uint64_t, std::function<void(norvex::Result<std::shared_ptr<Conn>>)>>>
      waiters;
  std::optional<norvex::Error> lastError;
  std::shared_ptr<Conn> attemptConn;
};

void settleRead(StreamState& s, norvex::Result<size_t> r);
void settleWrite(StreamState& s, norvex::Result<void> r);
// A read from the muxer; a stream it forgot after the remote's end reads as that end.
norvex::Result<yamux::ReadResult> muxRead(Conn& c, const StreamState& s, std::span<uint8_t> buf);

}  // namespace p2p::host
