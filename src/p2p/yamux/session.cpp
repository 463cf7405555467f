/*
 * Runs the yamux protocol as a state machine without I/O of its own: the caller feeds network
 * bytes to Receive, drains frames through TakeOutput or ConsumeOutput, and learns of changes from
 * NextEvent. Written bytes go straight to the output while window and room allow, and otherwise
 * wait in the stream's queue until a window update or a drain lets flush send them. Reading gives
 * window back to the peer. Each stream's window is charged to the optional shared budget until the
 * stream is forgotten. A protocol error is kept and returned by later calls that can fail.
 */
#include "p2p/yamux/session.h"

#include <algorithm>
#include <limits>

namespace p2p::yamux {

Session::Session(Role role, Config config)
    : role_(role), config_(config), nextId_(role == Role::kDialer ? 1 : 2) {
  // Windows below the starting size or empty frames would stall every stream.
  config_.maxWindow = std::max(config_.maxWindow, kInitialWindow);
  config_.maxFrame = std::max<uint32_t>(config_.maxFrame, 1);
}

// The budget is shared with other sessions, so the windows of streams still open must be given
// back here.
Session::~Session() {
  if (!config_.budget) return;
  for (const auto& [id, s] : streams_) config_.budget->Release(s.window);
}

// Reserve may run the reclaim hook, which may reset streams, so no Stream pointer may be held
// across this call.
bool Session::reserveStream() { return !config_.budget || config_.budget->Reserve(kInitialWindow); }

// Drops the stream with its unread and unsent bytes and returns its whole window to the budget.
// Pointers to the stream are dead afterwards.
void Session::forget(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  if (config_.budget) config_.budget->Release(it->second.window);
  streams_.erase(it);
}

Session::Stream* Session::find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const Session::Stream* Session::find(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Session::push(Event::Kind kind, uint32_t stream, uint32_t value) {
  events_.push_back(Event{kind, stream, value});
}

// Events are read by index and the vector is cleared only once all are out, so taking one never
// shifts the rest.
std::optional<Event> Session::NextEvent() {
  if (eventHead_ == events_.size()) {
    events_.clear();
    eventHead_ = 0;
    return std::nullopt;
  }
  return events_[eventHead_++];
}

void Session::emit(FrameType type, uint16_t flags, uint32_t stream, uint32_t length) {
  uint8_t buf[kHeaderLen];
  EncodeHeader(Header{type, flags, stream, length}, buf);
  out_.append(buf);
}

// The caller keeps data within s.sendWindow, or the subtraction would wrap. With maxFrame 4, ten
// bytes leave as frames of 4, 4 and 2.
void Session::emitData(uint32_t id, Stream& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(data.size(), config_.maxFrame));
    emit(FrameType::kData, 0, id, n);
    out_.append(data.first(n));
    s.sendWindow -= n;
    data = data.subspan(n);
  }
}

void Session::sendFin(uint32_t id, Stream& s) {
  emit(FrameType::kWindowUpdate, kFlagFin, id, 0);
  s.finSent = true;
}

// Control frames and data headers are appended without asking for room, so the output can pass its
// limit; the room is then 0 instead of wrapping.
size_t Session::outputRoom() const {
  return out_.size() < config_.outputLimit ? config_.outputLimit - out_.size() : 0;
}

norvex::Result<void> Session::fail(norvex::Error err) {
  failure_ = err;
  if (!localGoAway_) {
    emit(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    localGoAway_ = true;
  }
  return norvex::Fail(std::move(err));
}

// Input may be cut anywhere: after 5 header bytes, headerFill_ stays 5 and the next call takes the
// other 7. A payload likewise continues through payloadLeft_ and frame_.
norvex::Result<void> Session::Receive(std::span<const uint8_t> in) {
  if (failure_) return norvex::Fail(*failure_);
  while (!in.empty()) {
    if (payloadLeft_ > 0) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(payloadLeft_, in.size()));
      // The stream may have been reset meanwhile; its bytes are then skipped.
      if (Stream* s = find(frame_.stream)) {
        s->recv.append(in.first(n));
        // Cannot wrap, as onHeader refused any frame longer than recvWindow. Bytes move from the
        // open window to the unread ones, leaving their sum unchanged.
        s->recvWindow -= n;
        // One kReadable stands for everything that arrives until the next Read.
        if (!s->readableSignaled) {
          s->readableSignaled = true;
          push(Event::Kind::kReadable, frame_.stream);
        }
      }
      in = in.subspan(n);
      payloadLeft_ -= n;
      if (payloadLeft_ == 0) finishFrame();
      continue;
    }
    const size_t n = std::min(kHeaderLen - headerFill_, in.size());
    std::copy_n(in.begin(), n, header_ + headerFill_);
    headerFill_ += n;
    in = in.subspan(n);
    if (headerFill_ < kHeaderLen) break;
    headerFill_ = 0;
    auto h = DecodeHeader(header_);
    if (!h) return fail(h.error());
    if (auto r = onHeader(**h); !r) return fail(r.error());
  }
  notifyWritable();
  return {};
}

norvex::Result<void> Session::acceptStream(const Header& h) {
  const bool oursOdd = role_ == Role::kDialer;
  // Each side opens ids of its own parity, in rising order. For a dialer, 3 is refused as its own
  // kind; after 6, both 4 and a second 6 are refused, while 10 is fine.
  if (h.stream == 0 || (h.stream % 2 == 1) == oursOdd || h.stream <= lastInbound_) {
    return norvex::Fail(norvex::Errorf("%w %d", ErrBadStreamId, h.stream));
  }
  lastInbound_ = h.stream;
  // Refusal resets just this stream, and later frames for it are skipped as unknown. The
  // reservation comes last so that the other refusals charge nothing.
  if (localGoAway_ || remoteGoAway_ || streams_.size() >= config_.maxStreams || !reserveStream()) {
    emit(FrameType::kWindowUpdate, kFlagRst, h.stream, 0);
    return {};
  }
  streams_.emplace(h.stream, Stream{});
  emit(FrameType::kWindowUpdate, kFlagAck, h.stream, 0);
  push(Event::Kind::kStreamOpened, h.stream);
  return {};
}

norvex::Result<void> Session::onHeader(const Header& h) {
  switch (h.type) {
    case FrameType::kPing:
      if (h.flags & kFlagSyn) {
        emit(FrameType::kPing, kFlagAck, 0, h.length);
      } else if (h.flags & kFlagAck) {
        // An answer that matches no pending ping is ignored.
        auto it = std::find(pings_.begin(), pings_.end(), h.length);
        if (it != pings_.end()) {
          pings_.erase(it);
          push(Event::Kind::kPong, 0, h.length);
        }
      }
      return {};
    case FrameType::kGoAway:
      if (!remoteGoAway_) push(Event::Kind::kGoAway, 0, h.length);
      remoteGoAway_ = true;
      return {};
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      break;
  }
  const bool data = h.type == FrameType::kData;
  if (data && h.length > config_.maxWindow) {
    return norvex::Fail(norvex::Errorf("%w: %d bytes", ErrFrameTooLarge, h.length));
  }
  // A SYN can come with data or a window delta, so the new stream goes on through the checks
  // below.
  if (h.flags & kFlagSyn) {
    if (auto r = acceptStream(h); !r) return r;
  }
  frame_ = h;
  Stream* s = find(h.stream);
  // Frames for streams we no longer know are late arrivals after a reset; they are skipped.
  if (s != nullptr && data) {
    if (h.length > s->recvWindow) {
      return norvex::Fail(
          norvex::Errorf("%w: %d bytes, %d allowed", ErrWindowExceeded, h.length, s->recvWindow));
    }
    if (h.length > 0 && s->remoteClosed) {
      // Data after the peer's own FIN: the stream is broken, not the session.
      emit(FrameType::kWindowUpdate, kFlagRst, h.stream, 0);
      // The payload is still on its way: payloadLeft_ is set below, and Receive skips the bytes
      // because the stream is gone.
      forget(h.stream);
      push(Event::Kind::kReset, h.stream);
      s = nullptr;
    }
  }
  if (s != nullptr && !data && h.length > 0) {
    // Compared by subtraction because the sum itself could wrap: 10 below the maximum, a delta of
    // 10 passes and 11 fails.
    if (h.length > std::numeric_limits<uint32_t>::max() - s->sendWindow) {
      return norvex::Fail(ErrWindowOverflow);
    }
    s->sendWindow += h.length;
    if (!s->send.empty()) {
      queueSendable(h.stream, *s);
      // This may send the FIN and forget the stream, so s must not be used afterwards.
      flush();
    }
  }
  payloadLeft_ = data ? h.length : 0;
  if (payloadLeft_ == 0) finishFrame();
  return {};
}

// FIN and RST take effect only after the frame's payload, so bytes sent along with a FIN are
// queued before the end is reported.
void Session::finishFrame() {
  const uint32_t id = frame_.stream;
  Stream* s = find(id);
  if (s == nullptr) return;
  if (frame_.flags & kFlagRst) {
    forget(id);
    push(Event::Kind::kReset, id);
    return;
  }
  if ((frame_.flags & kFlagFin) && !s->remoteClosed) {
    s->remoteClosed = true;
    push(Event::Kind::kRemoteClosed, id);
    maybeRemove(id);
  }
}

// A stream goes once both FINs have passed and its received bytes are read; removing it sooner
// would lose unread data.
void Session::maybeRemove(uint32_t id) {
  Stream* s = find(id);
  if (s != nullptr && s->finSent && s->remoteClosed && s->recv.empty()) forget(id);
}

void Session::queueSendable(uint32_t id, Stream& s) {
  // The flag keeps a stream from standing in the queue twice and getting extra turns.
  if (s.sendable) return;
  s.sendable = true;
  sendable_.push_back(id);
}

// Streams take turns of one frame. With maxFrame 4 and ample room, A holding 10 bytes and B
// holding 3 send A4, B3, A4, A2.
void Session::flush() {
  while (!sendable_.empty() && outputRoom() > 0) {
    const uint32_t id = sendable_.front();
    sendable_.pop_front();
    Stream* s = find(id);
    if (s == nullptr) continue;
    if (s->sendWindow == 0 || s->send.empty()) {
      // Back in the queue when a window update arrives.
      s->sendable = false;
      continue;
    }
    const size_t n =
        std::min({s->send.size(), size_t{s->sendWindow}, size_t{config_.maxFrame}, outputRoom()});
    emitData(id, *s, s->send.view().first(n));
    // Only after emitData has copied the bytes, since the view points into this queue.
    s->send.consume(n);
    if (!s->send.empty()) {
      sendable_.push_back(id);
      continue;
    }
    s->sendable = false;
    // CloseWrite left the FIN to this point because bytes were still queued ahead of it.
    if (s->localClosed && !s->finSent) {
      sendFin(id, *s);
      maybeRemove(id);
    }
  }
}

void Session::notifyWritable() {
  std::erase_if(blocked_, [this](uint32_t id) {
    Stream* s = find(id);
    if (s == nullptr || !s->wantWritable) return true;
    if (Writable(id) == 0) return false;
    s->wantWritable = false;
    push(Event::Kind::kWritable, id);
    return true;
  });
}

void Session::ConsumeOutput(size_t n) {
  out_.consume(n);
  // Queued bytes get the freed room first; blocked writers are then told of what remains.
  flush();
  notifyWritable();
}

void Session::TakeOutput(std::vector<uint8_t>& into) {
  out_.take(into);
  // This can fill the output again, so one call need not empty the session.
  flush();
  notifyWritable();
}

norvex::Result<uint32_t> Session::OpenStream() {
  if (failure_) return norvex::Fail(*failure_);
  if (localGoAway_ || remoteGoAway_) return norvex::Fail(ErrGoingAway);
  if (streams_.size() >= config_.maxStreams || nextId_ > std::numeric_limits<uint32_t>::max()) {
    return norvex::Fail(ErrTooManyStreams);
  }
  if (!reserveStream()) return norvex::Fail(ErrMemoryLimit);
  const auto id = static_cast<uint32_t>(nextId_);
  nextId_ += 2;
  streams_.emplace(id, Stream{});
  // The id is usable at once; nothing here waits for the peer's ACK.
  emit(FrameType::kWindowUpdate, kFlagSyn, id, 0);
  return id;
}

// Held is what the peer may still send plus what is unread; the rest of the window has been read
// and can be granted again, once it is at least half, to save frames. With a window of 512 KiB,
// 200 open and 56 unread, held is 256 and 256 is granted.
void Session::maybeGrantWindow(uint32_t id, Stream& s) {
  if (s.remoteClosed) return;  // nothing more will come
  const uint32_t held = s.recvWindow + static_cast<uint32_t>(s.recv.size());
  if (s.window - held < s.window / 2) return;
  MemoryBudget* budget = config_.budget.get();
  // Growth stays out of the last quarter, which remains for new streams. With a limit of 400 and
  // 250 used, windows can grow by 50 at most.
  const size_t keep = budget ? budget->Limit() / 4 : 0;
  if (budget && s.window > kInitialWindow && budget->Available() < keep) {
    // The host runs short: this stream gives back what it holds beyond the initial window.
    const uint32_t smaller = std::max(kInitialWindow, held);
    // Granted credit cannot be recalled, so the window never drops below held. From 1024 with an
    // initial 256, held 300 leaves 300 and grants nothing; held 100 leaves 256 and grants 156.
    budget->Release(s.window - smaller);
    s.window = smaller;
  } else if (s.recv.empty() && s.window < config_.maxWindow) {
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.window} * 2, config_.maxWindow)) -
        s.window;
    s.window += budget ? static_cast<uint32_t>(budget->ReserveBelow(want, keep)) : want;
  }
  const uint32_t delta = s.window - held;
  if (delta == 0) return;
  s.recvWindow += delta;
  emit(FrameType::kWindowUpdate, 0, id, delta);
}

norvex::Result<ReadResult> Session::Read(uint32_t stream, std::span<uint8_t> buf) {
  if (failure_) return norvex::Fail(*failure_);
  Stream* s = find(stream);
  if (s == nullptr) return norvex::Fail(ErrUnknownStream);
  ReadResult r;
  r.n = s->recv.read(buf);
  // Cleared even when buf was too small for everything: bytes left behind raise no new event until
  // more arrive, so callers should read on.
  s->readableSignaled = false;
  maybeGrantWindow(stream, *s);
  // Worked out before maybeRemove, which may free s. It can be true together with the last bytes.
  r.eof = s->remoteClosed && s->recv.empty();
  maybeRemove(stream);
  return r;
}

size_t Session::Writable(uint32_t stream) const {
  const Stream* s = find(stream);
  if (s == nullptr || s->localClosed || failure_) return 0;
  // Bytes may bypass the queue only when it is empty, or they would overtake older ones. With
  // window 10, ample room and an empty queue of 50, the answer is 60; with 20 queued it is 30.
  size_t direct = s->send.empty() ? std::min(size_t{s->sendWindow}, outputRoom()) : 0;
  return direct + (config_.writeQueue - std::min(config_.writeQueue, s->send.size()));
}

norvex::Result<size_t> Session::Write(uint32_t stream, std::span<const uint8_t> data) {
  if (failure_) return norvex::Fail(*failure_);
  Stream* s = find(stream);
  if (s == nullptr) return norvex::Fail(ErrUnknownStream);
  if (s->localClosed) return norvex::Fail(ErrWriteClosed);
  size_t taken = 0;
  if (s->send.empty()) {
    // Straight into the output: the bytes are copied once on their way out.
    taken = std::min({data.size(), size_t{s->sendWindow}, outputRoom()});
    emitData(stream, *s, data.first(taken));
  }
  const size_t room = config_.writeQueue - std::min(config_.writeQueue, s->send.size());
  const size_t queued = std::min(data.size() - taken, room);
  if (queued > 0) {
    s->send.append(data.subspan(taken, queued));
    queueSendable(stream, *s);
    taken += queued;
  }
  // The caller keeps the rest and gets one kWritable when space returns.
  if (taken < data.size() && !s->wantWritable) {
    s->wantWritable = true;
    blocked_.push_back(stream);
  }
  return taken;
}

norvex::Result<void> Session::CloseWrite(uint32_t stream) {
  if (failure_) return norvex::Fail(*failure_);
  Stream* s = find(stream);
  if (s == nullptr) return norvex::Fail(ErrUnknownStream);
  if (s->localClosed) return {};
  s->localClosed = true;
  if (s->send.empty()) {
    sendFin(stream, *s);
    maybeRemove(stream);
  }
  return {};
}

// No event follows, since the caller asked for it; Evict does the same but reports kReset, and
// also works after a failure.
norvex::Result<void> Session::Reset(uint32_t stream) {
  if (failure_) return norvex::Fail(*failure_);
  if (find(stream) == nullptr) return norvex::Fail(ErrUnknownStream);
  emit(FrameType::kWindowUpdate, kFlagRst, stream, 0);
  forget(stream);
  return {};
}

size_t Session::Unread(uint32_t stream) const {
  const Stream* s = find(stream);
  return s == nullptr ? 0 : s->recv.size();
}

void Session::Evict(uint32_t stream) {
  if (find(stream) == nullptr) return;
  emit(FrameType::kWindowUpdate, kFlagRst, stream, 0);
  forget(stream);
  push(Event::Kind::kReset, stream);
}

norvex::Result<uint32_t> Session::Ping() {
  if (failure_) return norvex::Fail(*failure_);
  // Bounds the list when a peer never answers.
  if (pings_.size() >= kMaxPendingPings) return norvex::Fail(ErrTooManyPings);
  const uint32_t opaque = nextPing_++;
  pings_.push_back(opaque);
  emit(FrameType::kPing, kFlagSyn, 0, opaque);
  return opaque;
}

// Open streams carry on; new ones are refused in both directions. Only the first code is sent.
void Session::GoAway(GoAwayCode code) {
  if (localGoAway_) return;
  localGoAway_ = true;
  emit(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
}

}  // namespace p2p::yamux
