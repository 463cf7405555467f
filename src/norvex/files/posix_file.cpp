/*
 * Wraps the POSIX file calls so that failures come back as Result errors carrying the operation,
 * the path and the errno text. Paths are checked for NUL bytes before they reach the kernel. File
 * owns one descriptor, which moves with the object and is closed at most once, with -1 marking an
 * object that holds none.
 */
#include "norvex/files/posix_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "norvex/base/format.h"
#include "norvex/base/oserror.h"
#include "norvex/base/path.h"

namespace norvex::files {
namespace {

// c_str() ends at the first NUL for the kernel, so "a\0b" would silently act on "a". Callers
// report EINVAL instead.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// The modification time becomes one count of nanoseconds: 2 s and 5 ns give 2000000005. The
// seconds are widened before multiplying so that a narrow time_t cannot overflow.
FileStatus fromStat(const struct stat& st) {
  return FileStatus{.Mode = st.st_mode,
                    .Device = st.st_dev,
                    .Inode = st.st_ino,
                    .Size = static_cast<int64_t>(st.st_size),
                    .MTimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                  static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Go's os.LinkError text.
Error linkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return WrapError(Sprintf("%s %s %s: %s", op, from, to, ErrnoText(errnum)),
                   {PathError(op, from, errnum)});
}

}  // namespace

bool FileStatus::IsRegular() const { return S_ISREG(Mode); }
bool FileStatus::IsDir() const { return S_ISDIR(Mode); }
bool FileStatus::IsSymlink() const { return S_ISLNK(Mode); }
// Inode numbers are unique only within a device, so both must match. Two hard links to one file
// compare equal.
bool FileStatus::SameFile(const FileStatus& other) const {
  return Device == other.Device && Inode == other.Inode;
}

// Describes a symlink itself, so IsSymlink can be true here; Stat follows the link and describes
// its target.
Result<FileStatus> Lstat(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("lstat", path, EINVAL));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return fromStat(st);
}

Result<FileStatus> Stat(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("stat", path, EINVAL));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return fromStat(st);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

// A close error is lost here; a caller that needs to know about it calls Close first.
File::~File() { (void)Close(); }

// May return fewer bytes than asked for. For a non-empty span, 0 means end of file.
Result<size_t> File::Read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Fail(PathError("read", name_, errno));
  }
}

// Continues after short writes: if 4 of 10 bytes are taken, the next call starts at byte 4 with 6
// left. On an error, earlier bytes may already be in the file.
Result<void> File::Write(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> File::Seek(int64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return Fail(PathError("seek", name_, errno));
  }
  return {};
}

Result<FileStatus> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", name_, errno));
  return fromStat(st);
}

Result<void> File::Close() {
  if (fd_ < 0) return {};
  // Cleared before the call, so a later Close or the destructor does nothing even if this one
  // fails.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; retrying could close a
  // descriptor another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", name_, errno));
  return {};
}

// O_NOFOLLOW refuses a symlink only as the last path component; links in parent directories are
// still followed. The mask drops set-id and sticky bits, and perm matters only when flags create a
// file.
Result<File> OpenNoFollow(const std::string& path, int flags, mode_t perm) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm & 0777);
    if (fd >= 0) return File(fd, path);
    if (errno == EINTR) continue;
    return Fail(PathError("open", path, errno));
  }
}

Result<File> OpenForReading(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("open", path, EINVAL));
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return File(fd, path);
    if (errno == EINTR) continue;
    return Fail(PathError("open", path, errno));
  }
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

Result<File> CreateTemp(std::string_view prefix) {
  std::string name = FilepathJoin({TempDir(), std::string(prefix) + "XXXXXX"});
  if (hasNul(name)) return Fail(PathError("open", name, EINVAL));
  // mkostemp creates the file exclusively with mode 0600 and retries names of its own.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", name, errno));
  return File(fd, name);
}

Result<void> Remove(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("remove", path, EINVAL));
  if (::unlink(path.c_str()) == 0) return {};
  // Saved at once because rmdir overwrites errno.
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // As Go does: the unlink error unless the path is a directory that rmdir could not remove.
  const int rmdirErr = errno;
  // For a regular file in a read-only directory unlink's EACCES is reported, not rmdir's ENOTDIR;
  // for a directory with entries it is rmdir's ENOTEMPTY.
  return Fail(PathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

Result<void> Mkdir(const std::string& path, mode_t mode) {
  if (hasNul(path)) return Fail(PathError("mkdir", path, EINVAL));
  if (::mkdir(path.c_str(), mode) != 0) return Fail(PathError("mkdir", path, errno));
  return {};
}

// Replaces an existing file at the target, unlike RenameNoReplace.
Result<void> Rename(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return Fail(linkError("rename", from, to, EINVAL));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(linkError("rename", from, to, errno));
  return {};
}

Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return Fail(linkError("rename", from, to, EINVAL));
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These codes can mean that the kernel or filesystem lacks RENAME_NOREPLACE, so the fallback is
  // tried. Others, such as EEXIST for a taken target, are final.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    return Fail(linkError("rename", from, to, err));
  }
  // link also fails if the target exists, which keeps the no-replace rule. Until unlink succeeds
  // the file has both names, so an error from unlink leaves both in place.
  if (::link(from.c_str(), to.c_str()) != 0) return Fail(linkError("rename", from, to, errno));
  if (::unlink(from.c_str()) != 0) return Fail(linkError("rename", from, to, errno));
  return {};
}

// Works on the text and the current directory alone: the path need not exist and symlinks are not
// resolved.
Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return FilepathClean(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SyscallError("getwd", errno));
  return FilepathJoin({std::string_view(buf), path});
}

}  // namespace norvex::files
