#include "norvex/connectivity/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

namespace norvex::connectivity {
namespace {

// The most one read asks of the input (never more than the reader's bound allows). A read of
// a stream waits for the host's loop, so one read takes whatever arrived, up to a few of a
// download's 87 KB chunk packets.
constexpr size_t kReadChunk = 256 * 1024;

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
    std::optional<Error> failed;
    // The room is not zeroed first: the read overwrites what it hands back, and only that stays.
    buf_.resize_and_overwrite(std::min(max, kReadChunk), [&](char* room, size_t size) -> size_t {
      auto n = read_(std::span(reinterpret_cast<uint8_t*>(room), size));
      if (!n) {
        failed = n.error();
        return 0;
      }
      return std::min(*n, size);
    });
    if (failed) return Fail(*failed);
    if (buf_.empty()) ended_ = true;
  }
  return std::string_view(buf_).substr(pos_, max);
}

}  // namespace norvex::connectivity
