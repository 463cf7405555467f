/*
 * Checks the running hash in three ways: against fixed digests, against libsodium's one-shot
 * function on random data, and by continuing from a copy. The random data differs on each run, so
 * the expected values are computed beside the result instead of being listed. Failures in the
 * length sweep print the length that broke.
 */
#include "norvex/crypto/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/random.h"

namespace norvex::crypto {
namespace {

std::string sodiumHex(ByteView data) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return HexEncode(out);
}

ByteView textBytes(std::string_view s) { return AsBytes(s); }

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 h;
    h.Update(textBytes(c.input));
    EXPECT_EQ(h.HexDigest(), c.digest) << c.input.size() << " bytes";
  }
}

// Every length around the padding's boundaries, fed whole and in uneven pieces, against
// libsodium; a digest taken midway leaves the running state as it was.
TEST(Sha256Test, MatchesLibsodiumForAnyLengthAndSplit) {
  Bytes data(70 * 1024);
  FillRandom(data);
  std::vector<size_t> lengths;
  // SHA-256 padding needs 9 bytes in a 64-byte block, so 55 bytes still fit one block and 56 spill
  // into a second; 0 to 200 crosses that edge three times, at 56, 120 and 184.
  for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 65535u, 65536u, 65537u, 70u * 1024u}) lengths.push_back(n);
  for (size_t n : lengths) {
    const ByteView input = ByteView(data).first(n);
    const std::string want = sodiumHex(input);
    Sha256 whole;
    whole.Update(input);
    EXPECT_EQ(whole.HexDigest(), want) << n;
    Sha256 pieces;
    size_t done = 0;
    // Steps run 1, 4, 13, 40, 121, so pieces end at 1, 5, 18, 58 and 179, mostly inside a block;
    // min trims the last one to what remains.
    for (size_t step = 1; done < n; step = step * 3 + 1) {
      const size_t take = std::min(step, n - done);
      pieces.Update(input.subspan(done, take));
      done += take;
      // Runs when a piece ends exactly at the midpoint, as for n = 10, where the second piece ends
      // at 5.
      if (done == n / 2) (void)pieces.HexDigest();
    }
    EXPECT_EQ(pieces.HexDigest(), want) << n;
    // Asked again to show that taking a digest does not end the hash.
    EXPECT_EQ(pieces.HexDigest(), want) << n;
  }
}

TEST(Sha256Test, ACopyGoesOnFromWhereItWasTaken) {
  Bytes data(300000);
  FillRandom(data);
  Sha256 h;
  // 100001 is 1562 blocks and 33 bytes, so the copy must carry a partly filled block too.
  h.Update(ByteView(data).first(100001));
  Sha256 kept = h;
  h.Update(ByteView(data).subspan(100001));
  kept.Update(ByteView(data).subspan(100001));
  EXPECT_EQ(kept.HexDigest(), sodiumHex(data));
  EXPECT_EQ(h.HexDigest(), kept.HexDigest());
}

}  // namespace
}  // namespace norvex::crypto
