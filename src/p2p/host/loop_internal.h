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

#include "norvex/base/clock.h"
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
// The read buffers of a connection whose reads are opened on a crypto thread.
constexpr size_t kOffloadChunk = 1024 * 1024;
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

// Plaintext to seal or received bytes to open below this are handled on the loop itself: a
// crypto thread would cost small exchanges more in latency than it saves.
constexpr size_t kCryptoOffload = 32 * 1024;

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
// The components of an address before its /p2p/<id>, and their text.
std::span<const multiformats::Component> transportParts(const Multiaddr& m, std::string& text);
norvex::Result<transport::Endpoint> toEndpoint(const Multiaddr& m);
Multiaddr fromEndpoint(const transport::Endpoint& ep);
// The IP and port of a direct connection's remote address, TCP or QUIC: what the inbound limits
// count a connection by.
norvex::Result<transport::Endpoint> remoteEndpoint(const Multiaddr& m);
// The address of an /ip4 or /ip6 component.
asio::ip::address ipAddress(const multiformats::Component& c);
// The address that pending handshakes are counted by: an IPv4 address (also when mapped into
// IPv6) as it is, an IPv6 address by its /64, which one machine usually has to itself.
asio::ip::address handshakeSource(const asio::ip::address& a);

// A connection's two Noise halves and the buffers of the jobs that use them. The loop lends a
// half with its buffers to crypto threads for one batch at a time and takes them back when every
// job of the batch has reported. A batch is cut into up to kCryptoJobs runs of whole frames, each
// with the nonces reserved for it up front (the last run uses the half itself), so the jobs can
// run side by side while the frames keep their order and nonces; their results are taken in
// order.
constexpr size_t kCryptoJobs = 2;

struct Crypto {
  Crypto(noise::Sealer s, noise::Opener o) : sealer(std::move(s)), opener(std::move(o)) {}

  noise::Sealer sealer;
  noise::Opener opener;
  // A sealing batch: the muxer's output, and the frames sealed from each run of it.
  std::vector<uint8_t> plain;
  struct SealJob {
    std::optional<noise::Sealer> reserved;  // none for the last run, which uses sealer
    size_t offset = 0;
    size_t size = 0;
    std::vector<uint8_t> sealed;
    norvex::Result<void> result;
  };
  std::vector<SealJob> sealJobs;
  size_t sealsPending = 0;
  // An opening batch: a read buffer lent to it, holding whole frames only, and where the
  // plaintext of each run's frames lies in it.
  std::unique_ptr<uint8_t[]> received;
  size_t receivedCap = 0;
  struct Piece {
    size_t offset = 0;
    size_t size = 0;
  };
  struct OpenJob {
    std::optional<noise::Opener> reserved;  // none for the last run, which uses opener
    size_t offset = 0;
    size_t size = 0;
    std::vector<Piece> pieces;
    norvex::Result<void> result;
  };
  std::vector<OpenJob> openJobs;
  size_t opensPending = 0;
};

// Bytes in flight each way between a relayed connection's carrier stream and its socket.
constexpr size_t kPipeChunk = 64 * 1024;

// A relayed connection runs over one end of a socket pair, so that it reads and writes like a
// TCP one; the loop splices the other end to the carrier stream, at most kPipeChunk bytes each
// way at a time, so the carrier's window holds the rest back.
struct Pipe {
  explicit Pipe(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  asio::ip::tcp::socket socket;
  std::vector<uint8_t> down;  // from the stream, being written to the socket
  bool writing = false;
  bool downEnded = false;   // the stream's end went on as the socket's
  std::vector<uint8_t> up;  // from the socket, waiting for the stream's send window
  size_t upSent = 0;
  bool reading = false;
  bool upEof = false;    // the socket ended
  bool upEnded = false;  // and the stream was closed for writing
};

// Two streams joined by Host::Splice. Each direction reads at most options.inFlight bytes from
// its source and hands them to the other stream's send window before it reads again.
struct Splice {
  explicit Splice(asio::io_context& io) : timer(io) {}
  uint64_t id = 0;
  uint64_t streams[2] = {0, 0};
  SpliceOptions options;
  SpliceDone done;
  asio::steady_timer timer;  // the duration limit
  norvex::Context::Registration ctxDone;
  struct Way {
    std::vector<uint8_t> buf;  // read from the source, not yet all taken by the sink
    size_t sent = 0;
    uint64_t total = 0;
    bool ended = false;  // the source's end went on to the sink
  };
  Way ways[2];  // 0: streams[0] to streams[1]; 1: back
  bool ended = false;
  bool stepping = false;
  bool again = false;
};

// A stream of a QUIC connection as the loop holds it: what arrived and is not read yet (QUIC's
// stream window bounds it, and reading gives the peer credit again), and how the stream ended.
// Its events are posted to the loop, so that nothing runs inside the QUIC library's callbacks.
struct QuicStream {
  std::shared_ptr<quic::Stream> stream;  // null until the peer gave credit for ours
  std::vector<uint8_t> pending;          // written before the stream came
  std::vector<uint8_t> in;
  size_t inRead = 0;
  bool fin = false;      // the peer's end came after in
  bool finSent = false;  // ours went out
  bool ended = false;    // ended or reset: no more calls on stream
  bool reset = false;    // by the peer
  bool stepQueued = false;
};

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
  // A connection we dialled that takes the listener's handshake roles (Host::DialDirect).
  bool respond = false;
  std::optional<multistream::Dialer> multistreamDialer;
  std::optional<multistream::Listener> multistreamListener;
  std::optional<noise::Handshake> handshake;
  std::shared_ptr<Crypto> crypto;  // from the end of the handshake
  std::optional<yamux::Session> muxer;
  ConnInfo info;
  // Left uninitialised: pages the socket never filled cost an idle connection no memory.
  std::unique_ptr<uint8_t[]> readBuffer;
  size_t readCap = kReadChunk;
  // Bytes read while an opening job runs, which wait in readBuffer for it to report.
  size_t readFill = 0;
  // The socket's end or error, when it came with received bytes still to open.
  std::optional<asio::error_code> readEnd;
  std::vector<uint8_t> decrypted;
  std::vector<uint8_t> sendQueue;      // next to write
  std::vector<uint8_t> writeInFlight;  // being written
  // Our go away, when the connection failed while a sealing job ran: sealed after its frames.
  std::vector<uint8_t> lastWords;
  bool reading = false;
  bool writing = false;
  bool driving = false;
  bool sealing = false;       // a sealing job has the sealer
  bool opening = false;       // an opening job has the opener
  asio::ip::address source;   // handshakeSource of the remote, for inbound connections
  bool remoteGoAway = false;  // the remote said go away: no new streams on this connection
  bool lingering = false;     // closed, but our go away is still being sent
  std::unordered_map<uint32_t, uint64_t> streamHandles;  // yamux id to stream handle
  // An adopted relayed connection's caller, told once: upgraded, or failed before.
  std::function<void(norvex::Result<ConnInfo>)> upgraded;
  // Set for a QUIC connection, which has no socket, Noise or muxer of its own: its streams are
  // QUIC's (loop_quic.cpp). streamHandles then maps keys counted from nextStreamKey.
  std::shared_ptr<quic::Connection> quic;
  uint32_t nextStreamKey = 1;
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
  bool closeAfterWrite = false;  // the pending write half-closes once all of it is handed over
  norvex::Context::TimePoint readDeadline{};
  norvex::Context::TimePoint writeDeadline{};
  std::optional<asio::steady_timer> readTimer;
  std::optional<asio::steady_timer> writeTimer;
  // Negotiation's time limit, then a loop-served stream's; TimePoint{} for none.
  norvex::Context::TimePoint limitAt{};
  std::optional<asio::steady_timer> limitTimer;
  std::unique_ptr<Served> served;
  // Given back by Stream::ResumeWhenReadable: its handler gets it again once it is readable.
  struct Resume {
    std::shared_ptr<StreamHandler> handler;
    ConnInfo info;
  };
  std::optional<Resume> resume;
  // Held by the loop until its first message is there (Loop::holdForFirstMessage).
  struct Waiting {
    std::shared_ptr<StreamHandler> handler;
    FirstMessage::Framer framer;
    size_t limit = 0;
    norvex::Timer timer;  // the wait's end; stopped when the stream goes
  };
  std::unique_ptr<Waiting> firstMessage;
  // Set when the stream carries a relayed connection of ours.
  std::shared_ptr<Pipe> pipe;
  // Set when the stream is joined to another.
  std::shared_ptr<Splice> splice;
  // Set for a stream of a QUIC connection, whose bytes it holds in place of the muxer.
  std::shared_ptr<QuicStream> quic;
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
  // Parallel to endpoints: dialled over QUIC (the UDP port is the endpoint's).
  std::vector<bool> viaQUIC;
  bool respond = false;  // the connection's handshake roles are the listener's
};

// Whether the connection runs the dialling side of multistream-select, Noise and Yamux.
inline bool leadsHandshake(const Conn& c) {
  return c.direction == Direction::kOutbound && !c.respond;
}

void settleRead(StreamState& s, norvex::Result<size_t> r);
// The pool's task that runs handler on stream; a handler that throws loses its stream only.
WorkerPool::Task handlerTask(std::shared_ptr<StreamHandler> handler, Stream stream);
void settleWrite(StreamState& s, norvex::Result<void> r);
// A read from the muxer; a stream it forgot after the remote's end reads as that end.
norvex::Result<yamux::ReadResult> muxRead(Conn& c, const StreamState& s, std::span<uint8_t> buf);
// The rest of a stream's muxer calls, for a stream of either kind of connection (the QUIC side
// is in loop_quic.cpp).
norvex::Result<size_t> muxWrite(Conn& c, StreamState& s, std::span<const uint8_t> data);
norvex::Result<void> muxCloseWrite(Conn& c, StreamState& s);
void muxReset(Conn& c, StreamState& s);
size_t muxUnread(const Conn& c, const StreamState& s);
// QUIC's halves of the calls above.
norvex::Result<yamux::ReadResult> quicRead(const StreamState& s, std::span<uint8_t> buf);
norvex::Result<size_t> quicWrite(StreamState& s, std::span<const uint8_t> data);
void quicCloseWrite(StreamState& s);
void quicReset(StreamState& s);
size_t quicUnread(const StreamState& s);
// A /udp/<port>/quic-v1 address as the endpoint it names; a draft-29 "/quic" one is refused.
norvex::Result<transport::Endpoint> quicEndpoint(const Multiaddr& m);
Multiaddr fromQuicEndpoint(const asio::ip::udp::endpoint& ep);

}  // namespace p2p::host
