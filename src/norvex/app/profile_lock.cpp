#include "norvex/app/profile_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/strconv.h"
#include "norvex/base/text.h"
#include "norvex/base/time.h"

namespace norvex::app {
namespace {

// The holder's pid as its file says, or 0 when the file says nothing readable.
int64_t holderPid(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  const std::string_view text(buf, static_cast<size_t>(n));
  const std::string_view first = TrimSpace(text.substr(0, text.find('\n')));
  constexpr std::string_view kPrefix = "pid ";
  if (!first.starts_with(kPrefix)) return 0;
  auto pid = ParseInt(first.substr(kPrefix.size()));
  return pid && *pid > 0 ? *pid : 0;
}

}  // namespace

Result<std::string> ProfileDataDir(const config::Environment& env) {
  return config::DataDirFor(env);
}

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLock::~ProfileLock() { Release(); }

void ProfileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<ProfileLock> ProfileLock::Acquire(const std::string& dataDir, std::string_view profile,
                                         Time startedAt) {
  const std::string path = FilepathJoin({dataDir, std::string(kProfileLockFile)});
  // Opened without truncating: a second process must not touch what the holder wrote. Close on
  // exec, so that programs this one starts never hold the profile.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("lock profile: %w", PathError("open", path, errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const int64_t pid = holderPid(fd);
      ::close(fd);
      const std::string holder = pid > 0 ? Sprintf(" (pid %d)", pid) : std::string();
      return Fail(
          WrapError(Sprintf("profile %s is already open in another process%s", profile, holder),
                    {ErrProfileInUse}));
    }
    ::close(fd);
    return Fail(Errorf("lock profile: %w", PathError("flock", path, err)));
  }
  // Informative only: who holds the profile and since when.
  const std::string content = Sprintf("pid %d\nstarted %s\n", static_cast<int64_t>(::getpid()),
                                      startedAt.FormatRFC3339Nano());
  // A failed write leaves the lock held all the same; only the note for a second process is
  // missing then.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, content.data(), content.size(), 0);
  return ProfileLock(fd);
}

}  // namespace norvex::app
