#pragma once

// The desktop application's launch: the Qt application on the main thread, the splash while
// the core opens, the main window and its event loop, and the bounded close at the end.
//
// Threads: Launch runs on the process's main thread, which is the interface thread; the core
// opens and closes on tasks of the runner. SIGINT and SIGTERM reach the loop through a
// self-pipe, so the handler only writes one byte.

#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/launch/opening.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/tasks/task_runner.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

extern "C" void dovavarod_restore_sigurg_onstack();

namespace dovavarod::launch {

// The main window's answer when the user cancels the first-run profile prompt; told by
// identity, also when wrapped.
inline const norvex::Error& errStartupCancelled = mainwindow::errStartupCancelled;

// Builds the main window over the opened Backend.
using WindowFactory = std::function<norvex::Result<std::unique_ptr<QWidget>>(
    QApplication& app, std::shared_ptr<bridge::Backend> backend, tasks::TaskRunner& runner)>;

struct LaunchOptions {
  Opener open;              // defaultOpener() when empty
  WindowFactory newWindow;  // newMainWindow when empty
  norvex::Duration closeLimit = std::chrono::seconds(5);
  tasks::TaskRunner* runner = nullptr;  // the process runner when null
  std::FILE* err = stderr;
  // A logo in place of the embedded one, for tests.
  const QPixmap* logo = nullptr;
};

// The main window over the backend, its work on the runner.
norvex::Result<std::unique_ptr<QWidget>> newMainWindow(QApplication& app,
                                                       std::shared_ptr<bridge::Backend> backend,
                                                       tasks::TaskRunner& runner);

// "dovavarod" followed by args, kept alive for as long as the QApplication that reads it.
struct ApplicationArguments {
  explicit ApplicationArguments(const std::vector<std::string>& args);
  std::vector<std::string> storage;
  std::vector<char*> argv;
  int argc = 0;
};

norvex::Result<void> Launch(const norvex::Context& ctx, const std::vector<std::string>& args,
                            LaunchOptions options = {});

}  // namespace dovavarod::launch
