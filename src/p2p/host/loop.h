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
#include "p2p/host/host.h"
#include "p2p/host/worker_pool.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/session.h"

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
  template <class T, class Start>
  norvex::Result<T> Call(const norvex::Context& ctx, Start start) {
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
  void newStream(std::shared_ptr<Op<Stream>> op, PeerID peer, std::string protocol,
                 bool allowLimited);
  // A stream over one given connection, which must still be open.
  void newStreamOn(std::shared_ptr<Op<Stream>> op, uint64_t conn, std::string protocol);
  void listConns(std::shared_ptr<Op<std::vector<ConnInfo>>> op, std::optional<PeerID> peer);
  void bufferedBytes(std::shared_ptr<Op<size_t>> op);
  void closePeer(std::shared_ptr<Op<void>> op, PeerID peer);
  void setHandler(std::string protocol, std::shared_ptr<StreamHandler> handler);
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
  void streamWrite(std::shared_ptr<Op<void>> op, uint64_t handle, std::span<const uint8_t> data);
  enum class Shut { kWrite, kBoth, kReset };
  void streamShut(std::shared_ptr<Op<void>> op, uint64_t handle, Shut how);
  void streamDeadline(uint64_t handle, bool read, bool write, norvex::Context::TimePoint t);
  void streamRelease(uint64_t handle);

 private:
  Loop(Options options, PeerID self, Hooks hooks);

  using ConnPtr = std::shared_ptr<Conn>;

  // Stops a debug build when loop-only code runs on another thread than the loop's, once that
  // thread has started.
  void assertOnLoop() const {
#ifndef NDEBUG
    const std::thread::id loopThread = loopThread_.load();
    assert((loopThread == std::thread::id() || loopThread == std::this_thread::get_id()) &&
           "loop-only code called off the loop thread");
#endif
  }

  // The loop's life (loop.cpp).
  void shutdown();

  // Accepting (loop_accept.cpp).
  void acceptNext(size_t listener);
  // Whether an inbound connection from remote fits the limits; may drop a pending handshake of
  // a busier address to make room.
  bool admitInbound(const asio::ip::tcp::endpoint& remote);
  // Whether a connection of ours fits under maxConnections; with evict, closes an inbound
  // connection when that is what it takes.
  bool roomForOutbound(bool evict);

  // A connection's socket I/O and its end (loop_connection.cpp).
  ConnPtr addConn(asio::ip::tcp::socket socket, Direction direction,
                  std::optional<crypto::PublicKey> expectedKey);
  void startRead(const ConnPtr& c);
  void startWrite(const ConnPtr& c);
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
  uint64_t dialPeer(const PeerID& peer, const std::vector<Multiaddr>& addrs, DialDone done);
  void cancelWaiter(const PeerID& peer, uint64_t waiter, const norvex::Error& err);
  void dialNextEndpoint(Dial& dial);
  void finishDial(const PeerID& peer, norvex::Result<ConnPtr> r);

  // Opening, negotiating and dropping streams (loop_streams.cpp).
  // With served, the loop serves the stream once it is agreed, and limit bounds it from now.
  void openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c, const std::string& protocol,
                  std::unique_ptr<Served> served = {}, norvex::Duration limit = {});
  void onMuxerEvent(const ConnPtr& c, const yamux::Event& ev);
  void negotiateStream(StreamState& s);
  void onStreamNegotiated(StreamState& s);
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

  Options options_;
  PeerID self_;
  Hooks hooks_;
  std::vector<Multiaddr> addrs_;

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard_;
  std::thread thread_;
  std::atomic<std::thread::id> loopThread_{};  // set by the loop thread as it starts
  WorkerPool handlerPool_;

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
  std::unordered_map<std::string, std::shared_ptr<const LoopService>> loopServices_;
  // Streams each peer holds of each loop-served protocol.
  std::unordered_map<PeerID, std::unordered_map<std::string, size_t>> servedPerPeer_;
  std::vector<uint8_t> readScratch_;
};

}  // namespace p2p::host
