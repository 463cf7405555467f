// The channel operations at size: the owner's refresh of 50 members, the member's search of a
// long owner conversation, the resend job and the refresh overview over many owned channels and
// a send to 50 members, all without a network; and the owner's message to 49 members on
// loopback, to the last acknowledgement.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/app_test_util.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;

struct Owner {
  fs::path dir;
  std::unique_ptr<Bootstrap> app;
  std::vector<std::string> members;

  Owner() {
    char tmpl[] = "/tmp/norvex-refresh-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    Options o;
    o.env = {.DataDir = dir.string(), .Home = dir.string()};
    auto opened = BootstrapCore(kCtx, std::move(o));
    if (opened) app = std::move(opened->app);
  }
  ~Owner() {
    if (app) (void)app->Close();
    app.reset();
    fs::remove_all(dir);
  }
  // n contacts of the book (each made once, for every channel), members of channel ref.
  Result<void> addMembers(std::string_view ref, int n) {
    for (int i = static_cast<int>(members.size()); i < n; ++i) {
      const auto id =
          invites::testing::MakeIdentity(Sprintf("m%d", i), static_cast<uint8_t>(i + 1));
      auto text = invites::GenerateDirectMessageStringWithBootstrap(std::chrono::hours(24), {}, id);
      if (!text) return Fail(text.error());
      if (auto accepted = app->AcceptInvite(kCtx, *text); !accepted) return Fail(accepted.error());
      members.push_back(id.Fingerprint);
    }
    for (int i = 0; i < n; ++i) {
      if (auto added = app->ChannelsModule().AddChannelMember(kCtx, ref, members[i]); !added) {
        return Fail(added.error());
      }
    }
    return {};
  }
  ChannelsImpl& channels() { return BootstrapTesting::channels(*app); }
};

// One recipient-bound invite (one signature) per member, stored as 50 direct messages.
void BM_PlanAndDispatchRecipientBound50(benchmark::State& state) {
  Owner o;
  if (!o.app) return state.SkipWithError("open");
  auto made = o.app->ChannelsModule().CreateChannel(kCtx, "ops", "");
  if (!made) return state.SkipWithError(made.error().Text().c_str());
  if (auto added = o.addMembers(made->ID, 50); !added) {
    return state.SkipWithError(added.error().Text().c_str());
  }
  for (auto _ : state) {
    auto plan = o.channels().createChannelRefreshPlan(
        kCtx, made->ID, "", false, {.Mode = "recipient_bound", .Recipients = {}});
    if (!plan) return state.SkipWithError(plan.error().Text().c_str());
    auto sent = o.channels().queueChannelRefreshPlan(kCtx, false, *plan);
    if (!sent || sent->size() != 50) return state.SkipWithError("dispatch");
  }
}
BENCHMARK(BM_PlanAndDispatchRecipientBound50)->Unit(benchmark::kMillisecond)->Iterations(5);

// The search of an owner conversation of 10,000 messages none of which is an invite.
void BM_ApplyLatestStoredRefresh10k(benchmark::State& state) {
  Owner o;
  if (!o.app) return state.SkipWithError("open");
  const std::string owner(64, 'a');
  auto filled = sqlite::Conn(o.app->Store()).InTx(kCtx, [&](sqlite::Conn db) -> Result<void> {
    for (int i = 0; i < 10000; ++i) {
      auto done = db.Exec(kCtx,
                          "INSERT INTO messages (conversation_id, direction, sender_fingerprint, "
                          "recipient_fingerprint, body_plaintext, created_at) VALUES (?, ?, ?, "
                          "?, ?, ?)",
                          owner, std::string("inbound"), owner, std::string("me"),
                          std::string("hello"), std::string("2026-01-01T00:00:00Z"));
      if (!done) return Fail(done.error());
    }
    return {};
  });
  if (!filled) return state.SkipWithError(filled.error().Text().c_str());
  channels::Channel c;
  c.ID = "c1";
  c.Name = "ops";
  c.CreatedBy = owner;
  c.KeyVersion = 1;
  c.PendingKeyVersion = 2;
  for (auto _ : state) {
    auto applied = o.channels().applyLatestStoredChannelRefresh(kCtx, c);
    if (applied) return state.SkipWithError("an invite applied");
  }
}
BENCHMARK(BM_ApplyLatestStoredRefresh10k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The resend job over 100 owned channels where nobody is eligible.
void BM_ResendJob100OwnedChannels(benchmark::State& state) {
  Owner o;
  if (!o.app) return state.SkipWithError("open");
  for (int i = 0; i < 100; ++i) {
    if (!o.app->ChannelsModule().CreateChannel(kCtx, Sprintf("c%d", i), "")) {
      return state.SkipWithError("create");
    }
  }
  auto cfg = *o.app->Config();
  cfg.Channels.AutoRefreshDm = true;
  cfg.Channels.AutoResendRefreshDm = true;
  if (!o.app->UpdateConfig(cfg)) return state.SkipWithError("config");
  for (auto _ : state) o.channels().autoResendStaleChannelRefreshes(kCtx);
}
BENCHMARK(BM_ResendJob100OwnedChannels)->Unit(benchmark::kMillisecond)->Iterations(5);

// The owner's send to 50 members returns once the message is stored and its deliveries are
// queued; without a network each delivery fails on the worker, after the call.
void BM_SendChannelMessage50Members(benchmark::State& state) {
  Owner o;
  if (!o.app) return state.SkipWithError("open");
  auto made = o.app->ChannelsModule().CreateChannel(kCtx, "ops", "");
  if (!made) return state.SkipWithError(made.error().Text().c_str());
  if (auto added = o.addMembers(made->ID, 50); !added) {
    return state.SkipWithError(added.error().Text().c_str());
  }
  int n = 0;
  for (auto _ : state) {
    auto sent =
        o.app->ChannelsModule().SendChannelMessage(kCtx, made->ID, Sprintf("status %d", n++));
    if (!sent) return state.SkipWithError(sent.error().Text().c_str());
  }
}
BENCHMARK(BM_SendChannelMessage50Members)->Unit(benchmark::kMillisecond)->Iterations(50);

// The overview of 100 owned channels of 50 members each.
void BM_RefreshOverview100Channels50Members(benchmark::State& state) {
  Owner o;
  if (!o.app) return state.SkipWithError("open");
  for (int i = 0; i < 100; ++i) {
    auto made = o.app->ChannelsModule().CreateChannel(kCtx, Sprintf("c%d", i), "");
    if (!made) return state.SkipWithError(made.error().Text().c_str());
    if (auto added = o.addMembers(made->ID, 50); !added) {
      return state.SkipWithError(added.error().Text().c_str());
    }
  }
  for (auto _ : state) {
    auto report = o.app->ChannelsModule().ChannelRefreshOverviewReport(kCtx);
    if (!report) return state.SkipWithError(report.error().Text().c_str());
  }
}
BENCHMARK(BM_RefreshOverview100Channels50Members)->Unit(benchmark::kMillisecond)->Iterations(5);

// The owner and 49 members on loopback, each member the owner's contact and in the channel;
// one warm-up message opens every connection. Each iteration is the owner's message from the
// send to the 49th delivered row of the owner's ledger.
void BM_OwnerMessageTo49MembersOnLoopback(benchmark::State& state) {
  Options quiet = testing::loopbackOptions();
  quiet.scheduler = SchedulerOptions{};  // no job runs within a measurement
  testing::Profile owner{"owner", testing::OfflineNetwork};
  if (!owner.open(quiet, true)) return state.SkipWithError(owner.openError.c_str());
  auto made = owner.app->ChannelsModule().CreateChannel(kCtx, "all", "");
  if (!made) return state.SkipWithError(made.error().Text().c_str());
  const std::string id = made->ID;
  std::vector<std::unique_ptr<testing::Profile>> members;
  for (int i = 0; i < 49; ++i) {
    auto m = std::make_unique<testing::Profile>(Sprintf("m%d", i), testing::OfflineNetwork);
    if (!m->open(quiet, true)) return state.SkipWithError(m->openError.c_str());
    if (auto met = testing::Introduce(*m, owner); !met) {
      return state.SkipWithError(met.error().Text().c_str());
    }
    if (auto added = owner.app->ChannelsModule().AddChannelMember(kCtx, id, m->fingerprint());
        !added) {
      return state.SkipWithError(added.error().Text().c_str());
    }
    members.push_back(std::move(m));
  }
  for (auto& m : members) {
    if (auto joined = testing::AcceptChannelInviteStandIn(owner, *m, id); !joined) {
      return state.SkipWithError(joined.error().Text().c_str());
    }
  }
  // The owner dials each member from the member's advertisement.
  if (!owner.publishSelf()) return state.SkipWithError("publish the owner");
  for (auto& m : members) {
    if (!m->publishSelf()) return state.SkipWithError("publish a member");
  }
  // The wait reads the service's success count, which costs the delivery nothing; a success is
  // counted after its row was marked, so the relay is over when the count is in. The ledger is
  // read after that, outside the measurement: reading a hundred rows and their payloads is the
  // check's cost, not the relay's.
  const auto successes = [&] {
    return owner.app->Connectivity()->State().ChannelDeliverySuccesses;
  };
  const auto counted = [&](int64_t successesBefore) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (successes() < successesBefore + 49) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  int64_t last = 0;
  const auto allDelivered = [&](const std::string& messageID) {
    auto rows = owner.app->ChannelsModule().ChannelDeliveryHistory(kCtx, id, 100);
    if (!rows) return false;
    last = std::ranges::count_if(rows->second, [&](const exchange::Delivery& d) {
      return d.ChannelMessageID == messageID && d.State == exchange::kDeliveryDelivered;
    });
    return last == 49;
  };
  auto warm = owner.app->ChannelsModule().SendChannelMessage(kCtx, id, "warm-up");
  if (!warm || !counted(0) || !allDelivered(warm->first.MessageID)) {
    return state.SkipWithError(Sprintf("warm-up: %d of 49", last).c_str());
  }
  int n = 0;
  for (auto _ : state) {
    const int64_t before = successes();
    auto sent = owner.app->ChannelsModule().SendChannelMessage(kCtx, id, Sprintf("round %d", n++));
    if (!sent) return state.SkipWithError(sent.error().Text().c_str());
    const bool in = counted(before);
    state.PauseTiming();
    const bool delivered = in && allDelivered(sent->first.MessageID);
    state.ResumeTiming();
    if (!delivered) return state.SkipWithError(Sprintf("%d of 49 delivered", last).c_str());
  }
}
// The CPU column is the whole process's: the owner's worker and every member's handler.
BENCHMARK(BM_OwnerMessageTo49MembersOnLoopback)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace norvex::app
