#include "p2p/host/host.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "p2p/host/host_test_util.h"
#include "p2p/noise/handshake.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::key;
using norvex::Context;

std::unique_ptr<Host> makeHost(uint8_t n) {
  Options o{.identity = key(n),
            .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"),
                            *Multiaddr::Parse("/ip6/::1/tcp/0")}};
  auto h = Host::Create(std::move(o));
  EXPECT_TRUE(h) << h.error().Text();
  return std::move(*h);
}

std::vector<uint8_t> readAll(Stream& s) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().Text();
      return got;
    }
    if (*n == 0) return got;
    got.insert(got.end(), buf.begin(), buf.begin() + *n);
  }
}

constexpr std::string_view kEcho = "/test/echo/1.0.0";
constexpr std::string_view kHold = "/test/hold/1.0.0";

// Two hosts; b echoes every stream until the end and then closes its side, and holds "hold"
// streams open, reading, until they end.
class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    a = makeHost(1);
    b = makeHost(2);
    ASSERT_TRUE(b->SetStreamHandler(std::string(kEcho), [this](Stream s) {
      {
        std::lock_guard lock(seenMu);  // the concurrent echoes all write it
        seenPeer = s.RemotePeer().String();
      }
      auto data = readAll(s);
      EXPECT_TRUE(s.Write(data));
      EXPECT_TRUE(s.CloseWrite());
    }));
    ASSERT_TRUE(b->SetStreamHandler(std::string(kHold), [this](Stream s) {
      std::vector<uint8_t> buf(16);
      auto r = s.Read(buf);
      if (!holdEnded.exchange(true)) {
        holdEnd.set_value(r ? norvex::NewError("read returned") : r.error());
      }
    }));
  }

  norvex::Result<Stream> openTo(std::string_view protocol) {
    if (auto r = a->Connect(Context::Background(), b->ID(), b->Addrs()); !r) {
      return norvex::Fail(r.error());
    }
    return a->NewStream(Context::Background(), b->ID(), protocol);
  }

  void TearDown() override {
    if (a) a->Close();
    if (b) b->Close();
  }

  std::mutex seenMu;
  std::string seenPeer;
  std::promise<norvex::Error> holdEnd;
  std::atomic<bool> holdEnded = false;
  std::unique_ptr<Host> a, b;
};

TEST_F(HostTest, EchoesLargeAndConcurrentStreams) {
  auto addrs = b->Addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].String().starts_with("/ip4/127.0.0.1/tcp/")) << addrs[0].String();
  EXPECT_NE(addrs[0].String(), "/ip4/127.0.0.1/tcp/0");
  EXPECT_TRUE(addrs[1].String().starts_with("/ip6/::1/tcp/")) << addrs[1].String();

  auto s = openTo(kEcho);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Protocol(), kEcho);
  EXPECT_EQ(s->RemotePeer(), b->ID());
  EXPECT_FALSE(s->Conn().limited);
  EXPECT_EQ(s->Conn().direction, Direction::kOutbound);
  EXPECT_EQ(s->Conn().remoteAddr, addrs[0]);

  std::vector<uint8_t> data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  std::thread writer([&] {
    EXPECT_TRUE(s->Write(data));
    EXPECT_TRUE(s->CloseWrite());  // the echo ends only when b sees our end
  });
  auto back = readAll(*s);
  writer.join();
  EXPECT_TRUE(back == data) << "echoed " << back.size() << " bytes";
  {
    std::lock_guard lock(seenMu);
    EXPECT_EQ(seenPeer, a->ID().String());
  }

  // Streams at once over the one connection, the second dialled over IPv6 by NewStream alone.
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto st = a->NewStream(Context::Background(), b->ID(), kEcho);
      if (!st) return ADD_FAILURE() << st.error().Text();
      std::vector<uint8_t> mine(64 * 1024 + i, static_cast<uint8_t>(i));
      std::thread w([&] { EXPECT_TRUE(st->Write(mine) && st->CloseWrite()); });
      if (readAll(*st) == mine) ++ok;
      w.join();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

TEST_F(HostTest, UnknownProtocolFailsWithTheSentinel) {
  auto s = openTo("/test/nope/1.0.0");
  ASSERT_FALSE(s);
  EXPECT_TRUE(norvex::IsError(s.error(), ErrProtocolNotSupported)) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "protocols not supported: [/test/nope/1.0.0]");
  // A removed handler is unknown too, and the connection stays usable.
  ASSERT_TRUE(b->RemoveStreamHandler(kEcho));
  s = a->NewStream(Context::Background(), b->ID(), kEcho);
  ASSERT_FALSE(s);
  EXPECT_TRUE(norvex::IsError(s.error(), ErrProtocolNotSupported));
  EXPECT_TRUE(a->NewStream(Context::Background(), b->ID(), kHold));
}

TEST_F(HostTest, ResetAndHalfCloseReachTheOtherSide) {
  auto s = openTo(kHold);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Reset());
  auto end = holdEnd.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(norvex::IsError(end.get(), ErrStreamReset));
  std::vector<uint8_t> buf(4);
  auto r = s->Read(buf);
  EXPECT_TRUE(!r && norvex::IsError(r.error(), ErrStreamReset));

  // The remote's half-close reads as the end, and our side stays writable until we close it.
  std::promise<size_t> closerGot;
  ASSERT_TRUE(b->SetStreamHandler("/test/closer", [&](Stream st) {
    EXPECT_TRUE(st.CloseWrite());
    std::vector<uint8_t> in(8);
    auto n = st.Read(in);
    EXPECT_TRUE(st.Close());
    closerGot.set_value(n ? *n : 99);
  }));
  auto c = a->NewStream(Context::Background(), b->ID(), "/test/closer");
  ASSERT_TRUE(c);
  auto n = c->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  uint8_t two[2] = {1, 2};
  EXPECT_TRUE(c->Write(two));
  EXPECT_TRUE(c->Close());
  auto w = c->Write(two);
  EXPECT_TRUE(!w && norvex::IsError(w.error(), ErrStreamClosed));
  auto got = closerGot.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), 2u);
}

TEST_F(HostTest, DeadlinesAndContextsEndBlockedCalls) {
  auto s = openTo(kHold);
  ASSERT_TRUE(s);
  std::vector<uint8_t> buf(4);
  // Each read also has a context that only bounds the test: a read it ends, with its own
  // error, was not ended by what the case sets. The second thread of a case may act before or
  // after the read starts to wait; either way the read must end the same.
  struct Case {
    const char* name;
    std::function<norvex::Result<size_t>(const Context& bound)> read;
    norvex::Error want;
  } cases[] = {
      {"deadline set before",
       [&](const Context& bound) -> norvex::Result<size_t> {
         EXPECT_TRUE(s->SetReadDeadline(Context::Clock::now() + 50ms));
         return s->Read(bound, buf);
       },
       ErrDeadline},
      {"deadline moved up while blocked",
       [&](const Context& bound) -> norvex::Result<size_t> {
         EXPECT_TRUE(s->SetReadDeadline(Context::Clock::now() + 1h));
         std::thread later([&] { EXPECT_TRUE(s->SetDeadline(Context::Clock::now())); });
         auto r = s->Read(bound, buf);
         later.join();
         return r;
       },
       ErrDeadline},
      {"context canceled",
       [&](const Context& bound) -> norvex::Result<size_t> {
         EXPECT_TRUE(s->SetDeadline({}));
         auto [ctx, cancel] = norvex::WithCancel(bound);
         std::thread later([cancel = cancel] { cancel(); });
         auto r = s->Read(ctx, buf);
         later.join();
         return r;
       },
       norvex::ErrCanceled},
  };
  for (auto& c : cases) {
    auto [bound, cancel] = norvex::WithTimeout(Context::Background(), 30s);
    auto r = c.read(bound);
    cancel();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(norvex::IsError(r.error(), c.want)) << c.name << ": " << r.error().Text();
  }
  // The stream survives all of it.
  uint8_t one[1] = {9};
  EXPECT_TRUE(s->Write(one));
}

TEST_F(HostTest, DialFailures) {
  auto impostor = PeerIDFromKey(key(3).Public());
  auto r = a->Connect(Context::Background(), impostor, b->Addrs());
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), noise::ErrUnexpectedPeer)) << r.error().Text();

  r = a->Connect(Context::Background(), PeerIDFromKey(key(4).Public()), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), ErrNoAddresses)) << r.error().Text();

  r = a->Connect(Context::Background(), a->ID(), b->Addrs());
  EXPECT_TRUE(!r && norvex::IsError(r.error(), ErrDialSelf));

  auto [done, cancel] = norvex::WithCancel(Context::Background());
  cancel();
  r = a->Connect(done, b->ID(), b->Addrs());
  EXPECT_TRUE(!r && norvex::IsError(r.error(), norvex::ErrCanceled));
}

TEST_F(HostTest, GarbageBeforeTheHeaderEndsTheConnection) {
  asio::io_context io;
  asio::ip::tcp::socket raw(io);
  const auto port = b->Addrs()[0].PortForProtocol(multiformats::kProtoTCP);
  ASSERT_TRUE(port);
  raw.connect({asio::ip::address_v4::loopback(), *port});
  std::string junk(200, 'x');
  asio::write(raw, asio::buffer(junk));
  char buf[64];
  asio::error_code ec;
  raw.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(HostTest, CloseEndsEverythingAndLaterCallsFail) {
  auto s = openTo(kHold);
  ASSERT_TRUE(s);
  // Whether the read already waits when the host closes or only starts then, it fails alike.
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(4);
    return s->Read(buf);
  });
  a->Close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), ErrHostClosed)) << r.error().Text();
  auto end = holdEnd.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(norvex::IsError(end.get(), ErrConnectionClosed));

  uint8_t one[1] = {1};
  auto w = s->Write(one);
  EXPECT_TRUE(!w && norvex::IsError(w.error(), ErrHostClosed));
  auto n = a->NewStream(Context::Background(), b->ID(), kEcho);
  EXPECT_TRUE(!n && norvex::IsError(n.error(), ErrHostClosed));
  a->Close();
  a.reset();  // the stream outlives its host
  b->Close();
}

}  // namespace
}  // namespace p2p::host
