// The first-run profile prompt and the getting-started guide of the window.
#include "dovavarod/dialogs/first_run.h"

#include <QApplication>
#include <chrono>
#include <future>
#include <memory>

#include "dovavarod/dialogs/notices.h"
#include "dovavarod/preferences/preference_dialogs.h"
#include "dovavarod/preferences/preferences_internal.h"
#include "dovavarod/tasks/interface_thread.h"
#include "norvex/base/text.h"

namespace dovavarod::preferences {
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

bool preferenceDialogs::ensureInitialDisplayName() {
  const std::shared_ptr<bridge::Backend> backend = host_->backend();
  const bridge::Snapshot& current = host_->snapshot();
  if (!backend || !backend->NeedsInitialDisplayNamePrompt(current)) return true;
  dialogs::InitialProfile typed{.displayName = qtext(norvex::TrimSpace(current.DisplayName)),
                                .description = qtext(norvex::TrimSpace(current.Description)),
                                .age = current.Age};
  while (true) {
    const dialogs::InitialProfile answer =
        dialogs::promptInitialProfile(host_->dialogHost(), host_->parentWindow(), typed);
    if (!answer.saved) return false;
    const std::string name = answer.displayName.toStdString();
    const std::string bio = answer.description.toStdString();
    const int64_t age = answer.age;
    auto saved = awaitTask<bool>(
        host_->runner(), [backend, name, bio, age](const Context& ctx) -> norvex::Result<bool> {
          if (auto r = backend->UpdateLocalProfile(ctx, name, bio, age); !r) {
            return norvex::Fail(r.error());
          }
          return true;
        });
    if (saved) {
      host_->adoptProfile({.displayName = name, .description = bio, .age = age});
      return true;
    }
    dialogs::showError(host_->dialogHost(), saved.error());
    // The prompt opens again with what the user typed, not with the values from before.
    typed = answer;
  }
}

bool preferenceDialogs::shouldAutoShowGettingStarted() {
  const std::shared_ptr<bridge::Backend> backend = host_->backend();
  if (!backend || !host_->settings().ShowGettingStarted || startupGuideShown_) return false;
  const bool created = backend->identityCreated();
  auto contactsListed =
      awaitTask<bool>(host_->runner(), [backend](const Context& ctx) -> norvex::Result<bool> {
        auto snap = backend->Snapshot(ctx);
        if (!snap) return norvex::Fail(snap.error());
        return !snap->Contacts.empty();
      });
  if (!contactsListed) return created;
  return created || !*contactsListed;
}

void preferenceDialogs::maybeShowGettingStartedGuide(const std::function<bool()>& stillWanted) {
  if (!shouldAutoShowGettingStarted()) return;
  // The window is painted before the guide covers it. A stop that arrived meanwhile found no
  // loop to end, so the caller is asked once more before the guide's own loop starts.
  QApplication::processEvents();
  if (stillWanted && !stillWanted()) return;
  showGettingStartedDialog(true);
}

void preferenceDialogs::showGettingStartedDialog(bool startup) {
  (void)startup;  // the automatic showing painted the window first
  startupGuideShown_ = true;
  const bool shownOnStartup = host_->settings().ShowGettingStarted;
  const bool showOnStartup = dialogs::showGettingStartedGuide(host_->dialogHost(), shownOnStartup);
  if (showOnStartup == host_->settings().ShowGettingStarted) return;
  host_->saveSettings(
      [showOnStartup](settings::GUISettings& s) { s.ShowGettingStarted = showOnStartup; });
}

}  // namespace dovavarod::preferences
