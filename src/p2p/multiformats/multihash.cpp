/*
 * Builds and reads multihashes: a varint hash code, a varint digest length, then the digest.
 * Encoding and decoding share one check of code and size, so neither accepts what the other
 * refuses.
 */
#include "p2p/multiformats/multihash.h"

#include <sodium.h>

#include "norvex/base/secret.h"
#include "p2p/multiformats/varint.h"

namespace p2p::multiformats {
namespace {

// An identity digest may have any length, even zero; callers that need more must check it
// themselves.
norvex::Result<void> checkDigest(uint64_t code, size_t size) {
  if (code != kMultihashIdentity && code != kMultihashSha2_256) {
    return norvex::Fail(norvex::Errorf("multihash: unsupported hash code 0x%x", code));
  }
  if (code == kMultihashSha2_256 && size != kSha256Size) {
    return norvex::Fail(
        norvex::Errorf("multihash: sha2-256 digest of %d bytes, want %d", size, kSha256Size));
  }
  return {};
}

}  // namespace

norvex::Result<norvex::Bytes> EncodeMultihash(uint64_t code, norvex::ByteView digest) {
  if (auto ok = checkDigest(code, digest.size()); !ok) return norvex::Fail(ok.error());
  norvex::Bytes out;
  // An upper bound: a sha2-256 multihash needs 1 + 1 + 32 = 34 bytes and 35 are reserved.
  out.reserve(2 + UvarintSize(digest.size()) + digest.size());
  // Both codes are below 0x80 and a digest length always fits a varint.
  (void)AppendUvarint(out, code);
  if (auto ok = AppendUvarint(out, digest.size()); !ok) return norvex::Fail(ok.error());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

norvex::Result<norvex::Bytes> SumMultihash(uint64_t code, norvex::ByteView data) {
  // Identity data goes in unhashed, and an unsupported code is refused by the check in
  // EncodeMultihash.
  if (code != kMultihashSha2_256) return EncodeMultihash(code, data);
  if (auto ok = norvex::InitSodium(); !ok) return norvex::Fail(ok.error());
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  return EncodeMultihash(code, digest);
}

norvex::Result<MultihashView> DecodeMultihash(norvex::ByteView bytes) {
  auto code = DecodeUvarint(bytes);
  if (!code) return norvex::Fail(norvex::Errorf("multihash: hash code: %w", code.error()));
  // DecodeUvarint fails in two ways: an error for a malformed varint, and an empty optional when
  // the input ends too early.
  if (!*code) return norvex::Fail(norvex::NewError("multihash: truncated hash code"));
  bytes = bytes.subspan((*code)->length);
  auto length = DecodeUvarint(bytes);
  if (!length) return norvex::Fail(norvex::Errorf("multihash: digest length: %w", length.error()));
  if (!*length) return norvex::Fail(norvex::NewError("multihash: truncated digest length"));
  bytes = bytes.subspan((*length)->length);
  // Refuses trailing bytes as well as missing ones, and compares before anything relies on the
  // declared length.
  if ((*length)->value != bytes.size()) {
    return norvex::Fail(norvex::Errorf("multihash: digest length %d but %d bytes follow",
                                       (*length)->value, bytes.size()));
  }
  if (auto ok = checkDigest((*code)->value, bytes.size()); !ok) return norvex::Fail(ok.error());
  return MultihashView{(*code)->value, bytes};
}

}  // namespace p2p::multiformats
