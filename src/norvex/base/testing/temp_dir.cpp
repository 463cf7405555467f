/*
 * Makes a uniquely named folder, stores its resolved path as text and as a filesystem path, and
 * removes the tree on destruction.
 */
#include "norvex/base/testing/temp_dir.h"

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace norvex {

namespace {

// Reads errno, so it has to be called straight after the call that failed.
[[noreturn]] void giveUp(const char* what, const std::string& path) {
  std::fprintf(stderr, "TempDir: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  std::abort();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the random characters over the X's in place, so pattern is a writable string
  // and afterwards holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) giveUp("cannot create", pattern);
  char resolved[PATH_MAX];
  if (::realpath(pattern.c_str(), resolved) == nullptr) giveUp("cannot resolve", pattern);
  text_ = resolved;
  path_ = text_;
}

TempDir::~TempDir() {
  // A file the test left open or a folder it made unreadable must not end the run here.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::operator/(std::string_view name) const {
  return text_ + "/" + std::string(name);
}

}  // namespace norvex
