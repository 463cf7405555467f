#pragma once

#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/connectivity/holepunch/addr_info.h"
#include "p2p/host/host.h"

namespace norvex::holepunch {

// What the dial plan needs of a peer-to-peer host: the open connections to a peer, each with its
// limited flag and remote address, and a dial. Small so that tests can count what it is asked.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::vector<p2p::host::ConnInfo> ConnsToPeer(const p2p::host::PeerID& peer) const = 0;
  virtual Result<void> Connect(const Context& ctx, const AddrInfo& candidate) = 0;
};

// The dial plan's view of a real host.
class P2PHost final : public Host {
 public:
  explicit P2PHost(p2p::host::Host& host) : host_(host) {}
  std::vector<p2p::host::ConnInfo> ConnsToPeer(const p2p::host::PeerID& peer) const override {
    return host_.ConnsToPeer(peer);
  }
  Result<void> Connect(const Context& ctx, const AddrInfo& candidate) override {
    return host_.Connect(ctx, candidate.ID, candidate.Addrs);
  }

 private:
  p2p::host::Host& host_;
};

}  // namespace norvex::holepunch
