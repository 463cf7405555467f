/*
 * Checks the wire format, the browse cache and the entry queue without a network. Small record
 * builders feed announcement, which makes a full response for one instance; the message tests
 * encode and decode it, and the cache tests apply it. Time is passed to the cache as an argument,
 * so minutes of ageing are tested without waiting. The queue test alone uses threads and a real
 * deadline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "norvex/base/cancel_scope.h"
#include "platform/mdns/browser_internal.h"
#include "platform/mdns/entry_queue.h"
#include "platform/mdns/message.h"

namespace platform::mdns {
namespace {

using norvex::Bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Name kService = {"_norvex", "_udp", "local"};

// Leaves cacheFlush unset, unlike the other builders: many instances share the PTR name, so one
// answer must not push out the others.
Record ptr(const std::string& instance, uint32_t ttl = 4500) {
  Record r;
  r.name = kService;
  r.type = kTypePTR;
  r.ttl = ttl;
  r.target = Join({instance}, kService);
  return r;
}

Record srv(const std::string& instance, const std::string& host, uint16_t port,
           uint32_t ttl = 120) {
  Record r;
  r.name = Join({instance}, kService);
  r.type = kTypeSRV;
  r.cacheFlush = true;
  r.ttl = ttl;
  r.port = port;
  r.target = {host, "local"};
  return r;
}

Record txt(const std::string& instance, std::vector<std::string> strings, uint32_t ttl = 4500) {
  Record r;
  r.name = Join({instance}, kService);
  r.type = kTypeTXT;
  r.cacheFlush = true;
  r.ttl = ttl;
  r.txt = std::move(strings);
  return r;
}

Record a(const std::string& host, std::array<uint8_t, 4> addr, uint32_t ttl = 120) {
  Record r;
  r.name = {host, "local"};
  r.type = kTypeA;
  r.cacheFlush = true;
  r.ttl = ttl;
  r.a = addr;
  return r;
}

// The host takes the instance's name, so the SRV target and the A record match. A ttl of 0 turns
// all four records into a goodbye; any other value applies to SRV and A, while PTR and TXT keep
// 4500.
Message announcement(const std::string& instance, std::array<uint8_t, 4> addr, uint32_t ttl = 120) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = {ptr(instance, ttl ? 4500 : 0), srv(instance, instance, 4242, ttl),
               txt(instance, {"v=1", "k=v"}, ttl ? 4500 : 0), a(instance, addr, ttl)};
  return m;
}

TEST(Message, RoundTripsWithCompressionAndFlags) {
  // The dot is part of one label here, not a separator, so the text form below must show it
  // escaped.
  Message m = announcement("My Peer.x", {10, 0, 0, 2});
  Record six;
  six.name = {"My Peer-x", "local"};
  six.type = kTypeAAAA;
  six.ttl = 120;
  six.aaaa = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  m.additionals.push_back(six);
  Record other;
  other.name = {"x"};
  other.type = 47;  // NSEC, carried as is
  // Decode has no case for this type, so the bytes must come back untouched in raw.
  other.raw = {1, 2, 3};
  m.additionals.push_back(other);
  m.questions.push_back(Question{.name = kService, .type = kTypePTR, .unicastResponse = true});

  auto wire = Encode(m);
  ASSERT_TRUE(wire) << wire.error().Text();
  // "_norvex._udp.local." is written once; later names point at it.
  EXPECT_LT(wire->size(), 200u);
  auto back = Decode(*wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->IsResponse());
  ASSERT_EQ(back->answers.size(), 4u);
  EXPECT_EQ(NameText(back->answers[0].target), "My Peer\\.x._norvex._udp.local.");
  EXPECT_FALSE(back->answers[0].cacheFlush);
  EXPECT_TRUE(back->answers[1].cacheFlush);
  EXPECT_EQ(back->answers[1].port, 4242);
  EXPECT_EQ(NameText(back->answers[1].target), "My Peer\\.x.local.");
  EXPECT_THAT(back->answers[2].txt, ElementsAre("v=1", "k=v"));
  EXPECT_EQ(back->answers[3].a, (std::array<uint8_t, 4>{10, 0, 0, 2}));
  EXPECT_EQ(back->additionals[0].aaaa, six.aaaa);
  EXPECT_EQ(back->additionals[1].raw, (Bytes{1, 2, 3}));
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  // Names compare without regard to ASCII case, so the spelling of the query does not matter.
  EXPECT_TRUE(SameName(back->questions[0].name, {"_NORVEX", "_udp", "Local"}));
  // Decoding and encoding again gives the same bytes.
  EXPECT_EQ(*Encode(*back), *wire);
}

TEST(Message, EncodeRefusesWhatTheWireCannotHold) {
  Message m;
  m.flags = kFlagResponse;
  m.answers = {a(std::string(64, 'h'), {1, 2, 3, 4})};
  EXPECT_THAT(Encode(m).error().Text(), HasSubstr("longer than 63"));
  // Each label is within 63 bytes, so the total alone is at fault: 1 + 5 * 61 = 306 bytes.
  Name longName(5, std::string(60, 'n'));
  m.answers = {a("h", {1, 2, 3, 4})};
  m.answers[0].name = longName;
  EXPECT_THAT(Encode(m).error().Text(), HasSubstr("longer than 255"));
  // One byte more than the length byte in front of a string can express.
  m.answers = {txt("i", {std::string(256, 't')})};
  EXPECT_THAT(Encode(m).error().Text(), HasSubstr("txt string of 256 bytes"));
  m.answers.clear();
  // Each record takes at least 61 bytes besides its name (10 fixed, 1 length byte, 50 text), so
  // 200 of them pass 12000 bytes even with names compressed.
  for (int i = 0; i < 200; ++i)
    m.answers.push_back(txt("i" + std::to_string(i), {std::string(50, 't')}));
  EXPECT_THAT(Encode(m).error().Text(), HasSubstr("larger than 9000"));
}

// Twelve bytes: a zero id, the response flags, then the four counts, of which the last two stay
// zero. The body therefore starts at offset 12, which the pointers in the cases below rely on.
Bytes header(uint16_t qd, uint16_t an) {
  return {0,
          0,
          0x84,
          0,
          static_cast<uint8_t>(qd >> 8),
          static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8),
          static_cast<uint8_t>(an),
          0,
          0,
          0,
          0};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case breaks one rule of the format, and the error text shows that the intended check caught
// it rather than another one.
TEST(Message, DecodeDropsMalformedMessages) {
  const Bytes good = *Encode(announcement("peer", {10, 0, 0, 2}));
  // Five labels of 60 bytes: four bring the name to 245 bytes, and the fifth takes it to 306, past
  // the limit of 255.
  Bytes longName;
  for (int i = 0; i < 5; ++i) {
    longName.push_back(60);
    longName.insert(longName.end(), 60, 'n');
  }
  longName.push_back(0);
  struct Case {
    std::string what;
    Bytes wire;
    std::string error;
  };
  // The pointer {0xC0, 12} leads to the offset it stands at, so it is refused. Forty claimed
  // records would need at least 440 bytes. The SRV data takes 9 bytes where its length says 7. In
  // the TXT cases the 5 bytes are present in the message but lie beyond the record's end, so a
  // check against the message end alone would let them through.
  const std::vector<Case> cases = {
      {"empty", {}, "dns message truncated"},
      {"short header", Bytes(good.begin(), good.begin() + 11), "dns message truncated"},
      {"cut in a record", Bytes(good.begin(), good.end() - 3), "dns message truncated"},
      {"over 9000 bytes", Bytes(9001, 0), "dns message of 9001 bytes is larger than 9000"},
      {"pointer to itself", cat(header(1, 0), {0xC0, 12, 0, 1, 0, 1}), "compression pointer loops"},
      {"pointer forwards", cat(header(1, 0), {0xC0, 14, 0, 1, 0, 1, 0}),
       "compression pointer loops"},
      {"two pointers in a loop",
       cat(header(2, 0), {1, 'a', 0xC0, 17, 0, 1, 0, 1, 0xC0, 12, 0, 1, 0, 1}),
       "compression pointer loops"},
      {"label type 0x40", cat(header(1, 0), {0x40, 'a', 0, 0, 1, 0, 1}), "label longer than 63"},
      {"name over 255", cat(header(1, 0), cat(longName, {0, 1, 0, 1})), "name longer than 255"},
      {"more records than held", cat(header(0, 40), Bytes(good.begin() + 12, good.end())),
       "claims 40 entries"},
      {"A of 5 bytes", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 5, 1, 2, 3, 4, 5}),
       "dns A record of 5 bytes"},
      {"SRV data past its length",
       cat(header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0, 0, 1, 1, 'h', 0}),
       "does not fit its length"},
      {"TXT string past its length",
       cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'x', 0, 0, 0, 0}),
       "txt string of 5 bytes does not fit its record"},
      {"TXT length byte last in its record",
       cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 1, 5, 'x', 0, 0, 0, 0}),
       "txt string of 5 bytes does not fit its record"},
  };
  for (const auto& c : cases) {
    auto m = Decode(c.wire);
    ASSERT_FALSE(m) << c.what;
    EXPECT_THAT(m.error().Text(), HasSubstr(c.error)) << c.what;
  }
}

using Clock = std::chrono::steady_clock;

TEST(BrowseCache, HandsOutCompleteInstancesOnceAndAgainWhenTheyChange) {
  BrowseCache cache(kService, 16);
  const auto t0 = Clock::now();
  // The PTR alone is not an entry; the browser asks for the rest.
  Message first;
  first.flags = kFlagResponse;
  first.answers = {ptr("peer")};
  cache.Apply(first, t0);
  EXPECT_TRUE(cache.Ready().empty());
  auto missing = cache.Missing(t0);
  // No A question yet: the host is unknown until an SRV record names it.
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0].type, kTypeSRV);
  EXPECT_EQ(missing[1].type, kTypeTXT);
  EXPECT_TRUE(cache.Missing(t0 + std::chrono::milliseconds(500)).empty());  // once a second

  cache.Apply(announcement("peer", {10, 0, 0, 2}), t0);
  auto ready = cache.Ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].Instance, "peer");
  EXPECT_EQ(ready[0].Service, "_norvex._udp");
  EXPECT_EQ(ready[0].Domain, "local.");
  EXPECT_EQ(ready[0].HostName, "peer.local.");
  EXPECT_EQ(ready[0].Port, 4242);
  EXPECT_THAT(ready[0].Text, ElementsAre("v=1", "k=v"));
  EXPECT_THAT(ready[0].AddrIPv4, ElementsAre(std::array<uint8_t, 4>{10, 0, 0, 2}));

  // The same announcement again changes nothing; a new address is a change.
  cache.Apply(announcement("peer", {10, 0, 0, 2}), t0 + std::chrono::seconds(1));
  EXPECT_TRUE(cache.Ready().empty());
  // The A record carries cacheFlush, so the new address replaces the old one instead of joining
  // it.
  cache.Apply(announcement("peer", {10, 0, 0, 9}), t0 + std::chrono::seconds(2));
  ready = cache.Ready();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_THAT(ready[0].AddrIPv4, ElementsAre(std::array<uint8_t, 4>{10, 0, 0, 9}));

  // Host records age: at 80% of their lifetime the browser asks again, at the end they go.
  EXPECT_THAT(cache.Missing(t0 + std::chrono::seconds(100)).size(), 2u);  // SRV and A
  // SRV and A were last heard at 2 s with a TTL of 120 s, so they are due for refresh at 98 s and
  // gone after 122 s. The PTR lasts 4500 s and keeps the instance cached, though it is no longer
  // complete.
  cache.Expire(t0 + std::chrono::seconds(125));
  EXPECT_TRUE(cache.Ready().empty());
  EXPECT_EQ(cache.Instances(), 1u);

  // A goodbye withdraws the instance and is counted; an announcement after it is new again.
  cache.Apply(announcement("peer", {10, 0, 0, 9}, 0), t0 + std::chrono::seconds(126));
  EXPECT_EQ(cache.Instances(), 0u);
  EXPECT_EQ(cache.Goodbyes(), 1u);
  cache.Apply(announcement("peer", {10, 0, 0, 9}), t0 + std::chrono::seconds(127));
  // The entry equals the one handed out before the goodbye, yet it comes again, because the
  // instance was forgotten in between.
  EXPECT_EQ(cache.Ready().size(), 1u);
}

// Sends 1000 instances into a cache for 64, each with 41 addresses and with records that no PTR
// announces, to show that neither the instances nor their addresses grow without limit.
TEST(BrowseCache, StaysWithinItsBoundUnderAFlood) {
  BrowseCache cache(kService, 64);
  const auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    Message m = announcement("p" + std::to_string(i), {10, 0, 0, 2});
    // Records for names nobody announced are not kept at all.
    m.additionals.push_back(a("stranger" + std::to_string(i), {10, 0, 0, 3}));
    m.additionals.push_back(srv("unannounced" + std::to_string(i), "x", 1));
    for (int k = 0; k < 40; ++k) {
      m.additionals.push_back(a("p" + std::to_string(i), {10, 1, static_cast<uint8_t>(k), 1}));
      // Without the flush bit the 40 different addresses add up instead of replacing each other,
      // so the cap per host has to stop them.
      m.additionals.back().cacheFlush = false;
    }
    cache.Apply(m, t0);
  }
  EXPECT_EQ(cache.Instances(), 64u);
  auto ready = cache.Ready();
  ASSERT_EQ(ready.size(), 64u);
  EXPECT_EQ(ready.front().Instance, "p999");  // the most recent are kept
  EXPECT_EQ(ready.front().AddrIPv4.size(), BrowseCache::kMaxAddressesPerHost);
  // Records for other service types leave the cache alone.
  Message other = announcement("elsewhere", {10, 0, 0, 2});
  // The SRV and TXT records stay under kService, but with no PTR there to announce the instance
  // they are dropped as well.
  other.answers[0].name = {"_other", "_udp", "local"};
  cache.Apply(other, t0);
  EXPECT_TRUE(cache.Ready().empty());
}

TEST(EntryQueue, SendWaitsForTheReceiverAndCloseEndsBothSides) {
  EntryQueue q;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    Entry e;
    e.Instance = "one";
    EXPECT_TRUE(q.Send(norvex::Context::Background(), e));
    sent = true;
  });
  // Either side may come first: Receive waits for a filled slot, and Send waits until the slot was
  // emptied.
  auto got = q.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Instance, "one");
  sender.join();
  EXPECT_TRUE(sent);

  // A send nobody takes is withdrawn when its context ends.
  {
    // Nobody receives during these 20 ms, so Send can end by the deadline alone.
    norvex::CancelScope scope(norvex::Context::Background(), std::chrono::milliseconds(20));
    auto r = q.Send(scope, Entry{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(norvex::IsError(r.error(), norvex::ErrDeadlineExceeded));
  }
  std::thread closer([&] { q.Close(); });
  // Getting nothing also proves that the entry withdrawn above left the slot, since Receive would
  // hand out a filled slot even after Close. It makes no difference whether Close runs before or
  // during the wait.
  EXPECT_FALSE(q.Receive());
  closer.join();
  EXPECT_TRUE(
      norvex::IsError(q.Send(norvex::Context::Background(), Entry{}).error(), ErrQueueClosed));
  q.Close();  // once more: nothing
}

}  // namespace
}  // namespace platform::mdns
