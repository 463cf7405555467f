// The preference windows' host, what they reach of the main window, and the window's entry
// points into them (preferences/preference_dialogs.h); the window's background save of its
// settings and the about dialog. The host holds the window by QPointer, so a host that outlives
// the main window reads empty values and does nothing.
#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/about.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/preferences/preference_dialogs.h"
#include "dovavarod/preferences/preferences_host.h"

namespace dovavarod::mainwindow {

using norvex::Context;

// Answers the preference windows from two kinds of state. The runner, the backend and a dialog
// host are taken in the constructor and answer with or without a window. The snapshot and settings
// are read through window_ on each call, so a caller sees the window's present values; snapshot_
// and settings_ are default-constructed and stand in once the window is gone.
class mainWindowPreferencesHost final : public preferences::PreferencesHost {
 public:
  explicit mainWindowPreferencesHost(mainWindow* w)
      : window_(w), runner_(w->runner), dialogs_(w->dialogHost()), backend_(w->backend) {}

  QWidget* parentWindow() override { return window_.data(); }
  // While the window lives, the reference points into the window itself, not at a copy, and the
  // same holds for snapshot() and settings(). Read it afresh after anything that may run the event
  // loop instead of keeping it.
  const dialogs::DialogHost& dialogHost() override { return window_ ? window_->host : dialogs_; }
  const bridge::Snapshot& snapshot() override { return window_ ? window_->current : snapshot_; }
  const settings::GUISettings& settings() override {
    return window_ ? window_->settings : settings_;
  }
  std::shared_ptr<bridge::Backend> backend() override { return backend_; }
  tasks::TaskRunner& runner() override { return runner_; }

  void runAsync(preferences::AsyncWork work) override {
    if (window_) window_->runAsync(std::move(work));
  }
  void runAsyncWithCompletion(preferences::AsyncWork work,
                              preferences::AsyncCompletion done) override {
    // Without a window both functions are dropped: the work never starts and done is never called,
    // so a caller must not wait for it.
    if (window_) window_->runAsyncWithCompletion(std::move(work), std::move(done));
  }
  void saveSettings(std::function<void(settings::GUISettings&)> change) override {
    if (window_) window_->saveSettingsInBackground(std::move(change));
  }

  bool hasTray() override { return window_ && window_->hasTray(); }
  std::pair<std::string, bool> promptShareRootDirectorySelection(const QString& title) override {
    if (!window_) return {"", false};
    return window_->promptShareRootDirectorySelection(title);
  }
  void rememberShareRootDirectory(const std::string& path) override {
    if (window_) window_->rememberDirectoryFromPath(&settings::GUISettings::LastShareRootDir, path);
  }
  void showSupportCenter() override {
    if (window_) window_->showAdvancedDialogWithSection("");
  }

  void adoptProfile(const preferences::profileFields& profile) override {
    // Changes only the window's snapshot in memory and then redraws the title from it; nothing is
    // saved on this path.
    if (!window_) return;
    window_->current.DisplayName = profile.displayName;
    window_->current.Description = profile.description;
    window_->current.Age = profile.age;
    window_->refreshWindowTitle();
  }
  void adoptSettings(const settings::GUISettings& next,
                     const preferences::profileFields& profile) override {
    // Everything is assigned before the first apply call, so that applyTheme, applyLanguage and
    // refreshAll find the new state whichever field they read. The catalog is built from the
    // language assigned just above it, so those two lines must keep their order.
    if (!window_) return;
    mainWindow& w = *window_;
    w.settings = next;
    w.language = next.Language;
    w.catalog = catalog::Text(w.language);
    w.current.DisplayName = profile.displayName;
    w.current.Description = profile.description;
    w.current.Age = profile.age;
    w.applyTheme();
    w.applyLanguage();
    w.refreshAll();
  }

 private:
  QPointer<mainWindow> window_;
  tasks::TaskRunner& runner_;
  dialogs::DialogHost dialogs_;
  bridge::Snapshot snapshot_;
  settings::GUISettings settings_;
  std::shared_ptr<bridge::Backend> backend_;
};

std::shared_ptr<preferences::PreferencesHost> mainWindow::newPreferencesHost() {
  // The host is shared with the preference windows but holds this window only weakly, so keeping a
  // host does not keep the window alive.
  return std::make_shared<mainWindowPreferencesHost>(this);
}

void mainWindow::showSettingsDialog() { preferenceWindows->showSettingsDialog(); }

norvex::Result<void> mainWindow::ensureInitialDisplayName() {
  // A false answer becomes the error errStartupCancelled; a true one becomes an empty success.
  if (!preferenceWindows->ensureInitialDisplayName()) return norvex::Fail(errStartupCancelled);
  return {};
}

bool mainWindow::shouldAutoShowGettingStarted() {
  return preferenceWindows->shouldAutoShowGettingStarted();
}

void mainWindow::maybeShowGettingStartedGuide(const std::function<bool()>& stillWanted) {
  preferenceWindows->maybeShowGettingStartedGuide(stillWanted);
}

void mainWindow::showGettingStartedDialog(bool startup) {
  preferenceWindows->showGettingStartedDialog(startup);
}

void mainWindow::showAboutDialog() { dialogs::showAboutDialog(host, current.Build); }

void mainWindow::saveSettingsInBackground(std::function<void(settings::GUISettings&)> change) {
  // The change is tried on a copy first, and when the copy comes out equal to the live settings no
  // save is started.
  settings::GUISettings next = settings;
  change(next);
  if (next == settings) return;
  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(
      [backend = backend, next, change,
       self](const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        // The work uses only its captured copies; the window is touched only in the action
        // returned after a successful save.
        if (auto saved = backend->SaveSettings(ctx, next); !saved) {
          return {nullptr, saved.error()};
        }
        return {[self, change] {
                  // The change is applied again to the live settings instead of assigning next, so
                  // a field that something else altered while the save ran keeps its newer value.
                  // The function can therefore run twice, the second time after the caller has
                  // returned, and must capture by value whatever it needs.
                  if (self) change(self->settings);
                },
                std::nullopt};
      },
      // A failed save leaves the setting as it was, without a message.
      [](const std::optional<norvex::Error>&) {});
}

}  // namespace dovavarod::mainwindow
