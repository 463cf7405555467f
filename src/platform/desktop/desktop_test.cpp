// The opener over a recording xdg-open placed first on PATH: what it is started with, that the
// caller never waits for it, and the refused targets.
#include "platform/desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A folder whose xdg-open writes its arguments to "called" and then takes 5 s to end.
struct RecordingOpener {
  fs::path dir;
  std::string savedPath;
  std::string savedBus;
  // Kept apart from savedBus so that a variable that was unset stays unset afterwards instead of
  // coming back empty.
  bool hadBus = false;

  RecordingOpener() {
    char tmpl[] = "/tmp/desktop-opener-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path script = dir / "xdg-open";
    // The script prints the argument count, then each argument on its own line, so one argument
    // "/x" gives "1\n/x\n". It writes to called.tmp and renames that within the folder, so
    // called() cannot read a half-written record. The sleep makes a caller that waits for the
    // opener overrun the test's 2 s limit.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \""
                          << (dir / "called.tmp").string() << "\"\nmv \""
                          << (dir / "called.tmp").string() << "\" \"" << (dir / "called").string()
                          << "\"\nsleep 5\n";
    fs::permissions(script, fs::perms::owner_all);
    savedPath = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);
    hadBus = ::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr;
    if (hadBus) savedBus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no file manager: reveal opens the folder
  }
  ~RecordingOpener() {
    ::setenv("PATH", savedPath.c_str(), 1);
    if (hadBus) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    fs::remove_all(dir);
  }
  // The argument lines the opener was started with, waited for up to 3 s.
  std::string called() const {
    // Polls every 10 ms because the detached script runs on its own schedule. The text returned at
    // the deadline matches no expected record, so a missing start shows up as a failed comparison.
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      std::ifstream in(dir / "called");
      if (in) {
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    return "(not started)";
  }
};

// QCoreApplication keeps references to argc and argv, so both are static. The first call creates
// the one instance that the tests share, and it is never deleted.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "desktop_test";
  static char* argv[] = {name, nullptr};
  static auto* a = new QCoreApplication(argc, argv);
  return *a;
}

TEST(Desktop, OpenAndRevealStartTheOpenerDetachedWithOneArgument) {
  app();
  RecordingOpener opener;
  // The space in the name shows that the target stays one argument: split into words, it would
  // change the leading count from 1.
  const fs::path file = opener.dir / "a file.txt";
  std::ofstream(file) << "x";
  struct Case {
    bool reveal;
    std::string target;
    std::string expected;
  } cases[] = {
      {false, file.string(), "1\n" + file.string() + "\n"},
      {false, "file://" + file.string(), "1\nfile://" + file.string() + "\n"},
      {true, file.string(), "1\n" + opener.dir.string() + "\n"},
  };
  for (const auto& c : cases) {
    // Without this, called() would return the previous case's record at once.
    fs::remove(opener.dir / "called");
    const auto began = Clock::now();
    auto done = c.reveal ? RevealItem(c.target) : OpenTarget(c.target);
    const auto took = Clock::now() - began;
    ASSERT_TRUE(done) << c.target << ": " << done.error().Text();
    EXPECT_LT(took, 2s) << "waited for the opener: " << c.target;
    EXPECT_EQ(opener.called(), c.expected) << c.target;
  }
}

TEST(Desktop, TargetsThatCouldReadAsOptionsAreRefused) {
  app();
  RecordingOpener opener;
  // Both functions turn these down on the text alone, before any process or bus call, so no record
  // may exist at the end.
  for (const char* target : {"-h", "--help", "relative/file", ""}) {
    EXPECT_FALSE(OpenTarget(target)) << target;
    EXPECT_FALSE(RevealItem(target)) << target;
  }
  EXPECT_FALSE(fs::exists(opener.dir / "called"));
}

TEST(Desktop, AnOpenerThatCannotStartIsAnError) {
  app();
  const std::string saved = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent-folder", 1);
  // "/tmp" passes the target check, so the error has to come from the failed start.
  auto done = OpenTarget("/tmp");
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is restored before this line because a failed ASSERT leaves the test at once, and later
  // tests would inherit the broken value.
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Text().starts_with("start xdg-open: ")) << done.error().Text();
}

}  // namespace
}  // namespace platform::desktop
