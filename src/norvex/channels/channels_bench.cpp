/*
 * Times the password check, the history read, the presence report, the check before a member
 * action and the overview over many channels. The benchmarks prepare their data before the timed
 * loop, test the outcome inside it so that a failed call shows up as an error and not as a quick
 * result, and pass what they got to DoNotOptimize so that the work is kept. Three of them share
 * one filled store through busy(), which is built on first use and has to stay as it was filled.
 * The history benchmark fills a store of its own, and the password and overview ones open none.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/secret.h"
#include "norvex/base/testing/temp_dir.h"
#include "norvex/channels/members.h"
#include "norvex/channels/presence.h"
#include "norvex/channels/progression.h"
#include "norvex/channels/refresh_state.h"
#include "norvex/channels/refresh_status.h"
#include "norvex/channels/refresh_test_util.h"
#include "norvex/channels/service.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::channels {
namespace {

// One Join of a protected channel pays this once; its memory is 16 MiB by construction.
void BM_VerifyPassword(benchmark::State& state) {
  // Made once outside the loop, so the timing covers the check alone and not the making of the
  // verifier.
  auto made = passwordVerifier("correct horse battery staple");
  if (!made) {
    state.SkipWithError(made.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = verifyPassword("correct horse battery staple", made->first, made->second);
    if (!ok) state.SkipWithError("verifier did not match");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond);

// The whole history of a busy channel, as the conversation view reads it.
void BM_History50000(benchmark::State& state) {
  TempDir dir;
  const Context ctx;
  auto store = sqlite::Store::Open(ctx, dir / "norvex.sqlite");
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  // The transaction-bound service further down gets the same 32 key bytes, because svc has to read
  // back what that one writes.
  Service svc(**store, SecretBytes(32, 0x5a));
  Channel c;
  c.ID = randomHex(16);
  c.Name = "busy";
  c.CreatedAt = Time::Now();
  channelMetadata m;
  m.Version = 1;
  m.Role = "owner";
  m.Joined = true;
  m.KeySeed = SecretString(randomBase64(32));
  // The channel must be stored before the loop runs, as History is asked for it by the name "busy"
  // and not by its ID.
  if (auto r = svc.save(ctx, c, m); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  {
    // One transaction holds all the inserts, so the setup pays for one commit instead of 50,000.
    // The enclosing block ends it before the timing starts.
    auto tx = (*store)->Begin(ctx);
    Service bound(*tx, SecretBytes(32, 0x5a));
    const Time start = Time::FromUnix(1767225600);
    for (int i = 0; i < 50000; ++i) {
      Message msg;
      msg.MessageID = i % 10 == 0 ? "" : randomHex(16);  // every tenth row a note
      msg.ChannelID = c.ID;
      msg.Kind = i % 10 == 0 ? "system" : "message";
      msg.SenderFingerprint = "0123456789abcdef0123456789abcdef";
      msg.SenderLabel = "Ann";
      msg.BodyPlaintext = "a message of ordinary length, say sixty characters or so....";
      // Rows lie 250 ms apart in insertion order: the last, i = 49,999, comes 12,499.75 seconds
      // after the start, about three and a half hours.
      msg.CreatedAt = start.Add(std::chrono::milliseconds(i * 250));
      if (auto r = bound.insertMessage(ctx, std::move(msg)); !r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
    }
    if (auto r = tx->Commit(); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto h = svc.History(ctx, "busy");
    // The row count is tested along with the error, so a read that drops notes or stops early
    // cannot pass for a fast one: 5,000 notes and 45,000 messages must come back.
    if (!h || h->second.size() != 50000) state.SkipWithError("history incomplete");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_History50000)->Unit(benchmark::kMillisecond);

// A channel of 200 members in mixed refresh states, a few removed, and 50,000 history rows of
// which every tenth is a refresh note: what an owner's busy channel looks like.
class BusyChannel {
 public:
  // A constructor has no result to return, so a failure is kept as text in error_. Callers must
  // look at error() before they use svc(), which dereferences store_, and that is null when the
  // open failed.
  BusyChannel() {
    auto store = sqlite::Store::Open(ctx_, dir_ / "norvex.sqlite");
    if (!store) {
      error_ = store.error().Text();
      return;
    }
    store_ = std::move(*store);
    if (auto r = fill(); !r) error_ = r.error().Text();
  }
  const std::string& error() const { return error_; }
  // Builds a new Service on each call, over the same store, key and clock, so the calls share
  // stored data but no service object.
  Service svc() const { return Service(*store_, SecretBytes(32, 0x5a), clock_); }
  const std::string& someMember() const { return member_; }

 private:
  // Goes through the service's own operations to build the roster: create the channel, add 205
  // people, remove five, then move the remaining 200 through refresh steps. The history goes in
  // last, in one transaction. The first failure ends the fill and becomes error_.
  Result<void> fill() {
    const identity::LocalIdentity ann = invites::testing::MakeIdentity("Ann", 0x11);
    if (auto c = svc().Create(ctx_, "busy", "", ann); !c) return Fail(c.error());
    std::vector<identity::LocalIdentity> people;
    // One seed byte per person; Ann's is left out.
    for (int seed = 1; people.size() < 205; ++seed) {
      // Seeds run from 1 to 206 without 17, which gives 205 people and stays within the uint8_t
      // the cast allows. Reusing 0x11 would give one of them Ann's seed.
      if (seed == 0x11) continue;
      people.push_back(invites::testing::MakeIdentity(
          Sprintf("member %03d", static_cast<int>(people.size())), static_cast<uint8_t>(seed)));
    }
    for (const auto& p : people) {
      records::Contact c;
      c.Fingerprint = p.Fingerprint;
      c.Nickname = p.DisplayName;
      c.IdentityPublicKey = p.IdentityPublicKey;
      c.DevicePublicKey = p.Device.PublicKey;
      if (auto r = svc().AddMember(ctx_, "busy", ann, c); !r) return Fail(r.error());
    }
    // The last five, at indexes 200 to 204, are removed, so indexes 0 to 199 are the current
    // members that the loop below works on.
    for (int i = 200; i < 205; ++i) {
      if (auto r = svc().RemoveMember(ctx_, "busy", people[i].Fingerprint, ann); !r) {
        return Fail(r.error());
      }
    }
    // Index 7 falls in case 2 of the switch below (7 % 5), so the member used by the action
    // benchmark has had a generic issue.
    member_ = people[7].Fingerprint;
    for (int i = 0; i < 200; ++i) {
      // Channel and metadata are read again for each member, and both steps of a two-step member
      // then use that same reading.
      auto found = svc().lookupWithMetadata(ctx_, "busy");
      if (!found) return Fail(found.error());
      const Channel c = found->first;
      const auto inv = testing::inviteOf(static_cast<uint8_t>(i));
      std::vector<std::pair<std::string_view, currentRefreshTransition>> steps;
      // The remainder gives 40 members to each of five histories: issued, issued then queued,
      // generic issue, issued then observed, and no step at all.
      switch (i % 5) {
        case 0:
          steps = {{kActionRefreshIssue, testing::inviteTransition("issue", inv, clock_.Now())}};
          break;
        case 1:
          steps = {{kActionRefreshIssue, testing::inviteTransition("issue", inv, clock_.Now())},
                   {kActionRefreshQueue, testing::inviteTransition("queue", inv, clock_.Now())}};
          break;
        case 2:
          steps = {
              {kActionGenericIssue, testing::inviteTransition("generic_issue", inv, clock_.Now())}};
          break;
        case 3:
          steps = {{kActionRefreshIssue, testing::inviteTransition("issue", inv, clock_.Now())},
                   {kActionObserve, testing::observation(c, clock_.Now())}};
          break;
        default:
          break;
      }
      // The steps run in list order, since a queue or an observation follows the issue before it.
      // The lambda changes the Member it is handed, and applyProgressionTransition is what calls
      // it.
      for (const auto& [action, t] : steps) {
        auto r = svc().applyProgressionTransition(
            ctx_, people[i].Fingerprint, action, nullptr, false, c, found->second,
            [&](Member& m) { return applyCurrentRefreshTransition(m, c, t); });
        if (!r) return Fail(r.error());
      }
    }
    auto channel = svc().lookupWithMetadata(ctx_, "busy");
    if (!channel) return Fail(channel.error());
    const char* notes[] = {
        "issued 40 recipient-bound refresh invites key_generation 6 member_generation 206 on "
        "#busy",
        "queued recipient-bound refresh invite key_generation 6 member_generation 206 DM for "
        "member 007 on #busy",
        "auto-queued recipient-bound refresh invite key_generation 6 member_generation 206 DM "
        "for member 007 on #busy",
        "member 003 applied refresh key_generation 6 member_generation 206 on #busy",
        "queued 40 generic refresh invite DMs key_generation 6 member_generation 206 on #busy",
    };
    auto tx = store_->Begin(ctx_);
    if (!tx) return Fail(tx.error());
    Service bound(*tx, SecretBytes(32, 0x5a));
    // With rows 3 seconds apart the last one lies 149,997 seconds after the start, under 42 hours,
    // so the 48 hour lead keeps the whole history before the clock's present time.
    const Time start = clock_.Now().Add(-std::chrono::hours(48));
    for (int i = 0; i < 50000; ++i) {
      Message msg;
      msg.ChannelID = channel->first.ID;
      const bool note = i % 10 == 0;
      msg.MessageID = note ? "" : randomHex(16);
      msg.Kind = note ? "system" : "message";
      msg.SenderFingerprint = ann.Fingerprint;
      msg.SenderLabel = note ? "system" : "Ann";
      // Dividing by 10 first turns the note rows 0, 10, 20, 30, 40 into texts 0 to 4, and row 50
      // starts over. Using i % 5 directly would pick text 0 for each note, as i is then a multiple
      // of 10.
      msg.BodyPlaintext = note ? notes[(i / 10) % 5]
                               : "a message of ordinary length, say sixty characters or so....";
      msg.CreatedAt = start.Add(std::chrono::milliseconds(i * 3000));
      if (auto r = bound.insertMessage(ctx_, std::move(msg)); !r) return Fail(r.error());
    }
    // Nothing of the history is committed before this point, and a commit error becomes the result
    // of the fill.
    return tx->Commit();
  }

  const Context ctx_;
  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database is closed before the directory
  // object goes.
  std::unique_ptr<sqlite::Store> store_;
  // Mutable because svc() is const and passes the clock on as a non-const object. It starts at a
  // fixed time, so the fill does not depend on when it runs.
  mutable ManualClock clock_{Time::FromUnix(1767225600)};
  std::string member_;
  std::string error_;
};

// The static is filled on the first call and kept for the whole process, so the costly fill
// happens once however often the library calls the benchmarks. Call it before the timed loop, or
// the fill is timed too.
BusyChannel& busy() {
  static BusyChannel b;
  return b;
}

void BM_PresenceReport200Members50000History(benchmark::State& state) {
  BusyChannel& b = busy();
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  const Context ctx;
  for (auto _ : state) {
    auto r = b.svc().PresenceReport(ctx, "busy");
    // The expected numbers come from the fill: 205 people added less 5 removed leaves 200, and the
    // 5 must show up as removed.
    if (!r || r->TotalMembers != 200 || r->RemovedCount() != 5) {
      state.SkipWithError("report incomplete");
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PresenceReport200Members50000History)->Unit(benchmark::kMillisecond);

// The same report over the whole history, as the audit would read it without the pre-filter.
void BM_PresenceReportWholeHistory(benchmark::State& state) {
  BusyChannel& b = busy();
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  const Context ctx;
  for (auto _ : state) {
    // One service is kept for the whole iteration, as the three reads and the clock given to the
    // report come from it. The reads are part of the measured time.
    const Service s = b.svc();
    auto members = ListMembers(s, ctx, "busy");
    auto removed = ListRemovedMembers(s, ctx, "busy");
    auto history = s.History(ctx, "busy");
    if (!members || !removed || !history) {
      state.SkipWithError("read failed");
      return;
    }
    PresenceReport r = buildPresenceReport(members->first, members->second, removed->second,
                                           history->second, s.clock());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PresenceReportWholeHistory)->Unit(benchmark::kMillisecond);

void BM_RequireProgressionAction200Members50000History(benchmark::State& state) {
  BusyChannel& b = busy();
  if (!b.error().empty()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  const Context ctx;
  for (auto _ : state) {
    // The action has to be allowed for this member, because a refusal comes back as an error and
    // marks the run as failed.
    auto r = b.svc().requireProgressionAction(ctx, "busy", b.someMember(), "send");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RequireProgressionAction200Members50000History)->Unit(benchmark::kMillisecond);

// The overview across 1,000 channels, each status report carrying a presence report of 20
// members.
void BM_RefreshOverview1000Channels(benchmark::State& state) {
  PresenceReport base;
  base.Channel.KeyVersion = 2;
  base.Channel.MemberVersion = 9;
  for (int i = 0; i < 20; ++i) {
    PresenceEntry e;
    e.Kind = "member";
    e.Fingerprint = randomHex(16);
    e.Member.Fingerprint = e.Fingerprint;
    base.Entries.push_back(e);
  }
  std::vector<RefreshStatusReport> reports;
  for (int i = 0; i < 1000; ++i) {
    RefreshStatusReport r;
    r.Presence = base;
    // 7919 and 1000 share no factor, so the names are all different but out of order: 0000, 0919,
    // 0838 and so on. The overview therefore does not get its input already sorted by name.
    r.Presence.Channel.Name = Sprintf("channel-%04d", (i * 7919) % 1000);
    r.Presence.NeedsIssueMembers = i % 3;
    r.Presence.QueuedMembers = i % 5;
    r.Presence.IssuedMembers = i % 7;
    // Twenty of the channels announce key version 3, one above the version 2 set in base; the
    // others have none pending.
    r.Presence.Channel.PendingKeyVersion = i % 50 == 0 ? 3 : 0;
    // Only multiples of 4 can be non-zero: channel 4 gets 4, while channel 36 gets 0 because 36 %
    // 9 is 0.
    r.AutoResend.EligibleNow = i % 4 == 0 ? i % 9 : 0;
    reports.push_back(std::move(r));
  }
  for (auto _ : state) {
    RefreshOverviewReport o = BuildRefreshOverviewReport(reports, 5);
    // The 5 passed in is the length expected of the urgent list, and there are enough channels to
    // fill it.
    if (o.TotalChannels != 1000 || o.TopUrgentChannels.size() != 5) {
      state.SkipWithError("overview incomplete");
    }
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_RefreshOverview1000Channels)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::channels
