/*
 * Signs, stores and looks up peer, mailbox and mailbox index advertisements through the router. A
 * publish verifies the signed record, encodes it as canonical JSON and puts it under a key built
 * from the namespace and fingerprints; a resolve goes the other way through getVerified, which
 * fetches, decodes and verifies. Router calls run without mu_, which is taken only afterwards to
 * store the last record and update the counters in state_. Those success fields change only once
 * the whole operation has worked, and LastError is cleared with them.
 */
#include <string>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/discovery/dht/service.h"
#include "norvex/identity/identity.h"

namespace norvex::dht {
namespace {

// The capabilities of the peer advertisement this service publishes.
std::vector<std::string> publishedCapabilities() {
  std::vector<std::string> caps(kBaseCapabilities.begin(), kBaseCapabilities.end());
  caps.emplace_back(kCapabilityKadDHT);
  return caps;
}

// Turns a signed record into the bytes stored in the DHT. The canonical form gives equal records
// equal bytes; getVerified reads them back with DecodeJSON.
template <class T>
Result<Bytes> encodeRecord(const T& record) {
  auto text = CanonicalJSON(ToJSON(record));
  if (!text) return Fail(text.error());
  return Bytes(text->begin(), text->end());
}

}  // namespace

// Builds, signs and stores this node's own peer record. The order matters: the STUN refresh must
// come before the address hints are read, or the record would carry the hints from before it.
// Failures to sign, verify or encode are only returned, while a failed put is also passed to
// recordError.
Result<VerifiedPeerAdvertisement> Service::PublishSelf(const Context& ctx) {
  if (auto r = running(); !r) return Fail(r.error());
  // A failed refresh leaves the hints without STUN ones; the record is still worth publishing.
  if (auto refreshed = refreshSTUNCandidatesForPublish(ctx); !refreshed) {
    recordError(refreshed.error());
  }
  const auto hints = advertisedAddressHints();
  const auto local = localIdentity();
  auto signed_ =
      signPeerAdvertisement(local, hints, publishedCapabilities(), kAdvertisementTTL, clock_);
  if (!signed_) return Fail(signed_.error());
  // The node's own record goes through the same check that ResolvePeer applies, so one that
  // resolvers would reject is never put. The verified form is also the return value.
  auto verified = VerifyPeerAdvertisement(*signed_, clock_);
  if (!verified) return Fail(verified.error());
  auto value = encodeRecord(*signed_);
  if (!value) return Fail(Errorf("encode peer advertisement: %w", value.error()));
  const std::string key = PeerKey(namespace_, local.Fingerprint);
  if (auto put = router_->PutValue(ctx, key, *value); !put) {
    auto err = Errorf("publish peer advertisement: %w", put.error());
    recordError(err);
    return Fail(err);
  }
  refreshDynamicState();
  std::unique_lock lock(mu_);
  lastPublishedPeer_ = *signed_;
  state_.PublishCount++;
  state_.LastPublishedKey = key;
  state_.LastPublishedAt = clock_.Now();
  // The zero Time drops whatever republish time was set before this publish.
  state_.NextAutoRepublishAt = Time();
  state_.LastError.clear();
  return std::move(*verified);
}

// Signs a mailbox record that uses the identity's own public key as the mailbox key, then hands it
// to PublishMailboxAdvertisement. Verification, storing and bookkeeping all happen there, so they
// must not be repeated here.
Result<VerifiedMailboxAdvertisement> Service::PublishMailbox(const Context& ctx) {
  if (auto r = running(); !r) return Fail(r.error());
  // A failed refresh leaves the hints without STUN ones; the record is still worth publishing.
  if (auto refreshed = refreshSTUNCandidatesForPublish(ctx); !refreshed) {
    recordError(refreshed.error());
  }
  const auto hints = advertisedAddressHints();
  const auto local = localIdentity();
  auto signed_ =
      SignMailboxAdvertisement(local, local.IdentityPublicKey, hints, kAdvertisementTTL, clock_);
  if (!signed_) return Fail(signed_.error());
  return PublishMailboxAdvertisement(ctx, *signed_);
}

// Publishes a mailbox record that is already signed, whether it comes from PublishMailbox or from
// another caller. The record is not altered: what is verified is what is encoded, stored and
// remembered.
Result<VerifiedMailboxAdvertisement> Service::PublishMailboxAdvertisement(
    const Context& ctx, const protocol::SignedMailboxAdvertisement& record) {
  if (auto r = running(); !r) return Fail(r.error());
  auto verified = VerifyMailboxAdvertisement(record, clock_);
  if (!verified) return Fail(verified.error());
  auto value = encodeRecord(record);
  if (!value) return Fail(Errorf("encode mailbox advertisement: %w", value.error()));
  // Both fingerprints come from the verified result, not from separate arguments, so the key
  // always matches the contents of the record.
  const std::string key =
      MailboxKey(namespace_, verified->OwnerFingerprint, verified->MailboxFingerprint);
  if (auto put = router_->PutValue(ctx, key, *value); !put) {
    auto err = Errorf("publish mailbox advertisement: %w", put.error());
    recordError(err);
    return Fail(err);
  }
  refreshDynamicState();
  std::unique_lock lock(mu_);
  lastPublishedMailbox_ = record;
  state_.MailboxPublishCount++;
  state_.LastPublishedMailboxKey = key;
  state_.LastPublishedMailboxAt = clock_.Now();
  state_.LastError.clear();
  return std::move(*verified);
}

// Publishes the owner's signed index, whose routes ResolveMailbox walks when no mailbox is named.
// The key holds only the owner fingerprint, so an owner has one index key per namespace, whereas
// mailbox records have one key per mailbox.
Result<VerifiedMailboxIndexAdvertisement> Service::PublishMailboxIndex(
    const Context& ctx, const protocol::SignedMailboxIndexAdvertisement& record) {
  if (auto r = running(); !r) return Fail(r.error());
  auto verified = VerifyMailboxIndexAdvertisement(record, clock_);
  if (!verified) return Fail(verified.error());
  auto value = encodeRecord(record);
  if (!value) return Fail(Errorf("encode mailbox index advertisement: %w", value.error()));
  const std::string key = MailboxIndexKey(namespace_, verified->OwnerFingerprint);
  if (auto put = router_->PutValue(ctx, key, *value); !put) {
    auto err = Errorf("publish mailbox index advertisement: %w", put.error());
    recordError(err);
    return Fail(err);
  }
  refreshDynamicState();
  std::unique_lock lock(mu_);
  lastPublishedMailboxIndex_ = record;
  state_.MailboxIndexPublishCount++;
  state_.LastPublishedMailboxIndexKey = key;
  state_.LastPublishedMailboxIndexAt = clock_.Now();
  state_.LastError.clear();
  return std::move(*verified);
}

// Shared fetch, decode and verify steps of the resolvers. The decoded record goes out through the
// reference parameter so that callers can keep the signed form beside the verified one; after a
// failure it may be partly filled and must not be used. The word in what only shapes the error
// text, as in "decode peer advertisement: ...".
template <class Record, class Verify>
auto Service::getVerified(const Context& ctx, const std::string& key, const char* what,
                          Record& record, Verify verify) -> decltype(verify(record)) {
  // Records the error as well as returning it, which is why the callers pass a failure on without
  // calling recordError again.
  auto fail = [&](Error err) -> decltype(verify(record)) {
    recordError(err);
    return Fail(std::move(err));
  };
  auto value = router_->GetValue(ctx, key);
  if (!value) return fail(Errorf("resolve %s advertisement: %w", what, value.error()));
  if (auto d = DecodeJSON(AsText(*value), record); !d) {
    return fail(Errorf("decode %s advertisement: %w", what, d.error()));
  }
  auto verified = verify(record);
  if (!verified) return fail(Errorf("verify %s advertisement: %w", what, verified.error()));
  return verified;
}

Result<VerifiedPeerAdvertisement> Service::ResolvePeer(const Context& ctx,
                                                       std::string_view fingerprint) {
  if (auto r = running(); !r) return Fail(r.error());
  const std::string fp = identity::NormalizeFingerprint(fingerprint);
  // Checked after normalizing, so input that normalizes to nothing is refused before a key is
  // built or the router is asked.
  if (fp.empty()) return Fail(NewError("empty fingerprint"));
  const std::string key = PeerKey(namespace_, fp);
  protocol::SignedPeerAdvertisement record;
  auto verified = getVerified(ctx, key, "peer", record,
                              [&](const auto& r) { return VerifyPeerAdvertisement(r, clock_); });
  if (!verified) return Fail(verified.error());
  refreshDynamicState();
  std::unique_lock lock(mu_);
  // Reached only after verification, so lastResolvedPeer_ never holds a record that failed it.
  lastResolvedPeer_ = record;
  state_.ResolveCount++;
  state_.LastResolvedKey = key;
  state_.LastResolvedAt = clock_.Now();
  state_.LastResolvedFingerprint = verified->Fingerprint;
  state_.LastError.clear();
  return std::move(*verified);
}

// Fetches the index that lists an owner's mailbox routes. A failure leaves the previously resolved
// index and its counters untouched.
Result<VerifiedMailboxIndexAdvertisement> Service::ResolveMailboxIndex(
    const Context& ctx, std::string_view ownerFingerprint) {
  if (auto r = running(); !r) return Fail(r.error());
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(NewError("empty owner fingerprint"));
  const std::string key = MailboxIndexKey(namespace_, owner);
  protocol::SignedMailboxIndexAdvertisement record;
  auto verified = getVerified(ctx, key, "mailbox index", record, [&](const auto& r) {
    return VerifyMailboxIndexAdvertisement(r, clock_);
  });
  if (!verified) return Fail(verified.error());
  refreshDynamicState();
  std::unique_lock lock(mu_);
  lastResolvedMailboxIndex_ = record;
  state_.MailboxIndexResolveCount++;
  state_.LastResolvedMailboxIndexKey = key;
  state_.LastResolvedMailboxIndexAt = clock_.Now();
  state_.LastResolvedMailboxIndexOwner = verified->OwnerFingerprint;
  state_.LastError.clear();
  return std::move(*verified);
}

// Looks up one exact mailbox. The fingerprints go into the key as given, so a caller must
// normalize user input first, as ResolveMailbox does.
Result<VerifiedMailboxAdvertisement> Service::resolveMailboxAdvertisement(
    const Context& ctx, std::string_view ownerFingerprint, std::string_view mailboxFingerprint) {
  if (auto r = running(); !r) return Fail(r.error());
  const std::string key = MailboxKey(namespace_, ownerFingerprint, mailboxFingerprint);
  protocol::SignedMailboxAdvertisement record;
  auto verified = getVerified(ctx, key, "mailbox", record,
                              [&](const auto& r) { return VerifyMailboxAdvertisement(r, clock_); });
  if (!verified) return Fail(verified.error());
  refreshDynamicState();
  std::unique_lock lock(mu_);
  lastResolvedMailbox_ = record;
  state_.MailboxResolveCount++;
  state_.LastResolvedMailboxKey = key;
  state_.LastResolvedMailboxAt = clock_.Now();
  state_.LastResolvedMailboxOwner = verified->OwnerFingerprint;
  state_.LastResolvedMailbox = verified->MailboxFingerprint;
  state_.LastError.clear();
  return std::move(*verified);
}

// Resolves a named mailbox directly, with no fallback if that fails. Without a mailbox it tries
// the index routes in their listed order and returns the first that verifies, then falls back to
// the owner's own mailbox. With routes M1 and M2, where M1 fails and M2 verifies, M2 is returned
// and the success clears the error M1 left in LastError.
Result<VerifiedMailboxAdvertisement> Service::ResolveMailbox(const Context& ctx,
                                                             std::string_view ownerFingerprint,
                                                             std::string_view mailboxFingerprint) {
  if (auto r = running(); !r) return Fail(r.error());
  const std::string owner = identity::NormalizeFingerprint(ownerFingerprint);
  if (owner.empty()) return Fail(NewError("empty owner fingerprint"));
  const std::string mailbox = identity::NormalizeFingerprint(mailboxFingerprint);
  if (!mailbox.empty()) return resolveMailboxAdvertisement(ctx, owner, mailbox);
  // A failed index lookup is not returned: getVerified has already recorded it, and control drops
  // to the last try below.
  if (auto index = ResolveMailboxIndex(ctx, owner)) {
    std::optional<Error> last;
    for (const auto& route : index->Routes) {
      auto found = resolveMailboxAdvertisement(ctx, owner, route.MailboxFingerprint);
      if (found) return found;
      last = found.error();
    }
    // Stays unset when the index lists no routes, so an empty index adds no error. Otherwise only
    // the error of the last route is reported here.
    if (last) recordError(Errorf("resolve mailbox advertisement via index: %w", *last));
  }
  // No listed route answered (or there is no index): the owner's own mailbox is the last try.
  return resolveMailboxAdvertisement(ctx, owner, owner);
}

}  // namespace norvex::dht
