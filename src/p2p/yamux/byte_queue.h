#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p::yamux {

// A FIFO of bytes over one vector: appends at the back, consumes from the front, and reclaims
// the consumed front lazily so steady traffic neither reallocates nor shifts bytes.
class ByteQueue {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return head_ == data_.size(); }
  std::span<const uint8_t> view() const { return std::span(data_).subspan(head_); }

  void append(std::span<const uint8_t> bytes);
  void consume(size_t n);
  // Moves every byte into `into`, whose old memory the queue keeps for what comes next.
  void take(std::vector<uint8_t>& into);
  // Copies up to dst.size() bytes out and consumes them; returns how many.
  size_t read(std::span<uint8_t> dst);

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
};

}  // namespace p2p::yamux
