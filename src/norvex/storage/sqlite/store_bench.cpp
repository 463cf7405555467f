/*
 * Times two costs of the SQLite store with Google Benchmark: opening a database whose schema is
 * current, and inserting rows in bulk through one transaction. Each benchmark works in its own
 * temporary directory and prepares the database before its timed loop. Failures are reported
 * through SkipWithError.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "norvex/base/testing/temp_dir.h"
#include "norvex/storage/sqlite/store.h"

namespace norvex::sqlite {
namespace {

// Every start of the program opens a database that is already up to date.
void BM_OpenUpToDate(benchmark::State& state) {
  TempDir dir;
  { auto first = Store::Open(Context::Background(), dir / "norvex.sqlite"); }
  // The block above created the schema and closed its store, so no iteration pays for that. The
  // store in the body is destroyed on each pass, so closing is timed too.
  for (auto _ : state) {
    auto store = Store::Open(Context::Background(), dir / "norvex.sqlite");
    if (!store) state.SkipWithError(store.error().Text().c_str());
  }
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMillisecond);

// The shape of a bulk write: one transaction, one prepared-per-call insert per row.
void BM_Insert10000InOneTransaction(benchmark::State& state) {
  TempDir dir;
  auto store = Store::Open(Context::Background(), dir / "norvex.sqlite");
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  const Context ctx;
  const Bytes payload(64, 0x5a);
  // Counts committed rounds; nothing here deletes rows, so the table grows by 10000 per round.
  int64_t round = 0;
  for (auto _ : state) {
    auto tx = (*store)->Begin(ctx);
    for (int i = 0; i < 10000; ++i) {
      auto r = tx->Exec(ctx,
                        "INSERT INTO channel_messages (channel_id, kind, sender_fingerprint, "
                        "sender_label, body_plaintext, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                        "0123456789abcdef0123456789abcdef", "message", "fingerprint", "label",
                        std::string(AsText(payload)), "2024-05-01T10:00:00.123456789Z");
      if (!r) state.SkipWithError(r.error().Text().c_str());
    }
    if (auto r = tx->Commit(); !r) state.SkipWithError(r.error().Text().c_str());
    ++round;
  }
  // With kIsRate the library divides by elapsed time: 3 rounds give 30000 rows over the measured
  // time.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(round * 10000), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Insert10000InOneTransaction)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::sqlite
