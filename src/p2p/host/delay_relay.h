#pragma once

// For benchmarks only (its code, delay_relay_bench.cpp, goes into the benchmark binary alone): a
// path with latency on loopback.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace p2p::host {

// A loopback forwarder that puts a fixed one-way delay on the way to 127.0.0.1:target. TCP
// connections accepted on TcpPort() go on over a connection of their own to the target's TCP
// port; UDP datagrams that reach UdpPort() go on to its UDP port from one socket per source
// address, whose answers go back to that source. Every chunk and datagram, either way, arrives
// delay after it came, in order; a TCP direction's end (half-close) and a connection's failure
// pass on the same way. The dialler's connect returns at once, so the first bytes of a connection
// go on no sooner than one round trip after it was accepted, as they would after the answer to
// the dialler's SYN. No bandwidth limit, no loss. It runs on a thread of its own.
class DelayRelay {
 public:
  DelayRelay(uint16_t target, std::chrono::microseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  uint16_t TcpPort() const;
  uint16_t UdpPort() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace p2p::host
