#pragma once

// Helpers of the smoke tests that show a real window on a virtual X server: a child process on
// pipes, reading its lines within a bound, and screenshots in X window dump format.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace dovavarod::theme::xvfb {

inline bool onPath(const char* tool) {
  const std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Reads one line from fd within the time limit; empty when none came.
inline std::string readLine(int fd, int timeoutMs) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || read(fd, &c, 1) != 1) {
      return {};
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
}

// A child process with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;

  // With err given, the child's standard error goes there instead of the test's.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             int err = -1) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    if (err >= 0) {
      posix_spawn_file_actions_adddup2(&actions, err, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    // The given variables replace inherited ones of the same name (this binary runs the other
    // tests on the offscreen platform).
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& v : env) {
        replaced = replaced || v.substr(0, v.find('=')) == name;
      }
      if (!replaced) {
        envStore.push_back(entry);
      }
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fromChild[0];
    return rc == 0;
  }

  void stop() {
    if (in >= 0) {
      close(in);
    }
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (out >= 0) {
      close(out);
    }
    pid = -1;
    in = out = -1;
  }
};

// A screenshot in X window dump format (what xwd writes): ZPixmap, 24 or 32 bits a pixel.
struct Dump {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t offset = 0, lineBytes = 0, bpp = 0, lsbFirst = 0;
  std::uint32_t red = 0, green = 0, blue = 0;

  static std::uint32_t be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  }

  bool parse(std::vector<std::uint8_t> data) {
    bytes = std::move(data);
    if (bytes.size() < 100) {
      return false;
    }
    const std::uint8_t* h = bytes.data();
    const std::uint32_t headerSize = be(h), format = be(h + 8);
    width = static_cast<int>(be(h + 16));
    height = static_cast<int>(be(h + 20));
    lsbFirst = be(h + 28) == 0 ? 1 : 0;
    bpp = be(h + 44);
    lineBytes = be(h + 48);
    red = be(h + 56);
    green = be(h + 60);
    blue = be(h + 64);
    const std::uint32_t colours = be(h + 76);
    offset = headerSize + colours * 12;
    return format == 2 && (bpp == 32 || bpp == 24) &&
           bytes.size() >= offset + std::uint64_t{lineBytes} * static_cast<std::uint32_t>(height);
  }

  static int channel(std::uint32_t v, std::uint32_t mask) {
    if (mask == 0) {
      return 0;
    }
    int shift = 0;
    while (((mask >> shift) & 1) == 0) {
      ++shift;
    }
    return static_cast<int>((v & mask) >> shift);
  }

  QColor at(int x, int y) const {
    const std::uint8_t* p = bytes.data() + offset + static_cast<std::size_t>(y) * lineBytes +
                            static_cast<std::size_t>(x) * (bpp / 8);
    std::uint32_t v = 0;
    for (std::uint32_t k = 0; k < bpp / 8; ++k) {
      v |= std::uint32_t{p[lsbFirst ? k : bpp / 8 - 1 - k]} << (8 * k);
    }
    return QColor(channel(v, red), channel(v, green), channel(v, blue));
  }

  // The whole screen as an image, for keeping as a PNG.
  QImage toImage() const {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        image.setPixelColor(x, y, at(x, y));
      }
    }
    return image;
  }
};

inline bool near(QColor a, QColor b, int tolerance) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// The whole screen, or the one window of that id ("0x..."), in xwd's format.
inline std::vector<std::uint8_t> screenshot(const std::string& display,
                                            const std::string& window = {}) {
  std::vector<std::uint8_t> out;
  const std::string what = window.empty() ? "-root" : "-id " + window;
  const std::string command = "xwd " + what + " -silent -display " + display;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.insert(out.end(), buffer, buffer + n);
  }
  pclose(pipe);
  return out;
}

// Why the smoke tests cannot run on this machine, or the empty text when they can.
inline std::string missingTool() {
  for (const char* tool : {"Xvfb", "xwd"}) {
    if (!onPath(tool)) {
      return std::string(tool) + " is not installed (apt-get install xvfb x11-apps)";
    }
  }
  return {};
}

// What a file descriptor's file holds from its start, at most 64 KiB.
inline std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0; text.size() < 65536;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// How long a virtual X server may take to report its display: it comes up in well under a
// second on a quiet machine, and the bound leaves room for a machine that is busy many times over.
inline constexpr int kServerStartMs = 30000;

// Starts a virtual X server with one screen ("640x560x24") and the extra arguments; it picks a
// free display itself and writes the number to the descriptor given. Returns ":<number>", or the
// empty text (the server stopped again, its own account of why on standard error) when it did
// not come up. The server does not reset when its last client leaves: a reset drops a client
// that connects meanwhile, and the tests poll the server with short-lived clients (xwininfo,
// xwd) while the program under test connects.
//
// While it looks for a free display the server tries each number from 0 on and writes two lines
// for every one another server holds ("_XSERVTransSocketUNIXCreateListener: ...
// SocketCreateListener() failed", "_XSERVTransMakeAllCOTSServerListeners: server already
// running"): that is its search, not a failure, and on a machine that runs other tests beside
// these it is the normal case. So its standard error goes to an unnamed file of its own and is
// shown only when no display came.
inline std::string startServer(Child& server, const std::string& screen,
                               const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"Xvfb", "-displayfd", "1",   "-screen", "0",
                                screen, "-nolisten",  "tcp", "-noreset"};
  args.insert(args.end(), extra.begin(), extra.end());
  char name[] = "/tmp/xvfb-err-XXXXXX";
  const int err = mkstemp(name);
  if (err >= 0) {
    unlink(name);
  }
  const auto failed = [&](const char* why) {
    server.stop();
    std::fprintf(stderr, "Xvfb %s; its standard error:\n%s\n", why,
                 err >= 0 ? readAll(err).c_str() : "(not kept)");
    if (err >= 0) {
      close(err);
    }
    return std::string();
  };
  if (!server.start(args, {}, err)) {
    return failed("did not start");
  }
  const std::string number = readLine(server.out, kServerStartMs);
  if (number.empty()) {
    return failed("reported no display");
  }
  if (err >= 0) {
    close(err);
  }
  return ":" + number;
}

// The environment of a Qt program on that display at device pixel ratio 1.
inline std::vector<std::string> xcbEnvironment(const std::string& display) {
  return {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=1",
          "QT_ENABLE_HIGHDPI_SCALING=0"};
}

}  // namespace dovavarod::theme::xvfb
