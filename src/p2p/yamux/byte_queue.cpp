#include "p2p/yamux/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace p2p::yamux {

void ByteQueue::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t live = size();
  if (head_ > 0 && data_.size() + bytes.size() > data_.capacity()) {
    if (head_ >= live && live + bytes.size() <= data_.capacity()) {
      // The consumed front is at least as long as what is left, so moving the rest down costs
      // no more than the bytes already read: linear over the queue's life.
      std::memmove(data_.data(), data_.data() + head_, live);
      data_.resize(live);
    } else {
      // A short consumed front would make every append move the whole backlog for a few bytes
      // of room; a buffer twice what is held leaves the old front behind and room to grow.
      std::vector<uint8_t> grown;
      grown.reserve(2 * (live + bytes.size()));
      grown.assign(data_.begin() + static_cast<ptrdiff_t>(head_), data_.end());
      data_.swap(grown);
    }
    head_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void ByteQueue::consume(size_t n) {
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  }
}

void ByteQueue::take(std::vector<uint8_t>& into) {
  into.clear();
  if (head_ == 0) {
    std::swap(into, data_);
    return;
  }
  into.assign(data_.begin() + static_cast<ptrdiff_t>(head_), data_.end());
  data_.clear();
  head_ = 0;
}

size_t ByteQueue::read(std::span<uint8_t> dst) {
  const size_t n = std::min(dst.size(), size());
  if (n > 0) std::memcpy(dst.data(), data_.data() + head_, n);
  consume(n);
  return n;
}

}  // namespace p2p::yamux
