#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/format.h"
#include "norvex/base/test_util.h"

namespace norvex::app {
namespace {

// Four contacts answering 64 items each, half of them the same files: the merge, the item
// scores and the ranking of every hit's sources.
void BM_AggregateTrustedSearch4x64(benchmark::State& state) {
  std::vector<sharedLibraryPeerResult> reports;
  sharedSourceQualityMap stats;
  for (int p = 0; p < 4; ++p) {
    sharedLibraryPeerResult r;
    r.Contact.Fingerprint = Sprintf("peer%d", p);
    r.Contact.Nickname = Sprintf("Peer %d", p);
    stats[r.Contact.Fingerprint] = {.Successes = p, .Failures = 1, .LastSuccessAt = Time::Now()};
    for (int i = 0; i < 64; ++i) {
      const int n = i < 32 ? i : i + 100 * p;
      shares::SharedLibraryItem item;
      item.ItemID = Sprintf("%d-%d", p, i);
      item.Name = Sprintf("song %d live.flac", n);
      item.DisplayPath = "Music/albums/" + item.Name;
      item.ParentPath = "albums";
      item.Size = 1000 + n;
      item.ContentType = "audio/flac";
      r.Items.push_back(std::move(item));
    }
    reports.push_back(std::move(r));
  }
  for (auto _ : state) {
    auto result = aggregateTrustedSharedLibrarySearch("song live", 64, reports, stats, "balanced",
                                                      Time::Now());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_AggregateTrustedSearch4x64)->Unit(benchmark::kMicrosecond);

// A reconciliation pass over 1,024 tracked downloads that the transfer store does not show
// finished: every one read, nothing written.
void BM_ReconcileTracked1024(benchmark::State& state) {
  testing::TestApp profile;
  if (!profile.app) return state.SkipWithError(profile.openError.c_str());
  LibraryImpl& library = BootstrapTesting::library(*profile.app);
  std::vector<files::Transfer> transfers(1024);
  for (size_t i = 0; i < transfers.size(); ++i) transfers[i].TransferID = Sprintf("t%04d", i);
  shares::TrustedSearchSource source;
  source.Fingerprint = "peer";
  if (!library.trackSharedSourceTransfers(kCtx, transfers, Time::Now(), source)) {
    return state.SkipWithError("track");
  }
  for (auto _ : state) {
    if (!library.reconcileTrackedSharedSourceTransfers(kCtx)) return state.SkipWithError("pass");
  }
}
BENCHMARK(BM_ReconcileTracked1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::app
