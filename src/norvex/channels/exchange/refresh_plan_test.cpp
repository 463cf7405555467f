/*
 * Checks how a refresh plan sorts stored conversation texts into usable candidates, invalid ones,
 * skipped ones, ones below the pending generations and ones that clash with a pending hint or
 * hash. The fixture opens peers and has the owner make signed invites, and a table then runs one
 * stored list against differing requirements, so that the requirement alone explains a change in
 * the result. A second test uses hand-built channel records and an empty list to check the error
 * texts and the wording of requirements.
 */
#include "norvex/channels/exchange/refresh_plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/channels/exchange/invite_test_util.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/contacts/contacts.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::exchange {
namespace {

using testing::InvitePeer;

// Owner O's channel "dev" with members A and B, and X, a stranger; the invite texts O made at
// two key generations and, after adding X, at a further member generation.
class RefreshPlanTest : public ::testing::Test {
 protected:
  // Both variables are changed before a peer is opened: with no bus address and a missing runtime
  // directory, a lookup of the desktop session bus finds nothing. The order of the later steps
  // gives the invites their generations. Rekey has to lie between k1A_ and the k2 texts, and
  // adding X between k2G_ and k2M4G_.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/norvex-refresh-plan-test", 1);
    for (auto [slot, name] : {std::pair{&o_, "Owner"}, {&a_, "Ann"}, {&b_, "Bob"}, {&x_, "Xan"}}) {
      auto p = testing::OpenInvitePeer(name);
      ASSERT_TRUE(p) << errorText(p);
      *slot = std::move(*p);
    }
    auto created = o_->Channels().Create(kCtx, "dev", "", o_->Identity);
    ASSERT_TRUE(created) << errorText(created);
    dev_ = created->ID;
    add(*a_);
    add(*b_);
    k1A_ = invite(fp(*a_));
    ASSERT_TRUE(o_->Channels().Rekey(kCtx, dev_, o_->Identity));
    k2A_ = invite(fp(*a_));
    k2B_ = invite(fp(*b_));
    k2G_ = invite("");
    add(*x_);
    k2M4G_ = invite("");
  }

  // AddMember takes a contact from O's store, not the peer itself, so the contact is saved first
  // and then read back. Adding a member raises the member generation; X takes it from 3 to 4.
  void add(const InvitePeer& p) {
    ASSERT_TRUE(testing::AddInviteContact(*o_, p));
    auto contact = contacts::New(*o_->Store, o_->StorageKey).Lookup(kCtx, fp(p));
    ASSERT_TRUE(contact) << errorText(contact);
    ASSERT_TRUE(o_->Channels().AddMember(kCtx, dev_, o_->Identity, *contact));
  }
  std::string invite(const std::string& recipient) {
    // ASSERT macros need a void function, so a failure here is recorded with EXPECT and an empty
    // text is returned.
    auto v = testing::ChannelInvite(*o_, dev_, "", recipient);
    EXPECT_TRUE(v) << errorText(v);
    return v ? v->Raw : "";
  }
  // The generic invite's payload signed by X instead.
  std::string signedByX() {
    // The channel, its generations and its key stay as O wrote them; the identity and device
    // fields are replaced by X's.
    auto v = invites::Parse(k2G_);
    EXPECT_TRUE(v) << errorText(v);
    invites::InvitePayload p = v->Signed.Payload;
    const identity::LocalIdentity& id = x_->Identity;
    p.IdentityPublicKey = Base64URLEncode(id.IdentityPublicKey);
    p.DevicePublicKey = Base64URLEncode(id.Device.PublicKey);
    p.DeviceID = id.Device.ID;
    p.DeviceLabel = id.Device.Label;
    p.DisplayName = id.DisplayName;
    invites::Verified shape;  // the roster hash names the signer as owner
    shape.Fingerprint = id.Fingerprint;
    shape.IdentityPublicKey = id.IdentityPublicKey;
    shape.DevicePublicKey = id.Device.PublicKey;
    shape.Signed.Payload = p;
    // Set after the identity fields are replaced and before Resign, so that the new signature
    // covers the new hash.
    p.ChannelMemberHash = channels::inviteMemberHash(shape);
    std::string text = invites::testing::Resign(p, id);
    // Parsing the result shows that the text is valid in itself. The plan therefore has to count
    // it as skipped, because of its signer, and not as invalid.
    auto check = invites::Parse(text);
    EXPECT_TRUE(check) << errorText(check);
    return text;
  }
  static std::string fp(const InvitePeer& p) { return p.Identity.Fingerprint; }
  invites::InvitePayload payload(const std::string& text) {
    auto v = invites::Parse(text);
    EXPECT_TRUE(v) << errorText(v);
    return v ? v->Signed.Payload : invites::InvitePayload{};
  }

  // A's copy of the channel at the first key generation, waiting for what pending says.
  channels::Channel atA(const PendingRefreshRequirement& pending) {
    // The copy stands at key 1 and member generation 3, so a pending key 2 or member generation 4
    // lies ahead and is waited for, while a pending 0 asks for nothing.
    channels::Channel c;
    c.ID = dev_;
    c.Name = "dev";
    c.CreatedBy = " " + ToUpper(fp(*o_)) + " ";  // compared trimmed and lower-cased
    c.Role = "member";
    c.KeyVersion = 1;
    c.MemberVersion = 3;
    c.PendingKeyVersion = pending.KeyVersion;
    c.PendingKeyHint = pending.KeyHint.empty() ? "" : " " + pending.KeyHint + " ";
    c.PendingMemberVersion = pending.MemberVersion;
    c.PendingMemberHash = pending.MemberHash;
    return c;
  }

  std::unique_ptr<InvitePeer> o_, a_, b_, x_;
  std::string dev_, k1A_, k2A_, k2B_, k2G_, k2M4G_;
};

TEST_F(RefreshPlanTest, PlansOverStoredConversations) {
  const std::string owner = fp(*o_);
  auto dm = invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, o_->Identity);
  ASSERT_TRUE(dm) << errorText(dm);
  // Order equals the position in this list, which lets the checks below use it as an index. Entry
  // 1 is invalid and entries 3, 5, 6, 7 and 8 are skipped whatever is pending, which leaves 0, 2,
  // 4, 9 and 10 to be measured against the requirement.
  const std::vector<StoredRefreshInvite> stored{
      {k1A_, "inbound", owner, 0},
      {"hello, not an invite", "inbound", owner, 1},
      {" " + k2A_ + "\n", "inbound", ToUpper(owner), 2},
      {k2B_, "inbound", owner, 3},  // bound to B
      {k2G_, "inbound", owner, 4},
      {signedByX(), "inbound", owner, 5},
      {k2G_, "outbound", fp(*a_), 6},
      {k2G_, "inbound", fp(*x_), 7},  // relayed by a third party
      {*dm, "inbound", owner, 8},     // a direct-message invite
      {k2M4G_, "inbound", owner, 9},
      {k2G_, "inbound", owner, 10},  // the same generations as 4, newer
  };
  const invites::InvitePayload k2 = payload(k2G_), m4 = payload(k2M4G_);
  ASSERT_EQ(payload(k1A_).ChannelKeyVersion, 1);
  ASSERT_EQ(k2.ChannelKeyVersion, 2);
  ASSERT_EQ(k2.ChannelMemberVersion, 3);
  ASSERT_EQ(m4.ChannelMemberVersion, 4);

  struct Case {
    std::string name;
    PendingRefreshRequirement pending;
    // The expected candidates, best first: higher generations lead, and at equal generations the
    // larger Order does. So 9 (member 4) comes before 10, 4 and 2 (key 2, member 3), and 0 (key 1)
    // is last.
    std::vector<int64_t> order;
    int64_t invalid, skipped, unsatisfied, conflict;
    std::string error;
  };
  // Falling short and clashing are counted apart. With key 2 and a foreign hint, entry 0 is at key
  // 1 and unsatisfied, while 2, 4, 9 and 10 reach key 2 but conflict. With member 4 pending, 9
  // alone gets that far, and the hash decides whether it is a candidate or a conflict.
  const std::vector<Case> cases{
      {"nothing pending",
       {},
       {9, 10, 4, 2, 0},
       1,
       5,
       0,
       0,
       "no stored inbound refresh invite found for channel #dev"},
      {"key with its hint", {2, k2.ChannelKeyHint, 0, ""}, {9, 10, 4, 2}, 1, 5, 1, 0, ""},
      {"key with another hint",
       {2, "0123456789abcdef", 0, ""},
       {},
       1,
       5,
       1,
       4,
       "no stored inbound refresh invite satisfies pending generations for channel #dev: need "
       "key>=2"},
      {"member with its hash, key without hint",
       {2, "", 4, m4.ChannelMemberHash},
       {9},
       1,
       5,
       4,
       0,
       ""},
      {"member with another hash",
       {0, "", 4, std::string(64, 'a')},
       {},
       1,
       5,
       4,
       1,
       "no stored inbound refresh invite satisfies pending generations for channel #dev: need "
       "member>=4"},
      {"beyond every invite",
       {3, "", 5, ""},
       {},
       1,
       5,
       5,
       0,
       "no stored inbound refresh invite satisfies pending generations for channel #dev: need "
       "key>=3 and member>=5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fingerprint is passed in upper case with a leading blank and must still match the
    // invites bound to A.
    RefreshResolutionPlan plan =
        BuildRefreshResolutionPlan(" " + ToUpper(fp(*a_)), stored, atA(c.pending));
    PendingRefreshRequirement want = c.pending;
    want.KeyHint = std::string(TrimSpace(want.KeyHint));
    EXPECT_EQ(plan.Requirement, want);
    std::vector<int64_t> order;
    for (const RefreshCandidate& cand : plan.Candidates) {
      order.push_back(cand.Order);
      EXPECT_EQ(cand.Raw, stored[cand.Order].Raw);  // untrimmed
      EXPECT_EQ(cand.KeyVersion, cand.Verified.Signed.Payload.ChannelKeyVersion);
      EXPECT_EQ(cand.MemberVersion, cand.Verified.Signed.Payload.ChannelMemberVersion);
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(plan.InvalidCount, c.invalid);
    EXPECT_EQ(plan.SkippedCount, c.skipped);
    EXPECT_EQ(plan.UnsatisfiedCount, c.unsatisfied);
    EXPECT_EQ(plan.ConflictCount, c.conflict);
    // Each stored text lands in exactly one group; with nothing pending that is 5 + 1 + 5 + 0 + 0
    // = 11.
    EXPECT_EQ(plan.Candidates.size() + plan.InvalidCount + plan.SkippedCount +
                  plan.UnsatisfiedCount + plan.ConflictCount,
              stored.size());
    // The first case has candidates and still asks for the text: with nothing unsatisfied or in
    // conflict, the message names no generations.
    if (!c.error.empty()) {
      EXPECT_EQ(plan.MissingCandidateError("dev", std::nullopt).Text(), c.error);
    }
  }
}

// The explanations need no invites: a channel record waiting for what the case says.
TEST(RefreshPlan, ExplainsAnEmptyResult) {
  auto waiting = [](int64_t key, int64_t member) {
    channels::Channel c;
    c.ID = "c0ffee";
    c.Name = "dev";
    c.CreatedBy = std::string(32, 'a');
    c.KeyVersion = 1;
    c.MemberVersion = 3;
    c.PendingKeyVersion = key;
    c.PendingMemberVersion = member;
    return c;
  };
  // Key 4 is pending, but with nothing stored no invite fell short of it, so the message below
  // says none was found instead of naming key>=4.
  const RefreshResolutionPlan empty =
      BuildRefreshResolutionPlan(std::string(32, 'b'), {}, waiting(4, 0));
  EXPECT_TRUE(empty.Candidates.empty());
  const Error boom = NewError("boom");
  const Error last = empty.MissingCandidateError("dev", boom);
  EXPECT_EQ(last.Text(),
            "no valid stored inbound refresh invite found for channel #dev: last candidate error: "
            "boom");
  // The cause must stay reachable through the wrapping error, not just appear in its text.
  EXPECT_TRUE(IsError(last, boom));
  EXPECT_EQ(empty.MissingCandidateError("dev", std::nullopt).Text(),
            "no stored inbound refresh invite found for channel #dev");

  // A generation of 0 is left out of the wording, and "and" appears when both are set.
  const std::vector<std::pair<PendingRefreshRequirement, std::string>> described{
      {{}, "no pending generations required"},
      {{4, "", 0, ""}, "need key>=4"},
      {{0, "", 6, ""}, "need member>=6"},
      {{4, "", 6, ""}, "need key>=4 and member>=6"},
  };
  for (const auto& [req, text] : described) EXPECT_EQ(req.Describe(), text);
  // A channel at or beyond its announced generations waits for nothing.
  EXPECT_EQ(PendingRefreshRequirementForChannel(waiting(1, 3)), PendingRefreshRequirement{});
}

}  // namespace
}  // namespace norvex::exchange
