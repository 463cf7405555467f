#include "p2p/transport/tcp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <utility>

namespace p2p::transport {
namespace {

using asio::ip::tcp;
using norvex::Errorf;
using norvex::Fail;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

norvex::Error sysError(const char* what, const asio::error_code& ec) {
  return Errorf("%s: %s", what, ec.message());
}

asio::error_code openReusable(tcp::socket& s, const tcp& protocol) {
  asio::error_code ec;
  s.open(protocol, ec);
  if (ec) return ec;
  s.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return ec;
  s.set_option(ReusePort(true), ec);
  return ec;
}

// One dial in flight. It lives in the completion handlers it hands out, and `finished` makes
// sure done runs once, whichever of connect, timer and cancellation comes first.
struct DialState : std::enable_shared_from_this<DialState> {
  DialState(asio::io_context& io, Endpoint remote, DialHandler done)
      : socket(io), timer(io), remote(std::move(remote)), done(std::move(done)) {}

  void finish(norvex::Result<void> r) {
    if (finished) return;
    finished = true;
    timer.cancel();
    asio::error_code ignored;
    if (!r) {
      socket.close(ignored);
      auto handler = std::move(done);
      registration = {};
      handler(Fail(Errorf("dial tcp %s: %w", EndpointString(remote), r.error())));
      return;
    }
    ConfigureConnection(socket);
    auto handler = std::move(done);
    registration = {};
    handler(std::move(socket));
  }

  // Connects; from a bound local port first when bound. A connection that left the same port
  // for the same address a moment ago holds that pair in TIME_WAIT, which refuses the bound
  // connect; it is then made again from a port of the system's choosing, so that a reconnect
  // does not fail for a minute.
  void connect(bool bound) {
    socket.async_connect(remote, [self = shared_from_this(), bound](const asio::error_code& e) {
      if (e == asio::error::operation_aborted) {
        self->finish(Fail(norvex::NewError("dial aborted")));
        return;
      }
      if (bound && !self->finished &&
          (e.value() == EADDRNOTAVAIL || e == asio::error::address_in_use)) {
        asio::error_code ec;
        self->socket.close(ec);
        self->socket.open(self->remote.protocol(), ec);
        if (ec) {
          self->finish(Fail(sysError("dial", ec)));
          return;
        }
        self->connect(false);
        return;
      }
      if (e) {
        self->finish(Fail(norvex::NewError(e.message())));
        return;
      }
      self->finish({});
    });
  }

  tcp::socket socket;
  asio::steady_timer timer;
  Endpoint remote;
  DialHandler done;
  norvex::Context::Registration registration;
  bool finished = false;
};

}  // namespace

std::string EndpointString(const Endpoint& ep) {
  // Appended piece by piece: GCC 12 sees a false overlap in chained string additions at -O3.
  std::string out;
  const bool v6 = ep.address().is_v6();
  if (v6) out.push_back('[');
  out.append(ep.address().to_string());
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

norvex::Result<tcp::acceptor> Listen(asio::io_context& io, const Endpoint& at,
                                     const ListenOptions& options) {
  asio::error_code ec;
  if (options.shareWithDials && at.port() != 0) {
    // Port reuse would let this listener join one already there; a trial bind with address reuse
    // only fails on any listener (a port the system picks is never shared that way).
    tcp::acceptor trial(io);
    trial.open(at.protocol(), ec);
    if (!ec) trial.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && at.address().is_v6()) trial.set_option(asio::ip::v6_only(true), ec);
    if (!ec) trial.bind(at, ec);
    if (ec) return Fail(Errorf("listen tcp %s: %s", EndpointString(at), ec.message()));
  }
  tcp::acceptor acceptor(io);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && options.shareWithDials) acceptor.set_option(ReusePort(true), ec);
  if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %s", EndpointString(at), ec.message()));
  return acceptor;
}

void ConfigureConnection(tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

void AsyncDial(asio::io_context& io, const Endpoint& remote, const norvex::Context& ctx,
               const DialOptions& options, DialHandler done) {
  auto state = std::make_shared<DialState>(io, remote, std::move(done));
  if (auto err = ctx.Err()) {
    asio::post(io, [state, e = *err] { state->finish(Fail(e)); });
    return;
  }
  asio::error_code ec;
  if (options.local) {
    ec = openReusable(state->socket, remote.protocol());
    if (!ec) state->socket.bind(*options.local, ec);
  } else {
    state->socket.open(remote.protocol(), ec);
  }
  if (ec) {
    asio::post(io, [state, e = sysError("bind", ec)] { state->finish(Fail(e)); });
    return;
  }
  // The context may end on any thread; the cancellation is carried into the loop.
  state->registration =
      ctx.OnDone([&io, weak = std::weak_ptr<DialState>(state)](const norvex::Error& err) {
        asio::post(io, [weak, err] {
          if (auto s = weak.lock()) s->finish(Fail(err));
        });
      });
  state->timer.expires_after(options.timeout);
  state->timer.async_wait([state](const asio::error_code& e) {
    if (!e) state->finish(Fail(ErrDialTimeout));
  });
  state->connect(options.local.has_value());
}

}  // namespace p2p::transport
