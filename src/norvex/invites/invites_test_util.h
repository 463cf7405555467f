/*
 * Builds repeatable signed invites: MakeIdentity derives an identity's keys from one seed byte,
 * SignBytes signs payload text, and TextOf joins payload and signature into invite text. Resign
 * runs the last two over the canonical encoding, which is what the parser verifies, so a changed
 * payload gets a matching signature again.
 */
#pragma once

#include <sodium.h>

#include <array>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/secret.h"
#include "norvex/identity/identity.h"
#include "norvex/identity/local_identity.h"
#include "norvex/invites/invites.h"

// Identities from fixed seeds, and re-signing of hand-made payloads, for the tests and the
// benchmark.
namespace norvex::invites::testing {

inline constexpr int64_t kNowUnix = 1767225600;  // 2026-01-01T00:00:00Z
inline constexpr std::string_view kPeerA =
    "/ip4/203.0.113.7/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
inline constexpr std::string_view kPeerB =
    "/dns4/boot.example.net/tcp/4001/p2p/QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ";

inline identity::LocalIdentity MakeIdentity(const std::string& name, uint8_t seedByte) {
  (void)InitSodium();
  std::array<uint8_t, 32> seed{};
  seed.fill(seedByte);
  identity::LocalIdentity id;
  id.DisplayName = name;
  id.IdentityPublicKey.resize(crypto_sign_PUBLICKEYBYTES);
  id.IdentityPrivateKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(id.IdentityPublicKey.data(), id.IdentityPrivateKey.data(), seed.data());
  id.Fingerprint = identity::FingerprintFromPublicKey(id.IdentityPublicKey);
  // The device key gets its own seed, shifted by 0x80 and cut to a byte: 0x01 gives 0x81, 0x90
  // gives 0x10. Seed bytes that differ by 0x80 therefore share raw key bytes between two
  // identities.
  seed.fill(static_cast<uint8_t>(seedByte + 0x80));
  id.Device.PrivateKey.assign(seed.begin(), seed.end());
  id.Device.PublicKey.resize(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(id.Device.PublicKey.data(), id.Device.PrivateKey.data());
  // Ten bytes are 80 bits, which gives an ID of 16 base32 characters.
  id.Device.ID = Base32Encode(ByteView(id.Device.PublicKey).first(10));
  id.Device.Label = name + " laptop";
  return id;
}

inline ChannelInviteMember MemberOf(const identity::LocalIdentity& id) {
  // The parser takes no role but this one or an empty one, and it derives the fingerprint again
  // from the encoded identity key, so the two must come from the same identity.
  return {id.Fingerprint, id.DisplayName, "member", Base64URLEncode(id.IdentityPublicKey),
          Base64URLEncode(id.Device.PublicKey)};
}

// Signs exactly the given payload bytes, so that tests can sign JSON the encoder never writes.
inline std::string SignBytes(std::string_view payloadJSON, const identity::LocalIdentity& id) {
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, AsBytes(payloadJSON).data(), payloadJSON.size(),
                       id.IdentityPrivateKey.data());
  return Base64URLEncode(ByteView(sig, sizeof sig));
}

inline std::string TextOf(std::string_view payloadJSON, std::string_view signature) {
  // The payload goes in verbatim, so its spacing and field order reach the parser as the test
  // wrote them.
  std::string json = "{\"payload\":" + std::string(payloadJSON) + ",\"signature\":\"" +
                     std::string(signature) + "\"}";
  return std::string(kInvitePrefix) + Base64URLEncode(AsBytes(json));
}

inline std::string Resign(const InvitePayload& p, const identity::LocalIdentity& id) {
  std::string body = CanonicalJSON(ToJSON(p)).value();
  return TextOf(body, SignBytes(body, id));
}

}  // namespace norvex::invites::testing
