#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/test_util.h"
#include "norvex/storage/sqlite/store.h"

// Fixtures of the shared-folder tests: real folders under the system temporary directory and a
// real store in one of them.
namespace norvex::shares::testing {

// A fresh directory, its path resolved through realpath: shared roots below a link are refused,
// and the system temporary directory may be one.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "norvex-shares-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    char resolved[PATH_MAX];
    if (::realpath(pattern.c_str(), resolved) == nullptr) std::abort();
    path_ = resolved;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view data = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline void makeDir(const std::string& path) { std::filesystem::create_directories(path); }

// A store in its own temporary directory.
struct TestStore {
  TempDir dir;
  std::unique_ptr<sqlite::Store> store;

  TestStore() {
    auto opened = sqlite::Store::Open(kCtx, dir / "norvex.sqlite");
    if (!opened) std::abort();
    store = std::move(*opened);
  }
};

}  // namespace norvex::shares::testing
