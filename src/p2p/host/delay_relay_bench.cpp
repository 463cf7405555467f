#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "p2p/host/delay_relay.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// A UDP path nobody used for this long is dropped when the next source arrives.
constexpr auto kUdpIdle = std::chrono::seconds(2);

// One direction of a path: what goes in comes out of deliver delay later (and no sooner than
// delay after notBefore), in order; nullopt stands for the direction's end. keep holds the owner
// while anything is on the line.
class DelayLine {
 public:
  using Deliver = std::function<void(std::optional<Bytes>)>;

  DelayLine(const asio::any_io_executor& ex, Clock::duration delay, Deliver deliver)
      : timer_(ex), delay_(delay), deliver_(std::move(deliver)) {}

  void Push(std::optional<Bytes> bytes, const std::shared_ptr<void>& keep,
            Clock::time_point notBefore = {}) {
    queue_.push_back({std::max(Clock::now(), notBefore) + delay_, std::move(bytes)});
    if (queue_.size() == 1) arm(keep);
  }

 private:
  struct Entry {
    Clock::time_point due;
    std::optional<Bytes> bytes;
  };

  void arm(std::shared_ptr<void> keep) {
    timer_.expires_at(queue_.front().due);
    timer_.async_wait([this, keep](const asio::error_code& ec) {
      if (ec) return;
      while (!queue_.empty() && queue_.front().due <= Clock::now()) {
        auto bytes = std::move(queue_.front().bytes);
        queue_.pop_front();
        deliver_(std::move(bytes));
      }
      if (!queue_.empty()) arm(keep);
    });
  }

  asio::steady_timer timer_;
  Clock::duration delay_;
  Deliver deliver_;
  std::deque<Entry> queue_;
};

// One accepted TCP connection and the relay's own connection to the target. An end read on one
// side is a half-close of the other once it is delivered; an error on either fails both at once.
class TcpPipe : public std::enable_shared_from_this<TcpPipe> {
 public:
  TcpPipe(tcp::socket down, Clock::duration delay)
      : down_(std::move(down)),
        up_(down_.get_executor()),
        delay_(delay),
        toUp_(down_, up_, delay, *this),
        toDown_(up_, down_, delay, *this) {
    toUp_.ready = false;  // until the connection to the target is up
  }

  void Start(const tcp::endpoint& target) {
    // As if the dialler's connect had waited for the answer to its SYN.
    toUp_.notBefore = Clock::now() + 2 * delay_;
    up_.async_connect(target, [self = shared_from_this()](const asio::error_code& ec) {
      if (ec) {
        self->fail();
        return;
      }
      asio::error_code ignored;
      self->up_.set_option(tcp::no_delay(true), ignored);
      self->toUp_.ready = true;
      self->write(self->toUp_);
      self->read(self->toDown_);
    });
    read(toUp_);
  }

 private:
  struct Way {
    Way(tcp::socket& from, tcp::socket& to, Clock::duration delay, TcpPipe& pipe)
        : from(from), to(to), line(from.get_executor(), delay, [this, &pipe](auto b) {
            if (b) {
              out.insert(out.end(), b->begin(), b->end());
            } else {
              ended = true;
            }
            pipe.write(*this);
          }) {}
    tcp::socket& from;
    tcp::socket& to;
    DelayLine line;
    Clock::time_point notBefore{};
    std::array<uint8_t, 64 * 1024> buf{};
    Bytes out;           // delivered, not yet written
    Bytes writing;       // under way
    bool ready = true;   // the socket written to is connected
    bool ended = false;  // the end is delivered
    bool shut = false;
  };

  void read(Way& w) {
    w.from.async_read_some(
        asio::buffer(w.buf), [self = shared_from_this(), &w](const asio::error_code& ec, size_t n) {
          if (ec == asio::error::eof) {
            w.line.Push(std::nullopt, self, w.notBefore);
            return;
          }
          if (ec) {
            self->fail();
            return;
          }
          w.line.Push(Bytes(w.buf.begin(), w.buf.begin() + static_cast<ptrdiff_t>(n)), self,
                      w.notBefore);
          self->read(w);
        });
  }

  void write(Way& w) {
    if (failed_ || !w.ready || !w.writing.empty()) return;
    if (w.out.empty()) {
      if (w.ended && !w.shut) {
        w.shut = true;
        asio::error_code ec;
        w.to.shutdown(tcp::socket::shutdown_send, ec);
      }
      return;
    }
    w.writing.swap(w.out);
    asio::async_write(w.to, asio::buffer(w.writing),
                      [self = shared_from_this(), &w](const asio::error_code& ec, size_t) {
                        w.writing.clear();
                        if (ec) {
                          self->fail();
                          return;
                        }
                        self->write(w);
                      });
  }

  void fail() {
    failed_ = true;
    asio::error_code ec;
    down_.close(ec);
    up_.close(ec);
  }

  tcp::socket down_;  // from the dialler
  tcp::socket up_;    // to the target
  Clock::duration delay_;
  bool failed_ = false;
  Way toUp_;
  Way toDown_;
};

// The datagrams of one source address, relayed from a socket of their own so that the target's
// answers can be told apart.
class UdpPath : public std::enable_shared_from_this<UdpPath> {
 public:
  UdpPath(udp::socket& front, const udp::endpoint& source, Clock::duration delay)
      : up_(front.get_executor()),
        toTarget_(up_.get_executor(), delay,
                  [this](auto b) {
                    asio::error_code ec;
                    if (b) up_.send(asio::buffer(*b), 0, ec);
                  }),
        toSource_(up_.get_executor(), delay, [this, &front, source](auto b) {
          asio::error_code ec;
          if (b) front.send_to(asio::buffer(*b), source, 0, ec);
        }) {}

  void Start(const udp::endpoint& target) {
    asio::error_code ec;
    up_.open(udp::v4(), ec);
    if (!ec) up_.connect(target, ec);
    if (!ec) receive();
  }

  void FromSource(Bytes datagram) {
    lastUsed_ = Clock::now();
    toTarget_.Push(std::move(datagram), shared_from_this());
  }

  Clock::time_point LastUsed() const { return lastUsed_; }

  void Close() {
    asio::error_code ec;
    up_.close(ec);
  }

 private:
  void receive() {
    up_.async_receive(
        asio::buffer(buf_), [self = shared_from_this()](const asio::error_code& ec, size_t n) {
          if (ec) return;
          self->lastUsed_ = Clock::now();
          self->toSource_.Push(
              Bytes(self->buf_.begin(), self->buf_.begin() + static_cast<ptrdiff_t>(n)), self);
          self->receive();
        });
  }

  udp::socket up_;
  DelayLine toTarget_;
  DelayLine toSource_;
  std::array<uint8_t, 64 * 1024> buf_{};
  Clock::time_point lastUsed_ = Clock::now();
};

}  // namespace

struct DelayRelay::State {
  State(uint16_t target, std::chrono::microseconds delay)
      : delay(delay),
        tcpTarget(asio::ip::address_v4::loopback(), target),
        udpTarget(asio::ip::address_v4::loopback(), target) {}

  void accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
      if (ec) return;
      asio::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      std::make_shared<TcpPipe>(std::move(s), delay)->Start(tcpTarget);
      accept();
    });
  }

  void receive() {
    front.async_receive_from(
        asio::buffer(datagram), source, [this](const asio::error_code& ec, size_t n) {
          if (ec) return;
          auto it = paths.find(source);
          if (it == paths.end()) {
            const auto now = Clock::now();
            std::erase_if(paths, [&](const auto& entry) {
              if (now - entry.second->LastUsed() < kUdpIdle) return false;
              entry.second->Close();
              return true;
            });
            auto path = std::make_shared<UdpPath>(front, source, delay);
            path->Start(udpTarget);
            it = paths.emplace(source, std::move(path)).first;
          }
          it->second->FromSource(
              Bytes(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(n)));
          receive();
        });
  }

  asio::io_context io;  // first: it outlives every socket below
  Clock::duration delay;
  tcp::endpoint tcpTarget;
  udp::endpoint udpTarget;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket front{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const uint16_t tcpPort = acceptor.local_endpoint().port();
  const uint16_t udpPort = front.local_endpoint().port();
  udp::endpoint source;
  std::array<uint8_t, 64 * 1024> datagram{};
  std::map<udp::endpoint, std::shared_ptr<UdpPath>> paths;
};

DelayRelay::DelayRelay(uint16_t target, std::chrono::microseconds delay)
    : state_(std::make_unique<State>(target, delay)) {
  state_->accept();
  state_->receive();
  thread_ = std::thread([state = state_.get()] {
    prctl(PR_SET_TIMERSLACK, 1UL);  // the delays are short: wake on time
    state->io.run();
  });
}

DelayRelay::~DelayRelay() {
  state_->io.stop();
  thread_.join();
}

uint16_t DelayRelay::TcpPort() const { return state_->tcpPort; }
uint16_t DelayRelay::UdpPort() const { return state_->udpPort; }

}  // namespace p2p::host
