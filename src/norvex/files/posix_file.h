#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace norvex::files {

// The few file-system calls the transfer code needs beyond plain reads and writes, with Go's
// error texts ("lstat /x: no such file or directory") through PathError, so that IsError(err,
// ErrNotExist) works on every failure. A path that holds a NUL byte is refused with EINVAL
// before any call: the C string would end at the NUL, and the file opened would not be the one
// named.

// What lstat or fstat reports, with the device and inode that tell two files apart.
struct FileStatus {
  mode_t Mode = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
  int64_t Size = 0;
  int64_t MTimeNanos = 0;  // the last modification, in nanoseconds since the Unix epoch

  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
  // Whether both name the same file (device and inode).
  bool SameFile(const FileStatus& other) const;
};

// The status of path itself, a link not followed ("lstat %s: ...").
Result<FileStatus> Lstat(const std::string& path);
// The status of what path names, links followed ("stat %s: ...").
Result<FileStatus> Stat(const std::string& path);

// An open file descriptor, closed when the handle goes. Moves, never copies.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Reads up to out.size() bytes; 0 at the end of the file ("read %s: ...").
  Result<size_t> Read(std::span<uint8_t> out);
  // Writes all of data ("write %s: ...").
  Result<void> Write(ByteView data);
  // Moves to offset from the start ("seek %s: ...").
  Result<void> Seek(int64_t offset);
  // The status of the open file ("stat %s: ...").
  Result<FileStatus> Stat() const;
  // Closes the descriptor ("close %s: ..."); closing a closed file does nothing.
  Result<void> Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// Opens path for reading, links followed ("open %s: ...").
Result<File> OpenForReading(const std::string& path);

// Opens path with flags plus O_NOFOLLOW and O_CLOEXEC, the permission bits masked to 0777; a
// link as the last element of the path fails ("open %s: ...").
Result<File> OpenNoFollow(const std::string& path, int flags, mode_t perm);

// A new file in the system temporary directory ($TMPDIR, else /tmp), named prefix followed by
// random characters, created exclusively with mode 0600 and opened for reading and writing.
Result<File> CreateTemp(std::string_view prefix);

// The system temporary directory: $TMPDIR when set, else /tmp.
std::string TempDir();

// Removes a file or an empty directory ("remove %s: ...").
Result<void> Remove(const std::string& path);
// Creates one directory ("mkdir %s: ...").
Result<void> Mkdir(const std::string& path, mode_t mode);
// Renames a file ("rename %s %s: ...").
Result<void> Rename(const std::string& from, const std::string& to);
// Moves from to to unless to exists: a finished download never replaces a file. Where the file
// system cannot rename without replacing, a hard link claims the name instead.
Result<void> RenameNoReplace(const std::string& from, const std::string& to);

// Go's filepath.Abs: the cleaned path, joined to the working directory when relative.
Result<std::string> AbsPath(std::string_view path);

}  // namespace norvex::files
