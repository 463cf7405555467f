#include "netns_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

using nattest::NatMode;
using nattest::NatNetwork;

sockaddr_in sockaddrOf(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listener in the public namespace on ip, port chosen by the system.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

Listener listenOn(const std::string& ns, const std::string& ip) {
  Listener l;
  NatNetwork::RunIn(ns, [&] {
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = sockaddrOf(ip, 0);
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l.fd, 8) != 0) return;
    socklen_t len = sizeof a;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
    l.port = ntohs(a.sin_port);
  });
  return l;
}

// Connects from ns (from source port srcPort when not 0) and returns the peer address the
// listener saw, "ip:port", or "" when the connection failed.
std::string connectAndObserve(const std::string& ns, Listener& l, const std::string& ip,
                              uint16_t srcPort) {
  int c = -1;
  NatNetwork::RunIn(ns, [&] {
    c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (srcPort != 0) {
      int one = 1;
      setsockopt(c, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in src = sockaddrOf("0.0.0.0", srcPort);
      bind(c, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in a = sockaddrOf(ip, l.port);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      c = -1;
    }
  });
  if (c < 0) return "";
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int s = accept(l.fd, reinterpret_cast<sockaddr*>(&peer), &len);
  close(c);
  if (s < 0) return "";
  close(s);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

TEST(NatNetwork, HostsReachThePublicSideThroughTheirRoutersAndNothingReachesThem) {
  NatNetwork net({.routerA = NatMode::kMasquerade, .routerB = NatMode::kMasqueradeFullyRandom});
  if (!net.ok) GTEST_SKIP() << "skipped: " << net.why;

  Listener pub = listenOn(net.publicNs, NatNetwork::kPublicIP);
  ASSERT_NE(pub.port, 0);
  // Plain masquerade keeps the source port: one mapping for one inside port.
  EXPECT_EQ(connectAndObserve(net.hostA, pub, NatNetwork::kPublicIP, 40123),
            std::string(NatNetwork::kRouterAOutside) + ":40123");
  const std::string b1 = connectAndObserve(net.hostB, pub, NatNetwork::kPublicIP, 40124);
  ASSERT_EQ(b1.rfind(std::string(NatNetwork::kRouterBOutside) + ":", 0), 0u) << b1;
  // Host B's router maps each flow anew; a few tries never all keep the port.
  bool moved = false;
  for (int i = 0; i < 4 && !moved; ++i) {
    moved = connectAndObserve(net.hostB, pub, NatNetwork::kPublicIP, 40125 + i) !=
            std::string(NatNetwork::kRouterBOutside) + ":" + std::to_string(40125 + i);
  }
  EXPECT_TRUE(moved);

  // The public side has no way in: neither the inside addresses nor the routers' outside ones.
  Listener inA = listenOn(net.hostA, "0.0.0.0");
  EXPECT_EQ(connectAndObserve(net.publicNs, inA, NatNetwork::kHostAInside, 0), "");
  EXPECT_EQ(connectAndObserve(net.publicNs, inA, NatNetwork::kRouterAOutside, 0), "");
  // And nothing leads out of the namespaces: the public side has no route beyond its subnets.
  EXPECT_FALSE(NatNetwork::Exec(net.publicNs, "ip route get 192.0.2.77"));
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(NatNetwork, RemovesItsNamespacesAndAnEarlierRunsLeftovers) {
  std::string names;
  {
    NatNetwork net;
    if (!net.ok) GTEST_SKIP() << "skipped: " << net.why;
    names = net.publicNs + " " + net.hostA;
    // A hosts file of its own for what runs in host A's namespace, and only there.
    ASSERT_TRUE(net.SetHosts(net.hostA, {{"peer-b.test", NatNetwork::kRouterBOutside}}));
    EXPECT_TRUE(NatNetwork::Exec(net.hostA, "getent hosts peer-b.test | grep -q 203.0.113.2"));
    EXPECT_FALSE(NatNetwork::Exec(net.hostB, "getent hosts peer-b.test"));
    EXPECT_FALSE(net.SetHosts("elsewhere", {}));
  }
  EXPECT_NE(std::system(("ip netns list | grep -q " + names.substr(0, names.find(' '))).c_str()),
            0);
  EXPECT_FALSE(exists("/etc/netns/" + names.substr(names.find(' ') + 1)));
  // A namespace and its hosts file as a killed run would leave them: a process id that is not
  // alive.
  const std::string stale = std::string(NatNetwork::kPrefix) + "999999999x1p";
  ASSERT_EQ(std::system(("ip netns add " + stale).c_str()), 0);
  ASSERT_EQ(
      std::system(
          ("mkdir -p /etc/netns/" + stale + " && touch /etc/netns/" + stale + "/hosts").c_str()),
      0);
  NatNetwork::RemoveLeftovers();
  EXPECT_NE(std::system(("ip netns list | grep -q " + stale).c_str()), 0);
  EXPECT_FALSE(exists("/etc/netns/" + stale));
  [[maybe_unused]] const int rc = std::system("rmdir /etc/netns 2>/dev/null");  // made above
}

}  // namespace
