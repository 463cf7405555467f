// The built program, run on a temporary profile: it prints its line, and SIGTERM ends it
// cleanly within five seconds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "norvex/config/config.h"
#include "program_test_util.h"

namespace {

namespace fs = std::filesystem;
using dovavarod::testing::TempDir;
using dovavarod::testing::waitFor;
using norvex::app::testing::OfflineNetwork;
using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child start(const fs::path& dir) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  Child run;
  run.pid = ::fork();
  if (run.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::setenv("NORVEX_DATA_DIR", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::execl(DOVAVAROD_BINARY, "dovavarod", "--headless", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  run.out = out[0];
  run.err = err[0];
  return run;
}

// Everything fd gives until a newline or the deadline.
std::string readLine(int fd, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    line += c;
  }
  return line;
}

TEST(Dovavarod, PrintsItsLineAndEndsCleanlyOnSIGTERM) {
  TempDir tmp;
  // A profile that stays on this machine: no bootstrap peers, no relays, no local announcement.
  auto cfg = norvex::config::Load({.DataDir = tmp.path().string(), .Home = tmp.path().string()});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  OfflineNetwork(*cfg);
  ASSERT_TRUE(norvex::config::Save(*cfg));

  Child run = start(tmp.path());
  ASSERT_GT(run.pid, 0);
  const std::string line = readLine(run.out, Clock::now() + std::chrono::seconds(20));
  EXPECT_TRUE(line.starts_with("dovavarod ")) << line;
  EXPECT_NE(line.find(" fingerprint "), std::string::npos) << line;
  EXPECT_NE(line.find("/tcp/"), std::string::npos) << line;

  ::kill(run.pid, SIGTERM);
  // The program bounds its close at 5 s and then ends, which a sanitized process on a loaded
  // machine may take as long again.
  EXPECT_EQ(waitFor(run.pid, Clock::now() + std::chrono::seconds(10)), 0);
  ::close(run.out);
  ::close(run.err);
}

TEST(Dovavarod, AStartUpErrorPrintsItsTextAndExitsOne) {
  TempDir tmp;
  auto cfg = norvex::config::Load({.DataDir = tmp.path().string(), .Home = tmp.path().string()});
  ASSERT_TRUE(cfg);
  cfg->Mailbox.FetchInterval = "-1s";
  ASSERT_TRUE(norvex::config::Save(*cfg));
  Child run = start(tmp.path());
  const std::string line = readLine(run.err, Clock::now() + std::chrono::seconds(20));
  EXPECT_EQ(line, "dovavarod: mailbox.fetch_interval must be greater than zero");
  EXPECT_EQ(waitFor(run.pid, Clock::now() + std::chrono::seconds(5)), 1);
  ::close(run.out);
  ::close(run.err);
}

}  // namespace
