// Two application objects on loopback: a 1 GiB file offered by A and downloaded by B over the
// file stream. Each run takes the first chunk of the cold source (the sender's snapshot is
// copied first), stops that download, and then downloads the whole file again from the kept
// snapshot: its first chunk, its rate and the cost of one chunk.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/random.h"
#include "norvex/files/service.h"

namespace norvex::app {
// Its own namespace: the benchmarks of this folder build as one unit.
namespace files_bench {
namespace {

namespace fs = std::filesystem;
using testing::Profile;
const Context kCtx = Context::Background();
constexpr int64_t kFileSize = int64_t{1} << 30;
constexpr int64_t kChunk = 65536;

// A and B open on loopback, each the other's contact, both advertised in the DHT, their jobs
// stopped so that no retry takes part in a measurement.
struct Pair {
  Profile a{"ann", testing::OfflineNetwork};
  Profile b{"bob", testing::OfflineNetwork};
  std::string error;

  Pair() {
    if (!a.open(testing::loopbackOptions(), true) || !b.open(testing::loopbackOptions(), true)) {
      error = a.openError + b.openError;
      return;
    }
    if (!testing::Introduce(a, b) || !a.publishSelf() || !b.publishSelf()) {
      error = "introduce the pair";
      return;
    }
    BootstrapTesting::stop(*a.app);
    BootstrapTesting::stop(*b.app);
  }
};

void writeRandomFile(const fs::path& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(1 << 20);
  for (int64_t done = 0; done < size;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(size - done, buf.size()));
    FillRandom(std::span(buf).first(n));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    done += static_cast<int64_t>(n);
  }
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double cpuMs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The milliseconds from start until the partial file holds a chunk, polled every 200 µs; -1
// when done came first or 120 s passed.
double untilFirstChunk(const fs::path& part, std::chrono::steady_clock::time_point start,
                       const std::atomic<bool>& done) {
  while (!done.load() && msSince(start) < 120'000) {
    std::error_code ec;
    if (fs::file_size(part, ec) >= static_cast<uintmax_t>(kChunk) && !ec) return msSince(start);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return -1;
}

void BM_FileDownload1GiB(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Pair pair;
    if (!pair.error.empty()) return state.SkipWithError(pair.error.c_str());
    const fs::path source = pair.a.dir / "big.bin";
    writeRandomFile(source, kFileSize);
    auto sent =
        pair.a.app->FilesModule().SendFileOffer(kCtx, pair.b.fingerprint(), source.string());
    if (!sent) return state.SkipWithError(sent.error().Text().c_str());
    const std::string id = sent->Transfer.TransferID;
    const bool offered = testing::eventually([&] {
      auto t =
          files::Service(pair.b.app->Store(), pair.b.storageKey()).LookupByTransferID(kCtx, id);
      return t && *t && (*t)->Status == files::kStatusReceivedOffer;
    });
    if (!offered) return state.SkipWithError("offer not received");
    const fs::path dest = pair.b.dir / "downloads" / "big.bin";
    const fs::path part = dest.string() + ".part";
    Files& bFiles = pair.b.app->FilesModule();
    state.ResumeTiming();

    // The cold source: the sender copies the file into its snapshot before the first chunk.
    auto [ctx, cancel] = WithCancel(kCtx);
    std::atomic<bool> done = false;
    auto start = std::chrono::steady_clock::now();
    std::thread first([&] {
      (void)bFiles.AcceptFileTransfer(ctx, id, "");
      done = true;
    });
    const double coldFirst = untilFirstChunk(part, start, done);
    cancel();
    first.join();
    if (coldFirst < 0) return state.SkipWithError("no first chunk from the cold source");

    // The kept snapshot: the partial file goes, so that the download starts over at 0.
    std::error_code ec;
    fs::remove(part, ec);
    done = false;
    FileTransferOutcome got;
    double receiverCpu = 0;
    const double processCpuBefore = cpuMs(CLOCK_PROCESS_CPUTIME_ID);
    start = std::chrono::steady_clock::now();
    std::thread whole([&] {
      const double before = cpuMs(CLOCK_THREAD_CPUTIME_ID);
      got = bFiles.AcceptFileTransfer(kCtx, id, "");
      receiverCpu = cpuMs(CLOCK_THREAD_CPUTIME_ID) - before;
      done = true;
    });
    const double keptFirst = untilFirstChunk(part, start, done);
    whole.join();
    const double wholeMs = msSince(start);
    const double processCpu = cpuMs(CLOCK_PROCESS_CPUTIME_ID) - processCpuBefore;
    if (got.Err) return state.SkipWithError(got.Err->Text().c_str());
    if (got.Transfer.Status != files::kStatusDownloaded || fs::file_size(dest) != kFileSize) {
      return state.SkipWithError("not downloaded whole");
    }
    const double chunks = static_cast<double>(kFileSize / kChunk);
    state.counters["cold_first_chunk_ms"] = coldFirst;
    state.counters["kept_first_chunk_ms"] = keptFirst;
    state.counters["download_ms"] = wholeMs;
    state.counters["MB_per_s"] = static_cast<double>(kFileSize) / 1e6 / (wholeMs / 1e3);
    state.counters["wall_ms_per_chunk"] = wholeMs / chunks;
    // The receiving thread decodes, opens, checks and hashes each chunk; the file stream's writer
    // writes, records and notes it, on a thread of its own counted in process_cpu.
    state.counters["receiver_cpu_ms_per_chunk"] = receiverCpu / chunks;
    // Both sides and both hosts' transport, all threads of the process.
    state.counters["process_cpu_ms_per_chunk"] = processCpu / chunks;
    state.PauseTiming();
    // The profiles' directories go with the pair; the copies are 3 GiB.
    fs::remove(source, ec);
    fs::remove(dest, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FileDownload1GiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace files_bench
}  // namespace norvex::app
