// The owner's side of mailbox delegation: the configured delegates, which of them are usable,
// and the signed mailbox records that tell senders where to leave envelopes for this node.

#include "norvex/app/mailbox_routes.h"

#include <algorithm>
#include <utility>

#include "norvex/app/app.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/format.h"
#include "norvex/contacts/contacts.h"
#include "norvex/discovery/dht/advertisements.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/identity/identity.h"
#include "p2p/kad/record_store.h"

namespace norvex::app {

// The header declares this constant and the next extern. Without that a const at namespace scope
// would be private to its source file.
const Error errDelegateRequired = NewError("mailbox delegate fingerprint is required");
const Error errMailboxUnavailable = NewError("mailbox service is unavailable");

namespace {

const Error errLocalDelegate = NewError("local fingerprint cannot be added as a delegate");

// Records signed in one second are told apart by their bytes, not by their order, so the later
// of two can lose to the earlier (a delegate added while the republish job ran) and the DHT
// would keep the route list without it. Signed again in the next second, it is the newer one.
// The wait is on the process's clock: a test's clock that is not moved would hold it forever.
template <class Publish>
auto publishNewest(const Context& ctx, const Publish& publish) -> decltype(publish()) {
  // The callback must sign inside itself. A record signed beforehand would be offered again with
  // the very bytes that were just refused.
  auto published = publish();
  if (published || !IsError(published.error(), p2p::kad::ErrOlderRecord)) return published;
  // If the wait fails, as when the context ends, its error replaces the refusal and there is no
  // second attempt.
  if (auto slept = SystemClock().Sleep(ctx, std::chrono::seconds(1)); !slept) {
    return Fail(slept.error());
  }
  // The second attempt is the last: its result is returned as it is, even if it is another refusal
  // as older.
  return publish();
}

}  // namespace

std::string normalizeDelegateFingerprint(std::string_view fingerprint) {
  return identity::NormalizeFingerprint(fingerprint);
}

// A delegation passed in through the options takes precedence over the application's own mailbox
// service. The result may be null, which callers check, and it stays owned by the application.
mailbox::Delegation* MailboxImpl::delegation() const {
  if (app_.options_.mailboxDelegation) return app_.options_.mailboxDelegation.get();
  return app_.mailbox_.get();
}

// Decides from the lease first and the credential last, so the credential is looked up just for a
// lease that is neither revoked nor expired. An unusable delegate is a plain false; an error means
// that a lookup failed and nothing is known.
Result<bool> MailboxImpl::mailboxDelegateEligible(const Context& ctx,
                                                  std::string_view fingerprint) {
  const std::string delegate = normalizeDelegateFingerprint(fingerprint);
  if (delegate.empty() || delegate == app_.Identity().Fingerprint) return false;
  auto* leases = delegation();
  if (leases == nullptr) return true;
  auto lease = leases->LookupOwnerLease(ctx, delegate);
  if (!lease) return Fail(lease.error());
  // A delegate added by hand or by a direct delegation serves without a lease.
  if (!*lease) return true;
  if ((*lease)->State == mailbox::kLeaseStateRevoked) return false;
  const Time expiry = (*lease)->LeaseExpiresAt;
  // A zero expiry sets no end. Otherwise the expiry must lie strictly ahead: a lease ending at
  // 12:00:00 is already unusable when the clock reads 12:00:00.
  if (!expiry.IsZero() && !expiry.After(app_.clock_.Now())) return false;
  auto credential = leases->LookupTransportCredential(ctx, delegate);
  if (!credential) return Fail(credential.error());
  return credential->has_value();
}

Result<std::vector<std::string>> MailboxImpl::eligibleMailboxDelegates(const Context& ctx) {
  const auto cfg = app_.Config();
  const std::string local = app_.Identity().Fingerprint;
  std::vector<std::string> out;
  for (const auto& entry : cfg->Mailbox.Delegates) {
    const std::string delegate = normalizeDelegateFingerprint(entry);
    if (delegate.empty() || delegate == local) continue;
    auto eligible = mailboxDelegateEligible(ctx, delegate);
    // One failed lookup ends the whole walk, so a short list is never mistaken for the full set of
    // usable delegates.
    if (!eligible) return Fail(eligible.error());
    if (*eligible) out.push_back(delegate);
  }
  return out;
}

// Puts this node's own record first, then one for each usable delegate, and returns what the index
// needs. The own record and the walk over delegates are required; a single delegate's failure is
// not. It takes no lock itself: PublishMailboxToDHT holds publishMu_ around it.
Result<PublishedMailboxRoutes> MailboxImpl::publishMailboxRoutes(const Context& ctx) {
  auto dht = app_.DHT();
  if (!dht) return Fail(dht::ErrServiceNotRunning);
  const std::string ns = dht::normalizedNamespace(app_.Config()->Discovery.DhtNamespace);
  const Time now = app_.clock_.Now();
  const identity::LocalIdentity local = app_.Identity();

  auto self = publishNewest(ctx, [&] { return dht->PublishMailbox(ctx); });
  if (!self) return Fail(self.error());
  auto delegates = eligibleMailboxDelegates(ctx);
  if (!delegates) return Fail(delegates.error());

  PublishedMailboxRoutes out;
  out.Keys.push_back(dht::MailboxKey(ns, local.Fingerprint, self->MailboxFingerprint));
  contacts::Service book(*app_.store_, app_.storageKey_, app_.clock_);
  for (const auto& delegate : *delegates) {
    // A delegate that cannot be published is left out of this run's index; the others go on.
    auto published = [&]() -> Result<dht::VerifiedMailboxAdvertisement> {
      // Both lookups feed the signature: the contact supplies the delegate's identity key, the
      // peer advertisement its current addresses.
      auto contact = book.Lookup(ctx, delegate);
      if (!contact) return Fail(contact.error());
      auto peer = dht->ResolvePeer(ctx, delegate);
      if (!peer) return Fail(peer.error());
      const auto& hints = peer->Signed.Payload.AddressHints;
      if (hints.empty()) {
        return Fail(Errorf("delegate %s has no live address hints", delegate));
      }
      return publishNewest(ctx, [&]() -> Result<dht::VerifiedMailboxAdvertisement> {
        auto signed_ = dht::SignMailboxAdvertisement(local, contact->IdentityPublicKey, hints,
                                                     dht::kAdvertisementTTL, app_.clock_);
        if (!signed_) return Fail(signed_.error());
        return dht->PublishMailboxAdvertisement(ctx, *signed_);
      });
    }();
    if (!published) {
      // The failure goes into the delegate's publish history, since the run itself may still
      // succeed and would not show it.
      if (app_.mailbox_) app_.mailbox_->NoteDelegatePublish(delegate, published.error());
      continue;
    }
    out.Routes.push_back(protocol::MailboxRoute{
        published->MailboxFingerprint,
        {std::string(dht::kCapabilityStoreForward), std::string(dht::kCapabilityDelegated)}});
    out.Keys.push_back(
        dht::MailboxKey(ns, published->OwnerFingerprint, published->MailboxFingerprint));
    if (app_.mailbox_) {
      app_.mailbox_->NoteDelegatePublish(published->MailboxFingerprint, std::nullopt);
      app_.mailbox_->NotePublished(out.Keys.back(), now);
    }
  }
  // The own route is added last although its record was put first, because senders try routes in
  // order. With delegates d2 and d0, Routes is d2, d0, self while Keys is self, d2, d0.
  out.Routes.push_back(protocol::MailboxRoute{
      self->MailboxFingerprint,
      {std::string(dht::kCapabilityStoreForward), std::string(dht::kCapabilitySelf)}});
  return out;
}

Result<void> MailboxImpl::PublishMailboxToDHT(const Context& ctx) {
  auto dht = app_.DHT();
  if (!dht) return Fail(dht::ErrServiceNotRunning);
  // One publication at a time: each signs after the one before it has read the delegates.
  std::lock_guard lock(publishMu_);
  auto routes = publishMailboxRoutes(ctx);
  if (!routes) return Fail(routes.error());
  if (app_.mailbox_) {
    const Time now = app_.clock_.Now();
    // Noted before the index is put. If that put fails, the last published key is that of the last
    // record that did go out, such as the last delegate's.
    for (const auto& key : routes->Keys) app_.mailbox_->NotePublished(key, now);
  }
  // The index follows the records it names, so it lists a route once that route's own record has
  // been put. Signing happens inside the callback so that a retry carries a new time.
  auto published = publishNewest(ctx, [&]() -> Result<dht::VerifiedMailboxIndexAdvertisement> {
    auto index = dht::SignMailboxIndexAdvertisement(app_.Identity(), routes->Routes,
                                                    dht::kAdvertisementTTL, app_.clock_);
    if (!index) return Fail(index.error());
    return dht->PublishMailboxIndex(ctx, *index);
  });
  if (!published) return Fail(published.error());
  if (app_.mailbox_) {
    const std::string ns = dht::normalizedNamespace(app_.Config()->Discovery.DhtNamespace);
    app_.mailbox_->NotePublished(dht::MailboxIndexKey(ns, published->OwnerFingerprint),
                                 app_.clock_.Now());
  }
  return {};
}

Result<dht::VerifiedMailboxAdvertisement> MailboxImpl::ResolveMailboxFromDHT(
    const Context& ctx, std::string_view ownerFingerprint, std::string_view mailboxFingerprint) {
  auto dht = app_.DHT();
  if (!dht) return Fail(dht::ErrServiceNotRunning);
  auto resolved = dht->ResolveMailbox(ctx, ownerFingerprint, mailboxFingerprint);
  // Both outcomes are noted. Success records the mailbox fingerprint found in the record, failure
  // the one asked for, as there is no record to take it from.
  if (app_.mailbox_) {
    if (resolved) {
      app_.mailbox_->NoteResolved(ownerFingerprint, resolved->MailboxFingerprint, std::nullopt);
    } else {
      app_.mailbox_->NoteResolved(ownerFingerprint, mailboxFingerprint, resolved.error());
    }
  }
  return resolved;
}

Result<void> MailboxImpl::AddMailboxDelegate(const Context& ctx, std::string_view fingerprint) {
  const std::string delegate = normalizeDelegateFingerprint(fingerprint);
  if (delegate.empty()) return Fail(errDelegateRequired);
  if (delegate == app_.Identity().Fingerprint) return Fail(errLocalDelegate);
  // The contact is required because publishing a delegate's record needs the identity key stored
  // with it.
  if (auto contact =
          contacts::Service(*app_.store_, app_.storageKey_, app_.clock_).Lookup(ctx, delegate);
      !contact) {
    return Fail(contact.error());
  }
  {
    // The lock spans reading, copying and publishing the configuration, so two changes at once
    // cannot overwrite each other. The change is made on a copy, which leaves readers of the
    // current configuration undisturbed.
    std::lock_guard lock(app_.configMu_);
    auto next = std::make_shared<config::Config>(*app_.Config());
    auto& list = next->Mailbox.Delegates;
    const bool known = std::ranges::any_of(list, [&](const std::string& entry) {
      return normalizeDelegateFingerprint(entry) == delegate;
    });
    // A known delegate, in whatever spelling, returns before the save and before the DHT
    // publication.
    if (known) return {};
    list.push_back(delegate);
    auto saved = config::Save(*next);
    // The running configuration keeps the delegate even when the file could not take it.
    app_.publishConfig(next);
    if (!saved) return saved;
  }
  // The block above has released the configuration lock, so it is not held during network calls or
  // the one-second wait of a retry.
  if (app_.DHT()) return PublishMailboxToDHT(ctx);
  return {};
}

Result<void> MailboxImpl::RemoveMailboxDelegate(const Context& ctx, std::string_view fingerprint) {
  const std::string delegate = normalizeDelegateFingerprint(fingerprint);
  if (delegate.empty()) return Fail(errDelegateRequired);
  {
    std::lock_guard lock(app_.configMu_);
    auto next = std::make_shared<config::Config>(*app_.Config());
    // Comparing normalised forms removes every entry for the delegate, including ones written by
    // hand in upper case or with spaces. No match is not an error: the save and republication
    // still follow.
    std::erase_if(next->Mailbox.Delegates, [&](const std::string& entry) {
      return normalizeDelegateFingerprint(entry) == delegate;
    });
    auto saved = config::Save(*next);
    app_.publishConfig(next);
    if (!saved) return saved;
  }
  if (auto* leases = delegation()) {
    // A failure here returns after the configuration has changed but before the routes are
    // republished.
    if (auto forgot = leases->ForgetDelegateFetchState(ctx, delegate); !forgot) return forgot;
  }
  if (app_.DHT()) return PublishMailboxToDHT(ctx);
  return {};
}

Result<void> MailboxImpl::AddMailboxServedOwner(const Context& ctx, std::string_view fingerprint) {
  auto* owners = delegation();
  if (owners == nullptr) return Fail(errMailboxUnavailable);
  // A served owner is authorised by hand for good, so a mistyped one must not be stored.
  const std::string owner = normalizeDelegateFingerprint(fingerprint);
  const bool hex32 = owner.size() == 32 && std::all_of(owner.begin(), owner.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
  // An empty value is let through so that the mailbox service answers with its own error. Anything
  // else must be exactly 32 digits: 31 or 33 are refused, as is a 'g' among them.
  if (!owner.empty() && !hex32) return Fail(ErrOwnerFingerprintNotHex);
  return owners->AddServedOwner(ctx, owner);
}

Result<void> MailboxImpl::RemoveMailboxServedOwner(const Context& ctx,
                                                   std::string_view fingerprint) {
  auto* owners = delegation();
  if (owners == nullptr) return Fail(errMailboxUnavailable);
  return owners->RemoveServedOwner(ctx, normalizeDelegateFingerprint(fingerprint));
}

}  // namespace norvex::app
