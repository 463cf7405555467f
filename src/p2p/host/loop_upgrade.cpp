#include <algorithm>
#include <utility>

#include "p2p/host/loop_internal.h"

namespace p2p::host {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

}  // namespace

void Loop::startConn(const ConnPtr& c) {
  c->rbuf.reset(new uint8_t[kReadChunk]);
  c->timer.expires_after(options_.handshakeTimeout);
  c->timer.async_wait([this, weak = std::weak_ptr<Conn>(c)](const asio::error_code& ec) {
    if (ec || stopped_) return;
    if (auto c = weak.lock(); c && c->stage != Stage::kMuxed) failConn(c, ErrHandshakeTimeout);
  });
  if (c->dir == Direction::kOutbound) {
    auto d = multistream::Dialer::Create({std::string(noise::kProtocolId)});
    c->msDialer.emplace(std::move(*d));
    auto out = c->msDialer->TakeOutput();
    c->outq.insert(c->outq.end(), out.begin(), out.end());
  } else {
    c->msListener.emplace([](std::string_view p) { return p == noise::kProtocolId; });
  }
  startRead(c);
  drive(c);
}

void Loop::onBytes(const ConnPtr& c, std::span<const uint8_t> in) {
  Result<void> r;
  switch (c->stage) {
    case Stage::kSecurity:
      if (c->msDialer) {
        r = c->msDialer->Receive(in);
        if (r && c->msDialer->Done()) {
          auto rest = c->msDialer->TakeRemainder();
          c->msDialer.reset();
          auto hs = noise::Handshake::Initiate(options_.identity, c->expected, c->outq);
          if (!hs) {
            r = Fail(hs.error());
            break;
          }
          c->hs.emplace(std::move(*hs));
          c->stage = Stage::kNoise;
          r = feedNoise(c, rest);
        }
      } else {
        r = c->msListener->Receive(in);
        auto out = c->msListener->TakeOutput();
        c->outq.insert(c->outq.end(), out.begin(), out.end());
        if (r && c->msListener->Done()) {
          auto rest = c->msListener->TakeRemainder();
          c->msListener.reset();
          auto hs = noise::Handshake::Respond(options_.identity);
          if (!hs) {
            r = Fail(hs.error());
            break;
          }
          c->hs.emplace(std::move(*hs));
          c->stage = Stage::kNoise;
          r = feedNoise(c, rest);
        }
      }
      break;
    case Stage::kNoise:
      r = feedNoise(c, in);
      break;
    case Stage::kMuxerSelect:
    case Stage::kMuxed:
      c->plain.clear();
      r = c->secure->Decrypt(in, c->plain);
      if (r) r = feedPlain(c, c->plain);
      break;
    case Stage::kClosed:
      return;
  }
  if (!r) failConn(c, r.error());
}

Result<void> Loop::feedNoise(const ConnPtr& c, std::span<const uint8_t> in) {
  auto used = c->hs->Feed(in, c->outq);
  if (!used) return Fail(used.error());
  if (!c->hs->Done()) return {};
  auto done = c->hs->Finish();
  c->hs.reset();
  if (!done) return Fail(done.error());
  c->secure.emplace(std::move(done->session));
  c->info.remotePeer = PeerIDFromKey(done->remoteKey);
  c->remoteKey = done->remoteKey;
  std::vector<uint8_t> plain;
  if (auto r = c->secure->Decrypt(in.subspan(*used), plain); !r) return r;
  if (done->muxer == noise::MuxerSelection::kYamux) return startMux(c, plain);
  c->stage = Stage::kMuxerSelect;
  if (c->dir == Direction::kOutbound) {
    auto d = multistream::Dialer::Create({std::string(noise::kYamuxProtocol)});
    c->msDialer.emplace(std::move(*d));
    if (auto r = sendSecure(c, c->msDialer->TakeOutput()); !r) return r;
  } else {
    c->msListener.emplace([](std::string_view p) { return p == noise::kYamuxProtocol; });
  }
  return feedPlain(c, plain);
}

Result<void> Loop::feedPlain(const ConnPtr& c, std::span<const uint8_t> plain) {
  if (c->stage == Stage::kMuxed) return c->mux->Receive(plain);
  if (plain.empty()) return {};
  if (c->msDialer) {
    if (auto r = c->msDialer->Receive(plain); !r) return r;
    if (!c->msDialer->Done()) return {};
    auto rest = c->msDialer->TakeRemainder();
    c->msDialer.reset();
    return startMux(c, rest);
  }
  auto r = c->msListener->Receive(plain);
  if (auto s = sendSecure(c, c->msListener->TakeOutput()); !s) return s;
  if (!r) return r;
  if (!c->msListener->Done()) return {};
  auto rest = c->msListener->TakeRemainder();
  c->msListener.reset();
  return startMux(c, rest);
}

Result<void> Loop::sendSecure(const ConnPtr& c, std::span<const uint8_t> plain) {
  if (plain.empty()) return {};
  return c->secure->Encrypt(plain, c->outq);
}

Result<void> Loop::startMux(const ConnPtr& c, std::span<const uint8_t> early) {
  yamux::Config config;
  config.maxStreams = options_.maxStreamsPerConnection;
  config.maxWindow = static_cast<uint32_t>(
      std::clamp<size_t>(options_.maxStreamBuffer, yamux::kInitialWindow, 1u << 30));
  c->mux.emplace(c->dir == Direction::kOutbound ? yamux::Role::kDialer : yamux::Role::kListener,
                 config);
  c->stage = Stage::kMuxed;
  c->timer.cancel();
  if (!early.empty()) {
    if (auto r = c->mux->Receive(early); !r) return r;
  }
  onReady(c);
  return {};
}

void Loop::onReady(const ConnPtr& c) {
  auto& mine = peers_[c->info.remotePeer];
  if (mine.size() >= options_.maxConnectionsPerPeer) {
    if (mine.empty()) peers_.erase(c->info.remotePeer);
    failConn(c, Errorf("%w: %d connections to %s", ErrConnectionLimit,
                       options_.maxConnectionsPerPeer, c->info.remotePeer.String()));
    return;
  }
  mine.push_back(c);
  if (hooks_.peerstore && c->remoteKey) {
    (void)hooks_.peerstore->AddPubKey(c->info.remotePeer, *c->remoteKey);
  }
  if (hooks_.connected) hooks_.connected(c->id, c->info);
  if (!c->dialFor) return;
  auto it = dials_.find(*c->dialFor);
  if (it != dials_.end() && it->second->attempt == c) finishDial(*c->dialFor, c);
}

}  // namespace p2p::host
