/*
 * Turns the DOVAVAROD_* environment switches into running profilers. startRuntimeProfileSession
 * reads them and fills a session with a pprof HTTP server, a CPU profile, background loops and the
 * path of a last heap profile; Close() stops these in an order the later steps depend on. The
 * server's connection threads enter at servePprof. The CPU and heap profilers belong to the whole
 * process, so their state sits in globals under a mutex each. Build macros decide which profilers
 * exist, and a request for an absent one fails with errNotBuiltIn.
 */
#include "dovavarod/launch/profiling.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "norvex/base/fs.h"
#include "norvex/base/oserror.h"
#include "norvex/base/strconv.h"
#include "norvex/base/text.h"

#ifdef DOVAVAROD_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif
#ifdef DOVAVAROD_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension_c.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator statistics (its allocator_interface.h, not installed with every
// compiler).
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_heap_size();
size_t __sanitizer_get_free_bytes();
}
#endif

namespace dovavarod::launch {
namespace {

using norvex::Duration;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// The HTTP handlers test for this error to answer 501; their other profiler failures, such as a
// CPU profiler in use, become 500.
const norvex::Error errNotBuiltIn = norvex::NewError("profiling support not built in");
const norvex::Error errCPUInUse = norvex::NewError("cpu profiling already in use");
constexpr Duration kDefaultSnapshotEvery = std::chrono::seconds(15);
// A request that runs longer, such as a 30 second CPU profile, has its context ended when the
// session closes, and Close() then reports the exceeded deadline.
constexpr auto kServerShutdownLimit = std::chrono::seconds(2);

// An unset variable reads as empty, so unset and empty switches mean the same.
std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

// The profiler is one per process: the session's own profile and a profile asked for over
// HTTP take turns.
std::mutex gCPUMu;
// Guarded by gCPUMu; true from a successful cpuStart until cpuStop.
bool gCPUBusy = false;

Result<void> cpuStart(const std::string& path) {
  std::lock_guard lock(gCPUMu);
  if (gCPUBusy) return Fail(errCPUInUse);
#ifdef DOVAVAROD_HAVE_GPERFTOOLS
  // ProfilerStart returns 0 on failure. The busy flag is then still false, so a later start can
  // try again.
  if (ProfilerStart(path.c_str()) == 0) return Fail(Errorf("cannot write %s", path));
  gCPUBusy = true;
  return {};
#else
  (void)path;
  return Fail(errNotBuiltIn);
#endif
}

// Call this only after one's own successful cpuStart: it does not know who started the profile and
// would end someone else's.
void cpuStop() {
  std::lock_guard lock(gCPUMu);
#ifdef DOVAVAROD_HAVE_GPERFTOOLS
  if (gCPUBusy) ProfilerStop();
#endif
  gCPUBusy = false;
}

// The heap profiler lives in the gperftools allocator. A build that links it starts the profiler
// for the sessions that ask for heap profiles and stops it when the last of them closes; its own
// periodic dumps go to a private folder that goes with it.
#ifdef DOVAVAROD_HAVE_TCMALLOC
std::mutex gHeapMu;
// Guarded by gHeapMu together with gHeapDumpDir, which names a folder just while this count is
// above zero.
int gHeapSessions = 0;
std::string gHeapDumpDir;

// The heap profiler announces its start and stop on standard error, where this program's log
// lines go; they are sent nowhere. The switches start before anything else and stop after it,
// so no other line is written meanwhile.
template <class F>
void withoutStandardError(F f) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Descriptor 2 is replaced only when a copy of it exists, since there would be no way back
  // otherwise. If either call failed, f still runs, with its messages visible.
  if (saved >= 0 && null >= 0) (void)::dup2(null, 2);
  f();
  if (saved >= 0) {
    (void)::dup2(saved, 2);
    (void)::close(saved);
  }
  if (null >= 0) (void)::close(null);
}
#endif

// True means the caller holds one share of the running profiler and owes one heapProfilerRelease;
// false means nothing was taken. Only the first share starts the profiler, later ones just raise
// the count.
bool heapProfilerAcquire() {
#ifdef DOVAVAROD_HAVE_TCMALLOC
  std::lock_guard lock(gHeapMu);
  if (gHeapSessions == 0) {
    if (IsHeapProfilerRunning() != 0) return false;  // started by the environment: left alone
    std::string dir = (std::filesystem::temp_directory_path() / "dovavarod-heap-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so dir holds the real folder
    // afterwards.
    if (::mkdtemp(dir.data()) == nullptr) return false;
    withoutStandardError([&] { HeapProfilerStart((dir + "/dump").c_str()); });
    gHeapDumpDir = std::move(dir);
  }
  ++gHeapSessions;
  return true;
#else
  return false;
#endif
}

void heapProfilerRelease() {
#ifdef DOVAVAROD_HAVE_TCMALLOC
  std::lock_guard lock(gHeapMu);
  // With two sessions the first release goes from 2 to 1 and returns; the second reaches 0 and
  // stops the profiler. A release without a share changes nothing.
  if (gHeapSessions == 0 || --gHeapSessions > 0) return;
  withoutStandardError([] { HeapProfilerStop(); });
  std::error_code ec;
  // The dumps can go only after the profiler has stopped writing them. The error code form keeps a
  // failed removal from throwing.
  std::filesystem::remove_all(gHeapDumpDir, ec);
  gHeapDumpDir.clear();
#endif
}

// The heap profile of the gperftools heap profiler running in this process.
Result<std::string> heapProfileBytes() {
#ifdef DOVAVAROD_HAVE_GPERFTOOLS
  // Looked up rather than linked: a build without the gperftools allocator (a sanitized build
  // cannot have it at all) still finds it when it is preloaded.
  using RunningFn = int (*)();
  using ProfileFn = char* (*)();
  auto running = reinterpret_cast<RunningFn>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  auto profile = reinterpret_cast<ProfileFn>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  // Both functions must be found and the profiler must be running; otherwise the answer is
  // errNotBuiltIn, even in a build that has gperftools.
  if (running != nullptr && profile != nullptr && running() != 0) {
    char* bytes = profile();
    if (bytes == nullptr) return Fail(Errorf("the heap profiler gave no profile"));
    // The profile is a NUL-terminated string from malloc that the caller has to free, so it is
    // copied first.
    std::string out(bytes);
    std::free(bytes);
    return out;
  }
#endif
  return Fail(errNotBuiltIn);
}

// The folder of path, made with its parents (0700), then the file (0600), truncated.
Result<int> createProfileFile(const std::string& path, const char* dirError,
                              const char* fileError) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent and needs no folder.
  if (!dir.empty()) {
    if (auto made = norvex::MkdirAll(dir, 0700); !made) {
      return Fail(Errorf("%s: %w", dirError, made.error()));
    }
  }
  // The caller owns the returned descriptor and must close it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("%s: %w", fileError, norvex::PathError("open", path, errno)));
  return fd;
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A write may take only part of the data; the loop goes on with the rest and repeats a call
    // that a signal interrupted.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(norvex::PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string localStamp(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form is needed because the loops and the server's thread can ask for a stamp at
  // the same time.
  localtime_r(&now, &local);
  // Formats must fit in 32 bytes with the final NUL, as strftime leaves the buffer unspecified
  // otherwise. The longest one used here, the log's date and time, needs 19 + 1.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, format, &local);
  return stamp;
}

// Linux lists one entry per thread in this folder, beside "." and "..", which are skipped. The
// result is 0 when the folder cannot be opened.
size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

std::string readCmdline() {
  auto raw = norvex::ReadFile("/proc/self/cmdline");
  std::string out = raw ? *raw : std::string();
  if (!out.empty() && out.back() == '\0') out.pop_back();  // the arguments joined by NULs
  return out;
}

HttpResponse serveCPUProfile(const norvex::Context& ctx, const HttpRequest& req) {
  auto seconds = norvex::ParseInt(queryValue(req.query, "seconds"));
  // A missing, malformed, zero or negative value means 30 seconds.
  const int64_t sec = seconds && *seconds > 0 ? *seconds : 30;
  // The profiler writes to a path; a private folder keeps the file to this process.
  std::string dir = (std::filesystem::temp_directory_path() / "dovavarod-cpu-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    return HttpResponse::text(500, "Could not enable CPU profiling: " +
                                       norvex::PathError("mkdtemp", dir, errno).Text() + "\n");
  }
  const std::string path = dir + "/profile";
  HttpResponse res;
  // Fails at once when a session or another request is already profiling; nothing waits for its
  // turn. The folder is removed below whatever the outcome.
  if (auto started = cpuStart(path); !started) {
    res = HttpResponse::text(norvex::IsError(started.error(), errNotBuiltIn) ? 501 : 500,
                             "Could not enable CPU profiling: " + started.error().Text() + "\n");
  } else {
    (void)ctx.WaitFor(std::chrono::seconds(sec));  // a shutdown ends it early
    // Has to come before the read, since the profiler completes the file when it stops.
    cpuStop();
    auto bytes = norvex::ReadFile(path);
    if (!bytes) {
      res = HttpResponse::text(500, "Could not read CPU profile: " + bytes.error().Text() + "\n");
    } else {
      res = HttpResponse::attachment(std::move(*bytes), "profile");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return res;
}

// The names of the addresses the request lists ("0x1234+0x5678"), as far as the dynamic symbol
// table knows them.
HttpResponse serveSymbol(const HttpRequest& req) {
  // A pprof client only looks at whether this number is zero; 1 says that names can be looked up
  // and is not a count.
  std::string out = "num_symbols: 1\n";
  // Clients post long address lists in the body; any other method passes them as the raw query,
  // where '+' is still the separator.
  const std::string& words = req.method == "POST" ? req.body : req.query;
  size_t at = 0;
  while (at < words.size()) {
    size_t end = words.find('+', at);
    if (end == std::string::npos) end = words.size();
    std::string word(norvex::TrimSpace(std::string_view(words).substr(at, end - at)));
    at = end + 1;
    if (word.starts_with("0x") || word.starts_with("0X")) word.erase(0, 2);
    char* rest = nullptr;
    const unsigned long long addr = std::strtoull(word.c_str(), &rest, 16);
    // strtoull stops at the first character that is not hex, so a word with anything left over is
    // skipped and the remaining words are still answered.
    if (word.empty() || rest == nullptr || *rest != '\0') continue;
    Dl_info info{};
    // dladdr can succeed by finding the containing library without a symbol near the address;
    // dli_sname is null then and the address is left out.
    if (::dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &info) != 0 &&
        info.dli_sname != nullptr) {
      // Holds only the address, at most "0x", 16 digits, a space and the NUL, 20 bytes in all; the
      // name can be of any length and is appended separately.
      char line[64];
      std::snprintf(line, sizeof line, "%#llx ", addr);
      out += line;
      out += info.dli_sname;
      out += '\n';
    }
  }
  return HttpResponse::text(200, std::move(out));
}

HttpResponse serveIndex() {
  // The links are relative and resolve under /debug/pprof/, the only path that serves this page.
  // Heap and CPU profiles are listed just in builds that have gperftools.
  std::string body =
      "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Types of profiles available:<br>\n<ul>\n";
#ifdef DOVAVAROD_HAVE_GPERFTOOLS
  body += "<li><a href=\"heap\">heap</a>: live heap objects (with the gperftools allocator)</li>\n";
  body +=
      "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile over the given seconds</li>\n";
#endif
  body += "<li><a href=\"cmdline\">cmdline</a>: the program's command line</li>\n";
  body += "<li><a href=\"symbol\">symbol</a>: names of program addresses</li>\n";
  body += "</ul>\n</body>\n</html>\n";
  HttpResponse page = HttpResponse::text(200, std::move(body));
  page.contentType = "text/html; charset=utf-8";
  return page;
}

HttpResponse servePprof(const norvex::Context& ctx, const HttpRequest& req) {
  constexpr std::string_view kPrefix = "/debug/pprof/";
  if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
    return HttpResponse::text(405, "method not allowed\n");
  }
  // The prefix includes the final slash, so "/debug/pprof" without it is a 404 as well.
  if (!req.path.starts_with(kPrefix)) return HttpResponse::text(404, "404 page not found\n");
  const std::string name = req.path.substr(kPrefix.size());
  if (name.empty()) return serveIndex();
  if (name == "cmdline") return HttpResponse::text(200, readCmdline());
  // Blocks this connection's thread for the whole sampling time; other requests go on, each on its
  // own thread.
  if (name == "profile") return serveCPUProfile(ctx, req);
  if (name == "symbol") return serveSymbol(req);
  if (name == "trace") {
    return HttpResponse::text(501, "execution traces are not available in this program\n");
  }
  if (name == "heap") {
    auto bytes = heapProfileBytes();
    if (!bytes) {
      return HttpResponse::text(norvex::IsError(bytes.error(), errNotBuiltIn) ? 501 : 500,
                                "Could not write heap profile: " + bytes.error().Text() + "\n");
    }
    return HttpResponse::attachment(std::move(*bytes), "heap");
  }
  return HttpResponse::text(404, "Unknown profile\n");
}

}  // namespace

void profileLog(std::FILE* out, const std::string& message) {
  const std::string line = localStamp("%Y/%m/%d %H:%M:%S") + " " + message + "\n";
  // The finished line goes out in one call, and stdio locks the stream for each call, so lines
  // from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string memstatsLine() {
  // A counter that the allocator does not supply stays 0 in the line.
  size_t alloc = 0, inuse = 0, idle = 0, sys = 0;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator serves every allocation and the C library's counters stay empty.
  alloc = __sanitizer_get_current_allocated_bytes();
  inuse = alloc;
  idle = __sanitizer_get_free_bytes();
  sys = __sanitizer_get_heap_size();
#elif defined(DOVAVAROD_HAVE_TCMALLOC)
  // The gperftools allocator serves every allocation; the C library's counters stay empty.
  (void)MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &alloc);
  inuse = alloc;
  (void)MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &idle);
  (void)MallocExtension_GetNumericProperty("generic.heap_size", &sys);
#else
  const struct mallinfo2 info = ::mallinfo2();
  // uordblks counts the bytes in use inside the arenas and hblkhd those in separately mapped
  // blocks, so large allocations appear only through the second. sys adds hblkhd to the arena size
  // for the same reason.
  alloc = info.uordblks + info.hblkhd;
  inuse = alloc;
  idle = info.fordblks;
  sys = info.arena + info.hblkhd;
#endif
  constexpr size_t kMB = 1024 * 1024;
  // Division rounds down, so 1.9 MB prints as 1MB. heap_inuse repeats alloc in every build,
  // goroutines carries the number of threads, and gc is a constant 0.
  return "DovavaROD profiling: alloc=" + std::to_string(alloc / kMB) +
         "MB heap_inuse=" + std::to_string(inuse / kMB) +
         "MB heap_idle=" + std::to_string(idle / kMB) + "MB sys=" + std::to_string(sys / kMB) +
         "MB goroutines=" + std::to_string(threadCount()) + " gc=0";
}

Result<void> writeHeapProfile(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // Made before the profile is taken, so a folder that cannot be created is the error reported
  // even when no heap profiler is running.
  if (!dir.empty()) {
    if (auto made = norvex::MkdirAll(dir, 0700); !made) {
      return Fail(Errorf("create heap profile directory: %w", made.error()));
    }
  }
  // The profile is taken before the file is made: an empty file would pass for a profile of
  // nothing.
  auto bytes = heapProfileBytes();
  if (!bytes) return Fail(Errorf("write heap profile: %w", bytes.error()));
  auto fd = createProfileFile(path, "create heap profile directory", "create heap profile");
  if (!fd) return Fail(fd.error());
  Result<void> result;
  if (auto written = writeAll(*fd, *bytes, path); !written) {
    result = Fail(Errorf("write heap profile: %w", written.error()));
  }
  (void)::close(*fd);  // the profile is written or it is not; a failed close changes neither
  // A half-written file is removed, so that what remains at the path is a complete profile or
  // nothing.
  if (!result) (void)::unlink(path.c_str());
  return result;
}

void runHeapSnapshotLoop(const norvex::Context& ctx, const std::string& dir, Duration every,
                         std::FILE* log) {
  if (auto made = norvex::MkdirAll(dir, 0700); !made) {
    profileLog(log, "DovavaROD profiling: heap snapshot dir " + dir + ": " + made.error().Text());
    return;
  }
  // Waits first, so the first snapshot comes one period after the start. The loop ends when the
  // wait is cut short by the context; a failed snapshot is logged and the next one is still tried.
  while (ctx.WaitFor(every)) {
    const std::string path =
        (std::filesystem::path(dir) / ("heap-" + localStamp("%Y%m%d-%H%M%S") + ".pprof")).string();
    if (auto written = writeHeapProfile(path); written) {
      profileLog(log, "DovavaROD profiling: wrote heap snapshot " + path);
    } else {
      profileLog(log, "DovavaROD profiling: heap snapshot " + path + ": " + written.error().Text());
    }
  }
}

void runMemstatsLoop(const norvex::Context& ctx, Duration every, std::FILE* log) {
  while (ctx.WaitFor(every)) profileLog(log, memstatsLine());
}

runtimeProfileSession::runtimeProfileSession(std::FILE* log) : log_(log) {
  // Derived from the background context, so nothing but this session's Close() ends its loops.
  std::tie(ctx_, cancel_) = norvex::WithCancel(norvex::Context::Background());
}

// Close() does its work once, so this adds nothing after an explicit call and otherwise joins the
// threads, which std::thread requires before it is destroyed.
runtimeProfileSession::~runtimeProfileSession() { (void)Close(); }

Result<void> runtimeProfileSession::startPprofServer(const std::string& addr) {
  auto server = pprofServer::listen(addr, servePprof);
  if (!server) return Fail(Errorf("listen pprof %q: %w", addr, server.error()));
  // Stored before the thread starts, because the thread reaches the server through this member.
  server_ = std::move(*server);
  profileLog(log_, "DovavaROD profiling: pprof listening on http://" + server_->boundAddress() +
                       "/debug/pprof/");
  serverTask_ = std::thread([this] {
    // errServerClosed is the normal end after Shutdown(); only other failures are logged.
    if (auto served = server_->serve();
        !served && !norvex::IsError(served.error(), errServerClosed)) {
      profileLog(log_, "DovavaROD profiling: pprof server stopped: " + served.error().Text());
    }
  });
  return {};
}

Result<void> runtimeProfileSession::startCPUProfile(const std::string& path) {
  // Made before the profiler opens the same path, so the file already exists with mode 0600 and
  // folder or permission problems get an error of their own.
  auto fd = createProfileFile(path, "create CPU profile directory", "create CPU profile");
  if (!fd) return Fail(fd.error());
  if (auto started = cpuStart(path); !started) {
    (void)::close(*fd);
    return Fail(Errorf("start CPU profile: %w", started.error()));
  }
  // A descriptor of 0 or more also marks that this session owns the running CPU profile, which is
  // what lets Close() call cpuStop.
  cpuFd_ = *fd;
  profileLog(log_, "DovavaROD profiling: CPU profile writing to " + path);
  return {};
}

template <class F>
void runtimeProfileSession::startLoop(F loop) {
  // The thread gets its own copies of the context and the log pointer and does not touch the
  // session. It writes to the log until Close() has joined it, so the log must stay open that
  // long.
  backgroundGroup_.emplace_back(
      [ctx = ctx_, log = log_, loop = std::move(loop)] { loop(ctx, log); });
}

Result<void> runtimeProfileSession::Close() {
  Result<void> result;
  // A second call skips the block and returns success, whatever the first one returned; a call
  // made meanwhile waits for the first to finish.
  std::call_once(closeOnce_, [&] {
    // Comes first so that the loops wind down while the server is being stopped.
    cancel_();
    if (server_) {
      if (auto down = server_->Shutdown(kServerShutdownLimit);
          !down && !norvex::IsError(down.error(), errServerClosed)) {
        // The first error is the one returned; the steps after it still run, so a failing server
        // does not leave the profilers on.
        result = Fail(down.error());
      }
      if (serverTask_.joinable()) serverTask_.join();
    }
    // The snapshot loop reads the heap profiler, so it has to be over before the release below.
    for (auto& loop : backgroundGroup_) loop.join();
    if (cpuFd_ >= 0) {
      // Completes the profile at the session's path; the descriptor kept since the start is closed
      // after that.
      cpuStop();
      if (::close(cpuFd_) != 0 && result) {
        result = Fail(norvex::SyscallError("close CPU profile", errno));
      }
      cpuFd_ = -1;
    }
    // Written while this session still holds its share of the heap profiler; after the release
    // there might be nothing left to read.
    if (!norvex::TrimSpace(finalHeapPath_).empty()) {
      if (auto written = writeHeapProfile(finalHeapPath_); !written && result) {
        result = Fail(written.error());
      }
    }
    if (heapProfiling_) {
      heapProfilerRelease();
      heapProfiling_ = false;
    }
  });
  return result;
}

Result<std::unique_ptr<runtimeProfileSession>> startRuntimeProfileSession(ProfileOptions options) {
  const EnvLookup env = options.env ? options.env : EnvLookup(processEnv);
  // Values are trimmed, so a switch holding only spaces counts as off.
  const auto read = [&](const char* name) { return std::string(norvex::TrimSpace(env(name))); };
  auto session = std::make_unique<runtimeProfileSession>(options.log);
  const auto failed = [&](norvex::Error err) -> Result<std::unique_ptr<runtimeProfileSession>> {
    (void)session->Close();  // what was started stops; the cause is the failure itself
    return Fail(std::move(err));
  };

  // Every switch that reads the heap needs its profiler running from the start.
  if (!read("DOVAVAROD_PPROF_ADDR").empty() || !read("DOVAVAROD_HEAP_PROFILE").empty() ||
      !read("DOVAVAROD_HEAP_SNAPSHOT_DIR").empty()) {
    // Failing to get the profiler does not stop the launch: the server and the loops still start,
    // and heap requests report their own errors. The flag records whether Close() owes a release.
    session->heapProfiling_ = heapProfilerAcquire();
  }
  if (const std::string addr = read("DOVAVAROD_PPROF_ADDR"); !addr.empty()) {
    if (auto started = session->startPprofServer(addr); !started) return failed(started.error());
  }
  if (const std::string path = read("DOVAVAROD_CPU_PROFILE"); !path.empty()) {
    if (auto started = session->startCPUProfile(path); !started) return failed(started.error());
  }
  // Set after the server and the CPU profile have started, so if either of them fails, the Close()
  // in failed() writes no heap profile.
  session->finalHeapPath_ = read("DOVAVAROD_HEAP_PROFILE");
  if (const std::string dir = read("DOVAVAROD_HEAP_SNAPSHOT_DIR"); !dir.empty()) {
    Duration every = kDefaultSnapshotEvery;
    if (const std::string text = read("DOVAVAROD_HEAP_SNAPSHOT_EVERY"); !text.empty()) {
      auto parsed = norvex::ParseDuration(text);
      if (!parsed) {
        return failed(Errorf("parse DOVAVAROD_HEAP_SNAPSHOT_EVERY: %w", parsed.error()));
      }
      // Zero or a negative period keeps the 15 seconds, while text that is no duration stops the
      // launch.
      if (parsed->count() > 0) every = *parsed;
    }
    // dir and every are captured by value, because the loop outlives this function's variables.
    session->startLoop([dir, every](const norvex::Context& ctx, std::FILE* log) {
      runHeapSnapshotLoop(ctx, dir, every, log);
    });
  }
  if (const std::string text = read("DOVAVAROD_MEMSTATS_EVERY"); !text.empty()) {
    auto every = norvex::ParseDuration(text);
    if (!every) return failed(Errorf("parse DOVAVAROD_MEMSTATS_EVERY: %w", every.error()));
    // Zero or a negative period turns this loop off, unlike the snapshot period above, which falls
    // back to its default.
    if (every->count() > 0) {
      session->startLoop([every = *every](const norvex::Context& ctx, std::FILE* log) {
        runMemstatsLoop(ctx, every, log);
      });
    }
  }
  // Lock contention and blocking have no samplers in this program: the values are checked so
  // that a mistyped one still stops the launch, and change nothing.
  for (const char* name : {"DOVAVAROD_MUTEX_PROFILE_FRACTION", "DOVAVAROD_BLOCK_PROFILE_RATE"}) {
    if (const std::string text = read(name); !text.empty()) {
      if (auto parsed = norvex::ParseInt(text); !parsed) {
        return failed(Errorf("parse %s: %w", name, parsed.error()));
      }
    }
  }
  return session;
}

}  // namespace dovavarod::launch
