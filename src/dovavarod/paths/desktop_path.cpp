/*
 * Turns path text from transfers and shared entries into files the desktop can open, and shapes
 * shared folders' relative paths for display. Whatever needs a real file goes through
 * existingDesktopPath, which trims the text and asks the disk; opening and revealing then make the
 * path absolute and hand it to the platform layer. The parent and crumb functions work on text
 * alone, starting from what slashed returns.
 */
#include "dovavarod/paths/desktop_path.h"

#include <sys/stat.h>

#include <filesystem>

#include "norvex/base/format.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "platform/desktop/desktop.h"

namespace dovavarod::paths {
namespace {

// The desktop's opener is handed absolute paths only, so that a name like "-x" in the current
// folder never reads as one of its options.
std::string absolute(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// Backslashes become "/", and "/" is stripped from both ends.
std::string slashed(std::string_view path) {
  std::string p(norvex::TrimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  const size_t first = p.find_first_not_of('/');
  // Blank or all-slash text such as " / " ends here; substr would throw if it were given npos as
  // its start.
  if (first == std::string::npos) return {};
  const size_t last = p.find_last_not_of('/');
  return p.substr(first, last - first + 1);
}

}  // namespace

DesktopPath existingDesktopPath(std::string_view path) {
  std::string trimmed(norvex::TrimSpace(path));
  struct stat st {};
  if (trimmed.empty() || ::stat(trimmed.c_str(), &st) != 0) {
    return {};
  }
  return {std::move(trimmed), true};
}

norvex::Result<void> openDesktopPath(std::string_view path) {
  const DesktopPath found = existingDesktopPath(path);
  if (!found.exists) return norvex::Fail(norvex::NewError("path not found"));
  if (auto opened = platform::desktop::OpenTarget(absolute(found.path)); !opened) {
    return norvex::Fail(norvex::Errorf("open path: %w", opened.error()));
  }
  return {};
}

norvex::Result<void> revealDesktopPath(std::string_view path) {
  const DesktopPath found = existingDesktopPath(path);
  if (!found.exists) return norvex::Fail(norvex::NewError("path not found"));
  if (auto shown = platform::desktop::RevealItem(absolute(found.path)); !shown) {
    return norvex::Fail(norvex::Errorf("reveal path: %w", shown.error()));
  }
  return {};
}

std::string transferDesktopPath(const norvex::files::Transfer& transfer) {
  return existingDesktopPath(norvex::TrimSpace(transfer.LocalPath)).path;
}

std::string localSharedEntryPath(const norvex::shares::Entry& entry) {
  const std::string root(norvex::TrimSpace(entry.RootPath));
  if (root.empty()) return {};
  const std::string_view rel = norvex::TrimSpace(entry.RelativePath);
  // Joining is skipped for a blank relative path, so the root comes back trimmed but not cleaned.
  if (rel.empty()) return root;
  return norvex::FilepathJoin({root, rel});
}

std::string localSharedEntryDesktopPath(const norvex::shares::Entry& entry) {
  const std::string p = localSharedEntryPath(entry);
  if (p.empty()) return {};
  return existingDesktopPath(p).path;
}

std::string sharedLibraryItemPath(const norvex::shares::SharedLibraryItem& item) {
  for (const std::string* s : {&item.DisplayPath, &item.RelativePath, &item.RootLabel}) {
    const std::string_view t = norvex::TrimSpace(*s);
    if (!t.empty()) return std::string(t);
  }
  // The name is the last resort, so a blank one gives the empty text.
  return std::string(norvex::TrimSpace(item.Name));
}

std::string parentSharedRelativePath(std::string_view path) {
  const std::string p = slashed(path);
  if (p.empty()) return {};
  const std::string parent = norvex::FilepathDir(p);
  // A single part such as "a" has the parent ".", which stands for the shared root and is shown as
  // empty.
  if (parent == "." || parent == "/") return {};
  return slashed(parent);
}

std::string sharedBrowsePathLabel(std::string_view rootLabel, std::string_view path) {
  const std::string_view label = norvex::TrimSpace(rootLabel);
  std::string out = label.empty() ? "Shared Folder" : std::string(label);
  // With the outer slashes gone, "/x/y/" under "Docs" gives "Docs / x / y", without an empty crumb
  // at either end.
  const std::string p = slashed(path);
  if (p.empty()) return out;
  out += " / ";
  for (char c : p) {
    if (c == '/') {
      out += " / ";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace dovavarod::paths
