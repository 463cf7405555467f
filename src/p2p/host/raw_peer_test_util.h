#pragma once

// A client driven by hand as far as a Yamux session, for tests that must say on the wire what a
// well-behaved host never would: streams that never negotiate, frames out of the rules, go away.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/multistream/multistream.h"
#include "p2p/noise/handshake.h"
#include "p2p/yamux/session.h"

namespace p2p::host::fixtures {

class RawPeer {
 public:
  RawPeer() : sock_(io_) {}

  // Connects to a host on a loopback port and runs multistream, Noise (as identity, expecting
  // remote when given) and the choice of Yamux by hand.
  ::testing::AssertionResult Connect(uint16_t port, const crypto::PrivateKey& identity,
                                     std::optional<crypto::PublicKey> remote = std::nullopt) {
    using ::testing::AssertionFailure;
    asio::error_code ec;
    sock_.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return AssertionFailure() << "connect: " << ec.message();
    auto dialer = multistream::Dialer::Create({std::string(noise::kProtocolId)});
    write(dialer->TakeOutput());
    while (!dialer->Done()) {
      auto in = readSome(std::chrono::seconds(5));
      if (in.empty()) return AssertionFailure() << "no multistream answer";
      if (auto r = dialer->Receive(in); !r) return AssertionFailure() << r.error().Text();
    }
    std::vector<uint8_t> in = dialer->TakeRemainder();
    std::vector<uint8_t> out;
    auto hs = noise::Handshake::Initiate(identity, remote, out);
    if (!hs) return AssertionFailure() << hs.error().Text();
    for (;;) {
      write(out);
      out.clear();
      auto used = hs->Feed(in, out);
      if (!used) return AssertionFailure() << used.error().Text();
      if (hs->Done()) {
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*used));
        break;
      }
      in = readSome(std::chrono::seconds(5));
      if (in.empty()) return AssertionFailure() << "handshake stalled";
    }
    write(out);
    auto done = hs->Finish();
    if (!done) return AssertionFailure() << done.error().Text();
    if (done->muxer != noise::MuxerSelection::kYamux) {
      return AssertionFailure() << "the host did not offer Yamux in its handshake";
    }
    noise_.emplace(std::move(done->session));
    receive(in);
    return ::testing::AssertionSuccess();
  }

  yamux::Session& Mux() { return mux_; }
  // Sends what the session has to say.
  void Flush() {
    auto out = mux_.Output();
    if (out.empty()) return;
    SendPlain(out);
    mux_.ConsumeOutput(out.size());
  }
  // Seals and sends bytes as they are, whether the session would have said them or not.
  void SendPlain(std::span<const uint8_t> plain) {
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(noise_->Encrypt(plain, sealed));
    write(sealed);
  }
  // The same with the sealed bytes changed by tamper before they go.
  void SendTampered(std::span<const uint8_t> plain,
                    const std::function<void(std::vector<uint8_t>&)>& tamper) {
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(noise_->Encrypt(plain, sealed));
    tamper(sealed);
    write(sealed);
  }

  // Opens a stream and sends data on it, negotiation bytes and all.
  uint32_t Open(std::span<const uint8_t> data) {
    const uint32_t id = *mux_.OpenStream();
    Send(id, data);
    return id;
  }
  void Send(uint32_t id, std::span<const uint8_t> data) {
    while (!data.empty()) {
      auto n = mux_.Write(id, data);
      if (!n) return;
      data = data.subspan(*n);
      Flush();
      if (!data.empty()) Pump(std::chrono::milliseconds(10));
    }
  }
  // A stream proposing protocol, with payload after the proposal.
  uint32_t Propose(std::string_view protocol, std::span<const uint8_t> payload = {}) {
    std::vector<uint8_t> out;
    (void)multistream::AppendMessage(out, "/multistream/1.0.0");
    (void)multistream::AppendMessage(out, protocol);
    out.insert(out.end(), payload.begin(), payload.end());
    return Open(out);
  }

  // Reads and handles what arrives for at most `within`, or until `until` holds or the host
  // closes the connection; true when until holds at the end (without until: while open).
  bool Pump(std::chrono::milliseconds within, const std::function<bool()>& until = nullptr) {
    const auto end = std::chrono::steady_clock::now() + within;
    auto met = [&] { return until && until(); };
    while (!met() && !closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) break;
      auto in = readSome(left);
      if (!closed) receive(in);
    }
    return until ? until() : !closed;
  }

  // Ends our sending side of the connection, as a peer that closes after its last frame does;
  // what the host still sends is read as before.
  void CloseSend() {
    asio::error_code ignored;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  bool WasReset(uint32_t id) const { return reset_.contains(id); }
  bool Ended(uint32_t id) const { return ended_.contains(id); }
  size_t Received(uint32_t id) const {
    auto it = received_.find(id);
    return it == received_.end() ? 0 : it->second;
  }

  // Streams the host opens are reset at once unless this is false; they are listed in opened.
  bool resetOpened = true;
  std::vector<uint32_t> opened;
  std::optional<uint32_t> goAway;
  bool ponged = false;
  bool closed = false;

 private:
  void write(std::span<const uint8_t> b) {
    if (!b.empty()) asio::write(sock_, asio::buffer(b.data(), b.size()));
  }
  std::vector<uint8_t> readSome(std::chrono::milliseconds within) {
    pollfd p{.fd = sock_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return {};
    std::vector<uint8_t> b(64 * 1024);
    const ssize_t n = ::recv(sock_.native_handle(), b.data(), b.size(), 0);
    if (n <= 0) {
      closed = true;
      return {};
    }
    b.resize(static_cast<size_t>(n));
    return b;
  }
  void receive(std::span<const uint8_t> sealed) {
    if (sealed.empty()) return;
    std::vector<uint8_t> plain;
    if (!noise_->Decrypt(sealed, plain) || !mux_.Receive(plain)) {
      closed = true;
      return;
    }
    while (auto ev = mux_.NextEvent()) {
      using Kind = yamux::Event::Kind;
      switch (ev->kind) {
        case Kind::kStreamOpened:
          opened.push_back(ev->stream);
          if (resetOpened) (void)mux_.Reset(ev->stream);
          break;
        case Kind::kGoAway:
          goAway = ev->value;
          break;
        case Kind::kPong:
          ponged = true;
          break;
        case Kind::kReset:
          reset_.insert(ev->stream);
          break;
        case Kind::kReadable:
        case Kind::kRemoteClosed:
          drain(ev->stream);
          break;
        default:
          break;
      }
    }
    Flush();
  }
  // Counts and drops what the stream brought.
  void drain(uint32_t id) {
    uint8_t buf[4096];
    for (;;) {
      auto r = mux_.Read(id, buf);
      if (!r) break;
      received_[id] += r->n;
      if (r->eof) ended_.insert(id);
      if (r->n == 0) break;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  std::optional<noise::Session> noise_;
  yamux::Session mux_{yamux::Role::kDialer};
  std::set<uint32_t> reset_, ended_;
  std::map<uint32_t, size_t> received_;
};

}  // namespace p2p::host::fixtures
