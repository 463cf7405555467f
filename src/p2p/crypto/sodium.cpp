#include "p2p/crypto/sodium.h"

#include <sodium.h>

#include <mutex>

namespace p2p::crypto {

norvex::Result<void> InitSodium() {
  static std::once_flag once;
  static int status = -1;
  std::call_once(once, [] { status = sodium_init(); });
  // sodium_init returns 1 when another part of the process got there first.
  if (status < 0) return norvex::Fail(norvex::NewError("crypto: libsodium failed to initialise"));
  return {};
}

}  // namespace p2p::crypto
