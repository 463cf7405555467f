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
#include "norvex/base/testing/temp_dir.h"
#include "norvex/storage/sqlite/store.h"

// Fixtures of the shared-folder tests: real folders under the system temporary directory and a
// real store in one of them.
namespace norvex::shares::testing {

using norvex::TempDir;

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
