// Mailbox delegation set up between two peers with signed invites: the owner's direct delegation,
// and the lease the delegate offers, the owner grants and later revokes.

#include <chrono>
#include <set>

#include "norvex/app/app.h"
#include "norvex/app/mailbox_routes.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/text.h"
#include "norvex/contacts/contacts.h"
#include "norvex/messages/messages.h"

namespace norvex::app {
namespace {

constexpr Duration kDefaultInviteValidity = std::chrono::hours(24);
// Limit given to ListLeases when pending revokes are looked for, which also bounds how many
// conversations one pass can search.
constexpr int kRevokeLeaseScan = 256;

// Zero and negative values both select the default: 0 or minus five minutes gives 24 hours, while
// one hour stays one hour.
Duration inviteValidity(Duration validity) {
  return validity > Duration::zero() ? validity : kDefaultInviteValidity;
}

}  // namespace

namespace {

// What the owner's three invites start from: a delegate that is not this node and is a contact.
struct OwnerInviteTarget {
  // In normalized form, which the mailbox lookups and the invite generators are given.
  std::string target;
  // The identity the self check was made against; the invite is generated from this same copy.
  identity::LocalIdentity local;
  // The revoke invite is sent to this contact as a message. For the other two invites its
  // existence is the only thing that matters.
  contacts::Contact contact;
};

// Runs the checks in a fixed order: mailbox, empty delegate, own fingerprint, contact. Only the
// last one reads the store. The lease and revoke callers use app_.mailbox_ right after success
// without testing it again, so the presence check has to stay here. selfText is the caller's
// complete error text for a delegate that turns out to be this node.
Result<OwnerInviteTarget> ownerInviteTarget(const Context& ctx, bool mailboxPresent,
                                            const contacts::Service& book,
                                            identity::LocalIdentity local,
                                            std::string_view delegate, std::string_view selfText) {
  if (!mailboxPresent) return Fail(errMailboxUnavailable);
  std::string target = normalizeDelegateFingerprint(delegate);
  if (target.empty()) return Fail(errDelegateRequired);
  // Both sides are normalized, so another spelling that normalizes to the local fingerprint is
  // refused too.
  if (target == normalizeDelegateFingerprint(local.Fingerprint))
    return Fail(NewError(std::string(selfText)));
  auto contact = book.Lookup(ctx, target);
  if (!contact) return Fail(contact.error());
  return OwnerInviteTarget{std::move(target), std::move(local), std::move(*contact)};
}

}  // namespace

// Direct delegation needs no earlier offer from the delegate. The bundle is returned as generated
// and nothing is recorded in the mailbox, unlike the lease and revoke invites below.
Result<invites::Bundle> MailboxImpl::CreateMailboxDelegateInvite(const Context& ctx,
                                                                 std::string_view delegate,
                                                                 Duration validity) {
  auto checked = ownerInviteTarget(
      ctx, app_.mailbox_ != nullptr, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_),
      app_.Identity(), delegate, "local fingerprint cannot be the mailbox delegate invite target");
  if (!checked) return Fail(checked.error());
  const std::string& target = checked->target;
  const identity::LocalIdentity& local = checked->local;
  return invites::GenerateMailboxDelegation(app_.Config()->DataDir, inviteValidity(validity), local,
                                            target, "", app_.NetworkModule().inviteBootstrapPeers(),
                                            {.Clock = app_.clock_});
}

// An offer names no delegate, so ownerInviteTarget is not used and a node without a mailbox can
// still generate one; only the recording is skipped then.
Result<invites::Bundle> MailboxImpl::CreateMailboxServiceOfferInvite(Duration validity) {
  auto bundle = invites::GenerateMailboxServiceOffer(
      app_.Config()->DataDir, inviteValidity(validity), app_.Identity(), "",
      app_.NetworkModule().inviteBootstrapPeers(), {.Clock = app_.clock_});
  if (!bundle) return Fail(bundle.error());
  if (app_.mailbox_) {
    // This method receives no context, hence the background one. If the recording fails, the
    // caller gets the error and no bundle, so an offer the mailbox does not know is not handed
    // out.
    auto recorded =
        app_.mailbox_->RecordLocalServiceOffer(Context::Background(), bundle->Payload.Payload);
    if (!recorded) return Fail(recorded.error());
  }
  return bundle;
}

// Second step of the lease exchange, on the owner's side. The delegate's service offer must have
// been accepted before, because its ServiceOfferID is written into the lease and ties the two
// together.
Result<invites::Bundle> MailboxImpl::CreateMailboxLeaseInvite(const Context& ctx,
                                                              std::string_view delegate,
                                                              Duration validity) {
  auto checked = ownerInviteTarget(
      ctx, app_.mailbox_ != nullptr, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_),
      app_.Identity(), delegate, "local fingerprint cannot be the mailbox lease invite target");
  if (!checked) return Fail(checked.error());
  const std::string& target = checked->target;
  const identity::LocalIdentity& local = checked->local;
  // The result has two layers: an error means the lookup failed, an empty value means there is no
  // offer from this delegate. The two get different errors.
  auto candidate = app_.mailbox_->LookupLeaseCandidate(ctx, target);
  if (!candidate) return Fail(candidate.error());
  if (!*candidate) {
    return Fail(Errorf("no accepted mailbox service-offer recorded for delegate %s", target));
  }
  auto bundle = invites::GenerateMailboxLease(
      app_.Config()->DataDir, inviteValidity(validity), local, target, (*candidate)->ServiceOfferID,
      "", "", app_.NetworkModule().inviteBootstrapPeers(), {.Clock = app_.clock_});
  if (!bundle) return Fail(bundle.error());
  // Recorded before the bundle is returned, since a later revoke starts from the lease recorded
  // for this delegate and is refused when there is none.
  if (auto r = app_.mailbox_->RecordIssuedLease(ctx, bundle->Payload.Payload); !r) {
    return Fail(r.error());
  }
  return bundle;
}

// Ends a lease the owner issued earlier. The recorded lease supplies the identifiers, the revoke
// is recorded locally, and the invite text then goes to the delegate as an ordinary direct
// message, where AcceptPendingMailboxLeaseRevokes can find it among the inbound texts. The bundle
// is returned as well.
Result<invites::Bundle> MailboxImpl::CreateMailboxLeaseRevokeInvite(const Context& ctx,
                                                                    std::string_view delegate,
                                                                    Duration validity) {
  auto checked = ownerInviteTarget(
      ctx, app_.mailbox_ != nullptr, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_),
      app_.Identity(), delegate,
      "local fingerprint cannot be the mailbox lease revoke invite target");
  if (!checked) return Fail(checked.error());
  const std::string& target = checked->target;
  const identity::LocalIdentity& local = checked->local;
  auto lease = app_.mailbox_->LookupOwnerLease(ctx, target);
  if (!lease) return Fail(lease.error());
  if (!*lease) return Fail(Errorf("no issued mailbox lease recorded for delegate %s", target));
  // Refers into the lookup result, which lives until the method returns.
  const mailbox::Lease& l = **lease;
  // The offer, authorization and lease identifiers all go into the invite, because the delegate's
  // search compares them with its own lease before it applies a revoke.
  auto bundle = invites::GenerateMailboxLeaseRevoke(
      app_.Config()->DataDir, inviteValidity(validity), local, target, l.ServiceOfferID,
      l.AuthorizationID, l.LeaseID, app_.NetworkModule().inviteBootstrapPeers(),
      {.Clock = app_.clock_});
  if (!bundle) return Fail(bundle.error());
  if (auto r = app_.mailbox_->RecordRevokedLease(ctx, bundle->Payload.Payload); !r) {
    return Fail(r.error());
  }
  // Stored first, delivered after: the message's own retries carry it on.
  if (auto sent = app_.MessagingModule().sendDirectMessageToContact(ctx, bundle->InviteString,
                                                                    checked->contact);
      !sent) {
    // A failed send is only logged: the revoke is already recorded, and the caller still receives
    // the invite and can pass it on another way.
    app_.logger_.Warn("queue mailbox lease revoke invite",
                      {{"delegate", target}, {"error", sent.error()}});
  }
  return bundle;
}

namespace {

// The accept operations' shared steps: the kind, the issuer stored (its trust mark untouched),
// the bootstrap peers taken.
Result<std::pair<contacts::Contact, invites::Verified>> acceptMailboxInvite(
    Bootstrap& app, const contacts::Service& book, const Context& ctx, std::string_view text,
    std::string_view kind, std::string_view kindText, Clock& clock) {
  // Parsing, the kind and the issuer are all checked before StoreVerified, so a text of the wrong
  // kind or an invite of this node's own leaves no contact behind.
  auto verified = invites::Parse(text, clock);
  if (!verified) return Fail(verified.error());
  if (verified->Signed.Payload.Kind != kind) {
    // kindText is a format with one %q, filled with the kind that was actually found.
    return Fail(Errorf(kindText, verified->Signed.Payload.Kind));
  }
  if (auto own = refuseOwnInvite(app.Identity(), *verified); !own) return Fail(own.error());
  auto contact = book.StoreVerified(ctx, *verified);
  if (!contact) return Fail(contact.error());
  // Comes after the contact is stored and has no influence on the result of the accept.
  app.NetworkModule().importInviteBootstrapPeers(ctx, *verified);
  return std::pair{std::move(*contact), std::move(*verified)};
}

}  // namespace

Result<AcceptedMailboxDelegation> MailboxImpl::AcceptMailboxDelegateInvite(const Context& ctx,
                                                                           std::string_view text) {
  // Tested before the shared steps, so without a mailbox the issuer is not stored as a contact
  // either.
  if (!app_.mailbox_) return Fail(errMailboxUnavailable);
  auto accepted =
      acceptMailboxInvite(app_, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_), ctx,
                          text, invites::kKindMailboxDelegate,
                          "invite kind %q is not a mailbox delegate invite", app_.clock_);
  if (!accepted) return Fail(accepted.error());
  // Reads the verified invite, so it has to come before the moves into the returned value.
  auto owner = app_.mailbox_->AddServedOwnerInvite(ctx, accepted->second);
  if (!owner) return Fail(owner.error());
  return AcceptedMailboxDelegation{std::move(*owner), std::move(accepted->first),
                                   std::move(accepted->second)};
}

// Runs on the owner's side: the issuer of the offer becomes one of this node's mailbox delegates.
// There is no mailbox test up front, because the delegate can be added without one; only the
// record of the offer, which a later lease invite needs, depends on it.
Result<std::pair<contacts::Contact, invites::Verified>>
MailboxImpl::AcceptMailboxServiceOfferInvite(const Context& ctx, std::string_view text) {
  auto accepted =
      acceptMailboxInvite(app_, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_), ctx,
                          text, invites::kKindMailboxServiceOffer,
                          "invite kind %q is not a mailbox service-offer invite", app_.clock_);
  if (!accepted) return Fail(accepted.error());
  // Takes the fingerprint from the contact just stored from the verified invite, not from separate
  // input.
  if (auto added = AddMailboxDelegate(ctx, accepted->first.Fingerprint); !added) {
    return Fail(added.error());
  }
  if (app_.mailbox_) {
    auto recorded = app_.mailbox_->RecordAcceptedServiceOffer(ctx, accepted->second);
    if (!recorded) return Fail(recorded.error());
  }
  return accepted;
}

// Runs on the delegate's side and completes the exchange. The mailbox returns both the lease and
// the owner it now serves, and the caller gets them along with the contact and the verified
// invite.
Result<AcceptedMailboxLease> MailboxImpl::AcceptMailboxLeaseInvite(const Context& ctx,
                                                                   std::string_view text) {
  if (!app_.mailbox_) return Fail(errMailboxUnavailable);
  auto accepted = acceptMailboxInvite(
      app_, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_), ctx, text,
      invites::kKindMailboxLease, "invite kind %q is not a mailbox lease invite", app_.clock_);
  if (!accepted) return Fail(accepted.error());
  auto lease = app_.mailbox_->AcceptLeaseInvite(ctx, accepted->second);
  if (!lease) return Fail(lease.error());
  return AcceptedMailboxLease{std::move(lease->Lease), std::move(lease->Owner),
                              std::move(accepted->first), std::move(accepted->second)};
}

// Serves a revoke entered directly as well as one found by AcceptPendingMailboxLeaseRevokes. The
// mailbox's Removed value is passed on as the last member of the result, so callers can tell
// whether an authorization was removed.
Result<AcceptedMailboxLeaseRevoke> MailboxImpl::AcceptMailboxLeaseRevokeInvite(
    const Context& ctx, std::string_view text) {
  if (!app_.mailbox_) return Fail(errMailboxUnavailable);
  auto accepted =
      acceptMailboxInvite(app_, contacts::Service(*app_.store_, app_.storageKey_, app_.clock_), ctx,
                          text, invites::kKindMailboxLeaseRevoke,
                          "invite kind %q is not a mailbox lease revoke invite", app_.clock_);
  if (!accepted) return Fail(accepted.error());
  auto revoked = app_.mailbox_->AcceptLeaseRevokeInvite(ctx, accepted->second);
  if (!revoked) return Fail(revoked.error());
  return AcceptedMailboxLeaseRevoke{std::move(revoked->Lease), std::move(accepted->first),
                                    std::move(accepted->second), revoked->Removed};
}

// Searches the owner's inbound messages for a revoke invite that fits this lease. Texts come
// newest first and the first match is returned, so an older revoke cannot win over a newer one. An
// empty string in the pair means that nothing was found, which is not an error.
Result<std::pair<std::string, invites::Verified>> MailboxImpl::latestStoredMailboxLeaseRevoke(
    const Context& ctx, const mailbox::Lease& lease) {
  std::pair<std::string, invites::Verified> none;
  const std::string owner = normalizeDelegateFingerprint(lease.OwnerFingerprint);
  if (owner.empty()) return none;
  // Only the texts: a long conversation's envelopes would cost most of the search.
  auto conversation = messages::Service(*app_.store_, app_.storageKey_, app_.clock_)
                          .ListInboundTextsNewestFirst(ctx, owner);
  if (!conversation) return Fail(conversation.error());
  const std::string local = normalizeDelegateFingerprint(app_.Identity().Fingerprint);
  // These three are views into the caller's lease, which has to stay unchanged during the search.
  const std::string_view offer = TrimSpace(lease.ServiceOfferID);
  const std::string_view leaseID = TrimSpace(lease.LeaseID);
  const std::string_view authorization = TrimSpace(lease.AuthorizationID);
  for (const messages::InboundText& m : *conversation) {
    if (normalizeDelegateFingerprint(m.SenderFingerprint) != owner) continue;
    const std::string_view body = TrimSpace(m.BodyPlaintext);
    if (body.empty()) continue;
    auto verified = invites::Parse(body, app_.clock_);
    // A conversation also holds ordinary chat, so a text that does not parse as an invite is
    // skipped and does not fail the search.
    if (!verified) continue;
    const protocol::InvitePayload& p = verified->Signed.Payload;
    if (p.Kind != invites::kKindMailboxLeaseRevoke) continue;
    // The sender was checked above; this checks the issuer of the invite. Both must be the owner,
    // so another party's revoke does not count even when the owner passes it on.
    if (normalizeDelegateFingerprint(verified->Fingerprint) != owner) continue;
    // A revoke addressed to a different delegate of the same owner is not for this node.
    if (normalizeDelegateFingerprint(p.MailboxDelegateFingerprint) != local) continue;
    // The offer must match in every case, the other two identifiers only where the lease has them.
    // A lease with offer o1, lease l1 and no authorization accepts a revoke for o1 and l1 with any
    // authorization, but not one for o1 and l2.
    if (TrimSpace(p.MailboxServiceOfferID) != offer) continue;
    if (!leaseID.empty() && TrimSpace(p.MailboxLeaseID) != leaseID) continue;
    if (!authorization.empty() && TrimSpace(p.MailboxAuthorizationID) != authorization) continue;
    // The text is copied because body points into the conversation, which ends with this method.
    return std::pair{std::string(body), std::move(*verified)};
  }
  return none;
}

// Applies revokes that arrived as direct messages, for leases where this node is the delegate.
// Each suitable lease is matched against the owner's messages, and a hit goes through the normal
// accept. The returned list holds one entry per applied revoke.
Result<std::vector<MailboxLeaseRevokeApply>> MailboxImpl::AcceptPendingMailboxLeaseRevokes(
    const Context& ctx) {
  std::vector<MailboxLeaseRevokeApply> out;
  // Having no mailbox is reported as nothing to do, so the automatic job does not log an error for
  // it.
  if (!app_.mailbox_) return out;
  auto leases = app_.mailbox_->ListLeases(ctx, kRevokeLeaseScan);
  if (!leases) return Fail(leases.error());
  const std::string local = normalizeDelegateFingerprint(app_.Identity().Fingerprint);
  std::set<std::string, std::less<>> offers;
  for (const mailbox::Lease& lease : *leases) {
    // Leases this node issued as an owner are in the same list and are passed over here.
    if (normalizeDelegateFingerprint(lease.DelegateFingerprint) != local) continue;
    const std::string owner = normalizeDelegateFingerprint(lease.OwnerFingerprint);
    if (owner.empty() || lease.State != mailbox::kLeaseStateAccepted) continue;
    const std::string offer(TrimSpace(lease.ServiceOfferID));
    // insert reports false for an offer already seen, so each offer is searched once per pass.
    // With two accepted leases for offer o1, only the one listed first starts a search.
    if (offer.empty() || !offers.insert(offer).second) continue;
    auto found = latestStoredMailboxLeaseRevoke(ctx, lease);
    if (!found) return Fail(found.error());
    if (found->first.empty()) continue;
    // The text is parsed and checked again here, exactly as if the user had entered the invite.
    auto applied = AcceptMailboxLeaseRevokeInvite(ctx, found->first);
    if (!applied) return Fail(applied.error());
    // The identifiers come from the lease as the accept returned it, while the short code comes
    // from the invite that was found.
    out.push_back(MailboxLeaseRevokeApply{
        .OwnerFingerprint = owner,
        .ServiceOfferID = std::string(TrimSpace(applied->Lease.ServiceOfferID)),
        .LeaseID = std::string(TrimSpace(applied->Lease.LeaseID)),
        .AuthorizationID = std::string(TrimSpace(applied->Lease.AuthorizationID)),
        .InviteShortCode = found->second.ShortCode,
        .RemovedAuthorization = applied->RemovedAuthorization,
        .Lease = applied->Lease});
  }
  return out;
}

// Has no caller to report to, so the outcome only reaches the log. Errors that quietJobError
// recognises are dropped without a line, and success is logged only when something was pruned,
// which keeps idle runs silent.
void MailboxImpl::reconcileMailboxLeaseAuthorizations(const Context& ctx) {
  if (!app_.mailbox_) return;
  auto pruned = app_.mailbox_->ReconcileLeaseAuthorizations(ctx);
  if (!pruned) {
    if (!quietJobError(pruned.error())) {
      app_.logger_.Warn("reconcile mailbox lease authorizations", {{"error", pruned.error()}});
    }
    return;
  }
  if (*pruned > 0) {
    app_.logger_.Info("reconciled mailbox lease authorizations", {{"pruned", *pruned}});
  }
}

// The unattended form of AcceptPendingMailboxLeaseRevokes, with the same logging rule: a warning
// for errors that are not quiet, and an info line only if at least one revoke was applied.
void MailboxImpl::autoApplyPendingMailboxLeaseRevokes(const Context& ctx) {
  auto applied = AcceptPendingMailboxLeaseRevokes(ctx);
  if (!applied) {
    if (!quietJobError(applied.error())) {
      app_.logger_.Warn("auto-apply pending mailbox lease revokes", {{"error", applied.error()}});
    }
    return;
  }
  if (!applied->empty()) {
    app_.logger_.Info("auto-applied pending mailbox lease revokes",
                      {{"applied", static_cast<int64_t>(applied->size())}});
  }
}

}  // namespace norvex::app
