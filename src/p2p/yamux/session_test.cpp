#include "p2p/yamux/session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace p2p::yamux {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = Event::Kind;

Bytes Frame(FrameType type, uint16_t flags, uint32_t stream, uint32_t length,
            std::string_view payload = {}) {
  Bytes out(kHeaderLen);
  EncodeHeader(Header{type, flags, stream, length}, std::span<uint8_t, kHeaderLen>(out));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Event> Drain(Session& s) {
  std::vector<Event> out;
  while (auto e = s.NextEvent()) out.push_back(*e);
  return out;
}

bool Has(const std::vector<Event>& events, Kind kind, uint32_t stream, uint32_t value = 0) {
  for (const auto& e : events) {
    if (e.kind == kind && e.stream == stream && e.value == value) return true;
  }
  return false;
}

uint8_t Pattern(uint32_t stream, size_t offset) {
  return static_cast<uint8_t>(offset * 31 + offset / 251 + stream);
}

// Two sessions wired back to back.
struct Pair {
  Session a;  // dialer
  Session b;  // listener

  explicit Pair(Config ca = {}, Config cb = {}) : a(Role::kDialer, ca), b(Role::kListener, cb) {}

  // With it, output leaves by TakeOutput: alternately all of it, and the rest after a few
  // bytes went by ConsumeOutput.
  bool take = false;
  int moves = 0;

  // Delivers output both ways until both sides are quiet.
  void Pump() {
    while (!a.Output().empty() || !b.Output().empty()) {
      Move(a, b);
      Move(b, a);
    }
  }
  void Move(Session& from, Session& to) {
    auto out = from.Output();
    if (out.empty()) return;
    if (take) {
      if (moves++ % 2 == 1 && out.size() > 7) {
        ASSERT_TRUE(to.Receive(out.first(7)));
        from.ConsumeOutput(7);
      }
      Bytes taken = {1, 2, 3};  // replaced, not appended to
      from.TakeOutput(taken);
      ASSERT_TRUE(from.Output().empty());
      auto r = to.Receive(taken);
      ASSERT_TRUE(r) << r.error().Text();
      return;
    }
    auto r = to.Receive(out);
    ASSERT_TRUE(r) << r.error().Text();
    from.ConsumeOutput(out.size());
  }
};

// Sends `size` patterned bytes on every stream of `writers`, each from its own side, and checks
// what arrives. readChunk bounds what a reader takes per round, to model a slow application.
void Exchange(Pair& p, const std::vector<std::pair<Session*, uint32_t>>& writers, size_t size,
              size_t readChunk) {
  std::map<uint32_t, size_t> sent, received;
  Bytes buf(readChunk);
  for (int round = 0; round < 100000; ++round) {
    bool done = true;
    for (auto [s, id] : writers) {
      size_t& off = sent[id];
      if (off < size) {
        done = false;
        Bytes chunk(std::min(size - off, s->Writable(id)));
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = Pattern(id, off + i);
        auto n = s->Write(id, chunk);
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, chunk.size());
        off += *n;
      }
      Session* reader = s == &p.a ? &p.b : &p.a;
      auto r = reader->Read(id, buf);
      ASSERT_TRUE(r);
      for (size_t i = 0; i < r->n; ++i) {
        ASSERT_EQ(buf[i], Pattern(id, received[id] + i)) << "stream " << id;
      }
      received[id] += r->n;
      if (received[id] < size) done = false;
    }
    p.Pump();
    Drain(p.a);
    Drain(p.b);
    if (done) break;
  }
  for (auto [s, id] : writers) EXPECT_EQ(received[id], size) << "stream " << id;
}

TEST(YamuxTest, OneMebibyteOnOneStream) {
  Pair p;
  auto id = p.a.OpenStream();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  // A stream opens with a window update carrying SYN and no delta.
  EXPECT_EQ(Bytes(p.a.Output().begin(), p.a.Output().end()),
            Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0));
  p.Pump();
  EXPECT_TRUE(Has(Drain(p.b), Kind::kStreamOpened, 1));
  Exchange(p, {{&p.a, *id}}, 1 << 20, 64 * 1024);
}

TEST(YamuxTest, OutputHandedOverArrivesAsConsumedOutputDoes) {
  Pair p;
  p.take = true;
  std::vector<std::pair<Session*, uint32_t>> writers = {{&p.a, *p.a.OpenStream()},
                                                        {&p.b, *p.b.OpenStream()}};
  p.Pump();
  Exchange(p, writers, 1 << 20, 64 * 1024);
}

TEST(YamuxTest, SeveralStreamsBothWays) {
  Pair p;
  std::vector<std::pair<Session*, uint32_t>> writers;
  for (int i = 0; i < 3; ++i) {
    writers.push_back({&p.a, *p.a.OpenStream()});
    writers.push_back({&p.b, *p.b.OpenStream()});
  }
  EXPECT_EQ(writers[1].second, 2u);
  EXPECT_EQ(writers[5].second, 6u);
  p.Pump();
  // Each stream carries more than a whole initial window, so window updates must flow.
  Exchange(p, writers, 3 * kInitialWindow / 2, 16 * 1024);
}

TEST(YamuxTest, HalfCloseAndRemoval) {
  Pair p;
  uint32_t id = *p.a.OpenStream();
  Bytes hi = {'h', 'i'};
  ASSERT_EQ(*p.a.Write(id, hi), 2u);
  ASSERT_TRUE(p.a.CloseWrite(id));
  EXPECT_FALSE(p.a.Write(id, hi));
  p.Pump();
  auto events = Drain(p.b);
  EXPECT_TRUE(Has(events, Kind::kReadable, id));
  EXPECT_TRUE(Has(events, Kind::kRemoteClosed, id));

  Bytes buf(16);
  auto r = p.b.Read(id, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 2u);
  EXPECT_TRUE(r->eof);
  // The other direction still works after the half-close.
  ASSERT_EQ(*p.b.Write(id, hi), 2u);
  ASSERT_TRUE(p.b.CloseWrite(id));
  EXPECT_EQ(p.b.StreamCount(), 0u);  // both sides closed, nothing unread
  p.Pump();
  r = p.a.Read(id, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 2u);
  EXPECT_TRUE(r->eof);
  EXPECT_EQ(p.a.StreamCount(), 0u);
  EXPECT_TRUE(norvex::IsError(p.a.Read(id, buf).error(), ErrUnknownStream));
}

TEST(YamuxTest, Reset) {
  Pair p;
  uint32_t id = *p.a.OpenStream();
  p.Pump();
  Bytes data(1000, 7);
  ASSERT_TRUE(p.b.Reset(id));
  ASSERT_TRUE(p.a.Write(id, data));  // crosses the reset; the listener skips it
  p.Pump();
  EXPECT_TRUE(Has(Drain(p.a), Kind::kReset, id));
  EXPECT_TRUE(norvex::IsError(p.a.Write(id, data).error(), ErrUnknownStream));
  EXPECT_EQ(p.a.StreamCount(), 0u);
  EXPECT_EQ(p.b.StreamCount(), 0u);
}

TEST(YamuxTest, Ping) {
  Pair p;
  auto opaque = p.b.Ping();
  ASSERT_TRUE(opaque);
  p.Pump();
  EXPECT_TRUE(Has(Drain(p.b), Kind::kPong, 0, *opaque));

  // Every ping is answered with the same value; stray acknowledgements are ignored.
  Session s(Role::kListener);
  ASSERT_TRUE(s.Receive(Cat({Frame(FrameType::kPing, kFlagSyn, 0, 0x01020304),
                             Frame(FrameType::kPing, kFlagAck, 0, 99)})));
  EXPECT_EQ(Bytes(s.Output().begin(), s.Output().end()),
            Frame(FrameType::kPing, kFlagAck, 0, 0x01020304));
  EXPECT_TRUE(Drain(s).empty());

  for (size_t i = 0; i < kMaxPendingPings; ++i) ASSERT_TRUE(s.Ping());
  EXPECT_TRUE(norvex::IsError(s.Ping().error(), ErrTooManyPings));
}

TEST(YamuxTest, GoAway) {
  Pair p;
  uint32_t id = *p.a.OpenStream();
  p.Pump();
  p.a.GoAway();
  p.Pump();
  EXPECT_TRUE(Has(Drain(p.b), Kind::kGoAway, 0, 0));
  EXPECT_TRUE(norvex::IsError(p.a.OpenStream().error(), ErrGoingAway));
  EXPECT_TRUE(norvex::IsError(p.b.OpenStream().error(), ErrGoingAway));
  // Existing streams carry on.
  Bytes data = {1, 2, 3};
  ASSERT_EQ(*p.b.Write(id, data), 3u);
  p.Pump();
  Bytes buf(8);
  EXPECT_EQ(p.a.Read(id, buf)->n, 3u);
  // A stream the peer opens after our go away is refused.
  Session s(Role::kListener);
  s.GoAway();
  s.ConsumeOutput(s.Output().size());
  ASSERT_TRUE(s.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0)));
  EXPECT_EQ(Bytes(s.Output().begin(), s.Output().end()),
            Frame(FrameType::kWindowUpdate, kFlagRst, 1, 0));
}

TEST(YamuxTest, StreamLimit) {
  Config small;
  small.maxStreams = 2;
  Pair p({}, small);
  uint32_t ids[3];
  for (auto& id : ids) id = *p.a.OpenStream();
  p.Pump();
  EXPECT_EQ(p.b.StreamCount(), 2u);
  auto events = Drain(p.a);
  EXPECT_TRUE(Has(events, Kind::kReset, ids[2]));
  EXPECT_FALSE(Has(events, Kind::kReset, ids[1]));
  EXPECT_EQ(p.a.StreamCount(), 2u);
}

TEST(YamuxTest, ProtocolErrors) {
  const Bytes open1 = Frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  Bytes badVersion = Frame(FrameType::kData, 0, 1, 0);
  badVersion[0] = 1;
  Bytes badType = Frame(FrameType::kData, 0, 1, 0);
  badType[1] = 4;
  struct Case {
    std::string name;
    Role role;
    Bytes in;
    const norvex::Error& want;
  } cases[] = {
      {"version 1", Role::kListener, badVersion, ErrBadVersion},
      {"unknown type", Role::kListener, badType, ErrBadType},
      {"even id from the dialer", Role::kListener, Frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0),
       ErrBadStreamId},
      {"odd id from the listener", Role::kDialer, open1, ErrBadStreamId},
      {"stream zero", Role::kListener, Frame(FrameType::kData, kFlagSyn, 0, 0), ErrBadStreamId},
      {"id reused", Role::kListener, Cat({open1, open1}), ErrBadStreamId},
      {"id below the last", Role::kListener,
       Cat({Frame(FrameType::kWindowUpdate, kFlagSyn, 5, 0), open1}), ErrBadStreamId},
      {"window overflow", Role::kListener,
       Cat({open1, Frame(FrameType::kData, 0, 1, kInitialWindow + 1)}), ErrWindowExceeded},
      {"oversized frame", Role::kListener, Frame(FrameType::kData, 0, 7, (16 << 20) + 1),
       ErrFrameTooLarge},
      {"send window overflow", Role::kListener,
       Cat({open1, Frame(FrameType::kWindowUpdate, 0, 1, 0xffffffff)}), ErrWindowOverflow},
  };
  const Bytes goAway = Frame(FrameType::kGoAway, 0, 0, 1);
  for (const auto& c : cases) {
    Session s(c.role);
    auto r = s.Receive(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(norvex::IsError(r.error(), c.want)) << c.name << ": " << r.error().Text();
    // The session reports the violation and stays failed.
    auto out = s.Output();
    ASSERT_GE(out.size(), goAway.size()) << c.name;
    EXPECT_EQ(Bytes(out.end() - 12, out.end()), goAway) << c.name;
    EXPECT_FALSE(s.Receive(open1)) << c.name;
    EXPECT_FALSE(s.OpenStream()) << c.name;
  }
}

TEST(YamuxTest, FramesSplitAnywhere) {
  Bytes in = Cat({Frame(FrameType::kData, kFlagSyn, 1, 3, "abc"),
                  Frame(FrameType::kData, 0, 9, 2, "zz"),  // unknown stream: skipped
                  Frame(FrameType::kData, kFlagFin, 1, 2, "de")});
  Session s(Role::kListener);
  for (uint8_t byte : in) ASSERT_TRUE(s.Receive(std::span(&byte, 1)));
  auto events = Drain(s);
  EXPECT_TRUE(Has(events, Kind::kStreamOpened, 1));
  EXPECT_TRUE(Has(events, Kind::kRemoteClosed, 1));
  Bytes buf(16);
  auto r = s.Read(1, buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->n), "abcde");
  EXPECT_TRUE(r->eof);
}

TEST(YamuxTest, DataAfterFinResetsTheStream) {
  Session s(Role::kListener);
  ASSERT_TRUE(s.Receive(Frame(FrameType::kWindowUpdate, kFlagSyn | kFlagFin, 1, 0)));
  s.ConsumeOutput(s.Output().size());
  Drain(s);
  ASSERT_TRUE(s.Receive(Frame(FrameType::kData, 0, 1, 1, "x")));
  EXPECT_EQ(Bytes(s.Output().begin(), s.Output().end()),
            Frame(FrameType::kWindowUpdate, kFlagRst, 1, 0));
  EXPECT_TRUE(Has(Drain(s), Kind::kReset, 1));
  EXPECT_EQ(s.StreamCount(), 0u);
}

TEST(YamuxTest, WindowGrowsWhenTheReaderKeepsUp) {
  struct Case {
    std::string name;
    uint32_t maxWindow;
    size_t sendWindowAfter;
  } cases[] = {
      {"grows", 16 << 20, 2 * kInitialWindow},
      {"fixed", kInitialWindow, kInitialWindow},
  };
  for (const auto& c : cases) {
    Config cb;
    cb.maxWindow = c.maxWindow;
    Pair p({}, cb);
    uint32_t id = *p.a.OpenStream();
    Bytes data(kInitialWindow, 3), buf(kInitialWindow);
    ASSERT_EQ(*p.a.Write(id, data), data.size()) << c.name;
    p.Pump();
    ASSERT_EQ(p.b.Read(id, buf)->n, data.size()) << c.name;
    p.Pump();
    EXPECT_EQ(p.a.Writable(id), c.sendWindowAfter + Config{}.writeQueue) << c.name;
  }
}

TEST(YamuxTest, SlowReaderBoundsMemory) {
  Config noGrowth;
  noGrowth.maxWindow = kInitialWindow;
  Pair p({}, noGrowth);
  uint32_t id = *p.a.OpenStream();
  p.Pump();
  Bytes data(8 << 20, 1);
  size_t accepted = 0;
  for (int i = 0; i < 10; ++i) {
    accepted += *p.a.Write(id, std::span(data).subspan(accepted));
    p.Pump();
  }
  // The reader took nothing: the peer holds one window, we hold one write queue.
  EXPECT_EQ(accepted, size_t{kInitialWindow} + Config{}.writeQueue);
  EXPECT_EQ(p.a.Writable(id), 0u);
  EXPECT_TRUE(p.a.Output().empty());

  Bytes buf(8 << 20);
  auto r = p.b.Read(id, buf);
  EXPECT_EQ(r->n, size_t{kInitialWindow});
  p.Pump();
  EXPECT_TRUE(Has(Drain(p.a), Kind::kWritable, id));
  EXPECT_GT(p.a.Writable(id), 0u);
}

TEST(YamuxTest, SharedBudgetAdmitsStreamsWhileTheirInitialWindowsFit) {
  auto budget = std::make_shared<MemoryBudget>(3 * size_t{kInitialWindow});
  Config shared;
  shared.budget = budget;
  {
    Pair one({}, shared);
    Pair two({}, shared);
    uint32_t a1 = *one.a.OpenStream(), a2 = *one.a.OpenStream();
    uint32_t b1 = *two.b.OpenStream();  // ours count as well
    one.Pump();
    two.Pump();
    EXPECT_EQ(budget->Used(), budget->Limit());
    Drain(one.b);

    // Full, and nothing to reclaim: the peer's stream is reset and ours fails.
    uint32_t refused = *two.a.OpenStream();
    two.Pump();
    EXPECT_TRUE(Has(Drain(two.a), Kind::kReset, refused));
    EXPECT_TRUE(norvex::IsError(two.b.OpenStream().error(), ErrMemoryLimit));

    // With a reclaimer that evicts a stream of the other session, the next one gets in.
    int asked = 0;
    budget->reclaim = [&](size_t need) {
      ++asked;
      EXPECT_EQ(need, size_t{kInitialWindow});
      one.b.Evict(a1);
      return true;
    };
    uint32_t admitted = *two.a.OpenStream();
    two.Pump();
    one.Pump();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(Has(Drain(two.b), Kind::kStreamOpened, admitted));
    EXPECT_TRUE(Has(Drain(one.b), Kind::kReset, a1));  // the host hears of the eviction
    EXPECT_TRUE(Has(Drain(one.a), Kind::kReset, a1));  // and so does the peer
    EXPECT_EQ(one.b.StreamCount(), 1u);
    budget->reclaim = nullptr;

    // Streams that end give their windows back.
    ASSERT_TRUE(one.a.Reset(a2));
    one.Pump();
    EXPECT_EQ(budget->Used(), 2 * size_t{kInitialWindow});
    (void)b1;
  }
  EXPECT_EQ(budget->Used(), 0u);  // and so do sessions that end
}

TEST(YamuxTest, SharedBudgetStopsWindowGrowthAndShrinksWindowsWhenShort) {
  auto budget = std::make_shared<MemoryBudget>(8 * size_t{kInitialWindow});
  Config shared;
  shared.budget = budget;
  Pair p({}, shared);
  uint32_t id = *p.a.OpenStream();
  p.Pump();
  // A reader that keeps up doubles its window only while a quarter of the budget stays free.
  Exchange(p, {{&p.a, id}}, 16 << 20, 1 << 20);
  EXPECT_LE(budget->Used(), budget->Limit() - budget->Limit() / 4);
  EXPECT_GT(budget->Used(), size_t{kInitialWindow});

  // Other streams take the rest; at its next window update the grown stream shrinks back.
  std::vector<uint32_t> others;
  while (budget->Available() >= kInitialWindow && others.size() < 8) {
    others.push_back(*p.a.OpenStream());
    p.Pump();  // the listener takes the window from the budget as the stream arrives
  }
  const size_t before = budget->Used();
  Exchange(p, {{&p.a, id}}, 4 << 20, 1 << 20);
  EXPECT_LT(budget->Used(), before);
  EXPECT_LE(budget->Used(), budget->Limit() - budget->Limit() / 4);
}

}  // namespace
}  // namespace p2p::yamux
