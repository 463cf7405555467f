/*
 * Times the receiving and the listing of one direct conversation against real profile stores. Both
 * benchmarks open two profiles, introduce them to each other, seal a batch of envelopes from one
 * to the other and then work on the recipient's store through a Service. The receive run stores
 * the batch anew in each iteration, while the list run stores it once before timing and only reads
 * it back.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/test_util.h"
#include "norvex/crypto/direct_messages.h"
#include "norvex/messages/messages.h"
#include "norvex/messages/messages_test_util.h"

namespace norvex::messages {
namespace {

constexpr int kMessages = 10000;
struct Pair {
  std::unique_ptr<testing::Profile> ann;
  std::unique_ptr<testing::Profile> bob;
};

// On false the state already carries the skip error, so the caller only has to return.
bool openPair(benchmark::State& state, Pair& p) {
  auto ann = testing::OpenProfile("ann", 0x11);
  auto bob = testing::OpenProfile("bob", 0x22);
  if (!ann || !bob) {
    state.SkipWithError("open profiles");
    return false;
  }
  p.ann = std::move(*ann);
  p.bob = std::move(*bob);
  if (!testing::Introduce(*p.ann, *p.bob)) {
    state.SkipWithError("introduce profiles");
    return false;
  }
  return true;
}

// Envelopes from Ann to Bob, sealed once, outside any timing.
std::vector<protocol::DirectMessageEnvelope> sealMany(const Pair& p) {
  // Bob's keys are read from Ann's store, so openPair must have introduced the two first.
  auto bob =
      GetConversationContact(kCtx, *p.ann->Store, p.ann->StorageKey, p.bob->Identity.Fingerprint)
          .value();
  std::vector<protocol::DirectMessageEnvelope> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    out.push_back(crypto::SealDirect(p.ann->Identity, bob,
                                     AsBytes(Sprintf("message number %d of the bench", i)))
                      .value());
  }
  return out;
}

// Taking in 10,000 distinct envelopes: checks, duplicate test, opening and both inserts.
void BM_ReceiveDirect10000(benchmark::State& state) {
  Pair p;
  if (!openPair(state, p)) return;
  const auto envelopes = sealMany(p);
  const Service svc = New(*p.bob->Store, p.bob->StorageKey);
  for (auto _ : state) {
    // The same envelopes come back in every iteration. Rows left from the previous one would make
    // ReceiveDirect report duplicates, so both tables are emptied while the clock is stopped.
    state.PauseTiming();
    (void)p.bob->Store->Exec(kCtx, "DELETE FROM messages");
    (void)p.bob->Store->Exec(kCtx, "DELETE FROM message_delivery");
    state.ResumeTiming();
    for (const auto& e : envelopes) {
      auto r = svc.ReceiveDirect(kCtx, p.bob->Identity, e);
      // A duplicate is neither opened nor written, so counting it would make the result look too
      // fast.
      if (!r || r->Duplicate) {
        state.SkipWithError(r ? "unexpected duplicate" : r.error().Text().c_str());
        return;
      }
    }
  }
  // Three iterations of 10,000 give 30,000 items.
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReceiveDirect10000)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading back a conversation of 10,000 messages, each with its envelope.
void BM_ListConversation10000(benchmark::State& state) {
  Pair p;
  if (!openPair(state, p)) return;
  const auto envelopes = sealMany(p);
  const Service svc = New(*p.bob->Store, p.bob->StorageKey);
  for (const auto& e : envelopes) {
    if (!svc.ReceiveDirect(kCtx, p.bob->Identity, e)) {
      state.SkipWithError("receive");
      return;
    }
  }
  for (auto _ : state) {
    // A conversation's id is the peer's fingerprint, which in Bob's store is Ann's.
    auto listed = svc.ListConversation(kCtx, p.ann->Identity.Fingerprint);
    if (!listed || listed->size() != static_cast<size_t>(kMessages)) {
      state.SkipWithError("list conversation");
      return;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ListConversation10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::messages
