// A large file between two programs, over TCP and then over QUIC: the receiver's one accept
// downloads it whole, both sides record the same digest, the bytes are the sender's, and neither
// program ran into a deadline on the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "random_file.h"
#include "segment.h"

namespace life {
namespace {

using life::digestOf;
using life::writeRandomFile;

// 256 MiB with NORVEX_LARGE_FILE_TESTS=1, or NORVEX_LARGE_FILE_MIB mebibytes (the 1 GiB
// benchmark); 32 MiB keeps the sanitized run of CI within its time and still takes hundreds of
// chunks and several congestion windows over either transport.
int64_t fileSize() {
  if (const char* mib = std::getenv("NORVEX_LARGE_FILE_MIB")) {
    if (const long long n = std::atoll(mib); n > 0) return int64_t{n} << 20;
  }
  const char* large = std::getenv("NORVEX_LARGE_FILE_TESTS");
  return large != nullptr && std::string(large) == "1" ? int64_t{256} << 20 : int64_t{32} << 20;
}

TEST(LifeLargeFile, OneAcceptDownloadsItWholeOverTCPThenOverQUIC) {
  const int64_t size = fileSize();
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC" : "TCP");
    Segment seg(2);
    if (!seg.ok) GTEST_SKIP() << seg.why;
    Program& a = seg.program(0);
    Program& b = seg.program(1);
    for (Program* p : {&a, &b}) {
      ASSERT_TRUE(p->configure([&](norvex::config::Config& c) { c.Network.EnableQuic = quic; }));
      ASSERT_TRUE(p->start()) << p->why();
    }
    std::string why;
    ASSERT_TRUE(makeContacts(a, b, &why)) << why;
    const fs::path source = a.dir() / "big.bin";
    const std::string want = writeRandomFile(source, size);

    auto offered = a.must({{"cmd", "offer_file"}, {"to", b.fingerprint()}, {"path", source}});
    ASSERT_TRUE(offered) << a.why();
    const std::string id = (*offered)["transfer"].value("transfer_id", std::string());
    EXPECT_EQ((*offered)["transfer"].value("sha256", std::string()), want);
    Json seen;
    ASSERT_TRUE(waitFor(
        [&] {
          seen = b.call({{"cmd", "transfer"}, {"transfer", id}});
          return seen.value("ok", false) &&
                 seen["transfer"].value("status", "") == "received_offer";
        },
        60s))
        << seen.dump();

    const uint64_t udpBefore = seg.udpDatagrams();
    const uint64_t tcpBefore = seg.tcpSegments();
    const double cpuA = a.cpuSeconds();
    const double cpuB = b.cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto accepted = b.must({{"cmd", "accept_file"}, {"transfer", id}}, 600s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(accepted) << b.why();
    const Json& t = (*accepted)["transfer"];
    // The CPU both programs spent on the download, per GiB moved: the sender's snapshot copy
    // and serving, the receiver's opening, checking, writing and recording.
    const double gib = static_cast<double>(size) / double(int64_t{1} << 30);
    std::printf(
        "%s: %lld bytes in %.1f s (%.1f MB/s), %llu UDP datagrams, %llu TCP segments, "
        "CPU s/GiB sender %.2f receiver %.2f\n",
        quic ? "QUIC" : "TCP", static_cast<long long>(size), seconds,
        static_cast<double>(size) / 1e6 / seconds,
        static_cast<unsigned long long>(seg.udpDatagrams() - udpBefore),
        static_cast<unsigned long long>(seg.tcpSegments() - tcpBefore),
        (a.cpuSeconds() - cpuA) / gib, (b.cpuSeconds() - cpuB) / gib);
    EXPECT_EQ(t.value("status", ""), "downloaded");
    EXPECT_EQ(t.value("bytes", int64_t{0}), size);
    EXPECT_EQ(t.value("sha256", std::string()), want);
    EXPECT_EQ(digestOf(t.value("local_path", std::string())), want);
    // The bytes went the way asked for. The kernel counts a run of QUIC packets it segments
    // itself as one datagram, so a run of up to 64 KiB is what is counted at least.
    const uint64_t udp = seg.udpDatagrams() - udpBefore;
    const uint64_t tcp = seg.tcpSegments() - tcpBefore;
    const auto runs = static_cast<uint64_t>(size >> 16);
    EXPECT_GT(quic ? udp : tcp, runs);
    EXPECT_LT(quic ? tcp : udp, 100u);
    // The sender took none of it to a mailbox while the recipient was downloading it.
    auto sent = a.must({{"cmd", "transfer"}, {"transfer", id}});
    ASSERT_TRUE(sent) << a.why();
    EXPECT_EQ((*sent)["transfer"].value("payload_mailbox_state", "?"), "") << sent->dump();
    for (Program* p : {&a, &b}) {
      EXPECT_EQ(p->log().find("deadline"), std::string::npos) << p->index();
      EXPECT_EQ(p->stderrText().find("deadline"), std::string::npos) << p->index();
    }
  }
}

}  // namespace
}  // namespace life
