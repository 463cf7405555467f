// The trusted search: every locally trusted contact is asked at once (four at a time), the
// answers merge into one hit per file or folder with every contact offering it as a source,
// and the sources are ranked by what downloads from them did. The downloads of a hit try its
// sources best first and feed the statistics.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvex/app/app.h"
#include "norvex/app/library_internal.h"
#include "norvex/app/modules_internal.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/contacts/contacts.h"
#include "norvex/shares/root.h"

namespace norvex::app {
namespace {

// Used when a caller passes a limit below 1, both for what each contact is asked and for the
// merged list.
constexpr int kSearchLimit = 64;
// Remote queries of one search in flight at once.
constexpr size_t kSearchSlots = 4;

std::string lowerTrim(std::string_view s) { return ToLower(TrimSpace(s)); }

// The match is exact: a blank, an unknown word or another letter case such as "Recent" gives
// "balanced".
std::string normalPreference(std::string_view preference) {
  if (preference == "recent" || preference == "fastest" || preference == "reliable") {
    return std::string(preference);
  }
  return "balanced";
}

// The slashes of the display path inside it: blanks and outer slashes left out.
int displayDepth(std::string_view displayPath) {
  // "/a/b/c.txt" becomes "a/b/c.txt" and has depth 2; an empty path has depth 0.
  std::string_view p = TrimSpace(displayPath);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return static_cast<int>(std::ranges::count(p, '/'));
}

}  // namespace

std::string contactDisplayLabel(const records::Contact& contact) {
  std::string label(TrimSpace(contact.Nickname));
  if (label.empty()) label = std::string(TrimSpace(contact.Fingerprint));
  return label;
}

// Both sides are trimmed before the comparison, but letter case counts.
bool containsString(const std::vector<std::string>& list, std::string_view text) {
  const std::string_view want = TrimSpace(text);
  return std::ranges::any_of(list, [&](const std::string& s) { return TrimSpace(s) == want; });
}

// Items with equal keys from different contacts become one hit. A folder is told apart by its
// relative path. A file is not, so copies kept in different folders still merge: "Report.PDF" of
// 1200 bytes gives "f|report.pdf|1200|application/pdf" wherever it lies.
std::string sharedLibrarySearchMergeKey(const shares::SharedLibraryItem& item) {
  const std::string name = lowerTrim(item.Name);
  if (item.IsDir) return "d|" + name + "|" + lowerTrim(item.RelativePath);
  return "f|" + name + "|" + std::to_string(item.Size) + "|" + lowerTrim(item.ContentType);
}

// Adds up points for how well name, display path and parent path fit the terms. The item's texts
// are lowered here but the terms are not, so they must arrive in lower case to match. For the term
// "report", a file named "report" shown as "docs/report" gets 10 + 260 + 240 + 140 + 25 + 7 = 682.
int64_t sharedLibrarySearchScore(const std::vector<std::string>& terms,
                                 const shares::SharedLibraryItem& item) {
  const std::string name = lowerTrim(item.Name);
  const std::string display = lowerTrim(item.DisplayPath);
  const std::string parent = lowerTrim(item.ParentPath);
  const size_t dot = name.rfind('.');
  // The text after the last dot: "a.tar.gz" gives "gz", and a name without a dot gives nothing.
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  std::string phrase;
  for (const auto& t : terms) phrase += (phrase.empty() ? "" : " ") + t;

  int64_t score = item.IsDir ? 0 : 10;
  // One term may be a whole name, a whole path or a file extension; only the first that fits
  // counts. Searching "pdf" thus lifts PDF files by 160 but no folder.
  if (terms.size() == 1) {
    const std::string& term = terms.front();
    if (name == term) {
      score += 260;
    } else if (display == term) {
      score += 220;
    } else if (!item.IsDir && !ext.empty() && ext == term) {
      score += 160;
    }
  }
  // With a single term the phrase equals that term, so an exact name earns this bonus on top of
  // the one above. The terms are joined by one blank, so "my_notes" does not match the phrase "my
  // notes".
  if (!phrase.empty()) {
    if (name == phrase) {
      score += 240;
    } else if (name.starts_with(phrase)) {
      score += 120;
    } else if (display == phrase) {
      score += 200;
    } else if (display.ends_with("/" + phrase)) {
      score += 110;
    }
  }
  // allMatched is about the name, allContained about the display path. With no terms both stay
  // true.
  bool allMatched = true;
  bool allContained = true;
  for (const auto& term : terms) {
    if (name == term) {
      score += 140;
    } else if (name.starts_with(term)) {
      score += 100;
    } else if (name.find(term) != std::string::npos) {
      score += 70;
    } else {
      allMatched = false;
    }
    if (display.find(term) != std::string::npos) {
      // A term that the parent path holds too is worth 10 more than one found in the rest of the
      // display path alone.
      score += parent.find(term) != std::string::npos ? 35 : 25;
    } else {
      allContained = false;
    }
  }
  if (terms.size() > 1 && allMatched) score += 80;
  if (terms.size() > 1 && allContained) score += 40;
  if (item.IsDir && allMatched) score += 24;
  // Shallow items win small ties: depth 0 adds 8, depth 7 adds 1, and from depth 8 on nothing is
  // added or taken away.
  if (const int depth = displayDepth(item.DisplayPath); depth < 8) score += 8 - depth;
  return score;
}

// Returns a ranked copy of the sources, without those lacking a fingerprint and with the first of
// each repeated fingerprint. The quality members are filled in from the statistics given, so
// sources ranked earlier can be passed in again.
std::vector<shares::TrustedSearchSource> prioritizeTrustedSearchSources(
    std::string_view favoured, const std::vector<shares::TrustedSearchSource>& sources,
    const sharedSourceQualityMap& stats, std::string_view preference, Time now) {
  if (sources.empty()) return {};
  const std::string fav(TrimSpace(favoured));
  const std::string pref = normalPreference(preference);
  std::vector<shares::TrustedSearchSource> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& s : sources) {
    const std::string fp(TrimSpace(s.Fingerprint));
    if (fp.empty() || !seen.insert(fp).second) continue;
    out.push_back(s);
  }
  // A contact without statistics gets an empty record. It scores neither credit nor penalty and so
  // comes before contacts whose failures pushed them below zero.
  auto qualityOf = [&](const shares::TrustedSearchSource& s) {
    auto it = stats.find(std::string(TrimSpace(s.Fingerprint)));
    return it == stats.end() ? sharedSourceQuality{} : it->second;
  };
  // The scores must be set before the sort, which reads them.
  for (auto& s : out) {
    s.QualityScore =
        sharedSourceQualityScore(TrimSpace(s.Fingerprint) == fav, now, pref, qualityOf(s));
  }
  // Equal scores fall back to the favoured contact, then the label, then the fingerprint.
  // Fingerprints are unique by now, so the order does not depend on which contact answered first.
  std::ranges::stable_sort(out, [&](const auto& a, const auto& b) {
    if (a.QualityScore != b.QualityScore) return a.QualityScore > b.QualityScore;
    const bool fa = TrimSpace(a.Fingerprint) == fav;
    const bool fb = TrimSpace(b.Fingerprint) == fav;
    if (fa != fb) return fa;
    const std::string la = lowerTrim(a.PeerLabel);
    const std::string lb = lowerTrim(b.PeerLabel);
    if (la != lb) return la < lb;
    return TrimSpace(a.Fingerprint) < TrimSpace(b.Fingerprint);
  });
  // Runs after the sort, since Preferred belongs to whichever source came first; it also clears
  // the mark from an earlier ranking.
  for (size_t i = 0; i < out.size(); ++i) {
    const sharedSourceQuality q = qualityOf(out[i]);
    out[i].Preferred = i == 0;
    out[i].SuccessfulDownloads = q.Successes;
    out[i].FailedDownloads = q.Failures;
    out[i].AverageRateBps = sharedSourceAverageRate(q);
    out[i].LastSuccessAt = q.LastSuccessAt;
    out[i].LastFailureAt = q.LastFailureAt;
  }
  return out;
}

shares::TrustedSearchResult aggregateTrustedSharedLibrarySearch(
    std::string_view query, int limit, const std::vector<sharedLibraryPeerResult>& reports,
    const sharedSourceQualityMap& stats, std::string_view preference, Time now) {
  if (limit < 1) limit = kSearchLimit;
  const std::vector<std::string> terms = shares::searchTerms(query);
  // base is the best item score seen for the hit, kept apart from the bonus for several contacts
  // that is added at the end.
  struct aggregate {
    shares::TrustedSearchHit hit;
    int64_t base = 0;
  };
  std::vector<aggregate> hits;
  // Holds positions in hits, not pointers, because hits moves its elements as it grows.
  std::map<std::string, size_t, std::less<>> byKey;
  shares::TrustedSearchResult result;
  for (const auto& report : reports) {
    // A contact that failed is only counted; the others' answers still make a result.
    if (report.Err) {
      result.PeerErrors++;
      continue;
    }
    result.PeersAnswered++;
    if (report.Truncated) result.Truncated = true;
    const std::string fp = report.Contact.Fingerprint;
    const std::string label = contactDisplayLabel(report.Contact);
    for (const auto& item : report.Items) {
      const std::string key = sharedLibrarySearchMergeKey(item);
      const int64_t score = sharedLibrarySearchScore(terms, item);
      auto found = byKey.find(key);
      if (found == byKey.end()) {
        aggregate a;
        a.base = score;
        a.hit.Item = item;
        a.hit.PrimaryContact = report.Contact;
        a.hit.PeerCount = 1;
        a.hit.PeerFingerprints = {fp};
        a.hit.PeerLabels = {label};
        a.hit.Sources = {
            shares::TrustedSearchSource{.Fingerprint = fp, .PeerLabel = label, .Item = item}};
        byKey.emplace(key, hits.size());
        hits.push_back(std::move(a));
        continue;
      }
      aggregate& a = hits[found->second];
      // A contact may offer the same key twice, such as one file in two folders. It counts as one
      // source and keeps the item it listed first.
      if (!containsString(a.hit.PeerFingerprints, fp)) {
        a.hit.PeerFingerprints.push_back(fp);
        a.hit.PeerLabels.push_back(label);
        a.hit.Sources.push_back(
            shares::TrustedSearchSource{.Fingerprint = fp, .PeerLabel = label, .Item = item});
        a.hit.PeerCount++;
      }
      // The hit shows the best scoring item, and PrimaryContact changes with it so that the two
      // belong together. An equal score leaves the earlier one in place.
      if (score > a.base) {
        a.hit.Item = item;
        a.hit.PrimaryContact = report.Contact;
        a.base = score;
      }
    }
  }
  for (auto& a : hits) {
    // Waits until all reports are merged, because the primary contact, which is favoured here, may
    // change up to then.
    a.hit.Sources = prioritizeTrustedSearchSources(a.hit.PrimaryContact.Fingerprint, a.hit.Sources,
                                                   stats, preference, now);
    // Each further contact adds 35, for at most five of them: three contacts add 70, six or more
    // add 175.
    a.hit.Score = a.base + 35 * std::min(a.hit.PeerCount - 1, 5);
  }
  std::ranges::stable_sort(hits, [](const aggregate& x, const aggregate& y) {
    const auto& a = x.hit;
    const auto& b = y.hit;
    if (a.Score != b.Score) return a.Score > b.Score;
    if (a.PeerCount != b.PeerCount) return a.PeerCount > b.PeerCount;
    // At equal score and number of contacts, files come before folders and smaller files before
    // larger ones.
    if (a.Item.IsDir != b.Item.IsDir) return !a.Item.IsDir;
    if (!a.Item.IsDir && a.Item.Size != b.Item.Size) return a.Item.Size < b.Item.Size;
    const std::string na = ToLower(a.Item.Name);
    const std::string nb = ToLower(b.Item.Name);
    if (a.Item.Name != b.Item.Name) return na < nb;
    return ToLower(a.Item.DisplayPath) < ToLower(b.Item.DisplayPath);
  });
  // Cutting after the sort keeps the best hits. The counts below cover only the hits that remain,
  // while the contact counts cover all reports.
  if (hits.size() > static_cast<size_t>(limit)) {
    hits.resize(static_cast<size_t>(limit));
    result.Truncated = true;
  }
  for (auto& a : hits) {
    if (a.hit.Item.IsDir) {
      result.FolderHits++;
    } else {
      result.FileHits++;
    }
    if (a.hit.PeerCount > 1) result.MultiSourceHits++;
    result.Hits.push_back(std::move(a.hit));
  }
  return result;
}

// Ranks the sources again with the current statistics and tries them in turn until one download
// call succeeds, returning its transfers with the source used. The ranking is fixed before the
// first attempt, so failures on the way do not reorder the rest.
Result<std::pair<std::vector<files::Transfer>, shares::TrustedSearchSource>>
downloadTrustedSharedHit(const sharedSourceQualityMap& stats, std::string_view preference,
                         const sharedSourceDownload& download, const shares::TrustedSearchHit& hit,
                         Time now) {
  auto sources = prioritizeTrustedSearchSources(hit.PrimaryContact.Fingerprint, hit.Sources, stats,
                                                preference, now);
  // A hit without a usable source can still be fetched from its primary contact.
  if (sources.empty() && !TrimSpace(hit.PrimaryContact.Fingerprint).empty()) {
    sources.push_back(shares::TrustedSearchSource{
        .Fingerprint = std::string(TrimSpace(hit.PrimaryContact.Fingerprint)),
        .PeerLabel = contactDisplayLabel(hit.PrimaryContact),
        .Item = hit.Item});
  }
  int tried = 0;
  std::string notes;
  auto note = [&](const std::string& text) { notes += (notes.empty() ? "" : "; ") + text; };
  for (const auto& source : sources) {
    const std::string fp(TrimSpace(source.Fingerprint));
    if (fp.empty()) continue;
    ++tried;
    // A file is requested by its item id, so without one the source is noted and passed over, with
    // no download call. A folder needs none, as it is requested by root and relative path.
    if (TrimSpace(source.Item.ItemID).empty() && !source.Item.IsDir) {
      note(fp + ": missing item id");
      continue;
    }
    auto transfers = download(source);
    if (transfers) return std::pair{std::move(*transfers), source};
    std::string label(TrimSpace(source.PeerLabel));
    if (label.empty()) label = fp;
    note(label + ": " + transfers.error().Text());
  }
  // The notes join up in the order tried, as in "download failed across 2 source(s): laptop:
  // timeout; ab12: missing item id".
  if (tried > 0) return Fail(Errorf("download failed across %d source(s): %s", tried, notes));
  return Fail(NewError("no download sources available for shared search hit"));
}

Result<shares::TrustedSearchResult> LibraryImpl::SearchTrustedSharedLibrariesWithPreference(
    const Context& ctx, std::string_view query, int limit, std::string_view preference) {
  const std::string text(TrimSpace(query));
  // Credits finished downloads first, so that the ranking below knows of them. An error here ends
  // the search before any contact is asked.
  if (auto reconciled = reconcileTrackedSharedSourceTransfers(ctx); !reconciled) {
    return Fail(reconciled.error());
  }
  auto listed = contacts::Service(*app_.store_, app_.storageKey_, app_.clock_).List(ctx);
  if (!listed) return Fail(listed.error());
  std::vector<records::Contact> trusted;
  for (const auto& c : *listed) {
    if (c.Verified) trusted.push_back(c);
  }
  // Having no verified contact is an empty result, not an error.
  if (trusted.empty()) return shares::TrustedSearchResult{};
  if (limit < 1) limit = kSearchLimit;

  // Reports in the order the searches end; a slot is taken before asking and given back after.
  std::mutex mu;
  std::condition_variable_any freed;
  // Guarded by mu, as is reports.
  size_t inFlight = 0;
  std::vector<sharedLibraryPeerResult> reports;
  reports.reserve(trusted.size());
  std::vector<std::jthread> tasks;
  tasks.reserve(trusted.size());
  // Every contact gets its own thread, but only kSearchSlots of them get past the wait at once.
  // The contact is copied in, the rest is used by reference; tasks is declared after those locals,
  // so its threads are joined before they go away.
  for (const auto& contact : trusted) {
    tasks.emplace_back([&, contact] {
      sharedLibraryPeerResult report{.Contact = contact};
      {
        std::unique_lock lock(mu);
        // When the wait ends with an error, no slot was taken, so none is given back; the contact
        // still gets a report and counts as failed.
        if (auto waited = ctx.Wait(freed, lock, [&] { return inFlight < kSearchSlots; }); !waited) {
          report.Err = waited.error();
          reports.push_back(std::move(report));
          return;
        }
        ++inFlight;
      }
      // Runs without the lock, otherwise the searches would go one after another.
      auto found = SearchRemoteSharedLibrary(ctx, contact.Fingerprint, text, limit);
      if (found) {
        report.Items = std::move(found->first);
        report.Truncated = found->second;
      } else {
        report.Err = found.error();
      }
      {
        std::lock_guard lock(mu);
        --inFlight;
        reports.push_back(std::move(report));
      }
      freed.notify_all();
    });
  }
  // From here on reports can be read without the lock.
  tasks.clear();  // joins every search
  auto stats = loadSharedSourceQuality(ctx);
  if (!stats) return Fail(stats.error());
  return aggregateTrustedSharedLibrarySearch(text, limit, reports, *stats, preference,
                                             app_.clock_.Now());
}

Result<std::pair<std::vector<files::Transfer>, shares::TrustedSearchSource>>
LibraryImpl::DownloadTrustedSharedHitWithPreference(const Context& ctx,
                                                    std::string_view destination,
                                                    std::string_view preference,
                                                    const shares::TrustedSearchHit& hit) {
  // Brings the statistics up to date before they choose which source is tried first.
  if (auto reconciled = reconcileTrackedSharedSourceTransfers(ctx); !reconciled) {
    return Fail(reconciled.error());
  }
  auto stats = loadSharedSourceQuality(ctx);
  if (!stats) return Fail(stats.error());
  return downloadTrustedSharedHit(
      *stats, preference,
      [&](const shares::TrustedSearchSource& source) {
        // Uses the recording form, so every failed attempt counts against its source even if a
        // later one succeeds.
        return DownloadTrustedSharedSource(ctx, destination, source);
      },
      hit, app_.clock_.Now());
}

// Only starts the download; the statistics are left to DownloadTrustedSharedSource, which wraps
// it.
Result<std::vector<files::Transfer>> LibraryImpl::downloadTrustedSharedSource(
    const Context& ctx, std::string_view destination, const shares::TrustedSearchSource& source) {
  const std::string fp(TrimSpace(source.Fingerprint));
  if (fp.empty()) return Fail(NewError("source fingerprint is required"));
  if (source.Item.IsDir) {
    return DownloadRemoteSharedFolder(ctx, fp, TrimSpace(source.Item.RootID),
                                      TrimSpace(source.Item.RelativePath), destination);
  }
  const std::string id(TrimSpace(source.Item.ItemID));
  if (id.empty()) return Fail(NewError("source item id is required"));
  return DownloadRemoteSharedFile(ctx, fp, id, destination);
}

Result<std::vector<files::Transfer>> LibraryImpl::DownloadTrustedSharedSource(
    const Context& ctx, std::string_view destination, const shares::TrustedSearchSource& source) {
  // Taken before the request, so the time later measured for the transfer includes the time spent
  // starting it.
  const Time startedAt = app_.clock_.Now();
  auto transfers = downloadTrustedSharedSource(ctx, destination, source);
  const std::string fp(TrimSpace(source.Fingerprint));
  if (!transfers) {
    // A failure to start is recorded at once. If recording fails too, that is only logged and the
    // caller gets the download's own error.
    if (auto recorded = recordSharedSourceOutcome(ctx, fp, false, startedAt); !recorded) {
      app_.logger_.Warn("record shared source failure failed",
                        {{"fingerprint", fp}, {"err", recorded.error()}});
    }
    return Fail(transfers.error());
  }
  // No success is credited yet: the transfers are remembered, and
  // reconcileTrackedSharedSourceTransfers credits them when the store shows how they ended. They
  // have already been started, so a tracking error is logged and they are still returned.
  if (auto tracked = trackSharedSourceTransfers(ctx, *transfers, startedAt, source); !tracked) {
    app_.logger_.Warn("track shared source transfers failed",
                      {{"fingerprint", fp}, {"err", tracked.error()}});
  }
  return transfers;
}

}  // namespace norvex::app
