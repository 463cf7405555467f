#pragma once

// Opening a file or folder with the desktop's default application, and showing an item in the
// file manager. Neither waits for what it starts.
//
// Threads: interface thread (the file manager's answer comes back through its event loop).

#include <string_view>

#include "norvex/base/error.h"

namespace platform::desktop {

// Starts "xdg-open" on the target, detached; fails only when it cannot be started. The target
// is an absolute path or a "file:" URL, so it never reads as an option.
norvex::Result<void> OpenTarget(std::string_view target);

// Asks the session's file manager to show the item selected; when there is no session bus, or
// the file manager answers with an error, the containing folder is opened instead. path is
// absolute.
norvex::Result<void> RevealItem(std::string_view path);

}  // namespace platform::desktop
