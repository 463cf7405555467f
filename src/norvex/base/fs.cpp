/*
 * Creates directory trees, reads whole files and replaces files by renaming a finished copy over
 * them. Failures come back as Result values carrying the operation, the path and the errno text.
 * In ReplaceFile the order is what protects the data: write, sync, close, rename, then sync the
 * directory.
 */
#include "norvex/base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "norvex/base/oserror.h"
#include "norvex/base/path.h"

namespace norvex {

// os.MkdirAll: directories that exist are left as they are, missing ones are made with mode.
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // Parents come first. For "/a/b/" j stops at 3, so the call recurses on "/a"; there j is 1,
  // which ends the recursion before the root.
  if (j > 1) {
    if (auto r = MkdirAll(path.substr(0, j - 1), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it in the meantime, or path names a dir with trailing dots.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// write may accept fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest.
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> ReplaceFile(const std::string& path, std::string_view data) {
  const std::string dir = FilepathDir(path);
  // Go's os.CreateTemp pattern, so a failure names the file the way it always has.
  const std::string pattern = FilepathJoin({dir, Sprintf(".%s.tmp-*", FilepathBase(path))});
  // mkostemp needs six trailing X characters and overwrites them in place, so tmp holds the real
  // name afterwards.
  std::string tmp = pattern.substr(0, pattern.size() - 1) + "XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    return Fail(PathError("createtemp", pattern, errno));
  }
  Result<void> r = writeAll(fd, data, tmp);
  if (r && ::fsync(fd) != 0) r = Fail(PathError("sync", tmp, errno));
  // close runs even after an earlier failure, so the descriptor is not leaked, and testing r keeps
  // the first error.
  if (::close(fd) != 0 && r) r = Fail(PathError("close", tmp, errno));
  if (r && ::rename(tmp.c_str(), path.c_str()) != 0) {
    r = Fail(NewError(Sprintf("rename %s %s: %s", tmp, path, ErrnoText(errno))));
  }
  if (!r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is an entry in the directory, so the directory needs its own fsync to make it
  // durable.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Fail(PathError("open", dir, errno));
  const bool synced = ::fsync(dirFd) == 0;
  const int err = errno;
  ::close(dirFd);
  if (!synced) return Fail(PathError("sync", dir, err));
  return {};
}

}  // namespace norvex
