/*
 * Keeps the address hints last remembered for each peer, in a map keyed by normalised fingerprint
 * and in a JSON file that carries them over a restart. Loading cleans and merges the file's
 * entries, puts them in the map and seeds the host's peerstore; remembering filters the new hints,
 * updates the map, seeds the peerstore if asked and writes a snapshot when one is due. mu_ guards
 * the map and the dial failure counts and is not held during file work or seeding.
 * peerHintsWriteMu_ is taken before mu_, so code holding mu_ must not go on to take it.
 */
#include "norvex/connectivity/peer_hints_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "norvex/base/format.h"
#include "norvex/base/fs.h"
#include "norvex/base/json.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/connectivity/address_hints.h"
#include "norvex/connectivity/holepunch/direct.h"
#include "norvex/connectivity/holepunch/host.h"
#include "norvex/connectivity/service.h"
#include "norvex/identity/identity.h"
#include "p2p/peerstore/peerstore.h"

namespace norvex::connectivity {

using Json = nlohmann::ordered_json;

Json ToJSON(const persistedPeerHintEntry& e) {
  Json j = Json::object();
  j["fingerprint"] = e.Fingerprint;
  j["address_hints"] = e.AddressHints;
  j["updated_at"] = e.UpdatedAt.FormatRFC3339Nano();
  return j;
}

Result<void> FromJSON(const Json& j, persistedPeerHintEntry& e) {
  // Held as raw JSON first, so that a null time can be told from one of the wrong type.
  Json updatedAt;
  JSONObjectReader r(j, "connectivity.persistedPeerHintEntry");
  r.Read("fingerprint", e.Fingerprint)
      .Read("address_hints", e.AddressHints)
      .Read("updated_at", updatedAt);
  if (auto done = r.Finish(); !done) return done;
  if (updatedAt.is_null()) return {};  // read without a time: the load stamps it
  if (!updatedAt.is_string()) {
    return Fail(
        json_detail::TypeError(json_detail::KindName(updatedAt), "time.Time",
                               json_detail::Place{"persistedPeerHintEntry", "", "updated_at"}));
  }
  auto t = ParseRFC3339(updatedAt.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  e.UpdatedAt = *t;
  return {};
}

Json ToJSON(const persistedPeerHintsFile& f) {
  Json peers = Json::array();
  for (const auto& e : f.Peers) peers.push_back(ToJSON(e));
  Json j = Json::object();
  j["peers"] = std::move(peers);
  return j;
}

Result<void> FromJSON(const Json& j, persistedPeerHintsFile& f) {
  JSONObjectReader r(j, "connectivity.persistedPeerHintsFile");
  r.Read("peers", f.Peers);
  return r.Finish();
}

// Fingerprints are unique in the cache, so the tie-break leaves no two entries equal: the same
// entries give the same file and the same ones are cut at the limit.
bool peerHintEntryBefore(const persistedPeerHintEntry& a, const persistedPeerHintEntry& b) {
  if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
  return a.Fingerprint < b.Fingerprint;
}

Result<void> writePersistedPeerHintsFile(const std::string& path,
                                         const std::vector<persistedPeerHintEntry>& entries) {
  if (TrimSpace(path).empty()) return {};
  // The file lists contacts' addresses: a directory made for it is private.
  if (auto made = MkdirAll(FilepathDir(path), 0700); !made) {
    return Fail(Errorf("create peer hints cache dir: %w", made.error()));
  }
  auto text = IndentJSON(ToJSON(persistedPeerHintsFile{entries}));
  if (!text) return Fail(Errorf("encode peer hints cache: %w", text.error()));
  text->push_back('\n');
  // The replacement keeps the mode the file had; a new file is private (0600).
  struct stat before {};
  // Taken before the replacement, because afterwards the path names the new file and the old mode
  // is gone.
  const bool existed = ::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode);
  if (auto written = ReplaceFile(path, *text); !written) {
    return Fail(Errorf("write peer hints cache: %w", written.error()));
  }
  if (existed && (before.st_mode & 07777) != 0600) {
    (void)::chmod(path.c_str(), before.st_mode & 07777);
  }
  return {};
}

// The caller holds mu_, which guards dataDir_. An empty result means nothing is persisted: the
// load and the write both treat it as success.
std::string Service::peerHintsCachePathLocked() const {
  const std::string_view dir = TrimSpace(dataDir_);
  if (dir.empty()) return "";
  return FilepathJoin({std::string(dir), std::string(kPeerHintsCacheFile)});
}

std::string Service::peerHintsCachePath() const {
  std::lock_guard lock(mu_);
  return peerHintsCachePathLocked();
}

Result<void> Service::loadPersistedPeerHints() {
  const std::string path = peerHintsCachePath();
  if (path.empty()) return {};
  auto data = ReadFile(path);
  if (!data) {
    if (IsError(data.error(), ErrNotExist)) return {};
    return Fail(Errorf("load peer hints cache: %w", data.error()));
  }
  // Decoded into a local, so a damaged file returns its error with the map in memory untouched.
  persistedPeerHintsFile file;
  if (auto decoded = DecodeJSON(*data, file); !decoded) {
    return Fail(Errorf("decode peer hints cache: %w", decoded.error()));
  }
  const Time now = clock_.Now();
  std::map<std::string, persistedPeerHintEntry, std::less<>> loaded;
  for (auto& entry : file.Peers) {
    std::string fingerprint = identity::NormalizeFingerprint(entry.Fingerprint);
    std::vector<std::string> hints = sanitizeAddressHints(entry.AddressHints);
    if (fingerprint.empty() || hints.empty()) continue;
    const Time at = entry.UpdatedAt.IsZero() ? now : entry.UpdatedAt;
    // Spellings that normalise alike share one key, and the later time wins: AAAA at 00:00 gives
    // way to aaaa at 01:00. Equal times keep the entry that stands first in the file.
    auto it = loaded.find(fingerprint);
    if (it != loaded.end() && !at.After(it->second.UpdatedAt)) continue;
    loaded.insert_or_assign(fingerprint, persistedPeerHintEntry{fingerprint, std::move(hints), at});
  }
  std::vector<persistedPeerHintEntry> live;
  {
    std::lock_guard lock(mu_);
    // The map is replaced, not merged: an entry that is not in the file is gone after a successful
    // load.
    persistedPeerHints_ = std::move(loaded);
    trimPersistedPeerHintsLocked();
    live = persistedPeerHintsEntriesLocked();
  }
  // Runs on copies once mu_ is released.
  for (const auto& entry : live) seedPeerstoreFromHints(entry.AddressHints);
  return {};
}

void Service::rememberPeerHints(std::string_view fingerprint, const std::vector<std::string>& hints,
                                bool seedPeerstore) {
  std::string fp = identity::NormalizeFingerprint(fingerprint);
  std::vector<std::string> sanitized = sanitizeAddressHints(hints);
  {
    // A contact that moved leaves addresses that only fail; each would be dialled again at
    // every delivery until the entry expired.
    std::lock_guard lock(mu_);
    // Counts are looked up by the exact text of the sanitised hint, so noteHintDial has to be
    // given the same spelling for its failures to matter here.
    std::erase_if(sanitized, [&](const std::string& hint) {
      const auto it = hintFailures_.find(hint);
      return it != hintFailures_.end() && it->second >= kHintFailureLimit;
    });
  }
  // With no usable hint left, an entry remembered earlier stays as it was.
  if (fp.empty() || sanitized.empty()) return;

  // Held from the snapshot to the rename, so the file always ends as the newest snapshot.
  std::lock_guard writer(peerHintsWriteMu_);
  std::vector<persistedPeerHintEntry> live;
  std::string path;
  bool write = true;
  const Time now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    auto it = persistedPeerHints_.find(fp);
    // Compared before the insert below overwrites the old hints.
    const bool unchanged = it != persistedPeerHints_.end() && it->second.AddressHints == sanitized;
    persistedPeerHints_.insert_or_assign(fp, persistedPeerHintEntry{fp, sanitized, now});
    trimPersistedPeerHintsLocked();
    path = peerHintsCachePathLocked();
    // Every delivery remembers its peer's hints, and the file is a durable replace of several
    // milliseconds: the same hints again only move their time, which the file may lag by a
    // few minutes of the seven days it keeps them. Only a write takes the snapshot.
    write = !(unchanged && path == peerHintsWrittenPath_ && !peerHintsWrittenAt_.IsZero() &&
              now.Sub(peerHintsWrittenAt_) < kPeerHintsRewriteInterval);
    if (write) live = persistedPeerHintsEntriesLocked();
  }
  if (seedPeerstore) seedPeerstoreFromHints(sanitized);
  if (!write) return;
  // The cache in memory is already updated; a failed write leaves the previous file whole.
  if (writePersistedPeerHintsFile(path, live)) {
    peerHintsWrittenAt_ = now;
    peerHintsWrittenPath_ = path;
  }
}

// Counts failures in a row, since one success erases the count. At 4096 hints a new one is no
// longer counted, which bounds the map, while those already in it still are.
void Service::noteHintDial(const std::string& hint, bool ok) {
  std::lock_guard lock(mu_);
  if (ok) {
    hintFailures_.erase(hint);
  } else if (hintFailures_.size() < 4096 || hintFailures_.contains(hint)) {
    ++hintFailures_[hint];
  }
}

std::vector<std::string> Service::cachedPeerHints(std::string_view fingerprint) {
  const std::string fp = identity::NormalizeFingerprint(fingerprint);
  if (fp.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = persistedPeerHints_.find(fp);
  if (it == persistedPeerHints_.end() || it->second.AddressHints.empty()) return {};
  // An entry aged exactly the retention is still returned. An older one is erased from memory
  // only; the file drops it at its next write.
  if (clock_.Now().Sub(it->second.UpdatedAt) > kPeerHintsRetention) {
    persistedPeerHints_.erase(it);
    return {};
  }
  return it->second.AddressHints;
}

// The caller holds mu_. Expired entries go first, so they don't push live ones over the limit.
void Service::trimPersistedPeerHintsLocked() {
  if (persistedPeerHints_.empty()) return;
  const Time now = clock_.Now();
  std::erase_if(persistedPeerHints_,
                [&](const auto& kv) { return now.Sub(kv.second.UpdatedAt) > kPeerHintsRetention; });
  if (persistedPeerHints_.size() <= kPeerHintsMaxEntries) return;
  std::vector<const persistedPeerHintEntry*> ordered;
  ordered.reserve(persistedPeerHints_.size());
  for (const auto& [fp, entry] : persistedPeerHints_) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto* a, const auto* b) { return peerHintEntryBefore(*a, *b); });
  // The fingerprints are copied out first because ordered points into the map, and those pointers
  // dangle as entries are erased. With 129 entries only index 128, the last in order, is dropped.
  std::vector<std::string> dropped;
  for (size_t i = kPeerHintsMaxEntries; i < ordered.size(); ++i) {
    dropped.push_back(ordered[i]->Fingerprint);
  }
  for (const auto& fp : dropped) persistedPeerHints_.erase(fp);
}

// The caller holds mu_. The result is a copy, so the file can be written after the lock is
// released.
std::vector<persistedPeerHintEntry> Service::persistedPeerHintsEntriesLocked() const {
  const Time now = clock_.Now();
  std::vector<persistedPeerHintEntry> out;
  out.reserve(persistedPeerHints_.size());
  for (const auto& [fp, entry] : persistedPeerHints_) {
    if (now.Sub(entry.UpdatedAt) > kPeerHintsRetention) continue;
    out.push_back(entry);
  }
  std::sort(out.begin(), out.end(), peerHintEntryBefore);
  return out;
}

void Service::seedPeerstoreFromHints(const std::vector<std::string>& hints) {
  if (host_ == nullptr || hints.empty()) return;
  auto targets = addrInfosFromHints(hints);
  if (!targets) return;  // a hint that does not parse seeds nothing
  std::vector<holepunch::AddrInfo> groups;
  // Addresses are gathered by peer ID so that the loop below clears each peer once; a second clear
  // for the same peer would discard the addresses just added.
  std::unordered_map<p2p::host::PeerID, size_t> index;
  for (auto& target : *targets) {
    auto [it, fresh] = index.emplace(target.ID, groups.size());
    if (fresh) groups.push_back(holepunch::AddrInfo{target.ID, {}});
    auto& addrs = groups[it->second].Addrs;
    addrs.insert(addrs.end(), target.Addrs.begin(), target.Addrs.end());
  }
  holepunch::P2PHost view(*host_);
  for (const auto& group : groups) {
    // Without a direct connection the hints replace what the peerstore held, so old addresses are
    // not dialled again. With one, the known addresses stay and the hints are added to them.
    if (!holepunch::HasDirectConn(&view, group.ID)) host_->Peerstore().ClearAddrs(group.ID);
    host_->Peerstore().AddAddrs(group.ID, group.Addrs, p2p::peerstore::kAddressTTL);
  }
}

}  // namespace norvex::connectivity
