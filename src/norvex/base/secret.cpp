#include "norvex/base/secret.h"

#include <sodium.h>

#include <mutex>

namespace norvex {

Result<void> InitSodium() {
  static std::once_flag once;
  static int status = -1;
  std::call_once(once, [] { status = sodium_init(); });
  // sodium_init returns 1 when another part of the process got there first.
  if (status < 0) return Fail(NewError("crypto: libsodium failed to initialise"));
  return {};
}

void WipeBytes(void* data, size_t size) { sodium_memzero(data, size); }

}  // namespace norvex
