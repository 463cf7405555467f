#pragma once

// What the transfer cards' actions, Transfer History and the file progress dialog need of the
// window they belong to (the main window): its texts, contacts, selection and settings, its
// background tasks and their hand-back, its prompts, notices and status bar, and the buttons of
// the cards it drew. The main window implements it; every member runs on the interface thread. A
// host may outlive its main window: then the reads give empty values and the commands do
// nothing.

#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovavarod/dialogs/host.h"
#include "dovavarod/settings/settings.h"
#include "norvex/app/files.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::transfers {

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;
using AsyncCompletion = std::function<void(const std::optional<norvex::Error>&)>;

// What the send-offer prompt answered: the contact and the local files to send.
struct sendFileOffer {
  std::string fingerprint;
  std::vector<std::string> paths;
  bool accepted = false;
};

class TransfersHost {
 public:
  virtual ~TransfersHost() = default;

  // The window the dialogs belong to; null once it is gone.
  virtual QWidget* parentWindow() = 0;
  virtual const dialogs::DialogHost& dialogHost() = 0;
  virtual std::string contactLabel(const std::string& fingerprint) = 0;
  virtual bool hasContact(const std::string& fingerprint) = 0;
  virtual void focusConversation(const std::string& fingerprint) = 0;
  // The id of the selected entry when it is a contact, else none.
  virtual std::optional<std::string> selectedContact() = 0;
  virtual const settings::GUISettings& settings() = 0;
  // Takes settings that a task saved as the window's own.
  virtual void adoptSettings(const settings::GUISettings& saved) = 0;
  // Remembers the folder of an accepted download's path as the next download folder.
  virtual void rememberDownloadDirectory(const std::string& path) = 0;

  // Runs work as a task; its action (or its error, shown as a notice) comes back on the
  // interface thread. With a completion, the completion gets the error instead.
  virtual void runAsync(AsyncWork work) = 0;
  virtual void runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion) = 0;
  virtual void refreshAll() = 0;
  virtual void showTransientStatus(const QString& text, int msec) = 0;
  virtual void copyTextToClipboardNotice(const QString& title, const QString& text,
                                         const QString& status) = 0;
  // The button of the card of a transfer (by trimmed id) on the open conversation; null when
  // no such card is drawn or it has none.
  virtual QPushButton* transferCardButton(const std::string& transferID) = 0;

  // The window's prompts: the answer and true, or false when cancelled.
  virtual std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& transfer) = 0;
  virtual std::pair<std::string, bool> promptFileMailboxTarget() = 0;
  virtual std::pair<std::string, bool> promptDownloadDirectorySelection(const QString& title) = 0;
  virtual std::pair<std::vector<std::string>, bool> promptSendFileSource() = 0;
  virtual sendFileOffer promptSendFileOfferWithDefaults(const std::string& fingerprint,
                                                        const std::vector<std::string>& paths) = 0;
};

}  // namespace dovavarod::transfers
