/*
 * Signs and verifies the records a node publishes about itself, its mailbox and its mailbox
 * routes. Signing fills and normalizes a payload, stamps its times and signs its canonical JSON
 * with the owner's identity key. Verifying rebuilds the same JSON from the received payload,
 * checks the signature with the key the payload carries, and then compares fingerprints and
 * expiry. Both directions must serialize a payload in exactly the same way, or good records would
 * be rejected.
 */
#include "norvex/discovery/dht/advertisements.h"

#include <sodium.h>

#include <set>
#include <string_view>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/identity/identity.h"

namespace norvex::dht {

namespace {

using protocol::MailboxAdvertisement;
using protocol::MailboxIndexAdvertisement;
using protocol::MailboxRoute;
using protocol::PeerAdvertisement;
using protocol::SignedMailboxAdvertisement;
using protocol::SignedMailboxIndexAdvertisement;
using protocol::SignedPeerAdvertisement;

// Stands in for a display name that is empty or blank, so a signed peer record has a name in any
// case.
constexpr std::string_view kAnonymous = "anonymous";

// The times of a record signed now: issued this second, expiring ttl later, or never.
void stamp(const Clock& clock, Duration ttl, int64_t& issuedAt, int64_t& expiresAt) {
  // The clock is read once so that both times come from the same instant. With a ttl of one hour
  // at 1767225600, the record expires at 1767229200.
  const Time now = clock.Now();
  issuedAt = now.Unix();
  // A ttl of zero or less gives 0, which expired reads as no expiry.
  expiresAt = ttl > Duration::zero() ? now.Add(ttl).Unix() : 0;
}

// The owner's signature over the canonical form of payload. what names the record in errors.
Result<std::string> signCanonical(const nlohmann::ordered_json& payload,
                                  const identity::LocalIdentity& local, std::string_view what) {
  // The canonical form gives the same bytes for the same payload, which lets the verifier rebuild
  // the signed message from the fields instead of receiving it alongside.
  auto body = CanonicalJSON(payload);
  if (!body) return Fail(Errorf("marshal %s: %w", what, body.error()));
  // A short key would have the signer read past its end.
  if (local.IdentityPrivateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return Fail(
        Errorf("sign %s: identity private key must be %d bytes", what, crypto_sign_SECRETKEYBYTES));
  }
  uint8_t signature[crypto_sign_BYTES];
  // The null argument would receive the signature's length, which is not needed because a detached
  // signature has a fixed size.
  crypto_sign_detached(signature, nullptr, AsBytes(*body).data(), body->size(),
                       local.IdentityPrivateKey.data());
  return Base64URLEncode(ByteView(signature, sizeof signature));
}

// Keys of the wrong length fail like a signature that does not match, rather than reach the
// verifier, which would read a fixed number of bytes from them.
bool signatureMatches(ByteView publicKey, ByteView signature, std::string_view message) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) {
    return false;
  }
  // The library returns 0 for a match, hence the comparison.
  return crypto_sign_verify_detached(signature.data(), AsBytes(message).data(), message.size(),
                                     publicKey.data()) == 0;
}

bool expired(int64_t expiresAtUnix, const Clock& clock) {
  // The record still counts in the very second it expires: with an expiry of 100 it passes at 100
  // and fails at 101.
  return expiresAtUnix != 0 && expiresAtUnix < clock.Now().Unix();
}

}  // namespace

// Trims each text, drops empty ones and keeps the first of equal ones in the order given, so " a
// ", "b", "a" becomes "a", "b". Upper and lower case count as different.
std::vector<std::string> normalizeStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  // The views point into the strings of values, which stay put during the loop. Views into out
  // would dangle once that vector grows and moves its strings.
  std::set<std::string_view> seen;
  for (const std::string& value : values) {
    const std::string_view v = TrimSpace(value);
    if (v.empty() || !seen.insert(v).second) continue;
    out.emplace_back(v);
  }
  return out;
}

// Compares routes by normalized fingerprint. When two routes share one, the first is kept whole
// and the capabilities of the later one are dropped, not merged in, so the order of the input
// matters.
std::vector<MailboxRoute> normalizeRoutes(const std::vector<MailboxRoute>& routes) {
  std::vector<MailboxRoute> out;
  std::set<std::string> seen;
  for (const MailboxRoute& route : routes) {
    std::string fingerprint = identity::NormalizeFingerprint(route.MailboxFingerprint);
    // The set stores its own copy of the fingerprint, which leaves this one free to be moved into
    // the result.
    if (fingerprint.empty() || !seen.insert(fingerprint).second) continue;
    out.push_back(MailboxRoute{std::move(fingerprint), normalizeStrings(route.Capabilities)});
  }
  return out;
}

std::vector<std::string> localAddressHints(const config::Config& cfg) {
  const int64_t port = cfg.Network.ListenPort;
  // Without a fixed port there is nothing useful to announce, so the list is empty.
  // listenAddrStrings treats the same setting differently and listens on port 0.
  if (port <= 0) return {};
  std::vector<std::string> hints = {Sprintf("/ip4/0.0.0.0/tcp/%d", port),
                                    Sprintf("/ip6/::/tcp/%d", port)};
  if (cfg.Network.EnableQuic) {
    hints.push_back(Sprintf("/ip4/0.0.0.0/udp/%d/quic-v1", port));
    hints.push_back(Sprintf("/ip6/::/udp/%d/quic-v1", port));
  }
  return hints;
}

// Takes hints and capabilities from the caller, for use when the real addresses are known.
// Everything is normalized before signing, so the signature covers the cleaned values and not the
// caller's originals.
Result<SignedPeerAdvertisement> signPeerAdvertisement(const identity::LocalIdentity& local,
                                                      const std::vector<std::string>& addressHints,
                                                      const std::vector<std::string>& capabilities,
                                                      Duration ttl, const Clock& clock) {
  PeerAdvertisement p;
  stamp(clock, ttl, p.IssuedAtUnix, p.ExpiresAtUnix);
  p.Version = 1;
  p.Kind = std::string(protocol::kPeerAdvertisementKind);
  p.Fingerprint = local.Fingerprint;
  p.DisplayName = std::string(TrimSpace(local.DisplayName));
  if (p.DisplayName.empty()) p.DisplayName = std::string(kAnonymous);
  p.IdentityPublicKey = Base64URLEncode(local.IdentityPublicKey);
  p.DeviceID = local.Device.ID;
  p.DeviceLabel = local.Device.Label;
  p.DevicePublicKey = Base64URLEncode(local.Device.PublicKey);
  p.AddressHints = normalizeStrings(addressHints);
  p.Capabilities = normalizeStrings(capabilities);
  // The payload must be complete by this point: a field changed after signing would make
  // verification fail.
  auto signature = signCanonical(ToJSON(p), local, "peer advertisement");
  if (!signature) return Fail(signature.error());
  return SignedPeerAdvertisement{std::move(p), std::move(*signature)};
}

// The variant that needs no running host: hints come from the configured port and capabilities
// from the base set.
Result<SignedPeerAdvertisement> SignPeerAdvertisement(const identity::LocalIdentity& local,
                                                      const config::Config& cfg, Duration ttl,
                                                      const Clock& clock) {
  return signPeerAdvertisement(
      local, localAddressHints(cfg),
      std::vector<std::string>(kBaseCapabilities.begin(), kBaseCapabilities.end()), ttl, clock);
}

// The owner's identity key signs, and the mailbox key is only part of the signed content. The
// record thus states that the owner names this mailbox, and no private mailbox key is needed to
// make it.
Result<SignedMailboxAdvertisement> SignMailboxAdvertisement(
    const identity::LocalIdentity& local, ByteView mailboxPublicKey,
    const std::vector<std::string>& endpointHints, Duration ttl, const Clock& clock) {
  MailboxAdvertisement p;
  stamp(clock, ttl, p.IssuedAtUnix, p.ExpiresAtUnix);
  p.Version = 1;
  p.Kind = std::string(protocol::kMailboxAdvertisementKind);
  p.OwnerFingerprint = local.Fingerprint;
  p.OwnerPublicKey = Base64URLEncode(local.IdentityPublicKey);
  // Derived from the key rather than passed in, so key and fingerprint agree from the start; the
  // verifier repeats this calculation.
  p.MailboxFingerprint = identity::FingerprintFromPublicKey(mailboxPublicKey);
  p.MailboxPublicKey = Base64URLEncode(mailboxPublicKey);
  p.EndpointHints = normalizeStrings(endpointHints);
  p.Capabilities = {std::string(kCapabilityStoreForward),
                    std::string(kCapabilityEncryptedForwarding)};
  auto signature = signCanonical(ToJSON(p), local, "mailbox advertisement");
  if (!signature) return Fail(signature.error());
  return SignedMailboxAdvertisement{std::move(p), std::move(*signature)};
}

Result<SignedMailboxIndexAdvertisement> SignMailboxIndexAdvertisement(
    const identity::LocalIdentity& local, const std::vector<MailboxRoute>& routes, Duration ttl,
    const Clock& clock) {
  MailboxIndexAdvertisement p;
  stamp(clock, ttl, p.IssuedAtUnix, p.ExpiresAtUnix);
  p.Version = 1;
  p.Kind = std::string(protocol::kMailboxIndexAdvertisementKind);
  p.OwnerFingerprint = local.Fingerprint;
  p.OwnerPublicKey = Base64URLEncode(local.IdentityPublicKey);
  // Invalid and repeated routes are removed before signing, so they never become part of the
  // signed record.
  p.Routes = normalizeRoutes(routes);
  auto signature = signCanonical(ToJSON(p), local, "mailbox index advertisement");
  if (!signature) return Fail(signature.error());
  return SignedMailboxIndexAdvertisement{std::move(p), std::move(*signature)};
}

// Checks run from the format to the signature, then the fingerprint, then the expiry. The first
// failure is returned, so a record that is both forged and out of date is reported as a signature
// failure.
Result<VerifiedPeerAdvertisement> VerifyPeerAdvertisement(const SignedPeerAdvertisement& record,
                                                          const Clock& clock) {
  const PeerAdvertisement& p = record.Payload;
  if (p.Version != 1) {
    return Fail(Errorf("unsupported peer advertisement version %d", p.Version));
  }
  if (p.Kind != protocol::kPeerAdvertisementKind) {
    return Fail(Errorf("unexpected advertisement kind %q", p.Kind));
  }
  // The key comes from the record itself, so a matching signature only shows that the holder of
  // this key signed it. The fingerprint comparison further down ties the claimed identity to the
  // key.
  auto identityKey = Base64URLDecode(p.IdentityPublicKey);
  if (!identityKey) return Fail(Errorf("decode identity public key: %w", identityKey.error()));
  auto signature = Base64URLDecode(record.Signature);
  if (!signature) return Fail(Errorf("decode signature: %w", signature.error()));
  auto body = CanonicalJSON(ToJSON(p));
  if (!body) {
    return Fail(Errorf("marshal peer advertisement for verification: %w", body.error()));
  }
  if (!signatureMatches(*identityKey, *signature, *body)) {
    return Fail(NewError("peer advertisement signature verification failed"));
  }
  std::string fingerprint = identity::FingerprintFromPublicKey(*identityKey);
  // The fingerprint returned to the caller is the one computed from the key, which by now equals
  // the claimed one.
  if (fingerprint != p.Fingerprint)
    return Fail(NewError("peer advertisement fingerprint mismatch"));
  if (expired(p.ExpiresAtUnix, clock)) return Fail(NewError("peer advertisement expired"));
  return VerifiedPeerAdvertisement{record, std::move(fingerprint), std::move(*identityKey)};
}

// Checks two fingerprints, the owner's and the mailbox's, each against the key carried beside it.
// Only the owner's key is used for the signature.
Result<VerifiedMailboxAdvertisement> VerifyMailboxAdvertisement(
    const SignedMailboxAdvertisement& record, const Clock& clock) {
  const MailboxAdvertisement& p = record.Payload;
  if (p.Version != 1) {
    return Fail(Errorf("unsupported mailbox advertisement version %d", p.Version));
  }
  if (p.Kind != protocol::kMailboxAdvertisementKind) {
    return Fail(Errorf("unexpected advertisement kind %q", p.Kind));
  }
  auto ownerKey = Base64URLDecode(p.OwnerPublicKey);
  if (!ownerKey) return Fail(Errorf("decode owner public key: %w", ownerKey.error()));
  auto mailboxKey = Base64URLDecode(p.MailboxPublicKey);
  if (!mailboxKey) return Fail(Errorf("decode mailbox public key: %w", mailboxKey.error()));
  auto signature = Base64URLDecode(record.Signature);
  if (!signature) return Fail(Errorf("decode signature: %w", signature.error()));
  auto body = CanonicalJSON(ToJSON(p));
  if (!body) {
    return Fail(Errorf("marshal mailbox advertisement for verification: %w", body.error()));
  }
  if (!signatureMatches(*ownerKey, *signature, *body)) {
    return Fail(NewError("mailbox advertisement signature verification failed"));
  }
  std::string ownerFingerprint = identity::FingerprintFromPublicKey(*ownerKey);
  if (ownerFingerprint != p.OwnerFingerprint) {
    return Fail(NewError("mailbox advertisement owner fingerprint mismatch"));
  }
  // The signature alone can't show this, since an owner could sign a mailbox key together with a
  // fingerprint that belongs to another.
  if (identity::FingerprintFromPublicKey(*mailboxKey) != p.MailboxFingerprint) {
    return Fail(NewError("mailbox advertisement fingerprint mismatch"));
  }
  if (expired(p.ExpiresAtUnix, clock)) return Fail(NewError("mailbox advertisement expired"));
  // p refers into record, which is copied here and not moved from, so its fingerprint can still be
  // read in the same list.
  return VerifiedMailboxAdvertisement{record, std::move(ownerFingerprint), std::move(*ownerKey),
                                      p.MailboxFingerprint, std::move(*mailboxKey)};
}

Result<VerifiedMailboxIndexAdvertisement> VerifyMailboxIndexAdvertisement(
    const SignedMailboxIndexAdvertisement& record, const Clock& clock) {
  const MailboxIndexAdvertisement& p = record.Payload;
  if (p.Version != 1) {
    return Fail(Errorf("unsupported mailbox index advertisement version %d", p.Version));
  }
  // The kind lies inside the signed payload, so a record signed as one sort of advertisement can't
  // be passed off as another.
  if (p.Kind != protocol::kMailboxIndexAdvertisementKind) {
    return Fail(Errorf("unexpected mailbox index advertisement kind %q", p.Kind));
  }
  auto ownerKey = Base64URLDecode(p.OwnerPublicKey);
  if (!ownerKey) return Fail(Errorf("decode owner public key: %w", ownerKey.error()));
  auto signature = Base64URLDecode(record.Signature);
  if (!signature) return Fail(Errorf("decode signature: %w", signature.error()));
  // Uses the routes exactly as received. Normalizing them before this point could change the bytes
  // and break a good signature.
  auto body = CanonicalJSON(ToJSON(p));
  if (!body) {
    return Fail(Errorf("marshal mailbox index advertisement for verification: %w", body.error()));
  }
  if (!signatureMatches(*ownerKey, *signature, *body)) {
    return Fail(NewError("mailbox index advertisement signature verification failed"));
  }
  std::string ownerFingerprint = identity::FingerprintFromPublicKey(*ownerKey);
  if (ownerFingerprint != p.OwnerFingerprint) {
    return Fail(NewError("mailbox index advertisement owner fingerprint mismatch"));
  }
  if (expired(p.ExpiresAtUnix, clock)) {
    return Fail(NewError("mailbox index advertisement expired"));
  }
  // The caller gets cleaned routes in the result, while the copied record keeps the signed ones
  // and can be verified again.
  return VerifiedMailboxIndexAdvertisement{record, std::move(ownerFingerprint),
                                           std::move(*ownerKey), normalizeRoutes(p.Routes)};
}

}  // namespace norvex::dht
