#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "norvex/base/bytes.h"

namespace norvex {

// Cryptographically secure random bytes from the system's source (through libsodium), safe to
// call from any thread. A process without a working random source cannot keep its keys safe, so
// failing to set one up aborts the program rather than returning an error.
void FillRandom(std::span<uint8_t> out);
Bytes RandomBytes(size_t n);

// A fresh identifier: 10 random bytes as 16 characters of lower-case unpadded base32.
std::string NewRandomID();

// A fresh file transfer identifier: 16 random bytes as 32 lower-case hex digits.
std::string NewTransferID();

}  // namespace norvex
