/*
 * Keeps report counts for a bounded set of addresses: Record updates the table in place, and
 * Entries sorts a copy, so the table stays in order of insertion.
 */
#include "p2p/identify/observed_addrs.h"

#include <algorithm>

namespace p2p::identify {

void ObservedAddrs::Record(const Multiaddr& observed) {
  Multiaddr addr = observed.SplitPeer().first;
  if (addr.Empty() || limit_ == 0) return;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.addr == addr; });
  if (it != entries_.end()) {
    ++it->count;
    return;
  }
  // On equal counts min_element picks the first, so the entry added earliest goes. A limit of 0
  // returned above, so the table is not empty here.
  if (entries_.size() >= limit_) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.count < b.count; }));
  }
  entries_.push_back({std::move(addr), 1});
}

std::vector<ObservedAddrs::Entry> ObservedAddrs::Entries() const {
  auto out = entries_;
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    return a.count != b.count ? a.count > b.count : a.addr < b.addr;
  });
  return out;
}

}  // namespace p2p::identify
