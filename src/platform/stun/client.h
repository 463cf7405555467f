#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "platform/stun/message.h"

namespace platform::stun {

struct ClientOptions {
  // Times the retransmissions over UDP (the system clock when null); a test passes a
  // ManualClock to step through them. The contexts end on the steady clock as ever.
  norvex::Clock* clock = nullptr;
  // The wait before the first retransmission; each further wait doubles it.
  norvex::Duration initialRTO = std::chrono::milliseconds(500);
};

// The outcome of one transaction: the server's success response, or why the transaction
// failed (an error response, a malformed answer, a read error, the end of its context).
using Handler = std::function<void(norvex::Result<Message>)>;

// A STUN client for one server over UDP or TCP, for Binding transactions. Its sockets run on one
// event-loop thread that all clients of the process share; every call may come from any other
// thread, and none may come from inside a handler.
//
// Only a success or error response that carries our magic cookie and transaction id answers a
// transaction. Over UDP the socket is connected, so datagrams from any other address never reach
// it, and anything else that arrives (another transaction id, a request, a forged ICMP report) is
// ignored while the wait goes on.
class Client {
 public:
  // Opens a client to `address` ("host:port", an IPv6 host in brackets) over `network`: "udp",
  // "udp4", "udp6", "tcp", "tcp4" or "tcp6". A host name is resolved within the family the
  // network names; over TCP the addresses are tried in turn until one connects. The lookup and
  // the connection are bounded by ctx.
  static norvex::Result<std::unique_ptr<Client>> Dial(const norvex::Context& ctx,
                                                      std::string_view network,
                                                      std::string_view address,
                                                      ClientOptions options = {});

  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and calls handler exactly once, on the client's thread, with the outcome; the
  // handler must be short. Over UDP the request is sent again 500 ms later (initialRTO), then
  // after waits that double each time, seven times in all, and the transaction fails 16 × the
  // first wait after the last copy if nothing answered (39.5 s). Over TCP it is sent once. The
  // transaction also ends, with ctx's error, when ctx ends. A failure to send the first copy is
  // returned and the handler is not called. One transaction at a time.
  norvex::Result<void> Start(const norvex::Context& ctx, const Message& request, Handler handler);

  // Closes the sockets and ends a transaction in flight without calling its handler; once it
  // returns, no handler runs any more. Calling it again does nothing.
  void Close();

  // The server's address as dialled: "192.0.2.1:3478", "[2001:db8::1]:3478".
  const std::string& RemoteAddress() const;

 private:
  struct State;
  struct Connector;

  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// A transaction over UDP that no server answered within its seven copies.
inline const norvex::Error ErrTransactionTimeout = norvex::NewError("STUN transaction timed out");
inline const norvex::Error ErrClientClosed = norvex::NewError("use of closed STUN client");

}  // namespace platform::stun
