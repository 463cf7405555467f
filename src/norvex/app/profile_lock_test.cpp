#include "norvex/app/profile_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "norvex/base/testing/temp_dir.h"

namespace norvex::app {
namespace {

std::string contentOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ProfileLock, OneHolderAtATimeAndTheRefusalNamesIt) {
  TempDir dir("profile-lock");
  const auto file = dir.path() / std::string(kProfileLockFile);
  const Time at = Time::FromUnixNano(1'700'000'000'000'000'000);
  auto first = ProfileLock::Acquire(dir.path().string(), "work", at);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string note = contentOf(file);
  EXPECT_EQ(note, "pid " + std::to_string(::getpid()) + "\nstarted 2023-11-14T22:13:20Z\n");

  // A second holder, here another open of the same file, is refused and changes nothing.
  auto second = ProfileLock::Acquire(dir.path().string(), "work", at);
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsError(second.error(), ErrProfileInUse));
  EXPECT_EQ(second.error().Text(), "profile work is already open in another process (pid " +
                                       std::to_string(::getpid()) + ")");
  EXPECT_EQ(contentOf(file), note);

  // Given up, the profile opens again; the file stays, as the lock is the descriptor's.
  first->Release();
  EXPECT_TRUE(std::filesystem::exists(file));
  auto again = ProfileLock::Acquire(dir.path().string(), "work", at);
  EXPECT_TRUE(again && again->Held());

  // A note nobody can read still refuses, without a pid.
  again->Release();
  {
    auto held = ProfileLock::Acquire(dir.path().string(), "work", at);
    ASSERT_TRUE(held);
    std::ofstream(file, std::ios::trunc) << "garbage";
    auto refused = ProfileLock::Acquire(dir.path().string(), "work", at);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "profile work is already open in another process");
  }
  EXPECT_FALSE(ProfileLock::Acquire((dir.path() / "missing").string(), "work", at));
}

}  // namespace
}  // namespace norvex::app
