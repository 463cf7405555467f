/*
 * Times three costs of the app object: opening a profile that already holds many messages, closing
 * while the network services run, and building the diagnostics JSON. The benchmarks get their
 * profile from a temporary Dir, open it with BootstrapCore, and where they need a network bring it
 * up through startOfflineNetwork on loopback. Set-up happens outside the timed part, and a set-up
 * step that fails ends the benchmark with its error text.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "norvex/app/app.h"
#include "norvex/base/test_util.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
constexpr int kMessages = 10000;

struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp overwrites the six X in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/norvex-app-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
  Options options() const {
    Options o;
    o.env = {.DataDir = path.string(), .Home = path.string()};
    o.startDHT = ServiceDHTStarter({"/ip4/127.0.0.1/tcp/0"});
    return o;
  }
};

// DHT discovery and connectivity on loopback, with nothing to reach beyond it.
Result<void> startOfflineNetwork(Bootstrap& app) {
  // Works on a copy; the change reaches the app through UpdateConfig, before the DHT starts with
  // it.
  auto cfg = *app.Config();
  cfg.Discovery.DhtEnabled = true;
  cfg.Discovery.DhtBootstrap.clear();
  cfg.Network.EnableAutoRelay = false;
  cfg.Network.EnableNatPortMap = false;
  cfg.Network.EnableAutoNat = false;
  cfg.Network.StunServers.clear();
  cfg.Network.StaticRelays.clear();
  if (auto updated = app.UpdateConfig(cfg); !updated) return updated;
  // StartConnectivity makes no service without a running DHT, so the DHT has to come first.
  if (auto started = app.StartDHT(kCtx); !started) return started;
  return app.StartConnectivity();
}

// Opening a profile that holds 10,000 outbound direct messages.
void BM_BootstrapCore10kMessages(benchmark::State& state) {
  Dir dir;
  {
    auto opened = BootstrapCore(kCtx, dir.options());
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    auto& store = opened->app->Store();
    // One transaction around all the rows lets SQLite commit once instead of 10,000 times.
    auto filled = sqlite::Conn(store).InTx(kCtx, [](sqlite::Conn db) -> Result<void> {
      for (int i = 0; i < kMessages; ++i) {
        auto done =
            db.Exec(kCtx,
                    "INSERT INTO messages (conversation_id, direction, sender_fingerprint, "
                    "recipient_fingerprint, body_plaintext, created_at) VALUES (?, ?, ?, "
                    "?, ?, ?)",
                    std::string("dm:peer"), std::string("outbound"), std::string("me"),
                    std::string("peer"), std::string("hello"), std::string("2026-01-01T00:00:00Z"));
        if (!done) return Fail(done.error());
      }
      return {};
    });
    if (!filled) return state.SkipWithError(filled.error().Text().c_str());
    (void)opened->app->Close();
  }
  for (auto _ : state) {
    auto opened = BootstrapCore(kCtx, dir.options());
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    // Closing is not measured but has to happen in each round: a profile still open would make the
    // next BootstrapCore fail.
    state.PauseTiming();
    (void)opened->app->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BootstrapCore10kMessages)->Unit(benchmark::kMillisecond);

// Close with DHT discovery, connectivity and the scheduler running on loopback.
void BM_CloseWithNetwork(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dir dir;
    auto opened = BootstrapCore(kCtx, dir.options());
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    if (auto started = startOfflineNetwork(*opened->app); !started) {
      return state.SkipWithError(started.error().Text().c_str());
    }
    state.ResumeTiming();
    (void)opened->app->Close();
  }
}
// The count is fixed because the network start is untimed, and the library would otherwise choose
// a count from the timed part alone.
BENCHMARK(BM_CloseWithNetwork)->Unit(benchmark::kMillisecond)->Iterations(5);

// The diagnostics snapshot with DHT discovery and connectivity running on loopback.
void BM_DiagnosticsJSONWithNetwork(benchmark::State& state) {
  Dir dir;
  auto opened = BootstrapCore(kCtx, dir.options());
  if (!opened) return state.SkipWithError(opened.error().Text().c_str());
  if (auto started = startOfflineNetwork(*opened->app); !started) {
    return state.SkipWithError(started.error().Text().c_str());
  }
  for (auto _ : state) {
    auto json = opened->app->DiagnosticsJSON(kCtx);
    if (!json) return state.SkipWithError(json.error().Text().c_str());
    benchmark::DoNotOptimize(json);
  }
  (void)opened->app->Close();
}
BENCHMARK(BM_DiagnosticsJSONWithNetwork)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::app
