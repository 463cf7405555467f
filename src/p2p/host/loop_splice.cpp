/*
 * Joins two negotiated streams so that what one receives is written to the other, both ways,
 * without the bytes leaving the loop. splice claims the streams and runs the first step; later
 * events come back to spliceStep, which runs spliceWay for each direction until neither can go on.
 * Each direction holds one chunk and reads no more until it is written, so a slow sink holds back
 * its source. All ends, whether both directions finished, an error, a limit, the timer or the
 * context, go through spliceEnd, which acts once.
 */
#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// A null stream counts as unusable, so results of findStream can be passed straight in.
bool usable(const StreamState* s) {
  return s != nullptr && s->conn && !s->conn->closed() && !s->failure && s->negotiated;
}

}  // namespace

// Takes over both streams even when it fails: they are reset and dropped, op gets the error and
// done is not called. Once op has settled well, the outcome comes through done.
void Loop::splice(std::shared_ptr<Op<void>> op, uint64_t a, uint64_t b, SpliceOptions options,
                  SpliceDone done, norvex::Context ctx) {
  assertOnLoop();
  StreamState* sa = findStream(a);
  StreamState* sb = findStream(b);
  if (!usable(sa) || !usable(sb) || a == b || sa->splice || sb->splice || sa->pipe || sb->pipe) {
    for (StreamState* s : {sa, sb}) {
      if (s == nullptr) continue;
      ConnPtr c = s->conn;
      if (c && !c->closed() && !s->failure) muxReset(*c, *s);
      if (!s->failure) s->failure = ErrStreamReset;
      dropStream(s->handle);
      if (c) drive(c);
      // With a equal to b both pointers name the stream just dropped, so a second pass would use
      // freed state.
      if (sb == sa) break;
    }
    op->Settle(Fail(Errorf("splice: %w", ErrStreamClosed)));
    return;
  }
  auto sp = std::make_shared<Splice>(io_);
  sp->id = nextSpliceId_++;
  sp->streams[0] = a;
  sp->streams[1] = b;
  sp->options = options;
  // A chunk size of 0 would read nothing and never move a byte.
  if (sp->options.inFlight == 0) sp->options.inFlight = kPipeChunk;
  sp->done = std::move(done);
  for (StreamState* s : {sa, sb}) {
    s->heldByStream = false;
    s->splice = sp;
  }
  splices_[sp->id] = sp;
  if (options.duration > norvex::Duration::zero()) {
    sp->timer.expires_after(options.duration);
    sp->timer.async_wait([this, weak = std::weak_ptr<Splice>(sp)](const asio::error_code& ec) {
      if (ec || stopped_) return;
      if (auto sp = weak.lock(); sp && !sp->ended) spliceEnd(sp, Fail(ErrDeadline));
    });
  }
  // The caller's context ends the splice; its callback only queues that on the loop.
  sp->ctxDone = ctx.OnDone([weak = weak_from_this(), id = sp->id](const norvex::Error& e) {
    auto loop = weak.lock();
    if (!loop) return;
    loop->Post([raw = loop.get(), id, e] {
      auto it = raw->splices_.find(id);
      // The copy is needed: spliceEnd erases the map entry, and a reference into the map would die
      // with it.
      if (it != raw->splices_.end()) raw->spliceEnd(std::shared_ptr<Splice>(it->second), Fail(e));
    });
  });
  op->Settle({});
  spliceStep(sp);
}

void Loop::spliceStep(const std::shared_ptr<Splice>& sp) {
  if (sp->ended) return;
  // A step may drive a connection whose events come back here: they are taken by this step.
  if (sp->stepping) {
    sp->again = true;
    return;
  }
  sp->stepping = true;
  do {
    sp->again = false;
    // A false result means that spliceEnd has already run, so the other direction must not be
    // touched.
    if (!spliceWay(sp, 0) || !spliceWay(sp, 1)) break;
  } while (sp->again);
  sp->stepping = false;
  if (sp->ended) return;
  if (sp->ways[0].ended && sp->ways[1].ended) {
    spliceEnd(sp, {});
    return;
  }
  // Sends on what the step wrote. Streams are found by handle each time, as driving one connection
  // may drop the other stream.
  for (uint64_t handle : sp->streams) {
    if (StreamState* s = findStream(handle); s && s->conn) drive(s->conn);
  }
}

// Moves data from streams[dir] to the other stream until one side has to wait. False means the
// splice has ended; true covers both waiting and a finished direction.
bool Loop::spliceWay(const std::shared_ptr<Splice>& sp, int dir) {
  Splice::Way& w = sp->ways[dir];
  if (w.ended) return true;
  StreamState* from = findStream(sp->streams[dir]);
  StreamState* to = findStream(sp->streams[1 - dir]);
  if (!usable(from) || !usable(to)) {
    const StreamState* gone = usable(from) ? to : from;
    spliceEnd(sp, Fail(gone && gone->failure ? *gone->failure : ErrStreamReset));
    return false;
  }
  for (;;) {
    // With a chunk of 1,000 bytes of which the sink took 600, sent is 600 and the next step goes
    // on with the last 400.
    if (w.sent < w.buf.size()) {
      auto n = muxWrite(*to->conn, *to, std::span<const uint8_t>(w.buf).subspan(w.sent));
      if (!n) {
        spliceEnd(sp, Fail(n.error()));
        return false;
      }
      w.sent += *n;
      if (w.sent < w.buf.size()) return true;  // on again when the sink is writable
    }
    w.buf.resize(sp->options.inFlight);
    size_t n = 0;
    // Bytes that came with the negotiation precede anything still in the stream, so they are used
    // up first.
    if (from->earlyDataRead < from->earlyData.size()) {
      n = std::min(w.buf.size(), from->earlyData.size() - from->earlyDataRead);
      std::memcpy(w.buf.data(), from->earlyData.data() + from->earlyDataRead, n);
      from->earlyDataRead += n;
      if (from->earlyDataRead == from->earlyData.size()) {
        from->earlyData = {};
        from->earlyDataRead = 0;
      }
      chargeEarly(*from);
    } else if (!from->eof) {
      auto r = muxRead(*from->conn, *from, w.buf);
      if (!r) {
        spliceEnd(sp, Fail(r.error()));
        return false;
      }
      n = r->n;
      if (r->eof) from->eof = true;
    }
    w.buf.resize(n);
    w.sent = 0;
    if (n > 0) {
      w.total += n;
      // Counted before writing: with a limit of 1,000, reads of 600 and 500 make 1,100 and the
      // second chunk is not passed on. Exactly 1,000 is allowed.
      if (sp->options.dataPerDirection > 0 && w.total > sp->options.dataPerDirection) {
        spliceEnd(sp, Fail(ErrSpliceDataLimit));
        return false;
      }
      continue;
    }
    // Reached only with nothing left to write, so data that arrived together with the end has gone
    // out first.
    if (from->eof) {
      // The source's end goes on as the sink's; the other direction may go on.
      w.ended = true;
      to->writeClosed = true;
      if (auto r = muxCloseWrite(*to->conn, *to); !r) {
        spliceEnd(sp, Fail(r.error()));
        return false;
      }
    }
    return true;  // more to come
  }
}

void Loop::spliceEnd(const std::shared_ptr<Splice>& sp, Result<void> how) {
  if (sp->ended) return;
  sp->ended = true;
  sp->timer.cancel();
  splices_.erase(sp->id);
  for (uint64_t handle : sp->streams) {
    StreamState* s = findStream(handle);
    if (s == nullptr) continue;
    // The streams let go of the splice before they are reset or drained, so events from that no
    // longer lead back to it.
    s->splice.reset();
    ConnPtr c = s->conn;
    const bool live = c && !c->closed() && !s->failure;
    if (!how) {
      if (live) muxReset(*c, *s);
      if (!s->failure) s->failure = ErrStreamReset;
      dropStream(handle);
    } else {
      // Both ways ended: closed here, read to the end there.
      s->released = true;
      s->readClosed = true;
      serviceRead(*s);
    }
    if (c) drive(c);
  }
  // The registration is dropped on the loop, where its callback's work would run.
  norvex::Context::Registration ctxDone = std::move(sp->ctxDone);
  // Moved out and called last, when both streams are dealt with and the splice is out of the
  // table.
  if (auto done = std::move(sp->done)) done(std::move(how));
}

}  // namespace p2p::host
