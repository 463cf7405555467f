/*
 * Exercises invites from both ends: changes are made to the owner's channel, an invite is
 * generated from it and parsed, a member accepts it, and the rows in both stores are compared.
 * Refusals use invites whose payload is edited and signed again, so that they still parse and
 * reach the check a row is about. The fixture leaves M at key generation 1 and member generation
 * 3, numbers that many expected errors contain. Table rows run in order on shared stores, and some
 * depend on what earlier ones left behind.
 */
#include "norvex/channels/exchange/invite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/invite_test_util.h"
#include "norvex/channels/exchange/outbound.h"
#include "norvex/channels/members.h"
#include "norvex/channels/password.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/channels/transition.h"
#include "norvex/contacts/contacts.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/storage/sqlite/rows.h"

namespace norvex::exchange {
namespace {

using testing::InvitePeer;

// Owner O and the peers M (the member under test), X and Y. O's channel "dev" lists M and X; M
// has accepted its invite.
class InviteTest : public ::testing::Test {
 protected:
  // The environment is changed before any peer is opened. D-Bus clients find the session bus
  // through its address variable or through a socket in the runtime directory, and here the first
  // is unset and the second names a path that does not exist.
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent/norvex-invite-test", 1);
    for (auto [slot, name] : {std::pair{&o_, "Owner"}, {&m_, "Mia"}, {&x_, "Xan"}, {&y_, "Yul"}}) {
      auto p = testing::OpenInvitePeer(name);
      ASSERT_TRUE(p) << errorText(p);
      *slot = std::move(*p);
    }
    // Contacts come before the channel, because add looks the peer up among O's contacts and fails
    // for one that is not there.
    for (InvitePeer* p : {m_.get(), x_.get(), y_.get()}) {
      ASSERT_TRUE(testing::AddInviteContact(*o_, *p));
    }
    // Creating the channel gives key generation 1 and member generation 1; adding M makes the
    // member generation 2 and adding X makes it 3. The last transition is therefore the add of X,
    // from member generation 2, and the expected errors below are written against these values.
    // Another add or a changed order here would alter them.
    dev_ = create("dev");
    add(dev_, *m_);
    add(dev_, *x_);
    auto accepted = accept(*m_, invite(dev_));
    ASSERT_TRUE(accepted) << errorText(accepted);
  }

  // The helpers that return a value use EXPECT and hand back an empty one on failure, since ASSERT
  // works only in functions returning void.
  std::string create(const std::string& name, const std::string& password = "") {
    auto c = o_->Channels().Create(kCtx, name, password, o_->Identity);
    EXPECT_TRUE(c) << errorText(c);
    return c ? c->ID : "";
  }
  // A failed ASSERT in this helper, as in remove, leaves only the helper. The test that called it
  // is marked as failed but runs on, so later failures may just follow from this one.
  void add(const std::string& ref, const InvitePeer& p) {
    auto contact = contacts::New(*o_->Store, o_->StorageKey).Lookup(kCtx, p.Identity.Fingerprint);
    ASSERT_TRUE(contact) << errorText(contact);
    auto added = o_->Channels().AddMember(kCtx, ref, o_->Identity, *contact);
    ASSERT_TRUE(added) << errorText(added);
  }
  void remove(const std::string& ref, const InvitePeer& p) {
    auto removed = o_->Channels().RemoveMember(kCtx, ref, p.Identity.Fingerprint, o_->Identity);
    ASSERT_TRUE(removed) << errorText(removed);
  }
  invites::Verified invite(const std::string& ref, const std::string& password = "",
                           const std::string& recipient = "") {
    // The invite is a snapshot of O's channel at the time of the call. Tests that need an older
    // and a newer one take the first, change the channel, and call again.
    auto v = testing::ChannelInvite(*o_, ref, password, recipient);
    EXPECT_TRUE(v) << errorText(v);
    return v ? *v : invites::Verified{};
  }
  Result<std::pair<channels::Channel, std::string>> accept(const InvitePeer& at,
                                                           const invites::Verified& v) {
    return AcceptInviteDetailed(at.Channels(), kCtx, v);
  }

  // The invite's payload changed by edit and signed again by signer (O by default), with its
  // roster hash recomputed for the changed roster unless the edit cleared it.
  invites::Verified resign(const invites::Verified& base,
                           const std::function<void(invites::InvitePayload&)>& edit,
                           const identity::LocalIdentity* signer = nullptr) {
    if (signer == nullptr) signer = &o_->Identity;
    invites::InvitePayload p = base.Signed.Payload;
    // The signer's own fields are filled in before edit runs, so an edit can still override them.
    // The row about the pinned device key of the signer relies on this to replace DevicePublicKey.
    p.IdentityPublicKey = Base64URLEncode(signer->IdentityPublicKey);
    p.DevicePublicKey = Base64URLEncode(signer->Device.PublicKey);
    p.DeviceID = signer->Device.ID;
    p.DeviceLabel = signer->Device.Label;
    p.DisplayName = signer->DisplayName;
    edit(p);
    // The hash is computed after the edit, over the roster as changed. An edit that empties the
    // hash keeps it empty, which is how a row makes an invite without one.
    if (!p.ChannelMemberHash.empty()) {
      invites::Verified shape;
      shape.Fingerprint = signer->Fingerprint;
      // The keys are decoded from the edited payload and not taken from the signer, so an
      // overridden key also enters the hash. The results are dereferenced unchecked: an edit has
      // to leave both keys as valid base64url.
      shape.IdentityPublicKey = *Base64URLDecode(p.IdentityPublicKey);
      shape.DevicePublicKey = *Base64URLDecode(p.DevicePublicKey);
      shape.Signed.Payload = p;
      p.ChannelMemberHash = channels::inviteMemberHash(shape);
    }
    auto v = invites::Parse(invites::testing::Resign(p, *signer));
    EXPECT_TRUE(v) << errorText(v);
    return v ? *v : invites::Verified{};
  }

  std::string fp(const InvitePeer& p) const { return p.Identity.Fingerprint; }

  // Every row of the three channel tables, each column quoted.
  std::string dump(const InvitePeer& p) {
    // Comparing two dumps shows a change in these three tables only. The local_identity table,
    // which one refusal row edits for its own purpose, is not among them.
    auto out =
        testing::DumpTables(*p.Store, {"channel_state", "channel_members", "channel_messages"});
    EXPECT_TRUE(out) << errorText(out);
    return out ? *out : "";
  }

  std::set<std::string> roster(const InvitePeer& p, const std::string& channelID) {
    // A set of fingerprints leaves out order, keys, nicknames and roles, so two equal rosters list
    // the same peers and may still differ in their rows. Tests that care about the rest compare
    // the roster hash or a single row as well.
    std::set<std::string> out;
    auto members = channels::ListMembers(p.Channels(), kCtx, channelID);
    EXPECT_TRUE(members) << errorText(members);
    if (members) {
      for (const auto& m : members->second) out.insert(m.Fingerprint);
    }
    return out;
  }

  std::vector<std::string> notes(const InvitePeer& p, const std::string& channelID) {
    std::vector<std::string> out;
    auto h = p.Channels().History(kCtx, channelID);
    EXPECT_TRUE(h) << errorText(h);
    if (h) {
      // Only system messages count as notes. They keep the order History returns them in, and
      // AcceptOutcomes reads the last one as the newest.
      for (const auto& m : h->second) {
        if (m.Kind == channels::kMessageKindSystem) out.push_back(m.BodyPlaintext);
      }
    }
    return out;
  }

  std::unique_ptr<InvitePeer> o_, m_, x_, y_;
  std::string dev_;
};

TEST_F(InviteTest, PrepareInviteCarriesTheStoredChannelAndRefusesWhatItMust) {
  const std::string solo = create("solo");
  // An empty err means the row has to succeed, and then check is called without a test for null,
  // so a success row must have one. The edits made by before are not undone and stay in O's store
  // for the rows that follow.
  struct Row {
    const char* name;
    std::function<void()> before;
    std::string ref, password, err;
    std::function<void(const PreparedInvite&)> check;
  };
  const std::string xfp = fp(*x_), mfp = fp(*m_);
  std::vector<Row> rows = {
      {"owner only", nullptr, solo, "", "",
       [&](const PreparedInvite& p) {
         EXPECT_TRUE(p.Members.empty());
         EXPECT_EQ(p.ChannelName, "solo");
         EXPECT_EQ(p.TransitionKind, "bootstrap");
       }},
      {"unprotected drops the password", nullptr, "#dev", "anything", "",
       [&](const PreparedInvite& p) {
         // The caller passed "anything", but a channel without a password neither checks it nor
         // puts it in the invite.
         EXPECT_EQ(p.Password, "");
         EXPECT_FALSE(p.PasswordProtected);
         ASSERT_EQ(p.Members.size(), 2u);
         for (const auto& m : p.Members) EXPECT_EQ(m.Role, "member");
       }},
      {"blank nickname and equal nicknames by fingerprint; a stray owner row left out",
       [&] {
         // A nickname of a single space counts as blank, so M is expected below under its
         // fingerprint, while X keeps "Xan".
         ASSERT_TRUE(o_->Store->Exec(kCtx,
                                     "UPDATE channel_members SET nickname = ' ' WHERE "
                                     "fingerprint = ?",
                                     mfp));
         // The stray row has the role owner but a fingerprint that is not O's. The expected count
         // of 2 shows that rows are left out by role and not by comparing them with the local
         // identity.
         ASSERT_TRUE(o_->Store->Exec(
             kCtx,
             "INSERT INTO channel_members (channel_id, fingerprint, nickname, role, "
             "identity_public_key, device_public_key, created_at, updated_at) VALUES (?, 'f00d', "
             "'z', 'owner', X'01', X'02', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
             dev_));
       },
       dev_, "", "",
       [&](const PreparedInvite& p) {
         ASSERT_EQ(p.Members.size(), 2u);
         std::vector<std::string> got;
         for (const auto& m : p.Members) got.push_back(m.Fingerprint + "=" + m.Nickname);
         EXPECT_EQ(got, (std::vector<std::string>{mfp + "=" + mfp, xfp + "=Xan"}));
         EXPECT_EQ(p.Members[1].IdentityPublicKey, Base64URLEncode(x_->Identity.IdentityPublicKey));
         EXPECT_EQ(p.Members[1].DevicePublicKey, Base64URLEncode(x_->Identity.Device.PublicKey));
       }},
      {"missing device key",
       [&] {
         ASSERT_TRUE(o_->Store->Exec(
             kCtx, "UPDATE channel_members SET device_public_key = X'' WHERE fingerprint = ?",
             xfp));
       },
       dev_, "", Sprintf("channel member %s is missing the device public key", xfp), nullptr},
      {"missing identity key comes first",
       [&] {
         // X still has the empty device key from the row before, so both of its keys are missing
         // here, and the error shows which one is looked at first.
         ASSERT_TRUE(o_->Store->Exec(
             kCtx, "UPDATE channel_members SET identity_public_key = X'' WHERE fingerprint = ?",
             xfp));
       },
       dev_, "", Sprintf("channel member %s is missing the identity public key", xfp), nullptr},
      {"unknown channel", nullptr, "nope", "", "unknown channel nope", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    auto got = PrepareInvite(o_->Channels(), kCtx, row.ref, row.password);
    // For a success errorText gives "<no error>", so the empty err of a success row is translated
    // before the comparison. ASSERT stops the test on a mismatch, as the rest of the loop body
    // would read the wrong kind of result.
    ASSERT_EQ(errorText(got), row.err.empty() ? "<no error>" : row.err);
    if (!got) {
      EXPECT_TRUE(got.error().Text() == row.err);
      continue;
    }
    auto owner = o_->Channels().lookupWithMetadata(kCtx, row.ref);
    ASSERT_TRUE(owner);
    const PreparedInvite& p = got->first;
    EXPECT_EQ(got->second.ID, owner->first.ID);
    EXPECT_EQ(p.ChannelID, owner->first.ID);
    // The invite's KeyHint is the stored key fingerprint and its SharedKey the stored key seed.
    // AcceptOutcomes checks that the same two values arrive in the member's store.
    EXPECT_EQ(p.KeyHint, owner->first.KeyFingerprint);
    EXPECT_EQ(p.KeyVersion, owner->second.KeyVersion);
    EXPECT_EQ(p.MemberVersion, owner->second.MemberVersion);
    EXPECT_EQ(p.MemberHash, owner->second.MemberHash);
    EXPECT_EQ(p.SharedKey, owner->second.KeySeed);
    EXPECT_EQ(p.TransitionKind, owner->second.LastTransitionKind);
    EXPECT_EQ(p.TransitionFingerprint, owner->second.LastTransitionFingerprint);
    EXPECT_EQ(p.TransitionMemberFromVersion, owner->second.LastTransitionMemberFromVersion);
    row.check(p);
  }
  // A member's copy is not the owner's to hand out.
  EXPECT_EQ(errorText(PrepareInvite(m_->Channels(), kCtx, dev_, "")),
            "channel #dev only allows invite generation by the owner");
}

// One channel with a password: the checks of its password, and the member's copy that keeps a
// verifier of its own.
TEST_F(InviteTest, ProtectedChannelInvite) {
  const std::string locked = create("locked", "pw");
  add(locked, *m_);
  // Three spaces count as no password at all and get the message that one is required. "pw " is
  // not trimmed to "pw": it is checked as it stands and found wrong.
  for (auto [password, err] : {std::pair{"   ",
                                         "channel #locked requires the password to generate "
                                         "an invite"},
                               {"pw ", "invalid password for channel #locked"}}) {
    EXPECT_EQ(errorText(PrepareInvite(o_->Channels(), kCtx, locked, password)), err);
  }
  const invites::Verified v = invite(locked, "pw");
  EXPECT_EQ(v.Signed.Payload.ChannelPassword, "pw");
  auto accepted = accept(*m_, v);
  ASSERT_TRUE(accepted) << errorText(accepted);
  EXPECT_EQ(accepted->first.PasswordHint, "invite included passphrase");
  auto stored = m_->Channels().lookupWithMetadata(kCtx, locked);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->second.PasswordProtected);
  EXPECT_TRUE(
      channels::verifyPassword("pw", stored->second.PasswordSalt, stored->second.PasswordVerifier));
  auto owner = o_->Channels().lookupWithMetadata(kCtx, locked);
  ASSERT_TRUE(owner);
  // Both stores accept "pw", so a differing salt is what shows that M derived its own verifier and
  // did not take over the owner's.
  EXPECT_NE(stored->second.PasswordSalt, owner->second.PasswordSalt);
}

TEST_F(InviteTest, AcceptOutcomes) {
  struct Row {
    const char* name;
    bool acceptFirst;  // M accepts the channel's first invite before the step
    std::function<void(const std::string&)> step;  // on the channel id
    bool again;  // accept the first invite again rather than a fresh one
    std::string outcome;
    // The note the acceptance writes, from the owner's channel; empty for none.
    std::function<std::string(const channels::Channel&)> note;
  };
  // The text starts with a space because the note formats place it straight after the inviter's
  // name. It is built from the owner's channel, so a note matches only if the member stored the
  // same transition.
  auto suffix = [](const channels::Channel& c) {
    return " " + channels::FormatChannelTransition(
                     c.LastTransitionKind, c.LastTransitionFingerprint,
                     c.LastTransitionKeyFromVersion, c.LastTransitionMemberFromVersion);
  };
  std::vector<Row> rows = {
      {"new channel", false, nullptr, false, "accepted",
       [](const channels::Channel& c) {
         return Sprintf("accepted channel invite for #%s from Owner", c.Name);
       }},
      {"repeat", true, nullptr, true, "current", nullptr},
      {"key", true,
       [&](const std::string& id) { ASSERT_TRUE(o_->Channels().Rekey(kCtx, id, o_->Identity)); },
       false, "updated",
       [&](const channels::Channel& c) {
         // The expected generation is read from the owner's channel after the step, so the row
         // needs no number of its own.
         return Sprintf("updated channel key to generation %d for #%s from Owner%s", c.KeyVersion,
                        c.Name, suffix(c));
       }},
      {"member", true, [&](const std::string& id) { add(id, *y_); }, false, "updated",
       [&](const channels::Channel& c) {
         return Sprintf("updated channel member roster to generation %d for #%s from Owner%s",
                        c.MemberVersion, c.Name, suffix(c));
       }},
      {"key and member", true, [&](const std::string& id) { remove(id, *x_); }, false, "updated",
       [&](const channels::Channel& c) {
         // Removing X moves both generations at once: O also changes the key, which X knew. The
         // acceptance reports this in a single note and not in two.
         return Sprintf(
             "updated channel key to generation %d and member roster to generation %d for #%s "
             "from Owner%s",
             c.KeyVersion, c.MemberVersion, c.Name, suffix(c));
       }},
      {"rejoined", true,
       [&](const std::string& id) { ASSERT_TRUE(m_->Channels().Part(kCtx, id, m_->Identity)); },
       true, "rejoined",
       [&](const channels::Channel& c) {
         // M parted and then accepts the very invite it had accepted before. The generations are
         // unchanged, yet the outcome is rejoined and not current, because M's copy was no longer
         // joined.
         return Sprintf("rejoined channel #%s from Owner%s", c.Name, suffix(c));
       }},
      {"removed", true, [&](const std::string& id) { remove(id, *m_); }, false, "removed",
       [&](const channels::Channel& c) {
         // The fresh invite no longer lists M, but its signed transition is the removal of M, so
         // it is accepted and ends the membership. A roster without M under another transition is
         // refused, as the row "local peer not listed" shows.
         return Sprintf("removed local membership from #%s by Owner%s", c.Name, suffix(c));
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a channel of its own, out0, out1 and so on, so the outcome of one cannot
    // influence the next.
    const std::string id = create(Sprintf("out%d", n++));
    add(id, *m_);
    add(id, *x_);
    // This invite is taken before the step and so holds the generations from before it. Rows with
    // again set offer it a second time; the others ask for a new one that includes the step.
    const invites::Verified first = invite(id);
    if (row.acceptFirst) {
      ASSERT_TRUE(accept(*m_, first));
    }
    if (row.step) {
      row.step(id);
    }
    // Without a first acceptance M does not have the channel yet, so there is no history to read
    // and the count starts at 0.
    const size_t notesBefore = row.acceptFirst ? notes(*m_, id).size() : 0;
    auto got = accept(*m_, row.again ? first : invite(id));
    ASSERT_TRUE(got) << errorText(got);
    EXPECT_EQ(got->second, row.outcome);

    auto owner = o_->Channels().lookupWithMetadata(kCtx, id);
    auto member = m_->Channels().lookupWithMetadata(kCtx, id);
    ASSERT_TRUE(owner && member);
    const auto& [oc, om] = *owner;
    const auto& [mc, mm] = *member;
    const bool removed = row.outcome == "removed";
    EXPECT_EQ(mc.Role, "member");
    EXPECT_EQ(mm.Role, "member");
    EXPECT_EQ(mc.CreatedBy, fp(*o_));
    // After a removal M still takes over the owner's generations, roster hash and transition, as
    // the checks below expect in every row. What it loses is the joined state, the join time, the
    // key seed and the key fingerprint.
    EXPECT_EQ(mc.Joined, !removed);
    EXPECT_EQ(mc.KeyVersion, oc.KeyVersion);
    EXPECT_EQ(mc.MemberVersion, oc.MemberVersion);
    EXPECT_EQ(mc.MemberHash, oc.MemberHash);
    EXPECT_EQ(mc.LastTransitionKind, oc.LastTransitionKind);
    EXPECT_EQ(mc.LastTransitionFingerprint, oc.LastTransitionFingerprint);
    EXPECT_EQ(got->first.MemberHash, oc.MemberHash);
    EXPECT_EQ(mm.KeySeed, removed ? channels::SecretString() : om.KeySeed);
    EXPECT_EQ(mc.KeyFingerprint, removed ? "" : oc.KeyFingerprint);
    EXPECT_EQ(mm.JoinedAt.empty(), removed);
    // The roster in an invite leaves the owner out, so this row has to come from the signer's own
    // fields: its display name becomes the nickname and its device key is stored with it. The
    // lookup nests an optional in a result, hence the two checks.
    auto ownerRow = channels::lookupMember(m_->Channels(), kCtx, id, fp(*o_));
    ASSERT_TRUE(ownerRow && ownerRow->has_value());
    EXPECT_EQ((*ownerRow)->Role, "owner");
    EXPECT_EQ((*ownerRow)->Nickname, "Owner");
    EXPECT_EQ((*ownerRow)->DevicePublicKey, o_->Identity.Device.PublicKey);
    EXPECT_EQ(roster(*m_, id), roster(*o_, id));

    const std::vector<std::string> after = notes(*m_, id);
    if (row.note) {
      // Exactly one note per acceptance: a second one, or one for the repeated invite, would fail
      // here.
      ASSERT_EQ(after.size(), notesBefore + 1);
      EXPECT_EQ(after.back(), row.note(oc));
    } else {
      EXPECT_EQ(after.size(), notesBefore);
    }
  }
}

// Every refusal leaves the three channel tables exactly as they were.
TEST_F(InviteTest, AcceptRefusalsWriteNothing) {
  const std::string ofp = fp(*o_), mfp = fp(*m_), xfp = fp(*x_), yfp = fp(*y_);
  // drop is copied into a string because the returned function runs later, when the table row is
  // reached, and a view could by then point at freed text.
  auto rosterWithout = [](std::string_view drop) {
    return [drop = std::string(drop)](invites::InvitePayload& p) {
      std::erase_if(p.ChannelMembers, [&](const auto& m) { return m.Fingerprint == drop; });
    };
  };
  // A predecessor of kKeep stays as the invite had it; any other is relative to the invite's
  // generation.
  constexpr int64_t kKeep = 1000;
  // dk and dm are added to the generations the payload has when this function runs, not to those
  // of the original invite. With the member generation raised from 3 to 4, a dm of -1 gives
  // predecessor 3, which is the generation M has stored.
  auto transition = [](std::string kind, std::string target, int64_t dk, int64_t dm) {
    return [=](invites::InvitePayload& p) {
      p.ChannelTransitionKind = kind;
      p.ChannelTransitionFingerprint = target;
      if (dk != kKeep) p.ChannelTransitionKeyFromVersion = p.ChannelKeyVersion + dk;
      if (dm != kKeep) p.ChannelTransitionMemberFromVersion = p.ChannelMemberVersion + dm;
    };
  };
  // Generations raised; a raised key generation comes with a new key.
  auto ahead = [](int64_t keys, int64_t members) {
    // The hint and the seed are replaced together, because a higher key generation counts as a new
    // key only if both differ from the stored ones. With keys at 0 the payload keeps O's real key.
    return [=](invites::InvitePayload& p) {
      p.ChannelKeyVersion += keys;
      p.ChannelMemberVersion += members;
      if (keys > 0) {
        p.ChannelKeyHint = "00112233445566ff";
        p.ChannelSharedKey = Base64URLEncode(Bytes(32, 0x07));
      }
    };
  };
  // A rekey to generation n: new hint and seed, predecessor the local generation 2 (after the
  // accepted rekey below).
  auto rekeyTo = [](int64_t n) {
    // The rows that use this pass kKeep to transition, which leaves the key predecessor written
    // here in place; a relative offset would overwrite it.
    return [=](invites::InvitePayload& p) {
      p.ChannelKeyVersion = n;
      p.ChannelKeyHint = "0011223344556677";
      p.ChannelSharedKey = Base64URLEncode(Bytes(32, 0x09));
      p.ChannelTransitionKeyFromVersion = 1;
    };
  };
  // a runs before b, and the order matters: ahead has to raise the generations before transition
  // works out the predecessors from them.
  auto both = [](auto a, auto b) {
    return [=](invites::InvitePayload& p) {
      a(p);
      b(p);
    };
  };
  // A fingerprint that is not in the roster changes nothing and raises no error, so the caller has
  // to name a listed member.
  auto deviceOf = [](std::string who, Bytes key) {
    return [=](invites::InvitePayload& p) {
      for (auto& m : p.ChannelMembers) {
        if (m.Fingerprint == who) m.DevicePublicKey = Base64URLEncode(key);
      }
    };
  };
  // No member generation, and so no roster hash; the invite parses only without a roster.
  auto noMemberGeneration = [](invites::InvitePayload& p) {
    // Emptying the hash also keeps resign from computing a new one.
    p.ChannelMemberVersion = 0;
    p.ChannelMemberHash.clear();
  };
  // Sets one column of a member row in M's store.
  auto setMemberKey = [&](const char* column, const std::string& channelID, const std::string& who,
                          const Bytes& key) {
    // The column name is formatted into the statement because SQL parameters can stand only for
    // values; the callers pass literals. The channel id, the fingerprint and the key are bound.
    ASSERT_TRUE(m_->Store->Exec(
        kCtx,
        Sprintf("UPDATE channel_members SET %s = ? WHERE channel_id = ? AND fingerprint = ?",
                column),
        key, channelID, who));
  };
  // Only the stored identity changes. The copy in m_->Identity keeps the real key, and the row's
  // after uses it to put the stored one back.
  auto setLocalIdentityKey = [&](const Bytes& key) {
    ASSERT_TRUE(m_->Store->Exec(
        kCtx, "UPDATE local_identity SET identity_public_key = ? WHERE id = 1", key));
  };
  // A new channel of O's listing M, accepted by M.
  auto joined = [&](const std::string& name) {
    // The channel comes back at member generation 2 in both stores: 1 from its creation and 2 from
    // adding M.
    const std::string id = create(name);
    add(id, *m_);
    auto r = accept(*m_, invite(id));
    EXPECT_TRUE(r) << errorText(r);
    return id;
  };
  auto pendingMembers = [&](const std::string& id, int64_t version, const std::string& hash) {
    auto found = m_->Channels().lookupWithMetadata(kCtx, id);
    ASSERT_TRUE(found);
    // The pending values are kept in the channel and in its metadata, and save takes both, so each
    // pair is set together. The binding is by reference; with copies the save would write the old
    // values back.
    auto& [c, m] = *found;
    c.PendingMemberVersion = m.PendingMemberVersion = version;
    c.PendingMemberHash = m.PendingMemberHash = hash;
    ASSERT_TRUE(m_->Channels().save(kCtx, c, m));
  };
  const Bytes yDevice = y_->Identity.Device.PublicKey;
  const Bytes yIdentity = y_->Identity.IdentityPublicKey;
  // make is a function so that the invite is built when the row runs, after before has prepared
  // the stores and filled in the channel ids. An invite built together with the table would miss
  // both.
  struct Row {
    const char* name;
    std::function<void()> before;  // state the row needs, set up before the dump
    std::function<invites::Verified()> make;
    std::string err;
    std::function<void()> after = nullptr;  // undoes what later rows must not see
  };
  auto current = [&] { return invite(dev_); };
  // These are filled in by the before step of one row and read by its make, and lax and pending
  // also by a later row. For that reason rows cannot be moved or run alone without checking who
  // sets what.
  invites::Verified rekeyed, bareInvite;
  std::string lone, bare, rotated, lax, pending;
  // The invite of channel lax, signed by Y instead of its owner O.
  auto laxFromY = [&] {
    return resign(
        invite(lax), [](invites::InvitePayload&) {}, &y_->Identity);
  };
  // edit is copied into the returned function, and current is called only when that runs, so the
  // invite reflects O's channel at that row.
  auto edited = [&](std::function<void(invites::InvitePayload&)> edit) {
    return [&, edit] { return resign(current(), edit); };
  };
  // Refused rows write nothing, so M's copy of dev stays at key generation 1 from 0 and member
  // generation 3 from 2 until "repeated rekey". Raising the member predecessor by one gives 3
  // against the stored 2. For "member predecessor ahead" the generation becomes 4 and the offset 1
  // makes the predecessor 5, beyond the local 3. In the row without a roster change, 2 - 1 and 4 -
  // 4 would be the bootstrap offsets for raised generations; with the key left at 1, they give 0
  // and 0, as a bootstrap requires.
  std::vector<Row> rows = {
      {"not a channel invite", nullptr,
       [&] {
         auto text =
             invites::GenerateDirectMessageStringWithBootstrap(Duration(0), {}, o_->Identity);
         return *invites::Parse(*text);
       },
       "invite kind \"dm\" is not a channel invite"},
      {"removal still listing the local peer", nullptr,
       edited(both(ahead(1, 1), transition("remove_member", mfp, -1, -1))),
       Sprintf("channel remove-member transition target %s is still present in the signed roster",
               mfp)},
      {"bound to another peer", nullptr, [&] { return invite(dev_, "", xfp); },
       Sprintf("channel invite is intended for %s, not local fingerprint %s", xfp, mfp)},
      {"local peer not listed", nullptr, edited(rosterWithout(mfp)),
       Sprintf("channel invite local fingerprint %s is not present in the signed member roster; "
               "this invite only works for peers already listed as channel members, so the owner "
               "must add your fingerprint and send you a member invite",
               mfp)},
      {"local identity key", [&] { setLocalIdentityKey(yIdentity); }, current,
       Sprintf("channel invite member %s identity key does not match the local identity", mfp),
       [&] { setLocalIdentityKey(m_->Identity.IdentityPublicKey); }},
      {"local device key", nullptr, edited(deviceOf(mfp, yDevice)),
       Sprintf("channel invite member %s device key does not match the local device", mfp)},
      // The signer is checked before any roster row.
      {"signer device key pinned", nullptr, edited([&](invites::InvitePayload& p) {
         deviceOf(xfp, yDevice)(p);
         p.DevicePublicKey = Base64URLEncode(yDevice);
       }),
       Sprintf("channel invite member %s device key conflicts with pinned channel %s", ofp, dev_)},
      {"member device key pinned", nullptr, edited(deviceOf(xfp, yDevice)),
       Sprintf("channel invite member %s device key conflicts with pinned channel %s", xfp, dev_)},
      {"member identity key pinned",
       [&] { setMemberKey("identity_public_key", dev_, xfp, yIdentity); }, current,
       Sprintf("channel invite member %s identity key conflicts with pinned channel %s", xfp, dev_),
       [&] { setMemberKey("identity_public_key", dev_, xfp, x_->Identity.IdentityPublicKey); }},
      {"owner keys", nullptr,
       [&] {
         return resign(
             current(), [](invites::InvitePayload&) {}, &y_->Identity);
       },
       Sprintf("channel invite owner identity key conflicts with local channel owner %s", ofp)},
      // A stored owner row without an identity key pins nothing, so Y's invite gets past the
      // pinned keys to the owner's device key.
      {"owner device key",
       [&] {
         // There is no after step to restore lax: the later row "owner" needs the identity key
         // still empty when it empties the device key too.
         lax = joined("lax");
         setMemberKey("identity_public_key", lax, ofp, {});
       },
       laxFromY,
       Sprintf("channel invite owner device key conflicts with local channel owner %s", ofp)},
      {"key version required", nullptr, edited([](invites::InvitePayload& p) {
         p.ChannelKeyVersion = 0;
         p.ChannelKeyHint.clear();
       }),
       "channel invite key version is required"},
      // An owner-only channel: its invite carries no roster.
      {"member version required",
       [&] {
         lone = create("lone");
         auto r = accept(*m_, invite(lone));
         ASSERT_TRUE(r) << errorText(r);
       },
       [&] { return resign(invite(lone), noMemberGeneration); },
       "channel invite member version is required"},
      // Accepted once without a member generation, the channel keeps the roster hash computed
      // then.
      {"member hash required",
       [&] {
         bare = create("bare");
         // The same invite object is accepted here and refused by the row itself, so the
         // difference lies only in what M has stored in between.
         bareInvite = resign(invite(bare), noMemberGeneration);
         auto r = accept(*m_, bareInvite);
         ASSERT_TRUE(r) << errorText(r);
       },
       [&] { return bareInvite; }, "channel invite member hash is required"},
      // With both keys of the stored owner row empty, only its fingerprint is left to compare.
      {"owner", [&] { setMemberKey("device_public_key", lax, ofp, {}); }, laxFromY,
       Sprintf("channel invite owner %s conflicts with local owner %s", yfp, ofp)},
      {"name", nullptr, edited([](invites::InvitePayload& p) { p.ChannelName = "other"; }),
       "channel invite name \"other\" conflicts with local channel \"dev\""},
      {"transition missing", nullptr, edited(transition("", "", 0, 0)),
       "channel invite is missing signed transition metadata for transition-aware channel #dev"},
      {"member lineage", nullptr,
       edited([](invites::InvitePayload& p) { p.ChannelTransitionMemberFromVersion += 1; }),
       "channel invite transition member lineage 3 conflicts with local signed transition "
       "predecessor 2"},
      {"another transition at the same generations", nullptr,
       edited([&](invites::InvitePayload& p) { p.ChannelTransitionFingerprint = mfp; }),
       Sprintf("channel invite signed transition \"transition=add_member target=%s "
               "from_member=2\" conflicts with local accepted transition \"transition=add_member "
               "target=%s from_member=2\"",
               mfp, xfp)},
      {"key lineage", nullptr,
       edited([](invites::InvitePayload& p) { p.ChannelTransitionKeyFromVersion += 1; }),
       "channel invite transition key lineage 1 conflicts with local signed transition "
       "predecessor 0"},
      {"key predecessor ahead", nullptr,
       edited(both(ahead(1, 0), transition("rekey", "", 0, kKeep))),
       "channel invite transition key predecessor 2 is ahead of local generation 1"},
      {"member predecessor ahead", nullptr,
       edited(both(ahead(0, 1), transition("add_member", yfp, -1, 1))),
       "channel invite transition member predecessor 5 is ahead of local generation 3"},
      {"rekey changing the roster generation", nullptr,
       edited(both(ahead(1, 1), transition("rekey", "", -1, -1))),
       "channel rekey transition must not change member generation"},
      {"bootstrap with predecessors", nullptr,
       edited(both(ahead(1, 0), transition("bootstrap", "", -1, kKeep))),
       "channel bootstrap transition must not carry predecessor generations"},
      {"add of a stored member", nullptr,
       edited(both(ahead(0, 1), transition("add_member", xfp, kKeep, -1))),
       Sprintf("channel add-member transition target %s already exists locally", xfp)},
      {"add of an unlisted member", nullptr,
       edited(both(ahead(0, 1), transition("add_member", yfp, kKeep, -1))),
       Sprintf("channel add-member transition target %s is absent from the signed roster", yfp)},
      {"remove of an unknown member", nullptr,
       edited(both(ahead(0, 1), transition("remove_member", yfp, kKeep, -1))),
       Sprintf("channel remove-member transition target %s is not present locally", yfp)},
      {"remove of a listed member", nullptr,
       edited(both(ahead(0, 1), transition("remove_member", xfp, kKeep, -1))),
       Sprintf("channel remove-member transition target %s is still present in the signed roster",
               xfp)},
      {"update changing nothing", nullptr,
       edited(both(ahead(0, 1), transition("update_member", xfp, kKeep, -1))),
       Sprintf("channel update-member transition target %s does not change roster-pinned state",
               xfp)},
      {"update of an unlisted member", nullptr,
       edited(both(both(ahead(0, 1), transition("update_member", xfp, kKeep, -1)),
                   rosterWithout(xfp))),
       Sprintf("channel update-member transition target %s is absent from the signed roster", xfp)},
      {"update of an unknown member", nullptr,
       edited(both(ahead(0, 1), transition("update_member", yfp, kKeep, -1))),
       Sprintf("channel update-member transition target %s is not present locally", yfp)},
      {"roster generation advanced without a roster change", nullptr,
       edited(both(ahead(0, 1), transition("bootstrap", "", -1, -4))),
       "channel invite member version 4 advanced without a roster change from local generation "
       "3"},
      // The rekey comes while M's add is in flight and keeps its add_member transition, so an
      // older key generation with that transition gets past the transition checks.
      {"stale key generation",
       [&] {
         // O's key generation goes to 2 and M accepts it. The row then offers the same invite with
         // the generation set back to 1, which gives the 1 < 2 of the error.
         rotated = joined("rotated");
         ASSERT_TRUE(o_->Channels().Rekey(kCtx, rotated, o_->Identity));
         auto r = accept(*m_, invite(rotated));
         ASSERT_TRUE(r) << errorText(r);
       },
       [&] {
         return resign(invite(rotated), [](invites::InvitePayload& p) { p.ChannelKeyVersion = 1; });
       },
       "stale channel invite key version 1 < local 2"},
      {"key advanced with the same hint", nullptr,
       edited([](invites::InvitePayload& p) { p.ChannelKeyVersion += 1; }),
       "channel invite key version 2 advanced without a key change from local generation 1"},
      {"key advanced with the same seed", nullptr, edited([](invites::InvitePayload& p) {
         // Only the hint changes and the seed stays the stored one. The refusal shows that a new
         // hint on its own does not pass for a new key.
         p.ChannelKeyVersion += 1;
         p.ChannelKeyHint = "00112233445566ff";
       }),
       "channel invite key version 2 advanced without a key change from local generation 1"},
      {"other key at the same generation", nullptr,
       edited([](invites::InvitePayload& p) { p.ChannelKeyHint = "00112233445566ff"; }),
       "channel invite conflicts with local key generation 1"},
      {"other roster at the same generation", nullptr, edited(rosterWithout(xfp)),
       "channel invite conflicts with local member generation 3"},
      {"stale roster generation", nullptr,
       edited([](invites::InvitePayload& p) { p.ChannelMemberVersion -= 1; }),
       "stale channel invite member version 2 < local 3"},
      // A rekey, accepted, then offered again.
      {"repeated rekey",
       [&] {
         // The raised generation exists only in this edited invite: M moves to key generation 2
         // while O's channel stays at 1. The second offer carries 2 against a stored 2, which is
         // not newer. The rows on dev after this one start from M's generation 2.
         rekeyed = resign(current(), both(ahead(1, 0), transition("rekey", "", -1, kKeep)));
         auto r = accept(*m_, rekeyed);
         ASSERT_TRUE(r) << errorText(r);
       },
       [&] { return rekeyed; }, "channel rekey transition requires a newer key generation"},
      // A message announced key generation 5, not applied yet.
      {"below the pending key generation",
       [&] {
         // M has generation 2 stored and 5 pending. The invite with 3 is newer than the stored key
         // and is still refused, because 3 < 5. The pending values stay for the next row, whose
         // invite has generation 5 but another hint and so conflicts with the announced key.
         auto found = m_->Channels().lookupWithMetadata(kCtx, dev_);
         ASSERT_TRUE(found);
         auto& [c, m] = *found;
         c.PendingKeyVersion = m.PendingKeyVersion = 5;
         c.PendingKeyHint = m.PendingKeyHint = "aaaaaaaaaaaaaaaa";
         ASSERT_TRUE(m_->Channels().save(kCtx, c, m));
       },
       edited(both(rekeyTo(3), transition("rekey", "", kKeep, kKeep))),
       "stale channel invite key version 3 < pending 5"},
      {"other key at the pending generation", nullptr,
       edited(both(rekeyTo(5), transition("rekey", "", kKeep, kKeep))),
       "channel invite conflicts with pending key generation 5"},
      // O adds Y (member generation 3); a message announced member generation 4, then 3 with
      // another roster.
      {"below the pending member generation",
       [&] {
         // M accepted member generation 2 and adding Y brings O to 3, so the invite is ahead of
         // what M has stored. Only the pending generation 4 makes it stale. The next row lowers
         // the pending generation to 3 with a hash of 64 times b, so the generations agree and the
         // hashes do not.
         pending = joined("pending");
         add(pending, *y_);
         pendingMembers(pending, 4, std::string(64, 'b'));
       },
       [&] { return invite(pending); }, "stale channel invite member version 3 < pending 4"},
      {"other roster at the pending generation",
       [&] { pendingMembers(pending, 3, std::string(64, 'b')); }, [&] { return invite(pending); },
       "channel invite conflicts with pending member generation 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    const invites::Verified v = row.make();
    // The dump is taken after before and make, which may themselves write to M's tables; only the
    // acceptance lies between the two dumps.
    const std::string before = dump(*m_);
    // EXPECT keeps the loop going after a mismatch, so after still runs and the later rows find
    // the state they count on.
    EXPECT_EQ(errorText(accept(*m_, v)), row.err);
    EXPECT_EQ(dump(*m_), before);
    if (row.after) row.after();
  }
}

TEST_F(InviteTest, OwnerCannotAcceptItsOwnInvite) {
  const std::string before = dump(*o_);
  // The invite is valid and comes from the very store it is offered to. The refusal keeps the
  // owner's copy from being rewritten as a member's, which the role below confirms.
  EXPECT_EQ(errorText(accept(*o_, invite(dev_))), "channel #dev is owned by the local profile");
  EXPECT_EQ(dump(*o_), before);
  auto c = o_->Channels().Lookup(kCtx, dev_);
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->Role, "owner");
}

// A roster write that fails part way takes the whole acceptance with it; the same invite goes
// through once the fault is gone.
TEST_F(InviteTest, FailedRosterWriteLeavesNothing) {
  add(dev_, *y_);
  const invites::Verified v = invite(dev_);
  // The trigger fires for Y's row alone, so other roster writes can go through before the fault.
  // In SQLite, RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so
  // an unchanged dump means the acceptance itself rolled back its earlier writes. The fingerprint
  // is formatted into the text because a trigger cannot hold bound parameters.
  ASSERT_TRUE(m_->Store->Exec(
      kCtx, Sprintf("CREATE TRIGGER fail_roster BEFORE INSERT ON channel_members WHEN "
                    "NEW.fingerprint = '%s' BEGIN SELECT RAISE(ABORT, 'injected roster fault'); "
                    "END",
                    fp(*y_))));
  const std::string before = dump(*m_);
  auto failed = accept(*m_, v);
  ASSERT_FALSE(failed);
  // The text is searched and not compared whole, since the store may add words of its own around
  // the trigger's message.
  EXPECT_NE(failed.error().Text().find("injected roster fault"), std::string::npos)
      << failed.error().Text();
  EXPECT_EQ(dump(*m_), before);
  ASSERT_TRUE(m_->Store->Exec(kCtx, "DROP TRIGGER fail_roster"));
  auto got = accept(*m_, v);
  ASSERT_TRUE(got) << errorText(got);
  // "updated" and not "current" shows that the failed attempt did not leave the new member
  // generation behind.
  EXPECT_EQ(got->second, "updated");
  EXPECT_EQ(roster(*m_, dev_), roster(*o_, dev_));
}

// The user's acceptance and the scheduler's pass race with two invites ahead of the stored
// channel, a rekey and then an added member: the end state is always the newer invite whole, the
// older one applied before it or refused after it.
TEST_F(InviteTest, ConcurrentAcceptancesEndOnTheNewerInvite) {
  // The order in which the threads get the store is left to chance, so several rounds are run,
  // each on a new channel.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string id = create(Sprintf("race%d", round));
    add(id, *m_);
    // M starts at key generation 1 and member generation 2. The older invite has key generation 2
    // with member generation 2, the newer one key generation 2 with member generation 3, so both
    // are ahead of M and the newer includes the rekey.
    ASSERT_TRUE(accept(*m_, invite(id)));
    ASSERT_TRUE(o_->Channels().Rekey(kCtx, id, o_->Identity));
    const invites::Verified older = invite(id);
    add(id, *y_);
    const invites::Verified newer = invite(id);
    std::atomic<bool> go{false};
    // Both start as failures, so an acceptance that never ran could not be taken for a success.
    Result<std::pair<channels::Channel, std::string>> r1 = Fail(NewError("not run")),
                                                      r2 = Fail(NewError("not run"));
    // Each thread waits for go, so that both acceptances start close together and not one after
    // the other as the threads are created. Each writes only its own result, which is read after
    // the joins.
    std::thread t1([&] {
      while (!go.load()) std::this_thread::yield();
      r1 = accept(*m_, older);
    });
    std::thread t2([&] {
      while (!go.load()) std::this_thread::yield();
      r2 = accept(*m_, newer);
    });
    go = true;
    t1.join();
    t2.join();
    // The newer invite has to succeed in either order: its member predecessor is 2, which is M's
    // member generation both before and after the older invite.
    ASSERT_TRUE(r2) << errorText(r2);
    // The rekey, when it comes second, is refused as off the lineage now stored.
    if (!r1) {
      EXPECT_NE(r1.error().Text().find("conflicts with local"), std::string::npos)
          << r1.error().Text();
    }
    auto stored = m_->Channels().lookupWithMetadata(kCtx, id);
    ASSERT_TRUE(stored);
    const auto& p = newer.Signed.Payload;
    EXPECT_EQ(stored->first.MemberVersion, p.ChannelMemberVersion);
    EXPECT_EQ(stored->first.MemberHash, p.ChannelMemberHash);
    EXPECT_EQ(stored->first.LastTransitionFingerprint, p.ChannelTransitionFingerprint);
    EXPECT_EQ(roster(*m_, id), roster(*o_, id));
    // The hash is computed again from M's roster rows. The stored hash checked above could be
    // right while the rows are a mixture of the two invites; this comparison rules that out.
    auto hash = channels::computeMemberHash(m_->Channels(), kCtx, id);
    ASSERT_TRUE(hash);
    EXPECT_EQ(*hash, p.ChannelMemberHash);
  }
}

// A member learns of a removal only from the owner's refresh, whose roster sync leaves no
// tombstone: the member still sends after it, to the owner alone. The owner, whose lineage the
// removal's tombstone is, refuses to send once that tombstone is gone.
TEST_F(InviteTest, AMemberSendsAfterTheRefreshOfARemoval) {
  remove(dev_, *x_);
  auto accepted = accept(*m_, invite(dev_));
  ASSERT_TRUE(accepted) << errorText(accepted);
  EXPECT_EQ(accepted->second, "updated");
  EXPECT_EQ(roster(*m_, dev_), (std::set<std::string>{fp(*o_), fp(*m_)}));
  auto stored = m_->Channels().SendMessage(kCtx, dev_, "still here", m_->Identity);
  ASSERT_TRUE(stored) << errorText(stored);
  auto prepared = PrepareTransportMessage(m_->Channels(), kCtx, dev_, m_->Identity, stored->first);
  ASSERT_TRUE(prepared) << errorText(prepared);
  // M is in the roster too but is not a recipient of its own message, so with X gone only O is
  // left.
  ASSERT_EQ(prepared->Recipients.size(), 1u);
  EXPECT_EQ(prepared->Recipients[0].Fingerprint, fp(*o_));
  EXPECT_EQ(prepared->Message.ChannelTransitionKind, "remove_member");
  EXPECT_EQ(prepared->Message.ChannelTransitionFingerprint, fp(*x_));

  // The tombstone is deleted in O's store only, and the last transition there is still the removal
  // of X.
  ASSERT_TRUE(channels::deleteMemberTombstone(o_->Channels(), kCtx, dev_, fp(*x_)));
  auto own = o_->Channels().SendMessage(kCtx, dev_, "lineage lost", o_->Identity);
  ASSERT_TRUE(own) << errorText(own);
  // Storing the message locally still succeeded; it is the step that prepares it for transport
  // that looks for the removed member and refuses.
  auto refused = PrepareTransportMessage(o_->Channels(), kCtx, dev_, o_->Identity, own->first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(errorText(refused),
            "current signed remove_member target " + fp(*x_) + " has no removed-member lineage");
}

}  // namespace
}  // namespace norvex::exchange
