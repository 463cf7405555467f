// The coordinated hole punch between application objects behind NAT routers, in the namespaces
// of netns_fixture.h. R, in the public namespace, is the relay server, the DHT bootstrap peer and
// (beside it) a STUN server; A and B sit behind routers A and B, mutual contacts, QUIC only,
// with R as their static relay and STUN server and the stack's own upgrade of relayed
// connections off unless a case turns it on. Each node learns its router's outside address from
// STUN and advertises it with its circuit through R, so a contact's direct dial meets a router
// that drops what it did not ask for, and the ladder climbs to the punch.
//
// Each application is opened inside its namespace: its host, tasks and sockets stay there, and
// calls from the test's thread reach them over the QUIC socket the host listens on.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netns_fixture.h"
#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/files.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "norvex/files/service.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/hole_punch_coordination.h"
#include "norvex/protocol/transport_packet.h"
#include "p2p/host/host_test_util.h"
#include "platform/stun/responder_test_util.h"

namespace norvex::app {
namespace {

using nattest::NatMode;
using nattest::NatNetwork;
using testing::eventually;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();
constexpr int kPort = 4001;
// How long the routers keep a UDP mapping nothing has answered (30 s by default): a dial that
// one router let out and the other dropped must not wait half a minute to be forgotten.
constexpr std::chrono::seconds kUnrepliedTimeout = 2s;

std::string quicListen(const std::string& ip) {
  return Sprintf("/ip4/%s/udp/%d/quic-v1", ip, kPort);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system clock, with its timer calls made inside one namespace. The process has one timer
// thread, started in whichever namespace first armed a timer, and the threads a call starts
// inherit it: a delayed republish's STUN gather would make its socket in R's namespace, see R's
// address and offer it as this node's own.
class NamespaceClock final : public Clock {
 public:
  explicit NamespaceClock(std::string ns) : ns_(std::move(ns)) {}
  Time Now() const override { return SystemClock().Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return SystemClock().SteadyNow();
  }
  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    return SystemClock().AfterFunc(d, [ns = ns_, fn = std::move(fn)] {
      // On the timer thread itself, which a call that stops its own timer relies on; with
      // the namespace gone, a wait must still end.
      if (!NatNetwork::RunHereIn(ns, fn)) fn();
    });
  }

 private:
  const std::string ns_;
};

// A profile whose application lives in one namespace.
struct NsPeer : testing::Profile {
  NsPeer(std::string name, std::string ns, std::string ip,
         const std::function<void(config::Config&)>& edit)
      : Profile(std::move(name),
                [edit](config::Config& cfg) {
                  testing::OfflineNetwork(cfg);
                  cfg.Network.EnableQuic = true;
                  cfg.Network.StunTimeout = "2s";
                  if (edit) edit(cfg);
                }),
        ns(std::move(ns)),
        ip(std::move(ip)),
        clock(this->ns) {}
  // The application goes before the clock it uses.
  ~NsPeer() { (void)close(); }

  void open() {
    Options o = testing::loopbackOptions();
    o.clock = &clock;
    o.startDHT = ServiceDHTStarter({quicListen(ip)}, &clock);
    bool opened = false;
    ASSERT_TRUE(NatNetwork::RunIn(ns, [&] { opened = Profile::open(o, true); }));
    ASSERT_TRUE(opened) << openError;
  }
  p2p::host::Host& host() const { return app->DHT()->Host(); }
  connectivity::State state() const { return app->Connectivity()->State(); }
  dht::State dhtState() const { return app->DHT()->State(); }
  std::string address() const { return quicListen(ip) + "/p2p/" + host().ID().String(); }
  // Whether the host holds a connection to peer that is neither limited nor relayed.
  bool directTo(const NsPeer& peer) const {
    for (const auto& c : host().ConnsToPeer(peer.host().ID())) {
      if (!c.limited && c.remoteAddr.ToString().find("/p2p-circuit") == std::string::npos) {
        return true;
      }
    }
    return false;
  }

  const std::string ns, ip;
  NamespaceClock clock;
};

// What a node advertises and why, for a failed wait.
std::string describe(const dht::State& st) {
  std::string out = "advertised:";
  for (const auto& h : st.AdvertisedAddressHints) out += " " + h;
  out += "; relay:";
  for (const auto& h : st.RelayAddresses) out += " " + h;
  out += "; stun:";
  for (const auto& h : st.STUNCandidateHints) out += " " + h;
  out += "; stun error: " + st.LastSTUNError;
  return out;
}

struct AppPunchNetns : ::testing::Test {
  // The network, R and its STUN server, then A and B behind their routers, introduced and each
  // advertising its STUN address and its circuit through R. upgrade turns the stack's own
  // upgrade of relayed connections on at A and B.
  void make(nattest::NetworkOptions o, bool upgrade = false) {
    o.dropUnsolicited = true;
    o.extraPublicAddrs = 1;  // X's address
    net = std::make_unique<NatNetwork>(o);
    if (!net->ok) GTEST_SKIP() << "skipped: " << net->why;
    for (const std::string& router : {net->routerA, net->routerB}) {
      ASSERT_TRUE(
          NatNetwork::Exec(router, Sprintf("sysctl -qw net.netfilter.nf_conntrack_udp_timeout=%d",
                                           static_cast<int>(kUnrepliedTimeout.count()))));
    }
    ASSERT_TRUE(NatNetwork::RunIn(net->publicNs, [&] {
      stun = platform::stun::testing::Responder::Start(NatNetwork::kPublicIP);
    }));
    ASSERT_TRUE(stun);
    r = std::make_unique<NsPeer>("relay", net->publicNs, NatNetwork::kPublicIP,
                                 [](config::Config& cfg) {
                                   cfg.Network.EnableRelayServer = true;
                                   cfg.Network.ForceReachability = "public";
                                 });
    r->open();
    ASSERT_FALSE(HasFatalFailure());
    relay = r->address();
    const std::string stunServer = stun->UDPAddress();
    auto behindRouter = [this, stunServer, upgrade](config::Config& cfg) {
      cfg.Discovery.DhtBootstrap = {relay};
      cfg.Network.StaticRelays = {relay};
      cfg.Network.EnableAutoRelay = true;
      cfg.Network.ForceReachability = "private";
      cfg.Network.StunServers = {stunServer};
      cfg.Network.AdvertiseStun = true;
      cfg.Network.EnableHolePunch = upgrade;
      // A republish's lookups dial the DHT's peers directly, the other node among them, and
      // A's and B's fall together (a trigger soon after a publish waits out the interval from
      // it, and theirs were made together): the two dials open a path between the routers
      // before any ladder runs. The test publishes each node itself.
      cfg.Network.DynamicRepublishMinInterval = "10m";
    };
    a = std::make_unique<NsPeer>("ann", net->hostA, NatNetwork::kHostAInside, behindRouter);
    b = std::make_unique<NsPeer>("bob", net->hostB, NatNetwork::kHostBInside, behindRouter);
    for (NsPeer* p : {a.get(), b.get()}) {
      p->open();
      ASSERT_FALSE(HasFatalFailure());
    }
    // Each stores the other from the other's invite, as the contact book does; the
    // application's acceptance would also dial the invite's addresses as DHT bootstrap peers,
    // and two such dials across the routers open a path before any ladder runs.
    for (auto [holder, issuer] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
      auto invite = issuer->app->CreateInvite("dm");
      ASSERT_TRUE(invite) << invite.error().Text();
      auto accepted = holder->contacts().AcceptInvite(kCtx, invite->InviteString);
      ASSERT_TRUE(accepted) << accepted.error().Text();
    }
    for (NsPeer* p : {a.get(), b.get()}) {
      advertise(*p);
      ASSERT_FALSE(HasFatalFailure());
    }
    // Background retries stay out of the counts; the DHT service keeps its reservations.
    BootstrapTesting::stop(*a->app);
    BootstrapTesting::stop(*b->app);
    // Whatever the DHT's lookups left open between them goes, so that the ladder makes the
    // path.
    closePaths();
    ASSERT_FALSE(HasFatalFailure());
    // The time from the failed direct step to the acknowledged message: the rung is wrapped
    // to note when the ladder turned to it.
    connectivity::Service* self = a->app->Connectivity().get();
    self->configureHolePunchDelivery([self, this](const Context& ctx, std::string_view kind,
                                                  const protocol::TransportPacket& packet,
                                                  const holepunch::Plan& plan) {
      punchStartedAt = std::chrono::steady_clock::now();
      return self->deliverEnvelopeViaHolePunch(ctx, kind, packet, plan);
    });
  }

  // Waits until p advertises its circuit through R and its STUN address, and publishes that.
  void advertise(NsPeer& p) {
    const std::string port = Sprintf("/udp/%d/quic-v1", kPort);
    ASSERT_TRUE(eventually([&] {
      bool circuit = false, stunHint = false;
      for (const auto& h : p.dhtState().AdvertisedAddressHints) {
        circuit |= h.find("/p2p-circuit") != std::string::npos;
        stunHint |=
            h.find(port) != std::string::npos && h.find("/p2p-circuit") == std::string::npos;
      }
      // The gather at the start may have missed its two seconds on a loaded machine; the next
      // one would wait for the refresh, half a minute on.
      if (!stunHint && p.dhtState().STUNCandidateHints.empty()) {
        NatNetwork::RunIn(p.ns, [&] { (void)p.app->DHT()->GatherSTUNCandidates(kCtx); });
      }
      return circuit && stunHint;
    })) << p.name
        << ": " << describe(p.dhtState());
    ASSERT_TRUE(p.publishSelf()) << p.name;
  }

  // Closes every connection between A and B, and waits out the routers' unanswered mappings: a
  // dial of one toward the other (the DHT's, say) leaves one that would let the other's direct
  // dial in, as a punch would.
  void closePaths() {
    for (auto [p, q] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
      (void)p->host().ClosePeer(q->host().ID());
    }
    ASSERT_TRUE(eventually([&] {
      return a->host().ConnsToPeer(b->host().ID()).empty() &&
             b->host().ConnsToPeer(a->host().ID()).empty();
    }));
    std::this_thread::sleep_for(kUnrepliedTimeout + 1s);
  }

  void TearDown() override {
    x.reset();
    a.reset();
    b.reset();
    r.reset();
    stun.reset();
    net.reset();
  }

  // A sends B text; the message's row.
  messages::StoredMessage send(const std::string& text) {
    auto sent = a->app->SendDirectMessage(kCtx, b->fingerprint(), text);
    EXPECT_TRUE(sent) << sent.error().Text();
    return sent ? sent->Message : messages::StoredMessage{};
  }
  std::optional<messages::StoredMessage> row(const std::string& id) const {
    auto found = a->messages().LookupMessageByID(kCtx, id);
    if (!found || !*found) return std::nullopt;
    return **found;
  }
  // B holds exactly these texts from A, in order.
  bool bHolds(const std::vector<std::string>& texts) const {
    auto list = b->messages().ListConversation(kCtx, a->fingerprint());
    if (!list || list->size() != texts.size()) return false;
    for (size_t i = 0; i < texts.size(); ++i) {
      if ((*list)[i].BodyPlaintext != texts[i]) return false;
    }
    return true;
  }
  std::string rCircuit() const { return relay + "/p2p-circuit"; }
  long long msSincePunch() const {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - punchStartedAt)
                                      .count());
  }

  std::unique_ptr<NatNetwork> net;
  std::unique_ptr<platform::stun::testing::Responder> stun;
  std::unique_ptr<NsPeer> r, a, b, x;
  std::string relay;
  std::chrono::steady_clock::time_point punchStartedAt;
};

TEST_F(AppPunchNetns, ThroughTwoMasqueradesAMessageIsPunchedAndTheNextGoesDirect) {
  make({});
  ASSERT_FALSE(HasFatalFailure());
  const auto first = send("through the hole");
  const long long took = msSincePunch();
  ASSERT_FALSE(first.MessageID.empty());
  const auto row1 = row(first.MessageID);
  ASSERT_TRUE(row1);
  EXPECT_EQ(row1->DeliveryState, messages::kStateDelivered) << a->state().LastDeliveryError;
  EXPECT_EQ(row1->DeliveredVia, messages::kDeliveredViaDirectAck);
  const connectivity::State s = a->state();
  EXPECT_EQ(s.LastDeliveryVia, "holepunched") << s.LastHolePunchError;
  EXPECT_EQ(s.HolePunchSuccesses, 1);
  EXPECT_EQ(s.LastHolePunchStrategy, "udp");
  ASSERT_FALSE(s.RecentOutcomes.empty());
  const auto& outcome = s.RecentOutcomes.back();
  EXPECT_EQ(outcome.Kind, "dm");
  EXPECT_EQ(outcome.Result, "holepunched");
  EXPECT_EQ(outcome.Strategy, "udp");
  EXPECT_EQ(outcome.RelayPath, rCircuit());
  EXPECT_TRUE(a->directTo(*b));
  EXPECT_TRUE(eventually([&] { return b->state().HolePunchPrimingRuns >= 1; }));
  EXPECT_TRUE(eventually([&] { return bHolds({"through the hole"}); }));
  std::printf("failed direct step to a message acknowledged over the punched path: %lld ms\n",
              took);

  // 2. The next message finds the punched connection.
  const auto second = send("again");
  const auto row2 = row(second.MessageID);
  ASSERT_TRUE(row2);
  EXPECT_EQ(row2->DeliveryState, messages::kStateDelivered);
  EXPECT_EQ(a->state().LastDeliveryVia, "direct");
  EXPECT_EQ(a->state().HolePunchAttempts, s.HolePunchAttempts);
  EXPECT_TRUE(eventually([&] { return bHolds({"through the hole", "again"}); }));
}

TEST_F(AppPunchNetns, ThroughFullyRandomMappingsTheRelayCarriesTheMessage) {
  make({.routerA = NatMode::kMasqueradeFullyRandom, .routerB = NatMode::kMasqueradeFullyRandom});
  ASSERT_FALSE(HasFatalFailure());
  const auto message = send("by relay");
  const auto got = row(message.MessageID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeliveryState, messages::kStateDelivered) << a->state().LastDeliveryError;
  const connectivity::State s = a->state();
  EXPECT_EQ(s.LastDeliveryVia, "relay");
  EXPECT_EQ(s.HolePunchFailures, 1);
  EXPECT_EQ(s.LastHolePunchError.rfind("no direct connection materialized after", 0), 0u)
      << s.LastHolePunchError;
  EXPECT_FALSE(a->directTo(*b));
  EXPECT_TRUE(eventually([&] { return bHolds({"by relay"}); }));
}

TEST_F(AppPunchNetns, WithTheStacksOwnUpgradeOnTooOneCopyArrivesOverADirectPath) {
  make({}, true);
  ASSERT_FALSE(HasFatalFailure());
  const auto message = send("both layers");
  const auto got = row(message.MessageID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeliveryState, messages::kStateDelivered) << a->state().LastDeliveryError;
  const connectivity::State s = a->state();
  // Either layer may open the direct path first; the ladder counts whichever it finds.
  EXPECT_THAT(s.LastDeliveryVia, ::testing::AnyOf("holepunched", "direct"));
  EXPECT_TRUE(s.LastHolePunchError.empty()) << s.LastHolePunchError;
  EXPECT_EQ(s.HolePunchFailures, 0);
  EXPECT_TRUE(a->directTo(*b));
  EXPECT_TRUE(eventually([&] { return bHolds({"both layers"}); }));
  std::this_thread::sleep_for(500ms);  // a second copy would have come by now
  EXPECT_TRUE(bHolds({"both layers"}));
}

TEST_F(AppPunchNetns, AStrangerIsRefusedAndItsCandidateIsNotDialled) {
  make({});
  ASSERT_FALSE(HasFatalFailure());
  const std::string xIP = NatNetwork::ExtraPublicIP(0);
  x = std::make_unique<NsPeer>("xan", net->publicNs, xIP, [this](config::Config& cfg) {
    cfg.Discovery.DhtBootstrap = {relay};
  });
  x->open();
  ASSERT_FALSE(HasFatalFailure());
  auto circuit = p2p::host::Multiaddr::Parse(rCircuit());
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(x->host().Connect(kCtx, b->host().ID(), {*circuit}));
  auto xs = x->app->Connectivity();
  auto coordinated =
      xs->coordinateHolePunch(kCtx, b->host().ID(), "udp", xs->holePunchPolicyForStrategy("udp"));
  ASSERT_FALSE(coordinated);
  EXPECT_EQ(coordinated.error().Text(),
            "hole punch coordination rejected: hole punch coordination requires a known contact");

  // X names a listener of its own as its candidate; B, were it to plan anything, would reach it
  // through router B.
  int listener = -1;
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ASSERT_TRUE(NatNetwork::RunIn(net->publicNs, [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, xIP.c_str(), &addr.sin_addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener: " << errno;
    }
  }));
  ASSERT_GE(listener, 0);
  protocol::HolePunchCoordination request;
  request.Version = 1;
  request.Strategy = "mixed";
  request.SenderFingerprint = x->fingerprint();
  request.TargetPeerID = x->host().ID().String();
  request.Candidates = {
      {"listen", "tcp",
       Sprintf("/ip4/%s/tcp/%d/p2p/%s", xIP, ntohs(addr.sin_port), x->host().ID().String())}};
  request.StartAtUnixMs = SystemClock().Now().Add(200ms).UnixMilli();
  request.RequestedAtUnix = SystemClock().Now().Unix();
  protocol::TransportPacket packet;
  packet.Version = 1;
  packet.Kind = "hole_punch_coordination";
  packet.HolePunchCoordination = protocol::ToJSON(request);
  // B's answer to each request is timed inside its route: the responder's own cost, without
  // the relay's round trip.
  connectivity::Service* responder = b->app->Connectivity().get();
  auto route = [responder](const std::function<void(std::chrono::nanoseconds)>& took) {
    responder->Routes().RoutePacket(
        std::string(protocol::kPacketKindHolePunchCoordination),
        [responder, took](p2p::host::Stream& st, const protocol::TransportPacket& p) {
          const auto started = std::chrono::steady_clock::now();
          responder->handleHolePunchCoordinationPacket(st, p);
          if (took) took(std::chrono::steady_clock::now() - started);
        });
  };
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> costs;
  route([&](std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    costs.push_back(d);
  });
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) {
    auto stream = x->host().NewStream(kCtx, b->host().ID(), "/norvex/dm/1.0.0",
                                      {.allowLimited = true, .reason = "test"});
    ASSERT_TRUE(stream) << stream.error().Text();
    ASSERT_TRUE(stream->Write(AsBytes(protocol::ToJSON(packet).dump() + "\n")));
    (void)stream->CloseWrite();
    std::string answer;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = stream->Read(p2p::host::fixtures::within(10s), buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      answer.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_NE(answer.find(R"("status":"rejected")"), std::string::npos) << answer;
    EXPECT_NE(answer.find("hole punch coordination requires a known contact"), std::string::npos);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return costs.size() == kRequests;
  }));
  route(nullptr);
  std::sort(costs.begin(), costs.end());
  std::printf("responder's cost of a refused request: median %.3f ms, max %.3f ms\n",
              std::chrono::duration<double, std::milli>(costs[kRequests / 2]).count(),
              std::chrono::duration<double, std::milli>(costs.back()).count());
  std::this_thread::sleep_for(700ms);  // past the start and the responder's dials, had it any
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ::close(listener);
  EXPECT_EQ(b->state().HolePunchPrimingRuns, 0);
}

TEST_F(AppPunchNetns, AFileOfferedOverTheRelayIsDownloadedThroughBsPunch) {
  make({});
  ASSERT_FALSE(HasFatalFailure());
  // A's rung declines, so the offer goes by the relay: a punched path would leave both routers'
  // mappings answered, held for minutes, and B's direct dial would find its way open.
  a->app->Connectivity()->configureHolePunchDelivery(
      [](const Context&, std::string_view, const protocol::TransportPacket&,
         const holepunch::Plan&) -> Result<connectivity::attemptResult> {
        return Fail(NewError("the offer goes by the relay"));
      });
  const std::filesystem::path source = a->dir / "punched.bin";
  const Bytes random = RandomBytes(3 * 65536 + 1000);  // three whole chunks and a part
  const std::string content(random.begin(), random.end());
  std::ofstream(source, std::ios::binary) << content;
  auto sent = a->app->FilesModule().SendFileOffer(kCtx, b->fingerprint(), source.string());
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_EQ(sent->Transfer.Status, files::kStatusTransportDelivered)
      << a->state().LastDeliveryError;
  EXPECT_EQ(a->state().LastDeliveryVia, "relay");
  const std::string id = sent->Transfer.TransferID;
  ASSERT_TRUE(eventually([&] {
    auto t = files::Service(b->app->Store(), b->storageKey()).LookupByTransferID(kCtx, id);
    return t && *t && (*t)->Status == files::kStatusReceivedOffer;
  }));
  closePaths();
  ASSERT_FALSE(HasFatalFailure());

  // 6. B's download climbs its own ladder: the direct dial meets router A, the punch through R
  // opens the path, and the file comes over it.
  FileTransferOutcome got = b->app->FilesModule().AcceptFileTransfer(kCtx, id, "");
  ASSERT_FALSE(got.Err) << got.Err->Text();
  EXPECT_EQ(got.Transfer.Status, files::kStatusDownloaded);
  EXPECT_EQ(readFile(got.Transfer.LocalPath), content);
  const connectivity::State s = b->state();
  ASSERT_FALSE(s.RecentOutcomes.empty());
  EXPECT_EQ(s.RecentOutcomes.back().Kind, "file");
  EXPECT_EQ(s.RecentOutcomes.back().Via, "holepunched") << s.LastHolePunchError;
  EXPECT_EQ(s.HolePunchSuccesses, 1);
  EXPECT_EQ(s.LastHolePunchStrategy, "udp");
  EXPECT_TRUE(b->directTo(*a));
  EXPECT_TRUE(eventually([&] { return a->state().HolePunchPrimingRuns >= 1; }));
}

}  // namespace
}  // namespace norvex::app
