// The local page's listings: opening a folder of a shared root with the history, searching the
// own index, filling the entry list with its selection kept, and what the page shows for the
// current roots row, the current entry and the selection.
#include <set>

#include "dovavarod/images/previews.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/shares/local_page.h"
#include "dovavarod/viewmodels/library_labels.h"
#include "dovavarod/viewmodels/local_library_texts.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::Context;
using norvex::TrimSpace;
using norvex::shares::Entry;

namespace {

QString browseQText(const std::string& s) { return QString::fromStdString(s); }

constexpr int kLocalPreviewBound = 320;

}  // namespace

// Asks for the listing asynchronously and leaves history, location and entries alone until
// applyFolderListing receives the result. If the core is absent or the call fails, the error is
// returned and the page stays at its old location. The mode travels along to say how the history
// should change on arrival.
void localPage::openLocalFolder(const std::string& rootIDIn, const std::string& requested,
                                int mode) {
  // Asked for as it is then stored, so the listing and the location (and a reload of it) agree.
  const std::string relativePath = viewmodels::normalizeSharedRelativePath(requested);
  const catalog::Catalog& t = texts();
  const std::string rootID(TrimSpace(rootIDIn));
  if (rootID.empty()) {
    setStateText(fixed(t.SharedLibraryNoRootSelected, "Select a shared folder to browse it."));
    return;
  }
  // The title is the path inside the root, or the root's label at its top, or the general library
  // name if that label is empty.
  std::string title(TrimSpace(relativePath));
  if (title.empty()) {
    for (const auto& r : sel_.roots) {
      if (r.RootID == rootID) title = r.Label;
    }
  }
  if (title.empty()) title = fixed(t.SharedLibraryLocal, "Local Library");
  setTitle(title);
  setStateText(fixed(t.Loading, "Loading..."));
  std::weak_ptr<localPage> weak = weak_from_this();
  // Everything is captured by value: callers may pass references into sel_, which can change
  // before the work runs.
  host_->runAsync([weak, backend = host_->backend(), rootID, relativePath, mode,
                   title](const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend || !backend->core()) {
      return {nullptr, norvex::NewError("application is not running")};
    }
    auto folder = backend->core()->LibraryModule().BrowseLocalSharedLibrary(
        ctx, rootID, relativePath, kLocalListLimit);
    if (!folder) return {nullptr, folder.error()};
    const std::string summary =
        viewmodels::localBrowseSummary(folder->first.size(), folder->second);
    return {[weak, rootID, relativePath, mode, title, summary, entries = std::move(folder->first)] {
              // If the page is gone by now, the listing is simply dropped.
              if (auto p = weak.lock()) {
                p->applyFolderListing(rootID, relativePath, mode, entries, title, summary);
              }
            },
            std::nullopt};
  });
}

// Settles the history first, then the location, then the list. Opening "a/b" from "a" puts "a" on
// the back stack and empties the forward one; going Back to "a" then puts "a/b" on the forward
// stack.
void localPage::applyFolderListing(const std::string& rootID, const std::string& relativePath,
                                   int mode, const std::vector<Entry>& entries,
                                   const std::string& title, const std::string& summary) {
  const std::string path = viewmodels::normalizeSharedRelativePath(relativePath);
  const viewmodels::sharedBrowseState target{"", rootID, path};
  // The page's own location counts by its root: its fingerprint is always empty.
  const bool moved = !TrimSpace(browseState_.RootID).empty() &&
                     !viewmodels::sameSharedBrowseState(browseState_, target);
  // Nothing counts as moved when the page had no location, as at the start or after a search, or
  // when the same folder is loaded again. Reloads therefore add no history steps.
  switch (mode) {
    case viewmodels::browseHistoryPush:
      if (moved) {
        back_.push_back(browseState_);
        forward_.clear();
      }
      break;
    case viewmodels::browseHistoryBack:
      if (moved) forward_.push_back(browseState_);
      // The step is taken off here, on arrival, and not in goLocalBack, so a listing that fails
      // leaves the back stack as it was.
      back_ = viewmodels::popMatchingBrowseState(std::move(back_), target);
      break;
    case viewmodels::browseHistoryForward:
      if (moved) back_.push_back(browseState_);
      forward_ = viewmodels::popMatchingBrowseState(std::move(forward_), target);
      break;
    case viewmodels::browseHistoryReset:
      back_.clear();
      forward_.clear();
      break;
    // Any other mode leaves both stacks alone, though the location below is still set.
    default:
      break;
  }
  // Only now may the old location be overwritten, since the cases above push it onto a stack.
  browseState_ = target;
  locationRoot_ = rootID;
  locationPath_ = path;
  viewMode_ = localSharesViewBrowse;
  sel_.currentEntry.clear();
  renderLocalEntries(entries, title, summary, false);
  updateLocalPathBar();
  renderSharedActivity();
}

void localPage::browseLocalFolder(const std::string& rootID, const std::string& relativePath) {
  openLocalFolder(rootID, relativePath, viewmodels::browseHistoryPush);
}

// Reads the top without removing it and copies it, because the stack may change before the listing
// arrives.
void localPage::goLocalBack() {
  if (back_.empty()) return;
  const auto top = back_.back();
  openLocalFolder(top.RootID, top.RelativePath, viewmodels::browseHistoryBack);
}

void localPage::goLocalForward() {
  if (forward_.empty()) return;
  const auto top = forward_.back();
  openLocalFolder(top.RootID, top.RelativePath, viewmodels::browseHistoryForward);
}

// A blank path means the root's top folder, which has no parent to go to. Going up is an ordinary
// step in the history, so Back returns to the folder just left.
void localPage::goLocalUp() {
  if (TrimSpace(locationRoot_).empty() || TrimSpace(locationPath_).empty()) return;
  openLocalFolder(locationRoot_, paths::parentSharedRelativePath(locationPath_),
                  viewmodels::browseHistoryPush);
}

// A blank query is sent on as it is. As with folders, the page keeps its listing and location
// until results arrive, and a failed search leaves both untouched.
void localPage::searchLocalShares() {
  const catalog::Catalog& t = texts();
  const std::string query(TrimSpace(ui_.search ? ui_.search->text().toStdString() : ""));
  const std::string title = fixed(t.SharedLibraryResults, "Results");
  setTitle(title);
  setStateText(fixed(t.Loading, "Loading..."));
  std::weak_ptr<localPage> weak = weak_from_this();
  host_->runAsync([weak, backend = host_->backend(), query,
                   title](const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    if (!backend || !backend->core()) {
      return {nullptr, norvex::NewError("application is not running")};
    }
    auto found =
        backend->core()->LibraryModule().SearchLocalSharedLibrary(ctx, query, kLocalListLimit);
    if (!found) return {nullptr, found.error()};
    const std::string summary =
        viewmodels::localSearchSummary(query, found->first.size(), found->second);
    return {[weak, query, title, summary, entries = std::move(found->first)] {
              auto p = weak.lock();
              if (!p) return;
              // Results belong to no folder, so the location and both stacks are emptied together.
              // With no location left, the next folder opened does not push the search as a step
              // to go back to.
              p->browseState_ = {};
              p->back_.clear();
              p->forward_.clear();
              p->locationRoot_.clear();
              p->locationPath_.clear();
              p->viewMode_ = localSharesViewSearch;
              p->query_ = query;
              p->sel_.currentEntry.clear();
              p->renderLocalEntries(entries, title, summary, false);
              p->updateLocalPathBar();
              p->renderSharedActivity();
            },
            std::nullopt};
  });
}

// Replaces the listing and picks the current row again. The selection is remembered by item ID and
// not by row, because sorting or a changed listing can move entries to other rows.
void localPage::renderLocalEntries(const std::vector<Entry>& entries, const std::string& title,
                                   const std::string& summary, bool keepSelection) {
  QListWidget* list = ui_.results;
  if (!list) return;
  std::string keptCurrent;
  std::set<std::string> kept;
  if (keepSelection) {
    keptCurrent = TrimSpace(sel_.currentEntry);
    // Has to run before sel_.entries is replaced: the widget's rows still refer to the old
    // entries.
    for (auto* item : list->selectedItems()) {
      const int row = list->row(item);
      if (row < 0 || row >= static_cast<int>(sel_.entries.size())) continue;
      const std::string id(TrimSpace(sel_.entries[static_cast<size_t>(row)].ItemID));
      if (!id.empty()) kept.insert(id);
    }
    if (!keptCurrent.empty()) kept.insert(keptCurrent);
  }
  // Filled before the widget so that its rows can be looked up in the new entries from the first
  // added item on.
  sel_.entries = viewmodels::sortLocalSharedEntries(entries, sortMode_);
  sel_.currentEntry.clear();
  setTitle(title);
  setStateText(summary);
  kit::withPreservedListScroll(list, keepSelection && !kept.empty(), [&] {
    list->clear();
    for (const auto& e : sel_.entries)
      list->addItem(browseQText(viewmodels::formatLocalEntryLabel(e)));
    // With no row to make current, the details and buttons are brought up to date by hand.
    if (sel_.entries.empty()) {
      if (ui_.details) ui_.details->clear();
      updateLocalActionButtons();
      updateLocalPathBar();
      return;
    }
    // The earlier current entry is preferred, then the first kept entry in the new order, then row
    // 0. If "b" and "d" were selected with "d" current and "d" has vanished, "b" becomes current.
    int current = -1;
    for (size_t i = 0; i < sel_.entries.size() && current < 0; ++i) {
      if (!keptCurrent.empty() && TrimSpace(sel_.entries[i].ItemID) == keptCurrent) {
        current = static_cast<int>(i);
      }
    }
    for (size_t i = 0; i < sel_.entries.size() && current < 0; ++i) {
      if (kept.contains(std::string(TrimSpace(sel_.entries[i].ItemID)))) {
        current = static_cast<int>(i);
      }
    }
    if (current < 0) current = 0;
    // Comes before the other rows are selected, since making a row current can replace the whole
    // selection and would undo them.
    list->setCurrentRow(current);
    for (size_t i = 0; i < sel_.entries.size(); ++i) {
      if (static_cast<int>(i) == current) continue;
      if (kept.contains(std::string(TrimSpace(sel_.entries[i].ItemID)))) {
        list->item(static_cast<int>(i))->setSelected(true);
      }
    }
  });
}

// The root's counts go into the state line only while no entries are listed, so they do not
// overwrite the summary of a shown listing. A row out of range, such as Qt's -1 for no current
// row, clears the root.
void localPage::selectLocalRoot(int row) {
  if (row >= 0 && row < static_cast<int>(sel_.roots.size())) {
    sel_.selectedRoot = sel_.roots[static_cast<size_t>(row)].RootID;
    if (auto it = sel_.statuses.find(sel_.selectedRoot);
        it != sel_.statuses.end() && sel_.entries.empty()) {
      setStateText(viewmodels::formatLocalRootCounts(it->second));
    }
  } else {
    sel_.selectedRoot.clear();
  }
  updateLocalActionButtons();
}

void localPage::resetPreview() {
  images::renderImagePreview(
      ui_.previewImage, ui_.previewInfo, QString(), kLocalPreviewBound,
      text(texts().PreviewUnavailable, "No image preview available for this item."));
}

// The current entry is set before the details are drawn, because they are read from it. A row out
// of range clears the entry, the details and the preview.
void localPage::selectLocalEntry(int row) {
  if (row >= 0 && row < static_cast<int>(sel_.entries.size())) {
    sel_.currentEntry = sel_.entries[static_cast<size_t>(row)].ItemID;
    renderLocalSelectionDetails();
  } else {
    sel_.currentEntry.clear();
    if (ui_.details) ui_.details->clear();
    resetPreview();
  }
  updateLocalActionButtons();
}

// Two or more selected entries get a joint summary and no image. Otherwise the current entry is
// shown, and if its ID is blank or no longer listed, the details and preview are emptied.
void localPage::renderLocalSelectionDetails() {
  const auto selected = selectedLocalEntries(selection());
  if (selected.size() >= 2) {
    if (ui_.details)
      ui_.details->setText(browseQText(viewmodels::formatLocalSelectionSummary(selected)));
    resetPreview();
    return;
  }
  const Entry* entry = nullptr;
  if (!TrimSpace(sel_.currentEntry).empty()) {
    for (const auto& e : sel_.entries) {
      if (e.ItemID == sel_.currentEntry) entry = &e;
    }
  }
  if (entry == nullptr) {
    if (ui_.details) ui_.details->clear();
    resetPreview();
    return;
  }
  if (ui_.details) {
    ui_.details->setText(TrimSpace(entry->ItemID).empty()
                             ? QString()
                             : browseQText(viewmodels::formatLocalEntrySummary(*entry)));
  }
  images::renderImagePreview(
      ui_.previewImage, ui_.previewInfo, browseQText(paths::localSharedEntryDesktopPath(*entry)),
      kLocalPreviewBound,
      text(texts().PreviewUnavailable, "No image preview available for this item."));
}

// Serves changes in which rows are selected, which can happen while the current row stays put;
// sel_ is not altered, as selection() reads the rows from the widget.
void localPage::localSelectionChanged() {
  renderLocalSelectionDetails();
  updateLocalActionButtons();
}

}  // namespace dovavarod::shares
