#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace p2p::yamux {

// The receive memory that all sessions of one host may commit: every stream holds the window it
// keeps granted, which covers the bytes it buffers and the bytes the peer may still send, so the
// sum of what is held here bounds what peers can make the host buffer. Used from one thread.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  size_t Limit() const { return limit_; }
  size_t Used() const { return used_; }
  size_t Available() const { return used_ < limit_ ? limit_ - used_ : 0; }

  // Takes n bytes when they fit, and otherwise nothing.
  bool TryReserve(size_t n) {
    if (n > Available()) return false;
    used_ += n;
    return true;
  }
  // Takes n bytes, asking reclaim for room when they do not fit; takes nothing when even then
  // they do not.
  bool Reserve(size_t n) { return TryReserve(n) || (reclaim && reclaim(n) && TryReserve(n)); }
  // Takes up to n bytes of what is left below the line `keep` bytes under the limit.
  size_t ReserveBelow(size_t n, size_t keep) {
    const size_t room = Available() > keep ? Available() - keep : 0;
    const size_t got = std::min(n, room);
    used_ += got;
    return got;
  }
  // Takes bytes that another holder just gave back (they move, the sum does not grow).
  void Transfer(size_t n) { used_ += n; }
  void Release(size_t n) { used_ -= std::min(n, used_); }

  // Asked to free at least `need` bytes when a new stream does not fit (by resetting streams
  // that hold unread data); returns whether it freed anything.
  std::function<bool(size_t need)> reclaim;

 private:
  size_t limit_;
  size_t used_ = 0;
};

}  // namespace p2p::yamux
