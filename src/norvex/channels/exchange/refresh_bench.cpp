/*
 * Measures refresh bookkeeping, proof making and plan building against one large channel. The
 * benchmarks that need stored data share a single profile, built on first use and kept for the
 * whole run, and they check its error text before touching anything else. The recording benchmarks
 * write to that profile, so one can meet rows left by an earlier one. Setup and reads of the
 * channel stay outside the timed loops, apart from those the measured calls make themselves.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/exchange/refresh_ack.h"
#include "norvex/channels/exchange/refresh_plan.h"
#include "norvex/channels/exchange/refresh_records.h"
#include "norvex/channels/members.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/crypto/test_peers.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::exchange {
namespace {

// An owner's channel with 200 members beside the owner, written straight into the roster, and
// 50,000 rows of history, every tenth a note.
struct Busy {
  // Null when the profile could not be opened, so svc() and whatever goes through it need an empty
  // error first.
  std::unique_ptr<messages::testing::Profile> owner;
  std::string channelID;
  std::vector<std::string> members;
  // Empty after a complete setup, else the text of the failure that stopped it.
  std::string error;

  channels::Service svc() const { return channels::Service(*owner->Store, owner->StorageKey); }
  // Reads the channel again at each call, so a caller gets the generations and roster hash as
  // stored now. The lookup is dereferenced directly, which needs a setup that finished.
  channels::Channel channel() const { return svc().lookupWithMetadata(kCtx, channelID)->first; }

  // A constructor cannot return a Result, so a failing step leaves its text in error and ends the
  // setup. The order matters: the channel needs the profile, the roster needs the channel's id,
  // and the hash needs the full roster.
  Busy() {
    auto p = messages::testing::OpenProfile("Owner", 0x61);
    if (!p) {
      error = p.error().Text();
      return;
    }
    owner = std::move(*p);
    auto c = svc().Create(kCtx, "busy", "", owner->Identity);
    if (!c) {
      error = c.error().Text();
      return;
    }
    channelID = c->ID;
    for (int i = 0; i < 200; ++i) {
      const auto peer = crypto::testing::RandomTestPeer(Sprintf("m%03d", i));
      channels::Member m;
      m.Fingerprint = peer.local.Fingerprint;
      m.Nickname = peer.local.DisplayName;
      m.Role = "member";
      m.IdentityPublicKey = peer.local.IdentityPublicKey;
      m.DevicePublicKey = peer.local.Device.PublicKey;
      if (auto r = channels::upsertMember(svc(), kCtx, channelID, m); !r) {
        error = r.error().Text();
        return;
      }
      // Filled in loop order, so members[i] is the peer named with number i, such as m007 at index
      // 7.
      members.push_back(m.Fingerprint);
    }
    // The roster went straight into the rows; the channel takes its hash from them.
    auto found = svc().lookupWithMetadata(kCtx, channelID);
    // Computed after the last upsert, since a hash taken earlier would leave out the members added
    // later.
    auto hash = channels::computeMemberHash(svc(), kCtx, channelID);
    if (!found || !hash) {
      error = "recompute the roster hash";
      return;
    }
    // The hash sits in both halves of the lookup result, and both go into the save, so they must
    // agree.
    found->first.MemberHash = found->second.MemberHash = *hash;
    if (auto r = svc().save(kCtx, found->first, found->second); !r) {
      error = r.error().Text();
      return;
    }
    // One transaction holds all the inserts, which spares a commit for each of the 50,000 rows.
    // The service inside is built over the transaction's connection so that its inserts belong to
    // it.
    auto history = sqlite::Conn(*owner->Store).InTx(kCtx, [&](sqlite::Conn db) -> Result<void> {
      const channels::Service tx = svc().over(db);
      const Time start = Time::Now().Add(-std::chrono::hours(48));
      for (int i = 0; i < 50'000; ++i) {
        const bool note = i % 10 == 0;
        channels::Message m;
        // Notes carry no id. A message's id is its loop index as 32 hex digits, so index 11 ends
        // in 0b and no two messages share one.
        m.MessageID = note ? "" : Sprintf("%032x", i);
        m.ChannelID = channelID;
        m.Kind = note ? "system" : "message";
        m.SenderFingerprint = owner->Identity.Fingerprint;
        m.SenderLabel = note ? "system" : "owner";
        m.BodyPlaintext = note ? "queued recipient-bound refresh invite key_generation 1 "
                                 "member_generation 1 DM for m001 on #busy"
                               : "a message of ordinary length, say sixty characters or so....";
        // Rows lie three seconds apart from 48 hours ago. The last, index 49,999, comes 149,997
        // seconds after the start, about 41 hours 40 minutes, so the whole history stays in the
        // past.
        m.CreatedAt = start.Add(std::chrono::seconds(i * 3));
        if (auto r = tx.insertMessage(kCtx, m); !r) return Fail(r.error());
      }
      return {};
    });
    if (!history) error = history.error().Text();
  }

  // The recipient-bound invite issued to member i, as the owner's application records it.
  Result<channels::Channel> issue(int i) const {
    const channels::Channel c = channel();
    // The index fills all 32 bytes and must stay below 256 to remain distinct; the 200 members use
    // 0 to 199. The short code is derived from the same hash, so the two belong together.
    const std::string hash = Base64URLEncode(Bytes(32, static_cast<uint8_t>(i)));
    return RecordRefreshInviteIssued(svc(), kCtx, owner->Identity, channelID, {members[i], ""},
                                     c.KeyVersion, c.MemberVersion, c.MemberHash,
                                     channels::deriveRefreshShortCode(hash), hash);
  }
};

// The library may call a benchmark function several times while it settles on an iteration count.
// The function-local static keeps the costly setup to one run.
Busy& busy() {
  static Busy b;
  return b;
}

// Member 0 is issued an invite before the loop, so the batch of one that is recorded has an issued
// invite behind it. The short-circuit keeps issue() from running on a profile whose setup failed.
void BM_RefreshBatchIssued200Members50000History(benchmark::State& state) {
  Busy& b = busy();
  if (!b.error.empty() || !b.issue(0)) {
    state.SkipWithError(b.error.empty() ? "issue" : b.error.c_str());
    return;
  }
  const channels::Channel c = b.channel();
  for (auto _ : state) {
    auto r = RecordRefreshBatchIssued(b.svc(), kCtx, b.owner->Identity, b.channelID, 1,
                                      c.KeyVersion, c.MemberVersion, false);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_RefreshBatchIssued200Members50000History)->Unit(benchmark::kMillisecond);

// Each round a further member, issued its invite untimed, acknowledges it.
void BM_RecordRefreshApplied200Members50000History(benchmark::State& state) {
  Busy& b = busy();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const channels::Channel c = b.channel();
  // Starts at 1 because the batch benchmark uses member 0.
  int next = 1;
  for (auto _ : state) {
    // Issuing writes to the store as well, so the clock stops for it and the figure covers the
    // acknowledgement alone.
    state.PauseTiming();
    if (auto r = b.issue(next); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    state.ResumeTiming();
    // The empty strings and zeros at the end stand for an acknowledgement that carries no
    // transition.
    auto r =
        RecordRefreshAppliedDetailed(b.svc(), kCtx, b.owner->Identity, b.channelID, b.members[next],
                                     "", c.KeyVersion, c.MemberVersion, "", "", 0, 0);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ++next;
  }
}
// The fixed count keeps the index within the roster: 150 rounds use members 1 to 150 of 200. A
// count chosen by the library could run past the end of the vector.
BENCHMARK(BM_RecordRefreshApplied200Members50000History)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(150);

// The member's proof built and the owner's check of it, both over the stored channel.
void BM_RefreshProofBuildAndValidate(benchmark::State& state) {
  Busy& b = busy();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const channels::Channel c = b.channel();
  const std::string hash = Base64URLEncode(Bytes(32, 9));
  for (auto _ : state) {
    auto proof = BuildRefreshAppliedProof(b.svc(), kCtx, c.ID, c.KeyVersion, c.MemberVersion,
                                          c.MemberHash, hash);
    // A failed build is passed on as the check's result, so the single test below reports an error
    // from either step.
    auto ok = proof ? ValidateRefreshAppliedProof(b.svc(), kCtx, c.ID, c.KeyVersion,
                                                  c.MemberVersion, c.MemberHash, hash, *proof)
                    : Result<void>(Fail(proof.error()));
    if (!ok) state.SkipWithError(ok.error().Text().c_str());
  }
}
BENCHMARK(BM_RefreshProofBuildAndValidate)->Unit(benchmark::kMicrosecond);

// The proof alone: the keyed digest built twice and compared, as the check does after reading
// the channel.
void BM_RefreshProofDigests(benchmark::State& state) {
  // The seed is made here and the store is not touched, so this figure can be set against the full
  // build and check to see what reading the channel costs.
  const std::string seed = Base64URLEncode(Bytes(32, 3));
  const std::string hash = Base64URLEncode(Bytes(32, 9));
  const std::string roster(64, 'a');
  for (auto _ : state) {
    auto built = channels::buildRefreshAppliedProof(seed, "channel", 3, 7, roster, hash);
    auto again = channels::buildRefreshAppliedProof(seed, "channel", 3, 7, roster, hash);
    // Both results are tested before they are dereferenced, and equal inputs must give equal
    // digests.
    if (!built || !again || *built != *again) state.SkipWithError("proof");
    benchmark::DoNotOptimize(again);
  }
}
BENCHMARK(BM_RefreshProofDigests)->Unit(benchmark::kMicrosecond);

// A member's conversation with the owner: 1,000 messages, 100 of them channel invites listing
// 2 or 200 members.
void BM_BuildRefreshResolutionPlan1000(benchmark::State& state) {
  Busy& b = busy();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  auto prepared = PrepareInvite(b.svc(), kCtx, b.channelID, "");
  if (!prepared) {
    state.SkipWithError(prepared.error().Text().c_str());
    return;
  }
  const PreparedInvite& p = prepared->first;
  // The invites list the first range(0) members, with the roster hash of that list.
  std::vector<invites::ChannelInviteMember> roster(
      p.Members.begin(), p.Members.begin() + std::min<size_t>(state.range(0), p.Members.size()));
  // The invites may list fewer members than the channel has, so the channel's own hash would not
  // fit them. The hash is taken from an invite shape that holds the owner's keys and the shortened
  // list.
  invites::Verified shape;
  shape.Fingerprint = b.owner->Identity.Fingerprint;
  shape.IdentityPublicKey = b.owner->Identity.IdentityPublicKey;
  shape.DevicePublicKey = b.owner->Identity.Device.PublicKey;
  shape.Signed.Payload.ChannelMembers = roster;
  const std::string rosterHash = channels::inviteMemberHash(shape);
  std::vector<StoredRefreshInvite> stored;
  for (int i = 0; i < 1000; ++i) {
    std::string raw = Sprintf("an ordinary direct message number %d", i);
    if (i % 10 == 0) {
      // Half of the 100 invites, at 0, 20, 40 and so on, are bound to member 0 and the rest name
      // no recipient. The plan is built for member 0, so both kinds qualify. The 24-hour lifetime
      // outlasts the run.
      auto bundle = invites::GenerateChannel(
          (b.owner->Dir / "qr").string(), std::chrono::hours(24), b.owner->Identity, p.ChannelID,
          p.ChannelName, p.Password, p.PasswordProtected, p.KeyHint, p.KeyVersion, p.MemberVersion,
          rosterHash, p.SharedKey, roster, i % 20 == 0 ? b.members[0] : "", p.TransitionKind,
          p.TransitionFingerprint, p.TransitionKeyFromVersion, p.TransitionMemberFromVersion, {});
      if (!bundle) {
        state.SkipWithError(bundle.error().Text().c_str());
        return;
      }
      raw = bundle->InviteString;
      // Parsed once here so that an unusable invite shows its own error instead of a wrong
      // candidate count later.
      if (auto parsed = invites::Parse(raw); !parsed) {
        state.SkipWithError(parsed.error().Text().c_str());
        return;
      }
    }
    // Even positions come from the owner and odd ones from the member. Invites sit at multiples of
    // ten, so all are inbound; the 500 outbound messages are skipped before parsing.
    stored.push_back({raw, i % 2 == 0 ? "inbound" : "outbound",
                      i % 2 == 0 ? b.owner->Identity.Fingerprint : b.members[0], i});
  }
  channels::Channel atMember = prepared->second;
  atMember.Role = "member";
  for (auto _ : state) {
    RefreshResolutionPlan plan = BuildRefreshResolutionPlan(b.members[0], stored, atMember);
    // Guards the measurement: with fewer candidates the loop would be timing an easier case, so
    // the tallies are reported instead.
    if (plan.Candidates.size() != 100) {
      const std::string counts =
          Sprintf("candidates %d invalid %d skipped %d", plan.Candidates.size(), plan.InvalidCount,
                  plan.SkippedCount);
      state.SkipWithError(counts.c_str());
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
}
// The argument is the number of members each invite lists, which shows how parsing cost grows with
// the roster.
BENCHMARK(BM_BuildRefreshResolutionPlan1000)->Arg(2)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::exchange
