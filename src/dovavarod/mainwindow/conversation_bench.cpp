// The conversation view with 10,000 messages. BM_Conversation10k times opening, a refresh that
// changes nothing and one new message on the interface thread through the layout and paint that
// follow, for canvas windows of 50 to 400 items. BM_TransferCards200 times a conversation of 200
// transfer cards refreshed unchanged. BM_RefreshLongestGap runs the window's whole
// refresh cycle over a core that holds that conversation while a timer on the interface thread
// records the longest gap between its ticks.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "dovavarod/mainwindow/bench_window_test_util.h"
#include "dovavarod/viewmodels/signatures.h"
#include "dovavarod/viewmodels/timeline.h"
#include "norvex/files/files_test_util.h"

namespace dovavarod::mainwindow {

namespace {

using Clock = std::chrono::steady_clock;
using norvex::messages::StoredMessage;

constexpr int kMessages = 10000;

StoredMessage message(int64_t id, norvex::Time at) {
  StoredMessage m;
  m.ID = id;
  m.MessageID = std::to_string(id);
  m.Direction = id % 3 == 1 ? "outbound" : "inbound";
  m.CreatedAt = at;
  m.BodyPlaintext = std::to_string(id) + " is the number of this message, with a few words in it";
  m.DeliveryState = "delivered";
  return m;
}

// n messages five minutes apart, ending now.
std::vector<StoredMessage> exchange(int n) {
  std::vector<StoredMessage> out;
  const norvex::Time now = norvex::Time::Now();
  for (int i = 0; i < n; ++i) {
    out.push_back(message(i + 1, now.Add(-std::chrono::seconds(300) * (n - i))));
  }
  return out;
}

// One message more, a second after the last one, from the other side: a group of its own.
void append(std::vector<StoredMessage>& messages) {
  StoredMessage m = message(static_cast<int64_t>(messages.size()) + 1,
                            messages.back().CreatedAt.Add(std::chrono::seconds(1)));
  m.Direction = messages.back().Direction == "outbound" ? "inbound" : "outbound";
  messages.push_back(std::move(m));
}

norvex::contacts::Contact ann() {
  norvex::contacts::Contact peer;
  peer.Fingerprint = "ab12";
  peer.Nickname = "Ann";
  return peer;
}

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Samples by counter name; each counter reports its samples' median over all iterations.
struct samples {
  std::map<std::string, std::vector<double>> byName;
  void add(const std::string& name, double v) { byName[name].push_back(v); }
  void report(benchmark::State& state) const {
    for (const auto& [name, v] : byName) state.counters[name] = median(v);
  }
};

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct shownWindow : bench::Window {
  explicit shownWindow(std::unique_ptr<bridge::Core> core = nullptr,
                       const std::function<void(MainWindowOptions&)>& tune = nullptr)
      : bench::Window(std::move(core), tune) {
    if (!window) return;
    window->resize(840, 560);
    window->show();
    settle();
  }
};

void BM_Conversation10k(benchmark::State& state) {
  shownWindow bw(nullptr, [&](MainWindowOptions& o) {
    o.conversationWindow = static_cast<int>(state.range(0));
  });
  if (!bw.window) {
    state.SkipWithError("no window");
    return;
  }
  mainWindow& w = *bw.window;
  const norvex::contacts::Contact peer = ann();
  const auto messages = exchange(kMessages);
  const auto sigs = [&](const std::vector<StoredMessage>& m) {
    return std::pair{viewmodels::directConversationSignature(m, {}, peer),
                     viewmodels::directConversationLayoutSignature(m, {}, peer)};
  };
  samples got;
  for (auto _ : state) {
    w.setSelection("contact", peer.Fingerprint);
    auto t0 = Clock::now();
    const auto [content, layout] = sigs(messages);
    got.add("signatures_ms", ms(t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(
        viewmodels::buildDirectConversationSections(messages, {}, norvex::Time::Now()));
    got.add("sections_ms", ms(t0));

    t0 = Clock::now();
    w.updateConversation(messages, {}, peer, mainWindow::directSignatures{content, layout});
    settle();
    got.add("open_ms", ms(t0));

    for (int i = 0; i < 5; ++i) {
      t0 = Clock::now();
      w.updateConversation(messages, {}, peer, mainWindow::directSignatures{content, layout});
      settle();
      got.add("unchanged_ms", ms(t0));
    }

    // The update itself, then with the layout and paint that follow.
    auto more = messages;
    for (int i = 0; i < 9; ++i) {
      append(more);
      const auto [c, l] = sigs(more);
      t0 = Clock::now();
      w.updateConversation(more, {}, peer, mainWindow::directSignatures{c, l});
      got.add("one_new_update_ms", ms(t0));
      settle();
      got.add("one_new_ms", ms(t0));
    }
    w.setSelection("contact", "");
    w.updateConversation({}, {}, norvex::contacts::Contact{}, mainWindow::directSignatures{0, 0});
    settle();
  }
  got.report(state);
}
BENCHMARK(BM_Conversation10k)
    ->ArgName("window")
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A conversation of 200 offers received, each a transfer card: built once, then updated unchanged
// as the window's refresh hands it over (signatures computed off the interface thread), through
// the layout and paint that follow.
void BM_TransferCards200(benchmark::State& state) {
  shownWindow bw;
  if (!bw.window) {
    state.SkipWithError("no window");
    return;
  }
  mainWindow& w = *bw.window;
  const norvex::contacts::Contact peer = ann();
  const norvex::Time now = norvex::Time::Now();
  std::vector<norvex::files::Transfer> transfers;
  for (int i = 0; i < 200; ++i) {
    std::string id = "t";
    id += std::to_string(1000 + i);
    transfers.push_back(norvex::files::testing::receivedOffer(
        id, peer.Fingerprint, now.Add(-std::chrono::seconds(60 * i))));
  }
  const std::vector<StoredMessage> messages = exchange(20);
  samples got;
  for (auto _ : state) {
    w.setSelection("contact", peer.Fingerprint);
    auto t0 = Clock::now();
    const uint64_t content = viewmodels::directConversationSignature(messages, transfers, peer);
    const uint64_t layout =
        viewmodels::directConversationLayoutSignature(messages, transfers, peer);
    got.add("signatures_ms", ms(t0));
    t0 = Clock::now();
    w.updateConversation(messages, transfers, peer, mainWindow::directSignatures{content, layout});
    settle();
    got.add("open_ms", ms(t0));
    for (int i = 0; i < 5; ++i) {
      t0 = Clock::now();
      w.updateConversation(messages, transfers, peer,
                           mainWindow::directSignatures{content, layout});
      got.add("unchanged_update_ms", ms(t0));
      settle();
      got.add("unchanged_ms", ms(t0));
    }
    w.setSelection("contact", "");
    w.updateConversation({}, {}, norvex::contacts::Contact{}, mainWindow::directSignatures{0, 0});
    settle();
  }
  got.report(state);
}
BENCHMARK(BM_TransferCards200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A core that knows one contact and serves its conversation, which the benchmark extends.
class conversationCore : public bridge::testing::FakeCore {
 public:
  conversationCore() : FakeCore(bench::Window::config(), {}), messages_(exchange(kMessages)) {
    Messaging().AddContact(ann());
    for (const auto& m : messages_) Messaging().AddMessage(ofAnn(m));
  }

  void addMessage() {
    append(messages_);
    Messaging().AddMessage(ofAnn(messages_.back()));
  }

 private:
  static StoredMessage ofAnn(StoredMessage m) {
    m.ConversationID = ann().Fingerprint;
    return m;
  }

  std::vector<StoredMessage> messages_;
};

// Refreshes of the open 10,000-message conversation, unchanged (arg 0) or with one new message
// each (arg 1): the longest the interface thread went without running a 1 ms timer.
void BM_RefreshLongestGap(benchmark::State& state) {
  auto owned = std::make_unique<conversationCore>();
  conversationCore* core = owned.get();
  shownWindow bw(std::move(owned));
  if (!bw.window) {
    state.SkipWithError("no window");
    return;
  }
  mainWindow& w = *bw.window;
  const auto refreshed = [&] {
    w.beginRefreshAll();
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (w.refreshRunning() && Clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    settle();
  };
  w.setSelection("contact", ann().Fingerprint);
  refreshed();  // opens the conversation: not a refresh of an open one
  const bool grow = state.range(0) != 0;
  double worst = 0;
  for (auto _ : state) {
    Clock::time_point last = Clock::now();
    double longest = 0;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    ticks.setInterval(1);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
      longest = std::max(longest, ms(last));
      last = Clock::now();
    });
    ticks.start();
    for (int i = 0; i < 10; ++i) {
      if (grow) core->addMessage();
      refreshed();
    }
    ticks.stop();
    worst = std::max(worst, longest);
  }
  state.counters["longest_gap_ms"] = worst;
}
BENCHMARK(BM_RefreshLongestGap)
    ->ArgName("new")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace dovavarod::mainwindow
