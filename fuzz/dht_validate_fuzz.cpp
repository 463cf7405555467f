#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/json.h"
#include "norvex/discovery/dht/validator.h"
#include "norvex/protocol/dht_advertisements.h"

namespace {

// The instant the seed records were signed at, so that they stay valid and reach every check.
const norvex::ManualClock& fixedClock() {
  static const norvex::ManualClock clock(norvex::Time::FromUnix(1767225600));
  return clock;
}

// The record as this peer would write it again, from what it decoded.
template <class Signed>
std::string reencoded(std::string_view value) {
  Signed record;
  if (!norvex::DecodeJSON(value, record)) std::abort();
  auto text = norvex::CanonicalJSON(ToJSON(record));
  if (!text) std::abort();
  return *text;
}

}  // namespace

// A key on the first line, the value after it, as a peer's put or get would bring them. Whatever
// validates must keep validating when written again in canonical form, and must be what Select
// picks from copies of itself; whatever does not must spoil a selection that includes it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view key = input.substr(0, newline);
  const std::string_view value =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  const norvex::dht::advertisementValidator validator(fixedClock());
  const norvex::Bytes bytes(value.begin(), value.end());
  const std::vector<norvex::Bytes> twice = {bytes, bytes};

  auto valid = validator.Validate(key, bytes);
  auto chosen = validator.Select(key, twice);
  if (!valid) {
    if (chosen) std::abort();
    return 0;
  }
  if (!chosen || *chosen != 0) std::abort();
  auto d = norvex::dht::parseKeyDescriptor(key);
  if (!d) std::abort();
  std::string again;
  if (d->kind == norvex::protocol::kPeerAdvertisementKind) {
    again = reencoded<norvex::protocol::SignedPeerAdvertisement>(value);
  } else if (d->kind == norvex::protocol::kMailboxAdvertisementKind) {
    again = reencoded<norvex::protocol::SignedMailboxAdvertisement>(value);
  } else {
    again = reencoded<norvex::protocol::SignedMailboxIndexAdvertisement>(value);
  }
  if (!validator.Validate(key, norvex::AsBytes(again))) std::abort();
  return 0;
}
