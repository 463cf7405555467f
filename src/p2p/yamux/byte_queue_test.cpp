#include "p2p/yamux/byte_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace p2p::yamux {
namespace {

// Random appends and reads against a deque of the same bytes: whatever way the queue makes room
// (moving its rest down or moving to a larger buffer), the bytes come out in order, and the
// buffer never holds much more than twice what was queued at its fullest.
TEST(ByteQueue, KeepsOrderAndBoundsItsBufferUnderEveryPattern) {
  struct Pattern {
    size_t maxAppend, maxRead;
  };
  for (const Pattern p : {Pattern{64, 64}, Pattern{4096, 16}, Pattern{16, 4096}, Pattern{1, 1}}) {
    std::mt19937 rng(7);
    ByteQueue q;
    std::deque<uint8_t> model;
    size_t peak = 0;
    uint8_t next = 0;
    std::vector<uint8_t> out;
    for (int step = 0; step < 4000; ++step) {
      std::vector<uint8_t> in(1 + rng() % p.maxAppend);
      for (auto& b : in) b = next++;
      q.append(in);
      model.insert(model.end(), in.begin(), in.end());
      peak = std::max(peak, model.size());
      out.resize(1 + rng() % p.maxRead);
      out.resize(q.read(out));
      ASSERT_EQ(out, std::vector<uint8_t>(model.begin(), model.begin() + out.size()))
          << "append " << p.maxAppend << " read " << p.maxRead << " step " << step;
      model.erase(model.begin(), model.begin() + out.size());
      ASSERT_EQ(q.size(), model.size());
    }
    std::vector<uint8_t> rest;
    q.take(rest);
    EXPECT_EQ(rest, std::vector<uint8_t>(model.begin(), model.end()));
    EXPECT_TRUE(q.empty());
    EXPECT_LE(rest.capacity(), 2 * (peak + p.maxAppend)) << "append " << p.maxAppend;
  }
}

}  // namespace
}  // namespace p2p::yamux
