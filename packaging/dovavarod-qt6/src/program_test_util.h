#pragma once

// What the tests of the built program share: a temporary folder, the bounded wait for a child,
// and a profile that stays on this machine (norvex::app::testing::OfflineNetwork).

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "norvex/app/app_test_util.h"
#include "norvex/base/testing/temp_dir.h"
#include "norvex/config/config.h"

namespace dovavarod::testing {

using norvex::TempDir;

// The exit status, or -1 when it did not end by the deadline (then it is killed).
inline int waitFor(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace dovavarod::testing
