#pragma once

// The profiling switches: environment variables, read once when the launch starts, that open
// the profiling endpoints on loopback, write a CPU profile while the program runs and a heap
// profile when it ends, and write heap snapshots and memory statistics at intervals. With none
// of them set nothing starts: no thread, no file, no line.
//
// CPU and heap profiles come from gperftools (pprof format) when the build found it; without
// it those switches fail with "profiling support not built in". The heap profile needs the
// gperftools allocator running its heap profiler in the process (preloaded tcmalloc with
// HEAPPROFILE set); a sanitized build cannot have it. Lines go to standard error, each after
// the local date and time.

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dovavarod/launch/pprof_server.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace dovavarod::launch {

// Reads one environment variable; "" when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

struct ProfileOptions {
  EnvLookup env;            // the process's environment when empty
  std::FILE* log = stderr;  // where the lines go
};

// Writes "2006/01/02 15:04:05 message\n" in local time.
void profileLog(std::FILE* out, const std::string& message);

class runtimeProfileSession {
 public:
  explicit runtimeProfileSession(std::FILE* log);
  ~runtimeProfileSession();
  runtimeProfileSession(const runtimeProfileSession&) = delete;
  runtimeProfileSession& operator=(const runtimeProfileSession&) = delete;

  norvex::Result<void> startPprofServer(const std::string& addr);
  norvex::Result<void> startCPUProfile(const std::string& path);

  // Only the first call does anything; later ones succeed.
  norvex::Result<void> Close();

  // What runs, for the launcher's tests.
  std::string pprofAddress() const { return server_ ? server_->boundAddress() : std::string(); }
  bool cpuProfiling() const { return cpuFd_ >= 0; }
  size_t backgroundLoops() const { return backgroundGroup_.size(); }
  const std::string& finalHeapPath() const { return finalHeapPath_; }

 private:
  friend norvex::Result<std::unique_ptr<runtimeProfileSession>> startRuntimeProfileSession(
      ProfileOptions options);
  template <class F>
  void startLoop(F loop);

  std::FILE* log_;
  norvex::Context ctx_;
  norvex::CancelFunc cancel_;
  std::unique_ptr<pprofServer> server_;
  std::thread serverTask_;  // joined: the server's serving has ended (serverDone)
  int cpuFd_ = -1;
  bool heapProfiling_ = false;  // this session holds the process's heap profiler
  std::string finalHeapPath_;
  std::once_flag closeOnce_;
  std::vector<std::thread> backgroundGroup_;
};

norvex::Result<std::unique_ptr<runtimeProfileSession>> startRuntimeProfileSession(
    ProfileOptions options = {});

// The heap profile in the pprof format, to path (its folder made 0700, the file 0600). A
// profile that cannot be had leaves no file behind.
norvex::Result<void> writeHeapProfile(const std::string& path);

// A heap snapshot every interval into dir, until ctx ends.
void runHeapSnapshotLoop(const norvex::Context& ctx, const std::string& dir, norvex::Duration every,
                         std::FILE* log);

// A memory statistics line every interval, until ctx ends.
void runMemstatsLoop(const norvex::Context& ctx, norvex::Duration every, std::FILE* log);

// The memory statistics line, without its date: "DovavaROD profiling: alloc=…".
std::string memstatsLine();

}  // namespace dovavarod::launch
