// Payloads of a file that is downloaded already: B holds what its delegate brings of a file until
// the user accepts (the "hold" mode), A's jobs take the payloads of its offer to B's delegate as
// shipped, and B accepts once the first of them are in its inbox: the accept downloads the file
// from A, and the copies that B fetches afterwards are deleted at the next inbox pass instead of
// being deferred (and rewritten) on every pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/random.h"
#include "norvex/crypto/sha256.h"
#include "segment.h"

namespace life {
namespace {

// The bytes a process has had written to storage for it (write_bytes of /proc/<pid>/io).
int64_t writtenBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

int64_t inboxRows(Program& p) {
  Json r = p.call({{"cmd", "inbox"}});
  return r.value("ok", false) ? r.value("rows", int64_t{-1}) : -1;
}

Json transferOf(Program& p, const std::string& id) {
  Json t = p.call({{"cmd", "transfer"}, {"transfer", id}});
  return t.value("ok", false) ? t["transfer"] : Json::object();
}

TEST(LifePayloadCopies, CopiesOfADownloadedFilesPayloadsAreDeletedAtTheNextPass) {
  Segment seg(3);
  if (!seg.ok) GTEST_SKIP() << seg.why;
  Program& a = seg.program(0);  // the sender
  Program& b = seg.program(1);  // the recipient
  Program& d = seg.program(2);  // b's mailbox delegate
  ASSERT_TRUE(b.configure([](norvex::config::Config& c) { c.Files.MailboxPayloadMode = "hold"; }));
  for (Program* p : {&a, &b, &d}) ASSERT_TRUE(p->start()) << p->why();
  std::string why;
  ASSERT_TRUE(makeContacts(a, b, &why)) << why;
  ASSERT_TRUE(makeContacts(b, d, &why)) << why;
  ASSERT_TRUE(d.must({{"cmd", "add_served_owner"}, {"fingerprint", b.fingerprint()}})) << d.why();
  ASSERT_TRUE(b.must({{"cmd", "add_delegate"}, {"fingerprint", d.fingerprint()}})) << b.why();
  ASSERT_TRUE(waitFor(
      [&] {
        return b.call({{"cmd", "publish_mailbox"}}).value("ok", false);
      },
      60s))
      << b.why();

  // More chunks than a fetch brings, so that B's accept comes while most are still at D.
  constexpr int64_t kSize = 120 * 65536 + 321;
  const fs::path source = a.dir() / "copies.bin";
  norvex::crypto::Sha256 digest;
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> block(static_cast<size_t>(kSize));
    norvex::FillRandom(block);
    digest.Update(block);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kSize));
  }
  auto offered = a.must({{"cmd", "offer_file"}, {"to", b.fingerprint()}, {"path", source}});
  ASSERT_TRUE(offered) << a.why();
  const std::string id = (*offered)["transfer"].value("transfer_id", std::string());
  ASSERT_TRUE(
      waitFor([&] { return transferOf(b, id).value("status", "") == "received_offer"; }, 60s));
  // A's job takes the payloads to D; B fetches the first of them and holds them.
  ASSERT_TRUE(waitFor([&] { return inboxRows(b) > 0; }, 240s)) << transferOf(a, id).dump() << "\n"
                                                               << a.log();
  auto accepted = b.must({{"cmd", "accept_file"}, {"transfer", id}}, 120s);
  ASSERT_TRUE(accepted) << b.why();
  ASSERT_EQ((*accepted)["transfer"].value("status", ""), "downloaded");
  ASSERT_EQ((*accepted)["transfer"].value("sha256", ""), digest.HexDigest());
  const size_t logAtDownload = b.log().size();

  // The copies that come after the download: each fetch brings some, the pass after it deletes
  // them. Watched until D has delivered the last of them and the inbox is empty.
  int64_t most = 0;
  int64_t seen = 0;
  const auto watch = [&](std::chrono::seconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      const int64_t rows = inboxRows(b);
      most = std::max(most, rows);
      if (rows > 0) ++seen;
      std::this_thread::sleep_for(200ms);
    }
  };
  const bool empty = waitFor(
      [&] {
        const int64_t rows = inboxRows(b);
        most = std::max(most, rows);
        return rows == 0 && transferOf(a, id).value("payload_mailbox_state", "") == "completed";
      },
      240s);
  EXPECT_TRUE(empty) << inboxRows(b) << " rows\n" << b.log();
  // A minute after: no row comes back, and B writes next to nothing.
  const int64_t before = writtenBytes(b.pid());
  watch(60s);
  const int64_t written = writtenBytes(b.pid()) - before;
  std::printf(
      "payload copies: at most %lld rows in the inbox after the download, %lld polls of "
      "the last minute found any; %lld bytes written in that minute\n",
      static_cast<long long>(most), static_cast<long long>(seen), static_cast<long long>(written));
  // What B fetched after the download: copies of payloads of a downloaded file, every one.
  const std::string later = b.log().substr(logAtDownload);
  int64_t copies = 0;
  const std::string record = R"("msg":"fetched delegated mailbox messages")";
  for (size_t at = later.find(record); at != std::string::npos; at = later.find(record, at + 1)) {
    const size_t n = later.find(R"("processed":)", at);
    if (n != std::string::npos) copies += std::atoll(later.c_str() + n + 12);
  }
  std::printf("payload copies fetched after the download: %lld\n", static_cast<long long>(copies));
  EXPECT_GT(copies, 0) << "no copy came after the download: the case was not met";
  EXPECT_EQ(inboxRows(b), 0);
  EXPECT_LT(written, int64_t{2} << 20);
  const Json t = transferOf(b, id);
  EXPECT_EQ(t.value("status", ""), "downloaded");
  EXPECT_EQ(t.value("bytes", int64_t{0}), kSize);
}

}  // namespace
}  // namespace life
