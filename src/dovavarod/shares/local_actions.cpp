// The local page's selection: which entries and paths it stands for, the enabling of the entry
// buttons, Open, Show in Folder, Copy Path, Advanced Info..., Browse, Send File, Return and
// double clicks on both lists, their context menus, and the activity served to peers.
#include <QMenu>
#include <set>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/shares/local_page.h"
#include "dovavarod/viewmodels/library_labels.h"
#include "dovavarod/viewmodels/local_library_texts.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using norvex::shares::Entry;
using norvex::shares::Root;

namespace {

QString actionsQText(const std::string& s) { return QString::fromStdString(s); }

// Blankness is judged on the trimmed ID, but the match itself is exact, so an ID that differs by a
// space finds nothing. The pointer aims into s.entries and holds only as long as that selection
// lives unchanged.
const Entry* localEntryByID(const localSelection& s, std::string_view id) {
  if (TrimSpace(id).empty()) return nullptr;
  for (const auto& e : s.entries) {
    if (e.ItemID == id) return &e;
  }
  return nullptr;
}

// Unlike the entry lookup, both sides are trimmed before they are compared. A blank ID gives null
// instead of matching a root whose own ID is blank, and the pointer is borrowed from s.roots.
const Root* localRootByID(const localSelection& s, std::string_view id) {
  const std::string_view wanted = TrimSpace(id);
  if (wanted.empty()) return nullptr;
  for (const auto& r : s.roots) {
    if (TrimSpace(r.RootID) == wanted) return &r;
  }
  return nullptr;
}

// Keeps the order in which paths were first met; the set serves only to spot repeats. insert takes
// a copy, which leaves path intact for the move into out.
void addPathOnce(std::vector<std::string>& out, std::set<std::string>& seen, std::string path) {
  if (path.empty() || !seen.insert(path).second) return;
  out.push_back(std::move(path));
}

}  // namespace

// Turns rows into entry copies in row order, skipping rows out of range, entries with a blank ID
// and repeated IDs. With three entries and rows 2, 0, 2, 9 the result is entry 2, then entry 0.
// The other helpers rely on its size to tell one entry from none or several.
std::vector<Entry> selectedLocalEntries(const localSelection& s) {
  std::vector<Entry> out;
  std::set<std::string> seen;
  for (int row : s.selectedRows) {
    // The rows come from the list widget and the entries from a separate vector, so each row is
    // checked before the cast; -1 would turn into a huge index.
    if (row < 0 || row >= static_cast<int>(s.entries.size())) continue;
    const Entry& e = s.entries[static_cast<size_t>(row)];
    const std::string id(TrimSpace(e.ItemID));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(e);
  }
  // The current entry counts only when no row produced an entry, so a real selection is never
  // widened by it. An ID that matches no listed entry leaves the result empty.
  if (out.empty()) {
    const std::string current(TrimSpace(s.currentEntry));
    if (!current.empty()) {
      for (const auto& e : s.entries) {
        if (TrimSpace(e.ItemID) == current) {
          out.push_back(e);
          break;
        }
      }
    }
  }
  return out;
}

// A current entry that is found decides the answer even when its desktop path is empty; the root
// is asked only when no entry matches. A root whose folder does not exist gives an empty path.
std::string localPrimaryPath(const localSelection& s) {
  if (const Entry* e = localEntryByID(s, s.currentEntry))
    return paths::localSharedEntryDesktopPath(*e);
  if (const Root* r = localRootByID(s, s.selectedRoot)) {
    const auto found = paths::existingDesktopPath(r->Path);
    return found.exists ? found.path : std::string();
  }
  return "";
}

std::string currentLocalFilePath(const localSelection& s) {
  const Entry* e = localEntryByID(s, s.currentEntry);
  if (e == nullptr || e->IsDir) return "";
  return paths::localSharedEntryDesktopPath(*e);
}

// Gathers the desktop paths of the selected files, without folders and repeats. Rows are read
// directly, not through selectedLocalEntries, so an entry with a blank ID still counts here.
std::vector<std::string> localSendPaths(const localSelection& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (int row : s.selectedRows) {
    if (row < 0 || row >= static_cast<int>(s.entries.size())) continue;
    const Entry& e = s.entries[static_cast<size_t>(row)];
    if (e.IsDir) continue;
    addPathOnce(out, seen, std::string(TrimSpace(paths::localSharedEntryDesktopPath(e))));
  }
  // This is reached when no row is selected, and also when the selected rows are folders or have
  // no desktop path. currentLocalFilePath gives an empty string for a folder, so the result can
  // stay empty.
  if (out.empty()) {
    std::string current(TrimSpace(currentLocalFilePath(s)));
    if (!current.empty()) out.push_back(std::move(current));
  }
  return out;
}

// Folders count here as well as files, and the path comes from localSharedEntryPath, not from the
// desktop lookup used for opening and sending. The root's path stands in only when no entry yields
// one.
std::vector<std::string> localCopyPaths(const localSelection& s) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : selectedLocalEntries(s)) {
    addPathOnce(out, seen, std::string(TrimSpace(paths::localSharedEntryPath(e))));
  }
  if (out.empty()) {
    if (const Root* r = localRootByID(s, s.selectedRoot)) {
      std::string path(TrimSpace(r->Path));
      if (!path.empty()) out.push_back(std::move(path));
    }
  }
  return out;
}

// Falls from the label to the path, and for an ID that matches no root to the trimmed ID itself,
// so an unknown root still has something to display.
std::string localRootLabel(const localSelection& s, std::string_view rootID) {
  const std::string id(TrimSpace(rootID));
  if (id.empty()) return "";
  if (const Root* r = localRootByID(s, id)) {
    const std::string_view label = TrimSpace(r->Label);
    return std::string(label.empty() ? TrimSpace(r->Path) : label);
  }
  return id;
}

// Exactly one entry is described by its own details. With none, or with two or more, the text
// turns to the selected root, and without a root to the activity alone. Callers test the any flag
// before using the texts.
localInfo localSelectionInfo(const localSelection& s, const catalog::Catalog& texts,
                             const std::string& activity) {
  const auto selected = selectedLocalEntries(s);
  if (selected.size() == 1) {
    const Entry& e = selected.front();
    std::string heading = "Shared Item";
    // The first part that is not blank wins: an entry with no name but the relative path
    // "music/a.flac" is headed by that path.
    for (std::string_view part :
         {TrimSpace(e.Name), TrimSpace(e.RelativePath), TrimSpace(e.RootLabel)}) {
      if (!part.empty()) {
        heading = part;
        break;
      }
    }
    return {heading, viewmodels::formatLocalEntryDetails(texts, e), true};
  }
  const std::string trimmedActivity(TrimSpace(activity));
  if (const Root* r = localRootByID(s, s.selectedRoot)) {
    const std::string label(TrimSpace(r->Label));
    std::vector<std::string> lines;
    lines.push_back("shared folder: " + (label.empty() ? r->Path : label));
    if (!TrimSpace(r->Path).empty()) lines.push_back("path: " + std::string(TrimSpace(r->Path)));
    // Counts are optional: a root that has no status yet is described without them. The lookup
    // uses the root's ID as stored, untrimmed.
    if (auto it = s.statuses.find(r->RootID); it != s.statuses.end()) {
      lines.push_back(norvex::Sprintf("files: %d", it->second.Files));
      lines.push_back(norvex::Sprintf("folders: %d", it->second.Directories));
      lines.push_back("total size: " + paths::formatBytes(it->second.TotalBytes));
    }
    lines.push_back("root id: " + r->RootID);
    if (!trimmedActivity.empty()) {
      // An empty line, so that the join sets the activity apart from the folder's facts.
      lines.emplace_back();
      lines.push_back(trimmedActivity);
    }
    return {label.empty() ? "Shared Folder" : label, norvex::Join(lines, "\n"), true};
  }
  if (!trimmedActivity.empty()) {
    return {viewmodels::labelOrDefault(texts.SharedLibraryLocal, "Local Library"), trimmedActivity,
            true};
  }
  return {};
}

// Asks the same path helpers that the actions use, so a button's state follows what its action
// would find. Two selected files, for example, turn Browse and Open off while Send File and Copy
// Path can stay on.
localActionEnabling localActionsEnabled(const localSelection& s, const catalog::Catalog& texts,
                                        const std::string& activity) {
  const auto selected = selectedLocalEntries(s);
  const size_t n = selected.size();
  localActionEnabling out;
  const bool rootChosen = !TrimSpace(s.selectedRoot).empty();
  // One entry is enough, be it a file or a folder. The root counts only when no entry is selected
  // or current.
  out.browse = n == 1 || (n == 0 && rootChosen);
  out.sendFile = !localSendPaths(s).empty();
  // With one entry, that entry's own path decides. With none, the current entry has already failed
  // to match, so localPrimaryPath can only answer with the root's folder.
  out.open = (n == 1 && !paths::localSharedEntryDesktopPath(selected.front()).empty()) ||
             (n == 0 && !localPrimaryPath(s).empty());
  out.copyPath = !localCopyPaths(s).empty();
  out.advancedInfo = localSelectionInfo(s, texts, activity).any;
  return out;
}

// Returns a full copy of sel_ whose rows are read afresh from the widget; rows stored in sel_ are
// discarded. Without the widget the rows are empty and the helpers fall back to the current entry.
localSelection localPage::selection() const {
  localSelection s = sel_;
  s.selectedRows.clear();
  if (ui_.results) {
    for (auto* item : ui_.results->selectedItems())
      s.selectedRows.push_back(ui_.results->row(item));
  }
  return s;
}

// Show in Folder shares the flag of Open, as both act on localPrimaryPath. The activity text is
// passed along because it alone can be enough to enable Advanced Info.
void localPage::updateLocalActionButtons() {
  const auto on = localActionsEnabled(selection(), texts(),
                                      ui_.activity ? ui_.activity->text().toStdString() : "");
  const auto set = [](QPushButton* b, bool enabled) {
    if (b) b->setEnabled(enabled);
  };
  set(ui_.browse, on.browse);
  set(ui_.sendFile, on.sendFile);
  set(ui_.openItem, on.open);
  set(ui_.showInFolder, on.open);
  set(ui_.copyPath, on.copyPath);
  set(ui_.advancedInfo, on.advancedInfo);
}

// Without a running core the state stays unset, and the formatter is handed that empty optional
// instead of the line being skipped.
void localPage::renderSharedActivity() {
  if (!ui_.activity) return;
  std::optional<norvex::connectivity::State> state;
  auto backend = host_->backend();
  if (backend && backend->core()) state = backend->core()->NetworkModule().ConnectivityState();
  ui_.activity->setText(actionsQText(viewmodels::formatSharedActivity(state)));
}

void localPage::openLocalSelection() {
  if (auto r = paths::openDesktopPath(localPrimaryPath(selection())); !r)
    host_->showError(r.error());
}

void localPage::revealLocalSelection() {
  if (auto r = paths::revealDesktopPath(localPrimaryPath(selection())); !r) {
    host_->showError(r.error());
  }
}

// Several paths go to the clipboard as one text with a path on each line. With nothing to copy,
// the clipboard is left alone and no notice appears.
void localPage::copyLocalSelectionPaths() {
  const auto copied = localCopyPaths(selection());
  if (copied.empty()) return;
  const catalog::Catalog& t = texts();
  host_->copyTextToClipboardNotice(text(t.SharesDialogTitle, "Shared Library"),
                                   actionsQText(norvex::Join(copied, "\n")),
                                   text(t.CopiedPath, "Path copied to the clipboard."));
}

// Builds the info from the same selection and activity text as the button's enabling, and checks
// again, since the selection may have changed in between.
void localPage::showLocalSelectionInfo() {
  const auto info = localSelectionInfo(selection(), texts(),
                                       ui_.activity ? ui_.activity->text().toStdString() : "");
  if (!info.any) return;
  dialogs::showAdvancedInfoDialog(host_->dialogHost(),
                                  text(texts().SharesDialogTitle, "Shared Library"),
                                  actionsQText(info.heading), actionsQText(info.text));
}

// Works on the current entry in sel_ and ignores which rows are selected. A folder is browsed
// inside the page, a file is handed to the desktop, and a file without a desktop path does
// nothing. The root's top folder is opened only when no entry matches.
void localPage::openCurrentLocalEntry() {
  if (const Entry* e = localEntryByID(sel_, sel_.currentEntry)) {
    if (e->IsDir) {
      browseLocalFolder(e->RootID, e->RelativePath);
      return;
    }
    const std::string path = paths::localSharedEntryDesktopPath(*e);
    if (path.empty()) return;
    if (auto r = paths::openDesktopPath(path); !r) host_->showError(r.error());
    return;
  }
  if (!TrimSpace(sel_.selectedRoot).empty()) browseLocalFolder(sel_.selectedRoot, "");
}

// Stops only when there is neither a current entry nor any listing. With entries listed but none
// current, the call goes on and browses the selected root.
void localPage::activateLocalEntry() {
  if (TrimSpace(sel_.currentEntry).empty() && sel_.entries.empty()) return;
  openCurrentLocalEntry();
}

void localPage::browseSelectedRoot() {
  if (TrimSpace(sel_.selectedRoot).empty()) return;
  // Dropped right away because the listing arrives later; until then a stale entry would still be
  // taken as the current one.
  sel_.currentEntry.clear();
  browseLocalFolder(sel_.selectedRoot, "");
}

void localPage::activateLocalEntryRow(QListWidgetItem* item) {
  if (!ui_.results || item == nullptr) return;
  const int row = ui_.results->row(item);
  if (row < 0 || row >= static_cast<int>(sel_.entries.size())) return;
  // Set here directly, because setCurrentRow emits no change signal when the row is already the
  // current one.
  sel_.currentEntry = sel_.entries[static_cast<size_t>(row)].ItemID;
  ui_.results->setCurrentRow(row);
  activateLocalEntry();
}

void localPage::activateRootRow(QListWidgetItem* item) {
  if (!ui_.roots || item == nullptr) return;
  const int row = ui_.roots->row(item);
  if (row < 0 || row >= static_cast<int>(sel_.roots.size())) return;
  sel_.selectedRoot = sel_.roots[static_cast<size_t>(row)].RootID;
  browseSelectedRoot();
}

// Cleans the list once more, as callers may pass any paths: blanks and repeats go, and an empty
// result ends without a prompt.
void localPage::sendLocalFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : paths) addPathOnce(out, seen, std::string(TrimSpace(p)));
  if (out.empty()) return;
  host_->promptAndSendExistingLocalPaths(out);
}

// Builds the menu without showing it, and moves the current entry and the selection to the clicked
// row on the way. Null means there is nothing to show. The list is the menu's Qt parent, but the
// returned pointer owns it and deletes it first.
std::unique_ptr<QMenu> localPage::buildLocalEntryMenu(const QPoint& point) {
  QListWidget* list = ui_.results;
  if (!list) return nullptr;
  const catalog::Catalog& t = texts();
  // The actions hold the page weakly: they neither keep it alive nor touch it once it is gone.
  std::weak_ptr<localPage> weak = weak_from_this();
  auto menu = std::make_unique<QMenu>(list);
  kit::configureFloatingMenu(menu.get());
  const QString selectAllLabel = text(t.SelectAll, "Select All");
  const auto selectAll = [weak] {
    if (auto p = weak.lock()) p->selectAllLocalResults();
  };
  QListWidgetItem* item = list->itemAt(point);
  // A click below the last row can offer only Select All; if the helper adds no such action, there
  // is no menu.
  if (item == nullptr) {
    if (!kit::addListSelectAllMenuAction(menu.get(), list, selectAllLabel, selectAll)) {
      return nullptr;
    }
    return menu;
  }
  const int row = list->row(item);
  if (row < 0 || row >= static_cast<int>(sel_.entries.size())) return nullptr;
  // A copy, because the actions run later and a new listing may have replaced sel_.entries by
  // then.
  const Entry entry = sel_.entries[static_cast<size_t>(row)];
  sel_.currentEntry = entry.ItemID;
  // A click inside the selection keeps it, a click outside replaces it. With rows 1 to 3 selected,
  // clicking row 2 keeps all three, while clicking row 5 leaves just row 5.
  if (item->isSelected()) {
    list->setCurrentRow(row, QItemSelectionModel::NoUpdate);
  } else {
    list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
  }
  if (kit::addListSelectAllMenuAction(menu.get(), list, selectAllLabel, selectAll)) {
    menu->addSeparator();
  }
  // Open and Show in Folder use this path of the clicked entry alone, whereas Send File and Copy
  // Path cover the whole selection.
  const std::string desktop = paths::localSharedEntryDesktopPath(entry);
  const auto showErr = [weak](const norvex::Result<void>& r) {
    if (auto p = weak.lock(); p && !r) p->host_->showError(r.error());
  };
  if (entry.IsDir) {
    QObject::connect(menu->addAction(text(t.Browse, "Browse")), &QAction::triggered, list,
                     [weak, entry] {
                       if (auto p = weak.lock())
                         p->browseLocalFolder(entry.RootID, entry.RelativePath);
                     });
  }
  if (!entry.IsDir && !desktop.empty()) {
    // The paths are collected when the action is triggered, not when the menu is built.
    QObject::connect(menu->addAction(text(t.SendFileLabel, "Send File")), &QAction::triggered, list,
                     [weak] {
                       if (auto p = weak.lock()) p->sendLocalFiles(localSendPaths(p->selection()));
                     });
  }
  if (!desktop.empty()) {
    QObject::connect(menu->addAction(text(t.OpenItem, "Open")), &QAction::triggered, list,
                     [desktop, showErr] { showErr(paths::openDesktopPath(desktop)); });
    QObject::connect(menu->addAction(text(t.ShowInFolder, "Show in Folder")), &QAction::triggered,
                     list, [desktop, showErr] { showErr(paths::revealDesktopPath(desktop)); });
  }
  // Must come after the row was made current above, or the copied paths would be those of the
  // earlier selection. The joined text is fixed at this point.
  if (const auto copied = localCopyPaths(selection()); !copied.empty()) {
    QObject::connect(menu->addAction(text(t.CopyPath, "Copy Path")), &QAction::triggered, list,
                     [weak, joined = norvex::Join(copied, "\n")] {
                       auto p = weak.lock();
                       if (!p) return;
                       const catalog::Catalog& texts = p->texts();
                       p->host_->copyTextToClipboardNotice(
                           p->text(texts.SharesDialogTitle, "Shared Library"), actionsQText(joined),
                           p->text(texts.CopiedPath, "Path copied to the clipboard."));
                     });
  }
  return menu;
}

// Makes the clicked root the selected one before building the actions, since Remove Folder works
// through the page's button and not with an ID of its own. An empty area has no menu.
std::unique_ptr<QMenu> localPage::buildRootMenu(const QPoint& point) {
  QListWidget* list = ui_.roots;
  if (!list) return nullptr;
  QListWidgetItem* item = list->itemAt(point);
  if (item == nullptr) return nullptr;
  const int row = list->row(item);
  if (row < 0 || row >= static_cast<int>(sel_.roots.size())) return nullptr;
  const Root root = sel_.roots[static_cast<size_t>(row)];
  sel_.selectedRoot = root.RootID;
  list->setCurrentRow(row);
  const catalog::Catalog& t = texts();
  std::weak_ptr<localPage> weak = weak_from_this();
  auto menu = std::make_unique<QMenu>(list);
  kit::configureFloatingMenu(menu.get());
  const auto showErr = [weak](const norvex::Result<void>& r) {
    if (auto p = weak.lock(); p && !r) p->host_->showError(r.error());
  };
  QObject::connect(menu->addAction(text(t.Browse, "Browse")), &QAction::triggered, list,
                   [weak, id = root.RootID] {
                     if (auto p = weak.lock()) p->browseLocalFolder(id, "");
                   });
  // Open and Show in Folder need a folder that exists now, while Copy Path below needs only a path
  // that is not blank.
  if (const auto found = paths::existingDesktopPath(root.Path); found.exists) {
    QObject::connect(menu->addAction(text(t.OpenItem, "Open")), &QAction::triggered, list,
                     [path = found.path, showErr] { showErr(paths::openDesktopPath(path)); });
    QObject::connect(menu->addAction(text(t.ShowInFolder, "Show in Folder")), &QAction::triggered,
                     list,
                     [path = found.path, showErr] { showErr(paths::revealDesktopPath(path)); });
  }
  if (const std::string path(TrimSpace(root.Path)); !path.empty()) {
    QObject::connect(menu->addAction(text(t.CopyPath, "Copy Path")), &QAction::triggered, list,
                     [weak, path] {
                       auto p = weak.lock();
                       if (!p) return;
                       const catalog::Catalog& texts = p->texts();
                       p->host_->copyTextToClipboardNotice(
                           p->text(texts.SharesDialogTitle, "Shared Library"), actionsQText(path),
                           p->text(texts.CopiedPath, "Path copied to the clipboard."));
                     });
  }
  // Clicks the page's own button, so removal takes one route wherever it starts. Qt ignores
  // click() on a disabled button, which makes this action do nothing then.
  QObject::connect(menu->addAction(text(t.SharedLibraryRemoveRoot, "Remove Folder")),
                   &QAction::triggered, list, [weak] {
                     auto p = weak.lock();
                     if (p && p->ui_.removeRoot) p->ui_.removeRoot->click();
                   });
  return menu;
}

void localPage::showLocalEntryContextMenu(const QPoint& point) {
  // exec blocks until the menu closes, and the menu stays owned here for that time. The point is
  // in viewport coordinates, as itemAt expects, so the viewport has to map it to the screen.
  if (auto menu = buildLocalEntryMenu(point); menu && ui_.results) {
    menu->exec(ui_.results->viewport()->mapToGlobal(point));
  }
}

void localPage::showRootContextMenu(const QPoint& point) {
  if (auto menu = buildRootMenu(point); menu && ui_.roots) {
    menu->exec(ui_.roots->viewport()->mapToGlobal(point));
  }
}

}  // namespace dovavarod::shares
