#pragma once

// The lists of the shared-library window: how shared entries and remote results are ordered, how
// a browsed folder turns into breadcrumbs and back, what a remote result is and how it is keyed,
// grouped, filtered and linked to the transfers that downloaded it, and the row texts of those
// results. Pure functions over records: no widgets, no store, any thread (the local-copy tests
// look at the disk).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvex/app/library.h"
#include "norvex/files/transfer.h"

namespace dovavarod::viewmodels {

// One breadcrumb: the text shown and the path inside the root it opens (empty for the root).
struct sharedBrowseCrumb {
  std::string Label;
  std::string RelativePath;
};

// One browse location; the fingerprint stays empty on the local page.
struct sharedBrowseState {
  std::string Fingerprint;
  std::string RootID;
  std::string RelativePath;
};

// What activating a remote result does about the transfers it already has.
enum sharedResultTransferAction : int {
  sharedResultTransferNone = 0,
  sharedResultTransferOpenLocal = 1,
  sharedResultTransferRetry = 2,
  sharedResultTransferShowExisting = 3,
};

// What opening a folder does to the back and forward stacks.
enum browseHistoryMode : int {
  browseHistoryPush = 0,
  browseHistoryBack = 1,
  browseHistoryForward = 2,
  browseHistoryReset = 3,
};

// Picker rows of the shared lists' sort modes ("name", "newest", "largest") and of the transfer
// list's ("name", "newest", "largest", "state"), after normalising.
int shareListSortModeIndex(std::string_view mode);
std::string shareListSortModeForIndex(int index);
int transferSortModeIndex(std::string_view mode);

// The fields one row of a shared list is ordered by.
struct sharedListOrderKey {
  bool isDir = false;
  std::string_view name;
  std::string_view path;
  int64_t size = 0;
  int64_t modifiedUnix = 0;
  int peerCount = 0;
};

// Folders first; then the mode's own field (later, larger); then more peers; then the trimmed,
// lower-cased name and path in byte order.
bool compareSharedLibraryListOrder(const sharedListOrderKey& a, const sharedListOrderKey& b,
                                   std::string_view mode);
// A stable sorted copy; an entry without a modification time sorts last under "newest".
std::vector<norvex::shares::Entry> sortLocalSharedEntries(
    const std::vector<norvex::shares::Entry>& entries, std::string_view mode);
std::string remoteSharedItemSortPath(const norvex::shares::SharedLibraryItem& item);

// Locations compare by their three fields, each trimmed.
bool sameSharedBrowseState(const sharedBrowseState& a, const sharedBrowseState& b);
std::vector<sharedBrowseState> popMatchingBrowseState(std::vector<sharedBrowseState> stack,
                                                      const sharedBrowseState& state);
// The stacks after opening next from current in the mode (any other mode leaves them alone).
void applyBrowseHistory(int mode, const sharedBrowseState& current, const sharedBrowseState& next,
                        std::vector<sharedBrowseState>& back,
                        std::vector<sharedBrowseState>& forward);
// A relative path as the window stores it: trimmed, "\" read as "/", outer "/" removed.
std::string normalizeSharedRelativePath(std::string_view path);

std::vector<sharedBrowseCrumb> sharedBrowseCrumbs(std::string_view rootLabel,
                                                  std::string_view relativePath);
// One numbered link per crumb with an HTML-escaped label, joined with " / ".
std::string formatSharedBrowseBreadcrumbHTML(const std::vector<sharedBrowseCrumb>& crumbs);
std::pair<sharedBrowseCrumb, bool> resolveSharedBrowseCrumb(
    const std::vector<sharedBrowseCrumb>& crumbs, std::string_view link);

std::pair<norvex::files::Transfer, bool> preferredResultTransfer(
    const std::vector<norvex::files::Transfer>& transfers);
std::pair<norvex::files::Transfer, bool> preferredRecoverableSharedTransfer(
    const std::vector<norvex::files::Transfer>& transfers);
struct sharedResultTransferChoice {
  sharedResultTransferAction action = sharedResultTransferNone;
  norvex::files::Transfer transfer;
  bool found = false;
};
sharedResultTransferChoice classifySharedResultTransferAction(
    const std::vector<norvex::files::Transfer>& transfers, bool isDir);

// One result of the remote page: an item with its primary peer and every peer offering it.
struct remoteSharedResult {
  norvex::shares::SharedLibraryItem Item;
  std::string Fingerprint;
  std::string PeerLabel;
  int PeerCount = 0;
  std::vector<std::string> PeerLabels;
  std::vector<norvex::shares::TrustedSearchSource> Sources;
};

// The results of one peer's answer, one per item in answer order.
std::vector<remoteSharedResult> remoteResultsOfPeer(
    const std::vector<norvex::shares::SharedLibraryItem>& items, std::string_view fingerprint,
    std::string_view peerLabel);
// One result per merged hit of a search across all trusted peers.
std::vector<remoteSharedResult> remoteResultsOfHits(
    const std::vector<norvex::shares::TrustedSearchHit>& hits);

std::string remoteResultKey(const remoteSharedResult& result);
std::string trustedSourceKey(const norvex::shares::TrustedSearchSource& source);
// A stable sorted copy by the mode.
std::vector<remoteSharedResult> sortRemoteResults(const std::vector<remoteSharedResult>& results,
                                                  std::string_view mode);
std::vector<norvex::shares::TrustedSearchGroup> buildRemoteResultGroups(
    const std::vector<remoteSharedResult>& results);
// The folder that holds the item (a folder's own path); empty at the top of its root.
std::string sharedItemFolderPath(const norvex::shares::SharedLibraryItem& item);

// The filter of the four pickers' rows; the sources and preference rows count only for all
// trusted peers.
norvex::shares::TrustedSearchFilter buildSearchFilter(int typeRow, int categoryRow, int sourcesRow,
                                                      int preferenceRow, bool allTrustedPeers);
std::string describeSearchFilter(const norvex::shares::TrustedSearchFilter& filter,
                                 bool allTrustedPeers);

// The status lines of the loads.
std::string remoteBrowseStatusLine(int items, bool truncated);
std::string remotePeerSearchStatusLine(int matches, std::string_view filterText, bool truncated);
std::string remoteTrustedSearchStatusLine(const norvex::shares::TrustedSearchResult& filtered,
                                          std::string_view filterText);

// Row texts. transfers are the result's linked transfers, newest first.
std::string remoteResultRowText(bool showPeerLabels, const remoteSharedResult& result,
                                const std::vector<norvex::files::Transfer>& transfers);
std::string trustedSourceLabel(const norvex::shares::TrustedSearchSource& source);
std::string resultGroupRowText(const norvex::shares::TrustedSearchGroup& group);
// The lines of several selected results: counts, peers and total size.
std::string remoteSelectionSummary(const std::vector<remoteSharedResult>& selected);
// The current result's lines in the header's state text; transfers as above.
std::string remoteResultDetailsText(const remoteSharedResult& result,
                                    const std::vector<norvex::files::Transfer>& transfers);

// The transfers each result downloaded, by result key, newest first.
using resultTransferIndex = std::map<std::string, std::vector<norvex::files::Transfer>>;
resultTransferIndex indexResultTransfers(
    const std::vector<remoteSharedResult>& results,
    const std::vector<norvex::files::Transfer>& transfers,
    const std::vector<norvex::app::SharedSourceTransferLink>& links);
bool sourceLinkMatchesItem(const norvex::app::SharedSourceTransferLink& link,
                           const norvex::shares::SharedLibraryItem& item);
bool transferMatchesPeer(std::string_view fingerprint, const norvex::files::Transfer& transfer);

// The summary line of a history load that kept n transfers: for the current result (when there
// is one), with the scope's contact (named by scopeLabel), across trusted peers, or of none.
std::string transferScopeSummary(int64_t n, const remoteSharedResult* current,
                                 std::string_view scopeFingerprint, std::string_view scopeLabel,
                                 bool allPeers);
// A result as that summary names it: its name, display path, relative path or short fingerprint.
std::string transferScopeResultLabel(const remoteSharedResult& result);

}  // namespace dovavarod::viewmodels
