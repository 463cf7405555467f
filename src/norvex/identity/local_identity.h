#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"

namespace norvex::identity {

// The device in use: an X25519 key pair named by its device id.
struct Device {
  std::string ID;
  std::string Label;
  Bytes PublicKey;         // 32 bytes
  SecretBytes PrivateKey;  // 32 bytes
  Time CreatedAt;
};

// The profile's one identity: an Ed25519 signing key pair named by its fingerprint, and its
// device. Private keys live in wiping buffers and are stored only in sealed form.
struct LocalIdentity {
  std::string DisplayName;
  std::string Description;
  int64_t Age = 0;
  std::string Fingerprint;
  Bytes IdentityPublicKey;         // 32 bytes
  SecretBytes IdentityPrivateKey;  // 64 bytes: the seed followed by the public key
  Time CreatedAt;
  identity::Device Device;
};

}  // namespace norvex::identity
