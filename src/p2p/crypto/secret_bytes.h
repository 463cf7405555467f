#pragma once

#include "norvex/base/secret.h"

namespace p2p::crypto {

using norvex::SecretBytes;
using norvex::WipeBytes;
using norvex::WipingAllocator;

}  // namespace p2p::crypto
