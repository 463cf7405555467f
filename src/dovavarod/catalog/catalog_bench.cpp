#include <benchmark/benchmark.h>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/catalog/catalog_internal.h"

namespace dovavarod::catalog {
namespace {

// A window's copy of the filled record of one language.
void BM_Text(benchmark::State& state) {
  (void)Text("en");  // the table is built once, before the first measured call
  for (auto _ : state) {
    benchmark::DoNotOptimize(Text("de"));
  }
}
BENCHMARK(BM_Text);

// What building the language table costs: parsing the seven embedded files and filling each
// from English.
void BM_BuildTable(benchmark::State& state) {
  for (auto _ : state) {
    const auto english = parseTexts(embeddedTexts("en"));
    for (const Language& lang : kLanguages) {
      auto own = parseTexts(embeddedTexts(lang.Code));
      benchmark::DoNotOptimize(fillCatalogDefaults(*english, std::move(*own)));
    }
  }
}
BENCHMARK(BM_BuildTable)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dovavarod::catalog
