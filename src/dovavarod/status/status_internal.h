#pragma once

// What the status dialogs (Mailbox, Mailbox History, Network, Outbox, Support Center) share: the
// text helpers, the inspector frame they are built on, and the run of one command as a task. The
// store is never read on the interface thread, so the commands run as tasks too, with the dialog's
// command buttons disabled until they end.
//
// Threads: interface thread.

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovavarod/kit/texts.h"
#include "dovavarod/status/status_dialogs.h"
#include "norvex/base/error.h"
#include "norvex/base/text.h"

namespace dovavarod::status {

// How long the queueing line of a download stays in the status bar.
inline constexpr int kQueueingStatusMsec = 4000;

inline std::string trimmed(std::string_view s) { return std::string(norvex::TrimSpace(s)); }

using kit::orFixed;
using kit::qtext;

// Deposit, Process and Retry Now without the connectivity service: no pass ran.
inline const norvex::Error errNetworkNotRunning = norvex::NewError("network is not running");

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
inspectorFrame newInspectorFrame(StatusDialogs& w, const std::string& title, int minWidth,
                                 int minHeight, const char* role);
// Sizes the splitter, styles the shell with the action grid and adds the Close button.
void finishInspectorFrame(StatusDialogs& w, const inspectorFrame& f, QWidget* actionGrid,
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
void runStatusCommand(StatusDialogs& w, QPointer<QDialog> dialog,
                      std::vector<QPointer<QPushButton>> buttons, statusWork work,
                      std::function<void(const std::optional<norvex::Error>&)> done);

}  // namespace dovavarod::status
