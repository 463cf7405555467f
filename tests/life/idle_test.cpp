// Idle programs rest: four programs that are contacts of each other, after one message each way
// between every two, spend next to no CPU time and send next to no datagrams for a minute.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "segment.h"

namespace life {
namespace {

TEST(LifeIdle, FourContactsAfterAMessageEachWayRestForAMinute) {
  constexpr int kPrograms = 4;
  constexpr int kPairs = kPrograms * (kPrograms - 1) / 2;
  // A minute; NORVEX_IDLE_SECONDS makes it longer for the figures (five minutes there).
  const char* longer = std::getenv("NORVEX_IDLE_SECONDS");
  const auto kIdle =
      std::chrono::seconds(longer != nullptr && std::atoi(longer) > 60 ? std::atoi(longer) : 60);
  Segment seg(kPrograms);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  for (int i = 0; i < kPrograms; ++i) {
    ASSERT_TRUE(seg.program(i).start()) << seg.program(i).why();
  }
  for (int i = 0; i < kPrograms; ++i) {
    for (int j = i + 1; j < kPrograms; ++j) {
      std::string why;
      ASSERT_TRUE(makeContacts(seg.program(i), seg.program(j), &why))
          << i << "-" << j << ": " << why;
    }
  }
  for (int i = 0; i < kPrograms; ++i) {
    for (int j = 0; j < kPrograms; ++j) {
      if (i == j) continue;
      Program& from = seg.program(i);
      const std::string text = "from " + std::to_string(i) + " to " + std::to_string(j);
      ASSERT_TRUE(
          from.must({{"cmd", "send"}, {"to", seg.program(j).fingerprint()}, {"text", text}}))
          << from.why();
    }
  }
  for (int i = 0; i < kPrograms; ++i) {
    for (int j = 0; j < kPrograms; ++j) {
      if (i == j) continue;
      const std::string text = "from " + std::to_string(i) + " to " + std::to_string(j);
      ASSERT_TRUE(waitFor(
          [&] { return seg.program(j).hasInbound(seg.program(i).fingerprint(), text); }, 60s))
          << text;
    }
  }

  std::vector<double> cpuBefore;
  for (int i = 0; i < kPrograms; ++i) cpuBefore.push_back(seg.program(i).cpuSeconds());
  const uint64_t udpBefore = seg.udpDatagrams();
  const uint64_t tcpBefore = seg.tcpSegments();
  std::this_thread::sleep_for(kIdle);  // the idle time is what is measured, not a wait for luck
  const uint64_t udp = seg.udpDatagrams() - udpBefore;
  const uint64_t tcp = seg.tcpSegments() - tcpBefore;
  const double seconds = std::chrono::duration<double>(kIdle).count();
  const double perConnection = static_cast<double>(udp) / seconds / kPairs;
  std::printf("idle %.0f s: %llu UDP datagrams (%.2f/s per connection), %llu TCP segments\n",
              seconds, static_cast<unsigned long long>(udp), perConnection,
              static_cast<unsigned long long>(tcp));
  for (int i = 0; i < kPrograms; ++i) {
    ASSERT_TRUE(seg.program(i).running()) << i;
    const double cpu = seg.program(i).cpuSeconds() - cpuBefore[static_cast<size_t>(i)];
    std::printf("program %d: %.3f s of CPU\n", i, cpu);
    EXPECT_LT(cpu, 0.3) << "program " << i;
  }
  EXPECT_LT(perConnection, 10.0);
}

}  // namespace
}  // namespace life
