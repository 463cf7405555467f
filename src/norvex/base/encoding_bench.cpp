/*
 * Measures codec throughput over one fixed 1 MiB pattern; encoders are rated by the bytes they
 * read and decoders by the characters they read, so the two rates of one codec have different
 * bases.
 */
#include <benchmark/benchmark.h>

#include "norvex/base/encoding.h"

namespace norvex {
namespace {

Bytes sample() {
  Bytes data(1 << 20);
  // The i >> 9 term shifts the pattern by one every 512 bytes, breaking the 256-byte period of i *
  // 131.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return data;
}

template <std::string (*Encode)(ByteView)>
void BM_Encode(benchmark::State& state) {
  const Bytes data = sample();
  for (auto _ : state) benchmark::DoNotOptimize(Encode(data));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

template <std::string (*Encode)(ByteView), Result<Bytes> (*Decode)(std::string_view)>
void BM_Decode(benchmark::State& state) {
  const std::string text = Encode(sample());
  for (auto _ : state) benchmark::DoNotOptimize(Decode(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Encode<Base64StdEncode>);
BENCHMARK(BM_Encode<Base32Encode>);
BENCHMARK(BM_Encode<HexEncode>);
BENCHMARK(BM_Decode<Base64StdEncode, Base64StdDecode>);
BENCHMARK(BM_Decode<Base32Encode, Base32Decode>);
BENCHMARK(BM_Decode<HexEncode, HexDecode>);

}  // namespace
}  // namespace norvex
