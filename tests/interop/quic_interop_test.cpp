/*
 * Runs our QUIC code against js-libp2p on loopback, at two levels. QuicInterop drives a bare
 * endpoint on an asio loop in its own thread: test code reaches the endpoint through onLoop,
 * stream callbacks do the multistream-select negotiation by hand, and a promise carries the
 * outcome back to the test thread. QuicHostInterop goes through Host with blocking calls, so
 * identify, ping and the echo protocol are covered as well. In both, one test dials a JsListener
 * and the other has a js process started by RunJs dial us.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "js_peer.h"
#include "norvex/base/context.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/peer_address.h"
#include "p2p/multiformats/peer_id.h"
#include "p2p/multistream/multistream.h"
#include "p2p/quic/endpoint.h"
#include "test_protocols.h"

namespace interop {
namespace {

using norvex::Bytes;
using norvex::ByteView;
using QuicStream = p2p::quic::Stream;
using udp = asio::ip::udp;

// The one protocol that the listener in serveEcho accepts and the dialer in WeDialAJsPeer
// proposes.
constexpr std::string_view kEcho = "/norvex/test/echo/1.0.0";

// "/ip4/<ip>/udp/<port>/quic-v1/p2p/<id>" as an endpoint and a peer id.
std::pair<udp::endpoint, p2p::multiformats::PeerID> quicTarget(const std::string& addr) {
  std::vector<std::string> parts;
  for (size_t at = 1, next; at <= addr.size(); at = next + 1) {
    next = addr.find('/', at);
    if (next == std::string::npos) next = addr.size();
    parts.push_back(addr.substr(at, next - at));
  }
  if (parts.size() != 7 || parts[0] != "ip4" || parts[2] != "udp" || parts[4] != "quic-v1") {
    std::abort();
  }
  return {
      udp::endpoint(asio::ip::make_address(parts[1]), static_cast<uint16_t>(std::stoi(parts[3]))),
      *p2p::multiformats::PeerID::Parse(parts[6])};
}

// Serves the echo protocol behind multistream-select on every stream a peer opens; anything else
// is answered "na", as identify from the js side will be.
void serveEcho(const std::shared_ptr<p2p::quic::Connection>& conn) {
  conn->OnStream([](std::shared_ptr<QuicStream> s) {
    auto listener = std::make_shared<p2p::multistream::Listener>(
        [](std::string_view protocol) { return protocol == kEcho; });
    // OnClose below captures the strong pointer, which keeps the stream alive for as long as its
    // handlers are held. OnData needs no second one, so it locks a weak pointer and does nothing
    // once the stream is gone.
    std::weak_ptr<QuicStream> weak = s;
    s->SetHandlers({.OnData =
                        [weak, listener](ByteView data, bool fin) {
                          auto s = weak.lock();
                          if (!s) return;
                          // Each path below uses up or drops the whole chunk, so all of it is
                          // reported as consumed at once.
                          s->Consumed(data.size());
                          if (!listener->Done()) {
                            if (!listener->Receive(data)) {
                              s->Reset(1);
                              return;
                            }
                            s->Write(listener->TakeOutput(), false);
                            // Negotiation can span several chunks. Until it is done there is
                            // nothing to echo, and a peer that finishes early gets our end of
                            // stream in return.
                            if (!listener->Done()) {
                              if (fin) s->Write({}, true);
                              return;
                            }
                            // The chunk that completes the negotiation may already carry the first
                            // echo bytes. They sit in the listener and not in a later chunk, so
                            // without this write the echo would come back short. A fin on the same
                            // chunk is passed on with them.
                            const Bytes rest = listener->TakeRemainder();
                            s->Write(rest, fin);
                            return;
                          }
                          s->Write(data, fin);
                        },
                    .OnClose = [s](norvex::Result<void>) {}});
  });
}

class QuicInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = CheckNode();
    ASSERT_TRUE(node) << node.error().Text();
    // Without the guard, run() would return as soon as the loop had no work, and later posts would
    // never be run. It therefore has to exist before the thread starts.
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    // A failed ASSERT_TRUE leaves just the lambda, so ep_ can still be null when TearDown runs.
    onLoop([&] {
      auto ep = p2p::quic::Endpoint::Listen(io_, key_,
                                            udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      ASSERT_TRUE(ep) << ep.error().Text();
      ep_ = *ep;
    });
  }
  void TearDown() override {
    if (!thread_.joinable()) return;  // SetUp stopped before the loop ran: nothing to close
    // Close has to come before stop: onLoop waits for its posted function, and on a stopped loop
    // that wait would never end. The join comes last, so that no handler is running when the
    // members are destroyed.
    onLoop([&] {
      if (ep_) ep_->Close();
    });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs fn on the loop thread and waits until it has returned, which is why the posted lambda may
  // capture fn and done by reference. Calling this from the loop thread itself would deadlock, as
  // the thread would wait for a handler that it alone can run.
  template <typename Fn>
  void onLoop(Fn fn) {
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  p2p::crypto::PrivateKey key_ = *p2p::crypto::PrivateKey::FromSeed(std::vector<uint8_t>(32, 0x51));
  // Declared ahead of the guard, the endpoint and the connections, so it is destroyed after them.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::shared_ptr<p2p::quic::Endpoint> ep_;
  // Keeps dialled and accepted connections referenced after the callback that delivered them has
  // returned.
  std::vector<std::shared_ptr<p2p::quic::Connection>> conns_;
};

// We dial the js peer over QUIC, choose echo with multistream-select on a QUIC stream, and get
// a mebibyte back: the handshake, the certificate extension and the streams all agree.
TEST_F(QuicInterop, WeDialAJsPeer) {
  auto js = JsListener::Start(20s, {"quic"});
  ASSERT_TRUE(js) << js.error().Text();
  ASSERT_FALSE(js->QuicAddr().empty());
  const auto [remote, id] = quicTarget(js->QuicAddr());

  Bytes payload(1 << 20);
  // The bytes run 3, 10, 17 and so on, modulo 256: index 36 gives 255 and index 37 wraps to 6. As
  // 7 is odd, 256 consecutive bytes take 256 different values, so a lost or shifted piece shows up
  // unless it is a multiple of 256 bytes long.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
  std::promise<norvex::Result<Bytes>> back;
  // This just starts the dial. The callbacks run on the loop later, so the wait for the result
  // happens on the test thread; waiting in here would block the loop that has to produce it.
  onLoop([&] {
    ep_->Dial(remote, id, [&](norvex::Result<std::shared_ptr<p2p::quic::Connection>> c) {
      if (!c) {
        back.set_value(norvex::Fail(c.error()));
        return;
      }
      conns_.push_back(*c);
      EXPECT_EQ((*c)->RemotePeer(), id);
      serveEcho(*c);  // the js side's identify gets its "na" here
      (*c)->OpenStream([&](norvex::Result<std::shared_ptr<QuicStream>> r) {
        if (!r) {
          back.set_value(norvex::Fail(r.error()));
          return;
        }
        auto s = *r;
        auto dialer = std::make_shared<p2p::multistream::Dialer>(
            *p2p::multistream::Dialer::Create({std::string(kEcho)}));
        auto got = std::make_shared<Bytes>();
        std::weak_ptr<QuicStream> weak = s;
        s->SetHandlers({.OnData =
                            [&, weak, dialer, got](ByteView data, bool fin) {
                              auto s = weak.lock();
                              if (!s) return;
                              s->Consumed(data.size());
                              if (!dialer->Done()) {
                                if (auto r = dialer->Receive(data); !r) {
                                  back.set_value(norvex::Fail(r.error()));
                                  s->Reset(1);
                                  return;
                                }
                                if (!dialer->Done()) return;
                                // The payload goes out once echo is agreed, and its fin tells js
                                // that nothing follows. The fin js sends after its last echoed
                                // byte then completes the promise below.
                                s->Write(payload, true);
                                const Bytes rest = dialer->TakeRemainder();
                                got->insert(got->end(), rest.begin(), rest.end());
                              } else {
                                got->insert(got->end(), data.begin(), data.end());
                              }
                              if (fin) back.set_value(*got);
                            },
                        .OnClose = [s](norvex::Result<void>) {}});
        // The first negotiation message is sent after the handlers are in place, so the answer has
        // somewhere to go.
        s->Write(dialer->TakeOutput(), false);
      });
    });
  });
  auto f = back.get_future();
  // The bounded wait turns a stalled handshake or stream into a test failure instead of a hang.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto got = f.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, payload);
  // js's own count of the bytes on the stream, independent of what came back to us.
  auto event = js->NextEvent();
  ASSERT_TRUE(event) << event.error().Text();
  EXPECT_EQ(event->at("bytes").get<size_t>(), payload.size());
}

// The js peer dials us over QUIC and runs its echo test against our multistream listener.
TEST_F(QuicInterop, AJsPeerDialsUs) {
  // The handler has to be installed before js is started, or its connection could arrive with
  // nobody to serve it. RunJs then blocks the test thread while the loop thread does the serving.
  onLoop([&] {
    ep_->OnConnection([&](std::shared_ptr<p2p::quic::Connection> c) {
      conns_.push_back(c);
      serveEcho(c);
    });
  });
  // The id comes from key_, the key the endpoint was created with, so the address names the
  // identity that js will meet in the handshake.
  const auto id = *p2p::multiformats::PeerID::FromPublicKey(key_.Public().Marshal());
  const std::string addr = norvex::Sprintf("/ip4/127.0.0.1/udp/%d/quic-v1/p2p/%s",
                                           ep_->LocalEndpoint().port(), id.ToString());
  auto result = RunJs({"dial", addr, "echo", "262144"});
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->at("ok").get<bool>()) << result->dump();
  EXPECT_EQ(result->at("exit").get<int>(), 0);
}

// Our Host listening on QUIC only, with the test protocols, against js hosts over QUIC.
class QuicHostInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = CheckNode();
    ASSERT_TRUE(node) << node.error().Text();
    // A fresh seed gives each test its own peer id. The port is left to the system as well
    // (udp/0), so the tests read the real address from the host afterwards.
    auto key = p2p::crypto::PrivateKey::FromSeed(norvex::RandomBytes(32));
    ASSERT_TRUE(key);
    auto host = p2p::host::Host::Create(
        {.identity = *key,
         .listenAddrs = {*p2p::host::Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1")},
         .enableQUIC = true});
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    // Registered before any peer connects, so that the identify js receives already lists the echo
    // protocol.
    ASSERT_TRUE(ServeTestProtocols(*host_, log_));
    // The 30 seconds count from here, so the time a test takes to start its js listener is part of
    // them.
    std::tie(ctx_, cancel_) = norvex::WithTimeout(norvex::Context::Background(), 30s);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (host_) host_->Close();
  }

  std::unique_ptr<p2p::host::Host> host_;
  std::shared_ptr<ServedLog> log_ = std::make_shared<ServedLog>();
  norvex::Context ctx_;
  norvex::CancelFunc cancel_;
};

TEST_F(QuicHostInterop, OurHostDialsAJsHostIdentifiesPingsAndEchoes) {
  auto js = JsListener::Start(20s, {"quic"});
  ASSERT_TRUE(js) << js.error().Text();
  auto peer = p2p::multiformats::ParsePeerAddress(js->QuicAddr());
  ASSERT_TRUE(peer) << peer.error().Text();
  ASSERT_TRUE(host_->Connect(ctx_, peer->id, {peer->transport}));
  auto conns = host_->ConnsToPeer(peer->id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].remoteAddr, peer->transport);
  // The dial leaves from the listening socket and not from a new port, so the local address equals
  // the listen address.
  EXPECT_EQ(conns[0].localAddr, host_->ListenAddrs()[0]);

  // js saw us at our listening port, and learnt our QUIC address and protocols.
  auto ev = js->NextIdentify();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->value("peerId", ""), host_->ID().ToString()) << ev->dump();
  // This is the address at which our identify told js we see it, hence the comparison with js's
  // address and not with ours.
  EXPECT_EQ(ev->value("observedAddr", ""), peer->transport.String()) << ev->dump();
  EXPECT_EQ(ev->value("listenAddrs", std::vector<std::string>{}),
            std::vector<std::string>{host_->Addrs()[0].String()});
  EXPECT_TRUE(listed(ev->value("protocols", std::vector<std::string>{}), kEchoProtocol));

  auto rtt = host_->Ping(ctx_, peer->id);
  ASSERT_TRUE(rtt) << rtt.error().Text();
  // Our identify of js runs beside the ping; on a busy machine it may end after it.
  EXPECT_TRUE(
      eventually([&] { return listed(host_->Peerstore().Protocols(peer->id), kEchoProtocol); }));

  auto s = host_->NewStream(ctx_, peer->id, kEchoProtocol);
  ASSERT_TRUE(s) << s.error().Text();
  auto data = norvex::RandomBytes(1 << 20);
  auto back = EchoThrough(*s, ctx_, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data) << "the echo differs";
  EXPECT_TRUE(s->Close());
  auto echoed = js->NextEvent();
  ASSERT_TRUE(echoed) << echoed.error().Text();
  EXPECT_EQ(echoed->value("bytes", uint64_t{0}), data.size()) << echoed->dump();
}

TEST_F(QuicHostInterop, AJsHostDialsOurHostIdentifiesPingsAndEchoes) {
  const std::string addr = host_->Addrs()[0].String() + "/p2p/" + host_->ID().ToString();
  auto r = RunJs({"dial", addr, "identify"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->value("ok", false)) << r->dump();
  EXPECT_EQ(r->value("peerId", ""), host_->ID().ToString());
  EXPECT_TRUE(listed(r->value("protocols", std::vector<std::string>{}), kEchoProtocol));
  // js dials from a port we can't know beforehand, so just the parts around the port are compared.
  const std::string observed = r->value("observedAddr", "");
  EXPECT_TRUE(observed.starts_with("/ip4/127.0.0.1/udp/") && observed.ends_with("/quic-v1"))
      << r->dump();
  // The default of -1 makes a missing "rtt" fail the check.
  EXPECT_GE(r->value("rtt", -1.0), 0.0) << r->dump();

  auto echo = RunJs({"dial", addr, "echo", std::to_string(1 << 20)});
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_TRUE(echo->value("ok", false)) << echo->dump();
  // js may exit before our side has recorded the end of the stream, so this waits for the entry.
  auto served = log_->Next(10s);
  ASSERT_TRUE(served) << "no echo stream finished";
  EXPECT_EQ(served->protocol, kEchoProtocol);
  EXPECT_EQ(served->received, uint64_t{1} << 20);
  EXPECT_FALSE(served->error) << served->error->Text();
}

}  // namespace
}  // namespace interop
