/*
 * Runs a child program over two pipes and gives timed, line-by-line access to its output. Start
 * spawns it and hands the parent's pipe ends to a ChildProcess, which then owns both descriptors
 * and the pid. A value of -1 marks each of these as gone, so cleanup after a move, a Wait or an
 * earlier close does nothing twice. Wait does not drain stdout, so a child with more output than
 * the pipe holds must be read first.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "norvex/base/format.h"

extern char** environ;

namespace interop {
namespace {

constexpr size_t kMaxLine = 1 << 20;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A normal exit with code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int exitCode(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

norvex::Result<ChildProcess> ChildProcess::Start(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& dir) {
  int in[2];
  int out[2];
  // Without close-on-exec the child would inherit in[1], the write end of its own stdin, and would
  // not see end of input after CloseStdin.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return norvex::Fail(norvex::Errorf("start %s: pipe: %s", program, std::strerror(errno)));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return norvex::Fail(norvex::Errorf("start %s: pipe: %s", program, std::strerror(err)));
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);

  // dup2 onto 0 and 1 clears close-on-exec there, so only those two ends reach the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Changes directory in the child only, before the exec, so a relative program path is resolved
  // from dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so rc is read here and not errno. The parent has
  // dropped out[1] by now; holding it would keep ReadLine from ever seeing end of output.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return norvex::Fail(norvex::Errorf("start %s: %s", program, std::strerror(rc)));
  }
  return ChildProcess(pid, in[1], out[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  closeFd(in_);
  closeFd(out_);
  // The guard matters: kill with pid -1 would signal every process we may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

norvex::Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  // Fixed once, so interrupted polls and partial lines do not extend the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines come first, so they are returned even after end of output or with a limit of
    // zero.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (buffered_.size() > kMaxLine) {
      return norvex::Fail(norvex::NewError("child printed a line over 1 MiB"));
    }
    if (out_ < 0) {
      return norvex::Fail(ErrChildEOF);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait forever.
    if (left.count() <= 0) {
      return norvex::Fail(ErrChildTimeout);
    }
    pollfd p{.fd = out_, .events = POLLIN, .revents = 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return norvex::Fail(norvex::Errorf("poll: %s", std::strerror(errno)));
    }
    if (n == 0) {
      continue;  // the deadline check above ends the loop
    }
    char chunk[4096];
    ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return norvex::Fail(norvex::Errorf("read: %s", std::strerror(errno)));
    }
    // The next pass finds out_ at -1 and returns ErrChildEOF; an unfinished last line stays in
    // buffered_.
    if (got == 0) {
      closeFd(out_);
      continue;
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

// Has no time limit: it blocks while the pipe is full and the child does not read.
norvex::Result<void> ChildProcess::Write(std::string_view text) {
  if (in_ < 0) {
    return norvex::Fail(norvex::NewError("child's input is closed"));
  }
  // SIGPIPE is blocked on this thread for the write, and one it raised is taken before the mask
  // is restored, so a dead child does not end the test binary.
  sigset_t pipe;
  sigset_t old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  int err = 0;
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      err = errno;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // If the caller already had SIGPIPE blocked, a pending one is left in place. The zero timeout
  // keeps sigtimedwait from blocking.
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec none{};
    while (::sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err != 0) {
    return norvex::Fail(norvex::Errorf("write to child: %s", std::strerror(err)));
  }
  return {};
}

void ChildProcess::CloseStdin() { closeFd(in_); }

norvex::Result<int> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) {
    return norvex::Fail(norvex::NewError("no child to wait for"));
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the pid may be reused, so release must not signal it.
      pid_ = -1;
      return exitCode(status);
    }
    if (r < 0 && errno != EINTR) {
      return norvex::Fail(norvex::Errorf("waitpid: %s", std::strerror(errno)));
    }
    // Tested after waitpid, so even a zero limit checks the child once.
    if (std::chrono::steady_clock::now() >= deadline) {
      release();
      return norvex::Fail(ErrChildTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace interop
