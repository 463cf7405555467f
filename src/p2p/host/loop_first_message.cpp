#include <algorithm>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {

void Loop::holdForFirstMessage(StreamState& s, std::shared_ptr<StreamHandler> handler,
                               const FirstMessage& first) {
  auto waiting = std::make_unique<StreamState::Waiting>();
  waiting->handler = std::move(handler);
  if (first.newFramer) waiting->framer = first.newFramer();
  waiting->limit = std::max<size_t>(first.limit, 1);
  norvex::Clock& clock = first.clock != nullptr ? *first.clock : norvex::SystemClock();
  // The clock's call comes from another thread and only queues the check; a loop that is gone
  // or closing drops it.
  waiting->timer = clock.AfterFunc(first.wait, [weak = weak_from_this(), handle = s.handle] {
    if (auto loop = weak.lock()) {
      (void)loop->Post([raw = loop.get(), handle] { raw->firstMessageExpired(handle); });
    }
  });
  // The bytes that came with the negotiation are the message's first ones.
  const bool whole = waiting->framer && !s.earlyData.empty() && waiting->framer(s.earlyData);
  s.firstMessage = std::move(waiting);
  if (whole) {
    handOverFirstMessage(s);
    return;
  }
  firstMessageStep(s);
}

void Loop::firstMessageStep(StreamState& s) {
  StreamState::Waiting& waiting = *s.firstMessage;
  ConnPtr c = s.conn;
  if (!c || c->closed()) return;  // the connection's end fails the stream
  bool whole = false;
  while (!whole && !s.eof && s.earlyData.size() < waiting.limit) {
    const size_t room = std::min(readScratch_.size(), waiting.limit - s.earlyData.size());
    auto r = muxRead(*c, s, std::span(readScratch_).first(room));
    if (!r) {
      // The remote reset it, or its connection failed: nobody is owed an answer.
      if (!s.failure) s.failure = r.error();
      muxReset(*c, s);
      dropStream(s.handle);
      return;
    }
    if (r->n > 0) {
      s.earlyData.insert(s.earlyData.end(), readScratch_.begin(),
                         readScratch_.begin() + static_cast<std::ptrdiff_t>(r->n));
      chargeEarly(s);
      if (waiting.framer) {
        whole = waiting.framer(std::span(s.earlyData).subspan(s.earlyData.size() - r->n));
      }
    }
    if (r->eof) s.eof = true;
    if (r->n == 0 && !r->eof) break;  // more to come
  }
  if (!whole && !s.eof && s.earlyData.size() < waiting.limit) return;
  handOverFirstMessage(s);
}

void Loop::handOverFirstMessage(StreamState& s) {
  std::shared_ptr<StreamHandler> handler = std::move(s.firstMessage->handler);
  s.firstMessage.reset();  // stops the wait
  handToPool(s, std::move(handler));
}

void Loop::firstMessageExpired(uint64_t handle) {
  assertOnLoop();
  StreamState* s = findStream(handle);
  if (s == nullptr || !s->firstMessage) return;
  ConnPtr c = s->conn;
  if (!s->failure) s->failure = ErrDeadline;
  if (c && !c->closed()) muxReset(*c, *s);
  dropStream(handle);
  if (c) drive(c);
}

void Loop::handToPool(StreamState& s, std::shared_ptr<StreamHandler> handler) {
  WorkerPool::Task task = handlerTask(std::move(handler), makeStream(s));
  s.heldByStream = true;
  if (handlerPool_.TryPush(std::hash<PeerID>{}(s.peer), task)) return;
  // Every worker busy and the queue full, as for a new stream that finds no handler thread.
  s.heldByStream = false;
  ConnPtr c = s.conn;
  if (c && !c->closed() && !s.failure) muxReset(*c, s);
  if (!s.failure) s.failure = ErrStreamReset;
  dropStream(s.handle);
}

}  // namespace p2p::host
