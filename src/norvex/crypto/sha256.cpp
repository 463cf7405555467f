#include "norvex/crypto/sha256.h"

#include <algorithm>
#include <cstring>

#include "norvex/base/encoding.h"
#include "norvex/crypto/sha256_internal.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace norvex::crypto {
namespace sha256_detail {
namespace {

alignas(16) constexpr uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t sha256Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t sha256LoadBig(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t);

CompressFn chooseSha256Compress() {
  return acceleratedAvailable() ? compressAccelerated : compressPortable;
}

// Chosen once, at the first hash.
CompressFn sha256Compress() {
  static const CompressFn fn = chooseSha256Compress();
  return fn;
}

}  // namespace

void compressPortable(uint32_t state[8], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = sha256LoadBig(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = sha256Rotr(w[i - 15], 7) ^ sha256Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = sha256Rotr(w[i - 2], 17) ^ sha256Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = sha256Rotr(e, 6) ^ sha256Rotr(e, 11) ^ sha256Rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + ch + kSha256RoundConstants[i] + w[i];
      const uint32_t s0 = sha256Rotr(a, 2) ^ sha256Rotr(a, 13) ^ sha256Rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if defined(__x86_64__)

bool acceleratedAvailable() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The SHA extensions keep the state as the pairs ABEF and CDGH; each group of four rounds
// takes four schedule words, and the schedule of the group after next is prepared alongside.
__attribute__((target("sha,sse4.1,ssse3"))) void compressAccelerated(uint32_t state[8],
                                                                     const uint8_t* data,
                                                                     size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefSaved = state0;
    const __m128i cdghSaved = state1;
    __m128i msg[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                  byteSwap);
      }
      __m128i words = _mm_add_epi32(
          msg[i % 4],
          _mm_load_si128(reinterpret_cast<const __m128i*>(&kSha256RoundConstants[4 * i])));
      state1 = _mm_sha256rnds2_epu32(state1, state0, words);
      if (i >= 3 && i < 15) {
        const __m128i carried = _mm_alignr_epi8(msg[i % 4], msg[(i + 3) % 4], 4);
        msg[(i + 1) % 4] = _mm_add_epi32(msg[(i + 1) % 4], carried);
        msg[(i + 1) % 4] = _mm_sha256msg2_epu32(msg[(i + 1) % 4], msg[i % 4]);
      }
      words = _mm_shuffle_epi32(words, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, words);
      if (i >= 1 && i < 13) msg[(i + 3) % 4] = _mm_sha256msg1_epu32(msg[(i + 3) % 4], msg[i % 4]);
    }
    state0 = _mm_add_epi32(state0, abefSaved);
    state1 = _mm_add_epi32(state1, cdghSaved);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

#else

bool acceleratedAvailable() { return false; }

void compressAccelerated(uint32_t state[8], const uint8_t* data, size_t blocks) {
  compressPortable(state, data, blocks);
}

#endif

}  // namespace sha256_detail

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Update(ByteView data) {
  const auto compress = sha256_detail::sha256Compress();
  total_ += data.size();
  const uint8_t* p = data.data();
  size_t left = data.size();
  if (pendingSize_ > 0) {
    const size_t take = std::min(left, pending_.size() - pendingSize_);
    std::memcpy(pending_.data() + pendingSize_, p, take);
    pendingSize_ += take;
    p += take;
    left -= take;
    if (pendingSize_ < pending_.size()) return;
    compress(state_.data(), pending_.data(), 1);
    pendingSize_ = 0;
  }
  if (left >= 64) {
    compress(state_.data(), p, left / 64);
    p += left / 64 * 64;
    left %= 64;
  }
  if (left > 0) {
    std::memcpy(pending_.data(), p, left);
    pendingSize_ = left;
  }
}

std::array<uint8_t, kSHA256Size> Sha256::Digest() const {
  Sha256 last = *this;
  const uint64_t bits = total_ * 8;
  uint8_t tail[72] = {0x80};
  // Padding to 56 bytes past a block boundary, then the length in bits, big-endian.
  const size_t pad = (pendingSize_ < 56 ? 56 : 120) - pendingSize_;
  for (int i = 0; i < 8; ++i) tail[pad + static_cast<size_t>(i)] = uint8_t(bits >> (56 - 8 * i));
  last.Update(ByteView(tail, pad + 8));
  std::array<uint8_t, kSHA256Size> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[4 * i] = uint8_t(last.state_[i] >> 24);
    out[4 * i + 1] = uint8_t(last.state_[i] >> 16);
    out[4 * i + 2] = uint8_t(last.state_[i] >> 8);
    out[4 * i + 3] = uint8_t(last.state_[i]);
  }
  return out;
}

std::string Sha256::HexDigest() const { return HexEncode(Digest()); }

}  // namespace norvex::crypto
