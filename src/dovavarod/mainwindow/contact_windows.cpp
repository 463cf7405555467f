// The contact windows' host, what they reach of the main window, and the window's entry points
// into them (contacts/contact_dialogs.h). The host holds the window by QPointer, so a host that
// outlives the main window reads empty values and does nothing.
#include "dovavarod/contacts/contact_dialogs.h"
#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/main_window.h"

namespace dovavarod::mainwindow {

// Carries calls between the main window and the contact windows in both directions. The host
// passes what the contact windows ask for on to the main window, testing first that it still
// exists, while the mainWindow methods further down hand their requests to contactWindows. The
// dialog host and the backend are taken at construction, so those two can still be given out once
// the window is gone. The host keeps no selection or contact of its own: the window stays the one
// owner of that state.
class mainWindowContactsHost final : public contacts::ContactsHost {
 public:
  // The window is dereferenced here, so it must not be null, and its backend must already be set:
  // a later change of it would not reach this host.
  explicit mainWindowContactsHost(mainWindow* w)
      : window_(w), dialogs_(w->dialogHost()), backend_(w->backend) {}

  QWidget* parentWindow() override { return window_.data(); }
  // Returns a reference, so the stored copy stands in when there is no window to refer to.
  const dialogs::DialogHost& dialogHost() override { return window_ ? window_->host : dialogs_; }
  std::shared_ptr<bridge::Backend> backend() override { return backend_; }

  void runAsync(contacts::AsyncWork work) override {
    if (window_) window_->runAsync(std::move(work));
  }
  // Without a window the work is dropped and the completion is not called either, so a caller
  // cannot count on it to release something.
  void runAsyncWithCompletion(contacts::AsyncWork work, contacts::AsyncCompletion done) override {
    if (window_) window_->runAsyncWithCompletion(std::move(work), std::move(done));
  }
  void runDialogRefresh(const std::vector<QPushButton*>& buttons, QLabel* status,
                        contacts::AsyncWork work, contacts::UIAction after) override {
    if (window_) window_->runDialogRefresh(buttons, status, std::move(work), std::move(after));
  }
  void refreshAll() override {
    if (window_) window_->refreshAll();
  }
  void beginRefreshAll() override {
    if (window_) window_->beginRefreshAll();
  }

  // The kind comes first, then the id; both are empty without a window.
  std::pair<std::string, std::string> selection() override {
    if (!window_) return {};
    return {window_->selectedKind, window_->selected};
  }
  void setSelection(const std::string& kind, const std::string& id) override {
    if (window_) window_->setSelection(kind, id);
  }
  // The draft is noted under the kind and id being left, so this must happen before setSelection
  // replaces them.
  void selectKeepingDraft(const std::string& kind, const std::string& id) override {
    if (!window_) return;
    window_->rememberDraftFor(window_->selectedKind, window_->selected);
    window_->setSelection(kind, id);
  }
  bool hasContact(const std::string& fingerprint) override {
    return window_ && window_->hasContact(fingerprint);
  }
  void upsertContact(const norvex::contacts::Contact& contact) override {
    if (window_) window_->upsertContact(contact);
  }
  void renderContacts() override {
    if (window_) window_->renderContacts();
  }
  void refreshConversation() override {
    if (window_) window_->refreshConversation();
  }
  void focusConversation(const std::string& fingerprint) override {
    if (window_) window_->focusConversation(fingerprint);
  }

  // Without a window browsing is reported as unavailable, with no reason to show.
  std::pair<bool, std::string> browseFilesAvailabilityForContact(
      const norvex::contacts::Contact& contact) override {
    if (!window_) return {false, ""};
    return window_->browseFilesAvailabilityForContact(contact);
  }
  void browseFilesForContact(const std::string& fingerprint) override {
    if (window_) window_->browseFilesForContact(fingerprint);
  }
  // False in the second value means there is nothing to send, as when no window is there to ask.
  std::pair<std::vector<std::string>, bool> promptSendFileSource() override {
    if (!window_) return {{}, false};
    return window_->promptSendFileSource();
  }
  void sendFilesToContactPaths(const std::string& fingerprint,
                               const std::vector<std::string>& paths) override {
    if (window_) window_->sendFilesToContactPaths(fingerprint, paths);
  }

  QString copyTextToClipboardStatus(const QString& text, const QString& status) override {
    if (!window_) return {};
    return window_->copyTextToClipboardStatus(text, status);
  }

 private:
  QPointer<mainWindow> window_;
  dialogs::DialogHost dialogs_;
  std::shared_ptr<bridge::Backend> backend_;
};

// Each call makes a separate host, which reads the window's backend at once; call it only after
// that is set.
std::shared_ptr<contacts::ContactsHost> mainWindow::newContactsHost() {
  return std::make_shared<mainWindowContactsHost>(this);
}

// contactWindows is used without a test here and in the entry points below, so it must exist
// before any of them is called.
void mainWindow::showContactInfoDialog(const norvex::contacts::Contact& contact) {
  contactWindows->showContactInfoDialog(contact);
}

void mainWindow::showContactRequestsDialog(const std::string& requestID) {
  contactWindows->showContactRequestsDialog(requestID);
}

void mainWindow::showShareCode() { contactWindows->showShareCode(); }

void mainWindow::saveInviteToFile() { contactWindows->saveInviteToFile(); }

void mainWindow::showInviteBundleDialog(const QString& title, const QString& body,
                                        const norvex::invites::Bundle& bundle) {
  contactWindows->showInviteBundleDialog(title, body, bundle);
}

void mainWindow::importInviteFromText() { contactWindows->importInviteFromText(); }

// The handler is moved on, not copied, so it belongs to the contact windows from here.
void mainWindow::importInvite(const std::string& text, ImportHandler handler) {
  contactWindows->importInvite(text, std::move(handler));
}

void mainWindow::importInviteFromFile() { contactWindows->importInviteFromFile(); }

void mainWindow::removeSelectedContact() { contactWindows->removeSelectedContact(); }

}  // namespace dovavarod::mainwindow
