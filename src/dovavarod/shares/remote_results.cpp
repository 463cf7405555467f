// The remote results: applying an answer, the sort mode and its setting, the filter pickers,
// the lookups of the current and selected results, and drawing the groups, results and
// sources lists with the header texts and the preview. A refill takes its keys before it clears
// its list, since clearing runs the list's handlers at once.
#include <QSignalBlocker>
#include <set>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/images/previews.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/viewmodels/library_labels.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "dovavarod/viewmodels/transfer_list.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using viewmodels::remoteSharedResult;

namespace {

constexpr int kPreviewSide = 320;

QString resultsQText(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Works on the whole result set. The results are sorted first and the groups are built from the
// sorted list, so both follow remoteSortMode_. It doesn't fill the results list itself: it stores
// the state that renderRemoteResults reads and then redraws the groups, whose row change carries
// on from there.
void sharesWindow::applyRemoteResults(std::vector<remoteSharedResult> results,
                                      const std::string& title, const std::string& status,
                                      bool showPeerLabels, bool keepSelection) {
  // A new answer must not inherit the old current result, so the key goes before anything is
  // drawn. A re-sort passes keepSelection as true and keeps it.
  if (!keepSelection) currentResultKey_.clear();
  allResults_ = viewmodels::sortRemoteResults(results, remoteSortMode_);
  resultsTitle_ = title;
  resultsStatus_ = status;
  showPeerLabels_ = showPeerLabels;
  groups_ = viewmodels::buildRemoteResultGroups(allResults_);
  // A one-time flag: renderRemoteResults reads it and resets it, so a later redraw, such as a
  // change of group, doesn't inherit it.
  keepSelectionOnce_ = keepSelection;
  renderResultGroups();
}

void sharesWindow::changeRemoteSortMode(int row) {
  // The mode has to be set before applyRemoteResults runs, since that method sorts by the member
  // and takes no mode of its own.
  remoteSortMode_ = viewmodels::shareListSortModeForIndex(row);
  saveShareSortSettings();
  // allResults_ goes in by value, so the method can overwrite the member while it sorts the copy.
  // With no results there is nothing to reorder, and the title and status stay as they are.
  if (!allResults_.empty())
    applyRemoteResults(allResults_, resultsTitle_, resultsStatus_, showPeerLabels_, true);
}

void sharesWindow::saveShareSortSettings() {
  // The local page's mode is not built here: the stored one stays as it is.
  const std::string remote = settings::normalizeShareListSortMode(remoteSortMode_);
  const std::string transfers = settings::normalizeTransferListSortMode(transferSortMode_);
  // The two modes are captured as copies, so the callback depends on the settings it is handed and
  // not on the window.
  host_->saveSettings([remote, transfers](settings::GUISettings& s) {
    s.FilesSort = settings::normalizeTransferListSortMode(s.FilesSort);
    s.LocalSharesSort = settings::normalizeShareListSortMode(s.LocalSharesSort);
    s.RemoteSharesSort = remote;
    s.RemoteTransfersSort = transfers;
  });
}

norvex::shares::TrustedSearchFilter sharesWindow::buildSearchFilter() const {
  // A picker that doesn't exist is passed on as row -1 instead of being dereferenced.
  const auto row = [](const std::unique_ptr<kit::MenuPicker>& p) {
    return p ? p->currentIndex() : -1;
  };
  return viewmodels::buildSearchFilter(row(typePicker_), row(categoryPicker_), row(sourcesPicker_),
                                       row(preferencePicker_), allPeers_);
}

// Finds the current result by its key among the visible results. A result that the chosen group
// hides therefore counts as not found, even while its key is still set. The pair holds a copy,
// which stays valid when visibleResults_ is replaced.
std::pair<remoteSharedResult, bool> sharesWindow::currentRemoteResult() const {
  if (TrimSpace(currentResultKey_).empty()) return {{}, false};
  for (const auto& r : visibleResults_) {
    if (viewmodels::remoteResultKey(r) == currentResultKey_) return {r, true};
  }
  return {{}, false};
}

// Maps the highlighted rows to results by index, which relies on list row i showing
// visibleResults_[i]. Results with the same key are returned once. If no row gives a result, the
// current result stands in, so the answer is empty just when there is neither.
std::vector<remoteSharedResult> sharesWindow::selectedRemoteResults() const {
  std::vector<remoteSharedResult> out;
  std::set<std::string> taken;
  if (ui_.results) {
    for (const QListWidgetItem* item : ui_.results->selectedItems()) {
      const int row = ui_.results->row(item);
      // renderRemoteResults replaces visibleResults_ before it clears the list, so old rows can
      // briefly outnumber the results. With ten old rows and three new results, row 7 is skipped
      // here instead of reading past the end.
      if (row < 0 || row >= static_cast<int>(visibleResults_.size())) continue;
      const auto& r = visibleResults_[static_cast<size_t>(row)];
      if (taken.insert(viewmodels::remoteResultKey(r)).second) out.push_back(r);
    }
  }
  if (out.empty()) {
    if (auto [r, found] = currentRemoteResult(); found) out.push_back(std::move(r));
  }
  return out;
}

// Two results with different keys can still lead to the same path, so the paths are made unique
// again here. Blank paths are dropped.
std::vector<std::string> sharesWindow::selectedRemoteResultPaths() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : selectedRemoteResults()) {
    std::string p(TrimSpace(paths::sharedLibraryItemPath(r.Item)));
    if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

// Without a match the caller gets a default-constructed contact, with no flag to tell it apart.
norvex::records::Contact sharesWindow::currentPeerContact() const {
  const std::string_view peer = TrimSpace(selectedPeer_);
  for (const auto& c : trusted_) {
    if (TrimSpace(c.Fingerprint) == peer) return c;
  }
  return {};
}

void sharesWindow::renderResultGroups() {
  if (!ui_.groups) return;
  // Copied before the refill, so the chosen group can be found again by key even if its position
  // has changed.
  const std::string key(TrimSpace(selectedGroupKey_));
  groupsRefilling_ = true;
  {
    // The inner block ends the blocker before the row is set below. If it lasted longer, the
    // signal of that setCurrentRow would be swallowed too and its handler would not run.
    const QSignalBlocker hold(ui_.groups);
    ui_.groups->clear();
    ui_.groups->addItem(
        resultsQText(fixed(host_->dialogHost().texts.SharedLibraryAllResults, "All Results")));
    for (const auto& g : groups_)
      ui_.groups->addItem(resultsQText(viewmodels::resultGroupRowText(g)));
  }
  groupsRefilling_ = false;
  // Row 0 is the entry for all results, so groups_[i] sits at row i + 1: a match at index 2
  // selects row 3. A group that is gone from the new answer falls back to row 0.
  int target = 0;
  if (!key.empty()) {
    for (size_t i = 0; i < groups_.size(); ++i) {
      if (TrimSpace(groups_[i].Key) == key) target = static_cast<int>(i) + 1;
    }
  }
  // The list's current row was lost without a signal, so this always runs the handler.
  ui_.groups->setCurrentRow(target);
}

void sharesWindow::renderRemoteResults() {
  if (!ui_.results) return;
  std::set<std::string> kept;
  // The highlighted rows are turned into keys while visibleResults_ still matches the old list.
  // After the replacement below, the same row numbers would point at other results.
  for (const QListWidgetItem* item : ui_.results->selectedItems()) {
    const int row = ui_.results->row(item);
    if (row < 0 || row >= static_cast<int>(visibleResults_.size())) continue;
    std::string k(
        TrimSpace(viewmodels::remoteResultKey(visibleResults_[static_cast<size_t>(row)])));
    if (!k.empty()) kept.insert(std::move(k));
  }
  std::string status = resultsStatus_;
  std::vector<remoteSharedResult> visible;
  const std::string groupKey(TrimSpace(selectedGroupKey_));
  // Stays null when no group is chosen or its key is no longer in groups_; all results are shown
  // then.
  const norvex::shares::TrustedSearchGroup* group = nullptr;
  for (const auto& g : groups_) {
    if (!groupKey.empty() && TrimSpace(g.Key) == groupKey) {
      group = &g;
      break;
    }
  }
  if (group != nullptr) {
    for (const auto& r : allResults_) {
      if (norvex::shares::MatchTrustedSearchGroup(group->Key, r.Item)) visible.push_back(r);
    }
    // With the status "12 results" and the group "Music", the header reads "12 results  ·  Music";
    // with a blank status it is just "Music".
    status = TrimSpace(resultsStatus_).empty() ? group->Title
                                               : resultsStatus_ + "  \u00b7  " + group->Title;
  } else {
    visible = allResults_;
  }
  visibleResults_ = std::move(visible);
  setHeader(resultsTitle_, status);
  // A copy is needed because clearing the list can run onResultRowChanged with row -1, which
  // empties currentResultKey_.
  const std::string currentKey(TrimSpace(currentResultKey_));
  if (!currentKey.empty()) kept.insert(currentKey);
  const bool restore = keepSelectionOnce_ && !kept.empty();
  keepSelectionOnce_ = false;
  kit::withPreservedListScroll(ui_.results, restore, [&] {
    ui_.results->clear();
    int target = -1;
    std::vector<int> noted;
    for (size_t i = 0; i < visibleResults_.size(); ++i) {
      const auto& r = visibleResults_[i];
      ui_.results->addItem(resultsQText(
          viewmodels::remoteResultRowText(showPeerLabels_, r, remoteResultTransfers(r))));
      const std::string k(TrimSpace(viewmodels::remoteResultKey(r)));
      if (!currentKey.empty() && k == currentKey) target = static_cast<int>(i);
      if (kept.contains(k)) noted.push_back(static_cast<int>(i));
    }
    // If the current result is gone, the first surviving selected row takes its place: with noted
    // rows 2 and 5, row 2 becomes current.
    if (target < 0 && !noted.empty()) target = noted.front();
    // With nothing to show, no row can become current, so what depends on the selection is reset
    // by hand. The return leaves just the lambda, not the method.
    if (visibleResults_.empty()) {
      currentResultKey_.clear();
      if (ui_.sources) ui_.sources->clear();
      currentSourceKey_.clear();
      updateRemoteActionButtons();
      reloadTransferHistory(false);
      updateDownloadVisibleButton();
      return;
    }
    // There are results but none was selected before. No row is chosen for the user, and the
    // details are refreshed directly because no setCurrentRow follows to do it.
    if (target < 0) {
      currentResultKey_.clear();
      updateRemoteSelection();
      updateDownloadVisibleButton();
      return;
    }
    ui_.results->setCurrentRow(target);
    // Depending on the selection mode, Qt's setCurrentRow replaces the selection, so the other
    // kept rows are added after it.
    for (const int row : noted) {
      if (row != target) ui_.results->item(row)->setSelected(true);
    }
    updateDownloadVisibleButton();
  });
}

void sharesWindow::onResultRowChanged(int row) {
  if (row >= 0 && row < static_cast<int>(visibleResults_.size())) {
    currentResultKey_ = viewmodels::remoteResultKey(visibleResults_[static_cast<size_t>(row)]);
    updateRemoteSelection();
    updateDownloadVisibleButton();
    return;
  }
  // A row outside the results, such as Qt's -1 for no current row, clears the result and the
  // source that belonged to it.
  currentResultKey_.clear();
  if (ui_.sources) ui_.sources->clear();
  currentSourceKey_.clear();
  updateRemoteActionButtons();
  reloadTransferHistory(false);
  updateDownloadVisibleButton();
}

// Chooses between three views: the details of the current result, the plain status when there is
// none, and a summary for two or more selected results. Sources belong to a single result, so the
// last two views empty that list.
void sharesWindow::updateRemoteSelection() {
  const auto selected = selectedRemoteResults();
  const auto [current, found] = currentRemoteResult();
  if (selected.size() < 2 && found) {
    renderRemoteResultDetails();
    renderTrustedSources(current);
  } else if (selected.size() < 2) {
    setStateText(resultsStatus_);
    if (ui_.sources) ui_.sources->clear();
    currentSourceKey_.clear();
  } else {
    setStateText(viewmodels::remoteSelectionSummary(selected));
    if (ui_.sources) ui_.sources->clear();
    currentSourceKey_.clear();
    images::renderImagePreview(ui_.previewImage, ui_.previewInfo, QString(), kPreviewSide,
                               resultsQText(fixed(host_->dialogHost().texts.PreviewUnavailable,
                                                  "No image preview available for this item.")));
  }
  updateRemoteActionButtons();
  // Passing false keeps a failed background load quiet; a forced load would show the error.
  reloadTransferHistory(false);
}

// Also called by renderTransferList, so the details pick up the transfer state once a history load
// has arrived.
void sharesWindow::renderRemoteResultDetails() {
  const auto [current, found] = currentRemoteResult();
  if (!found) {
    setStateText(resultsStatus_);
  } else {
    setStateText(viewmodels::remoteResultDetailsText(current, remoteResultTransfers(current)));
  }
  renderRemotePreview();
}

void sharesWindow::renderTrustedSources(const remoteSharedResult& result) {
  if (!ui_.sources) return;
  // Taken before the clear, so the same source can be selected again if the result still has it.
  const std::string key(TrimSpace(currentSourceKey_));
  ui_.sources->clear();
  if (result.Sources.empty()) {
    currentSourceKey_.clear();
    return;
  }
  int target = -1;
  for (size_t i = 0; i < result.Sources.size(); ++i) {
    ui_.sources->addItem(resultsQText(viewmodels::trustedSourceLabel(result.Sources[i])));
    if (viewmodels::trustedSourceKey(result.Sources[i]) == key) target = static_cast<int>(i);
  }
  // The former source isn't among these, so the first one takes over and its key is stored before
  // the row is set.
  if (target < 0) {
    currentSourceKey_ = viewmodels::trustedSourceKey(result.Sources.front());
    target = 0;
  }
  ui_.sources->setCurrentRow(target);
}

// The selected transfer's file has priority; the local copy of the current result is used when
// that gives no path. If no preview is possible, the label and panel are hidden and the old image
// is left undrawn.
void sharesWindow::renderRemotePreview() {
  std::string path;
  if (auto [t, found] = viewmodels::findTransferByID(scoped_, selectedTransferID_); found)
    path = paths::transferDesktopPath(t);
  if (path.empty()) {
    if (auto [t, found] = currentResultLocalTransfer(); found) path = paths::transferDesktopPath(t);
  }
  const bool possible = images::desktopPathHasPreview(resultsQText(path), kPreviewSide);
  if (ui_.previewLabel) ui_.previewLabel->setVisible(possible);
  if (ui_.previewPanel) ui_.previewPanel->setVisible(possible);
  if (possible) {
    images::renderImagePreview(ui_.previewImage, ui_.previewInfo, resultsQText(path), kPreviewSide,
                               resultsQText(fixed(host_->dialogHost().texts.PreviewUnavailable,
                                                  "No image preview available for this item.")));
  }
}

std::pair<std::pair<std::string, std::string>, bool> sharesWindow::remoteResultAdvancedInfo()
    const {
  const auto [r, found] = currentRemoteResult();
  if (!found) return {{}, false};
  // The heading takes the first text that isn't blank: name, display path, peer label, then a
  // fixed text.
  std::string heading(TrimSpace(r.Item.Name));
  if (heading.empty()) heading = TrimSpace(r.Item.DisplayPath);
  if (heading.empty()) heading = TrimSpace(r.PeerLabel);
  if (heading.empty()) heading = "Remote Item";
  std::string body = viewmodels::formatRemoteItemDetails(host_->dialogHost().texts, r.PeerLabel,
                                                         r.PeerLabels, r.Sources, r.Item);
  const auto transfers = remoteResultTransfers(r);
  if (auto [t, have] = viewmodels::preferredResultTransfer(transfers); have) {
    body += "\n\ndownload state: " + viewmodels::displayTransferStatus(t.Status);
    // Progress is left out when both numbers are 0. An unknown size with 512 bytes received still
    // gets its line.
    if (t.FileSize >= 1 || t.BytesTransferred >= 1)
      body += "\nprogress: " + paths::formatBytes(t.BytesTransferred) + "/" +
              paths::formatBytes(t.FileSize);
    if (!TrimSpace(t.LocalPath).empty())
      body += "\nlocal path: " + std::string(TrimSpace(t.LocalPath));
    if (!TrimSpace(t.LastError).empty()) body += "\nerror: " + std::string(TrimSpace(t.LastError));
  }
  return {{heading, body}, true};
}

void sharesWindow::showRemoteResultAdvancedInfo() {
  const auto [info, found] = remoteResultAdvancedInfo();
  if (!found) return;
  dialogs::showAdvancedInfoDialog(
      host_->dialogHost(),
      resultsQText(fixed(host_->dialogHost().texts.SharesDialogTitle, "Shared Library")),
      resultsQText(info.first), resultsQText(info.second));
}

}  // namespace dovavarod::shares
