#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"

namespace interop {

// Raised by ReadLine when the child closed its stdout before a whole line arrived.
inline const norvex::Error ErrChildEOF = norvex::NewError("child closed its output");
// Raised by ReadLine and Wait when the time limit passed first.
inline const norvex::Error ErrChildTimeout = norvex::NewError("child timed out");

// A child process with its stdin and stdout on pipes; its stderr stays ours, so what it says there
// lands in the test log. The child is killed and reaped when the object goes, so a failing test
// leaves neither a stray peer nor a zombie behind.
class ChildProcess {
 public:
  // Starts program (a path; no PATH search) with args in directory dir.
  static norvex::Result<ChildProcess> Start(const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::string& dir);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line of the child's stdout without its newline. A line longer than 1 MiB is an
  // error, as a well-behaved peer never prints one.
  norvex::Result<std::string> ReadLine(std::chrono::milliseconds limit);

  // Writes text to the child's stdin. A child that has gone fails the write with an error, not
  // with SIGPIPE.
  norvex::Result<void> Write(std::string_view text);

  // Signals end of input; a listening peer exits on it.
  void CloseStdin();

  // The exit status once the child exits (128 + signal number when a signal ended it). On timeout
  // the child is killed and ErrChildTimeout returned.
  norvex::Result<int> Wait(std::chrono::milliseconds limit);

  pid_t Pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  void release();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace interop
