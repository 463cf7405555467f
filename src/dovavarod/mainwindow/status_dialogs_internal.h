#pragma once

// What the status dialogs (Mailbox, Mailbox History, Network, Outbox, Support Center) share: the
// window's parts they reach, the inspector frame they are built on, and the run of one command as a
// task. The store is never read on the interface thread, so the commands run as tasks too, with the
// dialog's command buttons disabled until they end.
//
// Threads: interface thread.

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dovavarod/mainwindow/main_window.h"
#include "norvex/base/error.h"

namespace dovavarod::mainwindow {

// Deposit, Process and Retry Now without the connectivity service: no pass ran.
inline const norvex::Error errNetworkNotRunning = norvex::NewError("network is not running");

// The window's members the status dialogs use.
struct statusDialogs {
  static bridge::Core& core(const mainWindow& w) { return *w.backend->core(); }
  static const std::shared_ptr<bridge::Backend>& backend(const mainWindow& w) { return w.backend; }
  static const catalog::Catalog& text(const mainWindow& w) { return w.catalog; }
  static const dialogs::DialogHost& host(const mainWindow& w) { return w.host; }
  static std::string label(const mainWindow& w, const std::string& fp) {
    return w.contactLabel(fp);
  }
  static const std::vector<norvex::contacts::Contact>& contacts(const mainWindow& w) {
    return w.contacts;
  }
  static const settings::GUISettings& settings(const mainWindow& w) { return w.settings; }
  static void transientStatus(mainWindow& w, const QString& text, int msec) {
    w.showTransientStatus(text, msec);
  }
  static void copyNotice(mainWindow& w, const QString& title, const QString& text,
                         const QString& status) {
    w.copyTextToClipboardNotice(title, text, status);
  }
  static void openPath(mainWindow& w, const std::string& path, bool reveal) {
    w.openTransferPath(path, reveal);
  }
  static std::string counterparty(const mainWindow& w, const norvex::files::Transfer& t) {
    return w.transferCounterpartyLabel(t);
  }
  static void showProgress(mainWindow& w, const norvex::files::Transfer& t) {
    w.showFileProgressDialog(t);
  }
  static void showFiles(mainWindow& w) { w.showFilesDialog(); }
  static void sendAgain(mainWindow& w, const std::string& path) {
    (void)w.promptAndSendExistingLocalPaths({path});
  }
  static norvex::Result<norvex::files::Transfer> acceptQuick(const norvex::Context& ctx,
                                                             norvex::app::Files& files,
                                                             const norvex::files::Transfer& t,
                                                             const settings::GUISettings& folders) {
    return mainWindow::acceptTransferToQuickDestination(ctx, files, t, folders);
  }
  static void shareBundle(mainWindow& w, const QString& title, const QString& body,
                          const norvex::invites::Bundle& bundle) {
    w.showInviteBundleDialog(title, body, bundle);
  }
};

// The pieces of an inspector dialog: the dialog with its top band, the splitter with its two
// panes, and the trailing Close button.
struct inspectorFrame {
  QDialog* dialog = nullptr;
  QSplitter* splitter = nullptr;
  QWidget* left = nullptr;
  QVBoxLayout* leftLayout = nullptr;
  QWidget* right = nullptr;
  QVBoxLayout* rightLayout = nullptr;
};
// role names the dialog for the test probe; the style gives every dialog the same object name.
inspectorFrame newInspectorFrame(mainWindow& w, const std::string& title, int minWidth,
                                 int minHeight, const char* role);
// Sizes the splitter, styles the shell with the action grid and adds the Close button.
void finishInspectorFrame(mainWindow& w, const inspectorFrame& f, QWidget* actionGrid,
                          int rightWidth);
// A command button that lives in no layout: the menus click it, which does nothing while it is
// disabled.
QPushButton* newHiddenCommand(QWidget* owner, const std::string& text, const char* name);
// A section label and a list named inspectorList.
QListWidget* newInspectorList();

// One command: disables buttons, runs work as a task, enables them again, then runs done on the
// interface thread while the dialog lives; done receives the error when work failed.
using statusWork =
    std::function<std::pair<UIAction, std::optional<norvex::Error>>(const norvex::Context&)>;
void runStatusCommand(mainWindow& w, QPointer<QDialog> dialog,
                      std::vector<QPointer<QPushButton>> buttons, statusWork work,
                      std::function<void(const std::optional<norvex::Error>&)> done);

}  // namespace dovavarod::mainwindow
