#pragma once

#include <string>

#include "norvex/base/bytes.h"
#include "norvex/base/secret.h"
#include "norvex/base/time.h"

namespace norvex::records {

// The device in use: an X25519 key pair named by its device id.
struct Device {
  std::string ID;
  std::string Label;
  Bytes PublicKey;         // 32 bytes
  SecretBytes PrivateKey;  // 32 bytes
  Time CreatedAt;
};

}  // namespace norvex::records
