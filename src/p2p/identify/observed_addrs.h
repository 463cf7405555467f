#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/multiformats/multiaddr.h"

namespace p2p::identify {
using Multiaddr = multiformats::Multiaddr;
}

namespace p2p::identify {

// How often peers reported seeing us at each address, the raw material for telling what kind of
// NAT we sit behind. Peers choose what they report, so the table is bounded: a new address
// past the limit takes the place of the least reported one.
class ObservedAddrs {
 public:
  struct Entry {
    Multiaddr addr;
    uint64_t count = 0;
  };

  explicit ObservedAddrs(size_t limit = 32) : limit_(limit) {}

  // Counts one report; a trailing /p2p/<id> (our own) is dropped first.
  void Record(const Multiaddr& observed);
  // Most reported first; equal counts in address order.
  std::vector<Entry> Entries() const;

 private:
  size_t limit_;
  std::vector<Entry> entries_;
};

}  // namespace p2p::identify
