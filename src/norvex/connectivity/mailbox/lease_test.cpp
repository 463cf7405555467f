/*
 * These tests take a mailbox lease between an owner service and a delegate service through offer,
 * candidate, issue, acceptance, credential and revocation, and check the served-owner rows that
 * let the delegate store messages for an owner. LeaseSteps drives the normal path with generated
 * and parsed invites, while invite() builds one by hand to reach a single refusal. Tests that need
 * a store open their own trio and test expiry by moving its clock. Within a test the steps share
 * stored rows, so their order matters, and refusals are compared by their exact text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/invites/invites.h"

namespace norvex::mailbox {
namespace {

using messages::testing::CountRows;
// Lifetime handed to the generated invites. The expiry test moves the clock by this plus one
// second, so changing it keeps the two in step.
constexpr auto kDay = std::chrono::hours(24);

// The invites of the four steps and the revocation, generated and parsed as the application
// does, on the trio's clock.
struct LeaseSteps {
  // Borrowed, so the trio must outlive this object; lease() also moves the trio's clock, which the
  // rest of the test then sees.
  testing::Trio& t;

  // The invites take the trio's clock so that the expiries written into them and the services'
  // later checks are on one time scale, whatever Advance does.
  invites::GenerateOptions options() { return invites::GenerateOptions{.Clock = t.clock}; }
  std::string dir() { return (t.d->Dir / "invites").string(); }

  // Goes through the invite string, as a receiver does who was handed only the text. The Verified
  // that comes back carries the signer's fingerprint, which the accepting methods compare with
  // their own.
  invites::Verified parse(const Result<invites::Bundle>& bundle) {
    EXPECT_TRUE(bundle) << bundle.error().Text();
    auto v = invites::Parse(bundle->InviteString, t.clock);
    EXPECT_TRUE(v) << v.error().Text();
    return *v;
  }

  // Offer at D, candidate at O, lease issued at O and accepted at D.
  AcceptedLease lease(std::string_view offer, std::string_view auth, std::string_view id) {
    // The caller picks all three ids, so one test can hold two leases and tell them apart. The
    // offer id must stay the same through all the steps, since both sides key their row by it.
    auto offered =
        invites::GenerateMailboxServiceOffer(dir(), kDay, t.d->Identity, offer, {}, options());
    EXPECT_TRUE(offered);
    // The side that made an invite records its own payload directly; the other side gets the
    // parsed and verified form. The lease invite below is handled the same way with the roles
    // swapped.
    auto local = t.delegate->RecordLocalServiceOffer(kCtx, offered->Payload.Payload);
    EXPECT_TRUE(local) << local.error().Text();
    EXPECT_EQ(local->State, kLeaseStateOffered);
    // This must come before the lease is issued: RecordIssuedLease refuses when no candidate is
    // recorded for the delegate, or when the offer id is not that of the latest candidate.
    auto candidate = t.owner->RecordAcceptedServiceOffer(kCtx, parse(offered));
    EXPECT_TRUE(candidate) << candidate.error().Text();
    EXPECT_EQ(candidate->State, kLeaseStateCandidate);
    auto leaseInvite = invites::GenerateMailboxLease(
        dir(), kDay, t.o->Identity, t.d->Identity.Fingerprint, offer, auth, id, {}, options());
    EXPECT_TRUE(leaseInvite);
    auto issued = t.owner->RecordIssuedLease(kCtx, leaseInvite->Payload.Payload);
    EXPECT_TRUE(issued) << issued.error().Text();
    EXPECT_EQ(issued->State, kLeaseStateIssued);
    auto accepted = t.delegate->AcceptLeaseInvite(kCtx, parse(leaseInvite));
    EXPECT_TRUE(accepted) << accepted.error().Text();
    // Gives a second lease made in the same test later times than this one.
    t.clock.Advance(std::chrono::seconds(1));
    // A failed acceptance has been reported above; the empty value only avoids reading a result
    // that is not there.
    return accepted ? *accepted : AcceptedLease{};
  }

  // Records the revocation at the owner only and returns the parsed invite. The caller decides
  // when the delegate learns of it, which lets the tests look at the time in between and at a
  // revocation that arrives late.
  invites::Verified revoke(std::string_view offer, std::string_view auth, std::string_view id) {
    auto r = invites::GenerateMailboxLeaseRevoke(
        dir(), kDay, t.o->Identity, t.d->Identity.Fingerprint, offer, auth, id, {}, options());
    EXPECT_TRUE(r);
    auto recorded = t.owner->RecordRevokedLease(kCtx, r->Payload.Payload);
    EXPECT_TRUE(recorded) << recorded.error().Text();
    EXPECT_EQ(recorded->State, kLeaseStateRevoked);
    return parse(r);
  }
};

// Pins the digest, because the two sides compute the token separately and any change of its form
// would make them disagree. The input is untidy on purpose: " offer-1 " must enter the hash as
// "offer-1", "lease-1" without its tab, and the owner's padded upper-case fingerprint trimmed and
// in lower case. State and the times are left unset, as they take no part in the token.
TEST(Leases, TheTokenHasItsGoldenForm) {
  Lease l{.ServiceOfferID = " offer-1 ",
          .LeaseID = "lease-1\t",
          .OwnerFingerprint = " " + std::string(32, 'A'),
          .DelegateFingerprint = std::string(32, 'b'),
          .AuthorizationID = "auth-1"};
  EXPECT_EQ(DeriveTransportToken(l),
            "419469f8620b12848ab3364c0894a0144d8366590063a9b3681a2257c7e1d09c");
}

// Follows one lease through its life on both sides. While it is accepted the credential verifies
// and a message is stored; afterwards the owner has no credential to send, and the delegate
// refuses both a new message and the old credential.
TEST(Leases, OfferLeaseCredentialRevocation) {
  auto t = testing::OpenTrioOrDie();
  LeaseSteps steps{*t};
  const std::string owner = t->o->Identity.Fingerprint;
  const std::string delegate = t->d->Identity.Fingerprint;
  AcceptedLease accepted = steps.lease("offer-1", "auth-1", "lease-1");
  EXPECT_EQ(accepted.Lease.State, kLeaseStateAccepted);
  EXPECT_EQ(accepted.Lease.OwnerFingerprint, owner);
  // Accepting a lease also produces the served-owner row. It takes its authorization id and expiry
  // from the lease, which ties the row to this lease and not to an earlier or later one.
  EXPECT_EQ(accepted.Owner.SourceKind, kSourceKindLease);
  EXPECT_EQ(accepted.Owner.AuthorizationID, "auth-1");
  EXPECT_EQ(accepted.Owner.ExpiresAt, accepted.Lease.LeaseExpiresAt);

  // The upper-case fingerprint shows that the lookup normalises its argument. The result has two
  // layers: the outer one tells whether the lookup worked, the inner one whether there is a
  // credential.
  auto credential = t->owner->LookupTransportCredential(kCtx, ToUpper(delegate));
  ASSERT_TRUE(credential) << credential.error().Text();
  ASSERT_TRUE(*credential);
  EXPECT_EQ((*credential)->ServiceOfferID, "offer-1");
  // The owner made the token from its own row and the expected value comes from the delegate's
  // row, so equality shows that both rows agree on every id and fingerprint in the hash.
  EXPECT_EQ((*credential)->Token, DeriveTransportToken(accepted.Lease));
  ASSERT_TRUE(t->delegate->VerifyTransportCredential(kCtx, owner, **credential));
  auto env = t->sendToOwner("under the lease");
  ASSERT_TRUE(env);
  ASSERT_TRUE(t->delegate->StoreIncoming(kCtx, "p", *env));

  // A second start on D's store keeps the lease, the grant and the envelope.
  {
    // The new service has received nothing itself, so the counts below can only come from the
    // store. It lives in its own block and is gone before the test goes on with the first service.
    auto restarted = t->start(*t->d);
    ASSERT_TRUE(restarted) << restarted.error().Text();
    EXPECT_EQ((*restarted)->State().StoredMessages, 1);
    EXPECT_EQ((*restarted)->State().ServedOwners, 1);
    EXPECT_TRUE((*restarted)->VerifyTransportCredential(kCtx, owner, **credential));
    auto leases = (*restarted)->ListLeases(kCtx, 0);
    ASSERT_TRUE(leases);
    ASSERT_EQ(leases->size(), 1u);
    // Compares the whole row, so the times must also survive being stored and read back.
    EXPECT_EQ((*leases)[0], accepted.Lease);
  }

  // Each verification text, in the order of the checks.
  Lease foreign{.ServiceOfferID = "offer-x",
                .LeaseID = "lease-1",
                .OwnerFingerprint = owner,
                .DelegateFingerprint = t->s->Identity.Fingerprint,
                .AuthorizationID = "auth-1",
                .State = std::string(kLeaseStateAccepted)};
  // Written straight to the store because AcceptLeaseInvite refuses an offer that belongs to
  // another delegate. The row is accepted and names the right owner, so verification passes those
  // checks and stops at the delegate.
  ASSERT_TRUE(ServiceInternals::upsertLease(*t->delegate, foreign));
  Lease offered{.ServiceOfferID = "offer-o",
                .DelegateFingerprint = delegate,
                .State = std::string(kLeaseStateOffered)};
  // This row has no owner either, yet its case expects "is not accepted", which shows that the
  // state is checked before the owner.
  ASSERT_TRUE(ServiceInternals::upsertLease(*t->delegate, offered));
  // A copy of the working credential, used again after the revocation as the one a peer might
  // still hold.
  const protocol::MailboxLeaseAuth good = **credential;
  // Each case changes as little as possible in a good credential, so the text it gets points to
  // one check.
  auto with = [&](auto change) {
    protocol::MailboxLeaseAuth a = good;
    change(a);
    return a;
  };
  struct Case {
    std::string owner;
    protocol::MailboxLeaseAuth auth;
    std::string want;  // empty: accepted
  };
  // Where a case breaks several rules, the text tells which check runs first. With "offer-x" the
  // token is wrong as well, having been derived for offer-1, but the delegate mismatch is reported
  // because the token is compared last.
  const Case cases[] = {
      {owner, with([](auto& a) { a.ServiceOfferID = " "; }),
       "mailbox lease auth missing service-offer id"},
      {owner, with([](auto& a) { a.ServiceOfferID = "nope"; }),
       "unknown mailbox service-offer nope"},
      {owner, with([](auto& a) { a.ServiceOfferID = "offer-o"; }),
       "mailbox lease offer-o is not accepted"},
      {t->s->Identity.Fingerprint, good, "mailbox lease owner mismatch"},
      {owner, with([](auto& a) { a.ServiceOfferID = "offer-x"; }),
       "mailbox lease delegate mismatch"},
      {owner, with([](auto& a) { a.LeaseID = "lease-2"; }), "mailbox lease id mismatch"},
      {owner, with([](auto& a) { a.AuthorizationID = "auth-2"; }),
       "mailbox authorization id mismatch"},
      {owner, with([](auto& a) { a.Token = ToUpper(a.Token); }), "mailbox lease token mismatch"},
      {owner, with([](auto& a) { a.Token.pop_back(); }), "mailbox lease token mismatch"},
      {" " + ToUpper(owner), with([](auto& a) {
         // Space around the ids, the fingerprint and the token is ignored, and so is the case of
         // the fingerprint. The case of the token is not: the upper-case token above is refused.
         a.ServiceOfferID = " " + a.ServiceOfferID + " ";
         a.LeaseID += " ";
         a.AuthorizationID = "\t" + a.AuthorizationID;
         a.Token = " " + a.Token + "\n";
       }),
       ""},
  };
  for (const Case& c : cases) {
    auto r = t->delegate->VerifyTransportCredential(kCtx, c.owner, c.auth);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }

  // O revokes: no credential from now on. D still accepts until it applies the revocation.
  invites::Verified revocation = steps.revoke("offer-1", "auth-1", "lease-1");
  // Having no usable lease is not an error for the lookup: it succeeds with an empty inner value,
  // so a sender can tell it from a failed read.
  auto none = t->owner->LookupTransportCredential(kCtx, delegate);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto applied = t->delegate->AcceptLeaseRevokeInvite(kCtx, revocation);
  ASSERT_TRUE(applied) << applied.error().Text();
  // Removed tells that the served-owner row went together with the lease, which is why the lookup
  // below finds nothing and StoreIncoming refuses the next envelope.
  EXPECT_TRUE(applied->Removed);
  EXPECT_EQ(applied->Lease.State, kLeaseStateRevoked);
  auto served = t->delegate->LookupServedOwner(kCtx, owner);
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
  auto env2 = t->sendToOwner("after the revocation");
  ASSERT_TRUE(env2);
  auto refused = t->delegate->StoreIncoming(kCtx, "p", *env2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            Sprintf("mailbox recipient %s is not served by this mailbox peer", owner));
  // The ids and the token still match the row, as the state is not part of the hash. Only the
  // state check refuses this credential, and the text is not "unknown" because the revoked row is
  // kept.
  auto stale = t->delegate->VerifyTransportCredential(kCtx, owner, good);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Text(), "mailbox lease offer-1 is not accepted");
}

// The owner has one served-owner row, and it follows the newest accepted lease. After the second
// lease it carries auth-2, so a revocation of auth-1 that arrives late must leave it alone, or the
// delegate would stop serving an owner with a valid lease.
TEST(Leases, ALateRevocationOfAnOlderLeaseLeavesTheNewerOne) {
  auto t = testing::OpenTrioOrDie();
  LeaseSteps steps{*t};
  const std::string owner = t->o->Identity.Fingerprint;
  (void)steps.lease("offer-1", "auth-1", "lease-1");
  invites::Verified old = steps.revoke("offer-1", "auth-1", "lease-1");
  // The delegate has not heard of the revocation yet, so it accepts the second lease while its row
  // for offer-1 still counts as accepted.
  AcceptedLease newer = steps.lease("offer-2", "auth-2", "lease-2");
  EXPECT_EQ(newer.Owner.AuthorizationID, "auth-2");

  auto applied = t->delegate->AcceptLeaseRevokeInvite(kCtx, old);
  ASSERT_TRUE(applied) << applied.error().Text();
  // Applying the revocation succeeds although no served-owner row is removed; false is not a
  // failure.
  EXPECT_FALSE(applied->Removed);
  auto served = t->delegate->LookupServedOwner(kCtx, owner);
  ASSERT_TRUE(served) << served.error().Text();
  ASSERT_TRUE(*served);
  EXPECT_EQ((*served)->SourceKind, kSourceKindLease);
  EXPECT_EQ((*served)->AuthorizationID, "auth-2");
  auto reconciled = t->delegate->ReconcileLeaseAuthorizations(kCtx);
  ASSERT_TRUE(reconciled);
  // Zero rows dropped: the remaining lease-backed row still has its accepted lease behind it.
  EXPECT_EQ(*reconciled, 0);
  auto credential = t->owner->LookupTransportCredential(kCtx, t->d->Identity.Fingerprint);
  ASSERT_TRUE(credential);
  ASSERT_TRUE(*credential);
  EXPECT_TRUE(t->delegate->VerifyTransportCredential(kCtx, owner, **credential));

  // A lease past its expiry: the owner sends nothing, a stale credential is refused, and the
  // lease-backed row is gone at the next read.
  t->clock.Advance(kDay + std::chrono::seconds(1));
  auto expired = t->owner->LookupTransportCredential(kCtx, t->d->Identity.Fingerprint);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  // This credential was fetched before the clock moved, and all its ids still match. The text is
  // "expired" and not "is not accepted", so the expiry is judged by the clock while the row's
  // state stays as it was.
  auto refused = t->delegate->VerifyTransportCredential(kCtx, owner, **credential);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "mailbox lease expired");
}

// Builds a Verified by hand, with no signing or parsing, so a test can set just the fields a check
// reads, even to a blank signer. Without a fill, the payload fields other than Kind keep their
// defaults.
invites::Verified invite(std::string_view kind, std::string_view signer,
                         std::function<void(protocol::InvitePayload&)> fill = nullptr) {
  invites::Verified v;
  v.Signed.Payload.Kind = std::string(kind);
  // Calling an empty std::function throws, so the default null must be tested for.
  if (fill) fill(v.Signed.Payload);
  v.Fingerprint = std::string(signer);
  return v;
}

// Each input is built to pass the checks before the one it aims at, so the expected texts also pin
// the order of the checks. A new check placed earlier in a service method can change the text of
// several cases.
TEST(Leases, EachOperationRefusesInTheOrderOfItsChecks) {
  auto t = testing::OpenTrioOrDie();
  Service& d = *t->delegate;
  Service& o = *t->owner;
  const std::string local = t->d->Identity.Fingerprint;
  const std::string owner = t->o->Identity.Fingerprint;
  // One hour ahead. This test never moves the clock, so the value stays in the future throughout.
  const int64_t later = t->clock.Now().Unix() + 3600;
  // The four rows needed by the refusals are put in directly: "foreign" belongs to another
  // delegate, "old" ran out a second ago, "bound" is taken by another owner, and "open" is free to
  // lease.
  ASSERT_TRUE(ServiceInternals::upsertLease(
      d, Lease{.ServiceOfferID = "foreign", .DelegateFingerprint = owner, .State = "offered"}));
  ASSERT_TRUE(ServiceInternals::upsertLease(
      d, Lease{.ServiceOfferID = "old",
               .DelegateFingerprint = local,
               .State = "offered",
               .OfferExpiresAt = t->clock.Now().Add(-std::chrono::seconds(1))}));
  ASSERT_TRUE(ServiceInternals::upsertLease(d, Lease{.ServiceOfferID = "bound",
                                                     .OwnerFingerprint = t->s->Identity.Fingerprint,
                                                     .DelegateFingerprint = local,
                                                     .State = "accepted"}));
  ASSERT_TRUE(ServiceInternals::upsertLease(
      d, Lease{.ServiceOfferID = "open", .DelegateFingerprint = local, .State = "offered"}));
  auto lease = [&](std::string_view offer, std::string_view target, int64_t expires) {
    // The captured string views are read before invite() returns, because it runs the fill at
    // once; the payload keeps its own strings.
    return invite("mailbox_lease", owner, [=](protocol::InvitePayload& p) {
      p.MailboxServiceOfferID = std::string(offer);
      p.MailboxDelegateFingerprint = std::string(target);
      p.MailboxLeaseID = "l";
      p.MailboxAuthorizationID = "a";
      p.ExpiresAtUnix = expires;
    });
  };
  struct Case {
    Result<AcceptedLease> got;
    std::string want;
  };
  // The calls run while the array is initialised, in the order written, and the loop below only
  // reads the results. They share the delegate's store, so a case that succeeded by mistake could
  // change the rows that later cases rely on.
  Case accept[] = {
      {d.AcceptLeaseInvite(kCtx, invite("mailbox_delegate", owner)),
       "invite kind \"mailbox_delegate\" is not a mailbox lease invite"},
      {d.AcceptLeaseInvite(kCtx, lease("open", owner, later)),
       Sprintf("mailbox lease invite targets %s, not local fingerprint %s", owner, local)},
      {d.AcceptLeaseInvite(kCtx, invite("mailbox_lease", " ",
                                        [&](auto& p) { p.MailboxDelegateFingerprint = local; })),
       "mailbox lease invite missing owner fingerprint"},
      {d.AcceptLeaseInvite(kCtx, invite("mailbox_lease", ToUpper(local),
                                        [&](auto& p) { p.MailboxDelegateFingerprint = local; })),
       "local fingerprint cannot accept its own mailbox lease invite"},
      {d.AcceptLeaseInvite(kCtx, lease("none", local, later)),
       Sprintf("unknown mailbox service-offer none for local delegate %s", local)},
      {d.AcceptLeaseInvite(kCtx, lease("foreign", local, later)),
       Sprintf("mailbox service-offer foreign belongs to delegate %s, not local fingerprint %s",
               owner, local)},
      {d.AcceptLeaseInvite(kCtx, lease("old", local, later)),
       "mailbox service-offer old already expired"},
      {d.AcceptLeaseInvite(kCtx, lease("bound", local, later)),
       Sprintf("mailbox service-offer bound is already bound to owner %s",
               t->s->Identity.Fingerprint)},
      {d.AcceptLeaseInvite(kCtx, lease("open", local, 0)), "mailbox lease invite already expired"},
  };
  // The last case shows two meanings of an unset expiry. The "open" offer has none and passes as
  // not expired, while an expiry of 0 in the lease invite itself counts as already expired.
  for (const Case& c : accept) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
  }

  // The two recordings of an offer.
  protocol::InvitePayload noOffer;
  noOffer.Kind = "mailbox_service_offer";
  // A blank id counts as missing, because ids are trimmed before they are tested.
  noOffer.MailboxServiceOfferID = " ";
  struct OfferCase {
    Result<Lease> got;
    std::string want;
  };
  // Both recordings check the kind first and then the offer id. Accepting an offer also compares
  // the signer with the local fingerprint, here in upper case to show that the case does not
  // matter.
  OfferCase offers[] = {
      {d.RecordLocalServiceOffer(kCtx, invite("mailbox_lease", local).Signed.Payload),
       "invite kind \"mailbox_lease\" is not a mailbox service-offer invite"},
      {d.RecordLocalServiceOffer(kCtx, noOffer), "mailbox service-offer invite missing offer id"},
      {o.RecordAcceptedServiceOffer(kCtx, invite("mailbox_delegate", local)),
       "invite kind \"mailbox_delegate\" is not a mailbox service-offer invite"},
      {o.RecordAcceptedServiceOffer(kCtx, invite("mailbox_service_offer", local)),
       "mailbox service-offer invite missing offer id"},
      {o.RecordAcceptedServiceOffer(kCtx, invite("mailbox_service_offer", ToUpper(owner),
                                                 [](auto& p) { p.MailboxServiceOfferID = "x"; })),
       "local fingerprint cannot accept its own mailbox service-offer"},
  };
  for (const OfferCase& c : offers) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
  }

  // The owner records a lease it issued itself, so these cases need a bare payload and no signer.
  auto leaseFor = [&](std::string_view offer, std::string_view leaseID, std::string_view auth,
                      int64_t expires) {
    protocol::InvitePayload p;
    p.Kind = "mailbox_lease";
    p.MailboxDelegateFingerprint = local;
    p.MailboxServiceOfferID = std::string(offer);
    p.MailboxLeaseID = std::string(leaseID);
    p.MailboxAuthorizationID = std::string(auth);
    p.ExpiresAtUnix = expires;
    return p;
  };
  // The candidate's delegate is the signer of the offer. The id is stored trimmed: the cases below
  // name it "cand" and match.
  ASSERT_TRUE(o.RecordAcceptedServiceOffer(
      kCtx,
      invite("mailbox_service_offer", local, [](auto& p) { p.MailboxServiceOfferID = " cand "; })));
  struct IssueCase {
    protocol::InvitePayload payload;
    std::string want;
  };
  protocol::InvitePayload wrongKind = leaseFor("cand", "l", "a", later);
  wrongKind.Kind = "mailbox_lease_revoke";
  protocol::InvitePayload noCandidate = leaseFor("cand", "l", "a", later);
  // Given in upper case, but the expected text has the fingerprint as the identity holds it, so
  // messages print the normalised form.
  noCandidate.MailboxDelegateFingerprint = ToUpper(t->s->Identity.Fingerprint);
  // The order is kind, candidate for the delegate, offer id, lease id, authorization id, expiry.
  // An expiry of 0 is called missing here, where the delegate calls it already expired.
  const IssueCase issue[] = {
      {wrongKind, "invite kind \"mailbox_lease_revoke\" is not a mailbox lease invite"},
      {noCandidate, Sprintf("no accepted mailbox service-offer is recorded for delegate %s",
                            t->s->Identity.Fingerprint)},
      {leaseFor("other", "l", "a", later),
       "mailbox lease service-offer other does not match latest delegate candidate cand"},
      {leaseFor("cand", " ", "a", later), "mailbox lease invite missing lease id"},
      {leaseFor("cand", "l", "", later), "mailbox lease invite missing authorization id"},
      {leaseFor("cand", "l", "a", 0), "mailbox lease invite missing expiry"},
  };
  for (const IssueCase& c : issue) {
    auto r = o.RecordIssuedLease(kCtx, c.payload);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The same payload with nothing wrong succeeds, so none of the refusals used up the candidate.
  // It also stores the ids "l" and "a" that the revocation cases are compared with.
  auto issued = o.RecordIssuedLease(kCtx, leaseFor("cand", "l", "a", later));
  ASSERT_TRUE(issued) << issued.error().Text();

  auto revokeFor = [&](std::string_view offer, std::string_view delegate, std::string_view leaseID,
                       std::string_view auth) {
    protocol::InvitePayload p;
    p.Kind = "mailbox_lease_revoke";
    p.MailboxServiceOfferID = std::string(offer);
    p.MailboxDelegateFingerprint = std::string(delegate);
    p.MailboxLeaseID = std::string(leaseID);
    p.MailboxAuthorizationID = std::string(auth);
    return p;
  };
  // IssueCase serves again, as a revocation is also recorded from a bare payload. The order is
  // kind, offer id, delegate, lease id, authorization id.
  const IssueCase revokeOwner[] = {
      {leaseFor("cand", "l", "a", later),
       "invite kind \"mailbox_lease\" is not a mailbox lease revoke invite"},
      {revokeFor("none", local, "l", "a"), "unknown mailbox service-offer none"},
      {revokeFor("cand", owner, "l", "a"),
       Sprintf("mailbox lease revoke delegate %s does not match stored delegate %s", owner, local)},
      {revokeFor("cand", local, "l2", "a"),
       "mailbox lease revoke lease id l2 does not match stored lease l"},
      {revokeFor("cand", local, "l", "a2"),
       "mailbox lease revoke authorization id a2 does not match stored authorization a"},
  };
  for (const IssueCase& c : revokeOwner) {
    auto r = o.RecordRevokedLease(kCtx, c.payload);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The owner compares a field only when the payload fills it, so the offer id alone is enough to
  // pick the row.
  auto empty = o.RecordRevokedLease(kCtx, revokeFor("cand", "", "", ""));
  ASSERT_TRUE(empty) << "empty ids are accepted by the owner";

  // The delegate refuses an empty lease id where it holds one.
  ASSERT_TRUE(ServiceInternals::upsertLease(d, Lease{.ServiceOfferID = "held",
                                                     .LeaseID = "l",
                                                     .OwnerFingerprint = owner,
                                                     .DelegateFingerprint = local,
                                                     .AuthorizationID = "a",
                                                     .State = "accepted"}));
  auto revocation = [&](std::string_view offer, std::string_view signer, std::string_view target,
                        std::string_view leaseID, std::string_view auth) {
    // The fill replaces the whole payload, including the Kind set by invite(); revokeFor writes
    // the same kind again.
    return invite("mailbox_lease_revoke", signer,
                  [=](protocol::InvitePayload& p) { p = revokeFor(offer, target, leaseID, auth); });
  };
  struct RevokeCase {
    Result<AppliedRevocation> got;
    std::string want;
  };
  // As above, the calls run during initialisation. The double space in "lease id  does" is the
  // empty id printed between two spaces.
  RevokeCase revokeDelegate[] = {
      {d.AcceptLeaseRevokeInvite(kCtx, invite("mailbox_lease", owner)),
       "invite kind \"mailbox_lease\" is not a mailbox lease revoke invite"},
      {d.AcceptLeaseRevokeInvite(kCtx, revocation("held", owner, owner, "l", "a")),
       Sprintf("mailbox lease revoke invite targets %s, not local fingerprint %s", owner, local)},
      {d.AcceptLeaseRevokeInvite(kCtx, revocation("held", "", local, "l", "a")),
       "mailbox lease revoke invite missing owner fingerprint"},
      {d.AcceptLeaseRevokeInvite(kCtx, revocation("none", owner, local, "l", "a")),
       Sprintf("unknown mailbox service-offer none for local delegate %s", local)},
      {d.AcceptLeaseRevokeInvite(kCtx, revocation("foreign", owner, local, "l", "a")),
       Sprintf("mailbox service-offer foreign belongs to delegate %s, not local fingerprint %s",
               owner, local)},
      {d.AcceptLeaseRevokeInvite(kCtx,
                                 revocation("held", t->s->Identity.Fingerprint, local, "l", "a")),
       Sprintf("mailbox service-offer held belongs to owner %s, not invite signer %s", owner,
               t->s->Identity.Fingerprint)},
      {d.AcceptLeaseRevokeInvite(kCtx, revocation("held", owner, local, "", "a")),
       "mailbox lease revoke lease id  does not match current lease l"},
      {d.AcceptLeaseRevokeInvite(kCtx, revocation("held", owner, local, "l", "b")),
       "mailbox lease revoke authorization id b does not match current authorization a"},
  };
  for (const RevokeCase& c : revokeDelegate) {
    ASSERT_FALSE(c.got) << c.want;
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  // A revocation of an offer nobody took turns it "revoked", and it can still be leased.
  auto anyone = d.AcceptLeaseRevokeInvite(kCtx, revocation("open", owner, local, "x", "y"));
  // The "open" row holds no owner and no ids, so "x" and "y" have nothing to disagree with, unlike
  // the ids given for "held".
  ASSERT_TRUE(anyone) << anyone.error().Text();
  EXPECT_EQ(anyone->Lease.State, kLeaseStateRevoked);
  EXPECT_FALSE(anyone->Removed);
  // Revoked is not a final state for an offer on the delegate's side: the invite that failed above
  // with an expiry of 0 is accepted with a valid one.
  auto revived = d.AcceptLeaseInvite(kCtx, lease("open", local, later));
  ASSERT_TRUE(revived) << revived.error().Text();
  EXPECT_EQ(revived->Lease.State, kLeaseStateAccepted);
}

// The merge rule of upsertLease: a blank text or an unset expiry leaves the stored value, a given
// one replaces it, and the creation time stays that of the first insert. This lets a later step
// write only what it knows without wiping the rest.
TEST(Leases, UpsertMergesColumnByColumn) {
  auto t = testing::OpenTrioOrDie();
  Service& d = *t->delegate;
  const Time t0 = t->clock.Now();
  const Time t1 = t0.Add(std::chrono::hours(1));
  // Every column is set, so a column that is wrongly cleared or overwritten shows up in the
  // comparison.
  const Lease full{.ServiceOfferID = "o",
                   .LeaseID = "l",
                   .OwnerFingerprint = std::string(32, 'a'),
                   .DelegateFingerprint = std::string(32, 'b'),
                   .AuthorizationID = "a",
                   .GrantedByFingerprint = std::string(32, 'a'),
                   .State = "accepted",
                   .OfferExpiresAt = t1,
                   .LeaseExpiresAt = t1,
                   .CreatedAt = t0,
                   .UpdatedAt = t0};
  ASSERT_TRUE(ServiceInternals::upsertLease(d, full));
  const Time t2 = t0.Add(std::chrono::minutes(5));
  const Time t3 = t0.Add(std::chrono::hours(3));
  struct Case {
    std::string column;
    Lease update;  // on top of the stored row
    Lease want;
  };
  // The expected row is the full one with only the named changes, which makes every other column a
  // check that it was kept.
  auto edit = [&](auto f) {
    Lease l = full;
    f(l);
    return l;
  };
  // In the first case CreatedAt is t2 in the update but t0 in the result, and both expiries stay
  // t1. In the second " l2 " is stored as "l2" and the upper-case owner fingerprint in lower case.
  const Case cases[] = {
      {"empty texts keep the stored ones",
       Lease{.ServiceOfferID = " o ", .State = "revoked", .CreatedAt = t2, .UpdatedAt = t2},
       edit([&](Lease& l) {
         l.State = "revoked";
         l.UpdatedAt = t2;
       })},
      {"new texts and times replace, created_at stays",
       Lease{.ServiceOfferID = "o",
             .LeaseID = " l2 ",
             .OwnerFingerprint = std::string(32, 'C'),
             .DelegateFingerprint = std::string(32, 'd'),
             .AuthorizationID = "a2",
             .GrantedByFingerprint = std::string(32, 'e'),
             .State = "accepted",
             .OfferExpiresAt = t3,
             .LeaseExpiresAt = t3,
             .CreatedAt = t3,
             .UpdatedAt = t3},
       Lease{.ServiceOfferID = "o",
             .LeaseID = "l2",
             .OwnerFingerprint = std::string(32, 'c'),
             .DelegateFingerprint = std::string(32, 'd'),
             .AuthorizationID = "a2",
             .GrantedByFingerprint = std::string(32, 'e'),
             .State = "accepted",
             .OfferExpiresAt = t3,
             .LeaseExpiresAt = t3,
             .CreatedAt = t0,
             .UpdatedAt = t3}},
  };
  for (const Case& c : cases) {
    // Puts the row back between cases. As the upsert merges, this works only because the full row
    // has no empty column and the same creation time.
    ASSERT_TRUE(ServiceInternals::upsertLease(d, full));
    ASSERT_TRUE(ServiceInternals::upsertLease(d, c.update)) << c.column;
    auto got = ServiceInternals::lookupLease(d, "o");
    ASSERT_TRUE(got && *got) << c.column;
    EXPECT_EQ(**got, c.want) << c.column;
  }
}

TEST(ServedOwners, InviteGrantsAndTheirRefusals) {
  auto t = testing::OpenTrioOrDie();
  Service& d = *t->delegate;
  const std::string local = t->d->Identity.Fingerprint;
  const std::string owner = t->o->Identity.Fingerprint;
  // Serves as an expiry too: a grant that ends exactly now is refused, so the expiry second itself
  // no longer counts as valid.
  const int64_t now = t->clock.Now().Unix();
  auto grant = [&](std::string_view signer, std::string_view target, int64_t expires) {
    return invite("mailbox_delegate", signer, [=](protocol::InvitePayload& p) {
      p.MailboxDelegateFingerprint = std::string(target);
      p.MailboxAuthorizationID = " grant-1 ";
      p.ExpiresAtUnix = expires;
    });
  };
  struct Case {
    invites::Verified invite;
    std::string want;
  };
  // The case with an empty signer has an expiry of 0 and still gets as far as the owner check, so
  // 0 means no expiry for this kind of invite, unlike for a lease invite.
  const Case cases[] = {
      {invite("mailbox_lease", owner),
       "invite kind \"mailbox_lease\" is not a mailbox delegate invite"},
      {grant(owner, " ", 0), "mailbox delegate invite missing delegate fingerprint"},
      {grant(owner, owner, 0),
       Sprintf("mailbox delegate invite targets %s, not local fingerprint %s", owner, local)},
      {grant(owner, local, now), "mailbox delegate invite already expired"},
      {grant("", local, 0), "mailbox delegate invite missing owner fingerprint"},
      {grant(local, ToUpper(local), now + 10),
       "local fingerprint cannot authorize itself as a delegated owner"},
  };
  for (const Case& c : cases) {
    auto r = d.AddServedOwnerInvite(kCtx, c.invite);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The refusals must leave nothing behind; each one is decided before a row is written.
  EXPECT_EQ(*CountRows(*t->d->Store, "mailbox_authorizations"), 0);

  auto granted = d.AddServedOwnerInvite(kCtx, grant(owner, local, now + 60));
  ASSERT_TRUE(granted) << granted.error().Text();
  EXPECT_EQ(granted->SourceKind, kSourceKindInvite);
  EXPECT_EQ(granted->AuthorizationID, "grant-1");
  EXPECT_EQ(granted->GrantedByFingerprint, owner);
  // Counts the granted owner only. The local fingerprint is served without a row, as the end of
  // this test shows, and is not included.
  EXPECT_EQ(d.State().ServedOwners, 1);

  // A manual grant replaces it whole but keeps its creation time; past its expiry an invite row
  // is neither listed nor served, and stays stored.
  const Time created = granted->CreatedAt;
  // Five seconds pass so that a creation time taken anew by the manual grant would differ from the
  // first one.
  t->clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(d.AddServedOwner(kCtx, owner));
  auto manual = d.LookupServedOwner(kCtx, owner);
  ASSERT_TRUE(manual && *manual);
  // The fields not named here must be empty, so the authorization id, the granter and the expiry
  // of the invite are all gone.
  EXPECT_EQ(**manual, (ServedOwner{.OwnerFingerprint = owner,
                                   .SourceKind = std::string(kSourceKindManual),
                                   .CreatedAt = created}));
  // The expiry is 60 seconds after the start, of which 5 have passed, so the grant is still valid.
  // After the two minutes below the clock is at 125 seconds, 65 past the expiry.
  ASSERT_TRUE(d.AddServedOwnerInvite(kCtx, grant(owner, local, now + 60)));
  t->clock.Advance(std::chrono::minutes(2));
  auto listed = d.ListServedOwners(kCtx, 0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto served = d.CanServeOwner(kCtx, owner);
  ASSERT_TRUE(served);
  EXPECT_FALSE(*served);
  // The expired row is filtered out when read and not deleted, unlike a lease-backed row that has
  // lost its lease.
  EXPECT_EQ(*CountRows(*t->d->Store, "mailbox_authorizations"), 1);

  // The argument is normalised before it is compared, so padding and upper case do not hide that
  // it is the local fingerprint.
  auto removeLocal = d.RemoveServedOwner(kCtx, " " + ToUpper(local));
  ASSERT_FALSE(removeLocal);
  EXPECT_EQ(removeLocal.error().Text(), "local owner authorization cannot be removed");
  ASSERT_TRUE(d.RemoveServedOwner(kCtx, t->s->Identity.Fingerprint)) << "no row is no error";
  // No row exists for the local fingerprint: the single one in the table belongs to the other
  // owner.
  auto localServed = d.CanServeOwner(kCtx, ToUpper(local));
  ASSERT_TRUE(localServed);
  EXPECT_TRUE(*localServed);
}

TEST(ServedOwners, ALeaseRowWithoutItsLeaseIsDroppedOnRead) {
  auto t = testing::OpenTrioOrDie();
  Service& d = *t->delegate;
  const std::string owner = t->o->Identity.Fingerprint;
  // Inserted with SQL to get a lease-backed row with no lease at all behind it. No expiry is
  // given, so the missing lease alone must be the reason for dropping it.
  ASSERT_TRUE(t->d->Store->Exec(kCtx,
                                "INSERT INTO mailbox_authorizations (owner_fingerprint, "
                                "authorization_id, source_kind, created_at) VALUES (?, 'a', "
                                "'lease', '2026-01-01T00:00:00Z')",
                                owner));
  auto n = d.ReconcileLeaseAuthorizations(kCtx);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  // The row is deleted from the table and not just skipped, so the second run below finds nothing
  // and returns 0; reconciling again is harmless.
  EXPECT_EQ(*CountRows(*t->d->Store, "mailbox_authorizations"), 0);
  auto again = d.ReconcileLeaseAuthorizations(kCtx);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

}  // namespace
}  // namespace norvex::mailbox
