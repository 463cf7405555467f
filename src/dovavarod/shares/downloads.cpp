// The downloads of the remote page: one result, one result from one source, and a batch of
// results. Each first asks the transfers already linked to the item whether to open, retry or
// show one of them instead; only the backend calls run off the interface thread.
#include <set>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/settings/folders.h"
#include "dovavarod/shares/shares_window.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using norvex::files::Transfer;
using norvex::shares::SharedLibraryItem;
using norvex::shares::TrustedSearchSource;
using viewmodels::remoteSharedResult;

namespace {

// How long, in milliseconds, the short status lines of the three download paths stay up.
constexpr int kDownloadStatusMsec = 4000;

QString downloadQText(const std::string& s) { return QString::fromStdString(s); }

// What the backend downloads for a result.
norvex::shares::TrustedSearchHit hitOf(const remoteSharedResult& result) {
  // The hit is built from copies, so a background task can keep it while the result list is
  // refilled. Only the fingerprint and nickname of the primary contact are set; its other fields
  // keep their defaults.
  norvex::shares::TrustedSearchHit hit;
  hit.Item = result.Item;
  hit.PrimaryContact.Fingerprint = result.Fingerprint;
  hit.PrimaryContact.Nickname = result.PeerLabel;
  hit.Sources = result.Sources;
  return hit;
}

// Name for status lines. A name of only blanks counts as missing, so an unnamed folder reads
// "selected folder" and an unnamed file "selected file".
std::string itemNameOr(const SharedLibraryItem& item) {
  const std::string name(TrimSpace(item.Name));
  if (!name.empty()) return name;
  return item.IsDir ? "selected folder" : "selected file";
}

// A batch's tally, filled on the interface thread (the piles) and by its task (the requests).
struct batchTally {
  // These two count items that need no new request: files already here, and items with an earlier
  // or running transfer. They are added up before the task starts and only feed the closing texts.
  int local = 0;
  int active = 0;
  int retried = 0;
  // Counts results, not transfers: a folder result that yields twelve transfers raises this by one
  // and startedTransfers by twelve.
  int started = 0;
  int failed = 0;
  // The first earlier transfer that has an ID, kept so the window can select it when the batch
  // starts nothing new. It stays blank if the only active items were found through
  // runningDownloads_.
  Transfer firstEarlier;
  std::vector<Transfer> retries;
  std::vector<remoteSharedResult> downloads;
  std::vector<Transfer> startedTransfers;
  // Only the first failure is kept. It is shown only if no transfer started at all; otherwise the
  // summary gives the number of failures.
  std::optional<norvex::Error> firstError;
};

}  // namespace

void sharesWindow::downloadSharedResult(bool prompt, const remoteSharedResult& result) {
  // A file without an ID is dropped silently, while a folder may go on with a blank one.
  if (TrimSpace(result.Item.ItemID).empty() && !result.Item.IsDir) return;
  const std::string key = viewmodels::remoteResultKey(result);
  // The key sits in runningDownloads_ from the start of the request until its completion, so a
  // second click in between gives a status line instead of a second request.
  if (runningDownloads_.contains(key)) {
    host_->showTransientStatus(
        downloadQText(norvex::Sprintf("Download already running for %s", itemNameOr(result.Item))),
        kDownloadStatusMsec);
    return;
  }
  // Earlier transfers decide first. If the chosen action reports that it did not handle the item,
  // control falls through to a fresh download.
  const auto choice = viewmodels::classifySharedResultTransferAction(remoteResultTransfers(result),
                                                                     result.Item.IsDir);
  if (choice.action != viewmodels::sharedResultTransferNone &&
      runResultTransferAction(choice.action, choice.transfer)) {
    return;
  }
  std::string destination;
  if (prompt) {
    const auto chosen = host_->promptSharedLibraryDestination(result.Item.Name, result.Item.IsDir);
    // Cancelling returns before the key is registered, so there is nothing to undo.
    if (!chosen.second) return;
    destination = chosen.first;
  } else {
    destination = settings::downloadDialogDirectory(host_->settings());
  }
  // The source preference counts only while browsing all peers. With one peer chosen, fillPeerList
  // disables its picker, and "balanced" is sent whatever the filter holds.
  const std::string preference = allPeers_ ? appliedFilter_.Preference : "balanced";
  startSingleDownload(key, result.Item,
                      [destination, preference, hit = hitOf(result)](
                          const norvex::Context& ctx,
                          norvex::app::Library& library) -> norvex::Result<std::vector<Transfer>> {
                        auto done = library.DownloadTrustedSharedHitWithPreference(ctx, destination,
                                                                                   preference, hit);
                        // The backend returns a pair, and only its first part, the transfers, is
                        // passed on, so both kinds of single download give startSingleDownload the
                        // same result type.
                        if (!done) return norvex::Fail(done.error());
                        return std::move(done->first);
                      });
}

void sharesWindow::downloadFromSource(bool prompt, const TrustedSearchSource& source) {
  // Keyed by source rather than by result, in the same runningDownloads_ set that
  // downloadSharedResult uses for its result keys.
  const std::string key = viewmodels::trustedSourceKey(source);
  if (runningDownloads_.contains(key)) {
    host_->showTransientStatus(
        downloadQText(norvex::Sprintf("Download already running for %s", itemNameOr(source.Item))),
        kDownloadStatusMsec);
    return;
  }
  // Same order as downloadSharedResult, but only the transfers linked to this source's peer are
  // weighed, so an earlier transfer from another peer does not decide here.
  const auto choice = viewmodels::classifySharedResultTransferAction(
      currentResultTransfersWithPeer(source), source.Item.IsDir);
  if (choice.action != viewmodels::sharedResultTransferNone &&
      runResultTransferAction(choice.action, choice.transfer)) {
    return;
  }
  std::string destination;
  if (prompt) {
    const auto chosen = host_->promptSharedLibraryDestination(source.Item.Name, source.Item.IsDir);
    if (!chosen.second) return;
    destination = chosen.first;
  } else {
    destination = settings::downloadDialogDirectory(host_->settings());
  }
  // The source is captured by value because the request runs later, on the task's thread, when the
  // caller's reference may be gone.
  startSingleDownload(
      key, source.Item,
      [destination, source](const norvex::Context& ctx, norvex::app::Library& library) {
        return library.DownloadTrustedSharedSource(ctx, destination, source);
      });
}

// Common tail of both single downloads. The caller has already checked the running set, earlier
// transfers and destination; this registers the key, runs the request off the interface thread and
// hands back an action for the window.
void sharesWindow::startSingleDownload(const std::string& key, const SharedLibraryItem& item,
                                       singleDownloadWork request) {
  const std::string name(TrimSpace(item.Name));
  const std::string status =
      item.IsDir ? norvex::Sprintf("Queueing folder download for %s...",
                                   name.empty() ? std::string("selected folder") : name)
                 : norvex::Sprintf("Queueing download for %s...",
                                   name.empty() ? std::string("selected file") : name);
  host_->showTransientStatus(downloadQText(status), kDownloadStatusMsec);
  // Registered before the task is launched, so no second click can slip in between. The completion
  // below removes it again.
  runningDownloads_.insert(key);
  // The task holds the window weakly, so a slow request does not keep a closed window alive. The
  // host is held strongly, because it must still refresh or show an error after the window is
  // gone.
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  host_->runAsyncWithCompletion(
      [weak, host = host_, backend = host_->backend(), request = std::move(request)](
          const norvex::Context& ctx) mutable -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto* core = backend ? backend->core() : nullptr;
        // Both a missing backend and a missing core end here, as an error that the completion
        // shows.
        if (core == nullptr) return {nullptr, norvex::NewError("shared library is not available")};
        // The runtime is started ahead of the request, on the task's thread, as the batch download
        // does too.
        backend->startRuntimeWithProgress(ctx, nullptr, false);
        auto done = request(ctx, core->LibraryModule());
        if (!done) return {nullptr, done.error()};
        // A request may succeed with no transfers. The ID is then empty and the current selection
        // is left alone.
        std::string first = done->empty() ? std::string() : done->front().TransferID;
        return {[weak, host, first = std::move(first)] {
                  // The main window is refreshed even if this one has closed. The window is looked
                  // up only afterwards, so one that closes during the refresh is not touched.
                  host->refreshAll();
                  auto w = weak.lock();
                  if (!w) return;
                  // Set before the reload, so that the reloaded history can pick the new transfer
                  // as its current row.
                  if (!first.empty()) w->selectedTransferID_ = first;
                  w->reloadTransferHistory(false);
                },
                std::nullopt};
      },
      [weak, host = host_, key](const std::optional<norvex::Error>& err) {
        // The key is released on success and on failure, before an error is shown, so the item can
        // be tried again. If the window is gone, its set went with it.
        if (auto w = weak.lock()) w->runningDownloads_.erase(key);
        if (err) host->showError(*err);
      });
}

// Works in three steps: sort the selected results into piles, ask once for a destination, then run
// retries and new downloads in one task. Items that are already here or already active are counted
// but not requested again.
void sharesWindow::downloadSelectedResults(const std::vector<remoteSharedResult>& results) {
  if (results.empty()) return;
  const catalog::Catalog& texts = host_->dialogHost().texts;
  // Shared by this function, the task and the action the task returns. They use it one after
  // another, the task starting only once the piles are full, so it needs no lock.
  auto tally = std::make_shared<batchTally>();
  // Two selected rows can point at the same earlier transfer; the set makes that one retry rather
  // than two.
  std::set<std::string> retryIDs;
  std::vector<std::string> keys;
  // Overwrites only while the stored ID is blank, so the first transfer with a usable ID wins.
  const auto noteEarlier = [&](const Transfer& t) {
    if (TrimSpace(tally->firstEarlier.TransferID).empty()) tally->firstEarlier = t;
  };
  for (const auto& r : results) {
    const auto transfers = remoteResultTransfers(r);
    const std::string key = viewmodels::remoteResultKey(r);
    if (runningDownloads_.contains(key)) {
      // Its download is under way: that is its earlier transfer, whether listed yet or not.
      ++tally->active;
      continue;
    }
    if (r.Item.IsDir) {
      // Folders skip the classification used for files: any transfer found for one makes it
      // active, so a batch does not retry folders.
      if (const auto [t, found] = viewmodels::preferredResultTransfer(transfers); found) {
        ++tally->active;
        noteEarlier(t);
      } else {
        tally->downloads.push_back(r);
        keys.push_back(key);
      }
      continue;
    }
    const auto choice = viewmodels::classifySharedResultTransferAction(transfers, false);
    switch (choice.action) {
      case viewmodels::sharedResultTransferOpenLocal:
        // A batch only counts files that are already here. Opening them is left to the single
        // download path.
        ++tally->local;
        break;
      case viewmodels::sharedResultTransferRetry: {
        const std::string id(TrimSpace(choice.transfer.TransferID));
        if (!id.empty() && retryIDs.insert(id).second) tally->retries.push_back(choice.transfer);
        break;
      }
      case viewmodels::sharedResultTransferShowExisting:
        ++tally->active;
        noteEarlier(choice.transfer);
        break;
      default:
        // Only new downloads get a key in runningDownloads_; retries are told apart by their
        // transfer ID.
        tally->downloads.push_back(r);
        keys.push_back(key);
        break;
    }
  }
  const QString title = downloadQText(fixed(texts.SharesDialogTitle, "Shared Library"));
  // Nothing left to request, so no destination is asked for. With two local files and one active
  // item selected, the notice is built from (2, 1), and the active item's transfer is selected
  // first if it is known.
  if (tally->retries.empty() && tally->downloads.empty()) {
    if (!TrimSpace(tally->firstEarlier.TransferID).empty())
      selectHistoryTransfer(tally->firstEarlier);
    dialogs::showNoticeDialog(
        host_->dialogHost(), host_->parentWindow(), title, QString(),
        downloadQText(paths::sharedDownloadsNoopText(tally->local, tally->active)));
    return;
  }
  // One destination serves both retries and new downloads. It is asked before any key is
  // registered, so cancelling leaves the running set unchanged.
  const auto chosen =
      host_->promptDownloadDirectorySelection(text(texts.TransferDestination, "Destination"));
  if (!chosen.second) return;
  // Counts only what will be requested: two retries and three downloads out of eight selected
  // items give 5.
  const int64_t count = static_cast<int64_t>(tally->retries.size() + tally->downloads.size());
  host_->showTransientStatus(
      downloadQText(norvex::Sprintf("Queueing downloads for %d shared items...", count)),
      kDownloadStatusMsec);
  const std::string preference = allPeers_ ? appliedFilter_.Preference : "balanced";
  for (const auto& key : keys) runningDownloads_.insert(key);
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  host_->runAsyncWithCompletion(
      [weak, host = host_, backend = host_->backend(), tally, destination = chosen.first,
       preference,
       title](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        auto* core = backend ? backend->core() : nullptr;
        if (core == nullptr) return {nullptr, norvex::NewError("shared library is not available")};
        backend->startRuntimeWithProgress(ctx, nullptr, false);
        // A failed item is counted and the loops go on, so one bad item does not stop the rest of
        // the batch.
        const auto fail = [&](const norvex::Error& err) {
          ++tally->failed;
          if (!tally->firstError) tally->firstError = err;
        };
        for (const auto& t : tally->retries) {
          auto outcome =
              core->FilesModule().AcceptFileTransfer(ctx, TrimSpace(t.TransferID), destination);
          if (outcome.Err) {
            fail(*outcome.Err);
            continue;
          }
          tally->startedTransfers.push_back(outcome.Transfer);
          ++tally->retried;
        }
        for (const auto& r : tally->downloads) {
          auto done = core->LibraryModule().DownloadTrustedSharedHitWithPreference(
              ctx, destination, preference, hitOf(r));
          if (!done) {
            fail(done.error());
            continue;
          }
          for (auto& t : done->first) tally->startedTransfers.push_back(std::move(t));
          ++tally->started;
        }
        const auto notice = [host, title](std::string text) {
          dialogs::showNoticeDialog(host->dialogHost(), host->parentWindow(), title, QString(),
                                    downloadQText(text));
        };
        // One started transfer is enough for success: the task then returns no error, and failures
        // appear only as a number in the summary.
        if (!tally->startedTransfers.empty()) {
          return {
              [weak, host, tally, notice] {
                if (auto w = weak.lock()) {
                  // The first started transfer becomes the selected one. Retries run before
                  // downloads, so a successful retry takes precedence. It is set ahead of the
                  // refresh and the history reload.
                  w->selectedTransferID_ = tally->startedTransfers.front().TransferID;
                }
                host->refreshAll();
                // The window is looked up a second time because it may have closed during
                // refreshAll.
                if (auto w = weak.lock()) w->reloadTransferHistory(false);
                // If every item was a new download and all succeeded, no notice appears; the
                // refreshed history shows the outcome.
                if (tally->failed > 0 || tally->retried > 0 || tally->local > 0 ||
                    tally->active > 0) {
                  notice(paths::sharedDownloadsStartedSummaryText(
                      tally->started, tally->retried, tally->local, tally->active, tally->failed));
                }
              },
              std::nullopt};
        }
        // Reached when no transfer started. Any failure reports the first error. With no failure
        // and nothing local or active, firstError is empty, so the batch ends without a message.
        // One local file plus a download that returned no transfers goes on to the notice below.
        if (tally->failed > 0 || (tally->local == 0 && tally->active == 0))
          return {nullptr, tally->firstError};
        return {[weak, tally, notice] {
                  if (auto w = weak.lock()) {
                    // The history is brought up to date before the notice opens, on the earlier
                    // transfer if one is known, otherwise by a plain reload.
                    if (!TrimSpace(tally->firstEarlier.TransferID).empty())
                      w->selectHistoryTransfer(tally->firstEarlier);
                    else
                      w->reloadTransferHistory(false);
                  }
                  notice(paths::sharedDownloadsNoopText(tally->local, tally->active));
                },
                std::nullopt};
      },
      [weak, host = host_, keys](const std::optional<norvex::Error>& err) {
        // Runs after success and failure alike. Only the keys this batch registered are released,
        // so downloads started elsewhere stay marked as running.
        if (auto w = weak.lock()) {
          for (const auto& key : keys) w->runningDownloads_.erase(key);
        }
        if (err) host->showError(*err);
      });
}

}  // namespace dovavarod::shares
