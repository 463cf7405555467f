#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/clock.h"
#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "norvex/base/task_group.h"
#include "norvex/discovery/mdns/state.h"
#include "norvex/discovery/peer.h"
#include "norvex/records/local_identity.h"
#include "platform/mdns/browser.h"
#include "platform/mdns/entry_queue.h"
#include "platform/mdns/interfaces.h"
#include "platform/mdns/responder.h"

namespace norvex::mdns {

class Registry;

struct Options {
  Clock* clock = nullptr;  // the system clock when not set
  // Lists the host's interfaces; platform::mdns::ListInterfaces when not set.
  std::function<Result<std::vector<platform::mdns::Interface>>()> listInterfaces;
  platform::mdns::BrowserOptions browser;
  platform::mdns::ResponderOptions responder;
};

// Announces this peer on the local network with a TXT record signed by its identity key, and
// browses for the others that announce the same service type. An announcement that verifies
// becomes a Peer; they are kept, at most one per fingerprint, for the life of the process.
class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Every peer found, by display name and then fingerprint.
  std::vector<discovery::Peer> Peers() const;
  mdns::State State() const;
  // Withdraws the announcement (goodbye records); the browse goes on until the context given to
  // Start ends, and the peers found stay readable.
  void Close();

  // What the browser and the responder have sent, heard and dropped.
  platform::mdns::BrowserCounters BrowseCounters() const;
  platform::mdns::ResponderCounters AnnounceCounters() const;

 private:
  friend Result<std::shared_ptr<Service>> Start(const Context&, std::string_view, std::string_view,
                                                int, const records::LocalIdentity&, Options);
  Service(const Context& ctx, std::unique_ptr<Registry> registry,
          std::unique_ptr<platform::mdns::Browser> browser,
          std::unique_ptr<platform::mdns::Responder> responder, Clock& clock);
  void consume();

  Clock& clock_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<platform::mdns::Browser> browser_;
  std::unique_ptr<platform::mdns::Responder> responder_;
  platform::mdns::EntryQueue queue_;
  CancelScope browse_;  // the Start context, ended also when the service goes
  TaskGroup tasks_{{.MaxThreads = 2}};
};

// Starts announcing and browsing: serviceType "_norvex._udp" and instance "norvex-" with the
// first 8 characters of the fingerprint when blank, port 47070 when 0 or less (pass the TCP port
// the host bound on IPv4). ctx bounds the browse. Fails with "list network interfaces: %w",
// the resolver's creation error or "register mdns service: %w", having started nothing.
Result<std::shared_ptr<Service>> Start(const Context& ctx, std::string_view serviceType,
                                       std::string_view instance, int port,
                                       const records::LocalIdentity& identity,
                                       Options options = {});

}  // namespace norvex::mdns
