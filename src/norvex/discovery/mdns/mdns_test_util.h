#pragma once

#include <sodium.h>

#include <string>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/crypto/test_peers.h"
#include "norvex/discovery/mdns/mdns_internal.h"
#include "platform/mdns/entry.h"

namespace norvex::mdns::testing {

// A peer from fixed key material: seed bytes first, first+1, ... so that vectors can be pinned.
inline records::LocalIdentity FixedIdentity(const std::string& name, uint8_t first) {
  Bytes seed(32), device(32);
  for (size_t i = 0; i < 32; ++i) {
    seed[i] = static_cast<uint8_t>(first + i);
    device[i] = static_cast<uint8_t>(first + 32 + i);
  }
  return crypto::testing::MakeTestPeer(name, seed, device).local;
}

// The browse entry a neighbour's announcement of identity at issuedAt turns into.
inline platform::mdns::Entry EntryOf(const records::LocalIdentity& identity, Time issuedAt,
                                     std::vector<std::array<uint8_t, 4>> v4 = {{192, 168, 1, 7}}) {
  platform::mdns::Entry e;
  e.Instance = "norvex-" + identity.Fingerprint.substr(0, 8);
  e.Service = "_norvex._udp";
  e.Domain = "local.";
  e.HostName = e.Instance + ".local.";
  e.Port = 40123;
  e.Text = *buildTXT(identity, issuedAt);
  e.AddrIPv4 = std::move(v4);
  return e;
}

// Signs the six values as given, for entries a correct peer would never send.
inline std::string SignText(const records::LocalIdentity& identity, const std::string& text) {
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, AsBytes(text).data(), text.size(),
                       identity.IdentityPrivateKey.data());
  return Base64URLEncode(ByteView(sig, sizeof sig));
}

}  // namespace norvex::mdns::testing
