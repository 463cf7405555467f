/*
 * Runs each client's STUN transactions on one shared loop thread, which owns the sockets, the
 * timers and the state of the transaction in flight. Dial checks its arguments, resolves the host
 * and lets Connector try the addresses; Start stores the handler and posts State::begin, which
 * sends the request and keeps a read outstanding. From there an answer, a timer, a read error or
 * the end of the context leads to State::finish, which runs the handler. Calling threads wait on a
 * Pending that the loop fills. The flag closed and the handler are shared between threads under
 * State::mu.
 */
#include "platform/stun/client.h"

#include <asio.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "norvex/base/ip.h"
#include "platform/stun/client_internal.h"

namespace platform::stun {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// The one event loop of every client in the process. Made on first use, stopped and joined when
// the program exits. The system clock is made first so that it outlives the loop, whose last
// transactions may still hold its timers.
class SharedLoop {
 public:
  static SharedLoop& Get() {
    static SharedLoop loop;
    return loop;
  }
  asio::io_context& io() { return io_; }
  // Calls that block test this before they wait on a Pending: the loop is what fills it, so a wait
  // on the loop's own thread would never end.
  bool OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  ~SharedLoop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  SharedLoop() : clock_(norvex::SystemClock()), guard_(asio::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }

  // Members are built in this order: guard_ needs io_ to exist, and the thread, started in the
  // constructor's body, needs both. Without the guard, run would return as soon as the loop had
  // nothing to do, and later posts would never run.
  norvex::Clock& clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A value that the loop hands to a waiting thread, once.
template <class T>
struct Pending {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<T>> value;

  void Set(Result<T> v) {
    {
      std::lock_guard lock(mu);
      if (value) return;
      value = std::move(v);
    }
    cv.notify_all();
  }
  // The value, or ctx's error if ctx ends first.
  Result<T> Wait(const norvex::Context& ctx) {
    // Moves the value out, so one thread may wait, and once. When ctx ends first the loop may
    // still call Set later, which is why its callbacks share ownership of the Pending.
    std::unique_lock lock(mu);
    if (auto waited = ctx.Wait(cv, lock, [&] { return value.has_value(); }); !waited) {
      return Fail(waited.error());
    }
    return std::move(*value);
  }
};

enum class Family { kAny, kV4, kV6 };

struct Network {
  bool udp = true;
  Family family = Family::kAny;
};

std::optional<Network> parseNetwork(std::string_view name) {
  if (name == "udp") return Network{true, Family::kAny};
  if (name == "udp4") return Network{true, Family::kV4};
  if (name == "udp6") return Network{true, Family::kV6};
  if (name == "tcp") return Network{false, Family::kAny};
  if (name == "tcp4") return Network{false, Family::kV4};
  if (name == "tcp6") return Network{false, Family::kV6};
  return std::nullopt;
}

bool fits(Family family, const norvex::IP& ip) {
  return family == Family::kAny || (family == Family::kV4) == ip.Is4();
}

asio::ip::address toAsio(const norvex::IP& ip) {
  if (ip.Is4()) return asio::ip::make_address_v4(ip.As4());
  return asio::ip::make_address_v6(ip.As16());
}

std::string endpointText(const asio::ip::address& ip, uint16_t port) {
  auto ours = ip.is_v4() ? norvex::IP::FromBytes(ip.to_v4().to_bytes())
                         : norvex::IP::FromBytes(ip.to_v6().to_bytes());
  const std::string host = ours->String();
  return norvex::Sprintf(ip.is_v4() ? "%s:%d" : "[%s]:%d", host, port);
}

// Up to seven copies of a request over UDP, then a last wait of 16 times the first (RFC 8489).
constexpr int kMaxSends = 7;
// Multiplies the first wait and not the doubled one: 16 × 500 ms is 8 s, while the doubled wait
// would have grown to 32 s by then.
constexpr int kLastWaitFactor = 16;

}  // namespace

// Cuts at the last colon. In [::1]:3478 that is at 5 and the closing bracket at 4, so the host is
// the 3 characters from 1 and the port starts at 6. An empty host or port is accepted; text
// without a colon, the empty string included, is a missing port.
Result<HostPort> splitHostPort(std::string_view hostport) {
  auto addrErr = [&](const char* why) { return Fail(Errorf("address %s: %s", hostport, why)); };
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  HostPort out;
  // Where the search for stray brackets starts: past the opening one for '[', past the closing one
  // for ']'. Without brackets both stay 0.
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // The last colon is not right behind the bracket. [::1]:1:2 has a colon there but a later one
    // too, so it has too many; [::1]x:1 has something else there, so no port follows the bracket.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return addrErr(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

Result<uint16_t> parsePort(std::string_view network, std::string_view port) {
  if (port.empty()) return uint16_t{0};
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return Fail(Errorf("lookup %s/%s: unknown port", network, port));
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // 655359 after it, well within 32 bits however long the text is. 99999 fails at its fifth
    // digit.
    if (value > 0xffff) return Fail(Errorf("address %s: invalid port", port));
  }
  return static_cast<uint16_t>(value);
}

// What the loop works on for one client. A read callback holds a shared reference, since it may
// complete after the client is gone; timer and context callbacks hold weak ones, so that they do
// not keep the state alive.
struct Client::State : std::enable_shared_from_this<Client::State> {
  State(asio::io_context& io, bool udp, const ClientOptions& options)
      : io(io),
        udp(udp),
        usock(io),
        tsock(io),
        clock(options.clock != nullptr ? *options.clock : norvex::SystemClock()),
        initialRTO(options.initialRTO) {}

  asio::io_context& io;
  const bool udp;
  asio::ip::udp::socket usock;
  asio::ip::tcp::socket tsock;
  norvex::Clock& clock;
  const norvex::Duration initialRTO;
  std::string remote;

  // The loop thread's alone.
  bool shut = false;     // Close has reached the loop
  bool reading = false;  // a read is outstanding
  bool active = false;   // a transaction waits for its answer
  // Goes up with each transaction that begins. Timer and context callbacks carry the number they
  // were made under, so one already posted when its transaction ended cannot act on the next.
  uint64_t generation = 0;
  TransactionID id{};
  norvex::Bytes wire;
  int sends = 0;
  norvex::Duration rto{};
  norvex::Timer retransmit;
  norvex::Context::Registration ctxDone;
  // One more byte than the largest message we take, so that a longer datagram shows.
  std::array<uint8_t, kMaxMessageSize + 1> buf{};

  // Lets Close, on another thread, keep the handler from being called once it returns.
  std::mutex mu;
  bool closed = false;
  Handler handler;

  // Runs on the loop. Closing the sockets completes outstanding reads and connects with
  // operation_aborted, and their callbacks then let go of this state. The flag shut stops those
  // that had already completed and only await their turn.
  void shutdown() {
    shut = true;
    active = false;
    retransmit = {};
    ctxDone = {};
    asio::error_code ignored;
    usock.close(ignored);
    tsock.close(ignored);
  }

  Result<void> send() {
    asio::error_code ec;
    if (udp) {
      usock.send(asio::buffer(wire), 0, ec);
    } else {
      asio::write(tsock, asio::buffer(wire), ec);
    }
    if (ec) return Fail(Errorf("write %s %s: %s", udp ? "udp" : "tcp", remote, ec.message()));
    ++sends;
    return {};
  }

  // Sends before anything is armed: a failed first send leaves active false, so the error goes
  // back through Start and no timer or context registration is left to undo.
  Result<void> begin(const norvex::Context& ctx, norvex::Bytes request, const TransactionID& tid) {
    if (shut) return Fail(ErrClientClosed);
    if (active) return Fail(norvex::NewError("STUN transaction already in progress"));
    ++generation;
    id = tid;
    wire = std::move(request);
    sends = 0;
    rto = initialRTO;
    if (auto sent = send(); !sent) return sent;
    active = true;
    if (udp) armRetransmit();
    // A read outlives the transaction it was started for, so a later transaction may find one
    // running. Two at once would write into the same buf.
    if (!reading) {
      reading = true;
      if (udp) {
        readDatagram();
      } else {
        readHeader();
      }
    }
    const uint64_t gen = generation;
    ctxDone = ctx.OnDone([weak = weak_from_this(), gen](const norvex::Error& err) {
      if (auto self = weak.lock()) {
        asio::post(self->io, [self, gen, err] {
          if (self->generation == gen) self->finish(Fail(err));
        });
      }
    });
    return {};
  }

  // Called after each copy is sent. With 500 ms the waits are 0.5, 1, 2, 4, 8 and 16 s while sends
  // is 1 to 6; at 7 the wait is 8 s, after which onRetransmit gives up.
  void armRetransmit() {
    const norvex::Duration wait = sends < kMaxSends ? rto : initialRTO * kLastWaitFactor;
    rto *= 2;
    const uint64_t gen = generation;
    retransmit = clock.AfterFunc(wait, [weak = weak_from_this(), gen] {
      if (auto self = weak.lock()) {
        asio::post(self->io, [self, gen] { self->onRetransmit(gen); });
      }
    });
  }

  void onRetransmit(uint64_t gen) {
    if (!active || gen != generation) return;
    if (sends >= kMaxSends) {
      finish(Fail(ErrTransactionTimeout));
      return;
    }
    if (auto sent = send(); !sent) {
      finish(Fail(sent.error()));
      return;
    }
    armRetransmit();
  }

  // Ends the transaction in flight with r, calling its handler unless Close came first.
  void finish(Result<Message> r) {
    if (!active) return;
    active = false;
    // Released before the handler runs, so whoever the handler wakes finds no timer or context
    // registration left over.
    retransmit = {};
    ctxDone = {};
    // Held while the handler runs: a Close on another thread waits here until the handler returns,
    // and a Close that came first has left closed set. Clearing handler also lets Start accept the
    // next transaction.
    std::lock_guard lock(mu);
    if (closed || !handler) return;
    Handler h = std::move(handler);
    handler = nullptr;
    h(std::move(r));
  }

  // What a message that arrived means for the transaction in flight: nothing when it does not
  // answer it, else the transaction's outcome.
  std::optional<Result<Message>> judge(norvex::ByteView data) const {
    // Cookie and id are compared before the full decode, so damage in a stranger's message is
    // ignored, while damage in our own answer ends the transaction with the decoder's error.
    auto header = PeekHeader(data);
    if (!header || header->cookie != kMagicCookie || header->transactionID != id) {
      return std::nullopt;
    }
    // Requests and indications (a reflected copy of our own request, say) answer nothing.
    if ((header->type & 0x0100) == 0) return std::nullopt;
    auto msg = Decode(data);
    if (!msg) return Result<Message>(Fail(msg.error()));
    if (msg->type == kBindingError) {
      auto code = GetErrorCode(*msg);
      if (!code) return Result<Message>(Fail(Errorf("%w: %w", ErrErrorResponse, code.error())));
      return Result<Message>(Fail(Errorf("%w: %d %s", ErrErrorResponse, code->code, code->reason)));
    }
    // A response of another method, type 0x0103 for one, gets this far. It bears our id, so it
    // ends the transaction instead of being ignored.
    if (msg->type != kBindingSuccess) {
      return Result<Message>(Fail(Errorf("unexpected STUN response type 0x%04x", msg->type)));
    }
    for (const auto& a : msg->attributes) {
      if (ComprehensionRequired(a.type) && !KnownAttribute(a.type)) {
        return Result<Message>(
            Fail(Errorf("unknown comprehension-required STUN attribute 0x%04x", a.type)));
      }
    }
    return Result<Message>(std::move(*msg));
  }

  void readFailed(const asio::error_code& ec) {
    reading = false;
    finish(Fail(Errorf("read STUN response: %s", ec.message())));
  }

  void readDatagram() {
    usock.async_receive(asio::buffer(buf),
                        [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                          self->onDatagram(ec, n);
                        });
  }

  void onDatagram(const asio::error_code& ec, size_t n) {
    if (shut || ec == asio::error::operation_aborted) {
      reading = false;
      return;
    }
    if (ec == asio::error::connection_refused) {
      // An ICMP report that anyone on the path could forge: it decides nothing.
      readDatagram();
      return;
    }
    if (ec) {
      readFailed(ec);
      return;
    }
    // The field id keeps its value after a transaction ends, so a late duplicate of the answer
    // would still match; with active false it is read and dropped.
    if (active) {
      if (auto outcome = judge(norvex::ByteView(buf.data(), n))) finish(std::move(*outcome));
    }
    readDatagram();
  }

  // Over TCP a message is its 20-byte header, then the body whose length the header announces.
  void readHeader() {
    asio::async_read(
        tsock, asio::buffer(buf.data(), kHeaderSize),
        [self = shared_from_this()](const asio::error_code& ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(const asio::error_code& ec) {
    if (shut || ec == asio::error::operation_aborted) {
      reading = false;
      return;
    }
    if (ec) {
      readFailed(ec);
      return;
    }
    const size_t body = PeekHeader(norvex::ByteView(buf.data(), kHeaderSize))->length;
    // Tested before the body is read, since the length comes from the peer and the read writes
    // that many bytes into buf.
    if (kHeaderSize + body > kMaxMessageSize) {
      // The stream cannot be followed past a message we will not buffer.
      reading = false;
      finish(Fail(Errorf("STUN message over %d bytes", kMaxMessageSize)));
      return;
    }
    asio::async_read(tsock, asio::buffer(buf.data() + kHeaderSize, body),
                     [self = shared_from_this(), body](const asio::error_code& e, size_t) {
                       self->onBody(e, body);
                     });
  }

  void onBody(const asio::error_code& ec, size_t body) {
    if (shut || ec == asio::error::operation_aborted) {
      reading = false;
      return;
    }
    if (ec) {
      readFailed(ec);
      return;
    }
    if (active) {
      if (auto outcome = judge(norvex::ByteView(buf.data(), kHeaderSize + body))) {
        finish(std::move(*outcome));
      }
    }
    readHeader();
  }
};

namespace {

// The addresses to try: a literal IP as it is, a name as the system resolves it within the
// family; an empty host is the unspecified address, which reaches this host.
Result<std::vector<asio::ip::address>> resolve(const norvex::Context& ctx, asio::io_context& io,
                                               std::string_view network, Family family,
                                               const std::string& host) {
  if (host.empty()) {
    return std::vector<asio::ip::address>{family == Family::kV6
                                              ? asio::ip::address(asio::ip::address_v6::any())
                                              : asio::ip::address(asio::ip::address_v4::any())};
  }
  if (auto ip = norvex::IP::Parse(host)) {
    if (!fits(family, *ip)) {
      return Fail(Errorf("dial %s: address %s: no suitable address found", network, host));
    }
    return std::vector<asio::ip::address>{toAsio(*ip)};
  }
  // A TCP resolver serves UDP dials too, as only the addresses are kept. Its callback holds it
  // until the lookup completes.
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(io);
  auto pending = std::make_shared<Pending<std::vector<asio::ip::address>>>();
  asio::post(io, [resolver, pending, family, host] {
    auto done = [resolver, pending, host](const asio::error_code& ec,
                                          asio::ip::tcp::resolver::results_type results) {
      if (ec) {
        const bool unknown = ec == asio::error::host_not_found;
        pending->Set(Fail(Errorf("lookup %s: %s", host, unknown ? "no such host" : ec.message())));
        return;
      }
      std::vector<asio::ip::address> out;
      for (const auto& r : results) out.push_back(r.endpoint().address());
      pending->Set(std::move(out));
    };
    const auto flags = asio::ip::resolver_base::numeric_service;
    if (family == Family::kAny) {
      resolver->async_resolve(host, "0", flags, done);
    } else {
      resolver->async_resolve(family == Family::kV4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                              host, "0", flags, done);
    }
  });
  auto stop = ctx.OnDone([&io, resolver](const norvex::Error&) {
    asio::post(io, [resolver] { resolver->cancel(); });
  });
  auto found = pending->Wait(ctx);
  if (!found) return Fail(Errorf("dial %s: %w", network, found.error()));
  if (found->empty()) {
    return Fail(Errorf("dial %s: address %s: no suitable address found", network, host));
  }
  return found;
}

}  // namespace

// Connects a client to the addresses in turn; the first failure is the one reported.
struct Client::Connector : std::enable_shared_from_this<Client::Connector> {
  std::shared_ptr<State> state;
  std::shared_ptr<Pending<void>> pending;
  std::vector<asio::ip::address> ips;  // never empty
  uint16_t port = 0;
  std::string network;
  size_t next = 0;
  std::optional<norvex::Error> first;
  // The first address's socket was made by Dial on the dialling thread, so that it belongs to
  // that thread's network namespace rather than to the one the shared loop started in.
  bool preopened = false;

  // This and tryNext call each other until an address works or none is left; each call moves next
  // on, so the chain ends.
  void failed(norvex::Error err) {
    if (!first) first = std::move(err);
    tryNext();
  }

  void tryNext() {
    if (state->shut) {
      pending->Set(Fail(ErrClientClosed));
      return;
    }
    // An error is stored in first by now: ips has at least one address, and each one before this
    // point has failed.
    if (next == ips.size()) {
      pending->Set(Fail(*first));
      return;
    }
    const asio::ip::address ip = ips[next++];
    const std::string target = endpointText(ip, port);
    state->remote = target;
    asio::error_code ec;
    // The socket that Dial opened serves the first attempt alone. Later ones start from a closed
    // socket, as the next address may be of the other family.
    const bool fresh = !std::exchange(preopened, false);
    if (state->udp) {
      if (fresh) {
        state->usock.close(ec);
        state->usock.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
      }
      if (!ec) state->usock.connect(asio::ip::udp::endpoint(ip, port), ec);
      if (ec) {
        failed(Errorf("dial %s %s: connect: %s", network, target, ec.message()));
        return;
      }
      pending->Set({});
      return;
    }
    if (fresh) state->tsock.close(ec);
    state->tsock.async_connect(asio::ip::tcp::endpoint(ip, port),
                               [self = shared_from_this(), target](const asio::error_code& e) {
                                 self->onConnect(e, target);
                               });
  }

  void onConnect(const asio::error_code& ec, const std::string& target) {
    if (state->shut || ec == asio::error::operation_aborted) {
      pending->Set(Fail(ErrClientClosed));
      return;
    }
    if (ec) {
      failed(Errorf("dial %s %s: connect: %s", network, target, ec.message()));
      return;
    }
    asio::error_code ignored;
    state->tsock.set_option(asio::ip::tcp::no_delay(true), ignored);
    pending->Set({});
  }
};

Result<std::unique_ptr<Client>> Client::Dial(const norvex::Context& ctx, std::string_view network,
                                             std::string_view address, ClientOptions options) {
  auto net = parseNetwork(network);
  if (!net) return Fail(Errorf("dial %s: unknown network %s", network, network));
  auto hp = splitHostPort(address);
  if (!hp) return Fail(Errorf("dial %s: %w", network, hp.error()));
  auto port = parsePort(network, hp->port);
  if (!port) return Fail(Errorf("dial %s: %w", network, port.error()));
  if (auto err = ctx.Err()) return Fail(Errorf("dial %s %s: %w", network, address, *err));

  SharedLoop& loop = SharedLoop::Get();
  if (loop.OnLoop()) return Fail(norvex::NewError("STUN client dialled from its own thread"));
  asio::io_context& io = loop.io();
  auto ips = resolve(ctx, io, network, net->family, hp->host);
  if (!ips) return Fail(ips.error());

  auto state = std::make_shared<State>(io, net->udp, options);
  auto pending = std::make_shared<Pending<void>>();
  auto connector = std::make_shared<Connector>();
  connector->state = state;
  connector->pending = pending;
  connector->ips = std::move(*ips);
  connector->port = *port;
  connector->network = std::string(network);
  {
    // Nothing else touches the sockets before the post below hands them to the loop.
    const asio::ip::address& ip = connector->ips.front();
    asio::error_code ec;
    if (net->udp) {
      state->usock.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    } else {
      state->tsock.open(ip.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    }
    // A failure to open is not reported here: preopened stays false, and tryNext opens the socket
    // again and reports what goes wrong then.
    connector->preopened = !ec;
  }
  asio::post(io, [connector] { connector->tryNext(); });
  // Closing the sockets also aborts a connect under way, which the end of Wait alone would leave
  // running after Dial has returned.
  auto stop = ctx.OnDone(
      [&io, state](const norvex::Error&) { asio::post(io, [state] { state->shutdown(); }); });
  auto connected = pending->Wait(ctx);
  if (!connected) {
    if (ctx.Done()) {
      // The loop shuts the half-made client down; it goes once its handlers let go of it.
      return Fail(Errorf("dial %s %s: %w", network, address, *ctx.Err()));
    }
    asio::post(io, [state] { state->shutdown(); });
    return Fail(connected.error());
  }
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Client::~Client() { Close(); }

// The handler is stored before the work is posted, since an answer could reach finish before this
// thread runs again. It also marks the client as busy, so a second Start is refused here.
Result<void> Client::Start(const norvex::Context& ctx, const Message& request, Handler handler) {
  SharedLoop& loop = SharedLoop::Get();
  if (loop.OnLoop()) return Fail(norvex::NewError("STUN transaction started from its own thread"));
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Fail(ErrClientClosed);
    if (state_->handler) return Fail(norvex::NewError("STUN transaction already in progress"));
    state_->handler = std::move(handler);
  }
  auto pending = std::make_shared<Pending<void>>();
  asio::post(state_->io, [state = state_, pending, ctx, wire = Encode(request),
                          id = request.transactionID]() mutable {
    pending->Set(state->begin(ctx, std::move(wire), id));
  });
  // Waits without ctx, because the result of begin decides whether the handler may still be
  // called, and an early return would leave that open. The context goes to begin instead, which
  // ties the transaction to it.
  auto sent = pending->Wait(norvex::Context::Background());
  // The transaction did not start, so finish will not take the handler; left in place, it would
  // make each later Start fail as already in progress.
  if (!sent) {
    std::lock_guard lock(state_->mu);
    state_->handler = nullptr;
  }
  return sent;
}

// Taking the lock waits for a handler that is running, and closed keeps a later one from starting.
// The sockets are then closed on the loop, and a caller on another thread waits for that too.
void Client::Close() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    state_->handler = nullptr;
  }
  SharedLoop& loop = SharedLoop::Get();
  if (loop.OnLoop()) {
    state_->shutdown();
    return;
  }
  auto pending = std::make_shared<Pending<void>>();
  asio::post(state_->io, [state = state_, pending] {
    state->shutdown();
    pending->Set({});
  });
  (void)pending->Wait(norvex::Context::Background());
}

const std::string& Client::RemoteAddress() const { return state_->remote; }

}  // namespace platform::stun
