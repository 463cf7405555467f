// The shared-library window's host: what the window reaches of the main window. It holds the
// window by QPointer, so a host that outlives the main window reads empty values and does
// nothing.
#include "dovavarod/shares/shares_window.h"

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/shares/shares_host.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

// Answers the shared-library window from the main window. The dialog host, snapshot and settings
// are copied into members on each call and handed out by reference to the copy, so such a
// reference lasts as long as this host does. Once the window is gone the last copy is still
// returned, or the initial value if none was taken. Calls that act on the window are dropped then,
// and prompts answer as if cancelled.
class mainWindowSharesHost final : public dovavarod::shares::SharesHost {
 public:
  explicit mainWindowSharesHost(mainWindow* w)
      : window_(w), dialogs_(w->dialogHost()), backend_(w->backend) {}

  QWidget* parentWindow() override { return window_.data(); }
  const dialogs::DialogHost& dialogHost() override {
    if (window_) dialogs_ = window_->host;
    return dialogs_;
  }
  const bridge::Snapshot& snapshot() override {
    // The copy is renewed on every call, so a reference from an earlier call shows the newer
    // snapshot as well. Copy the value to compare an old state with a new one.
    if (window_) snapshot_ = window_->current;
    return snapshot_;
  }
  std::vector<norvex::contacts::Contact> contacts() override {
    // Returned by value, so a caller can walk the list while the window replaces its own.
    return window_ ? window_->contacts : std::vector<norvex::contacts::Contact>{};
  }
  const settings::GUISettings& settings() override {
    if (window_) settings_ = window_->settings;
    return settings_;
  }
  void saveSettings(std::function<void(settings::GUISettings&)> change) override {
    if (window_) window_->saveSettingsInBackground(std::move(change));
  }
  std::shared_ptr<bridge::Backend> backend() override { return backend_; }
  void runAsync(dovavarod::shares::AsyncWork work) override {
    if (window_) window_->runAsync(std::move(work));
  }
  void runAsyncWithCompletion(dovavarod::shares::AsyncWork work,
                              dovavarod::shares::AsyncCompletion done) override {
    // Without a window neither function runs: done is not called to report the dropped work, so
    // nothing may depend on its coming.
    if (window_) window_->runAsyncWithCompletion(std::move(work), std::move(done));
  }
  void showError(const norvex::Error& err) override {
    if (window_) dialogs::showError(window_->host, err);
  }
  void showTransientStatus(const QString& text, int msec) override {
    if (window_) window_->showTransientStatus(text, msec);
  }
  void refreshAll() override {
    if (window_) window_->refreshAll();
  }
  bool hasContact(const std::string& fingerprint) override {
    return window_ && window_->hasContact(fingerprint);
  }
  void focusConversation(const std::string& fingerprint) override {
    if (window_) window_->focusConversation(fingerprint);
  }
  std::string transferCounterpartyLabel(const norvex::files::Transfer& transfer) override {
    return window_ ? window_->transferCounterpartyLabel(transfer) : std::string();
  }
  std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& transfer) override {
    // The same pair a cancelled prompt gives, so callers need no separate case for a missing
    // window. The other prompts here follow the same rule.
    if (!window_) return {"", false};
    return window_->promptTransferDestination(transfer);
  }

  std::pair<std::string, bool> promptSharedLibraryDestination(const std::string& name,
                                                              bool folder) override {
    if (!window_) return {"", false};
    return window_->promptSharedLibraryDestination(name, folder);
  }
  std::pair<std::string, bool> promptDownloadDirectorySelection(const QString& title) override {
    if (!window_) return {"", false};
    return window_->promptDownloadDirectorySelection(title);
  }
  // The local page's needs.
  std::pair<std::string, bool> promptShareRootDirectorySelection(const QString& title) override {
    if (!window_) return {"", false};
    return window_->promptShareRootDirectorySelection(title);
  }
  void rememberDownloadDirectory(const std::string& path) override {
    if (window_) window_->rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, path);
  }
  void rememberShareRootDirectory(const std::string& path) override {
    if (window_) window_->rememberDirectoryFromPath(&settings::GUISettings::LastShareRootDir, path);
  }
  void copyTextToClipboardNotice(const QString& title, const QString& text,
                                 const QString& status) override {
    if (window_) window_->copyTextToClipboardNotice(title, text, status);
  }
  void promptAndSendExistingLocalPaths(const std::vector<std::string>& paths) override {
    // The result is dropped on purpose, as the cast says: this interface returns nothing, so the
    // shares window does not learn the outcome.
    if (window_) (void)window_->promptAndSendExistingLocalPaths(paths);
  }
  norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const norvex::Context& ctx, norvex::app::Files& files,
      const norvex::files::Transfer& transfer, const settings::GUISettings& folders) override {
    // A static method of the window that works from its arguments alone, which is why window_ is
    // not tested and the call still does its work after the window is gone. The folder settings
    // come in as a parameter for the same reason.
    return mainWindow::acceptTransferToQuickDestination(ctx, files, transfer, folders);
  }

 private:
  QPointer<mainWindow> window_;
  // Filled in the constructor, unlike the snapshot and settings below, so dialogHost() has a value
  // even if the window disappears before the first call.
  dialogs::DialogHost dialogs_;
  bridge::Snapshot snapshot_;
  settings::GUISettings settings_;
  std::shared_ptr<bridge::Backend> backend_;
};

std::shared_ptr<dovavarod::shares::SharesHost> mainWindow::newSharesHost() {
  // Each opening of the window gets a host of its own, with its own copies. The host holds this
  // window only weakly and does not prolong its life.
  return std::make_shared<mainWindowSharesHost>(this);
}

void mainWindow::showSharesDialogForContact(const std::string& fingerprint) {
  // TrimSpace gives a view into the caller's string, so an owned string is made of it before it is
  // passed on.
  showSharesDialogWithMode(1, std::string(norvex::TrimSpace(fingerprint)));
}

void mainWindow::showSharesDialogWithMode(int mode, const std::string& fingerprint) {
  dovavarod::shares::showSharesDialogWithMode(newSharesHost(), mode, fingerprint);
}

}  // namespace dovavarod::mainwindow
