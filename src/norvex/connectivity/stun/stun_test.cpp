/*
 * Tests the parsing of server entries, the single exchange and the gathering over a list. Parsing
 * is checked with a table of entries and exact error texts. The network tests run against
 * responders on loopback that can answer properly, stay silent or reply wrongly, over UDP and TCP
 * and, for the single exchange, over IPv6 too. Cases that expect silence use short limits or a
 * canceled context, to keep the run brief.
 */
#include "norvex/connectivity/stun/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/connectivity/stun/stun_internal.h"
#include "platform/stun/responder_test_util.h"

namespace norvex::stun {
namespace {

using namespace std::chrono_literals;
using platform::stun::testing::Answer;
using platform::stun::testing::Behaviour;
using platform::stun::testing::Responder;

// Escapes in the host are decoded, but not freely: "%C3%BC" gives the two bytes of a UTF-8 letter
// and "%25" in an IPv6 zone gives "%", while "%41" is refused although it is a well-formed escape.
// Bad escapes in the path or fragment fail the entry too, even though neither part ends up in the
// address.
TEST(NormalizeServerTest, EntriesAsGoReadsThem) {
  // One input is written as two literals after \x01, because the "b" that follows would otherwise
  // be read as another hex digit of the escape.
  struct Case {
    const char* in;
    const char* raw;  // nullptr: fails
    const char* network;
    const char* address;
    // Compared whole, so the wording and the quoting of the entry inside the message are both
    // fixed.
    const char* error;
  } cases[] = {
      {"192.0.2.10:3478", "udp://192.0.2.10:3478", "udp", "192.0.2.10:3478", nullptr},
      {"UDP4://192.0.2.10:3478", "UDP4://192.0.2.10:3478", "udp4", "192.0.2.10:3478", nullptr},
      {"  tcp://stun.example.org:3478 \n", "tcp://stun.example.org:3478", "tcp",
       "stun.example.org:3478", nullptr},
      {"udp6://[2001:db8::1]:3478", "udp6://[2001:db8::1]:3478", "udp6", "[2001:db8::1]:3478",
       nullptr},
      {"[2001:db8::1]:3478", "udp://[2001:db8::1]:3478", "udp", "[2001:db8::1]:3478", nullptr},
      // No port: accepted here, refused when the client opens.
      {"stun.example.org", "udp://stun.example.org", "udp", "stun.example.org", nullptr},
      {"udp://user:pw@192.0.2.10:3478/path?q=1#frag", "udp://user:pw@192.0.2.10:3478/path?q=1#frag",
       "udp", "192.0.2.10:3478", nullptr},
      {"udp://st%C3%BCn.example:3478", "udp://st%C3%BCn.example:3478", "udp",
       "st\xC3\xBCn.example:3478", nullptr},
      {"udp://[fe80::1%25eth0]:3478", "udp://[fe80::1%25eth0]:3478", "udp", "[fe80::1%eth0]:3478",
       nullptr},
      // A rootless path after the scheme is the opaque part, which stands in for the host.
      {"udp:192.0.2.10:3478?via=x://y", "udp:192.0.2.10:3478?via=x://y", "udp", "192.0.2.10:3478",
       nullptr},

      {"", nullptr, nullptr, nullptr, "empty STUN server"},
      {" \t ", nullptr, nullptr, nullptr, "empty STUN server"},
      {"tls://192.0.2.10:5349", nullptr, nullptr, nullptr, "unsupported STUN network \"tls\""},
      {"TLS://192.0.2.10:5349", nullptr, nullptr, nullptr, "unsupported STUN network \"tls\""},
      {"turn://192.0.2.10:3478", nullptr, nullptr, nullptr, "unsupported STUN network \"turn\""},
      {"udp://", nullptr, nullptr, nullptr, "missing STUN server address"},
      {"udp:///192.0.2.10:3478", nullptr, nullptr, nullptr, "missing STUN server address"},
      {"udp://a b:3478", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://a b:3478\": parse \"udp://a b:3478\": invalid character \" \" "
       "in host name"},
      {"udp://192.0.2.10:34x8", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://192.0.2.10:34x8\": parse \"udp://192.0.2.10:34x8\": invalid "
       "port \":34x8\" after host"},
      {"udp:x", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://udp:x\": parse \"udp://udp:x\": invalid port \":x\" after host"},
      {"udp://[::1:3478", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://[::1:3478\": parse \"udp://[::1:3478\": missing ']' in host"},
      {"udp://[::1]x", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://[::1]x\": parse \"udp://[::1]x\": invalid port \"x\" after host"},
      {"udp://%41:3478", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://%41:3478\": parse \"udp://%41:3478\": invalid URL escape "
       "\"%41\""},
      {"udp://a%zz:1", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://a%zz:1\": parse \"udp://a%zz:1\": invalid URL escape \"%zz\""},
      {"udp://a%4", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://a%4\": parse \"udp://a%4\": invalid URL escape \"%4\""},
      {"udp://192.0.2.10:3478/%zz", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://192.0.2.10:3478/%zz\": parse \"udp://192.0.2.10:3478/%zz\": "
       "invalid URL escape \"%zz\""},
      {"udp://192.0.2.10:3478#%zz", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://192.0.2.10:3478#%zz\": parse \"udp://192.0.2.10:3478#%zz\": "
       "invalid URL escape \"%zz\""},
      {"udp://a\x01"
       "b:1",
       nullptr, nullptr, nullptr,
       "parse STUN server \"udp://a\\x01b:1\": parse \"udp://a\\x01b:1\": net/url: invalid "
       "control character in URL"},
      {"udp://a\x7f:1", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://a\\x7f:1\": parse \"udp://a\\x7f:1\": net/url: invalid "
       "control character in URL"},
      {"://192.0.2.10:3478", nullptr, nullptr, nullptr,
       "parse STUN server \"://192.0.2.10:3478\": parse \"://192.0.2.10:3478\": missing protocol "
       "scheme"},
      {"1.2.3.4://x", nullptr, nullptr, nullptr,
       "parse STUN server \"1.2.3.4://x\": parse \"1.2.3.4://x\": first path segment in URL "
       "cannot contain colon"},
      {"udp://us er@x:1", nullptr, nullptr, nullptr,
       "parse STUN server \"udp://us er@x:1\": parse \"udp://us er@x:1\": net/url: invalid "
       "userinfo"},
  };
  for (const auto& c : cases) {
    auto got = normalizeServer(c.in);
    if (c.raw == nullptr) {
      // ASSERT rather than EXPECT, since error() is read next; a case that parses by mistake ends
      // the test there.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->Raw, c.raw) << c.in;
    EXPECT_EQ(got->Network, c.network) << c.in;
    EXPECT_EQ(got->Address, c.address) << c.in;
  }
}

// A network to test and the loopback address that goes with it.
struct Transport {
  const char* scheme;
  // The responder listens here, and as the client on loopback has the same address, this is also
  // the IP a correct answer reports.
  const char* ip;
  // Picks the responder's UDP or TCP address, and decides whether the UDP-only cases run.
  bool udp;
};

constexpr Transport kTransports[] = {
    {"udp", "127.0.0.1", true},
    {"tcp", "127.0.0.1", false},
    {"udp6", "::1", true},
    {"tcp6", "::1", false},
};

// Goes through normalizeServer, so that Raw is the text a configured entry would have; the
// exchange must hand that same text back as Observation::Server.
serverConfig configFor(const Transport& t, const Responder& r) {
  auto server =
      normalizeServer(std::string(t.scheme) + "://" + (t.udp ? r.UDPAddress() : r.TCPAddress()));
  return *server;
}

// Runs each behaviour over each transport. Replies that do not belong to the request, with a wrong
// transaction id or from another port, must be passed over until the limit ends the wait. An error
// response, a malformed body or a missing address instead ends the exchange with an error of its
// own.
TEST(GatherOneTest, OneExchangeAgainstEachBehaviour) {
  // Not an address of the loopback exchange, so seeing it in the result proves that the IP is read
  // from the answer and not from the socket. It is also used over IPv4, as the mapped address need
  // not be of the transport's family.
  const platform::stun::MappedAddress v6{*IP::Parse("2001:db8::7"), 4242};
  // A short first wait before a request is sent again, so the case with two lost requests gets to
  // its third one quickly.
  const platform::stun::ClientOptions quick{.initialRTO = 10ms};
  struct Case {
    const char* name;
    Behaviour behaviour;
    // For cases that need datagrams: a TCP stream does not lose single requests, and its answers
    // come from the connected peer.
    bool udpOnly;
    const char* want;  // the observed IP, "self" for the responder's own, or the error
  } cases[] = {
      {"plain answer", {Answer::kCorrect}, false, "self"},
      {"after two lost requests", {Answer::kCorrect, 2}, true, "self"},
      {"IPv6 mapped address", {Answer::kCorrect, 0, v6}, false, "2001:db8::7"},
      {"silence until the limit", {Answer::kSilent}, false, "context deadline exceeded"},
      {"error response", {Answer::kError}, false, "STUN error response: 420 Unknown Attribute"},
      {"malformed body",
       {Answer::kAttributePastEnd},
       false,
       "STUN attribute 0x0020 runs past the end of the message"},
      {"wrong transaction id", {Answer::kWrongTransaction}, false, "context deadline exceeded"},
      {"answer from another port", {Answer::kFromOtherPort}, true, "context deadline exceeded"},
      {"missing XOR-MAPPED-ADDRESS",
       {Answer::kNoXORMappedAddress},
       false,
       "STUN response without XOR-MAPPED-ADDRESS"},
  };
  for (const auto& t : kTransports) {
    for (const auto& c : cases) {
      if (c.udpOnly && !t.udp) continue;
      // A fresh responder for each case, so no count of lost requests carries over from the one
      // before.
      auto r = Responder::Start(t.ip, c.behaviour);
      if (!r) {
        std::printf("skipping %s over %s: cannot bind it\n", t.ip, t.scheme);
        // Leaves the loop over the cases, so the whole transport is skipped, for example ::1 on a
        // machine without IPv6, and the next one is tried.
        break;
      }
      // Adds the transport and the case name to any failure up to the end of this round of the
      // loop.
      SCOPED_TRACE(std::string(t.scheme) + ": " + c.name);
      const serverConfig server = configFor(t, *r);
      const std::string want = std::string(c.want) == "self" ? t.ip : c.want;
      // Silence waits out the whole limit, so its limit is short; an answer ends the exchange at
      // once, so its limit only catches a hang and leaves a loaded machine room.
      const bool silent = want == "context deadline exceeded";
      auto got = gatherOne(Context::Background(), server, silent ? 150ms : 10s, quick);
      // The case does not say whether success or failure is expected. An IP is never equal to one
      // of the error texts, so the wrong outcome fails in either branch.
      if (got) {
        EXPECT_EQ(got->IP, want);
        EXPECT_EQ(got->Server, server.Raw);
        EXPECT_EQ(got->Network, t.scheme);
      } else {
        EXPECT_EQ(got.error().Text(), want);
      }
    }
  }
}

// An entry without a port passes normalizeServer and is refused only when the client opens. The
// error therefore has the "dial STUN server" prefix.
TEST(GatherOneTest, OpenFailuresAreDialErrors) {
  auto got = gatherOne(Context::Background(), *normalizeServer("192.0.2.10"), 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "dial STUN server: dial udp: address 192.0.2.10: missing port in address");
}

// An empty list has no failures to report, which sets it apart from a list where each entry
// failed.
TEST(GatherTest, NothingToAskIsNoError) {
  auto got = Gather(Context::Background(), {}, 1s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// Mixes a blank entry, a silent server and an unsupported network with two good servers. The three
// failures leave no trace in the result once there is an answer.
TEST(GatherTest, AnyAnswerWinsOverTheFailures) {
  auto good = Responder::Start("127.0.0.1");
  auto silent = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(good && silent);
  const std::vector<std::string> servers = {"", "udp://" + silent->UDPAddress(),
                                            "tls://192.0.2.10:5349", good->UDPAddress(),
                                            "tcp://" + good->TCPAddress()};
  // The silent server holds the gathering for the whole limit; the answers come well within it,
  // even on a loaded machine.
  auto got = Gather(Context::Background(), servers, 2s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Server, "udp://" + good->UDPAddress());
  EXPECT_EQ((*got)[0].Network, "udp");
  EXPECT_EQ((*got)[0].IP, "127.0.0.1");
  EXPECT_EQ((*got)[1].Network, "tcp");
  // Asked, and asked again on the client's retransmission schedule until the limit.
  EXPECT_GE(silent->Requests(), 1);
}

// Each of the four entries fails in its own way, and the messages are joined in list order. Only
// the silent server's message starts with the server, since the other three fail while being
// parsed and are never asked.
TEST(GatherTest, NoAnswerJoinsEveryFailure) {
  auto silent = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(silent);
  const std::vector<std::string> servers = {"", "tls://192.0.2.10:5349", silent->UDPAddress(),
                                            "udp://a b:1"};
  // Only the silent server uses up this limit; the other entries fail without waiting.
  auto got = Gather(Context::Background(), servers, 150ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "empty STUN server; unsupported STUN network \"tls\"; udp://" + silent->UDPAddress() +
                ": context deadline exceeded; parse STUN server \"udp://a b:1\": parse "
                "\"udp://a b:1\": invalid character \" \" in host name");
  // The joined message has several causes, and it is enough that one of them is the deadline.
  EXPECT_TRUE(IsError(got.error(), ErrDeadlineExceeded));
}

// Three spellings of one address: with the scheme, without it and in upper case. All become the
// network "udp" with the same address, so the second and third are passed over.
TEST(GatherTest, OneServerListedTwiceIsAskedOnce) {
  auto r = Responder::Start("127.0.0.1");
  ASSERT_TRUE(r);
  const std::vector<std::string> servers = {"udp://" + r->UDPAddress(), r->UDPAddress(),
                                            "UDP://" + r->UDPAddress()};
  auto got = Gather(Context::Background(), servers, 1s);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
  // The responder's own count shows that no further request was sent. It also relies on the answer
  // arriving before the client would send its request again.
  EXPECT_EQ(r->Requests(), 1);
}

TEST(GatherTest, ACanceledCallerEndsEachExchange) {
  auto silent = Responder::Start("127.0.0.1", {Answer::kSilent});
  ASSERT_TRUE(silent);
  CancelScope scope(Context::Background());
  // Canceled before the gathering starts, so the outcome does not depend on timing.
  scope.Cancel();
  const std::vector<std::string> servers = {silent->UDPAddress(), "tcp://" + silent->TCPAddress()};
  // The long limit would show up as a 10 s wait for each server if the cancellation did not reach
  // the exchanges.
  auto got = Gather(scope, servers, 10s);
  ASSERT_FALSE(got);
  // The cause must be the caller's cancellation, not the deadline of the exchange.
  EXPECT_TRUE(IsError(got.error(), ErrCanceled));
}

}  // namespace
}  // namespace norvex::stun
