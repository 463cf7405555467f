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

void RingQueue::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > cap_) {
    const size_t cap = std::max(size_ + bytes.size(), 2 * cap_);
    std::unique_ptr<uint8_t[]> ring(new uint8_t[cap]);
    const size_t held = read(std::span(ring.get(), size_));  // to the front of the new ring
    ring_ = std::move(ring);
    cap_ = cap;
    head_ = 0;
    size_ = held;
  }
  const size_t tail = (head_ + size_) % cap_;
  const size_t first = std::min(bytes.size(), cap_ - tail);
  std::memcpy(ring_.get() + tail, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

size_t RingQueue::read(std::span<uint8_t> dst) {
  const size_t n = std::min(dst.size(), size_);
  if (n == 0) return 0;
  const size_t first = std::min(n, cap_ - head_);
  std::memcpy(dst.data(), ring_.get() + head_, first);
  std::memcpy(dst.data() + first, ring_.get(), n - first);
  head_ = (head_ + n) % cap_;
  size_ -= n;
  if (size_ == 0) head_ = 0;
  return n;
}

}  // namespace p2p::yamux
