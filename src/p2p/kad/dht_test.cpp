#include "p2p/kad/dht.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "p2p/kad/kad_test_util.h"
#include "p2p/kad/message.h"
#include "p2p/kad/record_store.h"

namespace p2p::kad {
namespace {

using namespace std::chrono_literals;
using multiformats::Multiaddr;
using multiformats::PeerID;
using norvex::Bytes;
using norvex::Context;

using p2p::kad::testing::VersionValidator;

constexpr std::string_view kPrefix = "/test";
constexpr std::string_view kProtocol = "/test/kad/1.0.0";

crypto::PrivateKey key(uint32_t n) {
  std::vector<uint8_t> seed(crypto::PrivateKey::kSeedSize, 0);
  for (size_t i = 0; i < 4; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return *crypto::PrivateKey::FromSeed(seed);
}

std::unique_ptr<host::Host> makeHost(uint32_t n, size_t handlerThreads = 8) {
  host::Options o{.identity = key(n),
                  .listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")},
                  .handlerThreads = handlerThreads,
                  .handlerQueue = 64};
  auto h = host::Host::Create(std::move(o));
  EXPECT_TRUE(h) << h.error().Text();
  return std::move(*h);
}

DHTOptions dhtOptions(std::vector<multiformats::PeerAddress> bootstrap = {}) {
  DHTOptions o;
  o.protocolPrefix = std::string(kPrefix);
  o.validators.Register("v", std::make_shared<VersionValidator>());
  o.bootstrapPeers = std::move(bootstrap);
  o.refreshInterval = norvex::Duration::zero();
  o.requestTimeout = 3s;
  return o;
}

multiformats::PeerAddress addressOf(const host::Host& h) {
  return {h.ListenAddrs().front(), h.ID(), ""};
}

Context within(norvex::Duration d) {
  auto [ctx, cancel] = norvex::WithTimeout(Context::Background(), d);
  (void)cancel;  // the timer ends it; the test does not outlive it by much
  return ctx;
}

// A host with a router on it; the router closes before the host.
struct Node {
  std::unique_ptr<host::Host> host;
  std::unique_ptr<DHT> dht;

  Node(uint32_t n, std::vector<multiformats::PeerAddress> bootstrap = {}, Mode mode = Mode::kServer)
      : Node(n, [&] {
          DHTOptions o = dhtOptions(std::move(bootstrap));
          o.mode = mode;
          return o;
        }()) {}
  Node(uint32_t n, DHTOptions o, size_t handlerThreads = 8) {
    host = makeHost(n, handlerThreads);
    auto d = DHT::Create(*host, std::move(o));
    EXPECT_TRUE(d) << d.error().Text();
    dht = std::move(*d);
  }
  ~Node() {
    dht->Close();
    host->Close();
  }
};

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Message request(MessageType type, std::string_view key) {
  Message m;
  m.type = type;
  m.key = bytesOf(key);
  return m;
}

norvex::Result<void> writeRaw(host::Stream& s, const std::vector<uint8_t>& bytes) {
  return s.Write(within(5s), bytes);
}

norvex::Result<Message> readReply(host::Stream& s, FrameReader& reader) {
  Context ctx = within(5s);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto next = reader.Next();
    if (!next) return norvex::Fail(next.error());
    if (*next) return std::move(**next);
    auto n = s.Read(ctx, buf);
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) return norvex::Fail(norvex::NewError("end of stream"));
    reader.Feed(std::span(buf).first(*n));
  }
}

TEST(DHTTest, ThreePeersPutAndGet) {
  Node a(1);
  Node b(2, {addressOf(*a.host)});
  Node c(3, {addressOf(*a.host)});
  ASSERT_TRUE(b.dht->Bootstrap(within(10s)));
  ASSERT_TRUE(c.dht->Bootstrap(within(10s)));
  EXPECT_EQ(c.dht->Protocol(), kProtocol);

  ASSERT_TRUE(c.dht->PutValue(within(10s), "/v/x", Bytes{5, 'a'}));
  for (Node* n : {&a, &b, &c}) {
    auto got = n->dht->GetValue(within(10s), "/v/x");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, (Bytes{5, 'a'}));
  }

  // A newer version from another node replaces it everywhere; an older one is refused where a
  // newer one is held.
  ASSERT_TRUE(b.dht->PutValue(within(10s), "/v/x", Bytes{7, 'b'}));
  auto got = a.dht->GetValue(within(10s), "/v/x");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Bytes{7, 'b'}));
  auto older = a.dht->PutValue(within(10s), "/v/x", Bytes{3, 'c'});
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Text(), "can't replace a newer value with an older value");
  got = c.dht->GetValue(within(10s), "/v/x");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Bytes{7, 'b'}));

  struct Case {
    const char* name;
    std::string key;
    Bytes value;
    std::string err;
  } refused[] = {
      {"invalid value", "/v/y", Bytes{0xff}, "bad version"},
      {"unknown namespace", "/w/y", Bytes{1}, "kad: no validator for namespace \"w\""},
  };
  for (auto& rc : refused) {
    SCOPED_TRACE(rc.name);
    auto put = b.dht->PutValue(within(10s), rc.key, rc.value);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Text(), rc.err);
  }
  auto missing = a.dht->GetValue(within(10s), "/v/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(norvex::IsError(missing.error(), ErrNotFound)) << missing.error().Text();
}

TEST(DHTTest, EmptyTableFailsWithItsText) {
  for (Mode mode : {Mode::kServer, Mode::kClient}) {
    Node lone(10, {}, mode);
    norvex::Result<void> results[] = {
        lone.dht->Bootstrap(within(5s)),
        lone.dht->PutValue(within(5s), "/v/x", Bytes{1}),
        [&]() -> norvex::Result<void> {
          auto r = lone.dht->GetValue(within(5s), "/v/x");
          if (!r) return norvex::Fail(r.error());
          return {};
        }(),
    };
    for (auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(norvex::IsError(r.error(), ErrNoPeersInTable));
      EXPECT_EQ(r.error().Text(), "failed to find any peer in the table");
    }
  }
}

TEST(DHTTest, ClientModeUsesButDoesNotServe) {
  Node server(20);
  Node client(21, {addressOf(*server.host)}, Mode::kClient);
  ASSERT_TRUE(client.dht->Bootstrap(within(10s)));
  EXPECT_EQ(client.dht->RoutingTableSize(), 1u);
  // The client never announced the protocol, so the server keeps it out of its table.
  EXPECT_EQ(server.dht->RoutingTableSize(), 0u);
  ASSERT_TRUE(client.dht->PutValue(within(10s), "/v/c", Bytes{1}));
  auto s = server.host->NewStream(within(5s), client.host->ID(), kProtocol);
  ASSERT_FALSE(s);
  EXPECT_TRUE(norvex::IsError(s.error(), host::ErrProtocolNotSupported)) << s.error().Text();
}

// Reads sub until an identification of peer.
::testing::AssertionResult identified(host::Subscription& sub, const PeerID& peer) {
  Context ctx = within(10s);
  for (;;) {
    auto ev = sub.Next(ctx);
    if (!ev) return ::testing::AssertionFailure() << ev.error().Text();
    const auto* id = std::get_if<host::PeerIdentified>(&*ev);
    if (id != nullptr && id->peer == peer) return ::testing::AssertionSuccess();
  }
}

TEST(DHTTest, ServersEnterTheTableFromIdentifyAndCloseLeavesOtherSubscribers) {
  Node a(90);
  // Subscribed after the router, so the router has seen an identification by the time this
  // subscription has it.
  auto other = a.host->Events().Subscribe();
  Node b(91);
  // b only connects: a learns from identifying b that it serves the protocol.
  ASSERT_TRUE(b.host->Connect(within(5s), a.host->ID(), a.host->ListenAddrs()));
  ASSERT_TRUE(identified(*other, b.host->ID()));
  EXPECT_EQ(a.dht->RoutingTableSize(), 1u);
  EXPECT_EQ(a.dht->Stats().requestsServed, 0u);

  // Closing the router ends its subscription only.
  a.dht->Close();
  Node c(92);
  ASSERT_TRUE(c.host->Connect(within(5s), a.host->ID(), a.host->ListenAddrs()));
  ASSERT_TRUE(identified(*other, c.host->ID()));
  EXPECT_EQ(a.dht->RoutingTableSize(), 1u);
}

TEST(DHTTest, RefreshFindsPeersThatJoinedLater) {
  Node b(60);
  norvex::ManualClock clock;
  DHTOptions o = dhtOptions({addressOf(*b.host)});
  o.refreshInterval = std::chrono::minutes(10);
  o.clock = &clock;
  o.mode = Mode::kClient;  // so that no one else's lookup tells it of new peers
  auto h = makeHost(61);
  auto a = DHT::Create(*h, std::move(o));
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE((*a)->Bootstrap(within(10s)));
  EXPECT_EQ((*a)->RoutingTableSize(), 1u);
  // c joins through b after a did; only a's refresh can tell it about c, and the refresh runs
  // when the clock reaches its first tick.
  Node c(62, {addressOf(*b.host)});
  ASSERT_TRUE(c.dht->Bootstrap(within(10s)));
  EXPECT_EQ((*a)->RoutingTableSize(), 1u);
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::minutes(10));
  auto deadline = Context::Clock::now() + 10s;
  while ((*a)->RoutingTableSize() < 2 && Context::Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ((*a)->RoutingTableSize(), 2u);
  (*a)->Close();
  h->Close();
}

// The peers target's table offers to a stranger asking FIND_NODE.
std::vector<PeerID> offeredPeers(host::Host& asker, const host::Host& target) {
  auto s = asker.NewStream(within(5s), target.ID(), kProtocol);
  if (!s) return {};
  std::vector<uint8_t> frame;
  AppendFrame(frame, request(MessageType::kFindNode, "x"));
  if (!writeRaw(*s, frame)) return {};
  FrameReader reader;
  auto reply = readReply(*s, reader);
  if (!reply) return {};
  std::vector<PeerID> out;
  for (const auto& p : reply->closerPeers) out.push_back(*PeerID::FromBytes(p.id));
  return out;
}

TEST(DHTTest, FullBucketPingsItsOldestPeer) {
  // With buckets of one, a second peer of the first one's bucket waits while the first is
  // pinged.
  auto idOf = [](uint32_t n) { return host::PeerIDFromKey(key(n).Public()); };
  const uint32_t self = 70;
  std::vector<uint32_t> sameBucket;
  for (uint32_t n = self + 1; sameBucket.size() < 2; ++n) {
    if (CommonPrefixLen(KadIDOf(idOf(self)), KadIDOf(idOf(n))) == 0) sameBucket.push_back(n);
  }
  auto asker = makeHost(69);
  struct Case {
    const char* name;
    bool oldestAlive;
  } cases[] = {{"live oldest peer stays", true}, {"dead oldest peer is replaced", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The live oldest peer answers the liveness ping itself, so that the test sees it asked.
    std::promise<PeerID> pinged;
    std::atomic<bool> pingSeen = false;
    auto oldest = std::make_unique<Node>(sameBucket[0]);
    ASSERT_TRUE(oldest->host->SetStreamHandler("/ipfs/ping/1.0.0", [&](host::Stream s) {
      std::array<uint8_t, 32> payload;
      size_t got = 0;
      while (got < payload.size()) {
        auto n = s.Read(within(10s), std::span(payload).subspan(got));
        if (!n || *n == 0) return;
        got += *n;
      }
      if (!s.Write(within(10s), payload)) return;
      // The pinger closes once it has the echo.
      auto end = s.Read(within(10s), std::span(payload));
      if (end && *end == 0 && !pingSeen.exchange(true)) pinged.set_value(s.RemotePeer());
    }));
    DHTOptions o = dhtOptions({addressOf(*oldest->host)});
    o.bucketSize = 1;
    Node node(self, std::move(o));
    ASSERT_TRUE(node.dht->Bootstrap(within(10s)));
    ASSERT_TRUE(asker->Connect(within(5s), node.host->ID(), node.host->ListenAddrs()));
    EXPECT_EQ(offeredPeers(*asker, *node.host), std::vector{idOf(sameBucket[0])});
    if (!c.oldestAlive) oldest.reset();
    Node newer(sameBucket[1], {addressOf(*node.host)});
    ASSERT_TRUE(newer.dht->Bootstrap(within(10s)));

    std::vector<PeerID> want{idOf(c.oldestAlive ? sameBucket[0] : sameBucket[1])};
    if (c.oldestAlive) {
      // The newer peer waits while the oldest one is pinged, and the answer keeps the oldest.
      auto ping = pinged.get_future();
      ASSERT_EQ(ping.wait_for(10s), std::future_status::ready) << "the oldest peer was not pinged";
      EXPECT_EQ(ping.get(), node.host->ID());
    } else {
      // The dead peer's place goes to the newer one once its ping failed.
      auto deadline = Context::Clock::now() + 10s;
      while (offeredPeers(*asker, *node.host) != want && Context::Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
    }
    EXPECT_EQ(offeredPeers(*asker, *node.host), want);
    EXPECT_EQ(node.dht->RoutingTableSize(), 1u);
  }
  asker->Close();
}

// A router and a bare host speaking to it with hand-built messages.
class RawPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(raw->Connect(within(5s), node.host->ID(), node.host->ListenAddrs()));
  }
  void TearDown() override { raw->Close(); }

  host::Stream open() {
    auto s = raw->NewStream(within(5s), node.host->ID(), kProtocol);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : host::Stream();
  }

  // What GET_VALUE of key returns now.
  std::optional<Record> served(std::string_view key) {
    host::Stream s = open();
    std::vector<uint8_t> frame;
    AppendFrame(frame, request(MessageType::kGetValue, key));
    EXPECT_TRUE(writeRaw(s, frame));
    FrameReader reader;
    auto reply = readReply(s, reader);
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? reply->record : std::nullopt;
  }

  Node node{30};
  std::unique_ptr<host::Host> raw = makeHost(31);
};

TEST_F(RawPeerTest, InvalidRemotePutIsDroppedAndNotServed) {
  struct Case {
    const char* name;
    std::string key;
    std::string recordKey;
    Bytes value;
  } cases[] = {
      {"refused by validator", "/v/a", "/v/a", Bytes{0xff, 1}},
      {"record under another key", "/v/b", "/v/c", Bytes{1}},
      {"unknown namespace", "/w/a", "/w/a", Bytes{1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Stream s = open();
    Message put = request(MessageType::kPutValue, c.key);
    put.record = Record{bytesOf(c.recordKey), c.value, ""};
    std::vector<uint8_t> frame;
    AppendFrame(frame, put);
    ASSERT_TRUE(writeRaw(s, frame));
    FrameReader reader;
    EXPECT_FALSE(readReply(s, reader));
    EXPECT_EQ(served(c.key), std::nullopt);
    EXPECT_EQ(served(c.recordKey), std::nullopt);
  }

  // A valid put is echoed and then served, and an older one after it is refused.
  host::Stream s = open();
  Message put = request(MessageType::kPutValue, "/v/ok");
  put.record = Record{bytesOf("/v/ok"), Bytes{4, 'x'}, ""};
  std::vector<uint8_t> frame;
  AppendFrame(frame, put);
  ASSERT_TRUE(writeRaw(s, frame));
  FrameReader reader;
  auto echo = readReply(s, reader);
  ASSERT_TRUE(echo) << echo.error().Text();
  EXPECT_EQ(echo->record, put.record);
  put.record->value = Bytes{2, 'y'};
  frame.clear();
  AppendFrame(frame, put);
  ASSERT_TRUE(writeRaw(s, frame));
  EXPECT_FALSE(readReply(s, reader));
  auto held = served("/v/ok");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->value, (Bytes{4, 'x'}));
}

TEST_F(RawPeerTest, ServesSeveralRequestsPerStreamAndResetsOnMalformedOnes) {
  host::Stream s = open();
  std::vector<uint8_t> frames;
  AppendFrame(frames, request(MessageType::kFindNode, "a"));
  AppendFrame(frames, request(MessageType::kPing, ""));
  AppendFrame(frames, request(MessageType::kFindNode, "b"));
  ASSERT_TRUE(writeRaw(s, frames));
  FrameReader reader;
  for (MessageType want : {MessageType::kFindNode, MessageType::kPing, MessageType::kFindNode}) {
    auto reply = readReply(s, reader);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->type, want);
  }

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"not a protobuf", {0x04, 0xff, 0xff, 0xff, 0xff}},
      {"unknown message type", {0x02, 0x08, 0x63}},
      {"length over the limit", {0xff, 0xff, 0xff, 0x7f}},
      {"length prefix too long", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::Stream bad = open();
    ASSERT_TRUE(writeRaw(bad, c.bytes));
    FrameReader r;
    auto reply = readReply(bad, r);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(norvex::IsError(reply.error(), host::ErrStreamReset)) << reply.error().Text();
  }
  // The router goes on serving.
  EXPECT_EQ(served("/v/none"), std::nullopt);
}

TEST_F(RawPeerTest, RemotePutsCountAgainstTheirSender) {
  host::Stream s = open();
  std::vector<uint8_t> frames;
  auto putFrame = [](std::vector<uint8_t>& out, const std::string& key) {
    Message put = request(MessageType::kPutValue, key);
    put.record = Record{bytesOf(key), Bytes{1}, ""};
    AppendFrame(out, put);
  };
  for (size_t i = 0; i < kMaxRecordsPerPeer; ++i) putFrame(frames, "/v/f" + std::to_string(i));
  ASSERT_TRUE(writeRaw(s, frames));
  FrameReader reader;
  for (size_t i = 0; i < kMaxRecordsPerPeer; ++i) {
    auto echo = readReply(s, reader);
    ASSERT_TRUE(echo) << i << ": " << echo.error().Text();
  }
  // One more from the same peer is refused; the same key from another peer is taken.
  frames.clear();
  putFrame(frames, "/v/over");
  ASSERT_TRUE(writeRaw(s, frames));
  EXPECT_FALSE(readReply(s, reader));
  EXPECT_EQ(served("/v/over"), std::nullopt);

  auto second = makeHost(32);
  ASSERT_TRUE(second->Connect(within(5s), node.host->ID(), node.host->ListenAddrs()));
  auto s2 = second->NewStream(within(5s), node.host->ID(), kProtocol);
  ASSERT_TRUE(s2) << s2.error().Text();
  ASSERT_TRUE(writeRaw(*s2, frames));
  FrameReader reader2;
  auto echo = readReply(*s2, reader2);
  EXPECT_TRUE(echo) << echo.error().Text();
  EXPECT_TRUE(served("/v/over"));
  EXPECT_TRUE(served("/v/f0"));
  second->Close();
}

TEST(DHTTest, GarbagePeersInAnswersLeaveTableBounded) {
  auto liar = makeHost(40);
  std::mt19937 rng(7);
  ASSERT_TRUE(liar->SetStreamHandler(std::string(kProtocol), [&rng](host::Stream s) {
    FrameReader reader;
    for (;;) {
      auto req = readReply(s, reader);
      if (!req) {
        (void)s.Close();
        return;
      }
      Message reply = request(req->type, "");
      reply.key = req->key;
      for (int i = 0; i < 500; ++i) {
        PeerInfo p;
        p.id = {0x12, 0x20};  // a plausible sha-256 multihash of random bytes
        for (int j = 0; j < 32; ++j) p.id.push_back(static_cast<uint8_t>(rng()));
        if (i % 3 == 0) p.id = {0x01, 0x02};  // and some that are no peer id at all
        p.addrs.push_back(Multiaddr::Parse("/ip4/127.0.0.1/tcp/1")->ToBytes());
        p.addrs.push_back({0xde, 0xad});
        reply.closerPeers.push_back(std::move(p));
      }
      std::vector<uint8_t> frame;
      AppendFrame(frame, reply);
      if (!s.Write(frame)) return;
    }
  }));
  {
    Node victim(41, {addressOf(*liar)});
    auto start = Context::Clock::now();
    ASSERT_TRUE(victim.dht->Bootstrap(within(20s)));
    EXPECT_EQ(victim.dht->RoutingTableSize(), 1u);
    auto got = victim.dht->GetValue(within(20s), "/v/x");
    ASSERT_FALSE(got);
    EXPECT_TRUE(norvex::IsError(got.error(), ErrNotFound)) << got.error().Text();
    EXPECT_EQ(victim.dht->RoutingTableSize(), 1u);
    EXPECT_LT(Context::Clock::now() - start, 15s);
    // The peer store took the garbage ids' addresses, within its own bounds.
    EXPECT_LE(victim.host->Peerstore().Peers().size(), 10000u);
  }
  liar->Close();
}

TEST(DHTTest, LookupsEndWithTheirContext) {
  // A peer that accepts requests and never answers.
  auto mute = makeHost(50);
  ASSERT_TRUE(mute->SetStreamHandler(std::string(kProtocol), [](host::Stream s) {
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto n = s.Read(within(10s), buf);
      if (!n || *n == 0) break;
    }
    (void)within(1s).WaitFor(1s);
  }));
  {
    Node n(51, {addressOf(*mute)});
    ASSERT_TRUE(n.host->Connect(within(5s), mute->ID(), mute->ListenAddrs()));
    auto start = Context::Clock::now();
    auto r = n.dht->Bootstrap(within(500ms));
    ASSERT_FALSE(r);
    EXPECT_TRUE(norvex::IsError(r.error(), norvex::ErrDeadlineExceeded)) << r.error().Text();
    EXPECT_LT(Context::Clock::now() - start, 2s);
  }
  mute->Close();
}

// Runs fn(i) for i in [begin, end) on threads of their own and waits for all.
template <typename Fn>
void parallel(size_t begin, size_t end, Fn fn) {
  std::vector<std::thread> threads;
  for (size_t i = begin; i < end; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

// The threads of the process.
size_t processThreads() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The most threads the process had while it ran, not counting its own sampling thread.
class ThreadPeak {
 public:
  ThreadPeak()
      : sampler_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), processThreads() - 1);
            std::this_thread::yield();
          }
        }) {}
  size_t Stop() {
    stop_ = true;
    sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<size_t> peak_ = 0;
  std::thread sampler_;
};

TEST(DHTTest, ConcurrentCallsShareTheRoutersFewThreads) {
  constexpr size_t kHosts = 12, kGets = 8;
  // At most this many threads run a router's requests (dht.h).
  constexpr size_t kRouterThreads = 8;
  // With one handler thread, each host's pool is full once it has served anything; then, with
  // every connection made and identified, nothing but the calls' own threads and the router's
  // group may add threads while the calls run.
  std::vector<std::unique_ptr<Node>> nodes;
  for (uint32_t i = 0; i < kHosts; ++i) {
    std::vector<multiformats::PeerAddress> bootstrap;
    if (i > 0) bootstrap.push_back(addressOf(*nodes[0]->host));
    nodes.push_back(std::make_unique<Node>(200 + i, dhtOptions(bootstrap), 1));
  }
  for (size_t i = 1; i < kHosts; ++i) ASSERT_TRUE(nodes[i]->dht->Bootstrap(within(10s)));
  ASSERT_TRUE(nodes[1]->dht->PutValue(within(10s), "/v/t", Bytes{1, 't'}));
  Node& getter = *nodes[0];
  for (size_t i = 1; i < kHosts; ++i) {
    const host::Host& other = *nodes[i]->host;
    ASSERT_TRUE(getter.host->Connect(within(5s), other.ID(), other.ListenAddrs()));
  }

  auto concurrentGets = [&] {
    std::vector<std::thread> callers;
    std::atomic<size_t> found = 0;
    for (size_t i = 0; i < kGets; ++i) {
      callers.emplace_back([&] {
        auto got = getter.dht->GetValue(within(20s), "/v/t");
        if (got && *got == Bytes{1, 't'}) ++found;
      });
    }
    for (auto& t : callers) t.join();
    return found.load();
  };
  ASSERT_EQ(concurrentGets(), kGets);  // the pools have what the calls need
  const size_t before = processThreads();
  ThreadPeak peak;
  EXPECT_EQ(concurrentGets(), kGets);
  const size_t most = peak.Stop();
  // A thread per request would add three for each call.
  EXPECT_LE(most, before + kGets + kRouterThreads) << "threads before the calls: " << before;
  parallel(0, kHosts, [&](size_t i) { nodes[i].reset(); });
}

// One FIND_NODE on a stream of its own, answered within `within`.
norvex::Result<void> findNode(host::Host& from, const PeerID& to, norvex::Duration limit) {
  auto s = from.NewStream(within(limit), to, kProtocol);
  if (!s) return norvex::Fail(s.error());
  std::vector<uint8_t> frame;
  AppendFrame(frame, request(MessageType::kFindNode, "k"));
  if (auto w = s->Write(within(limit), frame); !w) return w;
  FrameReader reader;
  auto reply = readReply(*s, reader);
  if (!reply) return norvex::Fail(reply.error());
  return s->Close();
}

// Waits up to five seconds for the host to hold n streams; streams that ended a moment ago may
// still be going.
bool streamsSettleAt(const host::Host& h, size_t n) {
  const auto until = Context::Clock::now() + 5s;
  while (h.StreamCount() != n && Context::Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  return h.StreamCount() == n;
}

TEST(DHTTest, IdleInboundStreamsHoldNoThreadAndOthersAreServedThroughout) {
  // Idle streams outlast the abuse, so that only a server that holds no thread per idle stream
  // keeps its eight handler threads for others.
  DHTOptions o = dhtOptions();
  o.idleTimeout = 30s;
  Node victim(600, std::move(o));
  auto friendly = makeHost(601);
  ASSERT_TRUE(friendly->Connect(within(5s), victim.host->ID(), victim.host->ListenAddrs()));
  ASSERT_TRUE(findNode(*friendly, victim.host->ID(), 3s));
  ASSERT_TRUE(friendly->Ping(within(3s), victim.host->ID()));
  // At rest, once the streams of the requests just made are gone.
  constexpr size_t idleStreams = 0;
  ASSERT_TRUE(streamsSettleAt(*victim.host, idleStreams));
  const size_t idleThreads = processThreads();

  // Several identities, each with as many streams as the host lets one peer hold; half of them
  // sent part of a request, the rest nothing.
  constexpr size_t kAttackers = 4, kStreams = 32;
  std::vector<std::unique_ptr<host::Host>> attackers;
  std::vector<host::Stream> held;
  const std::vector<uint8_t> partial = {100, 0x08, 0x04};  // a 100-byte message begun
  for (uint32_t i = 0; i < kAttackers; ++i) {
    attackers.push_back(makeHost(610 + i));
    host::Host& a = *attackers.back();
    ASSERT_TRUE(a.Connect(within(5s), victim.host->ID(), victim.host->ListenAddrs()));
    for (size_t k = 0; k < kStreams; ++k) {
      auto s = a.NewStream(within(5s), victim.host->ID(), kProtocol);
      EXPECT_TRUE(s) << s.error().Text();
      if (!s) continue;
      if (k % 2 == 1) {
        EXPECT_TRUE(s->Write(within(5s), partial));
      }
      held.push_back(std::move(*s));
    }
  }
  EXPECT_GE(victim.host->StreamCount(), idleStreams + kAttackers * kStreams);

  // A well-behaved peer asks on fresh streams and on one it keeps, and pings.
  auto kept = friendly->NewStream(within(5s), victim.host->ID(), kProtocol);
  ASSERT_TRUE(kept) << kept.error().Text();
  FrameReader keptReader;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto found = findNode(*friendly, victim.host->ID(), 3s);
    ASSERT_TRUE(found) << found.error().Text();
    std::vector<uint8_t> frame;
    AppendFrame(frame, request(MessageType::kPing, ""));
    ASSERT_TRUE(writeRaw(*kept, frame));
    auto pong = readReply(*kept, keptReader);
    ASSERT_TRUE(pong) << pong.error().Text();
    EXPECT_EQ(pong->type, MessageType::kPing);
    auto rtt = friendly->Ping(within(3s), victim.host->ID());
    ASSERT_TRUE(rtt) << rtt.error().Text();
    std::this_thread::sleep_for(100ms);  // the abuse goes on between the rounds
  }
  ASSERT_TRUE(kept->Close());
  // The held streams stayed open all along: none was reset to make room.
  for (auto& s : held) {
    ASSERT_TRUE(s.SetReadDeadline(Context::Clock::now()));
    std::vector<uint8_t> buf(8);
    auto r = s.Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(norvex::IsError(r.error(), host::ErrDeadline)) << r.error().Text();
  }

  // The abusers leave: their streams go, and so do the threads that served anything meanwhile
  // (idle handler threads retire after ten seconds).
  held.clear();
  for (auto& a : attackers) a->Close();
  attackers.clear();
  EXPECT_TRUE(streamsSettleAt(*victim.host, idleStreams)) << victim.host->StreamCount();
  EXPECT_TRUE(findNode(*friendly, victim.host->ID(), 3s));
  const auto quiet = Context::Clock::now() + 15s;
  while (processThreads() > idleThreads && Context::Clock::now() < quiet) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(processThreads(), idleThreads);
  friendly->Close();
}

TEST(DHTTest, FiftyNodesFindEachOthersValues) {
  constexpr size_t kNodes = 50;
  constexpr size_t kWave = 7;  // nodes joining at once, each through earlier ones
  std::mt19937 rng(42);
  std::vector<std::unique_ptr<Node>> nodes;
  for (size_t i = 0; i < kNodes; ++i) {
    size_t earlier = std::max<size_t>((i - 1) / kWave * kWave, 1);
    std::vector<multiformats::PeerAddress> bootstrap;
    for (size_t j = 0; i > 0 && j < 3; ++j) {
      bootstrap.push_back(addressOf(*nodes[rng() % earlier]->host));
    }
    nodes.push_back(std::make_unique<Node>(100 + i, bootstrap));
  }
  std::atomic<size_t> failures{0};
  for (size_t w = 1; w < kNodes; w += kWave) {
    parallel(w, std::min(w + kWave, kNodes), [&](size_t i) {
      if (!nodes[i]->dht->Bootstrap(within(20s))) failures.fetch_add(1);
    });
  }
  ASSERT_EQ(failures.load(), 0u);

  struct Pair {
    size_t from, to;
  };
  std::vector<Pair> pairs;
  for (size_t i = 0; i < 12; ++i) pairs.push_back({rng() % kNodes, rng() % kNodes});
  std::mutex mu;
  std::vector<std::string> errors;
  parallel(0, pairs.size(), [&](size_t i) {
    auto [from, to] = pairs[i];
    std::string k = norvex::Sprintf("/v/key-%d", i);
    Bytes value{1, static_cast<uint8_t>(i)};
    std::string err;
    if (auto put = nodes[from]->dht->PutValue(within(20s), k, value); !put) {
      err = put.error().Text();
    } else if (auto got = nodes[to]->dht->GetValue(within(20s), k); !got) {
      err = got.error().Text();
    } else if (*got != value) {
      err = "wrong value";
    }
    if (err.empty()) return;
    std::lock_guard lock(mu);
    errors.push_back(norvex::Sprintf("put at %d, get at %d: %s", from, to, err));
  });
  EXPECT_TRUE(errors.empty()) << errors.front();
  for (auto& n : nodes) {
    EXPECT_GT(n->dht->RoutingTableSize(), 3u);
    EXPECT_LT(n->dht->RoutingTableSize(), kNodes);
  }
  parallel(0, kNodes, [&](size_t i) { nodes[i].reset(); });
}

}  // namespace
}  // namespace p2p::kad
