/*
 * Runs the connectivity service over real hosts built by the Peer fixture, and also with no host
 * at all where only its in-memory lists and settings matter. Stream handlers run on the receiving
 * host, so they pass what they saw back to the test through a promise, and the test waits on its
 * future with a time limit. Each host test first connects the two peers under a CancelScope, which
 * bounds the connect and stream-opening calls made with it. The remaining tests call the service
 * directly and compare what it returns before and after a change.
 */
#include "norvex/connectivity/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "norvex/base/cancel_scope.h"
#include "norvex/connectivity/codec.h"
#include "norvex/connectivity/connectivity_test_util.h"
#include "norvex/connectivity/holepunch/holepunch_test_util.h"
#include "norvex/connectivity/stream_sites.h"

namespace norvex::connectivity {
namespace {

using namespace std::chrono_literals;
using fixtures::Peer;

// How to's negotiation answers a stream of protocol from from: "served" when it agreed (the
// stand-in handlers then reset the stream, which may overtake the agreement, so a stream failure
// after the request also counts), "refused" when it answered that it does not speak it.
std::string negotiation(p2p::host::Host& from, const p2p::host::Host& to,
                        std::string_view protocol) {
  // The 10 seconds are one budget for Connect and NewStream together, not 10 for each.
  CancelScope bounded(Context::Background(), 10s);
  // A failed connect returns its own text, which equals neither "served" nor "refused", so the
  // comparison in the caller fails and prints the cause.
  if (auto c = from.Connect(bounded, to.ID(), to.ListenAddrs()); !c) return c.error().Text();
  auto s = from.NewStream(bounded, to.ID(), protocol);
  if (s) return "served";
  if (IsError(s.error(), p2p::host::ErrProtocolNotSupported)) return "refused";
  const std::string text = s.error().Text();
  // The reset may arrive as the typed error or be recognizable only by its text. Any other
  // failure, such as running out of time, falls through and is returned as text, so it cannot pass
  // for an agreement.
  if (IsError(s.error(), p2p::host::ErrStreamReset) ||
      text.find("unknown stream") != std::string::npos) {
    return "served";
  }
  return text;
}

// The second argument of Peer decides whether the mailbox protocol is served: the peer without it
// still answers the other two and refuses only that one.
TEST(Service, ServesItsProtocolsUntilClosed) {
  Peer withMailbox(1, true);
  Peer without(2);
  for (auto protocol : {kProtocolDM, kProtocolMailbox, kProtocolFile}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(negotiation(*without.host, *withMailbox.host, protocol), "served");
  }
  EXPECT_EQ(negotiation(*withMailbox.host, *without.host, kProtocolDM), "served");
  EXPECT_EQ(negotiation(*withMailbox.host, *without.host, kProtocolFile), "served");
  EXPECT_EQ(negotiation(*withMailbox.host, *without.host, kProtocolMailbox), "refused");

  // After Close the answers must be "refused" and not a connect error, which shows that the
  // protocols are gone while the host still accepts connections.
  withMailbox.service->Close();
  withMailbox.service->Close();  // a second close is harmless
  for (auto protocol : {kProtocolDM, kProtocolMailbox, kProtocolFile}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(negotiation(*without.host, *withMailbox.host, protocol), "refused");
  }
  // The record stays readable, and the host open, after close.
  EXPECT_FALSE(withMailbox.service->State().StartedAt.IsZero());
  EXPECT_TRUE(withMailbox.host->Ping(Context::Background(), without.host->ID()));

  // With no host there are no streams to stop, and closing must still work, twice in a row.
  auto hostless = Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("x"));
  hostless->Close();
  hostless->Close();
}

// The far side accepts the stream and then stays silent, so the 1s limit given to
// openLimitedStream is what has to end the read.
TEST(Service, OpenLimitedStreamLabelsThePathAndBoundsTheExchange) {
  Peer a(1);
  Peer b(2);
  constexpr std::string_view kSilent = "/test/silent/1.0.0";
  std::promise<void> release;
  // The handler holds its own copy of the shared future. If an ASSERT leaves the test early, the
  // promise is destroyed, which also makes the future ready and ends the handler's wait.
  auto released = release.get_future().share();
  ASSERT_TRUE(b.host->SetStreamHandler(std::string(kSilent), [released](p2p::host::Stream) {
    released.wait_for(10s);  // reads nothing, writes nothing
  }));
  CancelScope bounded(Context::Background(), 10s);
  ASSERT_TRUE(a.host->Connect(bounded, b.host->ID(), b.host->ListenAddrs()));

  auto opened = a.service->openLimitedStream(bounded, b.host->ID(), kSilent, "test", 1s);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Path, "direct");
  const auto start = std::chrono::steady_clock::now();
  uint8_t buf[16];
  auto n = opened->Stream.Read(buf);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(IsError(n.error(), p2p::host::ErrDeadline)) << n.error().Text();
  // The limit starts before the clock is read here, so the wait may measure slightly under 1s;
  // 900ms allows for that. The 5s ceiling lies below the 10s of both the scope and the handler, so
  // neither of them can be what ended the read.
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  release.set_value();

  // The host's own error comes back unchanged.
  auto refused = a.service->openLimitedStream(bounded, b.host->ID(), "/test/none/1.0.0", "x", 0s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), p2p::host::ErrProtocolNotSupported));
}

// Four messages travel on one stream to check that the size bound applies to each message and not
// to the stream: the first three together exceed kPacketReadBound and still decode.
TEST(Service, CodecOverARealStream) {
  Peer a(1);
  Peer b(2);
  constexpr std::string_view kCodec = "/test/codec/1.0.0";
  std::promise<std::vector<std::string>> seen;
  ASSERT_TRUE(b.host->SetStreamHandler(std::string(kCodec), [&seen](p2p::host::Stream s) {
    std::vector<std::string> results;
    // One reader serves all four decodes because it buffers: bytes of the next message may already
    // sit in it, and a fresh reader for each message would lose them.
    auto reader = PacketReader::OverStream(s);
    for (int i = 0; i < 4; ++i) {
      auto p = decodeTransportPacket(reader, kPacketReadBound);
      results.push_back(p ? p->Kind : "error: " + p.error().Text());
    }
    // What the refused message left unread on the stream: all but the bound.
    size_t rest = reader.Buffered();
    // Bytes held by the reader were counted above, so the rest is read from the stream directly,
    // until an error or a zero-length read marks the end.
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
      rest += *n;
    }
    results.push_back(std::to_string(rest));
    seen.set_value(results);
  }));
  CancelScope bounded(Context::Background(), 20s);
  ASSERT_TRUE(a.host->Connect(bounded, b.host->ID(), b.host->ListenAddrs()));
  auto s = a.host->NewStream(bounded, b.host->ID(), kCodec);
  ASSERT_TRUE(s) << s.error().Text();

  auto sized = [](size_t size, std::string errorText) {
    protocol::TransportPacket p;
    p.Version = 1;
    p.Kind = "direct_message_ack";
    p.DirectMessageAckMember =
        protocol::DirectMessageAck{"id", "rejected", 1, std::move(errorText)};
    // The size is measured with errorText already in place, since escaping can make it longer than
    // its character count. Each 'x' then adds exactly one byte. A size below base would wrap
    // around in the unsigned subtraction.
    const size_t base = CanonicalJSON(ToJSON(p))->size();
    p.DirectMessageAckMember->Error.append(size - base, 'x');
    return p;
  };
  // The exact bound, a second message behind it, then one byte too many.
  ASSERT_TRUE(writeJSONToStream(*s, sized(kPacketReadBound, "<"), false));
  protocol::TransportPacket ack;
  ack.Version = 1;
  ack.Kind = "mailbox_store_ack";
  ack.MailboxStoreAckMember = protocol::MailboxStoreAck{"id", "stored", 5, ""};
  ASSERT_TRUE(writeJSONToStream(*s, ack, false));
  // The same exact bound again, now behind another message on the stream.
  ASSERT_TRUE(writeJSONToStream(*s, sized(kPacketReadBound, "z"), false));
  // The decoder gets kPacketReadBound bytes of a message one byte longer, so the JSON ends before
  // its closing brace. That brace and the newline are the 2 bytes the handler counts.
  ASSERT_TRUE(writeJSONToStream(*s, sized(kPacketReadBound + 1, "y"), true));

  auto results = seen.get_future();
  // Waiting with a limit before get() turns a stuck handler into a test failure instead of a hang.
  ASSERT_EQ(results.wait_for(20s), std::future_status::ready);
  // The refused message leaves its last byte and newline unread.
  EXPECT_EQ(results.get(),
            (std::vector<std::string>{"direct_message_ack", "mailbox_store_ack",
                                      "direct_message_ack", "error: unexpected EOF", "2"}));
}

TEST(Service, WritesEscapeMarkupCharacters) {
  Peer a(1);
  Peer b(2);
  constexpr std::string_view kRaw = "/test/raw/1.0.0";
  std::promise<std::string> got;
  ASSERT_TRUE(b.host->SetStreamHandler(std::string(kRaw), [&got](p2p::host::Stream s) {
    std::string text;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = s.Read(buf);
      if (!n || *n == 0) break;
      text.append(buf.begin(), buf.begin() + *n);
    }
    got.set_value(text);
  }));
  CancelScope bounded(Context::Background(), 10s);
  ASSERT_TRUE(a.host->Connect(bounded, b.host->ID(), b.host->ListenAddrs()));
  auto s = a.host->NewStream(bounded, b.host->ID(), kRaw);
  ASSERT_TRUE(s);
  // Each of the three markup characters becomes a six-byte escape, so the five-character id takes
  // 20 bytes on the stream.
  ASSERT_TRUE(writeJSONToStream(*s, fileTransferAcceptPacket("<a&b>", "accepted"), true));
  auto text = got.get_future();
  ASSERT_EQ(text.wait_for(10s), std::future_status::ready);
  // Comparing the whole text also fixes the member order and the single newline that ends a
  // message.
  EXPECT_EQ(text.get(),
            "{\"version\":1,\"kind\":\"file_accept\",\"accept\":{\"transfer_id\":"
            "\"\\u003ca\\u0026b\\u003e\",\"status\":\"accepted\"}}\n");
}

// Numbering starts at 0 and three events more than the cap are added, so 0, 1 and 2 are dropped:
// the front is "3" and the back is the cap plus 2.
TEST(Service, EventsDrainInOrderAndKeepTheNewest) {
  auto svc = Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("fp"));
  EXPECT_TRUE(svc->DrainEvents().empty());
  for (size_t i = 0; i < kEventListCap + 3; ++i) {
    Event e;
    e.Type = std::string(kEventDirectMessageReceived);
    e.Contact.Fingerprint = std::to_string(i);
    svc->appendEvent(std::move(e));
  }
  auto events = svc->DrainEvents();
  ASSERT_EQ(events.size(), kEventListCap);
  EXPECT_EQ(events.front().Contact.Fingerprint, "3");
  EXPECT_EQ(events.back().Contact.Fingerprint, std::to_string(kEventListCap + 2));
  // The drain above took the events out, so a second one finds nothing.
  EXPECT_TRUE(svc->DrainEvents().empty());
}

TEST(Service, LivePeerHintsRememberOnlyWhatTheProviderGives) {
  fixtures::TempDir dir;
  auto svc = Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("fp"));
  svc->ConfigureFileDataDir(dir.path().string());
  EXPECT_TRUE(svc->livePeerHints("peer").empty());  // no provider yet

  std::vector<std::string> live;
  // The provider captures live by reference, so assigning to it further down changes the answer
  // without configuring a new provider.
  svc->ConfigureLocalPeerHintsProvider([&live](std::string_view) { return live; });
  EXPECT_TRUE(svc->livePeerHints("peer").empty());
  EXPECT_TRUE(svc->cachedPeerHints("peer").empty());
  // An empty answer must leave no trace, neither in the cache nor as a file on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kPeerHintsCacheFile));

  live = {"/ip4/192.0.2.1/tcp/1/p2p/" + holepunch::fixtures::peer(5).String()};
  // Asked for as "PEER" and found in the cache as "peer": the letter case of the key must not
  // matter.
  EXPECT_EQ(svc->livePeerHints("PEER"), live);
  EXPECT_EQ(svc->cachedPeerHints("peer"), live);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kPeerHintsCacheFile));
}

TEST(Service, ConfigurationCallsReplaceUnderTheLock) {
  auto svc = Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("one"));
  EXPECT_EQ(svc->localIdentity().Fingerprint, "one");
  svc->UpdateLocalIdentity(fixtures::localIdentity("two"));
  EXPECT_EQ(svc->localIdentity().Fingerprint, "two");
  // Without a data directory the cache path is empty too, as it is derived from that directory.
  EXPECT_EQ(svc->fileDataDir(), "");
  EXPECT_EQ(svc->peerHintsCachePath(), "");
  // The surrounding spaces are trimmed before the path is stored, and the directory need not exist
  // for the cache path to be formed.
  svc->ConfigureFileDataDir("  /nonexistent/profile  ");
  EXPECT_EQ(svc->fileDataDir(), "/nonexistent/profile");
  EXPECT_EQ(svc->peerHintsCachePath(), "/nonexistent/profile/peer_hints_cache.json");
}

}  // namespace
}  // namespace norvex::connectivity
