#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/ip.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/holepunch/candidates.h"
#include "norvex/protocol/hole_punch_coordination.h"
#include "p2p/multiformats/multiaddr.h"

namespace {

// What a received request's or answer's candidates come to: at most the limit, and with loopback
// refused no address that makes this node dial its own machine (the IP the host dials, as the
// address parser reads it).
template <typename Record>
void checkPunchAddresses(const Record& record) {
  for (const bool allowLoopback : {false, true}) {
    auto addresses = norvex::holepunch::receivedHolePunchAddresses(
        record.Candidates, record.CandidateHints, allowLoopback);
    if (!addresses) continue;
    if (addresses->empty() || addresses->size() > norvex::holepunch::kMaxHolePunchCandidates) {
      std::abort();
    }
    auto infos = norvex::connectivity::addrInfosFromHints(*addresses);
    if (!infos || allowLoopback) continue;
    for (const auto& info : *infos) {
      for (const auto& addr : info.Addrs) {
        // The host dials an address that starts with its IP; any other it refuses.
        const auto parts = addr.Components();
        if (parts.empty() || (parts[0].Code() != p2p::multiformats::kProtoIP4 &&
                              parts[0].Code() != p2p::multiformats::kProtoIP6)) {
          continue;
        }
        auto ip = norvex::IP::Parse(parts[0].Value());
        if (ip && (ip->IsLoopback() || ip->IsUnspecified())) std::abort();
      }
    }
  }
}

// Whatever decodes writes and reads back to the same text, and its candidates check cleanly.
template <typename Record>
void checkCoordinationRecord(std::string_view text) {
  Record record;
  if (!norvex::DecodeJSON(text, record)) return;
  auto encoded = norvex::CanonicalJSON(norvex::protocol::ToJSON(record));
  if (!encoded) std::abort();
  Record again;
  if (!norvex::DecodeJSON(*encoded, again)) std::abort();
  auto reencoded = norvex::CanonicalJSON(norvex::protocol::ToJSON(again));
  if (!reencoded || *reencoded != *encoded) std::abort();
  checkPunchAddresses(record);
}

}  // namespace

// A peer's hole-punch coordination member, read both as a request and as an answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkCoordinationRecord<norvex::protocol::HolePunchCoordination>(text);
  checkCoordinationRecord<norvex::protocol::HolePunchCoordinationAck>(text);
  return 0;
}
