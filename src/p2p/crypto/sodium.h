#pragma once

#include "norvex/base/secret.h"

namespace p2p::crypto {

using norvex::InitSodium;

}  // namespace p2p::crypto
