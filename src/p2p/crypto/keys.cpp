/*
 * Wraps libsodium's Ed25519 operations and converts keys to and from a two-field protobuf message.
 * Decoding runs from the Unmarshal functions through decodeKeyMessage, which returns a view into
 * the caller's bytes, to the FromBytes functions, which check lengths and build the key. Encoding
 * uses one template for public and private keys. A private key is built in FromSeed, even when it
 * arrives in a longer form, so libsodium is initialised before any key can sign.
 */
#include "p2p/crypto/keys.h"

#include <sodium.h>

#include <optional>

#include "p2p/crypto/sodium.h"

namespace p2p::crypto {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// Both key messages are {KeyType Type = 1; bytes Data = 2}. They are decoded by hand: the
// encoding must be deterministic, a peer's key must be refused exactly when malformed, and a
// generated message would keep private key bytes in strings nobody wipes.
constexpr uint8_t kTypeTag = 0x08;  // field 1, varint
constexpr uint8_t kDataTag = 0x12;  // field 2, length-delimited

// The data member points into the decoded input and is valid only as long as those bytes are. No
// key bytes are copied here, so none need wiping.
struct KeyMessage {
  uint64_t type = 0;
  std::span<const uint8_t> data;
};

// Reads seven bits per byte, lowest group first, and moves in past the number only on success. The
// bytes ac 02 give 0x2c + (2 << 7) = 44 + 256 = 300. Empty input, or input that ends on a
// continuation byte, gives nothing.
std::optional<uint64_t> readVarint(std::span<const uint8_t>& in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    const uint8_t b = in[i];
    // Nine bytes carry 63 bits, so the tenth has room for a single one.
    if (i == 9 && b > 1) return std::nullopt;  // beyond 64 bits
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      in = in.subspan(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

// Null for a number without a name here, in which case the caller prints the number itself.
const char* keyTypeName(uint64_t type) {
  switch (type) {
    case 0:
      return "RSA";
    case 1:
      return "Ed25519";
    case 2:
      return "Secp256k1";
    case 3:
      return "ECDSA";
    default:
      return nullptr;
  }
}

Result<KeyMessage> decodeKeyMessage(std::span<const uint8_t> in) {
  KeyMessage msg;
  bool haveType = false;
  bool haveData = false;
  while (!in.empty()) {
    const auto tag = readVarint(in);
    if (!tag) return Fail(norvex::NewError("truncated field tag"));
    // The low three bits are the wire type and the rest the field number: 0x12 is 18, so field 2
    // with wire type 2. The fields may come in either order, but each only once.
    const uint64_t field = *tag >> 3;
    const uint64_t wire = *tag & 7;
    if (field == 1 && wire == 0) {
      if (haveType) return Fail(norvex::NewError("repeated Type field"));
      const auto v = readVarint(in);
      if (!v) return Fail(norvex::NewError("truncated Type field"));
      msg.type = *v;
      haveType = true;
    } else if (field == 2 && wire == 2) {
      if (haveData) return Fail(norvex::NewError("repeated Data field"));
      const auto n = readVarint(in);
      // The length has already been consumed, so in.size() is what remains. Comparing before the
      // cast to size_t keeps a huge length from being cut down to one that fits.
      if (!n || *n > in.size()) return Fail(norvex::NewError("truncated Data field"));
      msg.data = in.first(static_cast<size_t>(*n));
      in = in.subspan(static_cast<size_t>(*n));
      haveData = true;
    } else {
      return Fail(Errorf("unexpected field %d with wire type %d", field, wire));
    }
  }
  if (!haveType) return Fail(norvex::NewError("missing Type field"));
  if (!haveData) return Fail(norvex::NewError("missing Data field"));
  // Checked last, so ErrBadKeyType is given only for a message that is otherwise complete. A
  // malformed one gets its own error whatever its type.
  if (msg.type != static_cast<uint64_t>(KeyType::kEd25519)) {
    if (const char* name = keyTypeName(msg.type))
      return Fail(Errorf("%w: %s", ErrBadKeyType, name));
    return Fail(Errorf("%w: %d", ErrBadKeyType, msg.type));
  }
  return msg;
}

template <class Out>
void encodeKeyMessage(std::span<const uint8_t> data, Out& out) {
  // Both payload sizes fit one varint byte, which keeps the encoding minimal.
  static_assert(PrivateKey::kSize < 0x80);
  // Reserves the whole message at once, 4 + 32 = 36 bytes for a public key or 4 + 64 = 68 for a
  // private one, so the appends need not reallocate and move secret bytes about.
  out.reserve(4 + data.size());
  out.push_back(kTypeTag);
  out.push_back(static_cast<uint8_t>(KeyType::kEd25519));
  out.push_back(kDataTag);
  out.push_back(static_cast<uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

Result<PublicKey> PublicKey::FromBytes(std::span<const uint8_t> raw) {
  if (raw.size() != kSize) {
    return Fail(Errorf("crypto: Ed25519 public key has %d bytes, want %d", raw.size(), kSize));
  }
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.bytes_.begin());
  return key;
}

bool PublicKey::Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
  // libsodium takes a bare pointer and reads 64 bytes from it, so a shorter signature must be
  // stopped here.
  if (signature.size() != kSignatureSize) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     bytes_.data()) == 0;
}

std::vector<uint8_t> PublicKey::Marshal() const {
  std::vector<uint8_t> out;
  encodeKeyMessage(bytes_, out);
  return out;
}

Result<PublicKey> UnmarshalPublicKey(std::span<const uint8_t> data) {
  auto msg = decodeKeyMessage(data);
  if (!msg) return Fail(Errorf("crypto: decode public key: %w", msg.error()));
  // FromBytes would refuse the size as well; testing it here lets the error say that decoding
  // failed.
  if (msg->data.size() != PublicKey::kSize) {
    return Fail(Errorf("crypto: decode public key: Ed25519 key has %d bytes, want %d",
                       msg->data.size(), PublicKey::kSize));
  }
  return PublicKey::FromBytes(msg->data);
}

Result<PrivateKey> PrivateKey::FromSeed(std::span<const uint8_t> seed) {
  if (auto ok = InitSodium(); !ok) return Fail(ok.error());
  if (seed.size() != kSeedSize) {
    return Fail(Errorf("crypto: Ed25519 seed has %d bytes, want %d", seed.size(), kSeedSize));
  }
  PrivateKey key;
  std::array<uint8_t, PublicKey::kSize> pub;
  crypto_sign_seed_keypair(pub.data(), key.secret_.data(), seed.data());
  // Cannot fail, since pub has exactly the size FromBytes asks for.
  key.public_ = *PublicKey::FromBytes(pub);
  return key;
}

Result<PrivateKey> PrivateKey::FromBytes(std::span<const uint8_t> seed_and_public) {
  if (seed_and_public.size() != kSize) {
    return Fail(
        Errorf("crypto: Ed25519 private key has %d bytes, want %d", seed_and_public.size(), kSize));
  }
  // The key is rebuilt from bytes 0 to 31 alone; bytes 32 to 63 serve only for the comparison
  // below.
  auto key = FromSeed(seed_and_public.first(kSeedSize));
  if (!key) return key;
  // A public half from another seed would make every signature fail to verify.
  if (sodium_memcmp(key->public_.Bytes().data(), seed_and_public.data() + kSeedSize,
                    PublicKey::kSize) != 0) {
    return Fail(norvex::NewError("crypto: Ed25519 private key does not match its public key"));
  }
  return key;
}

// Each copy of a key wipes its own array, so destroying one leaves the others usable. A plain
// memset on a dying object could be optimised away; sodium_memzero is not.
PrivateKey::~PrivateKey() { sodium_memzero(secret_.data(), secret_.size()); }

Signature PrivateKey::Sign(std::span<const uint8_t> message) const {
  Signature sig;
  // The null pointer skips the length output, which is fixed at 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

SecretBytes PrivateKey::Marshal() const {
  SecretBytes out;
  encodeKeyMessage(secret_, out);
  return out;
}

Result<PrivateKey> UnmarshalPrivateKey(std::span<const uint8_t> data) {
  auto msg = decodeKeyMessage(data);
  if (!msg) return Fail(Errorf("crypto: decode private key: %w", msg.error()));
  std::span<const uint8_t> d = msg->data;
  constexpr size_t kLegacySize = PrivateKey::kSize + PublicKey::kSize;
  // The 96 bytes are seed, public key and public key again. Bytes 32 to 63 must equal 64 to 95;
  // then the first 64 go on to FromBytes, which still checks the public half against the seed.
  if (d.size() == kLegacySize) {
    if (sodium_memcmp(d.data() + PrivateKey::kSeedSize, d.data() + PrivateKey::kSize,
                      PublicKey::kSize) != 0) {
      return Fail(norvex::NewError("crypto: decode private key: repeated public keys differ"));
    }
    d = d.first(PrivateKey::kSize);
  }
  if (d.size() != PrivateKey::kSize) {
    return Fail(Errorf("crypto: decode private key: Ed25519 key has %d bytes, want %d or %d",
                       d.size(), PrivateKey::kSize, kLegacySize));
  }
  return PrivateKey::FromBytes(d);
}

}  // namespace p2p::crypto
