/*
 * Checks the pure functions behind the shared-library window by feeding them small hand-made
 * records and comparing exact texts, orders and keys. The helpers build items and transfers with
 * fixed defaults, so each case spells out only the fields it depends on. Most results start as
 * items passed through remoteResultsOfPeer and then go to the sorting, grouping, row-text or
 * transfer-linking functions. The disk matters only where a downloaded transfer's local copy is
 * looked up, and a temporary file stands in for that copy. The expected strings fix separators,
 * part order and plural words, so a change of wording in the view models has to be made here too.
 */
#include "dovavarod/viewmodels/library_lists.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dovavarod/viewmodels/library_labels.h"

namespace dovavarod::viewmodels {
namespace {

using norvex::app::SharedSourceTransferLink;
using norvex::files::Transfer;
using norvex::shares::SharedLibraryItem;
using norvex::shares::TrustedSearchSource;

// A file on disk for the local-copy cases, removed with the fixture.
class LocalFile {
 public:
  // mkstemp writes the final name over the X's in place, so the template must be a writable array
  // and path_ can be copied only after the call. The descriptor is closed at once because the
  // tests need only an existing file, not its content.
  LocalFile() {
    char tmpl[] = "/tmp/dovavarod-library-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
  }
  // Transfers hold just the path string, so the object has to outlive every check that expects a
  // local copy.
  ~LocalFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Transfers built without a time all share second 100, so a test about newest-first order must
// pass its own value for updated.
Transfer transfer(std::string id, std::string direction, std::string status, std::string local = "",
                  int64_t updated = 100) {
  Transfer t;
  t.TransferID = std::move(id);
  t.Direction = std::move(direction);
  t.Status = std::move(status);
  t.LocalPath = std::move(local);
  t.FileName = "x.bin";
  t.UpdatedAt = norvex::Time::FromUnix(updated, 0);
  return t;
}

// The id derives from the name alone: two items called "f" both get "id-f" and differ only through
// the peer that offers them. Without rel the item lies at the top of root r1, since its path is
// then just its name.
SharedLibraryItem item(std::string name, bool dir = false, std::string rel = "", int64_t size = 0,
                       int64_t modified = 0) {
  SharedLibraryItem i;
  i.ItemID = "id-" + name;
  i.RootID = "r1";
  i.RootLabel = "Docs";
  i.Name = name;
  i.RelativePath = rel.empty() ? name : rel;
  i.DisplayPath = i.RelativePath;
  i.IsDir = dir;
  i.Size = size;
  i.ModifiedAtUnix = modified;
  return i;
}

TEST(LibraryLists, CrumbsSplitTrimAndRenumber) {
  // The root crumb exists even for an empty path, and an empty root label is replaced by a fixed
  // text so that the link stays clickable.
  const auto one = sharedBrowseCrumbs("", "");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Label, "Shared Folder");
  EXPECT_EQ(one[0].RelativePath, "");

  // After trimming, the backslash counts as a separator and the segments are 2024, Trips, an empty
  // one, a blank one and Rome. The empty and blank ones are dropped, which leaves three folders
  // plus the root, and each path is joined from the kept segments only.
  const auto crumbs = sharedBrowseCrumbs("Photos", " /2024\\Trips//  /Rome/ ");
  // Stops the test before the loop below could index past the end.
  ASSERT_EQ(crumbs.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Photos", ""}, {"2024", "2024"}, {"Trips", "2024/Trips"}, {"Rome", "2024/Trips/Rome"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(crumbs[i].Label, want[i].first);
    EXPECT_EQ(crumbs[i].RelativePath, want[i].second);
  }
  EXPECT_EQ(formatSharedBrowseBreadcrumbHTML(crumbs),
            "<a href=\"0\">Photos</a> / <a href=\"1\">2024</a> / <a href=\"2\">Trips</a> / "
            "<a href=\"3\">Rome</a>");
  // Escaping, and a left-out crumb keeps the numbers of those after it.
  const std::vector<sharedBrowseCrumb> odd = {{"A&B", ""}, {"  ", "x"}, {"<i>'\"", "x/y"}};
  // A link number is the position in the full vector, which is how resolveSharedBrowseCrumb looks
  // it up. If the blank crumb at 1 made the last one renumber from 2 to 1, a click would open the
  // wrong folder.
  EXPECT_EQ(formatSharedBrowseBreadcrumbHTML(odd),
            "<a href=\"0\">A&amp;B</a> / <a href=\"2\">&lt;i&gt;&#39;&#34;</a>");
  EXPECT_EQ(formatSharedBrowseBreadcrumbHTML({}), "");

  // The link is trimmed and must be a whole decimal number, with a plus sign allowed. With four
  // crumbs 3 is the last valid index, so 4 fails, and the twenty-digit number is too large for a
  // 64-bit integer and must fail rather than wrap. A failed lookup and the root both give an empty
  // path, so callers have to look at the flag.
  const struct {
    std::string link;
    bool found;
    std::string path;
  } links[] = {{" 2 ", true, "2024/Trips"},
               {"0", true, ""},
               {"+1", true, "2024"},
               {"x", false, ""},
               {"-1", false, ""},
               {"4", false, ""},
               {"", false, ""},
               {"2x", false, ""},
               {"99999999999999999999", false, ""}};
  for (const auto& c : links) {
    const auto [crumb, found] = resolveSharedBrowseCrumb(crumbs, c.link);
    EXPECT_EQ(found, c.found) << c.link;
    EXPECT_EQ(crumb.RelativePath, c.path) << c.link;
  }
  // The last backslash is followed by a space, so the spaces must go before the outer separators
  // do; in the other order a trailing "/" would survive.
  EXPECT_EQ(normalizeSharedRelativePath(" \\a\\b\\ "), "a/b");
}

TEST(LibraryLists, HistoryStacksFollowTheModes) {
  const sharedBrowseState none;
  const sharedBrowseState a{"fp", "r", "a"};
  const sharedBrowseState b{"fp", "r", "b"};
  std::vector<sharedBrowseState> back, forward;
  // Leaving a wholly empty location records nothing, so Back can never lead to a place that was
  // not open.
  applyBrowseHistory(browseHistoryPush, none, a, back, forward);  // no fingerprint yet
  EXPECT_TRUE(back.empty());
  applyBrowseHistory(browseHistoryPush, a, b, back, forward);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(sameSharedBrowseState(back[0], a));
  // Going back from b to a takes the matching a off the back stack and puts b on the forward
  // stack. Without the removal a second Back would open a again.
  applyBrowseHistory(browseHistoryBack, b, a, back, forward);
  EXPECT_TRUE(back.empty());
  ASSERT_EQ(forward.size(), 1u);
  EXPECT_TRUE(sameSharedBrowseState(forward[0], b));
  // The mirror case: b leaves the forward stack and a, the folder being left, returns to the back
  // stack.
  applyBrowseHistory(browseHistoryForward, a, b, back, forward);
  EXPECT_EQ(back.size(), 1u);
  EXPECT_TRUE(forward.empty());
  // The location already shown adds nothing and keeps the forward stack.
  forward.push_back(a);
  // The target equals b only once each of its three fields is trimmed, so this also shows that
  // stray spaces do not count as a move.
  applyBrowseHistory(browseHistoryPush, b, sharedBrowseState{" fp ", "r ", " b"}, back, forward);
  EXPECT_EQ(back.size(), 1u);
  EXPECT_EQ(forward.size(), 1u);
  applyBrowseHistory(browseHistoryReset, b, a, back, forward);
  EXPECT_TRUE(back.empty() && forward.empty());
  EXPECT_TRUE(popMatchingBrowseState({}, a).empty());
}

TEST(LibraryLists, SortModesAndListOrder) {
  EXPECT_EQ(shareListSortModeIndex(" Newest "), 1);
  EXPECT_EQ(shareListSortModeIndex("largest"), 2);
  // "state" belongs to the transfer list alone; here it is an unknown mode and falls back to the
  // name row.
  EXPECT_EQ(shareListSortModeIndex("state"), 0);
  EXPECT_EQ(shareListSortModeForIndex(1), "newest");
  EXPECT_EQ(shareListSortModeForIndex(7), "name");
  EXPECT_EQ(transferSortModeIndex("name"), 0);
  // The fallbacks differ: an unknown transfer mode gives row 1, newest, while the shared lists
  // fall back to row 0, name.
  EXPECT_EQ(transferSortModeIndex("bogus"), 1);
  EXPECT_EQ(transferSortModeIndex("STATE"), 3);

  const auto names = [](const std::vector<remoteSharedResult>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.Item.Name);
    return out;
  };
  auto results =
      remoteResultsOfPeer({item("c.txt", false, "", 10, 5), item("b", true), item("A", true),
                           item("a.txt", false, "", 30, 5), item("<b>x</b>.txt", false, "", 20, 9)},
                          "fp", "Bob");
  using V = std::vector<std::string>;
  // Folders lead in every mode. Among the files "<" has a lower byte value than "a", so the name
  // with the tag comes first.
  EXPECT_EQ(names(sortRemoteResults(results, "name")),
            (V{"A", "b", "<b>x</b>.txt", "a.txt", "c.txt"}));
  // The sizes are 30, 20 and 10. Both folders have size 0 and still come first, because the folder
  // rule is applied before the size.
  EXPECT_EQ(names(sortRemoteResults(results, "largest")),
            (V{"A", "b", "a.txt", "<b>x</b>.txt", "c.txt"}));
  // Equal times fall through to the peer count, then the names.
  results[0].PeerCount = 2;
  // Sorting returns a copy, so results[0] is still c.txt from the original answer. Time 9 wins;
  // a.txt and c.txt tie at 5, and the 2 peers of c.txt put it ahead although its name is later.
  EXPECT_EQ(names(sortRemoteResults(results, "newest")),
            (V{"A", "b", "<b>x</b>.txt", "c.txt", "a.txt"}));
  // Unknown modes sort by name.
  results[0].PeerCount = 1;
  EXPECT_EQ(names(sortRemoteResults(results, "bogus")), names(sortRemoteResults(results, "name")));

  // By name "a" would come first, so "z" leading proves that even second 1 of the Unix epoch beats
  // a missing time.
  norvex::shares::Entry dated, undated;
  dated.Name = "z";
  dated.ModifiedAt = norvex::Time::FromUnix(1, 0);
  undated.Name = "a";
  const auto sorted = sortLocalSharedEntries({undated, dated}, "newest");
  EXPECT_EQ(sorted[0].Name, "z");
}

TEST(LibraryLists, KeysAndGroups) {
  remoteSharedResult r;
  r.Fingerprint = " fp ";
  r.Item.ItemID = " id1 ";
  // Both parts are trimmed before joining, so padded values from different places still meet under
  // one key.
  EXPECT_EQ(remoteResultKey(r), "fp|id1");
  r.Item.ItemID = "";
  r.Item.RootID = " r ";
  r.Item.RelativePath = "a/b ";
  r.Item.Name = " b";
  // Without an item id the key falls back to root, path and name, each trimmed.
  EXPECT_EQ(remoteResultKey(r), "fp|r|a/b|b");
  TrustedSearchSource s1{.Fingerprint = "p1", .Item = item("f")};
  TrustedSearchSource s2{.Fingerprint = "p2", .Item = item("f")};
  // Two peers may offer the same item id, so the fingerprint has to be part of the key.
  EXPECT_NE(trustedSourceKey(s1), trustedSourceKey(s2));
  EXPECT_EQ(trustedSourceKey(s1), "p1|id-f");

  // x/a and x/b share folder x and become one group titled with root label and folder. c lies at
  // the top of the root, so its group carries the root label alone.
  const auto groups = buildRemoteResultGroups(remoteResultsOfPeer(
      {item("a", false, "x/a"), item("b", false, "x/b"), item("c")}, "fp", "Bob"));
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Title, "Docs / x");
  EXPECT_EQ(resultGroupRowText(groups[0]), "Docs / x  \u00b7  2 hits");
  // Works on a copy to raise the peer count: the peers part is absent from the first group's row
  // and appears here with 3.
  auto multi = groups[1];
  multi.MaxPeerCount = 3;
  EXPECT_EQ(resultGroupRowText(multi), "Docs  \u00b7  1 hits  \u00b7  up to 3 peers");

  EXPECT_EQ(sharedItemFolderPath(item("c.txt", false, "a/b/c.txt")), "a/b");
  EXPECT_EQ(sharedItemFolderPath(item("c.txt", false, "c.txt")), "");
  EXPECT_EQ(sharedItemFolderPath(item("b", true, "a/b")), "a/b");
}

TEST(LibraryLists, SearchFilterFromPickers) {
  // The arguments are picker rows, not values: sources row 1 means at least 2 peers, and row 0
  // means at least 1.
  const auto all = buildSearchFilter(1, 6, 1, 3, true);
  EXPECT_EQ(all.Kind, "files");
  EXPECT_EQ(all.Category, "code");
  EXPECT_EQ(all.MinSources, 2);
  EXPECT_EQ(all.Preference, "recent");
  EXPECT_EQ(describeSearchFilter(all, true),
            "files only  \u00b7  code  \u00b7  2+ peers  \u00b7  prefer recent");
  // One peer: the sources and preference pickers are not read.
  const auto one = buildSearchFilter(0, 0, 2, 2, false);
  EXPECT_EQ(one.MinSources, 1);
  EXPECT_EQ(one.Preference, "balanced");
  // This filter does carry sources and preference choices, but describing it for a single peer
  // leaves them out, so the text never claims a restriction that does not apply there.
  EXPECT_EQ(describeSearchFilter(buildSearchFilter(0, 0, 2, 2, true), false), "");
  EXPECT_EQ(describeSearchFilter(buildSearchFilter(0, 0, 0, 0, true), true), "");
  // A row outside a picker's range, such as 9 or the -1 of no selection, falls back to the default
  // choice instead of failing.
  EXPECT_EQ(buildSearchFilter(9, -1, 9, 9, true).Kind, "all");
  EXPECT_EQ(buildSearchFilter(2, 2, 0, 0, true).MinSources, 1);
}

TEST(LibraryLists, StatusLines) {
  EXPECT_EQ(remoteBrowseStatusLine(0, false), "0 items");
  EXPECT_EQ(remoteBrowseStatusLine(256, true), "256 items  \u00b7  truncated");
  // The count words have no singular form; callers get "1 matches".
  EXPECT_EQ(remotePeerSearchStatusLine(1, "", false), "1 matches");
  EXPECT_EQ(remotePeerSearchStatusLine(3, "docs", true),
            "3 matches  \u00b7  docs  \u00b7  truncated");
  norvex::shares::TrustedSearchResult r;
  // Four blank hits yield the match count, but no file or folder part appears until FileHits and
  // FolderHits are set below: those numbers are taken from the fields, not counted from the hits.
  // Parts with a zero count are left out.
  r.Hits.resize(4);
  r.PeersAnswered = 2;
  EXPECT_EQ(remoteTrustedSearchStatusLine(r, ""), "4 matches across 2 peers");
  r.FileHits = 3;
  r.FolderHits = 1;
  r.MultiSourceHits = 2;
  r.Truncated = true;
  r.PeerErrors = 1;
  EXPECT_EQ(remoteTrustedSearchStatusLine(r, "files only"),
            "4 matches across 2 peers  \u00b7  3 files  \u00b7  1 folders  \u00b7  2 multisource  "
            "\u00b7  files only  \u00b7  truncated  \u00b7  1 errors");
}

TEST(LibraryLists, ExistingTransfersChooseTheAction) {
  LocalFile file;
  const Transfer local = transfer("t1", "inbound", "downloaded", file.path());
  // Marked as downloaded, but its file does not exist, so it must not be offered for opening.
  const Transfer gone = transfer("t2", "inbound", "downloaded", "/nonexistent/x");
  const Transfer failed = transfer("t3", " inbound ", "download_failed");
  const Transfer offered = transfer("t4", "inbound", "received_offer");
  const Transfer outFailed = transfer("t5", "outbound", "download_failed");
  // The order of preference is an existing local copy, then an inbound transfer that failed or is
  // still an offer, then whatever transfer is there. The list position does not override it: with
  // gone before local, t1 is still chosen. An outbound failure cannot be retried from here and is
  // only shown.
  const struct {
    std::vector<Transfer> list;
    bool dir;
    int action;
    std::string id;
  } cases[] = {
      {{}, false, 0, ""},
      {{gone, local}, false, 1, "t1"},
      {{local}, true, 3, "t1"},  // a folder never opens a local copy
      {{gone, failed}, false, 2, "t3"},
      {{offered}, false, 2, "t4"},
      {{gone}, false, 3, "t2"},
      {{outFailed}, false, 3, "t5"},
  };
  for (const auto& c : cases) {
    const auto got = classifySharedResultTransferAction(c.list, c.dir);
    EXPECT_EQ(got.action, c.action) << c.id;
    EXPECT_EQ(got.found, c.action != 0);
    // When nothing is found the transfer is default-made and its id is empty, as the first case
    // expects.
    EXPECT_EQ(got.transfer.TransferID, c.id);
  }
  EXPECT_EQ(preferredResultTransfer({failed, local}).first.TransferID, "t1");
  // With no copy on disk the failed t3 is chosen over t2, whose status says downloaded but whose
  // file is gone.
  EXPECT_EQ(preferredResultTransfer({failed, gone}).first.TransferID, "t3");
}

TEST(LibraryLists, RowTextsAndSummaries) {
  LocalFile file;
  remoteSharedResult r =
      remoteResultsOfPeer({item("report.txt", false, "docs/report.txt", 1536)}, "fp", "Bob")[0];
  // Sizes use steps of 1024, so 1536 bytes read as 1.5 KB.
  EXPECT_EQ(remoteResultRowText(false, r, {}), "File  \u00b7  report.txt  \u00b7  1.5 KB");
  const Transfer done = transfer("t1", "inbound", "downloaded", file.path());
  EXPECT_EQ(
      remoteResultRowText(true, r, {done}),
      "Bob  \u00b7  File  \u00b7  report.txt  \u00b7  1.5 KB  \u00b7  Downloaded  \u00b7  local");
  // The peer count comes from PeerCount, as Sources still holds one entry. That source has lost
  // its label, so the row names it by its fingerprint, shortened to the first six and last four
  // characters.
  r.PeerCount = 3;
  r.Sources[0].PeerLabel = "";
  r.Sources[0].Fingerprint = "0123456789abcdef0123";
  EXPECT_EQ(remoteResultRowText(false, r, {}),
            "File  \u00b7  report.txt  \u00b7  1.5 KB  \u00b7  3 peers  \u00b7  best 012345\u2026"
            "0123");
  EXPECT_EQ(trustedSourceLabel({.PeerLabel = " Ann ", .Item = item("x"), .Preferred = true}),
            "Ann  \u00b7  x  \u00b7  preferred");

  const std::string details = remoteResultDetailsText(r, {done});
  // Looks for single phrases only, so other lines of the details may change without breaking this
  // test.
  EXPECT_NE(details.find("saved on this device"), std::string::npos) << details;
  EXPECT_NE(details.find("download state: Downloaded"), std::string::npos) << details;

  // Two folders and one file of 1,536 bytes from two peers.
  auto sel = remoteResultsOfPeer({item("a", true), item("b", true)}, "p1", "A");
  auto f = remoteResultsOfPeer({item("c", false, "", 1536)}, "p2", "B");
  sel.push_back(f[0]);
  // Both folders come from one peer, so three results count as 2 peers.
  EXPECT_EQ(remoteSelectionSummary(sel),
            "3 items selected\n1 files  \u00b7  2 folders\navailable from 2 peers\ntotal size: "
            "1.5 KB");
}

TEST(LibraryLists, LinksMatchResultsToTransfers) {
  const SharedLibraryItem report = item("report.txt", false, "docs/report.txt");
  auto results = remoteResultsOfPeer({report}, "bob", "Bob");
  const std::vector<Transfer> transfers = {transfer("t1", "inbound", "downloaded", "", 100),
                                           transfer("t2", "inbound", "download_failed", "", 100),
                                           transfer("t3", "inbound", "downloaded", "", 200)};
  const auto link = [](std::string id, std::string fp, std::string itemID, std::string root = "",
                       std::string rel = "", std::string name = "") {
    SharedSourceTransferLink l;
    l.TransferID = std::move(id);
    l.Fingerprint = std::move(fp);
    l.ItemID = std::move(itemID);
    l.RootID = std::move(root);
    l.RelativePath = std::move(rel);
    l.ItemName = std::move(name);
    return l;
  };
  // A result without linked transfers gets no entry at all, so readers of the index must expect a
  // missing key and not an empty list.
  EXPECT_TRUE(indexResultTransfers(results, transfers, {}).empty());
  // Only the first link counts. The link with an empty transfer id and the one naming an unknown
  // transfer are skipped without an error.
  const auto index = indexResultTransfers(
      results, transfers,
      {link("t1", "bob", "id-report.txt"), link("t2", "", "other", "r1", "docs/report.txt"),
       link("t1", "bob", "id-report.txt"), link("t3", "ann", "id-report.txt"),
       link("", "bob", "id-report.txt"), link("missing", "bob", "id-report.txt")});
  // The key must be known to exist here, since at() throws on a missing one.
  ASSERT_EQ(index.count("bob|id-report.txt"), 1u);
  const auto& got = index.at("bob|id-report.txt");
  // t1 once; t2 names another item id, t3 came from another peer.
  std::vector<std::string> ids;
  for (const auto& t : got) ids.push_back(t.TransferID);
  EXPECT_EQ(ids, (std::vector<std::string>{"t1"})) << "item ids on both sides decide alone";

  // The rules of one link against one item.
  SharedLibraryItem noID = report;
  noID.ItemID = "";
  // The item has no id, so the link's id "x" cannot be compared and root plus path decide instead.
  EXPECT_TRUE(sourceLinkMatchesItem(link("t", "", "x", "r1", "docs/report.txt"), noID));
  EXPECT_FALSE(sourceLinkMatchesItem(link("t", "", "x", "r1", "docs/other.txt"), noID));
  SharedLibraryItem bare;
  bare.Name = "Cat.png";
  EXPECT_TRUE(sourceLinkMatchesItem(link("t", "", "", "", "", "Cat.png"), bare));
  EXPECT_FALSE(sourceLinkMatchesItem(link("t", "", "", "", "", "cat.png"), bare));
  // Blank names must not match, or any two records without data would be linked.
  EXPECT_FALSE(sourceLinkMatchesItem(link("t", "", "", "", "", ""), SharedLibraryItem{}));

  // Newest first; the same transfer may belong to two results.
  results.push_back(remoteResultsOfPeer({report}, "ann", "Ann")[0]);
  // These links name no peer, so each fits both results. Both lists hold t3, updated at 200, ahead
  // of t1 at 100.
  const auto both = indexResultTransfers(
      results, transfers, {link("t1", "", "id-report.txt"), link("t3", "", "id-report.txt")});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.at("ann|id-report.txt")[0].TransferID, "t3");
  EXPECT_EQ(both.at("bob|id-report.txt").size(), 2u);

  Transfer peer;
  peer.SenderFingerprint = " bob ";
  EXPECT_TRUE(transferMatchesPeer("bob", peer));
  // Here a blank fingerprint matches nothing, unlike a blank one on a link, which fits any peer.
  EXPECT_FALSE(transferMatchesPeer(" ", peer));
}

TEST(LibraryLists, LinkRulesAndFingerprintsTable) {
  const auto link = [](std::string fp, std::string itemID, std::string root, std::string rel,
                       std::string name) {
    SharedSourceTransferLink l;
    l.TransferID = "t1";
    l.Fingerprint = std::move(fp);
    l.ItemID = std::move(itemID);
    l.RootID = std::move(root);
    l.RelativePath = std::move(rel);
    l.ItemName = std::move(name);
    return l;
  };
  // Root r1 and path docs/report.txt stay fixed, so only the id varies between the cases.
  const auto withID = [](std::string id) {
    SharedLibraryItem i = item("report.txt", false, "docs/report.txt");
    i.ItemID = std::move(id);
    return i;
  };
  SharedLibraryItem bare;
  bare.Name = "Cat.png";
  // The rules apply in steps and the first usable one decides: ids when both sides have one, then
  // root and path, and names only when neither applies. A root on just one side already rules out
  // the name step, which is why two equal "Cat.png" names still fail there.
  const struct {
    const char* name;
    SharedSourceTransferLink link;
    SharedLibraryItem item;
    bool match;
  } cases[] = {
      {"ids on both sides decide", link("", "id-x", "r1", "docs/report.txt", ""), withID("id-y"),
       false},
      {"equal ids match whatever else", link("", " id-y ", "r9", "elsewhere", ""), withID("id-y"),
       true},
      {"an id on the link alone does not decide", link("", "id-x", "r1", "docs/report.txt", ""),
       withID(""), true},
      {"an id on the item alone does not decide", link("", "", "r1", "docs/report.txt", ""),
       withID("id-y"), true},
      {"then root and path compare", link("", "", "r1", "docs/other.txt", ""), withID(""), false},
      {"a root on one side only", link("", "", "r1", "", "Cat.png"), bare, false},
      {"names with case", link("", "", "", "", "Cat.png"), bare, true},
      {"names differing in case", link("", "", "", "", "cat.png"), bare, false},
      {"no name, no match", link("", "", "", "", ""), SharedLibraryItem{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceLinkMatchesItem(c.link, c.item), c.match) << c.name;

  // Fingerprints: an empty one on either side is a wildcard; two that differ never match.
  const std::vector<Transfer> transfers = {transfer("t1", "inbound", "downloaded")};
  const SharedLibraryItem report = item("report.txt", false, "docs/report.txt");
  // The item ids always agree, so the outcome depends on the two fingerprints alone.
  const auto index = [&](std::string resultFp, std::string linkFp) {
    auto results = remoteResultsOfPeer({report}, resultFp, "Peer");
    return indexResultTransfers(results, transfers,
                                {link(std::move(linkFp), "id-report.txt", "", "", "")});
  };
  const struct {
    const char* resultFp;
    const char* linkFp;
    bool linked;
  } fps[] = {{"bob", "bob", true},
             {"bob", " bob ", true},
             {"bob", "", true},
             {"", "bob", true},
             {"bob", "cat", false}};
  for (const auto& c : fps) {
    EXPECT_EQ(index(c.resultFp, c.linkFp).size(), c.linked ? 1u : 0u)
        << c.resultFp << " / " << c.linkFp;
  }
  // A doubled link adds its transfer once.
  auto results = remoteResultsOfPeer({report}, "bob", "Bob");
  // The second link differs from the first by its blank fingerprint, yet both lead to t1, so
  // duplicates have to be recognised by transfer and not by link.
  const auto doubled = indexResultTransfers(
      results, transfers,
      {link("bob", "id-report.txt", "", "", ""), link("", "id-report.txt", "", "", "")});
  ASSERT_EQ(doubled.size(), 1u);
  EXPECT_EQ(doubled.begin()->second.size(), 1u);
}

TEST(LibraryLists, TransferScopeSummaries) {
  auto named = remoteResultsOfPeer({item("report.txt")}, "b0b0b0b0b0b0b0b0", "Bob")[0];
  // The copies take away one naming field after another: name, display path, then relative path,
  // until only the short fingerprint is left to name the result.
  auto pathOnly = named;
  pathOnly.Item.Name = " ";
  pathOnly.Item.DisplayPath = "";
  pathOnly.Item.RelativePath = "docs/old.txt";
  auto nothing = pathOnly;
  nothing.Item.RelativePath = "";
  // A current result outranks the scope and the all-peers flag, as the first case shows with all
  // three set. Next comes the scope's contact, then all peers. A scope of one space counts as
  // none, so the fifth case reaches the all-peers text.
  const struct {
    int64_t n;
    const remoteSharedResult* current;
    const char* scope;
    const char* label;
    bool allPeers;
    const char* want;
  } cases[] = {
      {0, &named, "bob", "Bob", true, "0 recent transfers for report.txt"},
      {2, &pathOnly, "", "", false, "2 recent transfers for docs/old.txt"},
      {1, &nothing, "", "", false, "1 recent transfers for b0b0b0\u2026b0b0"},
      {3, nullptr, "bob", "Bob", true, "3 recent transfers with Bob"},
      {4, nullptr, " ", "", true, "4 recent transfers across trusted peers"},
      {0, nullptr, "", "", false, "0 recent transfers"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferScopeSummary(c.n, c.current, c.scope, c.label, c.allPeers), c.want);
  }
}

TEST(LibraryLabels, RowsDetailsAndQuality) {
  // A default catalog has no texts set, so the headings below are the built-in English words.
  catalog::Catalog texts;
  norvex::shares::Entry e;
  e.ItemID = "0123456789abcdef";
  e.RootID = "root-1";
  e.RootLabel = "Documents";
  e.RootPath = "/srv/docs";
  e.Name = "report.pdf";
  e.RelativePath = "report.pdf";
  e.SizeBytes = 2048;
  EXPECT_EQ(formatLocalEntryLabel(e), "File  \u00b7  report.pdf  \u00b7  2.0 KB");
  e.IsDir = true;
  // A folder row ends with its root label where a file row has its size.
  EXPECT_EQ(formatLocalEntryLabel(e), "Folder  \u00b7  report.pdf  \u00b7  Documents");
  e.IsDir = false;
  EXPECT_EQ(formatLocalEntrySummary(e),
            "type: file\nshared folder: Documents\nlocation: report.pdf\nsize: 2.0 KB");
  EXPECT_EQ(formatLocalEntryDetails(texts, e),
            "Details:\ntype: file\nroot: Documents\npath: report.pdf\nfull path: "
            "/srv/docs/report.pdf\nsize: 2.0 KB\nroot id: root-1\nitem id: 012345\u2026cdef");
  // An entry whose id is blank counts as no entry, and both texts come out empty although the
  // other fields are still filled.
  e.ItemID = "  ";
  EXPECT_EQ(formatLocalEntrySummary(e), "");
  EXPECT_EQ(formatLocalEntryDetails(texts, e), "");

  SharedLibraryItem nameless;
  nameless.RootLabel = "Photos";
  nameless.Size = 5;
  // With no name to show, the row falls back to the root label.
  EXPECT_EQ(formatRemoteItemLabel(nameless), "File  \u00b7  Photos  \u00b7  5 B");
  // A single peer adds no peers part, so both functions must give the same text.
  EXPECT_EQ(formatRemoteItemLabelWithPeers(1, nameless), formatRemoteItemLabel(nameless));
  EXPECT_EQ(formatRemoteItemLabelWithPeers(2, nameless),
            "File  \u00b7  Photos  \u00b7  5 B  \u00b7  2 peers");

  TrustedSearchSource best{.PeerLabel = "Ann", .Item = item("x"), .Preferred = true};
  best.SuccessfulDownloads = 3;
  best.FailedDownloads = 1;
  best.AverageRateBps = 1536;
  EXPECT_EQ(formatTrustedSearchSourceQuality(best),
            "ok 3 fail 1  \u00b7  1.5 KB/s  \u00b7  preferred");
  const TrustedSearchSource plain{.PeerLabel = "Bob", .Item = item("x")};
  // Without downloads, rate or preference there is nothing to say, and the source lines below then
  // end after the item name.
  EXPECT_EQ(formatTrustedSearchSourceQuality(plain), "");

  const SharedLibraryItem x = item("x", false, "", 10);
  const std::string one = formatRemoteItemDetails(texts, "Bob", {"Bob"}, {plain}, x);
  EXPECT_EQ(one,
            "Details:\ntype: file\nPeer: Bob\nroot: Docs\npath: x\nsize: 10 B\npreferred source: "
            "Bob\nroot id: r1\nitem id: id-x");
  // A second peer adds the sources section. Ann's line carries her quality text, while Bob's has
  // none and no dangling separator.
  const std::string two = formatRemoteItemDetails(texts, "Ann", {"Ann", "Bob"}, {best, plain}, x);
  EXPECT_NE(two.find("sources: 2 peers\nalso available from: Ann, Bob\n  - Ann  \u00b7  x  \u00b7  "
                     "ok 3 fail 1  \u00b7  1.5 KB/s  \u00b7  preferred\n  - Bob  \u00b7  x\n"),
            std::string::npos)
      << two;
  texts.TransferDetails = "Transfer Details";
  texts.TransferPartner = "Contact";
  // The first 39 characters reach just past "Contact: ", enough to show that the heading and the
  // peer word are now taken from the catalog.
  EXPECT_EQ(formatRemoteItemDetails(texts, "Bob", {}, {}, x).substr(0, 39),
            "Transfer Details:\ntype: file\nContact: B");
}

}  // namespace
}  // namespace dovavarod::viewmodels
