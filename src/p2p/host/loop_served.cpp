#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

}  // namespace

void Loop::serveOnLoop(std::string protocol, LoopService service) {
  assertOnLoop();
  handlers_.erase(protocol);
  firstMessages_.erase(protocol);
  loopServices_[std::move(protocol)] = std::make_shared<const LoopService>(std::move(service));
}

void Loop::fetchOn(uint64_t conn, std::string protocol, size_t limit, norvex::Duration timeout,
                   FetchDone done) {
  assertOnLoop();
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second->stage != Stage::kMuxed) {
    done(Fail(Errorf("new stream: %w", ErrConnectionClosed)));
    return;
  }
  auto once = std::make_shared<FetchDone>(std::move(done));
  auto served = std::make_unique<Served>();
  served->fetchLimit = limit;
  served->fetchDone = once;
  auto op = std::make_shared<Op<Stream>>();
  openStream(op, it->second, protocol, std::move(served), timeout);
  // A stream that failed at once was never in the table, so nothing else told done.
  if (op->Settled() && *once) {
    auto r = op->Wait();
    auto fn = std::move(*once);
    *once = nullptr;
    fn(Fail(r ? ErrStreamClosed : r.error()));
  }
}

void Loop::startServing(StreamState& s, std::shared_ptr<const LoopService> service) {
  ConnPtr c = s.conn;
  if (!s.served) s.served = std::make_unique<Served>();
  Served& v = *s.served;
  v.service = service;
  if (!service) {
    // A fetch: our side has nothing to say.
    s.writeClosed = true;
    if (auto r = muxCloseWrite(*c, s); !r) {
      resetServed(s, r.error());
      return;
    }
    serveStep(s);
    return;
  }
  if (service->maxPerPeer > 0) {
    size_t& held = servedPerPeer_[s.peer][s.protocol];
    if (held >= service->maxPerPeer) {
      resetServed(s, ErrStreamReset);
      return;
    }
    ++held;
    v.counted = true;
  }
  armLimit(s, norvex::Context::Clock::now() + service->idle);
  if (service->receive) {
    v.fetchLimit = service->receiveLimit;
    v.fetchDone = std::make_shared<FetchDone>(
        [receive = service->receive, info = c->info](Result<norvex::Bytes> got) {
          if (got) receive(info, std::move(*got));
        });
  } else if (service->announce) {
    auto msg = service->announce(c->info);
    if (!msg) {
      resetServed(s, msg.error());
      return;
    }
    v.out = std::move(*msg);
    v.finishing = true;
  }
  serveStep(s);
}

void Loop::serveStep(StreamState& s) {
  ConnPtr c = s.conn;
  if (!c || c->closed() || s.failure || !s.served || s.readClosed) return;
  Served& v = *s.served;
  const LoopService* service = v.service.get();
  // A fetch, or a service that receives: everything up to the end is kept and handed over.
  const bool gather = service == nullptr || service->receive;
  for (;;) {
    // What we owe goes out first; until it has, the remote's bytes wait in its window.
    if (!v.out.empty()) {
      auto n = muxWrite(*c, s, v.out);
      if (!n) {
        resetServed(s, n.error());
        return;
      }
      v.out.erase(v.out.begin(), v.out.begin() + static_cast<ptrdiff_t>(*n));
      if (!v.out.empty()) return;  // on again when the stream is writable
    }
    if (v.finishing) {
      finishServed(s);
      return;
    }
    const bool early = s.earlyDataRead < s.earlyData.size();
    if (s.eof && !early) {
      if (gather) {
        auto once = std::move(v.fetchDone);
        norvex::Bytes got = std::move(v.in);
        finishServed(s);
        if (once && *once) {
          auto fn = std::move(*once);
          *once = nullptr;
          fn(std::move(got));
        }
        return;
      }
      finishServed(s);  // a partial block at the end is dropped, as a reader of whole ones does
      return;
    }
    std::vector<uint8_t> earlyBytes;
    std::span<const uint8_t> got;
    if (early) {
      // The bytes that came with the negotiation, before the end that may have come with them.
      earlyBytes.assign(s.earlyData.begin() + static_cast<ptrdiff_t>(s.earlyDataRead),
                        s.earlyData.end());
      s.earlyData = {};
      s.earlyDataRead = 0;
      got = earlyBytes;
    } else {
      auto r = muxRead(*c, s, readScratch_);
      if (!r) {
        resetServed(s, r.error());
        return;
      }
      if (r->eof) s.eof = true;
      if (r->n == 0 && !r->eof) return;  // more to come
      got = std::span<const uint8_t>(readScratch_.data(), r->n);
    }
    if (gather) {
      if (v.in.size() + got.size() > v.fetchLimit) {
        resetServed(s, Errorf("read: more than %d bytes", v.fetchLimit));
        return;
      }
      v.in.insert(v.in.end(), got.begin(), got.end());
    } else if (service->echoBlock > 0) {
      v.in.insert(v.in.end(), got.begin(), got.end());
      const size_t whole = v.in.size() / service->echoBlock * service->echoBlock;
      if (whole > 0) {
        v.out.insert(v.out.end(), v.in.begin(), v.in.begin() + static_cast<ptrdiff_t>(whole));
        v.in.erase(v.in.begin(), v.in.begin() + static_cast<ptrdiff_t>(whole));
        armLimit(s, norvex::Context::Clock::now() + service->idle);
      }
    }
    // An announcing service drops what the remote says.
  }
}

void Loop::finishServed(StreamState& s) {
  ConnPtr c = s.conn;
  uncountServed(s);
  armLimit(s, {});
  if (!s.writeClosed) {
    s.writeClosed = true;
    if (c && !c->closed() && !s.failure) (void)muxCloseWrite(*c, s);
  }
  s.readClosed = true;
  s.released = true;
  s.heldByStream = false;
  serviceRead(s);  // drains until the remote's end, then forgets the stream
}

void Loop::resetServed(StreamState& s, const norvex::Error& err) {
  ConnPtr c = s.conn;
  if (!s.failure) s.failure = err;
  if (c && !c->closed()) muxReset(*c, s);
  dropStream(s.handle);
}

void Loop::uncountServed(StreamState& s) {
  if (!s.served || !s.served->counted) return;
  s.served->counted = false;
  auto peer = servedPerPeer_.find(s.peer);
  if (peer == servedPerPeer_.end()) return;
  auto held = peer->second.find(s.protocol);
  if (held != peer->second.end() && --held->second == 0) peer->second.erase(held);
  if (peer->second.empty()) servedPerPeer_.erase(peer);
}

}  // namespace p2p::host
