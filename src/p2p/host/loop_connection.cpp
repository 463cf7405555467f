#include <utility>

#include "p2p/host/loop_internal.h"
#include "p2p/quic/endpoint.h"

namespace p2p::host {
namespace {

using asio::ip::tcp;
using norvex::Error;
using norvex::Errorf;

}  // namespace

Loop::ConnPtr Loop::addConn(tcp::socket socket, Direction direction,
                            std::optional<crypto::PublicKey> expectedKey,
                            std::optional<std::pair<Multiaddr, Multiaddr>> addrs) {
  auto c = std::make_shared<Conn>(io_, std::move(socket));
  c->id = nextConnId_++;
  c->direction = direction;
  c->expectedKey = expectedKey;
  c->info.direction = direction;
  asio::error_code ec;
  if (addrs) {
    c->info.remoteAddr = std::move(addrs->first);
    c->info.localAddr = std::move(addrs->second);
  } else {
    c->info.remoteAddr = fromEndpoint(c->socket.remote_endpoint(ec));
    c->info.localAddr = fromEndpoint(c->socket.local_endpoint(ec));
  }
  // Reads made once a wait said bytes are there must not block if they are not after all.
  c->socket.non_blocking(true, ec);
  conns_[c->id] = c;
  return c;
}

void Loop::startRead(const ConnPtr& c) {
  if (c->reading || c->closed() || c->readEnd) return;
  const size_t backlog = c->sendQueue.size() + (c->muxer ? c->muxer->Output().size() : 0) +
                         (c->sealing ? c->crypto->plain.size() : 0);
  if (backlog >= kSendBacklog) return;
  // While an opening job runs, what arrives waits behind it in the rest of the buffer.
  if (c->readFill == c->readCap) return;
  c->reading = true;
  if (!c->opening) {
    c->socket.async_read_some(
        asio::buffer(c->readBuffer.get() + c->readFill, c->readCap - c->readFill),
        [this, c](const asio::error_code& ec, size_t n) { onRead(c, ec, n); });
    return;
  }
  // A read under way holds on to its buffer, which the job's end may want to hand on; so while
  // a job runs, the loop waits for bytes and reads them only once they are there.
  c->socket.async_wait(tcp::socket::wait_read, [this, c](const asio::error_code& ec) {
    if (ec || stopped_ || c->closed() || c->lingering) {
      onRead(c, ec, 0);
      return;
    }
    asio::error_code rec;
    const size_t n = c->socket.read_some(
        asio::buffer(c->readBuffer.get() + c->readFill, c->readCap - c->readFill), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      c->reading = false;
      startRead(c);
      return;
    }
    onRead(c, rec, n);
  });
}

void Loop::onRead(const ConnPtr& c, const asio::error_code& ec, size_t n) {
  c->reading = false;
  if (c->lingering && !stopped_) {
    drainLingering(c, ec);
    return;
  }
  if (stopped_ || c->closed()) return;
  if (ec) {
    // The bytes before the end are opened first.
    c->readEnd = ec;
    if (!c->opening) takeRead(c);
    if (!c->closed() && !c->opening) failConn(c, Errorf("read: %s", ec.message()));
    return;
  }
  c->readFill += n;
  if (!c->opening) takeRead(c);
  if (!c->closed()) startRead(c);
}

void Loop::takeRead(const ConnPtr& c) {
  const size_t n = std::exchange(c->readFill, 0);
  if (n == 0) return;
  if (c->stage == Stage::kMuxed && n >= kCryptoOffload) {
    startOpen(c, n);
  } else {
    onReceived(c, std::span<uint8_t>(c->readBuffer.get(), n));
  }
  // Whatever the muxer took here (a frame finished before a batch starts, too) is told to the
  // streams before anything else runs: a stream the muxer forgot on its remote end would read
  // as reset if a call on it came first.
  if (!c->closed()) drive(c);
}

void Loop::startWrite(const ConnPtr& c) {
  if (c->writing || c->sendQueue.empty() || c->closed()) return;
  std::swap(c->sendQueue, c->writeInFlight);
  c->sendQueue.clear();
  c->writing = true;
  asio::async_write(c->socket, asio::buffer(c->writeInFlight),
                    [this, c](const asio::error_code& ec, size_t) {
                      c->writing = false;
                      if (c->lingering && !stopped_) {
                        c->writeInFlight.clear();
                        writeLingering(c, ec);
                        return;
                      }
                      if (stopped_ || c->closed()) return;
                      if (ec) {
                        failConn(c, Errorf("write: %s", ec.message()));
                        return;
                      }
                      c->writeInFlight.clear();
                      drive(c);
                      startRead(c);
                    });
}

void Loop::drive(const ConnPtr& c) {
  if (c->driving || c->closed()) return;
  c->driving = true;
  for (;;) {
    bool progress = false;
    if (c->muxer) {
      while (auto ev = c->muxer->NextEvent()) {
        onMuxerEvent(c, *ev);
        progress = true;
        if (c->closed()) break;
      }
      if (c->closed()) break;
      auto out = c->muxer->Output();
      if (!out.empty() && !c->sealing && c->sendQueue.size() < kWriteBehind) {
        if (out.size() >= kCryptoOffload) {
          startSeal(c);
        } else if (auto r = c->crypto->sealer.Encrypt(out, c->sendQueue); !r) {
          failConn(c, r.error());
          break;
        } else {
          c->muxer->ConsumeOutput(out.size());
        }
        progress = true;
      }
    }
    if (!c->writing && !c->sendQueue.empty()) {
      startWrite(c);
      progress = true;
    }
    if (!progress || c->closed()) break;
  }
  c->driving = false;
}

void Loop::failConn(const ConnPtr& c, const Error& err, bool flush) {
  if (c->closed()) return;
  const bool ready = c->stage == Stage::kMuxed;
  c->stage = Stage::kClosed;
  bool keepOpen = false;
  if (flush && c->muxer && c->crypto) {
    auto out = c->muxer->Output();
    if (c->sealing) {
      // The sealer is out on a job: our last words follow its frames once it reports.
      c->lastWords.assign(out.begin(), out.end());
    } else if (!out.empty() && c->crypto->sealer.Encrypt(out, c->sendQueue)) {
      c->muxer->ConsumeOutput(out.size());
    }
    keepOpen = c->writing || !c->sendQueue.empty() || !c->lastWords.empty();
  }
  c->upgradeTimer.cancel();
  if (!keepOpen) {
    asio::error_code ignored;
    c->socket.close(ignored);
  }
  conns_.erase(c->id);
  if (ready) {
    auto it = readyConns_.find(c->info.remotePeer);
    if (it != readyConns_.end()) {
      std::erase(it->second, c);
      if (it->second.empty()) readyConns_.erase(it);
    }
  }
  auto handles = std::move(c->streamHandles);
  c->streamHandles.clear();
  const Error streamErr = Errorf("%w: %w", ErrConnectionClosed, err);
  for (auto& [yamuxId, handle] : handles) {
    if (StreamState* s = findStream(handle)) {
      // What arrived before the end stays readable, like data in a socket's buffer.
      while (s->negotiated && !s->readClosed && !s->eof && !s->failure) {
        auto r = muxRead(*c, *s, readScratch_);
        if (!r) break;
        s->earlyData.insert(s->earlyData.end(), readScratch_.begin(), readScratch_.begin() + r->n);
        if (r->eof) s->eof = true;
        if (r->n == 0) break;
      }
      chargeEarly(*s);
      s->conn.reset();
      failStream(*s, streamErr);
    }
  }
  c->multistreamDialer.reset();
  c->multistreamListener.reset();
  c->handshake.reset();
  if (!c->sealing) c->crypto.reset();  // else onSealed still needs it for the last words
  c->muxer.reset();
  if (c->quic) {
    // Its close handler finds the connection closed already.
    auto q = std::move(c->quic);
    q->Close();
  }
  if (keepOpen) linger(c);
  if (c->upgraded) {
    auto upgraded = std::move(c->upgraded);
    c->upgraded = nullptr;
    if (!ready) upgraded(norvex::Fail(err));
  }
  if (c->dialedFor) {
    auto it = dials_.find(*c->dialedFor);
    if (it != dials_.end() && it->second->attemptConn == c) {
      Dial& d = *it->second;
      d.attemptConn.reset();
      d.lastError = err;
      dialNextEndpoint(d);
    }
  }
}

// A closed connection whose last words (our go away) are still to be sent: they go out, then our
// end of the stream, and the socket closes once the remote closes too or kLingerTime passed.
// Meanwhile whatever arrives is read and dropped, so that closing does not reset the connection
// before the remote has read them.
void Loop::linger(const ConnPtr& c) {
  c->lingering = true;
  lingering_[c->id] = c;
  c->upgradeTimer.expires_after(kLingerTime);
  c->upgradeTimer.async_wait([this, weak = std::weak_ptr<Conn>(c)](const asio::error_code& ec) {
    if (ec || stopped_) return;
    if (auto c = weak.lock()) closeLingering(c);
  });
  if (!c->writing) writeLingering(c, {});
  if (!c->reading) drainLingering(c, {});
}

void Loop::writeLingering(const ConnPtr& c, const asio::error_code& ec) {
  if (!c->lingering) return;
  if (ec) {
    closeLingering(c);
    return;
  }
  if (c->sendQueue.empty()) {
    if (c->sealing) return;  // on again once the job's frames are in
    asio::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  std::swap(c->sendQueue, c->writeInFlight);
  c->sendQueue.clear();
  c->writing = true;
  asio::async_write(c->socket, asio::buffer(c->writeInFlight),
                    [this, c](const asio::error_code& e, size_t) {
                      c->writing = false;
                      c->writeInFlight.clear();
                      if (!stopped_) writeLingering(c, e);
                    });
}

void Loop::drainLingering(const ConnPtr& c, const asio::error_code& ec) {
  if (!c->lingering) return;
  if (ec) {
    closeLingering(c);
    return;
  }
  c->reading = true;
  c->socket.async_read_some(asio::buffer(c->readBuffer.get(), c->readCap),
                            [this, c](const asio::error_code& e, size_t) {
                              c->reading = false;
                              if (!stopped_) drainLingering(c, e);
                            });
}

void Loop::closeLingering(const ConnPtr& c) {
  if (!c->lingering) return;
  c->lingering = false;
  c->upgradeTimer.cancel();
  asio::error_code ignored;
  c->socket.close(ignored);
  lingering_.erase(c->id);
}

void Loop::onRemoteGoAway(const ConnPtr& c) {
  c->remoteGoAway = true;
  closeIfGoneAway(c);
}

void Loop::closeIfGoneAway(const ConnPtr& c) {
  // Without streams a connection the remote is leaving serves nothing more; the remote usually
  // closes it itself, a hostile one might keep it to hold one of our connection slots.
  if (!c->closed() && c->remoteGoAway && c->streamHandles.empty()) {
    failConn(c, ErrRemoteGoAway);
  }
}

Loop::ConnPtr Loop::readyConnTo(const PeerID& peer, bool allowLimited) const {
  auto it = readyConns_.find(peer);
  if (it == readyConns_.end()) return nullptr;
  ConnPtr limited;
  for (const auto& c : it->second) {
    if (c->closed() || c->remoteGoAway) continue;
    if (isDirect(c->info)) return c;
    if (!limited) limited = c;
  }
  return allowLimited ? limited : nullptr;
}

}  // namespace p2p::host
