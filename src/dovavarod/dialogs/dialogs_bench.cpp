/*
 * Measures how long a prompt and a notice take to be built, shown and closed again. Each iteration
 * queues a closer and then enters the blocking dialog call, whose own event loop runs the closer
 * and so lets the call return.
 */
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include "dovavarod/catalog/catalog.h"
#include "dovavarod/dialogs/notices.h"
#include "dovavarod/dialogs/prompts.h"
#include "dovavarod/theme/offscreen_app_test_util.h"

namespace dovavarod::dialogs {
namespace {

// Closes the modal dialog as soon as its loop runs.
void closeWhenShown() {
  QTimer::singleShot(0, [] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      dialog->reject();
    }
  });
}

// The window is shown once per benchmark, outside the timed loop, and serves as the host window
// for each dialog.
struct Host {
  QWidget window;
  DialogHost host;
  Host() {
    window.resize(840, 560);
    window.show();
    host.window = &window;
    host.texts = catalog::Text("en");
  }
};

// A prompt built, shown and closed.
void BM_PromptRoundTrip(benchmark::State& state) {
  theme::benchmarkApplication();
  Host h;
  for (auto _ : state) {
    // Must come before the prompt: the call blocks, so a closer queued after it would never be
    // reached.
    closeWhenShown();
    benchmark::DoNotOptimize(promptTextInput(h.host, "Name", "Who are you?"));
  }
}
BENCHMARK(BM_PromptRoundTrip)->Unit(benchmark::kMillisecond);

// A notice built, shown and closed.
void BM_NoticeRoundTrip(benchmark::State& state) {
  theme::benchmarkApplication();
  Host h;
  for (auto _ : state) {
    closeWhenShown();
    showNoticeDialog(h.host, nullptr, "Saved", "Headline", "Some details of what happened.");
  }
}
BENCHMARK(BM_NoticeRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::dialogs
