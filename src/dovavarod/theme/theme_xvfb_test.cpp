/*
 * Smoke test of two themes on a real X window. It starts a virtual X server and the gallery
 * program as children, then works in step with the program: read a line with the theme and the
 * places to look at, take a screenshot, compare its pixels, and send a newline before the next
 * theme. Without the tools or a display the test is skipped, not failed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "dovavarod/theme/theme_xvfb_test_util.h"

namespace dovavarod::theme {
namespace {

using xvfb::Child;
using xvfb::Dump;
using xvfb::near;
using xvfb::readLine;
using xvfb::screenshot;

TEST(ThemeXvfbTest, GalleryOnARealWindow) {
  if (const std::string missing = xvfb::missingTool(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Child server;
  const std::string display = xvfb::startServer(server, "640x560x24");
  if (display.empty()) {
    GTEST_SKIP() << "Xvfb did not start here";
  }

  Child window;
  ASSERT_TRUE(
      window.start({DOVAVAROD_THEME_GALLERY, "default", "dark"}, xvfb::xcbEnvironment(display)));
  struct Case {
    const char* key;
    QColor selection;
  };
  // The keys must come in the order given to the program, since each reported line is checked
  // against the key expected next.
  for (const Case& c : {Case{"default", QColor("#7fb4f0")}, Case{"dark", QColor("#8caecc")}}) {
    SCOPED_TRACE(c.key);
    const std::string line = readLine(window.out, 8000);
    ASSERT_FALSE(line.empty()) << "the gallery window did not come up";
    std::istringstream fields(line);
    std::string word, key;
    int topX, topY, buttonX, buttonY, editX, editY, editWidth;
    fields >> word >> key >> topX >> topY >> buttonX >> buttonY >> editX >> editY >> editWidth;
    ASSERT_EQ(key, c.key);
    Dump shot;
    // A failed screenshot comes back empty or too short and is refused here, before at() reads
    // from it.
    ASSERT_TRUE(shot.parse(screenshot(display)));
    EXPECT_TRUE(near(shot.at(topX, topY), QColor("#edf4fb"), 3))
        << shot.at(topX, topY).name().toStdString();
    const QColor button = shot.at(buttonX, buttonY);
    EXPECT_GT(button.blue(), button.red() + 30) << button.name().toStdString();
    bool selected = false;
    for (int x = editX + 4; x < editX + editWidth / 2 && !selected; ++x) {
      selected = near(shot.at(x, editY), c.selection, 6);
    }
    EXPECT_TRUE(selected) << "no pixel of the selection colour in the line edit";
    ASSERT_EQ(write(window.in, "\n", 1), 1);
  }
  window.stop();
  server.stop();
}

}  // namespace
}  // namespace dovavarod::theme
