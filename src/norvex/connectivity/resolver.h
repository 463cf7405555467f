#pragma once

#include <string_view>

#include "norvex/base/context.h"
#include "norvex/base/error.h"

// The verified advertisements are the DHT package's records; the resolver only names them here.
namespace norvex::dht {
struct VerifiedPeerAdvertisement;
struct VerifiedMailboxAdvertisement;
struct State;
struct OwnAddresses;
}  // namespace norvex::dht

namespace norvex::connectivity {

// How the service reaches the DHT: the DHT service implements it, tests script it.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The owner's mailbox advertisement; with an empty mailbox fingerprint the owner's mailbox
  // index is walked, then the owner's own mailbox key tried.
  virtual Result<dht::VerifiedMailboxAdvertisement> ResolveMailbox(
      const Context& ctx, std::string_view ownerFingerprint,
      std::string_view mailboxFingerprint) = 0;
  // The peer's own advertisement.
  virtual Result<dht::VerifiedPeerAdvertisement> ResolvePeer(const Context& ctx,
                                                             std::string_view fingerprint) = 0;
};

// A resolver that also hands out DHT discovery's state; the hole punch reads this node's own
// observed, reachable and listen addresses from it.
class selfStateProvider {
 public:
  virtual ~selfStateProvider() = default;
  virtual dht::State State() const = 0;
  // The three address lists of State; a provider that can read them alone overrides this.
  virtual dht::OwnAddresses OwnAddresses() const;
};

}  // namespace norvex::connectivity
