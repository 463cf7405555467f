#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "norvex/base/error.h"

namespace norvex {

// File-system helpers with Go's semantics and Go's error texts (fs.PathError), wrapping the
// sentinels of oserror.h.

// Go's os.MkdirAll: creates path and any missing parents with mode; directories that already
// exist are left as they are.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// Go's os.ReadFile.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data through a temporary file in the same directory (mode 0600), flushed to
// disk and renamed over path, then the directory flushed: a crash or a full disk never leaves a
// truncated file behind, and on failure the old file stays as it was.
Result<void> ReplaceFile(const std::string& path, std::string_view data);

}  // namespace norvex
