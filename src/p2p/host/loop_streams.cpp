#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Error;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

}  // namespace

// A read from the muxer; a stream it forgot after the remote's end reads as that end.
Result<yamux::ReadResult> muxRead(Conn& c, const StreamState& s, std::span<uint8_t> buf) {
  auto r = c.mux->Read(s.id, buf);
  if (!r && s.remoteFin && norvex::IsError(r.error(), yamux::ErrUnknownStream)) {
    return yamux::ReadResult{.n = 0, .eof = true};
  }
  return r;
}

void Loop::newStreamOn(std::shared_ptr<Op<Stream>> op, uint64_t conn, std::string protocol) {
  auto it = conns_.find(conn);
  if (it == conns_.end() || it->second->stage != Stage::kMuxed) {
    op->Settle(Fail(Errorf("new stream: %w", ErrConnectionClosed)));
    return;
  }
  openStream(op, it->second, protocol);
}

void Loop::openStream(std::shared_ptr<Op<Stream>> op, const ConnPtr& c,
                      const std::string& protocol) {
  auto dialer = multistream::Dialer::Create({protocol});
  if (!dialer) {
    op->Settle(Fail(Errorf("new stream: %w", dialer.error())));
    return;
  }
  auto id = c->mux->OpenStream();
  if (!id) {
    op->Settle(Fail(Errorf("new stream: %w", id.error())));
    return;
  }
  auto s = std::make_unique<StreamState>();
  s->handle = nextStream_++;
  s->conn = c;
  s->peer = c->info.remotePeer;
  s->id = *id;
  s->outbound = true;
  s->protocol = protocol;
  s->msd.emplace(std::move(*dialer));
  s->opening = op;
  // The header and the proposal go out together.
  auto out = s->msd->TakeOutput();
  auto written = c->mux->Write(*id, out);
  if (!written || *written < out.size()) {
    (void)c->mux->Reset(*id);
    op->Settle(Fail(Errorf("new stream: %w",
                           written ? norvex::NewError("muxer buffer full") : written.error())));
    drive(c);
    return;
  }
  const uint64_t handle = s->handle;
  c->streams[*id] = handle;
  streams_[handle] = std::move(s);
  op->onCancel = [this, handle](const Error& e) {
    StreamState* s = findStream(handle);
    if (s == nullptr || !s->opening) return;
    auto opening = std::move(s->opening);
    ConnPtr c = s->conn;
    if (c && !c->closed()) (void)c->mux->Reset(s->id);
    dropStream(handle);
    opening->Settle(Fail(e));
    if (c) drive(c);
  };
  drive(c);
}

StreamState* Loop::findStream(uint64_t handle) {
  auto it = streams_.find(handle);
  return it == streams_.end() ? nullptr : it->second.get();
}

Stream Loop::makeStream(StreamState& s) {
  return Stream(shared_from_this(), s.handle, s.protocol, s.conn->info);
}

void Loop::onEvent(const ConnPtr& c, const yamux::Event& ev) {
  using Kind = yamux::Event::Kind;
  if (ev.kind == Kind::kStreamOpened) {
    auto s = std::make_unique<StreamState>();
    s->handle = nextStream_++;
    s->conn = c;
    s->peer = c->info.remotePeer;
    s->id = ev.stream;
    s->msl.emplace([this](std::string_view p) { return handlers_.contains(std::string(p)); });
    c->streams[ev.stream] = s->handle;
    streams_[s->handle] = std::move(s);
    return;
  }
  auto it = c->streams.find(ev.stream);
  if (it == c->streams.end()) return;
  StreamState* s = findStream(it->second);
  if (s == nullptr) return;
  switch (ev.kind) {
    case Kind::kRemoteClosed:
      s->remoteFin = true;
      [[fallthrough]];
    case Kind::kReadable:
      if (s->negotiated) {
        serviceRead(*s);
      } else {
        negotiate(*s);
      }
      break;
    case Kind::kReset:
      failStream(*s, ErrStreamReset);
      break;
    case Kind::kWritable:
      serviceWrite(*s);
      break;
    default:
      break;
  }
}

void Loop::negotiate(StreamState& s) {
  ConnPtr c = s.conn;
  auto done = [&] { return s.msd ? s.msd->Done() : s.msl->Done(); };
  std::optional<Error> failed;
  while (!done()) {
    auto r = muxRead(*c, s, scratch_);
    if (!r) {
      failed = r.error();
      break;
    }
    if (r->n == 0 && !r->eof) return;  // more to come
    std::span<const uint8_t> got(scratch_.data(), r->n);
    if (s.msd) {
      if (auto f = s.msd->Receive(got); !f) {
        failed = f.error();
        break;
      }
    } else {
      auto f = s.msl->Receive(got);
      auto out = s.msl->TakeOutput();
      if (!out.empty()) {
        auto w = c->mux->Write(s.id, out);
        if (!w || *w < out.size()) {
          failed = w ? norvex::NewError("muxer buffer full") : w.error();
          break;
        }
      }
      if (!f) {
        failed = f.error();
        break;
      }
    }
    if (r->eof) {
      s.eof = true;
      break;
    }
  }
  if (!failed && done()) {
    negotiated(s);
    return;
  }
  Error err = failed ? *failed : ErrNegotiationEnded;
  if (s.outbound) {
    err = norvex::IsError(err, multistream::ErrNotSupported)
              ? Errorf("%w: [%s]", ErrProtocolNotSupported, s.protocol)
              : Errorf("negotiate %s: %w", s.protocol, err);
  }
  (void)c->mux->Reset(s.id);
  auto opening = std::move(s.opening);
  dropStream(s.handle);
  if (opening) opening->Settle(Fail(err));
}

void Loop::negotiated(StreamState& s) {
  s.negotiated = true;
  if (s.msd) {
    s.early = s.msd->TakeRemainder();
    s.protocol = s.msd->Protocol();
  } else {
    s.early = s.msl->TakeRemainder();
    s.protocol = s.msl->Protocol();
  }
  s.msd.reset();
  s.msl.reset();
  if (s.outbound) {
    auto opening = std::move(s.opening);
    s.handedOut = true;
    opening->Settle(makeStream(s));
    return;
  }
  auto it = handlers_.find(s.protocol);
  size_t& held = handlerStreams_[s.conn->info.remotePeer];
  if (it != handlers_.end() && held < options_.maxInboundStreamsPerPeer) {
    WorkerPool::Task task = [handler = it->second, stream = makeStream(s)]() mutable {
      try {
        (*handler)(std::move(stream));
      } catch (...) {
        // A handler that throws loses its stream (reset as it goes), not the worker.
      }
    };
    s.handedOut = true;
    if (pool_.TryPush(task)) {
      ++held;
      s.counted = true;
      return;
    }
    s.handedOut = false;
  }
  if (held == 0) handlerStreams_.erase(s.conn->info.remotePeer);
  // No handler any more, or every worker busy and the queue full.
  (void)s.conn->mux->Reset(s.id);
  dropStream(s.handle);
}

void Loop::failStream(StreamState& s, const Error& err) {
  if (!s.failure) s.failure = err;
  if (norvex::IsError(err, ErrStreamReset)) {
    s.early = {};
    s.eof = false;
  }
  if (s.readOp && !s.readClosed) serviceRead(s);  // from data still held, the end, or the error
  settleRead(s, Fail(*s.failure));
  settleWrite(s, Fail(*s.failure));
  if (s.opening) {
    auto opening = std::move(s.opening);
    opening->Settle(Fail(*s.failure));
  }
  if (!s.handedOut) dropStream(s.handle);
}

void Loop::dropStream(uint64_t handle) {
  auto it = streams_.find(handle);
  if (it == streams_.end()) return;
  StreamState& s = *it->second;
  if (s.counted) {
    auto held = handlerStreams_.find(s.peer);
    if (held != handlerStreams_.end() && --held->second == 0) handlerStreams_.erase(held);
  }
  if (s.conn) s.conn->streams.erase(s.id);
  streams_.erase(it);
}

}  // namespace p2p::host
