// Three application objects on loopback: B is reached only through its reservation at the relay
// R, so A's ladder finds no direct address and climbs to the coordinated hole punch; a profile
// that is not B's contact asks B to punch and is refused.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/messages/messages.h"
#include "norvex/protocol/hole_punch_coordination.h"
#include "norvex/protocol/transport_packet.h"
#include "p2p/host/host_test_util.h"

namespace norvex::app {
namespace {

const Context kCtx = Context::Background();

using testing::eventually;
using namespace std::chrono_literals;

struct Peer : testing::Profile {
  Peer(std::string name, const std::function<void(config::Config&)>& edit)
      : Profile(std::move(name), [edit](config::Config& cfg) {
          testing::OfflineNetwork(cfg);
          if (edit) edit(cfg);
        }) {}
  void open() { ASSERT_TRUE(Profile::open(testing::loopbackOptions(), true)) << openError; }
  p2p::host::Host& host() const { return app->DHT()->Host(); }
  connectivity::State state() const { return app->Connectivity()->State(); }
};

struct HolePunchEndToEnd : ::testing::Test {
  void SetUp() override {
    r.open();
    ASSERT_FALSE(HasFatalFailure());
    relay = r.host().ListenAddrs().front().ToString() + "/p2p/" + r.host().ID().String();
    auto behindRelay = [&](config::Config& cfg) {
      cfg.Discovery.DhtBootstrap = {relay};
      cfg.Network.StaticRelays = {relay};
      cfg.Network.EnableAutoRelay = true;
      cfg.Network.ForceReachability = "private";
    };
    a = std::make_unique<Peer>("ann", behindRelay);
    b = std::make_unique<Peer>("bob", behindRelay);
    x = std::make_unique<Peer>("xan", behindRelay);
    for (Peer* p : {a.get(), b.get(), x.get()}) {
      p->open();
      ASSERT_FALSE(HasFatalFailure());
    }
    ASSERT_TRUE(testing::Introduce(*a, *b));
    // B's advertisement names only its circuit through R.
    ASSERT_TRUE(eventually([&] {
      const auto hints = b->app->DHT()->State().AdvertisedAddressHints;
      return !hints.empty() && hints.front().find("/p2p-circuit") != std::string::npos;
    })) << b->app->DHT()->State().AdvertisedAddressHints.size();
    ASSERT_TRUE(b->publishSelf());
  }

  Peer r{"relay", [](config::Config& cfg) { cfg.Network.EnableRelayServer = true; }};
  std::string relay;
  std::unique_ptr<Peer> a, b, x;
};

TEST_F(HolePunchEndToEnd, AMessageToAPeerBehindItsRelayGoesOverThePunchedPath) {
  const std::string bFP = b->fingerprint();
  // Whatever the invites left open between them goes, so that the punch makes the path.
  (void)a->host().ClosePeer(b->host().ID());
  ASSERT_TRUE(eventually([&] { return a->host().ConnsToPeer(b->host().ID()).empty(); }));

  auto sent = a->app->SendDirectMessage(kCtx, bFP, "through the hole");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::string id = sent->Message.MessageID;
  EXPECT_EQ(a->deliveryState(id), messages::kStateDelivered) << a->state().LastDeliveryError;
  auto row = a->messages().LookupMessageByID(kCtx, id);
  ASSERT_TRUE(row && *row);
  // The mailbox queue's pass may deposit the message while the punch is still on its way, and
  // B's own mailbox may answer first; the path the ladder took is the outcome below.
  EXPECT_THAT((*row)->DeliveredVia, ::testing::AnyOf(messages::kDeliveredViaDirectAck,
                                                     messages::kDeliveredViaMailboxReceipt));
  const connectivity::State s = a->state();
  EXPECT_EQ(s.LastDeliveryVia, "holepunched");
  // A's background retries may punch too on a slow machine (a resend while the first delivery
  // is still in flight), so the message's own punch is at least one of them.
  EXPECT_GE(s.HolePunchSuccesses, 1);
  ASSERT_FALSE(s.RecentOutcomes.empty());
  const auto& outcome = s.RecentOutcomes.back();
  EXPECT_EQ(outcome.Kind, "dm");
  EXPECT_EQ(outcome.Result, "holepunched");
  EXPECT_NE(outcome.RelayPath.find(r.host().ID().String() + "/p2p-circuit"), std::string::npos)
      << outcome.RelayPath;
  bool direct = false;
  for (const auto& c : a->host().ConnsToPeer(b->host().ID())) {
    direct |= !c.limited && c.remoteAddr.ToString().find("/p2p-circuit") == std::string::npos;
  }
  EXPECT_TRUE(direct);
  ASSERT_TRUE(eventually([&] {
    auto list = b->messages().ListConversation(kCtx, a->fingerprint());
    return list && list->size() == 1 && list->front().BodyPlaintext == "through the hole";
  }));
}

TEST_F(HolePunchEndToEnd, APeerThatIsNotAContactIsRefusedAndNotDialled) {
  auto circuit = p2p::host::Multiaddr::Parse(relay + "/p2p-circuit");
  ASSERT_TRUE(circuit);
  ASSERT_TRUE(x->host().Connect(kCtx, b->host().ID(), {*circuit}));
  auto xs = x->app->Connectivity();
  auto coordinated =
      xs->coordinateHolePunch(kCtx, b->host().ID(), "udp", xs->holePunchPolicyForStrategy("udp"));
  ASSERT_FALSE(coordinated);
  EXPECT_EQ(coordinated.error().Text(),
            "hole punch coordination rejected: hole punch coordination requires a known contact");
  // A candidate of X's own choosing, a listener that counts what reaches it, is not dialled
  // either: the request is refused before anything is planned.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  protocol::HolePunchCoordination request;
  request.Version = 1;
  request.Strategy = "mixed";
  request.SenderFingerprint = x->fingerprint();
  request.TargetPeerID = x->host().ID().String();
  request.Candidates = {
      {"listen", "tcp",
       Sprintf("/ip4/127.0.0.1/tcp/%d/p2p/%s", ntohs(addr.sin_port), x->host().ID().String())}};
  request.StartAtUnixMs = SystemClock().Now().Add(200ms).UnixMilli();
  request.RequestedAtUnix = SystemClock().Now().Unix();
  protocol::TransportPacket packet;
  packet.Version = 1;
  packet.Kind = "hole_punch_coordination";
  packet.HolePunchCoordination = protocol::ToJSON(request);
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
  std::this_thread::sleep_for(700ms);  // past the start and the responder's dials, had it any
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
  ::close(listener);
  EXPECT_EQ(b->state().HolePunchPrimingRuns, 0);
}

}  // namespace
}  // namespace norvex::app
