#pragma once

// Which folder a file dialog opens in, and which folder a chosen path leaves remembered.
//
// Threads: pure functions over the file system, safe from any thread.

#include <functional>
#include <string>
#include <string_view>

#include "dovavarod/settings/settings.h"
#include "norvex/base/error.h"

namespace dovavarod::settings {

// An existing folder as it is; an existing file's folder when that exists; else empty.
std::string guiDialogDirectory(std::string_view path);
// $HOME, or the account's home folder, when it exists; else empty.
std::string guiHomeDirectory();
// The home folder's "Downloads" when it exists, else the home folder.
std::string guiDownloadsDirectory();
// The folder to remember for a chosen path: guiDialogDirectory of it, else the parent folder
// when that exists (a chosen file that is gone still names its folder); else empty.
std::string rememberDirectoryPath(std::string_view path);

// Saves a copy of the settings; the window's copy is replaced only when this succeeds.
using SaveFunc = std::function<norvex::Result<void>(const GUISettings&)>;

// Applies change to a copy of current, saves it and adopts it on success. Without a save
// function (no backend) or without a change nothing happens. True when adopted.
bool persistSettings(GUISettings& current, const SaveFunc& save,
                     const std::function<void(GUISettings&)>& change);

// Remember the folder of a chosen path; a path that yields no folder saves nothing.
void rememberSendDirectoryFromPath(GUISettings& current, const SaveFunc& save,
                                   std::string_view path);
void rememberDownloadDirectoryFromPath(GUISettings& current, const SaveFunc& save,
                                       std::string_view path);
void rememberShareRootDirectoryFromPath(GUISettings& current, const SaveFunc& save,
                                        std::string_view path);

// The folder each kind of dialog opens in; empty lets the dialog choose.
std::string sendDialogDirectory(const GUISettings& s);
std::string downloadDialogDirectory(const GUISettings& s);
std::string shareRootDialogDirectory(const GUISettings& s);

}  // namespace dovavarod::settings
