/*
 * Parks each stream's pending read and write in its StreamState and settles them as the muxer
 * delivers bytes or takes them. A call such as streamRead finds the stream by handle, stores the
 * operation and its buffer, and tries serviceRead at once. What cannot finish stays parked until a
 * muxer event, a deadline, a cancel or a shut settles it. A stream holds at most one read and one
 * write at a time. The stream calls run on the loop thread, so the state needs no lock.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Error;
using norvex::Fail;
using norvex::Result;
using TimePoint = norvex::Context::TimePoint;

// A default TimePoint means no deadline and does not expire; a deadline equal to now has passed.
bool expired(TimePoint deadline) {
  return deadline != TimePoint{} && norvex::Context::Clock::now() >= deadline;
}

}  // namespace

// Does nothing when no read is parked, so callers need not check. The operation leaves the state
// before it is settled, so whatever Settle sets off finds the stream free for another read.
void settleRead(StreamState& s, Result<size_t> r) {
  if (!s.readOp) return;
  auto op = std::move(s.readOp);
  s.readOp.reset();
  s.readBuf = {};
  if (s.readTimer) s.readTimer->cancel();
  op->Settle(std::move(r));
}

void settleWrite(StreamState& s, Result<void> r) {
  if (!s.writeOp) return;
  auto op = std::move(s.writeOp);
  s.writeOp.reset();
  s.writeBuf = {};
  // The flag belongs to the write that ends here; one that failed must not pass its half-close on.
  s.closeAfterWrite = false;
  if (s.writeTimer) s.writeTimer->cancel();
  op->Settle(std::move(r));
}

// Our half-close of a stream that has not failed; the muxer may have forgotten a stream the
// remote reset meanwhile.
Result<void> closeWriteSide(StreamState& s) {
  // Set before the muxer is asked, so later writes fail as closed even if the connection is gone
  // or the close fails.
  s.writeClosed = true;
  const std::shared_ptr<Conn>& c = s.conn;
  if (!c || c->closed()) return {};
  auto r = muxCloseWrite(*c, s);
  if (!r && !norvex::IsError(r.error(), yamux::ErrUnknownStream)) return r;
  return {};
}

// Serves a read in a fixed order: bytes left over from negotiation, the end, the failure, then the
// muxer. A read that finds neither data nor an end stays parked for the next call. The call may
// drop s, through a drained release or a refused resume, so callers must not rely on s afterwards
// unless a read was parked.
void Loop::serviceRead(StreamState& s) {
  ConnPtr c = s.conn;
  const bool live = c && !c->closed() && !s.failure;
  if (s.readClosed) {
    // Closed for reading: what still arrives is dropped so the window keeps moving.
    while (live && !s.eof) {
      auto r = muxRead(*c, s, readScratch_);
      if (!r) break;
      if (r->eof) s.eof = true;
      if (r->n == 0) break;
    }
    if (s.released && (s.eof || !live)) dropStream(s.handle);
    return;
  }
  if (!s.readOp) {
    if (s.resume && readable(s)) resume(s);
    return;
  }
  // With 100 bytes held and a 60-byte buffer, the first read gets 60 and the second 40. The buffer
  // is freed and its charge given back only then, since chargeEarly counts its full size and not
  // the unread part.
  if (s.earlyDataRead < s.earlyData.size()) {
    const size_t n = std::min(s.readBuf.size(), s.earlyData.size() - s.earlyDataRead);
    std::memcpy(s.readBuf.data(), s.earlyData.data() + s.earlyDataRead, n);
    s.earlyDataRead += n;
    if (s.earlyDataRead == s.earlyData.size()) {
      s.earlyData = {};
      s.earlyDataRead = 0;
      chargeEarly(s);
    }
    settleRead(s, n);
    return;
  }
  if (s.eof) {
    settleRead(s, size_t{0});
    return;
  }
  if (s.failure) {
    settleRead(s, Fail(*s.failure));
    return;
  }
  auto r = muxRead(*c, s, s.readBuf);
  if (!r) {
    settleRead(s, Fail(r.error()));
    return;
  }
  // An end that comes along with data is only noted here: this read returns the data, the next
  // returns 0.
  if (r->eof) s.eof = true;
  if (r->n > 0 || r->eof) settleRead(s, r->n);
}

void Loop::serviceWrite(StreamState& s) {
  if (!s.writeOp) return;
  if (s.failure) {
    settleWrite(s, Fail(*s.failure));
    return;
  }
  if (s.writeClosed) {
    settleWrite(s, Fail(ErrStreamClosed));
    return;
  }
  auto n = muxWrite(*s.conn, s, s.writeBuf);
  if (!n) {
    settleWrite(s, Fail(n.error()));
    return;
  }
  // If the muxer takes 64 of 100 bytes, the other 36 stay in writeBuf and the operation waits for
  // the stream to become writable.
  s.writeBuf = s.writeBuf.subspan(*n);
  if (!s.writeBuf.empty()) return;
  Result<void> done;
  // The half-close follows the last byte, and its error becomes the result of the write.
  if (s.closeAfterWrite) done = closeWriteSide(s);
  settleWrite(s, std::move(done));
}

// Sets the timer to the stored deadline, or cancels it when there is none. Setting a new expiry
// cancels the earlier wait, so this may be called again while one is pending.
void Loop::armDeadline(StreamState& s, bool read) {
  const TimePoint deadline = read ? s.readDeadline : s.writeDeadline;
  auto& timer = read ? s.readTimer : s.writeTimer;
  if (deadline == TimePoint{}) {
    if (timer) timer->cancel();
    return;
  }
  if (!timer) timer.emplace(io_);
  timer->expires_at(deadline);
  // Holds the handle and not the state, because the stream may be dropped before the timer fires.
  timer->async_wait([this, handle = s.handle, read](const asio::error_code& ec) {
    if (ec || stopped_) return;
    StreamState* s = findStream(handle);
    // A handler already queued is not stopped by cancel, so the deadline is checked again in case
    // it was moved or cleared.
    if (s == nullptr || !expired(read ? s->readDeadline : s->writeDeadline)) return;
    // A handler waiting for data gets its stream back, and its next read then fails with
    // ErrDeadline.
    if (read && s->resume) {
      resume(*s);
    } else if (read) {
      settleRead(*s, Fail(ErrDeadline));
    } else {
      settleWrite(*s, Fail(ErrDeadline));
    }
  });
}

// The caller's buffer is kept as a span, not copied, and must stay valid until op settles.
void Loop::streamRead(std::shared_ptr<Op<size_t>> op, uint64_t handle, std::span<uint8_t> buf) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (s->readOp) {
    op->Settle(Fail(norvex::NewError("stream: concurrent reads")));
    return;
  }
  if (s->readClosed) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (buf.empty()) {
    op->Settle(size_t{0});
    return;
  }
  // Checked before held data is looked at: an expired deadline fails the read even if bytes are
  // waiting.
  if (expired(s->readDeadline)) {
    op->Settle(Fail(ErrDeadline));
    return;
  }
  s->readOp = op;
  s->readBuf = buf;
  op->onCancel = [this, handle](const Error& e) {
    if (StreamState* s = findStream(handle)) settleRead(*s, Fail(e));
  };
  ConnPtr c = s->conn;
  serviceRead(*s);
  if (s->readOp) armDeadline(*s, true);
  if (c) drive(c);
}

void Loop::streamWrite(std::shared_ptr<Op<void>> op, uint64_t handle, std::span<const uint8_t> data,
                       bool closeAfter) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  if (s->writeOp) {
    op->Settle(Fail(norvex::NewError("stream: concurrent writes")));
    return;
  }
  // Tested before writeClosed, so a failed stream reports why it failed and not merely that it is
  // closed.
  if (s->failure) {
    op->Settle(Fail(*s->failure));
    return;
  }
  if (s->writeClosed) {
    op->Settle(Fail(ErrStreamClosed));
    return;
  }
  // Nothing is parked for an empty write; with closeAfter it is a plain half-close, even past the
  // deadline.
  if (data.empty()) {
    ConnPtr c = s->conn;
    op->Settle(closeAfter ? closeWriteSide(*s) : Result<void>{});
    if (closeAfter && c) drive(c);
    return;
  }
  if (expired(s->writeDeadline)) {
    op->Settle(Fail(ErrDeadline));
    return;
  }
  s->writeOp = op;
  s->writeBuf = data;
  s->closeAfterWrite = closeAfter;
  op->onCancel = [this, handle](const Error& e) {
    if (StreamState* s = findStream(handle)) settleWrite(*s, Fail(e));
  };
  ConnPtr c = s->conn;
  serviceWrite(*s);
  if (s->writeOp) armDeadline(*s, false);
  if (c) drive(c);
}

void Loop::streamShut(std::shared_ptr<Op<void>> op, uint64_t handle, Shut how) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr) {
    op->Settle({});
    return;
  }
  ConnPtr c = s->conn;
  const bool live = c && !c->closed();
  Result<void> result;
  if (how == Shut::kReset) {
    if (!s->failure) {
      if (live) muxReset(*c, *s);
      s->failure = ErrStreamReset;
      s->earlyData = {};
      chargeEarly(*s);
      // serviceRead looks at eof before failure, so a leftover end would hide the reset from later
      // reads.
      s->eof = false;
      settleRead(*s, Fail(ErrStreamReset));
      settleWrite(*s, Fail(ErrStreamReset));
    }
  } else {
    if (s->failure && how == Shut::kWrite) result = Fail(*s->failure);
    if (!s->writeClosed && !s->failure) {
      // A write still parked is given up, and its unsent bytes do not go out before the close.
      settleWrite(*s, Fail(ErrStreamClosed));
      if (auto r = closeWriteSide(*s); !r) result = r;
    }
    if (how == Shut::kBoth) {
      s->readClosed = true;
      s->earlyData = {};
      chargeEarly(*s);
      settleRead(*s, Fail(ErrStreamClosed));
      // With readClosed set, this throws away what the muxer already holds.
      serviceRead(*s);
    }
  }
  op->Settle(std::move(result));
  if (c) drive(c);
}

void Loop::streamDeadline(uint64_t handle, bool read, bool write, TimePoint t) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr) return;
  if (read) {
    s->readDeadline = t;
    // The timer runs only while something waits; otherwise the stored deadline is tested when the
    // next read or write starts.
    if (s->readOp || s->resume) armDeadline(*s, true);
  }
  if (write) {
    s->writeDeadline = t;
    if (s->writeOp) armDeadline(*s, false);
  }
}

void Loop::streamRelease(uint64_t handle) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr) return;
  // Lets the draining branch of serviceRead drop the stream once the remote's end arrives, and
  // failStream drop it on an error.
  s->released = true;
  s->heldByStream = false;
  settleRead(*s, Fail(ErrStreamClosed));
  settleWrite(*s, Fail(ErrStreamClosed));
  ConnPtr c = s->conn;
  const bool live = c && !c->closed() && !s->failure;
  // Finished means our end was sent and reading is over on our side. Anything less is reset, so
  // the remote does not take a broken-off stream for a complete one.
  const bool finished = s->writeClosed && (s->eof || s->readClosed);
  if (live && !finished) {
    muxReset(*c, *s);
    dropStream(handle);
  } else if (live && !s->eof) {
    serviceRead(*s);  // drains until the remote's end, then forgets the stream
  } else {
    dropStream(handle);
  }
  if (c) drive(c);
}

// True when a read would settle without waiting, be it with data, the end or an error.
bool Loop::readable(const StreamState& s) const {
  if (s.failure || s.readClosed || s.eof || s.earlyDataRead < s.earlyData.size()) return true;
  if (!s.conn || s.conn->closed() || s.remoteFin) return true;
  return muxUnread(*s.conn, s) > 0 || expired(s.readDeadline);
}

// Keeps the handler on the stream until there is something to read, so no worker thread is held
// while it waits.
void Loop::streamResume(uint64_t handle, ConnInfo conn, std::shared_ptr<StreamHandler> handler) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr) return;
  s->resume = StreamState::Resume{.handler = std::move(handler), .info = std::move(conn)};
  if (readable(*s)) {
    resume(*s);
    return;
  }
  if (s->readDeadline != TimePoint{}) armDeadline(*s, true);
}

// Needs s.resume to be set, and clears it first so the handler is started once. If the pool
// refuses the task the stream is reset and dropped, and s is gone on return.
void Loop::resume(StreamState& s) {
  StreamState::Resume r = std::move(*s.resume);
  s.resume.reset();
  if (s.readTimer) s.readTimer->cancel();
  WorkerPool::Task task =
      handlerTask(std::move(r.handler), Stream(shared_from_this(), s.handle, s.protocol, r.info));
  if (handlerPool_.TryPush(std::hash<PeerID>{}(s.peer), task)) return;
  // Every worker busy and the queue full, as for a new stream that finds no handler thread.
  ConnPtr c = s.conn;
  if (c && !c->closed() && !s.failure) muxReset(*c, s);
  if (!s.failure) s.failure = ErrStreamReset;
  s.heldByStream = false;
  dropStream(s.handle);
  if (c) {
    asio::post(io_, [this, c] {
      if (!stopped_) drive(c);
    });
  }
}

}  // namespace p2p::host
