#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvex/base/format.h"
#include "norvex/base/ip.h"
#include "platform/stun/message.h"

namespace platform::stun::testing {

// How the responder answers a Binding request.
enum class Answer {
  kCorrect,             // a success response with the sender's address
  kSilent,              // nothing
  kError,               // an error response, 420 "Unknown Attribute"
  kNoXORMappedAddress,  // success with only a MAPPED-ADDRESS
  kUnknownAttribute,    // success holding an unknown comprehension-required attribute
  kBadLength,           // our transaction id, a length that does not fit the datagram
  kAttributePastEnd,    // our transaction id, an attribute running past the end
  kShortXORMapped,      // an XOR-MAPPED-ADDRESS of two bytes
  kUnknownFamily,       // an XOR-MAPPED-ADDRESS of address family 3
  kWrongTransaction,    // a success response for another transaction id
  kWrongCookie,         // a success response without the magic cookie
  kFromOtherPort,       // a correct answer, sent from another port (UDP only)
  kWrongThenCorrect,    // first a wrong transaction id, then the correct answer
};

struct Behaviour {
  Behaviour(Answer a = Answer::kCorrect, int d = 0, std::optional<MappedAddress> m = std::nullopt)
      : answer(a), drop(d), mapped(std::move(m)) {}

  Answer answer = Answer::kCorrect;
  int drop = 0;                         // the first requests that get no answer at all
  std::optional<MappedAddress> mapped;  // the address reported instead of the sender's
};

// A STUN server in the test process: UDP and TCP on one loopback address, system-chosen ports,
// answering as it is told and counting the Binding requests it receives.
class Responder {
 public:
  // Nothing when the address cannot be bound (no IPv6 loopback, say).
  static std::unique_ptr<Responder> Start(const std::string& ip, Behaviour behaviour = {}) {
    auto r = std::unique_ptr<Responder>(new Responder(behaviour));
    if (!r->open(ip)) return nullptr;
    r->thread_ = std::thread([p = r.get()] { p->run(); });
    return r;
  }

  ~Responder() {
    if (thread_.joinable()) {
      const char x = 0;
      (void)!::write(wake_[1], &x, 1);
      thread_.join();
    }
    for (int fd : {udp_, other_, tcp_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    for (int fd : conns_) ::close(fd);
  }

  std::string UDPAddress() const { return hostPort(udpPort_); }
  std::string TCPAddress() const { return hostPort(tcpPort_); }
  uint16_t UDPPort() const { return udpPort_; }

  int Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // True once n requests have come, false when they did not within the timeout.
  bool WaitForRequests(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }

 private:
  explicit Responder(Behaviour b) : behaviour_(b) {}

  std::string hostPort(uint16_t port) const {
    return norvex::Sprintf(v6_ ? "[%s]:%d" : "%s:%d", ip_.String(), port);
  }

  bool bindSocket(int fd, uint16_t* port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    toSockaddr(ip_, 0, &ss, &len);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    *port = fromSockaddr(ss).port;
    return true;
  }

  bool open(const std::string& ip) {
    auto parsed = norvex::IP::Parse(ip);
    if (!parsed || ::pipe(wake_) != 0) return false;
    ip_ = *parsed;
    v6_ = !ip_.Is4();
    const int family = v6_ ? AF_INET6 : AF_INET;
    udp_ = ::socket(family, SOCK_DGRAM, 0);
    other_ = ::socket(family, SOCK_DGRAM, 0);
    tcp_ = ::socket(family, SOCK_STREAM, 0);
    if (udp_ < 0 || other_ < 0 || tcp_ < 0) return false;
    uint16_t ignored = 0;
    return bindSocket(udp_, &udpPort_) && bindSocket(other_, &ignored) &&
           bindSocket(tcp_, &tcpPort_) && ::listen(tcp_, 8) == 0;
  }

  static void toSockaddr(const norvex::IP& ip, uint16_t port, sockaddr_storage* ss,
                         socklen_t* len) {
    std::memset(ss, 0, sizeof *ss);
    if (ip.Is4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(port);
      const auto b = ip.As4();
      std::memcpy(&sin->sin_addr, b.data(), 4);
      *len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(port);
      std::memcpy(&sin6->sin6_addr, ip.As16().data(), 16);
      *len = sizeof *sin6;
    }
  }

  static MappedAddress fromSockaddr(const sockaddr_storage& ss) {
    MappedAddress out;
    if (ss.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
      out.ip = *norvex::IP::FromBytes(
          norvex::ByteView(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
      out.port = ntohs(sin->sin_port);
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      out.ip = *norvex::IP::FromBytes(
          norvex::ByteView(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16));
      out.port = ntohs(sin6->sin6_port);
    }
    return out;
  }

  // The datagrams to send back for one request (none, one or two).
  std::vector<norvex::Bytes> answer(norvex::ByteView request, const MappedAddress& from) {
    auto req = Decode(request);
    if (!req || req->type != kBindingRequest) return {};
    {
      std::lock_guard lock(mu_);
      ++requests_;
      if (requests_ <= behaviour_.drop) {
        cv_.notify_all();
        return {};
      }
    }
    cv_.notify_all();
    Message resp;
    resp.type = kBindingSuccess;
    resp.transactionID = req->transactionID;
    const MappedAddress mapped = behaviour_.mapped.value_or(from);
    auto success = [&] {
      Message m = resp;
      AddXORMappedAddress(m, mapped);
      m.attributes.push_back(Attribute{kAttrSoftware, {'t', 'e', 's', 't'}});
      return m;
    };
    switch (behaviour_.answer) {
      case Answer::kCorrect:
      case Answer::kFromOtherPort:
        return {Encode(success())};
      case Answer::kSilent:
        return {};
      case Answer::kError: {
        Message m = resp;
        m.type = kBindingError;
        AddErrorCode(m, ErrorCode{420, "Unknown Attribute"});
        return {Encode(m)};
      }
      case Answer::kNoXORMappedAddress: {
        Message m = resp;
        m.attributes.push_back(Attribute{kAttrMappedAddress, {0, 1, 0, 1, 127, 0, 0, 1}});
        return {Encode(m)};
      }
      case Answer::kUnknownAttribute: {
        Message m = success();
        m.attributes.push_back(Attribute{0x7f01, {1, 2, 3, 4}});
        return {Encode(m)};
      }
      case Answer::kBadLength: {
        auto b = Encode(success());
        b[3] = static_cast<uint8_t>(b[3] + 4);
        return {b};
      }
      case Answer::kAttributePastEnd: {
        auto b = Encode(success());
        b[kHeaderSize + 3] = 200;  // the first attribute's length
        return {b};
      }
      case Answer::kShortXORMapped: {
        Message m = resp;
        m.attributes.push_back(Attribute{kAttrXORMappedAddress, {0, 1}});
        return {Encode(m)};
      }
      case Answer::kUnknownFamily: {
        Message m = resp;
        m.attributes.push_back(Attribute{kAttrXORMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4}});
        return {Encode(m)};
      }
      case Answer::kWrongTransaction: {
        Message m = success();
        m.transactionID[0] ^= 0xff;
        return {Encode(m)};
      }
      case Answer::kWrongCookie: {
        auto b = Encode(success());
        b[4] ^= 0xff;
        return {b};
      }
      case Answer::kWrongThenCorrect: {
        Message wrong = success();
        wrong.transactionID[11] ^= 0x01;
        return {Encode(wrong), Encode(success())};
      }
    }
    return {};
  }

  void onDatagram() {
    uint8_t buf[4096];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    const int out = behaviour_.answer == Answer::kFromOtherPort ? other_ : udp_;
    for (const auto& b :
         answer(norvex::ByteView(buf, static_cast<size_t>(n)), fromSockaddr(from))) {
      (void)::sendto(out, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // A whole message from a connection, header first; false when it ends.
  static bool readMessage(int fd, norvex::Bytes* out) {
    out->assign(kHeaderSize, 0);
    if (::recv(fd, out->data(), kHeaderSize, MSG_WAITALL) != static_cast<ssize_t>(kHeaderSize)) {
      return false;
    }
    const size_t body = PeekHeader(*out)->length;
    out->resize(kHeaderSize + body);
    return body == 0 ||
           ::recv(fd, out->data() + kHeaderSize, body, MSG_WAITALL) == static_cast<ssize_t>(body);
  }

  bool onStream(int fd) {
    norvex::Bytes msg;
    if (!readMessage(fd, &msg)) return false;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &len);
    for (const auto& b : answer(msg, fromSockaddr(from))) {
      (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    }
    return true;
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      for (int c : conns_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) onDatagram();
      if (fds[2].revents & POLLIN) {
        const int c = ::accept(tcp_, nullptr, nullptr);
        if (c >= 0) conns_.push_back(c);
      }
      for (size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !onStream(fds[i].fd)) {
          ::close(fds[i].fd);
          std::erase(conns_, fds[i].fd);
        }
      }
    }
  }

  const Behaviour behaviour_;
  norvex::IP ip_;
  bool v6_ = false;
  int udp_ = -1, other_ = -1, tcp_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t udpPort_ = 0, tcpPort_ = 0;
  std::vector<int> conns_;  // the responder thread's alone
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int requests_ = 0;
};

}  // namespace platform::stun::testing
