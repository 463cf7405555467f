/*
 * Turns invite text into a Verified, or into the first reason to refuse it. parseInvite strips the
 * prefix, decodes base64url and JSON, checks keys and signature, then expiry and bootstrap peers,
 * and last hands the payload to checkKind, which picks the rules for its kind. That order matters:
 * the channel rules compare the roster with the issuer's fingerprint and keys, which parseInvite
 * has put into the Verified by then. No state outlives a call.
 */
#include <sodium.h>

#include <set>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/identity/identity.h"
#include "norvex/invites/invites.h"
#include "norvex/invites/invites_internal.h"
#include "norvex/protocol/channel_transition_kind.h"

namespace norvex::invites {

namespace {

// Canonical means the sender wrote exactly what an encoder writes for those bytes: no white
// space, padding, line breaks or stray trailing bits that would let two texts name one key.
std::optional<Bytes> decodeCanonicalBase64RawURL(std::string_view value) {
  // An empty value gives nullopt like a malformed one, so callers that want a separate "missing"
  // error test for it first.
  if (value.empty() || TrimSpace(value) != value) return std::nullopt;
  auto decoded = Base64URLDecode(value);
  // Encoding again catches what a lenient decoder would let through. The byte 0x00 is written
  // "AA"; "AB" carries the same byte plus a stray low bit, encodes back to "AA" and is refused.
  if (!decoded || Base64URLEncode(*decoded) != value) return std::nullopt;
  return std::move(*decoded);
}

bool hasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

// The length n counts bytes, not characters: n = 8 wants 16 hex digits. Upper case is refused
// apart from the decoding, because it would spell the same bytes in a second way.
bool isCanonicalHex(std::string_view value, size_t n) {
  const std::string_view s = TrimSpace(value);
  return s.size() == 2 * n && !hasUpper(s) && HexDecode(s).has_value();
}

bool isCanonicalInviteToken(std::string_view value) {
  if (value.empty() || TrimSpace(value) != value) return false;
  for (char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Says nothing useful about an empty value; the callers test for that before they ask.
bool isLowerFingerprint(std::string_view value) {
  return TrimSpace(value) == identity::NormalizeFingerprint(value);
}

Result<std::string> canonicalChannelName(std::string_view name) {
  std::string s = ToLower(TrimSpace(name));
  // Just one leading '#' is dropped: "#General" becomes "general", while "##general" keeps a '#'
  // and fails the character test below.
  if (!s.empty() && s.front() == '#') s.erase(0, 1);
  if (s.empty()) return Fail(NewError("channel name cannot be empty"));
  for (std::string_view rest = s; !rest.empty();) {
    const DecodedRune r = DecodeRune(rest);
    // The walk goes by rune, so a letter of several bytes is judged whole. An error rune of size 1
    // marks a byte that is not valid UTF-8.
    if (!(IsLetter(r.rune) || IsDigit(r.rune) || r.rune == '-' || r.rune == '_') ||
        (r.rune == kRuneError && r.size == 1)) {
      return Fail(NewError("channel names may only contain letters, digits, -, and _"));
    }
    rest.remove_prefix(static_cast<size_t>(r.size));
  }
  return s;
}

// Judges the channel fields of a payload whose signature already holds. It reads the fingerprint
// and both keys from v, so they must be filled in before the call.
Result<void> checkChannel(const InvitePayload& p, const Verified& v) {
  const std::string_view id = TrimSpace(p.ChannelID);
  if (id.empty() || TrimSpace(p.ChannelName).empty()) {
    return Fail(NewError("channel invite missing channel id or name"));
  }
  if (id != p.ChannelID) return Fail(NewError("channel invite channel id must be canonical"));
  auto name = canonicalChannelName(p.ChannelName);
  if (!name) return Fail(Errorf("channel invite channel name is invalid: %w", name.error()));
  // The cleaned name is only compared, never stored. A name such as "#General" is refused rather
  // than corrected, since a corrected payload would no longer be the signed one.
  if (*name != p.ChannelName)
    return Fail(NewError("channel invite channel name must be canonical"));
  if (TrimSpace(p.ChannelSharedKey).empty()) {
    return Fail(NewError("channel invite missing channel shared key"));
  }
  auto sharedKey = decodeCanonicalBase64RawURL(p.ChannelSharedKey);
  if (!sharedKey) {
    return Fail(NewError("channel invite shared key must use canonical base64url encoding"));
  }
  if (sharedKey->size() != 32) return Fail(NewError("channel invite shared key must be 32 bytes"));
  const std::string_view keyHint = TrimSpace(p.ChannelKeyHint);
  // Version 0 stands for no version. This test and the next tie version and hint together: version
  // 3 without a hint is refused, and so is a hint with version 0.
  if (p.ChannelKeyVersion > 0 && keyHint.empty()) {
    return Fail(NewError("channel invite key hint is required when key version is set"));
  }
  if (!keyHint.empty() && p.ChannelKeyVersion == 0) {
    return Fail(NewError("channel invite key version is required when key hint is set"));
  }
  if (!keyHint.empty() && !isCanonicalHex(keyHint, 8)) {
    return Fail(Errorf("channel invite key hint must be %d lowercase hex characters", 16));
  }
  const std::string_view memberHash = TrimSpace(p.ChannelMemberHash);
  if (p.ChannelMemberVersion > 0 && memberHash.empty()) {
    return Fail(NewError("channel invite member hash is required when member version is set"));
  }
  if (!memberHash.empty() && p.ChannelMemberVersion == 0) {
    return Fail(NewError("channel invite member version is required when member hash is set"));
  }
  // A roster needs a version, and a version above 0 needs a hash by the test above, so such a
  // roster reaches the hash comparison at the end. A version with an empty roster passes here; its
  // hash then covers the owner alone.
  if (!p.ChannelMembers.empty() && p.ChannelMemberVersion == 0) {
    return Fail(
        NewError("channel invite member version is required when signed member roster is present"));
  }
  if (!memberHash.empty() && !isCanonicalHex(memberHash, 32)) {
    return Fail(Errorf("channel invite member hash must be %d lowercase hex characters", 64));
  }
  if (p.ChannelProtected && TrimSpace(p.ChannelPassword).empty()) {
    return Fail(NewError("protected channel invite missing channel password"));
  }
  // An empty result means that no recipient is named, and the recipient tests here and after the
  // loop are skipped.
  const std::string recipient = identity::NormalizeFingerprint(p.ChannelRecipientFingerprint);
  if (!recipient.empty() && !isLowerFingerprint(p.ChannelRecipientFingerprint)) {
    return Fail(NewError("channel invite recipient fingerprint must be canonical"));
  }
  const std::string_view transitionKind = TrimSpace(p.ChannelTransitionKind);
  if (!transitionKind.empty() && !protocol::IsTransitionKind(transitionKind)) {
    return Fail(NewError("channel invite transition kind is invalid"));
  }
  if (!TrimSpace(p.ChannelTransitionFingerprint).empty() &&
      !isLowerFingerprint(p.ChannelTransitionFingerprint)) {
    return Fail(NewError("channel invite transition fingerprint must be canonical"));
  }

  // Holds normalized fingerprints. Each row must already be spelled in that form, so one member
  // cannot slip in twice under two spellings.
  std::set<std::string, std::less<>> seen;
  bool recipientFound = false;
  for (const ChannelInviteMember& m : p.ChannelMembers) {
    const std::string fingerprint = identity::NormalizeFingerprint(m.Fingerprint);
    if (fingerprint.empty()) return Fail(NewError("channel invite member missing fingerprint"));
    if (TrimSpace(m.Fingerprint) != fingerprint) {
      return Fail(Errorf("channel invite member fingerprint %q must be canonical",
                         TrimSpace(m.Fingerprint)));
    }
    // The owner's fingerprint and keys enter the member hash as separate arguments, not as a row.
    // Since a named recipient must be in the roster, this also means that an invite cannot name
    // its own issuer as recipient.
    if (fingerprint == v.Fingerprint) {
      return Fail(Errorf("channel invite member roster must not include the owner fingerprint %s",
                         v.Fingerprint));
    }
    if (!seen.insert(fingerprint).second) {
      return Fail(Errorf("channel invite member %s appears more than once", fingerprint));
    }
    if (TrimSpace(m.Role) != m.Role) {
      return Fail(Errorf("channel invite member %s role must be canonical", fingerprint));
    }
    // An empty role is accepted beside "member" and is left as it is.
    if (!m.Role.empty() && m.Role != "member") {
      return Fail(Errorf("channel invite member %s has invalid role %q", fingerprint, m.Role));
    }
    // Setting this before the row's keys are checked does no harm, because a later failure in the
    // row returns at once.
    if (!recipient.empty() && fingerprint == recipient) recipientFound = true;
    if (TrimSpace(m.IdentityPublicKey).empty()) {
      return Fail(Errorf("channel invite member %s missing identity public key", fingerprint));
    }
    auto identityKey = decodeCanonicalBase64RawURL(m.IdentityPublicKey);
    if (!identityKey) {
      return Fail(Errorf(
          "channel invite member %s identity public key must use canonical base64url encoding",
          fingerprint));
    }
    if (identityKey->size() != crypto_sign_PUBLICKEYBYTES) {
      return Fail(
          Errorf("channel invite member %s identity public key must be %d bytes", fingerprint, 32));
    }
    if (TrimSpace(m.DevicePublicKey).empty()) {
      return Fail(Errorf("channel invite member %s missing device public key", fingerprint));
    }
    auto deviceKey = decodeCanonicalBase64RawURL(m.DevicePublicKey);
    if (!deviceKey) {
      return Fail(
          Errorf("channel invite member %s device public key must use canonical base64url encoding",
                 fingerprint));
    }
    if (deviceKey->size() != 32) {
      return Fail(
          Errorf("channel invite member %s device public key must be 32 bytes", fingerprint));
    }
    // A row is only worth its signature if the key it pins is the one its fingerprint names;
    // otherwise an issuer could hand out a roster that maps a member to someone else's key.
    if (identity::FingerprintFromPublicKey(*identityKey) != fingerprint) {
      return Fail(
          Errorf("channel invite member %s identity public key does not match its fingerprint",
                 fingerprint));
    }
  }
  if (!recipient.empty() && !recipientFound) {
    return Fail(Errorf("channel invite recipient %s is not present in the signed member roster",
                       recipient));
  }
  // Only kinds that concern a member need the fingerprint; for others it may be absent, though one
  // that is present has had to be canonical.
  if (protocol::IsMemberTransitionKind(transitionKind) &&
      TrimSpace(p.ChannelTransitionFingerprint).empty()) {
    return Fail(Errorf("channel invite transition fingerprint is required for %s", transitionKind));
  }
  // Runs last so that the hash is computed from rows that have passed their own checks. The
  // owner's keys come from v, that is, from the payload's top level, so changing them changes the
  // expected hash too.
  if (!memberHash.empty() &&
      memberHash != channelInviteMemberHash(v.Fingerprint, v.IdentityPublicKey, v.DevicePublicKey,
                                            p.ChannelMembers)) {
    return Fail(NewError("channel invite member hash does not match the signed roster"));
  }
  return {};
}

// One field of a mailbox invite with its two refusals: missing and not canonical.
struct MailboxField {
  // Points into the payload and does not own the text, so the payload must outlive the field list.
  const std::string* value;
  // Picks the rule: true for a fingerprint in normalized form, false for a token of lower-case
  // letters, digits and '-', such as "offer-7".
  bool fingerprint;
  std::string_view missing, notCanonical;
};

Result<void> checkMailbox(std::initializer_list<MailboxField> fields, const InvitePayload& p,
                          std::string_view missingExpiry) {
  // Fields are judged in list order, so with several bad fields the first one listed gives the
  // error.
  for (const MailboxField& f : fields) {
    if (TrimSpace(*f.value).empty()) return Fail(NewError(std::string(f.missing)));
    const bool canonical =
        f.fingerprint ? isLowerFingerprint(*f.value) : isCanonicalInviteToken(*f.value);
    if (!canonical) return Fail(NewError(std::string(f.notCanonical)));
  }
  // Zero means that no expiry was set, which these kinds do not allow. Whether the time has passed
  // is judged in parseInvite, so ParseWithoutExpiry still refuses a mailbox invite that carries
  // none.
  if (p.ExpiresAtUnix == 0) return Fail(NewError(std::string(missingExpiry)));
  return {};
}

// Each supported kind needs a branch here; one without a branch ends in the refusal at the bottom,
// even when its signature is valid.
Result<void> checkKind(const InvitePayload& p, const Verified& v) {
  // A direct message has no fields of its own to check beyond those parseInvite has judged.
  if (p.Kind == kKindDirectMessage) return {};
  if (p.Kind == kKindChannel) return checkChannel(p, v);
  if (p.Kind == kKindMailboxDelegate) {
    return checkMailbox(
        {{&p.MailboxDelegateFingerprint, true,
          "mailbox delegate invite missing delegate fingerprint",
          "mailbox delegate invite fingerprint must be canonical"},
         {&p.MailboxAuthorizationID, false, "mailbox delegate invite missing authorization id",
          "mailbox delegate invite authorization id must be canonical"}},
        p, "mailbox delegate invite missing expiry");
  }
  if (p.Kind == kKindMailboxServiceOffer) {
    return checkMailbox(
        {{&p.MailboxServiceOfferID, false, "mailbox service-offer invite missing offer id",
          "mailbox service-offer invite offer id must be canonical"}},
        p, "mailbox service-offer invite missing expiry");
  }
  if (p.Kind == kKindMailboxLease) {
    return checkMailbox(
        {{&p.MailboxDelegateFingerprint, true, "mailbox lease invite missing delegate fingerprint",
          "mailbox lease invite delegate fingerprint must be canonical"},
         {&p.MailboxServiceOfferID, false, "mailbox lease invite missing service-offer id",
          "mailbox lease invite service-offer id must be canonical"},
         {&p.MailboxAuthorizationID, false, "mailbox lease invite missing authorization id",
          "mailbox lease invite authorization id must be canonical"},
         {&p.MailboxLeaseID, false, "mailbox lease invite missing lease id",
          "mailbox lease invite lease id must be canonical"}},
        p, "mailbox lease invite missing expiry");
  }
  // A revocation must name the same four values as a lease, and it needs an expiry as well.
  if (p.Kind == kKindMailboxLeaseRevoke) {
    return checkMailbox(
        {{&p.MailboxDelegateFingerprint, true,
          "mailbox lease revoke invite missing delegate fingerprint",
          "mailbox lease revoke invite delegate fingerprint must be canonical"},
         {&p.MailboxServiceOfferID, false, "mailbox lease revoke invite missing service-offer id",
          "mailbox lease revoke invite service-offer id must be canonical"},
         {&p.MailboxAuthorizationID, false, "mailbox lease revoke invite missing authorization id",
          "mailbox lease revoke invite authorization id must be canonical"},
         {&p.MailboxLeaseID, false, "mailbox lease revoke invite missing lease id",
          "mailbox lease revoke invite lease id must be canonical"}},
        p, "mailbox lease revoke invite missing expiry");
  }
  return Fail(Errorf("unsupported invite kind %q", p.Kind));
}

// The expiry is judged at clock's time; without a clock it is not judged.
Result<Verified> parseInvite(std::string_view text, const Clock* clock) {
  // The prefix is tested before trimming, so white space in front of the invite is refused while
  // white space after it is dropped.
  if (!text.starts_with(kInvitePrefix)) {
    return Fail(Errorf("invite must start with %s", kInvitePrefix));
  }
  std::string_view body = TrimSpace(text);
  body.remove_prefix(kInvitePrefix.size());
  auto decoded = Base64URLDecode(body);
  if (!decoded) return Fail(Errorf("decode invite payload: %w", decoded.error()));
  Verified v;
  if (auto read = DecodeJSON(AsText(*decoded), v.Signed); !read) {
    return Fail(Errorf("unmarshal invite: %w", read.error()));
  }
  // Refers into v, so v.Signed must not be moved from or reassigned while p is in use.
  const InvitePayload& p = v.Signed.Payload;
  // Judged before the other fields, so an invite of another version is refused for its version and
  // not for some field that differs.
  if (p.Version != 1) return Fail(Errorf("unsupported invite version %d", p.Version));
  auto identityKey = decodeCanonicalBase64RawURL(p.IdentityPublicKey);
  if (!identityKey) {
    return Fail(NewError("identity public key must use canonical base64url encoding"));
  }
  // libsodium reads the key and the signature through bare pointers with fixed lengths, so both
  // sizes must be settled before the verify call.
  if (identityKey->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(Errorf("identity public key must be %d bytes", 32));
  }
  auto deviceKey = decodeCanonicalBase64RawURL(p.DevicePublicKey);
  if (!deviceKey) return Fail(NewError("device public key must use canonical base64url encoding"));
  if (deviceKey->size() != 32) return Fail(NewError("device public key must be 32 bytes"));
  auto signature = decodeCanonicalBase64RawURL(v.Signed.Signature);
  if (!signature) return Fail(NewError("signature must use canonical base64url encoding"));
  if (signature->size() != crypto_sign_BYTES) {
    return Fail(Errorf("signature must be %d bytes", 64));
  }
  // The signature covers the canonical encoding of the decoded payload, not the received bytes. A
  // change to what ToJSON writes for a field would therefore make invites signed under the old
  // form fail here.
  auto signedBytes = CanonicalJSON(ToJSON(p));
  if (!signedBytes)
    return Fail(Errorf("marshal payload for verification: %w", signedBytes.error()));
  // The key comes from the payload itself, so success shows that the holder of this key signed the
  // invite, not that the key is one the caller knows.
  if (crypto_sign_verify_detached(signature->data(), AsBytes(*signedBytes).data(),
                                  signedBytes->size(), identityKey->data()) != 0) {
    return Fail(NewError("invite signature verification failed"));
  }
  v.Fingerprint = identity::FingerprintFromPublicKey(*identityKey);
  // An expiry of 0 means none. The last second still counts: an invite that expires at 1767225600
  // passes at that time and fails at 1767225601.
  if (clock != nullptr && p.ExpiresAtUnix != 0 && p.ExpiresAtUnix < clock->Now().Unix()) {
    return Fail(NewError("invite expired"));
  }
  // Only the verdict is used; the payload keeps its peers as they were signed.
  if (auto peers = normalizeInviteBootstrapPeers(p.BootstrapPeers); !peers) {
    return Fail(Errorf("invite bootstrap peers: %w", peers.error()));
  }
  // The moves come before checkKind, which reads the keys from v. The local identityKey and
  // deviceKey must not be used after this.
  v.IdentityPublicKey = std::move(*identityKey);
  v.DevicePublicKey = std::move(*deviceKey);
  if (auto checked = checkKind(p, v); !checked) return Fail(checked.error());
  // Keeps the text as it was passed in, with any trailing white space; the short code and the hash
  // are taken from that same text.
  v.Raw = std::string(text);
  v.ShortCode = shortCode(text);
  v.Hash = inviteHash(text);
  return v;
}

}  // namespace

Result<Verified> Parse(std::string_view text, Clock& clock) { return parseInvite(text, &clock); }

Result<Verified> ParseWithoutExpiry(std::string_view text) { return parseInvite(text, nullptr); }

}  // namespace norvex::invites
