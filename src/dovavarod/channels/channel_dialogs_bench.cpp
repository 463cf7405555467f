// The channel dialogs at size over the fake core, offscreen: Status over a channel of 200 members
// whose history holds 50,000 messages, the Channel Manager over 500 channels and the Refresh
// Overview over 100. A load is timed from the call to the turn of the dialog's own event loop in
// which its reads have come back (built, loaded and shown); an unchanged reload is one click on
// its Refresh and the wait for its read.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <functional>

#include "dovavarod/channels/channel_dialogs.h"
#include "dovavarod/mainwindow/bench_window_test_util.h"

namespace dovavarod::channels {
namespace {

using Clock = std::chrono::steady_clock;
using mainwindow::bench::Window;

norvex::channels::Channel seededChannel(int i) {
  norvex::channels::Channel c;
  c.ID = "c" + std::to_string(100000 + i);
  c.Name = "room" + std::to_string(i);
  c.Role = "owner";
  c.Joined = true;
  c.CreatedBy = "owner";
  c.KeyVersion = 3;
  c.MemberVersion = 7;
  c.CreatedAt = norvex::Time::FromUnix(1'767'225'600 + i);
  return c;
}

// A shown window over a fake core seeded by the benchmark.
struct ChannelWindow : Window {
  explicit ChannelWindow(std::unique_ptr<bridge::testing::FakeCore> core)
      : Window(std::move(core)) {
    if (window) window->show();
    QApplication::processEvents();
  }
  static std::unique_ptr<bridge::testing::FakeCore> core() {
    return std::make_unique<bridge::testing::FakeCore>(config(), bridge::testing::FakeScript{});
  }
};

// Runs the event loop until the family's reads have come back.
void settle(ChannelDialogs& family) {
  while (family.callsRunning() > 0) QApplication::processEvents(QEventLoop::AllEvents, 1);
}

// Runs open, then once its dialog's loop turns with the reads back, body with that dialog; body
// closes nothing.
double timeOpen(ChannelDialogs& family, const std::function<void()>& open,
                const std::function<void(QDialog*)>& body) {
  const auto began = Clock::now();
  double ms = 0;
  std::function<void()> check;
  check = [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (d == nullptr || family.callsRunning() > 0) {
      QTimer::singleShot(0, qApp, check);
      return;
    }
    ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (body) body(d);
    d->reject();
  };
  QTimer::singleShot(0, qApp, check);
  open();
  return ms;
}

QPushButton* refreshButton(QDialog* d) {
  for (auto* b : d->findChildren<QPushButton*>()) {
    if (b->text() == QLatin1String("Refresh")) return b;
  }
  return nullptr;
}

std::unique_ptr<ChannelWindow> statusWindow() {
  auto core = ChannelWindow::core();
  norvex::channels::Channel c = seededChannel(0);
  std::vector<norvex::channels::Message> history(50'000);
  for (size_t i = 0; i < history.size(); ++i) {
    history[i].ID = static_cast<int64_t>(i + 1);
    history[i].ChannelID = c.ID;
    history[i].Kind = "message";
    history[i].SenderFingerprint = "m" + std::to_string(i % 200);
    history[i].BodyPlaintext = "message " + std::to_string(i);
  }
  core->Channels().AddChannel(c, std::move(history));
  for (int i = 0; i < 200; ++i) {
    norvex::channels::Member m;
    m.ChannelID = c.ID;
    m.Fingerprint = "fp" + std::to_string(1000 + i);
    m.Nickname = i == 0 ? "Owner" : "Member " + std::to_string(i);
    m.Role = i == 0 ? "owner" : "member";
    m.LastSeenKeyVersion = 3;
    m.LastSeenMemberVersion = i % 3 == 0 ? 6 : 7;
    core->Channels().AddMember(m);
  }
  return std::make_unique<ChannelWindow>(std::move(core));
}

void BM_ChannelStatusLoad(benchmark::State& state) {
  auto w = statusWindow();
  for (auto _ : state) {
    state.SetIterationTime(timeOpen(w->window->channelDialogs(),
                                    [&] { w->window->showChannelStatusDialog("c100000"); }, {}) /
                           1000);
  }
}
BENCHMARK(BM_ChannelStatusLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ChannelStatusUnchangedReload(benchmark::State& state) {
  auto w = statusWindow();
  ChannelDialogs& family = w->window->channelDialogs();
  timeOpen(
      family, [&] { w->window->showChannelStatusDialog("c100000"); },
      [&](QDialog* d) {
        QPushButton* refresh = refreshButton(d);
        for (auto _ : state) {
          refresh->click();
          settle(family);
        }
      });
}
BENCHMARK(BM_ChannelStatusUnchangedReload)->Unit(benchmark::kMillisecond)->Iterations(100);

std::unique_ptr<ChannelWindow> channelsWindow(int n) {
  auto core = ChannelWindow::core();
  for (int i = 0; i < n; ++i) core->Channels().AddChannel(seededChannel(i));
  return std::make_unique<ChannelWindow>(std::move(core));
}

void BM_ChannelManagerLoad500(benchmark::State& state) {
  auto w = channelsWindow(500);
  for (auto _ : state) {
    state.SetIterationTime(
        timeOpen(w->window->channelDialogs(), [&] { w->window->showChannelsDialog(); }, {}) / 1000);
  }
}
BENCHMARK(BM_ChannelManagerLoad500)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ChannelOverviewLoad100(benchmark::State& state) {
  auto w = channelsWindow(100);
  for (auto _ : state) {
    state.SetIterationTime(timeOpen(w->window->channelDialogs(),
                                    [&] { w->window->showChannelRefreshOverviewDialog(); }, {}) /
                           1000);
  }
}
BENCHMARK(BM_ChannelOverviewLoad100)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

}  // namespace
}  // namespace dovavarod::channels
