// Downloads that break off between two programs: a sender that stalls mid-file and a disk that
// fills up under the receiver. Either way the download ends "download_failed" with its partial
// file kept, nothing else of the receiver's profile changes, and the next accept finishes it.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "random_file.h"
#include "segment.h"

namespace life {
namespace {

using life::digestOf;
using life::writeRandomFile;

int64_t sizeOf(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// a offers a fresh random file of size to b; the transfer id once b holds the offer, and the
// file's digest.
struct Offered {
  std::string id;
  std::string sha256;
  fs::path source;
};
std::optional<Offered> offer(Program& a, Program& b, const std::string& name, int64_t size) {
  Offered o;
  o.source = a.dir() / name;
  o.sha256 = writeRandomFile(o.source, size);
  auto sent = a.must({{"cmd", "offer_file"}, {"to", b.fingerprint()}, {"path", o.source}});
  if (!sent) return std::nullopt;
  o.id = (*sent)["transfer"].value("transfer_id", std::string());
  const bool seen = waitFor(
      [&] {
        Json t = b.call({{"cmd", "transfer"}, {"transfer", o.id}});
        return t.value("ok", false) && t["transfer"].value("status", "") == "received_offer";
      },
      60s);
  if (!seen) return std::nullopt;
  return o;
}

Json transferOf(Program& p, const std::string& id) {
  Json t = p.call({{"cmd", "transfer"}, {"transfer", id}});
  return t.value("ok", false) ? t["transfer"] : Json::object();
}

// The newest progress record of the transfer in that stage, from the program's diagnostics.
Json progressOf(Program& p, const std::string& id, const std::string& stage) {
  Json d = p.call({{"cmd", "diagnostics"}});
  Json found = Json::object();
  std::function<void(const Json&)> walk = [&](const Json& j) {
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (k == "recent_file_progress" && v.is_array()) {
          for (const Json& e : v) {
            if (e.value("transfer_id", "") == id && e.value("stage", "") == stage) found = e;
          }
        } else {
          walk(v);
        }
      }
    } else if (j.is_array()) {
      for (const Json& e : j) walk(e);
    }
  };
  walk(d);
  return found;
}

// The sender stops (SIGSTOP) a quarter into the file and stays stopped: the receiver's accept
// ends by itself, the download reads "download_failed" with its error, the partial file holds
// exactly the bytes recorded, and once the sender runs again the next accept resumes from there.
TEST(LifeTransferFaults, AStalledSenderFailsTheDownloadAndTheNextAcceptResumesIt) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  ASSERT_TRUE(a.start()) << a.why();
  ASSERT_TRUE(b.start()) << b.why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  constexpr int64_t kSize = int64_t{64} << 20;
  auto o = offer(a, b, "stall.bin", kSize);
  ASSERT_TRUE(o) << a.why();

  Json first;
  std::thread accept([&] { first = b.call({{"cmd", "accept_file"}, {"transfer", o->id}}, 300s); });
  const fs::path dest = b.dir() / "downloads" / "stall.bin";
  const fs::path part = dest.string() + ".part";
  const bool moving = waitFor([&] { return sizeOf(part) > kSize / 4; }, 120s);
  ::kill(a.pid(), SIGSTOP);
  const auto stalled = std::chrono::steady_clock::now();
  accept.join();
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
  if (!moving) ::kill(a.pid(), SIGCONT);
  ASSERT_TRUE(moving) << "the download never got a quarter in";
  std::printf("stalled sender: the accept ended %.1f s after the stop: %s\n", waited,
              first.value("error", std::string("(no error)")).c_str());
  EXPECT_FALSE(first.value("ok", true)) << first.dump();
  EXPECT_LT(waited, 150.0);

  // The retry job may try again meanwhile, and fails too while the sender stays stopped; between
  // its attempts the row reads failed.
  Json failed;
  EXPECT_TRUE(waitFor(
      [&] {
        failed = transferOf(b, o->id);
        return failed.value("status", "") == "download_failed";
      },
      150s))
      << failed.dump();
  ::kill(a.pid(), SIGCONT);
  EXPECT_FALSE(failed.value("last_error", "").empty()) << failed.dump();
  const int64_t kept = failed.value("bytes", int64_t{-1});
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kSize);
  EXPECT_EQ(sizeOf(part), kept) << "the partial file and the recorded count disagree";

  auto second = b.must({{"cmd", "accept_file"}, {"transfer", o->id}}, 300s);
  ASSERT_TRUE(second) << b.why();
  EXPECT_EQ((*second)["transfer"].value("status", ""), "downloaded");
  EXPECT_EQ(digestOf(dest), o->sha256);
  EXPECT_FALSE(fs::exists(part));
  const Json done = progressOf(b, o->id, "downloaded");
  EXPECT_EQ(done.value("resume_offset", int64_t{0}), kept) << done.dump();
}

// A thread in a mount namespace of its own, where a small tmpfs covers one directory: programs
// it starts write there, the rest of the machine never sees the mount, and the mount goes with
// the last process in the namespace.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& size)
      : thread_([this, dir, size] { loop(dir, size); }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
  }
  ~SmallDisk() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  const std::string& why() const { return why_; }
  bool ok() const { return why_.empty(); }
  // Runs fn on the namespace's thread and waits for it.
  void run(const std::function<void()>& fn) {
    bool finished = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([&] {
        fn();
        std::lock_guard l(mu_);
        finished = true;
      });
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished; });
  }
  // Gives the tmpfs a new size, on the namespace's thread.
  bool resize(const fs::path& dir, const std::string& size) {
    bool ok = false;
    run([&] {
      ok = ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) == 0;
    });
    return ok;
  }

 private:
  void loop(const fs::path& dir, const std::string& size) {
    std::string why;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (::unshare(CLONE_NEWNS) != 0) {
      why = "unshare a mount namespace: " + std::string(std::strerror(errno));
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      why = "keep the namespace's mounts to itself: " + std::string(std::strerror(errno));
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why = "mount a tmpfs: " + std::string(std::strerror(errno));
    }
    std::unique_lock lock(mu_);
    why_ = why;
    ready_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      cv_.notify_all();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool done_ = false;
  std::string why_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

// The receiver's downloads folder is a 4 MiB disk. A small file fits; a 12 MiB one fills it:
// the accept fails with the disk's own words on the transfer, the partial file stays, the small
// file, the contact and the conversation are as they were, and once there is room the next
// accept finishes the file.
TEST(LifeTransferFaults, ADiskThatFillsUpFailsTheDownloadAndKeepsTheRest) {
  Segment seg(2);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);
  Program& b = seg.program(1);
  const fs::path downloads = b.dir() / "downloads";
  SmallDisk disk(downloads, "4m");
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  ASSERT_TRUE(a.start()) << a.why();
  bool started = false;
  disk.run([&] { started = b.start(); });
  ASSERT_TRUE(started) << b.why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  ASSERT_TRUE(a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "before"}}));
  ASSERT_TRUE(waitFor([&] { return b.hasInbound(a.fingerprint(), "before"); }, 60s));

  auto small = offer(a, b, "small.bin", 65536 * 3 + 17);
  ASSERT_TRUE(small) << a.why();
  auto got = b.must({{"cmd", "accept_file"}, {"transfer", small->id}}, 120s);
  ASSERT_TRUE(got) << b.why();
  const fs::path smallPath = (*got)["transfer"].value("local_path", std::string());
  ASSERT_EQ(smallPath.parent_path(), downloads);

  auto big = offer(a, b, "big.bin", int64_t{12} << 20);
  ASSERT_TRUE(big) << a.why();
  const Json failed = b.call({{"cmd", "accept_file"}, {"transfer", big->id}}, 300s);
  std::printf("full disk: %s\n", failed.value("error", std::string("(no error)")).c_str());
  EXPECT_FALSE(failed.value("ok", true)) << failed.dump();
  const Json card = transferOf(b, big->id);
  EXPECT_EQ(card.value("status", ""), "download_failed") << card.dump();
  EXPECT_NE(lower(card.value("last_error", "")).find("no space left on device"), std::string::npos)
      << card.dump();
  const fs::path part = downloads / "big.bin.part";
  int64_t partSize = -1;
  std::string smallDigest;
  disk.run([&] {
    partSize = sizeOf(part);
    smallDigest = digestOf(smallPath);
  });
  EXPECT_GE(partSize, card.value("bytes", int64_t{0})) << "the partial file is gone or short";
  EXPECT_GT(partSize, 0);
  EXPECT_EQ(smallDigest, small->sha256);
  const Json smallCard = transferOf(b, small->id);
  EXPECT_EQ(smallCard.value("status", ""), "downloaded") << smallCard.dump();
  EXPECT_TRUE(b.hasInbound(a.fingerprint(), "before"));
  ASSERT_TRUE(a.must({{"cmd", "send"}, {"to", b.fingerprint()}, {"text", "after"}}));
  EXPECT_TRUE(waitFor([&] { return b.hasInbound(a.fingerprint(), "after"); }, 60s));

  ASSERT_TRUE(disk.resize(downloads, "64m"));
  auto again = b.must({{"cmd", "accept_file"}, {"transfer", big->id}}, 300s);
  ASSERT_TRUE(again) << b.why();
  EXPECT_EQ((*again)["transfer"].value("status", ""), "downloaded");
  std::string bigDigest;
  disk.run([&] { bigDigest = digestOf(downloads / "big.bin"); });
  EXPECT_EQ(bigDigest, big->sha256);
  // B's programs end before the namespace's thread, which holds the mount.
  EXPECT_TRUE(b.stop());
}

}  // namespace
}  // namespace life
