#pragma once

// What the shared-library window needs of the window that opens it (the main window): its
// texts, snapshot, contacts and settings, its background tasks and their hand-back, its notices,
// its status bar, and its conversations. The main window implements it; every member runs on
// the interface thread. A host may outlive its main window: then the reads give empty values
// and the commands do nothing.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/host.h"
#include "dovavarod/settings/settings.h"
#include "norvex/app/library.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::shares {

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;
using AsyncCompletion = std::function<void(const std::optional<norvex::Error>&)>;

class SharesHost {
 public:
  virtual ~SharesHost() = default;

  // The window the shared-library window belongs to; null once it is gone.
  virtual QWidget* parentWindow() = 0;
  virtual const dialogs::DialogHost& dialogHost() = 0;
  virtual const bridge::Snapshot& snapshot() = 0;
  virtual std::vector<norvex::records::Contact> contacts() = 0;
  virtual const settings::GUISettings& settings() = 0;
  // Saves a copy of the settings with change applied, as a task; the host's copy changes once
  // the save succeeded, and a failure is shown.
  virtual void saveSettings(std::function<void(settings::GUISettings&)> change) = 0;
  virtual std::shared_ptr<bridge::Backend> backend() = 0;

  // Runs work as a task; its action (or its error, shown as a notice) comes back on the
  // interface thread. With a completion, the completion gets the error instead.
  virtual void runAsync(AsyncWork work) = 0;
  virtual void runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion) = 0;
  virtual void showError(const norvex::Error& err) = 0;
  virtual void showTransientStatus(const QString& text, int msec) = 0;
  virtual void refreshAll() = 0;
  virtual bool hasContact(const std::string& fingerprint) = 0;
  virtual void focusConversation(const std::string& fingerprint) = 0;
  virtual std::string transferCounterpartyLabel(const norvex::files::Transfer& transfer) = 0;
  // The save dialog for a retried transfer: the chosen path and true, or false when cancelled.
  virtual std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& transfer) = 0;

  // The downloads, the Compare Sources dialog and the result menu.
  // Where a shared item goes: a folder chooser for a folder, a save dialog proposing the name in
  // the remembered download folder for a file; the chosen path and true, or false.
  virtual std::pair<std::string, bool> promptSharedLibraryDestination(const std::string& name,
                                                                      bool folder) = 0;
  virtual std::pair<std::string, bool> promptDownloadDirectorySelection(const QString& title) = 0;
  virtual void copyTextToClipboardNotice(const QString& title, const QString& text,
                                         const QString& status) = 0;
  // The send-offer prompt over those of paths that are existing files.
  virtual void promptAndSendExistingLocalPaths(const std::vector<std::string>& paths) = 0;
  // Off the interface thread (the only member that may run there): accepts an offer into the
  // remembered download folder given as folders, a copy taken on the interface thread.
  virtual norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const norvex::Context& ctx, norvex::app::Files& files,
      const norvex::files::Transfer& transfer, const settings::GUISettings& folders) = 0;
  // Remembers the folder of an accepted download's path as the next download folder.
  virtual void rememberDownloadDirectory(const std::string& path) = 0;

  // The local page's needs.
  // The folder dialog for a shared root, which remembers the chosen folder: the path and true,
  // or false when cancelled.
  virtual std::pair<std::string, bool> promptShareRootDirectorySelection(const QString& title) = 0;
  // Remembers the folder of path as where the next shared-root dialog starts.
  virtual void rememberShareRootDirectory(const std::string& path) = 0;
};

}  // namespace dovavarod::shares
