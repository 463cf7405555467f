/*
 * Keeps a database index of the files under the configured shared folders and answers listings,
 * searches and file lookups from it. Each operation first normalizes the configured paths, so that
 * root ids agree with those stored. A rebuild walks the disk, prepares the row texts and only then
 * replaces the whole table in one transaction; the listing queries read that table and never the
 * disk. Listings are limited to the roots configured at the time of the call, so rows left from a
 * removed root stay hidden until the next rebuild. Resolving a file does go to the disk, since the
 * index may be out of date.
 */
#include "norvex/shares/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/shares/shares_internal.h"
#include "norvex/storage/sqlite/rows.h"
#include "norvex/storage/sqlite/value.h"

namespace norvex::shares {
namespace {

// Both defaults apply when a caller passes a limit below 1; they are not upper bounds.
constexpr int kDefaultListLimit = 64;
constexpr int kDefaultManifestLimit = 1024;

// The order is that of the Scan call in scanEntry, which reads by position: a column added or
// moved here must be added or moved there.
constexpr std::string_view kEntryColumns =
    "item_id, root_id, root_path, root_label, relative_path, parent_path, name, is_dir, "
    "size_bytes, content_type, modified_at, indexed_at";

// Must end with the first group of placeholders, because insertSQL appends further groups to it.
// The column order is the one in which appendRowArgs adds its values.
constexpr std::string_view kInsertEntry =
    "INSERT INTO shared_library_index (item_id, root_id, root_path, root_label, relative_path, "
    "parent_path, name, is_dir, size_bytes, content_type, search_text, modified_at, indexed_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The fallback grouping: rows that share a root id but differ in path or label come back as
// separate groups.
constexpr std::string_view kInspectIndex =
    "SELECT root_id, root_path, root_label, MAX(indexed_at), COUNT(*), COALESCE(SUM(is_dir), 0), "
    "COALESCE(SUM(size_bytes), 0) FROM shared_library_index "
    "GROUP BY root_id, root_path, root_label "
    "ORDER BY root_label COLLATE NOCASE ASC, root_path COLLATE NOCASE ASC";

// The first seven columns match those of kInspectIndex, so one reader serves both. The least and
// greatest path and label show whether a group is uniform without a second query. The numbers in
// ORDER BY are column positions, label then path.
constexpr std::string_view kInspectIndexByRootID =
    "SELECT root_id, MIN(root_path), MIN(root_label), MAX(indexed_at), COUNT(*), "
    "COALESCE(SUM(is_dir), 0), COALESCE(SUM(size_bytes), 0), MAX(root_path), MAX(root_label) "
    "FROM shared_library_index GROUP BY root_id "
    "ORDER BY 3 COLLATE NOCASE ASC, 2 COLLATE NOCASE ASC";

// Folders come first, then names without regard to ASCII case. The limit is the last placeholder,
// so its value must be the last argument added.
constexpr std::string_view kListOrder =
    " ORDER BY is_dir DESC, name COLLATE NOCASE ASC, relative_path COLLATE NOCASE ASC LIMIT ?";

int boolToInt(bool b) { return b ? 1 : 0; }

// Anything that scans one row: a Row or the current row of Rows.
template <class RowScanner>
Result<Entry> scanEntry(const RowScanner& row) {
  Entry e;
  int64_t isDir = 0;
  std::string modifiedAt;
  std::string indexedAt;
  // Flags and times are read into plain integers and text first and converted afterwards. A time
  // that cannot be read becomes zero and does not fail the row.
  if (auto r = row.Scan(e.ItemID, e.RootID, e.RootPath, e.RootLabel, e.RelativePath, e.ParentPath,
                        e.Name, isDir, e.SizeBytes, e.ContentType, modifiedAt, indexedAt);
      !r) {
    return Fail(r.error());
  }
  e.IsDir = isDir != 0;
  e.ModifiedAt = parseTimestamp(modifiedAt);
  e.IndexedAt = parseTimestamp(indexedAt);
  return e;
}

Result<std::vector<Entry>> scanEntries(sqlite::Rows& rows) {
  return sqlite::CollectRows(rows, "iterate shared library entries: %w",
                             [](const sqlite::Rows& row) -> Result<Entry> {
                               auto e = scanEntry(row);
                               if (!e)
                                 return Fail(Errorf("scan shared library entries: %w", e.error()));
                               return e;
                             });
}

// Rows per insert statement: 13 parameters each, well below SQLite's limit of 32766.
constexpr size_t kInsertBatch = 64;

// For 3 rows, two more groups follow the one already in kInsertEntry. The count must be at least
// 1, as that first group is always there.
std::string insertSQL(size_t rows) {
  std::string sql(kInsertEntry);
  for (size_t i = 1; i < rows; ++i) sql += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return sql;
}

// Adds exactly 13 values in the column order of kInsertEntry. Several rows can share one list,
// each continuing where the last one ended.
void appendRowArgs(const indexRow& row, std::vector<sqlite::Value>& args) {
  const Entry& e = *row.entry;
  args.emplace_back(e.ItemID);
  args.emplace_back(e.RootID);
  args.emplace_back(e.RootPath);
  args.emplace_back(e.RootLabel);
  args.emplace_back(e.RelativePath);
  args.emplace_back(e.ParentPath);
  args.emplace_back(e.Name);
  args.emplace_back(boolToInt(e.IsDir));
  args.emplace_back(e.SizeBytes);
  args.emplace_back(e.ContentType);
  args.emplace_back(row.searchText);
  args.emplace_back(row.modifiedAt);
  args.emplace_back(row.indexedAt);
}

// The slow path of insertBatch, where a failure can be tied to a single relative path.
Result<void> insertEntry(const Context& ctx, sqlite::Tx& tx, const indexRow& row) {
  std::vector<sqlite::Value> args;
  appendRowArgs(row, args);
  auto r = tx.Exec(ctx, kInsertEntry, args);
  if (!r) {
    return Fail(Errorf("insert shared index entry %s: %w", row.entry->RelativePath, r.error()));
  }
  return {};
}

// Writes rows with one statement; when it fails (which undoes only that statement), the rows
// go again one by one, so that the error names the row that was refused.
Result<void> insertBatch(const Context& ctx, sqlite::Tx& tx, std::span<const indexRow> rows,
                         const std::string& sql) {
  std::vector<sqlite::Value> args;
  args.reserve(rows.size() * 13);
  for (const indexRow& row : rows) appendRowArgs(row, args);
  auto batch = tx.Exec(ctx, sql, args);
  if (batch) return {};
  // Normally one of these inserts fails again and its error is returned.
  for (const indexRow& row : rows) {
    if (auto r = insertEntry(ctx, tx, row); !r) return r;
  }
  // Reached when every row went in singly although the batch was refused. It still reports the
  // batch's error, so replaceIndex returns without committing. The path named is just the first of
  // the batch.
  return Fail(
      Errorf("insert shared index entry %s: %w", rows.front().entry->RelativePath, batch.error()));
}

// " AND root_id IN (?, ...)" for the roots, their ids appended to args.
std::string rootFilter(std::span<const Root> roots, std::vector<sqlite::Value>& args) {
  // The ids are appended at the moment their placeholders are written, so the call must come at
  // the point in the statement where the clause belongs. Callers return before this when there are
  // no roots.
  std::string sql = " AND root_id IN (";
  for (size_t i = 0; i < roots.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(roots[i].RootID);
  }
  sql += ")";
  return sql;
}

// Runs a list query that reads at most limit + 1 rows; the flag says whether there were more
// than limit.
Result<std::pair<std::vector<Entry>, bool>> runList(const Context& ctx, sqlite::Conn db,
                                                    std::string_view sql,
                                                    std::span<const sqlite::Value> args,
                                                    std::string_view failure, int limit) {
  auto rows = db.Query(ctx, sql, args);
  // The failure text is a format with one %w, which lets each caller name its own operation.
  if (!rows) return Fail(Errorf(failure, rows.error()));
  auto entries = scanEntries(*rows);
  if (!entries) return Fail(entries.error());
  bool truncated = false;
  // The extra row only proves that more exist and is cut off: with a limit of 64, 65 rows read
  // give 64 entries and true, while exactly 64 give false.
  if (static_cast<int>(entries->size()) > limit) {
    entries->resize(static_cast<size_t>(limit));
    truncated = true;
  }
  return std::pair{std::move(*entries), truncated};
}

}  // namespace

// Equal counts plus every wanted root found means the two sets are the same, as normalized roots
// are distinct. Order does not matter. An index that holds one root id under two labels has one
// group too many and does not match.
bool indexSnapshot::matches(std::span<const Root> roots) const {
  if (Roots.size() != roots.size()) return false;
  for (const Root& want : roots) {
    const bool found = std::any_of(Roots.begin(), Roots.end(), [&](const rootSnapshot& have) {
      return have.Status.Root.RootID == want.RootID && have.Status.Root.Path == want.Path &&
             have.Status.Root.Label == want.Label;
    });
    if (!found) return false;
  }
  // No configured roots match an empty index; otherwise the index must hold at least one row.
  return roots.empty() || Entries > 0;
}

namespace {

// Reads the per-root groups of query. With checkUniform, the query also returns the greatest
// root path and label of each group next to the least; a group where they differ comes back
// as false.
Result<bool> readRootGroups(const Context& ctx, sqlite::Conn db, std::string_view query,
                            bool checkUniform, std::vector<rootSnapshot>& out) {
  auto rows = db.Query(ctx, query);
  if (!rows) return Fail(Errorf("inspect shared library index: %w", rows.error()));
  bool uniform = true;
  auto walked = sqlite::ForEachRow(
      *rows, "iterate shared library index state: %w",
      [&](const sqlite::Rows& row) -> Result<void> {
        rootSnapshot root;
        std::string indexedAt, maxPath, maxLabel;
        int64_t count = 0;
        int64_t dirs = 0;
        Root& r = root.Status.Root;
        // The number of targets has to equal the number of columns, and only the query by root id
        // returns the last two.
        auto scanned = checkUniform ? row.Scan(r.RootID, r.Path, r.Label, indexedAt, count, dirs,
                                               root.Status.TotalBytes, maxPath, maxLabel)
                                    : row.Scan(r.RootID, r.Path, r.Label, indexedAt, count, dirs,
                                               root.Status.TotalBytes);
        if (!scanned) return Fail(Errorf("scan shared library index state: %w", scanned.error()));
        // One mixed group is enough to make the caller discard the whole result, so reading simply
        // goes on.
        if (checkUniform && (maxPath != r.Path || maxLabel != r.Label)) uniform = false;
        root.Status.Entries = static_cast<int>(count);
        root.Status.Directories = static_cast<int>(dirs);
        // Files are not counted by the query: 10 rows with 3 folders leave 7 files.
        root.Status.Files = root.Status.Entries - root.Status.Directories;
        root.Status.IndexedAt = parseTimestamp(indexedAt);
        out.push_back(std::move(root));
        return {};
      });
  if (!walked) return Fail(walked.error());
  return uniform;
}

}  // namespace

Result<indexSnapshot> inspectIndex(const Context& ctx, sqlite::Conn db) {
  indexSnapshot snap;
  // Grouped by root id alone, the (root_id, relative_path) index hands the rows over in group
  // order and nothing is sorted. The root path and label follow from the id, so each group
  // holds one of each; only a table written otherwise needs the grouping by all three.
  auto uniform = readRootGroups(ctx, db, kInspectIndexByRootID, true, snap.Roots);
  if (!uniform) return Fail(uniform.error());
  if (!*uniform) {
    // The merged groups from the first attempt must go, or their rows would be counted twice.
    snap.Roots.clear();
    if (auto r = readRootGroups(ctx, db, kInspectIndex, false, snap.Roots); !r) {
      return Fail(r.error());
    }
  }
  for (const rootSnapshot& root : snap.Roots) {
    snap.Entries += root.Status.Entries;
    snap.Files += root.Status.Files;
    snap.Directories += root.Status.Directories;
    snap.TotalBytes += root.Status.TotalBytes;
    const Time at = root.Status.IndexedAt;
    // Keeps the oldest readable time, so one stale root makes the whole index count as stale. A
    // zero time is skipped; it would otherwise win as the oldest. If no root has a readable time,
    // the result stays zero.
    if (!at.IsZero() && (snap.IndexedAt.IsZero() || at < snap.IndexedAt)) snap.IndexedAt = at;
  }
  return snap;
}

// Each row points at its entry and does not copy it, so the entries must outlive the rows and
// their vector must not grow meanwhile.
std::vector<indexRow> indexRows(std::span<const Entry> entries) {
  std::vector<indexRow> rows;
  rows.reserve(entries.size());
  for (const Entry& e : entries) {
    rows.push_back(indexRow{&e, buildSearchText(e), e.ModifiedAt.FormatRFC3339Nano(),
                            e.IndexedAt.FormatRFC3339Nano()});
  }
  return rows;
}

// The delete and all inserts share one transaction, so the new index takes the old one's place as
// a whole. Every failure returns before the commit. With no rows only the delete runs, which
// leaves the index empty.
Result<void> replaceIndex(const Context& ctx, sqlite::Conn db, std::span<const indexRow> rows) {
  auto tx = db.Begin(ctx);
  if (!tx) return Fail(Errorf("begin shared library reindex: %w", tx.error()));
  if (auto r = tx->Exec(ctx, "DELETE FROM shared_library_index"); !r) {
    return Fail(Errorf("clear shared library index: %w", r.error()));
  }
  // The statement for a full batch is built once and reused; only a shorter last batch needs its
  // own. 150 rows go out as 64, 64 and 22.
  const std::string fullBatch = insertSQL(kInsertBatch);
  for (size_t at = 0; at < rows.size(); at += kInsertBatch) {
    const auto batch = rows.subspan(at, std::min(kInsertBatch, rows.size() - at));
    const std::string sql = batch.size() == kInsertBatch ? fullBatch : insertSQL(batch.size());
    if (auto r = insertBatch(ctx, *tx, batch, sql); !r) return r;
  }
  if (auto r = tx->Commit(); !r)
    return Fail(Errorf("commit shared library reindex: %w", r.error()));
  return {};
}

Result<ReindexReport> Service::Reindex(const Context& ctx,
                                       std::span<const std::string> paths) const {
  // A path that cannot be resolved ends the rebuild here, with the old index untouched.
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  // The disk is walked before the transaction begins: the store's one connection is held only
  // for the delete and the inserts, never for the walk.
  const Time indexedAt = clock_.Now();
  std::vector<Entry> entries;
  // One time, taken before the walk, is passed on for all entries, so the age of the index counts
  // from when the disk began to be read.
  auto report = collectEntries(ctx, *roots, indexedAt, entries);
  if (!report) return Fail(report.error());
  // The row texts are made before the transaction too, so that it only writes.
  const std::vector<indexRow> rows = indexRows(entries);
  if (auto r = replaceIndex(ctx, db_, rows); !r) return Fail(r.error());
  return *report;
}

// The flag in the result says whether a rebuild took place. The report describes either that
// rebuild or the index as found.
Result<std::pair<ReindexReport, bool>> Service::EnsureFresh(const Context& ctx,
                                                            std::span<const std::string> paths,
                                                            Duration maxAge) const {
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  auto snap = inspectIndex(ctx, db_);
  if (!snap) return Fail(snap.error());
  // A change in the configured roots forces a rebuild whatever the age. That includes removing the
  // last root while rows remain: the rebuild then clears them.
  bool rebuild = !snap->matches(*roots);
  // Nothing is configured and nothing is indexed, so the age does not matter.
  if (!rebuild && roots->empty()) return std::pair{ReindexReport{}, false};
  // A maxAge of zero or less turns the age check off. An index exactly maxAge old still counts as
  // fresh, and one without a readable time is rebuilt.
  if (!rebuild && maxAge > Duration(0)) {
    rebuild = snap->IndexedAt.IsZero() || clock_.Now().Sub(snap->IndexedAt) > maxAge;
  }
  if (rebuild) {
    // Reindex gets the paths as configured and normalizes them again itself.
    auto report = Reindex(ctx, paths);
    if (!report) return Fail(report.error());
    return std::pair{*report, true};
  }
  ReindexReport report;
  report.Roots = static_cast<int>(snap->Roots.size());
  report.Entries = snap->Entries;
  report.Files = snap->Files;
  report.Directories = snap->Directories;
  return std::pair{report, false};
}

Result<LibraryStatus> Service::Status(const Context& ctx,
                                      std::span<const std::string> paths) const {
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  auto snap = inspectIndex(ctx, db_);
  if (!snap) return Fail(snap.error());
  LibraryStatus status;
  // Looks at the set of roots only. An old index of the right roots is still Fresh; its age is for
  // the caller to judge from IndexedAt.
  status.Fresh = snap->matches(*roots);
  status.Entries = snap->Entries;
  status.Files = snap->Files;
  status.Directories = snap->Directories;
  status.TotalBytes = snap->TotalBytes;
  status.IndexedAt = snap->IndexedAt;
  for (const Root& root : *roots) {
    auto held = std::find_if(snap->Roots.begin(), snap->Roots.end(), [&](const rootSnapshot& s) {
      // Compares the id alone, so a root whose stored label differs still shows its counts,
      // although matches then says false.
      return s.Status.Root.RootID == root.RootID;
    });
    if (held != snap->Roots.end()) {
      status.Roots.push_back(held->Status);
    } else {
      // A root not yet indexed is listed with zero counts and a zero time, so the result has one
      // status for each configured root.
      RootStatus empty;
      empty.Root = root;
      status.Roots.push_back(std::move(empty));
    }
  }
  return status;
}

// An entry must contain every term, in any of its name, relative path or root label, and a term
// may match inside a word. A blank query has no terms and lists everything under the configured
// roots, the root entries included.
Result<std::pair<std::vector<Entry>, bool>> Service::Search(const Context& ctx,
                                                            std::span<const std::string> paths,
                                                            std::string_view query,
                                                            int limit) const {
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  const std::vector<std::string> terms = searchTerms(query);
  if (roots->empty()) return std::pair{std::vector<Entry>{}, false};
  if (limit < 1) limit = kDefaultListLimit;
  std::vector<sqlite::Value> args;
  // "WHERE 1" is always true, so that each later condition can start with AND.
  std::string sql = "SELECT " + std::string(kEntryColumns) + " FROM shared_library_index WHERE 1";
  sql += rootFilter(*roots, args);
  // instr, not LIKE: "%" and "_" in a term match only themselves.
  for (const std::string& term : terms) {
    sql += " AND instr(search_text, ?) > 0";
    args.emplace_back(term);
  }
  sql += kListOrder;
  // Widened before adding one, as the largest int would overflow.
  const int64_t readLimit = static_cast<int64_t>(limit) + 1;
  args.emplace_back(readLimit);
  return runList(ctx, db_, sql, args, "search shared library: %w", limit);
}

// Without a root id this lists the configured roots themselves; with one, it lists the direct
// children of a folder in that root.
Result<std::pair<std::vector<Entry>, bool>> Service::Browse(const Context& ctx,
                                                            std::span<const std::string> paths,
                                                            std::string_view rootID,
                                                            std::string_view relativePath,
                                                            int limit) const {
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  if (limit < 1) limit = kDefaultListLimit;
  const std::string_view id = TrimSpace(rootID);
  if (id.empty()) {
    std::vector<Entry> listed;
    for (const Root& root : *roots) {
      // Checked before adding, so the flag is set only if another root is left: with a limit of 2,
      // three roots give two entries and true, two roots give two and false.
      if (static_cast<int>(listed.size()) == limit) return std::pair{std::move(listed), true};
      // Built from the configuration and not from the index, so a root appears before its first
      // rebuild too. Its times stay zero.
      Entry e;
      e.ItemID = itemID(root.RootID, "");
      e.RootID = root.RootID;
      e.RootPath = root.Path;
      e.RootLabel = root.Label;
      e.Name = root.Label;
      e.IsDir = true;
      listed.push_back(std::move(e));
    }
    return std::pair{std::move(listed), false};
  }
  auto rel = cleanRelativePath(relativePath);
  if (!rel) return Fail(rel.error());
  if (roots->empty()) return std::pair{std::vector<Entry>{}, false};
  const std::string idText(id);
  std::vector<sqlite::Value> args{sqlite::Value(idText), sqlite::Value(*rel)};
  // The root's own row has the empty parent path too; it is not a child of its top level.
  std::string sql = "SELECT " + std::string(kEntryColumns) +
                    " FROM shared_library_index WHERE root_id = ? AND parent_path = ? AND "
                    "relative_path <> ''";
  // The root id alone is not enough: rows of a folder that is no longer shared may still be in the
  // table, and this keeps them out.
  sql += rootFilter(*roots, args);
  sql += kListOrder;
  const int64_t readLimit = static_cast<int64_t>(limit) + 1;
  args.emplace_back(readLimit);
  return runList(ctx, db_, sql, args, "browse shared library: %w", limit);
}

// Lists a whole subtree, the named entry included, where Browse goes one level deep. An empty
// relative path takes the entire root.
Result<std::pair<std::vector<Entry>, bool>> Service::Manifest(const Context& ctx,
                                                              std::span<const std::string> paths,
                                                              std::string_view rootID,
                                                              std::string_view relativePath,
                                                              int limit) const {
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  auto rel = cleanRelativePath(relativePath);
  if (!rel) return Fail(rel.error());
  if (limit < 1) limit = kDefaultManifestLimit;
  if (roots->empty()) return std::pair{std::vector<Entry>{}, false};
  const std::string idText(TrimSpace(rootID));
  // Everything below rel sorts, byte by byte, from rel + "/" up to (not including) rel + "0",
  // '0' being the byte after '/': a literal, case-kept prefix match that the (root_id,
  // relative_path) index answers.
  const std::string below = *rel + "/";
  const std::string past = *rel + "0";
  std::vector<sqlite::Value> args{sqlite::Value(idText)};
  std::string sql =
      "SELECT " + std::string(kEntryColumns) + " FROM shared_library_index WHERE root_id = ?";
  if (!rel->empty()) {
    // For "docs" the range takes in "docs/a" and leaves out "docs-old", "docs.txt" and "docs0".
    // The equality adds "docs" itself, which sorts before "docs/"; if it is a file, it is the only
    // match.
    sql += " AND (relative_path = ? OR (relative_path >= ? AND relative_path < ?))";
    args.emplace_back(*rel);
    args.emplace_back(below);
    args.emplace_back(past);
  }
  sql += rootFilter(*roots, args);
  // Folders come before files across the whole subtree, not folder by folder, so a cut-off list
  // loses files first.
  sql += " ORDER BY is_dir DESC, relative_path COLLATE NOCASE ASC LIMIT ?";
  const int64_t readLimit = static_cast<int64_t>(limit) + 1;
  args.emplace_back(readLimit);
  return runList(ctx, db_, sql, args, "manifest shared library subtree: %w", limit);
}

// Turns an item id into a path on disk, checking the stored row against the current configuration
// and then against the file system. The path returned is the one under the configured root, with
// links unresolved.
Result<std::pair<Entry, std::string>> Service::ResolveFile(const Context& ctx,
                                                           std::span<const std::string> paths,
                                                           std::string_view itemIDText) const {
  auto roots = NormalizeRoots(paths);
  if (!roots) return Fail(roots.error());
  const std::string id(TrimSpace(itemIDText));
  auto row = db_.QueryRow(
      ctx, "SELECT " + std::string(kEntryColumns) + " FROM shared_library_index WHERE item_id = ?",
      id);
  if (!row) {
    // Only a missing row becomes "not found"; other database errors are passed on as they are.
    if (IsError(row.error(), sqlite::ErrNoRows)) {
      return Fail(Errorf("shared item %s not found", id));
    }
    return Fail(row.error());
  }
  auto entry = scanEntry(*row);
  if (!entry) return Fail(entry.error());
  if (entry->IsDir) return Fail(Errorf("shared item %s is a directory", id));
  auto rel = cleanRelativePath(entry->RelativePath);
  if (!rel) return Fail(rel.error());
  const std::string_view entryRootID = TrimSpace(entry->RootID);
  auto root = std::find_if(roots->begin(), roots->end(),
                           [&](const Root& r) { return TrimSpace(r.RootID) == entryRootID; });
  // An indexed row does not prove that its folder is still shared, so the root must be among those
  // configured now.
  if (root == roots->end()) {
    return Fail(Errorf("shared item %s no longer belongs to a configured shared root", id));
  }
  auto rootPath = validateSharedRootPath(root->Path);
  if (!rootPath) return Fail(rootPath.error());
  const std::string_view storedRoot = TrimSpace(entry->RootPath);
  // The stored root path is compared after lexical cleaning. An empty one is let through, and the
  // path is then built from the configured root alone.
  if (!storedRoot.empty() && !sameFilesystemPath(storedRoot, *rootPath)) {
    return Fail(
        Errorf("shared item %s root path no longer matches the configured shared root", id));
  }
  const std::string candidate =
      rel->empty() ? FilepathClean(*rootPath) : FilepathJoin({*rootPath, *rel});
  // The root is resolved separately, so that a shared folder may itself be reached through a link.
  auto resolvedRoot = resolveLinks(*rootPath);
  if (!resolvedRoot) {
    return Fail(Errorf("resolve shared root %s: %w", *rootPath, resolvedRoot.error()));
  }
  auto resolved = resolveLinks(candidate);
  if (!resolved) return Fail(Errorf("resolve shared path %s: %w", candidate, resolved.error()));
  const std::string resolvedCandidate = FilepathClean(*resolved);
  const std::string expected =
      rel->empty() ? FilepathClean(*resolvedRoot) : FilepathJoin({*resolvedRoot, *rel});
  // With root "/srv/m" linking to "/data/m", item "a/b" has to resolve to "/data/m/a/b". If "a" is
  // a link to "x" it resolves to "/data/m/x/b" and is refused, even though that is still under the
  // root.
  if (resolvedCandidate != expected) {
    return Fail(Errorf("shared item %s resolves outside its indexed shared path", id));
  }
  // The "/" added to the base keeps "/srv/music2" from passing as part of "/srv/music". A base of
  // "/" needs its own case, as "//" would match no cleaned path.
  const std::string base = FilepathClean(*resolvedRoot);
  const bool inside =
      resolvedCandidate == base || (base == "/" ? resolvedCandidate.starts_with("/")
                                                : resolvedCandidate.starts_with(base + "/"));
  if (!inside) {
    return Fail(Errorf("shared item %s resolves outside its configured shared root", id));
  }
  // The status of the candidate itself: a link here is not a regular file.
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) {
    return Fail(Errorf("stat shared path %s: %w", candidate, PathError("lstat", candidate, errno)));
  }
  // The entry may have become a folder, a device or something else since it was indexed.
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("shared item %s is no longer a regular file", id));
  return std::pair{std::move(*entry), candidate};
}

}  // namespace norvex::shares
