/*
 * Tests loading, saving and normalising the settings, the folder rules for dialogs, and the
 * adoption of a changed record. An in-memory store replaces the settings table; chosen keys can be
 * made to fail, and it logs the writes that succeed. The folder tests work on real directories
 * below a temporary HOME. Load cases compare whole records, so a member that changes unexpectedly
 * fails the case as well.
 */
#include "dovavarod/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "dovavarod/settings/folders.h"
#include "norvex/base/test_util.h"

namespace dovavarod::settings {
namespace {

namespace fs = std::filesystem;
using norvex::Result;

using norvex::kCtx;
// Shared by the store and the persist test; Save must hand its text on unchanged.
const norvex::Error kWriteFailed = norvex::NewError("disk I/O error");

// The settings table in memory, with keys that fail to read or write.
struct MapStore : KeyStore {
  // std::less<> lets find and contains take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> rows;
  std::set<std::string, std::less<>> unreadable;
  std::set<std::string, std::less<>> unwritable;
  // Keys of successful writes, in the order they arrived.
  std::vector<std::string> writes;

  Result<std::string> LoadUISetting(const norvex::Context&, std::string_view key) override {
    if (unreadable.contains(key)) return norvex::Fail(norvex::NewError("read failed"));
    auto it = rows.find(key);
    // A missing row reads as empty text, as KeyStore requires, and not as an error.
    return it == rows.end() ? std::string() : it->second;
  }
  Result<void> SaveUISetting(const norvex::Context&, std::string_view key,
                             std::string_view value) override {
    // Checked before anything is recorded, so a refused write appears in neither writes nor rows.
    if (unwritable.contains(key)) return norvex::Fail(kWriteFailed);
    writes.emplace_back(key);
    rows[std::string(key)] = value;
    return {};
  }
};

TEST(Settings, LoadReadsEachKeyInItsOwnWay) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> rows;
    std::set<std::string, std::less<>> unreadable;
    GUISettings want;
  };
  GUISettings fresh;
  fresh.Theme = "default";  // a theme never stored normalises to "default"
  GUISettings switches = fresh;
  switches.TrayNotifications = false;   // "FALSE "
  switches.QuickReplyPopup = true;      // "yes" keeps the default
  switches.HideToTrayOnClose = true;    // "1"
  switches.ShowGettingStarted = false;  // "f"
  GUISettings pins = fresh;
  // The stored "b\na\nb\n\n" splits into b, a, b and two empty entries; dropping the empties and
  // the repeated b leaves two.
  pins.PinnedEntries = {"a", "b"};
  GUISettings sorts = fresh;
  sorts.FilesSort = "largest";
  sorts.LocalSharesSort = "largest";
  // Stored as "state", which is valid for transfers but not for shares, hence the fallback to
  // "name".
  sorts.RemoteSharesSort = "name";
  sorts.RemoteTransfersSort = "state";
  GUISettings failed = fresh;
  failed.Theme = "macos";  // only a failed read keeps the record's default
  // The row holds "de", but its read fails, so the text never reaches the record.
  failed.Language = "en";
  GUISettings written = fresh;
  written.Language = "de";
  written.Theme = "dark";
  written.LastSendDirectory = "/tmp/x";

  const Case cases[] = {
      {"fresh", {}, {}, fresh},
      {"switches",
       {{"dovavarod.tray_notifications", " FALSE "},
        {"dovavarod.quick_reply_popup", "yes"},
        {"dovavarod.hide_to_tray_on_close", "1"},
        {"dovavarod.getting_started_on_startup", "f"}},
       {},
       switches},
      {"pins", {{"dovavarod.pinned_entries", "b\na\nb\n\n"}}, {}, pins},
      {"sorts",
       {{"dovavarod.files_sort", "Largest"},
        {"dovavarod.local_shares_sort", " LARGEST"},
        {"dovavarod.remote_shares_sort", "state"},
        {"dovavarod.remote_transfers_sort", "state"}},
       {},
       sorts},
      {"unreadable",
       {{"dovavarod.language", "de"}},
       {"dovavarod.language", "dovavarod.theme"},
       failed},
      {"texts",
       {{"dovavarod.language", " DE "},
        {"dovavarod.theme", "Dark"},
        {"dovavarod.last_send_directory", "  /tmp/x \n"}},
       {},
       written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps rows and failures from leaking into the next one.
    MapStore store;
    store.rows = c.rows;
    store.unreadable = c.unreadable;
    EXPECT_EQ(Load(kCtx, store, false), c.want);
    // The switch has no key in the table, so it can only come from the argument.
    EXPECT_TRUE(Load(kCtx, store, true).RelayServerEnabled);
  }
}

// The values start out untidy, with blanks, capitals and duplicates, to show that Save normalises
// them on the way out and does not rely on Load having done so.
TEST(Settings, SaveWritesStoredFormsInOrderAndStopsAtTheFirstFailure) {
  GUISettings s;
  s.Language = " LT ";
  s.Theme = "  Solaris";
  s.PinnedEntries = {"b", " a", "b", ""};
  s.LastDownloadDir = " /d ";
  s.FilesSort = "STATE";
  s.LocalSharesSort = "state";
  s.TrayNotifications = false;
  s.RelayServerEnabled = true;

  MapStore store;
  ASSERT_TRUE(Save(kCtx, store, s));
  EXPECT_EQ(store.writes, std::vector<std::string>(settingKeys().begin(), settingKeys().end()));
  // The record has sixteen members; RelayServerEnabled is set above but must not be written, which
  // leaves fifteen.
  EXPECT_EQ(store.writes.size(), 15u);
  EXPECT_EQ(store.rows["dovavarod.language"], "lt");
  EXPECT_EQ(store.rows["dovavarod.theme"], "solaris");
  EXPECT_EQ(store.rows["dovavarod.pinned_entries"], "a\nb");
  EXPECT_EQ(store.rows["dovavarod.tray_notifications"], "false");
  EXPECT_EQ(store.rows["dovavarod.last_download_directory"], "/d");
  EXPECT_EQ(store.rows["dovavarod.files_sort"], "state");
  EXPECT_EQ(store.rows["dovavarod.local_shares_sort"], "name");

  MapStore failing;
  // Old rows on the failing key and on a later one show whether the save went on past the failure.
  failing.rows["dovavarod.pinned_entries"] = "old";
  failing.rows["dovavarod.files_sort"] = "old";
  failing.unwritable = {"dovavarod.pinned_entries"};
  auto saved = Save(kCtx, failing, s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "disk I/O error");  // not wrapped
  // Pinned entries are the seventh key, after the language, four switches and the theme.
  EXPECT_EQ(failing.writes.size(), 6u);               // the keys before it
  EXPECT_EQ(failing.rows["dovavarod.files_sort"], "old");
}

// Each input goes through both sort normalisers, because they differ: " state ", "" and "size"
// give different results for transfers and shares.
TEST(Settings, Normalisers) {
  struct Case {
    const char* in;
    const char* transfer;
    const char* share;
  };
  for (const Case& c : {Case{"Largest", "largest", "largest"}, Case{" state ", "state", "name"},
                        Case{"NAME", "name", "name"}, Case{"newest", "newest", "newest"},
                        Case{"", "newest", "name"}, Case{"size", "newest", "name"}}) {
    EXPECT_EQ(normalizeTransferListSortMode(c.in), c.transfer) << c.in;
    EXPECT_EQ(normalizeShareListSortMode(c.in), c.share) << c.in;
  }
  struct Bool {
    const char* in;
    bool fallback;
    bool want;
  };
  // "yes" appears with both fallbacks, which proves that the fallback itself comes back and not a
  // fixed value.
  for (const Bool& c : {Bool{"FALSE ", true, false}, Bool{"yes", true, true},
                        Bool{"yes", false, false}, Bool{"1", false, true}, Bool{"T", false, true},
                        Bool{"0", true, false}, Bool{"", true, true}}) {
    EXPECT_EQ(parseStoredBoolSetting(c.in, c.fallback), c.want) << c.in;
  }
  EXPECT_EQ(normalizePinnedEntries({"b", "a", "b", "", "  "}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizePinnedEntries({}).empty());
}

// A temporary home folder for the folder rules; HOME points at it while the fixture lives.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dovavarod-settings-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    // Copied into a string before setenv runs, since changing the variable may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string oldHome_;
};

TEST_F(Folders, DialogsOpenInTheRememberedFolderOrFallBack) {
  const fs::path docs = home_ / "docs";
  fs::create_directories(docs);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // cases look for it.
  std::ofstream(docs / "a.txt") << "x";

  struct Case {
    std::string path;
    std::string dialog;
    std::string remember;
  };
  // The two functions part ways at "gone.txt": the file is missing, so a dialog gets no folder
  // from it, yet its existing parent is still remembered. When the parent is missing too, both
  // results are empty.
  const Case cases[] = {
      {"", "", ""},
      {"  " + docs.string() + " ", docs.string(), docs.string()},
      {(docs / "a.txt").string(), docs.string(), docs.string()},
      {(docs / "gone.txt").string(), "", docs.string()},
      {(home_ / "gone" / "b.txt").string(), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guiDialogDirectory(c.path), c.dialog) << c.path;
    EXPECT_EQ(rememberDirectoryPath(c.path), c.remember) << c.path;
  }

  GUISettings s;
  int saves = 0;
  const SaveFunc save = [&](const GUISettings&) -> Result<void> {
    ++saves;
    return {};
  };
  rememberDownloadDirectoryFromPath(s, save, (docs / "gone.txt").string());
  EXPECT_EQ(s.LastDownloadDir, docs.string());
  rememberDownloadDirectoryFromPath(s, save, (home_ / "gone" / "b.txt").string());
  EXPECT_EQ(s.LastDownloadDir, docs.string());  // nothing remembered, nothing saved
  // Two calls but one save: the second path gave no folder, so the save function was not called.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(downloadDialogDirectory(s), docs.string());

  // The remembered folder is now gone. Downloads does not exist yet either, so the first check
  // falls through to the home folder, and the next one finds Downloads once it has been created.
  fs::remove_all(docs);
  EXPECT_EQ(downloadDialogDirectory(s), home_.string());
  fs::create_directories(home_ / "Downloads");
  EXPECT_EQ(downloadDialogDirectory(s), (home_ / "Downloads").string());
  // Nothing was remembered for these two; they fall back to the home folder even though Downloads
  // now exists.
  EXPECT_EQ(sendDialogDirectory(s), home_.string());
  EXPECT_EQ(shareRootDialogDirectory(s), home_.string());
}

// Covers a failing save, an absent save function and a successful save, on the same record in that
// order.
TEST(PersistSettings, AdoptsTheCopyOnlyAfterASuccessfulSave) {
  GUISettings s;
  const auto change = [](GUISettings& next) { next.Theme = "dark"; };
  const SaveFunc failing = [](const GUISettings&) -> Result<void> {
    return norvex::Fail(kWriteFailed);
  };
  EXPECT_FALSE(persistSettings(s, failing, change));
  // Still the initial theme, because the change went into a copy that was thrown away.
  EXPECT_EQ(s.Theme, "macos");
  // nullptr makes an empty std::function; calling it would throw, so it must be tested before use.
  EXPECT_FALSE(persistSettings(s, nullptr, change));  // no backend
  GUISettings seen;
  const SaveFunc ok = [&](const GUISettings& next) -> Result<void> {
    // Keeps what the save function received, to show that it is given the changed record.
    seen = next;
    return {};
  };
  EXPECT_TRUE(persistSettings(s, ok, change));
  EXPECT_EQ(s.Theme, "dark");
  EXPECT_EQ(seen.Theme, "dark");
}

}  // namespace
}  // namespace dovavarod::settings
