#include "p2p/quic/endpoint.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/time.h"
#include "p2p/quic/certificate.h"
#include "p2p/quic/endpoint_internal.h"

namespace p2p::quic {
namespace {

using norvex::Bytes;
using norvex::ByteView;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using udp = asio::ip::udp;

constexpr size_t kCIDLength = 16;
constexpr size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Packets written per turn of the executor, so one busy connection cannot starve the others.
constexpr int kPacketsPerFlush = 64;
// Packets of one size that go to the kernel in one call, which cuts them into datagrams (UDP
// GSO): as many as fit a datagram's 64 KiB, and the kernel takes 64 at most.
constexpr size_t kSegmentsPerSend = std::min<size_t>(64, 65'000 / kMaxPacket);
constexpr int kSocketBuffer = 4 << 20;
constexpr int kDatagramsPerBurst = 64;
// Room for each datagram of a burst after its first, read in one call: what every QUIC stack
// sends, and more. A larger one (a path MTU probe past it, say) is dropped, which such a probe
// is built to survive.
constexpr size_t kBurstSlot = 4096;
// Errors read off the socket's error queue per turn of the executor; what is left waits for the
// next turn, so that a flood of ICMP cannot hold the executor.
constexpr int kErrorsPerRead = 256;
constexpr std::string_view kALPN = "libp2p";
// How long a Retry token stays good, and how many validated handshakes past the limit we take.
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
constexpr size_t kValidatedHandshakesFactor = 4;
// A peer may send packets that carry nothing for the streams (keep-alives, acknowledgements of
// nothing new) only so fast: past this many within the window, with no stream moving in between,
// it is broken or hostile and the connection ends. An idle connection sends a few a minute.
constexpr uint64_t kEmptyPacketBudget = 1000;
constexpr ngtcp2_duration kEmptyPacketWindow = 10 * NGTCP2_SECONDS;
// The keep-alive timeout that switches keep-alive off. Before 1.0 the library takes 0 for it and
// adds any other value to the time of the last packet: the largest value wraps round to a time
// already past, and the connection sends a keep-alive every time it is asked to write.
#if NGTCP2_VERSION_NUM < 0x010000
constexpr ngtcp2_duration kKeepAliveOff = 0;
#else
constexpr ngtcp2_duration kKeepAliveOff = UINT64_MAX;
#endif
// TLS 1.3 only; middlebox compatibility mode has no place inside QUIC.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1";

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void randomBytes(uint8_t* dest, size_t n) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, n) < 0) std::abort();
}

ngtcp2_cid randomCID() {
  ngtcp2_cid cid{};
  cid.datalen = kCIDLength;
  randomBytes(cid.data, kCIDLength);
  return cid;
}

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

norvex::Error quicError(std::string_view doing, int code) {
  return Errorf("quic: %s: %s", doing, ngtcp2_strerror(code));
}

// What the peer said when it closed the connection: its reason, or else the TLS alert of a
// refused handshake, the transport error or the application's code.
norvex::Error peerClosed(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string cause;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    if (cc.error_code != 0) cause = norvex::Sprintf(": code %d", cc.error_code);
  } else if (cc.error_code >= NGTCP2_CRYPTO_ERROR && cc.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    const char* alert = gnutls_alert_get_name(
        static_cast<gnutls_alert_description_t>(cc.error_code - NGTCP2_CRYPTO_ERROR));
    cause = norvex::Sprintf(": tls alert %s", alert != nullptr ? alert : "unknown");
  } else if (cc.error_code != NGTCP2_NO_ERROR) {
    cause = norvex::Sprintf(": transport error 0x%x", cc.error_code);
  }
  // Our own endpoints say the cause in words.
  if (cc.reason != nullptr && cc.reasonlen > 0) {
    cause = ": " + std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  }
  return Errorf("%w: by peer%s", ErrConnectionClosed, cause);
}

// What one stream has to send: bytes stay here until the peer acknowledges them, because the
// library retransmits from our memory rather than keeping a copy.
class sendBuffer {
 public:
  void Append(ByteView data) {
    if (!data.empty()) chunks_.emplace_back(data.begin(), data.end());
    end_ += data.size();
  }
  uint64_t Unsent() const { return end_ - handed_; }
  size_t Unacked() const { return static_cast<size_t>(end_ - acked_); }
  // Up to n vectors of what the library has not been given yet.
  size_t Pending(ngtcp2_vec* vecs, size_t n) const {
    uint64_t skip = handed_ - acked_ + frontSkip_;
    size_t count = 0;
    for (const Bytes& chunk : chunks_) {
      if (count == n) break;
      if (skip >= chunk.size()) {
        skip -= chunk.size();
        continue;
      }
      vecs[count].base = const_cast<uint8_t*>(chunk.data() + skip);
      vecs[count].len = chunk.size() - static_cast<size_t>(skip);
      skip = 0;
      ++count;
    }
    return count;
  }
  void Handed(uint64_t n) { handed_ += n; }
  void Acked(uint64_t n) {
    acked_ += n;
    frontSkip_ += n;
    while (!chunks_.empty() && frontSkip_ >= chunks_.front().size()) {
      frontSkip_ -= chunks_.front().size();
      chunks_.pop_front();
    }
  }

 private:
  std::deque<Bytes> chunks_;
  uint64_t frontSkip_ = 0;
  uint64_t acked_ = 0;
  uint64_t handed_ = 0;
  uint64_t end_ = 0;
};

class credentialsImpl final : public Credentials {
 public:
  credentialsImpl(Certificate cert, const crypto::PrivateKey& hostKey) : cert_(std::move(cert)) {
    // Stateless reset tokens come from the host key, not from a secret of this run: a host that
    // restarts on its port can then end at their first packet the connections its previous run
    // held, and their peers dial again at once instead of writing into them until the idle
    // timeout.
    const norvex::SecretBytes key = hostKey.Marshal();
    static constexpr std::string_view kLabel = "quic stateless reset";
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), kLabel.data(), kLabel.size(),
                         resetSecret_.data()) < 0) {
      std::abort();
    }
  }
  ~credentialsImpl() override {
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
    if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  }

  Result<void> init() {
    int rc = gnutls_certificate_allocate_credentials(&cred_);
    gnutls_x509_crt_t crt = cert_.Crt();
    if (rc >= 0) rc = gnutls_certificate_set_x509_key(cred_, &crt, 1, cert_.Key());
    // Parsed once here rather than for every handshake.
    if (rc >= 0) rc = gnutls_priority_init(&priority_, kPriority, nullptr);
    if (rc < 0) return Fail(Errorf("quic: credentials: %s", gnutls_strerror(rc)));
    return {};
  }

  Certificate cert_;
  std::array<uint8_t, 32> resetSecret_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
};

class endpointImpl;
class connImpl;

class streamImpl final : public Stream, public std::enable_shared_from_this<streamImpl> {
 public:
  streamImpl(std::weak_ptr<connImpl> conn, const Options& options)
      : conn_(std::move(conn)), budget_(options.Budget), window_(options.InitialStreamWindow) {}
  ~streamImpl() override {
    if (budget_) budget_->Release(charged_);
  }

  int64_t ID() const override { return id_; }
  void SetHandlers(Handlers handlers) override;
  void OnSent(std::function<void()> handler) override { onSent_ = std::move(handler); }
  void Write(ByteView data, bool fin) override;
  size_t Buffered() const override { return send_.Unacked(); }
  void Consumed(size_t n) override;
  void Reset(uint64_t code) override;

  // Called by the connection.
  void deliver(ByteView data, bool fin);
  void acked(uint64_t n);
  void end(norvex::Result<void> outcome);
  // Takes the first window from the budget, if there is one.
  bool charge();

  int64_t id_ = -1;

  sendBuffer send_;
  bool fin_ = false;        // asked for
  bool finHanded_ = false;  // given to the library
  bool blocked_ = false;
  bool ended_ = false;

 private:
  uint64_t retune(size_t consumed, const Options& options);
  void settle();

  std::weak_ptr<connImpl> conn_;
  Handlers handlers_;
  // The receive window is what the peer may still send plus what is unread; the budget holds it
  // while the stream lives, and then only what is unread.
  std::shared_ptr<yamux::MemoryBudget> budget_;
  uint64_t window_;
  uint64_t unread_ = 0;
  size_t charged_ = 0;
  // What arrived before anyone listened.
  Bytes early_;
  bool earlyFin_ = false;
  std::optional<norvex::Result<void>> earlyEnd_;
  std::function<void()> onSent_;
  bool sentQueued_ = false;
};

class connImpl final : public Connection, public std::enable_shared_from_this<connImpl> {
 public:
  connImpl(endpointImpl& ep, bool client, const udp::endpoint& remote,
           std::optional<multiformats::PeerID> expected, Endpoint::DialDone done);
  ~connImpl() override;

  const multiformats::PeerID& RemotePeer() const override { return peer_; }
  udp::endpoint RemoteEndpoint() const override { return remote_; }
  void OpenStream(std::function<void(Result<std::shared_ptr<Stream>>)> done) override;
  void OnStream(std::function<void(std::shared_ptr<Stream>)> handler) override {
    onStream_ = std::move(handler);
  }
  void OnClose(std::function<void(const norvex::Error&)> handler) override {
    onClose_ = std::move(handler);
  }
  void Close() override;

  // Makes the library connection and its TLS session. For a server, hd is the client's Initial,
  // and odcid the id it first chose when it comes back after a Retry.
  Result<void> init(const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid = nullptr);
  void read(ByteView datagram, const udp::endpoint& from);
  void scheduleFlush();
  void flush();
  void finish(const norvex::Error& err);
  bool handshaken() const { return handshaken_; }
  bool client() const { return client_; }
  bool finished() const { return finished_; }

  // The library's callbacks, each reached through the connection's user data.
  static int onHandshakeCompleted(ngtcp2_conn*, void* self);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t*,
                              size_t, void* self, void* stream);
  static int onAcked(ngtcp2_conn*, int64_t, uint64_t, uint64_t len, void*, void* stream);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* self);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* self,
                           void* stream);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* self,
                           void* stream);
  static int onStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* self, void* stream);
  static int onExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* self);
  static int onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void*, void* stream);
  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* self);
  static int onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);
  static int verifyPeer(gnutls_session_t session);
  std::shared_ptr<streamImpl> addStream(int64_t id, std::shared_ptr<streamImpl> s = nullptr);

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  Bytes clientSecret_;  // kept for tests only (Quirks::keepSecrets)

 private:
  ngtcp2_path path();
  void send(const uint8_t* data, size_t len);
  void armTimer();
  void onTimer();
  void openPending();
  void keepAlive();
  void shutdownStream(int64_t id, uint64_t code);
  // Sends CONNECTION_CLOSE with err's text as the reason, then ends.
  void closeWith(ngtcp2_connection_close_error& ccerr, const norvex::Error& err);
  // Writes the connection close and sends it; the state it leaves is the caller's to finish.
  void sendClose(const ngtcp2_connection_close_error& ccerr);
  // Counts a packet of the peer's that moved no stream; true when the budget is spent.
  bool overEmptyBudget(ngtcp2_tstamp ts);

  endpointImpl& ep_;
  bool client_;
  udp::endpoint remote_;
  udp::endpoint local_;
  std::optional<multiformats::PeerID> expected_;
  Endpoint::DialDone dialDone_;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  ngtcp2_tstamp timerAt_ = 0;
  ngtcp2_tstamp unpacedSince_ = 0;  // when the first packet went that was not paced yet
  ngtcp2_crypto_conn_ref ref_{};
  multiformats::PeerID peer_;
  std::optional<norvex::Error> verifyError_;
  bool handshaken_ = false;
  bool finished_ = false;
  bool flushQueued_ = false;
  bool touched_ = false;
  bool progress_ = false;  // the packet being read moved a stream
  uint64_t emptyPackets_ = 0;
  ngtcp2_tstamp emptySince_ = 0;
  std::vector<std::string> cids_;
  std::map<int64_t, std::shared_ptr<streamImpl>> streams_;
  std::deque<std::function<void(Result<std::shared_ptr<Stream>>)>> pendingOpens_;
  std::function<void(std::shared_ptr<Stream>)> onStream_;
  std::function<void(const norvex::Error&)> onClose_;

  friend class endpointImpl;
  friend class streamImpl;
};

class endpointImpl final : public Endpoint, public std::enable_shared_from_this<endpointImpl> {
 public:
  endpointImpl(asio::io_context& io, Options options) : io_(io), options_(options), socket_(io) {}
  ~endpointImpl() override;

  Result<void> open(std::shared_ptr<const Credentials> credentials, const udp::endpoint& local);

  udp::endpoint LocalEndpoint() const override { return local_; }
  void Dial(const udp::endpoint& remote, const multiformats::PeerID& expected,
            DialDone done) override;
  void SendDatagram(const udp::endpoint& remote, ByteView data) override {
    sendSegments(remote, data.data(), data.size(), data.size());
  }
  // Sends len bytes as datagrams of segment bytes each, the last one shorter when it comes out
  // so: in one system call where the kernel segments UDP, else one by one. A datagram the socket
  // cannot take now is lost like any other; QUIC resends.
  void sendSegments(const udp::endpoint& to, const uint8_t* data, size_t len, size_t segment);
  void OnConnection(std::function<void(std::shared_ptr<Connection>)> handler) override {
    onConnection_ = std::move(handler);
  }
  uint64_t DroppedDatagrams() const override { return dropped_; }
  uint64_t RetriesSent() const override { return retries_; }
  size_t ConnectionCount() const override { return conns_.size(); }
  void Close() override;

  void registerCID(const std::string& key, const std::shared_ptr<connImpl>& conn) {
    byCID_[key] = conn;
  }
  void unregisterCID(const std::string& key) { byCID_.erase(key); }
  void remove(const std::shared_ptr<connImpl>& conn) { conns_.erase(conn); }
  void accepted(const std::shared_ptr<connImpl>& conn) {
    if (onConnection_) onConnection_(conn);
  }
  void touch(const std::shared_ptr<connImpl>& conn);
  void resetToken(uint8_t* token, const ngtcp2_cid& cid) const {
    const auto& secret = credentials_->resetSecret_;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) !=
        0) {
      std::abort();
    }
  }

  asio::io_context& io_;
  Options options_;
  Quirks quirks_;
  // The certificates of the peers met so far, so that meeting one again costs no signatures.
  VerifiedChains verified_;
  udp::socket socket_;
  udp::endpoint local_;
  std::shared_ptr<const credentialsImpl> credentials_;

  void onDatagram(ByteView data, const udp::endpoint& from);
  void flushTouched();

 private:
  void receive();
  // One datagram, by asio.
  void sendOne(const udp::endpoint& to, const uint8_t* data, size_t len);
  void sendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t received,
                          const udp::endpoint& to);
  // With IP_RECVERR on, every ICMP error the kernel takes for this socket is queued on its error
  // queue and also fails the socket's next send or receive, whatever that call was for: such a
  // failure means only that the queue has something, and the call is tried once more.
  void queueErrorRead();
  void readErrors();
  // remote's port is unreachable: the handshakes dialled to it end, nothing else does.
  void refused(const udp::endpoint& remote);
  void sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to);
  void onBurst(size_t first);
  size_t pendingHandshakes() const;

  std::array<uint8_t, 32> secret_{};
  std::array<uint8_t, 65536> buffer_{};
  std::vector<uint8_t> burst_ = std::vector<uint8_t>((kDatagramsPerBurst - 1) * kBurstSlot);
  udp::endpoint sender_;
  std::map<std::string, std::weak_ptr<connImpl>> byCID_;
  std::vector<std::shared_ptr<connImpl>> touched_;
  std::set<std::shared_ptr<connImpl>> conns_;
  std::function<void(std::shared_ptr<Connection>)> onConnection_;
  uint64_t dropped_ = 0;
  uint64_t retries_ = 0;
  static constexpr int kResetsPerSecond = 64;
  ngtcp2_tstamp resetWindowStart_ = 0;
  int resetsInWindow_ = 0;
  bool closed_ = false;
  bool errorReadQueued_ = false;
  bool segmentation_ = true;  // until the kernel or the device refuses it

 public:
  Activity activity_;
  // Where a flush puts its packets, shared: every flush runs on the executor.
  std::vector<uint8_t> batch_ = std::vector<uint8_t>(kSegmentsPerSend * kMaxPacket);
};

// ---- streams

void streamImpl::SetHandlers(Handlers handlers) {
  handlers_ = std::move(handlers);
  if (!early_.empty() || earlyFin_) {
    Bytes data = std::move(early_);
    early_.clear();
    if (handlers_.OnData) handlers_.OnData(data, earlyFin_);
  }
  if (earlyEnd_) {
    ended_ = false;
    end(*std::move(earlyEnd_));
  }
}

void streamImpl::deliver(ByteView data, bool fin) {
  unread_ += data.size();
  if (!handlers_.OnData) {
    early_.insert(early_.end(), data.begin(), data.end());
    earlyFin_ = earlyFin_ || fin;
    return;
  }
  handlers_.OnData(data, fin);
}

void streamImpl::acked(uint64_t n) {
  send_.Acked(n);
  if (sentQueued_ || !onSent_) return;
  auto c = conn_.lock();
  if (!c) return;
  sentQueued_ = true;
  asio::post(c->ep_.io_, [weak = weak_from_this()] {
    auto s = weak.lock();
    if (!s) return;
    s->sentQueued_ = false;
    if (!s->ended_ && s->onSent_) s->onSent_();
  });
}

void streamImpl::end(norvex::Result<void> outcome) {
  if (ended_) return;
  ended_ = true;
  onSent_ = nullptr;
  settle();
  if (!handlers_.OnClose) {
    earlyEnd_ = std::move(outcome);
    return;
  }
  auto onClose = std::move(handlers_.OnClose);
  handlers_ = {};
  onClose(std::move(outcome));
}

void streamImpl::Write(ByteView data, bool fin) {
  if (fin_ || ended_) return;
  send_.Append(data);
  fin_ = fin;
  if (auto c = conn_.lock()) c->scheduleFlush();
}

bool streamImpl::charge() {
  if (budget_ && !budget_->Reserve(window_)) return false;
  if (budget_) charged_ = window_;
  return true;
}

void streamImpl::settle() {
  if (!budget_ || charged_ <= unread_) return;
  budget_->Release(charged_ - unread_);
  charged_ = unread_;
}

// How far the peer's credit moves after the reader consumed n bytes: as far, so that the window
// stays; less while the budget runs short, down to the first window; further, up to the largest,
// while the reader keeps up and the budget has room (as Yamux's windows do).
uint64_t streamImpl::retune(size_t n, const Options& options) {
  const uint64_t held = window_ - n;
  uint64_t next = window_;
  yamux::MemoryBudget* budget = budget_.get();
  const size_t keep = budget ? budget->Limit() / 4 : 0;
  if (budget && window_ > options.InitialStreamWindow && budget->Available() < keep) {
    next = std::max(options.InitialStreamWindow, held);
    budget->Release(window_ - next);
  } else if (unread_ == 0 && window_ < options.StreamWindow) {
    const uint64_t want = std::min(2 * window_, options.StreamWindow) - window_;
    next += budget ? budget->ReserveBelow(want, keep) : want;
  }
  if (budget) charged_ = next;
  window_ = next;
  return next - held;
}

void streamImpl::Consumed(size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, unread_));
  unread_ -= n;
  auto c = conn_.lock();
  if (ended_ || !c || c->finished() || n == 0) {
    settle();
    return;
  }
  ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, retune(n, c->ep_.options_));
  ngtcp2_conn_extend_max_offset(c->conn_, n);
  c->scheduleFlush();
}

void streamImpl::Reset(uint64_t code) {
  auto c = conn_.lock();
  if (!c || c->finished() || ended_) return;
  unread_ = 0;  // what was delivered is dropped with the stream
  ngtcp2_conn_shutdown_stream(c->conn_, id_, code);
  end(Fail(Errorf("%w: by us with code %d", ErrStreamReset, code)));
  c->scheduleFlush();
}

// ---- connections

connImpl::~connImpl() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

connImpl::connImpl(endpointImpl& ep, bool client, const udp::endpoint& remote,
                   std::optional<multiformats::PeerID> expected, Endpoint::DialDone done)
    : ep_(ep),
      client_(client),
      remote_(remote),
      expected_(std::move(expected)),
      dialDone_(std::move(done)),
      timer_(ep.io_) {}

ngtcp2_path connImpl::path() {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local_.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote_.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
  return p;
}

Result<void> connImpl::init(const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid) {
  local_ = ep_.local_;
  ngtcp2_callbacks cb{};
  if (client_) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAcked;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.stream_stop_sending = onStopSending;
  cb.extend_max_local_streams_bidi = onExtendMaxLocalStreams;
  cb.extend_max_stream_data = onExtendMaxStreamData;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewCID;
  cb.remove_connection_id = onRemoveCID;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.max_tx_udp_payload_size = kMaxPacket;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ep_.options_.HandshakeTimeout).count());
  settings.max_window = ep_.options_.ConnectionWindow;
  settings.max_stream_window = 0;  // the streams tune their windows themselves

  const Options& o = ep_.options_;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = o.MaxStreams;
  params.initial_max_streams_uni = 0;  // the peer may open none
  params.initial_max_stream_data_bidi_local = o.InitialStreamWindow;
  params.initial_max_stream_data_bidi_remote = o.InitialStreamWindow;
  params.initial_max_data = o.ConnectionWindow;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(o.IdleTimeout).count());

  const ngtcp2_cid scid = randomCID();
  cids_.push_back(cidKey(scid.data, scid.datalen));
  ngtcp2_path p = path();
  int rc = 0;
  if (client_) {
    ngtcp2_cid dcid = randomCID();
    rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                &params, nullptr, this);
  } else {
    params.original_dcid = odcid != nullptr ? *odcid : hd->dcid;
    if (odcid != nullptr) {
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    ep_.resetToken(params.stateless_reset_token, scid);
    cids_.push_back(cidKey(hd->dcid.data, hd->dcid.datalen));
    rc = ngtcp2_conn_server_new(&conn_, &hd->scid, &scid, &p, hd->version, &cb, &settings, &params,
                                nullptr, this);
  }
  if (rc != 0) return Fail(quicError("new connection", rc));

  // A client offers one key share, X25519's, which every libp2p peer takes: the default second
  // one (P-256) would cost a key generation on every dial for nothing.
  if (rc = gnutls_init(&tls_, client_ ? GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP : GNUTLS_SERVER);
      rc != 0) {
    return Fail(Errorf("quic: tls session: %s", gnutls_strerror(rc)));
  }
  rc = client_ ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
               : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rc != 0) return Fail(norvex::NewError("quic: configure tls session"));
  const Quirks& quirks = ep_.quirks_;
  const std::string_view offered = quirks.alpn.empty() ? kALPN : std::string_view(quirks.alpn);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(offered.data())),
                      static_cast<unsigned>(offered.size())};
  if ((rc = quirks.priority.empty()
                ? gnutls_priority_set(tls_, ep_.credentials_->priority_)
                : gnutls_priority_set_direct(tls_, quirks.priority.c_str(), nullptr)) < 0 ||
      (rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_.credentials_->cred_)) < 0 ||
      (rc = gnutls_alpn_set_protocols(tls_, &alpn, 1,
                                      quirks.alpn.empty() ? GNUTLS_ALPN_MANDATORY : 0)) < 0) {
    return Fail(Errorf("quic: tls session: %s", gnutls_strerror(rc)));
  }
  if (!client_) gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(tls_, verifyPeer);
  if (quirks.keepSecrets) {
    gnutls_session_set_keylog_function(
        tls_, [](gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
          auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
          if (std::string_view(label) == "CLIENT_TRAFFIC_SECRET_0") {
            static_cast<connImpl*>(ref->user_data)
                ->clientSecret_.assign(secret->data, secret->data + secret->size);
          }
          return 0;
        });
  }
  ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<connImpl*>(ref->user_data)->conn_;
  };
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

int connImpl::verifyPeer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* self = static_cast<connImpl*>(ref->user_data);
  // The protocol is settled before any certificate is checked; a peer that settled none or
  // another is not one of ours, whatever GnuTLS makes of its absence.
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != kALPN) {
    self->verifyError_ =
        Errorf("quic: tls handshake: the peer did not agree to ALPN \"%s\"", kALPN);
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<ByteView> chain;
  for (unsigned i = 0; certs != nullptr && i < count; ++i) {
    chain.emplace_back(certs[i].data, certs[i].size);
  }
  auto id = self->ep_.verified_.PeerID(chain, norvex::Time::Now());
  if (!id) {
    self->verifyError_ = id.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (self->expected_ && *id != *self->expected_) {
    self->verifyError_ = Errorf("%w: expected %s, got %s", ErrPeerIDMismatch,
                                self->expected_->ToString(), id->ToString());
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  self->peer_ = *id;
  return 0;
}

void connImpl::read(ByteView datagram, const udp::endpoint& from) {
  auto self = shared_from_this();
  ngtcp2_path p = path();
  udp::endpoint sender = from;
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(sender.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(sender.size());
  ngtcp2_pkt_info pi{};
  progress_ = false;
  const ngtcp2_tstamp ts = timestamp();
  const int rc = ngtcp2_conn_read_pkt(conn_, &p, &pi, datagram.data(), datagram.size(), ts);
  if (rc != 0) {
    if (rc == NGTCP2_ERR_DRAINING) {
      finish(peerClosed(conn_));
      return;
    }
    if (rc == NGTCP2_ERR_CLOSING) {
      finish(ErrConnectionClosed);
      return;
    }
    if (rc == NGTCP2_ERR_DROP_CONN) {
      finish(quicError("read", rc));
      return;
    }
    norvex::Error err = quicError("read", rc);
    if (rc == NGTCP2_ERR_CRYPTO) {
      if (verifyError_) {
        err = *verifyError_;
      } else {
        const auto alert =
            static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_));
        const char* name = gnutls_alert_get_name(alert);
        err = Errorf("quic: tls handshake: %s", name != nullptr ? name : "failed");
        // A hello of an older version leaves that version as the session's.
        const gnutls_protocol_t version = gnutls_protocol_get_version(tls_);
        if (version != GNUTLS_TLS1_3 && version != GNUTLS_VERSION_UNKNOWN) {
          err = Errorf("quic: tls handshake: %s refused, QUIC needs TLS 1.3",
                       gnutls_protocol_get_name(version));
        }
      }
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rc == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rc, nullptr, 0);
    }
    closeWith(ccerr, err);
    return;
  }
  // A packet that moved a stream ends the run: a long transfer has acknowledgements and window
  // updates in plenty between its data, and only a run of nothing else is a storm.
  if (progress_) {
    emptyPackets_ = 0;
  } else if (handshaken_ && overEmptyBudget(ts)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_PROTOCOL_VIOLATION, nullptr,
                                                      0);
    closeWith(ccerr, Errorf("%w: the peer sent %d packets in a row that carried nothing",
                            ErrConnectionClosed, emptyPackets_));
    return;
  }
  // Answered once the datagrams waiting on the socket are all read: one flush (and one
  // acknowledgement) for a whole burst.
  ep_.touch(self);
}

bool connImpl::overEmptyBudget(ngtcp2_tstamp ts) {
  if (emptyPackets_ == 0 || ts - emptySince_ > kEmptyPacketWindow) {
    emptyPackets_ = 0;
    emptySince_ = ts;
  }
  return ++emptyPackets_ > kEmptyPacketBudget;
}

void connImpl::closeWith(ngtcp2_connection_close_error& ccerr, const norvex::Error& err) {
  // The cause goes to the peer as the reason, so that its error names it too.
  const std::string reason = err.Text().substr(0, 256);
  ccerr.reason = reinterpret_cast<uint8_t*>(const_cast<char*>(reason.data()));
  ccerr.reasonlen = reason.size();
  sendClose(ccerr);
  finish(err);
}

void connImpl::sendClose(const ngtcp2_connection_close_error& ccerr) {
  std::array<uint8_t, kMaxPacket> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                            buf.size(), &ccerr, timestamp());
  if (n > 0) send(buf.data(), static_cast<size_t>(n));
}

void connImpl::send(const uint8_t* data, size_t len) { ep_.sendSegments(remote_, data, len, len); }

void connImpl::scheduleFlush() {
  if (flushQueued_ || finished_) return;
  flushQueued_ = true;
  asio::post(ep_.io_, [weak = weak_from_this()] {
    if (auto c = weak.lock()) {
      c->flushQueued_ = false;
      if (!c->finished_) c->flush();
    }
  });
}

void connImpl::flush() {
  if (finished_) return;
  // Packets go out in runs of one size, the last of a run possibly shorter.
  std::vector<uint8_t>& batch = ep_.batch_;
  size_t used = 0;
  size_t segment = 0;
  const auto sendRun = [&] {
    if (used > 0) ep_.sendSegments(remote_, batch.data(), used, segment);
    used = 0;
    segment = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = timestamp();
  std::vector<streamImpl*> ready;
  for (auto& [id, s] : streams_) {
    if (!s->ended_ && !s->blocked_ && (s->send_.Unsent() > 0 || (s->fin_ && !s->finHanded_))) {
      ready.push_back(s.get());
    }
  }
  size_t next = 0;
  int packets = 0;
  while (packets < kPacketsPerFlush) {
    streamImpl* s = next < ready.size() ? ready[next] : nullptr;
    std::array<ngtcp2_vec, 16> vecs{};
    size_t count = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t id = -1;
    if (s != nullptr) {
      id = s->ID();
      count = s->send_.Pending(vecs.data(), vecs.size());
      uint64_t total = 0;
      for (size_t i = 0; i < count; ++i) total += vecs[i].len;
      if (s->fin_ && total == s->send_.Unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    if (batch.size() - used < kMaxPacket) sendRun();
    ngtcp2_ssize accepted = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.data() + used, kMaxPacket, &accepted,
                                  flags, id, vecs.data(), count, ts);
    if (s != nullptr && accepted >= 0) {
      s->send_.Handed(static_cast<uint64_t>(accepted));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->send_.Unsent() == 0) s->finHanded_ = true;
      if (s->send_.Unsent() == 0 && (!s->fin_ || s->finHanded_)) ++next;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s != nullptr) {
        s->blocked_ = true;
        ++next;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s != nullptr) {
        ++next;
        continue;
      }
      finish(quicError("write", static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    const auto len = static_cast<size_t>(n);
    if (segment == 0 || len == segment) {
      segment = len;
      used += len;
    } else if (len < segment) {
      used += len;
      sendRun();
    } else {  // longer than the run: the run goes first, and this one starts the next
      const size_t run = used;
      ep_.sendSegments(remote_, batch.data(), run, segment);
      std::memmove(batch.data(), batch.data() + run, len);
      used = len;
      segment = len;
    }
    ++packets;
    if (packets == kPacketsPerFlush) scheduleFlush();
  }
  sendRun();
  // Pacing spaces packets at the rate of the round trip known so far, which before the first
  // sample is the 333 ms default: it would hold the second flight (a client's certificate and
  // Finished) back by tens of milliseconds whatever the path. So the flights before the first
  // sample, at most the initial window, go out unpaced. Their bytes count towards the pace once
  // a sample exists, as sent when the first of them went: counted from the sample's time, they
  // would hold the first stream bytes after the handshake back by a good part of a round trip.
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.first_rtt_sample_ts == UINT64_MAX) {
    if (packets > 0 && unpacedSince_ == 0) unpacedSince_ = ts;
  } else {
    ngtcp2_conn_update_pkt_tx_time(conn_, unpacedSince_ != 0 ? unpacedSince_ : ts);
    unpacedSince_ = 0;
  }
  armTimer();
}

void connImpl::armTimer() {
  // A wait under way that ends no later than the library's next expiry stays: should it come
  // early, it finds nothing due and arms again. Moving the timer on every flush would cost a
  // cancelled wait and a system call each time.
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX || (timerArmed_ && timerAt_ <= expiry)) return;
  timerArmed_ = true;
  timerAt_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(static_cast<int64_t>(expiry))));
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->timerArmed_ = false;
      c->onTimer();
    }
  });
}

void connImpl::onTimer() {
  if (finished_) return;
  auto self = shared_from_this();
  ++ep_.activity_.timerWakeups;
  const int rc = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rc == NGTCP2_ERR_IDLE_CLOSE) {
    finish(Errorf("%w: idle", ErrConnectionClosed));
    return;
  }
  if (rc != 0) {
    finish(quicError("timer", rc));
    return;
  }
  flush();
}

void connImpl::finish(const norvex::Error& err) {
  if (finished_) return;
  finished_ = true;
  auto self = shared_from_this();
  timer_.cancel();
  for (const std::string& key : cids_) ep_.unregisterCID(key);
  ep_.remove(self);
  auto streams = std::move(streams_);
  for (auto& [id, s] : streams) s->end(Fail(err));
  auto opens = std::move(pendingOpens_);
  for (auto& open : opens) open(Fail(err));
  if (dialDone_) {
    auto done = std::move(dialDone_);
    done(Fail(err));
    return;
  }
  if (handshaken_ && onClose_) {
    auto onClose = std::move(onClose_);
    onClose(err);
  }
}

void connImpl::Close() {
  if (finished_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  sendClose(ccerr);
  finish(Errorf("%w: by us", ErrConnectionClosed));
}

std::shared_ptr<streamImpl> connImpl::addStream(int64_t id, std::shared_ptr<streamImpl> s) {
  if (!s) s = std::make_shared<streamImpl>(weak_from_this(), ep_.options_);
  s->id_ = id;
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  keepAlive();
  return s;
}

void connImpl::keepAlive() {
  // Streams open: the connection must outlive quiet spells; none open: the idle time may end it.
  const auto half =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ep_.options_.IdleTimeout) / 2;
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, streams_.empty() ? kKeepAliveOff : static_cast<ngtcp2_duration>(half.count()));
}

void connImpl::OpenStream(std::function<void(Result<std::shared_ptr<Stream>>)> done) {
  if (finished_) {
    done(Fail(ErrConnectionClosed));
    return;
  }
  pendingOpens_.push_back(std::move(done));
  openPending();
}

void connImpl::openPending() {
  while (!pendingOpens_.empty() && !finished_) {
    if (ngtcp2_conn_get_streams_bidi_left(conn_) == 0) return;  // until the peer gives credit
    auto done = std::move(pendingOpens_.front());
    pendingOpens_.pop_front();
    auto s = std::make_shared<streamImpl>(weak_from_this(), ep_.options_);
    if (!s->charge()) {
      done(Fail(Errorf("%w: no room for a stream's window", ErrMemoryLimit)));
      continue;
    }
    int64_t id = -1;
    if (const int rc = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rc != 0) {
      done(Fail(quicError("open stream", rc)));
      continue;
    }
    done(std::shared_ptr<Stream>(addStream(id, std::move(s))));
  }
}

void connImpl::shutdownStream(int64_t id, uint64_t code) {
  asio::post(ep_.io_, [weak = weak_from_this(), id, code] {
    auto c = weak.lock();
    if (!c || c->finished_) return;
    ngtcp2_conn_shutdown_stream(c->conn_, id, code);
    c->flush();
  });
}

int connImpl::onHandshakeCompleted(ngtcp2_conn*, void* self) {
  auto* c = static_cast<connImpl*>(self);
  c->handshaken_ = true;
  asio::post(c->ep_.io_, [weak = c->weak_from_this()] {
    auto conn = weak.lock();
    if (!conn || conn->finished_) return;
    if (conn->client_) {
      if (auto done = std::move(conn->dialDone_)) {
        conn->dialDone_ = nullptr;
        done(std::shared_ptr<Connection>(conn));
      }
    } else {
      conn->ep_.accepted(conn);
    }
  });
  return 0;
}

int connImpl::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t, uint64_t, const uint8_t* data,
                               size_t len, void* self, void* stream) {
  static_cast<connImpl*>(self)->progress_ = true;
  if (stream == nullptr) return 0;
  static_cast<streamImpl*>(stream)->deliver(ByteView(data, len),
                                            (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int connImpl::onAcked(ngtcp2_conn*, int64_t, uint64_t, uint64_t len, void* self, void* stream) {
  static_cast<connImpl*>(self)->progress_ = true;
  if (stream != nullptr) static_cast<streamImpl*>(stream)->acked(len);
  return 0;
}

int connImpl::onStreamOpen(ngtcp2_conn*, int64_t id, void* self) {
  auto* c = static_cast<connImpl*>(self);
  c->progress_ = true;
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // none are allowed; the library refuses them
  auto s = c->addStream(id);
  asio::post(c->ep_.io_, [weak = c->weak_from_this(), s] {
    auto conn = weak.lock();
    if (!conn || conn->finished_ || s->ended_) return;
    // Taken here, off the library's call, since making room may reset other streams.
    if (!s->charge()) {
      s->Reset(0);
      return;
    }
    if (conn->onStream_) {
      conn->onStream_(s);
    } else {
      s->Reset(0);
    }
  });
  return 0;
}

int connImpl::onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* self,
                            void*) {
  auto* c = static_cast<connImpl*>(self);
  c->progress_ = true;
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && code != 0) {
    s->end(Fail(Errorf("%w: code %d", ErrStreamReset, code)));
  } else {
    s->end({});
  }
  // Give the peer back the stream it used.
  if (!ngtcp2_conn_is_local_stream(c->conn_, id)) ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  c->keepAlive();
  return 0;
}

int connImpl::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* self,
                            void* stream) {
  auto* c = static_cast<connImpl*>(self);
  c->progress_ = true;
  if (stream != nullptr) {
    static_cast<streamImpl*>(stream)->end(Fail(Errorf("%w: code %d", ErrStreamReset, code)));
  }
  c->shutdownStream(id, code);
  return 0;
}

int connImpl::onStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* self, void* stream) {
  return onStreamReset(nullptr, id, 0, code, self, stream);
}

int connImpl::onExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* self) {
  auto* c = static_cast<connImpl*>(self);
  c->progress_ = true;
  asio::post(c->ep_.io_, [weak = c->weak_from_this()] {
    if (auto conn = weak.lock()) conn->openPending();
  });
  return 0;
}

int connImpl::onExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* self, void* stream) {
  if (stream != nullptr) static_cast<streamImpl*>(stream)->blocked_ = false;
  static_cast<connImpl*>(self)->progress_ = true;
  static_cast<connImpl*>(self)->scheduleFlush();
  return 0;
}

void connImpl::onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

int connImpl::onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* self) {
  auto* c = static_cast<connImpl*>(self);
  cid->datalen = len;
  randomBytes(cid->data, len);
  c->ep_.resetToken(token, *cid);
  const std::string key = cidKey(cid->data, cid->datalen);
  c->cids_.push_back(key);
  c->ep_.registerCID(key, c->shared_from_this());
  return 0;
}

int connImpl::onRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* self) {
  auto* c = static_cast<connImpl*>(self);
  const std::string key = cidKey(cid->data, cid->datalen);
  c->ep_.unregisterCID(key);
  std::erase(c->cids_, key);
  return 0;
}

// ---- the endpoint

endpointImpl::~endpointImpl() = default;

Result<void> endpointImpl::open(std::shared_ptr<const Credentials> credentials,
                                const udp::endpoint& local) {
  randomBytes(secret_.data(), secret_.size());
  credentials_ = std::static_pointer_cast<const credentialsImpl>(std::move(credentials));
  asio::error_code ec;
  socket_.open(local.protocol(), ec);
  // An IPv6 socket takes IPv6 alone, so that the IPv4 socket of the same port can be bound too.
  if (!ec && local.address().is_v6()) socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket_.bind(local, ec);
  if (!ec) socket_.non_blocking(true, ec);
  // A burst of a full congestion window must not overflow the kernel's queue, or it is lost and
  // read as congestion.
  if (!ec) socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  if (!ec) socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  if (ec) return Fail(Errorf("quic: listen %s: %s", local.address().to_string(), ec.message()));
  // An unconnected socket hears of ICMP errors only with this: a dial to a closed port then ends
  // at once instead of at the handshake's time. Where the kernel refuses, it ends then.
  const int on = 1;
  if (local.address().is_v6()) {
    (void)::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  } else {
    (void)::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  }
  local_ = socket_.local_endpoint(ec);
  if (ec) return Fail(Errorf("quic: listen: %s", ec.message()));
  receive();
  return {};
}

void endpointImpl::sendSegments(const udp::endpoint& to, const uint8_t* data, size_t len,
                                size_t segment) {
  if (closed_ || len == 0) return;
  activity_.datagramsSent += (len + segment - 1) / segment;
  if (len > segment && segmentation_) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    int err = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      ssize_t sent = -1;
      do {
        sent = ::sendmsg(socket_.native_handle(), &msg, 0);
      } while (sent < 0 && errno == EINTR);
      if (sent >= 0) return;
      err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) return;
      // Perhaps an ICMP error of an earlier datagram, reported here: the queue tells.
      queueErrorRead();
    }
    // No segmentation here (an old kernel, or a device without checksum offload): from now on
    // one by one, starting with these. Anything else loses the run like a full queue would.
    if (err != EIO && err != EINVAL && err != EMSGSIZE && err != ENOPROTOOPT && err != EOPNOTSUPP) {
      return;
    }
    segmentation_ = false;
  }
  for (size_t offset = 0; offset < len; offset += segment) {
    sendOne(to, data + offset, std::min(segment, len - offset));
  }
}

void endpointImpl::sendOne(const udp::endpoint& to, const uint8_t* data, size_t len) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    asio::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
    if (!ec || ec == asio::error::would_block || ec == asio::error::no_buffer_space) return;
    queueErrorRead();
  }
}

void endpointImpl::queueErrorRead() {
  if (errorReadQueued_ || closed_) return;
  errorReadQueued_ = true;
  // Never from inside the send or the read that noticed it: ending a handshake there would end
  // a connection in the middle of its own flush.
  asio::post(io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->errorReadQueued_ = false;
    if (!self->closed_) self->readErrors();
  });
}

void endpointImpl::readErrors() {
  std::vector<udp::endpoint> refusedBy;
  int read = 0;
  for (; read < kErrorsPerRead; ++read) {
    // The datagram that met the error comes back as the data; only the control part counts.
    std::array<uint8_t, 64> data{};
    iovec iov{data.data(), data.size()};
    sockaddr_storage to{};
    alignas(cmsghdr) std::array<uint8_t, 256> control{};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n = -1;
    do {
      n = ::recvmsg(socket_.native_handle(), &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) break;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      const bool v4 = cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR;
      const bool v6 = cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR;
      if ((!v4 && !v6) || cm->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
      sock_extended_err ee{};
      std::memcpy(&ee, CMSG_DATA(cm), sizeof ee);
      // Port unreachable alone: the other ICMP errors (a host or a network out of reach, a
      // packet too big) can pass, and the handshake's retransmissions outlast them.
      const bool icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6;
      if (!icmp || ee.ee_errno != ECONNREFUSED) continue;
      udp::endpoint remote;
      if (msg.msg_namelen == 0 || msg.msg_namelen > remote.capacity()) continue;
      std::memcpy(remote.data(), &to, msg.msg_namelen);
      remote.resize(msg.msg_namelen);
      refusedBy.push_back(remote);
    }
  }
  if (read == kErrorsPerRead) queueErrorRead();
  for (const udp::endpoint& remote : refusedBy) refused(remote);
}

void endpointImpl::refused(const udp::endpoint& remote) {
  // Only handshakes of ours: a connection that is up outlives a port that is closed for a moment
  // (a peer's restart on the same port, a NAT that lost its mapping), and an inbound handshake
  // is the peer's to retry.
  std::vector<std::shared_ptr<connImpl>> ended;
  for (const auto& c : conns_) {
    if (c->client_ && !c->handshaken() && !c->finished() && c->remote_ == remote) {
      ended.push_back(c);
    }
  }
  for (const auto& c : ended) c->finish(ErrConnectionRefused);
}

void endpointImpl::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), sender_,
                             [weak = weak_from_this()](const asio::error_code& ec, size_t n) {
                               auto self = weak.lock();
                               if (!self || self->closed_) return;
                               if (!ec) {
                                 self->onBurst(n);
                               } else if (ec != asio::error::operation_aborted) {
                                 self->queueErrorRead();
                               }
                               self->receive();
                             });
}

void endpointImpl::onBurst(size_t first) {
  auto self = shared_from_this();
  onDatagram(ByteView(buffer_.data(), first), sender_);
  // The rest of what waits, in one system call.
  constexpr size_t kRest = kDatagramsPerBurst - 1;
  std::array<mmsghdr, kRest> msgs{};
  std::array<iovec, kRest> iovs{};
  std::array<sockaddr_storage, kRest> from{};
  for (size_t i = 0; i < kRest; ++i) {
    iovs[i] = {burst_.data() + i * kBurstSlot, kBurstSlot};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int got = -1;
  if (!closed_) {
    do {
      got = ::recvmmsg(socket_.native_handle(), msgs.data(), kRest, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) queueErrorRead();
  }
  for (int i = 0; i < got && !closed_; ++i) {
    const msghdr& m = msgs[static_cast<size_t>(i)].msg_hdr;
    udp::endpoint sender;
    if ((m.msg_flags & MSG_TRUNC) != 0 || m.msg_namelen > sender.capacity()) {
      ++dropped_;
      continue;
    }
    std::memcpy(sender.data(), m.msg_name, m.msg_namelen);
    sender.resize(m.msg_namelen);
    onDatagram(ByteView(static_cast<const uint8_t*>(m.msg_iov->iov_base),
                        msgs[static_cast<size_t>(i)].msg_len),
               sender);
  }
  flushTouched();
}

void endpointImpl::flushTouched() {
  auto touched = std::move(touched_);
  touched_.clear();
  for (const auto& c : touched) {
    c->touched_ = false;
    c->flush();
  }
}

void endpointImpl::touch(const std::shared_ptr<connImpl>& conn) {
  if (conn->touched_) return;
  conn->touched_ = true;
  touched_.push_back(conn);
}

size_t endpointImpl::pendingHandshakes() const {
  size_t n = 0;
  for (const auto& c : conns_) {
    if (!c->client_ && !c->handshaken()) ++n;
  }
  return n;
}

void endpointImpl::onDatagram(ByteView data, const udp::endpoint& from) {
  ++activity_.datagramsReceived;
  if (quirks_.deaf) return;
  ngtcp2_version_cid vc{};
  // An empty datagram is legal UDP, and the library asserts on one.
  if (data.empty() ||
      ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCIDLength) != 0) {
    ++dropped_;
    return;
  }
  if (auto it = byCID_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCID_.end()) {
    if (auto conn = it->second.lock()) {
      conn->read(data, from);
      return;
    }
  }
  // A short-header packet names a connection that had its handshake: one this host no longer
  // holds, most often one of its previous run.
  if ((data.front() & 0x80) == 0) {
    // A stateless reset looks like such a packet, with a random connection id: the connections
    // to its sender's address tell whether it is one for them (the library checks its token).
    bool ours = false;
    for (const auto& conn : std::vector<std::shared_ptr<connImpl>>(conns_.begin(), conns_.end())) {
      if (conn->remote_ != from || !conn->handshaken()) continue;
      conn->read(data, from);
      ours = true;
    }
    if (!ours) sendStatelessReset(vc.dcid, vc.dcidlen, data.size(), from);
    ++dropped_;
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) {
    ++dropped_;
    return;
  }
  // Past the limit a handshake costs us state only once the peer has shown, by echoing a Retry
  // token, that it receives at its address; a flood from forged addresses gets Retry packets and
  // leaves nothing behind. Validated peers still meet a hard limit.
  const size_t pending = pendingHandshakes();
  std::optional<ngtcp2_cid> odcid;
  if (pending >= options_.MaxPendingHandshakes) {
    if (hd.token.len == 0) {
      sendRetry(hd, from);
      return;
    }
    ngtcp2_cid original{};
    udp::endpoint sender = from;
    if (pending >= kValidatedHandshakesFactor * options_.MaxPendingHandshakes ||
        ngtcp2_crypto_verify_retry_token(&original, hd.token.base, hd.token.len, secret_.data(),
                                         secret_.size(), hd.version,
                                         reinterpret_cast<ngtcp2_sockaddr*>(sender.data()),
                                         static_cast<ngtcp2_socklen>(sender.size()), &hd.dcid,
                                         kRetryTokenLifetime, timestamp()) != 0) {
      ++dropped_;
      return;
    }
    odcid = original;
  }
  auto conn = std::make_shared<connImpl>(*this, false, from, std::nullopt, nullptr);
  if (!conn->init(&hd, odcid ? &*odcid : nullptr)) {
    ++dropped_;
    return;
  }
  conns_.insert(conn);
  for (const std::string& key : conn->cids_) registerCID(key, conn);
  conn->read(data, from);
}

void endpointImpl::sendRetry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  udp::endpoint remote = to;
  const ngtcp2_cid retryCID = randomCID();
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
      token.data(), secret_.data(), secret_.size(), hd.version,
      reinterpret_cast<ngtcp2_sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size()),
      &retryCID, &hd.dcid, timestamp());
  if (tokenLen < 0) return;
  std::array<uint8_t, kMaxPacket> buf{};
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &retryCID, &hd.dcid,
                                token.data(), static_cast<size_t>(tokenLen));
  if (n <= 0) return;
  ++retries_;
  ++activity_.datagramsSent;
  sendOne(remote, buf.data(), static_cast<size_t>(n));
}

void endpointImpl::sendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t received,
                                      const udp::endpoint& to) {
  // Only for our own length of connection ids, and shorter than what came, so that two
  // endpoints cannot keep resetting each other; a bounded number each second, so that a flood of
  // forged packets turns into no flood of ours.
  constexpr size_t kResetMin =
      1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (dcidLen != kCIDLength || received <= kResetMin + 1) return;
  const ngtcp2_tstamp now = timestamp();
  if (now - resetWindowStart_ >= NGTCP2_SECONDS) {
    resetWindowStart_ = now;
    resetsInWindow_ = 0;
  }
  if (resetsInWindow_ >= kResetsPerSecond) return;
  ++resetsInWindow_;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, dcid, dcidLen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  resetToken(token.data(), cid);
  const size_t length = std::min<size_t>(received - 1, 43);
  std::array<uint8_t, 64> random{};
  const size_t randomLen = length - NGTCP2_STATELESS_RESET_TOKENLEN;
  randomBytes(random.data(), randomLen);
  std::array<uint8_t, 64> buf{};
  const ngtcp2_ssize n =
      ngtcp2_pkt_write_stateless_reset(buf.data(), length, token.data(), random.data(), randomLen);
  if (n <= 0) return;
  ++activity_.datagramsSent;
  sendOne(to, buf.data(), static_cast<size_t>(n));
}

void endpointImpl::Dial(const udp::endpoint& remote, const multiformats::PeerID& expected,
                        DialDone done) {
  if (closed_) {
    done(Fail(ErrConnectionClosed));
    return;
  }
  auto conn = std::make_shared<connImpl>(*this, true, remote, expected, std::move(done));
  if (auto r = conn->init(nullptr); !r) {
    auto cb = std::move(conn->dialDone_);
    cb(Fail(r.error()));
    return;
  }
  conns_.insert(conn);
  for (const std::string& key : conn->cids_) registerCID(key, conn);
  conn->flush();
}

void endpointImpl::Close() {
  if (closed_) return;
  closed_ = true;
  auto conns = conns_;
  for (const auto& c : conns) c->Close();
  asio::error_code ec;
  socket_.close(ec);
}

}  // namespace

void setQuirks(Endpoint& endpoint, Quirks quirks) {
  static_cast<endpointImpl&>(endpoint).quirks_ = std::move(quirks);
}

Result<void> openUnidirectional(Connection& connection, ByteView data) {
  auto& c = static_cast<connImpl&>(connection);
  if (c.finished()) return Fail(ErrConnectionClosed);
  int64_t id = -1;
  if (const int rc = ngtcp2_conn_open_uni_stream(c.conn_, &id, nullptr); rc != 0) {
    return Fail(quicError("open unidirectional stream", rc));
  }
  c.addStream(id)->Write(data, false);
  return {};
}

Result<Bytes> forgeStreamPacket(Connection& connection, int64_t streamID, ByteView data,
                                uint64_t packetNumber) {
  const auto varint = [](Bytes& out, uint64_t v) {  // the 8-byte form fits every value
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out[out.size() - 8] |= 0xc0;
  };
  // STREAM with a length.
  Bytes frames{0x0a};
  varint(frames, static_cast<uint64_t>(streamID));
  varint(frames, data.size());
  frames.insert(frames.end(), data.begin(), data.end());
  return forgePacket(connection, frames, packetNumber);
}

Result<Bytes> forgePacket(Connection& connection, ByteView frames, uint64_t packetNumber) {
  auto& c = static_cast<connImpl&>(connection);
  if (c.clientSecret_.empty() || gnutls_cipher_get(c.tls_) != GNUTLS_CIPHER_AES_128_GCM) {
    return Fail(norvex::NewError("quic: no AES-128-GCM 1-RTT secret kept"));
  }
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(c.conn_);
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
  for (auto [dest, size, label] :
       {std::tuple{key.data(), key.size(), "quic key"}, std::tuple{iv.data(), iv.size(), "quic iv"},
        std::tuple{hp.data(), hp.size(), "quic hp"}}) {
    if (ngtcp2_crypto_hkdf_expand_label(
            dest, size, &ctx->md, c.clientSecret_.data(), c.clientSecret_.size(),
            reinterpret_cast<const uint8_t*>(label), std::strlen(label)) != 0) {
      return Fail(norvex::NewError("quic: derive packet keys"));
    }
  }
  // Short header with a 4-byte packet number, then the frames and PADDING, enough for the header
  // protection's sample.
  Bytes header{0x43};
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(c.conn_);
  header.insert(header.end(), dcid->data, dcid->data + dcid->datalen);
  const size_t pnOffset = header.size();
  for (int i = 3; i >= 0; --i) header.push_back(static_cast<uint8_t>(packetNumber >> (8 * i)));
  Bytes plain(frames.begin(), frames.end());
  plain.resize(std::max<size_t>(plain.size(), 32), 0x00);
  for (int i = 0; i < 8; ++i) {
    iv[iv.size() - 1 - i] ^= static_cast<uint8_t>(packetNumber >> (8 * i));
  }

  gnutls_aead_cipher_hd_t aead = nullptr;
  gnutls_datum_t keyDatum{key.data(), static_cast<unsigned>(key.size())};
  if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &keyDatum) < 0) {
    return Fail(norvex::NewError("quic: packet cipher"));
  }
  Bytes sealed(plain.size() + 16);
  size_t sealedLen = sealed.size();
  const int rc =
      gnutls_aead_cipher_encrypt(aead, iv.data(), iv.size(), header.data(), header.size(), 16,
                                 plain.data(), plain.size(), sealed.data(), &sealedLen);
  gnutls_aead_cipher_deinit(aead);
  if (rc < 0) return Fail(norvex::NewError("quic: seal packet"));
  Bytes packet = header;
  packet.insert(packet.end(), sealed.begin(), sealed.begin() + static_cast<ptrdiff_t>(sealedLen));

  // Header protection: AES on the sample, one block, as CBC with a zero IV does it.
  gnutls_cipher_hd_t block = nullptr;
  std::array<uint8_t, 16> zero{};
  gnutls_datum_t hpDatum{hp.data(), static_cast<unsigned>(hp.size())};
  gnutls_datum_t ivDatum{zero.data(), static_cast<unsigned>(zero.size())};
  std::array<uint8_t, 16> mask{};
  if (gnutls_cipher_init(&block, GNUTLS_CIPHER_AES_128_CBC, &hpDatum, &ivDatum) < 0) {
    return Fail(norvex::NewError("quic: header cipher"));
  }
  const int masked =
      gnutls_cipher_encrypt2(block, packet.data() + pnOffset + 4, 16, mask.data(), mask.size());
  gnutls_cipher_deinit(block);
  if (masked < 0) return Fail(norvex::NewError("quic: header protection"));
  packet[0] ^= mask[0] & 0x1f;
  for (size_t i = 0; i < 4; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

Activity activity(const Endpoint& endpoint) {
  return static_cast<const endpointImpl&>(endpoint).activity_;
}

void feedDatagram(Endpoint& endpoint, ByteView datagram, const udp::endpoint& from) {
  auto& ep = static_cast<endpointImpl&>(endpoint);
  ep.onDatagram(datagram, from);
  ep.flushTouched();
}

Result<std::shared_ptr<const Credentials>> Credentials::Make(const crypto::PrivateKey& hostKey) {
  auto cert = Certificate::Generate(hostKey, norvex::Time::Now());
  if (!cert) return Fail(cert.error());
  auto credentials = std::make_shared<credentialsImpl>(*std::move(cert), hostKey);
  if (auto r = credentials->init(); !r) return Fail(r.error());
  return std::shared_ptr<const Credentials>(std::move(credentials));
}

Result<std::shared_ptr<Endpoint>> Endpoint::Listen(asio::io_context& io,
                                                   std::shared_ptr<const Credentials> credentials,
                                                   const udp::endpoint& local, Options options) {
  auto ep = std::make_shared<endpointImpl>(io, options);
  if (auto r = ep->open(std::move(credentials), local); !r) return Fail(r.error());
  return std::shared_ptr<Endpoint>(ep);
}

Result<std::shared_ptr<Endpoint>> Endpoint::Listen(asio::io_context& io,
                                                   const crypto::PrivateKey& hostKey,
                                                   const udp::endpoint& local, Options options) {
  auto credentials = Credentials::Make(hostKey);
  if (!credentials) return Fail(credentials.error());
  return Listen(io, *std::move(credentials), local, std::move(options));
}

}  // namespace p2p::quic
