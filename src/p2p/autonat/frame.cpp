/*
 * Puts messages on a stream and takes them off again, each behind a varint of its length.
 * ReadFrame undoes what WriteFrame does and keeps no state between calls, so after an error the
 * position in the stream is not recoverable.
 */
#include "p2p/autonat/frame.h"

#include <array>

#include "p2p/autonat/message.h"
#include "p2p/multiformats/varint.h"

namespace p2p::autonat {

norvex::Result<void> WriteFrame(const norvex::Context& ctx, host::Stream& s, norvex::ByteView msg) {
  norvex::Bytes out;
  out.reserve(msg.size() + multiformats::kMaxVarintLen);
  if (auto r = multiformats::AppendUvarint(out, msg.size()); !r) return r;
  out.insert(out.end(), msg.begin(), msg.end());
  return s.Write(ctx, out);
}

norvex::Result<norvex::Bytes> ReadFrame(const norvex::Context& ctx, host::Stream& s) {
  // The prefix a byte at a time: reading further could take the start of the next message.
  std::vector<uint8_t> prefix;
  uint64_t length = 0;
  while (true) {
    std::array<uint8_t, 1> b{};
    auto n = s.Read(ctx, b);
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) return norvex::Fail(prefix.empty() ? ErrNoMessage : ErrTruncatedMessage);
    prefix.push_back(b[0]);
    // An empty result means more bytes are needed: for 300, sent as 0xAC 0x02, the first pass goes
    // on and the second yields 300.
    auto v = multiformats::DecodeUvarint(prefix);
    if (!v) return norvex::Fail(norvex::Errorf("%w: %w", ErrMalformedMessage, v.error()));
    if (*v) {
      length = (*v)->value;
      break;
    }
    if (prefix.size() >= multiformats::kMaxVarintLen) return norvex::Fail(ErrMalformedMessage);
  }
  if (length > kMaxMessageSize) return norvex::Fail(ErrMessageTooLarge);
  norvex::Bytes body(length);
  size_t got = 0;
  // A read may return less than asked for. A length of 0 skips the loop and gives an empty body.
  while (got < body.size()) {
    auto n = s.Read(ctx, std::span<uint8_t>(body).subspan(got));
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) return norvex::Fail(ErrTruncatedMessage);
    got += *n;
  }
  return body;
}

}  // namespace p2p::autonat
