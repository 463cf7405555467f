/*
 * Turns configured folder paths, relative paths and queries into the canonical forms that the
 * share index stores and compares. Ids are truncated hashes, a root's taken from its cleaned path
 * and an item's from the root id plus the relative path, so a path must be normalized before it is
 * hashed or one folder would get two ids. Index text and query words are lower-cased by the same
 * function, and the two sides have to stay in step for a search to match. Nothing is kept between
 * calls.
 */
#include "norvex/shares/root.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string_view>
#include <unordered_set>

#include "norvex/base/encoding.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/files/content_type.h"
#include "norvex/files/posix_file.h"
#include "norvex/shares/shares_internal.h"

namespace norvex::shares {
namespace {

std::array<uint8_t, crypto_hash_sha256_BYTES> sha256(std::string_view data) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return digest;
}

// Two hex digits come from each byte, so 8 gives 16 digits. The count must not exceed the digest's
// 32 bytes, since the view is taken without a check.
std::string hexPrefix(std::string_view data, size_t bytes) {
  const auto digest = sha256(data);
  return HexEncode(ByteView(digest.data(), bytes));
}

// A string shorter than the prefix is fine: substr clamps the length, and the comparison then
// fails.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The size test comes first because the subtraction would otherwise wrap and substr would throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

Result<std::string> normalizeRootPath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  // An empty result means "no root here" and is no error; NormalizeRoots skips it.
  if (trimmed.empty()) return std::string();
  auto abs = files::AbsPath(trimmed);
  if (!abs) return Fail(Errorf("resolve shared root %q: %w", trimmed, abs.error()));
  return FilepathClean(*abs);
}

Result<std::vector<Root>> NormalizeRoots(std::span<const std::string> paths) {
  std::vector<Root> roots;
  std::set<std::string, std::less<>> seen;
  for (const std::string& configured : paths) {
    auto path = normalizeRootPath(configured);
    if (!path) return Fail(path.error());
    // Duplicates are judged on the cleaned path, so "/srv/music/" and "  /srv/music" give one
    // root.
    if (path->empty() || !seen.insert(*path).second) continue;
    roots.push_back(Root{RootIDForPath(*path), *path, RootLabelForPath(*path)});
  }
  // Paths are distinct by now, so label then path is a total order and the unstable sort still
  // gives one fixed result.
  std::sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) {
    if (a.Label != b.Label) return a.Label < b.Label;
    return a.Path < b.Path;
  });
  return roots;
}

std::string RootIDForPath(std::string_view path) { return hexPrefix(path, 8); }

std::string RootLabelForPath(std::string_view path) {
  std::string label = FilepathBase(path);
  if (TrimSpace(label).empty() || label == "." || label == "/") return std::string(path);
  return label;
}

Result<std::string> normalizeRelativePath(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (p.empty() || p == ".") return std::string();
  // The prefixes go before the ".." test, so that "./../x" and "/../x" are seen as "../x" and
  // refused. A ".." between two slashes is refused even where it would stay inside, as in
  // "a/b/../c".
  if (startsWith(p, "./")) p.remove_prefix(2);
  if (startsWith(p, "/")) p.remove_prefix(1);
  if (endsWith(p, "/")) p.remove_suffix(1);
  if (p == ".." || startsWith(p, "../") || p.find("/../") != std::string_view::npos) {
    return Fail(NewError("shared relative path must stay within the configured root"));
  }
  return std::string(p);
}

std::string parentRelativePath(std::string_view relativePath) {
  if (relativePath.empty()) return std::string();
  std::string dir = FilepathDir(relativePath);
  if (dir == "." || dir == "/") return std::string();
  std::string_view d = dir;
  while (startsWith(d, "/")) d.remove_prefix(1);
  while (endsWith(d, "/")) d.remove_suffix(1);
  return std::string(d);
}

std::string itemID(std::string_view rootID, std::string_view relativePath) {
  std::string data;
  data.reserve(rootID.size() + 1 + relativePath.size());
  // The root id is hex and holds no line feed, so the first one marks where the path begins and
  // two different pairs cannot give the same input.
  data.append(rootID).append("\n").append(relativePath);
  return hexPrefix(data, 16);
}

std::string buildSearchText(const Entry& entry) {
  std::string text;
  text.reserve(entry.Name.size() + entry.RelativePath.size() + entry.RootLabel.size() + 2);
  // The separating spaces keep a term from matching across two fields, since terms hold no white
  // space.
  text.append(entry.Name)
      .append(" ")
      .append(entry.RelativePath)
      .append(" ")
      .append(entry.RootLabel);
  return ToLower(TrimSpace(text));
}

std::vector<std::string> searchTerms(std::string_view query) {
  const std::string lowered = ToLower(TrimSpace(query));
  std::vector<std::string> terms;
  std::unordered_set<std::string_view> seen;  // views into lowered
  std::string_view rest = lowered;
  while (!rest.empty() && terms.size() < kMaxSearchTerms) {
    // Skip white space, then take everything up to the next white space (Unicode spaces).
    size_t start = 0;
    while (start < rest.size()) {
      const DecodedRune r = DecodeRune(rest.substr(start));
      if (!IsSpace(r.rune)) break;
      start += r.size;
    }
    size_t end = start;
    while (end < rest.size()) {
      const DecodedRune r = DecodeRune(rest.substr(end));
      if (IsSpace(r.rune)) break;
      end += r.size;
    }
    if (end > start) {
      const std::string_view term = rest.substr(start, end - start);
      // The views point into lowered and not into terms, whose strings move when the vector grows.
      // A repeat adds nothing to terms and so does not use up the limit.
      if (seen.insert(term).second) terms.emplace_back(term);
    }
    rest.remove_prefix(end);
  }
  return terms;
}

std::string contentTypeForName(std::string_view name) {
  const std::string ext = ToLower(FilepathExt(name));
  if (ext.empty()) return std::string(kOctetStream);
  const std::string_view type = TrimSpace(files::TypeByExtension(ext));
  if (type.empty()) return std::string(kOctetStream);
  return std::string(type);
}

// Unreadable text becomes the zero time, which the service's age check takes as a reason to
// rebuild.
Time parseTimestamp(std::string_view text) {
  if (text.empty()) return Time();
  auto parsed = ParseRFC3339(text);
  if (!parsed) return Time();
  return *parsed;
}

bool sameFilesystemPath(std::string_view a, std::string_view b) {
  return FilepathClean(a) == FilepathClean(b);
}

}  // namespace norvex::shares
