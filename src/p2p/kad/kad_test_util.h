#pragma once

#include <span>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/kad/validator.h"
#include "p2p/multiformats/peer_id.h"

namespace p2p::kad::testing {

// A distinct Ed25519 peer id for each n.
inline multiformats::PeerID peerN(uint32_t n) {
  norvex::Bytes key = {0x08, 0x01, 0x12, 0x20};
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(n >> (8 * (i % 4))));
  return multiformats::PeerID::FromPublicKey(key).value();
}

// Values are a version byte and a body; 0xff marks an invalid value. The newest version wins,
// and between equal versions the bytewise greatest.
class VersionValidator : public Validator {
 public:
  norvex::Result<void> Validate(std::string_view, norvex::ByteView value) const override {
    if (value.empty() || value[0] == 0xff) return norvex::Fail(norvex::NewError("bad version"));
    return {};
  }
  norvex::Result<size_t> Select(std::string_view key,
                                std::span<const norvex::Bytes> values) const override {
    if (values.empty()) return norvex::Fail(norvex::NewError("no values to select from"));
    size_t best = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto valid = Validate(key, values[i]); !valid) return norvex::Fail(valid.error());
      if (values[i][0] > values[best][0] ||
          (values[i][0] == values[best][0] && values[i] > values[best])) {
        best = i;
      }
    }
    return best;
  }
};

}  // namespace p2p::kad::testing
