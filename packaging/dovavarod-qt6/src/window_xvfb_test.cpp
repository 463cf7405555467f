// The built program on a virtual X server with a temporary home: the splash while the network
// warms up, then the main window, then SIGTERM. Skipped, with the reason, without Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dovavarod/theme/theme_xvfb_test_util.h"
#include "norvex/config/config.h"
#include "norvex/storage/sqlite/store.h"
#include "program_test_util.h"
#include "program_xvfb_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace xvfb = dovavarod::theme::xvfb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using dovavarod::testing::TempDir;
using dovavarod::testing::waitFor;
using norvex::app::testing::OfflineNetwork;
using namespace dovavarod::testing::xvfbprogram;

TEST(DovavarodWindow, SplashThenWindowThenSIGTERM) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  TempDir home("dovavarod-window");
  const fs::path data = home.path() / "data";
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // DHT discovery on, but no peer to find: the opening waits out its 12 s with the splash up.
  auto cfg = norvex::config::Load({.DataDir = data.string(), .Home = home.path().string()});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  cfg->Identity.DisplayName = "Tester";
  OfflineNetwork(*cfg);
  ASSERT_TRUE(norvex::config::Save(*cfg));

  const auto began = Clock::now();
  Child app = spawn(
      {DOVAVAROD_BINARY},
      {"DISPLAY=" + x.display(), "HOME=" + home.path().string(), "NORVEX_DATA_DIR=" + data.string(),
       "XDG_RUNTIME_DIR=" + runtime.string(), "DBUS_SESSION_BUS_ADDRESS=", "QT_QPA_PLATFORM=xcb"});
  ASSERT_GT(app.pid, 0);
  // Each step waits for what the program shows, not for a fixed time: a sanitized program on a
  // loaded machine may take many seconds to its first window, and the splash then stays up for
  // the whole warm-up, so it cannot be missed however late it comes. The one deadline only
  // catches a hang, below ctest's 180 s so that the step it hung at is told.
  const auto hang = began + 150s;
  const auto why = [&] {
    return (running(app.pid) ? "the program still runs" : "the program ended") +
           std::string(x.answers() ? "; " : "; the X server does not answer; ") +
           "its standard error: " + drain(app.err);
  };
  const auto waitForWindow = [&](const std::regex& match) {
    std::optional<Window> found;
    while (!(found = findWindow(x.display(), match)) && running(app.pid) && Clock::now() < hang) {
      std::this_thread::sleep_for(20ms);
    }
    return found;
  };

  const std::regex splashLine(" 448x304\\+");
  const std::optional<Window> splash = waitForWindow(splashLine);
  ASSERT_TRUE(splash) << "no 448x304 splash: " << why();
  std::printf(
      "figure: exec to splash on screen %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
  // The opening repaints the splash with each line; from the second line on two rows show. The
  // splash stays until the warm-up ends, long after the second line.
  QImage shot;
  do {
    shot = screenshot(x.display(), splash->id);
    if (shot.size() == QSize(448, 304) && shot.pixelColor(53, 242) == QColor("#4d687f")) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < hang && findWindow(x.display(), splashLine));
  ASSERT_EQ(shot.size(), QSize(448, 304)) << "the splash went before its second line: " << why();
  shot.save(QString::fromStdString((fs::current_path() / "xvfb_splash.png").string()));
  EXPECT_EQ(shot.pixelColor(2, 2), QColor("#f8fbfe"));
  EXPECT_EQ(shot.pixelColor(2, 300), QColor("#edf4fb"));
  // The carried logo: a blue square above the centre.
  int blue = 0;
  for (int y = 60; y < 130; ++y) {
    for (int px = 190; px < 258; ++px) {
      const QColor c = shot.pixelColor(px, y);
      blue += c.blue() > c.red() + 60 ? 1 : 0;
    }
  }
  EXPECT_GT(blue, 1000);
  EXPECT_EQ(shot.pixelColor(53, 242), QColor("#4d687f"));  // the newest line's dot

  const std::optional<Window> window =
      waitForWindow(std::regex("\"Norvex .*Tester\".* 840x560\\+"));
  ASSERT_TRUE(window) << "no main window: " << why();
  // The status line at the bottom carries the remote-browse state: text on the bar, once the
  // window has painted it.
  QImage main;
  const auto darkOnTheBar = [&] {
    int dark = 0;
    for (int y = 530; y < 560; ++y) {
      for (int px = 0; px < 400; ++px) dark += main.pixelColor(px, y).lightness() < 160 ? 1 : 0;
    }
    return dark;
  };
  do {
    main = screenshot(x.display(), window->id);
    if (main.size() == QSize(840, 560) && darkOnTheBar() > 50) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < hang && running(app.pid));
  main.save(QString::fromStdString((fs::current_path() / "xvfb_window.png").string()));
  ASSERT_EQ(main.size(), QSize(840, 560)) << why();
  EXPECT_GT(darkOnTheBar(), 50);

  ::kill(app.pid, SIGTERM);
  EXPECT_EQ(waitFor(app.pid, Clock::now() + kExitBound), 0);
  EXPECT_EQ(drain(app.err), "");  // a close past its limit would have left its line here
  ::close(app.err);
}

// Polls the probe until the modal dialog with the title shows, or the deadline passes.
bool eventuallyModal(Probe& probe, const std::string& title, Clock::time_point deadline) {
  while (probe.ask("modal") != title) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(DovavarodWindow, TheProbeReadsTheWindowAndClosingItExitsZero) {
  for (const char* tool : {"Xvfb", "xwininfo"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not report a display";
  TempDir home("dovavarod-probe");
  const fs::path data = home.path() / "data";
  const fs::path runtime = home.path() / "run";
  const fs::path hook = home.path() / "hook";
  for (const auto& d : {runtime, hook}) {
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  }
  auto cfg = norvex::config::Load({.DataDir = data.string(), .Home = home.path().string()});
  ASSERT_TRUE(cfg) << cfg.error().Text();
  cfg->Identity.DisplayName = "Tester";
  OfflineNetwork(*cfg);
  cfg->Discovery.DhtEnabled = false;  // no warm-up to wait out
  ASSERT_TRUE(norvex::config::Save(*cfg));

  const std::string socket = (hook / "probe").string();
  Child app =
      spawn({DOVAVAROD_BINARY},
            {"DISPLAY=" + x.display(), "HOME=" + home.path().string(),
             "NORVEX_DATA_DIR=" + data.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
             "DBUS_SESSION_BUS_ADDRESS=", "QT_QPA_PLATFORM=xcb", "DOVAVAROD_TEST_HOOK=" + socket});
  ASSERT_GT(app.pid, 0);
  Probe probe;
  const auto began = Clock::now();
  while (!probe.connect(socket) && Clock::now() < began + 40s) std::this_thread::sleep_for(20ms);
  ASSERT_GE(probe.fd, 0) << "the window's probe never answered";
  // A new identity opens the getting-started guide over the window once.
  ASSERT_TRUE(eventuallyModal(probe, "Getting Started", began + 40s)) << probe.ask("modal");
  ASSERT_EQ(probe.ask("dismiss"), "ok");

  EXPECT_EQ(probe.ask("title"), "Norvex \u00b7 Tester");
  EXPECT_EQ(probe.ask("menus"), "Norvex|Contacts");
  EXPECT_EQ(probe.ask("text sidebarTitle"), "Contacts");
  EXPECT_EQ(probe.ask("text contactSearch"), "Search contacts...");
  EXPECT_EQ(probe.ask("text quitAction"), "Quit");
  EXPECT_EQ(probe.ask("shortcut searchShortcut"), "Ctrl+F");
  EXPECT_EQ(probe.ask("shortcut focusContactsShortcut"), "Ctrl+1");
  EXPECT_EQ(probe.ask("shortcut focusComposerShortcut"), "Ctrl+2");
  EXPECT_EQ(probe.ask("shortcut nextContactShortcut"), "Alt+Down");
  int gx = 0, gy = 0, gw = 0, gh = 0;
  EXPECT_EQ(
      std::sscanf(probe.ask("geometry sourceSidebar").c_str(), "%d %d %d %d", &gx, &gy, &gw, &gh),
      4);
  EXPECT_GE(gw, 200);
  EXPECT_EQ(probe.ask("modal"), "");
  EXPECT_EQ(probe.ask("dismiss"), "?");                      // no dialog open
  EXPECT_EQ(probe.ask("click sidebarButton No Such"), "?");  // no button of that text
  EXPECT_EQ(probe.ask("settext noSuchField hi"), "?");       // no text field of that name
  EXPECT_EQ(probe.ask("grab mainSurface ../escape.png"),
            "?");  // pictures stay in the private folder
  ASSERT_EQ(probe.ask("grab mainSurface main_surface.png"), "ok");
  const QImage surface(QString::fromStdString((hook / "main_surface.png").string()));
  EXPECT_EQ(surface.width(), 840);
  surface.save(QString::fromStdString((fs::current_path() / "xvfb_main_surface.png").string()));

  std::optional<Window> window;
  while (!window && Clock::now() < began + 40s) {
    window = findWindow(x.display(), std::regex("\"Norvex .*Tester\""));
    if (!window) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(window);
  const auto closing = Clock::now();
  ASSERT_TRUE(sendDelete(x.display(), window->id));
  EXPECT_EQ(waitFor(app.pid, closing + kExitBound), 0);
  std::printf(
      "figure: close to exit %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closing).count()));
  ::close(app.err);
}

// One program of the chat test on a virtual X server of its own, so that each has the keyboard.
struct ChatPeer {
  explicit ChatPeer(const std::string& nick) : name(nick), home("dovavarod-chat-" + nick) {}
  // A failed step leaves the program running: it goes with the test, and its log stays beside
  // the test binary, since its data directory goes too.
  ~ChatPeer() {
    if (app.pid > 0 && ::waitpid(app.pid, nullptr, WNOHANG) == 0) {
      ::kill(app.pid, SIGKILL);
      ::waitpid(app.pid, nullptr, 0);
    }
    if (app.err >= 0) ::close(app.err);
    if (::testing::Test::HasFailure()) {
      std::error_code ignored;
      fs::copy_file(home.path() / "data" / "norvex.log",
                    fs::current_path() / ("xvfb_chat_" + name + ".log"),
                    fs::copy_options::overwrite_existing, ignored);
    }
  }
  std::string name;
  XServer x;
  TempDir home;
  Child app;
  Probe probe;
  std::string window;
  // Where it listens; a program started again on the same port is found where it was.
  std::string listen = "/ip4/127.0.0.1/tcp/0";
  // Set to leave the profile's name unset, so that the first-run prompt asks for it.
  bool unnamed = false;
  // More of the program's environment ("NAME=value").
  std::vector<std::string> env;
  // What the test changes in config.json, over the offline network, before each start.
  std::function<void(norvex::config::Config&)> configure;

  fs::path hook() const { return home.path() / "hook"; }
  std::string title() const { return "Norvex \u00b7 " + name; }
  // Whether the modal dialog with the title (with none, no modal dialog) shows by the deadline.
  bool modalIs(const std::string& t, Clock::time_point deadline) {
    return eventuallyModal(probe, t, deadline);
  }
  bool modalGone(Clock::time_point deadline) { return eventuallyModal(probe, "", deadline); }

  bool start() {
    const fs::path data = home.path() / "data";
    const fs::path runtime = home.path() / "run";
    for (const auto& d : {runtime, hook()}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    }
    auto cfg = norvex::config::Load({.DataDir = data.string(), .Home = home.path().string()});
    if (!cfg) return false;
    if (!unnamed) cfg->Identity.DisplayName = name;
    OfflineNetwork(*cfg);  // DHT on, mDNS off, nothing beyond the machine
    if (configure) configure(*cfg);
    if (!norvex::config::Save(*cfg)) return false;
    std::vector<std::string> all = {"DISPLAY=" + x.display(),
                                    "HOME=" + home.path().string(),
                                    "NORVEX_DATA_DIR=" + data.string(),
                                    "XDG_RUNTIME_DIR=" + runtime.string(),
                                    "DBUS_SESSION_BUS_ADDRESS=",
                                    "QT_QPA_PLATFORM=xcb",
                                    "DOVAVAROD_TEST_HOOK=" + (hook() / "probe").string(),
                                    "DOVAVAROD_TEST_LISTEN=" + listen};
    all.insert(all.end(), env.begin(), env.end());
    app = spawn({DOVAVAROD_BINARY}, all);
    return app.pid > 0;
  }

  // The whole screen, dialogs included, as an artifact of the step. A dialog's pixels come from
  // its own window: on this server the screen's dump shows some dialogs as black rectangles.
  void shot(const std::string& step) {
    QImage screen = screenshot(x.display(), {});
    if (const std::string modal = probe.ask("modal"); !modal.empty()) {
      const std::string quoted =
          std::regex_replace(modal, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
      std::smatch at;
      if (auto dialog = findWindow(x.display(), std::regex("\"" + quoted + "\""));
          dialog && std::regex_search(dialog->line, at, std::regex(R"(\+(-?\d+)\+(-?\d+)\s*$)"))) {
        QPainter(&screen).drawImage(QPoint(std::stoi(at[1]), std::stoi(at[2])),
                                    screenshot(x.display(), dialog->id));
      }
    }
    screen.save(QString::fromStdString(
        (fs::current_path() / ("xvfb_chat_" + step + "_" + name + ".png")).string()));
  }

  int xdotool(const std::string& args) {
    return std::system(("DISPLAY=" + x.display() + " xdotool " + args + " >/dev/null").c_str());
  }
  // A click of the mouse where the probe places what (see its "where"); false when it is not
  // shown. clicks 2 is a double click.
  bool clickOn(const std::string& what, int clicks = 1) {
    const std::string at = probe.ask("where " + what);
    if (!std::regex_match(at, std::regex(R"(-?\d+ -?\d+)"))) return false;
    return xdotool("mousemove --sync " + at + " click --repeat " + std::to_string(clicks) +
                   " --delay 120 1") == 0;
  }
};

// With no modal dialog up and the contact's conversation chosen: Contact Info, Mark as Trusted,
// and the dialog closed again once it says so.
void markTrusted(ChatPeer& p, Clock::time_point end) {
  ASSERT_TRUE(p.modalGone(end));
  ASSERT_EQ(p.probe.ask("trigger contactInfoAction"), "ok");
  ASSERT_TRUE(p.modalIs("Contact Info", end)) << p.probe.ask("modal");
  ASSERT_EQ(p.probe.ask("click sidebarButton Mark as Trusted"), "ok");
  ASSERT_TRUE(eventually(end, [&] {
    return p.probe.ask("texts utilityStateText").find("Trusted Locally: Yes") != std::string::npos;
  })) << p.probe.ask("texts utilityStateText");
  ASSERT_EQ(p.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(p.modalGone(end));
}

// Starts the programs, finds their windows and closes the guide a new identity opens.
void openPeers(const std::vector<ChatPeer*>& peers, Clock::time_point began) {
  for (ChatPeer* p : peers) {
    ASSERT_FALSE(p->x.display().empty()) << "Xvfb did not report a display";
    ASSERT_TRUE(p->start());
  }
  for (ChatPeer* p : peers) {
    const std::string socket = (p->hook() / "probe").string();
    ASSERT_TRUE(eventually(began + 60s, [&] { return p->probe.connect(socket); }))
        << p->name << "'s probe never answered";
    std::optional<Window> w;
    ASSERT_TRUE(eventually(began + 60s, [&] {
      return (w = findWindow(p->x.display(), std::regex("\"Norvex .*" + p->name + "\""))) !=
             std::nullopt;
    }));
    p->window = w->id;
    // A new identity opens the getting-started guide over the window once.
    ASSERT_TRUE(eventuallyModal(p->probe, "Getting Started", began + 60s)) << p->probe.ask("modal");
    ASSERT_EQ(p->probe.ask("dismiss"), "ok");
  }
}

void openBoth(ChatPeer& a, ChatPeer& b, Clock::time_point began) { openPeers({&a, &b}, began); }

// Each types into its composer and presses Return; the other shows it, and the sender's
// delivery line turns to delivered.
void sendEachWay(ChatPeer& a, ChatPeer& b, Clock::time_point end,
                 const std::function<void(const std::string&)>& shots) {
  for (ChatPeer* from : {&a, &b}) {
    ChatPeer* to = from == &a ? &b : &a;
    const std::string text = "hello from " + from->name;
    ASSERT_TRUE(eventually(end, [&] {
      return from->probe.ask("modal").empty() || from->probe.ask("dismiss") != "ok";
    }));
    ASSERT_EQ(from->xdotool("windowfocus --sync " + from->window), 0);
    ASSERT_EQ(from->xdotool("key ctrl+2"), 0);
    // The key reaches the program through the X server and the question through the probe's
    // socket, so the answer may come before the key is handled: it is asked until it holds.
    ASSERT_TRUE(eventually(end, [&] { return from->probe.ask("focus") == "composerInput"; }))
        << from->probe.ask("focus");
    ASSERT_EQ(from->xdotool("type --delay 20 '" + text + "'"), 0);
    ASSERT_EQ(from->xdotool("key Return"), 0);
    shots("6_sent_by_" + from->name);
    const auto shown = [&] {
      return to->probe.ask("texts conversationBubbleBody").find(text) != std::string::npos;
    };
    const auto delivered = [&] {
      return from->probe.ask("text chatDeliveryMeta").rfind("Delivery: Delivered", 0) == 0;
    };
    // The receiver shows a message as soon as its event queue announces it stored (at the
    // latest at its next refresh, every 5 s), and the sender's line says delivered only once the
    // receiver has stored it and said so. How long the delivery takes depends on the machine's
    // load, so the bound of one refresh period and a second for the refresh's own run counts
    // from when the message is known to be stored.
    ASSERT_TRUE(eventually(end, [&] { return shown() || delivered(); }))
        << to->name << " did not show \"" << text << "\" and " << from->name
        << "'s delivery line is " << from->probe.ask("text chatDeliveryMeta");
    EXPECT_TRUE(eventually(Clock::now() + 6s, shown))
        << from->name << "'s message is delivered, but " << to->name << " did not show \"" << text
        << "\": " << to->probe.ask("texts conversationBubbleBody");
    shots("7_received_by_" + to->name);
    EXPECT_TRUE(eventually(end, delivered)) << from->probe.ask("text chatDeliveryMeta");
    shots("8_delivered_to_" + to->name);
  }
}

// Each shares its code, imports the other's and sends a chat request; B's request prompt at A
// is closed and A accepts it with the inline Accept, as a user would. Sharing and importing go
// through the quick actions, which show while nothing is selected, or else through the menu
// bar's actions.
void introduce(ChatPeer& a, ChatPeer& b, Clock::time_point end,
               const std::function<void(const std::string&)>& shots, bool fromMenus = false) {
  const std::string share =
      fromMenus ? "trigger shareCodeAction" : "click sidebarButton Share My Code";
  const std::string import =
      fromMenus ? "trigger pasteInviteAction" : "click sidebarButton Import Invite";
  const auto modalOpen = [&](ChatPeer& p) {
    return eventually(end, [&] { return !p.probe.ask("modal").empty(); });
  };

  std::string invites[2];
  for (ChatPeer* p : {&a, &b}) {
    ASSERT_EQ(p->probe.ask(share), "ok");
    ASSERT_TRUE(modalOpen(*p));
    std::string& invite = invites[p == &b ? 1 : 0];
    invite = p->probe.ask("text utilityReaderWell");
    ASSERT_GT(invite.size(), 40u) << invite;
    shots("2_share_" + p->name);
    ASSERT_EQ(p->probe.ask("dismiss"), "ok");
    ASSERT_TRUE(p->modalGone(end));
  }
  // A chat request that reaches a peer opens its prompt there: the user closes it, the main
  // window has the keyboard again, and the request is not announced a second time.
  const auto dismissRequestPrompt = [&](ChatPeer& p, const std::string& from) {
    const std::string title = "Chat request from " + from;
    ASSERT_TRUE(eventually(end, [&] { return p.probe.ask("modal") == title; }))
        << p.name << " showed no prompt for " << from << "'s request: " << p.probe.ask("modal");
    shots("4_request_prompt_" + p.name);
    ASSERT_EQ(p.probe.ask("dismiss"), "ok");
    ASSERT_TRUE(p.modalGone(end));
    EXPECT_TRUE(eventually(Clock::now() + 3s, [&] { return p.probe.ask("active") == p.title(); }))
        << p.name << "'s main window (" << p.window << ") did not get the keyboard back; X focus: "
        << capture("DISPLAY=" + p.x.display() + " xdotool getwindowfocus 2>&1");
  };
  // B imports A's invite (A becomes its bootstrap peer) and asks A for a chat; then A imports
  // B's, since accepting adds only the signer, and asks B.
  for (ChatPeer* p : {&b, &a}) {
    ChatPeer& other = p == &a ? b : a;
    if (p == &a) dismissRequestPrompt(a, b.name);
    // On a loaded machine the button may not be shown yet: the click is asked again until it
    // lands (an unanswered one clicks nothing).
    ASSERT_TRUE(eventually(end, [&] { return p->probe.ask(import) == "ok"; }));
    ASSERT_TRUE(eventually(end, [&] { return p->probe.ask("modal") == "Import Invite"; }));
    ASSERT_EQ(p->probe.ask("settext utilityReaderWell " + invites[p == &a ? 1 : 0]), "ok");
    shots("3_import_" + p->name);
    ASSERT_EQ(p->probe.ask("click primaryButton"), "ok");
    ASSERT_TRUE(eventually(end, [&] { return p->probe.ask("modal") == "Contact Added"; }))
        << p->probe.ask("modal") << ": " << p->probe.ask("text dialogInfoText");
    EXPECT_EQ(p->probe.ask("text dialogInfoText"), "Chat request sent to " + other.name);
    shots("3_imported_" + p->name);
    ASSERT_EQ(p->probe.ask("dismiss"), "ok");
    ASSERT_TRUE(p->modalGone(end));
  }
  dismissRequestPrompt(b, a.name);
  // The keyboard steps to the new contact (the import selected it already). The steps do not
  // wrap at either end of the list, and a refresh may reorder it meanwhile: four steps down, then
  // four up, and so on.
  for (ChatPeer* p : {&a, &b}) {
    int steps = 0;
    ASSERT_TRUE(eventually(end,
                           [&] {
                             if (p->probe.ask("text chatTitle").find(p == &a ? b.name : a.name) !=
                                 std::string::npos) {
                               return true;
                             }
                             p->xdotool(steps++ / 4 % 2 == 0 ? "key alt+Down" : "key alt+Up");
                             return false;
                           }))
        << p->name << " never showed the other's conversation";
    EXPECT_EQ(p->probe.ask("modal"), "") << "a request was announced again";
    shots("5_selected_" + p->name);
  }
  // A answers B's chat request with the inline Accept on the selected row; the row goes.
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("click sidebarButton Accept") == "ok"; }));
  EXPECT_TRUE(eventually(Clock::now() + 10s,
                         [&] {
                           return a.probe.ask("modal").empty() &&
                                  a.probe.ask("click sidebarButton Accept") == "?";
                         }))
      << a.probe.ask("modal") << ": " << a.probe.ask("text dialogInfoText");
  shots("5_accepted");
}

TEST(DovavarodWindow, TwoProgramsChatOverLoopback) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 170s;
  ChatPeer a("Ann"), b("Bob");
  openBoth(a, b, began);
  ASSERT_FALSE(HasFatalFailure());
  // Both screens at every step, as artifacts, once what just opened is painted.
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot(step);
    b.shot(step);
  };
  shots("1_open");
  introduce(a, b, end, shots);
  ASSERT_FALSE(HasFatalFailure());

  sendEachWay(a, b, end, shots);
  ASSERT_FALSE(HasFatalFailure());

  // Figure: Enter in Ann's composer to the message on Bob's open conversation, over loopback,
  // read through Bob's probe every 5 ms.
  {
    std::vector<double> spans;
    ASSERT_EQ(a.xdotool("windowfocus --sync " + a.window), 0);
    ASSERT_EQ(a.xdotool("key ctrl+2"), 0);
    ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("focus") == "composerInput"; }));
    for (int i = 0; i < 7; ++i) {
      const std::string text = "timed message " + std::to_string(i);
      ASSERT_EQ(a.probe.ask("settext composerInput " + text), "ok");
      const auto pressed = Clock::now();
      ASSERT_EQ(a.xdotool("key Return"), 0);
      const auto shownAtB = [&] {
        return b.probe.ask("texts conversationBubbleBody").find(text) != std::string::npos;
      };
      while (!shownAtB() && Clock::now() < end) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(shownAtB()) << text;
      spans.push_back(std::chrono::duration<double, std::milli>(Clock::now() - pressed).count());
    }
    std::sort(spans.begin(), spans.end());
    std::printf(
        "figure: Enter at Ann to the bubble at Bob, median %.0f ms (min %.0f, max %.0f, "
        "%zu messages)\n",
        spans[spans.size() / 2], spans.front(), spans.back(), spans.size());
  }

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  std::printf("figure: chat test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// The whole file; empty when it cannot be read.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One number a query of the program's database gives, read once the program has exited.
int64_t countIn(const ChatPeer& p, const std::string& sql) {
  auto cfg = norvex::config::Load(
      {.DataDir = (p.home.path() / "data").string(), .Home = p.home.path().string()});
  if (!cfg) return -1;
  auto store = norvex::sqlite::Store::Open(norvex::Context::Background(), cfg->Paths.DbPath);
  if (!store) return -1;
  int64_t n = -1;
  auto row = (*store)->QueryRow(norvex::Context::Background(), sql);
  if (!row || !row->Scan(n)) n = -1;
  (void)(*store)->Close();
  return n;
}

// The first column of the first row a query of the running program's database gives; "?" when
// it cannot be read, "" when there is no row. The store keeps a write-ahead log, so a read-only
// connection beside the program's own sees what the program committed and changes nothing.
std::string readWhileRunning(const ChatPeer& p, const std::string& sql) {
  auto cfg = norvex::config::Load(
      {.DataDir = (p.home.path() / "data").string(), .Home = p.home.path().string()});
  if (!cfg) return "?";
  std::string out = "?";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(cfg->Paths.DbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      } else if (rc == SQLITE_DONE) {
        out.clear();
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Gives the file dialog of that title the keyboard, types the path into its name field and
// accepts it.
void typePath(ChatPeer& p, const std::string& title, const std::string& path) {
  std::optional<Window> dialog;
  ASSERT_TRUE(eventually(Clock::now() + 10s, [&] {
    return (dialog = findWindow(p.x.display(), std::regex("\"" + title + "\""))) != std::nullopt;
  })) << title;
  // Listed from its creation on, the dialog takes the focus only once it is mapped.
  ASSERT_TRUE(eventually(Clock::now() + 10s, [&] {
    return p.xdotool("windowfocus --sync " + dialog->id) == 0;
  })) << title;
  ASSERT_EQ(p.xdotool("key ctrl+a"), 0);
  ASSERT_EQ(p.xdotool("type --delay 5 '" + path + "'"), 0);
  ASSERT_EQ(p.xdotool("key Return"), 0);
}

// As a new user would: B opens the file A saved, A answers in Chat Requests without importing
// anything, they chat, A trusts and then removes B, and A's own code is refused.
TEST(DovavarodWindow, InvitesRequestsTrustAndRemovalAsANewUserWould) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool", "xclip"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 170s;
  ChatPeer a("Ann"), b("Bob");
  openBoth(a, b, began);
  ASSERT_FALSE(HasFatalFailure());
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot("invites_" + step);
    b.shot("invites_" + step);
  };
  const auto owner600 = [](const fs::path& f) {
    return (fs::status(f).permissions() & fs::perms::all) ==
           (fs::perms::owner_read | fs::perms::owner_write);
  };

  // 1. A saves its code to a file typed into the file dialog, then shares it: the preview shows,
  //    and Copy Code puts on the clipboard what Save Invite File wrote.
  const fs::path saved = a.home.path() / "ann-invite.txt";
  ASSERT_EQ(a.probe.ask("trigger saveInviteAction"), "ok");
  ASSERT_TRUE(a.modalIs("Save Invite File", end)) << a.probe.ask("modal");
  typePath(a, "Save Invite File", saved.string());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a.modalIs("Your Shareable Code", end)) << a.probe.ask("modal");
  EXPECT_EQ(a.probe.ask("text dialogInfoText"), "Invite saved to " + saved.string());
  shots("1_saved");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));
  const std::string invite = fileText(saved);
  EXPECT_TRUE(invite.starts_with("norvex://invite/")) << invite;
  EXPECT_EQ(invite.find('\n'), std::string::npos);
  EXPECT_TRUE(owner600(saved));

  ASSERT_EQ(a.probe.ask("click sidebarButton Share My Code"), "ok");
  ASSERT_TRUE(a.modalIs("Your Shareable Code", end));
  EXPECT_NE(a.probe.ask("texts utilityStateText").find("QR ready"), std::string::npos)
      << a.probe.ask("texts utilityStateText");
  EXPECT_NE(a.probe.ask("geometry previewInsetPanel"), "?") << "no QR preview";
  const fs::path shared = a.home.path() / "ann-shared.txt";
  ASSERT_EQ(a.probe.ask("click inviteSave"), "ok");
  ASSERT_TRUE(a.modalIs("Save Invite File", end));
  typePath(a, "Save Invite File", shared.string());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(a.modalIs("Your Shareable Code", end));
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("texts utilityStateText").find("Invite saved to " + shared.string()) !=
           std::string::npos;
  })) << a.probe.ask("texts utilityStateText");
  ASSERT_EQ(a.probe.ask("click inviteCopyCode"), "ok");
  EXPECT_TRUE(eventually(end, [&] {
    return capture("DISPLAY=" + a.x.display() + " timeout 5 xclip -o -selection clipboard") ==
           fileText(shared);
  })) << "the clipboard does not hold the saved invite";
  EXPECT_TRUE(owner600(shared));
  shots("1_shared");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));

  // 2. B opens A's file: the contact is added, the request sent, and A selected.
  ASSERT_EQ(b.probe.ask("trigger openInviteFileAction"), "ok");
  ASSERT_TRUE(b.modalIs("Open Invite File", end)) << b.probe.ask("modal");
  typePath(b, "Open Invite File", saved.string());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(b.modalIs("Contact Added", end))
      << b.probe.ask("modal") << ": " << b.probe.ask("text dialogInfoText");
  EXPECT_EQ(b.probe.ask("text dialogInfoText"), "Chat request sent to Ann");
  shots("2_imported");
  ASSERT_EQ(b.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(b.modalGone(end));
  EXPECT_TRUE(eventually(end, [&] {
    return b.probe.ask("text chatTitle").find("Ann") != std::string::npos;
  })) << b.probe.ask("text chatTitle");

  // 3. A, who imported nothing, opens Chat Requests from the request's prompt and accepts.
  ASSERT_TRUE(a.modalIs("Chat request from Bob", end)) << a.probe.ask("modal");
  shots("3_prompt");
  ASSERT_EQ(a.probe.ask("click primaryButton"), "ok");
  ASSERT_TRUE(a.modalIs("Chat Requests", end)) << a.probe.ask("modal");
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("current inspectorList") == "Bob  \u00b7  inbound  \u00b7  pending";
  })) << a.probe.ask("current inspectorList");
  shots("3_requests");
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("click sidebarButton Accept") == "ok"; }));
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("current inspectorList") == "Bob  \u00b7  inbound  \u00b7  accepted";
  })) << a.probe.ask("current inspectorList");
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("text chatTitle").find("Bob") != std::string::npos;
  })) << a.probe.ask("text chatTitle");
  shots("3_accepted");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));

  // 4. They chat.
  sendEachWay(a, b, end, [&](const std::string& step) { shots("4_" + step); });
  ASSERT_FALSE(HasFatalFailure());

  // 5. A trusts B in Contact Info, then removes B.
  ASSERT_TRUE(a.modalGone(end));
  ASSERT_EQ(a.probe.ask("trigger contactInfoAction"), "ok");
  ASSERT_TRUE(a.modalIs("Contact Info", end)) << a.probe.ask("modal");
  EXPECT_EQ(readWhileRunning(a, "SELECT COUNT(*) FROM contacts WHERE verified = 1"), "0")
      << "importing granted trust";
  ASSERT_EQ(a.probe.ask("click sidebarButton Mark as Trusted"), "ok");
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("texts utilityStateText").find("Trusted Locally: Yes") != std::string::npos;
  })) << a.probe.ask("texts utilityStateText");
  shots("5_trusted");
  // The mark is in A's store while A runs (B, its one contact, is about to go).
  EXPECT_TRUE(eventually(end, [&] {
    return readWhileRunning(a, "SELECT COUNT(*) FROM contacts WHERE verified = 1") == "1";
  })) << readWhileRunning(a, "SELECT COUNT(*) FROM contacts WHERE verified = 1");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));
  const std::string rowsBefore = a.probe.ask("count sourceList");
  ASSERT_EQ(a.probe.ask("trigger removeContactAction"), "ok");
  ASSERT_TRUE(a.modalIs("Remove Contact", end)) << a.probe.ask("modal");
  ASSERT_EQ(a.probe.ask("click primaryButton"), "ok");
  EXPECT_TRUE(eventually(end,
                         [&] {
                           return a.probe.ask("text chatTitle").find("Bob") == std::string::npos &&
                                  a.probe.ask("count sourceList") != rowsBefore;
                         }))
      << a.probe.ask("text chatTitle") << " " << a.probe.ask("count sourceList");
  shots("5_removed");

  // 6. A pastes its own code: refused, nothing stored.
  ASSERT_TRUE(
      eventually(end, [&] { return a.probe.ask("click sidebarButton Import Invite") == "ok"; }));
  ASSERT_TRUE(a.modalIs("Import Invite", end));
  ASSERT_EQ(a.probe.ask("settext utilityReaderWell " + invite), "ok");
  ASSERT_EQ(a.probe.ask("click primaryButton"), "ok");
  ASSERT_TRUE(a.modalIs("Norvex", end)) << a.probe.ask("modal");
  EXPECT_EQ(a.probe.ask("text dialogInfoText"),
            "this invite is your own; give it to the other person to import");
  shots("6_own_code");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  // What the windows said is what the stores hold.
  EXPECT_EQ(countIn(a, "SELECT COUNT(*) FROM contact_requests"), 1);
  EXPECT_EQ(countIn(a, "SELECT COUNT(*) FROM contact_requests WHERE state = 'accepted'"), 1);
  EXPECT_EQ(countIn(b, "SELECT COUNT(*) FROM contact_requests WHERE state = 'accepted'"), 1);
  EXPECT_EQ(countIn(a, "SELECT COUNT(*) FROM contacts"), 0) << "B removed, A not its own contact";
  EXPECT_GT(countIn(a, "SELECT COUNT(*) FROM messages WHERE direction = 'inbound'"), 0)
      << "B's messages stay in A's database";
  std::printf("figure: invites test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// The share of pixels, 0 to 1, that differ clearly between two pictures of one size; 1 for
// pictures of different sizes.
double differingShare(const QImage& a, const QImage& b) {
  if (a.isNull() || a.size() != b.size()) return 1;
  int differ = 0, n = 0;
  for (int y = 0; y < a.height(); y += 2) {
    for (int x = 0; x < a.width(); x += 2, ++n) {
      const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
      const int distance = std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) +
                           std::abs(p.blue() - q.blue());
      differ += distance > 30 ? 1 : 0;
    }
  }
  return static_cast<double>(differ) / n;
}

// Moves the pointer to the middle of the widget the probe places and clicks it, as a user would.
bool clickPlaced(ChatPeer& p, const std::string& widget) {
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(p.probe.ask("place " + widget).c_str(), "%d %d %d %d", &x, &y, &w, &h) != 4) {
    return false;
  }
  return p.xdotool("mousemove --sync " + std::to_string(x + w / 2) + " " +
                   std::to_string(y + h / 2) + " click 1") == 0;
}

// As a new user would: a new profile is asked its name before the window, the guide opens by
// itself and is told not to come back, Settings switches to Lithuanian and the dark theme, a
// restart keeps all of it and asks nothing, a second new user imports the first one's code and
// sees the chosen name, and About and Quit end it.
TEST(DovavarodWindow, FirstRunGuideSettingsAndRestartAsANewUserWould) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 170s;
  ChatPeer a("Ann"), b("Bob");
  a.unnamed = b.unnamed = true;
  for (ChatPeer* p : {&a, &b}) {
    ASSERT_FALSE(p->x.display().empty()) << "Xvfb did not report a display";
    ASSERT_TRUE(p->start());
    ASSERT_TRUE(
        eventually(began + 60s, [&] { return p->probe.connect((p->hook() / "probe").string()); }))
        << p->name << "'s probe never answered";
  }
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot("first_run_" + step);
    b.shot("first_run_" + step);
  };
  const auto mainWindow = [&](ChatPeer& p) {
    std::optional<Window> w;
    if (eventually(end, [&] {
          return (w = findWindow(p.x.display(), std::regex("\"Norvex .*" + p.name + "\""))) !=
                 std::nullopt;
        })) {
      p.window = w->id;
    }
    return w.has_value();
  };
  const auto focusPrompt = [&](ChatPeer& p) {
    std::optional<Window> prompt;
    EXPECT_TRUE(eventually(end, [&] {
      return (prompt = findWindow(p.x.display(), std::regex("\"Choose Your Name\""))) !=
             std::nullopt;
    }));
    return prompt && p.xdotool("windowfocus --sync " + prompt->id) == 0;
  };
  const std::string guideSetting =
      "SELECT value FROM settings WHERE key = 'dovavarod.getting_started_on_startup'";

  // 1. The name comes first: no window while the prompt is up. An age of 151 keeps the prompt
  //    and puts the keyboard back in Age; 34 is taken and the window carries the name.
  ASSERT_TRUE(a.modalIs("Choose Your Name", end)) << a.probe.ask("modal");
  EXPECT_FALSE(findWindow(a.x.display(), std::regex("\"Norvex .*Ann\"")));
  ASSERT_TRUE(focusPrompt(a));
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("focus") == "initialDisplayName"; }));
  ASSERT_EQ(a.xdotool("type --delay 20 'Ann'"), 0);
  ASSERT_TRUE(clickPlaced(a, "initialAge"));
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("focus") == "initialAge"; }));
  ASSERT_EQ(a.xdotool("type --delay 20 '151'"), 0);
  shots("1_prompt");
  ASSERT_TRUE(clickPlaced(a, "primaryButton"));
  EXPECT_TRUE(eventually(end, [&] { return a.probe.ask("focus") == "initialAge"; }))
      << "Save left the keyboard in " << a.probe.ask("focus");
  EXPECT_EQ(a.probe.ask("modal"), "Choose Your Name");
  EXPECT_FALSE(findWindow(a.x.display(), std::regex("\"Norvex .*Ann\"")));
  ASSERT_EQ(a.xdotool("key ctrl+a"), 0);
  ASSERT_EQ(a.xdotool("type --delay 20 '34'"), 0);
  ASSERT_TRUE(clickPlaced(a, "primaryButton"));
  ASSERT_TRUE(mainWindow(a)) << "no window titled " << a.title() << ": " << a.probe.ask("modal");
  EXPECT_EQ(a.probe.ask("title"), a.title());

  // 2. The guide opens by itself on its first tip; Next three times reaches the last, where
  //    Next is disabled; unticked and left with Escape, it is not to come back.
  ASSERT_TRUE(a.modalIs("Getting Started", end)) << a.probe.ask("modal");
  EXPECT_NE(a.probe.ask("texts utilityStateText").find("Tip 1 of 4"), std::string::npos)
      << a.probe.ask("texts utilityStateText");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a.probe.ask("click primaryButton"), "ok");
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("texts utilityStateText").find("Tip 4 of 4") != std::string::npos;
  })) << a.probe.ask("texts utilityStateText");
  EXPECT_EQ(a.probe.ask("enabled primaryButton"), "no") << "Next is still enabled on the last tip";
  ASSERT_EQ(a.probe.ask("click settingsToggle"), "ok");
  shots("2_guide");
  std::optional<Window> guide = findWindow(a.x.display(), std::regex("\"Getting Started\""));
  ASSERT_TRUE(guide);
  ASSERT_EQ(a.xdotool("windowfocus --sync " + guide->id), 0);
  ASSERT_EQ(a.xdotool("key Escape"), 0);
  ASSERT_TRUE(a.modalGone(end)) << a.probe.ask("modal");
  EXPECT_TRUE(eventually(end, [&] { return readWhileRunning(a, guideSetting) == "false"; }))
      << readWhileRunning(a, guideSetting);
  QImage before;
  ASSERT_TRUE(eventually(end, [&] {
    before = screenshot(a.x.display(), a.window);
    return !before.isNull();
  }));
  before.save(
      QString::fromStdString((fs::current_path() / "xvfb_first_run_2_window.png").string()));

  // 3. Settings: Dark and Lietuviu, saved: the menus read Lithuanian and the window looks
  //    different.
  EXPECT_EQ(a.probe.ask("menus"), "Norvex|Contacts");
  const std::string firstTheme = a.probe.ask("theme");
  EXPECT_NE(firstTheme, "dark");
  EXPECT_NE(firstTheme, "?");
  ASSERT_EQ(a.probe.ask("trigger settingsAction"), "ok");
  ASSERT_TRUE(a.modalIs("Norvex Settings", end)) << a.probe.ask("modal");
  ASSERT_EQ(a.probe.ask("pick Dark mode"), "ok");
  ASSERT_EQ(a.probe.ask("pick Lietuviu"), "ok");
  shots("3_settings");
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("click primaryButton") == "ok"; }));
  ASSERT_TRUE(a.modalGone(end)) << a.probe.ask("modal") << ": "
                                << a.probe.ask("text dialogInfoText");
  EXPECT_TRUE(eventually(end, [&] { return a.probe.ask("menus") == "Norvex|Kontaktai"; }))
      << a.probe.ask("menus");
  EXPECT_EQ(a.probe.ask("theme"), "dark");
  EXPECT_TRUE(eventually(end, [&] {
    return readWhileRunning(a, "SELECT value FROM settings WHERE key = 'dovavarod.theme'") ==
           "dark";
  }));
  // The window repainted. On an empty window the dark theme changes few pixels of its own (the
  // probe tells the theme applied); the language changes every label, about 1 % of the window.
  QImage after;
  EXPECT_TRUE(eventually(end,
                         [&] {
                           after = screenshot(a.x.display(), a.window);
                           return differingShare(after, before) > 0.005;
                         }))
      << "a share of " << differingShare(after, before) << " differs";
  after.save(QString::fromStdString((fs::current_path() / "xvfb_first_run_3_window.png").string()));
  std::printf("figure: share of the window's pixels changed by Lithuanian and dark %.3f\n",
              differingShare(after, before));
  shots("3_saved");

  // 4. A restarts: no prompt, no guide, still Lithuanian and dark.
  ASSERT_TRUE(sendDelete(a.x.display(), a.window));
  ASSERT_EQ(waitFor(a.app.pid, Clock::now() + kExitBound), 0);
  ::close(a.app.err);
  a.app = {};
  a.probe.drop();
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(eventually(end, [&] { return a.probe.connect((a.hook() / "probe").string()); }));
  ASSERT_TRUE(mainWindow(a)) << a.probe.ask("modal");
  // The picture differs from the first run's as it did before the restart.
  QImage restarted;
  EXPECT_TRUE(eventually(Clock::now() + 20s,
                         [&] {
                           restarted = screenshot(a.x.display(), a.window);
                           return differingShare(restarted, before) > 0.005;
                         }))
      << "a share of " << differingShare(restarted, before) << " differs from the first run";
  restarted.save(
      QString::fromStdString((fs::current_path() / "xvfb_first_run_4_window.png").string()));
  // The guide would come right after the window's first paint.
  EXPECT_FALSE(eventually(Clock::now() + 3s, [&] { return !a.probe.ask("modal").empty(); }))
      << a.probe.ask("modal");
  EXPECT_EQ(a.probe.ask("menus"), "Norvex|Kontaktai");
  EXPECT_EQ(a.probe.ask("theme"), "dark");
  EXPECT_EQ(a.probe.ask("title"), a.title());
  shots("4_restarted");

  // 5. B names itself through its own prompt and imports A's pasted code: its sidebar shows the
  //    name A chose.
  ASSERT_TRUE(b.modalIs("Choose Your Name", end)) << b.probe.ask("modal");
  ASSERT_TRUE(focusPrompt(b));
  ASSERT_TRUE(eventually(end, [&] { return b.probe.ask("focus") == "initialDisplayName"; }));
  ASSERT_EQ(b.xdotool("type --delay 20 'Bob'"), 0);
  ASSERT_EQ(b.xdotool("key Return"), 0);
  ASSERT_TRUE(mainWindow(b)) << b.probe.ask("modal");
  ASSERT_TRUE(b.modalIs("Getting Started", end)) << b.probe.ask("modal");
  ASSERT_EQ(b.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(b.modalGone(end));
  ASSERT_EQ(a.probe.ask("trigger shareCodeAction"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return !a.probe.ask("modal").empty(); }));
  std::string invite;
  ASSERT_TRUE(eventually(end, [&] {
    invite = a.probe.ask("text utilityReaderWell");
    return invite.starts_with("norvex://invite/");
  })) << invite;
  shots("5_share");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));
  ASSERT_EQ(b.probe.ask("trigger pasteInviteAction"), "ok");
  ASSERT_TRUE(b.modalIs("Import Invite", end)) << b.probe.ask("modal");
  ASSERT_EQ(b.probe.ask("settext utilityReaderWell " + invite), "ok");
  ASSERT_EQ(b.probe.ask("click primaryButton"), "ok");
  ASSERT_TRUE(b.modalIs("Contact Added", end))
      << b.probe.ask("modal") << ": " << b.probe.ask("text dialogInfoText");
  shots("5_imported");
  ASSERT_EQ(b.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(b.modalGone(end));
  EXPECT_TRUE(eventually(end, [&] {
    const std::string rows = b.probe.ask("rowtexts sourceList");
    return rows.find("Ann") != std::string::npos;
  })) << b.probe.ask("rowtexts sourceList");
  EXPECT_EQ(b.probe.ask("rowtexts sourceList").find("default"), std::string::npos)
      << b.probe.ask("rowtexts sourceList");
  shots("5_sidebar");
  // B's import sent A a chat request, whose prompt comes up at A on its own: it is closed.
  if (eventually(Clock::now() + 20s, [&] { return !a.probe.ask("modal").empty(); })) {
    shots("5_request_at_A");
    ASSERT_EQ(a.probe.ask("dismiss"), "ok");
    ASSERT_TRUE(a.modalGone(end));
  }

  // 6. About shows the version; Quit ends the program with status 0.
  ASSERT_EQ(a.probe.ask("trigger aboutAction"), "ok");
  ASSERT_TRUE(a.modalIs("Apie Norvex", end)) << a.probe.ask("modal");
  EXPECT_NE(a.probe.ask("texts dialogInfoText").find("Version: "), std::string::npos)
      << a.probe.ask("texts dialogInfoText");
  shots("6_about");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));
  ASSERT_EQ(a.probe.ask("trigger quitAction"), "ok");
  EXPECT_EQ(waitFor(a.app.pid, Clock::now() + kExitBound), 0);
  a.app.pid = -1;
  ASSERT_TRUE(sendDelete(b.x.display(), b.window));
  EXPECT_EQ(waitFor(b.app.pid, Clock::now() + kExitBound), 0);
  b.app.pid = -1;
  std::printf("figure: first-run test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// As new users would: O creates #ops in the Channel Manager, O becomes a contact of A and of B
// through their codes, O invites both from the channel's Manage... menu, each imports the member
// invite that arrived in its chat with O, O refreshes the member whose roster lags and it applies
// the refresh, all three post, and O removes B in Status: O's next message reaches A and not B,
// and B's post reaches neither.
TEST(DovavarodWindow, ChannelOwnerInvitesTwoMembersAndRemovesOne) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  // About 170 s on two quiet cores.
  const auto end = began + kLoadFactor * 170s;
  ChatPeer o("Olga"), a("Ann"), b("Bob");
  const std::vector<ChatPeer*> all{&o, &a, &b};
  openPeers(all, began);
  ASSERT_FALSE(HasFatalFailure());
  // All three screens at every step, as artifacts, once what just opened is painted.
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    for (ChatPeer* p : all) p->shot("channels_" + step);
  };
  const auto titleHas = [&](ChatPeer& p, const std::string& text) {
    return eventually(
        end, [&] { return p.probe.ask("text chatTitle").find(text) != std::string::npos; });
  };
  const auto bubbles = [](ChatPeer& p) { return p.probe.ask("texts conversationBubbleBody"); };
  const auto shows = [&](ChatPeer& p, const std::string& text) {
    return bubbles(p).find(text) != std::string::npos;
  };
  // The conversation title's context menu, then keys through it and its Manage... submenu:
  // Share Member Code, Leave Channel, a separator, Status, Queue.
  const auto manage = [&](ChatPeer& p, const std::string& keys, const std::string& title) {
    ASSERT_EQ(p.xdotool("windowfocus --sync " + p.window), 0);
    ASSERT_EQ(p.probe.ask("menu chatTitle"), "ok");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(p.xdotool("key Down Right " + keys), 0);
    ASSERT_TRUE(p.modalIs(title, end)) << p.name << ": " << p.probe.ask("modal");
  };
  const std::string kStatus = "Channels \u00b7 Status";

  // 1. O: Channels, New Channel "ops": the manager closes on the chat of #ops.
  ASSERT_EQ(o.probe.ask("click sidebarButton Channels"), "ok");
  ASSERT_TRUE(o.modalIs("Channels", end)) << o.probe.ask("modal");
  EXPECT_EQ(o.probe.ask("count inspectorList"), "0");
  ASSERT_EQ(o.probe.ask("click sidebarButton New Channel"), "ok");
  ASSERT_TRUE(o.modalIs("New Channel", end)) << o.probe.ask("modal");
  shots("1_new_channel");
  typePath(o, "New Channel", "ops");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(o.modalGone(end)) << o.probe.ask("modal");
  ASSERT_TRUE(titleHas(o, "#ops")) << o.probe.ask("text chatTitle");
  shots("1_created");

  // Contacts as in the chat test: O shares and imports from the menu bar, #ops being selected.
  for (ChatPeer* m : {&a, &b}) {
    introduce(
        o, *m, end, [&](const std::string& step) { shots("1_contact_" + m->name + "_" + step); },
        true);
    ASSERT_FALSE(HasFatalFailure());
  }

  // Back to #ops: the keyboard steps through O's sidebar.
  ASSERT_EQ(o.xdotool("windowfocus --sync " + o.window), 0);
  int steps = 0;
  ASSERT_TRUE(eventually(end, [&] {
    if (o.probe.ask("text chatTitle").find("#ops") != std::string::npos) return true;
    // Down to the last row, then back up.
    o.xdotool(++steps % 8 < 4 ? "key alt+Down" : "key alt+Up");
    std::this_thread::sleep_for(200ms);
    return false;
  })) << o.probe.ask("text chatTitle");

  // 2. O: Manage... > Share Member Code > Invite Member, twice; the picker offers only the
  //    contacts not yet members, so the second one offers the other.
  std::vector<std::string> invited;
  for (int i = 0; i < 2; ++i) {
    manage(o, "Return", "Share Member Code");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(o.probe.ask("click  Invite Member"), "ok");
    ASSERT_TRUE(o.modalIs("Invite Member", end)) << o.probe.ask("modal");
    shots("2_picker_" + std::to_string(i + 1));
    ASSERT_EQ(o.probe.ask("click primaryButton"), "ok");
    ASSERT_TRUE(o.modalIs("Status #ops", end)) << o.probe.ask("modal");
    std::smatch who;
    const std::string said = o.probe.ask("text dialogInfoText");
    ASSERT_TRUE(std::regex_match(said, who,
                                 std::regex("Added (Ann|Bob) and sent a direct member invite\\.")))
        << said;
    invited.push_back(who[1]);
    shots("2_invited_" + who[1].str());
    ASSERT_EQ(o.probe.ask("dismiss"), "ok");
    ASSERT_TRUE(o.modalGone(end));
  }
  std::sort(invited.begin(), invited.end());
  EXPECT_EQ(invited, (std::vector<std::string>{"Ann", "Bob"}));

  // 3. A and B import the invite that arrived in their chat with O.
  for (ChatPeer* m : {&a, &b}) {
    ASSERT_TRUE(titleHas(*m, "Olga")) << m->probe.ask("text chatTitle");
    std::smatch code;
    std::string shown;
    ASSERT_TRUE(eventually(end,
                           [&] {
                             shown = bubbles(*m);
                             return std::regex_search(
                                 shown, code, std::regex("norvex://invite/[A-Za-z0-9_=-]+"));
                           }))
        << m->name << " shows no member invite: " << shown;
    const std::string invite = code.str();
    ASSERT_EQ(m->probe.ask("trigger pasteInviteAction"), "ok");
    ASSERT_TRUE(m->modalIs("Import Invite", end)) << m->probe.ask("modal");
    ASSERT_EQ(m->probe.ask("settext utilityReaderWell " + invite), "ok");
    ASSERT_EQ(m->probe.ask("click primaryButton"), "ok");
    ASSERT_TRUE(m->modalIs("Channel Updated", end)) << m->probe.ask("modal");
    const std::string said = m->probe.ask("text dialogInfoText");
    EXPECT_TRUE(said == "Channel #ops is now available." || said == "You rejoined channel #ops.")
        << said;
    shots("3_imported_" + m->name);
    ASSERT_EQ(m->probe.ask("dismiss"), "ok");
    ASSERT_TRUE(m->modalGone(end));
    ASSERT_TRUE(titleHas(*m, "#ops")) << m->probe.ask("text chatTitle");
  }

  // The member invited first holds the roster of before the second add: O sends Stale Refresh
  // in Status, and each member whose roster lacks someone applies the latest refresh in its own
  // Status until its roster shows all three.
  manage(o, "Down Down Return", kStatus);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(o.probe.ask("click sidebarButton Send Stale Refresh"), "ok");
  ASSERT_TRUE(o.modalIs("Send Stale Refresh", end)) << o.probe.ask("modal");
  ASSERT_EQ(o.probe.ask("click primaryButton"), "ok");
  ASSERT_TRUE(o.modalIs(kStatus, end)) << o.probe.ask("modal");
  EXPECT_TRUE(eventually(end, [&] {
    return std::regex_search(o.probe.ask("texts utilityStateText"),
                             std::regex("queued [1-9][0-9]* \\S+ refresh invite\\(s\\) for #ops"));
  })) << o.probe.ask("texts utilityStateText");
  shots("3_stale_refresh_sent");
  ASSERT_EQ(o.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(o.modalGone(end));
  // The refresh goes out as a direct message, which O's retry job sends again while the member
  // is not reached, and the member's own pass applies what came: both passes are asked for, so
  // that the wait follows the messages rather than the pass period.
  const auto passes = [&](ChatPeer& p) {
    EXPECT_EQ(o.probe.ask("pass"), "ok");
    EXPECT_EQ(p.probe.ask("pass"), "ok");
  };
  for (ChatPeer* m : {&a, &b}) {
    manage(*m, "Down Down Return", kStatus);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually(end,
                           [&] {
                             if (m->probe.ask("count inspectorList") == "3") return true;
                             passes(*m);
                             // Until the refresh has arrived the apply finds nothing newer and says
                             // so.
                             if (m->probe.ask("modal") != kStatus) {
                               m->probe.ask("dismiss");
                               std::this_thread::sleep_for(500ms);
                               return false;
                             }
                             m->probe.ask("click sidebarButton Apply Latest Refresh");
                             std::this_thread::sleep_for(500ms);
                             return false;
                           }))
        << m->name << ": " << m->probe.ask("modal") << " " << m->probe.ask("text dialogInfoText");
    shots("3_applied_" + m->name);
    ASSERT_EQ(m->probe.ask("dismiss"), "ok");
    ASSERT_TRUE(m->modalGone(end));
  }

  // 4. Each posts with Return; the other two show all three, in order.
  const auto post = [&](ChatPeer& p, const std::string& text) {
    // A pop-up an arriving message opened goes first, as in the chat test.
    ASSERT_TRUE(eventually(
        end, [&] { return p.probe.ask("modal").empty() || p.probe.ask("dismiss") != "ok"; }));
    // A message arriving meanwhile (a refresh invite is one) may open its Quick Reply pop-up and
    // take the focus at any moment: the pop-up is closed and the composer asked for again.
    ASSERT_TRUE(eventually(end, [&] {
      if (p.probe.ask("focus") == "quickReplyInput") (void)p.xdotool("key Escape");
      if (p.xdotool("windowfocus --sync " + p.window) != 0) return false;
      if (p.xdotool("key ctrl+2") != 0) return false;
      return eventually(Clock::now() + 3s, [&] { return p.probe.ask("focus") == "composerInput"; });
    })) << p.probe.ask("focus");
    ASSERT_EQ(p.xdotool("type --delay 20 '" + text + "'"), 0);
    ASSERT_EQ(p.xdotool("key Return"), 0);
  };
  for (ChatPeer* p : all) {
    const std::string text = "hello from " + p->name;
    post(*p, text);
    ASSERT_FALSE(HasFatalFailure());
    for (ChatPeer* q : all) {
      EXPECT_TRUE(eventually(end, [&] { return shows(*q, text); }))
          << q->name << " did not show \"" << text << "\": " << bubbles(*q);
    }
    shots("4_posted_by_" + p->name);
  }
  for (ChatPeer* q : all) {
    const std::string seen = bubbles(*q);
    const size_t first = seen.find("hello from Olga"), second = seen.find("hello from Ann"),
                 third = seen.find("hello from Bob");
    EXPECT_TRUE(first < second && second < third && third != std::string::npos)
        << q->name << ": " << seen;
  }

  // 5. O: Status, select B, Remove Member: the notice after the reload, B among the removed
  //    members with its removed key and member versions; A applies the refresh, and O's Status
  //    then shows A at those generations.
  manage(o, "Down Down Return", kStatus);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(o.probe.ask("choose inspectorList Bob"), "ok");
  ASSERT_TRUE(eventually(end, [&] {
    return o.probe.ask("current inspectorList").rfind("Bob", 0) == 0;
  })) << o.probe.ask("current inspectorList");
  shots("5_status");
  ASSERT_EQ(o.probe.ask("click sidebarButton Remove Member"), "ok");
  ASSERT_TRUE(o.modalIs("Remove Member", end)) << o.probe.ask("modal");
  ASSERT_EQ(o.probe.ask("click primaryButton"), "ok");
  ASSERT_TRUE(o.modalIs("Status #ops", end)) << o.probe.ask("modal");
  // The notice's text is among the labels of the Status dialog under it.
  const std::string removed = o.probe.ask("texts dialogInfoText");
  EXPECT_TRUE(std::regex_search(
      removed,
      std::regex("(^|\\|)Removed Bob and queued [1-9][0-9]* refresh invite\\(s\\)\\.($|\\|)")))
      << removed;
  shots("5_removed");
  ASSERT_EQ(o.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(o.modalIs(kStatus, end));
  ASSERT_EQ(o.probe.ask("choose inspectorList Bob"), "ok");
  std::smatch versions;
  std::string details;
  EXPECT_TRUE(eventually(end, [&] {
    details = o.probe.ask("texts dialogInfoText");
    return std::regex_search(details, versions,
                             std::regex("removed key version: (\\d+)\\\\nremoved member "
                                        "version: (\\d+)"));
  })) << details;
  shots("5_removed_details");
  ASSERT_EQ(o.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(o.modalGone(end));
  const std::string generations =
      versions.size() == 3 ? versions[1].str() + "/" + versions[2].str() : "?";

  manage(a, "Down Down Return", kStatus);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(eventually(end,
                         [&] {
                           if (a.probe.ask("count inspectorList") == "2") return true;
                           passes(a);
                           if (a.probe.ask("modal") != kStatus) {
                             a.probe.ask("dismiss");
                             std::this_thread::sleep_for(500ms);
                             return false;
                           }
                           a.probe.ask("click sidebarButton Apply Latest Refresh");
                           std::this_thread::sleep_for(500ms);
                           return false;
                         }))
      << a.probe.ask("modal") << " " << a.probe.ask("text dialogInfoText");
  shots("5_applied_by_Ann");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));
  // O's Status reads A's acknowledgement of the new generations.
  EXPECT_TRUE(eventually(
      end,
      [&] {
        // A's acknowledgement goes with its pass's retries.
        passes(a);
        const std::string modal = o.probe.ask("modal");
        if (modal.empty()) {
          o.probe.ask("menu chatTitle");
          std::this_thread::sleep_for(300ms);
          o.xdotool("key Down Right Down Down Return");
          std::this_thread::sleep_for(500ms);
          return false;
        }
        if (modal != kStatus) {
          o.probe.ask("dismiss");
          std::this_thread::sleep_for(300ms);
          return false;
        }
        o.probe.ask("choose inspectorList Ann");
        std::this_thread::sleep_for(200ms);
        if (o.probe.ask("texts dialogInfoText").find("last seen key/member: " + generations) !=
            std::string::npos) {
          return true;
        }
        o.probe.ask("dismiss");
        std::this_thread::sleep_for(1s);
        return false;
      }))
      << generations << " not in " << o.probe.ask("texts dialogInfoText");
  shots("5_ann_current");
  if (!o.probe.ask("modal").empty()) {
    ASSERT_EQ(o.probe.ask("dismiss"), "ok");
  }
  ASSERT_TRUE(o.modalGone(end));

  // 6. O's next message reaches A and not B; B's post reaches neither.
  post(o, "after the removal from Olga");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(eventually(end, [&] { return shows(a, "after the removal from Olga"); }))
      << bubbles(a);
  post(b, "after the removal from Bob");
  ASSERT_FALSE(HasFatalFailure());
  // What could still arrive would come with B's and O's retries: those passes run first.
  passes(b);
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(shows(b, "after the removal from Olga")) << "B still receives";
  EXPECT_FALSE(shows(o, "after the removal from Bob")) << "O took B's post";
  EXPECT_FALSE(shows(a, "after the removal from Bob")) << "A got B's post";
  shots("6_after_removal");

  for (ChatPeer* p : all) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  const auto took = Clock::now() - began;
  EXPECT_LT(took, 240s);
  std::printf(
      "figure: channel window test %lld s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

TEST(DovavarodWindow, AnOpenFailureIsOneFatalLineAndStatusOne) {
  TempDir home("dovavarod-fatal");
  const fs::path data = home.path() / "data";
  fs::create_directories(data);
  std::FILE* f = std::fopen((data / "config.json").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("{ not json", f);
  std::fclose(f);
  const fs::path runtime = home.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Child app = spawn({DOVAVAROD_BINARY},
                    {"HOME=" + home.path().string(), "NORVEX_DATA_DIR=" + data.string(),
                     "XDG_RUNTIME_DIR=" + runtime.string(), "QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(waitFor(app.pid, Clock::now() + 10s), 1);
  std::string err = drain(app.err);
  ::close(app.err);
  // The offscreen platform's note about raising the splash is not ours.
  const std::string note = "This plugin does not support raise()\n";
  for (size_t at; (at = err.find(note)) != std::string::npos;) err.erase(at, note.size());
  EXPECT_TRUE(std::regex_match(
      err, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} load config: [^\\n]+\\n")))
      << err;
}

// A loopback TCP port that nothing listens on, kept for the test. A bound socket that was closed
// again would leave the port free for any socket of the machine's other tests, a listener's or a
// connection's, until the program binds it, and again while the program is closed and started
// anew on it: a program that finds it taken runs without its network, unreachable. This socket
// holds it bound with address and port reuse and never listens, so the system gives the port to
// no other socket, while the program's host, which sets both options too, listens and dials
// there beside it.
class LoopbackPort {
 public:
  LoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      number_ = ntohs(addr.sin_port);
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  // -1 when no port could be had.
  int number() const { return number_; }

 private:
  int fd_;
  int number_ = -1;
};

// Whether something accepts TCP connections on the loopback port now.
bool acceptsOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// The messages B holds from others.
const std::string kInboundCount = "SELECT COUNT(*) FROM messages WHERE direction = 'inbound'";

// B closes; A selects B and writes to it with the keyboard. before is what B held then.
void writeWhileAway(ChatPeer& a, ChatPeer& b, Clock::time_point end, int64_t& before) {
  ASSERT_TRUE(sendDelete(b.x.display(), b.window));
  ASSERT_EQ(waitFor(b.app.pid, Clock::now() + kExitBound), 0);
  b.app.pid = -1;
  before = countIn(b, kInboundCount);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(eventually(end, [&] {
    a.xdotool("key alt+Down");
    return a.probe.ask("text chatTitle").find("Bob") != std::string::npos;
  }));
  ASSERT_EQ(a.xdotool("windowfocus --sync " + a.window), 0);
  ASSERT_EQ(a.xdotool("key ctrl+2"), 0);
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("focus") == "composerInput"; }));
  ASSERT_EQ(a.probe.ask("settext composerInput while you were away"), "ok");
  ASSERT_EQ(a.xdotool("key Return"), 0);
}

// B starts again on its port; its probe and window are found anew, and the call returns once
// B listens there. A message has 8 attempts: a retry made while B is still starting uses one
// of them for nothing.
void startAgain(ChatPeer& b, Clock::time_point end) {
  const auto away = Clock::now();
  ASSERT_TRUE(b.start());
  b.probe.drop();
  ASSERT_TRUE(eventually(end, [&] { return b.probe.connect((b.hook() / "probe").string()); }));
  std::optional<Window> bw;
  ASSERT_TRUE(eventually(end, [&] {
    return (bw = findWindow(b.x.display(), std::regex("\"Norvex .*Bob\""))) != std::nullopt;
  }));
  b.window = bw->id;
  const auto windowed = Clock::now();
  const int port = std::atoi(b.listen.substr(b.listen.rfind('/') + 1).c_str());
  ASSERT_GT(port, 0) << "B listens on a fixed port: " << b.listen;
  ASSERT_TRUE(eventually(end, [&] { return acceptsOnLoopback(port); }));
  const auto millis = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("figure: B's start, to its window %lld ms, to listening again %lld ms\n",
              millis(windowed - away), millis(Clock::now() - away));
}

// A status dialog opened as a user opens it: Support Center... from the application menu, the
// section of that row, then its Deep Tools; keys choose in the tools' menu when the section has
// more than one.
bool openFromSupport(ChatPeer& p, int section, const std::string& keys, const std::string& title,
                     Clock::time_point end) {
  if (p.probe.ask("trigger sharesAction") != "ok" ||
      !eventually(end, [&] { return p.probe.ask("modal") == "Support Center..."; })) {
    return false;
  }
  const std::string tools = section == 2 ? "Network..." : "Deep Tools...";
  if (p.probe.ask("select sections " + std::to_string(section)) != "ok" ||
      !eventually(end, [&] { return p.probe.ask("support deepTools") == tools; })) {
    return false;
  }
  if (p.probe.ask("command deepTools") != "ok") return false;
  if (!keys.empty()) {
    std::this_thread::sleep_for(300ms);
    if (p.xdotool("key " + keys) != 0) return false;
  }
  return eventually(end, [&] { return p.probe.ask("modal") == title; });
}

// Closes the dialogs over the window, the last opened first.
bool closeAll(ChatPeer& p, Clock::time_point end) {
  return eventually(end, [&] {
    const std::string modal = p.probe.ask("modal");
    if (modal.empty()) return true;
    p.probe.ask("dismiss");
    std::this_thread::sleep_for(200ms);
    return false;
  });
}

// Pastes the invite into Import Invite; the notice of that title answers.
void importInvite(ChatPeer& p, const std::string& invite, const std::string& notice,
                  Clock::time_point end) {
  ASSERT_TRUE(eventually(end, [&] { return p.probe.ask("trigger pasteInviteAction") == "ok"; }));
  ASSERT_TRUE(eventually(end, [&] { return p.probe.ask("modal") == "Import Invite"; }))
      << p.probe.ask("modal");
  ASSERT_EQ(p.probe.ask("settext utilityReaderWell " + invite), "ok");
  ASSERT_EQ(p.probe.ask("click primaryButton"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return p.probe.ask("modal") == notice; }))
      << p.probe.ask("modal") << ": " << p.probe.ask("text dialogInfoText");
}

// The local time a day after now, to the minute, as the dialogs write it, and the minutes either
// side of it.
std::vector<std::string> aDayAhead() {
  std::vector<std::string> out;
  const time_t now = std::time(nullptr) + 24 * 3600;
  for (time_t t : {now - 60, now, now + 60}) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
    out.emplace_back(text);
  }
  return out;
}

// The status dialogs over two running programs, B a relay for A, which is forced private:
// 2. A's Network dialog shows its running discovery, its relayed address through B and B as
//    bootstrap peer;
// 3. B's service offer and A's lease make B the mailbox delegate of A;
// 4. A's fetch from B succeeds, and both Mailbox dialogs show the lease;
// 5. a message A writes while B is closed waits in A's Outbox until B is back and Retry Now (or
//    A's own retry job, when it comes first) has delivered it, once.
TEST(DovavarodWindow, NetworkAndOutboxDialogsOverTwoPrograms) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 230s;
  ChatPeer a("Ann"), b("Bob");
  // B comes back on its port, where A's hints for it point.
  const LoopbackPort held;
  const int port = held.number();
  ASSERT_GT(port, 0);
  b.listen = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  b.configure = [](norvex::config::Config& c) { c.Network.EnableRelayServer = true; };
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    if (a.app.pid > 0) a.shot("status_" + step);
    if (b.app.pid > 0) b.shot("status_" + step);
  };
  // The probe gives line feeds as "\n".
  const auto lines = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"(\\n)"), "\n");
  };

  // B starts first; its Network dialog names the address A is to use as its relay.
  openPeers({&b}, began);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(openFromSupport(b, 2, "", "Network", end)) << b.probe.ask("modal");
  std::string relay;
  ASSERT_TRUE(eventually(end, [&] {
    std::smatch at;
    const std::string summary = lines(b.probe.ask("view timelineWell"));
    if (!std::regex_search(summary, at,
                           std::regex("\nlisten: (?:[^\n]*, )?(/ip4/127\\.0\\.0\\.1/tcp/" +
                                      std::to_string(port) + "/p2p/[^,\n]+)"))) {
      return false;
    }
    relay = at[1];
    return true;
  })) << lines(b.probe.ask("view timelineWell"));
  const std::string bPeer = relay.substr(relay.rfind('/') + 1);
  shots("1_relay_address");
  ASSERT_TRUE(closeAll(b, end));

  // A's config.json, written now: B's address as its static relay, auto relay on, reachability
  // forced private; its delegate fetches every 2 s, and a failed one tried again soon.
  a.configure = [relay](norvex::config::Config& c) {
    c.Network.StaticRelays = {relay};
    c.Network.EnableAutoRelay = true;
    c.Network.ForceReachability = "private";
    c.Mailbox.FetchInterval = "2s";
    c.Mailbox.FetchFailureBackoff = "2s";
    c.Mailbox.FetchMaxBackoff = "4s";
  };
  openPeers({&a}, Clock::now());
  ASSERT_FALSE(HasFatalFailure());
  // Of the introduction, as the chat test makes it, the end alone: each picture costs seconds of
  // a loaded machine, and this test has more steps to make within its bound.
  introduce(a, b, end, [&](const std::string& step) {
    if (step == "5_accepted") shots("1_introduced");
  });
  ASSERT_FALSE(HasFatalFailure());

  // 2. A's Network dialog, the summary shown from its Manage... menu (its last entries, from the
  //    bottom: Publish Self, Gather STUN, the summary's toggle, Refresh).
  ASSERT_TRUE(openFromSupport(a, 2, "", "Network", end)) << a.probe.ask("modal");
  const auto manageKeys = [&](ChatPeer& p, const std::string& keys) {
    if (p.probe.ask("click sidebarButton Manage...") != "ok") return false;
    std::this_thread::sleep_for(300ms);
    return p.xdotool("key " + keys) == 0;
  };
  ASSERT_TRUE(manageKeys(a, "Up Up Up Return"));
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("shown timelineWell") == "yes"; }))
      << "the summary stays hidden";
  std::string summary;
  const std::regex relayed("\nrelay: (?:[^\n]*, )?/ip4/127\\.0\\.0\\.1/tcp/" +
                           std::to_string(port) + "/p2p/" + bPeer + "/p2p-circuit");
  // The reservation and the first publish may come after the dialog's load: Refresh until both
  // show, and now and then Publish Self, as a user would who finds the identity unpublished (a
  // failed publish's error is closed).
  int rounds = 0;
  ASSERT_TRUE(eventually(end, [&] {
    const std::string modal = a.probe.ask("modal");
    if (modal != "Network") {
      if (!modal.empty()) a.probe.ask("dismiss");
      std::this_thread::sleep_for(500ms);
      return false;
    }
    summary = lines(a.probe.ask("view timelineWell"));
    const bool published = summary.find("\npublished identity: true\n") != std::string::npos;
    if (published && std::regex_search(summary, relayed)) return true;
    if (!published && ++rounds % 5 == 0) {
      a.probe.ask("command publishSelf");
    } else {
      manageKeys(a, "Up Up Up Up Return");
    }
    std::this_thread::sleep_for(1s);
    return false;
  })) << summary;
  EXPECT_EQ(summary.rfind("discovered peers: ", 0), 0u) << summary;
  EXPECT_NE(summary.find("\nbootstrap peers: 1\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nreachability: Private\n"), std::string::npos) << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\nlisten: [^\n]*/ip4/127\.0\.0\.1/tcp/)")))
      << summary;
  EXPECT_EQ(summary.find("listen: \n"), std::string::npos) << summary;
  EXPECT_EQ(a.probe.ask("rows bootstrap"), relay) << "B's invite address";
  shots("2_network");
  ASSERT_TRUE(closeAll(a, end));

  // 3. A adds Bob as delegate from its Mailbox dialog (the Delivery section's first tool). It
  //    comes first: importing a service offer makes its sender a delegate by itself, and the
  //    prompt offers only contacts that are none yet.
  const auto openMailbox = [&](ChatPeer& p) {
    return openFromSupport(p, 1, "Down Return", "Mailbox", end);
  };
  ASSERT_TRUE(openMailbox(a)) << a.probe.ask("modal");
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("command addDelegate") == "ok"; }));
  ASSERT_TRUE(a.modalIs("Add Delegate", end))
      << a.probe.ask("modal") << ": " << a.probe.ask("texts dialogInfoText");
  ASSERT_EQ(a.probe.ask("click primaryButton"), "ok");
  // The notice's text is among the labels of the dialog under it, which has the same title.
  ASSERT_TRUE(eventually(end, [&] {
    return std::regex_search(a.probe.ask("texts dialogInfoText"),
                             std::regex("(^|\\|)Add Delegate  \u00b7  Bob($|\\|)"));
  })) << a.probe.ask("texts dialogInfoText");
  shots("3_delegate_added");
  ASSERT_TRUE(closeAll(a, end));

  // B shares a service offer from its Mailbox dialog, and A imports it.
  // The invite one's Mailbox command shares in the bundle dialog of that title, imported by the
  // other, whose notice of that title answers.
  const auto handOver = [&](ChatPeer& from, const std::string& which, const std::string& title,
                            ChatPeer& to, const std::string& notice, const std::string& step) {
    ASSERT_TRUE(eventually(end, [&] { return from.probe.ask("command " + which) == "ok"; }));
    ASSERT_TRUE(from.modalIs(title, end)) << from.probe.ask("modal");
    const std::string invite = from.probe.ask("view utilityReaderWell");
    ASSERT_TRUE(invite.starts_with("norvex://invite/")) << invite;
    shots(step);
    ASSERT_TRUE(closeAll(from, end));
    importInvite(to, invite, notice, end);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(closeAll(to, end));
  };
  ASSERT_TRUE(openMailbox(b)) << b.probe.ask("modal");
  handOver(b, "serviceOffer", "Share Service Offer", a, "Mailbox Delegate Candidate Added",
           "3_service_offer");
  ASSERT_FALSE(HasFatalFailure());

  // A shows the delegate details (the menu's entry above History), selects Bob and shares a lease
  // invite, which B imports.
  ASSERT_TRUE(openMailbox(a)) << a.probe.ask("modal");
  ASSERT_TRUE(manageKeys(a, "Up Up Return"));
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("shown mailboxDelegateGrid") == "yes"; }))
      << "the delegate details stay hidden";
  std::string delegates;
  ASSERT_TRUE(eventually(end, [&] {
    delegates = a.probe.ask("rows delegates");
    return delegates.rfind("Bob  \u00b7  ", 0) == 0;
  })) << delegates;
  const std::string bobShort = delegates.substr(std::string("Bob  \u00b7  ").size());
  ASSERT_EQ(a.probe.ask("select delegates 0"), "ok");
  handOver(a, "leaseInvite", "Share Lease Invite", b, "Mailbox Lease Added", "3_lease_invite");
  ASSERT_FALSE(HasFatalFailure());

  // 4. A's lease view names Bob with its lease a day ahead; A's fetch from B succeeds, which its
  //    History shows; B's served owners list Ann by lease.
  ASSERT_TRUE(openMailbox(a)) << a.probe.ask("modal");
  const std::string leases = a.probe.ask("view leases");
  std::smatch until;
  ASSERT_TRUE(std::regex_search(leases, until,
                                std::regex("(^|\n)" + bobShort +
                                           "  \u00b7  [^\n]*  \u00b7  lease=("
                                           "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2})")))
      << lines(leases);
  const std::vector<std::string> ahead = aDayAhead();
  EXPECT_NE(std::find(ahead.begin(), ahead.end(), until[2].str()), ahead.end())
      << until[2] << " is not a day ahead";
  std::string history;
  const std::regex fetched(
      "  \u00b7  success  \u00b7  Bob  \u00b7  fetched=0 deleted=0 failures=0");
  ASSERT_TRUE(eventually(end, [&] {
    if (a.probe.ask("modal") != "Mailbox \u00b7 History") {
      a.probe.ask("command history");
      std::this_thread::sleep_for(500ms);
      return false;
    }
    history = lines(a.probe.ask("view timelineWell"));
    if (std::regex_search(history, fetched)) return true;
    a.probe.ask("click sidebarButton Refresh");
    std::this_thread::sleep_for(1s);
    return false;
  })) << history;
  shots("4_history");
  ASSERT_TRUE(closeAll(a, end));
  ASSERT_TRUE(openMailbox(b)) << b.probe.ask("modal");
  ASSERT_TRUE(manageKeys(b, "Up Up Return"));
  EXPECT_TRUE(eventually(end, [&] { return b.probe.ask("shown mailboxDelegateGrid") == "yes"; }));
  std::string owners;
  EXPECT_TRUE(eventually(end, [&] {
    owners = b.probe.ask("rows owners");
    return std::regex_match(owners, std::regex("Ann  \u00b7  [^|]*lease  \u00b7  [^|]+"));
  })) << owners;
  shots("4_served_owners");
  ASSERT_TRUE(closeAll(b, end));

  // 5. B closes; A writes to B, and the message waits in A's Outbox (the Delivery section's second
  //    tool).
  int64_t before = -1;
  writeWhileAway(a, b, end, before);
  ASSERT_FALSE(HasFatalFailure());
  const auto openOutbox = [&] { return openFromSupport(a, 1, "Down Down Return", "Outbox", end); };
  std::string rows;
  ASSERT_TRUE(eventually(end, [&] {
    if (!openOutbox()) return false;
    rows = a.probe.ask("rows outbox");
    if (rows.find("  \u00b7  Bob") != std::string::npos) return true;
    closeAll(a, end);
    return false;
  })) << rows;
  shots("5_outbox_waiting");
  ASSERT_TRUE(closeAll(a, end));

  // B is back; A's Outbox retries until the list is empty.
  startAgain(b, end);
  ASSERT_FALSE(HasFatalFailure());
  // Retry Now tries every undelivered message at once, and a message has 8 attempts: a few
  // tries, spaced, while B's discovery comes up (A's own retry job may come first; then the try
  // reports 0 and its reload empties the list all the same).
  std::printf("figure: B started again after %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(openOutbox()) << a.probe.ask("modal");
  std::string line;
  int tries = 0;
  auto nextTry = Clock::now();
  ASSERT_TRUE(eventually(end,
                         [&] {
                           const std::string modal = a.probe.ask("modal");
                           if (modal != "Outbox") {
                             // A pass that failed while B was still starting: its error, closed.
                             if (modal != "Support Center..." && !modal.empty()) {
                               a.probe.ask("dismiss");
                             }
                             std::this_thread::sleep_for(500ms);
                             return false;
                           }
                           // Done once the list is empty and a Retry Now has said how many it
                           // delivered; when A's own retry job emptied it, one more says 0.
                           const bool empty = a.probe.ask("rows outbox").empty();
                           if (empty && !line.empty()) return true;
                           if (tries < 6 && (Clock::now() >= nextTry || (empty && tries > 0))) {
                             // The header reads "Retried %d queued messages" from the pass's end
                             // until the forced reload after it is applied, which empties the list
                             // once delivered. A reload of a short list may be applied in the same
                             // pass of A's event loop, before a question is read: the texts the
                             // header takes are watched instead.
                             if (a.probe.ask("watch utilityStateText") != "ok" ||
                                 a.probe.ask("command retry") != "ok") {
                               return false;
                             }
                             ++tries;
                             nextTry = Clock::now() + 8s;
                             while (Clock::now() < nextTry && a.probe.ask("modal") == "Outbox") {
                               const std::string said = a.probe.ask("said utilityStateText");
                               if (said.find("Retried ") != std::string::npos) {
                                 line = said;
                                 break;
                               }
                               std::this_thread::sleep_for(50ms);
                             }
                           }
                           std::this_thread::sleep_for(200ms);
                           return false;
                         }))
      << line << " / " << a.probe.ask("rows outbox") << " after " << tries << " tries";
  EXPECT_TRUE(std::regex_search(line, std::regex("(^|\\|)Retried \\d+ queued messages($|\\|)")))
      << line;
  shots("5_retried");
  ASSERT_TRUE(closeAll(a, end));

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  EXPECT_EQ(countIn(b, kInboundCount), before + 1);
  const auto took = Clock::now() - began;
  EXPECT_LT(took, 240s);
  std::printf(
      "figure: status dialogs test %lld s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
}

// The Support Center over two programs: A's Delivery Support lists the message that waits for
// B and retries it once B is back; its Network & Diagnostics section lists B's address, reads the
// delivery counters, cuts the snapshot and copies the raw diagnostics; both repairs answer.
TEST(DovavarodWindow, SupportCenterOverTwoPrograms) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 230s;
  ChatPeer a("Ann"), b("Bob");
  const LoopbackPort held;
  const int port = held.number();
  ASSERT_GT(port, 0);
  b.listen = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  openBoth(a, b, began);
  ASSERT_FALSE(HasFatalFailure());
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot("support_" + step);
    if (b.app.pid > 0) b.shot("support_" + step);
  };
  shots("1_open");
  introduce(a, b, end, shots);
  ASSERT_FALSE(HasFatalFailure());
  // The probe sends line feeds as "\n".
  const auto lines = [](const std::string& s) {
    return std::regex_replace(s, std::regex(R"(\\n)"), "\n");
  };
  const auto openSupport = [&](ChatPeer& p) {
    return p.probe.ask("open support") == "ok" &&
           eventually(end, [&] { return p.probe.ask("modal") == "Support Center..."; });
  };
  const auto closed = [&](ChatPeer& p) {
    return p.probe.ask("dismiss") == "ok" &&
           eventually(end, [&] { return p.probe.ask("modal").empty(); });
  };
  const auto section = [&](ChatPeer& p, int row, const std::string& mark) {
    return p.probe.ask("select sections " + std::to_string(row)) == "ok" && eventually(end, [&] {
             return p.probe.ask("support state").find(mark) != std::string::npos;
           });
  };

  // B's Support Center opens on Transfer Support.
  ASSERT_TRUE(openSupport(b));
  ASSERT_TRUE(eventually(end, [&] {
    return b.probe.ask("support state").find("recent transfers") != std::string::npos;
  })) << b.probe.ask("support state");
  EXPECT_EQ(b.probe.ask("support title"), "Transfer Support");
  EXPECT_EQ(b.probe.ask("support deepTools"), "Transfer History...");
  shots("s2_transfer_support");
  ASSERT_TRUE(closed(b));

  // B closes; A writes to B, and A's Delivery Support lists the message for Bob.
  int64_t before = -1;
  writeWhileAway(a, b, end, before);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(openSupport(a));
  std::string rows, state;
  ASSERT_TRUE(eventually(end,
                         [&] {
                           if (!section(a, 1, "queued receipts")) return false;
                           state = a.probe.ask("support state");
                           rows = a.probe.ask("rows delivery");
                           if (rows.find("Outbox  \u00b7  ") != std::string::npos) return true;
                           a.probe.ask("select sections 0");
                           return false;
                         }))
      << state << " / " << rows;
  EXPECT_TRUE(
      std::regex_search(state, std::regex(R"(queued receipts  \xC2\xB7  1 outbound messages$)")))
      << state;
  std::vector<std::string> items;
  for (std::string::size_type at = 0; at <= rows.size();) {
    const auto bar = rows.find('|', at);
    items.push_back(rows.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  int outboxRow = -1;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].rfind("Outbox  \u00b7  ", 0) == 0) outboxRow = static_cast<int>(i);
  }
  ASSERT_GE(outboxRow, 0) << rows;
  EXPECT_TRUE(std::regex_match(items[static_cast<size_t>(outboxRow)],
                               std::regex("Outbox  \u00b7  .*  \u00b7  Bob")))
      << items[static_cast<size_t>(outboxRow)];
  ASSERT_EQ(a.probe.ask("select delivery " + std::to_string(outboxRow)), "ok");
  EXPECT_TRUE(eventually(end, [&] { return a.probe.ask("support retry") == "Retry Now"; }))
      << a.probe.ask("support retry");
  shots("s3_delivery_waiting");

  // B is back; a double click on A's row retries it (or A's own retry job comes first) until
  // the row is gone.
  startAgain(b, end);
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(3s);
  int tries = 0;
  auto nextTry = Clock::now();
  ASSERT_TRUE(eventually(end,
                         [&] {
                           const std::string modal = a.probe.ask("modal");
                           if (modal != "Support Center...") {
                             if (!modal.empty())
                               a.probe.ask("dismiss");  // a pass that failed while B was starting
                             std::this_thread::sleep_for(500ms);
                             return false;
                           }
                           rows = a.probe.ask("rows delivery");
                           const auto at = rows.find("Outbox  \u00b7  ");
                           if (at == std::string::npos) return true;
                           if (tries < 4 && Clock::now() >= nextTry) {
                             const auto row = std::count(rows.begin(), rows.begin() + at, '|');
                             if (a.clickOn("row delivery " + std::to_string(row), 2)) ++tries;
                             nextTry = Clock::now() + 8s;
                           }
                           std::this_thread::sleep_for(500ms);
                           return false;
                         }))
      << rows << " after " << tries << " double clicks";
  std::printf("figure: the outbox row went after %d double clicks\n", tries);
  shots("s4_delivered");

  // Network & Diagnostics: B's address from its invite, the counters, the snapshot.
  ASSERT_TRUE(section(a, 2, "discovered peers"));
  std::string network;
  ASSERT_TRUE(eventually(end, [&] {
    network = a.probe.ask("rows network");
    return network.find("Bootstrap  \u00b7  ") != std::string::npos;
  })) << network;
  EXPECT_TRUE(std::regex_search(network, std::regex("Bootstrap  \u00b7  /ip4/127\\.0\\.0\\.1/tcp/" +
                                                    std::to_string(port) + "/p2p/[^|]+")))
      << network;
  std::string details;
  std::smatch counts;
  ASSERT_TRUE(eventually(end, [&] {
    details = lines(a.probe.ask("support details"));
    return std::regex_search(details, counts,
                             std::regex("recent deliveries: (\\d+) ok  \u00b7  (\\d+) failed"));
  })) << details;
  const long long successes = std::stoll(counts[1]);
  std::string snapshot;
  ASSERT_TRUE(eventually(end, [&] {
    snapshot = lines(a.probe.ask("support reader"));
    return snapshot.rfind("{", 0) == 0;
  })) << snapshot;
  EXPECT_LE(std::count(snapshot.begin(), snapshot.end(), '\n') + 1, 82);
  shots("s5_network");
  ASSERT_EQ(a.probe.ask("pick Raw Diagnostics"), "ok");
  ASSERT_TRUE(eventually(end, [&] {
    return a.probe.ask("support copySnapshot") == "Copy Diagnostics" &&
           a.probe.ask("support reader").rfind("{", 0) == 0;
  }));
  const std::string raw = lines(a.probe.ask("support reader"));
  // The notice over the dialog has no reader; once it is closed the dialog's shows again.
  const auto noticeUp = [&] { return a.probe.ask("support reader") == "?"; };
  const auto noticeClosed = [&] {
    return a.probe.ask("dismiss") == "ok" &&
           eventually(end, [&] { return a.probe.ask("support reader").rfind("{", 0) == 0; });
  };
  ASSERT_EQ(a.probe.ask("command copySnapshot"), "ok");
  ASSERT_TRUE(eventually(end, noticeUp));
  EXPECT_NE(a.probe.ask("texts dialogInfoText").find("copied"), std::string::npos);
  const std::string copied = lines(a.probe.ask("clipboard"));
  EXPECT_EQ(copied, raw);
  shots("s6_copied");
  ASSERT_TRUE(noticeClosed());
  // The clipboard parses as JSON: the keys of the snapshot in their order, then what it says of
  // A.
  const auto parsed = nlohmann::ordered_json::parse(copied, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << copied;
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "generated_at",        "profile",      "data_dir",
      "config_path",         "db_path",      "log_path",
      "log_level",           "display_name", "fingerprint",
      "device_id",           "device_label", "protocol_version",
      "application_version", "dht",          "connectivity"};
  ASSERT_GE(keys.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + std::ssize(expected)), expected);
  EXPECT_EQ(parsed.value("data_dir", ""), (a.home.path() / "data").string());
  EXPECT_TRUE(std::regex_match(parsed.value("fingerprint", ""), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(parsed["dht"].is_object()) << parsed["dht"].dump();
  ASSERT_TRUE(parsed["connectivity"].is_object()) << parsed["connectivity"].dump();
  ASSERT_TRUE(parsed["connectivity"].contains("delivery_successes"))
      << parsed["connectivity"].dump();
  // Made after the details were read: a delivery that went through in between (a receipt, a
  // retry) counts in it too.
  EXPECT_GE(parsed["connectivity"]["delivery_successes"].get<long long>(), successes);

  // The repairs answer with their notices.
  for (const auto& [command, notice] : std::vector<std::pair<std::string, std::string>>{
           {"refreshReachability", "Refreshed current reachability"},
           {"republishIdentity", "Republished this device's identity"}}) {
    ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("command " + command) == "ok"; }));
    ASSERT_TRUE(eventually(end, noticeUp));
    const std::string said = a.probe.ask("texts dialogInfoText");
    EXPECT_NE(said.find(notice), std::string::npos) << said;
    shots("s7_" + command);
    ASSERT_TRUE(noticeClosed());
  }
  ASSERT_TRUE(closed(a));

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  EXPECT_EQ(countIn(b, kInboundCount), before + 1);
  std::printf("figure: support center test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// What a recording stand-in for the desktop opener, first on the program's PATH, was called with:
// one line per argument.
struct RecordingOpener {
  TempDir dir{"dovavarod-opener"};
  RecordingOpener() {
    const fs::path script = dir.path() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << calledFile().string()
                          << "\"\n";
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path calledFile() const { return dir.path() / "called"; }
  std::string pathEnv() const {
    const char* path = std::getenv("PATH");
    return "PATH=" + dir.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  std::string calls() const { return fileText(calledFile()); }
};

// As a new user would: A sends B a 4 MB file from the conversation menu, typing its path into the
// file prompt; B downloads it with its card's button into Downloads without a dialog, opens it
// and shows it in its folder; A's card follows the delivery; both progress dialogs show the
// timeline; B's Support Center counts the one transfer and copies its path; both Transfer
// Histories list it. Mouse clicks land where the probe places the entries.
TEST(DovavarodWindow, AFileSentFromTheMenuIsDownloadedFromItsCardOverTwoPrograms) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 175s;
  ChatPeer a("Ann"), b("Bob");
  RecordingOpener opener;
  b.env.push_back(opener.pathEnv());
  const fs::path downloads = b.home.path() / "Downloads";
  fs::create_directories(downloads);
  const std::string name = "field report 4mb.bin";
  const fs::path source = a.home.path() / name;
  {
    std::string bytes(4 << 20, '\0');
    std::mt19937_64 random(20261217);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(source, std::ios::binary) << bytes;
  }
  openBoth(a, b, began);
  ASSERT_FALSE(HasFatalFailure());
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot("file_" + step);
    b.shot("file_" + step);
  };
  shots("1_open");
  introduce(a, b, end, shots);
  ASSERT_FALSE(HasFatalFailure());
  const auto popupHas = [&](ChatPeer& p, const std::string& entry) {
    return eventually(end, [&] {
      const std::string entries = "|" + p.probe.ask("popup") + "|";
      return entries.find("|" + entry + "|") != std::string::npos;
    });
  };
  const auto closed = [&](ChatPeer& p) {
    return p.probe.ask("dismiss") == "ok" &&
           eventually(end, [&] { return p.probe.ask("modal").empty(); });
  };
  const auto cardStatus = [&](ChatPeer& p) {
    return p.probe.ask("texts conversationTransferStatus");
  };

  // 1. A: the conversation title's menu, More..., Send File, and the path typed into the prompt.
  ASSERT_EQ(a.probe.ask("menu chatTitle"), "ok");
  ASSERT_TRUE(popupHas(a, "More...")) << a.probe.ask("popup");
  ASSERT_TRUE(a.clickOn("popup More..."));
  ASSERT_TRUE(popupHas(a, "Send File")) << a.probe.ask("popup");
  ASSERT_TRUE(a.clickOn("popup Send File"));
  // The queueing status shows for 4 s: a loaded machine can clear it before a poll comes, so
  // the program's own record of the status bar's texts is read too.
  ASSERT_EQ(a.probe.ask("watch statusBarText"), "ok");
  typePath(a, "Open Invite File", source.string());
  ASSERT_FALSE(HasFatalFailure());
  // A completion list under the name field can take the Return: it is pressed again while the
  // prompt stays.
  std::string status, queued;
  const auto queueing = [&] {
    status = a.probe.ask("text statusBarText");
    if (status.rfind("Queueing file send to ", 0) == 0) queued = status;
  };
  auto again = Clock::now() + 3s;
  ASSERT_TRUE(eventually(end, [&] {
    queueing();
    if (a.probe.ask("modal") != "Open Invite File") return true;
    if (Clock::now() >= again) {
      a.xdotool("key Return");
      again = Clock::now() + 3s;
    }
    return false;
  }));
  // The queueing status shows for 4 s, and the card follows once the offer is stored.
  ASSERT_TRUE(eventually(end,
                         [&] {
                           queueing();
                           return !cardStatus(a).empty();
                         }))
      << "modal: " << a.probe.ask("modal") << "; status: " << status;
  if (queued.empty() &&
      ("|" + a.probe.ask("said statusBarText") + "|").find("|Queueing file send to Bob...|") !=
          std::string::npos) {
    queued = "Queueing file send to Bob...";
  }
  EXPECT_EQ(queued, "Queueing file send to Bob...") << a.probe.ask("said statusBarText");
  EXPECT_EQ(a.probe.ask("texts conversationTransferHeading"), name);
  // The offer goes out at once; the card reads Offered until B has it.
  const std::string first = cardStatus(a);
  EXPECT_TRUE(first.rfind("Offered", 0) == 0 || first.rfind("Sent", 0) == 0) << first;
  shots("s1_offered");

  // 2. B: the offer's card, downloaded by its button: no dialog, a percentage on the way, then
  // Downloaded with Open; the file in Downloads is A's, readable by B alone.
  ASSERT_TRUE(eventually(end, [&] { return cardStatus(b).rfind("Ready to download", 0) == 0; }))
      << cardStatus(b);
  EXPECT_EQ(b.probe.ask("texts conversationTransferHeading"), name);
  shots("s2_ready");
  ASSERT_TRUE(eventually(end, [&] { return b.clickOn("pickerButton Download"); }));
  const auto clicked = Clock::now();
  bool percent = false, dialog = false;
  ASSERT_TRUE(eventually(end, [&] {
    status = cardStatus(b);
    if (status.find('%') != std::string::npos && status.rfind("Downloaded", 0) != 0) {
      percent = true;
    }
    if (!b.probe.ask("modal").empty()) dialog = true;
    return status.rfind("Downloaded", 0) == 0 && b.probe.ask("where pickerButton Open") != "?";
  })) << status;
  EXPECT_FALSE(dialog);
  // The card is redrawn by the window's refresh (every 5 s) and the transfer's events; a download
  // done within one refresh may go from its start to "Downloaded" without a percentage between.
  const auto took = Clock::now() - clicked;
  EXPECT_TRUE(percent || took < 5s)
      << "no percentage on B's card before " << status << " in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const fs::path saved = downloads / name;
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_TRUE(fileText(saved) == fileText(source)) << "B's copy differs from A's file";
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  shots("s2_downloaded");

  // 3. B: Open with the card's button, Show in Folder from its menu: the opener gets the
  // absolute path of the file, then of its folder.
  ASSERT_TRUE(b.clickOn("pickerButton Open"));
  ASSERT_TRUE(eventually(end, [&] { return opener.calls() == saved.string() + "\n"; }))
      << opener.calls();
  ASSERT_EQ(b.probe.ask("menu conversationTransferCard"), "ok");
  ASSERT_TRUE(popupHas(b, "Show in Folder")) << b.probe.ask("popup");
  ASSERT_TRUE(b.clickOn("popup Show in Folder"));
  ASSERT_TRUE(eventually(end, [&] {
    return opener.calls() == saved.string() + "\n" + downloads.string() + "\n";
  })) << opener.calls();
  shots("s3_opened");

  // 4. A's card follows the delivery; each side's Progress, from the card's menu, shows the
  // transfer's timeline.
  ASSERT_TRUE(eventually(end, [&] {
    status = cardStatus(a);
    return status.rfind("Sent", 0) == 0 && status.find("recipient ") != std::string::npos;
  })) << status;
  for (ChatPeer* p : {&a, &b}) {
    ASSERT_EQ(p->probe.ask("menu conversationTransferCard"), "ok");
    ASSERT_TRUE(popupHas(*p, "Progress")) << p->probe.ask("popup");
    ASSERT_TRUE(p->clickOn("popup Progress"));
    ASSERT_TRUE(p->modalIs(name + " \u00b7 Progress", end)) << p->probe.ask("modal");
    ASSERT_TRUE(eventually(end, [&] { return p->clickOn("sidebarButton Delivery Internals..."); }));
    std::string timeline;
    ASSERT_TRUE(eventually(end,
                           [&] {
                             const std::string wells = p->probe.ask("wells timelineWell");
                             timeline = wells.substr(wells.find('|') + 1);
                             return timeline.find(p == &b ? "] downloaded" : "] ") !=
                                    std::string::npos;
                           }))
        << p->name << ": " << timeline;
    shots("s4_progress_" + p->name);
    ASSERT_TRUE(closed(*p));
  }

  // 5. B's Support Center opens on Transfer Support and counts the one transfer; the row's Copy
  // Path copies the path of B's copy. Its deep tool opens Transfer History, which lists it as
  // saved here; A's lists it as sent.
  ASSERT_EQ(b.probe.ask("trigger sharesAction"), "ok");
  ASSERT_TRUE(b.modalIs("Support Center...", end));
  ASSERT_TRUE(eventually(end, [&] {
    return b.probe.ask("support state") == "1 recent transfers  \u00b7  0 failed";
  })) << b.probe.ask("support state");
  EXPECT_EQ(b.probe.ask("support title"), "Transfer Support");
  const std::string details =
      std::regex_replace(b.probe.ask("support details"), std::regex(R"(\\n)"), "\n");
  EXPECT_NE(details.find("1 inbound  \u00b7  0 outbound"), std::string::npos) << details;
  EXPECT_NE(details.find("0 pending  \u00b7  0 active  \u00b7  1 completed  \u00b7  0 failed"),
            std::string::npos)
      << details;
  ASSERT_TRUE(eventually(end, [&] { return b.clickOn("row transfers 0"); }));
  ASSERT_TRUE(eventually(end, [&] { return b.clickOn("sidebarButton More..."); }));
  ASSERT_TRUE(popupHas(b, "Copy Path")) << b.probe.ask("popup");
  ASSERT_TRUE(b.clickOn("popup Copy Path"));
  // The copy's notice, titled as the Support Center, over it: it has none of its texts.
  ASSERT_TRUE(eventually(end, [&] { return b.probe.ask("support state") == "?"; }));
  EXPECT_NE(b.probe.ask("texts dialogInfoText").find("Path copied to the clipboard."),
            std::string::npos)
      << b.probe.ask("texts dialogInfoText");
  EXPECT_EQ(b.probe.ask("clipboard"), saved.string());
  EXPECT_TRUE(fileText(b.probe.ask("clipboard")) == fileText(source));
  shots("s5_support_copied");
  ASSERT_EQ(b.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(eventually(
      end, [&] { return b.probe.ask("support state") == "1 recent transfers  \u00b7  0 failed"; }));
  for (ChatPeer* p : {&b, &a}) {
    if (p == &a) {
      ASSERT_EQ(a.probe.ask("trigger sharesAction"), "ok");
      ASSERT_TRUE(a.modalIs("Support Center...", end));
    }
    ASSERT_TRUE(eventually(end, [&] {
      return p->probe.ask("support deepTools") == "Transfer History..." && p->clickOn("deepTools");
    }));
    ASSERT_TRUE(p->modalIs("Transfer History", end));
    std::string row;
    ASSERT_TRUE(eventually(end, [&] {
      if (p->probe.ask("choose contactsList " + name) != "ok") return false;
      row = p->probe.ask("current contactsList");
      return row.rfind(name, 0) == 0;
    })) << row;
    if (p == &b) {
      EXPECT_EQ(row.rfind(name + "  \u00b7  Downloaded  \u00b7  100%  \u00b7  local  \u00b7  ", 0),
                0u)
          << row;
    } else {
      EXPECT_EQ(row.rfind(name + "  \u00b7  Sent  \u00b7  ", 0), 0u) << row;
    }
    shots("s5_history_" + p->name);
    ASSERT_EQ(p->probe.ask("dismiss"), "ok");
    ASSERT_TRUE(p->modalIs("Support Center...", end));
    ASSERT_TRUE(closed(*p));
  }

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  std::printf("figure: file test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// B and C share the same report.pdf; A, trusting both, finds it offered by two peers, compares
// the two sources and downloads from C's alone, which the comparison then shows as local.
TEST(DovavarodWindow, CompareSourcesOverThreePrograms) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 280s;
  ChatPeer a("Ann"), b("Bob"), c("Cy");
  const std::vector<ChatPeer*> all{&a, &b, &c};
  const std::string report = "%PDF-1.4 the report both of them keep\n";
  for (ChatPeer* p : {&b, &c}) {
    const fs::path shared = p->home.path() / "Shared";
    fs::create_directories(shared);
    std::ofstream(shared / "report.pdf") << report;
    p->configure = [shared](norvex::config::Config& cfg) {
      cfg.Files.SharedRoots = {shared.string()};
    };
  }
  fs::create_directories(a.home.path() / "Downloads");
  openPeers(all, began);
  ASSERT_FALSE(HasFatalFailure());
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    for (ChatPeer* p : all) p->shot("compare_" + step);
  };
  // Contact Info on the chosen conversation, Mark as Trusted.
  const auto trust = [&](ChatPeer& p, const std::string& whom) {
    ASSERT_TRUE(p.modalGone(end));
    ASSERT_TRUE(eventually(end, [&] {
      return p.probe.ask("text chatTitle").find(whom) != std::string::npos;
    })) << p.probe.ask("text chatTitle");
    markTrusted(p, end);
  };

  // 1-2. A becomes a contact of B, then of C; each pair marks the other trusted.
  for (ChatPeer* other : {&b, &c}) {
    // From the menu bar, which offers the invite commands while a conversation is selected.
    introduce(
        a, *other, end, [&](const std::string& step) { shots("1_" + other->name + "_" + step); },
        true);
    ASSERT_FALSE(HasFatalFailure());
    trust(a, other->name);
    ASSERT_FALSE(HasFatalFailure());
    trust(*other, "Ann");
    ASSERT_FALSE(HasFatalFailure());
  }
  shots("2_trusted");
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("text statusBarText").empty(); }))
      << a.probe.ask("text statusBarText");

  // 3. All trusted peers: a search for "report" finds one file offered by two peers.
  ASSERT_EQ(a.probe.ask("open shares 0"), "ok");
  ASSERT_TRUE(a.modalIs("Browse Files", end)) << a.probe.ask("modal");
  const auto rows = [&] { return a.probe.ask("rows sharedResults"); };
  const auto state = [&] { return a.probe.ask("texts utilityStateText"); };
  const std::string summary =
      "1 matches across 2 peers  \u00b7  1 files  \u00b7  0 folders  \u00b7  1 multisource";
  ASSERT_EQ(a.probe.ask("settext settingsInput report"), "ok");
  ASSERT_TRUE(eventually(end, [&] {
    if (state().find(summary) != std::string::npos) return true;
    (void)a.probe.ask("click sidebarButton Search");
    std::this_thread::sleep_for(1s);
    return state().find(summary) != std::string::npos;
  })) << state();
  EXPECT_NE(rows().find("  \u00b7  2 peers  \u00b7  best "), std::string::npos) << rows();
  shots("3_search");

  // 4. The result's menu: Compare Sources..., which lists Bob and Cy.
  ASSERT_EQ(a.probe.ask("select sharedResults 0"), "ok");
  const std::string row = a.probe.ask("where row sharedResults 0");
  ASSERT_TRUE(std::regex_match(row, std::regex(R"(-?\d+ -?\d+)"))) << row;
  ASSERT_TRUE(eventually(end, [&] {
    if (a.probe.ask("popup").find("Compare Sources...") != std::string::npos) return true;
    a.xdotool("mousemove --sync " + row + " click 3");
    std::this_thread::sleep_for(300ms);
    return a.probe.ask("popup").find("Compare Sources...") != std::string::npos;
  })) << a.probe.ask("popup");
  shots("4_menu");
  ASSERT_TRUE(a.clickOn("popup Compare Sources..."));
  ASSERT_TRUE(a.modalIs("Compare Sources", end)) << a.probe.ask("modal");
  const auto sources = [&] { return a.probe.ask("rows comparedSources"); };
  EXPECT_NE(sources().find("Bob  \u00b7  "), std::string::npos) << sources();
  EXPECT_NE(sources().find("Cy  \u00b7  "), std::string::npos) << sources();
  EXPECT_EQ(a.probe.ask("count inspectorList"), "2");
  const auto details = [&] { return a.probe.ask("texts dialogInfoText"); };
  shots("4_compare");

  // Download from Source on Cy, into A's Downloads.
  ASSERT_EQ(a.probe.ask("choose inspectorList Cy"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return details().find("peer: Cy") != std::string::npos; }))
      << details();
  ASSERT_EQ(a.probe.ask("click sidebarButton Download from Source"), "ok");
  ASSERT_TRUE(a.modalIs("Destination", end)) << a.probe.ask("modal");
  const fs::path copy = a.home.path() / "Downloads" / "report.pdf";
  ASSERT_EQ(a.probe.ask("settext fileNameEdit " + copy.string()), "ok");
  ASSERT_TRUE(eventually(end, [&] {
    if (a.probe.ask("modal") != "Destination") return true;
    a.xdotool("key Return");
    std::this_thread::sleep_for(500ms);
    return a.probe.ask("modal") != "Destination";
  }));
  ASSERT_TRUE(a.modalIs("Compare Sources", end)) << a.probe.ask("modal");
  const std::string cy = readWhileRunning(c, "SELECT fingerprint FROM local_identity");
  ASSERT_EQ(cy.size(), 32u) << cy;
  ASSERT_TRUE(eventually(end, [&] {
    return readWhileRunning(a, "SELECT COUNT(*) FROM file_transfers WHERE sender_fingerprint = '" +
                                   cy + "' AND status = 'downloaded'") == "1";
  }));
  EXPECT_EQ(fileText(copy), report);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  shots("4_downloaded");

  // Chosen again, Cy's source shows its local copy and More... offers Open; Bob's shows none.
  ASSERT_TRUE(eventually(end, [&] {
    (void)a.probe.ask("choose inspectorList Bob");
    std::this_thread::sleep_for(300ms);
    (void)a.probe.ask("choose inspectorList Cy");
    std::this_thread::sleep_for(300ms);
    return details().find("local copy: available") != std::string::npos;
  })) << details();
  EXPECT_NE(details().find("local path: "), std::string::npos) << details();
  ASSERT_TRUE(eventually(end, [&] {
    if (a.probe.ask("popup").find("Open") != std::string::npos) return true;
    (void)a.clickOn("sidebarButton More...");
    std::this_thread::sleep_for(300ms);
    return a.probe.ask("popup").find("Open") != std::string::npos;
  })) << a.probe.ask("popup");
  EXPECT_EQ(a.probe.ask("popup"), "Copy Path|Open|Show in Folder|Send File|Advanced Info...");
  shots("4_more");
  ASSERT_EQ(a.xdotool("key Escape"), 0);
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("popup") == "?"; }));
  ASSERT_EQ(a.probe.ask("choose inspectorList Bob"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return details().find("peer: Bob") != std::string::npos; }))
      << details();
  EXPECT_EQ(details().find("local copy"), std::string::npos) << details();
  shots("4_bob");

  // Closing both dialogs, then the programs.
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalIs("Browse Files", end));
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));
  for (ChatPeer* p : all) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  std::printf("figure: compare sources test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// A browses and searches what B shares, downloads a file, opens its copy instead of downloading
// it again, and sees a name with markup as it is.
TEST(DovavarodWindow, SharedLibraryBrowseSearchAndDownloadOverTwoPrograms) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 230s;
  ChatPeer a("Ann"), b("Bob");
  // B shares one folder; A's opener records what it is asked to open.
  const fs::path shared = b.home.path() / "Shared";
  fs::create_directories(shared / "docs");
  fs::create_directories(shared / "photos");
  const std::string report = "the report, as Bob wrote it\n";
  std::ofstream(shared / "docs" / "report.txt") << report;
  std::ofstream(shared / "photos" / "cat.png") << "not really a picture";
  // A file name cannot hold "/", so the markup is an opening tag, which rich text would still
  // read as bold.
  std::ofstream(shared / "<b>x.txt") << "markup in a name";
  b.configure = [&](norvex::config::Config& c) { c.Files.SharedRoots = {shared.string()}; };
  const fs::path stub = a.home.path() / "bin";
  fs::create_directories(stub);
  const fs::path called = a.home.path() / "opened";
  std::ofstream(stub / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << called.string() << "\"\n";
  fs::permissions(stub / "xdg-open", fs::perms::owner_all);
  a.env = {"PATH=" + stub.string() + ":" + std::string(::getenv("PATH"))};
  fs::create_directories(a.home.path() / "Downloads");

  openBoth(a, b, began);
  ASSERT_FALSE(HasFatalFailure());
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot("library_" + step);
    b.shot("library_" + step);
  };

  // 1. They become contacts, and each marks the other trusted.
  introduce(a, b, end, [&](const std::string& step) { shots("1_" + step); });
  ASSERT_FALSE(HasFatalFailure());
  for (ChatPeer* p : {&a, &b}) {
    markTrusted(*p, end);
    ASSERT_FALSE(HasFatalFailure());
  }
  shots("1_trusted");
  // A started with no peer to publish with; it publishes once B is its first peer, and remote
  // browsing is ready then: the status bar's "Remote browse: ..." goes at its next refresh (a
  // passing notice there ends on its own).
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("text statusBarText").empty(); }))
      << a.probe.ask("text statusBarText");
  shots("1_ready");

  // 2. Browse Files on Bob: his roots, then the root, then docs; Back and Up follow the stacks.
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("trigger browseFilesAction") == "ok"; }))
      << a.probe.ask("text statusBarText");
  ASSERT_TRUE(a.modalIs("Browse Files", end)) << a.probe.ask("modal");
  const auto rows = [&] { return a.probe.ask("rows sharedResults"); };
  const auto path = [&] { return a.probe.ask("text pathBarLabel"); };
  const auto state = [&] { return a.probe.ask("texts utilityStateText"); };
  // A double click of the mouse on the first row that begins with prefix, once a first click has
  // selected it and its details are shown in the header above the list (whose height stays).
  const auto doubleClickRow = [&](const std::string& prefix) {
    const std::string all = rows();
    size_t row = 0;
    for (size_t at = 0;; ++row) {
      if (all.compare(at, prefix.size(), prefix) == 0) break;
      at = all.find('|', at);
      if (at == std::string::npos) return false;
      ++at;
    }
    const std::string where = "row sharedResults " + std::to_string(row);
    return a.clickOn(where) &&
           eventually(end, [&] { return state().find("type: folder") != std::string::npos; }) &&
           a.clickOn(where, 2);
  };
  EXPECT_TRUE(eventually(end, [&] { return state().find("1 items") != std::string::npos; }))
      << state();
  EXPECT_EQ(path(), "Current Folder: Bob / Browse Roots");
  EXPECT_EQ(rows(), "Folder  \u00b7  Shared  \u00b7  Shared");
  shots("2_roots");
  ASSERT_TRUE(doubleClickRow("Folder  \u00b7  Shared")) << rows();
  ASSERT_TRUE(eventually(end, [&] { return state().find("3 items") != std::string::npos; }))
      << state();
  EXPECT_EQ(path(), "Current Folder: <a href=\"0\">Shared</a>");
  shots("2_root");
  ASSERT_TRUE(doubleClickRow("Folder  \u00b7  docs")) << rows();
  ASSERT_TRUE(eventually(end, [&] {
    return path() == "Current Folder: <a href=\"0\">Shared</a> / <a href=\"1\">docs</a>";
  })) << path();
  EXPECT_TRUE(eventually(end, [&] { return rows().rfind("File  \u00b7  report.txt", 0) == 0; }))
      << rows();
  shots("2_docs");
  ASSERT_EQ(a.probe.ask("click sidebarButton Back"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return path() == "Current Folder: <a href=\"0\">Shared</a>"; }))
      << path();
  ASSERT_EQ(a.probe.ask("click sidebarButton Forward"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return path().find(">docs</a>") != std::string::npos; }))
      << path();
  ASSERT_EQ(a.probe.ask("click sidebarButton Up"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return path() == "Current Folder: <a href=\"0\">Shared</a>"; }))
      << path();
  shots("2_up");

  // 3. A search for "report".
  ASSERT_EQ(a.probe.ask("settext settingsInput report"), "ok");
  ASSERT_EQ(a.probe.ask("click sidebarButton Search"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return state().find("1 matches") != std::string::npos; }))
      << state();
  EXPECT_EQ(rows().rfind("File  \u00b7  report.txt  \u00b7  ", 0), 0u) << rows();
  shots("3_search");

  // 4. Download: the row follows the transfer, the button opens, the preview shows the text.
  ASSERT_EQ(a.probe.ask("select sharedResults 0"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return a.probe.ask("click sidebarButton Download") == "ok"; }));
  EXPECT_TRUE(eventually(Clock::now() + 3s, [&] {
    return a.probe.ask("text statusBarText") == "Queueing download for report.txt...";
  })) << a.probe.ask("text statusBarText");
  shots("4_queued");
  ASSERT_TRUE(eventually(end, [&] {
    const std::string r = rows();
    return r.find("  \u00b7  Downloaded  \u00b7  ") != std::string::npos &&
           r.ends_with("  \u00b7  local");
  })) << rows();
  EXPECT_TRUE(eventually(end, [&] { return a.probe.ask("click sidebarButton Open") != "?"; }));
  // That click opened the copy: the opener was asked with its absolute path alone.
  EXPECT_TRUE(eventually(end, [&] { return fs::exists(called); }));
  EXPECT_EQ(a.probe.ask("text previewInfoText"), "the report, as Bob wrote it");
  shots("4_downloaded");
  fs::path copy;
  for (const auto& e : fs::recursive_directory_iterator(a.home.path() / "Downloads")) {
    if (e.path().filename() == "report.txt") copy = e.path();
  }
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(fileText(copy), report);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // 5. Download again, through the same button: the copy opens once more, nothing downloads.
  ASSERT_EQ(a.probe.ask("click sidebarButton Open"), "ok");
  EXPECT_TRUE(eventually(end, [&] {
    return fileText(called) == copy.string() + "\n" + copy.string() + "\n";
  })) << fileText(called);
  shots("5_opened");

  // 6. A name with markup, selected, shows literally.
  ASSERT_EQ(a.probe.ask("settext settingsInput x.txt"), "ok");
  ASSERT_EQ(a.probe.ask("click sidebarButton Search"), "ok");
  ASSERT_TRUE(eventually(end, [&] { return rows().find("<b>x.txt") != std::string::npos; }))
      << rows();
  ASSERT_EQ(a.probe.ask("select sharedResults 0"), "ok");
  EXPECT_TRUE(eventually(end, [&] {
    return state().find("location: Shared/<b>x.txt") != std::string::npos;
  })) << state();
  shots("6_markup");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  EXPECT_EQ(countIn(a, "SELECT COUNT(*) FROM file_transfers"), 1);
  std::printf("figure: shared-library test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

// Ann adds a folder on her local page through Add Folder's chooser and finds its file; Bob, whom
// she trusts and who trusts her, then browses the new root.
TEST(DovavarodWindow, LocalLibraryAddsAFolderThatATrustedPeerBrowsesOverTwoPrograms) {
  for (const char* tool : {"Xvfb", "xwininfo", "xwd", "xdotool"}) {
    if (!xvfb::onPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  const auto began = Clock::now();
  const auto end = began + 230s;
  ChatPeer a("Ann"), b("Bob");
  const fs::path shared = a.home.path() / "notes-root";
  fs::create_directories(shared / "notes");
  std::ofstream(shared / "notes" / "plan.txt") << "the plan\n";
  openBoth(a, b, began);
  ASSERT_FALSE(HasFatalFailure());
  const auto shots = [&](const std::string& step) {
    std::this_thread::sleep_for(300ms);
    a.shot("local_" + step);
    b.shot("local_" + step);
  };
  const auto has = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };

  // They become contacts, and each marks the other trusted.
  introduce(a, b, end, [&](const std::string& step) { shots("0_" + step); });
  ASSERT_FALSE(HasFatalFailure());
  for (ChatPeer* p : {&a, &b}) {
    markTrusted(*p, end);
    ASSERT_FALSE(HasFatalFailure());
  }
  shots("0_trusted");

  // 1. A's local page: Add Folder's chooser takes the folder, the notice names it, the root's
  // row and the summary count it, and a search finds its file.
  ASSERT_EQ(a.probe.ask("open shares 2"), "ok");
  ASSERT_TRUE(a.modalIs("Shared Folders", end)) << a.probe.ask("modal");
  const auto state = [&] { return a.probe.ask("texts utilityStateText"); };
  EXPECT_TRUE(eventually(end, [&] { return has(state(), "No shared folders configured yet."); }))
      << state();
  shots("1_empty");
  ASSERT_EQ(a.probe.ask("click sidebarButton Add Folder"), "ok");
  typePath(a, "Add Folder", shared.string());
  ASSERT_FALSE(HasFatalFailure());
  // A completion list under the name field can take the Return: it is pressed again while the
  // chooser stays.
  auto again = Clock::now() + 3s;
  ASSERT_TRUE(eventually(end, [&] {
    const std::string modal = a.probe.ask("modal");
    if (modal == "Shared Library") return true;
    if (modal == "Add Folder" && Clock::now() >= again) {
      a.xdotool("key Return");
      again = Clock::now() + 3s;
    }
    return false;
  })) << a.probe.ask("modal");
  EXPECT_TRUE(has(a.probe.ask("texts dialogInfoText"), "Shared folder added: " + shared.string()))
      << a.probe.ask("texts dialogInfoText");
  shots("1_added");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalIs("Shared Folders", end)) << a.probe.ask("modal");
  {
    auto cfg = norvex::config::Load(
        {.DataDir = (a.home.path() / "data").string(), .Home = a.home.path().string()});
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->Files.SharedRoots, std::vector<std::string>{shared.string()});
  }
  const std::string counts = "1 files  \u00b7  2 folders  \u00b7  9 B";
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("rows localRoots") == "notes-root  \u00b7  " + counts;
  })) << a.probe.ask("rows localRoots");
  // The page's quiet reload puts the library's summary in place of the notice's text.
  EXPECT_TRUE(eventually(end, [&] { return has(state(), "Indexed 3 entries  \u00b7  " + counts); }))
      << state();
  shots("1_indexed");
  ASSERT_EQ(a.probe.ask("settext settingsInput plan"), "ok");
  ASSERT_EQ(a.probe.ask("click sidebarButton Search"), "ok");
  EXPECT_TRUE(eventually(end, [&] {
    return a.probe.ask("rows localResults").rfind("File  \u00b7  plan.txt  \u00b7  ", 0) == 0;
  })) << a.probe.ask("rows localResults");
  EXPECT_TRUE(has(state(), "1 matches")) << state();
  shots("1_search");
  ASSERT_EQ(a.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(a.modalGone(end));

  // 2. B browses Ann's roots, then the new root: notes is there.
  ASSERT_TRUE(eventually(end, [&] { return b.probe.ask("text statusBarText").empty(); }))
      << b.probe.ask("text statusBarText");
  ASSERT_TRUE(eventually(end, [&] { return b.probe.ask("trigger browseFilesAction") == "ok"; }))
      << b.probe.ask("text statusBarText");
  ASSERT_TRUE(b.modalIs("Browse Files", end)) << b.probe.ask("modal");
  const auto rows = [&] { return b.probe.ask("rows sharedResults"); };
  ASSERT_TRUE(eventually(end, [&] { return rows().rfind("Folder  \u00b7  notes-root", 0) == 0; }))
      << rows();
  shots("2_roots");
  // Clicked once first: the details of the chosen row move the list down.
  ASSERT_TRUE(b.clickOn("row sharedResults 0"));
  ASSERT_TRUE(eventually(end, [&] {
    return has(b.probe.ask("texts utilityStateText"), "type: folder");
  })) << b.probe.ask("texts utilityStateText");
  ASSERT_TRUE(b.clickOn("row sharedResults 0", 2));
  EXPECT_TRUE(eventually(end, [&] {
    return rows().rfind("Folder  \u00b7  notes", 0) == 0 &&
           rows().rfind("Folder  \u00b7  notes-root", 0) != 0;
  })) << rows();
  shots("2_notes");
  ASSERT_EQ(b.probe.ask("dismiss"), "ok");
  ASSERT_TRUE(b.modalGone(end));

  for (ChatPeer* p : {&a, &b}) {
    ASSERT_TRUE(sendDelete(p->x.display(), p->window));
    EXPECT_EQ(waitFor(p->app.pid, Clock::now() + kExitBound), 0) << p->name;
    p->app.pid = -1;
  }
  std::printf("figure: local library test %lld s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()));
}

}  // namespace
