/*
 * Runs RemoveInviteImages on a temporary directory that holds two generated images among
 * look-alikes, then on a directory that does not exist.
 */
#include "norvex/invites/images.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "norvex/invites/invites.h"
#include "norvex/invites/invites_test_util.h"

namespace norvex::invites {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

TEST(InviteImagesTest, RemovesTheGeneratedImagesAndNothingElse) {
  char tmpl[] = "/tmp/invite_images_test.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const auto alice = testing::MakeIdentity("Alice", 1);
  auto first = GenerateDirectMessageWithBootstrap(dir, hours(24), {}, alice);
  auto second = GenerateMailboxServiceOffer(dir, hours(24), alice, "offer-1", {});
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_TRUE(fs::exists(first->QRCodePath) && fs::exists(second->QRCodePath));

  // Look-alikes stay: other files of the profile, a link and a folder under an image's name.
  for (const char* name :
       {"norvex.sqlite", "invite-nor-aaaa-aaaa-aaaa-aaa.png", "invite-nor-AAAA-aaaa-aaaa-aaaa.png",
        "invite-nor-aaaa-aaaa-aaaa-aaaa.txt"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  // The name fits the pattern, so the folder is kept by its file type alone.
  fs::create_directory(dir + "/invite-nor-bbbb-bbbb-bbbb-bbbb.png");
  // The link points to a regular file and is_regular_file follows links, so it takes the separate
  // symlink test to keep this entry.
  fs::create_symlink(dir + "/norvex.sqlite", dir + "/invite-nor-cccc-cccc-cccc-cccc.png");

  auto removed = RemoveInviteImages(dir);
  ASSERT_TRUE(removed.has_value()) << removed.error().Text();
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(fs::exists(first->QRCodePath));
  EXPECT_FALSE(fs::exists(second->QRCodePath));
  // Six entries remain: the four look-alike files, the folder and the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);

  auto missing = RemoveInviteImages(dir + "/nowhere");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvex::invites
