/*
 * Runs the AutoNAT client and service against each other between real hosts on loopback addresses,
 * then each side alone against a peer that breaks the protocol. A typical test starts a service,
 * connects a client host, waits until identify has announced the protocol, and only then starts
 * the client, so that it has a server to ask. Results arrive from other threads, so the tests poll
 * with a deadline or read events in order. The client's side is judged by its results and
 * counters, the service's by its answers and its count of dial-backs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "p2p/autonat/client.h"
#include "p2p/autonat/frame.h"
#include "p2p/autonat/message.h"
#include "p2p/autonat/service.h"
#include "p2p/host/host_test_util.h"

namespace p2p::autonat {
namespace {

using host::Host;
using host::Stream;
using host::fixtures::ma;
using host::fixtures::within;
using namespace std::chrono_literals;

// Every host here lives on 127.0.0.x, which the default policy refuses, so tests that expect a
// dial-back must pass this to both sides.
constexpr AddrPolicy kLoopback{.allowPrivate = true};

// The host listens at exactly the given addresses; an empty list makes one that listens nowhere.
// tune runs last, so it can override anything set before it. Hosts that meet in a test are given
// different numbers.
std::unique_ptr<Host> hostAt(uint8_t n, std::vector<std::string> listen,
                             std::function<void(host::Options&)> tune = nullptr) {
  return host::fixtures::makeHost(n, [&](host::Options& o) {
    o.listenAddrs.clear();
    for (const auto& l : listen) o.listenAddrs.push_back(ma(l));
    if (tune) tune(o);
  });
}

// A failed ASSERT in a helper returning void leaves only the helper, so the calling test records
// the failure but runs on.
void connect(Host& from, Host& to) {
  ASSERT_TRUE(from.Connect(within(10s), to.ID(), to.ListenAddrs()));
}

// Waits until the client's peer knows that server offers AutoNAT (identify ran).
void waitOffers(Host& client, const Host& server) {
  // 500 looks with 10 ms between them give identify at least five seconds. Starting the client
  // only after this keeps its first look from finding no server.
  for (int i = 0; i < 500; ++i) {
    auto p = client.Peerstore().Protocols(server.ID());
    if (std::find(p.begin(), p.end(), kDialRequestProtocol) != p.end()) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "server never identified with the dial-request protocol";
}

// The next event of a kind, skipping others; nullopt after the wait.
template <typename T>
std::optional<T> next(host::Subscription& sub, norvex::Duration wait = 10s) {
  // The context is made once, outside the loop, so skipped events do not extend the wait. Skipped
  // events are gone for later calls too, which makes the order of next() calls in a test an
  // assertion about the order of the events.
  auto ctx = within(wait);
  for (;;) {
    auto ev = sub.Next(ctx);
    if (!ev) return std::nullopt;
    if (auto* t = std::get_if<T>(&*ev)) return *t;
  }
}

// An address with no entry and one still undecided both give kUnknown, so this alone cannot show
// that a test has taken place.
AddrReachability resultOf(const Client& c, const Multiaddr& addr) {
  for (const auto& r : c.Results()) {
    if (r.addr == addr) return r.reachability;
  }
  return AddrReachability::kUnknown;
}

// The last call after the deadline catches a condition that came true during the final sleep.
bool waitFor(const std::function<bool()>& pred, norvex::Duration wait = 10s) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// An address on the client's IP that nobody listens at, a TCP one or with quic a QUIC one.
Multiaddr closedPortOn(const std::string& ip, bool quic = false) {
  // Port 0 lets the system choose a free port. Closing the host gives it up again, which leaves a
  // well-formed address that was real a moment ago and now has no listener.
  auto probe = hostAt(90, {"/ip4/" + ip + (quic ? "/udp/0/quic-v1" : "/tcp/0")},
                      [&](host::Options& o) { o.enableQUIC = quic; });
  Multiaddr addr = probe->ListenAddrs().front();
  probe->Close();
  return addr;
}

TEST(AutoNAT, ReachableAndUnreachableAddressesDecideAndEmitInOrder) {
  auto server = hostAt(1, {"/ip4/127.0.0.1/tcp/0"});
  auto svc = Service::Start(*server, {.policy = kLoopback});
  ASSERT_TRUE(svc) << svc.error().Text();

  auto client = hostAt(2, {"/ip4/127.0.0.2/tcp/0"});
  const Multiaddr listen = client->ListenAddrs().front();
  const Multiaddr closed = closedPortOn("127.0.0.2");
  client->SetExtraAddrs("test", {closed});
  // Subscribed before the client starts, so that its first decisions cannot be missed.
  auto sub = client->Events().Subscribe();
  connect(*client, *server);
  waitOffers(*client, *server);
  // With one confirmation a single server's answer decides an address, which is all that one
  // server can give.
  auto c = Client::Start(*client, {.confirmations = 1, .policy = kLoopback});
  ASSERT_TRUE(c) << c.error().Text();

  ASSERT_TRUE(waitFor([&] {
    return resultOf(**c, listen) == AddrReachability::kReachable &&
           resultOf(**c, closed) == AddrReachability::kUnreachable;
  }));
  // One reachable address makes the host public; the events tell each decision as it came.
  auto reach = next<host::LocalReachabilityChanged>(*sub);
  ASSERT_TRUE(reach);
  EXPECT_EQ(reach->reachability, host::Reachability::kPublic);
  // The count covers attempts, not successes: one dial to the listening address and one to the
  // closed port.
  EXPECT_EQ((*svc)->DialBacks(), 2u);
  // Same IP as the connection: no dial data asked.
  EXPECT_EQ((*c)->Stats().dialDataBytes, 0u);
  // The reachable address stays among the host's; nothing is added twice.
  auto addrs = client->Addrs();
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), listen), 1);
  (*c)->Close();
  (*svc)->Close();
}

// QUIC addresses are tested by dialling back over QUIC, by a server that has a QUIC address of
// its own; a server without one leaves them untested.
TEST(AutoNAT, QUICAddressesAreDialledBackOverQUIC) {
  auto quic = [](host::Options& o) { o.enableQUIC = true; };
  auto server = hostAt(5, {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}, quic);
  auto tcpOnly = hostAt(6, {"/ip4/127.0.0.1/tcp/0"});
  // A closed UDP port need not refuse a dial as a closed TCP port does, so a short timeout keeps
  // the failing QUIC dial-back from taking long.
  auto svc = Service::Start(*server, {.dialTimeout = 2s, .policy = kLoopback});
  auto tcpSvc = Service::Start(*tcpOnly, {.dialTimeout = 2s, .policy = kLoopback});
  ASSERT_TRUE(svc && tcpSvc);

  auto client = hostAt(7, {"/ip4/127.0.0.2/udp/0/quic-v1"}, quic);
  const Multiaddr listen = client->ListenAddrs().front();
  const Multiaddr closed = closedPortOn("127.0.0.2", true);
  client->SetExtraAddrs("test", {closed});
  // The TCP-only server is connected first and both are known before the client starts, so the
  // client has the unsuitable server at hand when it chooses.
  for (Host* s : {tcpOnly.get(), server.get()}) {
    connect(*client, *s);
    waitOffers(*client, *s);
  }
  auto c = Client::Start(*client, {.confirmations = 1, .policy = kLoopback});
  ASSERT_TRUE(c) << c.error().Text();
  // Two dial-backs, one of them into a closed port, one after another: the bound leaves a loaded
  // machine room and only catches a client that never answers.
  ASSERT_TRUE(waitFor(
      [&] {
        return resultOf(**c, listen) == AddrReachability::kReachable &&
               resultOf(**c, closed) == AddrReachability::kUnreachable;
      },
      60s));
  EXPECT_EQ((*svc)->DialBacks(), 2u);
  // This server also offers the protocol, so a zero here shows that it made no attempt for a QUIC
  // address it cannot dial.
  EXPECT_EQ((*tcpSvc)->DialBacks(), 0u);
  (*c)->Close();
  (*svc)->Close();
  (*tcpSvc)->Close();
}

TEST(AutoNAT, OnlyUnreachableAddressesMakeThePeerPrivate) {
  auto server = hostAt(3, {"/ip4/127.0.0.1/tcp/0"});
  auto svc = Service::Start(*server, {.policy = kLoopback});
  ASSERT_TRUE(svc);
  // Listens nowhere: its only candidate is an address nobody answers at.
  auto client = hostAt(4, {});
  client->SetExtraAddrs("test", {closedPortOn("127.0.0.4")});
  auto sub = client->Events().Subscribe();
  connect(*client, *server);
  waitOffers(*client, *server);
  auto c = Client::Start(*client, {.confirmations = 1, .policy = kLoopback});
  ASSERT_TRUE(c);
  // The address event must be asked for first: next() throws away other kinds, so if the
  // reachability event came earlier, the second call would wait in vain.
  auto changed = next<host::ReachableAddrsChanged>(*sub);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->reachable.empty());
  EXPECT_EQ(changed->unreachable.size(), 1u);
  auto reach = next<host::LocalReachabilityChanged>(*sub);
  ASSERT_TRUE(reach);
  EXPECT_EQ(reach->reachability, host::Reachability::kPrivate);
}

TEST(AutoNAT, AnotherIPPaysDialDataOnce) {
  auto server = hostAt(5, {"/ip4/127.0.0.1/tcp/0"});
  auto svc = Service::Start(*server, {.dialDataBytes = 30000, .policy = kLoopback});
  ASSERT_TRUE(svc);
  // Dials leave from 127.0.0.5; the address on 127.0.0.6 costs dial data.
  auto client = hostAt(6, {"/ip4/127.0.0.5/tcp/0", "/ip4/127.0.0.6/tcp/0"});
  const Multiaddr other = client->ListenAddrs()[1];
  connect(*client, *server);
  waitOffers(*client, *server);
  auto c = Client::Start(*client, {.confirmations = 1, .policy = kLoopback});
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitFor([&] {
    return resultOf(**c, other) == AddrReachability::kReachable &&
           resultOf(**c, client->ListenAddrs()[0]) == AddrReachability::kReachable;
  }));
  const ClientStats st = (*c)->Stats();
  EXPECT_EQ(st.requests, 2u);
  // The total equals one payment of 30000 although two requests were made, so the address on the
  // connection's own IP cost nothing.
  EXPECT_EQ(st.dialDataBytes, 30000u);
  std::printf("autonat bytes sent for two requests, one paying dial data: %llu (data %llu)\n",
              static_cast<unsigned long long>(st.bytesSent),
              static_cast<unsigned long long>(st.dialDataBytes));
}

TEST(AutoNAT, ForcedReachabilityHoldsFromTheStartWhileAddressResultsFlow) {
  for (auto forced : {host::ForcedReachability::kPrivate, host::ForcedReachability::kPublic}) {
    auto server = hostAt(7, {"/ip4/127.0.0.1/tcp/0"});
    auto svc = Service::Start(*server, {.policy = kLoopback});
    ASSERT_TRUE(svc);
    // The forced value goes to the host here and to the client's options below, so both start from
    // the same answer.
    auto client = hostAt(8, {"/ip4/127.0.0.8/tcp/0"},
                         [&](host::Options& o) { o.forceReachability = forced; });
    client->SetExtraAddrs("test", {closedPortOn("127.0.0.8")});
    auto sub = client->Events().Subscribe();
    connect(*client, *server);
    waitOffers(*client, *server);
    auto c = Client::Start(*client, {.confirmations = 1, .forced = forced, .policy = kLoopback});
    ASSERT_TRUE(c);
    // The client has one open and one closed address, so real results could point either way; the
    // first event must still be the forced one.
    auto first = next<host::LocalReachabilityChanged>(*sub);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reachability, forced == host::ForcedReachability::kPublic
                                       ? host::Reachability::kPublic
                                       : host::Reachability::kPrivate);
    ASSERT_TRUE(waitFor([&] {
      auto r = (*c)->Results();
      // The size is checked as well because none_of is true for an empty list, which would end the
      // wait before any test was made.
      return r.size() == 2 && std::none_of(r.begin(), r.end(), [](const AddrResult& a) {
               return a.reachability == AddrReachability::kUnknown;
             });
    }));
    auto changed = next<host::ReachableAddrsChanged>(*sub);
    ASSERT_TRUE(changed);
    // Both decisions came, and no reachability event beyond the forced one.
    (*c)->Close();
    client->Events().Close();
    int reachEvents = 0;
    // The forced event was already taken by next() above, so this counts only what is left in the
    // queue. The loop ends at the first call that yields no event within a second.
    while (auto ev = sub->Next(within(1s))) {
      reachEvents += std::holds_alternative<host::LocalReachabilityChanged>(*ev);
    }
    EXPECT_EQ(reachEvents, 0);
  }
}

TEST(AutoNAT, AddressesAreTestedAgainAfterTheRefreshInterval) {
  // Declared before the client, which keeps a pointer to it, so that it is destroyed after the
  // client.
  norvex::ManualClock clock;
  auto server = hostAt(9, {"/ip4/127.0.0.1/tcp/0"});
  auto svc = Service::Start(*server, {.policy = kLoopback});
  ASSERT_TRUE(svc);
  auto client = hostAt(10, {"/ip4/127.0.0.10/tcp/0"});
  connect(*client, *server);
  waitOffers(*client, *server);
  auto c = Client::Start(
      *client,
      {.confirmations = 1, .refreshInterval = 10min, .policy = kLoopback, .clock = &clock});
  ASSERT_TRUE(c);
  ASSERT_TRUE(waitFor([&] {
    return (*c)->Stats().requests == 1 && !(*c)->Results().empty() &&
           (*c)->Results()[0].reachability != AddrReachability::kUnknown;
  }));
  // The client must have set its timer before the clock moves; otherwise the interval could be
  // counted from the later time and the second request would not come at ten minutes.
  clock.WaitForTimers(1);
  clock.Advance(9min);
  (*c)->Trigger();
  // Real time, unlike the manual clock: it gives the triggered look a chance to send a request too
  // early, at nine of the ten minutes.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ((*c)->Stats().requests, 1u);
  // Nine minutes and one make up the full interval, so the address is due again and a second
  // request must follow.
  clock.Advance(1min);
  EXPECT_TRUE(waitFor([&] { return (*c)->Stats().requests == 2; }));
}

// A server of ours that answers as told, to see what the client makes of it.
struct FakeServer {
  std::unique_ptr<Host> h;
  // Atomic because the stream handler raises it while the test's thread reads it.
  std::atomic<int> requests{0};
  FakeServer(uint8_t n, std::function<void(Stream&, const DialRequest&, Host&)> answer)
      : h(hostAt(n, {"/ip4/127.0.0.1/tcp/0"})) {
    (void)h->SetStreamHandler(std::string(kDialRequestProtocol), [this, answer](Stream s) {
      // Counted before anything is read, so a request that turns out unreadable still shows up as
      // a retry.
      ++requests;
      auto frame = ReadFrame(within(5s), s);
      if (!frame) return;
      auto m = Decode(*frame);
      if (!m || !std::holds_alternative<DialRequest>(*m)) return;
      answer(s, std::get<DialRequest>(*m), *h);
    });
  }
};

void reply(Stream& s, const Message& m) {
  (void)WriteFrame(within(5s), s, Encode(m));
  (void)s.CloseWrite();
  std::array<uint8_t, 16> buf{};
  // Reads until the client closes its side or the read fails, so that the handler does not let go
  // of the stream while the client may still be reading the answer.
  while (auto n = s.Read(within(5s), buf)) {
    if (*n == 0) break;
  }
}

TEST(AutoNAT, UnsoundAnswersLeaveTheAddressUnknownWithoutARetryStorm) {
  using Answer = std::function<void(Stream&, const DialRequest&, Host&)>;
  struct Case {
    const char* name;
    Answer answer;
    // Whether the client should count the answer as discarded. A reset or an excessive demand for
    // data ends the exchange without a result to discard; the four false or malformed dial
    // responses are counted.
    bool discarded;
  };
  const std::vector<Case> cases = {
      {"reset at once (as a server refusing our address)",
       [](Stream& s, const DialRequest&, Host&) { (void)s.Reset(); }, false},
      {"asks more dial data than allowed",
       [](Stream& s, const DialRequest&, Host&) {
         // One byte above 100000, the upper bound that the service test below checks for.
         reply(s, DialDataRequest{.addrIdx = 0, .numBytes = 100001});
       },
       false},
      {"unknown response status",
       [](Stream& s, const DialRequest&, Host&) {
         reply(s, DialResponse{.status = 250, .addrIdx = 0, .dialStatus = 200});
       },
       true},
      {"index outside the list",
       [](Stream& s, const DialRequest&, Host&) {
         reply(s, DialResponse{.status = 200, .addrIdx = 3, .dialStatus = 200});
       },
       true},
      {"dial OK without the nonce",
       [](Stream& s, const DialRequest&, Host&) {
         reply(s, DialResponse{.status = 200, .addrIdx = 0, .dialStatus = 200});
       },
       true},
      {"dial OK after a wrong nonce",
       [](Stream& s, const DialRequest& req, Host& h) {
         // Opens a genuine dial-back stream to the client, so the nonce, off by one, is the only
         // thing wrong with it. The success claimed afterwards must then be thrown away.
         auto back = h.NewStream(within(5s), s.RemotePeer(), kDialBackProtocol);
         if (back) {
           (void)WriteFrame(within(5s), *back, EncodeDialBack({.nonce = req.nonce + 1}));
           (void)ReadFrame(within(5s), *back);  // the client resets it
         }
         reply(s, DialResponse{.status = 200, .addrIdx = 0, .dialStatus = 200});
       },
       true},
  };
  // Both hosts of a case get new numbers, 20 and 21 for the first case, 30 and 31 for the last. A
  // fresh pair also means that no back-off carries over from one case to the next.
  uint8_t n = 20;
  for (const auto& tc : cases) {
    FakeServer server(n++, tc.answer);
    auto client = hostAt(n++, {"/ip4/127.0.0.20/tcp/0"});
    connect(*client, *server.h);
    waitOffers(*client, *server.h);
    auto c = Client::Start(*client, {.confirmations = 1, .policy = kLoopback});
    ASSERT_TRUE(c);
    // The server counts a request before it answers, so this shows only that it arrived; the next
    // wait shows that the client has counted it too.
    ASSERT_TRUE(waitFor([&] { return server.requests.load() == 1; })) << tc.name;
    ASSERT_TRUE(waitFor([&] { return (*c)->Stats().requests == 1; })) << tc.name;
    // Further looks do not ask that server again before its back-off ends.
    for (int i = 0; i < 5; ++i) (*c)->Trigger();
    // Gives a retry set off by the triggers time to reach the server, where it would raise the
    // count to 2.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests.load(), 1) << tc.name;
    EXPECT_EQ(resultOf(**c, client->ListenAddrs().front()), AddrReachability::kUnknown) << tc.name;
    EXPECT_EQ((*c)->Stats().discarded, tc.discarded ? 1u : 0u) << tc.name;
    EXPECT_EQ((*c)->Stats().dialDataBytes, 0u) << tc.name;
    (*c)->Close();
  }
}

// Talks to a real service the way a hostile client might.
struct RawRequest {
  Stream s;
  // The stream result is used without a check, so the two hosts must already be connected and the
  // service started.
  explicit RawRequest(Host& from, const Host& to)
      : s(*from.NewStream(within(5s), to.ID(), kDialRequestProtocol)) {}
  // Can be called repeatedly on one stream, each call sending one message and reading one. A
  // failed write, a reset or an undecodable answer all come back as an error, which is how the
  // tests notice that the service ended the exchange.
  norvex::Result<Message> ask(const Message& m) {
    if (auto w = WriteFrame(within(5s), s, Encode(m)); !w) return norvex::Fail(w.error());
    auto f = ReadFrame(within(15s), s);
    if (!f) return norvex::Fail(f.error());
    return Decode(*f);
  }
};

TEST(AutoNAT, ServiceRefusesWhatItMustNotDialAndResetsBrokenExchanges) {
  auto server = hostAt(40, {"/ip4/127.0.0.1/tcp/0"});
  auto strict = Service::Start(*server);  // the default policy: nothing local is dialled
  ASSERT_TRUE(strict);
  auto client = hostAt(41, {"/ip4/127.0.0.41/tcp/0"});
  connect(*client, *server);

  {
    // Every address must be unfit for the refusal to come: loopback and private ones fail under
    // the default policy, multicast and link-local ones under any policy.
    RawRequest r(*client, *server);
    auto resp =
        r.ask(DialRequest{.addrs = {client->ListenAddrs().front(), ma("/ip4/10.1.2.3/tcp/4001"),
                                    ma("/ip4/224.0.0.1/tcp/4001"), ma("/ip4/169.254.0.1/tcp/4001")},
                          .nonce = 1});
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(std::get<DialResponse>(*resp).status,
              static_cast<uint32_t>(ResponseStatus::kDialRefused));
  }
  EXPECT_EQ((*strict)->DialBacks(), 0u);
  (*strict)->Close();

  // The strict service is closed first because both serve the same protocol on the same host.
  auto svc = Service::Start(*server, {.policy = kLoopback});
  ASSERT_TRUE(svc);
  // A peer asking for another IP pays first; a chunk over 4096 bytes, or a message of another
  // kind instead of data, ends the exchange.
  const Multiaddr elsewhere = ma("/ip4/127.0.0.42/tcp/4001");
  for (const Message& bad : std::vector<Message>{DialResponse{.status = 200},
                                                 DialRequest{.addrs = {elsewhere}, .nonce = 3}}) {
    // A new stream for each bad message, since the previous one ended its exchange.
    RawRequest r(*client, *server);
    auto ask = r.ask(DialRequest{.addrs = {elsewhere}, .nonce = 2});
    ASSERT_TRUE(ask);
    const auto& dd = std::get<DialDataRequest>(*ask);
    EXPECT_EQ(dd.addrIdx, 0u);
    // No dialDataBytes is set here, so the amount is checked as a range instead of an exact
    // figure.
    EXPECT_GE(dd.numBytes, 30000u);
    EXPECT_LE(dd.numBytes, 100000u);
    auto after = r.ask(bad);
    EXPECT_FALSE(after);
  }
  {
    RawRequest r(*client, *server);
    ASSERT_TRUE(r.ask(DialRequest{.addrs = {elsewhere}, .nonce = 2}));
    // Written by hand: our encoder would not make a chunk this large.
    norvex::Bytes chunk = {0x22, 0x84, 0x20, 0x0a, 0x81, 0x20};  // field 4 { field 1: 4097 }
    // Adds the 4097 bytes that the header announces, so the frame is complete and only its size,
    // one over the limit of 4096, is wrong.
    chunk.resize(chunk.size() + 4097, 0);
    ASSERT_TRUE(WriteFrame(within(5s), r.s, chunk));
    EXPECT_FALSE(ReadFrame(within(5s), r.s));
  }
  // Over 8 KiB, and a message cut short.
  for (const norvex::Bytes& raw : {norvex::Bytes{0x81, 0x48}, norvex::Bytes{0x10, 0x0a}}) {
    RawRequest r(*client, *server);
    // Written straight to the stream, because WriteFrame would put a correct length in front.
    ASSERT_TRUE(r.s.Write(within(5s), raw));
    (void)r.s.CloseWrite();
    std::array<uint8_t, 16> buf{};
    auto n = r.s.Read(within(5s), buf);
    // A reset and a plain end of stream both count as a refusal; a single byte of answer would
    // not.
    EXPECT_TRUE(!n || *n == 0);
  }
  // None of the broken exchanges above may have led to a dial.
  EXPECT_EQ((*svc)->DialBacks(), 0u);
}

TEST(AutoNAT, ServiceTakesOneRequestPerPeerAndAGlobalCap) {
  auto server = hostAt(50, {"/ip4/127.0.0.1/tcp/0"});
  auto svc = Service::Start(*server, {.maxConcurrent = 2, .policy = kLoopback});
  ASSERT_TRUE(svc);
  std::vector<std::unique_ptr<Host>> clients;
  for (uint8_t i = 0; i < 3; ++i) {
    clients.push_back(hostAt(51 + i, {norvex::Sprintf("/ip4/127.0.0.%d/tcp/0", 51 + i)}));
    connect(*clients.back(), *server);
  }
  // Requests held open at the dial-data step: each waits for data that never comes.
  const auto held = [&](Host& c, int ip) {
    // Held by pointer so that the stream stays open, and its place taken, for as long as the test
    // keeps the result.
    auto r = std::make_unique<RawRequest>(c, *server);
    auto ask = r->ask(DialRequest{
        .addrs = {ma(norvex::Sprintf("/ip4/127.0.0.%d/tcp/4001", ip + 100))}, .nonce = 9});
    EXPECT_TRUE(ask && std::holds_alternative<DialDataRequest>(*ask));
    return r;
  };
  auto first = held(*clients[0], 51);
  const auto rejected = [&](Host& c) {
    // This address is also on another IP, so a request that got a place would be answered with a
    // demand for data. A DialResponse therefore shows that it was turned away before that step.
    RawRequest r(c, *server);
    auto resp = r.ask(DialRequest{.addrs = {ma("/ip4/127.0.0.99/tcp/4001")}, .nonce = 1});
    return resp && std::holds_alternative<DialResponse>(*resp) &&
           std::get<DialResponse>(*resp).status ==
               static_cast<uint32_t>(ResponseStatus::kRequestRejected);
  };
  EXPECT_TRUE(rejected(*clients[0]));  // the same peer again
  auto second = held(*clients[1], 52);
  EXPECT_TRUE(rejected(*clients[2]));  // the cap of two is taken
  // Once a held request ends, its place is free again.
  (void)first->s.Reset();
  // Polled because the service learns of the reset only after a moment; until then new requests
  // are still rejected. The demand for data shows that a place was given.
  EXPECT_TRUE(waitFor([&] {
    RawRequest r(*clients[2], *server);
    auto resp = r.ask(DialRequest{.addrs = {ma("/ip4/127.0.0.99/tcp/4001")}, .nonce = 1});
    return resp && std::holds_alternative<DialDataRequest>(*resp);
  }));
}

}  // namespace
}  // namespace p2p::autonat
