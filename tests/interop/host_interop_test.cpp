/*
 * Checks echo, half-close and protocol refusal between one of our hosts and a js peer running as a
 * child process, with each side dialing in turn. The fixture gives each test a fresh loopback host
 * that serves the test protocols. When we dial, connectToJs has to come first, and js's view is
 * read back as events from its output. When js dials, a one-shot client reports its own result and
 * our handlers' view comes from the ServedLog.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "js_peer.h"
#include "norvex/base/context.h"
#include "norvex/base/random.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/peer_address.h"
#include "test_protocols.h"

namespace interop {
namespace {

using p2p::host::Host;
using p2p::host::Multiaddr;
using p2p::host::Stream;

constexpr size_t kEchoSize = 1 << 20;
constexpr size_t kAfterFinSize = 64 * 1024;

// Read reports the end of the peer's writing as zero bytes. A failed read returns just the error
// and drops what was gathered, so a broken stream can't pass for a short message.
norvex::Result<std::vector<uint8_t>> readToEnd(Stream& s, const norvex::Context& ctx) {
  std::vector<uint8_t> all;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = s.Read(ctx, buf);
    if (!n) {
      return norvex::Fail(n.error());
    }
    if (*n == 0) {
      return all;
    }
    // Only the first *n bytes belong to this read: after a full read, one of 10 bytes leaves 4086
    // old ones behind them in buf.
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

class HostInterop : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body. CheckNode goes first, so that a missing node is
  // reported with its remedy before anything is started.
  void SetUp() override {
    auto node = CheckNode();
    ASSERT_TRUE(node) << node.error().Text();
    auto host = NewLoopbackHost();
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    auto served = ServeTestProtocols(*host_, log_);
    ASSERT_TRUE(served) << served.error().Text();
    auto addrs = host_->Addrs();
    ASSERT_FALSE(addrs.empty());
    addr_ = addrs[0].String() + "/p2p/" + host_->ID().ToString();
    // One deadline for all the calls a test makes with ctx_: connecting, opening streams and the
    // transfer share these 20 seconds.
    std::tie(ctx_, cancel_) = norvex::WithTimeout(norvex::Context::Background(), 20s);
  }

  // GoogleTest runs this after a failed SetUp as well, when cancel_ and host_ may not have been
  // set.
  void TearDown() override {
    if (cancel_) {
      cancel_();
    }
    if (host_) {
      host_->Close();
    }
  }

  // Starts a js listener and connects our host to it.
  void connectToJs() {
    // ASSERT_ macros return from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
    // without that a test would go on with an empty js_.
    auto js = JsListener::Start();
    ASSERT_TRUE(js) << js.error().Text();
    js_.emplace(std::move(*js));
    auto peer = p2p::multiformats::ParsePeerAddress(js_->Addr());
    ASSERT_TRUE(peer) << peer.error().Text();
    jsPeer_ = peer->id;
    EXPECT_EQ(jsPeer_.ToString(), js_->PeerId());
    auto c = host_->Connect(ctx_, jsPeer_, {peer->transport});
    ASSERT_TRUE(c) << c.error().Text();
  }

  // Expects js's next event to be kind with count in field.
  void expectJsEvent(const std::string& kind, const char* field, uint64_t count) {
    // JsListener queues identify reports apart from these events, so an identify exchange can't
    // come between a stream and its event.
    auto ev = js_->NextEvent();
    ASSERT_TRUE(ev) << ev.error().Text();
    EXPECT_EQ(ev->value("event", ""), kind) << ev->dump();
    EXPECT_EQ(ev->value(field, uint64_t{0}), count) << ev->dump();
  }

  // Runs one js client test against our host and expects it to pass.
  void expectJsDial(const std::vector<std::string>& test) {
    std::vector<std::string> args = {"dial", addr_};
    args.insert(args.end(), test.begin(), test.end());
    auto result = RunJs(args);
    ASSERT_TRUE(result) << result.error().Text();
    // The defaults make a missing field fail. The client has to say ok in its line and also exit
    // with 0, which RunJs adds to the result as "exit".
    EXPECT_EQ(result->value("ok", false), true) << result->dump();
    EXPECT_EQ(result->value("exit", -1), 0) << result->dump();
  }

  // Expects our handler's next finished stream.
  void expectServed(std::string_view protocol, uint64_t received) {
    // Our handler may finish after the js process has gone, hence the wait.
    auto s = log_->Next(10s);
    ASSERT_TRUE(s) << "no stream of " << protocol << " finished";
    EXPECT_EQ(s->protocol, protocol);
    EXPECT_EQ(s->received, received);
    EXPECT_FALSE(s->error) << s->error->Text();
  }

  std::unique_ptr<Host> host_;
  std::shared_ptr<ServedLog> log_ = std::make_shared<ServedLog>();
  std::string addr_;
  norvex::Context ctx_;
  norvex::CancelFunc cancel_;
  // Set by connectToJs and empty in the tests where js dials. Its destructor stops the child
  // process, after TearDown has closed our host.
  std::optional<JsListener> js_;
  p2p::host::PeerID jsPeer_;
};

TEST_F(HostInterop, OurHostDialsJsAndEchoesOneMiB) {
  ASSERT_NO_FATAL_FAILURE(connectToJs());
  auto s = host_->NewStream(ctx_, jsPeer_, kEchoProtocol);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Protocol(), kEchoProtocol);
  EXPECT_EQ(s->RemotePeer(), jsPeer_);
  auto data = norvex::RandomBytes(kEchoSize);
  auto back = EchoThrough(*s, ctx_, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->size(), data.size());
  EXPECT_TRUE(*back == data) << "the echo differs";
  EXPECT_TRUE(s->Close());
  expectJsEvent("echo", "bytes", kEchoSize);
}

TEST_F(HostInterop, JsAnswersNaToAnUnknownProtocolAndTheConnectionLivesOn) {
  ASSERT_NO_FATAL_FAILURE(connectToJs());
  auto bad = host_->NewStream(ctx_, jsPeer_, kUnknownProtocol);
  ASSERT_FALSE(bad);
  // The refusal has to arrive as this very error; the next stream is then opened without another
  // Connect.
  EXPECT_TRUE(norvex::IsError(bad.error(), p2p::host::ErrProtocolNotSupported))
      << bad.error().Text();

  auto s = host_->NewStream(ctx_, jsPeer_, kEchoProtocol);
  ASSERT_TRUE(s) << s.error().Text();
  auto data = norvex::RandomBytes(100);
  auto back = EchoThrough(*s, ctx_, data);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(*back == data);
  expectJsEvent("echo", "bytes", data.size());
}

TEST_F(HostInterop, OurHostSeesJsHalfCloseAndWritesOnAfterIt) {
  ASSERT_NO_FATAL_FAILURE(connectToJs());
  auto s = host_->NewStream(ctx_, jsPeer_, kHalfCloseProtocol);
  ASSERT_TRUE(s) << s.error().Text();
  // Returns once js has ended its side, so the 65,536 bytes below are written to a stream that is
  // already half closed.
  auto greeting = readToEnd(*s, ctx_);
  ASSERT_TRUE(greeting) << greeting.error().Text();
  EXPECT_EQ(norvex::AsText(*greeting), kGreeting);
  auto more = norvex::RandomBytes(kAfterFinSize);
  ASSERT_TRUE(s->Write(ctx_, more));
  ASSERT_TRUE(s->CloseWrite());
  expectJsEvent("halfclose", "received", kAfterFinSize);
  EXPECT_TRUE(s->Close());
}

TEST_F(HostInterop, JsDialsOurHostAndEchoesOneMiB) {
  expectJsDial({"echo", std::to_string(kEchoSize)});
  expectServed(kEchoProtocol, kEchoSize);
}

TEST_F(HostInterop, JsDialingOurHostWithAnUnknownProtocolFails) {
  expectJsDial({"unknown"});
  // Nothing may be logged; the 100 ms give a handler that was started by mistake time to show up.
  EXPECT_FALSE(log_->Next(100ms)) << "a handler ran for an unknown protocol";
}

TEST_F(HostInterop, JsSeesOurHalfCloseAndWeSeeJs) {
  expectJsDial({"halfclose", std::to_string(kAfterFinSize)});
  expectServed(kHalfCloseProtocol, kAfterFinSize);
}

}  // namespace
}  // namespace interop
