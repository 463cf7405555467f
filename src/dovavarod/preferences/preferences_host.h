#pragma once

// What the preference windows (the settings dialog, the first-run profile prompt and the
// getting-started guide) need of the window that opens them (the main window): its texts,
// snapshot, settings and backend, its background tasks and their hand-back, its tray and folder
// prompts, the Support Center, and the adoption of a saved profile or settings. The main window
// implements it; every member runs on the interface thread. A host may outlive its main window:
// then the reads give empty values and the commands do nothing.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/dialogs/host.h"
#include "dovavarod/settings/settings.h"
#include "dovavarod/tasks/task_runner.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::preferences {

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;
using AsyncCompletion = std::function<void(const std::optional<norvex::Error>&)>;

// The profile fields the settings dialog and the first-run prompt save.
struct profileFields {
  std::string displayName;
  std::string description;
  int64_t age = 0;
};

class PreferencesHost {
 public:
  virtual ~PreferencesHost() = default;

  // The window the dialogs belong to; null once it is gone.
  virtual QWidget* parentWindow() = 0;
  virtual const dialogs::DialogHost& dialogHost() = 0;
  virtual const bridge::Snapshot& snapshot() = 0;
  virtual const settings::GUISettings& settings() = 0;
  virtual std::shared_ptr<bridge::Backend> backend() = 0;
  // The window's runner, for the waits before the window is shown.
  virtual tasks::TaskRunner& runner() = 0;

  // Runs work as a task; its action (or its error, shown as a notice) comes back on the
  // interface thread. With a completion, the completion gets the error instead.
  virtual void runAsync(AsyncWork work) = 0;
  virtual void runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion) = 0;
  // Saves a copy of the settings with change applied, as a task; the window's copy changes once
  // the save succeeded, and a failed save is silent.
  virtual void saveSettings(std::function<void(settings::GUISettings&)> change) = 0;

  virtual bool hasTray() = 0;
  // The folder dialog for a shared root: the path and true, or false when cancelled; and the
  // folder of a path remembered as where the next one starts.
  virtual std::pair<std::string, bool> promptShareRootDirectorySelection(const QString& title) = 0;
  virtual void rememberShareRootDirectory(const std::string& path) = 0;
  virtual void showSupportCenter() = 0;

  // A saved profile becomes the window's: its snapshot's fields and its title.
  virtual void adoptProfile(const profileFields& profile) = 0;
  // Saved settings and profile become the window's: the settings with their language and texts,
  // the snapshot's fields, then the theme, the language and a refresh.
  virtual void adoptSettings(const settings::GUISettings& next, const profileFields& profile) = 0;
};

}  // namespace dovavarod::preferences
