/*
 * Checks the length, alphabet and uniqueness of identifiers, then draws bytes from several threads
 * at once.
 */
#include "norvex/base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "norvex/base/encoding.h"

namespace norvex {
namespace {

TEST(RandomTest, IdentifiersHaveTheirShape) {
  struct Case {
    const char* name;
    std::string (*make)();
    size_t length;
    std::string_view alphabet;
  } cases[] = {
      {"random id", NewRandomID, 16, "abcdefghijklmnopqrstuvwxyz234567"},
      {"transfer id", NewTransferID, 32, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    // A repeat would leave the set smaller than 100; with 80 or 128 random bits, chance alone
    // practically never causes one.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
      std::string id = c.make();
      EXPECT_EQ(id.size(), c.length) << c.name;
      EXPECT_EQ(id.find_first_not_of(c.alphabet), std::string::npos) << c.name << ": " << id;
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u) << c.name;
  }
  // Decoding gives back the 10 raw bytes behind the 16 characters.
  EXPECT_EQ(Base32Decode(NewRandomID())->size(), 10u);
}

TEST(RandomTest, BytesFromManyThreads) {
  EXPECT_TRUE(RandomBytes(0).empty());
  std::vector<Bytes> got(4);
  std::vector<std::thread> threads;
  // Each thread writes its own element, and the vector already has its full size, so the
  // references stay valid.
  for (auto& out : got) threads.emplace_back([&out] { out = RandomBytes(32); });
  // Joining comes before any read of the results.
  for (auto& t : threads) t.join();
  std::set<Bytes> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  for (const auto& b : got) EXPECT_EQ(b.size(), 32u);
}

}  // namespace
}  // namespace norvex
