/*
 * Takes streams from opening through protocol negotiation to their removal. A stream starts in
 * openStream or with a kStreamOpened event and is entered twice: by handle in streams_ and by
 * muxer key in its connection's streamHandles. Muxer events drive negotiateStream until
 * onStreamNegotiated gives the stream to the waiting opener, a loop service or a pool handler;
 * later events go to whichever of these is in charge. dropStream undoes both entries, the memory
 * charge and the per-peer count, and frees the state, so a StreamState reference must not be used
 * after it.
 */
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Error;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

}  // namespace

// The stream is moved out to the handler when the task runs, so a task is good for one run.
WorkerPool::Task handlerTask(std::shared_ptr<StreamHandler> handler, Stream stream) {
  return [handler = std::move(handler), stream = std::move(stream)]() mutable {
    try {
      (*handler)(std::move(stream));
    } catch (...) {
      // A handler that throws loses its stream (reset as it goes), not the worker.
    }
  };
}

// A read from the muxer. The muxer forgets a stream once it is closed both ways and read up, or
// reset; the frames of a batch are all fed before its events reach the streams, so a read may
// meet a forgotten stream before its end or its reset is told. Our own resets never read here.
Result<yamux::ReadResult> muxRead(Conn& c, const StreamState& s, std::span<uint8_t> buf) {
  if (s.quic) return quicRead(s, buf);
  auto r = c.muxer->Read(s.yamuxId, buf);
  if (!r && norvex::IsError(r.error(), yamux::ErrUnknownStream)) {
    // With the remote's end already announced, a forgotten stream has simply been read up;
    // otherwise it reads as a reset.
    if (s.remoteFin) return yamux::ReadResult{.n = 0, .eof = true};
    return Fail(ErrStreamReset);
  }
  return r;
}

// May take fewer bytes than given. serviceWrite keeps the rest for later, while opening and
// negotiation treat a short write as a failure.
Result<size_t> muxWrite(Conn& c, StreamState& s, std::span<const uint8_t> data) {
  if (s.quic) return quicWrite(s, data);
  return c.muxer->Write(s.yamuxId, data);
}

Result<void> muxCloseWrite(Conn& c, StreamState& s) {
  if (s.quic) {
    quicCloseWrite(s);
    return {};
  }
  return c.muxer->CloseWrite(s.yamuxId);
}

void muxReset(Conn& c, StreamState& s) {
  if (s.quic) {
    quicReset(s);
    return;
  }
  (void)c.muxer->Reset(s.yamuxId);
}

// Counts only what the muxer holds; bytes left over from negotiation are in earlyData and are
// counted by the callers.
size_t muxUnread(const Conn& c, const StreamState& s) {
  return s.quic ? quicUnread(s) : c.muxer->Unread(s.yamuxId);
}

void Loop::newStreamOn(std::shared_ptr<Op<Stream>> op, uint64_t conn, std::string protocol) {
  assertOnLoop();
  auto it = conns_.find(conn);
  // A connection that has not reached kMuxed is refused just like one that is gone.
  if (it == conns_.end() || it->second->stage != Stage::kMuxed) {
    op->Settle(Fail(Errorf("new stream: %w", ErrConnectionClosed)));
    return;
  }
  openStream(op, it->second, protocol);
}

void Loop::openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c,
                      const std::string& protocol) {
  openStream(std::move(op), c, protocol, nullptr, {});
}

// Sends the protocol proposal and returns; op settles later, when negotiation ends, or through a
// cancel or the limit. The limit applies only to a stream with served.
void Loop::openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c, const std::string& protocol,
                      std::unique_ptr<Served> served, norvex::Duration limit) {
  auto dialer = multistream::Dialer::Create({protocol});
  if (!dialer) {
    op->Settle(Fail(Errorf("new stream: %w", dialer.error())));
    return;
  }
  // A QUIC stream comes once the peer gives credit for it; until then it has a key of ours.
  auto yamuxId = c->quic ? Result<uint32_t>(c->nextStreamKey++) : c->muxer->OpenStream();
  if (!yamuxId) {
    op->Settle(Fail(Errorf("new stream: %w", yamuxId.error())));
    return;
  }
  auto s = std::make_unique<StreamState>();
  s->handle = nextStreamHandle_++;
  s->conn = c;
  s->peer = c->info.remotePeer;
  s->yamuxId = *yamuxId;
  s->outbound = true;
  s->protocol = protocol;
  s->multistreamDialer.emplace(std::move(*dialer));
  s->openOp = op;
  s->served = std::move(served);
  // Must be set before the first write, because muxWrite picks the transport by it.
  if (c->quic) s->quic = std::make_shared<QuicStream>();
  // The header and the proposal go out together.
  auto out = s->multistreamDialer->TakeOutput();
  auto written = muxWrite(*c, *s, out);
  // The stream is in neither table yet, so a reset is enough and the state goes with the
  // unique_ptr.
  if (!written || *written < out.size()) {
    muxReset(*c, *s);
    op->Settle(Fail(Errorf("new stream: %w",
                           written ? norvex::NewError("muxer buffer full") : written.error())));
    drive(c);
    return;
  }
  const uint64_t handle = s->handle;
  c->streamHandles[*yamuxId] = handle;
  // The object stays where it is when its unique_ptr moves into the map, so the reference remains
  // good.
  StreamState& state = *s;
  streams_[handle] = std::move(s);
  if (state.served) armLimit(state, norvex::Context::Clock::now() + limit);
  op->onCancel = [this, handle](const Error& e) {
    StreamState* s = findStream(handle);
    // Once negotiation has taken openOp, a late cancel leaves the stream alone.
    if (s == nullptr || !s->openOp) return;
    auto openOp = std::move(s->openOp);
    ConnPtr c = s->conn;
    if (c && !c->closed()) muxReset(*c, *s);
    dropStream(handle);
    openOp->Settle(Fail(e));
    if (c) drive(c);
  };
  // The request names the stream by handle, so it comes after the entry in streams_.
  if (c->quic) requestQuicStream(c, handle);
  drive(c);
}

// Handles come from a counter and are not reused, so a timer or callback with an old one gets null
// and not some other stream.
StreamState* Loop::findStream(uint64_t handle) {
  auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second.get();
}

Stream Loop::makeStream(StreamState& s) {
  return Stream(shared_from_this(), s.handle, s.protocol, s.conn->info);
}

// A default time clears the limit. limitAt is kept beside the timer because cancel does not stop a
// handler that is already queued.
void Loop::armLimit(StreamState& s, norvex::Context::TimePoint t) {
  s.limitAt = t;
  if (t == norvex::Context::TimePoint{}) {
    if (s.limitTimer) s.limitTimer->cancel();
    return;
  }
  if (!s.limitTimer) s.limitTimer.emplace(io_);
  s.limitTimer->expires_at(t);
  s.limitTimer->async_wait([this, handle = s.handle](const asio::error_code& ec) {
    if (ec || stopped_) return;
    StreamState* s = findStream(handle);
    // A limit moved or cleared after this wait was armed is not this one.
    if (s == nullptr || s->limitAt == norvex::Context::TimePoint{} ||
        norvex::Context::Clock::now() < s->limitAt) {
      return;
    }
    onLimit(*s);
  });
}

void Loop::onLimit(StreamState& s) {
  ConnPtr c = s.conn;
  s.limitAt = {};
  if (s.negotiated && s.served && s.served->service && s.served->service->echoBlock > 0) {
    finishServed(s);  // an idle echo ends as the handler's did, with our end
  } else {
    // Set before dropStream, which passes this failure on to a fetch's callback; without it the
    // fetch would see ErrStreamClosed.
    if (!s.failure) s.failure = ErrDeadline;
    if (c && !c->closed()) muxReset(*c, s);
    // Taken out before dropStream frees the state, and settled once the stream is out of the
    // tables.
    auto openOp = std::move(s.openOp);
    dropStream(s.handle);
    if (openOp) openOp->Settle(Fail(ErrDeadline));
  }
  if (c) drive(c);
}

void Loop::onMuxerEvent(const ConnPtr& c, const yamux::Event& ev) {
  using Kind = yamux::Event::Kind;
  if (ev.kind == Kind::kGoAway) {
    onRemoteGoAway(c);
    return;
  }
  if (ev.kind == Kind::kStreamOpened) {
    auto s = std::make_unique<StreamState>();
    s->handle = nextStreamHandle_++;
    s->conn = c;
    s->peer = c->info.remotePeer;
    s->yamuxId = ev.stream;
    // The names are looked up when the peer proposes one, so handlers added after the stream
    // opened count too.
    s->multistreamListener.emplace([this](std::string_view p) {
      return handlers_.contains(std::string(p)) || loopServices_.contains(std::string(p));
    });
    c->streamHandles[ev.stream] = s->handle;
    StreamState& state = *s;
    streams_[s->handle] = std::move(s);
    // Bounds how long a remote may take to agree on a protocol; onStreamNegotiated clears it.
    armLimit(state, norvex::Context::Clock::now() + kNegotiationTimeout);
    return;
  }
  auto it = c->streamHandles.find(ev.stream);
  // Events can still arrive for a stream that was already dropped here.
  if (it == c->streamHandles.end()) return;
  StreamState* s = findStream(it->second);
  if (s == nullptr) return;
  switch (ev.kind) {
    case Kind::kRemoteClosed:
      // Only announces the end: unread data may come before it, so eof waits until a read gets
      // there.
      s->remoteFin = true;
      [[fallthrough]];
    case Kind::kReadable:
      streamReadable(*s);
      break;
    case Kind::kReset:
      failStream(*s, ErrStreamReset);
      break;
    case Kind::kWritable:
      streamWritable(*s);
      break;
    default:
      break;
  }
}

// The order matters, as a piped or spliced stream may be negotiated too and must not reach
// serviceRead. A served stream closed for reading skips serveStep so that serviceRead can drain
// it.
void Loop::streamReadable(StreamState& s) {
  if (s.pipe) {
    pipeStep(s);
  } else if (s.splice) {
    // The step may drop s and with it s.splice; this copy keeps the splice alive until the step
    // returns.
    spliceStep(std::shared_ptr<Splice>(s.splice));
  } else if (s.negotiated && s.served && !s.readClosed) {
    serveStep(s);
  } else if (s.firstMessage) {
    firstMessageStep(s);
  } else if (s.negotiated) {
    serviceRead(s);
  } else {
    negotiateStream(s);
  }
}

void Loop::streamWritable(StreamState& s) {
  if (s.pipe) {
    pipeStep(s);
  } else if (s.splice) {
    spliceStep(std::shared_ptr<Splice>(s.splice));
  } else if (s.served) {
    serveStep(s);
  } else {
    serviceWrite(s);
  }
}

// Reads until the protocol is agreed, the muxer runs dry or something fails. Progress is kept in
// the dialer or listener, so each readable event carries on where the last one stopped. On failure
// the stream is reset and dropped, and a waiting opener gets the error.
void Loop::negotiateStream(StreamState& s) {
  ConnPtr c = s.conn;
  auto done = [&] {
    return s.multistreamDialer ? s.multistreamDialer->Done() : s.multistreamListener->Done();
  };
  std::optional<Error> failed;
  while (!done()) {
    auto r = muxRead(*c, s, readScratch_);
    if (!r) {
      failed = r.error();
      break;
    }
    if (r->n == 0 && !r->eof) return;  // more to come
    std::span<const uint8_t> got(readScratch_.data(), r->n);
    if (s.multistreamDialer) {
      if (auto fed = s.multistreamDialer->Receive(got); !fed) {
        failed = fed.error();
        break;
      }
    } else {
      auto fed = s.multistreamListener->Receive(got);
      // Output is sent before the result of Receive is looked at, so a reply produced along with
      // an error still goes out.
      auto out = s.multistreamListener->TakeOutput();
      if (!out.empty()) {
        auto written = muxWrite(*c, s, out);
        // Nothing keeps the unsent part of a reply, so a short write ends the negotiation.
        if (!written || *written < out.size()) {
          failed = written ? norvex::NewError("muxer buffer full") : written.error();
          break;
        }
      }
      if (!fed) {
        failed = fed.error();
        break;
      }
    }
    if (r->eof) {
      s.eof = true;
      break;
    }
  }
  // Done is asked again after the loop because the last bytes may come with the remote's end: a
  // peer that proposes and closes at once still gets its protocol.
  if (!failed && done()) {
    onStreamNegotiated(s);
    return;
  }
  Error err = failed ? *failed : ErrNegotiationEnded;
  if (s.outbound) {
    err = norvex::IsError(err, multistream::ErrNotSupported)
              ? Errorf("%w: [%s]", ErrProtocolNotSupported, s.protocol)
              : Errorf("negotiate %s: %w", s.protocol, err);
  }
  muxReset(*c, s);
  if (!s.failure) s.failure = err;
  auto openOp = std::move(s.openOp);
  dropStream(s.handle);
  if (openOp) openOp->Settle(Fail(err));
}

void Loop::onStreamNegotiated(StreamState& s) {
  s.negotiated = true;
  if (s.multistreamDialer) {
    // Bytes read past the negotiation already belong to the protocol. They must be taken before
    // the dialer or listener is reset below.
    s.earlyData = s.multistreamDialer->TakeRemainder();
    s.protocol = s.multistreamDialer->Protocol();
  } else {
    s.earlyData = s.multistreamListener->TakeRemainder();
    s.protocol = s.multistreamListener->Protocol();
  }
  chargeEarly(s);
  s.multistreamDialer.reset();
  s.multistreamListener.reset();
  if (s.outbound && s.served) {
    s.openOp.reset();  // nobody waits for a fetch's stream
    startServing(s, nullptr);
    return;
  }
  if (s.outbound) {
    auto openOp = std::move(s.openOp);
    // From here failStream keeps the state for its holder, who learns of the failure from the next
    // read or write.
    s.heldByStream = true;
    openOp->Settle(makeStream(s));
    return;
  }
  armLimit(s, {});
  if (auto served = loopServices_.find(s.protocol); served != loopServices_.end()) {
    startServing(s, served->second);
    return;
  }
  auto it = handlers_.find(s.protocol);
  // This lookup creates a zero entry for a new peer, which is erased below if no stream gets
  // counted.
  size_t& held = handlerStreamsPerPeer_[s.conn->info.remotePeer];
  // With a maximum of 2, a peer's third stream to a handler is reset while the other two are still
  // open. Loop services, chosen above, are not counted.
  if (it != handlers_.end() && held < options_.maxInboundStreamsPerPeer) {
    if (auto first = firstMessages_.find(s.protocol); first != firstMessages_.end()) {
      ++held;
      // Tells dropStream to take this stream off the peer's count again.
      s.countedForPeer = true;
      holdForFirstMessage(s, it->second, *first->second);
      return;
    }
    WorkerPool::Task task = handlerTask(it->second, makeStream(s));
    s.heldByStream = true;
    // Keyed by the peer's hash, so all of one peer's streams give the pool the same key.
    if (handlerPool_.TryPush(std::hash<PeerID>{}(s.peer), task)) {
      ++held;
      s.countedForPeer = true;
      return;
    }
    s.heldByStream = false;
  }
  if (held == 0) handlerStreamsPerPeer_.erase(s.conn->info.remotePeer);
  // No handler any more, or every worker busy and the queue full.
  muxReset(*s.conn, s);
  dropStream(s.handle);
}

// The first failure is the one kept. Parked operations are settled with it, then the state is
// dropped unless a Stream still holds it or a waiting handler is resumed. The caller must treat s
// as gone.
void Loop::failStream(StreamState& s, const Error& err) {
  if (!s.failure) s.failure = err;
  if (s.splice) {
    // Both ends go: the splice resets the other and drops s.
    spliceEnd(std::shared_ptr<Splice>(s.splice), Fail(err));
    return;
  }
  // A reset throws away unread data and a noted end. After other errors, held bytes can still be
  // read before the error shows.
  if (norvex::IsError(err, ErrStreamReset)) {
    s.earlyData = {};
    s.earlyDataRead = 0;
    s.eof = false;
    chargeEarly(s);
  }
  if (s.readOp && !s.readClosed) serviceRead(s);  // from data still held, the end, or the error
  settleRead(s, Fail(*s.failure));
  settleWrite(s, Fail(*s.failure));
  if (s.openOp) {
    auto openOp = std::move(s.openOp);
    openOp->Settle(Fail(*s.failure));
  }
  if (s.resume) {
    resume(s);  // its handler learns of the failure from its next read
  } else if (!s.heldByStream) {
    dropStream(s.handle);
  }
}

// Does nothing for a handle already dropped, so paths that overlap may both call it.
void Loop::dropStream(uint64_t handle) {
  auto it = streams_.find(handle);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  budget_->Release(s.earlyCharged);
  if (s.countedForPeer) {
    auto held = handlerStreamsPerPeer_.find(s.peer);
    if (held != handlerStreamsPerPeer_.end() && --held->second == 0) {
      handlerStreamsPerPeer_.erase(held);
    }
  }
  ConnPtr conn = s.conn;
  if (conn) conn->streamHandles.erase(s.yamuxId);
  if (s.pipe) {
    // The relayed connection on the other end learns its carrier's end as the socket's.
    asio::error_code ignored;
    s.pipe->socket.close(ignored);
  }
  std::shared_ptr<FetchDone> fetchDone;
  if (s.served) {
    uncountServed(s);
    fetchDone = std::move(s.served->fetchDone);
  }
  // Copied because the state dies on the next line while the callback still needs the error.
  const Error failure = s.failure ? *s.failure : ErrStreamClosed;
  streams_.erase(it);
  // Runs after the erase, so the callback no longer finds the stream. The shared function is
  // cleared first and cannot run twice.
  if (fetchDone && *fetchDone) {
    auto done = std::move(*fetchDone);
    *fetchDone = nullptr;
    done(Fail(failure));
  }
  if (conn && conn->remoteGoAway) {
    // Not from inside the caller's work on the connection.
    asio::post(io_, [this, conn] {
      if (!stopped_) closeIfGoneAway(conn);
    });
  }
}

// Brings the budget in line with the buffer and must follow each change of earlyData. Going from 0
// to 300 bytes transfers 300; emptying the buffer releases 300.
void Loop::chargeEarly(StreamState& s) {
  const size_t now = s.earlyData.size();
  if (now > s.earlyCharged) {
    budget_->Transfer(now - s.earlyCharged);
  } else {
    budget_->Release(s.earlyCharged - now);
  }
  s.earlyCharged = now;
}

// Resets the stream with the most unread bytes, again and again, until need is available or no
// stream is worth it. The result says whether any stream was reset, not whether need was met.
bool Loop::reclaimMemory(size_t need) {
  // Streams with less unread than this are being read; resetting them would punish a reader.
  constexpr size_t kWorthEvicting = 4 * 1024;
  bool freed = false;
  while (budget_->Available() < need) {
    StreamState* victim = nullptr;
    // One below the threshold, as the test is strictly greater: 4096 unread bytes qualify, 4095 do
    // not.
    size_t most = kWorthEvicting - 1;
    for (auto& [handle, s] : streams_) {
      size_t unread = s->earlyData.size() - s->earlyDataRead;
      const bool live = s->conn && !s->conn->closed() && !s->failure;
      if (live) unread += muxUnread(*s->conn, *s);
      if (unread > most) {
        most = unread;
        victim = s.get();
      }
    }
    // The victim is dealt with after the scan, since failStream may erase it from the map being
    // walked.
    if (victim == nullptr) break;
    freed = true;
    victim->earlyData = {};
    victim->earlyDataRead = 0;
    chargeEarly(*victim);
    ConnPtr c = victim->conn;
    if (c && !c->closed() && !victim->failure && victim->quic) {
      muxReset(*c, *victim);
      failStream(*victim, ErrStreamReset);
    } else if (c && !c->closed() && !victim->failure) {
      // The muxer reports the reset as an event, which fails the stream for its holder.
      c->muxer->Evict(victim->yamuxId);
      asio::post(io_, [this, c] {
        if (!stopped_) drive(c);
      });
    } else {
      failStream(*victim, ErrStreamReset);
    }
  }
  return freed;
}

}  // namespace p2p::host
