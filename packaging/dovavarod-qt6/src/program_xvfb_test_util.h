#pragma once

// What the tests of the built program on a virtual X server share: the child with its standard
// error on a pipe, the X server, windows found by their xwininfo line, the window's test probe
// and the window manager's close request.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dovavarod/theme/theme_xvfb_test_util.h"

namespace dovavarod::testing::xvfbprogram {

namespace xvfb = dovavarod::theme::xvfb;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The standard output of a shell command.
inline std::string capture(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct Window {
  std::string id;
  std::string line;
};

// The first window of the tree whose xwininfo line matches.
inline std::optional<Window> findWindow(const std::string& display, const std::regex& match) {
  std::istringstream tree(capture("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    if (!std::regex_search(line, match)) continue;
    std::smatch id;
    if (std::regex_search(line, id, std::regex("0x[0-9a-f]+"))) return Window{id.str(), line};
  }
  return std::nullopt;
}

// A window's pixels, read from xwd's dump.
inline QImage screenshot(const std::string& display, const std::string& id) {
  xvfb::Dump dump;
  if (!dump.parse(xvfb::screenshot(display, id))) return {};
  return dump.toImage();
}

struct Child {
  pid_t pid = -1;
  int err = -1;
};

// Starts argv with its standard error on a pipe and its standard output discarded.
inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    ::close(err[0]);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(err[1]);
  c.err = err[0];
  return c;
}

inline std::string drain(int fd) {
  std::string out;
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  return out;
}

// Whether the child still runs; it is not reaped, so waitFor still sees its end.
inline bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// How long a test waits for the program to leave once it is asked to: the program bounds its
// close at 5 s, then it ends, which a sanitized process on a loaded machine may take as long
// again. Whether the close kept to its own limit shows on standard error.
inline constexpr auto kExitBound = 10s;

// A test of programs on virtual X servers gives itself this many times what it takes on a quiet
// machine: one deadline for all its waits, each of which ends as soon as its state shows. A
// loaded two-core machine running sanitized programs was seen to need more than twice.
inline constexpr int kLoadFactor = 4;

// A virtual X server on a free display, ended with the fixture.
class XServer {
 public:
  XServer() { display_ = xvfb::startServer(server_, "1280x800x24"); }
  ~XServer() { server_.stop(); }
  const std::string& display() const { return display_; }
  // Whether a client can connect to it now.
  bool answers() const {
    xcb_connection_t* conn = xcb_connect(display_.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(conn) == 0;
    xcb_disconnect(conn);
    return ok;
  }

 private:
  xvfb::Child server_;
  std::string display_;
};

// The window's test probe: one question, one line back; empty when it cannot be reached. The
// interface thread answers between its events, and on a loaded two-core machine a sanitized
// program was seen holding it for over 3 s. A question left unanswered drops the connection,
// and the next question opens a new one, so that a late answer is never read as the answer to
// a later question.
struct Probe {
  int fd = -1;
  std::string path;
  bool connect(const std::string& to) {
    path = to;
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    drop();
    return false;
  }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Probe() { drop(); }
  std::string ask(const std::string& question) {
    if (fd < 0 && (path.empty() || !connect(path))) return {};
    const std::string line = question + "\n";
    // A program that ended has closed its side: without the flag, the write's SIGPIPE would end
    // the test binary, with its failures and the programs' logs untold.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      drop();
      return {};
    }
    std::string reply;
    char c = 0;
    while (true) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(fd, &c, 1) != 1) {
        drop();
        return {};
      }
      if (c == '\n') return reply;
      reply += c;
    }
  }
};

// Asks the window to close, as a window manager's close button does.
inline bool sendDelete(const std::string& display, const std::string& id) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return false;
  }
  const auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return a;
  };
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = static_cast<xcb_window_t>(std::stoul(id, nullptr, 16));
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, so that the server has handled the request before the connection goes: a request
  // still unread when the client disconnects can be dropped with it.
  xcb_generic_error_t* error =
      xcb_request_check(conn, xcb_send_event_checked(conn, 0, ev.window, XCB_EVENT_MASK_NO_EVENT,
                                                     reinterpret_cast<const char*>(&ev)));
  const bool sent = error == nullptr;
  std::free(error);
  xcb_disconnect(conn);
  return sent;
}

// Polls until the condition holds or the deadline passes.
template <typename F>
inline bool eventually(Clock::time_point deadline, F done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace dovavarod::testing::xvfbprogram
