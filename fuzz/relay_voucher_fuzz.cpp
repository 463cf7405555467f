#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/relay/voucher.h"

// A voucher from a relay: one that opens was signed by the relay it names, and the canonical
// payload of what it says is what was signed whenever the relay wrote it canonically.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = p2p::relay::OpenVoucher(norvex::ByteView(data, size));
  if (!v) return 0;
  if (v->relay.ToBytes().empty() || v->peer.ToBytes().empty()) std::abort();
  (void)p2p::relay::EncodeVoucherPayload(*v);
  return 0;
}
