// The rest of what keeps contacts reachable on a segment: an invite taken before its owner
// restarted, a bootstrap list that stays bounded through many imports, a delegate found without
// the DHT, and relays that never dial themselves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "netns_fixture.h"
#include "segment.h"

namespace life {
namespace {

using Clock = std::chrono::steady_clock;

std::string requestStateAt(Program& p, const std::string& peer) {
  Json list = p.call({{"cmd", "requests"}});
  for (const auto& r : list.value("requests", Json::array())) {
    if (r.value("peer", std::string()) == peer) return r.value("state", std::string());
  }
  return {};
}

// The bootstrap entries of the running program that name peer.
std::vector<std::string> entriesOf(Program& p, const std::string& peer) {
  std::vector<std::string> out;
  Json cfg = p.call({{"cmd", "config"}});
  for (const auto& e : cfg.value("dht_bootstrap", Json::array())) {
    const std::string text = e.get<std::string>();
    if (text.find("/p2p/" + peer) != std::string::npos) out.push_back(text);
  }
  return out;
}

// A's invite is taken, A restarts, B imports the old invite: A has the request within 15 s.
TEST(LifeReachCases, AnInviteTakenBeforeItsOwnerRestarted) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  ASSERT_TRUE(a.start()) << a.why();
  auto invite = a.must({{"cmd", "invite"}});
  ASSERT_TRUE(invite) << a.why();
  ASSERT_TRUE(a.restart()) << a.why();
  ASSERT_TRUE(b.start()) << b.why();
  ASSERT_TRUE(b.must({{"cmd", "accept_invite"}, {"text", (*invite)["invite"]}})) << b.why();
  const auto sent = Clock::now();
  ASSERT_TRUE(b.must({{"cmd", "request"}, {"to", a.fingerprint()}, {"note", "old invite"}}, 90s))
      << b.why();
  EXPECT_TRUE(waitFor([&] { return requestStateAt(a, b.fingerprint()) == "pending"; }, 15s))
      << std::chrono::duration<double>(Clock::now() - sent).count();
}

// Twenty imports of a restarting contact's invites leave only the latest invite's addresses
// of that peer in the list, and the profile opens fast while the contact is online.
TEST(LifeReachCases, TwentyImportsOfARestartingContactsInvites) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  ASSERT_TRUE(b.start()) << b.why();
  std::vector<std::string> carried;
  for (int i = 0; i < 20; ++i) {
    // A new port each time, as when the remembered ones are taken.
    std::filesystem::remove(a.dir() / "listen_ports.json");
    ASSERT_TRUE(a.start()) << a.why();
    auto invite = a.must({{"cmd", "invite"}});
    ASSERT_TRUE(invite) << a.why();
    ASSERT_TRUE(b.must({{"cmd", "accept_invite"}, {"text", (*invite)["invite"]}}, 90s)) << b.why();
    carried = entriesOf(b, a.peerID());
    if (i + 1 < 20) {
      ASSERT_TRUE(a.stop()) << a.why();
    }
  }
  // Only what the last invite carried: its own listen addresses, a handful.
  EXPECT_FALSE(carried.empty());
  EXPECT_LE(carried.size(), 6u) << Json(carried).dump();
  ASSERT_TRUE(b.stop());
  const auto started = Clock::now();
  ASSERT_TRUE(b.start()) << b.why();
  const double opening = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("figure opening with the contact online after 20 imports: %.2f s\n", opening);
  // Under the sanitizers on a loaded machine the bound is loose; the figure is taken from a
  // release build.
  EXPECT_LT(opening, 20.0);
}

// B delegates to C; B stops; A sends; A stops; B starts beside C with no DHT peer but C, found
// through mDNS: B holds the message within 15 s of its start.
TEST(LifeReachCases, ADelegateFoundWithoutTheDHT) {
  Segment seg(3);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  Program& c = seg.program(2);
  for (Program* p : {&a, &b, &c}) ASSERT_TRUE(p->start()) << p->why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  ASSERT_TRUE(makeContacts(b, c, &why)) << why;
  ASSERT_TRUE(c.must({{"cmd", "add_served_owner"}, {"fingerprint", b.fingerprint()}})) << c.why();
  ASSERT_TRUE(b.must({{"cmd", "add_delegate"}, {"fingerprint", c.fingerprint()}})) << b.why();
  ASSERT_TRUE(waitFor(
      [&] {
        return b.call({{"cmd", "publish_mailbox"}}).value("ok", false);
      },
      60s))
      << b.why();
  ASSERT_TRUE(b.stop());
  // B's ports are closed now: its QUIC addresses are refused at once, as its TCP ones are.
  const auto sending = Clock::now();
  auto sent = a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "for the mailbox"}}, 90s);
  ASSERT_TRUE(sent) << a.why();
  std::printf("figure send to the stopped owner: %.2f s\n",
              std::chrono::duration<double>(Clock::now() - sending).count());
  const std::string id = (*sent)["message"].value("message_id", std::string());
  // The queue's pass finds B's mailbox at C and deposits there.
  ASSERT_TRUE(waitFor(
      [&] {
        const Json row = a.outbound(b.fingerprint(), id);
        return row.value("state", std::string()) == "delivered" ||
               a.log().find("deposited mailbox queue messages") != std::string::npos;
      },
      90s))
      << a.outbound(b.fingerprint(), id).dump();
  ASSERT_TRUE(a.stop());
  const auto started = Clock::now();
  ASSERT_TRUE(b.start()) << b.why();
  std::printf("figure owner's start with its contact stopped: %.2f s\n",
              std::chrono::duration<double>(Clock::now() - started).count());
  // The start-up run comes before the connectivity service: the fetch is in the first pass, ten
  // seconds after the scheduler started.
  EXPECT_TRUE(waitFor([&] { return b.hasInbound(a.fingerprint(), "for the mailbox"); }, 15s))
      << std::chrono::duration<double>(Clock::now() - started).count() << " s; mailbox: "
      << b.call({{"cmd", "diagnostics"}})["diagnostics"].value("mailbox", Json()).dump();
  std::printf("figure delegate fetch after the owner's start: %.2f s\n",
              std::chrono::duration<double>(Clock::now() - started).count());
}

// With the relay service on at both, deliveries never dial the local peer id.
TEST(LifeReachCases, RelayServersNeverDialThemselves) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  for (Program* p : {&a, &b}) {
    ASSERT_TRUE(
        p->configure([](norvex::config::Config& c) { c.Network.EnableRelayServer = true; }));
    ASSERT_TRUE(p->start()) << p->why();
  }
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  for (int i = 0; i < 20; ++i) {
    // Every few, B goes away and comes back, so that relay candidates get their turn.
    if (i % 5 == 4) {
      ASSERT_TRUE(b.restart()) << b.why();
    }
    const std::string text = "relay " + std::to_string(i);
    ASSERT_TRUE(a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", text}}, 90s)) << a.why();
    EXPECT_TRUE(waitFor([&] { return b.hasInbound(a.fingerprint(), text); }, 30s)) << text;
  }
  for (Program* p : {&a, &b}) {
    EXPECT_EQ(p->log().find("dial to self"), std::string::npos);
    for (const auto& m : p->conversation(p == &a ? b.fingerprint() : a.fingerprint())) {
      EXPECT_EQ(m.value("last_error", std::string()).find("dial to self"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace life

namespace life {
namespace {

Json readJSON(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str(), nullptr, false);
}

// The ports the system chose are asked for again at the next start; a taken one is chosen anew
// and remembered; a corrupt file is ignored; a network restart keeps them.
TEST(LifeReachCases, RememberedPorts) {
  Segment seg(1);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  ASSERT_TRUE(a.start()) << a.why();
  const Json first = readJSON(a.dir() / "listen_ports.json");
  ASSERT_TRUE(first.is_object()) << "the ports are remembered";
  const int tcp = first.value("tcp", 0);
  ASSERT_GT(tcp, 0);
  const auto listensOn = [&](int port) {
    for (const auto& addr : a.listen()) {
      if (addr == "/ip4/0.0.0.0/tcp/" + std::to_string(port)) return true;
    }
    return false;
  };
  ASSERT_TRUE(a.restart()) << a.why();
  EXPECT_TRUE(listensOn(tcp)) << Json(a.listen()).dump();
  ASSERT_TRUE(a.must({{"cmd", "restart_network"}})) << a.why();
  EXPECT_EQ(readJSON(a.dir() / "listen_ports.json"), first);

  // Another program took the TCP port meanwhile.
  ASSERT_TRUE(a.stop());
  int holder = -1;
  nattest::NatNetwork::RunIn(a.ns(), [&] {
    holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(tcp));
    if (bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(holder, 1) != 0) {
      close(holder);
      holder = -1;
    }
  });
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(a.start()) << a.why();
  close(holder);
  EXPECT_FALSE(listensOn(tcp));
  const Json chosen = readJSON(a.dir() / "listen_ports.json");
  EXPECT_NE(chosen.value("tcp", 0), tcp);
  EXPECT_TRUE(listensOn(chosen.value("tcp", 0)));
  EXPECT_NE(a.log().find("remembered listen ports are taken"), std::string::npos);

  // A corrupt file: ignored with one line, never a failed start, and written anew.
  ASSERT_TRUE(a.stop());
  { std::ofstream(a.dir() / "listen_ports.json") << "{not json"; }
  ASSERT_TRUE(a.start()) << a.why();
  EXPECT_NE(a.log().find("ignore remembered listen ports"), std::string::npos);
  EXPECT_TRUE(readJSON(a.dir() / "listen_ports.json").is_object());
}

}  // namespace
}  // namespace life
