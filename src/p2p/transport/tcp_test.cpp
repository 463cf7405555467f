#include "p2p/transport/tcp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

namespace p2p::transport {
namespace {

using asio::ip::tcp;

// Runs io until the dial's handler has run.
norvex::Result<tcp::socket> dial(asio::io_context& io, const Endpoint& to,
                                 const norvex::Context& ctx, DialOptions options = {}) {
  std::optional<norvex::Result<tcp::socket>> got;
  AsyncDial(io, to, ctx, options, [&](norvex::Result<tcp::socket> r) { got = std::move(r); });
  io.restart();
  while (!got) io.run_one();
  return std::move(*got);
}

TEST(TcpTest, ListensOnBothFamiliesAndDialsFromTheListeningPort) {
  asio::io_context io;
  struct Case {
    const char* name;
    asio::ip::address loopback;
  } cases[] = {{"ip4", asio::ip::address_v4::loopback()},
               {"ip6", asio::ip::address_v6::loopback()}};
  for (auto& c : cases) {
    auto home = Listen(io, Endpoint(c.loopback, 0));
    ASSERT_TRUE(home) << c.name << ": " << home.error().Text();
    Endpoint homeEp = home->local_endpoint();
    ASSERT_NE(homeEp.port(), 0) << c.name;
    // Two connections out of the one listening port, to two different listeners: what a hole
    // punch does towards a peer's candidate addresses.
    std::vector<tcp::acceptor> remotes;
    for (int i = 0; i < 2; ++i) remotes.push_back(*Listen(io, Endpoint(c.loopback, 0)));
    for (auto& remote : remotes) {
      auto s = dial(io, remote.local_endpoint(), norvex::Context::Background(),
                    {.local = homeEp, .timeout = std::chrono::seconds(5)});
      ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
      EXPECT_EQ(s->local_endpoint(), homeEp) << c.name;
      tcp::no_delay nodelay;
      s->get_option(nodelay);
      EXPECT_TRUE(nodelay.value()) << c.name;
      tcp::socket accepted = remote.accept();
      EXPECT_EQ(accepted.remote_endpoint(), homeEp) << c.name;
    }
    // The listener still takes connections.
    auto in = dial(io, homeEp, norvex::Context::Background());
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(home->accept().remote_endpoint(), in->local_endpoint()) << c.name;
  }
}

// The pair (listening port, remote address) can be taken already: by an open connection to the
// same address, or by the last one waiting out TIME_WAIT. The dial then leaves from another port
// instead of failing.
TEST(TcpTest, ASecondDialToOneAddressFromTheListeningPortLeavesFromAnotherPort) {
  asio::io_context io;
  const auto loopback = asio::ip::address_v4::loopback();
  auto home = Listen(io, Endpoint(loopback, 0), {.shareWithDials = true});
  auto remote = Listen(io, Endpoint(loopback, 0));
  ASSERT_TRUE(home && remote);
  const Endpoint homeEp = home->local_endpoint();
  DialOptions fromHome{.local = homeEp, .timeout = std::chrono::seconds(5)};
  auto first = dial(io, remote->local_endpoint(), norvex::Context::Background(), fromHome);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->local_endpoint(), homeEp);
  tcp::socket accepted = remote->accept();
  auto second = dial(io, remote->local_endpoint(), norvex::Context::Background(), fromHome);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(second->local_endpoint(), homeEp);
  EXPECT_EQ(remote->accept().remote_endpoint(), second->local_endpoint());
}

TEST(TcpTest, NoSecondListenerGetsOntoAListeningPort) {
  asio::io_context io;
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  for (bool share : {true, false}) {
    auto home =
        Listen(io, Endpoint(asio::ip::address_v4::loopback(), 0), {.shareWithDials = share});
    ASSERT_TRUE(home) << home.error().Text();
    const Endpoint at = home->local_endpoint();
    // Not another Listen, shared or not, on the address or on the wildcard one.
    for (const auto& addr : {at.address(), asio::ip::address(asio::ip::address_v4::any())}) {
      for (bool again : {true, false}) {
        auto second = Listen(io, Endpoint(addr, at.port()), {.shareWithDials = again});
        ASSERT_FALSE(second) << share << again << addr.to_string();
        EXPECT_NE(second.error().Text().find("listen tcp "), std::string::npos);
      }
    }
    if (!share) {
      // Without sharing, port reuse gets nobody onto the port either.
      tcp::acceptor rival(io, at.protocol());
      rival.set_option(asio::socket_base::reuse_address(true));
      rival.set_option(ReusePort(true));
      asio::error_code ec;
      rival.bind(at, ec);
      EXPECT_EQ(ec, asio::error::address_in_use);
    }
    // Once it is closed the port is free again at once.
    home->close();
    EXPECT_TRUE(Listen(io, at, {.shareWithDials = share}));
  }
}

TEST(TcpTest, DialFailures) {
  asio::io_context io;
  auto closed = Listen(io, Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(closed);
  Endpoint gone = closed->local_endpoint();
  closed->close();

  auto [canceled, cancel] = norvex::WithCancel(norvex::Context::Background());
  cancel();
  auto r = dial(io, gone, canceled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), norvex::ErrCanceled)) << r.error().Text();

  r = dial(io, gone, norvex::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("dial tcp 127.0.0.1:"), std::string::npos) << r.error().Text();

  auto taken = Listen(io, Endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(taken);
  auto again = Listen(io, Endpoint(asio::ip::make_address("192.0.2.1"), 0));
  EXPECT_FALSE(again) << "binding an address not on this machine";
}

}  // namespace
}  // namespace p2p::transport
