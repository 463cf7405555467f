/*
 * Builds errors from failed system calls: the C library's message goes into the text, and the
 * matching sentinel, if there is one, is wrapped beneath it.
 */
#include "norvex/base/oserror.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace norvex {

namespace {

// An errno outside these cases, such as EISDIR, gives an empty list, so its error matches none of
// the three sentinels.
std::vector<Error> sentinelFor(int errnum) {
  switch (errnum) {
    case ENOENT:
      return {ErrNotExist};
    case EEXIST:
    case ENOTEMPTY:
      return {ErrExist};
    case EACCES:
    case EPERM:
      return {ErrPermission};
    default:
      return {};
  }
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its message, which may not be in buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // Only ASCII capitals move: 'N' (78) becomes 'n' (110).
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return WrapError(Sprintf("%s %s: %s", op, path, ErrnoText(errnum)), sentinelFor(errnum));
}

Error SyscallError(std::string_view op, int errnum) {
  return WrapError(Sprintf("%s: %s", op, ErrnoText(errnum)), sentinelFor(errnum));
}

}  // namespace norvex
