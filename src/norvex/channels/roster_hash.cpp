/*
 * Computes the roster hash of a channel and the keyed proofs built on it. The hash comes from two
 * sources, the member table and a verified invite, which feed the same line format in fingerprint
 * order to one hasher so that equal rosters give equal hex text. The proof builders trim their
 * inputs, check them, turn them into canonical JSON and key an HMAC with the decoded seed.
 * Separate form checks accept a single spelling of a hash or proof, and the short code is derived
 * from an invite hash.
 */
#include "norvex/channels/roster_hash.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/secret.h"
#include "norvex/base/text.h"
#include "norvex/channels/transition.h"
#include "norvex/crypto/hkdf.h"
#include "norvex/identity/identity.h"

namespace norvex::channels {
namespace {

// The row order is part of the hash, since the same lines in another order give another digest.
// inviteMemberHash sorts by fingerprint as well; change both together.
constexpr std::string_view kSelectMemberHashRows =
    "SELECT fingerprint, role, identity_public_key, device_public_key FROM channel_members "
    "WHERE channel_id = ? ORDER BY fingerprint";

// Feeds roster lines into one SHA-256.
class rosterHasher {
 public:
  rosterHasher() { crypto_hash_sha256_init(&state_); }

  void add(std::string_view fingerprint, std::string_view role, std::string_view identityKey,
           std::string_view deviceKey) {
    // One member is one line, closed by a newline so that rows do not run together. The text is
    // hashed as it stands, so a change to separators or trimming changes the roster hashes, and
    // both sources must go through this method to stay equal.
    const std::string line = Sprintf("%s|%s|%s|%s\n", identity::NormalizeFingerprint(fingerprint),
                                     TrimSpace(role), identityKey, deviceKey);
    crypto_hash_sha256_update(&state_, AsBytes(line).data(), line.size());
  }

  std::string hex() {
    uint8_t digest[crypto_hash_sha256_BYTES];
    // Ends the hash state, so hex is called once and after the last add. The 32 bytes become 64
    // hex digits, the length isCanonicalReceiptHash asks for.
    crypto_hash_sha256_final(&state_, digest);
    return HexEncode(ByteView(digest, sizeof digest));
  }

 private:
  crypto_hash_sha256_state state_;
};

// The 32-byte forms: the spare bits of the last character must be zero, so the text is the one
// spelling of its bytes.
bool isCanonical32(std::string_view text) {
  auto decoded = Base64URLDecode(text);
  if (!decoded || decoded->size() != 32) return false;
  // The text may be a key seed: leave no copy of it behind.
  std::string again = Base64URLEncode(*decoded);
  // 32 bytes are 256 bits, but 43 base64url characters hold 258, so two bits are spare and up to
  // four texts could decode alike. Encoding again and comparing lets one through. The comparison
  // comes before the wipes because they destroy the copy it needs.
  const bool same = again == text;
  WipeBytes(again.data(), again.size());
  WipeBytes(decoded->data(), decoded->size());
  return same;
}

bool isBase32Lower(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// HMAC-SHA256 keyed by the decoded key seed, which the caller has checked to be canonical.
Result<std::string> hmacProof(std::string_view keySeed, std::string_view body) {
  auto key = Base64URLDecode(keySeed);
  if (!key) return Fail(key.error());
  const auto mac = crypto::HMACSHA256(*key, AsBytes(body));
  // Wiped after the MAC is made, as wiping earlier would change the key.
  WipeBytes(key->data(), key->size());
  return Base64URLEncode(mac);
}

}  // namespace

nlohmann::ordered_json ToJSON(const refreshAppliedProof& p) {
  nlohmann::ordered_json j;
  // These names and values are what the HMAC covers, so a renamed, added or dropped key gives
  // proofs that no longer match ones made before.
  j["channel_id"] = p.ChannelID;
  j["channel_key_version"] = p.ChannelKeyVersion;
  j["channel_member_version"] = p.ChannelMemberVersion;
  j["channel_member_hash"] = p.ChannelMemberHash;
  j["channel_refresh_hash"] = p.ChannelRefreshHash;
  return j;
}

nlohmann::ordered_json ToJSON(const transitionCurrentProof& p) {
  nlohmann::ordered_json j;
  j["channel_id"] = p.ChannelID;
  j["channel_key_version"] = p.ChannelKeyVersion;
  j["channel_member_version"] = p.ChannelMemberVersion;
  j["channel_member_hash"] = p.ChannelMemberHash;
  // Four transition fields take the place of channel_refresh_hash, so the two kinds of proof have
  // different bodies even for the same channel and seed.
  j["channel_transition_kind"] = p.ChannelTransitionKind;
  j["channel_transition_fingerprint"] = p.ChannelTransitionFingerprint;
  j["channel_transition_key_from_version"] = p.ChannelTransitionKeyFromVersion;
  j["channel_transition_member_from_version"] = p.ChannelTransitionMemberFromVersion;
  return j;
}

Result<std::string> computeMemberHash(const Service& s, const Context& ctx,
                                      std::string_view channelID) {
  const std::string_view id = TrimSpace(channelID);
  auto rows = s.db().Query(ctx, kSelectMemberHashRows, id);
  if (!rows) return Fail(Errorf("query channel member hash: %w", rows.error()));
  rosterHasher hasher;
  bool any = false;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate channel member hash rows: %w", [&](const sqlite::Rows& row) -> Result<void> {
        std::string fingerprint, role;
        Bytes identityKey, deviceKey;
        if (auto r = row.Scan(fingerprint, role, identityKey, deviceKey); !r) {
          return Fail(Errorf("scan channel member hash row: %w", r.error()));
        }
        hasher.add(fingerprint, role, Base64URLEncode(identityKey), Base64URLEncode(deviceKey));
        any = true;
        return {};
      });
  if (!walked) return Fail(walked.error());
  // Hashing no lines would still give a well-formed digest, so a channel id without member rows is
  // reported as an error instead.
  if (!any) return Fail(Errorf("channel %s has no members for roster hash", id));
  return hasher.hex();
}

// The owner is not read from ChannelMembers but added from the invite's own identity, hence the
// size plus one. Nothing removes duplicates, so an owner listed there as well would add a second
// line and change the hash.
std::string inviteMemberHash(const invites::Verified& invite) {
  struct row {
    std::string fingerprint, role, identityKey, deviceKey;
  };
  const auto& members = invite.Signed.Payload.ChannelMembers;
  std::vector<row> rows;
  rows.reserve(members.size() + 1);
  rows.push_back({identity::NormalizeFingerprint(invite.Fingerprint), std::string(kRoleOwner),
                  Base64URLEncode(invite.IdentityPublicKey),
                  Base64URLEncode(invite.DevicePublicKey)});
  for (const auto& m : members) {
    rows.push_back({identity::NormalizeFingerprint(m.Fingerprint), std::string(TrimSpace(m.Role)),
                    std::string(TrimSpace(m.IdentityPublicKey)),
                    std::string(TrimSpace(m.DevicePublicKey))});
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const row& a, const row& b) { return a.fingerprint < b.fingerprint; });
  rosterHasher hasher;
  for (const row& r : rows) hasher.add(r.fingerprint, r.role, r.identityKey, r.deviceKey);
  return hasher.hex();
}

bool isCanonicalReceiptHash(std::string_view text) {
  // Upper-case digits would decode to the same bytes, so they are turned away by comparing with
  // the lower-case form.
  return text.size() == 64 && ToLower(text) == text && HexDecode(text).has_value();
}

bool isCanonicalRefreshInviteHash(std::string_view text) { return isCanonical32(text); }

bool isCanonicalRefreshProof(std::string_view text) { return isCanonical32(text); }

bool isCanonicalRefreshShortCode(std::string_view text) {
  // The length is 3 for the prefix plus four times a dash and four characters, 3 + 20 = 23. Only
  // the form is checked, not whether the code belongs to a given hash.
  if (text.size() != 23 || !text.starts_with("nor-")) return false;
  // "nor" then four groups of four: the dashes sit at fixed places and nowhere else.
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 3 || i == 8 || i == 13 || i == 18;
    if (dash != (text[i] == '-')) return false;
    if (!dash && i > 3 && !isBase32Lower(text[i])) return false;
  }
  return true;
}

std::string deriveRefreshShortCode(std::string_view inviteHash) {
  auto decoded = Base64URLDecode(inviteHash);
  if (!decoded || decoded->size() < 10) return "";
  // Ten bytes are 80 bits, exactly 16 base32 characters, so they fill four groups of four without
  // padding. Hashes that share their first ten bytes share the code.
  const std::string code = Base32Encode(ByteView(*decoded).first(10));
  return Sprintf("nor-%s-%s-%s-%s", code.substr(0, 4), code.substr(4, 4), code.substr(8, 4),
                 code.substr(12, 4));
}

Result<std::string> buildRefreshAppliedProof(std::string_view keySeed, std::string_view channelID,
                                             int64_t keyVersion, int64_t memberVersion,
                                             std::string_view memberHash,
                                             std::string_view refreshInviteHash) {
  const std::string_view seed = TrimSpace(keySeed);
  refreshAppliedProof p;
  p.ChannelID = std::string(TrimSpace(channelID));
  p.ChannelKeyVersion = keyVersion;
  p.ChannelMemberVersion = memberVersion;
  p.ChannelMemberHash = std::string(TrimSpace(memberHash));
  p.ChannelRefreshHash = std::string(TrimSpace(refreshInviteHash));
  // Checks run on the trimmed values that also go into the body, so spaces around an input do not
  // change the proof. The seed keys the HMAC and is not part of the body.
  if (!isCanonical32(seed)) {
    return Fail(NewError("channel refresh proof key must be canonical base64url sha256"));
  }
  if (p.ChannelID.empty()) return Fail(NewError("channel refresh proof channel id is required"));
  if (keyVersion <= 0) return Fail(NewError("channel refresh proof key generation is required"));
  if (memberVersion <= 0) {
    return Fail(NewError("channel refresh proof member generation is required"));
  }
  if (!isCanonicalReceiptHash(p.ChannelMemberHash)) {
    return Fail(NewError("channel refresh proof member hash must be canonical sha256 hex"));
  }
  if (!isCanonical32(p.ChannelRefreshHash)) {
    return Fail(NewError("channel refresh proof invite hash must be canonical base64url sha256"));
  }
  auto body = CanonicalJSON(ToJSON(p));
  if (!body) return Fail(Errorf("marshal channel refresh proof: %w", body.error()));
  auto proof = hmacProof(seed, *body);
  if (!proof) return Fail(Errorf("hash channel refresh proof: %w", proof.error()));
  return proof;
}

Result<std::string> buildTransitionCurrentProof(std::string_view keySeed,
                                                std::string_view channelID, int64_t keyVersion,
                                                int64_t memberVersion, std::string_view memberHash,
                                                std::string_view transitionKind,
                                                std::string_view transitionFingerprint,
                                                int64_t transitionKeyFromVersion,
                                                int64_t transitionMemberFromVersion) {
  const std::string_view seed = TrimSpace(keySeed);
  transitionCurrentProof p;
  p.ChannelID = std::string(TrimSpace(channelID));
  p.ChannelKeyVersion = keyVersion;
  p.ChannelMemberVersion = memberVersion;
  p.ChannelMemberHash = std::string(TrimSpace(memberHash));
  p.ChannelTransitionKind = std::string(TrimSpace(transitionKind));
  // Normalized, not just trimmed, as in the roster lines, so spellings that normalize alike give
  // the same proof.
  p.ChannelTransitionFingerprint = identity::NormalizeFingerprint(transitionFingerprint);
  p.ChannelTransitionKeyFromVersion = transitionKeyFromVersion;
  p.ChannelTransitionMemberFromVersion = transitionMemberFromVersion;
  if (!isCanonical32(seed)) {
    return Fail(NewError("channel transition proof key must be canonical base64url sha256"));
  }
  if (p.ChannelID.empty()) {
    return Fail(NewError("channel transition proof channel id is required"));
  }
  if (keyVersion <= 0) {
    return Fail(NewError("channel transition proof key generation is required"));
  }
  if (memberVersion <= 0) {
    return Fail(NewError("channel transition proof member generation is required"));
  }
  if (!isCanonicalReceiptHash(p.ChannelMemberHash)) {
    return Fail(NewError("channel transition proof member hash must be canonical sha256 hex"));
  }
  // Runs after the version checks because it judges the transition against keyVersion and
  // memberVersion, known to be positive by now. It gets the trimmed kind and normalized
  // fingerprint, the same values that go into the body.
  if (auto r = ValidateTransitionForState(p.ChannelTransitionKind, p.ChannelTransitionFingerprint,
                                          transitionKeyFromVersion, transitionMemberFromVersion,
                                          keyVersion, memberVersion);
      !r) {
    return Fail(Errorf("channel transition proof transition metadata is invalid: %w", r.error()));
  }
  auto body = CanonicalJSON(ToJSON(p));
  if (!body) return Fail(Errorf("marshal channel transition proof: %w", body.error()));
  auto proof = hmacProof(seed, *body);
  if (!proof) return Fail(Errorf("hash channel transition proof: %w", proof.error()));
  return proof;
}

}  // namespace norvex::channels
