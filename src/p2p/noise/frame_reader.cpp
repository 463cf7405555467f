/*
 * Cuts messages out of a byte stream, by a short path when one lies whole in the input and
 * otherwise by gathering prefix and body over several calls. Both advance the caller's span past
 * what they took.
 */
#include "p2p/noise/frame_reader.h"

#include <algorithm>

namespace p2p::noise {

std::optional<std::span<const uint8_t>> FrameReader::Next(std::span<const uint8_t>& in) {
  if (headerHave_ == 0 && in.size() >= kLengthPrefixSize) {
    // Bytes 1 and 2 give 258, so 260 bytes must be at hand.
    const size_t size = size_t{in[0]} << 8 | in[1];
    if (in.size() >= kLengthPrefixSize + size) {
      auto frame = in.subspan(kLengthPrefixSize, size);
      in = in.subspan(kLengthPrefixSize + size);
      return frame;
    }
  }
  while (headerHave_ < kLengthPrefixSize) {
    if (in.empty()) return std::nullopt;
    header_[headerHave_++] = in.front();
    in = in.subspan(1);
    if (headerHave_ == kLengthPrefixSize) {
      want_ = size_t{header_[0]} << 8 | header_[1];
      body_.clear();
    }
  }
  // Never more than the message lacks; what follows stays in the input.
  const size_t take = std::min(want_ - body_.size(), in.size());
  body_.insert(body_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
  in = in.subspan(take);
  if (body_.size() < want_) return std::nullopt;
  // body_ is left alone, since the returned span points into it; the next gathered prefix clears
  // it.
  headerHave_ = 0;
  return std::span<const uint8_t>(body_);
}

std::optional<std::span<uint8_t>> FrameReader::Next(std::span<uint8_t>& in) {
  std::span<const uint8_t> view = in;
  auto frame = Next(view);
  in = in.subspan(in.size() - view.size());
  if (!frame) return std::nullopt;
  // The message lies in `in`, which the caller lets us change, or in body_, which is ours.
  return std::span<uint8_t>(const_cast<uint8_t*>(frame->data()), frame->size());
}

}  // namespace p2p::noise
