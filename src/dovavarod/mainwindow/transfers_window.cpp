// The transfers' host: what the cards' actions, Transfer History and the file progress dialog
// reach of the main window, and the window's entry points into them. The host holds the window
// by QPointer, so a host that outlives the main window reads empty values and does nothing.
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/transfers/transfer_dialogs.h"
#include "dovavarod/transfers/transfers_host.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {

class mainWindowTransfersHost final : public transfers::TransfersHost {
 public:
  explicit mainWindowTransfersHost(mainWindow* w)
      : window_(w), dialogs_(w->dialogHost()), settings_(w->guiSettings()) {}

  QWidget* parentWindow() override { return window_.data(); }
  // The window's own while it lives: the dialogs read the texts often.
  const dialogs::DialogHost& dialogHost() override { return window_ ? window_->host : dialogs_; }
  std::string contactLabel(const std::string& fingerprint) override {
    return window_ ? window_->contactLabel(fingerprint) : fingerprint;
  }
  bool hasContact(const std::string& fingerprint) override {
    return window_ && window_->hasContact(fingerprint);
  }
  void focusConversation(const std::string& fingerprint) override {
    if (window_) window_->focusConversation(fingerprint);
  }
  std::optional<std::string> selectedContact() override {
    if (!window_ || window_->selectedKind != "contact") return std::nullopt;
    return window_->selected;
  }
  const settings::GUISettings& settings() override {
    return window_ ? window_->settings : settings_;
  }
  void adoptSettings(const settings::GUISettings& saved) override {
    if (window_) window_->settings = saved;
  }
  void rememberDownloadDirectory(const std::string& path) override {
    if (window_) window_->rememberDirectoryFromPath(&settings::GUISettings::LastDownloadDir, path);
  }
  void runAsync(transfers::AsyncWork work) override {
    if (window_) window_->runAsync(std::move(work));
  }
  void runAsyncWithCompletion(transfers::AsyncWork work, transfers::AsyncCompletion done) override {
    if (window_) window_->runAsyncWithCompletion(std::move(work), std::move(done));
  }
  void refreshAll() override {
    if (window_) window_->refreshAll();
  }
  void showTransientStatus(const QString& text, int msec) override {
    if (window_) window_->showTransientStatus(text, msec);
  }
  void copyTextToClipboardNotice(const QString& title, const QString& text,
                                 const QString& status) override {
    if (window_) window_->copyTextToClipboardNotice(title, text, status);
  }
  QPushButton* transferCardButton(const std::string& transferID) override {
    if (!window_) return nullptr;
    const auto it = window_->conversationTransferViews.find(transferID);
    return it == window_->conversationTransferViews.end() ? nullptr : it->second.Button;
  }
  std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& transfer) override {
    if (!window_) return {"", false};
    return window_->promptTransferDestination(transfer);
  }
  std::pair<std::string, bool> promptFileMailboxTarget() override {
    if (!window_) return {"", false};
    return window_->promptFileMailboxTarget();
  }
  std::pair<std::string, bool> promptDownloadDirectorySelection(const QString& title) override {
    if (!window_) return {"", false};
    return window_->promptDownloadDirectorySelection(title);
  }
  std::pair<std::vector<std::string>, bool> promptSendFileSource() override {
    if (!window_) return {{}, false};
    return window_->promptSendFileSource();
  }
  transfers::sendFileOffer promptSendFileOfferWithDefaults(
      const std::string& fingerprint, const std::vector<std::string>& paths) override {
    if (!window_) return {};
    const mainWindow::sendFileOffer offer =
        window_->promptSendFileOfferWithDefaults(fingerprint, paths);
    return {offer.fingerprint, offer.paths, offer.accepted};
  }

 private:
  QPointer<mainWindow> window_;
  dialogs::DialogHost dialogs_;
  settings::GUISettings settings_;
};

transfers::TransferDialogs& mainWindow::transferDialogs() {
  if (!transfersFamily) {
    transfersFamily = std::make_shared<transfers::TransferDialogs>(
        std::make_shared<mainWindowTransfersHost>(this), backend);
  }
  return *transfersFamily;
}

std::pair<QString, std::function<void()>> mainWindow::conversationTransferAction(
    const viewmodels::conversationTransferCard& card) {
  return transferDialogs().conversationTransferAction(card);
}

std::vector<widgets::conversationTransferCardAction> mainWindow::conversationTransferMenuActions(
    const viewmodels::conversationTransferCard& card) {
  return transferDialogs().conversationTransferMenuActions(card);
}

void mainWindow::runConversationTransferDownload(const std::string& transferID,
                                                 bool chooseDestination,
                                                 std::function<void()> done) {
  transferDialogs().runConversationTransferDownload(transferID, chooseDestination, std::move(done));
}

norvex::Result<norvex::files::Transfer> mainWindow::acceptTransferToQuickDestination(
    const norvex::Context& ctx, norvex::app::Files& files, const norvex::files::Transfer& transfer,
    const settings::GUISettings& folders) {
  return transfers::TransferDialogs::acceptTransferToQuickDestination(ctx, files, transfer,
                                                                      folders);
}

void mainWindow::showFileProgressDialogByTransferID(const std::string& transferID) {
  transferDialogs().showFileProgressDialogByTransferID(transferID);
}

void mainWindow::showFileProgressDialog(const norvex::files::Transfer& transfer) {
  transferDialogs().showFileProgressDialog(transfer);
}

void mainWindow::showFilesDialog() { transferDialogs().showFilesDialog(); }

std::string mainWindow::transferCounterpartyLabel(const norvex::files::Transfer& t) {
  return transferDialogs().transferCounterpartyLabel(t);
}

void mainWindow::sendFileToSelectedContact() { transferDialogs().sendFileToSelectedContact(); }

bool mainWindow::promptAndSendExistingLocalPaths(
    const std::vector<std::string>& paths,
    std::function<void(const std::vector<norvex::files::Transfer>&)> started) {
  return transferDialogs().promptAndSendExistingLocalPaths(paths, std::move(started));
}

void mainWindow::sendFilesToContactPaths(
    const std::string& fingerprint, const std::vector<std::string>& paths,
    std::function<void(const std::vector<norvex::files::Transfer>&)> started) {
  transferDialogs().sendFilesToContactPaths(fingerprint, paths, std::move(started));
}

}  // namespace dovavarod::mainwindow
