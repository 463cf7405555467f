// The reads the refresh makes on a profile of 10,000 messages, the settings record, and
// opening and closing an idle core.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dovavarod/bridge/app_core.h"
#include "dovavarod/bridge/backend.h"
#include "norvex/base/test_util.h"
#include "norvex/config/config.h"
#include "norvex/storage/sqlite/conn.h"

namespace dovavarod::bridge {
namespace {

namespace fs = std::filesystem;
using norvex::kCtx;

// A profile with DHT discovery off, 100 contacts and 100 messages each.
struct BenchProfile {
  fs::path dir;
  norvex::config::Environment env;

  BenchProfile() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char tmpl[] = "/tmp/dovavarod-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    env = {.DataDir = dir.string(), .Home = dir.string()};
    auto cfg = norvex::config::Load(env);
    cfg->Discovery.DhtEnabled = false;
    cfg->Discovery.MdnsEnabled = false;
    (void)norvex::config::Save(*cfg);
    auto backend = open();
    auto& store = static_cast<AppCore*>(backend->core())->Boot().Store();
    auto filled =
        norvex::sqlite::Conn(store).InTx(kCtx, [](norvex::sqlite::Conn db) -> norvex::Result<void> {
          int row = 0;
          for (int c = 0; c < 100; ++c) {
            const std::string fp = norvex::Sprintf("%032x", c);
            if (auto r = db.Exec(kCtx,
                                 "INSERT INTO contacts (fingerprint, nickname, "
                                 "identity_public_key, invite_blob, created_at) VALUES (?, ?, "
                                 "x'00', '', '2026-01-01T00:00:00Z')",
                                 fp, norvex::Sprintf("peer %d", c));
                !r) {
              return norvex::Fail(r.error());
            }
            for (int m = 0; m < 100; ++m, ++row) {
              const std::string at = norvex::Sprintf("2026-01-01T%02d:%02d:00Z", m / 60, m % 60);
              const char* dir = m % 2 ? "inbound" : "outbound";
              if (auto r = db.Exec(kCtx,
                                   "INSERT INTO messages (id, conversation_id, direction, "
                                   "sender_fingerprint, recipient_fingerprint, body_plaintext, "
                                   "created_at) VALUES (?, ?, ?, 'x', 'y', 'hello there', ?)",
                                   int64_t(row + 1), fp, dir, at);
                  !r) {
                return norvex::Fail(r.error());
              }
              if (auto r = db.Exec(kCtx,
                                   "INSERT INTO message_delivery (message_id, message_row_id, "
                                   "conversation_id, direction, state, created_at) VALUES (?, ?, "
                                   "?, ?, 'delivered', ?)",
                                   norvex::Sprintf("m%d", row), int64_t(row + 1), fp, dir, at);
                  !r) {
                return norvex::Fail(r.error());
              }
            }
          }
          return {};
        });
    if (!filled) {
      std::fprintf(stderr, "fill the bench profile: %s\n", filled.error().Text().c_str());
      std::abort();
    }
    (void)backend->CloseCore();
  }
  ~BenchProfile() { fs::remove_all(dir); }

  std::shared_ptr<Backend> open() const {
    OpenOptions o;
    o.app.env = env;
    return *OpenBackend(kCtx, std::move(o));
  }
};

BenchProfile& profile() {
  static BenchProfile p;
  return p;
}

void BM_SnapshotWithActivity(benchmark::State& state) {
  auto backend = profile().open();
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend->Snapshot(kCtx));
    benchmark::DoNotOptimize(backend->LatestConversationActivity(kCtx));
    benchmark::DoNotOptimize(backend->LatestChannelActivity(kCtx));
  }
  (void)backend->CloseCore();
}
BENCHMARK(BM_SnapshotWithActivity)->Unit(benchmark::kMillisecond);

void BM_LoadSettings(benchmark::State& state) {
  auto backend = profile().open();
  (void)backend->SaveSettings(kCtx, backend->LoadSettings(kCtx));
  for (auto _ : state) benchmark::DoNotOptimize(backend->LoadSettings(kCtx));
  (void)backend->CloseCore();
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

void BM_SaveSettings(benchmark::State& state) {
  auto backend = profile().open();
  auto s = backend->LoadSettings(kCtx);
  for (auto _ : state) {
    s.TrayNotifications = !s.TrayNotifications;
    benchmark::DoNotOptimize(backend->SaveSettings(kCtx, s));
  }
  (void)backend->CloseCore();
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMillisecond);

// Opening is set-up; the figure is the close of the idle core.
void BM_CloseIdleCore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto backend = profile().open();
    state.ResumeTiming();
    benchmark::DoNotOptimize(backend->CloseCore());
  }
}
BENCHMARK(BM_CloseIdleCore)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace dovavarod::bridge
