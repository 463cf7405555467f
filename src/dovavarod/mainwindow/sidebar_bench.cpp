// The sidebar's render with 1,000 contacts: when its rows change shape (all items made again,
// widgets only near the viewport) and when nothing changed.
#include <benchmark/benchmark.h>

#include <QApplication>

#include "dovavarod/mainwindow/bench_window_test_util.h"

namespace dovavarod::mainwindow {

struct SidebarTestAccess {
  static void render(mainWindow& w) { w.renderContacts(); }
  static std::vector<norvex::contacts::Contact>& contacts(mainWindow& w) { return w.contacts; }
  static std::map<std::string, norvex::Time>& activity(mainWindow& w) { return w.contactActivity; }
};

namespace {

using Side = SidebarTestAccess;

struct Window : bench::Window {
  Window() {
    window->show();
    QApplication::processEvents();
    for (int i = 0; i < 1000; ++i) {
      norvex::contacts::Contact c;
      c.Fingerprint = "fp" + std::to_string(100000 + i);
      c.Nickname = "Contact " + std::to_string(i);
      Side::contacts(*window).push_back(c);
      Side::activity(*window)[c.Fingerprint] = norvex::Time::FromUnix(1'767'225'600 + i * 60);
    }
    Side::render(*window);
  }
};

void BM_SidebarRenderRebuild(benchmark::State& state) {
  Window w;
  auto& contacts = Side::contacts(*w.window);
  const norvex::contacts::Contact extra = contacts.back();
  bool dropped = false;
  for (auto _ : state) {
    // One contact more or less: every row moves, so the items are made again.
    if (dropped) {
      contacts.push_back(extra);
    } else {
      contacts.pop_back();
    }
    dropped = !dropped;
    Side::render(*w.window);
  }
}
BENCHMARK(BM_SidebarRenderRebuild)->Unit(benchmark::kMillisecond);

void BM_SidebarRenderUnchanged(benchmark::State& state) {
  Window w;
  for (auto _ : state) Side::render(*w.window);
}
BENCHMARK(BM_SidebarRenderUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::mainwindow
