#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"
#include "norvex/records/device.h"

namespace norvex::records {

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
  records::Device Device;
};

}  // namespace norvex::records
