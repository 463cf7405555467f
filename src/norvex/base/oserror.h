#pragma once

#include <string_view>

#include "norvex/base/error.h"

namespace norvex {

// Go's fs.ErrNotExist, fs.ErrExist and fs.ErrPermission: every error made from an errno below
// wraps the matching one, so callers test IsError(err, ErrNotExist) instead of reading texts.
inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrPermission = NewError("permission denied");

// The text Go gives an errno: the C library's message with a lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int errnum);

// An error from a failed system call on a path, as Go's *fs.PathError prints it:
// "open /x/config.json: permission denied".
Error PathError(std::string_view op, std::string_view path, int errnum);

// An error from a failed system call without a path: "fsync: input/output error".
Error SyscallError(std::string_view op, int errnum);

}  // namespace norvex
