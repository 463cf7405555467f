/*
 * Runs both ends of multistream negotiation in memory, with no sockets. A Dialer is built from an
 * ordered list of proposals and a Listener from a predicate that accepts or refuses a name; bytes
 * move only when a test takes one side's output and gives it to the other's Receive. Pump does
 * this for whole negotiations, while the rejection tests feed hand-built bytes to one side and
 * compare the error.
 */
#include "p2p/multistream/multistream.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace p2p::multistream {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// EXPECT rather than ASSERT: gtest's fatal macros return void, so they cannot stand in a function
// that returns a value.
Bytes Msg(std::string_view s) {
  Bytes out;
  EXPECT_TRUE(AppendMessage(out, s));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The predicate owns the moved set, so the listener can go on asking it after this call has
// returned.
Listener Supporting(std::set<std::string> protocols) {
  return Listener([protocols = std::move(protocols)](std::string_view p) {
    return protocols.contains(std::string(p));
  });
}

// Shuttles output both ways until neither side has anything to say or one fails.
norvex::Result<void> Pump(Dialer& d, Listener& l, bool byteByByte = false) {
  for (;;) {
    // Both outputs are taken before either is delivered, so the answer to this round's bytes
    // travels in the next round.
    Bytes toListener = d.TakeOutput();
    Bytes toDialer = l.TakeOutput();
    if (toListener.empty() && toDialer.empty()) return {};
    auto feed = [&](auto& side, const Bytes& bytes) -> norvex::Result<void> {
      if (bytes.empty()) return {};
      if (!byteByByte) return side.Receive(bytes);
      for (uint8_t b : bytes) {
        if (auto r = side.Receive(std::span(&b, 1)); !r) return r;
        // A finished side answers more input with ErrFinished, so feeding stops here and the rest
        // of the chunk is dropped.
        if (side.Done()) break;
      }
      return {};
    };
    if (auto r = feed(l, toListener); !r) return r;
    if (auto r = feed(d, toDialer); !r) return r;
  }
}

TEST(MultistreamTest, WireFormat) {
  EXPECT_EQ(Msg("na"), (Bytes{0x03, 'n', 'a', '\n'}));
  // The length counts the newline: 18 characters of header and '\n' make 19, or 0x13.
  EXPECT_EQ(Msg(kHeader), Cat({{0x13}, B("/multistream/1.0.0\n")}));
  auto d = Dialer::Create({"/yamux/1.0.0"});
  ASSERT_TRUE(d);
  // The header and the first proposal leave together, before the listener has said anything.
  EXPECT_EQ(d->TakeOutput(), Cat({Msg(kHeader), Msg("/yamux/1.0.0")}));

  Bytes longName(kMaxProtocolLen + 1, 'a');
  Bytes out;
  EXPECT_FALSE(AppendMessage(
      out, std::string_view(reinterpret_cast<char*>(longName.data()), longName.size())));
}

// Each row runs a full exchange. In the "ls" row the predicate would accept "ls", yet the listener
// must refuse it and the dialer move on to /a/1.
TEST(MultistreamTest, Negotiates) {
  struct Case {
    std::string name;
    std::vector<std::string> proposals;
    std::set<std::string> supported;
    std::string agreed;  // empty: the dialer must fail with ErrNotSupported
    bool byteByByte;
  } cases[] = {
      {"first", {"/a/1", "/b/1"}, {"/a/1", "/b/1"}, "/a/1", false},
      {"fallback", {"/a/2", "/a/1"}, {"/a/1"}, "/a/1", false},
      {"fallback byte by byte", {"/x", "/y", "/a/1"}, {"/a/1"}, "/a/1", true},
      {"ls is not a protocol", {"ls", "/a/1"}, {"ls", "/a/1"}, "/a/1", false},
      {"none", {"/a/2", "/a/3"}, {"/a/1"}, "", false},
  };
  for (const auto& c : cases) {
    auto d = Dialer::Create(c.proposals);
    ASSERT_TRUE(d) << c.name;
    Listener l = Supporting(c.supported);
    auto r = Pump(*d, l, c.byteByByte);
    if (c.agreed.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(norvex::IsError(r.error(), ErrNotSupported)) << c.name << r.error().Text();
      EXPECT_FALSE(d->Done()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_TRUE(d->Done() && l.Done()) << c.name;
    EXPECT_EQ(d->Protocol(), c.agreed) << c.name;
    EXPECT_EQ(l.Protocol(), c.agreed) << c.name;
  }
}

TEST(MultistreamTest, BytesAfterNegotiationBelongToTheStream) {
  auto d = Dialer::Create({"/a/1"});
  ASSERT_TRUE(d);
  Listener l = Supporting({"/a/1"});
  // The dialer's first request rides in the same segment as its proposal.
  ASSERT_TRUE(l.Receive(Cat({d->TakeOutput(), B("request")})));
  ASSERT_TRUE(l.Done());
  EXPECT_EQ(l.TakeRemainder(), B("request"));
  ASSERT_TRUE(d->Receive(Cat({l.TakeOutput(), B("response")})));
  ASSERT_TRUE(d->Done());
  EXPECT_EQ(d->TakeRemainder(), B("response"));
  // Once done, the dialer refuses even one more byte: later input has to go to the stream, not to
  // Receive.
  EXPECT_TRUE(norvex::IsError(d->Receive(B("x")).error(), ErrFinished));
}

TEST(MultistreamTest, ListenerRejects) {
  Bytes tooMany = Msg(kHeader);
  // The bound is inclusive, so this makes kMaxProposals + 1 proposals, one past the limit.
  for (int i = 0; i <= kMaxProposals; ++i) tooMany = Cat({tooMany, Msg("/nope")});
  // In the framing rows, 0x03 announces three bytes whose last is 'c' and not a newline, 0x80 0x00
  // spends two bytes on a zero that fits in one, and 0x82 0x08 announces 2 + 8 * 128 = 1026 bytes.
  struct Case {
    std::string name;
    Bytes in;
    const norvex::Error& want;
  } cases[] = {
      {"garbage before header", Cat({{0x05}, B("hello"), Msg(kHeader)}), ErrMissingNewline},
      {"text before header", Cat({Msg("/a/1"), Msg(kHeader)}), ErrUnexpectedHeader},
      {"other version", Msg("/multistream/2.0.0"), ErrUnexpectedHeader},
      {"missing newline", Cat({Msg(kHeader), {0x03, 'a', 'b', 'c'}}), ErrMissingNewline},
      {"empty message", Cat({Msg(kHeader), {0x00}}), ErrMissingNewline},
      {"non-minimal varint", Cat({Msg(kHeader), {0x80, 0x00}}), ErrBadLength},
      // The length alone is refused; the body never has to arrive.
      {"too long", Cat({Msg(kHeader), {0x82, 0x08}}), ErrMessageTooLong},
      {"too many proposals", tooMany, ErrTooManyProposals},
  };
  for (const auto& c : cases) {
    Listener l = Supporting({"/a/1"});
    auto r = l.Receive(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(norvex::IsError(r.error(), c.want)) << c.name << ": " << r.error().Text();
    // A failed negotiator stays failed.
    EXPECT_FALSE(l.Receive(Msg("/a/1"))) << c.name;
  }
  // Sixteen refusals are still allowed.
  Listener l = Supporting({"/a/1"});
  Bytes in = Msg(kHeader);
  // Counting from 1 leaves room for the accepted name: kMaxProposals - 1 refusals and then /a/1
  // make exactly kMaxProposals.
  for (int i = 1; i < kMaxProposals; ++i) in = Cat({in, Msg("/nope")});
  ASSERT_TRUE(l.Receive(Cat({in, Msg("/a/1")})));
  EXPECT_TRUE(l.Done());
}

TEST(MultistreamTest, DialerRejects) {
  struct Case {
    std::string name;
    Bytes in;
    const norvex::Error& want;
  } cases[] = {
      {"no header", Msg("/a/1"), ErrUnexpectedHeader},
      {"other protocol echoed", Cat({Msg(kHeader), Msg("/b/1")}), ErrUnexpectedReply},
      {"bad varint", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, ErrBadLength},
  };
  // In the varint row all nine bytes have the continuation bit set, so the length never ends.
  for (const auto& c : cases) {
    auto d = Dialer::Create({"/a/1"});
    ASSERT_TRUE(d);
    auto r = d->Receive(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(norvex::IsError(r.error(), c.want)) << c.name << ": " << r.error().Text();
  }
  // The last list has a good first name and an overlong second one: Create must check every name,
  // not just the one it proposes first.
  std::vector<std::vector<std::string>> invalid = {
      {}, {""}, {"/a\n"}, {"/a/1", std::string(kMaxProtocolLen + 1, 'x')}};
  for (const auto& protocols : invalid) {
    auto d = Dialer::Create(protocols);
    ASSERT_FALSE(d) << protocols.size();
    EXPECT_TRUE(norvex::IsError(d.error(), ErrBadProtocol));
  }
  EXPECT_TRUE(Dialer::Create({std::string(kMaxProtocolLen, 'x')}));
}

}  // namespace
}  // namespace p2p::multistream
