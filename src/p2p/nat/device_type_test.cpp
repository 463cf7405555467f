/*
 * Feeds trackers hand-written observer and address pairs and checks the resulting type, with no
 * host or event bus involved. The table tests look only at the final judgement; the later ones
 * follow the changes that Observe returns and the eviction of old observers. Except where options
 * are given, the defaults apply, so four distinct observers are needed for a verdict.
 */
#include "p2p/nat/device_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/host/host_test_util.h"

namespace p2p::nat {
namespace {

using host::NATDeviceType;

using host::fixtures::ma;

TEST(DeviceTypeTracker, FourAgreeingObserversMeanIndependentAndDisagreeingOnesDependent) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> views;  // observer, observed
    NATDeviceType want;
  };
  // The tests rely on ScopeOf treating this documentation address, and 2001:db8::2 further down,
  // as public; otherwise the views would be dropped and the type stay unknown.
  const std::string one = "/ip4/198.51.100.2/tcp/4001";
  const std::vector<Case> cases = {
      {"three agree: not enough", {{"a", one}, {"b", one}, {"c", one}}, NATDeviceType::kUnknown},
      {"four agree",
       {{"a", one}, {"b", one}, {"c", one}, {"d", one}},
       NATDeviceType::kEndpointIndependent},
      {"four different ports",
       {{"a", "/ip4/198.51.100.2/tcp/1001"},
        {"b", "/ip4/198.51.100.2/tcp/1002"},
        {"c", "/ip4/198.51.100.2/tcp/1003"},
        {"d", "/ip4/198.51.100.2/tcp/1004"}},
       NATDeviceType::kEndpointDependent},
      {"one observer four times counts once",
       {{"a", one}, {"a", one}, {"a", one}, {"a", one}},
       NATDeviceType::kUnknown},
      {"views of the local network are no NAT's",
       {{"a", "/ip4/10.0.0.2/tcp/4001"},
        {"b", "/ip4/10.0.0.2/tcp/4001"},
        {"c", "/ip4/127.0.0.1/tcp/4001"},
        {"d", "/ip4/192.168.0.2/tcp/4001"}},
       NATDeviceType::kUnknown},
      {"other transports are not judged as TCP",
       {{"a", "/ip4/198.51.100.2/udp/4001/quic-v1"},
        {"b", "/ip4/198.51.100.2/udp/4001/quic-v1"},
        {"c", "/ip4/198.51.100.2/udp/4001/quic-v1"},
        {"d", "/ip4/198.51.100.2/udp/4001/quic-v1"}},
       NATDeviceType::kUnknown},
      {"a trailing peer id is ours and ignored",
       {{"a", one + "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA"},
        {"b", one},
        {"c", one},
        {"d", one}},
       NATDeviceType::kEndpointIndependent},
  };
  for (const auto& c : cases) {
    DeviceTypeTracker t;
    for (const auto& [observer, observed] : c.views) t.Observe(observer, ma(observed));
    EXPECT_EQ(t.Type(), c.want) << c.name;
  }
}

// UDP is judged from QUIC v1 views, the same way.
TEST(DeviceTypeTracker, UDPIsJudgedFromQUICViews) {
  struct Case {
    const char* name;
    std::string prefix;  // of four observed addresses, each observer's port appended
    bool samePort;
    NATDeviceType want;
  };
  const std::vector<Case> cases = {
      {"four agree", "/ip4/198.51.100.2/udp/", true, NATDeviceType::kEndpointIndependent},
      {"four different ports", "/ip4/198.51.100.2/udp/", false, NATDeviceType::kEndpointDependent},
      {"over IPv6", "/ip6/2001:db8::2/udp/", true, NATDeviceType::kEndpointIndependent},
      {"TCP views are not judged as UDP", "/ip4/198.51.100.2/tcp/", true, NATDeviceType::kUnknown},
      {"views of the local network are no NAT's", "/ip4/192.168.0.2/udp/", true,
       NATDeviceType::kUnknown},
  };
  for (const auto& c : cases) {
    DeviceTypeTracker t({}, host::NATTransport::kUDP);
    int port = 4001;
    for (const char* o : {"a", "b", "c", "d"}) {
      // The QUIC suffix goes on UDP prefixes only, so the TCP row yields well-formed TCP addresses
      // that are refused for their transport.
      const bool udp = c.prefix.find("/udp/") != std::string::npos;
      t.Observe(
          o, ma(c.prefix + std::to_string(c.samePort ? 4001 : port++) + (udp ? "/quic-v1" : "")));
    }
    EXPECT_EQ(t.Type(), c.want) << c.name;
  }
  // A draft-29 view is not one of QUIC v1's.
  DeviceTypeTracker draft({}, host::NATTransport::kUDP);
  // Four agreeing views would be enough for a verdict if they were counted, so a type that stays
  // unknown shows they were ignored.
  for (const char* o : {"a", "b", "c", "d"}) draft.Observe(o, ma("/ip4/198.51.100.2/udp/1/quic"));
  EXPECT_EQ(draft.Type(), NATDeviceType::kUnknown);
}

TEST(DeviceTypeTracker, ReportsEachChangeOnceAndFollowsNewViews) {
  DeviceTypeTracker t;
  const auto same = ma("/ip4/198.51.100.2/tcp/4001");
  std::vector<NATDeviceType> changes;
  auto see = [&](const std::string& o, const host::Multiaddr& a) {
    if (auto c = t.Observe(o, a)) changes.push_back(*c);
  };
  // The fourth view brings the change to independent; the fifth agrees and must report nothing.
  for (const char* o : {"a", "b", "c", "d", "e"}) see(o, same);
  // The router restarts with random ports: each observer's new view replaces its old one.
  int port = 2000;
  // After a's new view 4 of 5 still agree, and after b's 3 of 5 do, which is too few for
  // independent but more than half, so the type holds. After c's only 2 of 5 agree and the type
  // turns dependent; d and e change nothing more.
  for (const char* o : {"a", "b", "c", "d", "e"}) {
    see(o, ma("/ip4/198.51.100.2/tcp/" + std::to_string(port++)));
  }
  EXPECT_EQ(changes, (std::vector<NATDeviceType>{NATDeviceType::kEndpointIndependent,
                                                 NATDeviceType::kEndpointDependent}));
}

// The bound shows in the verdict: if all 108 observers were kept, the 8 newcomers would be far
// from a majority and the type would stay dependent. With 8 kept, 4 newcomers are just half, and
// the fifth tips it to independent. The newcomers' names sort before the old ones, so eviction by
// name instead of age would fail here.
TEST(DeviceTypeTracker, RemembersABoundedNumberOfObservers) {
  DeviceTypeTracker t({.observers = 4, .maxObservers = 8});
  for (int i = 0; i < 100; ++i) {
    t.Observe("peer" + std::to_string(i), ma("/ip4/198.51.100.2/tcp/" + std::to_string(1000 + i)));
  }
  EXPECT_EQ(t.Type(), NATDeviceType::kEndpointDependent);
  // Eight agreeing newcomers push every older view out.
  for (int i = 0; i < 8; ++i) t.Observe("new" + std::to_string(i), ma("/ip4/198.51.100.2/tcp/7"));
  EXPECT_EQ(t.Type(), NATDeviceType::kEndpointIndependent);
}

}  // namespace
}  // namespace p2p::nat
