/*
 * Serves HTTP requests on a loopback TCP socket. listen() opens the socket and a wake-up eventfd
 * and hands both to a new object; serve() polls the two and starts a thread for each accepted
 * connection, where answer() reads the request, calls the handler and writes the reply. mu_ guards
 * the connection list, the done flags and active_, while closed_ is what tells serve() to stop.
 * Shutdown() sets closed_, wakes the poll, waits for active_ to reach zero and joins the
 * connection threads. The thread in serve() has to be joined before the object is destroyed,
 * because serve() still touches members after Shutdown() has returned.
 */
#include "dovavarod/launch/pprof_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "norvex/base/oserror.h"
#include "norvex/base/strconv.h"

namespace dovavarod::launch {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;
using Clock = std::chrono::steady_clock;

// A request's head may take this long to arrive and be this large; a profiling client sends a
// line and a few headers.
constexpr auto kReadLimit = std::chrono::seconds(10);
// answer() checks this before each further read of at most 4096 bytes, so an unfinished head can
// grow to 16384 + 4096 = 20480 bytes before the connection is dropped without a reply.
constexpr size_t kMaxHead = 16 * 1024;
// Compared with the announced Content-Length before any more of the body is read; a larger one
// gets a 400.
constexpr size_t kMaxBody = 1024 * 1024;

const char* statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Unknown";
  }
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which percentDecode uses to tell an
// escape from plain text.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "a%2Fb+c" becomes "a/b c". A '%' without two hex digits after it is
// kept as it stands, so "50%" and "%zz" come back unchanged and decoding cannot fail.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads until the deadline, the context's end or a closed peer; false when no byte came.
bool readSome(int fd, std::string& into, Clock::time_point deadline, const norvex::Context& ctx) {
  while (Clock::now() < deadline && !ctx.Done()) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so that the end of the context or the deadline is noticed even
    // when the peer sends nothing.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer has closed its sending side; no more of the request can come.
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
  return false;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it the SIGPIPE
    // would by default end the whole process. A send may also take only part of the data, hence
    // the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses the head ("GET /x?y HTTP/1.1", headers) into req; false when it is not a request.
bool parseHead(std::string_view head, HttpRequest& req, size_t& contentLength) {
  // The caller cuts the head before its closing blank line, so the last header has no line end
  // after it, and a request without headers has none at all; npos then makes substr take
  // everything.
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The target lies between the first and the last space. "GET /x HTTP/1.1" gives 3 and 6; "GET
  // /x" has a single space, so both are 3 and the line is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!target.starts_with('/')) return false;
  const size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  contentLength = 0;
  size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view header = head.substr(at, end - at);
    // After the last header this lands past the end of head, which ends the loop.
    at = end + 2;
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    if (lower(std::string(header.substr(0, colon))) != "content-length") continue;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    auto n = norvex::ParseInt(value);
    if (!n || *n < 0) return false;
    contentLength = static_cast<size_t>(*n);
  }
  return true;
}

// host and port of "host:port" / "[v6]:port", as a TCP listen splits them.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  const auto missing = [&] {
    return Fail(Errorf("listen tcp: address %s: missing port in address", addr));
  };
  // For "[::1]:80" the bracket closes at 4, so the host is the three characters from 1 and the
  // port starts at 6.
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return missing();
    }
    return std::pair{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return missing();
  std::string host = addr.substr(0, colon);
  // An IPv6 address without brackets ends up here: "::1:80" splits at its last colon and leaves
  // "::1" as the host.
  if (host.find(':') != std::string::npos) {
    return Fail(Errorf("listen tcp: address %s: too many colons in address", addr));
  }
  return std::pair{std::move(host), addr.substr(colon + 1)};
}

}  // namespace

std::string queryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  // The bound is inclusive so that an empty query still gets one pass with an empty pair; the step
  // past the last pair makes at size() + 1 and ends the loop.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string_view pair(query.data() + at, end - at);
    const size_t eq = pair.find('=');
    // Names are compared after decoding and the first match wins. A name without '=' yields an
    // empty string, the same as an absent one.
    if (percentDecode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  return {};
}

bool pprofServer::loopbackHost(const std::string& host) {
  return host.empty() || host == "127.0.0.1" || host == "::1" || host == "localhost";
}

Result<std::unique_ptr<pprofServer>> pprofServer::listen(const std::string& addr,
                                                         HttpHandler handler) {
  auto split = splitHostPort(addr);
  if (!split) return Fail(split.error());
  const auto& [host, portText] = *split;
  if (!loopbackHost(host)) return Fail(norvex::NewError("only loopback addresses are allowed"));
  auto port = norvex::ParseInt(portText, 64);
  if (!port || *port < 0 || *port > 65535) {
    return Fail(Errorf("listen tcp: address %s: invalid port", addr));
  }
  const bool v6 = host == "::1";
  const std::string shown =
      v6 ? "[::1]:" + std::to_string(*port) : "127.0.0.1:" + std::to_string(*port);
  // The listening socket is non-blocking because a connection can vanish between poll and accept;
  // a blocking accept would then hang where the eventfd cannot wake it.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return Fail(Errorf("listen tcp %s: %w", shown, norvex::SyscallError("socket", errno)));
  // Lets a restarted program bind the port again while old connections on it are still in
  // TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(*port));
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(*port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp %s: %w", shown, norvex::SyscallError("bind", err)));
  }
  // Port 0 lets the kernel pick a free port, so the number in boundAddress() has to be read back.
  // len goes in as the room available and must be reset.
  len = sizeof storage;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len);
  const uint16_t bound = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("listen tcp %s: %w", shown, norvex::SyscallError("eventfd", err)));
  }
  // From here on the object owns both descriptors; the failures above close what they had opened.
  return std::unique_ptr<pprofServer>(new pprofServer(
      fd, wake, (v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(bound), std::move(handler)));
}

pprofServer::pprofServer(int fd, int wake, std::string bound, HttpHandler handler)
    : listenFd_(fd), wakeFd_(wake), bound_(std::move(bound)), handler_(std::move(handler)) {
  std::tie(ctx_, abort_) = norvex::WithCancel(norvex::Context::Background());
}

// With a limit of zero, handlers still running have their context ended at once, but their threads
// are still waited for. After an earlier Shutdown() the call does nothing more.
pprofServer::~pprofServer() {
  (void)Shutdown(std::chrono::seconds(0));
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Result<void> pprofServer::serve() {
  while (!closed_.load()) {
    // The eventfd is never read, so once written it stays readable and no later poll can sleep.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(listenFd_);
      listenFd_ = -1;
      return Fail(norvex::SyscallError("poll", err));
    }
    // Shutdown() sets closed_ before it writes to the eventfd, so a wake-up finds the flag already
    // set.
    if (closed_.load()) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors for a moment: wait as a busy server would, then try again.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const int err = errno;
      ::close(listenFd_);
      listenFd_ = -1;
      return Fail(Errorf("accept tcp %s: %w", bound_, norvex::SyscallError("accept", err)));
    }
    // Held from the check of closed_ until the connection is counted. Shutdown() sets closed_
    // before it takes mu_, so either this check sees the flag or Shutdown() sees the new
    // connection in active_.
    std::lock_guard lock(mu_);
    if (closed_.load()) {
      // Shutdown has taken the connections already; this one is not answered.
      ::close(conn);
      break;
    }
    // Threads of answered connections are joined as new ones come, so they do not pile up.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // done is set under mu_ as the thread's last work, so joining here while holding mu_ cannot
      // deadlock.
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    // The thread keeps a reference to its entry; a std::list leaves that valid while other entries
    // are added or erased.
    auto& c = connections_.emplace_back();
    ++active_;
    c.thread = std::thread([this, conn, &c] {
      answer(conn);
      ::close(conn);
      std::lock_guard inner(mu_);
      c.done = true;
      --active_;
      idle_.notify_all();
    });
  }
  // Nothing listens from here on: a connection would otherwise wait in the backlog unanswered.
  ::close(listenFd_);
  listenFd_ = -1;
  return Fail(errServerClosed);
}

void pprofServer::answer(int fd) {
  // One deadline covers the head and the body together. A request that is late or cut short gets
  // no reply, only a closed connection.
  const auto deadline = Clock::now() + kReadLimit;
  std::string data;
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead || !readSome(fd, data, deadline, ctx_)) return;
  }
  HttpRequest req;
  size_t contentLength = 0;
  HttpResponse res;
  if (!parseHead(std::string_view(data).substr(0, headEnd), req, contentLength) ||
      contentLength > kMaxBody) {
    res = HttpResponse::text(400, "bad request\n");
  } else {
    // Bytes read along with the head already belong to the body; the 4 skips the blank line's
    // "\r\n\r\n".
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < contentLength) {
      if (!readSome(fd, req.body, deadline, ctx_)) return;
    }
    // Drops anything sent beyond Content-Length, since the connection carries one request.
    req.body.resize(contentLength);
    res = handler_(ctx_, req);
  }
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + statusText(res.status) +
                     "\r\nContent-Type: " + res.contentType +
                     "\r\nContent-Length: " + std::to_string(res.body.size()) +
                     "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (!res.disposition.empty()) head += "Content-Disposition: " + res.disposition + "\r\n";
  head += "\r\n";
  // HEAD runs the handler too and gets the same headers, Content-Length included, but no body.
  if (sendAll(fd, head) && req.method != "HEAD") (void)sendAll(fd, res.body);
  ::shutdown(fd, SHUT_WR);
}

Result<void> pprofServer::Shutdown(norvex::Duration limit) {
  // The exchange lets just one caller go on to wait and join.
  if (closed_.exchange(true)) return Fail(errServerClosed);
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  Result<void> result;
  std::unique_lock lock(mu_);
  if (!idle_.wait_for(lock, limit, [this] { return active_ == 0; })) {
    abort_();
    result = Fail(norvex::ErrDeadlineExceeded);
  }
  // Has no limit: ending the context only asks handlers to return, and their threads use this
  // object until they are done.
  idle_.wait(lock, [this] { return active_ == 0; });
  // The threads are joined from a local list with mu_ released, so that serve() can take the lock
  // and see closed_; it adds no connection after that.
  std::list<Connection> finished = std::move(connections_);
  lock.unlock();
  for (auto& c : finished) c.thread.join();
  abort_();
  return result;
}

}  // namespace dovavarod::launch
