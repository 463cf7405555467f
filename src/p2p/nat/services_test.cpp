/*
 * Starts NATServices on a fresh host for each mix of the two AutoNAT settings, connects a peer and
 * compares the protocols it learns with those expected. Port mapping stays off, so no gateway is
 * needed.
 */
#include "p2p/nat/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "p2p/autonat/message.h"
#include "p2p/host/host_test_util.h"

namespace p2p::nat {
namespace {

using host::fixtures::within;
using namespace std::chrono_literals;

// What a peer learns by identify: the protocols each setting serves, and none after Close.
TEST(NATServices, EachSettingServesItsProtocolUntilClose) {
  struct Case {
    NATServicesOptions options;
    // The service answers dial requests, while the client takes the dial-back.
    bool dialRequest, dialBack;
  };
  const Case cases[] = {
      {{}, false, false},
      {{.autoNAT = true}, false, true},
      {{.autoNATService = true}, true, false},
      {{.autoNAT = true, .autoNATService = true}, true, true},
  };
  auto peer = host::fixtures::makeHost(2);
  uint8_t n = 10;
  for (const auto& c : cases) {
    auto h = host::fixtures::makeHost(n++);
    auto s = NATServices::Start(*h, c.options);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(peer->Connect(within(10s), h->ID(), h->ListenAddrs()));
    const auto offered = [&](std::string_view p) {
      auto ps = peer->Peerstore().Protocols(h->ID());
      return std::find(ps.begin(), ps.end(), p) != ps.end();
    };
    // The protocol list arrives some time after Connect, so wait up to five seconds for it to be
    // non-empty.
    for (int i = 0; i < 500 && peer->Peerstore().Protocols(h->ID()).empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(offered(autonat::kDialRequestProtocol), c.dialRequest);
    EXPECT_EQ(offered(autonat::kDialBackProtocol), c.dialBack);
    (*s)->Close();
    // After Close the stream must fail even in the cases that served dial requests before.
    auto s2 = peer->NewStream(within(5s), h->ID(), autonat::kDialRequestProtocol);
    EXPECT_FALSE(s2);
    (void)peer->ClosePeer(h->ID());
  }
}

}  // namespace
}  // namespace p2p::nat
