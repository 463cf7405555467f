#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace p2p::noise {

// Length prefix of every Noise message on the wire: two bytes, big-endian.
inline constexpr size_t kLengthPrefixSize = 2;

// Cuts a byte stream into length-prefixed Noise messages. It holds at most one unfinished
// message, so what a peer can make it keep is bounded by the two-byte length.
class FrameReader {
 public:
  // Takes bytes from the front of in until one whole message is at hand and returns it, or
  // nullopt when in ran out first. A message that lay whole in in is returned in place; the
  // returned bytes stay valid until the next call.
  std::optional<std::span<const uint8_t>> Next(std::span<const uint8_t>& in);
  // The same over bytes the caller may change; so may it the returned message, in place.
  std::optional<std::span<uint8_t>> Next(std::span<uint8_t>& in);

  // True while part of a message is held.
  bool Partial() const { return headerHave_ > 0; }

 private:
  std::array<uint8_t, kLengthPrefixSize> header_{};
  size_t headerHave_ = 0;
  size_t want_ = 0;
  std::vector<uint8_t> body_;
};

}  // namespace p2p::noise
