/*
 * Checks which mailbox delegates are usable, what a publication run puts into the DHT, and how
 * changes to delegates and served owners travel through the application. The Routes fixture runs a
 * real application against two in-memory doubles, one for leases and credentials and one for DHT
 * records. A test sets up the doubles and the configuration, calls the application, then compares
 * the recorded puts, calls and index routes. Signing and verifying are real, so a malformed record
 * fails as it would in use. The tests at the end use an application without the DHT double.
 */
#include "norvex/app/mailbox_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/discovery/dht/keys.h"
#include "norvex/invites/invites_test_util.h"
#include "p2p/kad/record_store.h"

namespace norvex::app {
namespace {

using testing::TestApp;
// Stands in for the mailbox service's lease and served-owner calls, which come with lease
// issuing: a test arranges each delegate's lease and credential, or a failure.
class FakeMailboxDelegation final : public mailbox::Delegation {
 public:
  // Held by each override while it touches the fields below.
  std::mutex mu;
  std::map<std::string, mailbox::Lease> leases;
  std::map<std::string, protocol::MailboxLeaseAuth> credentials;
  std::optional<Error> leaseFailure;
  std::optional<Error> credentialFailure;
  std::optional<Error> forgetFailure;
  // One entry per call in the order they came, a verb and a fingerprint such as "forget ab12". It
  // is written before a set failure is returned, so failed calls appear too.
  std::vector<std::string> calls;

  Result<std::optional<mailbox::Lease>> LookupOwnerLease(const Context&,
                                                         std::string_view delegate) override {
    std::lock_guard lock(mu);
    calls.push_back("lease " + std::string(delegate));
    if (leaseFailure) return Fail(*leaseFailure);
    auto it = leases.find(std::string(delegate));
    // Having no lease is a successful answer with an empty value, not an error. Eligibility reads
    // it as a delegate that serves without a lease.
    if (it == leases.end()) return std::optional<mailbox::Lease>{};
    return std::optional<mailbox::Lease>{it->second};
  }
  Result<std::optional<protocol::MailboxLeaseAuth>> LookupTransportCredential(
      const Context&, std::string_view delegate) override {
    std::lock_guard lock(mu);
    calls.push_back("credential " + std::string(delegate));
    if (credentialFailure) return Fail(*credentialFailure);
    auto it = credentials.find(std::string(delegate));
    if (it == credentials.end()) return std::optional<protocol::MailboxLeaseAuth>{};
    return std::optional<protocol::MailboxLeaseAuth>{it->second};
  }
  Result<void> AddServedOwner(const Context&, std::string_view owner) override {
    std::lock_guard lock(mu);
    calls.push_back("add owner " + std::string(owner));
    return {};
  }
  Result<void> RemoveServedOwner(const Context&, std::string_view owner) override {
    std::lock_guard lock(mu);
    calls.push_back("remove owner " + std::string(owner));
    return {};
  }
  Result<void> ForgetDelegateFetchState(const Context&, std::string_view delegate) override {
    std::lock_guard lock(mu);
    calls.push_back("forget " + std::string(delegate));
    if (forgetFailure) return Fail(*forgetFailure);
    return {};
  }
};

// DHT discovery that signs and verifies for real but keeps the records in memory; the peer
// advertisements of the delegates and the failures are the test's.
class RecordsDHT final : public testing::StubDHT {
 public:
  std::mutex mu;
  // Filled in when the application starts its DHT; PublishMailbox signs the node's own record with
  // it.
  identity::LocalIdentity local;
  std::map<std::string, std::vector<std::string>> peerHints;  // by fingerprint
  std::optional<Error> selfFailure;
  std::optional<Error> indexFailure;
  // How many index puts are refused next as older than the stored record.
  int olderIndexRefusals = 0;
  std::set<std::string> failingMailboxPuts;  // mailbox fingerprints
  std::vector<std::string> puts;             // DHT keys, in order
  // The routes of the last index that was accepted. A refused index leaves them as they were.
  std::vector<protocol::MailboxRoute> indexRoutes;

  Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context&,
                                                     std::string_view fingerprint) override {
    std::lock_guard lock(mu);
    auto it = peerHints.find(std::string(fingerprint));
    // A peer without an entry is an error, while an entry with an empty list is a peer found
    // without addresses. Publication reports the two differently.
    if (it == peerHints.end()) return Fail(NewError("peer advertisement not found"));
    dht::VerifiedPeerAdvertisement ad;
    ad.Fingerprint = it->first;
    ad.Signed.Payload.AddressHints = it->second;
    return ad;
  }
  Result<dht::VerifiedMailboxAdvertisement> PublishMailbox(const Context& ctx) override {
    identity::LocalIdentity self;
    {
      std::lock_guard lock(mu);
      if (selfFailure) return Fail(*selfFailure);
      // The identity is copied and the lock released before signing, because
      // PublishMailboxAdvertisement locks the same mutex, and a std::mutex locked twice by one
      // thread would hang.
      self = local;
    }
    auto record = dht::SignMailboxAdvertisement(
        self, self.IdentityPublicKey, {"/ip4/127.0.0.1/tcp/4001"}, dht::kAdvertisementTTL);
    if (!record) return Fail(record.error());
    return PublishMailboxAdvertisement(ctx, *record);
  }
  Result<dht::VerifiedMailboxAdvertisement> PublishMailboxAdvertisement(
      const Context&, const protocol::SignedMailboxAdvertisement& record) override {
    auto verified = dht::VerifyMailboxAdvertisement(record);
    if (!verified) return Fail(verified.error());
    std::lock_guard lock(mu);
    // The check comes after verification and before the key is recorded, so puts holds accepted
    // records alone.
    if (failingMailboxPuts.contains(verified->MailboxFingerprint)) {
      return Fail(NewError("publish mailbox advertisement: no peers"));
    }
    // Keys are formed with an empty namespace, as are the ones the tests compare them with.
    puts.push_back(dht::MailboxKey("", verified->OwnerFingerprint, verified->MailboxFingerprint));
    return verified;
  }
  Result<dht::VerifiedMailboxIndexAdvertisement> PublishMailboxIndex(
      const Context&, const protocol::SignedMailboxIndexAdvertisement& record) override {
    auto verified = dht::VerifyMailboxIndexAdvertisement(record);
    if (!verified) return Fail(verified.error());
    std::lock_guard lock(mu);
    if (indexFailure) return Fail(*indexFailure);
    // Each refusal uses up one of the count. With 1 the first put is refused and the retry
    // accepted; with 2 both attempts of a run are refused. The %w wrapping lets the caller
    // recognise the error behind the added text.
    if (olderIndexRefusals > 0) {
      --olderIndexRefusals;
      return Fail(Errorf("publish mailbox index advertisement: %w", p2p::kad::ErrOlderRecord));
    }
    puts.push_back(dht::MailboxIndexKey("", verified->OwnerFingerprint));
    indexRoutes = verified->Routes;
    return verified;
  }
};

// Three peers A may delegate to, each with its fixed identity.
const identity::LocalIdentity& peer(int i) {
  // Built once and kept for the whole test program, so the references handed out stay valid and a
  // peer has the same fingerprint in each test. The index must be 0, 1 or 2.
  static const identity::LocalIdentity peers[] = {
      invites::testing::MakeIdentity("dana", 0x41),
      invites::testing::MakeIdentity("eli", 0x42),
      invites::testing::MakeIdentity("fay", 0x43),
  };
  return peers[i];
}

std::string inviteOf(const identity::LocalIdentity& who) {
  auto text = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, who);
  // A non-fatal check, since ASSERT cannot be used in a function that returns a value. On failure
  // the empty text goes on to the caller.
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : "";
}

// Flattens each route to its fingerprint, a space and its capabilities joined by commas, so that
// order, mailbox and capabilities are compared in one go and a mismatch prints readably.
std::vector<std::string> routeNames(const std::vector<protocol::MailboxRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) {
    std::string caps;
    for (const auto& c : r.Capabilities) caps += (caps.empty() ? "" : ",") + c;
    out.push_back(r.MailboxFingerprint + " " + caps);
  }
  return out;
}

// An application with the DHT double running, the three peers as contacts, and the lease double.
struct Routes : ::testing::Test {
  // The doubles are shared with the application, so a test can arrange and inspect them while the
  // application uses them.
  std::shared_ptr<RecordsDHT> dht = std::make_shared<RecordsDHT>();
  std::shared_ptr<FakeMailboxDelegation> leases = std::make_shared<FakeMailboxDelegation>();
  std::unique_ptr<TestApp> t;

  void SetUp() override {
    Options o;
    o.startDHT = [dht = dht](
                     const Context&, const config::Config&,
                     const identity::LocalIdentity& local) -> Result<std::shared_ptr<DHTHandle>> {
      std::lock_guard lock(dht->mu);
      // The node's identity is first at hand here, so it is stored now for signing later.
      dht->local = local;
      return std::shared_ptr<DHTHandle>(dht);
    };
    o.mailboxDelegation = leases;
    // The scheduler stays out of the way: the tests publish themselves.
    o.scheduler.jobOverride = [](std::string_view, const Context&) {};
    t = std::make_unique<TestApp>(std::move(o),
                                  [](config::Config& c) { c.Discovery.DhtEnabled = true; });
    // Starting the DHT runs the callback above, so the double has the local identity before
    // anything is published.
    ASSERT_TRUE(app().StartDHT(kCtx));
    for (int i = 0; i < 3; ++i) {
      auto accepted = t->app->AcceptInvite(kCtx, inviteOf(peer(i)));
      ASSERT_TRUE(accepted) << accepted.error().Text();
      dht->peerHints[peer(i).Fingerprint] = {Sprintf("/ip4/127.0.0.%d/tcp/4001", i + 2)};
    }
  }
  Bootstrap& app() { return *t->app; }
  std::string self() { return app().Identity().Fingerprint; }
  // Writes the list straight into the configuration, past the checks and the publication of
  // AddMailboxDelegate. That is how blanks, loose spellings and the local fingerprint get in.
  void configureDelegates(std::vector<std::string> delegates) {
    auto cfg = *app().Config();
    cfg.Mailbox.Delegates = std::move(delegates);
    ASSERT_TRUE(app().UpdateConfig(cfg));
  }
};

TEST_F(Routes, EligibilityFollowsTheNewestLeaseAndItsCredential) {
  const std::string d = peer(0).Fingerprint;
  const Time now = Time::Now();
  // The base lease leaves its expiry unset, which counts as no end, so the first case with a lease
  // depends on the credential alone.
  mailbox::Lease issued;
  issued.LeaseID = "l1";
  issued.DelegateFingerprint = d;
  issued.AuthorizationID = "a1";
  issued.State = "issued";
  struct Case {
    std::string name;
    std::string asked;
    std::optional<mailbox::Lease> lease;
    bool credential;
    bool want;
  };
  auto with = [&](std::string state, Time expiry) {
    mailbox::Lease l = issued;
    l.State = std::move(state);
    l.LeaseExpiresAt = expiry;
    return l;
  };
  // Each refusal is isolated: the revoked lease has a credential and no expiry, the expired one
  // has a credential and a state that would pass, and the one without a credential is otherwise in
  // order.
  const std::vector<Case> cases = {
      {"no lease", d, std::nullopt, false, true},
      {"no lease, spelled loosely", "  " + ToUpper(d) + " ", std::nullopt, false, true},
      {"issued with a credential", d, issued, true, true},
      {"issued, expiry ahead", d, with("issued", now.Add(std::chrono::hours(1))), true, true},
      {"revoked", d, with("revoked", Time{}), true, false},
      {"expired", d, with("issued", now.Add(-std::chrono::seconds(1))), true, false},
      {"no credential", d, issued, false, false},
      {"empty", "  ", std::nullopt, false, false},
      {"the local fingerprint", self(), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // Cleared on every round, or a lease or credential from an earlier case would decide the next
    // one.
    leases->leases.clear();
    leases->credentials.clear();
    if (c.lease) leases->leases[d] = *c.lease;
    if (c.credential) leases->credentials[d] = {"offer", "l1", "a1", "token"};
    auto eligible = app().mailboxDelegateEligible(kCtx, c.asked);
    ASSERT_TRUE(eligible) << c.name << ": " << eligible.error().Text();
    EXPECT_EQ(*eligible, c.want) << c.name;
  }

  // Either lookup's failure is returned, by the walk too, which stops there.
  leases->leases[d] = issued;
  // The issued lease passes the state and expiry checks, so the call gets as far as the credential
  // lookup that fails.
  leases->credentialFailure = NewError("lookup owner mailbox lease: disk I/O error");
  auto failed = app().mailboxDelegateEligible(kCtx, d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "lookup owner mailbox lease: disk I/O error");
  leases->credentialFailure.reset();
  // The lease lookup comes before the credential one. With two delegates configured, the walk
  // returns the error of the first instead of an empty or partial list.
  leases->leaseFailure = NewError("lookup owner mailbox lease: locked");
  configureDelegates({d, peer(1).Fingerprint});
  auto walk = app().eligibleMailboxDelegates(kCtx);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().Text(), "lookup owner mailbox lease: locked");
}

TEST_F(Routes, TheWalkKeepsConfigurationOrderAndDropsBlanksTheLocalNodeAndRevokedDelegates) {
  const std::string d0 = peer(0).Fingerprint, d1 = peer(1).Fingerprint, d2 = peer(2).Fingerprint;
  mailbox::Lease revoked;
  revoked.LeaseID = "l";
  revoked.AuthorizationID = "a";
  revoked.State = "revoked";
  leases->leases[d1] = revoked;
  // Five entries give two: d2 is normalised, the blank and the local fingerprint are skipped, d1
  // is revoked, and d0 follows d2 because it does so in the configuration.
  configureDelegates({" " + ToUpper(d2) + " ", "", self(), d1, d0});
  auto eligible = app().eligibleMailboxDelegates(kCtx);
  ASSERT_TRUE(eligible) << eligible.error().Text();
  EXPECT_EQ(*eligible, (std::vector<std::string>{d2, d0}));
}

TEST_F(Routes, APublishRunPutsSelfEachUsableDelegateAndTheIndexWithDelegatesFirst) {
  const std::string d0 = peer(0).Fingerprint, d1 = peer(1).Fingerprint, d2 = peer(2).Fingerprint;
  // d1 has no live hints, d2's put fails: both are recorded and left out, d0 is published.
  dht->peerHints[d1] = {};
  dht->failingMailboxPuts.insert(d2);
  configureDelegates({d2, d1, d0});

  ASSERT_TRUE(app().PublishMailboxToDHT(kCtx));
  // d2 and d1 are tried before d0 but put nothing, so the accepted keys are the own record, d0 and
  // the index. A run with failed delegates still succeeds.
  EXPECT_EQ(dht->puts, (std::vector<std::string>{dht::MailboxKey("", self(), self()),
                                                 dht::MailboxKey("", self(), d0),
                                                 dht::MailboxIndexKey("", self())}));
  EXPECT_EQ(
      routeNames(dht->indexRoutes),
      (std::vector<std::string>{d0 + " store-forward,delegated", self() + " store-forward,self"}));
  // The index key is noted after all the others, which makes it the last published one.
  EXPECT_EQ(app().MailboxService().State().LastPublishedKey, dht::MailboxIndexKey("", self()));

  auto history = app().MailboxService().ListDelegatePublishHistory(kCtx, 0);
  ASSERT_TRUE(history) << history.error().Text();
  std::map<std::string, std::string> byDelegate;
  for (const auto& row : *history)
    byDelegate[row.DelegateFingerprint] = row.Status + " " + row.ErrorText;
  // The trailing space comes from joining the status to an empty error text.
  EXPECT_EQ(byDelegate[d0], "success ");
  EXPECT_EQ(byDelegate[d1], Sprintf("failure delegate %s has no live address hints", d1));
  EXPECT_EQ(byDelegate[d2], "failure publish mailbox advertisement: no peers");

  // With no delegates the index holds only the self route.
  dht->puts.clear();
  configureDelegates({});
  ASSERT_TRUE(app().PublishMailboxToDHT(kCtx));
  EXPECT_EQ(routeNames(dht->indexRoutes),
            (std::vector<std::string>{self() + " store-forward,self"}));
}

TEST_F(Routes, TheRequiredStepsFailTheRunAndStopWhatFollows) {
  const std::string d0 = peer(0).Fingerprint;
  configureDelegates({d0});

  dht->selfFailure = NewError("publish mailbox advertisement: routing table empty");
  auto selfRun = app().PublishMailboxToDHT(kCtx);
  ASSERT_FALSE(selfRun);
  EXPECT_EQ(selfRun.error().Text(), "publish mailbox advertisement: routing table empty");
  // The own record is the first step, so its failure leaves nothing put at all.
  EXPECT_TRUE(dht->puts.empty());
  dht->selfFailure.reset();

  // The lease lookup fails after the own record has gone out and before any delegate or index,
  // hence the single put below.
  leases->leaseFailure = NewError("lookup owner mailbox lease: locked");
  auto walk = app().PublishMailboxToDHT(kCtx);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error().Text(), "lookup owner mailbox lease: locked");
  EXPECT_EQ(dht->puts.size(), 1u) << "only the self advertisement";
  leases->leaseFailure.reset();

  dht->puts.clear();
  dht->indexFailure = NewError("publish mailbox index: no peers");
  auto index = app().PublishMailboxToDHT(kCtx);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().Text(), "publish mailbox index: no peers");
  // The own key and d0's were noted before the index was tried, in that order, so d0's stays the
  // last published key.
  EXPECT_EQ(app().MailboxService().State().LastPublishedKey, dht::MailboxKey("", self(), d0));
}

// Two runs signing in one second (a delegate added while the republish job ran) are ordered by
// their bytes: the refused one signs again in the next second, once.
TEST_F(Routes, AnIndexRefusedAsOlderIsSignedAgainInTheNextSecondOnce) {
  configureDelegates({peer(0).Fingerprint});
  // One refusal makes the first index put fail and the second pass, with the one-second wait
  // between them.
  dht->olderIndexRefusals = 1;
  // The wait runs on the process's clock and not the application's, so real time is measured, on a
  // clock that cannot be set back.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(app().PublishMailboxToDHT(kCtx));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  // The refused put is not recorded, so one key means that one attempt was accepted.
  EXPECT_EQ(std::ranges::count(dht->puts, dht::MailboxIndexKey("", self())), 1);

  // Two refusals use up both attempts. The second error reaches the caller unchanged, and there is
  // no third try.
  dht->olderIndexRefusals = 2;
  auto refused = app().PublishMailboxToDHT(kCtx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "publish mailbox index advertisement: can't replace a newer value with an older value");
}

TEST_F(Routes, DelegateChangesCheckFirstSaveOnceAndRepublish) {
  const std::string d0 = peer(0).Fingerprint;
  // Compared after every refused addition to show that nothing was saved.
  const std::string before = t->config();
  struct Bad {
    std::string given;
    std::string text;
  };
  // The rows meet the checks in their order: blank, own fingerprint, unknown contact. The last is
  // well formed, so the contact lookup is what refuses it.
  const Bad bad[] = {
      {"  ", "mailbox delegate fingerprint is required"},
      {" " + ToUpper(self()), "local fingerprint cannot be added as a delegate"},
      {std::string(32, 'a'), "unknown contact " + std::string(32, 'a')},
  };
  for (const auto& b : bad) {
    auto added = app().AddMailboxDelegate(kCtx, b.given);
    ASSERT_FALSE(added) << b.given;
    EXPECT_EQ(added.error().Text(), b.text);
    EXPECT_EQ(t->config(), before) << b.given;
  }
  EXPECT_TRUE(dht->puts.empty());

  ASSERT_TRUE(app().AddMailboxDelegate(kCtx, " " + ToUpper(d0) + " "));
  EXPECT_EQ(app().Config()->Mailbox.Delegates, std::vector<std::string>{d0});
  // The normalised fingerprint is in the saved configuration too, not just in the running one.
  EXPECT_NE(t->config().find(d0), std::string::npos);
  EXPECT_EQ(dht->puts.size(), 3u) << "self, the delegate and the index";
  // The same delegate in another spelling changes nothing and publishes nothing.
  ASSERT_TRUE(app().AddMailboxDelegate(kCtx, ToUpper(d0)));
  EXPECT_EQ(app().Config()->Mailbox.Delegates, std::vector<std::string>{d0});
  EXPECT_EQ(dht->puts.size(), 3u);

  // Removing one that is not configured still saves, forgets its schedule and republishes.
  const std::string other = peer(1).Fingerprint;
  ASSERT_TRUE(app().RemoveMailboxDelegate(kCtx, ToUpper(other)));
  EXPECT_EQ(app().Config()->Mailbox.Delegates, std::vector<std::string>{d0});
  EXPECT_NE(std::ranges::find(leases->calls, "forget " + other), leases->calls.end());
  // The removal changed no entry but republished the own record, d0 and the index, so the 3 puts
  // become 6.
  EXPECT_EQ(dht->puts.size(), 6u);
  ASSERT_TRUE(app().RemoveMailboxDelegate(kCtx, d0));
  EXPECT_TRUE(app().Config()->Mailbox.Delegates.empty());
  // With d0 gone, the new index has replaced the one that listed it, and the own route alone is
  // left.
  EXPECT_EQ(routeNames(dht->indexRoutes),
            (std::vector<std::string>{self() + " store-forward,self"}));

  auto blank = app().RemoveMailboxDelegate(kCtx, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "mailbox delegate fingerprint is required");
  leases->forgetFailure = NewError("delete delegate fetch state: locked");
  // d0 is no longer configured, yet its fetch state is still cleared, so the failure set above is
  // what the call returns.
  auto forget = app().RemoveMailboxDelegate(kCtx, d0);
  ASSERT_FALSE(forget);
  EXPECT_EQ(forget.error().Text(), "delete delegate fetch state: locked");
}

TEST_F(Routes, ServedOwnersGoToTheMailboxServiceNormalised) {
  const std::string d0 = peer(0).Fingerprint;
  ASSERT_TRUE(app().AddMailboxServedOwner(kCtx, " " + ToUpper(d0)));
  ASSERT_TRUE(app().RemoveMailboxServedOwner(kCtx, d0 + "\t"));
  // Both calls arrive trimmed and in lower case, whether the input had a leading space and
  // capitals or a trailing tab.
  EXPECT_EQ(leases->calls, (std::vector<std::string>{"add owner " + d0, "remove owner " + d0}));
}

TEST(MailboxRoutes, WithoutDHTDiscoveryNothingIsPublishedAndDelegatesStillChange) {
  TestApp t;
  auto published = t.app->PublishMailboxToDHT(kCtx);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().Text(), "dht service not running");
  auto resolved = t.app->ResolveMailboxFromDHT(kCtx, peer(0).Fingerprint, "");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().Text(), "dht service not running");

  ASSERT_TRUE(t.app->AcceptInvite(kCtx, inviteOf(peer(0))));
  // Without a running DHT, adding and removing a delegate end after the configuration change and
  // report success, where publishing on request is an error.
  ASSERT_TRUE(t.app->AddMailboxDelegate(kCtx, peer(0).Fingerprint));
  ASSERT_TRUE(t.app->RemoveMailboxDelegate(kCtx, peer(0).Fingerprint));
  EXPECT_TRUE(t.app->Config()->Mailbox.Delegates.empty());

  // The mailbox service's own served-owner checks.
  const std::string local = t.app->Identity().Fingerprint;
  // The node's own fingerprint may be added as a served owner, though it is refused as a delegate,
  // and it cannot be removed.
  EXPECT_TRUE(t.app->AddMailboxServedOwner(kCtx, " " + ToUpper(local)));
  auto removeLocal = t.app->RemoveMailboxServedOwner(kCtx, local);
  ASSERT_FALSE(removeLocal);
  EXPECT_EQ(removeLocal.error().Text(), "local owner authorization cannot be removed");
  // A blank passes the digit check on purpose, so the error text here is the mailbox service's
  // own.
  auto blank = t.app->AddMailboxServedOwner(kCtx, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "owner fingerprint is required");
  // A typo would authorise nobody for good: refused, nothing stored.
  auto before = t.app->MailboxModule().MailboxServedOwners(kCtx, 64);
  ASSERT_TRUE(before) << before.error().Text();
  // Each typo breaks one rule: 31 digits, 33 digits, 32 characters with a 'g' in front, and a
  // short name.
  for (const std::string& typo :
       {local.substr(1), local + "0", "g" + local.substr(1), std::string("ann")}) {
    auto refused = t.app->AddMailboxServedOwner(kCtx, typo);
    ASSERT_FALSE(refused) << typo;
    EXPECT_EQ(refused.error().Text(), "owner fingerprint must be 32 hexadecimal digits");
  }
  auto after = t.app->MailboxModule().MailboxServedOwners(kCtx, 64);
  ASSERT_TRUE(after) << after.error().Text();
  // The lists of served owners before and after are equal, so none of the refused values was
  // stored.
  EXPECT_EQ(*after, *before);
}

TEST(MailboxRoutes, NormaliseTrimsAndLowerCases) {
  // Whitespace goes from both ends, a newline included, and a value of nothing but whitespace
  // becomes empty, which callers treat as missing.
  EXPECT_EQ(normalizeDelegateFingerprint("  AbCdEF\n"), "abcdef");
  EXPECT_EQ(normalizeDelegateFingerprint(" \t"), "");
}

}  // namespace
}  // namespace norvex::app
