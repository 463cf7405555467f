#include "p2p/quic/endpoint.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/quic/endpoint_internal.h"
#include "p2p/quic/quic_test_util.h"

namespace p2p::quic {
namespace {

using norvex::Bytes;
using norvex::ByteView;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

using testing::hostKey;

multiformats::PeerID idOf(const crypto::PrivateKey& key) {
  return *multiformats::PeerID::FromPublicKey(key.Public().Marshal());
}

// Two endpoints on loopback, served by one executor thread as the host's loop would serve them.
class QuicPair : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override { stop(); }

  void start(Options serverOptions) {
    io_.restart();
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    onLoop([&] {
      const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
      a_ = *Endpoint::Listen(io_, keyA_, loopback);
      b_ = *Endpoint::Listen(io_, keyB_, loopback, serverOptions);
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    onLoop([&] {
      a_->Close();
      b_->Close();
    });
    guard_.reset();
    io_.stop();
    thread_.join();
    a_.reset();
    b_.reset();
  }

  // Runs fn on the executor and waits for it.
  template <typename Fn>
  void onLoop(Fn fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Dials b from a (at b's own address unless at says otherwise), expecting expected; waits for
  // the outcome.
  norvex::Result<std::shared_ptr<Connection>> dial(const multiformats::PeerID& expected,
                                                   std::optional<udp::endpoint> at = {},
                                                   std::shared_ptr<Endpoint> from = nullptr) {
    std::promise<norvex::Result<std::shared_ptr<Connection>>> got;
    onLoop([&] {
      (from ? from : a_)
          ->Dial(
              at ? *at : b_->LocalEndpoint(), expected,
              [&](norvex::Result<std::shared_ptr<Connection>> r) { got.set_value(std::move(r)); });
    });
    auto f = got.get_future();
    if (f.wait_for(10s) != std::future_status::ready) std::abort();
    return f.get();
  }

  // Every stream b accepts sends back what it reads, then ends when the reader's side ends.
  void echoOnB() {
    onLoop([&] {
      b_->OnConnection([this](std::shared_ptr<Connection> c) {
        inbound_.push_back(c);
        c->OnStream([](std::shared_ptr<Stream> s) {
          std::weak_ptr<Stream> weak = s;
          s->SetHandlers({.OnData =
                              [weak](ByteView data, bool fin) {
                                auto s = weak.lock();
                                if (!s) return;
                                s->Write(data, fin);
                                s->Consumed(data.size());
                              },
                          .OnClose = [s](norvex::Result<void>) {}});
        });
      });
    });
  }

  // Writes payload on a new stream of c with fin, and waits for everything to come back.
  struct Echoed {
    Bytes data;
    std::optional<norvex::Error> err;
  };
  static void echo(const std::shared_ptr<Connection>& c, Bytes payload,
                   std::function<void(Echoed)> done) {
    c->OpenStream([payload = std::move(payload),
                   done = std::move(done)](norvex::Result<std::shared_ptr<Stream>> r) mutable {
      if (!r) {
        done({{}, r.error()});
        return;
      }
      auto s = *r;
      auto got = std::make_shared<Echoed>();
      auto finish = std::make_shared<std::function<void(Echoed)>>(std::move(done));
      std::weak_ptr<Stream> weak = s;
      s->SetHandlers({.OnData =
                          [weak, got, finish](ByteView data, bool fin) {
                            got->data.insert(got->data.end(), data.begin(), data.end());
                            if (auto s = weak.lock()) s->Consumed(data.size());
                            if (fin && *finish) std::exchange(*finish, nullptr)(*got);
                          },
                      .OnClose =
                          [s, got, finish](norvex::Result<void> outcome) {
                            if (!outcome) got->err = outcome.error();
                            if (*finish) std::exchange(*finish, nullptr)(*got);
                          }});
      s->Write(payload, true);
    });
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  crypto::PrivateKey keyA_ = hostKey(0xa1);
  crypto::PrivateKey keyB_ = hostKey(0xb2);
  std::shared_ptr<Endpoint> a_;
  std::shared_ptr<Endpoint> b_;
  std::vector<std::shared_ptr<Connection>> inbound_;
};

TEST_F(QuicPair, TheHandshakeProvesBothPeersAndADialChecksWhoAnswered) {
  std::promise<multiformats::PeerID> seenByB;
  onLoop([&] {
    b_->OnConnection([&](std::shared_ptr<Connection> c) {
      inbound_.push_back(c);
      seenByB.set_value(c->RemotePeer());
    });
  });
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->RemotePeer(), idOf(keyB_));
  auto seen = seenByB.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), idOf(keyA_));

  const multiformats::PeerID someoneElse = idOf(hostKey(0xcc));
  auto wrong = dial(someoneElse);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(norvex::IsError(wrong.error(), ErrPeerIDMismatch)) << wrong.error().Text();
  EXPECT_EQ(wrong.error().Text(), "quic: peer id mismatch: expected " + someoneElse.ToString() +
                                      ", got " + idOf(keyB_).ToString());
  onLoop([&] { EXPECT_EQ(a_->ConnectionCount(), 1u); });
}

// A peer that offers another protocol or an older TLS is refused, whichever side it is on: the
// dial fails with the cause, and neither side keeps the connection.
TEST_F(QuicPair, HandshakesOutsideTheRulesAreRefusedWithTheirCause) {
  struct Row {
    const char* name;
    bool dialerBreaks;  // else the listener does
    Quirks quirks;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"dialer offers another ALPN",
       true,
       {.alpn = "other", .priority = ""},
       "quic: connection closed: by peer: quic: tls handshake: No supported application protocol "
       "could be negotiated"},
      {"listener offers another ALPN",
       false,
       {.alpn = "other", .priority = ""},
       "quic: tls handshake: the peer did not agree to ALPN \"libp2p\""},
      {"dialer offers TLS 1.2",
       true,
       {.alpn = "", .priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2"},
       "quic: connection closed: by peer: quic: tls handshake: TLS1.2 refused, QUIC needs TLS 1.3"},
      {"listener speaks TLS 1.2",
       false,
       {.alpn = "", .priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2"},
       "quic: connection closed: by peer: quic: tls handshake: TLS1.2 refused, QUIC needs TLS 1.3"},
  };
  for (const Row& row : rows) {
    onLoop([&] { setQuirks(row.dialerBreaks ? *a_ : *b_, row.quirks); });
    auto conn = dial(idOf(keyB_));
    ASSERT_FALSE(conn) << row.name;
    EXPECT_EQ(conn.error().Text(), row.error) << row.name;
    size_t left = 1;
    for (int i = 0; i < 100 && left != 0; ++i) {
      onLoop([&] { left = a_->ConnectionCount() + b_->ConnectionCount(); });
      if (left != 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(left, 0u) << row.name;
    onLoop([&] { setQuirks(row.dialerBreaks ? *a_ : *b_, {}); });
  }
  EXPECT_TRUE(dial(idOf(keyB_)));
}

// Neither side gives the other credit for a unidirectional stream, so a peer cannot open one;
// the connection carries its bidirectional streams as before.
TEST_F(QuicPair, PeersGetNoCreditForUnidirectionalStreams) {
  echoOnB();
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  size_t accepted = 0;
  for (int i = 0; i < 100 && accepted == 0; ++i) {
    onLoop([&] { accepted = inbound_.size(); });
    if (accepted == 0) std::this_thread::sleep_for(10ms);
  }
  onLoop([&] {
    ASSERT_EQ(inbound_.size(), 1u);
    for (Connection* c : {conn->get(), inbound_.front().get()}) {
      auto r = openUnidirectional(*c, Bytes{'u'});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "quic: open unidirectional stream: ERR_STREAM_ID_BLOCKED");
    }
  });
  std::promise<Echoed> back;
  onLoop([&] { echo(*conn, Bytes{'b'}, [&](Echoed e) { back.set_value(std::move(e)); }); });
  auto f = back.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().data, Bytes{'b'});
}

// A peer that opens a stream its credit does not cover, of either kind, loses the connection
// with the stream limit error, and nothing of it is left behind.
TEST_F(QuicPair, APeerIgnoringItsStreamCreditIsCutOff) {
  stop();
  start({.MaxStreams = 2});
  echoOnB();
  onLoop([&] { setQuirks(*a_, {.alpn = "", .priority = "", .keepSecrets = true}); });
  // Client-opened streams: bidirectional 0, 4, 8 ...; unidirectional 2, 6 ...
  for (const int64_t stream : {int64_t{2}, int64_t{8}}) {
    auto conn = dial(idOf(keyB_));
    ASSERT_TRUE(conn) << conn.error().Text();
    auto closed = std::make_shared<std::promise<std::string>>();
    onLoop([&] {
      (*conn)->OnClose([closed](const norvex::Error& err) { closed->set_value(err.Text()); });
      auto packet = forgeStreamPacket(**conn, stream, Bytes{'x'}, 1000);
      ASSERT_TRUE(packet) << packet.error().Text();
      feedDatagram(*b_, *packet, a_->LocalEndpoint());
    });
    auto f = closed->get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << stream;
    EXPECT_EQ(f.get(), "quic: connection closed: by peer: quic: read: ERR_STREAM_LIMIT") << stream;
    size_t left = 1;
    for (int i = 0; i < 100 && left != 0; ++i) {
      onLoop([&] { left = b_->ConnectionCount(); });
      if (left != 0) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(left, 0u) << stream;
  }
}

TEST_F(QuicPair, StreamsEchoHalfCloseAndReset) {
  echoOnB();
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();

  Bytes big(1 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
  for (const Bytes& payload : {big, Bytes{}, Bytes{'x'}}) {
    std::promise<Echoed> back;
    onLoop([&] { echo(*conn, payload, [&](Echoed e) { back.set_value(std::move(e)); }); });
    auto f = back.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << payload.size();
    const Echoed e = f.get();
    EXPECT_FALSE(e.err) << e.err->Text();
    EXPECT_EQ(e.data, payload) << payload.size();
  }

  // A reset from b ends a's stream with the code.
  onLoop([&] {
    inbound_.front()->OnStream([](std::shared_ptr<Stream> s) {
      std::weak_ptr<Stream> weak = s;
      s->SetHandlers({.OnData =
                          [weak](ByteView, bool) {
                            if (auto s = weak.lock()) s->Reset(7);
                          },
                      .OnClose = [s](norvex::Result<void>) {}});
    });
  });
  std::promise<Echoed> reset;
  onLoop([&] { echo(*conn, Bytes(100, 1), [&](Echoed e) { reset.set_value(std::move(e)); }); });
  auto f = reset.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const Echoed e = f.get();
  ASSERT_TRUE(e.err);
  EXPECT_TRUE(norvex::IsError(*e.err, ErrStreamReset)) << e.err->Text();
  EXPECT_EQ(e.err->Text(), "quic: stream reset: code 7");
}

TEST_F(QuicPair, StreamsPastThePeersCreditWaitForIt) {
  stop();
  start({.MaxStreams = 8});
  echoOnB();
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  constexpr int kStreams = 100;
  std::promise<void> all;
  int done = 0;
  int good = 0;
  onLoop([&] {
    for (int i = 0; i < kStreams; ++i) {
      Bytes payload(10'000, static_cast<uint8_t>(i));
      echo(*conn, payload, [&, payload](Echoed e) {
        if (!e.err && e.data == payload) ++good;
        if (++done == kStreams) all.set_value();
      });
    }
  });
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(good, kStreams);
}

TEST_F(QuicPair, GarbageDatagramsAreCountedAndHarmless) {
  udp::socket raw(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::array<uint8_t, 1200> junk{};
  for (int i = 0; i < 50; ++i) {
    junk.fill(static_cast<uint8_t>(i));
    junk[0] = static_cast<uint8_t>(0xc0 | i);  // a long header of no version we speak
    raw.send_to(asio::buffer(junk.data(), static_cast<size_t>(10 + i * 20)), b_->LocalEndpoint());
  }
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  onLoop([&] {
    EXPECT_GT(b_->DroppedDatagrams(), 0u);
    EXPECT_EQ(b_->ConnectionCount(), 1u);
  });
}

// A connection with nothing open ends after the idle time; one with a stream open keeps itself
// alive past it.
TEST_F(QuicPair, IdleConnectionsEndAndOnesWithStreamsStay) {
  stop();
  start({.IdleTimeout = 300ms});
  echoOnB();
  auto idle = dial(idOf(keyB_));
  auto busy = dial(idOf(keyB_));
  ASSERT_TRUE(idle && busy);
  // The busy connection closes in TearDown, after this body's frame is gone: its handler holds
  // what it writes.
  auto idleClosed = std::make_shared<std::promise<std::string>>();
  auto busyClosed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Stream> open;
  onLoop([&] {
    (*idle)->OnClose([idleClosed](const norvex::Error& err) { idleClosed->set_value(err.Text()); });
    (*busy)->OnClose([busyClosed](const norvex::Error&) { *busyClosed = true; });
    (*busy)->OpenStream([&](norvex::Result<std::shared_ptr<Stream>> s) {
      open = *s;
      open->SetHandlers({.OnData = [](ByteView, bool) {}, .OnClose = [](norvex::Result<void>) {}});
      open->Write(Bytes{'k'}, false);
    });
  });
  auto closed = idleClosed->get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), "quic: connection closed: idle");
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(*busyClosed);
  onLoop([&] { open.reset(); });
}

// After one exchange a connection rests: what QUIC's acknowledgements and keep-alive need goes
// out, and then nothing for a long while, whether the exchange's stream ended or stays open.
TEST_F(QuicPair, AnIdleConnectionRests) {
  struct Case {
    const char* name;
    bool leaveOpen;
  };
  for (const Case& c : {Case{"stream ended", false}, Case{"stream left open", true}}) {
    SCOPED_TRACE(c.name);
    stop();
    start({});
    echoOnB();
    auto conn = dial(idOf(keyB_));
    ASSERT_TRUE(conn) << conn.error().Text();
    std::promise<void> echoed;
    std::shared_ptr<Stream> open;
    onLoop([&] {
      if (!c.leaveOpen) {
        echo(*conn, Bytes(1000, 7), [&](Echoed) { echoed.set_value(); });
        return;
      }
      (*conn)->OpenStream([&](norvex::Result<std::shared_ptr<Stream>> r) {
        open = *r;
        open->SetHandlers({.OnData =
                               [&](ByteView data, bool) {
                                 open->Consumed(data.size());
                                 echoed.set_value();
                               },
                           .OnClose = [](norvex::Result<void>) {}});
        open->Write(Bytes(1000, 7), false);
      });
    });
    ASSERT_EQ(echoed.get_future().wait_for(10s), std::future_status::ready);
    // The exchange's last acknowledgements go within a few round trips.
    std::this_thread::sleep_for(100ms);
    Activity before[2];
    onLoop([&] {
      before[0] = activity(*a_);
      before[1] = activity(*b_);
    });
    constexpr auto kIdle = 2s;
    std::this_thread::sleep_for(kIdle);
    Activity after[2];
    onLoop([&] {
      after[0] = activity(*a_);
      after[1] = activity(*b_);
      open.reset();
    });
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "dialler" : "listener");
      // Under ten a second.
      EXPECT_LT(after[i].datagramsSent - before[i].datagramsSent, 20u);
      EXPECT_LT(after[i].datagramsReceived - before[i].datagramsReceived, 20u);
      EXPECT_LT(after[i].timerWakeups - before[i].timerWakeups, 20u);
    }
  }
}

// A peer that sends packets that carry nothing, in a loop, as fast as it can: PINGs, which ask for
// acknowledgements, or ACKs of the same old packet. The listener answers less than one for one,
// and ends the connection once the budget is spent, saying why.
TEST_F(QuicPair, APeerSendingEmptyPacketsInALoopIsCutOff) {
  struct Case {
    const char* name;
    Bytes frames;
    uint64_t mostAnswers;
  };
  const Case cases[] = {
      {"pings", Bytes{0x01}, 600},
      // Largest acknowledged 0, no delay, no further ranges: b's first 1-RTT packet.
      {"acks", Bytes{0x02, 0x00, 0x00, 0x00, 0x00}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    start({});
    auto closed = std::make_shared<std::promise<std::string>>();
    onLoop([&] {
      // a's own answers are left out, so that b's replies to what a never sent upset nothing.
      setQuirks(*a_, {.alpn = "", .priority = "", .keepSecrets = true, .deaf = false});
      b_->OnConnection([this, closed](std::shared_ptr<Connection> conn) {
        inbound_.push_back(conn);
        conn->OnClose([closed](const norvex::Error& err) { closed->set_value(err.Text()); });
      });
    });
    auto conn = dial(idOf(keyB_));
    ASSERT_TRUE(conn) << conn.error().Text();
    bool accepted = false;
    for (int i = 0; i < 500 && !accepted; ++i) {
      onLoop([&] { accepted = !inbound_.empty(); });
      if (!accepted) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(accepted);
    std::this_thread::sleep_for(100ms);  // the handshake's last acknowledgements
    Activity before;
    onLoop([&] {
      setQuirks(*a_, {.alpn = "", .priority = "", .keepSecrets = true, .deaf = true});
      before = activity(*b_);
    });
    constexpr int kFlood = 1500;
    int fed = 0;
    auto f = closed->get_future();
    for (; fed < kFlood && f.wait_for(0s) != std::future_status::ready; fed += 50) {
      onLoop([&] {
        for (int i = 0; i < 50; ++i) {
          auto packet = forgePacket(**conn, c.frames, 1000 + static_cast<uint64_t>(fed + i));
          ASSERT_TRUE(packet) << packet.error().Text();
          feedDatagram(*b_, *packet, a_->LocalEndpoint());
        }
      });
    }
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(),
              "quic: connection closed: the peer sent 1001 packets in a row that carried nothing");
    EXPECT_LE(fed, 1050);
    Activity after;
    onLoop([&] { after = activity(*b_); });
    EXPECT_LE(after.datagramsSent - before.datagramsSent, c.mostAnswers);
    onLoop([&] {
      EXPECT_EQ(b_->ConnectionCount(), 0u);
      inbound_.clear();
    });
  }
}

// The budget counts a run: empty packets between which a stream moved, as a long transfer has
// acknowledgements and window updates in plenty, never end the connection however many come in
// the window; a run past the budget after the stream moved still does.
TEST_F(QuicPair, EmptyPacketsBetweenStreamDataAreNoStorm) {
  auto closed = std::make_shared<std::promise<std::string>>();
  onLoop([&] {
    setQuirks(*a_, {.alpn = "", .priority = "", .keepSecrets = true, .deaf = false});
    b_->OnConnection([this, closed](std::shared_ptr<Connection> conn) {
      inbound_.push_back(conn);
      conn->OnClose([closed](const norvex::Error& err) { closed->set_value(err.Text()); });
    });
  });
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  bool accepted = false;
  for (int i = 0; i < 500 && !accepted; ++i) {
    onLoop([&] { accepted = !inbound_.empty(); });
    if (!accepted) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(accepted);
  std::this_thread::sleep_for(100ms);  // the handshake's last acknowledgements
  onLoop([&] { setQuirks(*a_, {.alpn = "", .priority = "", .keepSecrets = true, .deaf = true}); });
  uint64_t pn = 1000;
  const auto feed = [&](int pings) {
    onLoop([&] {
      for (int i = 0; i < pings; ++i) {
        auto packet = forgePacket(**conn, Bytes{0x01}, pn++);
        ASSERT_TRUE(packet) << packet.error().Text();
        feedDatagram(*b_, *packet, a_->LocalEndpoint());
      }
    });
  };
  auto f = closed->get_future();
  feed(900);
  onLoop([&] {
    auto packet = forgeStreamPacket(**conn, 0, Bytes{'x'}, pn++);
    ASSERT_TRUE(packet) << packet.error().Text();
    feedDatagram(*b_, *packet, a_->LocalEndpoint());
  });
  feed(900);
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  size_t open = 0;
  onLoop([&] { open = b_->ConnectionCount(); });
  EXPECT_EQ(open, 1u);
  feed(200);
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(),
            "quic: connection closed: the peer sent 1001 packets in a row that carried nothing");
  onLoop([&] { inbound_.clear(); });
}

// Handshakes that never finish, from one address that forwards Initial packets and swallows the
// answers: past the limit they cost the listener no state, and a real peer still gets in.
TEST_F(QuicPair, AFloodOfHandshakesLeavesRoomForARealPeer) {
  stop();
  start({.MaxPendingHandshakes = 4});
  std::shared_ptr<Endpoint> flooder;
  udp::socket relay(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::array<uint8_t, 2048> buf{};
  udp::endpoint from;
  std::function<void()> forward = [&] {
    relay.async_receive_from(asio::buffer(buf), from, [&](const asio::error_code& ec, size_t n) {
      if (ec) return;
      if (flooder && from == flooder->LocalEndpoint()) {
        asio::error_code ignored;
        relay.send_to(asio::buffer(buf.data(), n), b_->LocalEndpoint(), 0, ignored);
      }
      forward();
    });
  };
  onLoop([&] {
    flooder = *Endpoint::Listen(io_, hostKey(0xdd),
                                udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    forward();
    for (int i = 0; i < 200; ++i) {
      flooder->Dial(relay.local_endpoint(), idOf(keyB_), [](auto) {});
    }
  });
  // Let the Initials arrive before the real dial.
  for (int i = 0; i < 100; ++i) {
    uint64_t retries = 0;
    onLoop([&] { retries = b_->RetriesSent(); });
    if (retries >= 150) break;
    std::this_thread::sleep_for(20ms);
  }
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  onLoop([&] {
    EXPECT_LE(b_->ConnectionCount(), 5u);
    EXPECT_GE(b_->RetriesSent(), 150u);
    flooder->Close();
    relay.close();
  });
  stop();  // before the relay's handler and its captures go
}

// After a handshake whose first round trip took long, the handshake's own flights do not hold the
// first stream bytes back: they are paced as sent when they went, not from when the round trip
// became known. Here b's answers arrive kLate after they went; a's datagrams go on at once.
TEST_F(QuicPair, StreamBytesRightAfterASlowHandshakeAreNotHeldBack) {
  constexpr std::chrono::milliseconds kLate = 1s;
  using Clock = std::chrono::steady_clock;
  std::promise<Clock::time_point> arrived;
  bool first = true;
  onLoop([&] {
    b_->OnConnection([&](std::shared_ptr<Connection> c) {
      inbound_.push_back(c);
      c->OnStream([&](std::shared_ptr<Stream> s) {
        s->SetHandlers({.OnData =
                            [&](ByteView, bool) {
                              if (std::exchange(first, false)) arrived.set_value(Clock::now());
                            },
                        .OnClose = [s](norvex::Result<void>) {}});
      });
    });
  });
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  udp::socket front(io_, loopback);  // a dials this
  udp::socket back(io_, loopback);   // and this passes it on to b
  std::array<uint8_t, 2048> fromA{};
  std::array<uint8_t, 2048> fromB{};
  udp::endpoint a;
  std::function<void()> forward = [&] {
    front.async_receive_from(asio::buffer(fromA), a, [&](const asio::error_code& ec, size_t n) {
      if (ec) return;
      asio::error_code ignored;
      back.send_to(asio::buffer(fromA.data(), n), b_->LocalEndpoint(), 0, ignored);
      forward();
    });
  };
  std::function<void()> answer = [&] {
    back.async_receive(asio::buffer(fromB), [&](const asio::error_code& ec, size_t n) {
      if (ec) return;
      auto late = std::make_shared<asio::steady_timer>(io_, kLate);
      late->async_wait(
          [&, late, bytes = Bytes(fromB.begin(), fromB.begin() + n)](const asio::error_code& ec) {
            asio::error_code ignored;
            if (!ec) front.send_to(asio::buffer(bytes), a, 0, ignored);
          });
      answer();
    });
  };
  onLoop([&] {
    forward();
    answer();
  });
  auto conn = dial(idOf(keyB_), front.local_endpoint());
  EXPECT_TRUE(conn) << conn.error().Text();
  std::shared_ptr<Stream> stream;
  if (conn) {
    // Counted from the time the round trip became known, the handshake's bytes would hold these
    // back by about a fifth of it.
    Clock::time_point wrote;
    onLoop([&] {
      (*conn)->OpenStream([&](norvex::Result<std::shared_ptr<Stream>> r) {
        if (!r) return;
        stream = *r;
        stream->SetHandlers(
            {.OnData = [](ByteView, bool) {}, .OnClose = [](norvex::Result<void>) {}});
        wrote = Clock::now();
        stream->Write(Bytes{'x'}, true);
      });
    });
    auto f = arrived.get_future();
    const bool got = f.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_LT(f.get() - wrote, kLate / 10);
    }
  }
  onLoop([&] {
    stream.reset();
    front.close();
    back.close();
  });
  stop();  // before the sockets and their handlers' captures go
}

// A UDP port of host that nobody listens on (it was free a moment ago).
udp::endpoint closedPort(asio::io_context& io, const asio::ip::address& host) {
  udp::socket probe(io, udp::endpoint(host, 0));
  const udp::endpoint at = probe.local_endpoint();
  probe.close();
  return at;
}

// A dial to a port nobody listens on ends as soon as the kernel reports the port unreachable,
// not at the handshake's time, and leaves nothing behind.
TEST_F(QuicPair, ADialToAClosedPortIsRefusedAtOnce) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    const auto address = asio::ip::make_address(host);
    std::shared_ptr<Endpoint> from;
    onLoop([&] {
      auto ep = Endpoint::Listen(io_, keyA_, udp::endpoint(address, 0));
      if (ep) from = *ep;
    });
    if (!from) {
      std::printf("no %s here: that row is left out\n", host);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    auto conn = dial(idOf(keyB_), closedPort(io_, address), from);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(conn) << host;
    EXPECT_TRUE(norvex::IsError(conn.error(), ErrConnectionRefused)) << conn.error().Text();
    EXPECT_EQ(conn.error().Text(), "quic: connection refused") << host;
    EXPECT_LT(took, 1s) << host;
    onLoop([&] {
      EXPECT_EQ(from->ConnectionCount(), 0u) << host;
      from->Close();
    });
  }
}

// A peer that went away without a word and came back on its port, with its key, ends at the
// first packet the connection its previous run held: the dialler learns it at once instead of
// writing into the connection until its idle timeout.
TEST_F(QuicPair, APeerBackOnItsPortEndsItsPreviousRunsConnection) {
  echoOnB();
  auto conn = dial(idOf(keyB_));
  ASSERT_TRUE(conn) << conn.error().Text();
  std::promise<Echoed> first;
  onLoop([&] { echo(*conn, Bytes{1, 2, 3}, [&](Echoed e) { first.set_value(std::move(e)); }); });
  ASSERT_EQ(first.get_future().get().data, (Bytes{1, 2, 3}));

  // B's run ends and its close never reaches A, as when it is killed.
  const udp::endpoint port = b_->LocalEndpoint();
  onLoop([&] {
    setQuirks(*a_, {.alpn = "", .priority = "", .keepSecrets = false, .deaf = true});
    b_->Close();
    inbound_.clear();
  });
  onLoop([&] {
    b_ = *Endpoint::Listen(io_, keyB_, port);
    setQuirks(*a_, {});
  });
  echoOnB();

  const auto started = std::chrono::steady_clock::now();
  std::promise<Echoed> second;
  onLoop([&] { echo(*conn, Bytes{4, 5, 6}, [&](Echoed e) { second.set_value(std::move(e)); }); });
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the old connection still waits";
  const Echoed got = f.get();
  EXPECT_TRUE(got.err) << "the stream went through a connection of a run that ended";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // And a new dial reaches the new run.
  auto again = dial(idOf(keyB_));
  ASSERT_TRUE(again) << again.error().Text();
  std::promise<Echoed> third;
  onLoop([&] { echo(*again, Bytes{7}, [&](Echoed e) { third.set_value(std::move(e)); }); });
  EXPECT_EQ(third.get_future().get().data, (Bytes{7}));
}

// The socket is shared, and a refusal ends only the handshakes dialled to its address: a
// connection that is up through a port that closes for a while carries on once the port is back,
// and a handshake to another address goes on.
TEST_F(QuicPair, ARefusalEndsOnlyTheHandshakesToItsAddress) {
  echoOnB();
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // a reaches b through front, a port that can close and open again; back stays.
  auto front = std::make_shared<udp::socket>(io_, udp::endpoint(loopback, 0));
  const udp::endpoint through = front->local_endpoint();
  udp::socket back(io_, udp::endpoint(loopback, 0));
  std::array<uint8_t, 2048> fromA{};
  std::array<uint8_t, 2048> fromB{};
  udp::endpoint a;
  std::function<void()> forward = [&] {
    front->async_receive_from(asio::buffer(fromA), a, [&](const asio::error_code& ec, size_t n) {
      if (ec) return;
      asio::error_code ignored;
      back.send_to(asio::buffer(fromA.data(), n), b_->LocalEndpoint(), 0, ignored);
      forward();
    });
  };
  std::function<void()> answer = [&] {
    back.async_receive(asio::buffer(fromB), [&](const asio::error_code& ec, size_t n) {
      if (ec) return;
      asio::error_code ignored;
      if (front->is_open()) front->send_to(asio::buffer(fromB.data(), n), a, 0, ignored);
      answer();
    });
  };
  onLoop([&] {
    forward();
    answer();
  });
  auto up = dial(idOf(keyB_), through);
  ASSERT_TRUE(up) << up.error().Text();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  onLoop([&] { (*up)->OnClose([closed](const norvex::Error&) { *closed = true; }); });

  // A handshake to a third endpoint, which hears nothing for now.
  std::shared_ptr<Endpoint> c;
  auto pending = std::make_shared<std::promise<norvex::Result<std::shared_ptr<Connection>>>>();
  onLoop([&] {
    c = *Endpoint::Listen(io_, hostKey(0xc3), udp::endpoint(loopback, 0));
    setQuirks(*c, {.alpn = "", .priority = "", .deaf = true});
    c->OnConnection([this](std::shared_ptr<Connection> conn) { inbound_.push_back(conn); });
    a_->Dial(c->LocalEndpoint(), idOf(hostKey(0xc3)),
             [pending](norvex::Result<std::shared_ptr<Connection>> r) {
               pending->set_value(std::move(r));
             });
  });

  // The port closes; what the connection sends meanwhile is refused, and so is a new dial.
  onLoop([&] { front->close(); });
  std::promise<Echoed> echoed;
  onLoop([&] { echo(*up, Bytes{'o', 'k'}, [&](Echoed e) { echoed.set_value(std::move(e)); }); });
  auto refused = dial(idOf(keyB_), through);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(norvex::IsError(refused.error(), ErrConnectionRefused)) << refused.error().Text();
  auto handshake = pending->get_future();
  EXPECT_EQ(handshake.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(*closed);

  // The port is back, and c listens: both go through.
  onLoop([&] {
    front = std::make_shared<udp::socket>(io_, through);
    forward();
    setQuirks(*c, {});
  });
  auto echo = echoed.get_future();
  ASSERT_EQ(echo.wait_for(10s), std::future_status::ready);
  const Echoed got = echo.get();
  EXPECT_FALSE(got.err) << got.err->Text();
  EXPECT_EQ(got.data, (Bytes{'o', 'k'}));
  EXPECT_FALSE(*closed);
  ASSERT_EQ(handshake.wait_for(10s), std::future_status::ready);
  auto third = handshake.get();
  EXPECT_TRUE(third) << third.error().Text();
  onLoop([&] {
    c->Close();
    front->close();
    back.close();
  });
  stop();  // before the sockets and their handlers' captures go
}

}  // namespace
}  // namespace p2p::quic
