/*
 * Tests the channel with fixed keys and repeatable data, sealing on one end and opening on the
 * other. The tests cover frames cut at odd places, nonce runs reserved and used out of order,
 * running out of nonces, opening in the caller's buffer and which errors last. Tampering goes by
 * position in a frame: two length bytes, then the ciphertext, then a 16-byte tag. Opening moves
 * the nonce on, so a test that needs the same frames again starts from a fresh session or a copied
 * opener.
 */
#include "p2p/noise/session.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

namespace p2p::noise {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
  Session a;
  Session b;
};

// The keys are crossed: a sends with k1 and b receives with it, and k2 serves the other way.
Pair Sessions() {
  std::array<uint8_t, CipherState::kKeySize> k1{}, k2{};
  k1.fill(1);
  k2.fill(2);
  return {Session(CipherState(k1), CipherState(k2)), Session(CipherState(k2), CipherState(k1))};
}

// Gives the same bytes for the same n. The unsigned arithmetic wraps at 32 bits by definition, and
// the top byte is used because the low bits of such a generator repeat after few steps.
Bytes Pattern(size_t n) {
  Bytes out(n);
  uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

TEST(SessionTest, LargeRoundTripInOddPieces) {
  auto [a, b] = Sessions();
  // Three full frames and one of 4321 bytes; the one-byte Encrypt below adds a fifth, since each
  // call starts a new frame.
  const Bytes message = Pattern(3 * Session::kMaxPlaintextSize + 4321);
  Bytes wire;
  ASSERT_TRUE(a.Encrypt(message, wire));
  ASSERT_TRUE(a.Encrypt(Bytes{42}, wire));
  // Full frames first, each at the largest size the two-byte length allows.
  EXPECT_EQ(wire[0], 0xff);
  EXPECT_EQ(wire[1], 0xff);
  EXPECT_EQ(wire.size(), message.size() + 1 + 5 * (2 + CipherState::kTagSize));

  Bytes plain;
  // The first piece holds only half a length prefix. The last is cut to the 68883 bytes left and
  // finishes the third, fourth and fifth frames in one call.
  const size_t pieces[] = {1, 2, 7, 65536, 3, 65537, 1000, 131071};
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
    ASSERT_TRUE(b.Decrypt(std::span(wire).subspan(at, n), plain));
    at += n;
  }
  ASSERT_TRUE(b.CheckEnd());
  Bytes want = message;
  want.push_back(42);
  EXPECT_EQ(plain, want);
}

TEST(SessionTest, ReservedRunsSealAndOpenAsOneHalfWould) {
  std::array<uint8_t, CipherState::kKeySize> k{};
  k.fill(3);
  // Six frames, five full and one of 100 bytes. The cut falls after the third, on a frame border,
  // as Reserve needs.
  const Bytes message = Pattern(5 * kMaxPlaintextSize + 100);
  const size_t cut = 3 * kMaxPlaintextSize;
  Sealer alone{CipherState(k)};
  Bytes want;
  ASSERT_TRUE(alone.Encrypt(message, want));

  // The later run first: each stands on its own nonces.
  Sealer rest{CipherState(k)};
  // first gets the nonces of frames one to three, and rest goes on with the fourth.
  auto first = rest.Reserve(cut);
  ASSERT_TRUE(first);
  Bytes tail, wire;
  ASSERT_TRUE(rest.Encrypt(std::span(message).subspan(cut), tail));
  ASSERT_TRUE(first->Encrypt(std::span(message).first(cut), wire));
  wire.insert(wire.end(), tail.begin(), tail.end());
  EXPECT_EQ(wire, want);

  // kMaxMessageSize already counts the tag, so only the prefix is added for each of the three full
  // frames.
  const size_t cutWire = 3 * (kLengthPrefixSize + kMaxMessageSize);
  Opener opener{CipherState(k)};
  auto firstOpener = opener.Reserve(3);
  ASSERT_TRUE(firstOpener);
  Bytes later, plain;
  ASSERT_TRUE(opener.Decrypt(std::span(wire).subspan(cutWire), later));
  ASSERT_TRUE(firstOpener->Decrypt(std::span(wire).first(cutWire), plain));
  plain.insert(plain.end(), later.begin(), later.end());
  EXPECT_EQ(plain, message);

  // A forged frame in a reserved run fails that run.
  Opener again{CipherState(k)};
  auto forgedRun = again.Reserve(3);
  ASSERT_TRUE(forgedRun);
  // Byte 9 of the second frame, prefix included, so it lies in the ciphertext: the first frame
  // still opens and the second is refused.
  wire[kLengthPrefixSize + kMaxMessageSize + 9] ^= 1;
  plain.clear();
  auto r = forgedRun->Decrypt(std::span(wire).first(cutWire), plain);
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), ErrAuthentication));
}

TEST(SessionTest, ReservingPastTheLastNonceTakesNothing) {
  std::array<uint8_t, CipherState::kKeySize> k{};
  CipherState c(k);
  c.SetNonce(std::numeric_limits<uint64_t>::max() - 2);  // two nonces left
  Sealer sealer{c};
  Opener opener{c};
  // One byte more than two full frames needs a third nonce.
  auto tooMany = sealer.Reserve(2 * kMaxPlaintextSize + 1);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(norvex::IsError(tooMany.error(), ErrNonceExhausted));
  auto tooManyFrames = opener.Reserve(3);
  ASSERT_FALSE(tooManyFrames);
  EXPECT_TRUE(norvex::IsError(tooManyFrames.error(), ErrNonceExhausted));
  // What fits is still there to take, and then nothing is left.
  Bytes out;
  // The reserved sealer is dropped at once, but its two nonces stay taken, so even a single byte
  // cannot be sealed next.
  ASSERT_TRUE(sealer.Reserve(2 * kMaxPlaintextSize));
  EXPECT_FALSE(sealer.Encrypt(Bytes{1}, out));
  ASSERT_TRUE(opener.Reserve(2));
  EXPECT_FALSE(opener.Reserve(1));
}

TEST(SessionTest, FinishPartialTakesOnlyTheRestOfItsFrame) {
  auto [a, b] = Sessions();
  const Bytes one = Pattern(1000), two = Pattern(3000);
  Bytes wire;
  ASSERT_TRUE(a.Encrypt(one, wire));
  const size_t firstFrame = wire.size();
  ASSERT_TRUE(a.Encrypt(two, wire));
  auto halves = std::move(b).Split();
  const Opener& opener = halves.second;
  Bytes plain;
  // 1 stops inside the length prefix, 10 after eight bytes of ciphertext.
  for (size_t held : {size_t{1}, size_t{10}}) {
    SCOPED_TRACE(held);
    // Each round works on copies, because opening moves the opener on and writes plaintext over
    // the wire bytes.
    Opener o = opener;
    Bytes copy = wire;
    ASSERT_TRUE(o.DecryptInPlace(std::span(copy).first(held),
                                 [](std::span<const uint8_t>) { return norvex::Result<void>{}; }));
    ASSERT_TRUE(o.Partial());
    // Refused because part of a frame is held. The refusal does not end o, which completes the
    // frame below.
    EXPECT_FALSE(o.Reserve(1));
    plain.clear();
    auto taken = o.FinishPartial(std::span(copy).subspan(held), [&](std::span<const uint8_t> p) {
      plain.assign(p.begin(), p.end());
      return norvex::Result<void>{};
    });
    ASSERT_TRUE(taken);
    // The first frame is 1000 + 2 + 16 = 1018 bytes, so with 10 held 1008 are taken and the second
    // frame is left alone.
    EXPECT_EQ(*taken, firstFrame - held);
    EXPECT_EQ(plain, one);
    EXPECT_FALSE(o.Partial());
    plain.clear();
    ASSERT_TRUE(o.Decrypt(std::span(copy).subspan(firstFrame), plain));
    EXPECT_EQ(plain, two);
  }
}

TEST(SessionTest, DecryptInPlaceOpensFramesWhereTheyLie) {
  auto [a, b] = Sessions();
  const Bytes message = Pattern(3 * Session::kMaxPlaintextSize + 4321);
  Bytes wire;
  ASSERT_TRUE(a.Encrypt(message, wire));
  const size_t wholeFrame = 2 + Session::kMaxPlaintextSize + CipherState::kTagSize;
  Bytes plain;
  int sunk = 0, inWire = 0;
  auto sink = [&](std::span<const uint8_t> p) -> norvex::Result<void> {
    ++sunk;
    // Tells plaintext opened in the caller's bytes from plaintext opened where the reader holds a
    // frame that came in pieces.
    if (p.data() >= wire.data() && p.data() < wire.data() + wire.size()) ++inWire;
    plain.insert(plain.end(), p.begin(), p.end());
    return {};
  };
  // One whole frame, then the rest cut inside frames and inside a length prefix.
  const size_t pieces[] = {wholeFrame, 1, 70000, 3, wholeFrame, 65536};
  size_t at = 0;
  for (size_t i = 0; at < wire.size(); ++i) {
    const size_t n = std::min(pieces[i % std::size(pieces)], wire.size() - at);
    ASSERT_TRUE(b.DecryptInPlace(std::span(wire).subspan(at, n), sink));
    at += n;
  }
  ASSERT_TRUE(b.CheckEnd());
  EXPECT_EQ(plain, message);
  // One call for each frame however the bytes were cut: three full ones and the 4321-byte rest.
  EXPECT_EQ(sunk, 4);
  EXPECT_GE(inWire, 1);  // the whole frame was opened in the caller's bytes

  // The sink's error comes back as it is; the session goes on.
  const auto refused = norvex::NewError("sink refused");
  Bytes more;
  ASSERT_TRUE(a.Encrypt(Bytes{1, 2}, more));
  ASSERT_TRUE(a.Encrypt(Bytes{3}, more));
  // Refuses the two-byte frame, which stops the loop before the second frame is taken.
  auto r = b.DecryptInPlace(more, [&](std::span<const uint8_t>) -> norvex::Result<void> {
    return norvex::Fail(refused);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(norvex::IsError(r.error(), refused));
  Bytes last;
  ASSERT_TRUE(a.Encrypt(Bytes{4}, last));
  plain.clear();
  // The refused frame counts as opened, so b expects the second one next: 2 length bytes, 1 of
  // plaintext and 16 of tag make the last 19.
  ASSERT_TRUE(b.DecryptInPlace(std::span(more).subspan(more.size() - 19), sink));
  ASSERT_TRUE(b.DecryptInPlace(last, sink));
  EXPECT_EQ(plain, (Bytes{3, 4}));

  // A damaged frame ends the session.
  Bytes bad;
  ASSERT_TRUE(a.Encrypt(Bytes{5}, bad));
  bad.back() ^= 1;
  EXPECT_TRUE(norvex::IsError(b.DecryptInPlace(bad, sink).error(), ErrAuthentication));
  EXPECT_FALSE(b.DecryptInPlace(last, sink));
}

TEST(SessionTest, HoldsACutFrameUntilItIsWhole) {
  auto [a, b] = Sessions();
  Bytes wire;
  ASSERT_TRUE(a.Encrypt(Bytes{'a', 'b', 'c'}, wire));
  Bytes plain;
  // The frame is 3 + 18 = 21 bytes; this feeds the first 20 one at a time.
  for (size_t i = 0; i + 1 < wire.size(); ++i) {
    ASSERT_TRUE(b.Decrypt(std::span(wire).subspan(i, 1), plain));
  }
  EXPECT_TRUE(plain.empty());
  // The error here does not end the session, so the last byte can still complete the frame.
  EXPECT_FALSE(b.CheckEnd());
  ASSERT_TRUE(b.Decrypt(std::span(wire).last(1), plain));
  EXPECT_EQ(plain, (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(b.CheckEnd());
}

TEST(SessionTest, DamagedFramesEndTheSession) {
  Bytes good;
  {
    // Every call of Sessions uses the same keys and starts the nonces over, so this frame is valid
    // as the first one for each new b below.
    auto [a, b] = Sessions();
    ASSERT_TRUE(a.Encrypt(Bytes{'h', 'e', 'l', 'l', 'o'}, good));
  }
  struct Case {
    const char* name;
    Bytes wire;
    bool authentication;  // refused for its tag, not its shape
  } cases[] = {
      {"ciphertext changed",
       [&] {
         Bytes w = good;
         // The second byte of ciphertext, just after the length prefix and one byte.
         w[3] ^= 0x80;
         return w;
       }(),
       true},
      {"tag changed",
       [&] {
         Bytes w = good;
         w.back() ^= 1;
         return w;
       }(),
       true},
      {"replayed",
       [&] {
         Bytes w = good;
         // The first copy opens; the second meets the next nonce, so its tag no longer fits.
         w.insert(w.end(), good.begin(), good.end());
         return w;
       }(),
       true},
      {"shorter than a tag", Bytes{0x00, 0x05, 1, 2, 3, 4, 5}, false},
      {"empty frame", Bytes{0x00, 0x00}, false},
  };
  for (const auto& c : cases) {
    auto [a, b] = Sessions();
    Bytes plain;
    auto got = b.Decrypt(c.wire, plain);
    ASSERT_FALSE(got) << c.name;
    // The two short frames are refused by their size before any tag is checked, so their error is
    // a different one.
    EXPECT_EQ(IsError(got.error(), ErrAuthentication), c.authentication) << c.name;
    EXPECT_FALSE(b.Decrypt(good, plain)) << c.name << ": the failure must stick";
    // Sending is refused as well, because the session records the error of its receiving half.
    EXPECT_FALSE(b.Encrypt(Bytes{1}, plain)) << c.name;
  }
}

}  // namespace
}  // namespace p2p::noise
