// The profiling switches: what each variable starts, the errors that stop a launch, the
// endpoints over loopback, the files' modes and the lines of the loops.
#include "dovavarod/launch/profiling.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/testing/temp_dir.h"

namespace dovavarod::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

#ifdef DOVAVAROD_HAVE_GPERFTOOLS
// Mirrors the build macro as a value, so that tests pick their expectation with a plain if and
// both branches still compile. Heap expectations hang on a separate macro,
// DOVAVAROD_HAVE_HEAP_PROFILER, because a build with gperftools may still be unable to give a heap
// profile.
constexpr bool kCPUBuiltIn = true;
#else
constexpr bool kCPUBuiltIn = false;
#endif

// Linux lists one directory per live thread under /proc/self/task, the calling thread included, so
// only a difference between two counts tells whether something was started.
size_t threads() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A log the test reads back.
struct Log {
  // tmpfile has no name to clean up and vanishes when closed. A session writes to this same FILE,
  // so tests declare the Log before the session; locals are destroyed in reverse order and the
  // file outlives its writer.
  std::FILE* file = std::tmpfile();
  ~Log() { std::fclose(file); }
  std::string text() const {
    // Switching a stdio stream from writing to reading needs a flush or a seek between the two.
    std::fflush(file);
    std::string out;
    std::rewind(file);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    // Reading stopped at the end of the file; the seek clears that state and leaves the position
    // there, so the next line is appended.
    std::fseek(file, 0, SEEK_END);
    return out;
  }
};

// Starts a session on a made-up environment instead of the process's own. The lambda holds its own
// copy of the map, so callers may pass a temporary, and a name missing from the map gives "",
// which is how EnvLookup reports an unset variable.
norvex::Result<std::unique_ptr<runtimeProfileSession>> start(const Env& env, const Log& log) {
  return startRuntimeProfileSession({.env =
                                         [env](const std::string& name) {
                                           auto it = env.find(name);
                                           return it == env.end() ? std::string() : it->second;
                                         },
                                     .log = log.file});
}

uint16_t portOf(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

struct Reply {
  // Stays 0 when the connection is refused or no HTTP/1.1 status line comes back; tests use 0 to
  // mean that nobody is listening.
  int status = 0;
  std::string body;
};

// One HTTP/1.1 request to 127.0.0.1:port, read to the server's close.
Reply get(uint16_t port, const std::string& target, std::chrono::seconds bound = 10s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Reply reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return reply;
  }
  // The request does not ask for the connection to be closed, so the loop below depends on the
  // server closing it; a server that kept it open would hold the call until the bound.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms brings the loop back to its deadline check even when the server
    // stays silent, as it does while a profile is being collected.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's orderly close and a negative value an error; both end the reading and
    // keep what has arrived.
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 " is nine characters long, so in "HTTP/1.1 200 OK" the three characters from index 9
  // are "200".
  if (raw.starts_with("HTTP/1.1 ")) reply.status = std::stoi(raw.substr(9, 3));
  if (const size_t at = raw.find("\r\n\r\n"); at != std::string::npos)
    reply.body = raw.substr(at + 4);
  return reply;
}

// Permission bits only: a regular file's 0100600 becomes 0600 once the type bits are masked off. A
// path that cannot be read gives 0, so comparing with 0600 or 0700 also proves that the path
// exists.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ProfilingSwitches, NoneSetStartsNoThreadWritesNoFileAndNoLine) {
  norvex::TempDir cwd;
  const size_t before = threads();
  Log log;
  auto session = start({}, log);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(threads(), before);
  EXPECT_EQ((*session)->pprofAddress(), "");
  EXPECT_FALSE((*session)->cpuProfiling());
  EXPECT_EQ((*session)->backgroundLoops(), 0u);
  EXPECT_TRUE((*session)->Close());
  // The second call checks that closing twice succeeds.
  EXPECT_TRUE((*session)->Close());
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// Figures: a session with no variable set, from the start to its close, and one memory line.
TEST(ProfilingSwitches, FiguresOfAnIdleSessionAndAMemoryLine) {
  norvex::TempDir cwd;
  using Us = std::chrono::duration<double, std::micro>;
  // Takes its vector by value, so sorting leaves the caller's samples in order. With 50 samples it
  // returns index 25, the upper of the two middle ones. An empty vector must not be passed.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> idle, line;
  for (int i = 0; i < 50; ++i) {
    Log log;
    // The clock starts after the log file is made and is read after Close, so neither creating the
    // file nor destroying the session is counted. The figures are only printed; no limit is
    // asserted, which keeps a slow machine from failing the test.
    const auto began = std::chrono::steady_clock::now();
    auto session = start({}, log);
    ASSERT_TRUE(session) << session.error().Text();
    EXPECT_TRUE((*session)->Close());
    idle.push_back(Us(std::chrono::steady_clock::now() - began).count());
  }
  for (int i = 0; i < 50; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const std::string text = memstatsLine();
    line.push_back(Us(std::chrono::steady_clock::now() - began).count());
    ASSERT_FALSE(text.empty());
  }
  std::printf(
      "figure: idle profiling session start and close, median %.0f us (max %.0f); memory line, "
      "median %.0f us (max %.0f)\n",
      median(idle), *std::max_element(idle.begin(), idle.end()), median(line),
      *std::max_element(line.begin(), line.end()));
}

TEST(ProfilingSwitches, WhatEachVariableStarts) {
  struct Case {
    const char* name;
    Env env;
    std::string address;  // the bound address's start; "" for no server
    size_t loops;
  };
  // Zero and negative intervals are valid values that start no loop. A snapshot interval without
  // its folder is not even parsed, which is why "not a duration" passes here. Spaces around a
  // number are accepted, and a value of nothing but blanks counts as unset. An address without a
  // host, ":0", must bind to loopback and not to all interfaces.
  const Case cases[] = {
      {"memstats 0", {{"DOVAVAROD_MEMSTATS_EVERY", "0"}}, "", 0},
      {"memstats negative", {{"DOVAVAROD_MEMSTATS_EVERY", "-2s"}}, "", 0},
      {"memstats 1h", {{"DOVAVAROD_MEMSTATS_EVERY", "1h"}}, "", 1},
      {"snapshot every alone", {{"DOVAVAROD_HEAP_SNAPSHOT_EVERY", "not a duration"}}, "", 0},
      {"mutex -1", {{"DOVAVAROD_MUTEX_PROFILE_FRACTION", "-1"}}, "", 0},
      {"mutex and block",
       {{"DOVAVAROD_MUTEX_PROFILE_FRACTION", " 5 "}, {"DOVAVAROD_BLOCK_PROFILE_RATE", "0"}},
       "",
       0},
      {"blank values", {{"DOVAVAROD_PPROF_ADDR", "  "}, {"DOVAVAROD_MEMSTATS_EVERY", "\t"}}, "", 0},
      {":0 binds 127.0.0.1", {{"DOVAVAROD_PPROF_ADDR", ":0"}}, "127.0.0.1:", 0},
      {"localhost", {{"DOVAVAROD_PPROF_ADDR", "localhost:0"}}, "127.0.0.1:", 0},
      {"127.0.0.1", {{"DOVAVAROD_PPROF_ADDR", "127.0.0.1:0"}}, "127.0.0.1:", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto session = start(c.env, log);
    ASSERT_TRUE(session) << session.error().Text();
    const std::string address = (*session)->pprofAddress();
    if (c.address.empty()) {
      EXPECT_EQ(address, "");
    } else {
      EXPECT_TRUE(address.starts_with(c.address)) << address;
      // Port 0 asks the kernel for a free port, so the address reported must be the one really
      // bound, not the one requested.
      EXPECT_GT(portOf(address), 0);
      EXPECT_NE(log.text().find("DovavaROD profiling: pprof listening on http://" + address +
                                "/debug/pprof/\n"),
                std::string::npos)
          << log.text();
    }
    EXPECT_EQ((*session)->backgroundLoops(), c.loops);
    EXPECT_TRUE((*session)->Close());
  }
}

TEST(ProfilingSwitches, BadValuesStopTheLaunchWithTheirError) {
  // A port taken by someone else.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the kernel picks a free one; getsockname then tells which, and
  // that number goes into the address expected to fail.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string takenAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  struct Case {
    Env env;
    std::string error;
  };
  // Each error names the variable or address at fault and then the cause. "5" fails because a
  // duration needs a unit. 99999999999999999999 is well formed but above the 64-bit maximum of
  // 9223372036854775807, so it is reported as out of range and not as bad syntax.
  const Case cases[] = {
      {{{"DOVAVAROD_PPROF_ADDR", "10.0.0.1:6060"}},
       "listen pprof \"10.0.0.1:6060\": only loopback addresses are allowed"},
      {{{"DOVAVAROD_PPROF_ADDR", "0.0.0.0:0"}},
       "listen pprof \"0.0.0.0:0\": only loopback addresses are allowed"},
      {{{"DOVAVAROD_PPROF_ADDR", "[::]:0"}},
       "listen pprof \"[::]:0\": only loopback addresses are allowed"},
      {{{"DOVAVAROD_PPROF_ADDR", "example.org:80"}},
       "listen pprof \"example.org:80\": only loopback addresses are allowed"},
      {{{"DOVAVAROD_PPROF_ADDR", "127.0.0.1"}},
       "listen pprof \"127.0.0.1\": listen tcp: address 127.0.0.1: missing port in address"},
      {{{"DOVAVAROD_PPROF_ADDR", "127.0.0.1:http"}},
       "listen pprof \"127.0.0.1:http\": listen tcp: address 127.0.0.1:http: invalid port"},
      {{{"DOVAVAROD_PPROF_ADDR", takenAddr}},
       "listen pprof \"" + takenAddr + "\": listen tcp " + takenAddr +
           ": bind: address already in use"},
      {{{"DOVAVAROD_MEMSTATS_EVERY", "5"}},
       "parse DOVAVAROD_MEMSTATS_EVERY: time: missing unit in duration \"5\""},
      {{{"DOVAVAROD_HEAP_SNAPSHOT_DIR", "/tmp/never-made"}, {"DOVAVAROD_HEAP_SNAPSHOT_EVERY", "x"}},
       "parse DOVAVAROD_HEAP_SNAPSHOT_EVERY: time: invalid duration \"x\""},
      {{{"DOVAVAROD_MUTEX_PROFILE_FRACTION", "1.5"}},
       "parse DOVAVAROD_MUTEX_PROFILE_FRACTION: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {{{"DOVAVAROD_BLOCK_PROFILE_RATE", "99999999999999999999"}},
       "parse DOVAVAROD_BLOCK_PROFILE_RATE: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Log log;
    auto session = start(c.env, log);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().Text(), c.error);
  }
  ::close(taken);
  // The bad interval came with a valid folder, so this shows that the interval is checked before
  // the folder is made.
  EXPECT_FALSE(fs::exists("/tmp/never-made"));
}

TEST(ProfilingSwitches, AFailedStartStillWritesTheRequestedHeapProfileAndStopsTheServer) {
  norvex::TempDir tmp;
  const fs::path heap = tmp.path() / "deep" / "er" / "heap.pprof";
  Log log;
  // The memory statistics interval is the bad value. By then the server is listening and the heap
  // path is known, so the failed start has both to undo and to finish.
  auto session = start({{"DOVAVAROD_PPROF_ADDR", "127.0.0.1:0"},
                        {"DOVAVAROD_HEAP_PROFILE", heap.string()},
                        {"DOVAVAROD_MEMSTATS_EVERY", "often"}},
                       log);
  ASSERT_FALSE(session);
  // The parse error is the one returned, even in a build where writing the heap profile fails as
  // well.
  EXPECT_EQ(session.error().Text(),
            "parse DOVAVAROD_MEMSTATS_EVERY: time: invalid duration \"often\"");
#ifdef DOVAVAROD_HAVE_HEAP_PROFILER
  EXPECT_EQ(modeOf(heap), 0600u);
  EXPECT_GT(fs::file_size(heap), 0u);
#else
  EXPECT_FALSE(fs::exists(heap)) << "no profile, no file";
#endif
  // Holds in both builds: the missing folders are made, each with mode 0700, before it is known
  // whether a profile can be had.
  EXPECT_EQ(modeOf(tmp.path() / "deep"), 0700u);
  EXPECT_EQ(modeOf(tmp.path() / "deep" / "er"), 0700u);
  // The server that had started is gone with the session.
  std::smatch m;
  const std::string text = log.text();
  // No session was returned to ask for its address, so the port is taken from the log line.
  ASSERT_TRUE(
      std::regex_search(text, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)/")));
  EXPECT_EQ(get(static_cast<uint16_t>(std::stoi(m[1].str())), "/debug/pprof/cmdline").status, 0);
}

TEST(ProfilingSwitches, TheEndpointsAnswerOverLoopback) {
  Log log;
  auto session = start({{"DOVAVAROD_PPROF_ADDR", ":0"}}, log);
  ASSERT_TRUE(session) << session.error().Text();
  const uint16_t port = portOf((*session)->pprofAddress());

  const Reply cmdline = get(port, "/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The reply carries the command line of the running process, so this depends on the test
  // binary's name containing dovavarod_launch_test.
  EXPECT_NE(cmdline.body.find("dovavarod_launch_test"), std::string::npos) << cmdline.body;

  const Reply index = get(port, "/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"cmdline\""), std::string::npos) << index.body;

  // A known endpoint that this program cannot serve answers 501; unknown paths, inside or outside
  // /debug/pprof/, answer 404.
  EXPECT_EQ(get(port, "/debug/pprof/trace?seconds=1").status, 501);
  EXPECT_EQ(get(port, "/debug/pprof/goroutine").status, 404);
  EXPECT_EQ(get(port, "/elsewhere").status, 404);
  EXPECT_EQ(get(port, "/debug/pprof/symbol").body, "num_symbols: 1\n");

  const auto began = std::chrono::steady_clock::now();
  const Reply profile = get(port, "/debug/pprof/profile?seconds=1");
  if (kCPUBuiltIn) {
    EXPECT_EQ(profile.status, 200);
    EXPECT_FALSE(profile.body.empty());
    // The request is held open while samples are collected, so an answer in under a second would
    // mean that the seconds parameter was ignored.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  } else {
    EXPECT_EQ(profile.status, 501);
    EXPECT_EQ(profile.body, "Could not enable CPU profiling: profiling support not built in\n");
  }

  // Something that is no request gets a 400, and the server goes on.
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string junk = "\x16\x03\x01 hello\r\n\r\n";
    (void)!::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    // Zero-filled and received into with one byte to spare, so the text stays terminated when it
    // is turned into a string.
    char buf[64] = {};
    pollfd p{fd, POLLIN, 0};
    // A server that never answers fails the test after 10 seconds instead of hanging in recv.
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 400 ")) << buf;
    ::close(fd);
  }
  EXPECT_EQ(get(port, "/debug/pprof/cmdline").status, 200);

  EXPECT_TRUE((*session)->Close());
  EXPECT_EQ(get(port, "/debug/pprof/cmdline").status, 0);  // nothing listens any more
  EXPECT_TRUE((*session)->Close());
}

TEST(ProfilingSwitches, AProfileInProgressDoesNotHoldTheCloseBeyondItsLimit) {
  Log log;
  auto session = start({{"DOVAVAROD_PPROF_ADDR", ":0"}}, log);
  ASSERT_TRUE(session) << session.error().Text();
  const uint16_t port = portOf((*session)->pprofAddress());
  if (!kCPUBuiltIn) GTEST_SKIP() << "CPU profiles are not built in";
  // Asks for 60 seconds of profile but gives up after 30, so the join below ends even if the
  // server never drops the connection.
  std::thread client([port] { (void)get(port, "/debug/pprof/profile?seconds=60", 30s); });
  // Gives the request time to reach the server and start profiling before the close.
  std::this_thread::sleep_for(300ms);
  const auto began = std::chrono::steady_clock::now();
  auto closed = (*session)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_FALSE(closed);
  // Running out of time is reported as an error and not swallowed, so the caller learns that a
  // request was cut off.
  EXPECT_EQ(closed.error().Text(), "context deadline exceeded");
  client.join();
}

TEST(ProfilingSwitches, ProfileFilesAndFoldersArePrivate) {
  norvex::TempDir tmp;
  const fs::path cpu = tmp.path() / "cpu" / "run.pprof";
  const fs::path heap = tmp.path() / "heap" / "end.pprof";
  Log log;
  auto session = start(
      {{"DOVAVAROD_CPU_PROFILE", cpu.string()}, {"DOVAVAROD_HEAP_PROFILE", heap.string()}}, log);
  // The CPU switch is handled before the heap switch, so a start that fails here has no heap path
  // recorded and nothing to write on the way out.
  if (!kCPUBuiltIn) {
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().Text(), "start CPU profile: profiling support not built in");
    // The heap profile was not read yet when the CPU profile failed.
    EXPECT_FALSE(fs::exists(heap));
    return;
  }
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_TRUE((*session)->cpuProfiling());
  EXPECT_NE(log.text().find("DovavaROD profiling: CPU profile writing to " + cpu.string() + "\n"),
            std::string::npos);
  // Busy for a moment so that the profile has samples.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  // A CPU profile samples consumed processor time, so sleeping would leave it without samples;
  // volatile keeps the compiler from removing the loop.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  // The files are checked only after the close, which ends the CPU profile and writes the heap
  // profile.
  auto closed = (*session)->Close();
  EXPECT_EQ(modeOf(cpu.parent_path()), 0700u);
  EXPECT_EQ(modeOf(cpu), 0600u);
  EXPECT_GT(fs::file_size(cpu), 0u);
  // The heap profile needs the gperftools allocator in the process; without it the close says
  // so and leaves no file.
  EXPECT_EQ(modeOf(heap.parent_path()), 0700u);
#ifdef DOVAVAROD_HAVE_HEAP_PROFILER
  EXPECT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(modeOf(heap), 0600u);
  EXPECT_GT(fs::file_size(heap), 0u);
#else
  // Close reports the heap failure although the CPU profile was written in full, as the checks
  // above show.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "write heap profile: profiling support not built in");
  EXPECT_FALSE(fs::exists(heap));
#endif
}

TEST(ProfilingSwitches, TheLoopsWriteTheirLinesUntilClosed) {
  norvex::TempDir tmp;
  const fs::path snapshots = tmp.path() / "snaps";
  Log log;
  auto session = start({{"DOVAVAROD_MEMSTATS_EVERY", "40ms"},
                        {"DOVAVAROD_HEAP_SNAPSHOT_DIR", snapshots.string()},
                        {"DOVAVAROD_HEAP_SNAPSHOT_EVERY", "40ms"}},
                       log);
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ((*session)->backgroundLoops(), 2u);
  // The only capture group is the goroutines figure, which is checked as a thread count below; gc
  // is expected to be 0 in this program.
  const std::regex memstats(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d DovavaROD profiling: alloc=\\d+MB "
      "heap_inuse=\\d+MB heap_idle=\\d+MB sys=\\d+MB goroutines=(\\d+) gc=0\n");
  // Accepts both the success line and the failure line, since a build without the heap profiler
  // still tries at each interval and logs the outcome. Names look like heap-20060102-150405.pprof.
  const std::regex snapshot("DovavaROD profiling: (wrote heap snapshot |heap snapshot )" +
                            snapshots.string() + "/heap-\\d{8}-\\d{6}\\.pprof");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string text;
  // Polls until both loops have written, so a fast machine leaves early and a slow one has up to
  // 20 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    text = log.text();
    if (std::regex_search(text, memstats) && std::regex_search(text, snapshot)) break;
    std::this_thread::sleep_for(20ms);
  }
  std::smatch m;
  // The match refers into text, so text must stay unchanged while m is read.
  ASSERT_TRUE(std::regex_search(text, m, memstats)) << text;
  EXPECT_GE(std::stoi(m[1].str()), 3);  // this thread and the two loops at least
  ASSERT_TRUE(std::regex_search(text, snapshot)) << text;
  EXPECT_EQ(modeOf(snapshots), 0700u);
  EXPECT_TRUE((*session)->Close());
  const std::string closedText = log.text();
  // More than three 40 ms intervals, enough for a loop that survived the close to show itself.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(log.text(), closedText);  // no loop writes after the close
}

TEST(ProfilingSwitches, ASnapshotFolderThatCannotBeMadeIsLoggedOnce) {
  norvex::TempDir tmp;
  // A path below a regular file can never be made into a folder, whatever rights the test runs
  // with.
  const fs::path file = tmp.path() / "a-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  Log log;
  auto session = start({{"DOVAVAROD_HEAP_SNAPSHOT_DIR", (file / "snaps").string()},
                        {"DOVAVAROD_HEAP_SNAPSHOT_EVERY", "10ms"}},
                       log);
  // Unlike an unreadable value, a folder that cannot be made does not stop the launch; the loop
  // logs it while running.
  ASSERT_TRUE(session) << session.error().Text();
  const std::string expected =
      "DovavaROD profiling: heap snapshot dir " + (file / "snaps").string() + ": ";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (log.text().find(expected) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Ten more intervals of 10 ms: a loop that kept retrying would log the same failure again and
  // break the line count below.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*session)->Close());
  const std::string text = log.text();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // Counts every line in the log, so neither the loop nor the close may add another one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace dovavarod::launch
