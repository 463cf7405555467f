/*
 * Prepares the rows, selections and status lines of the shared-library views from plain records.
 * Peer listings and search hits are first brought into one result type, which is then sorted,
 * grouped, labelled and summarized the same way. Transfers are tied to results through source
 * links: indexResultTransfers builds lists with the newest first, and the functions that pick a
 * transfer for a row or an action rely on that order. Browsing uses a state of fingerprint, root
 * and path, with two stacks for back and forward. Nothing here keeps state between calls; the
 * history stacks belong to the caller.
 */
#include "dovavarod/viewmodels/library_lists.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/settings/settings.h"
#include "dovavarod/viewmodels/library_labels.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/text_internal.h"
#include "dovavarod/viewmodels/transfer_cards.h"
#include "dovavarod/viewmodels/transfer_list.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::TrimSpace;
using norvex::app::SharedSourceTransferLink;
using norvex::files::Transfer;
using norvex::shares::SharedLibraryItem;
using norvex::shares::TrustedSearchFilter;
using norvex::shares::TrustedSearchSource;

namespace {

// A transfer counts as saved here when a desktop path can be given for it; its status isn't looked
// at in this function.
bool hasLocalCopy(const Transfer& t) { return !paths::transferDesktopPath(t).empty(); }

// Later update first; equal times by the greater transfer id.
bool newerTransfer(const Transfer& a, const Transfer& b) {
  if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
  return a.TransferID > b.TransferID;
}

// Identifies an item of one peer. With an item id the key is fingerprint and id, such as
// "ab|item-7"; without one it is fingerprint, root, path and name, such as
// "ab|root|docs/a.txt|a.txt". Results and sources both use it, so the same item of the same peer
// has the same key in either form.
std::string itemKey(std::string_view fingerprint, const SharedLibraryItem& item) {
  std::string key = std::string(TrimSpace(fingerprint)) + "|";
  const std::string_view id = TrimSpace(item.ItemID);
  if (!id.empty()) return key + std::string(id);
  return key + std::string(TrimSpace(item.RootID)) + "|" +
         std::string(TrimSpace(item.RelativePath)) + "|" + std::string(TrimSpace(item.Name));
}

// Peers choose the names that end up in the breadcrumb markup, so characters with a meaning in
// HTML are replaced. Each input byte is looked at once, so an inserted entity isn't escaped again,
// and the bytes of UTF-8 sequences pass through unchanged.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sourceLabelOrShort(const TrustedSearchSource& s) {
  const std::string_view label = TrimSpace(s.PeerLabel);
  return label.empty() ? shortFingerprint(s.Fingerprint) : std::string(label);
}

}  // namespace

// Must stay the inverse of shareListSortModeForIndex: 0 is name, 1 newest, 2 largest.
int shareListSortModeIndex(std::string_view mode) {
  const std::string m = settings::normalizeShareListSortMode(mode);
  if (m == "newest") return 1;
  if (m == "largest") return 2;
  return 0;
}

// An index outside the list, such as -1 for no selection, gives the name order.
std::string shareListSortModeForIndex(int index) {
  if (index == 1) return "newest";
  if (index == 2) return "largest";
  return "name";
}

// The fallback is row 1 here, not row 0 as in the share list: a mode that normalizes to something
// other than the three tested names selects it.
int transferSortModeIndex(std::string_view mode) {
  const std::string m = settings::normalizeTransferListSortMode(mode);
  if (m == "name") return 0;
  if (m == "largest") return 2;
  if (m == "state") return 3;
  return 1;
}

// Tells whether a goes before b. Each step decides only when the two differ, and equal keys return
// false, as a sort comparison must. Folders lead in all modes. The peer count comes before the
// name even in name order: z.txt from three peers precedes a.txt from one.
bool compareSharedLibraryListOrder(const sharedListOrderKey& a, const sharedListOrderKey& b,
                                   std::string_view mode) {
  const std::string m = settings::normalizeShareListSortMode(mode);
  if (a.isDir != b.isDir) return a.isDir;
  if (m == "newest" && a.modifiedUnix != b.modifiedUnix) return a.modifiedUnix > b.modifiedUnix;
  if (m == "largest" && a.size != b.size) return a.size > b.size;
  if (a.peerCount != b.peerCount) return a.peerCount > b.peerCount;
  // Names and paths are compared in lower case, so Beta sorts after alpha. Paths separate files of
  // the same name.
  const std::string an = norvex::ToLower(TrimSpace(a.name));
  const std::string bn = norvex::ToLower(TrimSpace(b.name));
  if (an != bn) return an < bn;
  return norvex::ToLower(TrimSpace(a.path)) < norvex::ToLower(TrimSpace(b.path));
}

std::vector<norvex::shares::Entry> sortLocalSharedEntries(
    const std::vector<norvex::shares::Entry>& entries, std::string_view mode) {
  std::vector<norvex::shares::Entry> out = entries;
  const auto key = [](const norvex::shares::Entry& e) {
    // An entry with no modification time gets the smallest possible value, which puts it last
    // among its kind in the newest order. The constant peer count makes that step of the
    // comparison neutral for local entries.
    return sharedListOrderKey{.isDir = e.IsDir,
                              .name = e.Name,
                              .path = e.RelativePath,
                              .size = e.SizeBytes,
                              .modifiedUnix = e.ModifiedAt.IsZero()
                                                  ? std::numeric_limits<int64_t>::min()
                                                  : e.ModifiedAt.Unix(),
                              .peerCount = 0};
  };
  // A stable sort keeps the input order of entries whose keys are equal, so rows don't jump when
  // the list is rebuilt.
  std::ranges::stable_sort(out, [&](const auto& a, const auto& b) {
    return compareSharedLibraryListOrder(key(a), key(b), mode);
  });
  return out;
}

std::string remoteSharedItemSortPath(const SharedLibraryItem& item) {
  std::string_view p = TrimSpace(item.DisplayPath);
  if (p.empty()) p = TrimSpace(item.RelativePath);
  if (p.empty()) p = TrimSpace(item.RootLabel);
  return std::string(p);
}

// Compares after trimming, so states that differ only in surrounding blanks are the same place.
bool sameSharedBrowseState(const sharedBrowseState& a, const sharedBrowseState& b) {
  return TrimSpace(a.Fingerprint) == TrimSpace(b.Fingerprint) &&
         TrimSpace(a.RootID) == TrimSpace(b.RootID) &&
         TrimSpace(a.RelativePath) == TrimSpace(b.RelativePath);
}

// Looks at the top of the stack only; a matching state further down stays.
std::vector<sharedBrowseState> popMatchingBrowseState(std::vector<sharedBrowseState> stack,
                                                      const sharedBrowseState& state) {
  if (!stack.empty() && sameSharedBrowseState(stack.back(), state)) stack.pop_back();
  return stack;
}

// Updates both stacks for a step from current to next. Pushing from A to B and on to C leaves A, B
// in back. Going back to B then puts C on forward and takes B off back, leaving A.
void applyBrowseHistory(int mode, const sharedBrowseState& current, const sharedBrowseState& next,
                        std::vector<sharedBrowseState>& back,
                        std::vector<sharedBrowseState>& forward) {
  // Without a current peer, or when the target is the place already shown, there is nothing to
  // return to. Reloading a folder therefore adds no entry and keeps the forward stack.
  const bool moved =
      !TrimSpace(current.Fingerprint).empty() && !sameSharedBrowseState(current, next);
  switch (mode) {
    case browseHistoryPush:
      if (moved) {
        back.push_back(current);
        // A new step starts a new branch, so the places ahead no longer apply.
        forward.clear();
      }
      break;
    case browseHistoryBack:
      if (moved) forward.push_back(current);
      // The target leaves this stack because it becomes the current place. This also happens when
      // moved is false, and a top entry that isn't the target is kept.
      back = popMatchingBrowseState(std::move(back), next);
      break;
    case browseHistoryForward:
      if (moved) back.push_back(current);
      forward = popMatchingBrowseState(std::move(forward), next);
      break;
    case browseHistoryReset:
      back.clear();
      forward.clear();
      break;
    default:
      break;
  }
}

// Gives paths from different systems one form: a path written as \docs\a/ becomes docs/a. Repeated
// slashes inside the path remain; sharedBrowseCrumbs skips them.
std::string normalizeSharedRelativePath(std::string_view path) {
  std::string p(TrimSpace(path));
  std::ranges::replace(p, '\\', '/');
  const size_t first = p.find_first_not_of('/');
  // Reached for an empty path and for one made of slashes alone; both mean the root.
  if (first == std::string::npos) return "";
  const size_t last = p.find_last_not_of('/');
  return p.substr(first, last - first + 1);
}

std::vector<sharedBrowseCrumb> sharedBrowseCrumbs(std::string_view rootLabel,
                                                  std::string_view relativePath) {
  std::vector<sharedBrowseCrumb> crumbs;
  const std::string_view label = TrimSpace(rootLabel);
  // The root crumb is present in any case and has an empty path, so index 0 leads back to the top.
  crumbs.push_back({label.empty() ? "Shared Folder" : std::string(label), ""});
  const std::string rest = normalizeSharedRelativePath(relativePath);
  std::string sofar;
  size_t start = 0;
  // The last piece ends at the end of the string, which moves start one past the size and stops
  // the loop. The test for an empty path keeps the root alone from being searched.
  while (start <= rest.size() && !rest.empty()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string piece(TrimSpace(std::string_view(rest).substr(start, end - start)));
    // For docs//a the empty middle piece is dropped, giving the crumbs docs with path docs, and a
    // with path docs/a.
    if (!piece.empty()) {
      sofar = sofar.empty() ? piece : sofar + "/" + piece;
      crumbs.push_back({piece, sofar});
    }
    start = end + 1;
  }
  return crumbs;
}

std::string formatSharedBrowseBreadcrumbHTML(const std::vector<sharedBrowseCrumb>& crumbs) {
  std::vector<std::string> links;
  for (size_t i = 0; i < crumbs.size(); ++i) {
    const std::string label = htmlEscape(TrimSpace(crumbs[i].Label));
    if (label.empty()) continue;
    // The link target is the position in crumbs, not in links. When a blank label is skipped, the
    // later numbers still fit, and resolveSharedBrowseCrumb finds the right crumb if it gets the
    // same list.
    links.push_back(norvex::Sprintf("<a href=\"%d\">%s</a>", static_cast<int64_t>(i), label));
  }
  return norvex::Join(links, " / ");
}

// Reads a breadcrumb link back as an index; the flag is false when it names no crumb.
std::pair<sharedBrowseCrumb, bool> resolveSharedBrowseCrumb(
    const std::vector<sharedBrowseCrumb>& crumbs, std::string_view link) {
  std::string_view text = TrimSpace(link);
  // from_chars accepts a minus sign but no plus sign, so one leading plus is removed first: +2 is
  // read as 2.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t index = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  // The number must fill the whole text, so 2x fails, as does a value too large for 64 bits.
  // Negative numbers parse but fail the range test, which must pass before the index is used.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || index < 0 ||
      index >= static_cast<int64_t>(crumbs.size())) {
    return {{}, false};
  }
  return {crumbs[static_cast<size_t>(index)], true};
}

// Takes the first transfer with a local copy, even if newer ones have none, and otherwise the
// first of all. With a list from indexResultTransfers that is the newest one.
std::pair<Transfer, bool> preferredResultTransfer(const std::vector<Transfer>& transfers) {
  for (const auto& t : transfers) {
    if (hasLocalCopy(t)) return {t, true};
  }
  if (transfers.empty()) return {{}, false};
  return {transfers.front(), true};
}

// Picks the first inbound transfer that is still an open offer or has failed to download. Outbound
// transfers never qualify, whatever their status.
std::pair<Transfer, bool> preferredRecoverableSharedTransfer(
    const std::vector<Transfer>& transfers) {
  for (const auto& t : transfers) {
    if (TrimSpace(t.Direction) == "inbound" &&
        (t.Status == "received_offer" || t.Status == "download_failed")) {
      return {t, true};
    }
  }
  return {{}, false};
}

// Chooses what a click on a result does, best outcome first: open a saved file, retry a
// recoverable download, then show an existing transfer. A folder goes straight to the last step.
// For a file with a failed download and an older saved copy, the saved copy wins.
sharedResultTransferChoice classifySharedResultTransferAction(
    const std::vector<Transfer>& transfers, bool isDir) {
  if (!isDir) {
    for (const auto& t : transfers) {
      if (hasLocalCopy(t)) return {sharedResultTransferOpenLocal, t, true};
    }
    if (auto [t, found] = preferredRecoverableSharedTransfer(transfers); found)
      return {sharedResultTransferRetry, std::move(t), true};
  }
  if (auto [t, found] = preferredResultTransfer(transfers); found)
    return {sharedResultTransferShowExisting, std::move(t), true};
  // No transfer is known for this result, so a default choice is returned.
  return {};
}

// Turns the listing of one peer into results that look like search hits: a peer count of one, and
// the item itself as the sole source. Later code can then read Sources and PeerLabels without
// caring where a result came from.
std::vector<remoteSharedResult> remoteResultsOfPeer(const std::vector<SharedLibraryItem>& items,
                                                    std::string_view fingerprint,
                                                    std::string_view peerLabel) {
  std::vector<remoteSharedResult> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    remoteSharedResult r;
    r.Item = item;
    r.Fingerprint = fingerprint;
    r.PeerLabel = peerLabel;
    r.PeerCount = 1;
    r.PeerLabels = {std::string(peerLabel)};
    TrustedSearchSource s;
    s.Fingerprint = fingerprint;
    s.PeerLabel = peerLabel;
    s.Item = item;
    r.Sources = {std::move(s)};
    out.push_back(std::move(r));
  }
  return out;
}

// Peer count, labels and sources are taken from the hit as they are. A primary contact with a
// blank nickname is shown by its full fingerprint.
std::vector<remoteSharedResult> remoteResultsOfHits(
    const std::vector<norvex::shares::TrustedSearchHit>& hits) {
  std::vector<remoteSharedResult> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    remoteSharedResult r;
    r.Item = hit.Item;
    r.Fingerprint = hit.PrimaryContact.Fingerprint;
    const std::string_view nick = TrimSpace(hit.PrimaryContact.Nickname);
    r.PeerLabel = nick.empty() ? hit.PrimaryContact.Fingerprint : std::string(nick);
    r.PeerCount = hit.PeerCount;
    r.PeerLabels = hit.PeerLabels;
    r.Sources = hit.Sources;
    out.push_back(std::move(r));
  }
  return out;
}

// The key under which indexResultTransfers stores its lists; a lookup must build it the same way.
std::string remoteResultKey(const remoteSharedResult& result) {
  return itemKey(result.Fingerprint, result.Item);
}

std::string trustedSourceKey(const TrustedSearchSource& source) {
  return itemKey(source.Fingerprint, source.Item);
}

std::vector<remoteSharedResult> sortRemoteResults(const std::vector<remoteSharedResult>& results,
                                                  std::string_view mode) {
  const std::string m = settings::normalizeShareListSortMode(mode);
  // The sort paths are made once, not per comparison.
  std::vector<std::pair<std::string, size_t>> order;
  // Sorts small pairs of path and position instead of whole results. Each result is copied once,
  // at the end, in the order of the positions.
  order.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i)
    order.emplace_back(remoteSharedItemSortPath(results[i].Item), i);
  const auto key = [&](const std::pair<std::string, size_t>& o) {
    const remoteSharedResult& r = results[o.second];
    return sharedListOrderKey{.isDir = r.Item.IsDir,
                              .name = r.Item.Name,
                              .path = o.first,
                              .size = r.Item.Size,
                              .modifiedUnix = r.Item.ModifiedAtUnix,
                              .peerCount = r.PeerCount};
  };
  std::ranges::stable_sort(order, [&](const auto& a, const auto& b) {
    return compareSharedLibraryListOrder(key(a), key(b), m);
  });
  std::vector<remoteSharedResult> out;
  out.reserve(results.size());
  for (const auto& o : order) out.push_back(results[o.second]);
  return out;
}

// Passes on the item and the peer count alone; the other fields of a hit keep their defaults, so
// grouping can't depend on contacts or sources here.
std::vector<norvex::shares::TrustedSearchGroup> buildRemoteResultGroups(
    const std::vector<remoteSharedResult>& results) {
  std::vector<norvex::shares::TrustedSearchHit> hits;
  hits.reserve(results.size());
  for (const auto& r : results) {
    norvex::shares::TrustedSearchHit h;
    h.Item = r.Item;
    h.PeerCount = r.PeerCount;
    hits.push_back(std::move(h));
  }
  return norvex::shares::BuildTrustedSearchGroups(
      std::span<const norvex::shares::TrustedSearchHit>(hits));
}

std::string sharedItemFolderPath(const SharedLibraryItem& item) {
  const std::string path(TrimSpace(item.RelativePath));
  if (item.IsDir) return path;
  if (path.empty() || path == ".") return "";
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash);
}

// Maps the selected rows to filter values by position, so the tables must keep the order of the
// rows in the window. The limits in the tests below repeat the table sizes and must change with
// them. A row out of range, such as -1, takes the fallback.
TrustedSearchFilter buildSearchFilter(int typeRow, int categoryRow, int sourcesRow,
                                      int preferenceRow, bool allTrustedPeers) {
  static const char* const kinds[] = {"all", "files", "folders"};
  static const char* const categories[] = {"all",   "docs",     "images", "audio",
                                           "video", "archives", "code"};
  static const int sources[] = {0, 2, 3};
  static const char* const preferences[] = {"balanced", "reliable", "fastest", "recent"};
  const std::string kind = typeRow >= 0 && typeRow < 3 ? kinds[typeRow] : "all";
  const std::string category =
      categoryRow >= 0 && categoryRow < 7 ? categories[categoryRow] : "all";
  int minSources = 1;
  std::string preference = "balanced";
  // With a single peer, a minimum number of sources or a preference among them has no use, so both
  // rows are ignored and the defaults stay.
  if (allTrustedPeers) {
    minSources = sourcesRow >= 0 && sourcesRow < 3 ? sources[sourcesRow] : 1;
    preference = preferenceRow >= 0 && preferenceRow < 4 ? preferences[preferenceRow] : "balanced";
  }
  return norvex::shares::NormalizeTrustedSearchFilter(kind, category, minSources, preference);
}

// Names just the settings that differ from the defaults, so an unfiltered search gives an empty
// text. For files, docs, two sources and fastest the parts are "files only", "docs", "2+ peers"
// and "prefer fastest"; without all peers the last two are left out.
std::string describeSearchFilter(const TrustedSearchFilter& filter, bool allTrustedPeers) {
  const TrustedSearchFilter f = norvex::shares::NormalizeTrustedSearchFilter(filter);
  std::vector<std::string> parts;
  if (f.Kind == "files") parts.emplace_back("files only");
  if (f.Kind == "folders") parts.emplace_back("folders only");
  if (f.Category != "all") parts.push_back(f.Category);
  if (allTrustedPeers && f.MinSources > 1)
    parts.push_back(norvex::Sprintf("%d+ peers", f.MinSources));
  if (allTrustedPeers && f.Preference != "balanced") parts.push_back("prefer " + f.Preference);
  return norvex::Join(parts, kDot);
}

std::string remoteBrowseStatusLine(int items, bool truncated) {
  std::string line = norvex::Sprintf("%d items", items);
  if (truncated) line += std::string(kDot) + "truncated";
  return line;
}

std::string remotePeerSearchStatusLine(int matches, std::string_view filterText, bool truncated) {
  std::string line = norvex::Sprintf("%d matches", matches);
  // An empty filter text, as describeSearchFilter gives for default settings, adds no separator.
  if (!filterText.empty()) line += kDot + std::string(filterText);
  if (truncated) line += std::string(kDot) + "truncated";
  return line;
}

std::string remoteTrustedSearchStatusLine(const norvex::shares::TrustedSearchResult& filtered,
                                          std::string_view filterText) {
  std::string line =
      norvex::Sprintf("%d matches across %d peers", static_cast<int64_t>(filtered.Hits.size()),
                      filtered.PeersAnswered);
  // Both counts appear when either is positive, so three files alone read as 3 files and 0
  // folders. The remaining parts appear only when they have something to tell.
  if (filtered.FileHits > 0 || filtered.FolderHits > 0)
    line += norvex::Sprintf("  \u00b7  %d files  \u00b7  %d folders", filtered.FileHits,
                            filtered.FolderHits);
  if (filtered.MultiSourceHits > 0)
    line += norvex::Sprintf("  \u00b7  %d multisource", filtered.MultiSourceHits);
  if (!filterText.empty()) line += kDot + std::string(filterText);
  if (filtered.Truncated) line += std::string(kDot) + "truncated";
  if (filtered.PeerErrors > 0) line += norvex::Sprintf("  \u00b7  %d errors", filtered.PeerErrors);
  return line;
}

// Builds a row from the item label outwards: peer count, best source, transfer status. The peer
// label is added last because it goes in front of all the rest.
std::string remoteResultRowText(bool showPeerLabels, const remoteSharedResult& result,
                                const std::vector<Transfer>& transfers) {
  std::string text = result.PeerCount < 2
                         ? formatRemoteItemLabel(result.Item)
                         : formatRemoteItemLabelWithPeers(result.PeerCount, result.Item);
  // The best source is the first one, so the order of Sources matters. With one peer it would only
  // repeat that peer.
  if (!result.Sources.empty() && result.PeerCount > 1)
    text += std::string(kDot) + "best " + sourceLabelOrShort(result.Sources.front());
  // hasLocalCopy is handed over as a function, so the status text applies the same test for a
  // saved file as the choice of the transfer.
  if (auto [t, found] = preferredResultTransfer(transfers); found)
    text += kDot + compactTransferListStatus(t, hasLocalCopy);
  if (showPeerLabels) text = result.PeerLabel + kDot + text;
  return text;
}

std::string trustedSourceLabel(const TrustedSearchSource& source) {
  // Shows where this source keeps its copy: display path, then relative path, then name.
  std::string location(TrimSpace(source.Item.DisplayPath));
  if (location.empty()) location = TrimSpace(source.Item.RelativePath);
  if (location.empty()) location = source.Item.Name;
  std::string text = sourceLabelOrShort(source) + kDot + location;
  if (source.Preferred) text += std::string(kDot) + "preferred";
  return text;
}

std::string resultGroupRowText(const norvex::shares::TrustedSearchGroup& group) {
  std::string text = norvex::Sprintf("%s  \u00b7  %d hits", group.Title, group.HitCount);
  if (group.MaxPeerCount >= 2)
    text += norvex::Sprintf("  \u00b7  up to %d peers", group.MaxPeerCount);
  return text;
}

// Sums up several selected results, counting a peer once however many of them it offers. Two
// results from peer A, one of which also lists B as a source, are available from 2 peers.
std::string remoteSelectionSummary(const std::vector<remoteSharedResult>& selected) {
  int files = 0;
  int folders = 0;
  int64_t total = 0;
  std::set<std::string> peers;
  // Files and folders are counted apart, but the sizes of both go into one total.
  for (const auto& r : selected) {
    (r.Item.IsDir ? folders : files)++;
    total += r.Item.Size;
    const std::string_view fp = TrimSpace(r.Fingerprint);
    // The result's own fingerprint usually appears among its sources too; the set removes the
    // repeat, and blank fingerprints aren't counted.
    if (!fp.empty()) peers.emplace(fp);
    for (const auto& s : r.Sources) {
      const std::string_view sfp = TrimSpace(s.Fingerprint);
      if (!sfp.empty()) peers.emplace(sfp);
    }
  }
  std::vector<std::string> lines;
  lines.push_back(norvex::Sprintf("%d items selected", static_cast<int64_t>(selected.size())));
  lines.push_back(norvex::Sprintf("%d files  \u00b7  %d folders", files, folders));
  if (!peers.empty())
    lines.push_back(norvex::Sprintf("available from %d peers", static_cast<int64_t>(peers.size())));
  if (total >= 1) lines.push_back("total size: " + paths::formatBytes(total));
  return norvex::Join(lines, "\n");
}

std::string remoteResultDetailsText(const remoteSharedResult& result,
                                    const std::vector<Transfer>& transfers) {
  std::vector<std::string> lines;
  lines.push_back(std::string("type: ") + (result.Item.IsDir ? "folder" : "file"));
  const std::string_view display = TrimSpace(result.Item.DisplayPath);
  lines.push_back("location: " + (display.empty() ? result.Item.Name : std::string(display)));
  if (!result.Item.IsDir) lines.push_back("size: " + paths::formatBytes(result.Item.Size));
  // Goes by the number of labels, not by PeerCount. With fewer than two, the single peer is named
  // if its label isn't blank.
  if (result.PeerLabels.size() >= 2) {
    lines.push_back(
        norvex::Sprintf("available from %d peers", static_cast<int64_t>(result.PeerLabels.size())));
  } else if (!TrimSpace(result.PeerLabel).empty()) {
    lines.push_back("peer: " + result.PeerLabel);
  }
  if (auto [t, found] = preferredResultTransfer(transfers); found) {
    lines.push_back("download state: " + displayTransferStatus(t.Status));
    // Either number is enough to show progress, so a transfer that has moved bytes is shown even
    // while its full size is still unknown.
    if (t.FileSize > 0 || t.BytesTransferred > 0)
      lines.push_back("progress: " + paths::formatBytes(t.BytesTransferred) + "/" +
                      paths::formatBytes(t.FileSize));
    if (hasLocalCopy(t)) lines.emplace_back("saved on this device");
    if (!TrimSpace(t.LastError).empty())
      lines.push_back("error: " + std::string(TrimSpace(t.LastError)));
  }
  return norvex::Join(lines, "\n");
}

// Decides whether a link refers to an item, by the strongest data both sides have. Two item ids
// settle it alone: if they differ, equal paths don't help. Next come root and path, and the name
// is the last resort.
bool sourceLinkMatchesItem(const SharedSourceTransferLink& link, const SharedLibraryItem& item) {
  const std::string_view linkID = TrimSpace(link.ItemID);
  const std::string_view itemID = TrimSpace(item.ItemID);
  if (!linkID.empty() && !itemID.empty()) return linkID == itemID;
  const std::string_view linkRoot = TrimSpace(link.RootID);
  const std::string_view itemRoot = TrimSpace(item.RootID);
  const std::string_view linkPath = TrimSpace(link.RelativePath);
  const std::string_view itemPath = TrimSpace(item.RelativePath);
  // As soon as one side has a root or a path, both must be equal, and a value set on one side only
  // is a mismatch. A link with root r and path a.txt doesn't match an item with path a.txt and no
  // root.
  if (!linkRoot.empty() || !itemRoot.empty() || !linkPath.empty() || !itemPath.empty())
    return linkRoot == itemRoot && linkPath == itemPath;
  const std::string_view name = TrimSpace(link.ItemName);
  if (!name.empty()) return name == TrimSpace(item.Name);
  return false;
}

// The peer may be the conversation, the sender or the recipient. A blank fingerprint is refused
// first, since it would equal any blank field of a transfer.
bool transferMatchesPeer(std::string_view fingerprint, const Transfer& transfer) {
  const std::string_view fp = TrimSpace(fingerprint);
  if (fp.empty()) return false;
  return fp == TrimSpace(transfer.ConversationID) || fp == TrimSpace(transfer.SenderFingerprint) ||
         fp == TrimSpace(transfer.RecipientFingerprint);
}

// Finds the transfers of each result. Links are first reduced to those with a known transfer, then
// each result is checked against all of them. The returned map holds copies, so it doesn't depend
// on the arguments after the call.
resultTransferIndex indexResultTransfers(const std::vector<remoteSharedResult>& results,
                                         const std::vector<Transfer>& transfers,
                                         const std::vector<SharedSourceTransferLink>& links) {
  resultTransferIndex index;
  if (results.empty() || transfers.empty() || links.empty()) return index;
  std::map<std::string, const Transfer*, std::less<>> byID;
  for (const auto& t : transfers) {
    const std::string_view id = TrimSpace(t.TransferID);
    // Stores a pointer into transfers, which must not change during the call. If an id occurs
    // twice, the later transfer replaces the earlier one.
    if (!id.empty()) byID[std::string(id)] = &t;
  }
  // Each link's transfer is looked up once, not once per result.
  struct knownLink {
    const SharedSourceTransferLink* link;
    std::string_view id;
    std::string_view fingerprint;
    const Transfer* transfer;
  };
  // The views point into links and the pointers into links and transfers; both outlive this
  // vector.
  std::vector<knownLink> known;
  known.reserve(links.size());
  for (const auto& link : links) {
    const std::string_view id = TrimSpace(link.TransferID);
    if (id.empty()) continue;
    const auto found = byID.find(id);
    // The link names a transfer that isn't among those passed in, so there is nothing to show for
    // it.
    if (found == byID.end()) continue;
    known.push_back({&link, id, TrimSpace(link.Fingerprint), found->second});
  }
  for (const auto& r : results) {
    std::vector<TrustedSearchSource> own;
    const std::vector<TrustedSearchSource>* candidates = &r.Sources;
    // A result without sources is matched as its own single source. The vector own is declared
    // outside this block because candidates still points to it in the loop below.
    if (r.Sources.empty()) {
      TrustedSearchSource s;
      s.Fingerprint = TrimSpace(r.Fingerprint);
      s.PeerLabel = TrimSpace(r.PeerLabel);
      s.Item = r.Item;
      own.push_back(std::move(s));
      candidates = &own;
    }
    std::vector<Transfer> entry;
    std::set<std::string, std::less<>> added;
    for (const auto& k : known) {
      const bool matches = std::ranges::any_of(*candidates, [&](const TrustedSearchSource& s) {
        const std::string_view sfp = TrimSpace(s.Fingerprint);
        // Peers must agree only when both fingerprints are known; a blank one on either side
        // leaves the decision to the item.
        return (sfp.empty() || k.fingerprint.empty() || sfp == k.fingerprint) &&
               sourceLinkMatchesItem(*k.link, s.Item);
      });
      // Several links can name one transfer, for instance through different sources. The set lets
      // each transfer id in once, and it is touched only after a match.
      if (matches && added.emplace(k.id).second) entry.push_back(*k.transfer);
    }
    // A result without transfers gets no entry, so a missing key means none were found.
    if (entry.empty()) continue;
    // Newest first, which preferredResultTransfer and the retry choice depend on when they take
    // the first match.
    std::ranges::stable_sort(entry, newerTransfer);
    // If two results share a key, the list of the later one replaces the earlier.
    index[remoteResultKey(r)] = std::move(entry);
  }
  return index;
}

// The first of name, display path and relative path that isn't blank; an item with none of them is
// shown by the shortened fingerprint of its peer.
std::string transferScopeResultLabel(const remoteSharedResult& result) {
  for (const std::string* s :
       {&result.Item.Name, &result.Item.DisplayPath, &result.Item.RelativePath}) {
    const std::string_view v = TrimSpace(*s);
    if (!v.empty()) return std::string(v);
  }
  return shortFingerprint(TrimSpace(result.Fingerprint));
}

// The narrowest scope wins: a selected result, then one peer, then all trusted peers, then no
// scope at all. current may be null, which means no result is selected.
std::string transferScopeSummary(int64_t n, const remoteSharedResult* current,
                                 std::string_view scopeFingerprint, std::string_view scopeLabel,
                                 bool allPeers) {
  if (current != nullptr)
    return norvex::Sprintf("%d recent transfers for %s", n, transferScopeResultLabel(*current));
  // The fingerprint only decides whether a peer is set; the text shows scopeLabel.
  if (!TrimSpace(scopeFingerprint).empty())
    return norvex::Sprintf("%d recent transfers with %s", n, scopeLabel);
  if (allPeers) return norvex::Sprintf("%d recent transfers across trusted peers", n);
  return norvex::Sprintf("%d recent transfers", n);
}

}  // namespace dovavarod::viewmodels
