#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/shares/service.h"
#include "norvex/shares/shares_test_util.h"

namespace norvex::shares {
namespace {

using testing::makeDir;
using testing::TempDir;
using testing::TestStore;
using SteadyClock = std::chrono::steady_clock;

// One write of the other thread: when it was asked for and when the store had done it.
struct Write {
  SteadyClock::time_point start;
  SteadyClock::time_point end;
  std::chrono::nanoseconds wait() const { return end - start; }
};

// Writes to the store every 10 ms until stopped, the way messages and receipts keep arriving
// while the index is rebuilt.
class Writer {
 public:
  explicit Writer(sqlite::Store& store) : store_(store) {
    if (!store_.Exec(kCtx, "CREATE TABLE probe_writes (n INTEGER NOT NULL)")) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~Writer() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Read only after Stop.
  const std::vector<Write>& writes() const { return writes_; }
  bool failed() const { return failed_; }

 private:
  void run() {
    for (int64_t n = 0; !stop_; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Write w;
      w.start = SteadyClock::now();
      if (!store_.Exec(kCtx, "INSERT INTO probe_writes (n) VALUES (?)", n)) failed_ = true;
      w.end = SteadyClock::now();
      writes_.push_back(w);
    }
  }

  sqlite::Store& store_;
  std::atomic<bool> stop_{false};
  bool failed_ = false;
  std::vector<Write> writes_;
  std::thread thread_;
};

std::chrono::nanoseconds longestWait(const std::vector<Write>& writes, SteadyClock::time_point from,
                                     SteadyClock::time_point to) {
  std::chrono::nanoseconds longest{0};
  for (const Write& w : writes) {
    if (w.end >= from && w.start <= to) longest = std::max(longest, w.wait());
  }
  return longest;
}

TEST(SharesConcurrency, WritesGoOnWhileTheDiskIsWalked) {
  TestStore db;
  TempDir files;
  const std::string root = files / "big";
  // 100 folders of 199 files: 20,001 entries with the root and the folders.
  for (int d = 0; d < 100; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    makeDir(dir);
    for (int f = 0; f < 199; ++f) {
      const std::string path = dir + "/f" + std::to_string(f) + ".txt";
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const std::vector<std::string> paths = {root};
  ManualClock clock;
  Service service(*db.store, clock);

  Writer writer(*db.store);
  const auto rebuildStart = SteadyClock::now();
  auto report = service.Reindex(kCtx, paths);
  const auto rebuildEnd = SteadyClock::now();
  ASSERT_TRUE(report) << errorText(report);
  EXPECT_EQ(report->Entries, 20'001);

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  writer.Stop();
  ASSERT_FALSE(writer.failed());

  // The first write held for a quarter of the rebuild or more is the one the transaction phase
  // held up. Were the transaction taken before the walk, that would be the first write asked for
  // after the rebuild began, and none could have been done before it started. Times are compared
  // only within this one run, so a slow machine slows both sides alike.
  const auto rebuild = rebuildEnd - rebuildStart;
  const Write* held = nullptr;
  for (const Write& w : writer.writes()) {
    if (w.end >= rebuildStart && w.start <= rebuildEnd && w.wait() >= rebuild / 4) {
      held = &w;
      break;
    }
  }
  int before = 0;
  int inside = 0;
  for (const Write& w : writer.writes()) {
    if (w.start < rebuildStart || w.end >= rebuildEnd) continue;
    ++inside;
    if (held != nullptr && w.end <= held->start) ++before;
  }
  EXPECT_GE(inside, 3) << "rebuild " << rebuild.count() / 1'000'000 << " ms";
  if (held != nullptr) {
    EXPECT_GE(before, 3) << "a write waited " << held->wait().count() / 1'000'000
                         << " ms of a rebuild of " << rebuild.count() / 1'000'000 << " ms";
  }
  const auto waited = longestWait(writer.writes(), rebuildStart, rebuildEnd);
  std::printf("rebuild %lld ms, longest write wait %lld ms, %d writes inside the rebuild\n",
              static_cast<long long>(rebuild.count() / 1'000'000),
              static_cast<long long>(waited.count() / 1'000'000), inside);
}

}  // namespace
}  // namespace norvex::shares
