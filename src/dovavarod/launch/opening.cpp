#include "dovavarod/launch/opening.h"

#include <QApplication>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

#include "dovavarod/mainwindow/test_hook.h"
#include "norvex/app/dht_handle.h"
#include "norvex/base/duration.h"

namespace dovavarod::launch {
namespace {

using norvex::Result;
using BackendResult = Result<std::shared_ptr<bridge::Backend>>;

constexpr auto kTick = std::chrono::milliseconds(16);
constexpr size_t kProgressRoom = 4;

// The progress queue (room for four lines, a line that finds no room is dropped) and the
// result slot the opening task fills once; neither ever blocks the task.
struct OpeningQueues {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  std::optional<BackendResult> result;

  void putLine(std::string_view line) {
    std::lock_guard lock(mu);
    if (lines.size() >= kProgressRoom) return;
    lines.emplace_back(line);
    cv.notify_all();
  }
  void putResult(BackendResult r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  }
};

// The closing task's one result.
struct CloseBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<void>> result;
};

}  // namespace

Opener defaultOpener() {
  return
      [](const norvex::Context& ctx, const bridge::Backend::Progress& progress) -> BackendResult {
        bridge::OpenOptions options;
#ifdef DOVAVAROD_TEST_LISTEN
        // Test builds only: the program's end-to-end tests keep the host on one address (a
        // loopback one), since invites carry every address the host listens on.
        if (const char* listen = std::getenv("DOVAVAROD_TEST_LISTEN");
            listen != nullptr && *listen != '\0') {
          options.app.startDHT = norvex::app::ServiceDHTStarter({listen});
        }
        // The window's test probe runs a scheduler pass on a test's ask; the periods stay.
        options.app.scheduler.passTrigger = [](std::function<void()> runPass) {
          mainwindow::setTestPassTrigger(std::move(runPass));
        };
#endif
        auto opened = bridge::OpenBackend(ctx, std::move(options));
        if (!opened) return opened;
        (*opened)->startRuntimeWithProgress(ctx, progress, true);
        return opened;
      };
}

BackendResult openBackendWithSplash(const norvex::Context& ctx, StartupSplash* splash,
                                    const Opener& open, tasks::TaskRunner& runner,
                                    const OpeningStop& stop) {
  auto queues = std::make_shared<OpeningQueues>();
  // Cancelled only on a stop request: on success, what the opening started lives on.
  auto [openCtx, cancelOpening] = norvex::WithCancel(ctx);
  auto started = runner.Go([queues, open, openCtx = openCtx](const norvex::Context&) {
    queues->putLine("Loading local profile...");
    queues->putResult(open(openCtx, [queues](std::string_view line) { queues->putLine(line); }));
  });
  if (!started) return norvex::Fail(started.error());

  std::optional<std::chrono::steady_clock::time_point> giveUpAt;
  auto nextTick = std::chrono::steady_clock::now();
  while (true) {
    if (!giveUpAt && stop.stopRequested && stop.stopRequested()) {
      cancelOpening();
      giveUpAt = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(stop.limit);
    }
    if (giveUpAt && std::chrono::steady_clock::now() >= *giveUpAt) {
      QApplication::processEvents();
      return norvex::Fail(errOpeningAbandoned);
    }
    if (std::chrono::steady_clock::now() >= nextTick) {
      QApplication::processEvents();
      nextTick = std::chrono::steady_clock::now() + kTick;
    }
    std::optional<std::string> line;
    {
      std::unique_lock lock(queues->mu);
      queues->cv.wait_until(lock, nextTick,
                            [&] { return queues->result.has_value() || !queues->lines.empty(); });
      if (queues->result) break;
      if (!queues->lines.empty()) {
        line = std::move(queues->lines.front());
        queues->lines.pop_front();
      }
    }
    if (line) updateSplashMessage(splash, *line);
  }
  QApplication::processEvents();
  std::lock_guard lock(queues->mu);
  return std::move(*queues->result);
}

Result<void> closeBackendWithin(const std::shared_ptr<bridge::Backend>& backend,
                                norvex::Duration limit, tasks::TaskRunner& runner, std::FILE* err) {
  if (!backend) return {};
  auto box = std::make_shared<CloseBox>();
  auto started = runner.Go([backend, box](const norvex::Context&) {
    auto closed = backend->CloseCore();
    std::lock_guard lock(box->mu);
    box->result = std::move(closed);
    box->cv.notify_all();
  });
  if (!started) return backend->CloseCore();
  std::unique_lock lock(box->mu);
  if (box->cv.wait_for(lock, limit, [&] { return box->result.has_value(); })) {
    return std::move(*box->result);
  }
  std::fprintf(err, "Norvex GUI shutdown timed out after %s; forcing process exit.\n",
               norvex::FormatDuration(limit).c_str());
  std::fflush(err);
  return {};
}

}  // namespace dovavarod::launch
