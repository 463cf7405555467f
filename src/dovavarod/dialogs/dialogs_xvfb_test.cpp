/*
 * Runs a separate dialog program on a virtual X server and checks it from outside, by its replies
 * and by screen pixels. The test writes one-word commands to the program's input and reads one
 * line back for each, which also keeps the two in step: a screenshot is taken after the reply. It
 * is skipped when a needed tool is missing or the server does not start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "dovavarod/theme/theme_xvfb_test_util.h"

namespace dovavarod::dialogs {
namespace {

using theme::xvfb::Child;
using theme::xvfb::Dump;
using theme::xvfb::near;
using theme::xvfb::onPath;
using theme::xvfb::readLine;

// The screen, through ImageMagick's import when it is there (kept as the PNG it writes), else
// through xwd (converted to a PNG here).
Dump shoot(const std::string& display, const QString& png) {
  Dump dump;
  if (onPath("import")) {
    const std::string command =
        "import -display " + display + " -window root " + png.toStdString() + " >/dev/null 2>&1";
    // A failing import is not fatal: control falls through to the xwd path below, which then
    // writes the PNG itself.
    if (std::system(command.c_str()) == 0) {
      // Read back through xwd all the same, so the pixel checks see one format.
      dump.parse(theme::xvfb::screenshot(display));
      return dump;
    }
  }
  // When the dump cannot be parsed no picture is saved. Callers check that the width is above zero
  // before they read pixels.
  if (dump.parse(theme::xvfb::screenshot(display))) {
    dump.toImage().save(png);
  }
  return dump;
}

TEST(DialogsXvfbTest, PromptDrivenByKeys) {
  if (const std::string missing = theme::xvfb::missingTool(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  Child server;
  // The option -br makes the root window black, which the checks outside the dialog's edges rely
  // on.
  const std::string display = theme::xvfb::startServer(server, "800x600x24", {"-br"});
  if (display.empty()) {
    GTEST_SKIP() << "Xvfb did not start here";
  }
  const QString artifacts = QCoreApplication::applicationDirPath() + "/dialogs_xvfb";
  QDir().mkpath(artifacts);

  Child window;
  ASSERT_TRUE(window.start({DOVAVAROD_DIALOGS_SMOKE}, theme::xvfb::xcbEnvironment(display)));
  const std::string shown = readLine(window.out, 8000);
  ASSERT_FALSE(shown.empty()) << "the dialog did not come up";
  std::istringstream fields(shown);
  std::string word;
  int x, y, w, h, minW, minH, saveX, saveY, enabled;
  // The first line gives the word "shown", the dialog's position and size, its minimum size, a
  // point on the save button and whether that button is enabled. The order here must match what
  // the program prints.
  fields >> word >> x >> y >> w >> h >> minW >> minH >> saveX >> saveY >> enabled;
  ASSERT_EQ(word, "shown");
  EXPECT_EQ(w, minW);
  EXPECT_EQ(h, minH);
  EXPECT_GE(w, 560);
  EXPECT_GE(h, 240);
  EXPECT_EQ(enabled, 0);

  Dump before = shoot(display, artifacts + "/smoke_shown.png");
  ASSERT_GT(before.width, 0);
  // The dialog's own gradient fills exactly its mapped rectangle; the black root lies around it.
  EXPECT_TRUE(near(before.at(x + w / 2, y + 2), QColor("#edf4fb"), 4))
      << before.at(x + w / 2, y + 2).name().toStdString();
  // Two pixels past the right and bottom edges must be root black, while two pixels inside must
  // not, so the drawn area matches the reported rectangle.
  EXPECT_EQ(before.at(x + w + 2, y + h / 2), QColor(0, 0, 0));
  EXPECT_EQ(before.at(x + w / 2, y + h + 2), QColor(0, 0, 0));
  EXPECT_NE(before.at(x + w - 2, y + h / 2), QColor(0, 0, 0));
  const QColor disabled = before.at(saveX, saveY);
  // A disabled button should look nearly grey, so blue and red may differ by less than 30. After
  // typing, the same point must be bluer than red by more than 30.
  EXPECT_LT(std::abs(disabled.blue() - disabled.red()), 30) << disabled.name().toStdString();

  ASSERT_EQ(write(window.in, "type\n", 5), 5);
  // Waiting for this reply before the next screenshot matters: without it the picture could be
  // taken before the text was entered.
  EXPECT_EQ(readLine(window.out, 5000), "typed 1");
  Dump typed = shoot(display, artifacts + "/smoke_typed.png");
  ASSERT_GT(typed.width, 0);
  const QColor primary = typed.at(saveX, saveY);
  EXPECT_GT(primary.blue(), primary.red() + 30) << primary.name().toStdString();

  ASSERT_EQ(write(window.in, "pick\n", 5), 5);
  EXPECT_EQ(readLine(window.out, 8000), "picked 1 Moderator");

  ASSERT_EQ(write(window.in, "accept\n", 7), 7);
  EXPECT_EQ(readLine(window.out, 5000), "accepted Ada Lovelace|1");
  window.stop();
  server.stop();
}

}  // namespace
}  // namespace dovavarod::dialogs
