// The conversation view with 10,000 messages: opening, a refresh that changes nothing and one
// new message, each timed on the interface thread through the layout that follows.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>

#include "dovavarod/mainwindow/bench_window.h"
#include "dovavarod/viewmodels/signatures.h"
#include "dovavarod/viewmodels/timeline.h"

namespace dovavarod::mainwindow {

struct ConversationTestAccess {
  static void select(mainWindow& w, const std::string& id) { w.setSelection("contact", id); }
  static void update(mainWindow& w, const std::vector<norvex::messages::StoredMessage>& m,
                     const norvex::contacts::Contact& c, uint64_t content, uint64_t layout) {
    w.updateConversation(m, {}, c, mainWindow::directSignatures{content, layout});
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using A = ConversationTestAccess;

std::vector<norvex::messages::StoredMessage> exchange(int n) {
  std::vector<norvex::messages::StoredMessage> out;
  const norvex::Time now = norvex::Time::Now();
  for (int i = 0; i < n; ++i) {
    norvex::messages::StoredMessage m;
    m.ID = i + 1;
    m.MessageID = std::to_string(m.ID);
    m.Direction = i % 3 == 0 ? "outbound" : "inbound";
    m.CreatedAt = now.Add(-std::chrono::seconds(300) * (n - i));
    m.BodyPlaintext = std::to_string(m.ID);
    m.BodyPlaintext += " is the number of this message, with a few words in it";
    m.DeliveryState = "delivered";
    out.push_back(std::move(m));
  }
  return out;
}

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

void settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_Conversation10k(benchmark::State& state) {
  bench::Window bw;
  if (!bw.window) {
    state.SkipWithError("no window");
    return;
  }
  mainWindow& w = *bw.window;
  w.resize(840, 560);
  w.show();
  settle();
  norvex::contacts::Contact peer;
  peer.Fingerprint = "ab12";
  peer.Nickname = "Ann";
  auto messages = exchange(10000);
  for (auto _ : state) {
    A::select(w, "ab12");
    auto t0 = Clock::now();
    const uint64_t content = viewmodels::directConversationSignature(messages, {}, peer);
    const uint64_t layout = viewmodels::directConversationLayoutSignature(messages, {}, peer);
    state.counters["signatures_ms"] = ms(t0);
    t0 = Clock::now();
    benchmark::DoNotOptimize(
        viewmodels::buildDirectConversationSections(messages, {}, norvex::Time::Now()));
    state.counters["sections_ms"] = ms(t0);

    t0 = Clock::now();
    A::update(w, messages, peer, content, layout);
    settle();
    state.counters["open_ms"] = ms(t0);

    t0 = Clock::now();
    A::update(w, messages, peer, content, layout);
    settle();
    state.counters["unchanged_ms"] = ms(t0);

    auto more = messages;
    more.push_back(exchange(1)[0]);
    more.back().ID = 10001;
    more.back().MessageID = "10001";
    const uint64_t c2 = viewmodels::directConversationSignature(more, {}, peer);
    const uint64_t l2 = viewmodels::directConversationLayoutSignature(more, {}, peer);
    t0 = Clock::now();
    A::update(w, more, peer, c2, l2);
    settle();
    state.counters["one_new_ms"] = ms(t0);
    A::select(w, "");
    peer.Fingerprint = "ab12";
    A::update(w, {}, norvex::contacts::Contact{}, 0, 0);
  }
}
BENCHMARK(BM_Conversation10k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovavarod::mainwindow
