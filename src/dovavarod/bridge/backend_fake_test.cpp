// The start, warm-up, close and settings paths of the bridge against a scripted core. No
// display, no store: these run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "dovavarod/bridge/backend.h"
#include "dovavarod/bridge/fake_core_test_util.h"
#include "norvex/base/test_util.h"
#include "p2p/kad/dht.h"

namespace dovavarod::bridge {
namespace {

using namespace std::chrono_literals;
using norvex::Context;
using norvex::Error;
using norvex::Result;
using testing::FakeCore;
using testing::FakeScript;

using norvex::kCtx;
// Runs Backend over a FakeCore whose results a FakeScript sets beforehand, then checks what came
// out: progress lines, stored warnings, browse status and the list of core calls the fake
// recorded. Rig ties the parts together for the tests that start something: the backend owns the
// fake, the Rig keeps a plain pointer to it, and warm-ups run on the Rig's own runner. The last
// argument of startRuntimeWithProgress picks the path: true is the opening, which waits for the
// publish inside the call, and false is the on-demand start, which leaves the warm-up to the
// runner.
const Error kBoom = norvex::NewError("boom");

norvex::config::Config makeConfig(bool dht, bool mdns) {
  norvex::config::Config cfg;
  cfg.Profile = "default";
  cfg.Discovery.DhtEnabled = dht;
  cfg.Discovery.MdnsEnabled = mdns;
  return cfg;
}

// A backend over a fake, with short warm-ups and a runner of the test's own.
struct Rig {
  // Declared first, so it is destroyed last: the backend holds a plain pointer to it through its
  // options.
  tasks::TaskRunner runner{50ms};
  // Not owned. It points into the backend's core, so it may be used only while the backend lives.
  FakeCore* fake = nullptr;
  std::shared_ptr<Backend> backend;

  Rig(norvex::config::Config cfg, FakeScript script, bool created = false,
      norvex::Duration openingWarmup = 600ms) {
    // The script is moved into the fake here, so a test has to finish it before it builds the Rig.
    auto core = std::make_unique<FakeCore>(std::move(cfg), std::move(script));
    // Taken before the move below, after which the unique_ptr no longer gives the pointer.
    fake = core.get();
    backend = std::make_shared<Backend>(
        std::move(core), created,
        BackendOptions{.openingWarmup = openingWarmup, .onDemandWarmup = 600ms, .runner = &runner});
  }
  ~Rig() {
    // Drops the Rig's share only. A warm-up task can hold another, so the backend and its fake may
    // live on until the runner has ended that task.
    backend.reset();
    runner.Close();  // the warm-ups end before the fake does
  }

  // Starts as the opening does and gathers the progress lines. Each view is copied into a string,
  // as it need not outlive the callback. The callback writes to a local, so it must not be called
  // once the start has returned.
  std::vector<std::string> open() {
    std::vector<std::string> lines;
    backend->startRuntimeWithProgress(
        kCtx, [&](std::string_view line) { lines.emplace_back(line); }, true);
    return lines;
  }
};

TEST(BackendStart, OpeningTable) {
  struct Case {
    const char* name;
    bool dht;
    bool mdns;
    std::function<void(FakeScript&)> script;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    // Read back from the status, not from the progress, so it can differ from the last line: with
    // a table that stays empty the last line is "Remote discovery is still warming up..." while
    // the phase is "Restoring peers...".
    std::string phase;
    bool ready;
  };
  // The lines show which steps ran. "Scanning local network..." needs both switches on. A failed
  // DHT start still opens the transport but drops the publish and wait lines, whereas a failed
  // transport or mDNS start changes no line and leaves the result ready.
  const std::vector<Case> cases = {
      {"dht off, mdns on: nothing starts",
       false,
       true,
       nullptr,
       {},
       {},
       "Ready for remote browse.",
       true},
      {"published at once",
       true,
       true,
       nullptr,
       {"Restoring peers...", "Opening direct transport...", "Scanning local network...",
        "Publishing identity...", "Waiting for remote discovery...", "Ready for remote browse."},
       {},
       "Ready for remote browse.",
       true},
      {"the DHT start fails: not ready",
       true,
       false,
       [](FakeScript& s) { s.startDHT = norvex::Fail(kBoom); },
       {"Restoring peers...", "Opening direct transport...",
        "Remote discovery is still warming up..."},
       {"DHT: boom"},
       "Remote discovery is still warming up...",
       false},
      {"transport and mdns failures are warnings",
       true,
       true,
       [](FakeScript& s) {
         // Set in the opposite order to the warnings expected below, which follow the order of the
         // starts: transport first, then mDNS.
         s.startMDNS = norvex::Fail(kBoom);
         s.startConnectivity = norvex::Fail(norvex::NewError("no host"));
       },
       {"Restoring peers...", "Opening direct transport...", "Scanning local network...",
        "Publishing identity...", "Waiting for remote discovery...", "Ready for remote browse."},
       {"transport: no host", "mDNS: boom"},
       "Ready for remote browse.",
       true},
      {"empty table, then peers: one quiet retry",
       true,
       false,
       [](FakeScript& s) {
         // Wrapped, so the backend has to find ErrNoPeersInTable inside another error to treat the
         // failure as quiet. The list holds one failure, and the lines end ready after the retry.
         s.publishes = {norvex::Fail(norvex::Errorf("put: %w", p2p::kad::ErrNoPeersInTable))};
         // Three peers turn up after the first publish, which is what sets off the retry line. The
         // next case leaves this out and gets no retry.
         s.routingAfterPublish = {3};
       },
       {"Restoring peers...", "Opening direct transport...", "Publishing identity...",
        "Waiting for remote discovery...", "Retrying identity publish...",
        "Ready for remote browse."},
       {},
       "Ready for remote browse.",
       true},
      {"empty table stays empty: no retry, no warning",
       true,
       false,
       [](FakeScript& s) { s.publishes = {norvex::Fail(p2p::kad::ErrNoPeersInTable)}; },
       {"Restoring peers...", "Opening direct transport...", "Publishing identity...",
        "Waiting for remote discovery...", "Remote discovery is still warming up..."},
       {},
       "Restoring peers...",  // the running DHT's own state wins over the stored phase
       false},
      {"another publish failure stays a warning",
       true,
       false,
       [](FakeScript& s) {
         // A different error from the empty table, so it is kept under the "publish self:" prefix.
         // The table stays at zero peers and no retry line is expected.
         s.publishes = {norvex::Fail(kBoom)};
         s.routingAfterPublish = {0};
       },
       {"Restoring peers...", "Opening direct transport...", "Publishing identity...",
        "Waiting for remote discovery...", "Remote discovery is still warming up..."},
       {"publish self: boom"},
       "Restoring peers...",
       false},
      {"a cancelled publish adds nothing",
       true,
       false,
       [](FakeScript& s) { s.publishes = {norvex::Fail(norvex::ErrDeadlineExceeded)}; },
       {"Restoring peers...", "Opening direct transport...", "Publishing identity...",
        "Waiting for remote discovery...", "Remote discovery is still warming up..."},
       {},
       "Restoring peers...",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script;
    // Cases without a script hold an empty function, and calling that would throw. They run on the
    // FakeScript defaults.
    if (c.script) c.script(script);
    // A new Rig for each case, so that warnings and phase do not carry over from the one before.
    Rig rig(makeConfig(c.dht, c.mdns), std::move(script));
    EXPECT_EQ(rig.open(), c.lines);
    EXPECT_EQ(rig.backend->startupWarningsSnapshot(), c.warnings);
    const auto [phase, ready] = rig.backend->runtimeBrowseStatusSnapshot();
    EXPECT_EQ(phase, c.phase);
    EXPECT_EQ(ready, c.ready);
  }
}

// A failed DHT start must not count as started: the next call tries again. The same failure then
// comes twice, but its warning is held once.
TEST(BackendStart, AFailedDHTStartRunsAgainWithoutRepeatingItsWarning) {
  FakeScript script;
  script.startDHT = norvex::Fail(kBoom);
  Rig rig(makeConfig(true, false), std::move(script));
  rig.open();
  rig.backend->startRuntimeWithProgress(kCtx, nullptr, false);
  const auto calls = rig.fake->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartDHT"), 2);
  EXPECT_EQ(rig.backend->startupWarningsSnapshot(), std::vector<std::string>{"DHT: boom"});
  // Ends whatever the second, on-demand start left on the runner, so that the status cannot change
  // while it is compared.
  rig.runner.Close();
  EXPECT_EQ(rig.backend->runtimeBrowseStatusSnapshot(),
            std::make_pair(std::string("Remote discovery is still warming up..."), false));
}

// The publish itself fails, but the fake reports the identity as published on a later read. The
// opening has to notice that while it polls, take back the warning of the failed publish and end
// ready.
TEST(BackendStart, PublishedPartWayReturnsWithoutWaitingOut) {
  FakeScript script;
  script.publishes = {norvex::Fail(kBoom)};
  script.publishedAfterReads = 2;  // the third poll, about 500 ms in
  Rig rig(makeConfig(true, false), std::move(script));
  const auto began = std::chrono::steady_clock::now();
  // A second share of the backend, declared after the Rig and so released before the Rig's
  // destructor runs.
  auto backend = rig.backend;
  backend->startRuntimeWithProgress(kCtx, nullptr, true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_TRUE(backend->startupWarningsSnapshot().empty());  // "publish self:" removed
  EXPECT_EQ(backend->runtimeBrowseStatusSnapshot().second, true);
}

TEST(BackendStart, AnEmptyTableEndsTheOpeningsWaitAfterTheGrace) {
  // With nobody to publish with, the opening does not sit out a long warm-up: it stops once the
  // grace after the start is over and the table is still empty.
  FakeScript script;
  script.publishes = {norvex::Fail(p2p::kad::ErrNoPeersInTable)};
  // The 20 s replace the usual 600 ms, which would otherwise bound the wait. An end close to the
  // grace then comes from the empty table.
  Rig rig(makeConfig(true, false), std::move(script), false, 20s);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.open().back(), "Remote discovery is still warming up...");
  const auto took = std::chrono::steady_clock::now() - began;
  // The clock starts after the Rig is built, so only the opening is timed. The margins, half a
  // second below and four seconds above, leave room for poll steps and slow machines.
  EXPECT_GE(took, kEmptyTableGrace - 500ms);
  EXPECT_LT(took, kEmptyTableGrace + 4s);
}

// Three callers meet one start that is held inside StartDHT: the first runs it, the second waits
// for it, and the main thread waits with a context of 50 ms. One StartDHT call in total shows that
// neither waiter began a start of its own.
TEST(BackendStart, TwoCallersShareOneStart) {
  std::latch entered(1);
  std::latch release(1);
  FakeScript script;
  // Tells the test that the start is under way, then holds it there until the test lets go. Both
  // latches are declared before the Rig, so they outlive the fake that calls this.
  script.duringStartDHT = [&] {
    entered.count_down();
    release.wait();
  };
  Rig rig(makeConfig(true, false), std::move(script));
  std::thread first([&] { rig.backend->startRuntimeWithProgress(kCtx, nullptr, false); });
  // Without this wait the second thread could get in first and become the one that starts.
  entered.wait();
  std::atomic<bool> secondDone = false;
  std::thread second([&] {
    rig.backend->startRuntimeWithProgress(kCtx, nullptr, false);
    secondDone = true;
  });
  // A waiter whose own context ends goes back while the start still runs.
  norvex::CancelScope short_(kCtx, 50ms);
  // Has to return while StartDHT is still held. If it waited for the start instead, the test would
  // hang, because the release comes only after this call.
  rig.backend->startRuntimeWithProgress(short_, nullptr, false);
  EXPECT_FALSE(secondDone.load());
  release.count_down();
  // Both threads are joined before the calls are counted, so no start is still running then.
  first.join();
  second.join();
  const auto calls = rig.fake->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartDHT"), 1);
}

TEST(BackendStart, AnOnDemandWarmUpOutlivesItsCall) {
  FakeScript script;
  script.publishes = {norvex::Fail(p2p::kad::ErrNoPeersInTable)};
  // The publish finds no peers, so only these later reads can turn the status to ready.
  script.publishedAfterReads = 3;
  Rig rig(makeConfig(true, false), std::move(script));
  std::vector<std::string> lines;
  rig.backend->startRuntimeWithProgress(
      kCtx, [&](std::string_view l) { lines.emplace_back(l); }, false);
  // The publish and its wait belong to the background task, so none of their lines reach this
  // caller. The list is compared while that task may still run, which also means the task must not
  // call the callback.
  EXPECT_EQ(lines, (std::vector<std::string>{"Restoring peers...", "Opening direct transport...",
                                             "Remote discovery is starting in the background..."}));
  EXPECT_GT(rig.backend.use_count(), 1);  // the warm-up task holds it
  // The warm-up ends on its own, about half a second in, and stores its outcome.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // The deadline turns a warm-up that never ends into a failed check below instead of a hang.
  while (rig.runner.LiveTasks() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rig.runner.LiveTasks(), 0u);
  EXPECT_EQ(rig.backend->runtimeBrowseStatusSnapshot(),
            std::make_pair(std::string("Ready for remote browse."), true));
}

// The chat request, the two answers and the direct message start the network first, then pass
// their trimmed texts on; the listing of requests starts nothing.
TEST(BackendStart, OperationsThatReachAPeerStartTheNetworkFirst) {
  struct Case {
    const char* name;
    std::function<std::string(Backend&)> call;  // the error text, empty on success
    bool starts;
    const char* want;
  };
  // Generic, because the calls return Results of different types.
  const auto text = [](const auto& r) { return r ? std::string() : r.error().Text(); };
  // The fake knows none of these names, so each failure repeats the text it was given. " ab\n"
  // comes back as "ab" and "\tr2" as "r2", which shows the trimming.
  const Case cases[] = {
      {"SendContactRequest",
       [&](Backend& b) { return text(b.SendContactRequest(kCtx, " ab\n", " hi ")); }, true,
       "unknown contact ab"},
      {"AcceptContactRequest",
       [&](Backend& b) { return text(b.AcceptContactRequest(kCtx, " r1 ")); }, true,
       "unknown contact request r1"},
      {"RejectContactRequest",
       [&](Backend& b) { return text(b.RejectContactRequest(kCtx, "\tr2")); }, true,
       "unknown contact request r2"},
      {"SendDirectMessage",
       [&](Backend& b) { return text(b.SendDirectMessage(kCtx, " cd ", "x")); }, true,
       "unknown contact cd"},
      {"ContactRequests", [&](Backend& b) { return text(b.ContactRequests(kCtx)); }, false, ""},
  };
  for (const Case& c : cases) {
    Rig rig(makeConfig(true, false), {});
    EXPECT_EQ(c.call(*rig.backend), c.want) << c.name;
    // The operation's own failure does not matter here: the network start comes before it and is
    // recorded all the same.
    const auto calls = rig.fake->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartDHT"), c.starts ? 1 : 0) << c.name;
  }
}

TEST(BackendStart, WarningsAndStatusRules) {
  Rig rig(makeConfig(true, false), {});
  Backend& b = *rig.backend;
  // Six texts leave three. Each is trimmed, blank ones are dropped, and the second "publish self:
  // a" equals the first once that is trimmed. The order of first arrival stays.
  for (const char* w : {" publish self: a ", "", "   ", "DHT: x", "publish self: a", "mDNS: y"}) {
    b.addStartupWarning(w);
  }
  EXPECT_EQ(b.startupWarningsSnapshot(),
            (std::vector<std::string>{"publish self: a", "DHT: x", "mDNS: y"}));
  // A blank prefix removes nothing. Taken literally, an empty prefix would match every warning and
  // clear the list.
  b.removeStartupWarningsWithPrefix("  ");
  EXPECT_EQ(b.startupWarningsSnapshot().size(), 3u);
  // The prefix is trimmed as well, so the spaces around it do not stop it from matching "publish
  // self: a".
  b.removeStartupWarningsWithPrefix(" publish self: ");
  EXPECT_EQ(b.startupWarningsSnapshot(), (std::vector<std::string>{"DHT: x", "mDNS: y"}));

  // Without a DHT service the stored phase is shown.
  b.setRuntimeBrowseStatus("  Waiting for remote discovery... ", false);
  EXPECT_EQ(b.runtimeBrowseStatusSnapshot(),
            std::make_pair(std::string("Waiting for remote discovery..."), false));

  // With no core at all the status is an empty phase that counts as ready, closing succeeds, and a
  // read fails instead of reaching through the null pointer.
  Backend none(nullptr, true);
  EXPECT_EQ(none.runtimeBrowseStatusSnapshot(), std::make_pair(std::string(), true));
  EXPECT_TRUE(none.CloseCore());
  EXPECT_FALSE(none.Snapshot(kCtx));
}

TEST(BackendStart, InitialDisplayNamePrompt) {
  struct Case {
    bool created;
    const char* name;
    bool want;
  };
  // The prompt needs both a newly created profile and a name that counts as unset: empty, or
  // "default" whatever its case and outer spaces. An existing profile is not asked, even with an
  // empty name.
  for (const Case& c : {Case{true, "", true}, Case{true, "  DEFAULT ", true},
                        Case{true, "Ada", false}, Case{false, "", false}}) {
    Backend b(std::make_unique<FakeCore>(makeConfig(false, false), FakeScript{}), c.created);
    Snapshot snap;
    snap.DisplayName = c.name;
    snap.Profile = " default";
    EXPECT_EQ(b.NeedsInitialDisplayNamePrompt(snap), c.want) << c.name;
  }
}

TEST(BackendSettings, FailuresAndTheRelaySwitch) {
  {
    FakeScript script;
    // Keys that cannot be read do not fail the load; the fields fall back to "macos" and true.
    script.unreadable = {"dovavarod.theme", "dovavarod.quick_reply_popup"};
    script.unwritable = {"dovavarod.theme"};
    Rig rig(makeConfig(false, false), std::move(script));
    const auto loaded = rig.backend->LoadSettings(kCtx);
    EXPECT_EQ(loaded.Theme, "macos");
    EXPECT_TRUE(loaded.QuickReplyPopup);
    auto saved = rig.backend->SaveSettings(kCtx, loaded);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), "database is locked");
    // Saving stops at the first key that fails and does not take back the earlier ones, so a
    // failed save can leave a partly new record.
    EXPECT_EQ(rig.fake->Settings().size(), 5u);  // the five keys before the theme
  }
  struct Case {
    const char* name;
    bool configured;
    bool requested;
    std::function<void(FakeScript&)> script;
    bool ok;
    std::vector<std::string> calls;
  };
  // An unchanged switch touches nothing. A changed one is saved before the network restarts, so a
  // failed update leaves the running network alone, while a failed restart comes after the new
  // value was handed over.
  const std::vector<Case> cases = {
      {"unchanged", true, true, nullptr, true, {}},
      {"changed", false, true, nullptr, true, {"UpdateConfig", "RestartNetwork"}},
      {"update fails",
       true,
       false,
       [](FakeScript& s) { s.update = norvex::Fail(kBoom); },
       false,
       {"UpdateConfig"}},
      {"restart fails",
       false,
       true,
       [](FakeScript& s) { s.restart = norvex::Fail(kBoom); },
       false,
       {"UpdateConfig", "RestartNetwork"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScript script;
    if (c.script) c.script(script);
    auto cfg = makeConfig(false, false);
    cfg.Network.EnableRelayServer = c.configured;
    Rig rig(cfg, std::move(script));
    auto done = rig.backend->UpdateRelayServerEnabled(kCtx, c.requested);
    EXPECT_EQ(done.has_value(), c.ok);
    if (!done) {
      EXPECT_EQ(done.error().Text(), "boom");  // unwrapped
    }
    // The whole list is compared, so any other call the fake records would fail the case too.
    EXPECT_EQ(rig.fake->Calls(), c.calls);
  }
}

}  // namespace
}  // namespace dovavarod::bridge
