#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "norvex/base/error.h"
#include "norvex/channels/exchange/body_sealing.h"
#include "norvex/channels/members.h"
#include "norvex/crypto/test_peers.h"

namespace norvex::exchange::testing {

// Changes the base64url character at i to another one of the alphabet: a byte of the decoded
// value changes, and the text still decodes.
inline void flip(std::string& text, size_t i) { text[i] = text[i] == 'A' ? 'B' : 'A'; }

using crypto::testing::TestPeer;

// A random source that counts: byte i of the stream is (start + i) mod 256, so sealed records
// can be pinned against vectors.
inline RandomSource CountingRandom(uint8_t start) {
  auto next = std::make_shared<uint8_t>(start);
  return [next](std::span<uint8_t> out) -> Result<void> {
    for (uint8_t& b : out) b = (*next)++;
    return {};
  };
}

// The peer as a channel member with both keys.
inline channels::Member MemberOf(const TestPeer& p, const std::string& channelID = "") {
  channels::Member m;
  m.ChannelID = channelID;
  m.Fingerprint = p.local.Fingerprint;
  m.Nickname = p.local.DisplayName;
  m.Role = "member";
  m.IdentityPublicKey = p.local.IdentityPublicKey;
  m.DevicePublicKey = p.local.Device.PublicKey;
  return m;
}

inline transportRecipientKey RecipientOf(const TestPeer& p) {
  return {p.local.Fingerprint, p.local.Device.PublicKey};
}

}  // namespace norvex::exchange::testing
