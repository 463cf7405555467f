/*
 * Turns each operation on a stream into work for the host's loop, which knows the stream by its
 * handle. Reads, writes and shutdowns go through Call and return the loop's result; deadlines,
 * releases and resumption are posted without waiting for one. A null loop_ marks an empty stream:
 * its operations fail with ErrStreamClosed and its destructor does nothing.
 */
#include "p2p/host/stream.h"

#include "p2p/host/loop.h"

namespace p2p::host {

Stream::Stream(std::shared_ptr<Loop> loop, uint64_t handle, std::string protocol, ConnInfo conn)
    : loop_(std::move(loop)),
      handle_(handle),
      protocol_(std::move(protocol)),
      conn_(std::move(conn)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  // Without this check a self-assignment would move the stream into old, which would release it
  // and leave this object empty.
  if (this != &other) {
    Stream old(std::move(*this));  // released as it goes
    loop_ = std::move(other.loop_);
    handle_ = other.handle_;
    protocol_ = std::move(other.protocol_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Stream::~Stream() {
  if (!loop_) return;
  // The loop pointer, not a reference to it: the last reference must never be dropped on the
  // loop's own thread, which cannot join itself.
  loop_->Post([loop = loop_.get(), h = handle_] { loop->streamRelease(h); });
  loop_.reset();
}

norvex::Result<size_t> Stream::Read(std::span<uint8_t> buf) {
  return Read(norvex::Context::Background(), buf);
}

norvex::Result<size_t> Stream::Read(const norvex::Context& ctx, std::span<uint8_t> buf) {
  if (!loop_) return norvex::Fail(ErrStreamClosed);
  // buf is a view of the caller's memory, which the loop fills directly, so it must stay valid for
  // the whole call. The same holds for data in the writes below.
  return loop_->Call<size_t>(ctx, [loop = loop_.get(), handle = handle_, buf](auto op) {
    loop->streamRead(std::move(op), handle, buf);
  });
}

norvex::Result<void> Stream::Write(std::span<const uint8_t> data) {
  return Write(norvex::Context::Background(), data);
}

norvex::Result<void> Stream::Write(const norvex::Context& ctx, std::span<const uint8_t> data) {
  if (!loop_) return norvex::Fail(ErrStreamClosed);
  return loop_->Call<void>(ctx, [loop = loop_.get(), handle = handle_, data](auto op) {
    loop->streamWrite(std::move(op), handle, data);
  });
}

norvex::Result<void> Stream::WriteAndCloseWrite(std::span<const uint8_t> data) {
  if (!loop_) return norvex::Fail(ErrStreamClosed);
  // The final true asks for the half-close along with the write, so no second trip to the loop is
  // needed.
  return loop_->Call<void>(norvex::Context::Background(),
                           [loop = loop_.get(), handle = handle_, data](auto op) {
                             loop->streamWrite(std::move(op), handle, data, true);
                           });
}

norvex::Result<void> Stream::ResumeWhenReadable(std::function<void(Stream)> handler) {
  if (!loop_) return norvex::Fail(ErrStreamClosed);
  // The loop holds the stream from here on, so this object goes without releasing it.
  std::shared_ptr<Loop> loop = std::move(loop_);
  auto shared = std::make_shared<std::function<void(Stream)>>(std::move(handler));
  const bool posted =
      loop->Post([l = loop.get(), h = handle_, conn = std::move(conn_), shared]() mutable {
        l->streamResume(h, std::move(conn), std::move(shared));
      });
  // The stream is already empty by now, so a second try would return ErrStreamClosed.
  if (!posted) return norvex::Fail(ErrHostClosed);
  return {};
}

namespace {

// Takes the raw pointer so that an empty stream, whose pointer is null, is refused here for all
// three ways of shutting.
norvex::Result<void> shut(Loop* loop, uint64_t handle, Loop::Shut how) {
  if (loop == nullptr) return norvex::Fail(ErrStreamClosed);
  return loop->Call<void>(norvex::Context::Background(), [loop, handle, how](auto op) {
    loop->streamShut(std::move(op), handle, how);
  });
}

norvex::Result<void> deadline(Loop* loop, uint64_t handle, bool read, bool write,
                              Stream::TimePoint t) {
  if (loop == nullptr) return norvex::Fail(ErrStreamClosed);
  // Success means the change was queued, not that the loop has applied it yet.
  if (!loop->Post(
          [loop, handle, read, write, t] { loop->streamDeadline(handle, read, write, t); })) {
    return norvex::Fail(ErrHostClosed);
  }
  return {};
}

}  // namespace

norvex::Result<void> Stream::CloseWrite() { return shut(loop_.get(), handle_, Loop::Shut::kWrite); }
norvex::Result<void> Stream::Close() { return shut(loop_.get(), handle_, Loop::Shut::kBoth); }
norvex::Result<void> Stream::Reset() { return shut(loop_.get(), handle_, Loop::Shut::kReset); }

norvex::Result<void> Stream::SetDeadline(TimePoint t) {
  return deadline(loop_.get(), handle_, true, true, t);
}
norvex::Result<void> Stream::SetReadDeadline(TimePoint t) {
  // The flags pick the direction: true, false changes the read deadline and leaves the write
  // deadline as it was.
  return deadline(loop_.get(), handle_, true, false, t);
}
norvex::Result<void> Stream::SetWriteDeadline(TimePoint t) {
  return deadline(loop_.get(), handle_, false, true, t);
}

}  // namespace p2p::host
