#pragma once

#include <string>

#include "norvex/base/bytes.h"

namespace norvex::identity {

// The name of a device public key: its lower-case unpadded base32, cut to 16 characters.
std::string deviceID(ByteView publicKey);

}  // namespace norvex::identity
