#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "norvex/base/error.h"
#include "p2p/host/stream.h"

namespace norvex::connectivity {

// The read side of one stream as the packet decoders take it, one message after another. Each
// message is taken by a reader of its own with its own bound (decodeBoundedJSON), which takes
// exactly the bytes of its JSON value: bytes of a later message that arrived together with it
// stay here for the next reader, and no read asks the stream for more than the bound allows.
// The newline that ends a message is taken by the next reader before its bound begins, so that
// every message has its whole bound, as it has when it is the first on its stream.
class PacketReader {
 public:
  // Reads at least one byte into the span, or 0 at the end of the input.
  using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;

  explicit PacketReader(ReadFn read) : read_(std::move(read)) {}
  // The stream's reads, bounded in time by the stream's own deadline; the stream must outlive
  // the reader.
  static PacketReader OverStream(p2p::host::Stream& stream);
  // Bytes held in memory, handed out at most chunk bytes per read (for tests and fuzzing).
  static PacketReader OverText(std::string text, size_t chunk = 64 * 1024);

  // Bytes the stream has delivered beyond the messages taken so far.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  friend Result<std::string> readBoundedText(PacketReader& reader, int64_t bound);

  // At most max of the bytes not yet taken, reading from the input when none is held; empty
  // once the input ended.
  Result<std::string_view> peek(size_t max);
  void take(size_t n) { pos_ += n; }

  ReadFn read_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
  // A message was taken, so the newline that ends it is still to come; the next reader takes
  // it outside its own bound.
  bool framingNewlineDue_ = false;
};

}  // namespace norvex::connectivity
