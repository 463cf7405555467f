#pragma once

#include <asio.hpp>
#include <functional>
#include <optional>
#include <string>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace p2p::transport {

using Endpoint = asio::ip::tcp::endpoint;

// A dial that ran out of its time limit (not the context's: that one ends it with its own error).
inline const norvex::Error ErrDialTimeout = norvex::NewError("i/o timeout");

// "1.2.3.4:5" or "[::1]:5".
std::string EndpointString(const Endpoint& ep);

struct ListenOptions {
  // Lets outbound connections leave from the listening port (DialOptions::local). Linux allows a
  // connecting socket on a port with a listener only when both set port reuse, and port reuse
  // would also let a second listener of the same user onto the port to take a share of its
  // connections. So Listen first makes sure no listener holds the port, and the kernel admits
  // later sharers of the same effective user only; without this option, address reuse alone
  // keeps restarts working and nobody can share the port.
  bool shareWithDials = true;
};

// A listening socket at `at` (port 0: the system picks one); an IPv6 socket takes IPv6 only.
// A port another listener holds fails with the system's "address already in use".
norvex::Result<asio::ip::tcp::acceptor> Listen(asio::io_context& io, const Endpoint& at,
                                               const ListenOptions& options = {});

// Turns on TCP_NODELAY: the muxer batches its writes itself, and small control frames must not
// wait for the peer's delayed acknowledgements.
void ConfigureConnection(asio::ip::tcp::socket& socket);

struct DialOptions {
  // Leave from this local address, sharing its port with a listener (port reuse on both).
  std::optional<Endpoint> local;
  norvex::Duration timeout = std::chrono::seconds(10);
};

using DialHandler = std::function<void(norvex::Result<asio::ip::tcp::socket>)>;

// Connects to remote and calls done exactly once on io's thread: with the connected socket, or
// with the error, or with ctx's error as soon as ctx ends. The connection is configured with
// ConfigureConnection.
void AsyncDial(asio::io_context& io, const Endpoint& remote, const norvex::Context& ctx,
               const DialOptions& options, DialHandler done);

}  // namespace p2p::transport
