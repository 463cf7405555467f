/*
 * Tests the temporary folder and the polling waiter against the real file system, environment and
 * clock. The folder tests rely on scope: objects go in reverse order of declaration, so checks
 * after a block see its folders removed, and TMPDIR is restored before the folder it named goes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "norvex/base/testing/eventually.h"
#include "norvex/base/testing/temp_dir.h"

namespace norvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points TMPDIR elsewhere for the life of the guard.
class TmpdirGuard {
 public:
  explicit TmpdirGuard(const std::string& value) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirGuard() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was unset, so the destructor unsets it rather than setting it to an empty
  // text.
  std::optional<std::string> old_;
};

TEST(TempDir, IsFreshAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempDir a("norvex-testing");
    TempDir b("norvex-testing");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_TRUE(a.path().filename().string().starts_with("norvex-testing-"));
    EXPECT_EQ(a.str(), a.path().string());
    EXPECT_EQ(a / "x.txt", (a.path() / "x.txt").string());

    fs::create_directories(a.path() / "deep/er");
    std::ofstream(a / "deep/er/file") << "data";
  }
  EXPECT_FALSE(fs::exists(kept));
}

// The code under test refuses folders below a link, so the path must not run through one even
// when the temporary folder itself is reached by one.
TEST(TempDir, ResolvesALinkedTemporaryFolder) {
  TempDir real;
  const fs::path link = real.path() / "link";
  // The link leads back to the folder that holds it: a folder made through real/link lies directly
  // in real, which the parent check below relies on.
  fs::create_directory_symlink(real.path(), link);
  TmpdirGuard guard(link.string());

  TempDir inner;
  EXPECT_EQ(inner.path().parent_path(), real.path());
  EXPECT_FALSE(fs::is_symlink(inner.path().parent_path()));
}

TEST(Eventually, AnswersWhenTheStateArrivesAndGivesUpAtTheLimit) {
  std::atomic<bool> set{false};
  std::thread setter([&] { set = true; });
  const Eventually eventually(10s, 1ms);
  EXPECT_TRUE(eventually([&] { return set.load(); }));
  setter.join();

  const auto began = std::chrono::steady_clock::now();
  int asked = 0;
  // The call's own 50ms replaces the waiter's 10s; the closing ask after the limit makes the count
  // exceed one if the loop asked at all.
  EXPECT_FALSE(eventually(
      [&] {
        ++asked;
        return false;
      },
      50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
  EXPECT_GT(asked, 1);
}

}  // namespace
}  // namespace norvex
