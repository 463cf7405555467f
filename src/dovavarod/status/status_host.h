#pragma once

// What the status dialogs (Mailbox, Mailbox History, Network, Outbox, Support Center) need of the
// window that opens them (the main window): its texts, contacts and settings, its background
// tasks and their hand-back, its notices and status bar, and the transfer and invite windows the
// Support Center hands over to. The main window implements it; every member runs on the
// interface thread except acceptTransferToQuickDestination. A host may outlive its main window:
// then the reads give empty values and the commands do nothing.

#include <QLabel>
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
#include "norvex/app/mailbox.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"

namespace dovavarod::status {

using UIAction = std::function<void()>;
// Background work: returns an action for the interface thread (may be empty) and an error.
using AsyncWork = std::move_only_function<std::pair<UIAction, std::optional<norvex::Error>>(
    const norvex::Context&)>;
using AsyncCompletion = std::function<void(const std::optional<norvex::Error>&)>;

class StatusHost {
 public:
  virtual ~StatusHost() = default;

  // The window the dialogs belong to; null once it is gone.
  virtual QWidget* parentWindow() = 0;
  virtual const dialogs::DialogHost& dialogHost() = 0;
  virtual std::vector<norvex::records::Contact> contacts() = 0;
  virtual std::string contactLabel(const std::string& fingerprint) = 0;
  virtual const settings::GUISettings& settings() = 0;

  // Runs work as a task; its action (or its error, shown as a notice) comes back on the
  // interface thread. With a completion, the completion gets the error instead.
  virtual void runAsync(AsyncWork work) = 0;
  virtual void runAsyncWithCompletion(AsyncWork work, AsyncCompletion completion) = 0;
  // Disables the buttons (and shows Loading in status, when given) while work runs; after it
  // they are enabled again, then after runs, then an error is shown.
  virtual void runDialogRefresh(const std::vector<QPushButton*>& buttons, QLabel* status,
                                AsyncWork work, UIAction after = nullptr) = 0;
  virtual void refreshAll() = 0;
  virtual void showTransientStatus(const QString& text, int msec) = 0;
  virtual void copyTextToClipboardNotice(const QString& title, const QString& text,
                                         const QString& status) = 0;

  // The transfer windows the Support Center opens.
  virtual void openTransferPath(const std::string& path, bool reveal) = 0;
  virtual std::string transferCounterpartyLabel(const norvex::files::Transfer& transfer) = 0;
  virtual void showFileProgressDialog(const norvex::files::Transfer& transfer) = 0;
  virtual void showFilesDialog() = 0;
  // The save dialog for a retried transfer: the chosen path and true, or false when cancelled.
  virtual std::pair<std::string, bool> promptTransferDestination(
      const norvex::files::Transfer& transfer) = 0;
  // Remembers the folder of an accepted download's path as the next download folder.
  virtual void rememberDownloadDirectory(const std::string& path) = 0;
  // The send-offer prompt over those of paths that are existing files.
  virtual void promptAndSendExistingLocalPaths(const std::vector<std::string>& paths) = 0;
  // Off the interface thread: accepts an offer into the remembered download folder given as
  // folders, a copy taken on the interface thread.
  virtual norvex::Result<norvex::files::Transfer> acceptTransferToQuickDestination(
      const norvex::Context& ctx, norvex::app::Files& files,
      const norvex::files::Transfer& transfer, const settings::GUISettings& folders) = 0;
  // The bundle dialog with its preview, copy and save, modal.
  virtual void showInviteBundleDialog(const QString& title, const QString& body,
                                      const norvex::invites::Bundle& bundle) = 0;
};

}  // namespace dovavarod::status
