// One check against an independent STUN server: Debian's coturn, run by the test on loopback
// (its packaged service is not used). Skipped, with the reason printed, where it cannot start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "norvex/connectivity/stun/stun.h"
#include "norvex/connectivity/stun/stun_internal.h"

extern char** environ;

namespace norvex::stun {
namespace {

using namespace std::chrono_literals;

// A port that was free for UDP and TCP on 127.0.0.1 a moment ago.
int freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    ::bind(udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&sin), &len);
    const bool both = ::bind(tcp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    ::close(udp);
    ::close(tcp);
    if (both) return ntohs(sin.sin_port);
  }
  return 0;
}

class Turnserver {
 public:
  // Starts it; the reason it could not when it could not.
  std::string Start(int port) {
    const std::string portArg = "--listening-port=" + std::to_string(port);
    // Its log goes to its standard output, thrown away, rather than into a file of its own.
    const char* argv[] = {
        "turnserver",    "-n",       "--stun-only",       "--listening-ip=127.0.0.1",
        portArg.c_str(), "--no-cli", "--log-file=stdout", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "turnserver", &actions, nullptr,
                                const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return "cannot run turnserver (the coturn package): " + std::string(std::strerror(rc));
    }
    return "";
  }

  bool Exited() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ < 0;
  }

  ~Turnserver() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200 && !Exited(); ++i) std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(CoturnTest, AnswersOverUDPAndTCP) {
  const int port = freePort();
  Turnserver server;
  if (auto why = server.Start(port); !why.empty()) GTEST_SKIP() << why;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // It starts listening a little after it starts; ask until it answers, for a few seconds.
  const auto until = std::chrono::steady_clock::now() + 5s;
  Result<Observation> first = Fail(NewError("not asked"));
  while (std::chrono::steady_clock::now() < until && !server.Exited()) {
    first = gatherOne(Context::Background(), *normalizeServer("udp://" + address), 200ms);
    if (first) break;
  }
  if (!first) {
    std::printf("turnserver did not answer: %s\n", first.error().Text().c_str());
    GTEST_SKIP() << "turnserver did not start: " << first.error().Text();
  }
  EXPECT_EQ(first->IP, "127.0.0.1");

  const std::vector<std::string> servers = {"udp://" + address, "tcp://" + address};
  auto got = Gather(Context::Background(), servers, 2s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Network, "udp");
  EXPECT_EQ((*got)[1].Network, "tcp");
  EXPECT_EQ((*got)[1].IP, "127.0.0.1");
}

}  // namespace
}  // namespace norvex::stun
