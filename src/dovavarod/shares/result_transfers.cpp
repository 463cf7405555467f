// The transfers behind the remote results: the history load that links every result to the
// transfers that downloaded it, the selected transfer, opening a local copy, the activation of
// the current result, and its download.
#include <QSignalBlocker>
#include <algorithm>
#include <set>

#include "dovavarod/images/previews.h"
#include "dovavarod/kit/lists.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/settings/folders.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/signatures.h"
#include "dovavarod/viewmodels/transfer_details.h"
#include "dovavarod/viewmodels/transfer_list.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using norvex::files::Transfer;
using viewmodels::remoteSharedResult;

namespace {

constexpr int kQueueingStatusMsec = 4000;
// Matches kPreviewSide in remote_results.cpp. Both files draw into ui_.previewImage, so the two
// values should change together.
constexpr int kHistoryPreviewSide = 320;

QString transferQText(const std::string& s) { return QString::fromStdString(s); }

// A transfer counts as on disk when transferDesktopPath gives a path for it. The check is also
// handed to the list text builder as a function.
bool transferOnDisk(const Transfer& t) { return !paths::transferDesktopPath(t).empty(); }

// What one history load hands back.
struct historyAnswer {
  // Keyed by remoteResultKey, so a result finds its transfers without another search through the
  // history.
  viewmodels::resultTransferIndex index;
  std::vector<Transfer> scoped;
  std::vector<norvex::files::TransferEvent> events;
  std::string summary;
};

// After an accept: the accepted transfer is the selected one, and the history follows.
UIAction acceptedAction(std::weak_ptr<sharesWindow> weak, std::shared_ptr<SharesHost> host,
                        std::string id) {
  // The action holds the window weakly and the host strongly: if the window has closed, the
  // selection is skipped but the host is still refreshed.
  return [weak = std::move(weak), host = std::move(host), id = std::move(id)] {
    if (auto w = weak.lock()) {
      // selectHistoryTransfer reads nothing but the ID, so an otherwise empty transfer is enough.
      Transfer accepted;
      accepted.TransferID = id;
      w->selectHistoryTransfer(accepted);
    }
    host->refreshAll();
  };
}

}  // namespace

// Takes a snapshot of the window's state, loads and filters the history in the background, and
// returns an action that stores the answer. A call during a running load is dropped, not queued,
// so that load finishes with the scope it started with. The force flag doesn't bypass this; it
// decides whether an error is shown.
void sharesWindow::reloadTransferHistory(bool force) {
  if (transfersLoading_ || mode_ == 2) return;
  // These values are read before the task starts, because the task works on copies and must not
  // touch the window's members.
  const std::string scope = currentRemotePeerFingerprint();
  const auto [current, haveCurrent] = currentRemoteResult();
  const bool allPeers = allPeers_;
  const std::string scopeLabel = peerLabelFor(scope, true);
  // Set before the task is started and reset in its completion callback. If that reset were lost,
  // the check at the top would block later loads.
  transfersLoading_ = true;
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  host_->runAsyncWithCompletion(
      [weak, backend = host_->backend(), scope, scopeLabel, current, haveCurrent, allPeers,
       results = allResults_, trusted = trustedSet_](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto* core = backend ? backend->core() : nullptr;
        if (core == nullptr) return {nullptr, norvex::NewError("transfers are not available")};
        // A failure in one of the three reads ends the load with an error and no action, so the
        // index and list already on screen stay as they were.
        auto transfers = backend->FileTransfers(ctx, "", kTransferHistoryLimit);
        if (!transfers) return {nullptr, transfers.error()};
        auto events = core->FilesModule().ListTransferEvents(ctx, "", kTransferEventLimit);
        if (!events) return {nullptr, events.error()};
        auto links = core->LibraryModule().SharedSourceTransferLinks(ctx);
        if (!links) return {nullptr, links.error()};
        historyAnswer answer;
        answer.index = viewmodels::indexResultTransfers(results, *transfers, *links);
        // The transparent comparison lets the string_view from TrimSpace be looked up without
        // building a string for each transfer.
        std::set<std::string, std::less<>> ids;
        // The IDs come from the new index, not from transferIndex_, which still holds the previous
        // load's links. A result without transfers leaves the set empty, and the list is then
        // empty too.
        if (haveCurrent) {
          if (auto found = answer.index.find(viewmodels::remoteResultKey(current));
              found != answer.index.end()) {
            for (const auto& t : found->second) {
              const std::string_view id = TrimSpace(t.TransferID);
              if (!id.empty()) ids.emplace(id);
            }
          }
        }
        // The narrowest scope wins: the current result, then the chosen peer, then the trusted
        // peers. With a current result, a transfer from the same peer that isn't linked to the
        // result is left out. If none of the three applies, nothing is kept.
        for (const auto& t : *transfers) {
          bool keep = false;
          if (haveCurrent) {
            keep = ids.contains(TrimSpace(t.TransferID));
          } else if (!scope.empty()) {
            keep = viewmodels::transferMatchesPeer(scope, t);
          } else if (allPeers) {
            // One match is enough: the sender, the recipient or the conversation can be the
            // trusted peer.
            keep = trusted.contains(std::string(TrimSpace(t.SenderFingerprint))) ||
                   trusted.contains(std::string(TrimSpace(t.RecipientFingerprint))) ||
                   trusted.contains(std::string(TrimSpace(t.ConversationID)));
          }
          if (keep) answer.scoped.push_back(t);
        }
        answer.summary = viewmodels::transferScopeSummary(
            static_cast<int64_t>(answer.scoped.size()), haveCurrent ? &current : nullptr, scope,
            scopeLabel, allPeers);
        answer.events = std::move(*events);
        // The lambda is mutable because it moves the lists out of its own captured answer.
        return {[weak, answer = std::move(answer)]() mutable {
                  auto w = weak.lock();
                  if (!w) return;
                  // The index has to be in place first: renderTransferList redraws the result
                  // details, and these look up their transfers in transferIndex_.
                  w->transferIndex_ = std::move(answer.index);
                  w->renderTransferList(std::move(answer.scoped), std::move(answer.events),
                                        std::move(answer.summary));
                  w->relabelRemoteResultRows();
                },
                std::nullopt};
      },
      [weak, host = host_, force](const std::optional<norvex::Error>& err) {
        // The flag is released after a success and after a failure alike, provided the window
        // still exists.
        if (auto w = weak.lock()) w->transfersLoading_ = false;
        if (err && force) host->showError(*err);
      });
}

// Replaces the stored history and redraws the list only if its signature has changed. scoped_
// holds the transfers of the scope as loaded, while transferRows_ is the filtered and sorted list
// that the widget's rows index into.
void sharesWindow::renderTransferList(std::vector<Transfer> transfers,
                                      std::vector<norvex::files::TransferEvent> events,
                                      std::string summary) {
  if (!ui_.transfers) return;
  // Selected rows are remembered by ID while transferRows_ still matches the widget; the new order
  // may put the same transfers at other rows.
  std::set<std::string> remembered;
  for (const QListWidgetItem* item : ui_.transfers->selectedItems()) {
    const int row = ui_.transfers->row(item);
    if (row < 0 || row >= static_cast<int>(transferRows_.size())) continue;
    const std::string id(TrimSpace(transferRows_[static_cast<size_t>(row)].TransferID));
    if (!id.empty()) remembered.insert(id);
  }
  if (!TrimSpace(selectedTransferID_).empty()) remembered.emplace(TrimSpace(selectedTransferID_));
  scoped_ = std::move(transfers);
  events_ = std::move(events);
  scopeSummary_ = std::move(summary);
  const auto label = [this](const Transfer& t) { return host_->transferCounterpartyLabel(t); };
  transferRows_ = viewmodels::sortTransferList(
      viewmodels::filterTransferList(scoped_, label, "", "all", "all"), transferSortMode_);
  std::string state = scopeSummary_;
  // With 12 transfers in scope and 9 rows left after the filter, the text ends in "showing 9".
  // With equal counts nothing is added.
  if (transferRows_.size() < scoped_.size())
    state += norvex::Sprintf("  \u00b7  showing %d", static_cast<int64_t>(transferRows_.size()));
  const uint64_t signature = viewmodels::transferListRefreshSignature(
      transferRows_, events_, state, "", "all", "all", transferSortMode_);
  // An equal signature means the list would look the same, so the widget keeps its rows, selection
  // and scroll position.
  if (signature == transferSignature_) return;
  transferSignature_ = signature;
  kit::withPreservedListScroll(ui_.transfers, !remembered.empty(), [&] {
    {
      // The hidden list carries only the selected transfer; its handler runs below.
      const QSignalBlocker hold(ui_.transfers);
      ui_.transfers->clear();
      for (const auto& t : transferRows_)
        ui_.transfers->addItem(
            transferQText(viewmodels::fileListText(label(t), t, transferOnDisk)));
    }
    // The row is chosen in steps: the selected transfer, then the first remembered one, then row
    // 0. With rows A, B and C, a selected ID that is gone and B and C remembered, B at row 1 is
    // taken. The loop conditions stop at the first hit.
    int target = -1;
    const std::string selected(TrimSpace(selectedTransferID_));
    for (size_t i = 0; i < transferRows_.size() && target < 0; ++i) {
      if (!selected.empty() && TrimSpace(transferRows_[i].TransferID) == selected)
        target = static_cast<int>(i);
    }
    for (size_t i = 0; i < transferRows_.size() && target < 0; ++i) {
      if (remembered.contains(std::string(TrimSpace(transferRows_[i].TransferID))))
        target = static_cast<int>(i);
    }
    if (target < 0 && !transferRows_.empty()) target = 0;
    if (target < 0) {
      selectedTransferID_.clear();
    } else {
      // Signals are held, so the handler doesn't react to this row change. The ID is therefore
      // stored by hand on the next lines, and the details are updated after the refill.
      const QSignalBlocker hold(ui_.transfers);
      ui_.transfers->setCurrentRow(target);
      selectedTransferID_ = transferRows_[static_cast<size_t>(target)].TransferID;
    }
  });
  // Runs after the selected ID is settled, since the details and the preview are both looked up by
  // it.
  updateTransferSelection();
  renderRemoteResultDetails();
  updateRemoteActionButtons();
}

// Returns a copy, which is empty for a result without links and also before the first history load
// has arrived.
std::vector<Transfer> sharesWindow::remoteResultTransfers(const remoteSharedResult& result) const {
  const auto found = transferIndex_.find(viewmodels::remoteResultKey(result));
  if (found == transferIndex_.end()) return {};
  return found->second;
}

// Folders are ruled out at once. For a file, the first linked transfer that is on disk wins, in
// the order the index lists them.
std::pair<Transfer, bool> sharesWindow::remoteResultLocalTransfer(
    const remoteSharedResult& result) const {
  if (result.Item.IsDir) return {{}, false};
  for (const auto& t : remoteResultTransfers(result)) {
    if (transferOnDisk(t)) return {t, true};
  }
  return {{}, false};
}

std::pair<Transfer, bool> sharesWindow::currentResultLocalTransfer() const {
  const auto [current, found] = currentRemoteResult();
  if (!found) return {{}, false};
  return remoteResultLocalTransfer(current);
}

// Results without a local copy are skipped, and results that share one file give its path once.
// The list can therefore be shorter than the selection.
std::vector<std::string> sharesWindow::selectedResultLocalPaths() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : selectedRemoteResults()) {
    const auto [t, found] = remoteResultLocalTransfer(r);
    if (!found) continue;
    std::string path = paths::transferDesktopPath(t);
    if (seen.insert(path).second) out.push_back(std::move(path));
  }
  return out;
}

// True means that the ID was stored, not that the history has loaded. The reload may be dropped if
// another is running; selectedTransfer can still find the transfer through the index.
bool sharesWindow::selectHistoryTransfer(const Transfer& transfer) {
  if (TrimSpace(transfer.TransferID).empty()) return false;
  selectedTransferID_ = transfer.TransferID;
  reloadTransferHistory(false);
  return true;
}

// The return value tells whether there was a local file to open. If opening fails, the error is
// shown and the answer is still true, so activateSelectedResult doesn't go on to download the file
// again.
bool sharesWindow::openTransferLocalFile(const Transfer& transfer) {
  const std::string path = paths::transferDesktopPath(transfer);
  if (path.empty()) return false;
  selectHistoryTransfer(transfer);
  // The opener gets the absolute path as its one argument; nothing goes through a shell.
  if (auto opened = paths::openDesktopPath(path); !opened) host_->showError(opened.error());
  return true;
}

bool sharesWindow::runResultTransferAction(int action, const Transfer& transfer) {
  switch (action) {
    case viewmodels::sharedResultTransferOpenLocal:
      return openTransferLocalFile(transfer);
    case viewmodels::sharedResultTransferRetry:
      // The transfer must be selected first, because runTransferPrimaryAction takes no argument
      // and works on the selected transfer. What then happens depends on how that method
      // classifies it.
      if (!selectHistoryTransfer(transfer)) return false;
      runTransferPrimaryAction();
      return true;
    case viewmodels::sharedResultTransferShowExisting:
      return selectHistoryTransfer(transfer);
    default:
      return false;
  }
}

bool sharesWindow::openRemoteResultLocalCopy(const remoteSharedResult& result) {
  const auto [t, found] = remoteResultLocalTransfer(result);
  return found && openTransferLocalFile(t);
}

void sharesWindow::openPeerConversation(const std::string& fingerprint) {
  const std::string fp(TrimSpace(fingerprint));
  // An unknown contact leaves the dialog open and the conversation unchanged.
  if (!host_->hasContact(fp)) return;
  // The dialog is closed before the conversation gets the focus.
  if (dialog_) dialog_->accept();
  host_->focusConversation(fp);
}

std::pair<Transfer, bool> sharesWindow::selectedTransfer() const {
  // The selected transfer may have been chosen before the history that lists it loaded.
  auto found = viewmodels::findTransferByID(scoped_, selectedTransferID_);
  // The scoped list has priority; the wider search below is for a transfer outside the current
  // scope.
  if (found.second) return found;
  const std::string_view id = TrimSpace(selectedTransferID_);
  if (id.empty()) return {{}, false};
  // The index covers the transfers linked to all loaded results, so this search reaches beyond the
  // current result or peer.
  for (const auto& [key, list] : transferIndex_) {
    for (const auto& candidate : list) {
      if (TrimSpace(candidate.TransferID) == id) return {candidate, true};
    }
  }
  return {{}, false};
}

// Works like selectedRemoteResults: rows are mapped by index into transferRows_, repeats and blank
// IDs are dropped, and the selected transfer stands in when no row gives one.
std::vector<Transfer> sharesWindow::selectedTransfers() const {
  std::vector<Transfer> out;
  std::set<std::string> seen;
  if (ui_.transfers) {
    for (const QListWidgetItem* item : ui_.transfers->selectedItems()) {
      const int row = ui_.transfers->row(item);
      if (row < 0 || row >= static_cast<int>(transferRows_.size())) continue;
      const Transfer& t = transferRows_[static_cast<size_t>(row)];
      const std::string id(TrimSpace(t.TransferID));
      if (!id.empty() && seen.insert(id).second) out.push_back(t);
    }
  }
  if (out.empty()) {
    if (auto [t, found] = selectedTransfer(); found) out.push_back(std::move(t));
  }
  return out;
}

// Shows the details of a single transfer or, from two on, a summary of counts and total size.
void sharesWindow::updateTransferSelection() {
  const auto selected = selectedTransfers();
  if (selected.size() < 2) {
    // Looks just in scoped_, unlike selectedTransfer. A transfer known from the index alone is
    // shown as no selection until a load brings it into scope.
    const auto [t, found] = viewmodels::findTransferByID(scoped_, selectedTransferID_);
    // The pointer refers to a local copy. That is enough because showTransferDetails uses it
    // during the call and doesn't keep it.
    showTransferDetails(found && !TrimSpace(selectedTransferID_).empty() ? &t : nullptr);
    return;
  }
  const catalog::Catalog& texts = host_->dialogHost().texts;
  int inbound = 0;
  int pending = 0;
  int active = 0;
  int completed = 0;
  int failed = 0;
  int64_t size = 0;
  for (const auto& t : selected) {
    // Outbound is later computed as the rest, so a direction other than "inbound" counts as
    // outbound: 5 selected with 3 inbound gives 2 outbound.
    if (t.Direction == "inbound") ++inbound;
    // A transfer with a status other than these four is counted in none of them, so the four
    // numbers can add up to less than the selection.
    if (t.Status == "offered") ++pending;
    if (t.Status == "downloading") ++active;
    if (t.Status == "downloaded") ++completed;
    if (t.Status == "download_failed") ++failed;
    // Without a known size, the bytes moved so far are used: sizes of 1000 and 0, with 200 bytes
    // received for the second, add up to 1200.
    size += t.FileSize > 0 ? t.FileSize : t.BytesTransferred;
  }
  const int64_t n = static_cast<int64_t>(selected.size());
  std::string summary =
      norvex::Sprintf(fixed(texts.FilesSelectedCount, "%d files selected"), n) + "\n" +
      norvex::Sprintf("%d inbound  \u00b7  %d outbound", int64_t{inbound}, n - inbound) + "\n" +
      norvex::Sprintf("%d pending  \u00b7  %d active  \u00b7  %d completed  \u00b7  %d failed",
                      int64_t{pending}, int64_t{active}, int64_t{completed}, int64_t{failed});
  if (size > 0) summary += "\ntotal size: " + paths::formatBytes(size);
  transferDetails_ = std::move(summary);
  // The timeline describes one transfer, so it is emptied for a group, and the empty path below
  // leaves the preview without an image.
  transferTimeline_.clear();
  images::renderImagePreview(
      ui_.previewImage, ui_.previewInfo, QString(), kHistoryPreviewSide,
      transferQText(fixed(texts.PreviewUnavailable, "No image preview available for this item.")));
}

void sharesWindow::showTransferDetails(const Transfer* transfer) {
  const catalog::Catalog& texts = host_->dialogHost().texts;
  if (transfer == nullptr) {
    transferDetails_ = texts.NoTransferSelected;
    transferTimeline_.clear();
  } else {
    transferDetails_ = viewmodels::formatTransferDetails(
        host_->transferCounterpartyLabel(*transfer), texts, *transfer, transferOnDisk(*transfer));
    transferTimeline_ = viewmodels::formatTransferTimeline(events_, transfer->TransferID);
  }
  // The preview looks up its file through selectedTransferID_, not through the pointer passed in,
  // so the ID has to be set before this method is called.
  renderRemotePreview();
}

// Opens a file that is there, asks for a destination before a retry, and starts a first download
// without asking, using the quick destination. Other classifications do nothing.
void sharesWindow::runTransferPrimaryAction() {
  const auto [t, found] = selectedTransfer();
  if (!found) return;
  const bool onDisk = transferOnDisk(t);
  const auto action = viewmodels::classifyTransferPrimaryAction(onDisk, t);
  if (action == viewmodels::transferPrimaryOpen) {
    openTransferLocalFile(t);
    return;
  }
  if (action == viewmodels::transferPrimaryRetryDownload) {
    acceptSelectedTransferWithPrompt();
    return;
  }
  if (action != viewmodels::transferPrimaryDownload) return;
  // The accept lasts as long as the download: it runs off the interface thread.
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  // The task gets its own copy of the transfer, so a later change of selection doesn't alter what
  // is downloaded.
  host_->runAsyncWithCompletion(
      [weak, host = host_, backend = host_->backend(), t, folders = host_->settings()](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto* core = backend ? backend->core() : nullptr;
        if (core == nullptr) return {nullptr, norvex::NewError("file transfers are not available")};
        backend->startRuntimeWithProgress(ctx, nullptr, false);
        auto accepted =
            host->acceptTransferToQuickDestination(ctx, core->FilesModule(), t, folders);
        if (!accepted) return {nullptr, accepted.error()};
        // The path and ID come from the accepted transfer, not from the one that was selected.
        // This action remembers the download folder before it selects the transfer and refreshes
        // the host.
        return {[host, path = accepted->LocalPath,
                 then = acceptedAction(weak, host, accepted->TransferID)] {
                  host->rememberDownloadDirectory(path);
                  then();
                },
                std::nullopt};
      },
      [host = host_](const std::optional<norvex::Error>& err) {
        if (err) host->showError(*err);
      });
}

void sharesWindow::acceptSelectedTransferWithPrompt() {
  const auto [t, found] = selectedTransfer();
  if (!found) return;
  // The destination is asked for before the task starts. If the user cancels, nothing has been
  // accepted and no status has been shown.
  const auto chosen = host_->promptTransferDestination(t);
  if (!chosen.second) return;
  // Shown before the task starts, because the accept call returns late and the user would
  // otherwise see no reaction to the choice.
  host_->showTransientStatus(transferQText(paths::transferQueueingStatusText(true, 1)),
                             kQueueingStatusMsec);
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  host_->runAsyncWithCompletion(
      [weak, host = host_, backend = host_->backend(), id = t.TransferID,
       destination = chosen.first](
          const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto* core = backend ? backend->core() : nullptr;
        if (core == nullptr) return {nullptr, norvex::NewError("file transfers are not available")};
        backend->startRuntimeWithProgress(ctx, nullptr, false);
        auto outcome = core->FilesModule().AcceptFileTransfer(ctx, TrimSpace(id), destination);
        // On an error no action is returned, so the selected transfer stays as it is and the
        // completion callback shows the message.
        if (outcome.Err) return {nullptr, outcome.Err};
        return {acceptedAction(weak, host, outcome.Transfer.TransferID), std::nullopt};
      },
      [host = host_](const std::optional<norvex::Error>& err) {
        if (err) host->showError(*err);
      });
}

// Tries the cheapest step first: an existing local copy is opened, a file without one is
// downloaded, and a folder is browsed. Folders fall through the first step because
// remoteResultLocalTransfer rejects them.
void sharesWindow::activateSelectedResult() {
  const auto [current, found] = currentRemoteResult();
  if (!found) return;
  if (openRemoteResultLocalCopy(current)) return;
  if (!current.Item.IsDir) {
    downloadSharedResult(false, current);
    return;
  }
  // With all peers shown, no single peer is chosen, so the folder is opened at the result's first
  // source. Otherwise the selected peer is used with the item's own root and path.
  if (allPeers_ && !current.Sources.empty()) {
    openSourceFolder(current.Sources.front());
    return;
  }
  openSelectedPeerFolder(current.Item.RootID, current.Item.RelativePath);
}

// Two or more selected results are downloaded together. Below that, the current result is
// activated, which can open a local copy or a folder instead of downloading.
void sharesWindow::activateResultDownload() {
  if (selectedRemoteResults().size() >= 2) {
    downloadSelectedResults(selectedRemoteResults());
    return;
  }
  activateSelectedResult();
}

// Narrows the current result's transfers to those that match the given source's fingerprint.
// Without a current result the list is empty.
std::vector<Transfer> sharesWindow::currentResultTransfersWithPeer(
    const norvex::shares::TrustedSearchSource& source) const {
  const auto [current, found] = currentRemoteResult();
  if (!found) return {};
  std::vector<Transfer> out;
  for (const auto& t : remoteResultTransfers(current)) {
    if (viewmodels::transferMatchesPeer(source.Fingerprint, t)) out.push_back(t);
  }
  return out;
}

// Follows the same rule as openTransferLocalFile: false means there is no local path, and a
// failure to reveal the file is shown but still returns true.
bool sharesWindow::revealTransferLocalFile(const Transfer& transfer) {
  const std::string path = paths::transferDesktopPath(transfer);
  if (path.empty()) return false;
  selectHistoryTransfer(transfer);
  if (auto shown = paths::revealDesktopPath(path); !shown) host_->showError(shown.error());
  return true;
}

void sharesWindow::openSourceFolder(const norvex::shares::TrustedSearchSource& source) {
  // The peer is selected first, so that the folder opens with its owner as the current peer. For a
  // source that isn't in the trusted list, nothing is opened.
  if (!selectTrustedPeerByFingerprint(source.Fingerprint)) return;
  openRemoteFolder(source.Fingerprint, source.Item.RootID,
                   viewmodels::sharedItemFolderPath(source.Item), viewmodels::browseHistoryPush);
}

bool sharesWindow::selectTrustedPeerByFingerprint(const std::string& fingerprint) {
  const std::string_view fp = TrimSpace(fingerprint);
  if (fp.empty() || !ui_.peerList) return false;
  for (size_t i = 0; i < trusted_.size(); ++i) {
    if (TrimSpace(trusted_[i].Fingerprint) != fp) continue;
    // The peer list has one row ahead of the trusted peers, so trusted_[0] is at row 1 and
    // trusted_[4] at row 5. This holds as long as the rows keep the order of trusted_.
    ui_.peerList->setCurrentRow(static_cast<int>(i) + 1);
    return true;
  }
  return false;
}

}  // namespace dovavarod::shares
