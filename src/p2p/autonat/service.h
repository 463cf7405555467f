#pragma once

// The AutoNAT v2 service: tells other peers whether one of their addresses is reachable, by
// dialling it. It serves "/libp2p/autonat/2/dial-request": a peer sends a list of addresses and
// a nonce; the service picks the first address it is willing to dial, and when that address's
// IP is not the one the request came from, first makes the peer send dialDataBytes of data, so
// that nobody can point it at a third party for free. It dials on a connection of its own (a
// separate identity that listens nowhere, so the dial never leaves from our listen port and
// cannot open a hole in the peer's NAT by accident), sends the nonce on
// "/libp2p/autonat/2/dial-back", and answers with the index and the dial's outcome.
//
// Threads: a request runs on a host handler thread for its whole exchange, dial included; at
// most maxConcurrent run at once (further ones are answered E_REQUEST_REJECTED at once), one per
// peer. The dialling host has its own loop thread.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/autonat/addrs.h"
#include "p2p/host/host.h"

namespace p2p::autonat {

struct ServiceOptions {
  size_t maxConcurrent = 8;
  // Asked of a peer whose chosen address is not its own IP; 30,000 to 100,000.
  uint64_t dialDataBytes = 30000;
  // Reading the request and its data, and the whole dial-back.
  norvex::Duration requestTimeout = std::chrono::seconds(30);
  norvex::Duration dialTimeout = std::chrono::seconds(10);
  AddrPolicy policy{};
};

class Service {
 public:
  // Serves the dial-request protocol on h; fails on options out of range or when the dialling
  // host cannot be made.
  static norvex::Result<std::unique_ptr<Service>> Start(host::Host& h, ServiceOptions options = {});
  ~Service();  // closes
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Stops serving and waits for the requests under way.
  void Close();

  // Dial-backs made so far, whatever their outcome.
  uint64_t DialBacks() const;

  struct State;

 private:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace p2p::autonat
