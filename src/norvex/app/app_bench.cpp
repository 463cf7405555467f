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

// Opening a profile that holds 10,000 outbound direct messages.
void BM_BootstrapCore10kMessages(benchmark::State& state) {
  Dir dir;
  {
    auto opened = BootstrapCore(kCtx, dir.options());
    if (!opened) return state.SkipWithError(opened.error().Text().c_str());
    auto& store = opened->app->Store();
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
    auto cfg = *opened->app->Config();
    cfg.Discovery.DhtEnabled = true;
    cfg.Discovery.DhtBootstrap.clear();
    cfg.Network.EnableAutoRelay = false;
    cfg.Network.EnableNatPortMap = false;
    cfg.Network.EnableAutoNat = false;
    cfg.Network.StunServers.clear();
    cfg.Network.StaticRelays.clear();
    if (!opened->app->UpdateConfig(cfg)) return state.SkipWithError("update config");
    if (!opened->app->StartDHT(kCtx)) return state.SkipWithError("start DHT");
    (void)opened->app->StartConnectivity();
    state.ResumeTiming();
    (void)opened->app->Close();
  }
}
BENCHMARK(BM_CloseWithNetwork)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace norvex::app
