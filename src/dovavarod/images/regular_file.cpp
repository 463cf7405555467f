/*
 * Opens a path only if it is a regular file both by name and by descriptor, then hands the
 * descriptor to the QFile it returns.
 */
#include "dovavarod/images/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovavarod::images {

std::unique_ptr<QFile> openRegularFile(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (name.isEmpty() || ::stat(name.constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return nullptr;
  }
  // Should the name have become a FIFO since the first look, O_NONBLOCK keeps this open from
  // waiting for a writer.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  // The name may have been swapped for something else between the two looks.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  auto file = std::make_unique<QFile>();
  // On success the QFile closes fd, so only the failure branches close it by hand.
  if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return nullptr;
  }
  return file;
}

}  // namespace dovavarod::images
