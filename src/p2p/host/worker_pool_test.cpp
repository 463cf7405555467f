#include "p2p/host/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/testing/eventually.h"

namespace p2p::host {
namespace {

using namespace std::chrono_literals;

// Holds the pool's threads until opened.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  WorkerPool::Task Hold(std::atomic<int>* started = nullptr) {
    return [f = opened, started] {
      if (started) ++*started;
      f.wait();
    };
  }
};

const norvex::Eventually eventually(5s, 1ms);

TEST(WorkerPool, ServesKeysInTurn) {
  WorkerPool pool(1, 16, 1);
  Gate gate;
  auto hold = gate.Hold();
  ASSERT_TRUE(pool.TryPush(9, hold));
  std::mutex mu;
  std::string order;
  auto push = [&](uint64_t key, char name) {
    WorkerPool::Task t = [&, name] {
      std::lock_guard lock(mu);
      order += name;
    };
    ASSERT_TRUE(pool.TryPush(key, t));
  };
  // One key floods first; the others still come next, one task per key per turn.
  push(1, 'a');
  push(1, 'b');
  push(1, 'c');
  push(2, 'x');
  push(3, 'y');
  push(2, 'z');
  gate.open.set_value();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, "axybzc");
}

TEST(WorkerPool, OneKeyRunsAtMostItsShare) {
  WorkerPool pool(4, 16, 2);
  Gate gate;
  std::atomic<int> started = 0;
  for (int i = 0; i < 4; ++i) {
    auto t = gate.Hold(&started);
    ASSERT_TRUE(pool.TryPush(1, t));
  }
  std::promise<void> other;
  WorkerPool::Task t = [&] { other.set_value(); };
  ASSERT_TRUE(pool.TryPush(2, t));
  // Another key runs while the first one's extra tasks wait behind its own.
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  // A pool that let the key past its share would start the other two by now.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 2);
  EXPECT_LE(pool.Threads(), 3u);  // waiting past its share starts no thread
  gate.open.set_value();
  EXPECT_TRUE(eventually([&] { return started.load() == 4; }));
}

TEST(WorkerPool, AFullQueueMakesRoomForAKeyWithLessWaiting) {
  WorkerPool pool(1, 4, 1);
  Gate gate;
  std::atomic<int> holding = 0;
  auto hold = gate.Hold(&holding);
  ASSERT_TRUE(pool.TryPush(9, hold));
  ASSERT_TRUE(eventually([&] { return holding.load() == 1; }));  // out of the queue
  std::atomic<int> ran = 0, unrun = 0;
  // A task that counts whether it ran or went unrun.
  struct Probe {
    std::atomic<int>& unrun;
    bool done = false;
    ~Probe() {
      if (!done) ++unrun;
    }
  };
  auto task = [&] -> WorkerPool::Task {
    return [&, p = std::make_shared<Probe>(unrun)] {
      p->done = true;
      ++ran;
    };
  };
  for (int i = 0; i < 4; ++i) {
    auto t = task();
    ASSERT_TRUE(pool.TryPush(1, t));
  }
  struct Case {
    uint64_t key;
    bool accepted;
  } cases[] = {
      {2, true},   // the flood gives up its newest: 3 and 1 waiting
      {1, false},  // the flood cannot take it back from itself
      {2, true},   // 2 and 2
      {2, false},  // no fairer to swap again
      {3, true},   // 2, 1 and 1 (or 1, 2 and 1)
  };
  for (const auto& c : cases) {
    auto t = task();
    EXPECT_EQ(pool.TryPush(c.key, t), c.accepted) << "key " << c.key;
  }
  EXPECT_EQ(unrun.load(), 3 + 2);  // three evicted, two refused
  gate.open.set_value();
  EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
}

TEST(WorkerPool, IdleThreadsRetireAndComeBackForWork) {
  WorkerPool pool(8, 16, 8, 50ms);
  for (int round = 0; round < 2; ++round) {
    Gate gate;
    std::atomic<int> started = 0;
    for (int i = 0; i < 5; ++i) {
      auto t = gate.Hold(&started);
      ASSERT_TRUE(pool.TryPush(static_cast<uint64_t>(i), t));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 5; }));
    EXPECT_EQ(pool.Threads(), 5u);
    gate.open.set_value();
    EXPECT_TRUE(eventually([&] { return pool.Threads() == 0; })) << "round " << round;
  }
}

}  // namespace
}  // namespace p2p::host
