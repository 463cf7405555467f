/*
 * Measures three receipt operations: applying an inbound receipt, listing due rows from a large
 * queue, and building a sealed receipt. Profiles, contacts and input data are prepared before each
 * timed loop, so their cost stays out of the figures. A failed step ends the benchmark with an
 * error instead of timing a broken run.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"
#include "norvex/receipts/service.h"

namespace norvex::receipts {
namespace {

// ApplyEnvelope of a fresh "mailbox_imported" receipt for one of A's sent messages.
void BM_ApplyMailboxImported(benchmark::State& state) {
  auto a = messages::testing::OpenProfile("bench-a", 41);
  auto b = messages::testing::OpenProfile("bench-b", 42);
  if (!a || !b) return state.SkipWithError("open profiles");
  // Both directions are needed: A addresses the message to B, and B seals the receipt to A.
  auto bInA = messages::testing::AddContact(**a, **b);
  auto aInB = messages::testing::AddContact(**b, **a);
  if (!bInA || !aInB) return state.SkipWithError("introduce");
  const messages::Service msgs(*(*a)->Store, (*a)->StorageKey);
  const Service builds(nullptr);
  std::vector<protocol::DirectMessageEnvelope> receipts;
  // Prepares one receipt per iteration, since a receipt counts as new only once. Each needs a
  // message that A really sent to B, because a receipt acts only on a target that is its sender's
  // own.
  for (int64_t i = 0; i < state.max_iterations; ++i) {
    auto sent = msgs.SendDirect(kCtx, (*a)->Identity, *bInA, "hello");
    if (!sent) return state.SkipWithError("send");
    auto r = builds.BuildMailboxImportedEnvelope((*b)->Identity, *aInB, "direct_message",
                                                 sent->MessageID, "", "", Time(), Time());
    if (!r) return state.SkipWithError("build");
    receipts.push_back(std::move(*r));
  }
  const Service s(*(*a)->Store, (*a)->StorageKey);
  size_t next = 0;
  for (auto _ : state) {
    auto applied = s.ApplyEnvelope(kCtx, (*a)->Identity, receipts[next++]);
    // A duplicate skips the work being measured, so it stops the run rather than lowering the
    // average.
    if (!applied || applied->Duplicate) return state.SkipWithError("apply");
  }
}
// The fixed count makes max_iterations 1000, which bounds both the prepared receipts and the index
// into them.
BENCHMARK(BM_ApplyMailboxImported)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// ListRetryable(16) over 100,000 queued rows, all due.
void BM_ListRetryable16Of100000(benchmark::State& state) {
  auto p = messages::testing::OpenProfile("bench-queue", 43);
  if (!p) return state.SkipWithError("open profile");
  ManualClock clock(Time::FromUnix(1'750'000'000));
  // One transaction holds all the inserts, which spares a commit for each of the 100,000 rows.
  auto filled = sqlite::Conn(*(*p)->Store).InTx(kCtx, [&](sqlite::Conn db) -> Result<void> {
    const Service tx(db, (*p)->StorageKey, clock);
    protocol::DirectMessageEnvelope e{.Version = 1,
                                      .Type = "delivery_receipt",
                                      .SenderFingerprint = std::string(32, 'a'),
                                      .SenderDeviceID = "device-1234567890",
                                      .SenderIdentityKey = "",
                                      .SenderDeviceKey = "",
                                      .RecipientFingerprint = std::string(32, 'b'),
                                      .CreatedAtUnix = 1'750'000'000,
                                      .Nonce = "",
                                      .Ciphertext = std::string(300, 'c'),
                                      .Signature = std::string(86, 's')};
    for (int i = 0; i < 100000; ++i) {
      // The nonce is the only envelope field that changes, and queueing the same envelope again
      // would add no row. For i = 255 it is thirty zeros followed by "ff".
      e.Nonce = Sprintf("%032x", i);
      if (auto r = tx.QueueEnvelope(kCtx, std::string(32, 'b'), Time(), e, "mailbox_imported",
                                    "direct_message", Sprintf("%064x", i), "", "", "offline");
          !r) {
        return r;
      }
      // The clock ends 100 seconds past its start, so the rows, each due when queued, are all due
      // at listing time.
      clock.Advance(std::chrono::milliseconds(1));
    }
    return {};
  });
  if (!filled) return state.SkipWithError(filled.error().Text().c_str());
  const Service s(*(*p)->Store, (*p)->StorageKey, clock);
  for (auto _ : state) {
    // The rows have a count of 1, below the limit of 8, so none is filtered out by attempts.
    // Listing changes nothing, and each pass meets the same queue.
    auto list = s.ListRetryable(kCtx, Time(), 8, 16);
    if (!list || list->size() != 16) return state.SkipWithError("list");
    benchmark::DoNotOptimize(list->back().MessageID);
  }
}
BENCHMARK(BM_ListRetryable16Of100000)->Unit(benchmark::kMillisecond);

// Build (validate, encode, seal) one "file_downloaded" receipt.
void BM_BuildFileDownloaded(benchmark::State& state) {
  auto a = messages::testing::OpenProfile("bench-build-a", 44);
  auto b = messages::testing::OpenProfile("bench-build-b", 45);
  if (!a || !b) return state.SkipWithError("open profiles");
  // One direction is enough, as B only seals to A and nothing is opened.
  auto aInB = messages::testing::AddContact(**b, **a);
  if (!aInB) return state.SkipWithError("introduce");
  const Service builds(nullptr);
  const std::string offer(64, 'f');
  for (auto _ : state) {
    auto r = builds.BuildFileDownloadedEnvelope((*b)->Identity, *aInB, offer, Time());
    if (!r) return state.SkipWithError("build");
    // Uses the signature so that the compiler cannot drop the build as unused work.
    benchmark::DoNotOptimize(r->Signature);
  }
}
BENCHMARK(BM_BuildFileDownloaded)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvex::receipts
