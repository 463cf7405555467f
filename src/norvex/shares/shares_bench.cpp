/*
 * Times rebuilding and reading the shared-folder index over one large generated tree, and
 * trusted-search filtering, grouping and query splitting over data made in memory. The index
 * benchmarks share one Library, built and indexed on first use, and do their setup before the
 * timed loop. A rebuild is timed whole and also as its two halves, the walk and the store
 * transaction, so a slowdown can be placed in one of them.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/shares/service.h"
#include "norvex/shares/shares_internal.h"
#include "norvex/shares/shares_test_util.h"
#include "norvex/shares/trusted_search.h"

namespace norvex::shares {
namespace {

// A root of about 100,000 entries: 360 folders of 249 files and one folder of 10,000 files,
// indexed once into a store of its own.
struct Library {
  testing::TestStore db;
  testing::TempDir files;
  std::string root;
  std::vector<std::string> paths;
  ManualClock clock;

  // The small folders give 90,000 entries (360 folders and 89,640 files) and the wide one 10,001;
  // with the root that makes 100,002. A failed create or reindex aborts, because a partial tree
  // would still yield timings.
  Library() {
    root = files / "library";
    auto touch = [](const std::string& path) {
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
    };
    for (int d = 0; d < 360; ++d) {
      const std::string dir = root + "/folder" + std::to_string(d);
      testing::makeDir(dir);
      for (int f = 0; f < 249; ++f) touch(dir + "/track" + std::to_string(f) + ".mp3");
    }
    testing::makeDir(root + "/wide");
    for (int f = 0; f < 10'000; ++f) touch(root + "/wide/item" + std::to_string(f) + ".txt");
    paths = {root};
    if (!Service(*db.store, clock).Reindex(kCtx, paths)) std::abort();
  }
};

// Built on the first call and kept until the process ends, so later runs reuse the tree and its
// index. Call it before the timed loop, or the first run would time the build.
Library& library() {
  static Library* lib = new Library();
  return *lib;
}

void BM_ReindexWhole(benchmark::State& state) {
  Library& lib = library();
  Service service(*lib.db.store, lib.clock);
  int entries = 0;
  for (auto _ : state) {
    auto report = service.Reindex(kCtx, lib.paths);
    if (!report) state.SkipWithError(report.error().Text().c_str());
    entries = report ? report->Entries : 0;
  }
  state.counters["entries"] = entries;
}
BENCHMARK(BM_ReindexWhole)->Unit(benchmark::kMillisecond)->Iterations(5);

// What holds the store: the delete, the inserts and the commit, without the walk.
void BM_ReindexTransactionOnly(benchmark::State& state) {
  Library& lib = library();
  auto roots = NormalizeRoots(lib.paths);
  std::vector<Entry> entries;
  // Each row points at an Entry, so entries must outlive rows and must not grow once the rows are
  // made.
  if (!roots || !collectEntries(kCtx, *roots, lib.clock.Now(), entries)) std::abort();
  const std::vector<indexRow> rows = indexRows(entries);
  for (auto _ : state) {
    if (auto r = replaceIndex(kCtx, *lib.db.store, rows); !r) {
      state.SkipWithError(r.error().Text().c_str());
    }
  }
  state.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_ReindexTransactionOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReindexWalkOnly(benchmark::State& state) {
  Library& lib = library();
  auto roots = NormalizeRoots(lib.paths);
  for (auto _ : state) {
    // A new vector for each pass, since walkRoot appends; its growth and release are timed with
    // the walk.
    std::vector<Entry> entries;
    if (!roots || !collectEntries(kCtx, *roots, lib.clock.Now(), entries)) std::abort();
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(BM_ReindexWalkOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EnsureFreshNoRebuild(benchmark::State& state) {
  Library& lib = library();
  Service service(*lib.db.store, lib.clock);
  for (auto _ : state) {
    auto fresh = service.EnsureFresh(kCtx, lib.paths, Duration(0));
    // A true second value is taken as a rebuild, which would time a reindex instead of the check,
    // so it fails the run.
    if (!fresh || fresh->second) state.SkipWithError("rebuilt or failed");
  }
}
BENCHMARK(BM_EnsureFreshNoRebuild)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  Library& lib = library();
  Service service(*lib.db.store, lib.clock);
  for (auto _ : state) {
    // Two terms, one common, one rare: the scan reads every row.
    auto found = service.Search(kCtx, lib.paths, "track12 folder35", 64);
    if (!found) state.SkipWithError(found.error().Text().c_str());
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond);

void BM_BrowseTenThousandChildren(benchmark::State& state) {
  Library& lib = library();
  Service service(*lib.db.store, lib.clock);
  const std::string id = RootIDForPath(lib.root);
  for (auto _ : state) {
    auto listed = service.Browse(kCtx, lib.paths, id, "wide", 64);
    // The second value must be true for this folder of 10,000 files; false fails the run as an
    // error does.
    if (!listed || !listed->second) state.SkipWithError("browse failed");
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_BrowseTenThousandChildren)->Unit(benchmark::kMillisecond);

void BM_FilterAndGroupTenThousandHits(benchmark::State& state) {
  TrustedSearchResult result;
  // The extension outranks the content type, so every third hit counts as docs, not audio.
  // MinSources 2 also drops the hits where i % 4 is 0, leaving 5,000 of 10,000. Label and parent
  // repeat together every 1,400 hits, giving 1,400 groups.
  for (int i = 0; i < 10'000; ++i) {
    TrustedSearchHit hit;
    hit.Item.Name = "item" + std::to_string(i) + (i % 3 == 0 ? ".pdf" : ".mp3");
    hit.Item.RootLabel = "Root" + std::to_string(i % 7);
    hit.Item.ParentPath = "folder" + std::to_string(i % 200);
    hit.Item.ContentType = "audio/mpeg";
    hit.PeerCount = 1 + i % 4;
    result.Hits.push_back(std::move(hit));
  }
  const TrustedSearchFilter filter{"files", "audio", 2, "balanced"};
  for (auto _ : state) {
    auto filtered = ApplyTrustedSearchFilter(result, filter);
    auto groups = BuildTrustedSearchGroups(result);
    benchmark::DoNotOptimize(filtered);
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_FilterAndGroupTenThousandHits)->Unit(benchmark::kMillisecond);

// The splitter over a query of 100,000 words (about 689 KB when they are distinct, what one
// packet from a contact may carry): distinct (0), or one word repeated (1), where every word is
// read.
void BM_SearchTermsOfOneHundredThousandWords(benchmark::State& state) {
  std::string query;
  // Distinct words take five bytes plus their digits, 988,890 bytes in all; the repeated word
  // gives 500,000.
  for (int i = 0; i < 100000; ++i) {
    query += state.range(0) == 0 ? "word" + std::to_string(i) + " " : std::string("word ");
  }
  for (auto _ : state) {
    auto terms = searchTerms(query);
    benchmark::DoNotOptimize(terms);
  }
  // A rate in bytes lets the two arguments be compared although their queries differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(query.size()));
}
BENCHMARK(BM_SearchTermsOfOneHundredThousandWords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex::shares
