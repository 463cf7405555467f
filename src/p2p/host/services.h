#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"
#include "p2p/host/events.h"
#include "p2p/host/host.h"
#include "p2p/host/loop.h"
#include "p2p/identify/identify.h"
#include "p2p/identify/observed_addrs.h"
#include "p2p/peerstore/peerstore.h"

namespace p2p::host {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";

// The addresses of the machine's interfaces in place of each unspecified listen address.
std::vector<Multiaddr> ExpandUnspecified(const std::vector<Multiaddr>& listen);

// What every host runs besides the user's handlers: identify, identify push and ping, the peer
// store and observed addresses they fill, and the event bus.
class Services {
 public:
  Services(const Options& options, PeerID self);
  ~Services();

  Loop::Hooks Hooks();
  // Registers the own protocols on the loop; before Loop::Run.
  void Attach(std::shared_ptr<Loop> loop);
  // After the loop closed: runs the identify work still queued, joins its threads and closes
  // the event bus.
  void Stop();

  // The user's protocols, as identify tells them; a change is pushed to connected peers.
  void ProtocolSet(const std::string& protocol);
  void ProtocolRemoved(const std::string& protocol);

  std::vector<Multiaddr> Addrs() const;
  void SetExtraAddrs(std::string source, std::vector<Multiaddr> addrs);
  norvex::Result<norvex::Duration> Ping(const norvex::Context& ctx, const PeerID& peer);

  peerstore::Peerstore& Peerstore() { return *peerstore_; }
  EventBus& Events() { return events_; }
  std::vector<identify::ObservedAddrs::Entry> Observed() const;

 private:
  // Observable: the connection is on a listening socket, so the address the peer saw counts.
  void identifyConn(uint64_t conn, const PeerID& peer, bool observable);
  void identified(const PeerID& peer, const norvex::Bytes& data, bool observable);
  void pushTo(const PeerID& peer);
  void queuePush();
  norvex::Result<norvex::Bytes> ourMessage(const ConnInfo& conn) const;
  norvex::Result<void> apply(const PeerID& peer, const identify::Message& m, bool push);
  bool queue(std::move_only_function<void()> task);

  PeerID self_;
  norvex::Bytes publicKey_;
  std::string agentVersion_;
  const std::vector<Multiaddr> announceAddrs_;
  std::shared_ptr<peerstore::Peerstore> peerstore_;
  EventBus events_;
  // Applies what peers told and pushes ours; waiting for a peer happens on the loop, so a slow
  // one holds none of these threads.
  norvex::TaskGroup pool_;
  std::shared_ptr<Loop> loop_;

  mutable std::mutex mu_;
  std::set<std::string> protocols_;
  identify::ObservedAddrs observed_;
  bool pushQueued_ = false;
  std::map<std::string, std::vector<Multiaddr>> extraAddrs_;
};

}  // namespace p2p::host
