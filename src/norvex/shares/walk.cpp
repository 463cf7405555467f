/*
 * Turns shared root folders into a flat list of entries. For each root, collectEntries checks the
 * path, then walkRoot runs a Walker that appends a row for the root and goes down depth first, so
 * a folder's row comes before those of its contents. Folders are opened relative to their parent's
 * descriptor, not by full path, and links are left out. The first error or a cancelled context
 * ends the whole run, and rows appended before that stay in the caller's vector.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "norvex/base/oserror.h"
#include "norvex/base/path.h"
#include "norvex/base/text.h"
#include "norvex/shares/shares_internal.h"

namespace norvex::shares {
namespace {

// The C calls below end a path at its first NUL, so a path that holds one would name a different,
// shorter path. The functions that use this check report EINVAL instead.
bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// A directory descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, which the destructor skips, so just one of the two closes the
  // descriptor. Declaring this move also removes the implicit copy.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Gives the absolute path with its links resolved. The buffer has PATH_MAX bytes because realpath
// requires that much when the caller supplies it.
Result<std::string> realPath(const std::string& path) {
  if (hasNul(path)) return Fail(PathError("realpath", path, EINVAL));
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(PathError("realpath", path, errno));
  return std::string(buf);
}

Time modifiedAt(const struct stat& st) {
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The names in the open folder dirFd, without "." and "..", in byte order. The descriptor is
// duplicated, so dirFd stays open for the openat and fstatat calls on its entries.
Result<std::vector<std::string>> readNames(int dirFd, const std::string& path) {
  const int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(PathError("open", path, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    // Saved first, since close may overwrite errno. A successful fdopendir owns the duplicate, so
    // closedir closes it on the other paths.
    const int err = errno;
    ::close(dup);
    return Fail(PathError("open", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(PathError("readdirent", path, err));
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Copied, because the entry's memory may be reused by the next readdir and is gone after
    // closedir.
    names.emplace_back(name);
  }
  // Sorting makes the order of the rows independent of the order in which the file system lists
  // names.
  std::sort(names.begin(), names.end());
  return names;
}

// Walks one root. It keeps references to the context, the root and the output vector, so these
// must outlive it.
class Walker {
 public:
  Walker(const Context& ctx, const Root& root, Time indexedAt, std::vector<Entry>& out)
      : ctx_(ctx), root_(root), indexedAt_(indexedAt), out_(out) {}

  Result<void> Run() {
    if (hasNul(root_.Path)) return Fail(PathError("open", root_.Path, EINVAL));
    const int fd = ::open(root_.Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", root_.Path, errno));
    Fd dir(fd);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
      return Fail(
          Errorf("stat shared path %s: %w", root_.Path, PathError("lstat", root_.Path, errno)));
    }
    // The root's own row has an empty relative path and takes the label as its name.
    add("", root_.Label, st);
    return walkDir(dir.get(), root_.Path, "");
  }

 private:
  void add(const std::string& relativePath, std::string name, const struct stat& st) {
    Entry e;
    e.RootID = root_.RootID;
    e.RootPath = root_.Path;
    e.RootLabel = root_.Label;
    e.ItemID = itemID(root_.RootID, relativePath);
    e.ParentPath = parentRelativePath(relativePath);
    e.RelativePath = relativePath;
    e.IsDir = S_ISDIR(st.st_mode);
    // The content type is worked out from name here, before name is moved into the entry further
    // down.
    if (!e.IsDir) {
      e.SizeBytes = static_cast<int64_t>(st.st_size);
      e.ContentType = contentTypeForName(name);
    }
    e.Name = std::move(name);
    e.ModifiedAt = modifiedAt(st);
    e.IndexedAt = indexedAt_;
    out_.push_back(std::move(e));
  }

  // Lists the open folder dirFd (at path, relative path rel) and descends into its folders.
  Result<void> walkDir(int dirFd, const std::string& path, const std::string& rel) {
    // The names are read in full and the listing is closed before going down, so the walk holds
    // one open descriptor for each level of depth.
    auto names = readNames(dirFd, path);
    if (!names) return Fail(names.error());
    for (std::string& name : *names) {
      if (auto err = ctx_.Err()) return Fail(*err);
      // Avoids "//etc" when the shared root is "/" itself. This path serves error messages; the
      // lookups go through dirFd.
      const std::string childPath = path == "/" ? "/" + name : path + "/" + name;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(
            Errorf("stat shared path %s: %w", childPath, PathError("lstat", childPath, errno)));
      }
      // A link, whatever it points to, gets no row and is never followed.
      if (S_ISLNK(st.st_mode)) continue;
      std::string childRel = rel.empty() ? name : rel + "/" + name;
      auto normalized = normalizeRelativePath(childRel);
      if (!normalized) {
        return Fail(Errorf("derive relative path for %s: %w", childPath, normalized.error()));
      }
      const bool isDir = S_ISDIR(st.st_mode);
      // This moves name into the new row, so the openat below reads it back from out_.back(). That
      // holds only until the recursion appends further rows.
      add(*normalized, std::move(name), st);
      if (!isDir) continue;
      // O_NOFOLLOW refuses a folder that became a link after it was looked at.
      const int fd = ::openat(dirFd, out_.back().Name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(PathError("open", childPath, errno));
      Fd child(fd);
      if (auto r = walkDir(child.get(), childPath, *normalized); !r) return r;
    }
    return {};
  }

  const Context& ctx_;
  const Root& root_;
  Time indexedAt_;
  std::vector<Entry>& out_;
};

}  // namespace

// Returns the cleaned path if it is a folder reached without links. The test is that resolving
// changes nothing: if /srv/a is a link to /data/a, the resolved path differs and the root is
// refused. A path still relative after cleaning is refused too, as realpath answers with an
// absolute one.
Result<std::string> validateSharedRootPath(std::string_view path) {
  const std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewError("shared root path is empty"));
  const std::string cleaned = FilepathClean(trimmed);
  struct stat st {};
  if (hasNul(cleaned)) {
    return Fail(Errorf("stat shared root %s: %w", cleaned, PathError("stat", cleaned, EINVAL)));
  }
  // stat follows links, so a link to a folder passes this step and is caught by the comparison
  // below.
  if (::stat(cleaned.c_str(), &st) != 0) {
    return Fail(Errorf("stat shared root %s: %w", cleaned, PathError("stat", cleaned, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("shared root %s is not a directory", cleaned));
  auto resolved = realPath(cleaned);
  if (!resolved) return Fail(Errorf("resolve shared root %s: %w", cleaned, resolved.error()));
  if (FilepathClean(*resolved) != cleaned) {
    return Fail(Errorf("shared root %s must not be a symlink or traverse symlinks", cleaned));
  }
  return cleaned;
}

Result<void> walkRoot(const Context& ctx, const Root& root, Time indexedAt,
                      std::vector<Entry>& out) {
  if (auto r = Walker(ctx, root, indexedAt, out).Run(); !r) {
    return Fail(Errorf("walk shared root %s: %w", root.Path, r.error()));
  }
  return {};
}

Result<ReindexReport> collectEntries(const Context& ctx, std::span<const Root> roots,
                                     Time indexedAt, std::vector<Entry>& out) {
  ReindexReport report;
  report.Roots = static_cast<int>(roots.size());
  for (const Root& root : roots) {
    auto valid = validateSharedRootPath(root.Path);
    if (!valid) return Fail(valid.error());
    struct stat st {};
    if (::lstat(root.Path.c_str(), &st) != 0) {
      return Fail(
          Errorf("stat shared root %s: %w", root.Path, PathError("lstat", root.Path, errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("shared root %s is not a directory", root.Path));
    // Marks where this root's rows begin, so rows already in out are not counted again.
    const size_t first = out.size();
    if (auto r = walkRoot(ctx, root, indexedAt, out); !r) return Fail(r.error());
    // The root's own row counts as a directory: a root holding one empty folder and two files adds
    // 4 entries, 2 directories and 2 files.
    for (size_t i = first; i < out.size(); ++i) {
      ++report.Entries;
      if (out[i].IsDir) {
        ++report.Directories;
      } else {
        ++report.Files;
      }
    }
  }
  return report;
}

Result<std::string> resolveLinks(const std::string& path) { return realPath(path); }

}  // namespace norvex::shares
