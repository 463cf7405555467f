#include "p2p/yamux/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace p2p::yamux {

void ByteQueue::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (head_ > 0 && data_.size() + bytes.size() > data_.capacity()) {
    // Shift the live bytes down rather than grow past what is really held.
    data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(head_));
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
