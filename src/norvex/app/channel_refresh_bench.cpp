// The owner's refresh of 50 members, the member's search of a long owner conversation, and the
// resend job over many owned channels, all without a network.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/modules_internal.h"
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
  // n contacts of the book, members of channel ref.
  Result<void> addMembers(std::string_view ref, int n) {
    for (int i = 0; i < n; ++i) {
      const auto id =
          invites::testing::MakeIdentity("m" + std::to_string(i), static_cast<uint8_t>(i + 1));
      auto text = invites::GenerateDirectMessageStringWithBootstrap(std::chrono::hours(24), {}, id);
      if (!text) return Fail(text.error());
      if (auto accepted = app->AcceptInvite(kCtx, *text); !accepted) return Fail(accepted.error());
      if (auto added = app->ChannelsModule().AddChannelMember(kCtx, ref, id.Fingerprint); !added) {
        return Fail(added.error());
      }
      members.push_back(id.Fingerprint);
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
    if (!o.app->ChannelsModule().CreateChannel(kCtx, "c" + std::to_string(i), "")) {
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

}  // namespace
}  // namespace norvex::app
