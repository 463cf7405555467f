#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/quic/certificate.h"

// A peer's certificate as the handshake hands it over: whatever the bytes, the check ends with a
// key or an error, and a key it accepts is one whose extension reads back the same.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const norvex::ByteView der(data, size);
  const std::array<norvex::ByteView, 1> chain = {der};
  auto key = p2p::quic::VerifyChain(chain, norvex::Time::FromUnix(1'797'000'000));
  if (key && key->Marshal().empty()) std::abort();
  if (auto signedKey = p2p::quic::DecodeSignedKey(der); signedKey) {
    if (p2p::quic::EncodeSignedKey(*signedKey) != norvex::Bytes(der.begin(), der.end())) {
      std::abort();
    }
  }
  return 0;
}
