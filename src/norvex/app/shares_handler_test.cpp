/*
 * Puts shared-library queries to a real profile in a temporary directory and checks the answers a
 * contact would get. The Library fixture builds a small tree, saves it as the shared root,
 * bootstraps the profile and then calls the query handler directly, so no network stream takes
 * part. A test writes its extra files first, asks next, and compares the JSON items, the offers
 * and the transfers recorded in the store. The last test leaves the contact's side and adds,
 * removes and reindexes roots through the profile's own library module.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/shared_library.h"
#include "norvex/base/test_util.h"
#include "norvex/files/service.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::app {
namespace {

namespace fs = std::filesystem;
// A profile sharing one folder, asked by a contact the user trusts.
struct Library {
  // The whole fixture lives under dir: the shared folder in root and the profile's data beside it,
  // so that the profile's own files are never part of the index.
  fs::path dir;
  fs::path root;
  std::unique_ptr<Bootstrap> app;
  records::Contact bob;

  // answerBytes bounds this profile's answers.
  explicit Library(size_t answerBytes = kLibraryAnswerBytes) {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/norvex-library-XXXXXX";
    dir = ::mkdtemp(tmpl);
    root = dir / "shared";
    fs::create_directories(root / "a" / "b" / "d");
    write("a/b/c.txt", "see");
    write("a/b/d/e.txt", "eee");
    const config::Environment env{.DataDir = (dir / "profile").string(), .Home = dir.string()};
    auto cfg = config::Load(env);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    // The root is saved to disk before the bootstrap, because the options carry only the
    // environment and not this configuration object.
    cfg->Files.SharedRoots = {root.string()};
    EXPECT_TRUE(config::Save(*cfg));
    Options o;
    o.env = env;
    // The handler takes the smaller of this value and kLibraryAnswerBytes, so a test can lower the
    // bound but not raise it.
    o.libraryAnswerBytes = answerBytes;
    auto opened = BootstrapCore(kCtx, std::move(o));
    EXPECT_TRUE(opened) << opened.error().Text();
    app = std::move(opened->app);
    const auto peer = invites::testing::MakeIdentity("bob", 2);
    bob.Fingerprint = peer.Fingerprint;
    bob.IdentityPublicKey = peer.IdentityPublicKey;
    bob.DevicePublicKey = peer.Device.PublicKey;
    bob.Verified = true;
  }
  ~Library() {
    (void)app->Close();
    // The profile's data lies under dir, so the app is closed before the tree is removed.
    fs::remove_all(dir);
  }
  // Files belong on disk before the first ask: the handler asks for an index no older than 120
  // seconds, so one written later may be left out of the next answer. The parent folder must exist
  // already, as the stream does not create it.
  void write(const std::string& rel, const std::string& body) const {
    std::ofstream(root / rel) << body;
  }
  // Fills in a request id when the test gives none and passes bob as he stands now, so a test can
  // change him, for instance to unverified, between two asks.
  Result<protocol::SharedLibraryResult> ask(protocol::SharedLibraryQuery q) const {
    if (q.RequestID.empty()) q.RequestID = "0123456789abcdef";
    return app->handleSharedLibraryQuery(kCtx, bob, q);
  }
  // A browse without a root id lists the roots themselves, and each item carries its root_id. This
  // works only while exactly one root is shared.
  std::string rootID() const {
    auto roots = ask({.Kind = "browse"});
    EXPECT_TRUE(roots && roots->Items.size() == 1);
    return roots ? roots->Items.at(0)["root_id"].get<std::string>() : "";
  }
  // Counts the transfers over the life of the profile, not those of the last ask. A failed listing
  // gives -1, which no expected count can equal.
  int64_t transfers() const {
    auto listed = files::Service(app->Store(), SecretBytes(32, 1)).ListTransfers(kCtx, "", 0);
    EXPECT_TRUE(listed);
    return listed ? static_cast<int64_t>(listed->size()) : -1;
  }
};

std::vector<std::string> field(const std::vector<nlohmann::ordered_json>& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& j : list) out.push_back(j.value(key, std::string("<none>")));
  return out;
}

TEST(SharedLibraryQuery, AnUntrustedAskerIsRefusedBeforeTheIndexIsTouched) {
  Library l;
  l.bob.Verified = false;
  auto refused = l.ask({.Kind = "browse"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "shared library access requires mutual local trust; the remote contact must also "
            "trust you locally");
  // The table is read directly because a query through the handler would fill it. EnsureFresh
  // comes after the check of Verified, so a refused ask must leave no rows.
  auto status = l.app->Store().QueryRow(kCtx, "SELECT COUNT(*) FROM shared_library_index");
  ASSERT_TRUE(status);
  int64_t rows = -1;
  ASSERT_TRUE(status->Scan(rows));
  EXPECT_EQ(rows, 0);
}

TEST(SharedLibraryQuery, BrowseOfTheRootsListsEachRootAsAFolder) {
  Library l;
  auto roots = l.ask({.RequestID = "r1", .Kind = "browse"});
  ASSERT_TRUE(roots) << roots.error().Text();
  EXPECT_EQ(roots->RequestID, "r1");
  EXPECT_EQ(roots->Kind, "browse");
  ASSERT_EQ(roots->Items.size(), 1u);
  const auto& item = roots->Items[0];
  const std::string id = item["item_id"].get<std::string>();
  const std::string rootID = item["root_id"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(rootID.size(), 16u);
  // Wire form: no path on disk, no index time, the calendar's zero time as modification time.
  EXPECT_EQ(*CanonicalJSON(item),
            "{\"item_id\":\"" + id + "\",\"root_id\":\"" + rootID +
                "\",\"root_label\":\"shared\",\"relative_path\":\"\",\"display_path\":\"shared\","
                "\"name\":\"shared\",\"is_dir\":true,\"modified_at_unix\":-62135596800}");

  // Only the direct children of "a" come back: b is listed, c.txt below it is not. The display
  // path starts with the root's label, while parent_path is relative to the root.
  auto inside = l.ask({.Kind = "browse", .RootID = rootID, .RelativePath = "a"});
  ASSERT_TRUE(inside) << inside.error().Text();
  EXPECT_EQ(field(inside->Items, "display_path"), std::vector<std::string>{"shared/a/b"});
  EXPECT_EQ(field(inside->Items, "parent_path"), std::vector<std::string>{"a"});
}

TEST(SharedLibraryQuery, SearchKeepsToItsLimitAndSaysItCut) {
  Library l;
  // 65 files, one more than the default limit of 64, so that a full answer must also report the
  // cut.
  for (int i = 0; i < 65; i++) l.write("a/match-" + std::to_string(i) + ".txt", "x");
  auto found = l.ask({.Kind = "search", .Query = "match"});
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->Items.size(), 64u);
  EXPECT_TRUE(found->Truncated);
  // Six names begin with match-6, namely 6 and 60 to 64, so a limit of 3 leaves some out.
  auto few = l.ask({.Kind = "search", .Query = "match-6", .Limit = 3});
  ASSERT_TRUE(few);
  EXPECT_EQ(few->Items.size(), 3u);
  EXPECT_TRUE(few->Truncated);
  // A limit past the default is held at the default: a contact cannot have the whole tree
  // listed at once.
  auto all = l.ask({.Kind = "search", .Query = "match", .Limit = int64_t{1} << 40});
  ASSERT_TRUE(all);
  // The minimum is taken in 64 bits before the cast to int: 2^40 against 64 gives 64.
  EXPECT_EQ(all->Items.size(), 64u);
  EXPECT_TRUE(all->Truncated);
}

// A search of more words than any user types matches by its first words, in time; a store that
// fails tells the asker that the query failed and keeps its own text for the log.
TEST(SharedLibraryQuery, AHugeSearchIsBoundedAndAStoreFailureIsNotTheAskersToRead) {
  Library l;
  l.write("a/match.txt", "x");
  std::string words = "match";
  // With "match" in front, the first 64 words run up to w62. The file's name satisfies the first
  // word but not the others.
  for (int i = 0; i < 5000; ++i) words += " w" + std::to_string(i);
  auto huge = l.ask({.Kind = "search", .Query = words});
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_TRUE(huge->Items.empty()) << "the first 64 words must all match";
  auto first = l.ask({.Kind = "search", .Query = "match " + std::string(20, ' ') + "txt"});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Items.size(), 1u);

  // The query before this one has already used the index, so the next one fails in the store. The
  // asker must see the fixed text, without the table's name or the SQL error.
  ASSERT_TRUE(l.app->Store().Exec(kCtx, "DROP TABLE shared_library_index"));
  auto failed = l.ask({.Kind = "search", .Query = "match"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "shared library query failed");
}

// The answers of this profile stop at 64 KiB, where a real one stops at kLibraryAnswerBytes:
// the same cut, with a tenth of the files hashed and offered.
TEST(SharedLibraryQuery, AFolderAnswerStopsBeforeItOutgrowsThePeersReadBound) {
  constexpr size_t kBudget = 64 * 1024;
  Library l(kBudget);
  fs::create_directories(l.root / "many");
  // Long names, so that the budget is reached with few files.
  const std::string longName(240, 'n');
  // A name of 240 letters and up to two digits stays under the usual limit of 255 bytes. It occurs
  // three times in a file's item and once in its offer, so each file costs nearly 1000 bytes
  // before the sealed envelope is counted.
  constexpr int kFiles = 34;
  for (int i = 0; i < kFiles; i++) l.write("many/" + longName + std::to_string(i), "x");
  // The limit is held at 4096 entries, far above the 35 here, so the cut can come only from the
  // byte budget.
  auto folder = l.ask({.Kind = "download_folder",
                       .RootID = l.rootID(),
                       .RelativePath = "many",
                       .Limit = 10'000'000});
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_TRUE(folder->Truncated);
  EXPECT_GT(folder->Offers.size(), 5u);
  EXPECT_LT(folder->Offers.size(), static_cast<size_t>(kFiles));
  // The handler breaks off before it calls OfferFileInAnswer when the estimated offer no longer
  // fits, so the rows recorded must equal the offers sent.
  auto count = l.app->Store().QueryRow(kCtx, "SELECT COUNT(*) FROM file_transfers");
  ASSERT_TRUE(count);
  int64_t rows = -1;
  ASSERT_TRUE(count->Scan(rows));
  EXPECT_EQ(rows, static_cast<int64_t>(folder->Offers.size()))
      << "no transfer is recorded for a file the answer leaves out";
  EXPECT_EQ(folder->Items.size(), folder->Offers.size() + 1) << "the folder and each file offered";
  // The budget counts items and offers but not the fields around them, and an offer's true size is
  // known only after sealing, hence the allowance of 20 KiB.
  EXPECT_LT(CanonicalJSON(protocol::ToJSON(*folder))->size(), kBudget + 20 * 1024);
}

TEST(SharedLibraryQuery, FolderDownloadsOfferEachFileRelativeToTheFolderAsked) {
  Library l;
  const std::string rootID = l.rootID();
  // The blanks around the folder are trimmed before its prefix is cut: "a/b/d/e.txt" loses the
  // four characters "a/b/" and becomes "d/e.txt".
  auto folder = l.ask({.Kind = "download_folder", .RootID = rootID, .RelativePath = " a/b "});
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->Items.size(), 4u) << "the folder, its file, its folder and that one's file";
  EXPECT_EQ(field(folder->Offers, "relative_path"), (std::vector<std::string>{"c.txt", "d/e.txt"}));
  for (const auto& offer : folder->Offers) {
    EXPECT_EQ(offer["envelope"]["type"], "file_offer");
    EXPECT_EQ(offer["envelope"]["recipient_fingerprint"], l.bob.Fingerprint);
  }
  EXPECT_EQ(l.transfers(), 2);

  // With no folder named there is no prefix to cut, so the offers keep their paths from the root.
  auto whole = l.ask({.Kind = "download_folder", .RootID = rootID});
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(field(whole->Offers, "relative_path"),
            (std::vector<std::string>{"a/b/c.txt", "a/b/d/e.txt"}));
  auto manifest = l.ask({.Kind = "manifest", .RootID = rootID, .RelativePath = "a/b"});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Items.size(), 4u);
  EXPECT_TRUE(manifest->Offers.empty());
  // Two transfers from the first download and two from the second; the manifest lists the same
  // files but offers none.
  EXPECT_EQ(l.transfers(), 4);
}

TEST(SharedLibraryQuery, FileDownloadsAndUnknownKinds) {
  Library l;
  const std::string rootID = l.rootID();
  auto listed = l.ask({.Kind = "browse", .RootID = rootID, .RelativePath = "a/b"});
  ASSERT_TRUE(listed);
  std::string fileID, dirID;
  for (const auto& item : listed->Items) {
    (item["is_dir"].get<bool>() ? dirID : fileID) = item["item_id"].get<std::string>();
  }
  auto file = l.ask({.Kind = "download_file", .ItemID = fileID});
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(field(file->Items, "name"), std::vector<std::string>{"c.txt"});
  EXPECT_EQ(file->Items[0]["size"], 3);
  EXPECT_EQ(field(file->Offers, "relative_path"), std::vector<std::string>{"c.txt"});

  // A folder's id resolves to an error before an offer is made, so this ask records no transfer.
  auto dir = l.ask({.Kind = "download_file", .ItemID = dirID});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "shared item " + dirID + " is a directory");

  // Kinds are compared with their case but without surrounding blanks: "Search" is refused, "
  // search " is accepted, and the answer repeats the kind exactly as it was sent.
  auto upper = l.ask({.Kind = "Search", .Query = "c"});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "unsupported shared library query kind \"Search\"");
  auto padded = l.ask({.Kind = " search ", .Query = "c"});
  ASSERT_TRUE(padded) << padded.error().Text();
  EXPECT_EQ(padded->Kind, " search ");
  EXPECT_EQ(l.transfers(), 1);
}

}  // namespace
}  // namespace norvex::app

namespace norvex::app {
namespace {

TEST(LocalSharedLibrary, AddRemoveAndReindexSaveTheRootsAndRebuild) {
  Library l;
  app::Library& lib = l.app->LibraryModule();
  auto before = lib.SharedLibraryStatus(kCtx);
  ASSERT_TRUE(before) << before.error().Text();
  ASSERT_EQ(before->Roots.size(), 1u);
  EXPECT_FALSE(before->Fresh);  // configured but never indexed

  const fs::path second = l.dir / "photos";
  fs::create_directories(second / "trip");
  std::ofstream(second / "trip" / "one.jpg") << "jpg";
  auto added = lib.AddSharedRoot(kCtx, "  " + second.string() + "/./ ");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->first.Path, second.string());
  EXPECT_EQ(added->first.Label, "photos");
  // The report covers the whole rebuilt index. The first root gives 6 entries (itself, a, b, d and
  // two files), the second 3 (itself, trip and one.jpg).
  EXPECT_EQ(added->second,
            (shares::ReindexReport{.Roots = 2, .Entries = 9, .Files = 3, .Directories = 6}));
  // Saved: a profile opened from the file sees both roots.
  auto saved = config::Load({.DataDir = (l.dir / "profile").string(), .Home = l.dir.string()});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Files.SharedRoots.size(), 2u);
  auto status = lib.SharedLibraryStatus(kCtx);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Fresh);
  EXPECT_EQ(status->Files, 3);

  // Only the stored path or the id names a root: the path with a slash more is another path.
  for (const std::string& other : {std::string("nope"), second.string() + "/"}) {
    // The outer blanks are trimmed before the lookup, and the error shows the trimmed name. A
    // trailing slash is kept, although AddSharedRoot cleans the path it stores.
    auto missing = lib.RemoveSharedRoot(kCtx, " " + other + " ");
    ASSERT_FALSE(missing) << other;
    EXPECT_EQ(missing.error().Text(), "shared root " + other + " not found");
    EXPECT_EQ(l.app->Config()->Files.SharedRoots.size(), 2u) << other;
  }

  auto byID = lib.RemoveSharedRoot(kCtx, added->first.RootID);
  ASSERT_TRUE(byID) << byID.error().Text();
  EXPECT_EQ(byID->Roots, 1);
  auto byPath = lib.RemoveSharedRoot(kCtx, l.root.string());
  ASSERT_TRUE(byPath) << byPath.error().Text();
  EXPECT_EQ(byPath->Roots, 0);
  EXPECT_TRUE(l.app->Config()->Files.SharedRoots.empty());

  // Without roots a rebuild still succeeds and reports zero.
  auto reindexed = lib.ReindexSharedLibrary(kCtx);
  ASSERT_TRUE(reindexed);
  EXPECT_EQ(reindexed->Roots, 0);
}

}  // namespace
}  // namespace norvex::app
