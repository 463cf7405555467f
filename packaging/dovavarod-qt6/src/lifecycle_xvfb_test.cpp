// How the built program starts and stops as a user sees it, on a virtual X server: a bounded
// opening when every peer it knows is silent, a stop signal that always quits (during the splash
// and with a system tray), one process per profile, the bound on pasted text and a start-up
// failure shown in a notice. Skipped, with the reason, without Xvfb.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "norvex/config/config.h"
#include "program_test_util.h"
#include "program_xvfb_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace dovavarod::testing::xvfbprogram;
using dovavarod::testing::TempDir;
using dovavarod::testing::waitFor;
using norvex::app::testing::OfflineNetwork;

// What a stop may take: the program's own 5 s bound on closing, and room for a sanitized
// process on a loaded machine to end once it has closed.
constexpr auto kStopBound = 5s + 2s;

long long millisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A TCP listener on loopback that accepts and never says a word: a peer that hangs every
// handshake. Ended with the object.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// A loopback port nobody listens at (bound for a moment, then given back).
int closedPort() {
  SilentListener probe;
  return probe.port;
}

// A system tray as far as Qt looks for one: the owner of the tray selection of screen 0,
// announced to the root window. Docking requests are never answered, which Qt does not need.
class TrayHost {
 public:
  explicit TrayHost(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(conn_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t selection = atom("_NET_SYSTEM_TRAY_S0");
    xcb_set_selection_owner(conn_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = screen->root;
    ev.type = atom("MANAGER");
    ev.data.data32[0] = XCB_CURRENT_TIME;
    ev.data.data32[1] = selection;
    ev.data.data32[2] = window_;
    xcb_send_event(conn_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }
  ~TrayHost() { xcb_disconnect(conn_); }
  bool ok() { return xcb_connection_has_error(conn_) == 0 && window_ != 0; }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  }
  xcb_connection_t* conn_;
  xcb_window_t window_ = 0;
};

// One profile in a temporary home, started as a window on the server, or headless.
struct Profile {
  explicit Profile(const std::string& tag) : home("dovavarod-" + tag) {
    for (const auto& d : {runtime(), hook()}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    }
  }
  ~Profile() {
    for (Child* c : {&app, &other}) {
      if (c->pid > 0 && ::waitpid(c->pid, nullptr, WNOHANG) == 0) {
        ::kill(c->pid, SIGKILL);
        ::waitpid(c->pid, nullptr, 0);
      }
      if (c->err >= 0) ::close(c->err);
    }
  }
  TempDir home;
  Child app, other;

  fs::path data() const { return home.path() / "data"; }
  fs::path runtime() const { return home.path() / "run"; }
  fs::path hook() const { return home.path() / "hook"; }

  // An offline profile named Tester; edit changes it further.
  bool configure(const std::function<void(norvex::config::Config&)>& edit = {}) {
    auto cfg = norvex::config::Load({.DataDir = data().string(), .Home = home.path().string()});
    if (!cfg) return false;
    cfg->Identity.DisplayName = "Tester";
    OfflineNetwork(*cfg);
    if (edit) edit(*cfg);
    return norvex::config::Save(*cfg).has_value();
  }
  std::vector<std::string> env(const std::string& display) const {
    return {"DISPLAY=" + display,
            "HOME=" + home.path().string(),
            "NORVEX_DATA_DIR=" + data().string(),
            "XDG_RUNTIME_DIR=" + runtime().string(),
            "DBUS_SESSION_BUS_ADDRESS=",
            "QT_QPA_PLATFORM=xcb",
            "DOVAVAROD_TEST_HOOK=" + (hook() / "probe").string()};
  }
  Child window(const std::string& display) const { return spawn({DOVAVAROD_BINARY}, env(display)); }
  Child headless() const { return spawn({DOVAVAROD_BINARY, "--headless"}, env("")); }
};

bool toolsMissing(std::string& why, std::initializer_list<const char*> tools) {
  for (const char* tool : tools) {
    if (!xvfb::onPath(tool)) {
      why = std::string(tool) + " is not installed (scripts/install-deps.sh)";
      return true;
    }
  }
  return false;
}

// The main window of a profile named Tester, once mapped, or none by the deadline.
std::optional<Window> mainWindowOf(const std::string& display, pid_t pid,
                                   Clock::time_point deadline) {
  std::optional<Window> w;
  while (!(w = findWindow(display, std::regex("\"Norvex .*Tester\".* 840x560\\+"))) &&
         running(pid) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return w;
}

TEST(DovavarodLifecycle, SilentPeersHoldTheOpeningWithinItsBoundAndAStopEndsIt) {
  std::string why;
  if (toolsMissing(why, {"Xvfb", "xwininfo"})) GTEST_SKIP() << why;
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  SilentListener silent;
  ASSERT_GT(silent.port, 0);
  const int closed = closedPort();
  Profile p("silent");
  // Every bootstrap entry (and so every relay candidate) names a peer that never answers: a
  // port nobody listens at, and a listener that accepts and stays silent.
  ASSERT_TRUE(p.configure([&](norvex::config::Config& cfg) {
    cfg.Network.EnableAutoRelay = true;
    cfg.Discovery.DhtBootstrap = {
        "/ip4/127.0.0.1/tcp/" + std::to_string(silent.port) +
            "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
        "/ip4/127.0.0.1/tcp/" + std::to_string(closed) +
            "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
        "/ip4/127.0.0.1/tcp/" + std::to_string(silent.port) +
            "/p2p/12D3KooWC4T1AXU2s2YBgGJ2FeaYVtsKoHZWJeubnWe9SnuSE7Zb",
    };
  }));

  const std::regex splashLine(" 448x304\\+");
  const auto splashOf = [&](pid_t pid, Clock::time_point deadline) {
    while (!findWindow(x.display(), splashLine) && running(pid) && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return findWindow(x.display(), splashLine).has_value();
  };
  const auto began = Clock::now();
  p.app = p.window(x.display());
  ASSERT_TRUE(splashOf(p.app.pid, began + 60s)) << "no splash: " << drain(p.app.err);
  const auto splashed = Clock::now();
  const std::optional<Window> w = mainWindowOf(x.display(), p.app.pid, began + 60s);
  const auto opened = millisSince(began);
  ASSERT_TRUE(w) << "no main window; standard error: " << drain(p.app.err);
  std::printf("figure: exec to window, every peer silent, %lld ms (splash to window %lld ms)\n",
              opened, millisSince(splashed));
  // The opening's own waits are what the program bounds; the time a sanitized program on a
  // loaded machine takes to load and paint its splash comes before them and is only reported.
  EXPECT_LT(millisSince(splashed), 15000);
  auto stopping = Clock::now();
  ::kill(p.app.pid, SIGTERM);
  EXPECT_EQ(waitFor(p.app.pid, stopping + kStopBound), 0);
  std::printf("figure: SIGTERM to exit with the window up %lld ms\n", millisSince(stopping));
  ::close(p.app.err);

  // Again, and stopped 2 s into the splash, while the opening waits on the silent peers.
  p.app = p.window(x.display());
  ASSERT_TRUE(splashOf(p.app.pid, Clock::now() + 60s)) << "no splash: " << drain(p.app.err);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(running(p.app.pid)) << drain(p.app.err);
  EXPECT_FALSE(findWindow(x.display(), std::regex("\"Norvex .*Tester\"")))
      << "the window came before the stop; the splash was not stopped";
  stopping = Clock::now();
  ::kill(p.app.pid, SIGINT);
  EXPECT_EQ(waitFor(p.app.pid, stopping + kStopBound), 0);
  std::printf("figure: SIGINT to exit during the splash %lld ms\n", millisSince(stopping));
  ::close(p.app.err);
  p.app = {};
}

TEST(DovavarodLifecycle, WithATrayACloseHidesAndEveryStopQuits) {
  std::string why;
  if (toolsMissing(why, {"Xvfb", "xwininfo"})) GTEST_SKIP() << why;
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  TrayHost tray(x.display());
  ASSERT_TRUE(tray.ok());
  Profile p("tray");
  ASSERT_TRUE(p.configure([](norvex::config::Config& cfg) { cfg.Discovery.DhtEnabled = false; }));

  // How each run ends: a stop signal, or Quit from the menu; the first also closes the window.
  for (const int stop : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(stop == 0 ? "Quit" : stop == SIGTERM ? "SIGTERM" : "SIGINT");
    p.app = p.window(x.display());
    Probe probe;
    const auto began = Clock::now();
    const std::optional<Window> w = mainWindowOf(x.display(), p.app.pid, began + 60s);
    ASSERT_TRUE(w) << drain(p.app.err);
    ASSERT_TRUE(
        eventually(began + 60s, [&] { return probe.connect((p.hook() / "probe").string()); }));
    ASSERT_TRUE(eventually(began + 60s, [&] { return probe.ask("visible") == "yes"; }));
    if (stop == SIGTERM) {
      // The window's close hides it to the tray; the program runs on. A profile without
      // contacts opens the guide over the window first, which holds the window's close while
      // it is up.
      ASSERT_TRUE(eventually(began + 60s, [&] { return probe.ask("modal") == "Getting Started"; }))
          << probe.ask("modal");
      ASSERT_EQ(probe.ask("dismiss"), "ok");
      ASSERT_TRUE(eventually(began + 60s, [&] { return probe.ask("modal").empty(); }));
      ASSERT_TRUE(sendDelete(x.display(), w->id));
      EXPECT_TRUE(eventually(Clock::now() + 10s, [&] { return probe.ask("visible") == "no"; }))
          << "visible " << probe.ask("visible") << ", modal " << probe.ask("modal");
      EXPECT_TRUE(running(p.app.pid));
    }
    const auto stopping = Clock::now();
    if (stop == 0) {
      ASSERT_EQ(probe.ask("trigger quitAction"), "ok");
    } else {
      ::kill(p.app.pid, stop);
    }
    EXPECT_EQ(waitFor(p.app.pid, stopping + kStopBound), 0) << drain(p.app.err);
    std::printf("figure: stop to exit with a tray %lld ms\n", millisSince(stopping));
    ::close(p.app.err);
    p.app = {};
  }
}

TEST(DovavarodLifecycle, ASecondCopyOfAProfileExitsOneAndChangesNothing) {
  std::string why;
  if (toolsMissing(why, {"Xvfb", "xwininfo"})) GTEST_SKIP() << why;
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  Profile p("twice");
  ASSERT_TRUE(p.configure([](norvex::config::Config& cfg) { cfg.Discovery.DhtEnabled = false; }));
  const std::vector<fs::path> files = {p.data() / "norvex.sqlite", p.data() / "config.json",
                                       p.data() / "norvex.log"};
  const auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(readAll(f));
    return out;
  };
  const std::regex refusal("profile default is already open in another process \\(pid " +
                           std::string("\\d+") + "\\)");
  // Waits until nothing changes the profile's files for a second: the copy that holds the
  // profile has finished opening it.
  const auto settled = [&] {
    auto last = contents();
    for (auto quiet = Clock::now(); Clock::now() < quiet + 1s;) {
      std::this_thread::sleep_for(100ms);
      if (auto now = contents(); now != last) {
        last = std::move(now);
        quiet = Clock::now();
      }
    }
  };
  const auto secondRefused = [&](const std::function<Child()>& start, const char* what) {
    SCOPED_TRACE(what);
    const auto before = contents();
    Child second = start();
    EXPECT_EQ(waitFor(second.pid, Clock::now() + 30s), 1);
    const std::string err = drain(second.err);
    ::close(second.err);
    EXPECT_TRUE(std::regex_search(err, refusal)) << err;
    EXPECT_EQ(contents(), before) << "the second copy changed the profile";
  };

  // The window first: a headless copy and a second window are refused, and the second window
  // asks the first to come forward instead of showing a notice.
  p.app = p.window(x.display());
  ASSERT_TRUE(mainWindowOf(x.display(), p.app.pid, Clock::now() + 60s)) << drain(p.app.err);
  settled();
  secondRefused([&] { return p.headless(); }, "headless after a window");
  secondRefused([&] { return p.window(x.display()); }, "window after a window");

  // Killed, the first leaves no lock behind: a headless copy opens; a window after it is
  // refused and says so in a notice, which the user closes.
  ::kill(p.app.pid, SIGKILL);
  EXPECT_EQ(waitFor(p.app.pid, Clock::now() + 10s), 128 + SIGKILL);
  ::close(p.app.err);
  p.app = p.headless();
  ASSERT_GT(p.app.pid, 0);
  const std::string holder = "pid " + std::to_string(p.app.pid) + "\n";
  ASSERT_TRUE(eventually(Clock::now() + 60s, [&] {
    return !running(p.app.pid) || readAll(p.data() / "norvex.lock").starts_with(holder);
  }));
  ASSERT_TRUE(running(p.app.pid)) << drain(p.app.err);
  settled();
  const auto before = contents();
  p.other = p.window(x.display());
  Probe probe;
  ASSERT_TRUE(eventually(Clock::now() + 60s, [&] {
    return !running(p.other.pid) || probe.ask("modal") == "Norvex" ||
           (probe.connect((p.hook() / "probe").string()) && probe.ask("modal") == "Norvex");
  }));
  ASSERT_TRUE(running(p.other.pid)) << "no notice; standard error: " << drain(p.other.err);
  EXPECT_TRUE(std::regex_search(probe.ask("text dialogInfoText"), refusal));
  ASSERT_EQ(probe.ask("dismiss"), "ok");
  EXPECT_EQ(waitFor(p.other.pid, Clock::now() + 30s), 1);
  const std::string err = drain(p.other.err);
  EXPECT_TRUE(std::regex_search(err, refusal)) << err;
  EXPECT_EQ(contents(), before);
  ::close(p.other.err);
  p.other = {};
  ::kill(p.app.pid, SIGTERM);
  EXPECT_EQ(waitFor(p.app.pid, Clock::now() + kStopBound), 0);
  ::close(p.app.err);
  p.app = {};
}

TEST(DovavarodLifecycle, TwoMegabytesPastedIntoImportInviteAreRefusedWithoutAFreeze) {
  std::string why;
  if (toolsMissing(why, {"Xvfb", "xwininfo"})) GTEST_SKIP() << why;
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  Profile p("paste");
  ASSERT_TRUE(p.configure([](norvex::config::Config& cfg) { cfg.Discovery.DhtEnabled = false; }));
  p.app = p.window(x.display());
  Probe probe;
  const auto began = Clock::now();
  ASSERT_TRUE(eventually(began + 60s, [&] { return probe.connect((p.hook() / "probe").string()); }))
      << drain(p.app.err);
  ASSERT_TRUE(
      eventually(began + 60s, [&] { return probe.ask("title") == "Norvex \u00b7 Tester"; }));
  // The first refresh may draw the quick actions anew under a click; it is asked again then.
  ASSERT_TRUE(eventually(began + 60s, [&] {
    if (probe.ask("click sidebarButton Import Invite") != "ok") return false;
    return eventually(Clock::now() + 3s, [&] { return probe.ask("modal") == "Import Invite"; });
  }));
  ASSERT_EQ(probe.ask("paste utilityReaderWell 2097152"), "ok");
  // The window answers throughout; the slowest answer is the figure.
  long long slowest = 0;
  std::string refused;
  const auto pasted = Clock::now();
  while (Clock::now() < pasted + 3s) {
    const auto asked = Clock::now();
    refused = probe.ask("text promptFieldRefusal");
    slowest = std::max(slowest, millisSince(asked));
  }
  std::printf("figure: slowest probe answer after a 2 MB paste %lld ms\n", slowest);
  EXPECT_LT(slowest, 100);
  EXPECT_EQ(refused, "The text is too long (2097152 bytes); a prompt takes at most 65536 bytes.");
  ::kill(p.app.pid, SIGTERM);
  EXPECT_EQ(waitFor(p.app.pid, Clock::now() + kStopBound), 0);
  ::close(p.app.err);
  p.app = {};
}

TEST(DovavarodLifecycle, ACorruptConfigurationIsShownInANoticeAndLeftAsItWas) {
  std::string why;
  if (toolsMissing(why, {"Xvfb", "xwininfo"})) GTEST_SKIP() << why;
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  Profile p("corrupt");
  fs::create_directories(p.data());
  const std::string corrupt = "{ not json";
  std::ofstream(p.data() / "config.json", std::ios::binary) << corrupt;
  p.app = p.window(x.display());
  Probe probe;
  ASSERT_TRUE(eventually(Clock::now() + 60s, [&] {
    return !running(p.app.pid) ||
           (probe.connect((p.hook() / "probe").string()) && probe.ask("modal") == "Norvex");
  }));
  ASSERT_TRUE(running(p.app.pid)) << "no notice; standard error: " << drain(p.app.err);
  const std::string shown = probe.ask("text dialogInfoText");
  EXPECT_TRUE(shown.starts_with("load config: ")) << shown;
  ASSERT_EQ(probe.ask("dismiss"), "ok");
  EXPECT_EQ(waitFor(p.app.pid, Clock::now() + 30s), 1);
  const std::string err = drain(p.app.err);
  EXPECT_NE(err.find(" " + shown + "\n"), std::string::npos) << err;
  EXPECT_EQ(readAll(p.data() / "config.json"), corrupt);
  ::close(p.app.err);
  p.app = {};
}

}  // namespace
