// The status dialogs' host: what the Mailbox, Mailbox History, Network and Outbox dialogs and the
// Support Center reach of the main window, and the window's entry points that open them. The
// host holds the window by QPointer, so a host that outlives the main window reads empty values
// and does nothing.
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/status/status_dialogs.h"
#include "dovavarod/status/status_host.h"
#include "dovavarod/transfers/transfer_dialogs.h"

namespace dovavarod::mainwindow {

// Forwards what the status dialogs ask for to the main window, and sends the window's own show
// calls the other way. An entry point at the end goes through of(), which makes one StatusDialogs
// per window and keeps it in statusFamily; the dialogs then call back through this adapter. Most
// methods test window_ first and pick a fallback when it is null. The family owns the host while
// the host only watches the window, so the two form no ownership cycle.
class mainWindowStatusHost final : public status::StatusHost {
 public:
  // Reads w at once, so w must not be null. Both members are filled here because dialogHost() and
  // settings() return references and need an object to refer to when the window is gone.
  explicit mainWindowStatusHost(mainWindow* w)
      : window_(w), dialogs_(w->dialogHost()), settings_(w->guiSettings()) {}

  // The window's status dialogs, made on first use; they live as long as the window.
  static status::StatusDialogs& of(mainWindow& w) {
    // Only the first call builds the family, so w.backend is read here once; later calls get the
    // same object back.
    if (!w.statusFamily) {
      w.statusFamily = std::make_shared<status::StatusDialogs>(
          std::make_shared<mainWindowStatusHost>(&w), w.backend);
    }
    return *w.statusFamily;
  }

  QWidget* parentWindow() override { return window_.data(); }
  // The window's own while it lives: the dialogs read the texts often.
  const dialogs::DialogHost& dialogHost() override { return window_ ? window_->host : dialogs_; }
  std::vector<norvex::contacts::Contact> contacts() override {
    return window_ ? window_->contacts : std::vector<norvex::contacts::Contact>{};
  }
  // Falls back to the fingerprint itself, so the caller still has a text that identifies the
  // contact.
  std::string contactLabel(const std::string& fingerprint) override {
    return window_ ? window_->contactLabel(fingerprint) : fingerprint;
  }
  // A live reference while the window exists, so later changes to its settings show through it;
  // afterwards the values from construction, which no longer change.
  const settings::GUISettings& settings() override {
    return window_ ? window_->settings : settings_;
  }
  void runAsync(status::AsyncWork work) override {
    if (window_) window_->runAsync(std::move(work));
  }
  // Without a window both callables are dropped: done is not called, so a caller can't count on it
  // to end a waiting state.
  void runAsyncWithCompletion(status::AsyncWork work, status::AsyncCompletion done) override {
    if (window_) window_->runAsyncWithCompletion(std::move(work), std::move(done));
  }
  void runDialogRefresh(const std::vector<QPushButton*>& buttons, QLabel* state,
                        status::AsyncWork work, status::UIAction after) override {
    if (window_) window_->runDialogRefresh(buttons, state, std::move(work), std::move(after));
  }
  void refreshAll() override {
    if (window_) window_->refreshAll();
  }
  void showTransientStatus(const QString& text, int msec) override {
    if (window_) window_->showTransientStatus(text, msec);
  }
  void copyTextToClipboardNotice(const QString& title, const QString& text,
                                 const QString& state) override {
    if (window_) window_->copyTextToClipboardNotice(title, text, state);
  }
  void openTransferPath(const std::string& path, bool reveal) override {
    if (window_) window_->transferDialogs().openTransferPath(path, reveal);
  }
  std::string transferCounterpartyLabel(const norvex::files::Transfer& transfer) override {
    return window_ ? window_->transferCounterpartyLabel(transfer) : std::string();
  }
  void showFileProgressDialog(const norvex::files::Transfer& transfer) override {
    if (window_) window_->showFileProgressDialog(transfer);
  }
  void showFilesDialog() override {
    if (window_) window_->showFilesDialog();
  }
  std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& transfer) override {
    if (!window_) return {"", false};
    return window_->promptTransferDestination(transfer);
  }
  // The member pointer picks the settings field that receives the folder.
  void rememberDownloadDirectory(const std::string& path) override {
    if (window_) window_->rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, path);
  }
  void promptAndSendExistingLocalPaths(const std::vector<std::string>& paths) override {
    if (window_) (void)window_->promptAndSendExistingLocalPaths(paths);
  }
  // The one forward without a null test: the callee is a static member that gets all it needs as
  // arguments, the folders included.
  norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const norvex::Context& ctx, norvex::app::Files& files,
      const norvex::files::Transfer& transfer, const settings::GUISettings& folders) override {
    return mainWindow::acceptTransferToQuickDestination(ctx, files, transfer, folders);
  }
  void showInviteBundleDialog(const QString& title, const QString& body,
                              const norvex::invites::Bundle& bundle) override {
    if (window_) window_->showInviteBundleDialog(title, body, bundle);
  }

 private:
  // Turns null by itself when the window is destroyed. A test followed by a use is sound only on
  // the thread that destroys the window.
  QPointer<mainWindow> window_;
  dialogs::DialogHost dialogs_;
  settings::GUISettings settings_;
};

void mainWindow::showMailboxDialog() { mainWindowStatusHost::of(*this).showMailboxDialog(); }

void mainWindow::showMailboxHistoryDialog() {
  mainWindowStatusHost::of(*this).showMailboxHistoryDialog();
}

void mainWindow::showNetworkDialog() { mainWindowStatusHost::of(*this).showNetworkDialog(); }

void mainWindow::showOutboxDialog() { mainWindowStatusHost::of(*this).showOutboxDialog(); }

// The title may be empty: the test probe's "open support" passes "".
void mainWindow::showAdvancedDialogWithSection(const std::string& title) {
  mainWindowStatusHost::of(*this).showAdvancedDialogWithSection(title);
}

std::pair<std::string, bool> mainWindow::promptMailboxDelegate(
    const std::vector<norvex::contacts::Contact>& choices) {
  return mainWindowStatusHost::of(*this).promptMailboxDelegate(choices);
}

}  // namespace dovavarod::mainwindow
