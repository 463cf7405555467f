/*
 * Takes a connection from its first byte to a running Yamux session. Each read enters at
 * onReceived, which acts on the connection's stage: multistream agrees on Noise, the handshake
 * runs, then Yamux is either settled inside the handshake or negotiated under encryption. Every
 * step may leave bytes that belong to the next one, so each hands its remainder on instead of
 * waiting for another read. Replies gather in the connection's sendQueue in the order they must
 * reach the wire. A step that fails returns an error, and onReceived turns it into failConn.
 */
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
  c->readBuffer.reset(new uint8_t[kReadChunk]);
  c->upgradeTimer.expires_after(options_.handshakeTimeout);
  // The timer holds only a weak pointer, so a pending wait does not keep a dropped connection
  // alive. The stage check covers a timer that had already expired when startMuxer cancelled it.
  c->upgradeTimer.async_wait([this, weak = std::weak_ptr<Conn>(c)](const asio::error_code& ec) {
    if (ec || stopped_) return;
    if (auto c = weak.lock(); c && c->stage != Stage::kMuxed) failConn(c, ErrHandshakeTimeout);
  });
  if (leadsHandshake(*c)) {
    auto dialer = multistream::Dialer::Create({std::string(noise::kProtocolId)});
    c->multistreamDialer.emplace(std::move(*dialer));
    auto out = c->multistreamDialer->TakeOutput();
    c->sendQueue.insert(c->sendQueue.end(), out.begin(), out.end());
  } else {
    c->multistreamListener.emplace([](std::string_view p) { return p == noise::kProtocolId; });
  }
  // Reading starts only once the buffer and one of the two negotiators exist, because onReceived
  // dereferences the listener whenever there is no dialer.
  startRead(c);
  drive(c);
}

// Works on one read, in whichever stage the connection is; a single read may carry it through
// several stages.
void Loop::onReceived(const ConnPtr& c, std::span<uint8_t> in) {
  Result<void> r;
  switch (c->stage) {
    case Stage::kSecuritySelect: {
      // Once Noise is agreed on, the handshake starts with whatever followed the agreement.
      auto startNoise = [&](Result<noise::Handshake> handshake, std::vector<uint8_t> rest) {
        if (!handshake) return Result<void>(Fail(handshake.error()));
        c->handshake.emplace(std::move(*handshake));
        c->stage = Stage::kNoiseHandshake;
        return feedHandshake(c, rest);
      };
      if (c->multistreamDialer) {
        r = c->multistreamDialer->Receive(in);
        if (r && c->multistreamDialer->Done()) {
          auto rest = c->multistreamDialer->TakeRemainder();
          // The negotiator is dropped before Noise starts: feedHandshake may emplace a new one in
          // the same field for the muxer choice, and a later reset would destroy that one.
          c->multistreamDialer.reset();
          r = startNoise(
              noise::Handshake::Initiate(options_.identity, c->expectedKey, c->sendQueue),
              std::move(rest));
        }
      } else {
        r = c->multistreamListener->Receive(in);
        // The listener's answer is queued before its result is looked at, so what it had to say is
        // kept on failure too.
        auto out = c->multistreamListener->TakeOutput();
        c->sendQueue.insert(c->sendQueue.end(), out.begin(), out.end());
        if (r && c->multistreamListener->Done()) {
          auto rest = c->multistreamListener->TakeRemainder();
          c->multistreamListener.reset();
          r = startNoise(noise::Handshake::Respond(options_.identity), std::move(rest));
        }
      }
      break;
    }
    case Stage::kNoiseHandshake:
      r = feedHandshake(c, in);
      break;
    case Stage::kMuxed:
      // Opened in the read buffer and fed to the muxer frame by frame: no copy between them.
      r = c->crypto->opener.DecryptInPlace(
          in, [&](std::span<const uint8_t> plain) { return c->muxer->Receive(plain); });
      break;
    case Stage::kMuxerSelect:
      c->decrypted.clear();
      r = c->crypto->opener.Decrypt(in, c->decrypted);
      if (r) r = feedDecrypted(c, c->decrypted);
      break;
    case Stage::kClosed:
      return;
  }
  // A muxer that failed left a go away in its output for the remote to learn why.
  if (!r) failConn(c, r.error(), c->muxer.has_value());
}

// Feeds the handshake and, once it is done, treats whatever is left of the input as encrypted
// transport data. If 200 bytes arrive and the handshake uses 120, the other 80 are decrypted here.
Result<void> Loop::feedHandshake(const ConnPtr& c, std::span<const uint8_t> in) {
  auto used = c->handshake->Feed(in, c->sendQueue);
  if (!used) return Fail(used.error());
  if (!c->handshake->Done()) return {};
  auto done = c->handshake->Finish();
  c->handshake.reset();
  if (!done) return Fail(done.error());
  // A responder learns the key only now; a connection we dialled must reach the peer we meant.
  if (c->respond && c->expectedKey && done->remoteKey != *c->expectedKey) {
    return Fail(norvex::NewError("noise: the remote is not the peer dialled"));
  }
  auto [sealer, opener] = std::move(done->session).Split();
  c->crypto = std::make_shared<Crypto>(std::move(sealer), std::move(opener));
  c->info.remotePeer = PeerIDFromKey(done->remoteKey);
  c->remoteKey = done->remoteKey;
  std::vector<uint8_t> decrypted;
  if (auto r = c->crypto->opener.Decrypt(in.subspan(*used), decrypted); !r) return r;
  // With Yamux already settled in the handshake, the decrypted rest is muxer frames and the second
  // multistream round is skipped.
  if (done->muxer == noise::MuxerSelection::kYamux) return startMuxer(c, decrypted);
  c->stage = Stage::kMuxerSelect;
  if (leadsHandshake(*c)) {
    auto dialer = multistream::Dialer::Create({std::string(noise::kYamuxProtocol)});
    c->multistreamDialer.emplace(std::move(*dialer));
    if (auto r = sendEncrypted(c, c->multistreamDialer->TakeOutput()); !r) return r;
  } else {
    c->multistreamListener.emplace([](std::string_view p) { return p == noise::kYamuxProtocol; });
  }
  return feedDecrypted(c, decrypted);
}

// Carries on the encrypted choice of Yamux. Whether a dialer is present tells which side we are,
// so exactly one negotiator may be set in this stage.
Result<void> Loop::feedDecrypted(const ConnPtr& c, std::span<const uint8_t> plain) {
  if (c->stage == Stage::kMuxed) return c->muxer->Receive(plain);
  if (plain.empty()) return {};
  if (c->multistreamDialer) {
    if (auto r = c->multistreamDialer->Receive(plain); !r) return r;
    if (!c->multistreamDialer->Done()) return {};
    auto rest = c->multistreamDialer->TakeRemainder();
    c->multistreamDialer.reset();
    return startMuxer(c, rest);
  }
  auto r = c->multistreamListener->Receive(plain);
  // The answer goes out before a failed Receive is reported; if sealing fails as well, that error
  // is the one returned.
  if (auto sent = sendEncrypted(c, c->multistreamListener->TakeOutput()); !sent) return sent;
  if (!r) return r;
  if (!c->multistreamListener->Done()) return {};
  auto rest = c->multistreamListener->TakeRemainder();
  c->multistreamListener.reset();
  return startMuxer(c, rest);
}

Result<void> Loop::sendEncrypted(const ConnPtr& c, std::span<const uint8_t> plain) {
  if (plain.empty()) return {};
  return c->crypto->sealer.Encrypt(plain, c->sendQueue);
}

Result<void> Loop::startMuxer(const ConnPtr& c, std::span<const uint8_t> early) {
  yamux::Config config;
  config.maxStreams = options_.maxStreamsPerConnection;
  config.budget = budget_;
  // Clamping before the cast keeps the value within 32 bits: a setting of 2^31 becomes 2^30, and
  // one below the initial window is raised to it.
  config.maxWindow = static_cast<uint32_t>(
      std::clamp<size_t>(options_.maxStreamBuffer, yamux::kInitialWindow, 1u << 30));
  c->muxer.emplace(leadsHandshake(*c) ? yamux::Role::kDialer : yamux::Role::kListener, config);
  c->stage = Stage::kMuxed;
  c->upgradeTimer.cancel();
  // Early frames are handled before the connection is announced, so a peer whose first frames are
  // invalid never reaches the connected hook.
  if (!early.empty()) {
    if (auto r = c->muxer->Receive(early); !r) return r;
  }
  // A connection refused over the limit has already been failed in there, so success is returned
  // to keep onReceived from failing it again.
  onUpgraded(c);
  return {};
}

void Loop::onUpgraded(const ConnPtr& c) {
  auto& peerConns = readyConns_[c->info.remotePeer];
  if (peerConns.size() >= options_.maxConnectionsPerPeer) {
    // The lookup above creates an empty list for a new peer. It can still be empty here only when
    // the limit is 0, and then the entry is removed again.
    if (peerConns.empty()) readyConns_.erase(c->info.remotePeer);
    failConn(c, Errorf("%w: %d connections to %s", ErrConnectionLimit,
                       options_.maxConnectionsPerPeer, c->info.remotePeer.String()));
    return;
  }
  peerConns.push_back(c);
  if (hooks_.peerstore && c->remoteKey) {
    (void)hooks_.peerstore->AddPubKey(c->info.remotePeer, *c->remoteKey);
  }
  if (hooks_.connected) hooks_.connected(c->id, c->info);
  if (c->upgraded) {
    // The callback is moved out and cleared before it runs, so it cannot be called a second time
    // from within itself.
    auto upgraded = std::move(c->upgraded);
    c->upgraded = nullptr;
    upgraded(c->info);
  }
  if (!c->dialedFor) return;
  auto it = dials_.find(*c->dialedFor);
  // The dial may have ended or moved on to another attempt; only the connection it is currently
  // waiting for may finish it.
  if (it != dials_.end() && it->second->attemptConn == c) finishDial(*c->dialedFor, c);
}

}  // namespace p2p::host
