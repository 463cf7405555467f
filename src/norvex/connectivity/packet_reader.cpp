#include "norvex/connectivity/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace norvex::connectivity {
namespace {

// The most one read asks of the input.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

PacketReader PacketReader::OverStream(p2p::host::Stream& stream) {
  return PacketReader([&stream](std::span<uint8_t> buf) { return stream.Read(buf); });
}

PacketReader PacketReader::OverText(std::string text, size_t chunk) {
  auto held = std::make_shared<std::string>(std::move(text));
  auto offset = std::make_shared<size_t>(0);
  return PacketReader([held, offset, chunk](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min({buf.size(), held->size() - *offset, std::max<size_t>(chunk, 1)});
    std::memcpy(buf.data(), held->data() + *offset, n);
    *offset += n;
    return n;
  });
}

Result<std::string_view> PacketReader::peek(size_t max) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
    if (ended_ || max == 0) return std::string_view();
    buf_.resize(std::min(max, kReadChunk));
    auto n = read_(std::span(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
    if (!n) {
      buf_.clear();
      return Fail(n.error());
    }
    buf_.resize(*n);
    if (*n == 0) ended_ = true;
  }
  return std::string_view(buf_).substr(pos_, max);
}

}  // namespace norvex::connectivity
