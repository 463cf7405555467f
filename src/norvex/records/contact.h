#pragma once

#include <cstdint>
#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/time.h"

namespace norvex::records {

// One contact, keyed by the peer's fingerprint. Verified is the user's own trust mark: only the
// user sets or clears it, never the storing of an invite.
struct Contact {
  std::string Fingerprint;
  std::string Nickname;
  std::string Description;
  int64_t Age = 0;
  Bytes IdentityPublicKey;  // Ed25519, 32 bytes
  Bytes DevicePublicKey;    // X25519, 32 bytes
  std::string InviteBlob;
  bool Verified = false;
  Time CreatedAt;
};

}  // namespace norvex::records
