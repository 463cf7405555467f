/*
 * Runs a relay service and its clients against each other on loopback hosts and checks
 * reservations, circuits, refusals, limits and load. A test starts the service on host 1, connects
 * the other hosts to it, lets targets serve the stop protocol and reserve, and only then has a
 * source dial a target through the relay. Acceptor plays the target's side and hands circuits to a
 * function such as echo or sink, while rawHop sends hand-built frames past the client. Slots are
 * given back asynchronously, so several tests poll for up to two seconds before they judge a count
 * or a state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/task_group.h"
#include "p2p/host/host_test_util.h"
#include "p2p/multiformats/varint.h"
#include "p2p/relay/client.h"
#include "p2p/relay/frame.h"
#include "p2p/relay/relay_test_util.h"
#include "p2p/relay/service.h"
#include "p2p/relay/voucher.h"

namespace p2p::relay {
namespace {

using fixtures::echoBytes;
using fixtures::hostAt;
using host::Host;
using host::Stream;
using host::fixtures::key;
using host::fixtures::ma;
using host::fixtures::within;

// A failed ASSERT here returns from this helper only, so the calling test carries on and its next
// request through the relay fails as well.
void connect(Host& from, Host& to) {
  ASSERT_TRUE(from.Connect(within(std::chrono::seconds(10)), to.ID(), to.ListenAddrs()));
}

// Takes circuits on its own threads, so that a long circuit holds no host handler thread, and
// runs fn on each.
class Acceptor : public CircuitAcceptor {
 public:
  // Each running fn holds a thread until its circuit ends, so the thread limit must exceed the
  // circuits one Acceptor takes at once; the flood test gives one of them 63.
  explicit Acceptor(std::function<void(InboundCircuit&)> fn)
      : fn_(std::move(fn)), group_({.MaxThreads = 128}) {}
  // Tasks capture this and use fn_, so the group is closed before any member is destroyed.
  ~Acceptor() override { group_.Close(); }

  bool Admit(const PeerID&, const PeerID&) override { return admit; }
  // Runs in two steps: it records who called, then passes the circuit to the group and returns
  // without waiting for fn.
  void Accept(InboundCircuit c) override {
    {
      std::lock_guard lock(mu_);
      // Must come before the move below, which takes c's contents.
      seen_.push_back({c.source, c.relay, c.limit});
    }
    cv_.notify_all();
    // The circuit has to outlive this call, since fn_ runs later on another thread. Shared
    // ownership also lets the closure be copied without copying the circuit.
    auto shared = std::make_shared<InboundCircuit>(std::move(c));
    (void)group_.Go([this, shared](const norvex::Context&) { fn_(*shared); });
  }

  struct Seen {
    PeerID source, relay;
    std::optional<Limit> limit;
  };
  // Gives the first circuit recorded, even one that arrived before the call. After ten seconds
  // without any it returns an empty Seen, so the caller's comparisons fail instead of the test
  // hanging.
  Seen waitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !seen_.empty(); });
    return seen_.empty() ? Seen{} : seen_.front();
  }

  // Atomic because the test sets it on its own thread while Admit may be asked on another.
  std::atomic<bool> admit{true};

 private:
  std::function<void(InboundCircuit&)> fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  norvex::TaskGroup group_;
};

void echo(InboundCircuit& c) { host::fixtures::echo(std::move(c.stream)); }

// Reads and drops everything, so that a flooded circuit is not held back by a target that stopped
// reading. A read error and a clean end both finish with a reset.
void sink(InboundCircuit& c) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto n = c.stream.Read(buf);
    if (!n || *n == 0) break;
  }
  (void)c.stream.Reset();
}

// What a raw hop request gets: the status of the reply.
std::optional<Status> rawHop(Host& from, const PeerID& relay, const norvex::Bytes& frame) {
  // One ten-second deadline covers the whole exchange, from opening the stream to the last read.
  auto ctx = within(std::chrono::seconds(10));
  auto s = from.NewStream(ctx, relay, kHopProtocol);
  // An exchange that breaks off gives nullopt, which equals no Status, so the caller's EXPECT_EQ
  // fails and names the case.
  if (!s) return std::nullopt;
  if (!s->Write(ctx, frame)) return std::nullopt;
  auto raw = ReadMessage(ctx, *s);
  if (!raw) return std::nullopt;
  auto msg = DecodeHop(*raw);
  if (!msg || !msg->status) return std::nullopt;
  // Nothing follows a refusal: the relay ends its side, and resets once we end ours.
  uint8_t b[1];
  // Zero bytes read is a clean end. This read comes before CloseWrite, because ending our side
  // first would allow the reset to overtake the end we want to see.
  auto more = s->Read(ctx, b);
  EXPECT_TRUE(more && *more == 0);
  EXPECT_TRUE(s->CloseWrite());
  return msg->status;
}

// Puts the message's length before it as an unsigned varint: the three bytes ff ff ff go out as 03
// ff ff ff. The content is not checked, so malformed messages can be sent in a valid frame.
norvex::Bytes framed(const norvex::Bytes& msg) {
  norvex::Bytes out;
  (void)multiformats::AppendUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// The seam that keeps reservations and CONNECTs off relayed connections: until the host makes
// relayed connections, it is held to the connection facts the host reports.
TEST(Relay, RelayedConnectionsAreToldApart) {
  const auto relayed = ma("/ip4/127.0.0.1/tcp/1/p2p/" +
                          host::PeerIDFromKey(key(1).Public()).ToString() + "/p2p-circuit");
  // Fills in just the three facts that IsRelayedConn looks at.
  auto conn = [](Multiaddr remote, Multiaddr local, bool limited) {
    host::ConnInfo c;
    c.remoteAddr = std::move(remote);
    c.localAddr = std::move(local);
    c.limited = limited;
    return c;
  };
  const auto tcp = ma("/ip4/127.0.0.1/tcp/1");
  EXPECT_FALSE(IsRelayedConn(conn(tcp, tcp, false)));
  // From here on each case sets a single sign of a relayed connection, which shows that any one of
  // the three is enough.
  EXPECT_TRUE(IsRelayedConn(conn(tcp, tcp, true)));
  EXPECT_TRUE(IsRelayedConn(conn(relayed, tcp, false)));
  EXPECT_TRUE(IsRelayedConn(conn(tcp, relayed, false)));
}

TEST(Relay, ReserveGivesAVoucherAndRepeatingRefreshesIt) {
  // The service's time moves only when the test advances it, so expiries can be compared exactly.
  norvex::ManualClock clock;
  auto r = hostAt(1, 1);
  auto a = hostAt(2, 2);
  // The key must belong to the host's own identity, here 1 for both, or Start fails.
  auto svc = Service::Start(*r, key(1), clock);
  ASSERT_TRUE(svc) << svc.error().Text();
  connect(*a, *r);

  auto first = Reserve(within(std::chrono::seconds(10)), *a, r->ID());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->expiry, clock.Now().Add(std::chrono::hours(1)));
  EXPECT_EQ(first->limit, (Limit{.durationSeconds = 120, .dataBytes = 16u << 20}));
  ASSERT_FALSE(first->relayAddrs.empty());
  for (const auto& addr : first->relayAddrs) {
    // The service appends its own peer id to each host address, so the last peer in an address
    // must be the relay.
    EXPECT_EQ(addr.SplitPeer().second, r->ID()) << addr.ToString();
  }
  auto v = OpenVoucher(first->voucher);
  ASSERT_TRUE(v) << v.error().Text();
  // The voucher repeats the reservation's expiry in whole seconds and names both the relay and the
  // peer it was given to.
  EXPECT_EQ(*v, (Voucher{.relay = r->ID(),
                         .peer = a->ID(),
                         .expirationUnixSeconds = static_cast<uint64_t>(first->expiry.Unix())}));

  clock.Advance(std::chrono::minutes(10));
  auto again = Reserve(within(std::chrono::seconds(10)), *a, r->ID());
  ASSERT_TRUE(again) << again.error().Text();
  // A refresh counts the lifetime from now and does not add to the old expiry: reserved at 0:00 it
  // ends at 1:00, refreshed at 0:10 it ends at 1:10.
  EXPECT_EQ(again->expiry, first->expiry.Add(std::chrono::minutes(10)));
  // Reservations are keyed by peer, so the second request replaced the expiry and took no further
  // slot.
  EXPECT_EQ((*svc)->Reservations(), 1u);

  // An expired reservation reaches nobody.
  clock.Advance(std::chrono::hours(2));
  auto b = hostAt(3, 3);
  connect(*b, *r);
  // The clock stands at 2:10 and the reservation ended at 1:10. Host a is still connected, so
  // expiry alone explains the refusal.
  auto late = DialCircuit(within(std::chrono::seconds(10)), *b, r->ID(), a->ID());
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("NO_RESERVATION"), std::string::npos) << late.error().Text();
}

TEST(Relay, CircuitBridgesBothWaysToTheTargetsStopHandler) {
  auto r = hostAt(1, 1);
  auto a = hostAt(2, 2);
  auto b = hostAt(3, 3);
  auto svc = Service::Start(*r, key(1), norvex::SystemClock());
  ASSERT_TRUE(svc);
  auto acceptor = std::make_shared<Acceptor>(echo);
  // The stop handler has to be in place before anyone dials, since the relay opens a stop stream
  // to the target for each circuit.
  ASSERT_TRUE(ServeStop(*a, acceptor));
  connect(*a, *r);
  ASSERT_TRUE(Reserve(within(std::chrono::seconds(10)), *a, r->ID()));
  connect(*b, *r);

  auto c = DialCircuit(within(std::chrono::seconds(10)), *b, r->ID(), a->ID());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->limit, (Limit{.durationSeconds = 120, .dataBytes = 16u << 20}));
  auto start = std::chrono::steady_clock::now();
  // Sends 1 MiB each way, well under the 16 MiB cap. The echo ends only when the end of the writes
  // has crossed the relay and come back, so this checks half-closing as well as the data.
  auto echoed = echoBytes(c->stream, 1 << 20);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(echoed) << echoed.error().Text();
  std::printf("relay bridge: 1 MiB echoed (2 MiB through the relay) in %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  auto seen = acceptor->waitFirst();
  EXPECT_EQ(seen.source, b->ID());
  EXPECT_EQ(seen.relay, r->ID());
  // The relay tells both ends the same limit, the target in the stop message and the source in the
  // reply.
  EXPECT_EQ(seen.limit, c->limit);
  // The circuit ended cleanly and gave its slot back.
  for (int i = 0; i < 200 && (*svc)->Circuits() != 0; ++i) {
    // The slot is released when the host finishes the splice, which can be after the echo has
    // returned here.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*svc)->Circuits(), 0u);
}

TEST(Relay, RequestsTheRelayRefusesGetTheirStatus) {
  auto r = hostAt(1, 1);
  auto a = hostAt(2, 2);  // reserved, with a stop handler that refuses
  auto b = hostAt(3, 3);  // the caller
  auto n = hostAt(4, 4);  // reserved, without a stop handler
  auto svc = Service::Start(*r, key(1), norvex::SystemClock());
  ASSERT_TRUE(svc);
  auto acceptor = std::make_shared<Acceptor>(echo);
  acceptor->admit = false;
  ASSERT_TRUE(ServeStop(*a, acceptor));
  // All three connect, but b never reserves: a source needs only a connection to the relay.
  for (Host* h : {a.get(), b.get(), n.get()}) connect(*h, *r);
  ASSERT_TRUE(Reserve(within(std::chrono::seconds(10)), *a, r->ID()));
  ASSERT_TRUE(Reserve(within(std::chrono::seconds(10)), *n, r->ID()));

  auto connectTo = [](const PeerID& p) {
    return framed(EncodeHop({.type = HopType::kConnect, .peer = PeerInfo{.id = p}}));
  };
  // An identity that no host in this test uses.
  const auto unknown = host::PeerIDFromKey(key(99).Public());
  struct Case {
    const char* name;
    norvex::Bytes frame;
    Status want;
  };
  // The relay and the source are turned away before reservations are looked up, hence
  // PERMISSION_DENIED although neither has one. A refused stop and a missing stop handler give the
  // same status, because the relay asks only whether an OK reply came back.
  const Case cases[] = {
      {"target without reservation", connectTo(unknown), Status::kNoReservation},
      {"naming the relay", connectTo(r->ID()), Status::kPermissionDenied},
      {"naming the source", connectTo(b->ID()), Status::kPermissionDenied},
      {"target refuses the stop", connectTo(a->ID()), Status::kConnectionFailed},
      {"target without stop handler", connectTo(n->ID()), Status::kConnectionFailed},
      {"status sent to the relay", framed(EncodeHop({.type = HopType::kStatus})),
       Status::kUnexpectedMessage},
      {"connect without peer", framed(EncodeHop({.type = HopType::kConnect})),
       Status::kMalformedMessage},
      {"not protobuf", framed({0xff, 0xff, 0xff}), Status::kMalformedMessage},
      {"unknown type", framed({0x08, 0x07}), Status::kMalformedMessage},
      {"over 4 KiB", framed(norvex::Bytes(kMaxMessageSize + 1, 0)), Status::kMalformedMessage},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rawHop(*b, r->ID(), c.frame), c.want) << c.name;
  }
  // The two failed stops each took a slot. The relay releases it before it sends the refusal, so
  // the count can be read without polling.
  EXPECT_EQ((*svc)->Circuits(), 0u);

  // The client names the refusal.
  auto refused = DialCircuit(within(std::chrono::seconds(10)), *b, r->ID(), unknown);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(norvex::IsError(refused.error(), ErrConnectRefused));
  EXPECT_EQ(refused.error().Text(), "relay: connect refused: NO_RESERVATION");

  // A reservation lapses with its peer's connection.
  const PeerID gone = n->ID();
  // The relay must notice the lost connection before the next request. Until then it would try a
  // stop stream to the closed host and answer CONNECTION_FAILED.
  n->Close();
  for (int i = 0; i < 200 && !r->ConnsToPeer(gone).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The reservation has not expired by time; the relay finds no direct connection to the peer and
  // drops it.
  EXPECT_EQ(rawHop(*b, r->ID(), connectTo(gone)), Status::kNoReservation);
}

TEST(Relay, ReservationLimitsPerIPAndInAll) {
  // The defaults: 128 reservations, 8 from one IP. 16 IPs fill the relay.
  auto r = hostAt(1, 1);
  auto svc = Service::Start(*r, key(1), norvex::SystemClock());
  ASSERT_TRUE(svc);
  // Keeps the hosts connected, since a relay short of room drops reservations whose peers have
  // gone.
  std::vector<std::unique_ptr<Host>> clients;
  auto reserveFrom = [&](int ip) -> norvex::Result<ReservationInfo> {
    // Identities start at 2 because the relay is 1, so the eighth client is 9.
    auto h = hostAt(static_cast<uint8_t>(clients.size() + 2), ip);
    if (!h) return norvex::Fail(norvex::NewError("no host"));
    connect(*h, *r);
    auto res = Reserve(within(std::chrono::seconds(10)), *h, r->ID());
    // A refused host is stored too, which is why the caller pops it after an expected refusal.
    clients.push_back(std::move(h));
    return res;
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reserveFrom(2)) << i;

  struct Case {
    const char* name;
    int ip;
  };
  const Case refusedCases[] = {{"9th from one IP", 2}};
  for (const auto& c : refusedCases) {
    auto res = reserveFrom(c.ip);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), "relay: reservation refused: RESERVATION_REFUSED") << c.name;
  }
  clients.pop_back();  // the refused one

  // IPs 3 to 17 are 15 addresses with 8 reservations each, 120 in all, and with the 8 from IP 2
  // they make 128.
  for (int ip = 3; ip < 18; ++ip) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(reserveFrom(ip)) << ip << " " << i;
  }
  EXPECT_EQ((*svc)->Reservations(), 128u);
  // IP 18 holds no reservation yet, so this refusal comes from the total and not from the limit
  // per IP.
  auto over = reserveFrom(18);
  ASSERT_FALSE(over) << "129th";
  EXPECT_EQ(over.error().Text(), "relay: reservation refused: RESERVATION_REFUSED");
  clients.pop_back();
  // A refresh at capacity still succeeds.
  EXPECT_TRUE(Reserve(within(std::chrono::seconds(10)), *clients.front(), r->ID()));
  // A reserved peer that left frees its slot for the next.
  clients.front()->Close();
  clients.erase(clients.begin());
  for (int i = 0; i < 200 && !r->ConnsToPeer(host::PeerIDFromKey(key(2).Public())).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reserveFrom(18));
}

// One table of the limits on circuits: each case runs on a relay with one option set low.
TEST(Relay, CircuitLimitsResetBothSidesOrRefuse) {
  struct Fixture {
    std::unique_ptr<Host> r, a, n, b;
    // Declared after the hosts so that it is destroyed before them, as the service keeps a
    // reference to its host.
    std::unique_ptr<Service> svc;
    std::shared_ptr<Acceptor> acceptor;
    std::atomic<int> targetResets{0};
  };
  auto dial = [](Fixture& f, const PeerID& target) {
    return DialCircuit(within(std::chrono::seconds(10)), *f.b, f.r->ID(), target);
  };
  // Compares the whole error text, so a dial that failed for another reason does not pass as the
  // expected refusal.
  auto refusedWith = [](const norvex::Result<OutboundCircuit>& c, std::string_view status) {
    return !c && c.error().Text() == "relay: connect refused: " + std::string(status);
  };
  // The caller's side of a circuit that the relay ends: its reads fail (a reset, or the stream
  // the muxer forgot after the reset), never a clean end and never a hang.
  auto endsWithReset = [](Stream& s) {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      // The deadline turns a hang into an error, which the checks below tell from a reset and
      // report as false.
      auto n = s.Read(within(std::chrono::seconds(10)), buf);
      if (!n)
        return !norvex::IsError(n.error(), host::ErrDeadline) &&
               !norvex::IsError(n.error(), norvex::ErrDeadlineExceeded);
      if (*n == 0) return false;
    }
  };
  struct Case {
    // A name ending in "cap" also turns on the check of the target's side after run, so renaming a
    // case can drop that check.
    const char* name;
    // Applied to default options before the service starts; run follows once a and n have reserved
    // and b is connected.
    std::function<void(ServiceOptions&)> tune;
    std::function<void(Fixture&)> run;
  };
  const Case cases[] = {
      {"data cap", [](ServiceOptions& o) { o.circuitData = 64 << 10; },
       [&](Fixture& f) {
         auto c = dial(f, f.a->ID());
         ASSERT_TRUE(c) << c.error().Text();
         EXPECT_EQ(c->limit->dataBytes, 64u << 10);
         std::vector<uint8_t> chunk(16 << 10, 1);
         // Offers 16 chunks of 16 KiB, 256 KiB against a cap of 64 KiB. The reset may surface in
         // any of these writes, so a failed write just ends the loop and the read below decides.
         for (int i = 0; i < 16; ++i) {
           if (!c->stream.Write(within(std::chrono::seconds(10)), chunk)) break;
         }
         EXPECT_TRUE(endsWithReset(c->stream));
       }},
      {"duration cap",
       [](ServiceOptions& o) { o.circuitDuration = std::chrono::milliseconds(300); },
       [&](Fixture& f) {
         auto c = dial(f, f.a->ID());
         ASSERT_TRUE(c) << c.error().Text();
         // The limit is sent in whole seconds: (300 + 999) / 1000 = 1, while the relay still ends
         // the circuit after 300 ms.
         EXPECT_EQ(c->limit->durationSeconds, 1u);  // told rounded up
         auto start = std::chrono::steady_clock::now();
         EXPECT_TRUE(endsWithReset(c->stream));
         // Lower than 300 ms because the relay's timer may have started before this side took its
         // start time.
         EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
       }},
      {"circuits to one peer", [](ServiceOptions& o) { o.maxCircuitsPerPeer = 2; },
       [&](Fixture& f) {
         auto c1 = dial(f, f.a->ID());
         auto c2 = dial(f, f.a->ID());
         ASSERT_TRUE(c1 && c2);
         // Two circuits already lead to a, its limit, while the relay as a whole has room; the
         // dial to n below confirms that.
         EXPECT_TRUE(refusedWith(dial(f, f.a->ID()), "RESOURCE_LIMIT_EXCEEDED"));
         EXPECT_TRUE(dial(f, f.n->ID()));  // another reserved peer still
       }},
      {"circuits in all", [](ServiceOptions& o) { o.maxCircuits = 2; },
       [&](Fixture& f) {
         auto c1 = dial(f, f.a->ID());
         // Goes to a different peer than c1, so the refusal that follows comes from the total of
         // 2.
         auto c2 = dial(f, f.n->ID());
         ASSERT_TRUE(c1 && c2);
         EXPECT_TRUE(refusedWith(dial(f, f.a->ID()), "RESOURCE_LIMIT_EXCEEDED"));
         // A circuit that ends gives its slot back.
         ASSERT_TRUE(c1->stream.Reset());
         bool again = false;
         // The relay learns of the reset some time later, so the dial is repeated for at least two
         // seconds and stops at the first success.
         for (int i = 0; i < 100 && !again; ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           again = static_cast<bool>(dial(f, f.a->ID()));
         }
         EXPECT_TRUE(again);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.r = hostAt(1, 1);
    f.a = hostAt(2, 2);
    f.n = hostAt(3, 3);
    f.b = hostAt(4, 4);
    ServiceOptions o;
    c.tune(o);
    auto svc = Service::Start(*f.r, key(1), norvex::SystemClock(), o);
    ASSERT_TRUE(svc);
    f.svc = std::move(*svc);
    // Only a failed read counts as a reset; a clean end returns without counting, so the check
    // after run can tell the two apart.
    f.acceptor = std::make_shared<Acceptor>([&f](InboundCircuit& in) {
      std::vector<uint8_t> buf(64 << 10);
      for (;;) {
        auto n = in.stream.Read(buf);
        if (!n) {
          // Ended by the relay: a reset, which the host may also report as a stream its
          // muxer forgot once the reset came.
          ++f.targetResets;
          return;
        }
        if (*n == 0) return;
      }
    });
    for (Host* h : {f.a.get(), f.n.get()}) {
      ASSERT_TRUE(ServeStop(*h, f.acceptor));
      connect(*h, *f.r);
      ASSERT_TRUE(Reserve(within(std::chrono::seconds(10)), *h, f.r->ID()));
    }
    connect(*f.b, *f.r);
    c.run(f);
    // Only the cap cases have the relay end an accepted circuit, and each dials once, hence
    // exactly one reset.
    if (std::string_view(c.name).ends_with("cap")) {
      // The target's side ended in an error too, not a clean end.
      for (int i = 0; i < 200 && f.targetResets == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(f.targetResets, 1);
    }
    // Closing ends the circuits still open and waits a bounded time for their slots, while the
    // hosts are still alive.
    f.svc->Close();
    f.acceptor.reset();
  }
}

// 64 circuits at full rate: the 65th is refused, the relay's buffered bytes stay bounded and a
// pair whose circuit was among them still echoes.
TEST(Relay, CircuitFloodStaysBoundedWhileAnotherPairWorks) {
  auto r = hostAt(1, 1);
  auto svc = Service::Start(*r, key(1), norvex::SystemClock());
  ASSERT_TRUE(svc);
  // Separate acceptors give the echo its own threads, so the sinks cannot use them up.
  auto sinks = std::make_shared<Acceptor>(sink);
  auto echoes = std::make_shared<Acceptor>(echo);
  std::vector<std::unique_ptr<Host>> targets, sources;
  for (int i = 0; i < 4; ++i) {
    targets.push_back(hostAt(static_cast<uint8_t>(10 + i), 10 + i));
    sources.push_back(hostAt(static_cast<uint8_t>(20 + i), 20 + i));
  }
  auto e = hostAt(30, 30);
  auto fEcho = hostAt(31, 31);
  for (auto& t : targets) {
    ASSERT_TRUE(ServeStop(*t, sinks));
    connect(*t, *r);
    ASSERT_TRUE(Reserve(within(std::chrono::seconds(10)), *t, r->ID()));
  }
  ASSERT_TRUE(ServeStop(*fEcho, echoes));
  connect(*fEcho, *r);
  ASSERT_TRUE(Reserve(within(std::chrono::seconds(10)), *fEcho, r->ID()));
  for (auto& s : sources) connect(*s, *r);
  connect(*e, *r);

  // Dialled first, so the pair holds one of the 64 slots before the flood takes the other 63.
  auto pair = DialCircuit(within(std::chrono::seconds(10)), *e, r->ID(), fEcho->ID());
  ASSERT_TRUE(pair) << pair.error().Text();
  std::vector<OutboundCircuit> flood;
  for (int i = 0; i < 63; ++i) {
    // Dividing by 16 spreads the flood: circuits 0 to 15 use pair 0, 16 to 31 pair 1, and the
    // last, 62, pair 3, which so gets 15.
    auto c = DialCircuit(within(std::chrono::seconds(10)), *sources[i / 16], r->ID(),
                         targets[i / 16]->ID());
    ASSERT_TRUE(c) << i << ": " << c.error().Text();
    flood.push_back(std::move(*c));
  }
  // Target 3 has one circuit fewer than the others, so the relay's total is what refuses this
  // dial.
  auto over = DialCircuit(within(std::chrono::seconds(10)), *sources[0], r->ID(), targets[3]->ID());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "relay: connect refused: RESOURCE_LIMIT_EXCEEDED");
  EXPECT_EQ((*svc)->Circuits(), 64u);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> moved{0};
  std::vector<std::thread> writers;
  for (auto& c : flood) {
    // Each writer keeps a reference into flood, so the vector must not grow or go away until the
    // writers are joined.
    writers.emplace_back([&stop, &moved, &c] {
      std::vector<uint8_t> chunk(64 << 10, 7);
      while (!stop) {
        // The deadline bounds how long a blocked writer can delay the join once stop is set.
        if (!c.stream.Write(within(std::chrono::seconds(5)), chunk)) return;
        moved += chunk.size();
      }
    });
  }
  // Needs no lock: only the sampler touches it until it is joined. The bound checked at the end is
  // 64 * 2 * 256 KiB * 4 = 128 MiB.
  size_t maxBuffered = 0;
  auto sampler = std::thread([&] {
    while (!stop) {
      maxBuffered = std::max(maxBuffered, r->BufferedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto echoed = echoBytes(pair->stream, 256 << 10);
  auto pairTook = std::chrono::steady_clock::now() - start;
  // Keeps the flood going after the echo, so the sampler also sees the relay under sustained load.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  auto floodTook = std::chrono::steady_clock::now() - start;
  for (auto& w : writers) w.join();
  sampler.join();
  // Checked only after the joins, because leaving the test with a thread still joinable would
  // terminate the process.
  EXPECT_TRUE(echoed) << echoed.error().Text();
  std::printf(
      "relay flood: 63 circuits moved %.1f MiB in %.2f s (%.1f MiB/s); relay buffered at most "
      "%.1f MiB; a 256 KiB echo beside it took %.0f ms\n",
      static_cast<double>(moved.load()) / (1 << 20),
      std::chrono::duration<double>(floodTook).count(),
      static_cast<double>(moved.load()) / (1 << 20) /
          std::chrono::duration<double>(floodTook).count(),
      static_cast<double>(maxBuffered) / (1 << 20),
      std::chrono::duration<double, std::milli>(pairTook).count());
  // Each circuit's two streams hold at most their windows at the relay.
  EXPECT_LE(maxBuffered, size_t{64} * 2 * (256u << 10) * 4);
  // Ends the circuits from the source's side first, so that Close has fewer left to wait for.
  for (auto& c : flood) (void)c.stream.Reset();
  (*svc)->Close();
}

}  // namespace
}  // namespace p2p::relay
