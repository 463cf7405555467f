/*
 * Cleans the bootstrap peer lists of invites and derives their names and hashes. The short code
 * and the invite hash both come from the SHA-256 of the same text: the code keeps its first ten
 * bytes, the hash all 32. The member hash is a separate digest over a sorted roster.
 */
#include <sodium.h>

#include <algorithm>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"
#include "norvex/invites/invites_internal.h"

namespace norvex::invites {

namespace {

std::array<uint8_t, crypto_hash_sha256_BYTES> sha256(std::string_view text) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), AsBytes(text).data(), text.size());
  return digest;
}

}  // namespace

Result<std::vector<std::string>> normalizeInviteBootstrapPeers(
    const std::vector<std::string>& peers) {
  std::vector<std::string> out;
  for (const std::string& peer : peers) {
    const std::string_view trimmed = TrimSpace(peer);
    if (trimmed.empty()) continue;
    // A blank entry is skipped, but one bad address fails the whole list.
    if (auto ok = checkPeerAddress(trimmed); !ok) {
      return Fail(Errorf("parse bootstrap peer %q: %w", trimmed, ok.error()));
    }
    // Compared after trimming, so " a " and "a" are one peer, kept at its first place.
    if (std::find(out.begin(), out.end(), trimmed) == out.end()) out.emplace_back(trimmed);
  }
  return out;
}

std::string shortCode(std::string_view text) {
  const auto digest = sha256(text);
  // Ten bytes are 80 bits, exactly the 16 characters that the four groups need.
  const std::string code = Base32Encode(ByteView(digest.data(), 10));
  return Sprintf("nor-%s-%s-%s-%s", code.substr(0, 4), code.substr(4, 4), code.substr(8, 4),
                 code.substr(12, 4));
}

std::string inviteHash(std::string_view text) {
  const auto digest = sha256(text);
  return Base64URLEncode(digest);
}

std::string channelInviteMemberHash(std::string_view issuerFingerprint, ByteView identityPublicKey,
                                    ByteView devicePublicKey,
                                    const std::vector<ChannelInviteMember>& members) {
  struct HashRow {
    std::string fingerprint, role, identityKey, deviceKey;
  };
  std::vector<HashRow> rows;
  rows.reserve(members.size() + 1);
  // The issuer gets a row here, so members should not list them again.
  rows.push_back({identity::NormalizeFingerprint(issuerFingerprint), "owner",
                  Base64URLEncode(identityPublicKey), Base64URLEncode(devicePublicKey)});
  for (const ChannelInviteMember& m : members) {
    rows.push_back({identity::NormalizeFingerprint(m.Fingerprint), std::string(TrimSpace(m.Role)),
                    std::string(TrimSpace(m.IdentityPublicKey)),
                    std::string(TrimSpace(m.DevicePublicKey))});
  }
  // Makes the hash independent of the members' order; rows with equal fingerprints keep theirs.
  std::stable_sort(rows.begin(), rows.end(), [](const HashRow& a, const HashRow& b) {
    return a.fingerprint < b.fingerprint;
  });
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const HashRow& row : rows) {
    // This layout is part of the hash: changing it changes the hash of every roster.
    const std::string line =
        Sprintf("%s|%s|%s|%s\n", row.fingerprint, row.role, row.identityKey, row.deviceKey);
    crypto_hash_sha256_update(&state, AsBytes(line).data(), line.size());
  }
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return HexEncode(ByteView(digest, sizeof digest));
}

}  // namespace norvex::invites
