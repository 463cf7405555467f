/*
 * Frames hop and stop messages as a varint length followed by the body. ReadMessage stops at the
 * last body byte, so the caller can go on using the same stream for relayed data. SendAndReset
 * builds on WriteMessage for a message after which the stream is given up.
 */
#include "p2p/relay/frame.h"

#include <array>
#include <cstdint>

#include "norvex/base/cancel_scope.h"
#include "norvex/base/format.h"
#include "p2p/multiformats/varint.h"

namespace p2p::relay {

norvex::Result<void> WriteMessage(const norvex::Context& ctx, host::Stream& s,
                                  norvex::ByteView msg) {
  norvex::Bytes out;
  out.reserve(msg.size() + multiformats::kMaxVarintLen);
  if (auto v = multiformats::AppendUvarint(out, msg.size()); !v) return v;
  out.insert(out.end(), msg.begin(), msg.end());
  return s.Write(ctx, out);
}

void SendAndReset(const norvex::Context& ctx, host::Stream& s, norvex::ByteView msg,
                  norvex::Duration linger) {
  // Closing the write side lets the remote see an end after the message. If either step fails
  // there is nothing to wait for, and the reset comes at once.
  if (WriteMessage(ctx, s, msg) && s.CloseWrite()) {
    norvex::CancelScope wait(ctx, linger);
    std::array<uint8_t, 512> sink{};
    for (;;) {
      auto n = s.Read(wait, sink);
      if (!n || *n == 0) break;
    }
  }
  (void)s.Reset();
}

norvex::Result<norvex::Bytes> ReadMessage(const norvex::Context& ctx, host::Stream& s, size_t max) {
  // The prefix a byte at a time: a read must not take anything beyond the message.
  std::array<uint8_t, multiformats::kMaxVarintLen> prefix{};
  size_t have = 0;
  uint64_t length = 0;
  for (;;) {
    if (have == prefix.size()) return norvex::Fail(ErrMalformedMessage);
    auto n = s.Read(ctx, std::span(prefix).subspan(have, 1));
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) return norvex::Fail(ErrTruncatedMessage);
    ++have;
    // An empty optional means the varint goes on: 300 arrives as 0xac 0x02, so the first byte
    // alone yields nothing and the second completes it.
    auto v = multiformats::DecodeUvarint(std::span(prefix).first(have));
    if (!v) return norvex::Fail(norvex::Errorf("%w: %w", ErrMalformedMessage, v.error()));
    if (*v) {
      length = (*v)->value;
      break;
    }
  }
  // Checked before the allocation below, so the length a remote sends cannot size the buffer
  // beyond max.
  if (length > max) {
    return norvex::Fail(norvex::Errorf("%w: %d bytes", ErrMessageTooLarge, length));
  }
  norvex::Bytes body(length);
  size_t got = 0;
  while (got < body.size()) {
    auto n = s.Read(ctx, std::span(body).subspan(got));
    if (!n) return norvex::Fail(n.error());
    if (*n == 0) return norvex::Fail(ErrTruncatedMessage);
    got += *n;
  }
  return body;
}

}  // namespace p2p::relay
