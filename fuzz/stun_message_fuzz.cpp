#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/stun/message.h"

// A datagram or stream message from a STUN server: whatever decodes stays within the size bound,
// re-encodes to bytes that decode to the same fields, and its XOR-MAPPED-ADDRESS, when it reads,
// writes back to the same address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stun = platform::stun;
  auto msg = stun::Decode(norvex::ByteView(data, size));
  if (!msg) return 0;
  if (size > stun::kMaxMessageSize) std::abort();
  const norvex::Bytes encoded = stun::Encode(*msg);
  if (encoded.size() != size) std::abort();
  auto again = stun::Decode(encoded);
  if (!again || again->type != msg->type || again->transactionID != msg->transactionID ||
      again->attributes.size() != msg->attributes.size()) {
    std::abort();
  }
  for (size_t i = 0; i < msg->attributes.size(); ++i) {
    if (again->attributes[i].type != msg->attributes[i].type ||
        again->attributes[i].value != msg->attributes[i].value) {
      std::abort();
    }
  }
  if (auto mapped = stun::GetXORMappedAddress(*msg)) {
    stun::Message out;
    out.transactionID = msg->transactionID;
    stun::AddXORMappedAddress(out, *mapped);
    auto back = stun::GetXORMappedAddress(out);
    if (!back || back->ip != mapped->ip || back->port != mapped->port) std::abort();
  }
  (void)stun::GetErrorCode(*msg);
  return 0;
}
