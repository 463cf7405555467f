#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "js_peer.h"
#include "norvex/base/cancel_scope.h"
#include "norvex/base/context.h"
#include "p2p/autonat/client.h"
#include "p2p/autonat/message.h"
#include "p2p/host/host.h"
#include "p2p/multiformats/peer_address.h"

namespace interop {
namespace {

using p2p::host::Host;
using p2p::host::Multiaddr;

// js-libp2p's AutoNAT v2 server takes no loopback address: it ends the request stream without an
// answer. Our client, made to ask about one, counts nothing and does not ask that server again.
TEST(AutoNATInterop, JsServerRefusingOurAddressLeavesItUnknownWithoutRetries) {
  auto node = CheckNode();
  ASSERT_TRUE(node) << node.error().Text();
  auto js = JsListener::Start(20s, {"autonat"});
  ASSERT_TRUE(js) << js.error().Text();
  auto server = p2p::multiformats::ParsePeerAddress(js->Addr());
  ASSERT_TRUE(server) << server.error().Text();

  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, 7);
  auto h = Host::Create({.identity = *p2p::crypto::PrivateKey::FromSeed(seed),
                         .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
  ASSERT_TRUE(h) << h.error().Text();
  norvex::CancelScope ctx(norvex::Context::Background(), 20s);
  ASSERT_TRUE((*h)->Connect(ctx, server->id, {server->transport}));
  for (int i = 0; i < 500; ++i) {
    auto p = (*h)->Peerstore().Protocols(server->id);
    if (std::find(p.begin(), p.end(), p2p::autonat::kDialRequestProtocol) != p.end()) break;
    std::this_thread::sleep_for(10ms);
  }

  auto c = p2p::autonat::Client::Start(**h, {.confirmations = 1, .policy = {.allowPrivate = true}});
  ASSERT_TRUE(c) << c.error().Text();
  for (int i = 0; i < 1000 && (*c)->Stats().requests == 0; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 1000 && (*c)->Results().empty(); ++i) std::this_thread::sleep_for(10ms);
  // Give the answer time to come, and the client reasons to ask again.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) (*c)->Trigger();
  std::this_thread::sleep_for(500ms);

  const auto st = (*c)->Stats();
  EXPECT_EQ(st.requests, 1u);
  ASSERT_EQ((*c)->Results().size(), 1u);
  EXPECT_EQ((*c)->Results()[0].reachability, p2p::autonat::AddrReachability::kUnknown);
  (*c)->Close();
}

}  // namespace
}  // namespace interop
