#pragma once

#include "norvex/base/error.h"

namespace p2p::crypto {

// Initialises libsodium once per process. Every entry point that draws randomness or relies on
// libsodium's choice of fast implementations calls it first; later calls are cheap.
norvex::Result<void> InitSodium();

}  // namespace p2p::crypto
