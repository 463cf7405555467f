/*
 * Chooses the folder a file dialog starts in and keeps the last used one in the settings. A path
 * to remember is reduced to an existing directory and goes through persistSettings, which alters
 * the caller's settings only after the save succeeded. When a dialog needs its folder, the
 * remembered one is checked again, and the home or downloads folder replaces it if it is gone. An
 * empty string stands for no folder throughout.
 */
#include "dovavarod/settings/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "norvex/base/text.h"

namespace dovavarod::settings {
namespace {

namespace fs = std::filesystem;

bool isDir(const fs::path& p) {
  // With an error code the call does not throw on a file system error; an unreadable path counts
  // as no directory.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void rememberInto(GUISettings& current, const SaveFunc& save, std::string_view path,
                  std::string GUISettings::*member) {
  std::string folder = rememberDirectoryPath(path);
  // A path that leads to no folder leaves the earlier one remembered and saves nothing.
  if (folder.empty()) return;
  persistSettings(current, save, [&](GUISettings& s) { s.*member = folder; });
}

std::string dialogOr(std::string_view remembered, std::string (*fallback)()) {
  std::string dir = guiDialogDirectory(remembered);
  return dir.empty() ? fallback() : dir;
}

}  // namespace

// An existing file gives its folder, so "/a/b.txt" yields "/a". A path that does not exist yields
// nothing, even if its parent does.
std::string guiDialogDirectory(std::string_view path) {
  const std::string_view t = norvex::TrimSpace(path);
  if (t.empty()) return {};
  const fs::path p(t);
  if (!pathExists(p)) return {};
  if (isDir(p)) return p.string();
  const fs::path parent = p.parent_path();
  if (!parent.empty() && isDir(parent)) return parent.string();
  return {};
}

std::string guiHomeDirectory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  // A HOME that names no directory ends here; the user database is asked only when HOME is unset
  // or empty.
  if (home.empty() || !isDir(home)) return {};
  return home;
}

std::string guiDownloadsDirectory() {
  const std::string home = guiHomeDirectory();
  if (home.empty()) return {};
  const fs::path downloads = fs::path(home) / "Downloads";
  return isDir(downloads) ? downloads.string() : home;
}

// Also takes a file not yet written: with "/a" present, a missing "/a/new.txt" yields "/a". It
// climbs one level only.
std::string rememberDirectoryPath(std::string_view path) {
  if (std::string dir = guiDialogDirectory(path); !dir.empty()) return dir;
  const std::string_view t = norvex::TrimSpace(path);
  if (t.empty()) return {};
  const fs::path parent = fs::path(t).parent_path();
  if (!parent.empty() && isDir(parent)) return parent.string();
  return {};
}

bool persistSettings(GUISettings& current, const SaveFunc& save,
                     const std::function<void(GUISettings&)>& change) {
  if (!save || !change) return false;
  // The change is made on a copy, so a failed save leaves current as it was.
  GUISettings next = current;
  change(next);
  if (!save(next)) return false;
  current = std::move(next);
  return true;
}

void rememberSendDirectoryFromPath(GUISettings& current, const SaveFunc& save,
                                   std::string_view path) {
  rememberInto(current, save, path, &GUISettings::LastSendDirectory);
}

void rememberDownloadDirectoryFromPath(GUISettings& current, const SaveFunc& save,
                                       std::string_view path) {
  rememberInto(current, save, path, &GUISettings::LastDownloadDir);
}

void rememberShareRootDirectoryFromPath(GUISettings& current, const SaveFunc& save,
                                        std::string_view path) {
  rememberInto(current, save, path, &GUISettings::LastShareRootDir);
}

std::string sendDialogDirectory(const GUISettings& s) {
  return dialogOr(s.LastSendDirectory, guiHomeDirectory);
}

std::string downloadDialogDirectory(const GUISettings& s) {
  return dialogOr(s.LastDownloadDir, guiDownloadsDirectory);
}

std::string shareRootDialogDirectory(const GUISettings& s) {
  return dialogOr(s.LastShareRootDir, guiHomeDirectory);
}

}  // namespace dovavarod::settings
