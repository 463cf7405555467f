/*
 * Measures preparing and accepting a 256-member channel invite, and one reconciliation pass over a
 * large backlog. Every benchmark builds its own Owned fixture, which writes the roster rows itself
 * and then stores a recomputed roster hash, since the invite has to carry the hash of those rows.
 * Setup happens before the timed loop, and the acceptance benchmark also empties the member's
 * tables between runs with the clock paused. A failure goes to SkipWithError, which marks the run
 * as failed.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/channels/exchange/backlog.h"
#include "norvex/channels/exchange/delivery.h"
#include "norvex/channels/exchange/invite.h"
#include "norvex/channels/members.h"
#include "norvex/channels/roster_hash.h"
#include "norvex/crypto/test_peers.h"
#include "norvex/invites/invites.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/storage/sqlite/tx.h"

namespace norvex::exchange {
namespace {

channels::Service channelsOf(const messages::testing::Profile& p) {
  return channels::Service(*p.Store, p.StorageKey);
}

// An owner's channel with 256 members beside the owner, written straight into the roster.
struct Owned {
  std::unique_ptr<messages::testing::Profile> owner;
  std::string channelID;
  explicit Owned(benchmark::State& state) {
    auto p = messages::testing::OpenProfile("Owner", 0x51);
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      return;
    }
    // owner stays null only when the profile fails to open, and the benchmarks test it before they
    // dereference it.
    owner = std::move(*p);
    auto c = channelsOf(*owner).Create(kCtx, "bench", "", owner->Identity);
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    channelID = c->ID;
    for (int i = 0; i < 256; ++i) {
      const auto peer = crypto::testing::RandomTestPeer(Sprintf("m%03d", i));
      channels::Member m;
      m.Fingerprint = peer.local.Fingerprint;
      m.Nickname = peer.local.DisplayName;
      m.Role = "member";
      m.IdentityPublicKey = peer.local.IdentityPublicKey;
      m.DevicePublicKey = peer.local.Device.PublicKey;
      if (auto r = channels::upsertMember(channelsOf(*owner), kCtx, channelID, m); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    // The roster hash the owner's invites carry, over the rows written above.
    auto found = channelsOf(*owner).lookupWithMetadata(kCtx, channelID);
    auto hash = channels::computeMemberHash(channelsOf(*owner), kCtx, channelID);
    if (!found || !hash) {
      state.SkipWithError("recompute the bench roster hash");
      return;
    }
    // The hash is held twice, in the channel and in its metadata, and save takes both, so the two
    // copies are set to one value.
    found->first.MemberHash = found->second.MemberHash = *hash;
    if (auto r = channelsOf(*owner).save(kCtx, found->first, found->second); !r) {
      state.SkipWithError(r.error().Text().c_str());
    }
  }
};

void BM_PrepareInvite256(benchmark::State& state) {
  Owned o(state);
  if (!o.owner) return;
  for (auto _ : state) {
    // The empty password is enough because the channel was created without one; a protected
    // channel would be refused.
    auto p = PrepareInvite(channelsOf(*o.owner), kCtx, o.channelID, "");
    if (!p) state.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PrepareInvite256)->Unit(benchmark::kMillisecond);

// A first acceptance of a 256-member invite into an empty store (unprotected: no Argon2id run).
void BM_AcceptInvite256(benchmark::State& state) {
  Owned o(state);
  if (!o.owner) return;
  auto prepared = PrepareInvite(channelsOf(*o.owner), kCtx, o.channelID, "");
  if (!prepared) return state.SkipWithError(prepared.error().Text().c_str());
  const PreparedInvite& p = prepared->first;
  // The invite is generated and parsed once, ahead of the loop, so the timed part is the
  // acceptance alone.
  auto bundle = invites::GenerateChannel(
      (o.owner->Dir / "qr").string(), std::chrono::hours(24), o.owner->Identity, p.ChannelID,
      p.ChannelName, p.Password, p.PasswordProtected, p.KeyHint, p.KeyVersion, p.MemberVersion,
      p.MemberHash, p.SharedKey, p.Members, "", p.TransitionKind, p.TransitionFingerprint,
      p.TransitionKeyFromVersion, p.TransitionMemberFromVersion, {});
  if (!bundle) return state.SkipWithError(bundle.error().Text().c_str());
  auto verified = invites::Parse(bundle->InviteString);
  if (!verified) return state.SkipWithError(verified.error().Text().c_str());
  auto member = messages::testing::OpenProfile("Member", 0x52);
  if (!member) return state.SkipWithError(member.error().Text().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // An acceptance leaves the channel stored, and the same invite would then find its own
    // generations already there. Emptying the tables makes every pass a first acceptance, and the
    // pause keeps the deletes out of the figure.
    for (const char* t : {"channel_state", "channel_members", "channel_messages"}) {
      (void)(*member)->Store->Exec(kCtx, Sprintf("DELETE FROM %s", t));
    }
    state.ResumeTiming();
    auto r = AcceptInviteDetailed(channelsOf(**member), kCtx, *verified);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_AcceptInvite256)->Unit(benchmark::kMillisecond);

// One reconciliation pass over 10,000 backlog rows with the default limits.
void BM_ReconcileBacklog10000(benchmark::State& state) {
  Owned o(state);
  if (!o.owner) return;
  {
    // The service below works on this transaction, so all the backlog rows become visible with the
    // one commit at the end of the block. The loop after it reads through the store itself and
    // needs them committed.
    auto tx = o.owner->Store->Begin(kCtx);
    if (!tx) return state.SkipWithError(tx.error().Text().c_str());
    const channels::Service s(*tx, o.owner->StorageKey);
    auto contacts = channels::listMemberContacts(s, kCtx, o.channelID);
    if (!contacts) return state.SkipWithError(contacts.error().Text().c_str());
    // The list is cut to 250 contacts so that 40 messages, tracked for each contact, come to 40 *
    // 250 = 10,000 rows.
    contacts->resize(250);
    for (int i = 0; i < 40; ++i) {
      protocol::ChannelTransportMessage m;
      m.Version = 1;
      m.Kind = "channel_message";
      m.MessageID = Sprintf("bench-%02d", i);
      m.ChannelID = o.channelID;
      m.BodyPlaintext = std::string(1024, 'x');
      auto rows = TrackOutbound(s, kCtx, *contacts, m);
      if (!rows) return state.SkipWithError(rows.error().Text().c_str());
    }
    if (auto r = tx->Commit(); !r) return state.SkipWithError(r.error().Text().c_str());
  }
  using namespace std::chrono_literals;
  for (auto _ : state) {
    // Nothing is reset between passes: each one starts from the backlog as the pass before left
    // it.
    auto r = ReconcileMailboxBacklog(channelsOf(*o.owner), kCtx, 256, 8 << 20, 64 << 20, 168h, 720h,
                                     false, 8);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_ReconcileBacklog10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::exchange
