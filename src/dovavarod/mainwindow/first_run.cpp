// The first-run profile prompt, the getting-started guide and the about dialog of the window.
#include "dovavarod/dialogs/first_run.h"

#include <QApplication>
#include <chrono>
#include <future>
#include <memory>

#include "dovavarod/dialogs/about.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/mainwindow/main_window.h"
#include "dovavarod/mainwindow/text_internal.h"
#include "dovavarod/tasks/interface_thread.h"
#include "norvex/base/text.h"

namespace dovavarod::mainwindow {
namespace {

using norvex::Context;

// Runs work on a task and processes events until it is done: the window is not shown yet, so
// nothing else would run its queue, and the store is never asked on the interface thread.
template <typename T>
norvex::Result<T> awaitTask(tasks::TaskRunner& runner,
                            std::function<norvex::Result<T>(const Context&)> work) {
  auto done = std::make_shared<std::promise<norvex::Result<T>>>();
  std::future<norvex::Result<T>> result = done->get_future();
  auto started =
      runner.Go([work = std::move(work), done](const Context& ctx) { done->set_value(work(ctx)); });
  if (!started) return norvex::Fail(started.error());
  return tasks::Await(result, [] { QApplication::processEvents(QEventLoop::AllEvents, 16); });
}

}  // namespace

norvex::Result<void> mainWindow::ensureInitialDisplayName() {
  if (!backend || !backend->NeedsInitialDisplayNamePrompt(current)) return {};
  dialogs::InitialProfile typed{.displayName = qtext(norvex::TrimSpace(current.DisplayName)),
                                .description = qtext(norvex::TrimSpace(current.Description)),
                                .age = current.Age};
  while (true) {
    const dialogs::InitialProfile answer = dialogs::promptInitialProfile(host, this, typed);
    if (!answer.saved) return norvex::Fail(errStartupCancelled);
    const std::string name = answer.displayName.toStdString();
    const std::string bio = answer.description.toStdString();
    const int64_t age = answer.age;
    auto saved = awaitTask<bool>(
        runner, [backend = backend, name, bio, age](const Context& ctx) -> norvex::Result<bool> {
          if (auto r = backend->UpdateLocalProfile(ctx, name, bio, age); !r) {
            return norvex::Fail(r.error());
          }
          return true;
        });
    if (saved) {
      current.DisplayName = name;
      current.Description = bio;
      current.Age = age;
      refreshWindowTitle();
      return {};
    }
    dialogs::showError(host, saved.error());
    // The prompt opens again with what the user typed, not with the values from before.
    typed = answer;
  }
}

bool mainWindow::shouldAutoShowGettingStarted() {
  if (!backend || !settings.ShowGettingStarted || startupGuideShown) return false;
  const bool created = backend->identityCreated();
  auto contactsListed =
      awaitTask<bool>(runner, [backend = backend](const Context& ctx) -> norvex::Result<bool> {
        auto snap = backend->Snapshot(ctx);
        if (!snap) return norvex::Fail(snap.error());
        return !snap->Contacts.empty();
      });
  if (!contactsListed) return created;
  return created || !*contactsListed;
}

void mainWindow::maybeShowGettingStartedGuide(const std::function<bool()>& stillWanted) {
  if (!shouldAutoShowGettingStarted()) return;
  // The window is painted before the guide covers it. A stop that arrived meanwhile found no
  // loop to end, so the caller is asked once more before the guide's own loop starts.
  QApplication::processEvents();
  if (stillWanted && !stillWanted()) return;
  showGettingStartedDialog(true);
}

void mainWindow::showGettingStartedDialog(bool startup) {
  (void)startup;  // the automatic showing painted the window first
  startupGuideShown = true;
  const bool showOnStartup = dialogs::showGettingStartedGuide(host, settings.ShowGettingStarted);
  if (showOnStartup == settings.ShowGettingStarted) return;
  saveSettingsInBackground(
      [showOnStartup](settings::GUISettings& s) { s.ShowGettingStarted = showOnStartup; });
}

void mainWindow::showAboutDialog() { dialogs::showAboutDialog(host, current.Build); }

void mainWindow::saveSettingsInBackground(std::function<void(settings::GUISettings&)> change) {
  settings::GUISettings next = settings;
  change(next);
  if (next == settings) return;
  QPointer<mainWindow> self(this);
  runAsyncWithCompletion(
      [backend = backend, next, change,
       self](const Context& ctx) -> std::pair<UIAction, std::optional<norvex::Error>> {
        if (auto saved = backend->SaveSettings(ctx, next); !saved) {
          return {nullptr, saved.error()};
        }
        return {[self, change] {
                  if (self) change(self->settings);
                },
                std::nullopt};
      },
      // A failed save leaves the setting as it was, without a message.
      [](const std::optional<norvex::Error>&) {});
}

}  // namespace dovavarod::mainwindow
