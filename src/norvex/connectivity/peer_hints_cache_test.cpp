/*
 * Checks the peer hints cache through a real Service, in memory, on disk and in the host's
 * peerstore. The fixture runs a service without a host on a manual clock over a temporary
 * directory, so retention and rewrite intervals pass without waiting; restart() builds a new
 * service over the same directory and so shows what the file alone carries over. The seeding tests
 * at the end use peers with hosts instead, because a service without one seeds nothing. Several
 * tests delete the file and look whether it comes back, which tells a write from a skipped one.
 */
#include "norvex/connectivity/peer_hints_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/fs.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/connectivity_test_util.h"
#include "norvex/connectivity/holepunch/holepunch_test_util.h"

namespace norvex::connectivity {
namespace {

using namespace std::chrono_literals;
using holepunch::fixtures::peer;

// The number selects the fixture peer whose ID ends the hint, so hints with different numbers
// differ even at the same address.
std::string hintOf(uint8_t n, const std::string& addr = "/ip4/192.0.2.1/tcp/4001") {
  return addr + "/p2p/" + peer(n).String();
}

// A service without a host over a data directory of its own, on a clock the test moves.
class PeerHintsCacheTest : public testing::Test {
 protected:
  void SetUp() override { restart(); }

  // A new service over the same directory, as after a restart.
  void restart() {
    // The first argument is the host; with none, remembering touches only memory and the file.
    svc = Service::Start(nullptr, nullptr, nullptr, nullptr, fixtures::localIdentity("me"), clock);
    // Setting the directory also loads the file in it, so a test that writes the file by hand
    // calls restart() afterwards.
    svc->ConfigureFileDataDir(dir.path().string());
  }
  std::string cachePath() const { return (dir.path() / kPeerHintsCacheFile).string(); }
  std::string fileText() const {
    auto text = ReadFile(cachePath());
    // A missing or unreadable file reads as empty text, which file() then reports as a decode
    // failure.
    return text ? *text : "";
  }
  persistedPeerHintsFile file() const {
    persistedPeerHintsFile f;
    auto r = DecodeJSON(fileText(), f);
    EXPECT_TRUE(r) << r.error().Text();
    return f;
  }
  void writeFile(const std::string& text) const { ASSERT_TRUE(ReplaceFile(cachePath(), text)); }

  // Declared before svc, so the directory and the clock are destroyed after the fixture lets go of
  // the service.
  fixtures::TempDir dir;
  ManualClock clock{Time::FromUnix(1'700'000'000)};
  std::shared_ptr<Service> svc;
};

TEST_F(PeerHintsCacheTest, RememberedFileAgainstGolden) {
  const std::string sub = (dir.path() / "profile").string();
  svc->ConfigureFileDataDir(sub);  // missing: made on the first write
  svc->RememberPeerHints("BBBB", {hintOf(2), hintOf(2, "/ip4/192.0.2.2/udp/4001/quic-v1")});
  // Makes aaaa the newer entry, so it comes first in the file although it was remembered second,
  // and gives its time a fraction of a second to format.
  clock.Advance(1500ms);
  svc->RememberPeerHints(" aaaa ", {hintOf(1)});
  auto text = ReadFile(sub + "/peer_hints_cache.json");
  ASSERT_TRUE(text);
  std::string golden = *ReadFile(std::string(NORVEX_TESTDATA_DIR) + "/peer_hints_cache.json");
  // The golden file holds PEER1 and PEER2 in place of the peer IDs, which come from the fixture;
  // every occurrence is filled in before comparing.
  for (uint8_t n : {1, 2}) {
    const std::string name = "PEER" + std::to_string(n);
    for (size_t at; (at = golden.find(name)) != std::string::npos;) {
      golden.replace(at, name.size(), peer(n).String());
    }
  }
  EXPECT_EQ(*text, golden);

  struct stat st {};
  ASSERT_EQ(::stat((sub + "/peer_hints_cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file whose mode was changed keeps it across rewrites.
  ASSERT_EQ(::chmod((sub + "/peer_hints_cache.json").c_str(), 0640), 0);
  // A fingerprint not seen before, so the write is not skipped by the rewrite interval.
  svc->RememberPeerHints("cccc", {hintOf(3)});
  ASSERT_EQ(::stat((sub + "/peer_hints_cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A hint that failed three dials in a row leaves its entry at the next remember; one success
// in between starts the count again. The file keeps its three keys.
TEST_F(PeerHintsCacheTest, AHintThatKeepsFailingIsDroppedAtTheNextRemember) {
  const std::string stale = hintOf(1, "/ip4/192.0.2.1/tcp/1");
  const std::string fresh = hintOf(1, "/ip4/192.0.2.1/tcp/2");
  // One failure short of the limit; the success then clears the count and the next failure makes
  // it 1, so both hints are still accepted below.
  for (int i = 0; i < Service::kHintFailureLimit - 1; ++i) svc->noteHintDial(stale, false);
  svc->noteHintDial(stale, true);
  svc->noteHintDial(stale, false);
  svc->RememberPeerHints("abcd", {stale, fresh});
  EXPECT_EQ(svc->cachedPeerHints("abcd"), (std::vector<std::string>{stale, fresh}));
  // Adds two failures to the one already counted, which reaches the limit of three.
  for (int i = 1; i < Service::kHintFailureLimit; ++i) svc->noteHintDial(stale, false);
  svc->RememberPeerHints("abcd", {stale, fresh});
  EXPECT_EQ(svc->cachedPeerHints("abcd"), std::vector<std::string>{fresh});
  ASSERT_EQ(file().Peers.size(), 1u);
  EXPECT_EQ(file().Peers[0].AddressHints, std::vector<std::string>{fresh});
}

TEST_F(PeerHintsCacheTest, RememberNormalisesAndReplaces) {
  // The blank hint is dropped, and the two spellings of the same hint become one after trimming.
  svc->RememberPeerHints("  ABCD ", {"", hintOf(1), "  " + hintOf(1) + " "});
  EXPECT_EQ(svc->cachedPeerHints("abcd"), std::vector<std::string>{hintOf(1)});
  EXPECT_EQ(svc->cachedPeerHints(" ABCD"), std::vector<std::string>{hintOf(1)});
  svc->RememberPeerHints("abcd",
                         {hintOf(3, "/ip4/192.0.2.9/tcp/9"), hintOf(3, "/ip4/192.0.2.3/tcp/3")});
  // Replaced, not merged, and sorted.
  EXPECT_EQ(svc->cachedPeerHints("abcd"),
            (std::vector<std::string>{hintOf(3, "/ip4/192.0.2.3/tcp/3"),
                                      hintOf(3, "/ip4/192.0.2.9/tcp/9")}));
  ASSERT_EQ(file().Peers.size(), 1u);
  EXPECT_EQ(file().Peers[0].Fingerprint, "abcd");
}

// Deliveries remember the same hints again and again; only a change, or the passing of the
// rewrite interval, writes the file.
TEST_F(PeerHintsCacheTest, TheSameHintsAgainRewriteTheFileOnlyNowAndThen) {
  svc->RememberPeerHints("abcd", {hintOf(1)});
  ASSERT_TRUE(std::filesystem::exists(cachePath()));
  // With the file gone, its absence after the next remember proves that nothing was written.
  std::filesystem::remove(cachePath());
  // One second short of the interval, so the unchanged hints are still skipped.
  clock.Advance(kPeerHintsRewriteInterval - 1s);
  svc->RememberPeerHints("abcd", {hintOf(1)});
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
  EXPECT_EQ(svc->cachedPeerHints("abcd"), std::vector<std::string>{hintOf(1)});

  // Changed hints write at once, though the interval has not passed, and this write starts the
  // interval anew.
  svc->RememberPeerHints("abcd", {hintOf(1), hintOf(1, "/ip4/192.0.2.7/tcp/7")});
  ASSERT_TRUE(std::filesystem::exists(cachePath()));
  std::filesystem::remove(cachePath());
  // Exactly the interval is enough, because the skip needs strictly less.
  clock.Advance(kPeerHintsRewriteInterval);
  svc->RememberPeerHints("abcd", {hintOf(1), hintOf(1, "/ip4/192.0.2.7/tcp/7")});
  ASSERT_TRUE(std::filesystem::exists(cachePath()));
  EXPECT_EQ(file().Peers.at(0).UpdatedAt, clock.Now());

  // A new data directory gets its file at once.
  const std::string other = (dir.path() / "other").string();
  svc->ConfigureFileDataDir(other);
  // Same hints at the same instant as the last write: only the different path makes this one due.
  svc->RememberPeerHints("abcd", {hintOf(1), hintOf(1, "/ip4/192.0.2.7/tcp/7")});
  EXPECT_TRUE(std::filesystem::exists(other + "/" + std::string(kPeerHintsCacheFile)));
}

// Each call is left with no hints or no fingerprint after cleaning and returns before it reaches
// the map or the file.
TEST_F(PeerHintsCacheTest, BlankHintsOrFingerprintChangeNothing) {
  svc->RememberPeerHints("abcd", {" ", ""});
  svc->RememberPeerHints("  ", {hintOf(1)});
  EXPECT_TRUE(svc->cachedPeerHints("abcd").empty());
  EXPECT_FALSE(std::filesystem::exists(cachePath()));
}

TEST_F(PeerHintsCacheTest, ExpiredEntriesAreDroppedFromMemoryFirst) {
  svc->RememberPeerHints("old", {hintOf(1)});
  clock.Advance(kPeerHintsRetention);
  EXPECT_EQ(svc->cachedPeerHints("old").size(), 1u);  // exactly seven days still holds
  clock.Advance(1s);
  EXPECT_TRUE(svc->cachedPeerHints("old").empty());
  // The lookup that dropped the entry changed memory only.
  ASSERT_EQ(file().Peers.size(), 1u);  // the file keeps it until the next write
  // This snapshot is taken after the trim, so the expired entry leaves the file here.
  svc->RememberPeerHints("new", {hintOf(2)});
  ASSERT_EQ(file().Peers.size(), 1u);
  EXPECT_EQ(file().Peers[0].Fingerprint, "new");
}

TEST_F(PeerHintsCacheTest, AtMostTheNewestEntriesAreKept) {
  // Two oldest at the same time: the one whose fingerprint sorts last goes.
  svc->RememberPeerHints("fp-old-a", {hintOf(1)});
  svc->RememberPeerHints("fp-old-b", {hintOf(1)});
  // With the two old entries this makes 2 + 127 = 129, one over the limit of 128. The clock moves
  // before each one, so all are newer than the old pair and the cut falls between those two.
  for (size_t i = 0; i < kPeerHintsMaxEntries - 1; ++i) {
    clock.Advance(1s);
    svc->RememberPeerHints("fp-" + std::to_string(1000 + i), {hintOf(2)});
  }
  const auto f = file();
  ASSERT_EQ(f.Peers.size(), kPeerHintsMaxEntries);
  // The last index is 126, so the newest entry is fp-1126.
  EXPECT_EQ(f.Peers.front().Fingerprint, "fp-" + std::to_string(1000 + kPeerHintsMaxEntries - 2));
  EXPECT_EQ(f.Peers.back().Fingerprint, "fp-old-a");
  EXPECT_TRUE(svc->cachedPeerHints("fp-old-b").empty());
  EXPECT_FALSE(svc->cachedPeerHints("fp-old-a").empty());
}

TEST_F(PeerHintsCacheTest, LoadKeepsTheNewerOfRepeatsAndStampsMissingTimes) {
  // The clock stands at 2023-11-14 22:13:20 UTC, so the entries of that day are within the seven
  // days and the one of 1 November is well past them. aaaa repeats with a later time, bbbb with an
  // equal one, cccc has no time and dddd no hints.
  writeFile(R"({"peers":[
    {"fingerprint":"AAAA","address_hints":[")" +
            hintOf(1) + R"("],"updated_at":"2023-11-14T00:00:00Z"},
    {"fingerprint":"aaaa","address_hints":[")" +
            hintOf(2) + R"("],"updated_at":"2023-11-14T01:00:00Z"},
    {"fingerprint":"bbbb","address_hints":[")" +
            hintOf(3) + R"("],"updated_at":"2023-11-14T01:00:00Z"},
    {"fingerprint":"BBBB","address_hints":[")" +
            hintOf(4) + R"("],"updated_at":"2023-11-14T01:00:00Z"},
    {"fingerprint":"cccc","address_hints":[")" +
            hintOf(5) + R"("]},
    {"fingerprint":"dddd","address_hints":[]},
    {"fingerprint":"eeee","address_hints":[")" +
            hintOf(6) + R"("],"updated_at":"2023-11-01T00:00:00Z"}
  ]})");
  restart();
  EXPECT_EQ(svc->cachedPeerHints("aaaa"), std::vector<std::string>{hintOf(2)});
  // On equal times the first in the file stays.
  EXPECT_EQ(svc->cachedPeerHints("bbbb"), std::vector<std::string>{hintOf(3)});
  EXPECT_TRUE(svc->cachedPeerHints("dddd").empty());
  EXPECT_TRUE(svc->cachedPeerHints("eeee").empty());  // older than seven days
  // Stamped with the load time: it lasts seven days from now.
  clock.Advance(kPeerHintsRetention);
  // Its age is now exactly seven days, the last moment at which it is still returned.
  EXPECT_EQ(svc->cachedPeerHints("cccc"), std::vector<std::string>{hintOf(5)});
}

TEST_F(PeerHintsCacheTest, DamagedOrUnreadableFilesLeaveTheCacheEmpty) {
  writeFile("not json");
  restart();
  auto r = svc->loadPersistedPeerHints();
  ASSERT_FALSE(r);
  // The n could begin null, so the first character the decoder refuses is the o after it.
  EXPECT_TRUE(r.error().Text().starts_with("decode peer hints cache: invalid character 'o'"))
      << r.error().Text();
  svc->RememberPeerHints("aaaa", {hintOf(1)});  // replaces the damaged file
  ASSERT_EQ(file().Peers.size(), 1u);

  std::filesystem::remove(cachePath());
  // Reading it fails with something other than a missing file, which the load would have taken as
  // an empty cache.
  std::filesystem::create_directory(cachePath());  // a directory cannot be read as the file
  auto unreadable = svc->loadPersistedPeerHints();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Text().starts_with("load peer hints cache: "))
      << unreadable.error().Text();
  // The failed load returned before replacing the map.
  EXPECT_EQ(svc->cachedPeerHints("aaaa"), std::vector<std::string>{hintOf(1)});  // as it was
}

TEST_F(PeerHintsCacheTest, AFailedWriteLeavesThePreviousFileWhole) {
  svc->RememberPeerHints("aaaa", {hintOf(1)});
  const std::string before = fileText();
  ASSERT_FALSE(before.empty());
  // Fault injection: a file-size limit below the next snapshot makes its write fail (as a full
  // disk would); the signal it raises is ignored so that the write returns its error instead.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Leaves room for the file as it is and 16 bytes more, far too little for the twenty hints
  // below.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(hintOf(2, "/ip4/192.0.2." + std::to_string(i) + "/tcp/1"));
  // Called directly to see the error, since RememberPeerHints returns none; the call after it goes
  // through the same failure from the service's side.
  auto failed =
      writePersistedPeerHintsFile(cachePath(), {persistedPeerHintEntry{"bbbb", many, clock.Now()}});
  svc->RememberPeerHints("bbbb", many);
  // The limit holds for the whole process, so it is lifted before the results are checked: a
  // failed ASSERT returns at once and would leave it in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("write peer hints cache: "))
      << failed.error().Text();
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(svc->cachedPeerHints("bbbb"), sanitizeAddressHints(many));  // memory is updated
}

// Every fingerprint is new, so each call writes its own snapshot, and 8 * 10 = 80 entries stay
// below the limit of 128, so none is trimmed. If the snapshot and its write were not under one
// lock, an older snapshot could be renamed last and the file would lack entries.
TEST_F(PeerHintsCacheTest, ConcurrentRemembersLeaveTheLastSnapshot) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        svc->RememberPeerHints("fp-" + std::to_string(t) + "-" + std::to_string(i),
                               {hintOf(static_cast<uint8_t>(t + 1))});
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto f = file();
  ASSERT_EQ(f.Peers.size(), size_t(kThreads * kEach));
  for (const auto& e : f.Peers) {
    EXPECT_EQ(svc->cachedPeerHints(e.Fingerprint), e.AddressHints) << e.Fingerprint;
  }
}

TEST(PeerHintsSeeding, RememberedHintsLetTheHostDialWithoutConnect) {
  fixtures::Peer a(1);
  fixtures::Peer b(2);
  p2p::host::fixtures::serveEcho(*b.host);
  // The only place where a learns the address of b.
  a.service->RememberPeerHints("peer-b", {b.hint()});
  CancelScope bounded(Context::Background(), 10s);
  // Remembering fills the peerstore but does not dial; the connection is made when the stream is
  // opened.
  EXPECT_TRUE(a.host->Conns().empty());
  auto opened =
      a.service->openLimitedStream(bounded, b.host->ID(), p2p::host::fixtures::kEcho, "test", 5s);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Path, "direct");
}

TEST(PeerHintsSeeding, AHintWithoutPeerIsCachedButSeedsNothing) {
  fixtures::Peer a(1);
  fixtures::TempDir dir;
  a.service->ConfigureFileDataDir(dir.path().string());
  // The second hint names no peer, which fails the parse of the whole list, so the valid first
  // hint is not seeded either.
  const std::vector<std::string> hints = {hintOf(7), "/ip4/192.0.2.8/tcp/8"};
  a.service->RememberPeerHints("peer", hints);
  EXPECT_EQ(a.service->cachedPeerHints("peer"), sanitizeAddressHints(hints));
  EXPECT_TRUE(a.host->Peerstore().Addrs(peer(7)).empty());
  // The same valid hint on its own does seed, which shows that the hint beside it was the reason
  // above.
  a.service->RememberPeerHints("other", {hintOf(7)});
  EXPECT_EQ(a.host->Peerstore().Addrs(peer(7)).size(), 1u);
}

}  // namespace
}  // namespace norvex::connectivity
