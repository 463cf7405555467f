// Identify and ping between our host and js-libp2p, both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "js_peer.h"
#include "norvex/base/context.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/peer_address.h"
#include "test_protocols.h"

namespace interop {
namespace {

using p2p::host::Host;
using p2p::host::Multiaddr;

// Gives each test a fresh host and one context of 30 seconds for all its calls. No reference to
// the ServedLog is kept, because these tests look at what identify reports and not at the streams
// served.
class IdentifyInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = CheckNode();
    ASSERT_TRUE(node) << node.error().Text();
    auto host = NewLoopbackHost();
    ASSERT_TRUE(host) << host.error().Text();
    host_ = std::move(*host);
    ASSERT_TRUE(ServeTestProtocols(*host_, std::make_shared<ServedLog>()));
    std::tie(ctx_, cancel_) = norvex::WithTimeout(norvex::Context::Background(), 30s);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (host_) host_->Close();
  }

  std::unique_ptr<Host> host_;
  norvex::Context ctx_;
  norvex::CancelFunc cancel_;
};

TEST_F(IdentifyInterop, OurHostAndAJsListenerIdentifyEachOtherAndPing) {
  auto js = JsListener::Start();
  ASSERT_TRUE(js) << js.error().Text();
  auto peer = p2p::multiformats::ParsePeerAddress(js->Addr());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(host_->Connect(ctx_, peer->id, {peer->transport}));

  // We learn js's protocols, addresses and key, and where js saw us.
  ASSERT_TRUE(eventually(
      [&] { return listed(host_->Peerstore().Protocols(peer->id), "/ipfs/ping/1.0.0"); }));
  // Identify may finish after Connect has returned, so the wait above polls for ping. Once that is
  // listed, the other protocols are expected at once.
  auto protocols = host_->Peerstore().Protocols(peer->id);
  EXPECT_TRUE(listed(protocols, kEchoProtocol));
  EXPECT_TRUE(listed(protocols, "/ipfs/id/1.0.0"));
  auto addrs = host_->Peerstore().Addrs(peer->id);
  EXPECT_TRUE(std::find(addrs.begin(), addrs.end(), peer->transport) != addrs.end());
  auto conns = host_->ConnsToPeer(peer->id);
  // With exactly one connection, conns[0] must be the one on which js observed us.
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(eventually([&] { return !host_->ObservedAddrs().empty(); }));
  // We dialed, so js saw the local end of that connection. In the test below js dials, and the
  // observed address is the one we listen on.
  EXPECT_EQ(host_->ObservedAddrs()[0].addr, conns[0].localAddr);

  // js learns ours, and where we saw it.
  auto ev = js->NextIdentify();
  ASSERT_TRUE(ev) << ev.error().Text();
  EXPECT_EQ(ev->value("peerId", ""), host_->ID().ToString()) << ev->dump();
  EXPECT_EQ(ev->value("protocolVersion", ""), "ipfs/0.1.0");
  // Just the prefix is fixed, so that the version after it can change.
  EXPECT_TRUE(ev->value("agentVersion", "").starts_with("norvex/")) << ev->dump();
  auto theirs = ev->value("protocols", std::vector<std::string>{});
  for (auto p : {std::string_view("/ipfs/id/1.0.0"), std::string_view("/ipfs/id/push/1.0.0"),
                 std::string_view("/ipfs/ping/1.0.0"), kEchoProtocol}) {
    EXPECT_TRUE(listed(theirs, p)) << p << " in " << ev->dump();
  }
  // js is told the address we reached it at, which is the dialed one without its peer id.
  EXPECT_EQ(ev->value("observedAddr", ""), peer->transport.String()) << ev->dump();
  EXPECT_EQ(ev->value("listenAddrs", std::vector<std::string>{}),
            std::vector<std::string>{host_->Addrs()[0].String()});

  // Several rounds in a row, so that a ping that works only the first time is caught.
  for (int i = 0; i < 3; ++i) {
    auto rtt = host_->Ping(ctx_, peer->id);
    ASSERT_TRUE(rtt) << rtt.error().Text();
    EXPECT_GT(rtt->count(), 0);
  }

  // A new protocol reaches js by identify push.
  ASSERT_TRUE(host_->SetStreamHandler("/norvex/test/late/1.0.0", [](p2p::host::Stream) {}));
  // The first report was taken off the queue above, so this waits for a new one. An unread older
  // report would be returned here instead and lack the late protocol.
  auto pushed = js->NextIdentify();
  ASSERT_TRUE(pushed) << pushed.error().Text();
  EXPECT_TRUE(
      listed(pushed->value("protocols", std::vector<std::string>{}), "/norvex/test/late/1.0.0"))
      << pushed->dump();
}

TEST_F(IdentifyInterop, AJsDialerAndOurHostIdentifyEachOtherAndJsPingsUs) {
  const std::string addr = host_->Addrs()[0].String() + "/p2p/" + host_->ID().ToString();
  // RunJs returns after the js process has exited. The checks on our host below therefore read
  // what it has kept about a peer that is gone.
  auto r = RunJs({"dial", addr, "identify"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->value("ok", false)) << r->dump();
  EXPECT_EQ(r->value("peerId", ""), host_->ID().ToString());
  EXPECT_TRUE(listed(r->value("protocols", std::vector<std::string>{}), kEchoProtocol))
      << r->dump();
  // js's port is picked when it dials, so it can't be known here.
  EXPECT_TRUE(r->value("observedAddr", "").starts_with("/ip4/127.0.0.1/tcp/")) << r->dump();
  // The default of -1 makes a missing rtt fail, while a measured 0 passes.
  EXPECT_GE(r->value("rtt", -1.0), 0.0) << r->dump();

  auto jsId = p2p::host::PeerID::Parse(r->value("self", ""));
  ASSERT_TRUE(jsId);
  // Our side of identify isn't tied to the end of the js process, so its result is polled for.
  EXPECT_TRUE(eventually([&] {
    return listed(host_->Peerstore().Protocols(*jsId), "/ipfs/ping/1.0.0");
  })) << "we did not identify the js dialer";
  EXPECT_TRUE(host_->Peerstore().PubKey(*jsId));
  ASSERT_TRUE(eventually([&] { return !host_->ObservedAddrs().empty(); }));
  EXPECT_EQ(host_->ObservedAddrs()[0].addr, host_->Addrs()[0]);
}

}  // namespace
}  // namespace interop
