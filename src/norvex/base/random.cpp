/*
 * Draws random bytes from libsodium and encodes them as identifiers; every draw goes through
 * FillRandom, which sets up libsodium first.
 */
#include "norvex/base/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "norvex/base/encoding.h"
#include "norvex/base/secret.h"

namespace norvex {
namespace {

void ensureSodium() {
  // The program cannot run without a random source.
  if (!InitSodium()) {
    std::fputs("norvex: cannot initialise libsodium, no secure random source\n", stderr);
    std::abort();
  }
}

}  // namespace

void FillRandom(std::span<uint8_t> out) {
  ensureSodium();
  // An empty span may hold a null pointer, so it skips the call.
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  FillRandom(out);
  return out;
}

std::string NewRandomID() {
  // 80 bits split evenly into 16 groups of five, so nothing needs padding.
  uint8_t raw[10];
  FillRandom(raw);
  return Base32Encode(raw);
}

std::string NewTransferID() {
  uint8_t raw[16];
  FillRandom(raw);
  return HexEncode(raw);
}

}  // namespace norvex
