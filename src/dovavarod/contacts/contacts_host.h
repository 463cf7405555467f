#pragma once

// What the contact windows need of the window that opens them (the main window): its texts and
// backend, its background tasks and their hand-back, its selection and contact list, its
// conversations, the file sends and browsing it offers for a contact, and its clipboard. The
// main window implements it; every member runs on the interface thread. A host may outlive its
// main window: then the reads give empty values and the commands do nothing.

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/dialogs/host.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::contacts {

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;
using AsyncCompletion = std::function<void(const std::optional<norvex::Error>&)>;

class ContactsHost {
 public:
  virtual ~ContactsHost() = default;

  // The window the dialogs belong to; null once it is gone.
  virtual QWidget* parentWindow() = 0;
  virtual const dialogs::DialogHost& dialogHost() = 0;
  virtual std::shared_ptr<bridge::Backend> backend() = 0;

  // Runs work as a task; its action (or its error, shown as a notice) comes back on the
  // interface thread. With a completion, the completion gets the error instead.
  virtual void runAsync(AsyncWork work) = 0;
  virtual void runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion) = 0;
  // Disables the buttons (and shows Loading in status, when given) while work runs; after it
  // they are enabled again, then after runs, then an error is shown.
  virtual void runDialogRefresh(const std::vector<QPushButton*>& buttons, QLabel* status,
                                AsyncWork work, UIAction after) = 0;
  // The window's refresh as a task; begin starts it without showing a failure's notice twice.
  virtual void refreshAll() = 0;
  virtual void beginRefreshAll() = 0;

  // The sidebar's selection (kind and id), set without or with keeping the draft of the
  // conversation it leaves; the refreshes draw it.
  virtual std::pair<std::string, std::string> selection() = 0;
  virtual void setSelection(const std::string& kind, const std::string& id) = 0;
  virtual void selectKeepingDraft(const std::string& kind, const std::string& id) = 0;
  // The window's contacts: whether one is listed, a changed one put in place, the list drawn
  // again, the open conversation read again, a conversation opened.
  virtual bool hasContact(const std::string& fingerprint) = 0;
  virtual void upsertContact(const norvex::contacts::Contact& contact) = 0;
  virtual void renderContacts() = 0;
  virtual void refreshConversation() = 0;
  virtual void focusConversation(const std::string& fingerprint) = 0;

  // Browsing a contact's shared files: whether it can be done and why, and doing it.
  virtual std::pair<bool, std::string> browseFilesAvailabilityForContact(
      const norvex::contacts::Contact& contact) = 0;
  virtual void browseFilesForContact(const std::string& fingerprint) = 0;
  // The file source prompt and the send of the chosen files to a contact.
  virtual std::pair<std::vector<std::string>, bool> promptSendFileSource() = 0;
  virtual void sendFilesToContactPaths(const std::string& fingerprint,
                                       const std::vector<std::string>& paths) = 0;

  // Copies text to the clipboard and returns status, or the catalog's ClipboardUnavailable.
  virtual QString copyTextToClipboardStatus(const QString& text, const QString& status) = 0;
};

}  // namespace dovavarod::contacts
