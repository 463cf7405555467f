// The decisions of the shared library's asking side that need no network: scores, merge and
// order of a trusted search, the source statistics and their bounds, the tracked downloads and
// their reconciliation, and the paths a download may write to.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/bootstrap_testing.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/modules_internal.h"
#include "norvex/app/testing/profile.h"
#include "norvex/base/test_util.h"
#include "norvex/base/text.h"
#include "norvex/files/service.h"
#include "norvex/invites/invites_test_util.h"
#include "norvex/shares/root.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Passed wherever the code under test takes the current time, so scores that depend on age come
// out the same on every run. Tests that go through the real library or an unparameterised prune
// use Time::Now() instead.
const Time kLibNow = Time::FromUnix(1'800'000'000);

// The expected scores below depend on this item's name, path and extension. Changing any of them
// means working the numbers out again.
shares::SharedLibraryItem reportPDF() {
  return {.ItemID = "i1",
          .RootID = "r1",
          .RootLabel = "Docs",
          .RelativePath = "report.pdf",
          .DisplayPath = "Docs/report.pdf",
          .Name = "report.pdf",
          .Size = 1000,
          .ContentType = "application/pdf"};
}

// With no nickname, error texts name the contact by its fingerprint, as "cc" in the
// TrustedSharedHit tests.
records::Contact libContact(std::string fp, std::string nick = "") {
  records::Contact c;
  c.Fingerprint = std::move(fp);
  c.Nickname = std::move(nick);
  return c;
}

// Each want is a sum of parts. The empty query leaves only 10 + 7 = 17, so those two do not depend
// on the terms, while 25 appears as soon as a term matches. "REPORT.pdf" comes to 682 although the
// item's name is in lower case, so case does not matter.
TEST(SharedLibrarySearch, ScoresTheNameThePathAndTheExtension) {
  const struct {
    std::string query;
    int64_t want;
  } cases[] = {
      {"report", 262},  // 10 + 120 + 100 + 25 + 7
      {"pdf", 272},     // 10 + 160 + 70 + 25 + 7
      {"REPORT.pdf", 10 + 260 + 240 + 140 + 25 + 7},
      {"", 10 + 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharedLibrarySearchScore(shares::searchTerms(c.query), reportPDF()), c.want)
        << c.query;
  }
}

TEST(SharedLibrarySearch, MergesByKeyAndOrdersHits) {
  // Keeps the item id, path and name of reportPDF(), so only the content type can stop the two
  // from merging.
  const auto pdfAs = [](std::string type) {
    auto item = reportPDF();
    item.ContentType = std::move(type);
    return item;
  };
  // Every folder shares one name and has no item id; only the path tells two of them apart.
  auto folder = [](std::string path) {
    return shares::SharedLibraryItem{.RootLabel = "R",
                                     .RelativePath = path,
                                     .DisplayPath = "R/" + path,
                                     .Name = "report",
                                     .IsDir = true};
  };
  std::vector<sharedLibraryPeerResult> reports;
  reports.push_back({.Contact = libContact("aa", "Ann"),
                     .Items = {reportPDF(), pdfAs("text/plain"), folder("x/report")}});
  reports.push_back(
      {.Contact = libContact("bb", "Bob"), .Items = {reportPDF(), folder("y/report")}});
  // A peer that failed counts in PeerErrors and not in PeersAnswered, and it adds no hits.
  reports.push_back({.Contact = libContact("cc"), .Err = NewError("unreachable")});
  // Five items go in, three from Ann and two from Bob. Their identical PDFs become one hit, which
  // leaves four.
  const auto result =
      aggregateTrustedSharedLibrarySearch("report", 0, reports, {}, "balanced", kLibNow);
  EXPECT_EQ(result.PeersAnswered, 2);
  EXPECT_EQ(result.PeerErrors, 1);
  ASSERT_EQ(result.Hits.size(), 4u) << "content types and folder paths keep hits apart";
  // A folder named as the term outscores the file; the two score alike and differ only in
  // their paths, so the display path orders them.
  EXPECT_EQ(result.Hits[0].Item.DisplayPath, "R/x/report");
  EXPECT_EQ(result.Hits[1].Item.DisplayPath, "R/y/report");
  // The file scores 262 by itself and the second peer that has it adds 35, giving 297. That lifts
  // it above the text/plain copy, which only Ann offers and which stays at 262.
  EXPECT_EQ(result.Hits[2].Score, 297);
  EXPECT_EQ(result.Hits[2].PeerCount, 2);
  EXPECT_EQ(result.Hits[2].PeerLabels, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(result.Hits[3].Item.ContentType, "text/plain");
  EXPECT_EQ(result.Hits[3].Score, 262);
  // Counted after merging: the PDF and the text/plain copy are two file hits, although three file
  // items were reported.
  EXPECT_EQ(result.FileHits, 2);
  EXPECT_EQ(result.FolderHits, 2);
  EXPECT_EQ(result.MultiSourceHits, 1);

  // Seven peers with different fingerprints offer the same file, which takes the bonus for further
  // peers to its upper bound.
  std::vector<sharedLibraryPeerResult> seven;
  for (int i = 0; i < 7; ++i) {
    seven.push_back({.Contact = libContact(std::string(1, static_cast<char>('a' + i))),
                     .Items = {reportPDF()}});
  }
  const auto many = aggregateTrustedSharedLibrarySearch("report", 1, seven, {}, "", kLibNow);
  ASSERT_EQ(many.Hits.size(), 1u);
  // Six further peers at 35 each would add 210. The expected 175 is five times 35, so the bonus
  // stops growing there, while PeerCount still reports all seven.
  EXPECT_EQ(many.Hits[0].Score, 262 + 175);
  EXPECT_EQ(many.Hits[0].PeerCount, 7);
}

TEST(SharedLibrarySearch, CutsAtTheLimitAndMarksTruncated) {
  std::vector<shares::SharedLibraryItem> items;
  // The items differ in id, path and size, so none of the 70 merge and the limit alone decides how
  // many remain.
  for (int i = 0; i < 70; ++i) {
    items.push_back({.ItemID = std::to_string(i),
                     .DisplayPath = "R/f" + std::to_string(i),
                     .Name = "f" + std::to_string(i),
                     .Size = i});
  }
  const auto result = aggregateTrustedSharedLibrarySearch(
      "f", 0, {{.Contact = libContact("aa"), .Items = items}}, {}, "", kLibNow);
  // The limit passed in is 0, which selects the default of 64. The six hits beyond it are dropped
  // and Truncated says so.
  EXPECT_EQ(result.Hits.size(), 64u);
  EXPECT_TRUE(result.Truncated);
  EXPECT_EQ(result.Hits[1].Item.Size, 1) << "equal scores: the smaller file first";
}

// 10,485,760 bytes in two seconds make an average rate of 5,242,880 bytes per second, which is
// checked directly further down.
sharedSourceQuality workedExample() {
  return {.Successes = 3,
          .Failures = 1,
          .LastSuccessAt = kLibNow.Add(-hours(2)),
          .LastFailureAt = kLibNow.Add(-hours(72)),
          .CompletedBytes = 10'485'760,
          .CompletedDurationNanos = std::chrono::nanoseconds(seconds(2)).count()};
}

TEST(SharedSourceQuality, ScoresByPreference) {
  // More failures than successes, and the latest failure is newer than the latest success. Its
  // scores fall below 0, so such a source ranks behind one with no record at all.
  const sharedSourceQuality older{
      .Successes = 1,
      .Failures = 2,
      .LastSuccessAt = kLibNow.Add(-hours(240)),
      .LastFailureAt = kLibNow.Add(-minutes(30)),
      .CompletedBytes = 300'000,
      .CompletedDurationNanos = std::chrono::nanoseconds(seconds(10)).count()};
  // One byte short of 262,144, with a duration of one nanosecond. Taken at face value the rate
  // would be enormous; so little data gives a rate of 0 instead, and "fastest" gains nothing from
  // it.
  const sharedSourceQuality small{.Successes = 1,
                                  .LastSuccessAt = kLibNow.Add(-hours(240)),
                                  .CompletedBytes = 262'143,
                                  .CompletedDurationNanos = 1};
  // Preferences are matched with their case: "Fastest" is not recognised and scores 284 like
  // "balanced", not 404. An empty record scores 0.
  const struct {
    const char* name;
    sharedSourceQuality q;
    std::string preference;
    int64_t want;
  } cases[] = {
      {"worked", workedExample(), "balanced", 284},
      {"worked", workedExample(), "fastest", 404},
      {"worked", workedExample(), "reliable", 532},
      {"worked", workedExample(), "recent", 91},
      {"worked", workedExample(), "Fastest", 284},
      {"older", older, "balanced", -91},
      {"older", older, "fastest", -121},
      {"older", older, "reliable", -173},
      {"older", older, "recent", -178},
      {"none", {}, "balanced", 0},
      {"none", {}, "recent", 0},
      {"small", small, "fastest", 100 + 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharedSourceQualityScore(false, kLibNow, c.preference, c.q), c.want)
        << c.name << " " << c.preference;
    // The leading flag adds a flat 5 whatever the preference or record, for example 284 becomes
    // 289.
    EXPECT_EQ(sharedSourceQualityScore(true, kLibNow, c.preference, c.q), c.want + 5)
        << c.name << " " << c.preference;
  }
  EXPECT_EQ(sharedSourceAverageRate(workedExample()), 5'242'880);
  EXPECT_EQ(sharedSourceAverageRate(small), 0);
}

TEST(SharedSourceQuality, KeepsTheBest256AndReadsDamageAsEmpty) {
  sharedSourceQualityMap map;
  // The prune takes no time argument, so the successes are dated from the real clock and not from
  // kLibNow.
  const Time at = Time::Now().Add(-hours(1));
  for (int i = 0; i < 255; ++i) {
    map[Sprintf("good%03d", i)] = {.Successes = 1, .LastSuccessAt = at};
  }
  // 255 sources with a success and two empty records make 257, one over the bound. The empty
  // records rank lowest, so one of them has to go and only the fingerprint can decide which.
  map["tie-a"] = {};
  map["tie-b"] = {};
  ASSERT_EQ(map.size(), 257u);
  pruneSharedSourceQuality(map);
  EXPECT_EQ(map.size(), 256u);
  EXPECT_TRUE(map.contains("tie-a"));
  EXPECT_FALSE(map.contains("tie-b")) << "of equals, the later fingerprint goes";

  const auto back = decodeSharedSourceQuality(encodeSharedSourceQuality(map));
  EXPECT_EQ(back.size(), 256u);
  // The time must come back equal to the one stored, so the encoding may not round it.
  EXPECT_EQ(back.at("good000").LastSuccessAt, at);
  // Unreadable text gives an empty map and not an error. The last case is valid JSON and even an
  // object, but its entry has the wrong type, and that also empties the whole map.
  for (const char* stored : {"null", "not json", "", "[1]", "{\"a\":3}"}) {
    EXPECT_TRUE(decodeSharedSourceQuality(stored).empty()) << stored;
    EXPECT_TRUE(decodeSharedSourceTransfers(stored).empty()) << stored;
  }
  EXPECT_EQ(encodeSharedSourceQuality({}), "{}");
  // Fixes the stored form: the counts and both times are written even when zero, an unset time as
  // the first instant of year 1, while zero bytes and a zero duration are left out.
  EXPECT_EQ(encodeSharedSourceQuality({{"f", {}}}),
            R"({"f":{"successes":0,"failures":0,"last_success_at":"0001-01-01T00:00:00Z",)"
            R"("last_failure_at":"0001-01-01T00:00:00Z"}})");
}

// 1,027 entries go in. Age removes "stale", which is an hour past 14 days, and leaves 1,026. The
// count then removes the two earliest, "undated" and "old-b", to reach 1,024.
TEST(SharedSourceTransfers, PrunesByAgeThenKeepsTheNewest1024) {
  sharedSourceTransferMap map;
  for (int i = 0; i < 1023; ++i) {
    // The oldest of these is 1,022 seconds old, about 17 minutes, so all of them are newer than
    // the two entries from two hours ago.
    map[Sprintf("t%04d", i)] = {.Fingerprint = "f", .QueuedAt = kLibNow.Add(-seconds(i))};
  }
  map["old-a"] = {.QueuedAt = kLibNow.Add(-hours(2))};
  map["old-b"] = {.QueuedAt = kLibNow.Add(-hours(2))};
  map["stale"] = {.QueuedAt = kLibNow.Add(-hours(24 * 14 + 1))};
  map["undated"] = {};
  pruneSharedSourceTransfers(map, kLibNow);
  EXPECT_EQ(map.size(), 1024u);
  EXPECT_FALSE(map.contains("stale"));
  EXPECT_FALSE(map.contains("undated")) << "the undated sorts earliest and goes by count";
  EXPECT_TRUE(map.contains("old-a"));
  EXPECT_FALSE(map.contains("old-b")) << "same instant: the larger id goes first";
}

// A path is judged after cleaning: "a/../b" stays inside and becomes "b", while "a/.." is refused
// because it leaves only the destination itself. Backslashes count as separators, so "\x" is
// absolute like "/x", and a drive prefix is refused on every platform. The string with a NUL is
// built with its length, as a plain literal would end at the NUL.
TEST(SharedOfferPaths, KeepEveryFileInsideTheDestination) {
  constexpr std::string_view kOut = "shared offer path must stay within the chosen destination";
  const struct {
    std::string in;
    std::string want;  // the cleaned path, or the error text
    bool ok;
  } cases[] = {
      {"a\\b", "a/b", true},
      {"./a//b", "a/b", true},
      {" notes.txt ", "notes.txt", true},
      {"a/../b", "b", true},
      {"/x", std::string(kOut), false},
      {"\\x", std::string(kOut), false},
      {"C:x", std::string(kOut), false},
      {"..", std::string(kOut), false},
      {"a/../../x", std::string(kOut), false},
      {"a/..", std::string(kOut), false},
      {std::string("a\0b", 3), std::string(kOut), false},
      {"", "shared offer path must not be empty", false},
  };
  for (const auto& c : cases) {
    auto got = cleanSharedOfferRelativePath(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.in;
  }

  // mkdtemp writes the final name into its argument, so this has to be a writable array. The
  // directory must really exist, because the result depends on whether the destination is a
  // directory.
  char tmpl[] = "/tmp/norvex-offer-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  EXPECT_EQ(*sharedOfferTargetPath("", "/etc/passwd", 1), "") << "no destination, no check";
  EXPECT_EQ(*sharedOfferTargetPath(dir.string(), "a.txt", 1), (dir / "a.txt").string());
  // new.bin does not exist, so for a single file the destination is taken as the file's own path
  // and the offered name a.txt is not used.
  EXPECT_EQ(*sharedOfferTargetPath((dir / "new.bin").string(), "a.txt", 1),
            (dir / "new.bin").string());
  // An existing directory keeps the offered path below it, subfolder included, and the trailing
  // slash does not double the separator.
  EXPECT_EQ(*sharedOfferTargetPath(dir.string() + "/", "x/a.txt", 3), (dir / "x/a.txt").string());
  EXPECT_FALSE(sharedOfferTargetPath(dir.string(), "../a.txt", 1));
  fs::remove_all(dir);
}

TEST(TrustedSharedHit, TriesSourcesBestFirstAndReportsEachFailure) {
  // Only bb has a record. Its two successes put it ahead of aa, although aa is the hit's primary
  // contact and is listed first.
  sharedSourceQualityMap stats;
  stats["bb"] = {.Successes = 2, .LastSuccessAt = kLibNow};
  shares::TrustedSearchHit hit;
  hit.Item = reportPDF();
  hit.PrimaryContact = libContact("aa", "Ann");
  // The second aa entry is a duplicate: it is not tried again, and the first label, "Ann", is the
  // one reported. bb has no label, so the error shows its fingerprint.
  hit.Sources = {{.Fingerprint = "aa", .PeerLabel = "Ann", .Item = reportPDF()},
                 {.Fingerprint = "bb", .PeerLabel = "", .Item = reportPDF()},
                 {.Fingerprint = "aa", .PeerLabel = "Again", .Item = reportPDF()}};
  std::vector<std::string> tried;
  // Notes each source and then fails, so the download has to go through all of them and the order
  // of attempts can be read from tried.
  auto failing = [&](const shares::TrustedSearchSource& s) -> Result<std::vector<files::Transfer>> {
    tried.push_back(s.Fingerprint);
    return Fail(NewError("offline"));
  };
  auto got = downloadTrustedSharedHit(stats, "balanced", failing, hit, kLibNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "download failed across 2 source(s): bb: offline; Ann: offline");
  EXPECT_EQ(tried, (std::vector<std::string>{"bb", "aa"}));

  // With neither sources nor a primary contact there is nothing to try, which gets its own error
  // and not "failed across 0 source(s)".
  shares::TrustedSearchHit bare;
  auto none = downloadTrustedSharedHit(stats, "", failing, bare, kLibNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no download sources available for shared search hit");

  // With no sources listed, one is made from the primary contact and the hit's item. A blank id
  // counts as missing, and the error is not "offline", so the callback was not what failed.
  shares::TrustedSearchHit noID;
  noID.PrimaryContact = libContact("cc");
  noID.Item = reportPDF();
  noID.Item.ItemID = " ";
  auto missing = downloadTrustedSharedHit(stats, "", failing, noID, kLibNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "download failed across 1 source(s): cc: missing item id");
}

TEST(TrustedSharedHit, EqualSourcesPutTheFavouredFirstThenLabels) {
  // Without statistics only the favoured fingerprint and the labels decide. Label case is ignored:
  // in byte order "Bea" would come before "amy", since 'B' is 66 and 'a' is 97. The entry with a
  // blank fingerprint is dropped, which leaves three.
  const std::vector<shares::TrustedSearchSource> sources = {
      {.Fingerprint = "c", .PeerLabel = "zed"},
      {.Fingerprint = "b", .PeerLabel = "Bea"},
      {.Fingerprint = "a", .PeerLabel = "amy"},
      {.Fingerprint = " "}};
  const auto ordered = prioritizeTrustedSearchSources("c", sources, {}, "balanced", kLibNow);
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].Fingerprint, "c");
  EXPECT_TRUE(ordered[0].Preferred);
  EXPECT_EQ(ordered[1].Fingerprint, "a");
  EXPECT_EQ(ordered[2].Fingerprint, "b");
  EXPECT_FALSE(ordered[2].Preferred);
}

// A profile with one outbound transfer per file, tracked as downloads from one source.
struct TrackedDownloads : ::testing::Test {
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use profile.app
  // without checking it.
  void SetUp() override {
    ASSERT_TRUE(profile.app) << profile.openError;
    dir = profile.dir;
    const auto peer = invites::testing::MakeIdentity("bob", 2);
    bob.Fingerprint = peer.Fingerprint;
    bob.IdentityPublicKey = peer.IdentityPublicKey;
    bob.DevicePublicKey = peer.Device.PublicKey;
  }
  LibraryImpl& library() { return BootstrapTesting::library(*profile.app); }
  // Built anew on each call over the profile's store, so what one instance marks reaches the
  // library through that store.
  files::Service files() const {
    return files::Service(profile.app->Store(), profile.storageKey());
  }
  Bootstrap& app() { return *profile.app; }
  // Writes a real file and offers it to bob. On failure it records the error and returns an empty
  // id, and the test carries on; the error text is read only when the expectation fails.
  std::string offer(const std::string& name) {
    std::ofstream(dir / name) << "bytes of " << name;
    auto offered = files().OfferFile(kCtx, app().Identity(), bob, (dir / name).string());
    EXPECT_TRUE(offered) << offered.error().Text();
    return offered ? offered->first.TransferID : "";
  }
  // Fills in only the transfer ids and gives them all the same queue time. The space before the
  // fingerprint is deliberate: it must be trimmed, or quality() would not find bob's record. A
  // second call adds to what is tracked already.
  void track(const std::vector<std::string>& ids, Time at) {
    std::vector<files::Transfer> transfers;
    for (const auto& id : ids) {
      files::Transfer t;
      t.TransferID = id;
      transfers.push_back(std::move(t));
    }
    ASSERT_TRUE(library().trackSharedSourceTransfers(
        kCtx, transfers, at,
        {.Fingerprint = " " + bob.Fingerprint, .Item = {.ItemID = "item", .Name = "n"}}));
  }
  // A source without a record reads as all zeros, so the checks on counts fail plainly and at()
  // never throws.
  sharedSourceQuality quality() {
    auto map = library().loadSharedSourceQuality(kCtx);
    EXPECT_TRUE(map);
    return map && map->contains(bob.Fingerprint) ? map->at(bob.Fingerprint) : sharedSourceQuality{};
  }

  testing::TestApp profile;
  fs::path dir;
  records::Contact bob;
};

TEST_F(TrackedDownloads, ReconcilingCreditsEachOutcomeOnceEvenWhenRunTwiceAtOnce) {
  const std::string done = offer("done.txt");
  const std::string failed = offer("failed.txt");
  const std::string waiting = offer("waiting.txt");
  const Time queued = Time::Now().Add(-seconds(30));
  // One transfer for each state: finished, failed, still open, and an id the store has no transfer
  // for.
  track({done, failed, waiting, "unknown"}, queued);
  ASSERT_TRUE(files().MarkDownloaded(kCtx, done, (dir / "d").string(), 4096, Time()));
  ASSERT_TRUE(files().MarkDownloadFailed(kCtx, failed, (dir / "f").string(), "gone", 0, Time()));

  // If both runs saw the finished transfer as not yet credited, Successes would be 2 and
  // CompletedBytes 8,192. The third run, after the join, checks that repeating it later adds
  // nothing either.
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&] { EXPECT_TRUE(library().reconcileTrackedSharedSourceTransfers(kCtx)); });
  }
  // Both threads must be joined before the results are read, and a std::thread destroyed while
  // still joinable ends the program.
  for (auto& t : runs) t.join();
  ASSERT_TRUE(library().reconcileTrackedSharedSourceTransfers(kCtx));
  const auto q = quality();
  EXPECT_EQ(q.Successes, 1);
  EXPECT_EQ(q.Failures, 1);
  EXPECT_EQ(q.CompletedBytes, 4096);
  // Queued 30 seconds ago and finished about now, so roughly 30 seconds are credited; the bound
  // leaves one second of slack.
  EXPECT_GE(q.CompletedDurationNanos, std::chrono::nanoseconds(seconds(29)).count());

  auto links = library().SharedSourceTransferLinks(kCtx);
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 4u) << "an unknown transfer stays while it is young";
  std::map<std::string, std::string> status;
  // The recorded status stays with each link after its outcome is credited. The waiting transfer
  // has no outcome yet, so its status is empty.
  for (const auto& l : *links) status[l.TransferID] = l.LastRecordedStatus;
  EXPECT_EQ(status[done], "downloaded");
  EXPECT_EQ(status[failed], "download_failed");
  EXPECT_EQ(status[waiting], "");
  EXPECT_EQ(links->front().Fingerprint, bob.Fingerprint) << "stored trimmed";

  // Nothing new: nothing written.
  ASSERT_TRUE(app().SaveUISetting(kCtx, kSharedSourceQualityKey, "sentinel"));
  // The sentinel is not valid statistics, so any save by this run would replace it and show up in
  // the next check.
  ASSERT_TRUE(library().reconcileTrackedSharedSourceTransfers(kCtx));
  EXPECT_EQ(*app().LoadUISetting(kCtx, kSharedSourceQualityKey), "sentinel");
}

// The job tells every failure, its own cancellation and deadline included.
TEST_F(TrackedDownloads, TheJobWarnsOfEveryFailureItsEndIncluded) {
  track({offer("one.txt")}, Time::Now());
  // Both contexts have ended before the job starts: one is cancelled at once, the other has a
  // timeout of zero.
  auto [cancelled, cancel] = WithCancel(kCtx);
  cancel();
  auto [expired, expire] = WithTimeout(kCtx, Duration::zero());
  struct Case {
    std::string name;
    Context ctx;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cancelled", cancelled, ErrCanceled.Text()},
      {"past its deadline", expired, ErrDeadlineExceeded.Text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library().reconcileSharedSourceTransfersJob(c.ctx);
    const std::string log = profile.log();
    // Searches from the end because the log keeps the earlier case's warning too. The error text
    // is then looked for in that one line only.
    const size_t at = log.rfind("reconcile shared source transfers");
    ASSERT_NE(at, std::string::npos) << log;
    const size_t end = log.find('\n', at);
    EXPECT_NE(log.substr(at, end - at).find(c.error), std::string::npos) << log.substr(at);
  }
  expire();
  // Remembers the log's length, so the warnings of the two failing runs are not mistaken for one
  // from this run.
  const size_t told = profile.log().size();
  library().reconcileSharedSourceTransfersJob(kCtx);
  EXPECT_EQ(profile.log().find("reconcile shared source transfers", told), std::string::npos)
      << "a run that succeeds tells nothing";
}

// The finish lies about an hour before the queue time, which would make the duration negative; it
// is credited as one second. "ghost" has no transfer and is an hour past 14 days, so it is
// forgotten, unlike the young unknown id in the reconciling test. The finished transfer stays
// tracked.
TEST_F(TrackedDownloads, AnOldUnknownTransferGoesAndAnEarlyFinishCountsOneSecond) {
  const std::string early = offer("early.txt");
  const Time queued = Time::Now().Add(hours(1));  // finished "before" it was queued
  track({early}, queued);
  track({"ghost"}, Time::Now().Add(-hours(24 * 14 + 1)));
  ASSERT_TRUE(files().MarkDownloaded(kCtx, early, (dir / "e").string(), 10, Time()));
  ASSERT_TRUE(library().reconcileTrackedSharedSourceTransfers(kCtx));
  EXPECT_EQ(quality().CompletedDurationNanos, std::chrono::nanoseconds(seconds(1)).count());
  auto tracked = library().loadSharedSourceTransfers(kCtx);
  ASSERT_TRUE(tracked);
  EXPECT_FALSE(tracked->contains("ghost"));
  EXPECT_TRUE(tracked->contains(early));
}

}  // namespace
}  // namespace norvex::app
