#include "p2p/host/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

#include "p2p/host/host_test_util.h"
#include "p2p/host/raw_peer_test_util.h"
#include "p2p/multiformats/multiaddr.h"
#include "p2p/noise/handshake.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;
using fixtures::kEcho;
using fixtures::key;
using fixtures::kHold;
using fixtures::within;
using norvex::Context;

std::unique_ptr<Host> dualStackHost(uint8_t n) {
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

// Two hosts; b echoes every stream until the end and then closes its side, and holds "hold"
// streams open, reading, until they end.
class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    a = dualStackHost(1);
    b = dualStackHost(2);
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

TEST_F(HostTest, ALongStreamKeepsItsOrderThroughTheCryptoThreads) {
  // Written in 1 MiB calls and echoed back whole: many sealing and opening batches each way, cut
  // into runs, with what arrives during a batch gathered for the next.
  auto s = openTo(kEcho);
  ASSERT_TRUE(s) << s.error().Text();
  std::vector<uint8_t> data(8 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + i / 65519);
  std::thread writer([&] {
    for (size_t at = 0; at < data.size(); at += 1 << 20) {
      EXPECT_TRUE(s->Write(std::span(data).subspan(at, 1 << 20)));
    }
    EXPECT_TRUE(s->CloseWrite());
  });
  auto back = readAll(*s);
  writer.join();
  ASSERT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "first difference at "
                            << std::mismatch(back.begin(), back.end(), data.begin()).first -
                                   back.begin();
}

TEST_F(HostTest, AWriteThatEndsTheStreamHandsOverEveryByteBeforeTheEnd) {
  // A short message leaves with its end; a mebibyte is more than the remote's window, so the end
  // waits until the last bytes are handed over; with nothing to write the end goes alone.
  for (const size_t size : {size_t{300}, size_t{1} << 20, size_t{0}}) {
    SCOPED_TRACE(size);
    auto s = openTo(kEcho);
    ASSERT_TRUE(s) << s.error().Text();
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4099);
    std::thread writer([&] { EXPECT_TRUE(s->WriteAndCloseWrite(data)); });
    auto back = readAll(*s);  // the echo ends only when b sees our end
    writer.join();
    EXPECT_TRUE(back == data) << "echoed " << back.size() << " bytes";
    const uint8_t one = 1;
    EXPECT_FALSE(s->Write(std::span(&one, 1)));
  }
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

TEST_F(HostTest, AStreamGivenBackReturnsToItsHandlerOnceReadable) {
  // The handler gives each stream back at once (with a short read deadline on the idle
  // protocol); once resumed it reports what one read returned.
  std::mutex m;
  std::condition_variable cv;
  std::deque<norvex::Result<size_t>> reads;
  auto resumed = [&](Stream s) {
    std::vector<uint8_t> buf(16);
    auto r = s.Read(within(5s), buf);
    std::lock_guard lock(m);
    reads.push_back(r);
    cv.notify_all();
  };
  for (std::string_view protocol : {"/test/resume/1.0.0", "/test/resume-idle/1.0.0"}) {
    const bool idle = protocol.find("idle") != std::string_view::npos;
    ASSERT_TRUE(b->SetStreamHandler(std::string(protocol), [idle, resumed](Stream s) {
      if (idle) {
        EXPECT_TRUE(s.SetReadDeadline(Context::Clock::now() + 100ms));
      }
      EXPECT_TRUE(s.ResumeWhenReadable(resumed));
      EXPECT_FALSE(s);  // the host holds it now
    }));
  }
  struct Case {
    const char* name;
    std::string_view protocol;
    std::function<void(Stream&)> act;
    std::function<void(const norvex::Result<size_t>&)> check;
  } cases[] = {
      {"data", "/test/resume/1.0.0",
       [](Stream& s) {
         uint8_t hi[2] = {'h', 'i'};
         EXPECT_TRUE(s.Write(hi));
       },
       [](const norvex::Result<size_t>& r) {
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, 2u);
       }},
      {"the remote's end", "/test/resume/1.0.0", [](Stream& s) { EXPECT_TRUE(s.CloseWrite()); },
       [](const norvex::Result<size_t>& r) {
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, 0u);
       }},
      {"reset", "/test/resume/1.0.0", [](Stream& s) { EXPECT_TRUE(s.Reset()); },
       [](const norvex::Result<size_t>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(norvex::IsError(r.error(), ErrStreamReset)) << r.error().Text();
       }},
      {"the read deadline", "/test/resume-idle/1.0.0", [](Stream&) {},
       [](const norvex::Result<size_t>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(norvex::IsError(r.error(), ErrDeadline)) << r.error().Text();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = openTo(c.protocol);
    ASSERT_TRUE(s) << s.error().Text();
    std::this_thread::sleep_for(20ms);  // given back before anything arrives, in most runs
    {
      std::lock_guard lock(m);
      EXPECT_TRUE(reads.empty()) << "resumed before the remote did anything";
    }
    c.act(*s);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !reads.empty(); }));
    c.check(reads.front());
    reads.pop_front();
  }
}

// A host whose "/test/sink/1.0.0" handler reads a stream to its end or failure and keeps what it
// read and how the last read ended.
struct SinkHost {
  explicit SinkHost(uint8_t n) : host(dualStackHost(n)) {
    EXPECT_TRUE(host->SetStreamHandler("/test/sink/1.0.0", [this](Stream s) {
      std::vector<uint8_t> all, buf(64 * 1024);
      norvex::Result<size_t> last = size_t{0};
      for (;;) {
        last = s.Read(within(5s), buf);
        if (!last || *last == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*last));
      }
      std::lock_guard lock(m);
      got.emplace(std::move(all), last);
      cv.notify_all();
    }));
  }
  uint16_t Port() const {
    return *host->ListenAddrs().front().PortForProtocol(multiformats::kProtoTCP);
  }
  // What one stream read, once it has ended; the next stream's after that.
  std::optional<std::pair<std::vector<uint8_t>, norvex::Result<size_t>>> Take() {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 5s, [&] { return got.has_value(); })) return std::nullopt;
    return std::exchange(got, std::nullopt);
  }

  std::mutex m;
  std::condition_variable cv;
  std::optional<std::pair<std::vector<uint8_t>, norvex::Result<size_t>>> got;
  std::unique_ptr<Host> host;  // last: it goes first, with its handlers
};

TEST(HostConnectionEnd, WhatArrivedBeforeTheEndIsReadWhateverItsSize) {
  // Sizes opened on the loop and sizes opened on a crypto thread, where the socket's end may
  // come while the job still runs.
  SinkHost h(7);
  uint8_t n = 70;
  for (size_t size : {size_t{100}, size_t{40} << 10, size_t{200} << 10}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + i / 977);
    fixtures::RawPeer peer;
    ASSERT_TRUE(peer.Connect(h.Port(), key(n++)));
    peer.Propose("/test/sink/1.0.0", payload);
    peer.CloseSend();
    auto got = h.Take();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->first == payload) << got->first.size() << " of " << size << " bytes";
    ASSERT_FALSE(got->second);
    EXPECT_TRUE(norvex::IsError(got->second.error(), ErrConnectionClosed))
        << got->second.error().Text();
  }
}

TEST(HostConnectionEnd, AForgedFrameEndsTheConnectionAfterTheFramesBeforeIt) {
  // Enough at once to be opened in more than one run, the forged frame in the first run: what
  // came before it reaches the stream in order, nothing after it does, and the connection ends.
  SinkHost h(9);
  std::vector<uint8_t> payload(192 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 541);
  fixtures::RawPeer peer;
  ASSERT_TRUE(peer.Connect(h.Port(), key(90)));
  const uint32_t id = peer.Propose("/test/sink/1.0.0");
  // Small Yamux frames, so the Noise frame before the forged one holds whole ones.
  for (size_t at = 0; at < payload.size(); at += 16 * 1024) {
    ASSERT_TRUE(peer.Mux().Write(id, std::span(payload).subspan(at, 16 * 1024)));
  }
  auto out = peer.Mux().Output();
  peer.SendTampered(out, [](std::vector<uint8_t>& sealed) {
    const size_t second = noise::kLengthPrefixSize + 0xffff;
    ASSERT_GT(sealed.size(), 3 * second);
    sealed[second + noise::kLengthPrefixSize + 100] ^= 0x01;
  });
  peer.Mux().ConsumeOutput(out.size());
  auto got = h.Take();
  ASSERT_TRUE(got);
  const std::vector<uint8_t>& read = got->first;
  EXPECT_GE(read.size(), 40u * 1024);
  EXPECT_LT(read.size(), 64u * 1024);
  EXPECT_TRUE(std::equal(read.begin(), read.end(), payload.begin())) << "out of order";
  ASSERT_FALSE(got->second);
  EXPECT_TRUE(norvex::IsError(got->second.error(), ErrConnectionClosed))
      << got->second.error().Text();
  EXPECT_NE(got->second.error().Text().find("authentication"), std::string::npos)
      << got->second.error().Text();
}

TEST(HostConnectionEnd, AResetArrivingWithDataWhileAReadWaitsReadsAsAReset) {
  auto h = dualStackHost(8);
  std::mutex m;
  std::condition_variable cv;
  bool first = false;
  std::optional<norvex::Result<size_t>> last;
  ASSERT_TRUE(h->SetStreamHandler("/test/sink/1.0.0", [&](Stream s) {
    std::vector<uint8_t> buf(64 * 1024);
    norvex::Result<size_t> r = s.Read(within(5s), buf);
    {
      std::lock_guard lock(m);
      first = r && *r > 0;
      cv.notify_all();
    }
    // Waits in its read while the data and the reset arrive together.
    do {
      r = s.Read(within(5s), buf);
    } while (r && *r > 0);
    std::lock_guard lock(m);
    last = r;
    cv.notify_all();
  }));
  const uint16_t port = *h->ListenAddrs().front().PortForProtocol(multiformats::kProtoTCP);
  for (uint8_t n = 80; n < 100; ++n) {
    fixtures::RawPeer peer;
    ASSERT_TRUE(peer.Connect(port, key(n)));
    const std::vector<uint8_t> hello{1, 2, 3};
    const uint32_t id = peer.Propose("/test/sink/1.0.0", hello);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return first; }));
    }
    std::this_thread::sleep_for(5ms);  // lets the handler's second read reach the loop
    const std::vector<uint8_t> more(100, 7);
    ASSERT_TRUE(peer.Mux().Write(id, more));
    ASSERT_TRUE(peer.Mux().Reset(id));
    peer.Flush();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return last.has_value(); }));
    ASSERT_FALSE(*last);
    EXPECT_TRUE(norvex::IsError(last->error(), ErrStreamReset)) << last->error().Text();
    first = false;
    last.reset();
  }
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
