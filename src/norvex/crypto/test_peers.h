#pragma once

#include <sodium.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/base/json.h"
#include "norvex/base/random.h"
#include "norvex/base/secret.h"
#include "norvex/records/contact.h"
#include "norvex/records/local_identity.h"

// In-memory peers for tests: an identity as the peer holds it and the Contact others keep of it,
// built from fixed key material so that test vectors can be pinned.
namespace norvex::crypto::testing {

struct TestPeer {
  records::LocalIdentity local;
  records::Contact contact;
};

// identitySeed is the Ed25519 seed, devicePrivateKey the X25519 private key, 32 bytes each.
inline TestPeer MakeTestPeer(const std::string& name, ByteView identitySeed,
                             ByteView devicePrivateKey) {
  (void)InitSodium();
  TestPeer p;
  p.local.DisplayName = name;
  p.local.IdentityPublicKey.resize(crypto_sign_PUBLICKEYBYTES);
  p.local.IdentityPrivateKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(p.local.IdentityPublicKey.data(), p.local.IdentityPrivateKey.data(),
                           identitySeed.data());
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, p.local.IdentityPublicKey.data(), p.local.IdentityPublicKey.size());
  p.local.Fingerprint = HexEncode(ByteView(digest, 16));
  p.local.Device.PrivateKey.assign(devicePrivateKey.begin(), devicePrivateKey.end());
  p.local.Device.PublicKey.resize(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(p.local.Device.PublicKey.data(), p.local.Device.PrivateKey.data());
  p.local.Device.ID = Base32Encode(p.local.Device.PublicKey).substr(0, 16);
  p.local.Device.Label = name + "'s device";

  p.contact.Fingerprint = p.local.Fingerprint;
  p.contact.Nickname = name;
  p.contact.IdentityPublicKey = p.local.IdentityPublicKey;
  p.contact.DevicePublicKey = p.local.Device.PublicKey;
  return p;
}

inline TestPeer RandomTestPeer(const std::string& name) {
  SecretBytes seed(32), device(32);
  FillRandom(seed);
  FillRandom(device);
  return MakeTestPeer(name, seed, device);
}

// A JSON file of the test data; null when it cannot be read or parsed.
inline nlohmann::ordered_json ReadJSONFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Result<nlohmann::ordered_json> j = ParseJSON(text.str());
  return j ? *j : nlohmann::ordered_json();
}

// The peers of a peers.json document by name, built from its seeds. The keys, fingerprint and
// device id the file lists are what the fixture must derive; a mismatch clears the map.
inline std::map<std::string, TestPeer> LoadTestPeers(const nlohmann::ordered_json& peers) {
  std::map<std::string, TestPeer> out;
  if (!peers.is_object()) return out;
  for (const auto& [name, p] : peers.items()) {
    Result<Bytes> seed = HexDecode(p.value("identity_seed", ""));
    Result<Bytes> device = HexDecode(p.value("device_private_key", ""));
    if (!seed || !device || seed->size() != 32 || device->size() != 32) return {};
    TestPeer peer = MakeTestPeer(name, *seed, *device);
    if (Base64URLEncode(peer.local.IdentityPublicKey) != p.value("identity_public_key", "") ||
        Base64URLEncode(peer.local.Device.PublicKey) != p.value("device_public_key", "") ||
        peer.local.Fingerprint != p.value("fingerprint", "") ||
        peer.local.Device.ID != p.value("device_id", "")) {
      return {};
    }
    out.emplace(name, std::move(peer));
  }
  return out;
}

}  // namespace norvex::crypto::testing
