// The remote page's navigation: the chosen peer, the browsed location with its history, the four
// remote loads with their gates and status lines, the path bar, and the enabling of the page's
// buttons and command holders.
#include <QMenu>

#include "dovavarod/kit/context_menus.h"
#include "dovavarod/kit/styling.h"
#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/status_texts.h"
#include "dovavarod/shares/shares_window.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/small_texts.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::shares {

using norvex::TrimSpace;
using viewmodels::remoteSharedResult;

namespace {

const char* const kNoTrustedPeerText =
    "Trust a contact locally before browsing shared files. Remote shared files require local "
    "trust on both sides.";
const char* const kSelectPeerText =
    "Select one trusted peer to browse folders or start a download.";

QString navQText(const std::string& s) { return QString::fromStdString(s); }

// What a finished load hands back to the interface thread.
struct remoteAnswer {
  // A value that owns all its data, since it is built in the load and moved into the action that
  // later updates the window.
  std::vector<remoteSharedResult> results;
  std::string status;
  std::string rootLabel;  // the first result's trimmed root label
  // Filled by a search only; a browse leaves the filter and allPeers at their defaults.
  norvex::shares::TrustedSearchFilter filter;
  bool allPeers = false;
};

// Looks at the first result only. An empty folder yields an empty label, and startBrowse then
// falls back to a label it already knows.
std::string firstRootLabel(const std::vector<remoteSharedResult>& results) {
  if (results.empty()) return "";
  return std::string(TrimSpace(results.front().Item.RootLabel));
}

// The remote work of a search: all trusted peers, or the one selected peer.
norvex::Result<remoteAnswer> runRemoteSearch(
    const norvex::Context& ctx, const std::shared_ptr<bridge::Backend>& backend,
    const std::string& query, const norvex::shares::TrustedSearchFilter& filter, bool allPeers,
    const std::string& peer, const std::string& peerLabel, const std::string& noPeerText) {
  // Checked before the backend, so a missing peer is reported as such even when the library is not
  // available either.
  if (!allPeers && peer.empty()) return norvex::Fail(norvex::NewError(noPeerText));
  auto* core = backend ? backend->core() : nullptr;
  if (core == nullptr) return norvex::Fail(norvex::NewError("shared library is not available"));
  backend->startRuntimeWithProgress(ctx, nullptr, false);
  remoteAnswer out;
  out.allPeers = allPeers;
  out.filter = filter;
  const std::string described = viewmodels::describeSearchFilter(filter, allPeers);
  if (allPeers) {
    // The limit applies to the search itself and the filter runs on what comes back, so fewer
    // results than the limit can remain although more matches exist.
    auto found = core->LibraryModule().SearchTrustedSharedLibrariesWithPreference(
        ctx, query, kTrustedSearchLimit, filter.Preference);
    if (!found) return norvex::Fail(found.error());
    const auto filtered = norvex::shares::ApplyTrustedSearchFilter(*found, filter);
    out.results = viewmodels::remoteResultsOfHits(filtered.Hits);
    out.status = viewmodels::remoteTrustedSearchStatusLine(filtered, described);
    return out;
  }
  auto found =
      core->LibraryModule().SearchRemoteSharedLibrary(ctx, peer, query, kRemoteSearchLimit);
  if (!found) return norvex::Fail(found.error());
  const auto items = norvex::shares::FilterTrustedSearchItemsWithFilter(found->first, filter);
  // Results are built from the filtered items, and the status line counts those: if 40 items come
  // back and 12 pass the filter, it is given 12.
  out.results = viewmodels::remoteResultsOfPeer(items, peer, peerLabel);
  out.status = viewmodels::remotePeerSearchStatusLine(static_cast<int>(out.results.size()),
                                                      described, found->second);
  return out;
}

// Fetches one folder of one peer. It works on its arguments alone and touches no window state,
// which leaves the window to the action that startBrowse returns. An empty rootID with an empty
// path is what callers pass to list the peer's roots.
norvex::Result<remoteAnswer> runRemoteBrowse(const norvex::Context& ctx,
                                             const std::shared_ptr<bridge::Backend>& backend,
                                             const std::string& peer, const std::string& rootID,
                                             const std::string& path,
                                             const std::string& peerLabel) {
  auto* core = backend ? backend->core() : nullptr;
  if (core == nullptr) return norvex::Fail(norvex::NewError("shared library is not available"));
  backend->startRuntimeWithProgress(ctx, nullptr, false);
  auto found =
      core->LibraryModule().BrowseRemoteSharedLibrary(ctx, peer, rootID, path, kRemoteBrowseLimit);
  if (!found) return norvex::Fail(found.error());
  remoteAnswer out;
  out.results = viewmodels::remoteResultsOfPeer(found->first, peer, peerLabel);
  out.status =
      viewmodels::remoteBrowseStatusLine(static_cast<int>(found->first.size()), found->second);
  out.rootLabel = firstRootLabel(out.results);
  return out;
}

}  // namespace

std::string sharesWindow::remoteWarmupHint() const {
  return paths::remoteBrowseWarmupHint(host_->snapshot()) +
         " Remote shared files also require local trust on both sides.";
}

// Compares trimmed fingerprints and takes the first match. A contact with a blank nickname is
// labelled with its full fingerprint. A fingerprint not in trusted_ gives the short form if
// shortWhenUnknown is set and an empty string otherwise, so a caller can tell that the peer is
// unknown.
std::string sharesWindow::peerLabelFor(const std::string& fingerprint,
                                       bool shortWhenUnknown) const {
  const std::string_view fp = TrimSpace(fingerprint);
  for (const auto& c : trusted_) {
    if (TrimSpace(c.Fingerprint) != fp) continue;
    const std::string_view nick = TrimSpace(c.Nickname);
    return nick.empty() ? c.Fingerprint : std::string(nick);
  }
  return shortWhenUnknown ? viewmodels::shortFingerprint(fp) : std::string();
}

// Row 0 stands for all peers and contacts follow from row 1, so with three contacts row 2 selects
// trusted_[1]. Any other row, such as -1 or row 0 with no contacts, leaves no peer chosen and
// allPeers_ false. A selected peer and allPeers_ are thus never set together.
void sharesWindow::selectTrustedPeer(int row) {
  const int contacts = static_cast<int>(trusted_.size());
  if (row == 0 && contacts > 0) {
    selectedPeer_.clear();
    allPeers_ = true;
  } else if (row >= 1 && row <= contacts) {
    selectedPeer_ = trusted_[static_cast<size_t>(row - 1)].Fingerprint;
    allPeers_ = false;
  } else {
    selectedPeer_.clear();
    allPeers_ = false;
  }
  // History and location belong to the previous peer. They are cleared before the refresh calls
  // below, which read them: with an empty location the path bar hides, and Back, Forward and Up
  // become disabled.
  viewMode_ = remoteSharesViewNone;
  currentResultKey_.clear();
  browseState_ = {};
  back_.clear();
  forward_.clear();
  location_ = {};
  sourcesPicker_->button()->setEnabled(allPeers_);
  preferencePicker_->button()->setEnabled(allPeers_);
  updateRemotePathBar();
  updateRemoteFilterBar();
  updateRemoteActionButtons();
  reloadTransferHistory(false);
  updateDownloadVisibleButton();
}

// The common entry for opening a folder: crumbs, Back, Forward, Up and the menus all end here. It
// checks that a peer is known and that browsing is ready, picks a title, and hands over to
// startBrowse. A failed check only changes the state text; location and history stay as they are.
void sharesWindow::openRemoteFolder(const std::string& fingerprint, const std::string& rootID,
                                    const std::string& relativePath, int historyMode) {
  const catalog::Catalog& t = host_->dialogHost().texts;
  const std::string fp(TrimSpace(fingerprint));
  // An explicit fingerprint is enough even with all peers chosen, which lets a search hit's source
  // be opened without changing the peer selection.
  if (allPeers_ && fp.empty()) {
    setStateText(fixed(t.SharedLibrarySelectSpecificPeer, kSelectPeerText));
    return;
  }
  if (!remoteBrowseReady()) {
    setStateText(remoteWarmupHint());
    return;
  }
  // The given fingerprint wins over the selected peer, which is only the fallback.
  const std::string peer = fp.empty() ? std::string(TrimSpace(selectedPeer_)) : fp;
  if (peer.empty()) {
    setStateText(fixed(t.SharedLibraryNoTrustedPeer, kNoTrustedPeerText));
    return;
  }
  const norvex::records::Contact contact = currentPeerContact();
  const std::string_view nick = TrimSpace(contact.Nickname);
  const std::string peerLabel = nick.empty() ? contact.Fingerprint : std::string(nick);
  // The title goes from specific to general: the path inside a root, then the peer's label at the
  // top of a root, then the text for the list of roots.
  std::string title;
  if (!TrimSpace(relativePath).empty()) {
    title = relativePath;
  } else if (!TrimSpace(rootID).empty()) {
    title = peerLabel;
  } else {
    title = fixed(t.SharedLibraryBrowseRoots, "Browse Roots");
  }
  startBrowse(peer, rootID, relativePath, peerLabel, title, historyMode, false);
}

// Loads a folder in two stages: the work fetches the listing, and the action it returns applies
// the listing to the window. Location and history change only in that action, so a failed load,
// which returns no action, leaves both untouched. A reload repeats the present place, so it skips
// the header, the view mode and the history.
void sharesWindow::startBrowse(const std::string& peer, const std::string& rootID,
                               const std::string& path, const std::string& peerLabel,
                               const std::string& title, int historyMode, bool reload) {
  const catalog::Catalog& t = host_->dialogHost().texts;
  if (!reload) setHeader(title, fixed(t.Loading, "Loading..."));
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  // Everything the fetch needs is captured by value, so it does not read window members that may
  // change while it runs.
  auto work =
      [weak, backend = host_->backend(), peer, rootID, path, peerLabel, title, historyMode,
       reload](const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    auto answer = runRemoteBrowse(ctx, backend, peer, rootID, path, peerLabel);
    if (!answer) return {nullptr, answer.error()};
    // Mutable because the results are moved out of the captured answer, which means the action is
    // good for a single run.
    return {[weak, answer = std::move(*answer), peer, rootID, path, title, historyMode,
             reload]() mutable {
              auto w = weak.lock();
              if (!w) return;
              // The root is trimmed and the path normalized once here, so the stored state, the
              // location and the history all use the same form.
              const viewmodels::sharedBrowseState next{
                  peer, std::string(TrimSpace(rootID)),
                  viewmodels::normalizeSharedRelativePath(path)};
              if (!reload) {
                // History has to be updated while browseState_ still holds the folder being left;
                // after the assignment below, the old place would be lost.
                w->viewMode_ = remoteSharesViewBrowse;
                viewmodels::applyBrowseHistory(historyMode, w->browseState_, next, w->back_,
                                               w->forward_);
              }
              // Read before location_ is overwritten, because the label logic compares the old
              // root with the new one.
              const std::string oldRoot(TrimSpace(w->location_.RootID));
              const std::string oldLabel(TrimSpace(w->location_.RootLabel));
              w->browseState_ = next;
              w->location_.Fingerprint = next.Fingerprint;
              w->location_.RootID = next.RootID;
              w->location_.RelativePath = next.RelativePath;
              std::string label;
              // The label sent with the listing wins, and the old label serves while the root is
              // unchanged. Opening an empty folder "a/b" in a root labelled "Music" brings no
              // label, so "Music" stays. The title is the last resort and only at the top of a
              // root, since for a subfolder the title may be its path. With no root the label
              // stays empty.
              if (!next.RootID.empty()) {
                if (next.RootID == oldRoot) label = oldLabel;
                if (!answer.rootLabel.empty()) label = answer.rootLabel;
                if (label.empty() && next.RelativePath.empty()) label = title;
              }
              w->location_.RootLabel = label;
              w->applyRemoteResults(std::move(answer.results), title, answer.status, false, reload);
              // Runs after the location, history and label are all set, since the path bar and the
              // navigation buttons are derived from them.
              w->updateRemotePathBar();
              if (reload) {
                w->reloadTransferHistory(false);
              } else {
                w->updateRemoteFilterBar();
              }
            },
            std::nullopt};
  };
  // The stored flag matters only for a reload, and reloadRemoteShares sets it just before calling
  // here; runRemoteLoad ignores it for other loads.
  runRemoteLoad(std::move(work), reload, remoteReloadInteractive_);
}

// Opens a folder of the selected peer. With all peers chosen there is none, so openRemoteFolder
// answers with its request to select one.
void sharesWindow::openSelectedPeerFolder(const std::string& rootID,
                                          const std::string& relativePath) {
  openRemoteFolder(std::string(TrimSpace(selectedPeer_)), rootID, relativePath,
                   viewmodels::browseHistoryPush);
}

void sharesWindow::searchRemoteShares() {
  const catalog::Catalog& t = host_->dialogHost().texts;
  // TrimSpace returns a view into the temporary text, so the view is copied into a string within
  // the same statement.
  const std::string query(TrimSpace(ui_.search ? ui_.search->text().toStdString() : ""));
  const auto filter = buildSearchFilter();
  // An empty contact list is checked before readiness, so someone without trusted peers is told
  // that first. An empty query is let through.
  if (trusted_.empty()) {
    setStateText(fixed(t.SharedLibraryNoTrustedPeer, kNoTrustedPeerText));
    return;
  }
  if (!remoteBrowseReady()) {
    setHeader(fixed(t.SharedLibraryRemote, "Remote Library"), remoteWarmupHint());
    return;
  }
  startSearch(query, filter, false, false);
}

// Runs a new search or repeats one. The peer choice, query and filter are fixed when the search
// starts, so one request uses a consistent set even if the controls change while it runs. As with
// startBrowse, the window changes only in the returned action, after the search has succeeded.
void sharesWindow::startSearch(const std::string& query,
                               const norvex::shares::TrustedSearchFilter& filter, bool reload,
                               bool interactive) {
  const catalog::Catalog& t = host_->dialogHost().texts;
  const bool allPeers = allPeers_;
  const std::string peer(TrimSpace(selectedPeer_));
  const norvex::records::Contact contact = currentPeerContact();
  const std::string_view nick = TrimSpace(contact.Nickname);
  const std::string peerLabel = nick.empty() ? contact.Fingerprint : std::string(nick);
  const std::string title =
      allPeers ? fixed(t.SharedLibraryAllTrustedPeers, "All Trusted Peers") : peerLabel;
  if (!reload) setHeader(title, fixed(t.Loading, "Loading..."));
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  auto work = [weak, backend = host_->backend(), query, filter, allPeers, peer, peerLabel, title,
               reload, noPeer = fixed(t.SharedLibraryNoTrustedPeer, kNoTrustedPeerText)](
                  const norvex::Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
    auto answer = runRemoteSearch(ctx, backend, query, filter, allPeers, peer, peerLabel, noPeer);
    if (!answer) return {nullptr, answer.error()};
    return {[weak, answer = std::move(*answer), title, reload]() mutable {
              auto w = weak.lock();
              if (!w) return;
              if (!reload) w->viewMode_ = remoteSharesViewSearch;
              // Search results have no folder of their own, so the location and both history
              // stacks are dropped. The path bar then hides, and a later reload repeats the search
              // instead of browsing the old folder.
              w->browseState_ = {};
              w->back_.clear();
              w->forward_.clear();
              w->location_ = {};
              // Only an all-peers search records the filter it ran with; a search of one peer
              // records the normalized empty filter.
              w->appliedFilter_ = answer.allPeers
                                      ? answer.filter
                                      : norvex::shares::NormalizeTrustedSearchFilter("", "", 0, "");
              w->applyRemoteResults(std::move(answer.results), title, answer.status,
                                    answer.allPeers, reload);
              w->updateRemotePathBar();
              if (reload) {
                w->reloadTransferHistory(false);
              } else {
                w->updateRemoteFilterBar();
              }
            },
            std::nullopt};
  };
  runRemoteLoad(std::move(work), reload, interactive);
}

// Starts a prepared load. An ordinary load goes straight to runAsync, and neither sets nor checks
// remoteLoading_; only a reload does the bookkeeping below.
void sharesWindow::runRemoteLoad(AsyncWork work, bool reload, bool interactive) {
  if (!reload) {
    host_->runAsync(std::move(work));
    return;
  }
  // A reload holds the loading flag until its completion; only an interactive one shows its error.
  remoteLoading_ = true;
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  host_->runAsyncWithCompletion(std::move(work),
                                [weak, host = host_, interactive](const auto& err) {
                                  // Cleared on success and failure alike, because
                                  // reloadRemoteShares returns at once while the flag is set and a
                                  // flag left behind would block later reloads. The error is shown
                                  // through the captured host, so it does not depend on the window
                                  // still being there.
                                  if (auto w = weak.lock()) w->remoteLoading_ = false;
                                  if (err && interactive) host->showError(*err);
                                });
}

// Repeats whatever the page shows, trying three cases in order: the browsed folder, then a search,
// then the roots of the selected peer. With all peers chosen, no query and no results, none
// applies and no remote load starts.
void sharesWindow::reloadRemoteShares(bool interactive) {
  const catalog::Catalog& t = host_->dialogHost().texts;
  // Allows one reload at a time; a request made during a running reload is dropped, not queued.
  if (remoteLoading_) return;
  // Comes before the remote checks, so the transfer history is refreshed even when the peers
  // cannot be browsed.
  reloadTransferHistory(interactive);
  if (!remoteBrowseReady()) {
    setStateText(remoteWarmupHint());
    return;
  }
  if (trusted_.empty()) {
    setStateText(fixed(t.SharedLibraryNoTrustedPeer, kNoTrustedPeerText));
    return;
  }
  const std::string fp(TrimSpace(location_.Fingerprint));
  const std::string rootID(TrimSpace(location_.RootID));
  const std::string path(TrimSpace(location_.RelativePath));
  const std::string query(TrimSpace(ui_.search ? ui_.search->text().toStdString() : ""));
  // Taken from the controls as they are now, like the query, so a repeated search uses the present
  // settings rather than those of the last one.
  const auto filter = buildSearchFilter();
  const std::string peer(TrimSpace(selectedPeer_));
  const std::string title = resultsTitle_;
  // Must be set before startBrowse, which has no parameter for it and reads the member when it
  // starts the load.
  remoteReloadInteractive_ = interactive;
  if (!fp.empty()) {
    // Only an interactive reload announces itself; a background one leaves the state text alone
    // until it has a result.
    if (interactive) setStateText(fixed(t.Loading, "Loading..."));
    const std::string peerLabel = peerLabelFor(fp, true);
    std::string browseTitle = title;
    // The present title is kept if there is one. Otherwise the order matches openRemoteFolder:
    // path, then peer, then the text for the roots.
    if (browseTitle.empty()) {
      browseTitle = !path.empty()     ? path
                    : !rootID.empty() ? peerLabel
                                      : fixed(t.SharedLibraryBrowseRoots, "Browse Roots");
    }
    // The -1 is never used as a history mode, since a reload skips applyBrowseHistory.
    startBrowse(fp, rootID, path, peerLabel, browseTitle, -1, true);
  } else if (!query.empty() || !allResults_.empty()) {
    // Reached with a query or with results already listed, so a list that came from an empty query
    // is refreshed too.
    if (interactive) setStateText(fixed(t.Loading, "Loading..."));
    startSearch(query, filter, true, interactive);
  } else if (!allPeers_ && !peer.empty()) {
    // One peer is chosen but nothing is listed or typed, so its roots are loaded as a starting
    // point.
    if (interactive) setStateText(fixed(t.Loading, "Loading..."));
    const norvex::records::Contact contact = currentPeerContact();
    const std::string_view nick = TrimSpace(contact.Nickname);
    const std::string peerLabel = nick.empty() ? contact.Fingerprint : std::string(nick);
    startBrowse(peer, "", "", peerLabel, fixed(t.SharedLibraryBrowseRoots, "Browse Roots"), -1,
                true);
  }
}

// Derives the navigation buttons and the path bar from location_ and the two history stacks, so it
// has to be called after any change to them. The buttons come first because they must be updated
// even when the path bar is missing or hidden.
void sharesWindow::updateRemotePathBar() {
  const catalog::Catalog& t = host_->dialogHost().texts;
  const std::string fp(TrimSpace(location_.Fingerprint));
  const std::string rootID(TrimSpace(location_.RootID));
  const std::string path(TrimSpace(location_.RelativePath));
  if (ui_.back) ui_.back->setEnabled(!back_.empty());
  if (ui_.forward) ui_.forward->setEnabled(!forward_.empty());
  // Up works only below the top of a root: it is enabled at path "a/b" and disabled when the path
  // is empty. goRemoteUp repeats the location checks before it acts.
  if (ui_.up) ui_.up->setEnabled(!allPeers_ && !fp.empty() && !rootID.empty() && !path.empty());
  if (!ui_.pathBar || !ui_.pathLabel) return;
  if (fp.empty()) {
    ui_.pathBar->hide();
    // Crumbs are emptied along with the bar, so a link from an earlier folder no longer resolves.
    crumbs_.clear();
    return;
  }
  ui_.pathBar->show();
  const std::string current = fixed(t.SharedLibraryCurrentFolder, "Current Folder");
  if (!rootID.empty()) {
    std::string rootLabel(TrimSpace(location_.RootLabel));
    if (rootLabel.empty()) rootLabel = fixed(t.SharedLibraryOpenFolder, "Open Folder");
    // The crumbs are kept as well as shown, because the links in the label are looked up in this
    // same list by openRemoteCrumb. The list and the label text must change together.
    crumbs_ = viewmodels::sharedBrowseCrumbs(rootLabel, location_.RelativePath);
    ui_.pathLabel->setText(navQText(
        norvex::Sprintf("%s: %s", current, viewmodels::formatSharedBrowseBreadcrumbHTML(crumbs_))));
  } else {
    crumbs_.clear();
    // The peer's name is the peer's own text: escaped, since the label reads rich text.
    const std::string label = paths::sharedBrowsePathLabel(
        peerLabelFor(fp, true), fixed(t.SharedLibraryBrowseRoots, "Browse Roots"));
    ui_.pathLabel->setText(navQText(current + ": ").toHtmlEscaped() +
                           navQText(label).toHtmlEscaped());
  }
}

void sharesWindow::openRemoteCrumb(const QString& link) {
  const std::string fp(TrimSpace(location_.Fingerprint));
  const std::string rootID(TrimSpace(location_.RootID));
  if (fp.empty() || rootID.empty()) return;
  // The link serves only as a key into crumbs_. The folder opened comes from the stored crumb, and
  // a link that matches none is ignored.
  const auto [crumb, found] = viewmodels::resolveSharedBrowseCrumb(crumbs_, link.toStdString());
  if (!found) return;
  openRemoteFolder(location_.Fingerprint, location_.RootID, crumb.RelativePath,
                   viewmodels::browseHistoryPush);
}

// Opens the last entry of back_ without removing it here. The stacks are adjusted by
// applyBrowseHistory once the folder has loaded, so a failed load does not lose the entry.
// goRemoteForward works the same way with forward_.
void sharesWindow::goRemoteBack() {
  if (back_.empty()) return;
  // A copy, since openRemoteFolder takes references and the stack should be free to change.
  const auto top = back_.back();
  openRemoteFolder(top.Fingerprint, top.RootID, top.RelativePath, viewmodels::browseHistoryBack);
}

void sharesWindow::goRemoteForward() {
  if (forward_.empty()) return;
  const auto top = forward_.back();
  openRemoteFolder(top.Fingerprint, top.RootID, top.RelativePath, viewmodels::browseHistoryForward);
}

// Opens the parent as a new history step, in the same mode as a crumb or a folder from the list,
// rather than as a move back.
void sharesWindow::goRemoteUp() {
  if (TrimSpace(location_.Fingerprint).empty() || TrimSpace(location_.RootID).empty() ||
      TrimSpace(location_.RelativePath).empty()) {
    return;
  }
  openRemoteFolder(location_.Fingerprint, location_.RootID,
                   paths::parentSharedRelativePath(location_.RelativePath),
                   viewmodels::browseHistoryPush);
}

void sharesWindow::browseRemoteRoots() {
  openRemoteFolder(std::string(TrimSpace(selectedPeer_)), "", "", viewmodels::browseHistoryPush);
}

// Recomputes labels, visibility and enabled states from the selection, the current result and the
// peer choice. It only reads that state, so it can be called again after any change. Selected and
// current are separate things here: a result can be current while nothing is selected.
void sharesWindow::updateRemoteActionButtons() {
  const catalog::Catalog& t = host_->dialogHost().texts;
  const auto selected = selectedRemoteResults();
  const size_t n = selected.size();
  const auto [current, haveCurrent] = currentRemoteResult();
  // With oneContact_ set there is no choice of peer to make, so the peer list and the two pickers
  // are hidden together.
  const bool shown = !oneContact_;
  if (ui_.peerLabel) ui_.peerLabel->setVisible(shown);
  if (ui_.peerList) ui_.peerList->setVisible(shown);
  if (sourcesPicker_) sourcesPicker_->widget()->setVisible(shown);
  if (preferencePicker_) preferencePicker_->widget()->setVisible(shown);
  if (ui_.groups) ui_.groups->hide();
  if (ui_.sources) ui_.sources->hide();
  if (ui_.transfers) ui_.transfers->hide();
  if (ui_.resultGrid) ui_.resultGrid->setVisible(n > 0);

  const auto [local, haveLocal] = currentResultLocalTransfer();
  // The button's text follows the selection: one folder gives Open Folder, one file with a local
  // copy gives Open, three results give Download Selected, and everything else gives Download. The
  // folder test comes first, so a folder that also has a local transfer still reads Open Folder.
  if (ui_.download) {
    ui_.download->setEnabled(n > 0);
    std::string label = fixed(t.DownloadFile, "Download");
    if (n == 1 && haveCurrent && current.Item.IsDir) {
      label = fixed(t.SharedLibraryOpenFolder, "Open Folder");
    } else if (n == 1 && haveLocal) {
      label = fixed(t.OpenItem, "Open");
    } else if (n > 1) {
      label = fixed(t.DownloadSelected, "Download Selected");
    }
    ui_.download->setText(navQText(label));
  }
  // Also true with nothing selected, so the commands below can act on a current result that is not
  // selected. The download button above needs a real selection.
  const bool one = n <= 1;
  if (ui_.advancedInfo) ui_.advancedInfo->setEnabled(one && remoteResultAdvancedInfo().second);
  if (ui_.openItem) ui_.openItem->setEnabled(one && haveLocal);
  if (ui_.showInFolder) ui_.showInFolder->setEnabled(one && haveLocal);
  // This and Copy Path depend on the collected paths being non-empty, not on the count, so they
  // also work for several results.
  if (ui_.sendFile) ui_.sendFile->setEnabled(!selectedResultLocalPaths().empty());
  if (ui_.copyPath) ui_.copyPath->setEnabled(!selectedRemoteResultPaths().empty());
  const bool folder = one && haveCurrent && current.Item.IsDir;
  if (ui_.peerOpenFolder) ui_.peerOpenFolder->setEnabled(folder);
  if (ui_.peerDownloadFolder) ui_.peerDownloadFolder->setEnabled(folder);
  if (ui_.peerDownload) ui_.peerDownload->setEnabled(one && haveCurrent && !current.Item.IsDir);
  if (ui_.peerOpenChat)
    ui_.peerOpenChat->setEnabled(!allPeers_ &&
                                 host_->hasContact(std::string(TrimSpace(selectedPeer_))));
}

void sharesWindow::updateDownloadVisibleButton() {
  if (ui_.downloadVisible) ui_.downloadVisible->setEnabled(!visibleResults_.empty());
}

// Rewrites the row texts in place, for example when a transfer's state has changed. Rebuilding the
// list would lose the selection and the scroll position. Rows match visibleResults_ by index, and
// the loop stops at the shorter of the two.
void sharesWindow::relabelRemoteResultRows() {
  if (!ui_.results) return;
  const int rows = ui_.results->count();
  for (int i = 0; i < rows && i < static_cast<int>(visibleResults_.size()); ++i) {
    const auto& r = visibleResults_[static_cast<size_t>(i)];
    const QString label =
        navQText(viewmodels::remoteResultRowText(showPeerLabels_, r, remoteResultTransfers(r)));
    QListWidgetItem* item = ui_.results->item(i);
    // Setting an item's text makes the list report a change, so rows whose text is the same are
    // skipped.
    if (item->text() != label) item->setText(label);
  }
}

// The current result's own peer comes first, which gives an answer for a hit from an all-peers
// search. Without a current result, the selected peer is used, or an empty string if all peers are
// chosen.
std::string sharesWindow::currentRemotePeerFingerprint() const {
  if (const auto [r, found] = currentRemoteResult(); found)
    return std::string(TrimSpace(r.Fingerprint));
  if (allPeers_) return "";
  return std::string(TrimSpace(selectedPeer_));
}

void sharesWindow::showTrustedPeerMenu(const QPoint& point) {
  if (!ui_.peerList) return;
  QListWidgetItem* item = ui_.peerList->itemAt(point);
  if (item == nullptr) return;
  const int row = ui_.peerList->row(item);
  // Row 0 is the entry for all peers and has no single contact to talk to, so it gets no menu; row
  // 3 maps to trusted_[2].
  if (row < 1 || row > static_cast<int>(trusted_.size())) return;
  // Copied before the row changes and captured by the action, so the chat opens for the clicked
  // peer even if the contact list or selection changes in the meantime.
  const std::string fp(TrimSpace(trusted_[static_cast<size_t>(row - 1)].Fingerprint));
  if (!host_->hasContact(fp)) return;
  ui_.peerList->setCurrentRow(row);
  auto* menu = new QMenu(ui_.peerList);
  kit::configureFloatingMenu(menu);
  std::weak_ptr<sharesWindow> weak = weak_from_this();
  menu->addAction(navQText(host_->dialogHost().texts.OpenChat), [weak, fp] {
    if (auto w = weak.lock()) w->openPeerConversation(fp);
  });
  kit::runAndReleaseMenu(menu, ui_.peerList->viewport()->mapToGlobal(point));
}

}  // namespace dovavarod::shares
