#pragma once

#include <asio.hpp>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/no_wait_thread.h"
#include "norvex/base/task_group.h"
#include "p2p/host/host.h"
#include "p2p/host/worker_pool.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/session.h"

namespace p2p::quic {
class Connection;
class Credentials;
class Endpoint;
class Stream;
}  // namespace p2p::quic

namespace p2p::host {

// A blocking call's meeting point with the loop: the loop settles it once, the caller waits for
// that. onCancel and Settled belong to the loop thread.
template <class T>
class Op {
 public:
  bool Settled() const { return settled_; }
  void Settle(norvex::Result<T> r) {
    if (settled_) return;
    settled_ = true;
    onCancel = nullptr;
    {
      std::lock_guard lock(mu_);
      result_.emplace(std::move(r));
    }
    cv_.notify_all();
  }
  norvex::Result<T> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

  // Set by the loop while the call is parked; run on the loop when the caller's context ends.
  std::function<void(const norvex::Error&)> onCancel;

 private:
  bool settled_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<norvex::Result<T>> result_;
};

struct Conn;
struct StreamState;
struct Dial;
struct Served;
struct Splice;

// A protocol the loop serves itself, on its own thread: short, fixed exchanges for which a
// handler thread per stream would let a few idle streams hold the whole pool.
struct LoopService {
  // Echoes every whole block of this many bytes as it arrives; 0 for none.
  size_t echoBlock = 0;
  // Sent once the protocol is agreed, and then the stream is closed; called on the loop, so it
  // must not wait.
  std::function<norvex::Result<norvex::Bytes>(const ConnInfo&)> announce;
  // Streams of one peer served at once; one more is reset. 0 for no bound.
  size_t maxPerPeer = 0;
  // An echo stream that gets no whole block for this long is closed; any other that is not
  // done by then is reset.
  norvex::Duration idle = std::chrono::seconds(60);
  // Otherwise, when set: gathers what the remote sends up to its end, at most receiveLimit
  // bytes, closes and hands it over; called on the loop, so it must only queue work.
  std::function<void(const ConnInfo&, norvex::Bytes)> receive;
  size_t receiveLimit = 0;
};

// The event loop of one host: its thread owns every socket, engine and table below, so none of
// them takes a lock. Other threads reach it only through Post and Call.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // What the loop tells the host's services, on the loop thread; they must only queue work.
  struct Hooks {
    std::shared_ptr<peerstore::Peerstore> peerstore;
    // A connection finished its upgrade.
    std::function<void(uint64_t conn, const ConnInfo& info)> connected;
  };

  // Binds the listen addresses; Run starts the loop thread.
  static norvex::Result<std::shared_ptr<Loop>> Create(Options options, PeerID self, Hooks hooks);
  void Run();
  ~Loop();

  // Queues fn on the loop; false once Close began, and then fn is dropped.
  bool Post(std::function<void()> fn);

  // Runs start(op) on the loop and waits until the loop settles op; when ctx ends first, op's
  // onCancel runs on the loop, which settles it.
  // Debug builds stop a call made from the loop thread, which would wait for itself, or from a
  // thread marked as never waiting (the interface thread).
  template <class T, class Start>
  norvex::Result<T> Call(const norvex::Context& ctx, Start start) {
    assertMayWait();
    if (auto err = ctx.Err()) return norvex::Fail(*err);
    auto op = std::make_shared<Op<T>>();
    if (!Post([op, start = std::move(start)]() mutable { start(op); })) {
      return norvex::Fail(ErrHostClosed);
    }
    auto registration = ctx.OnDone([this, weak = std::weak_ptr<Op<T>>(op)](const norvex::Error& e) {
      Post([weak, e] {
        auto op = weak.lock();
        if (op && !op->Settled() && op->onCancel) {
          auto cancel = std::move(op->onCancel);
          cancel(e);
        }
      });
    });
    return op->Wait();
  }

  void Close();
  const std::vector<Multiaddr>& Addrs() const { return addrs_; }

  // Loop-thread entry points behind Host and Stream; debug builds check the thread. Only
  // setHandler may also come before Run, from the thread setting the host up.
  void connect(std::shared_ptr<Op<void>> op, PeerID peer, std::vector<Multiaddr> addrs);
  // Dials addrs only, unless a direct connection is open (loop_direct_dial.cpp).
  void dialDirect(std::shared_ptr<Op<void>> op, PeerID peer, std::vector<Multiaddr> addrs,
                  bool respond);
  void closeIdleRelayed(std::shared_ptr<Op<size_t>> op, PeerID peer);
  // One datagram of random bytes to a QUIC address, from the socket a dial there leaves from
  // (loop_quic.cpp).
  void punchQuic(std::shared_ptr<Op<void>> op, Multiaddr to);
  void newStream(std::shared_ptr<Op<Stream>> op, PeerID peer, std::string protocol,
                 bool allowLimited);
  // A stream over one given connection, which must still be open.
  void newStreamOn(std::shared_ptr<Op<Stream>> op, uint64_t conn, std::string protocol);
  // Relayed connections (loop_circuit.cpp). The stream carrier (the hop or stop stream after
  // the relay's OK) becomes the carrier of a new connection to peer, upgraded as a TCP one is:
  // outbound settles once upgraded, inbound once the upgrade began within the inbound limits.
  void adoptRelayed(std::shared_ptr<Op<ConnInfo>> op, uint64_t carrier, Direction direction,
                    PeerID peer, Multiaddr remoteAddr, bool limited);
  // Whether an inbound connection relayed by relay would fit now.
  void admitRelayed(std::shared_ptr<Op<bool>> op, PeerID relay);
  // Joins the streams a and b (loop_splice.cpp); settles once both are taken.
  void splice(std::shared_ptr<Op<void>> op, uint64_t a, uint64_t b, SpliceOptions options,
              SpliceDone done, norvex::Context ctx);
  // Empties s without releasing its stream; the loop owns the handle returned.
  static uint64_t detachStream(Stream& s);
  void listConns(std::shared_ptr<Op<std::vector<ConnInfo>>> op, std::optional<PeerID> peer);
  void bufferedBytes(std::shared_ptr<Op<size_t>> op);
  void streamCount(std::shared_ptr<Op<size_t>> op);
  void closePeer(std::shared_ptr<Op<void>> op, PeerID peer);
  // With first, the loop reads each stream's first message before the handler gets it.
  void setHandler(std::string protocol, std::shared_ptr<StreamHandler> handler,
                  std::shared_ptr<const FirstMessage> first = nullptr);
  void removeHandler(const std::string& protocol);
  // Serves protocol on the loop in place of a handler; like setHandler, also before Run.
  void serveOnLoop(std::string protocol, LoopService service);
  using FetchDone = std::function<void(norvex::Result<norvex::Bytes>)>;
  // Opens protocol on the connection, ends our side at once and reads everything the remote
  // sends up to its end, at most limit bytes, within timeout; done runs on the loop, once, and
  // must only queue work. No thread waits meanwhile.
  void fetchOn(uint64_t conn, std::string protocol, size_t limit, norvex::Duration timeout,
               FetchDone done);
  void streamRead(std::shared_ptr<Op<size_t>> op, uint64_t handle, std::span<uint8_t> buf);
  // With closeAfter the stream half-closes once data is handed over, so that its end can leave
  // with the last bytes.
  void streamWrite(std::shared_ptr<Op<void>> op, uint64_t handle, std::span<const uint8_t> data,
                   bool closeAfter = false);
  enum class Shut { kWrite, kBoth, kReset };
  void streamShut(std::shared_ptr<Op<void>> op, uint64_t handle, Shut how);
  void streamDeadline(uint64_t handle, bool read, bool write, norvex::Context::TimePoint t);
  void streamRelease(uint64_t handle);
  // Stream::ResumeWhenReadable: the loop holds the stream until it is readable.
  void streamResume(uint64_t handle, ConnInfo conn, std::shared_ptr<StreamHandler> handler);

 private:
  Loop(Options options, PeerID self, Hooks hooks);

  using ConnPtr = std::shared_ptr<Conn>;

  // Stops a debug build when loop-only code runs on another thread than the loop's, once that
  // thread has started, and on any thread once it has ended.
  void assertOnLoop() const {
#ifndef NDEBUG
    const std::thread::id loopThread = loopThread_.load();
    assert(!loopEnded_.load() &&
           (loopThread == std::thread::id() || loopThread == std::this_thread::get_id()) &&
           "loop-only code called off the loop thread");
#endif
  }

  // The loop thread's id is compared only while that thread lives: once it has ended, a new
  // thread may be given the same id, and its Call only fails with ErrHostClosed.
  void assertMayWait() const {
#ifndef NDEBUG
    assert(loopThread_.load() != std::this_thread::get_id() &&
           "Loop::Call from the loop thread, which would wait for itself");
    assert(!norvex::OnNoWaitThread() && "Loop::Call from a thread that must never wait");
#endif
  }

  // The loop's life (loop.cpp).
  void shutdown();

  // Accepting (loop_accept.cpp).
  void acceptNext(size_t listener);
  // Whether an inbound connection from remote fits the limits; may drop a pending handshake of
  // a busier address to make room.
  // Without displace it only tells whether there would be room.
  bool admitInbound(const asio::ip::tcp::endpoint& remote, bool displace = true);
  // Whether a connection of ours fits under maxConnections; with evict, closes an inbound
  // connection when that is what it takes.
  bool roomForOutbound(bool evict);

  // A connection's socket I/O and its end (loop_connection.cpp).
  // The socket of a relayed connection has no addresses of its own: addrs gives them (remote,
  // local).
  ConnPtr addConn(asio::ip::tcp::socket socket, Direction direction,
                  std::optional<crypto::PublicKey> expectedKey,
                  std::optional<std::pair<Multiaddr, Multiaddr>> addrs = std::nullopt);
  void startRead(const ConnPtr& c);
  // A read ended: n more bytes in the read buffer, after the readFill bytes already there.
  void onRead(const ConnPtr& c, const asio::error_code& ec, size_t n);
  // Hands what the read buffer holds to the opener, here or on a crypto thread.
  void takeRead(const ConnPtr& c);
  void startWrite(const ConnPtr& c);
  // The crypto stage (loop_crypto.cpp): big batches are sealed and opened on the crypto threads,
  // one job per direction and connection at a time; the loop only writes what was sealed and
  // feeds the muxer what was opened, in order.
  void startSeal(const ConnPtr& c);
  void onSealed(const ConnPtr& c);
  void startOpen(const ConnPtr& c, size_t n);
  void onOpened(const ConnPtr& c);
  // Takes the muxer's events and output and keeps the socket writing until nothing moves.
  void drive(const ConnPtr& c);
  // With flush, the muxer's last output (a go away of ours) is still sent, for kLingerTime at
  // most, before the socket closes.
  void failConn(const ConnPtr& c, const norvex::Error& err, bool flush = false);
  void linger(const ConnPtr& c);
  void writeLingering(const ConnPtr& c, const asio::error_code& ec);
  void drainLingering(const ConnPtr& c, const asio::error_code& ec);
  void closeLingering(const ConnPtr& c);
  // The remote's go away: no new streams on c, which closes once its streams are gone.
  void onRemoteGoAway(const ConnPtr& c);
  void closeIfGoneAway(const ConnPtr& c);
  // The first direct connection to the peer, else with allowLimited the first limited one.
  ConnPtr readyConnTo(const PeerID& peer, bool allowLimited) const;

  // The upgrade of a raw connection: multistream-select of Noise, the Noise handshake, then of
  // Yamux unless the handshake chose it already (loop_upgrade.cpp).
  void startConn(const ConnPtr& c);
  // The bytes are the connection's read buffer, which decryption may overwrite.
  void onReceived(const ConnPtr& c, std::span<uint8_t> in);
  norvex::Result<void> feedHandshake(const ConnPtr& c, std::span<const uint8_t> in);
  norvex::Result<void> feedDecrypted(const ConnPtr& c, std::span<const uint8_t> plain);
  norvex::Result<void> sendEncrypted(const ConnPtr& c, std::span<const uint8_t> plain);
  norvex::Result<void> startMuxer(const ConnPtr& c, std::span<const uint8_t> early);
  void onUpgraded(const ConnPtr& c);

  // Dialling (loop_dial.cpp).
  using DialDone = std::function<void(norvex::Result<ConnPtr>)>;
  // Returns a waiter id for cancelWaiter.
  // With respond, the connection takes the listener's handshake roles (dialDirect).
  uint64_t dialPeer(const PeerID& peer, const std::vector<Multiaddr>& addrs, DialDone done,
                    bool respond = false);
  void cancelWaiter(const PeerID& peer, uint64_t waiter, const norvex::Error& err);
  void dialNextEndpoint(Dial& dial);
  void finishDial(const PeerID& peer, norvex::Result<ConnPtr> r);

  // Opening, negotiating and dropping streams (loop_streams.cpp).
  // With served, the loop serves the stream once it is agreed, and limit bounds it from now.
  // Two overloads, not a default argument: a defaulted unique_ptr is destroyed where this header
  // is read, and Served is not complete there.
  void openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c, const std::string& protocol);
  void openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c, const std::string& protocol,
                  std::unique_ptr<Served> served, norvex::Duration limit);
  void onMuxerEvent(const ConnPtr& c, const yamux::Event& ev);
  // A stream has bytes or its end to read, or room to write, whatever kind of stream it is.
  void streamReadable(StreamState& s);
  void streamWritable(StreamState& s);
  void negotiateStream(StreamState& s);
  void onStreamNegotiated(StreamState& s);
  // A handler's stream that waits for its first message (HandlerOptions::firstMessage): the
  // loop reads into its early data until the framer says the message is whole, then hands it
  // to the handler on the pool; the wait's end resets it (loop_first_message.cpp).
  void holdForFirstMessage(StreamState& s, std::shared_ptr<StreamHandler> handler,
                           const FirstMessage& first);
  void firstMessageStep(StreamState& s);
  void handOverFirstMessage(StreamState& s);
  void firstMessageExpired(uint64_t handle);
  // Hands a stream to handler on the pool, or resets it when the pool takes no more; s may be
  // gone afterwards.
  void handToPool(StreamState& s, std::shared_ptr<StreamHandler> handler);
  void failStream(StreamState& s, const norvex::Error& err);
  void dropStream(uint64_t handle);
  StreamState* findStream(uint64_t handle);
  // Keeps the budget's count of a stream's early data in step with its size.
  void chargeEarly(StreamState& s);
  // Resets the streams holding the most unread bytes until `need` fits in the budget.
  bool reclaimMemory(size_t need);
  Stream makeStream(StreamState& s);
  // Time limits on negotiation and on loop-served streams: at t, expire(s) runs unless the
  // limit was moved or cleared meanwhile.
  void armLimit(StreamState& s, norvex::Context::TimePoint t);
  void onLimit(StreamState& s);

  // The splice between a relayed connection's carrier stream and its socket
  // (loop_circuit.cpp); both may drop the stream.
  void pipeStep(StreamState& s);
  void failPipe(StreamState& s, const norvex::Error& err);

  // Spliced streams (loop_splice.cpp).
  void spliceStep(const std::shared_ptr<Splice>& sp);
  // One direction: false once the splice ended.
  bool spliceWay(const std::shared_ptr<Splice>& sp, int dir);
  void spliceEnd(const std::shared_ptr<Splice>& sp, norvex::Result<void> how);

  // Streams the loop serves itself (loop_served.cpp).
  void startServing(StreamState& s, std::shared_ptr<const LoopService> service);
  void serveStep(StreamState& s);
  // Ends a served stream well: our side closes, what still arrives is dropped.
  void finishServed(StreamState& s);
  void resetServed(StreamState& s, const norvex::Error& err);
  void uncountServed(StreamState& s);

  // Stream reads, writes and deadlines (loop_stream_io.cpp).
  void serviceRead(StreamState& s);
  void serviceWrite(StreamState& s);
  void armDeadline(StreamState& s, bool read);
  // Whether a Read of the stream would return at once.
  bool readable(const StreamState& s) const;
  // Hands a stream given back by ResumeWhenReadable to its handler on the pool, or resets it
  // when the pool takes no more; s may be gone afterwards.
  void resume(StreamState& s);

  // QUIC connections (loop_quic.cpp): each one a connection of its own, each libp2p stream one
  // QUIC stream with multistream-select on it.
  norvex::Result<void> listenQuic(const Multiaddr& m);
  // The endpoint a dial to remote leaves from: the listener of its family, else an ephemeral one.
  norvex::Result<std::shared_ptr<quic::Endpoint>> quicDialEndpoint(const asio::ip::udp::endpoint&);
  void dialQuic(Dial& d, const transport::Endpoint& endpoint);
  // Makes a handshaken QUIC connection one of the host's; null when the limits refuse it.
  ConnPtr adoptQuic(std::shared_ptr<quic::Connection> q, const asio::ip::udp::endpoint& local,
                    Direction direction, std::optional<PeerID> dialedFor);
  // Asks the connection for the QUIC stream of the stream state handle, which openStream made.
  void requestQuicStream(const ConnPtr& c, uint64_t handle);
  void acceptQuicStream(const ConnPtr& c, std::shared_ptr<quic::Stream> qs);
  // Ties a QUIC stream to the state s: its events come back to quicStep on the loop.
  void attachQuicStream(StreamState& s, std::shared_ptr<quic::Stream> qs);
  void quicStep(uint64_t handle);
  void closeQuic();

  Options options_;
  PeerID self_;
  Hooks hooks_;
  std::vector<Multiaddr> addrs_;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard_;
  std::thread thread_;
  // The loop thread's id while it runs: set as it starts, cleared as it ends, when loopEnded_
  // is set.
  std::atomic<std::thread::id> loopThread_{};
  std::atomic<bool> loopEnded_{false};
  WorkerPool handlerPool_;
  // Seals and opens the big batches of busy connections off the loop; threads start with such
  // work and retire without it.
  norvex::TaskGroup cryptoTasks_;

  std::mutex postMu_;
  bool closed_ = false;    // under postMu_
  std::once_flag joined_;  // Close's joining happens once

  // Loop-thread state.
  bool stopped_ = false;
  std::shared_ptr<yamux::MemoryBudget> budget_;  // shared by every connection's muxer
  std::vector<asio::ip::tcp::acceptor> listeners_;
  uint64_t nextConnId_ = 1;
  std::unordered_map<uint64_t, ConnPtr> conns_;
  std::unordered_map<uint64_t, ConnPtr> lingering_;  // closed, still sending their go away
  std::unordered_map<PeerID, std::vector<ConnPtr>> readyConns_;  // upgraded connections
  std::unordered_map<PeerID, size_t> handlerStreamsPerPeer_;     // inbound streams with handlers
  std::unordered_map<PeerID, std::unique_ptr<Dial>> dials_;
  uint64_t nextWaiterId_ = 1;
  uint64_t nextStreamHandle_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<StreamState>> streams_;
  std::unordered_map<std::string, std::shared_ptr<StreamHandler>> handlers_;
  // The handlers whose streams the loop holds until their first message is there.
  std::unordered_map<std::string, std::shared_ptr<const FirstMessage>> firstMessages_;
  std::unordered_map<std::string, std::shared_ptr<const LoopService>> loopServices_;
  // Streams each peer holds of each loop-served protocol.
  std::unordered_map<PeerID, std::unordered_map<std::string, size_t>> servedPerPeer_;
  std::vector<uint8_t> readScratch_;
  uint64_t nextSpliceId_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<Splice>> splices_;
  std::vector<std::shared_ptr<quic::Endpoint>> quicListeners_;
  // Made on the first QUIC dial of a family that no listener serves: [0] IPv4, [1] IPv6.
  std::shared_ptr<quic::Endpoint> quicDialers_[2];
  // The TLS certificate every QUIC endpoint of the host shares, made with the first of them.
  std::shared_ptr<const quic::Credentials> quicCredentials_;
  norvex::Result<std::shared_ptr<const quic::Credentials>> quicCredentials();
};

}  // namespace p2p::host
