#pragma once

// The AutoNAT v2 client: learns which of the host's own addresses other peers can reach. Its
// candidates are the host's addresses (listen, mapped) and the addresses peers observed it at,
// keeping only plain TCP ones beyond the local network (p2p/autonat/addrs.h). It asks one
// address per request, of a connected peer that offers "/libp2p/autonat/2/dial-request", and
// counts the answer only when it is sound: a successful dial only with the nonce back on
// "/libp2p/autonat/2/dial-back". An address is reachable once `confirmations` servers dialled
// it, unreachable once as many failed to; it is tested again after `refreshInterval`, and a new
// address at once. Each change emits ReachableAddrsChanged and, when the summary changes,
// LocalReachabilityChanged (public when an address is reachable, private when every decided
// address is unreachable) on the host's bus; a forced reachability keeps the latter out. The
// addresses found reachable that the host did not list join its addresses (source "autonat").
//
// Threads: one worker of its own runs the requests one after another, woken by identify events
// (new servers, new observed addresses), by Trigger and by timers of the clock; dial-backs are
// served on host handler threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "norvex/base/clock.h"
#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "p2p/autonat/addrs.h"
#include "p2p/host/host.h"

namespace p2p::autonat {

struct ClientOptions {
  // Agreeing servers that decide an address.
  size_t confirmations = 3;
  norvex::Duration refreshInterval = std::chrono::minutes(30);
  // A server that refused, failed or broke the exchange is not asked again for this long.
  norvex::Duration serverBackoff = std::chrono::minutes(10);
  norvex::Duration requestTimeout = std::chrono::seconds(30);
  // Dial data asked for beyond this is refused: the stream is reset and the server skipped.
  uint64_t maxDialData = 100000;
  host::ForcedReachability forced = host::ForcedReachability::kNone;
  AddrPolicy policy{};
  norvex::Clock* clock = &norvex::SystemClock();
};

enum class AddrReachability { kUnknown, kReachable, kUnreachable };

struct AddrResult {
  host::Multiaddr addr;
  AddrReachability reachability = AddrReachability::kUnknown;
};

struct ClientStats {
  uint64_t requests = 0;       // requests sent
  uint64_t bytesSent = 0;      // on request streams, framing included
  uint64_t dialDataBytes = 0;  // of those, the data fields paid for dials
  uint64_t discarded = 0;      // answers not counted: unknown status, bad index, no nonce
};

class Client {
 public:
  static norvex::Result<std::unique_ptr<Client>> Start(host::Host& h, ClientOptions options = {});
  ~Client();  // closes
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Looks at the candidates again now (after the host's addresses changed).
  void Trigger();
  // Ends the worker and stops serving dial-backs.
  void Close();

  // The candidates with what is known of each, in address order.
  std::vector<AddrResult> Results() const;
  ClientStats Stats() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace p2p::autonat
