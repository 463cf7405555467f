#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "norvex/base/context.h"
#include "norvex/base/error.h"
#include "p2p/host/peer.h"

namespace p2p::host {

// The remote reset the stream, or it was reset here.
inline const norvex::Error ErrStreamReset = norvex::NewError("stream reset");
// A read or write deadline passed while the call waited, or had passed when it began.
inline const norvex::Error ErrDeadline = norvex::NewError("i/o deadline reached");
// Writing after CloseWrite or Close, or reading after Close.
inline const norvex::Error ErrStreamClosed = norvex::NewError("stream closed");
// The connection under the stream ended; the error wrapping it says why.
inline const norvex::Error ErrConnectionClosed = norvex::NewError("connection closed");
// The host was closed, or the call came after Close.
inline const norvex::Error ErrHostClosed = norvex::NewError("host closed");

enum class Direction { kInbound, kOutbound };

// What a stream knows of its connection, fixed when the stream opens.
struct ConnInfo {
  PeerID remotePeer;
  Multiaddr remoteAddr;
  Multiaddr localAddr;
  Direction direction = Direction::kOutbound;
  // A relayed connection with limits on time and data; TCP connections never are.
  bool limited = false;
};

class Loop;

// One bidirectional stream of a connection. Calls may come from any thread, but each direction
// from one thread at a time (one reader, one writer). Destroying a stream that was neither
// closed nor reset resets it; this is safe at any time, also after the host is gone.
class Stream {
 public:
  using TimePoint = norvex::Context::TimePoint;

  Stream() = default;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  // Reads what has arrived, at least one byte, waiting when nothing has; 0 once the remote
  // half-closed and everything before was read. An empty buf returns 0 at once.
  norvex::Result<size_t> Read(std::span<uint8_t> buf);
  norvex::Result<size_t> Read(const norvex::Context& ctx, std::span<uint8_t> buf);

  // Returns once all of data is buffered for sending, waiting while the remote's receive window
  // and our send buffer are full.
  norvex::Result<void> Write(std::span<const uint8_t> data);
  norvex::Result<void> Write(const norvex::Context& ctx, std::span<const uint8_t> data);

  // Half-closes: the remote reads the end after the data written so far. Reading goes on.
  norvex::Result<void> CloseWrite();
  // Write, then CloseWrite, in one call: the end can leave in the same packet as the last
  // bytes. When the write fails the stream is not half-closed.
  norvex::Result<void> WriteAndCloseWrite(std::span<const uint8_t> data);
  // Closes both ways: half-closes and drops whatever still arrives.
  norvex::Result<void> Close();
  // Aborts both ways at once; unsent and unread data are dropped.
  norvex::Result<void> Reset();

  // A deadline ends a waiting call with ErrDeadline, also one already waiting when it is set.
  // TimePoint{} clears it.
  norvex::Result<void> SetDeadline(TimePoint t);
  norvex::Result<void> SetReadDeadline(TimePoint t);
  norvex::Result<void> SetWriteDeadline(TimePoint t);

  // For servers of request-response protocols, so that an idle stream holds no thread: gives
  // the stream back to the host and leaves this object empty. Once a Read would not wait (data
  // or the remote's end arrived, the stream failed, or the read deadline passed) the host hands
  // the stream to handler on one of its handler threads, as it does a new inbound stream, and
  // the handler may read, reply and give it back again. Until then no thread waits for it. When
  // no handler thread can be had (the pool's queue is full) the stream is reset instead.
  norvex::Result<void> ResumeWhenReadable(std::function<void(Stream)> handler);

  // The protocol agreed with multistream-select.
  const std::string& Protocol() const { return protocol_; }
  const PeerID& RemotePeer() const { return conn_.remotePeer; }
  const ConnInfo& Conn() const { return conn_; }

  // False for a default-constructed or moved-from stream, whose calls fail.
  explicit operator bool() const { return loop_ != nullptr; }

 private:
  friend class Loop;
  Stream(std::shared_ptr<Loop> loop, uint64_t handle, std::string protocol, ConnInfo conn);

  std::shared_ptr<Loop> loop_;
  uint64_t handle_ = 0;
  std::string protocol_;
  ConnInfo conn_;
};

}  // namespace p2p::host
