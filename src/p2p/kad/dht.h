#pragma once

// The Kademlia router on a host: it answers the DHT protocol of other peers (in server mode),
// keeps the routing table, and runs lookups, puts and gets over real streams.
//
// Threads: the blocking calls below run on the caller's thread. Their requests (alpha at a time
// during a lookup, the puts that follow, the bootstrap dials) and the liveness checks of table
// peers run on one task group owned by the router, at most eight threads that start with work
// and end when there is none. Inbound requests run on the host's handler pool, one task per
// arrival of data: between requests an inbound stream waits in the host
// (Stream::ResumeWhenReadable), so idle streams hold no thread. With a refresh interval, one
// thread owned by the router refreshes the table at every tick of a ticker. Close stops the
// handler, the refresh and the group, and joins their threads; inbound streams still open are
// reset when data next arrives on them or their idle time runs out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/host/host.h"
#include "p2p/kad/routing_table.h"
#include "p2p/kad/validator.h"
#include "p2p/multiformats/peer_address.h"

namespace p2p::kad {

enum class Mode { kServer, kClient };

struct DHTOptions {
  std::string protocolPrefix = "/ipfs";  // protocol id = prefix + "/kad/1.0.0"
  Mode mode = Mode::kServer;             // server: answers requests and advertises the protocol
  Validators validators;
  std::vector<multiformats::PeerAddress> bootstrapPeers;
  norvex::Duration refreshInterval = std::chrono::minutes(10);  // 0: no periodic refresh
  norvex::Duration requestTimeout = std::chrono::seconds(10);   // one request to one peer
  // GetValue: how many peers must have returned a valid record before it selects; most of the
  // k peers a record is put to, so that one outdated or lying peer cannot decide alone.
  size_t quorum = 16;
  // k: the size of each bucket, the peers a lookup converges on and a record is put to.
  size_t bucketSize = kBucketSize;
  // An inbound stream with no request for this long is closed.
  norvex::Duration idleTimeout = std::chrono::seconds(10);
  // How long addresses learned from answers stay in the peer store.
  norvex::Duration peerAddrTTL = std::chrono::minutes(30);
  // Record times, bucket ages and the refresh ticker; must outlive the router.
  norvex::Clock* clock = &norvex::SystemClock();
};

// Returned by PutValue, GetValue and Bootstrap when the routing table is empty.
inline const norvex::Error ErrNoPeersInTable =
    norvex::NewError("failed to find any peer in the table");
// GetValue found no valid record, neither here nor at any peer asked.
inline const norvex::Error ErrNotFound = norvex::NewError("routing: not found");
// PutValue reached none of the peers closest to the key.
inline const norvex::Error ErrPutFailed =
    norvex::NewError("put value: no peer accepted the record");
// Calls after Close.
inline const norvex::Error ErrDHTClosed = norvex::NewError("dht closed");

// Counters since Create.
struct DHTStats {
  uint64_t requestsSent = 0;    // requests written to peers, whatever their outcome
  uint64_t requestsFailed = 0;  // of those, the ones without a usable answer
  uint64_t requestsServed = 0;  // inbound requests answered
};

class DHT {
 public:
  // In server mode registers the handler of Protocol() on the host. The host must outlive the
  // router.
  static norvex::Result<std::unique_ptr<DHT>> Create(host::Host& host, DHTOptions options);
  ~DHT();  // Close()

  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  // Connects to the bootstrap peers and looks up our own id through them and the table.
  norvex::Result<void> Bootstrap(const norvex::Context& ctx);
  // Validates the record, stores it here and puts it to the k peers closest to the key.
  norvex::Result<void> PutValue(const norvex::Context& ctx, std::string_view key,
                                norvex::ByteView value);
  // The best valid record of the key among those of the peers asked and our own.
  norvex::Result<norvex::Bytes> GetValue(const norvex::Context& ctx, std::string_view key);

  size_t RoutingTableSize() const;
  std::string Protocol() const;
  DHTStats Stats() const;

  // Stops refresh and handlers; must be called before the host closes. Calling it again does
  // nothing.
  void Close();

  struct Core;

 private:
  explicit DHT(std::shared_ptr<Core> core);

  std::shared_ptr<Core> core_;
};

}  // namespace p2p::kad
