/*
 * Exercises the STUN client over loopback sockets against a Responder that is told how to answer.
 * Transactions are judged through Outcome, which catches what the handler gets on the loop thread
 * and hands it to the test's thread. The function exchange makes one whole dial and transaction
 * for the table of answers. The retransmission tests step a ManualClock, so 39.5 s of waits take
 * no real time, but the client must have armed its timer before each advance. The last tests cover
 * dial errors and the address splitter, which needs no socket.
 */
#include "platform/stun/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "norvex/base/cancel_scope.h"
#include "platform/stun/client_internal.h"
#include "platform/stun/responder_test_util.h"

namespace platform::stun {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Behaviour;
using testing::Responder;

// Where a handler leaves the transaction's outcome; it must be called once at most.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<norvex::Result<Message>> value;
  int calls = 0;

  // The function points to this Outcome, which must outlive the transaction. It notifies under mu,
  // so the waiter cannot go on before that is done.
  Handler handler() {
    return [this](norvex::Result<Message> r) {
      std::lock_guard lock(mu);
      ++calls;
      value = std::move(r);
      cv.notify_all();
    };
  }
  // Returns a copy and leaves the value in place; nothing means that the timeout passed. With 0 ms
  // it just looks at what is there now.
  std::optional<norvex::Result<Message>> wait(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return value.has_value(); });
    return value;
  }
};

// The responder binds to ip, which is also the mapped address that a "self" case expects, since
// over loopback the client's own address is the same.
struct Transport {
  const char* network;
  const char* ip;
  bool udp;
};

constexpr Transport kTransports[] = {
    {"udp4", "127.0.0.1", true},
    {"tcp4", "127.0.0.1", false},
    {"udp6", "::1", true},
    {"tcp6", "::1", false},
};

// One whole exchange the way a caller makes it: the outcome, or nothing when the limit passed
// first (the handler then reports the context's end).
norvex::Result<Message> exchange(const Transport& t, const Responder& r, norvex::Duration limit) {
  norvex::CancelScope bounded(norvex::Context::Background(), limit);
  auto client = Client::Dial(bounded, t.network, t.udp ? r.UDPAddress() : r.TCPAddress());
  if (!client) return norvex::Fail(client.error());
  Outcome out;
  if (auto sent = (*client)->Start(bounded, NewBindingRequest(), out.handler()); !sent) {
    return norvex::Fail(sent.error());
  }
  // The transaction ends by the limit at the latest; waiting longer only catches a lost handler.
  auto got = out.wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit) + 5s);
  if (!got) return norvex::Fail(norvex::NewError("no outcome"));
  return *got;
}

TEST(ClientTest, AnswersOverEachTransport) {
  // Differs from the client's own address on each transport, so a match shows that it was read
  // from the response.
  const MappedAddress v6{*norvex::IP::Parse("2001:db8::7"), 4242};
  struct Case {
    const char* name;
    Behaviour behaviour;
    // Over TCP the header's length decides how much is read as the body, so the two cannot
    // disagree, and a connection has no second port to answer from.
    bool udpOnly;
    // The outcome: the mapped address's text, or the transaction's or the attribute's error
    // ("~" for a part of it).
    std::string want;
  } cases[] = {
      {"plain answer", {Answer::kCorrect}, false, "self"},
      {"IPv6 mapped address", {Answer::kCorrect, 0, v6}, false, "2001:db8::7 4242"},
      {"wrong answer first", {Answer::kWrongThenCorrect}, false, "self"},
      {"error response", {Answer::kError}, false, "STUN error response: 420 Unknown Attribute"},
      {"unknown attribute",
       {Answer::kUnknownAttribute},
       false,
       "unknown comprehension-required STUN attribute 0x7f01"},
      {"attribute past the end",
       {Answer::kAttributePastEnd},
       false,
       "STUN attribute 0x0020 runs past the end of the message"},
      {"bad length", {Answer::kBadLength}, true, "~does not match its body of"},
      {"no XOR-MAPPED-ADDRESS",
       {Answer::kNoXORMappedAddress},
       false,
       "STUN response without XOR-MAPPED-ADDRESS"},
      {"short XOR-MAPPED-ADDRESS",
       {Answer::kShortXORMapped},
       false,
       "short XOR-MAPPED-ADDRESS: 2 bytes"},
      {"unknown family",
       {Answer::kUnknownFamily},
       false,
       "XOR-MAPPED-ADDRESS with unknown address family 3"},
      // What does not answer our transaction is ignored until the limit.
      {"silence", {Answer::kSilent}, false, "context deadline exceeded"},
      {"wrong transaction id", {Answer::kWrongTransaction}, false, "context deadline exceeded"},
      {"wrong cookie", {Answer::kWrongCookie}, false, "context deadline exceeded"},
      {"answer from another port", {Answer::kFromOtherPort}, true, "context deadline exceeded"},
  };
  for (const auto& t : kTransports) {
    for (const auto& c : cases) {
      if (c.udpOnly && !t.udp) continue;
      auto responder = Responder::Start(t.ip, c.behaviour);
      // Leaves this transport altogether: an address that cannot be bound, such as ::1 on a host
      // without IPv6, would fail for the remaining cases too.
      if (!responder) {
        std::printf("skipping %s: cannot bind %s\n", t.network, t.ip);
        break;
      }
      SCOPED_TRACE(std::string(t.network) + ": " + c.name);
      // A case that ends in silence waits out the whole limit, so its limit is short; an answer
      // ends the exchange at once, so its limit only catches a hang and leaves a loaded machine
      // room.
      const bool silent = c.want == "context deadline exceeded";
      auto got = exchange(t, *responder, silent ? 150ms : 10s);
      std::string text;
      if (got) {
        // A success response can still lack a usable address: the client does not look at
        // XOR-MAPPED-ADDRESS, so those cases pass the transaction and take their text from this
        // call.
        auto mapped = GetXORMappedAddress(*got);
        text = mapped ? mapped->ip.String() + " " + std::to_string(mapped->port)
                      : mapped.error().Text();
      } else {
        text = got.error().Text();
      }
      if (c.want == "self") {
        EXPECT_EQ(text.substr(0, text.find(' ')), t.ip);
        EXPECT_NE(text.substr(text.find(' ') + 1), "0");
      } else if (c.want.starts_with('~')) {
        EXPECT_NE(text.find(c.want.substr(1)), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, c.want);
      }
      // A lower bound, as a slow machine may let a UDP request be repeated before its answer
      // arrives. It shows that even a silent case did reach the responder.
      EXPECT_GE(responder->Requests(), 1);
    }
  }
}

TEST(ClientTest, ErrorResponsesAreRecognisable) {
  auto r = Responder::Start("127.0.0.1", {Answer::kError});
  ASSERT_TRUE(r);
  auto got = exchange(kTransports[0], *r, 2s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(norvex::IsError(got.error(), ErrErrorResponse));
}

// Retransmissions on a manual clock: copies at 0, 0.5 s and 1.5 s, the third answered.
TEST(ClientTest, RetransmitsFrom500msDoubling) {
  auto r = Responder::Start("127.0.0.1", {Answer::kCorrect, 2});
  ASSERT_TRUE(r);
  norvex::ManualClock clock;
  auto client =
      Client::Dial(norvex::Context::Background(), "udp", r->UDPAddress(), {.clock = &clock});
  ASSERT_TRUE(client) << client.error().Text();
  Outcome out;
  ASSERT_TRUE((*client)->Start(norvex::Context::Background(), NewBindingRequest(), out.handler()));
  ASSERT_TRUE(r->WaitForRequests(1));
  clock.WaitForTimers(1);
  // One millisecond short of the first wait, so the timer must still be there; the next
  // millisecond makes 500 and fires it.
  clock.Advance(499ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);  // not yet
  clock.Advance(1ms);
  ASSERT_TRUE(r->WaitForRequests(2));
  // The responder can see the second copy before the loop has armed the next timer. An advance
  // made too early would not count towards that timer's 1 s.
  clock.WaitForTimers(1);
  clock.Advance(999ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  EXPECT_EQ(r->Requests(), 2);
  clock.Advance(1ms);
  auto got = out.wait();
  ASSERT_TRUE(got && *got) << (got ? got->error().Text() : "no outcome");
  EXPECT_EQ(r->Requests(), 3);
  EXPECT_TRUE(GetXORMappedAddress(**got));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the answer ended the retransmissions
}

TEST(ClientTest, GivesUpAfterSevenCopies) {
  auto r = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(r);
  norvex::ManualClock clock;
  auto client =
      Client::Dial(norvex::Context::Background(), "udp4", r->UDPAddress(), {.clock = &clock});
  ASSERT_TRUE(client);
  Outcome out;
  ASSERT_TRUE((*client)->Start(norvex::Context::Background(), NewBindingRequest(), out.handler()));
  // The waits after each copy: 0.5, 1, 2, 4, 8, 16 s, then 8 s after the seventh.
  const norvex::Duration waits[] = {500ms, 1s, 2s, 4s, 8s, 16s};
  int copies = 1;
  // Each round waits for the latest copy, then for its timer, and moves the clock by exactly that
  // wait. Start sent the first copy, so six rounds bring copies to 7, at 31.5 s.
  for (auto w : waits) {
    ASSERT_TRUE(r->WaitForRequests(copies));
    clock.WaitForTimers(1);
    clock.Advance(w);
    ++copies;
  }
  ASSERT_TRUE(r->WaitForRequests(7));
  clock.WaitForTimers(1);
  // The last wait is 16 × 500 ms = 8 s. A client that went on doubling would wait 32 s here, and
  // the test would find no outcome.
  clock.Advance(8s - 1ms);
  EXPECT_FALSE(out.wait(0ms));
  clock.Advance(1ms);
  auto got = out.wait();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(norvex::IsError(got->error(), ErrTransactionTimeout));
  EXPECT_EQ(r->Requests(), 7);
}

TEST(ClientTest, ContextEndStopsTheTransaction) {
  auto r = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(r);
  norvex::ManualClock clock;
  auto client =
      Client::Dial(norvex::Context::Background(), "udp", r->UDPAddress(), {.clock = &clock});
  ASSERT_TRUE(client);
  Outcome out;
  norvex::CancelScope scope(norvex::Context::Background());
  ASSERT_TRUE((*client)->Start(scope, NewBindingRequest(), out.handler()));
  clock.WaitForTimers(1);
  // The manual clock is never advanced, so the outcome cannot come from a retransmission timeout.
  scope.Cancel();
  auto got = out.wait();
  ASSERT_TRUE(got);
  EXPECT_TRUE(norvex::IsError(got->error(), norvex::ErrCanceled));
  // The transaction is over: its retransmission timer went before the handler ran.
  ASSERT_TRUE(r->WaitForRequests(1));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(out.calls, 1);
}

// Nobody at the port: the ICMP reports that come back decide nothing, the copies go on until the
// caller's limit.
TEST(ClientTest, AClosedUDPPortIsSilence) {
  uint16_t port = 0;
  {
    auto gone = Responder::Start("127.0.0.1");
    ASSERT_TRUE(gone);
    port = gone->UDPPort();
  }
  norvex::CancelScope bounded(norvex::Context::Background(), 200ms);
  // With 10 ms the copies are due at 0, 10, 30, 70 and 150 ms within the 200 ms limit. The seventh
  // would be due at 630 ms and the timeout at 790 ms, so the deadline comes first.
  auto client =
      Client::Dial(bounded, "udp", "127.0.0.1:" + std::to_string(port), {.initialRTO = 10ms});
  ASSERT_TRUE(client) << client.error().Text();
  Outcome out;
  ASSERT_TRUE((*client)->Start(bounded, NewBindingRequest(), out.handler()));
  auto got = out.wait();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(norvex::IsError(got->error(), norvex::ErrDeadlineExceeded)) << got->error().Text();
}

TEST(ClientTest, CloseEndsATransactionWithoutItsHandler) {
  auto r = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(r);
  auto client = Client::Dial(norvex::Context::Background(), "tcp", r->TCPAddress());
  ASSERT_TRUE(client);
  Outcome out;
  ASSERT_TRUE((*client)->Start(norvex::Context::Background(), NewBindingRequest(), out.handler()));
  ASSERT_TRUE(r->WaitForRequests(1));
  (*client)->Close();
  (*client)->Close();
  EXPECT_FALSE(out.wait(50ms));
  // Refused before the handler is stored, so the second transaction never reaches the loop.
  auto again = (*client)->Start(norvex::Context::Background(), NewBindingRequest(), out.handler());
  ASSERT_FALSE(again);
  EXPECT_TRUE(norvex::IsError(again.error(), ErrClientClosed));
}

TEST(ClientTest, ResolvesNamesWithinTheFamily) {
  auto r = Responder::Start("127.0.0.1");
  ASSERT_TRUE(r);
  norvex::CancelScope bounded(norvex::Context::Background(), 5s);
  // The name localhost may resolve to ::1 as well, where this responder does not listen; udp4
  // keeps the lookup to IPv4. RemoteAddress then gives the numeric address and not the name that
  // was dialled.
  const std::string address = "localhost:" + std::to_string(r->UDPPort());
  auto client = Client::Dial(bounded, "udp4", address);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ((*client)->RemoteAddress(), r->UDPAddress());
  Outcome out;
  ASSERT_TRUE((*client)->Start(bounded, NewBindingRequest(), out.handler()));
  auto got = out.wait();
  ASSERT_TRUE(got && *got);
}

TEST(ClientTest, DialFailures) {
  auto r = Responder::Start("127.0.0.1");
  ASSERT_TRUE(r);
  // A TCP port nobody listens on: the responder's UDP port number has no TCP listener unless
  // by chance, so take a listener's port and close it.
  uint16_t closedPort = 0;
  {
    auto gone = Responder::Start("127.0.0.1");
    ASSERT_TRUE(gone);
    closedPort = static_cast<uint16_t>(std::stoi(gone->TCPAddress().substr(10)));
  }
  // Each row but the last fails before a socket is opened: in the network name, the split, the
  // port, or the family check of a literal address. The last gets as far as connect, whose reason
  // is the system's own text.
  struct Case {
    const char* network;
    std::string address;
    std::string error;
  } cases[] = {
      {"udp", "192.0.2.10", "dial udp: address 192.0.2.10: missing port in address"},
      {"tcp", "[::1", "dial tcp: address [::1: missing ']' in address"},
      {"udp", "::1:3478", "dial udp: address ::1:3478: too many colons in address"},
      {"udp", "127.0.0.1:99999", "dial udp: address 99999: invalid port"},
      {"udp", "127.0.0.1:stunx", "dial udp: lookup udp/stunx: unknown port"},
      {"udp4", "[::1]:3478", "dial udp4: address ::1: no suitable address found"},
      {"tcp6", "127.0.0.1:3478", "dial tcp6: address 127.0.0.1: no suitable address found"},
      {"sctp", "127.0.0.1:3478", "dial sctp: unknown network sctp"},
      {"tcp", "127.0.0.1:" + std::to_string(closedPort),
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: Connection refused"},
  };
  for (const auto& c : cases) {
    norvex::CancelScope bounded(norvex::Context::Background(), 2s);
    auto client = Client::Dial(bounded, c.network, c.address);
    ASSERT_FALSE(client) << c.network << " " << c.address;
    EXPECT_EQ(client.error().Text(), c.error);
  }
  // The address is good and the responder is up, so the ended context is the one reason left to
  // fail.
  norvex::CancelScope ended(norvex::Context::Background());
  ended.Cancel();
  auto late = Client::Dial(ended, "udp", r->UDPAddress());
  ASSERT_FALSE(late);
  EXPECT_TRUE(norvex::IsError(late.error(), norvex::ErrCanceled));
}

TEST(ClientTest, SplitHostPortMatchesGo) {
  // A null error marks input that must split. In the other rows host and port are null and must
  // not be compared, hence the continue below.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"192.0.2.10:3478", "192.0.2.10", "3478", nullptr},
      {"[2001:db8::1]:3478", "2001:db8::1", "3478", nullptr},
      {"stun.example.org:3478", "stun.example.org", "3478", nullptr},
      {":3478", "", "3478", nullptr},
      {"host:", "host", "", nullptr},
      {"[::1]:", "::1", "", nullptr},
      {"host", nullptr, nullptr, "address host: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[a:1", nullptr, nullptr, "address [a:1: missing ']' in address"},
      {"a[b]:1", nullptr, nullptr, "address a[b]:1: unexpected '[' in address"},
      {"a]:1", nullptr, nullptr, "address a]:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in);
    if (c.error != nullptr) {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(hp) << c.in << ": " << hp.error().Text();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace platform::stun
