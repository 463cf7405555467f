#pragma once

// The running copy of a profile's window, reached by a second launch of the same profile: the
// copy that holds the profile listens on a local socket in its data directory, and a second
// launch asks it to bring its window to the front instead of opening the profile again.
//
// Threads: interface thread only.

#include <string>

class QWidget;

namespace dovavarod::launch {

// The socket's file name inside the data directory.
inline constexpr const char* kRaiseSocketFile = "dovavarod.sock";

// Listens for raise requests for window, which must be the main window; raise runs on each.
// The server lives as long as the window. A socket left by a copy that died is replaced: only
// the holder of the profile's lock calls this.
void listenForRaiseRequests(QWidget* window, const std::string& dataDir);

// Asks the copy running in dataDir to show its window; true when one took the request.
bool askRunningCopyToRaise(const std::string& dataDir);

}  // namespace dovavarod::launch
