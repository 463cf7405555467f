#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvex/base/encoding.h"
#include "norvex/discovery/mdns/mdns_internal.h"
#include "norvex/identity/identity.h"

// A neighbour's browse entry. The input is lines: "ip=" and 8 or 32 hex digits give an address,
// every other line is a TXT string. parseEntry must never crash, and what it accepts must be
// signed by the key whose fingerprint it names, with at most five addresses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvex;
  platform::mdns::Entry entry;
  entry.HostName = "fuzz.local.";
  entry.Port = 47070;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("ip=")) {
      auto ip = HexDecode(line.substr(3));
      if (ip && ip->size() == 4) {
        entry.AddrIPv4.push_back({(*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]});
      } else if (ip && ip->size() == 16) {
        std::array<uint8_t, 16> v6{};
        std::copy(ip->begin(), ip->end(), v6.begin());
        entry.AddrIPv6.push_back(v6);
      }
      continue;
    }
    entry.Text.emplace_back(line);
  }
  auto peer = mdns::parseEntry(entry, Time::FromUnix(1'760'000'000));
  if (!peer) {
    if (peer.error().Text().empty()) std::abort();
    return 0;
  }
  auto key = Base64URLDecode(peer->IdentityKey);
  if (!key || key->size() != 32) std::abort();
  if (identity::FingerprintFromPublicKey(*key) != peer->Fingerprint) std::abort();
  if (peer->Addresses.size() > 5 || peer->Source != "mdns") std::abort();
  return 0;
}
