/*
 * Derives Argon2id keys from passwords and checks passwords against stored verifiers.
 * passwordVerifier draws a fresh salt, derives a key with it and returns both as base64url text;
 * verifyPassword decodes such a pair, derives again and compares. Both go through
 * deriveChannelPasswordKey, so the two sides share the same costs, and the returned pair does not
 * record those costs.
 */
#include "norvex/channels/password.h"

#include <argon2.h>
#include <sodium.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/random.h"
#include "norvex/channels/service.h"

namespace norvex::channels {
namespace {

ByteView textBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool fitsArgon2(size_t n) { return n <= std::numeric_limits<uint32_t>::max(); }

}  // namespace

Result<SecretBytes> argon2idDerive(const argon2idInput& in) {
  // libargon2 holds lengths in 32 bits, so this check has to come before the casts below: on a
  // 64-bit build a length of 4294967297 would otherwise be cut to 1.
  if (!fitsArgon2(in.OutLen) || !fitsArgon2(in.Password.size()) || !fitsArgon2(in.Salt.size()) ||
      !fitsArgon2(in.Secret.size()) || !fitsArgon2(in.AssociatedData.size())) {
    return Fail(NewError("argon2id: input too long"));
  }
  // libargon2 takes mutable pointers, but with the default flags it only reads the inputs and
  // neither wipes nor frees them.
  auto mut = [](ByteView b) { return const_cast<uint8_t*>(b.data()); };
  auto len = [](ByteView b) { return static_cast<uint32_t>(b.size()); };
  SecretBytes out(in.OutLen);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = mut(in.Password);
  ctx.pwdlen = len(in.Password);
  ctx.salt = mut(in.Salt);
  ctx.saltlen = len(in.Salt);
  ctx.secret = mut(in.Secret);
  ctx.secretlen = len(in.Secret);
  ctx.ad = mut(in.AssociatedData);
  ctx.adlen = len(in.AssociatedData);
  ctx.t_cost = in.TimeCost;
  ctx.m_cost = in.MemoryKiB;
  ctx.lanes = in.Lanes;
  ctx.threads = in.Lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return Fail(Errorf("argon2id: %s", argon2_error_message(rc)));
  return out;
}

// Time, memory and lane costs keep the defaults of argon2idInput. Changing those defaults changes
// the derived bytes, so verifiers stored earlier would stop matching.
Result<SecretBytes> deriveChannelPasswordKey(ByteView password, ByteView salt, size_t outLen) {
  argon2idInput in;
  in.Password = password;
  in.Salt = salt;
  in.OutLen = outLen;
  return argon2idDerive(in);
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::pair<std::string, std::string>> passwordVerifier(std::string_view password) {
  // The random source aborts the process rather than fail, so the salt always comes.
  Bytes salt = RandomBytes(kPasswordSaltSize);
  auto key = deriveChannelPasswordKey(textBytes(password), salt, kPasswordVerifierSize);
  if (!key) return Fail(Errorf("derive channel password verifier: %w", key.error()));
  return std::pair{Base64URLEncode(salt), Base64URLEncode(*key)};
}

bool verifyPassword(std::string_view password, std::string_view salt, std::string_view verifier) {
  auto saltBytes = Base64URLDecode(salt);
  auto want = Base64URLDecode(verifier);
  // An empty verifier is refused because two empty values compare equal in constantTimeEqual.
  if (!saltBytes || !want || want->empty()) return false;
  // The output length follows the stored verifier, 32 bytes for one made by passwordVerifier, so
  // the sizes match in the comparison.
  auto got = deriveChannelPasswordKey(textBytes(password), *saltBytes, want->size());
  if (!got) return false;
  return constantTimeEqual(*got, *want);
}

}  // namespace norvex::channels
