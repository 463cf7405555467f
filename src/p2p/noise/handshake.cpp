/*
 * Runs the libp2p Noise handshake as a state machine fed with received bytes. The initiator writes
 * the first message in Initiate; the responder answers with its payload, the initiator checks that
 * and sends its own, and the responder checks it in turn. Feed cuts the input into messages and
 * passes them to onMessage, which appends replies to out. After the last message the keys are
 * split into a session, which Finish hands over once.
 */
#include "p2p/noise/handshake.h"

#include <algorithm>
#include <utility>

namespace p2p::noise {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

// The prefix followed by the raw key. Signing and verifying both use it, so both peers must build
// the very same bytes; the prefix keeps the signature from counting for any other purpose.
std::vector<uint8_t> signedStaticKey(std::span<const uint8_t> staticKey) {
  std::vector<uint8_t> msg(kStaticKeySignaturePrefix.size() + staticKey.size());
  auto rest = std::ranges::copy(kStaticKeySignaturePrefix, msg.begin()).out;
  std::ranges::copy(staticKey, rest);
  return msg;
}

// The static key is new for each handshake; what ties it to the lasting identity is the signature
// in the payload.
Result<HandshakeState> newState(bool initiator) {
  auto staticKey = X25519KeyPair::Generate();
  if (!staticKey) return Fail(staticKey.error());
  return HandshakeState(initiator, {}, std::move(*staticKey));
}

std::vector<uint8_t> ourPayload(const crypto::PrivateKey& identity, const HandshakeState& state) {
  const crypto::Signature sig = identity.Sign(signedStaticKey(state.LocalStatic().Public()));
  HandshakePayload payload;
  payload.identityKey = identity.Public().Marshal();
  payload.identitySig.assign(sig.begin(), sig.end());
  // Offering the muxer here lets both sides settle it within the handshake and spare a negotiation
  // afterwards.
  payload.extensions =
      Extensions{.webtransportCerthashes = {}, .streamMuxers = {std::string(kYamuxProtocol)}};
  return MarshalHandshakePayload(payload);
}

}  // namespace

Handshake::Handshake(HandshakeState state, std::vector<uint8_t> payload,
                     std::optional<crypto::PublicKey> expectedRemote)
    : state_(std::move(state)),
      payload_(std::move(payload)),
      expectedRemote_(std::move(expectedRemote)) {}

Result<Handshake> Handshake::Initiate(const crypto::PrivateKey& identity,
                                      std::optional<crypto::PublicKey> expectedRemote,
                                      std::vector<uint8_t>& out) {
  auto state = newState(true);
  if (!state) return Fail(state.error());
  // Must come before the state is moved, for the payload signs that state's own static key.
  std::vector<uint8_t> payload = ourPayload(identity, *state);
  Handshake h(std::move(*state), std::move(payload), std::move(expectedRemote));
  // The first message goes out in the clear, so it carries nothing of ours.
  if (auto ok = h.writeMessage({}, out); !ok) return Fail(ok.error());
  return h;
}

Result<Handshake> Handshake::Respond(const crypto::PrivateKey& identity) {
  auto state = newState(false);
  if (!state) return Fail(state.error());
  std::vector<uint8_t> payload = ourPayload(identity, *state);
  // A responder cannot know who dials, so it expects no particular key and takes the one that is
  // proven.
  return Handshake(std::move(*state), std::move(payload), std::nullopt);
}

Result<void> Handshake::writeMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const size_t start = out.size();
  // out may already hold bytes, so the message is appended: two bytes are kept for the prefix and
  // filled in once the length is known.
  out.resize(start + kLengthPrefixSize);
  if (auto ok = state_.WriteMessage(payload, out); !ok) {
    // Drops the reserved prefix, so a failed write leaves out at its former length.
    out.resize(start);
    return ok;
  }
  // WriteMessage keeps every message within kMaxMessageSize, so the size fits the prefix.
  const size_t size = out.size() - start - kLengthPrefixSize;
  // Big-endian: a size of 258 is written as 1, 2.
  out[start] = static_cast<uint8_t>(size >> 8);
  out[start + 1] = static_cast<uint8_t>(size);
  return {};
}

// Returns how many bytes were used. An error is kept, and later calls to Feed and Finish return it
// again.
Result<size_t> Handshake::Feed(std::span<const uint8_t> received, std::vector<uint8_t>& out) {
  if (failed_) return Fail(*failed_);
  if (Done()) return Fail(norvex::NewError("noise: handshake already done"));
  const size_t total = received.size();
  // Stops at the last handshake message, because bytes behind it already belong to the session: if
  // that message ends at byte 100 of 150, Feed returns 100 and the caller keeps the other 50.
  while (!Done()) {
    auto message = reader_.Next(received);
    // The input ran out; the reader holds the unfinished message until the next Feed.
    if (!message) break;
    if (auto ok = onMessage(*message, out); !ok) {
      failed_ = ok.error();
      return Fail(ok.error());
    }
  }
  return total - received.size();
}

Result<void> Handshake::onMessage(std::span<const uint8_t> message, std::vector<uint8_t>& out) {
  std::vector<uint8_t> payload;
  if (auto ok = state_.ReadMessage(message, payload); !ok) return ok;
  // The first message's payload is unauthenticated and carries nothing libp2p uses.
  if (!state_.IsInitiator() && !state_.Finished()) return writeMessage(payload_, out);
  // Reached by the initiator on the second message and by the responder on the third, the ones
  // that carry the other side's identity.
  auto remote = acceptPayload(payload);
  if (!remote) return Fail(remote.error());
  // Our identity goes out only after the remote's has been accepted, so a peer other than the
  // expected one does not get it.
  if (state_.IsInitiator()) {
    if (auto ok = writeMessage(payload_, out); !ok) return ok;
  }
  // Both sides are past the third message here, which is when Noise allows the split into one
  // cipher per direction.
  auto ciphers = state_.Split();
  if (!ciphers) return Fail(ciphers.error());
  result_.emplace(
      HandshakeResult{.remoteKey = remote->key,
                      .remoteExtensions = std::move(remote->extensions),
                      .muxer = remote->muxer,
                      .session = Session(std::move(ciphers->send), std::move(ciphers->receive))});
  return {};
}

Result<Handshake::Remote> Handshake::acceptPayload(std::span<const uint8_t> bytes) {
  auto payload = UnmarshalHandshakePayload(bytes);
  if (!payload) return Fail(payload.error());
  if (payload->identityKey.empty()) {
    return Fail(norvex::NewError("noise: handshake payload lacks an identity key"));
  }
  auto key = crypto::UnmarshalPublicKey(payload->identityKey);
  if (!key) return Fail(Errorf("noise: remote identity key: %w", key.error()));
  const auto remoteStatic = state_.RemoteStatic();
  // The signature must cover the static key used in this very handshake; without that, a peer
  // could present an identity key that is not its own.
  if (!remoteStatic || !key->Verify(signedStaticKey(*remoteStatic), payload->identitySig)) {
    return Fail(norvex::NewError("noise: remote identity signature does not match its static key"));
  }
  // Compared after the signature, so a mismatch concerns a key the remote has proven to hold.
  if (expectedRemote_ && *expectedRemote_ != *key) return Fail(ErrUnexpectedPeer);
  // Extensions are optional: without them, or with an empty muxer list, the choice is left to
  // multistream.
  Extensions ext = payload->extensions.value_or(Extensions{});
  MuxerSelection muxer = MuxerSelection::kMultistream;
  if (!ext.streamMuxers.empty()) {
    // A list that is not empty but lacks yamux ends the handshake, rather than falling back to
    // multistream.
    if (std::ranges::find(ext.streamMuxers, kYamuxProtocol) == ext.streamMuxers.end()) {
      return Fail(norvex::NewError("noise: remote stream muxers share none with ours"));
    }
    muxer = MuxerSelection::kYamux;
  }
  return Remote{.key = *key, .extensions = std::move(ext), .muxer = muxer};
}

Result<HandshakeResult> Handshake::Finish() {
  if (failed_) return Fail(*failed_);
  if (!Done()) return Fail(norvex::NewError("noise: handshake not done"));
  if (taken_) return Fail(norvex::NewError("noise: handshake result already taken"));
  // The result is moved out, so a second call must fail: its session holds the keys and counters,
  // which may have one owner only.
  taken_ = true;
  return std::move(*result_);
}

}  // namespace p2p::noise
