// The sidebar with 1,000 contacts: a refresh whose rows change shape (all items made again,
// widgets only near the viewport) and a render when nothing changed.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <map>
#include <string>
#include <vector>

#include "dovavarod/contacts/contacts_host.h"
#include "dovavarod/mainwindow/bench_window_test_util.h"

namespace dovavarod::mainwindow {

namespace {

// A refresh that hands the window contacts with their activity, as the refresh task reads them.
refreshResult withContacts(std::vector<norvex::contacts::Contact> contacts,
                           const std::map<std::string, norvex::Time>& activity) {
  refreshResult r;
  r.snapshot.Contacts = std::move(contacts);
  r.recentActivity = activity;
  return r;
}

struct Window : bench::Window {
  std::vector<norvex::contacts::Contact> contacts;
  std::map<std::string, norvex::Time> activity;
  Window() {
    window->show();
    QApplication::processEvents();
    for (int i = 0; i < 1000; ++i) {
      norvex::contacts::Contact c;
      c.Fingerprint = "fp" + std::to_string(100000 + i);
      c.Nickname = "Contact " + std::to_string(i);
      contacts.push_back(c);
      activity[c.Fingerprint] = norvex::Time::FromUnix(1'767'225'600 + i * 60);
    }
    window->applyRefreshResult(withContacts(contacts, activity));
  }
};

// A refresh with one contact more or less than the last: every row moves, so the items are made
// again. The refresh's other parts (sorting by activity, the empty conversation, the
// announcements of nothing) are a small share of it.
void BM_SidebarRenderRebuild(benchmark::State& state) {
  Window w;
  auto fewer = w.contacts;
  fewer.pop_back();
  const refreshResult all = withContacts(w.contacts, w.activity);
  const refreshResult less = withContacts(fewer, w.activity);
  bool dropped = false;
  for (auto _ : state) {
    dropped = !dropped;
    w.window->applyRefreshResult(dropped ? less : all);
  }
}
BENCHMARK(BM_SidebarRenderRebuild)->Unit(benchmark::kMillisecond);

void BM_SidebarRenderUnchanged(benchmark::State& state) {
  Window w;
  auto host = w.window->newContactsHost();
  for (auto _ : state) host->renderContacts();
}
BENCHMARK(BM_SidebarRenderUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovavarod::mainwindow
