/*
 * A gtest fixture that builds channels owned by one fixed identity and drives their members
 * through refresh steps. SetUp makes the identities; after that a test creates a channel, adds
 * members and then issues, queues or observes for them, in that order, because those steps start
 * from the stored channel. Channel state passes between helpers through the store, as each call
 * makes a new Service. At the end report reads the result back for the checks.
 */
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "norvex/base/clock.h"
#include "norvex/channels/channels_test_util.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/progression.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/refresh_test_util.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites_test_util.h"

// Channels owned by Ann with members in chosen refresh states, made through the service on a
// real store and a manual clock, for the report tests.
namespace norvex::channels::testing {

class OwnerTest : public StoreTest {
 protected:
  // A fixed start keeps the times in reports independent of the machine's clock.
  static constexpr int64_t kStartUnix = 1767225600;

  void SetUp() override {
    StoreTest::SetUp();
    ann_ = invites::testing::MakeIdentity("Ann", 0x11);
    const char* names[] = {"Bob", "Cat", "Dan", "Eve", "Fay", "Gus", "Hal"};
    uint8_t seed = 0x22;
    // Each identity gets its own seed, in steps of 0x11 after Ann's 0x11: Bob 0x22, Cat 0x33, up
    // to Hal with 0x88.
    for (const char* n : names) {
      people_.emplace(n, invites::testing::MakeIdentity(n, seed));
      seed = static_cast<uint8_t>(seed + 0x11);
    }
  }

  Service svc() const { return Service(*store_, storageKey(), clock_); }
  // Throws std::out_of_range for a name outside the list in SetUp. Ann is kept in ann_, so she is
  // not found here.
  const identity::LocalIdentity& who(const std::string& name) { return people_.at(name); }
  std::string fp(const std::string& name) { return who(name).Fingerprint; }

  void create(const std::string& ref) {
    auto c = svc().Create(kCtx, ref, "", ann_);
    // ASSERT leaves only this helper, not the calling test, which goes on after a failure unless
    // it checks HasFatalFailure.
    ASSERT_TRUE(c) << c.error().Text();
  }
  void add(const std::string& ref, const std::string& name) {
    const identity::LocalIdentity& id = who(name);
    records::Contact c;
    c.Fingerprint = id.Fingerprint;
    c.Nickname = id.DisplayName;
    c.IdentityPublicKey = id.IdentityPublicKey;
    c.DevicePublicKey = id.Device.PublicKey;
    auto r = svc().AddMember(kCtx, ref, ann_, c);
    ASSERT_TRUE(r) << r.error().Text();
  }
  void remove(const std::string& ref, const std::string& name) {
    auto r = svc().RemoveMember(kCtx, ref, fp(name), ann_);
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::pair<Channel, channelMetadata> stored(const std::string& ref) {
    auto r = svc().lookupWithMetadata(kCtx, ref);
    // EXPECT, since ASSERT needs a function that returns void; a failed lookup is recorded and the
    // caller gets empty values.
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : std::pair<Channel, channelMetadata>{};
  }

  // A refresh record of the channel exchange, at the clock's time.
  void refresh(const std::string& ref, const std::string& name, std::string_view action,
               std::string_view kind, uint8_t inviteFill = 1) {
    // Read afresh on each call, so the transition is applied against the channel's present
    // versions, also after an add or remove.
    auto [c, m] = stored(ref);
    // With the default fill of 1, an issue and a later queue carry the same invite hash and short
    // code.
    const currentRefreshTransition t = inviteTransition(kind, inviteOf(inviteFill), clock_.Now());
    auto r = svc().applyProgressionTransition(
        kCtx, fp(name), action, nullptr, false, c, m,
        [c, t](Member& row) { return applyCurrentRefreshTransition(row, c, t); });
    ASSERT_TRUE(r) << r.error().Text();
  }
  void issue(const std::string& ref, const std::string& name) {
    refresh(ref, name, kActionRefreshIssue, kRefreshTransitionIssue);
  }
  void queue(const std::string& ref, const std::string& name) {
    refresh(ref, name, kActionRefreshQueue, kRefreshTransitionQueue);
  }
  void genericIssue(const std::string& ref, const std::string& name) {
    refresh(ref, name, kActionGenericIssue, kRefreshTransitionGenericIssue);
  }
  void genericQueue(const std::string& ref, const std::string& name) {
    refresh(ref, name, kActionGenericQueue, kRefreshTransitionGenericQueue);
  }
  // The member seen at the channel's present generations and transition.
  void observe(const std::string& ref, const std::string& name) {
    const Channel c = stored(ref).first;
    auto r = svc().ObserveMemberCurrentTransitionDetailed(
        kCtx, ref, fp(name), c.KeyVersion, c.MemberVersion, c.MemberHash, c.LastTransitionKind,
        c.LastTransitionFingerprint, c.LastTransitionKeyFromVersion,
        c.LastTransitionMemberFromVersion, clock_.Now());
    ASSERT_TRUE(r) << r.error().Text();
  }
  // The time is passed in and not taken from the clock, so a message can be dated before or after
  // the present step.
  void note(const std::string& ref, std::string body, Time at,
            std::string_view kind = kMessageKindSystem) {
    Message m;
    m.ChannelID = stored(ref).first.ID;
    m.Kind = std::string(kind);
    m.SenderFingerprint = ann_.Fingerprint;
    m.SenderLabel = "system";
    m.BodyPlaintext = std::move(body);
    m.CreatedAt = at;
    auto r = svc().insertMessage(kCtx, std::move(m));
    ASSERT_TRUE(r) << r.error().Text();
  }
  PresenceReport report(const std::string& ref) {
    auto r = svc().PresenceReport(kCtx, ref);
    EXPECT_TRUE(r) << errorText(r);
    return r ? *r : PresenceReport{};
  }

  // Mutable so that svc, a const method, can pass it on as a non-const object.
  mutable ManualClock clock_{Time::FromUnix(kStartUnix)};
  identity::LocalIdentity ann_;
  std::map<std::string, identity::LocalIdentity> people_;
};

}  // namespace norvex::channels::testing
