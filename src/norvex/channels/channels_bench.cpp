#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "norvex/base/secret.h"
#include "norvex/channels/service.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::channels {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "norvex-channels-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string db() const { return (path_ / "norvex.sqlite").string(); }

 private:
  fs::path path_;
};

// One Join of a protected channel pays this once; its memory is 16 MiB by construction.
void BM_VerifyPassword(benchmark::State& state) {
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
  auto store = sqlite::Store::Open(ctx, dir.db());
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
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
  if (auto r = svc.save(ctx, c, m); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  {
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
    if (!h || h->second.size() != 50000) state.SkipWithError("history incomplete");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_History50000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::channels
