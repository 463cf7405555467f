/*
 * Runs real DHT services against small counterparts on the same machine: raw p2p hosts, a TCP
 * listener that never accepts and a STUN responder. The checks go through returned errors and
 * through State, which goes on answering after Close. Malformed settings make Start itself fail,
 * while peers that cannot be reached leave the service running and put their error in LastError.
 * Work done in the background is awaited with bounded polling, and calls that could hang are held
 * to a time limit.
 */
#include "norvex/discovery/dht/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/json.h"
#include "norvex/discovery/dht/network_test_util.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"
#include "platform/stun/responder_test_util.h"

namespace norvex::dht {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::MakeIdentity;
using testing::NodeConfig;

// The same n gives the same peer id. The host listens on two system-chosen loopback ports, so that
// one peer has two different dial addresses. A host that cannot be created fails the running test
// and comes back as null.
std::unique_ptr<p2p::host::Host> rawHost(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  auto h = p2p::host::Host::Create(
      {.identity = *p2p::crypto::PrivateKey::FromSeed(seed),
       .listenAddrs = {*p2p::multiformats::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0"),
                       *p2p::multiformats::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")}});
  EXPECT_TRUE(h) << h.error().Text();
  return h ? std::move(*h) : nullptr;
}

// Joins a listen address with the host's id, the form a bootstrap entry needs. An index beyond the
// host's addresses throws, as at() is used.
std::string dialText(const p2p::host::Host& h, size_t i = 0) {
  return h.ListenAddrs().at(i).ToString() + "/p2p/" + h.ID().ToString();
}

// An address of a peer that no longer listens there: connects to it are refused at once.
std::string closedPeerAddr(uint8_t n) {
  auto h = rawHost(n);
  // The text is taken before Close, while the host still listens on the port that the system
  // chose.
  const std::string text = dialText(*h);
  h->Close();
  return text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened gives an empty string, so a missing golden file shows up as a
  // failed comparison.
  s << in.rdbuf();
  return s.str();
}

TEST(ServiceState, NewServiceWritesZeroTimesAndLeavesEmptyTextsAndListsOut) {
  // The clock stands still, so no time in the compared state depends on when the test runs.
  ManualClock clock(Time::FromUnix(1767225600));
  // The one STUN server refuses at once: the first gathering fails, so its time stays zero, and
  // no republish of a changed hint list races the first publish for the last error.
  auto stunServer = platform::stun::testing::Responder::Start(
      "127.0.0.1", {platform::stun::testing::Answer::kError});
  ASSERT_TRUE(stunServer);
  auto cfg = NodeConfig();
  cfg.Discovery.DhtNamespace = " /norvex/v1 ";
  cfg.Network.ForceReachability = "  PUBLIC ";
  cfg.Network.StunServers = {stunServer->UDPAddress()};
  cfg.Network.StunTimeout = " 3s ";
  cfg.Network.DynamicRepublishMinInterval = "4s";
  cfg.Network.EnableHolePunch = true;
  auto s =
      Service::Start(Context::Background(), cfg, MakeIdentity("golden", 0x42), Loopback(clock));
  ASSERT_TRUE(s) << s.error().Text();
  // The host forced public reports so on its event bus; the state shows it once the watcher
  // took the event.
  for (int i = 0; i < 1000 && (*s)->State().Reachability.empty(); i++) {
    // Waits at most about 5 s in all. If the event never comes the test goes on, and the golden
    // comparison has to show the difference.
    std::this_thread::sleep_for(5ms);
  }
  // One copy serves the field checks, the JSON and the check after Close, so changes in the
  // running service cannot make them disagree.
  const dht::State st = (*s)->State();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.PublishCount, 0);
  EXPECT_TRUE(st.LastPublishedAt.IsZero());

  auto text = IndentJSON(ToJSON(st));
  ASSERT_TRUE(text);
  // The ports are the system's choice.
  const std::string got =
      std::regex_replace(std::regex_replace(*text, std::regex("/tcp/[0-9]+/"), "/tcp/PORT/"),
                         std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:PORT");
  const std::string golden = std::string(NORVEX_TESTDATA_DIR) + "/state_new_service.json";
  // With the variable set, the file is rewritten before it is read back, so the comparison then
  // proves nothing and the new file has to be checked by eye. The temporary stream closes at the
  // end of the statement, which flushes the text before readFile opens the file.
  if (std::getenv("NORVEX_UPDATE_GOLDEN")) std::ofstream(golden) << got << "\n";
  EXPECT_EQ(got + "\n", readFile(golden));

  ASSERT_TRUE((*s)->Close());
  const dht::State closed = (*s)->State();
  EXPECT_FALSE(closed.Running);
  // Closing must not overwrite or clear the last error, so that it can still be read afterwards.
  EXPECT_EQ(closed.LastError, st.LastError);
}

TEST(ServiceStart, WithoutBootstrapPeersTheFailedFirstPublishIsTheLastError) {
  auto s =
      Service::Start(Context::Background(), NodeConfig(), MakeIdentity("alone", 1), Loopback());
  ASSERT_TRUE(s) << s.error().Text();
  // A node alone has nobody to store its advertisement with. Start succeeds nevertheless, and the
  // failure is seen only here.
  EXPECT_EQ((*s)->State().LastError,
            "publish peer advertisement: failed to find any peer in the table");
  auto again = (*s)->PublishSelf(Context::Background());
  ASSERT_FALSE(again);
  // Compares the cause inside the error and not its text, so the check holds whatever prefix wraps
  // it.
  EXPECT_TRUE(IsError(again.error(), p2p::kad::ErrNoPeersInTable));
  // Two publishes have been tried by now, the one at start and the one above; failed ones do not
  // count.
  EXPECT_EQ((*s)->State().PublishCount, 0);
}

TEST(ServiceStart, UnreachableBootstrapPeersAreJoinedIntoOneErrorWithinTheConnectLimit) {
  const std::string a = closedPeerAddr(11);
  const std::string b = closedPeerAddr(12);
  const auto started = std::chrono::steady_clock::now();
  // The blank entry between the two addresses is passed over when connecting, yet State reports
  // the list as configured, blank included, as the last check shows.
  auto s = Service::Start(Context::Background(), NodeConfig({a, " ", b}), MakeIdentity("lonely", 2),
                          Loopback());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_LT(took, 6s);
  const std::string err = (*s)->State().LastError;
  EXPECT_TRUE(err.starts_with("bootstrap connect errors: ")) << err;
  // The peer id is what follows the last slash of a dial text; each failed peer is listed as its
  // id, a colon and the reason.
  auto idOf = [](const std::string& addr) { return addr.substr(addr.rfind('/') + 1); };
  EXPECT_NE(err.find(idOf(a) + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(idOf(b) + ": "), std::string::npos) << err;
  // The separator appears only when more than one peer failed, so this shows that the first
  // failure did not end the attempts.
  EXPECT_NE(err.find("; "), std::string::npos) << err;
  EXPECT_EQ((*s)->State().BootstrapPeers, (std::vector<std::string>{a, " ", b}));
}

// A loopback port whose listener never accepts: the kernel completes the TCP handshake, and
// then nothing answers, so a dial hangs until its time runs out.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initialisation above, which lets the system choose a free one.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // Without listen the kernel would refuse connections at once, and a dial would fail instead of
    // hanging.
    EXPECT_EQ(listen(fd_, 16), 0);
    // Reads the chosen port back into addr, where it stands in network byte order; hence the ntohs
    // below.
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ServiceStart, ABootstrapPeerThatNeverAnswersHoldsStartForTheConnectLimitOnly) {
  // Declared before the service and so destroyed after it: the port stays open for as long as the
  // service may dial it.
  SilentListener silent;
  // Only the id is needed. The temporary host is gone after this statement, and the entry pairs
  // its id with the silent port.
  const std::string id = rawHost(13)->ID().ToString();
  const std::string entry = Sprintf("/ip4/127.0.0.1/tcp/%d/p2p/%s", silent.Port(), id);
  const auto started = std::chrono::steady_clock::now();
  auto s = Service::Start(Context::Background(), NodeConfig({entry}), MakeIdentity("hung", 9),
                          Loopback());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(s) << s.error().Text();
  // The bound covers the whole of Start, not just the dial, so it has to stay above the connect
  // limit.
  EXPECT_LT(took, 7s);
  EXPECT_TRUE((*s)->State().LastError.starts_with("bootstrap connect errors: " + id + ": "))
      << (*s)->State().LastError;
}

TEST(ServiceStart, BadInputFailsBeforeAnythingIsOpened) {
  const std::string relay = " /ip4/127.0.0.1/tcp/1 ";
  struct Case {
    std::string name;
    // Spoils one thing in an otherwise usable config or identity, so that a failure can be put
    // down to that one change.
    std::function<void(config::Config&, identity::LocalIdentity&)> tune;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bootstrap entry without a peer id",
       [](config::Config& c, identity::LocalIdentity&) {
         c.Discovery.DhtBootstrap = {" /ip4/127.0.0.1/tcp/4001 "};
       },
       "parse DHT bootstrap peer \"/ip4/127.0.0.1/tcp/4001\": invalid p2p multiaddr"},
      {"static relay that does not parse, with auto relay off",
       [&](config::Config& c, identity::LocalIdentity&) { c.Network.StaticRelays = {relay}; },
       "parse relay candidate \"/ip4/127.0.0.1/tcp/1\": parse DHT bootstrap peer "
       "\"/ip4/127.0.0.1/tcp/1\": invalid p2p multiaddr"},
      {"private key of the wrong size",
       [](config::Config&, identity::LocalIdentity& id) { id.IdentityPrivateKey.resize(10); },
       "wrap identity private key for libp2p: "},
  };
  for (const auto& c : cases) {
    auto cfg = NodeConfig();
    auto id = MakeIdentity("bad", 3);
    c.tune(cfg, id);
    auto s = Service::Start(Context::Background(), cfg, id, Loopback());
    ASSERT_FALSE(s) << c.name;
    // Compares only the start, because the key case leaves the tail of the message to the key
    // code. The name of the case goes into the output, as all cases share these lines.
    EXPECT_TRUE(s.error().Text().starts_with(c.want)) << c.name << ": " << s.error().Text();
  }
}

// A connection belongs to the peer and not to an entry: removing an entry may only disconnect once
// no other entry names the same peer. The test follows one peer through two entries, then turns to
// entries that fail.
TEST(ServiceBootstrap, TwoEntriesOfOnePeerKeepTheConnectionUntilTheLastGoes) {
  auto s = Service::Start(Context::Background(), NodeConfig(), MakeIdentity("bs", 4), Loopback());
  ASSERT_TRUE(s) << s.error().Text();
  auto& svc = **s;
  auto peer = rawHost(20);
  const std::string e1 = dialText(*peer, 0);
  const std::string e2 = dialText(*peer, 1);
  const std::string id = peer->ID().ToString();
  // Takes a fresh State on each call, since the answer changes as entries come and go.
  auto connected = [&] {
    auto ids = svc.State().ConnectedPeers;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };

  auto blank = svc.AddBootstrapPeer(Context::Background(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "empty DHT bootstrap peer");
  // A blank entry is rejected before it reaches the list, unlike the unreachable peer further
  // down.
  EXPECT_TRUE(svc.State().BootstrapPeers.empty());

  ASSERT_TRUE(svc.AddBootstrapPeer(Context::Background(), " " + e1 + " "));
  // Adding a text that is already listed succeeds and leaves the list as it is. The call before it
  // was padded with blanks, so the trimmed text is what counts.
  ASSERT_TRUE(svc.AddBootstrapPeer(Context::Background(), e1));
  ASSERT_TRUE(svc.AddBootstrapPeer(Context::Background(), e2));
  EXPECT_EQ(svc.State().BootstrapPeers, (std::vector<std::string>{e1, e2}));
  EXPECT_TRUE(connected());

  ASSERT_TRUE(svc.RemoveBootstrapPeer(e1));
  EXPECT_EQ(svc.State().BootstrapPeers, (std::vector<std::string>{e2}));
  // The second entry still names the peer, so the connection has to outlive the removal of the
  // first.
  EXPECT_TRUE(connected());
  ASSERT_TRUE(svc.RemoveBootstrapPeer(e2));
  EXPECT_TRUE(svc.State().BootstrapPeers.empty());
  EXPECT_FALSE(connected());

  const std::string gone = closedPeerAddr(21);
  auto unreachable = svc.AddBootstrapPeer(Context::Background(), gone);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().Text().starts_with("connect bootstrap peer: "))
      << unreachable.error().Text();
  // A peer that cannot be reached stays in the list although the call fails; the caller gets the
  // same text that LastError records.
  EXPECT_EQ(svc.State().BootstrapPeers, (std::vector<std::string>{gone}));
  EXPECT_EQ(svc.State().LastError, unreachable.error().Text());

  // A text without a peer id cannot be removed, and the failed call leaves the list untouched.
  auto bad = svc.RemoveBootstrapPeer("/ip4/127.0.0.1/tcp/1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(svc.State().BootstrapPeers, (std::vector<std::string>{gone}));
}

TEST(ServiceResolve, EmptyFingerprintsFailWithoutBeingRecorded) {
  auto s = Service::Start(Context::Background(), NodeConfig(), MakeIdentity("r", 5), Loopback());
  ASSERT_TRUE(s) << s.error().Text();
  // Not empty here: a service without bootstrap peers has already recorded its failed first
  // publish. The comparison at the end therefore notices both an overwritten and a cleared error.
  const std::string before = (*s)->State().LastError;
  auto peer = (*s)->ResolvePeer(Context::Background(), " \t");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().Text(), "empty fingerprint");
  auto index = (*s)->ResolveMailboxIndex(Context::Background(), "");
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Text(), "empty owner fingerprint");
  auto mailbox = (*s)->ResolveMailbox(Context::Background(), " ", "abc");
  ASSERT_FALSE(mailbox);
  EXPECT_EQ(mailbox.error().Text(), "empty owner fingerprint");
  EXPECT_EQ((*s)->State().LastError, before);
}

TEST(ServiceClose, CallsAfterCloseFailAtOnceAndStateStillAnswers) {
  auto s = Service::Start(Context::Background(), NodeConfig(), MakeIdentity("c", 6), Loopback());
  ASSERT_TRUE(s) << s.error().Text();
  auto& svc = **s;
  ASSERT_TRUE(svc.Close());
  // A second Close has to succeed as well, so callers may close without tracking whether it was
  // done before.
  ASSERT_TRUE(svc.Close());
  const auto fp = MakeIdentity("c", 6).Fingerprint;
  auto notRunning = [](const Error& e) { return IsError(e, ErrServiceNotRunning); };
  EXPECT_TRUE(notRunning(svc.PublishSelf(Context::Background()).error()));
  EXPECT_TRUE(notRunning(svc.PublishMailbox(Context::Background()).error()));
  EXPECT_TRUE(notRunning(svc.ResolvePeer(Context::Background(), fp).error()));
  EXPECT_TRUE(notRunning(svc.ResolveMailbox(Context::Background(), fp, "").error()));
  EXPECT_TRUE(notRunning(svc.ResolveMailboxIndex(Context::Background(), fp).error()));
  // The text x is no valid entry, so getting this error and not a parse error shows that the
  // running check comes first.
  EXPECT_TRUE(notRunning(svc.AddBootstrapPeer(Context::Background(), "x").error()));
  EXPECT_TRUE(notRunning(svc.RemoveBootstrapPeer("x").error()));
  EXPECT_EQ(ErrServiceNotRunning.Text(), "dht service not running");
  EXPECT_FALSE(svc.State().Running);
}

// A peer that speaks the DHT protocol but never answers: every request to it waits.
TEST(ServiceClose, CloseDuringAResolveReturnsPromptly) {
  auto silent = rawHost(30);
  std::latch asked(1);
  std::atomic<bool> signalled{false};
  ASSERT_TRUE(silent->SetStreamHandler("/norvex/kad/1.0.0", [&](p2p::host::Stream st) {
    // The handler may run for several streams, but a latch of one must not be counted down twice;
    // the exchange lets only the first stream through.
    if (!signalled.exchange(true)) asked.count_down();
    std::vector<uint8_t> buf(4096);
    while (true) {
      // Reads and drops the request without a reply and leaves only when the stream ends or fails,
      // which keeps the caller waiting.
      auto n = st.Read(buf);
      if (!n || *n == 0) break;
    }
  }));
  auto s = Service::Start(Context::Background(), NodeConfig(), MakeIdentity("cd", 7), Loopback());
  ASSERT_TRUE(s) << s.error().Text();
  auto& svc = **s;
  ASSERT_TRUE(svc.AddBootstrapPeer(Context::Background(), dialText(*silent)));
  // The router takes the peer into its table once identify shows the protocol.
  for (int i = 0; i < 500 && svc.State().RoutingPeers == 0; ++i) std::this_thread::sleep_for(10ms);
  // This has to hold before the resolve starts. With an empty table the silent peer might never be
  // asked, and asked.wait() below would then block the test for good.
  ASSERT_EQ(svc.State().RoutingPeers, 1);

  // Both variables live outside the group's scope, because the task writes them and the checks
  // read them after the group is closed.
  std::optional<Result<VerifiedPeerAdvertisement>> resolved;
  std::chrono::steady_clock::time_point returned;
  {
    TaskGroup group(TaskGroupOptions{.MaxThreads = 1});
    ASSERT_TRUE(group.Go([&](const Context&) {
      resolved = svc.ResolvePeer(Context::Background(), MakeIdentity("x", 8).Fingerprint);
      returned = std::chrono::steady_clock::now();
    }));
    // Close must not start before the silent peer has been sent a DHT stream, or it could run
    // ahead of the request it is meant to interrupt.
    asked.wait();
    const auto closing = std::chrono::steady_clock::now();
    ASSERT_TRUE(svc.Close());
    // The task writes returned and resolved without a lock, so they are read only after this call.
    group.Close();
    EXPECT_LT(returned - closing, 2s);
  }
  ASSERT_TRUE(resolved.has_value());
  // The interrupted resolve has to end with an error and not with an advertisement.
  EXPECT_FALSE(*resolved);
}

// A UDP port free on this machine just now, for a start that binds it for both families.
int freeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  socklen_t len = sizeof at;
  // The conditions stop at the first failure, so bind never sees a bad descriptor, and the branch
  // closes only one that was opened. A result of 0 means failure, which the caller checks for.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(at.sin_port);
}

TEST(ServiceStart, QUICListensOnTheConfiguredPortOfBothFamiliesOnlyWhenEnabled) {
  const int port = freeUDPPort();
  ASSERT_GT(port, 0);
  // The slashes on both sides make the port match as a whole: with 4001, /udp/40010/quic-v1/ does
  // not match. The last one relies on each address going on after quic-v1.
  const std::string quic = "/udp/" + std::to_string(port) + "/quic-v1/";
  for (const bool enabled : {false, true}) {
    config::Config cfg = NodeConfig();
    cfg.Network.ListenPort = port;
    cfg.Network.EnableQuic = enabled;
    // Setting 2 itself: the unspecified addresses of both families.
    auto s = Service::Start(Context::Background(), cfg, MakeIdentity("quic", 1),
                            StartOptions{.clock = &SystemClock()});
    ASSERT_TRUE(s) << s.error().Text();
    // Counts IPv4 addresses alone, so the final check does not depend on which IPv6 addresses the
    // machine reports.
    size_t v4 = 0;
    for (const std::string& a : (*s)->State().ListenAddresses) {
      // Holds in both rounds: a UDP address on some other port is an error even while QUIC is
      // enabled.
      if (a.find("/udp/") != std::string::npos) {
        EXPECT_NE(a.find(quic), std::string::npos) << a;
      }
      if (a.starts_with("/ip4/") && a.find(quic) != std::string::npos) ++v4;
    }
    // Works in both directions: at least one QUIC address when enabled, none when disabled.
    EXPECT_EQ(v4 > 0, enabled) << "enable_quic " << enabled;
    EXPECT_EQ((*s)->State().QUICEnabled, enabled);
    ASSERT_TRUE((*s)->Close());  // the next round listens on the same port
  }
}

}  // namespace
}  // namespace norvex::dht
