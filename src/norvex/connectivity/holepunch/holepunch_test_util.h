#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "norvex/connectivity/holepunch/host.h"
#include "p2p/crypto/keys.h"

namespace norvex::holepunch::fixtures {

inline p2p::host::PeerID peer(uint8_t n) {
  std::vector<uint8_t> seed(p2p::crypto::PrivateKey::kSeedSize, n);
  return p2p::host::PeerIDFromKey(p2p::crypto::PrivateKey::FromSeed(seed)->Public());
}

inline p2p::host::Multiaddr ma(const std::string& text) {
  return *p2p::host::Multiaddr::Parse(text);
}

// A connection to a peer at the remote address text (none when empty).
inline p2p::host::ConnInfo conn(const std::string& remote, bool limited = false) {
  p2p::host::ConnInfo c;
  if (!remote.empty()) c.remoteAddr = ma(remote);
  c.limited = limited;
  return c;
}

// A host double: the connections it reports are set by the test, dials are counted, and a
// direct connection can be made to appear after a number of looks at the connection list.
class FakeHost final : public Host {
 public:
  std::vector<p2p::host::ConnInfo> ConnsToPeer(const p2p::host::PeerID&) const override {
    std::lock_guard lock(mu_);
    ++looks_;
    looked_.notify_all();
    if (directAfterLooks_ > 0 && looks_ >= directAfterLooks_) {
      return {conn("/ip4/192.0.2.1/tcp/4001")};
    }
    return conns_;
  }
  Result<void> Connect(const Context&, const AddrInfo& candidate) override {
    std::lock_guard lock(mu_);
    dials_.push_back(candidate);
    return {};
  }

  void setConns(std::vector<p2p::host::ConnInfo> conns) {
    std::lock_guard lock(mu_);
    conns_ = std::move(conns);
  }
  void directAfterLooks(int n) {
    std::lock_guard lock(mu_);
    directAfterLooks_ = n;
  }
  std::vector<AddrInfo> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  int looks() const {
    std::lock_guard lock(mu_);
    return looks_;
  }
  // Waits until the connection list was looked at n times in all.
  void waitForLooks(int n) const {
    std::unique_lock lock(mu_);
    looked_.wait(lock, [&] { return looks_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable looked_;
  std::vector<p2p::host::ConnInfo> conns_;
  mutable int looks_ = 0;
  int directAfterLooks_ = 0;
  std::vector<AddrInfo> dials_;
};

}  // namespace norvex::holepunch::fixtures
