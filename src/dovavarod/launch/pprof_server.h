#pragma once

// A small HTTP/1.1 server for the profiling endpoints: loopback only, one request per
// connection (answered with "Connection: close"), each connection on a thread of its own so
// that a CPU profile taken over seconds does not hold the others.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"

namespace dovavarod::launch {

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', raw
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::string disposition;  // Content-Disposition, when not empty

  static HttpResponse text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // A file to save, as a profiling client expects it.
  static HttpResponse attachment(std::string body, const std::string& filename) {
    HttpResponse r;
    r.contentType = "application/octet-stream";
    r.body = std::move(body);
    r.disposition = "attachment; filename=\"" + filename + "\"";
    return r;
  }
};

// Answers one request. ctx ends when the server is shut down past its grace period, so a
// handler that waits (the CPU profile) returns early.
using HttpHandler = std::function<HttpResponse(const norvex::Context& ctx, const HttpRequest&)>;

// The error Shutdown and the serving loop report when the server was closed already.
inline const norvex::Error errServerClosed = norvex::NewError("http: Server closed");

// The value of one query parameter ("" when absent), percent-decoded.
std::string queryValue(const std::string& query, const std::string& name);

class pprofServer {
 public:
  // Listens on addr ("host:port"; an empty host is 127.0.0.1). Hosts other than 127.0.0.1, ::1
  // and localhost are refused. Errors read as a TCP listen's: "listen tcp 127.0.0.1:80: bind:
  // permission denied".
  static norvex::Result<std::unique_ptr<pprofServer>> listen(const std::string& addr,
                                                             HttpHandler handler);
  ~pprofServer();
  pprofServer(const pprofServer&) = delete;
  pprofServer& operator=(const pprofServer&) = delete;

  // The address really bound: "127.0.0.1:43121", "[::1]:43121".
  const std::string& boundAddress() const { return bound_; }

  // Accepts and answers until Shutdown; returns errServerClosed then, or the failure that
  // ended it. Called once, on the serving thread.
  norvex::Result<void> serve();

  // Stops accepting, then waits up to limit for the requests being answered; past it, ends
  // their handlers' contexts, waits for them and fails with "context deadline exceeded".
  // A second call fails with errServerClosed.
  norvex::Result<void> Shutdown(norvex::Duration limit);

  // Whether the addr's host may be listened on.
  static bool loopbackHost(const std::string& host);

 private:
  pprofServer(int fd, int wake, std::string bound, HttpHandler handler);
  void answer(int fd);

  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that ends the accept loop's poll
  std::string bound_;
  HttpHandler handler_;
  std::atomic<bool> closed_{false};
  norvex::Context ctx_;
  norvex::CancelFunc abort_;

  struct Connection {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Connection> connections_;
  int active_ = 0;
};

}  // namespace dovavarod::launch
