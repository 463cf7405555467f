// The built program, run on a temporary profile: it prints its line, and SIGTERM ends it
// cleanly within five seconds; its profiling switches listen on loopback and stop a launch whose
// values do not parse.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// The program on the profile in dir: headless, or the desktop launch with extra variables.
Child start(const fs::path& dir, bool headless = true, const std::vector<std::string>& env = {}) {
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
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (headless) ::execl(DOVAVAROD_BINARY, "dovavarod", "--headless", nullptr);
    ::execl(DOVAVAROD_BINARY, "dovavarod", nullptr);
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

// Local discovery that cannot start is a warning: the program prints its line and runs.
TEST(Dovavarod, ALocalDiscoveryThatCannotStartIsAWarning) {
  TempDir tmp;
  auto cfg = norvex::config::Load({.DataDir = tmp.path().string(), .Home = tmp.path().string()});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  OfflineNetwork(*cfg);
  cfg->Discovery.MdnsEnabled = true;
  cfg->Discovery.MdnsService = "not-a-service-type";
  ASSERT_TRUE(norvex::config::Save(*cfg));

  Child run = start(tmp.path());
  ASSERT_GT(run.pid, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  const std::string warning = readLine(run.err, deadline);
  EXPECT_TRUE(warning.starts_with("dovavarod: warning: mDNS: start mdns discovery: ")) << warning;
  EXPECT_NE(warning.find("\"not-a-service-type\""), std::string::npos) << warning;
  const std::string line = readLine(run.out, deadline);
  EXPECT_TRUE(line.starts_with("dovavarod ")) << line;
  EXPECT_NE(line.find("/tcp/"), std::string::npos) << line;
  ::kill(run.pid, SIGTERM);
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

// One HTTP/1.1 GET to 127.0.0.1:port: the status and the body, read to the server's close.
std::pair<int, std::string> httpGet(uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return {0, ""};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t at = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || at == std::string::npos) return {0, raw};
  return {std::stoi(raw.substr(9, 3)), raw.substr(at + 4)};
}

// What is left on fd, read without blocking.
std::string drain(int fd) {
  std::string out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

TEST(Dovavarod, TheProfilingEndpointsListenOnLoopbackAndTheHeapProfileIsWrittenAtClose) {
  TempDir tmp;
  auto cfg = norvex::config::Load({.DataDir = tmp.path().string(), .Home = tmp.path().string()});
  ASSERT_TRUE(cfg);
  OfflineNetwork(*cfg);
  ASSERT_TRUE(norvex::config::Save(*cfg));
  const fs::path heap = tmp.path() / "profiles" / "heap.pprof";
  // On the offscreen platform no one answers the first-run prompt; the stop signal cancels it.
  Child run = start(tmp.path(), false,
                    {"QT_QPA_PLATFORM=offscreen", "DOVAVAROD_PPROF_ADDR=127.0.0.1:0",
                     "DOVAVAROD_HEAP_PROFILE=" + heap.string()});
  ASSERT_GT(run.pid, 0);
  const std::string line = readLine(run.err, Clock::now() + std::chrono::seconds(20));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m,
                               std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d DovavaROD "
                                          "profiling: pprof listening on "
                                          "http://127\\.0\\.0\\.1:(\\d+)/debug/pprof/")))
      << line;
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));

  const auto [cmdStatus, cmdline] = httpGet(port, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdStatus, 200);
  EXPECT_EQ(cmdline, "dovavarod");
  const auto [status, profile] = httpGet(port, "/debug/pprof/profile?seconds=1");
#ifdef DOVAVAROD_HAVE_GPERFTOOLS
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(profile.empty());
#else
  EXPECT_EQ(status, 501);
  EXPECT_EQ(profile, "Could not enable CPU profiling: profiling support not built in\n");
#endif

  const auto [heapStatus, heapNow] = httpGet(port, "/debug/pprof/heap");
#ifdef DOVAVAROD_HAVE_HEAP_PROFILER
  EXPECT_EQ(heapStatus, 200);
  EXPECT_TRUE(heapNow.starts_with("heap profile: ")) << heapNow.substr(0, 200);
#else
  EXPECT_EQ(heapStatus, 501);
  EXPECT_EQ(heapNow, "Could not write heap profile: profiling support not built in\n");
#endif

  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(waitFor(run.pid, Clock::now() + std::chrono::seconds(15)), 0);
  const std::string err = drain(run.err);
  ::close(run.out);
  ::close(run.err);
  struct stat st {};
#ifdef DOVAVAROD_HAVE_HEAP_PROFILER
  // The program brings the gperftools allocator: the profile at close is there, private, and
  // holds the heap.
  ASSERT_EQ(::stat(heap.c_str(), &st), 0) << err;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(err.find("dovavarod profiling shutdown"), std::string::npos) << err;
#else
  // A sanitized program has no heap profiler: the close says so and leaves no empty file.
  EXPECT_NE(::stat(heap.c_str(), &st), 0) << err;
  EXPECT_NE(err.find("dovavarod profiling shutdown: write heap profile: profiling support not "
                     "built in\n"),
            std::string::npos)
      << err;
#endif
  // Nothing listens after the close.
  EXPECT_EQ(httpGet(port, "/debug/pprof/cmdline").first, 0);
}

TEST(Dovavarod, AProfilingVariableThatDoesNotParseStopsTheLaunchBeforeAnyWindow) {
  TempDir tmp;
  Child run =
      start(tmp.path(), false, {"QT_QPA_PLATFORM=offscreen", "DOVAVAROD_MEMSTATS_EVERY=often"});
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(waitFor(run.pid, Clock::now() + std::chrono::seconds(20)), 1);
  const std::string err = drain(run.err);
  EXPECT_TRUE(std::regex_match(err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d parse "
                                               "DOVAVAROD_MEMSTATS_EVERY: time: invalid "
                                               "duration \"often\"\n")))
      << err;
  // Stopped before the core: nothing was made in the data folder.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  ::close(run.out);
  ::close(run.err);
}

}  // namespace
