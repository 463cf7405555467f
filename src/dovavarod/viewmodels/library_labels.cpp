/*
 * Builds labels and multi-line descriptions from library records, replacing blank fields with the
 * next best value so that a row or line still says something. Local entries and remote items go
 * through parallel functions, since their records name the path, size and time fields differently.
 * Both kinds of row share one layout helper, and the details of a remote item reuse the quality
 * text of a source. The details functions collect lines and join them last, so an unknown value
 * drops its whole line.
 */
#include "dovavarod/viewmodels/library_labels.h"

#include "dovavarod/paths/desktop_path.h"
#include "dovavarod/paths/library_texts.h"
#include "dovavarod/viewmodels/sidebar_labels.h"
#include "dovavarod/viewmodels/text_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"

namespace dovavarod::viewmodels {

using norvex::TrimSpace;
using norvex::shares::Entry;
using norvex::shares::SharedLibraryItem;
using norvex::shares::TrustedSearchSource;

namespace {

// Tests a for emptiness alone, so callers trim it before passing it; b is returned untrimmed. The
// result is a copy because b is often a temporary, such as a shortened fingerprint, that ends with
// the calling expression.
std::string firstOf(std::string_view a, std::string_view b) {
  return std::string(a.empty() ? b : a);
}

std::string labelsText(const std::string& kind, const std::string& name, const std::string& last) {
  return norvex::Sprintf("%s  \u00b7  %s  \u00b7  %s", kind, name, last);
}

// A catalog with a blank word for the header gives "Details:".
std::string detailsHeader(const catalog::Catalog& texts) {
  return firstOf(TrimSpace(texts.TransferDetails), "Details") + ":";
}

std::string joinLines(const std::vector<std::string>& lines) { return norvex::Join(lines, "\n"); }

std::string sourceLabelText(const TrustedSearchSource& s) {
  const std::string_view label = TrimSpace(s.PeerLabel);
  return label.empty() ? shortFingerprint(s.Fingerprint) : std::string(label);
}

}  // namespace

std::string formatLocalEntryLabel(const Entry& entry) {
  std::string name(TrimSpace(entry.Name));
  // The name falls back to the path and then to the label of the shared folder.
  if (name.empty()) name = TrimSpace(entry.RelativePath);
  if (name.empty()) name = entry.RootLabel;
  // A folder shows where it belongs instead of a size. The folder docs in the root Work reads
  // Folder, docs, Work; without a root label its own name takes the last place.
  const std::string last = entry.IsDir ? firstOf(TrimSpace(entry.RootLabel), entry.Name)
                                       : paths::formatBytes(entry.SizeBytes);
  return labelsText(entry.IsDir ? "Folder" : "File", name, last);
}

std::string formatRemoteItemLabel(const SharedLibraryItem& item) {
  std::string name(TrimSpace(item.Name));
  // Same order of fallbacks as for a local entry, with the display path in place of the relative
  // path.
  if (name.empty()) name = TrimSpace(item.DisplayPath);
  if (name.empty()) name = item.RootLabel;
  const std::string last =
      item.IsDir ? firstOf(TrimSpace(item.RootLabel), item.Name) : paths::formatBytes(item.Size);
  return labelsText(item.IsDir ? "Folder" : "File", name, last);
}

std::string formatRemoteItemLabelWithPeers(int peerCount, const SharedLibraryItem& item) {
  const std::string label = formatRemoteItemLabel(item);
  // One peer, or a count of zero, adds nothing to the label.
  if (peerCount < 2) return label;
  return norvex::Sprintf("%s  \u00b7  %d peers", label, peerCount);
}

std::string formatLocalEntrySummary(const Entry& entry) {
  if (TrimSpace(entry.ItemID).empty()) return "";
  std::vector<std::string> lines;
  lines.push_back(std::string("type: ") + (entry.IsDir ? "folder" : "file"));
  lines.push_back("shared folder: " +
                  firstOf(TrimSpace(entry.RootLabel), shortFingerprint(entry.RootID)));
  lines.push_back("location: " + firstOf(TrimSpace(entry.RelativePath), entry.RootLabel));
  if (!entry.IsDir) lines.push_back("size: " + paths::formatBytes(entry.SizeBytes));
  // The zero time means the modification time is unknown, so the line is left out.
  if (!entry.ModifiedAt.IsZero())
    lines.push_back("modified: " + paths::localMinuteText(entry.ModifiedAt));
  return joinLines(lines);
}

// Covers the fields of the summary under other labels and adds a header, the full path, the
// content type and both ids.
std::string formatLocalEntryDetails(const catalog::Catalog& texts, const Entry& entry) {
  if (TrimSpace(entry.ItemID).empty()) return "";
  std::vector<std::string> lines;
  lines.push_back(detailsHeader(texts));
  lines.push_back(std::string("type: ") + (entry.IsDir ? "folder" : "file"));
  lines.push_back("root: " + firstOf(TrimSpace(entry.RootLabel), shortFingerprint(entry.RootID)));
  lines.push_back("path: " + firstOf(TrimSpace(entry.RelativePath), entry.RootLabel));
  // Copied into a string because TrimSpace returns a view, which must not outlive the path it was
  // taken from.
  const std::string full(TrimSpace(paths::localSharedEntryPath(entry)));
  if (!full.empty()) lines.push_back("full path: " + full);
  if (!entry.IsDir) lines.push_back("size: " + paths::formatBytes(entry.SizeBytes));
  if (!TrimSpace(entry.ContentType).empty())
    lines.push_back("content type: " + std::string(TrimSpace(entry.ContentType)));
  if (!entry.ModifiedAt.IsZero())
    lines.push_back("modified: " + paths::localMinuteText(entry.ModifiedAt));
  lines.push_back("root id: " + entry.RootID);
  // The root id above is written in full, the item id shortened.
  lines.push_back("item id: " + shortFingerprint(entry.ItemID));
  return joinLines(lines);
}

// peerLabels and sources are tested separately: the list of sources needs two or more labels,
// while the preferred source needs just one source. An item from a single peer can therefore have
// a preferred source line without a list.
std::string formatRemoteItemDetails(const catalog::Catalog& texts, std::string_view peerLabel,
                                    const std::vector<std::string>& peerLabels,
                                    const std::vector<TrustedSearchSource>& sources,
                                    const SharedLibraryItem& item) {
  if (TrimSpace(item.ItemID).empty()) return "";
  std::vector<std::string> lines;
  lines.push_back(detailsHeader(texts));
  lines.push_back(std::string("type: ") + (item.IsDir ? "folder" : "file"));
  lines.push_back(firstOf(TrimSpace(texts.TransferPartner), "Peer") + ": " +
                  std::string(peerLabel));
  lines.push_back("root: " + firstOf(TrimSpace(item.RootLabel), shortFingerprint(item.RootID)));
  lines.push_back("path: " + firstOf(TrimSpace(item.DisplayPath), item.Name));
  if (!item.IsDir) lines.push_back("size: " + paths::formatBytes(item.Size));
  if (!TrimSpace(item.ContentType).empty())
    lines.push_back("content type: " + std::string(TrimSpace(item.ContentType)));
  // Zero and negative Unix times count as unknown.
  if (item.ModifiedAtUnix > 0)
    lines.push_back("modified: " +
                    paths::localMinuteText(norvex::Time::FromUnix(item.ModifiedAtUnix, 0)));
  if (peerLabels.size() > 1) {
    lines.push_back(norvex::Sprintf("sources: %d peers", static_cast<int64_t>(peerLabels.size())));
    lines.push_back("also available from: " + norvex::Join(peerLabels, ", "));
    for (const auto& s : sources) {
      // Takes the first of display path, relative path and name that isn't blank, for the copy
      // this source offers, which may lie elsewhere than the item itself.
      std::string location(TrimSpace(s.Item.DisplayPath));
      if (location.empty()) location = TrimSpace(s.Item.RelativePath);
      if (location.empty()) location = s.Item.Name;
      std::string line = norvex::Sprintf("  - %s  \u00b7  %s", sourceLabelText(s), location);
      const std::string quality = formatTrustedSearchSourceQuality(s);
      if (!quality.empty()) line += kDot + quality;
      lines.push_back(std::move(line));
    }
  }
  // The preferred source is the first in the list, whatever its Preferred flag says, so the order
  // the caller passes decides.
  if (!sources.empty()) {
    std::string line = "preferred source: " + sourceLabelText(sources.front());
    const std::string quality = formatTrustedSearchSourceQuality(sources.front());
    if (!quality.empty()) line += kDot + quality;
    lines.push_back(std::move(line));
  }
  lines.push_back("root id: " + item.RootID);
  lines.push_back("item id: " + shortFingerprint(item.ItemID));
  return joinLines(lines);
}

// Both download counts appear as soon as either is positive: no successes and two failures read
// "ok 0 fail 2". Callers add a separator only when the result isn't empty.
std::string formatTrustedSearchSourceQuality(const TrustedSearchSource& source) {
  std::vector<std::string> parts;
  if (source.SuccessfulDownloads > 0 || source.FailedDownloads > 0)
    parts.push_back(
        norvex::Sprintf("ok %d fail %d", source.SuccessfulDownloads, source.FailedDownloads));
  if (source.AverageRateBps > 0) parts.push_back(paths::formatBytes(source.AverageRateBps) + "/s");
  if (source.Preferred) parts.emplace_back("preferred");
  return norvex::Join(parts, kDot);
}

}  // namespace dovavarod::viewmodels
