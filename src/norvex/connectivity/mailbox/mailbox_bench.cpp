#include <benchmark/benchmark.h>

#include <string>

#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/mailbox/mailbox_test_util.h"
#include "norvex/connectivity/mailbox/service.h"

namespace norvex::mailbox {
namespace {

constexpr int kRows = 10000;

std::unique_ptr<testing::Peers> openPeers(benchmark::State& state) {
  auto p = testing::OpenPeers();
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return nullptr;
  }
  return std::move(*p);
}

// kRows queue items spread over the four states, updated one second apart.
bool fillQueue(benchmark::State& state, sqlite::Store& store) {
  const char* states[] = {"queued", "waiting_discovery", "ready", "deposited"};
  const Time t0 = Time::FromUnix(1'700'000'000);
  auto tx = store.Begin(kCtx);
  if (!tx) return false;
  for (int i = 0; i < kRows; ++i) {
    const std::string at = t0.Add(std::chrono::seconds(i)).FormatRFC3339Nano();
    auto r = tx->Exec(kCtx,
                      "INSERT INTO mailbox_queue (message_id, conversation_id, "
                      "recipient_fingerprint, state, endpoint_hints_json, queued_at, updated_at) "
                      "VALUES (?, 'c', 'r', ?, '[\"/ip4/10.0.0.1/tcp/4001/p2p/A\"]', ?, ?)",
                      Sprintf("m%05d", i), states[i % 4], at, at);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return false;
    }
  }
  return tx->Commit().has_value();
}

bool fillStored(benchmark::State& state, sqlite::Store& store) {
  auto tx = store.Begin(kCtx);
  if (!tx) return false;
  const std::string envelope(600, 'x');
  for (int i = 0; i < kRows; ++i) {
    auto r = tx->Exec(kCtx,
                      "INSERT INTO mailbox_messages (owner_fingerprint, message_id, "
                      "sender_fingerprint, recipient_fingerprint, envelope_json, stored_at) "
                      "VALUES (?, ?, 's', 'r', ?, '2023-11-14T22:13:20Z')",
                      Sprintf("owner-%d", i % 10), Sprintf("s%05d", i), AsBytes(envelope));
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return false;
    }
  }
  return tx->Commit().has_value();
}

// The three aggregate queries and the store under the lock, over 10,000 queue rows and
// 10,000 stored envelopes.
void BM_RefreshCounts(benchmark::State& state) {
  auto p = openPeers(state);
  if (!p || !fillQueue(state, *p->ann->Store) || !fillStored(state, *p->ann->Store)) return;
  for (auto _ : state) {
    if (auto r = ServiceInternals::refreshCounts(*p->mailbox, kCtx); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
}
BENCHMARK(BM_RefreshCounts)->Unit(benchmark::kMicrosecond);

// One history row written with its trim, on a table already at its thousand rows.
void BM_PublishHistoryInsertWithTrim(benchmark::State& state) {
  auto p = openPeers(state);
  if (!p) return;
  for (int i = 0; i < 1000; ++i) p->mailbox->NoteDelegatePublish("delegate", std::nullopt);
  for (auto _ : state) p->mailbox->NoteDelegatePublish("delegate", std::nullopt);
  if (!p->mailbox->State().LastError.empty()) {
    state.SkipWithError(p->mailbox->State().LastError.c_str());
  }
}
BENCHMARK(BM_PublishHistoryInsertWithTrim)->Unit(benchmark::kMicrosecond);

// The same for the prune history, whose trim folds the rows it drops into carried sums.
void BM_AutoPruneHistoryInsertWithFold(benchmark::State& state) {
  auto p = openPeers(state);
  if (!p) return;
  const char* classes[] = {"channel", "file_offer", "file_payload"};
  int i = 0;
  for (; i < 1000; ++i) p->mailbox->NoteAutoPrune(classes[i % 3], "age", 1, Time());
  for (auto _ : state) p->mailbox->NoteAutoPrune(classes[i++ % 3], "age", 1, Time());
  if (!p->mailbox->State().LastError.empty()) {
    state.SkipWithError(p->mailbox->State().LastError.c_str());
  }
}
BENCHMARK(BM_AutoPruneHistoryInsertWithFold)->Unit(benchmark::kMicrosecond);

// The deposit pass's listing: the 32 least recently updated ready items of 10,000 rows.
void BM_ListDepositable32Of10000(benchmark::State& state) {
  auto p = openPeers(state);
  if (!p || !fillQueue(state, *p->ann->Store)) return;
  for (auto _ : state) {
    auto items = p->mailbox->ListDepositable(kCtx, 32);
    if (!items || items->size() != 32) {
      state.SkipWithError("list depositable");
      return;
    }
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(BM_ListDepositable32Of10000)->Unit(benchmark::kMicrosecond);

std::unique_ptr<testing::Trio> openTrio(benchmark::State& state) {
  auto t = testing::OpenTrio();
  if (!t) {
    state.SkipWithError(t.error().Text().c_str());
    return nullptr;
  }
  return std::move(*t);
}

// rows stored envelopes (a sealed direct message each, about 600 bytes) spread over owners
// owner-0 ... owner-(owners-1), each owner's rows a millisecond apart.
bool fillOwners(benchmark::State& state, testing::Trio& t, sqlite::Store& store, int rows,
                int owners) {
  auto sealed = t.sendToOwner("stored for someone");
  if (!sealed) {
    state.SkipWithError(sealed.error().Text().c_str());
    return false;
  }
  const std::string envelope = *CanonicalJSON(protocol::ToJSON(*sealed));
  auto tx = store.Begin(kCtx);
  if (!tx) return false;
  const Time t0 = Time::FromUnix(1'700'000'000);
  for (int i = 0; i < rows; ++i) {
    auto r = tx->Exec(kCtx,
                      "INSERT INTO mailbox_messages (owner_fingerprint, message_id, "
                      "sender_fingerprint, recipient_fingerprint, envelope_json, stored_at) "
                      "VALUES (?, ?, 's', 'r', ?, ?)",
                      Sprintf("owner-%d", i % owners), Sprintf("f%06d", i), AsBytes(envelope),
                      t0.Add(std::chrono::milliseconds(i)).FormatRFC3339Nano());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return false;
    }
  }
  return tx->Commit().has_value();
}

// One deposit for the local owner into a table of 10,000 rows: the servability check, the
// duplicate lookups, the check of its sender and signature, the quota count and the insert.
// Each deposit is a new sealed message of the same sender, from one of eight sources.
void BM_StoreIncomingAt10000Rows(benchmark::State& state) {
  auto t = openTrio(state);
  if (!t || !fillOwners(state, *t, *t->o->Store, kRows, 10)) return;
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = t->sendToOwner(Sprintf("deposit %d", i));
    if (!e) return state.SkipWithError(e.error().Text().c_str());
    state.ResumeTiming();
    auto r = t->owner->StoreIncoming(kCtx, Sprintf("source-%d", i % 8), *e);
    if (!r) return state.SkipWithError(r.error().Text().c_str());
    i++;
  }
}
BENCHMARK(BM_StoreIncomingAt10000Rows)->Unit(benchmark::kMicrosecond)->Iterations(3000);

// A fetch's listing: the 32 oldest of one owner's 1,000 rows among 100,000 of 100 owners.
void BM_ListStoredForOwner32Of100000(benchmark::State& state) {
  auto t = openTrio(state);
  if (!t || !fillOwners(state, *t, *t->d->Store, 100000, 100)) return;
  for (auto _ : state) {
    auto rows = t->delegate->ListStoredForOwner(kCtx, "owner-42", 32);
    if (!rows || rows->size() != 32) return state.SkipWithError("list stored");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListStoredForOwner32Of100000)->Unit(benchmark::kMicrosecond);

// One inbox pass over 32 sealed direct messages: each opened, stored and its row deleted.
void BM_ProcessStored32(benchmark::State& state) {
  auto t = openTrio(state);
  if (!t) return;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 32; ++i) {
      auto e = t->sendToOwner("to process");
      if (!e) return state.SkipWithError(e.error().Text().c_str());
      if (auto r = t->owner->StoreIncoming(kCtx, "p", *e); !r) {
        return state.SkipWithError(r.error().Text().c_str());
      }
    }
    state.ResumeTiming();
    ProcessedRun run = t->owner->ProcessStored(kCtx, 32);
    if (run.Err || run.Envelopes.size() != 32) return state.SkipWithError("process stored");
  }
}
BENCHMARK(BM_ProcessStored32)->Unit(benchmark::kMillisecond)->Iterations(30);

// The delegate's check of an owner's credential against its accepted lease.
void BM_VerifyTransportCredential(benchmark::State& state) {
  auto t = openTrio(state);
  if (!t) return;
  const Lease l{.ServiceOfferID = "offer",
                .LeaseID = "lease",
                .OwnerFingerprint = t->o->Identity.Fingerprint,
                .DelegateFingerprint = t->d->Identity.Fingerprint,
                .AuthorizationID = "auth",
                .State = std::string(kLeaseStateAccepted),
                .LeaseExpiresAt = t->clock.Now().Add(std::chrono::hours(24))};
  if (!ServiceInternals::upsertLease(*t->delegate, l)) return state.SkipWithError("lease");
  const protocol::MailboxLeaseAuth auth{"offer", "lease", "auth", DeriveTransportToken(l)};
  for (auto _ : state) {
    if (auto r = t->delegate->VerifyTransportCredential(kCtx, l.OwnerFingerprint, auth); !r) {
      return state.SkipWithError(r.error().Text().c_str());
    }
  }
}
BENCHMARK(BM_VerifyTransportCredential)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norvex::mailbox
