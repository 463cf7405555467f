#include "norvex/crypto/sha256.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

#include "norvex/base/encoding.h"

namespace norvex::crypto {
namespace {

// GnuTLS fails these only when it is out of memory or the digest is switched off (a FIPS mode
// without SHA-256 has no such thing), neither of which a file digest can go on from.
gnutls_hash_hd_t mustCopy(gnutls_hash_hd_t h) {
  gnutls_hash_hd_t copy = gnutls_hash_copy(h);
  if (copy == nullptr) std::abort();
  return copy;
}

}  // namespace

struct Sha256::Handle {
  gnutls_hash_hd_t hash;
};

void Sha256::Release::operator()(Handle* h) const {
  gnutls_hash_deinit(h->hash, nullptr);
  delete h;
}

Sha256::Sha256() {
  gnutls_hash_hd_t h = nullptr;
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0) std::abort();
  handle_.reset(new Handle{h});
}

Sha256::~Sha256() = default;

Sha256::Sha256(const Sha256& other) : handle_(new Handle{mustCopy(other.handle_->hash)}) {}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::Update(ByteView data) {
  if (!data.empty() && gnutls_hash(handle_->hash, data.data(), data.size()) < 0) std::abort();
}

std::array<uint8_t, kSHA256Size> Sha256::Digest() const {
  // Output ends a handle's hash, so it is taken from a copy.
  gnutls_hash_hd_t last = mustCopy(handle_->hash);
  std::array<uint8_t, kSHA256Size> out{};
  gnutls_hash_deinit(last, out.data());
  return out;
}

std::string Sha256::HexDigest() const { return HexEncode(Digest()); }

}  // namespace norvex::crypto
