#include <benchmark/benchmark.h>

#include <string>

#include "norvex/base/json.h"

namespace norvex {
namespace {

// A record the size of a large message: a few small fields and 1 MiB of mixed-script text.
nlohmann::ordered_json largeRecord() {
  const std::string line =
      "Hello, wörld — naïve café, 你好世界, привет мир 🙂 <ok> & done\n";
  std::string body;
  body.reserve((1 << 20) + line.size());
  while (body.size() < (1 << 20)) body += line;
  body.resize(1 << 20);
  // Cutting the text may split a rune; keep it valid so the fast path is what is measured.
  while ((static_cast<unsigned char>(body.back()) & 0xC0) == 0x80) body.pop_back();
  if (static_cast<unsigned char>(body.back()) >= 0xC0) body.pop_back();
  nlohmann::ordered_json j;
  j["id"] = "9f86d081884c7d659a2feaa0c55ad015";
  j["from"] = "peer-a";
  j["sent"] = int64_t{1700000000123456789};
  j["seq"] = 42;
  j["body"] = std::move(body);
  return j;
}

void BM_CanonicalJSON1MiB(benchmark::State& state) {
  const nlohmann::ordered_json j = largeRecord();
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> s = CanonicalJSON(j);
    bytes = s->size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CanonicalJSON1MiB)->Unit(benchmark::kMillisecond);

void BM_ParseJSON1MiB(benchmark::State& state) {
  const std::string text = *CanonicalJSON(largeRecord());
  for (auto _ : state) {
    Result<nlohmann::ordered_json> j = ParseJSON(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJSON1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvex
