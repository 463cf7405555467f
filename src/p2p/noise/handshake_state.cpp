/*
 * Runs the three Noise XX messages as a state machine driven by step_, which counts the messages
 * done and so picks the tokens, the overhead and whose turn it is. WriteMessage and ReadMessage
 * check turn and size, then hand over to write and read, which feed keys and ciphertext into
 * symmetric_ in pattern order. Both sides must do so identically, or the next tag fails to verify.
 * An error inside write or read leaves the state failed for good. After message three, Split
 * yields the transport ciphers.
 */
#include "p2p/noise/handshake_state.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace p2p::noise {
namespace {

using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

constexpr size_t kKeySize = X25519KeyPair::kSize;
constexpr size_t kTag = CipherState::kTagSize;

}  // namespace

HandshakeState::HandshakeState(bool initiator, std::span<const uint8_t> prologue,
                               X25519KeyPair staticKey, std::optional<X25519KeyPair> ephemeralKey)
    : symmetric_(kProtocolName),
      initiator_(initiator),
      static_(std::move(staticKey)),
      ephemeral_(std::move(ephemeralKey)) {
  // The prologue is hashed but not sent here, so sides that differ in it part at the first
  // authenticated field, in message two.
  symmetric_.MixHash(prologue);
}

std::optional<std::span<const uint8_t, X25519KeyPair::kSize>> HandshakeState::RemoteStatic() const {
  if (!haveRemoteStatic_) return std::nullopt;
  return std::span<const uint8_t, kKeySize>(remoteStatic_);
}

Result<void> HandshakeState::mixDh(const X25519KeyPair& local,
                                   std::span<const uint8_t, kKeySize> remote) {
  std::array<uint8_t, kKeySize> shared;
  auto ok = local.Dh(remote, shared);
  if (ok) symmetric_.MixKey(shared);
  // The shared secret is wiped whether or not the exchange worked.
  sodium_memzero(shared.data(), shared.size());
  return ok;
}

Result<void> HandshakeState::WriteMessage(std::span<const uint8_t> payload,
                                          std::vector<uint8_t>& message) {
  if (failed_) return Fail(norvex::NewError("noise: handshake already failed"));
  if (Finished()) return Fail(norvex::NewError("noise: handshake already finished"));
  if (!MyTurn()) return Fail(norvex::NewError("noise: not our turn to write"));
  // Every message's size is known in advance, so an oversized payload is refused before any
  // state changes.
  const size_t overhead = step_ == 0   ? kKeySize
                          : step_ == 1 ? 2 * kKeySize + 2 * kTag
                                       : kKeySize + 2 * kTag;
  // The overheads are 32, 96 and 64 bytes. With 32-byte keys and 16-byte tags, message two carries
  // two keys and two tags (64 + 32), so its payload may be at most 65535 - 96 = 65439 bytes.
  if (payload.size() > kMaxMessageSize - overhead) {
    return Fail(Errorf("noise: handshake payload of %d bytes is too large", payload.size()));
  }
  const size_t start = message.size();
  auto ok = write(payload, message);
  if (!ok) {
    // symmetric_ may already have absorbed part of the message, which cannot be undone, so no
    // retry is allowed; message gets back the length it had.
    failed_ = true;
    message.resize(start);
    return ok;
  }
  ++step_;
  return {};
}

Result<void> HandshakeState::write(std::span<const uint8_t> payload,
                                   std::vector<uint8_t>& message) {
  if (step_ == 0 || step_ == 1) {  // e
    if (!ephemeral_) {
      auto e = X25519KeyPair::Generate();
      if (!e) return Fail(e.error());
      ephemeral_ = std::move(*e);
    }
    message.insert(message.end(), ephemeral_->Public().begin(), ephemeral_->Public().end());
    symmetric_.MixHash(ephemeral_->Public());
  }
  // Until ee mixes in a key there is nothing to encrypt s with, and es comes after s because the
  // reader needs the static key to compute it.
  if (step_ == 1) {
    if (auto ok = mixDh(*ephemeral_, remoteEphemeral_); !ok) return ok;                  // ee
    if (auto ok = symmetric_.EncryptAndHash(static_.Public(), message); !ok) return ok;  // s
    if (auto ok = mixDh(static_, remoteEphemeral_); !ok) return ok;                      // es
  }
  if (step_ == 2) {
    if (auto ok = symmetric_.EncryptAndHash(static_.Public(), message); !ok) return ok;  // s
    // The reader reaches the same secret from the other halves: its ephemeral key and the static
    // key it has just decrypted.
    if (auto ok = mixDh(static_, remoteEphemeral_); !ok) return ok;                      // se
  }
  return symmetric_.EncryptAndHash(payload, message);
}

Result<void> HandshakeState::ReadMessage(std::span<const uint8_t> message,
                                         std::vector<uint8_t>& payload) {
  if (failed_) return Fail(norvex::NewError("noise: handshake already failed"));
  if (Finished()) return Fail(norvex::NewError("noise: handshake already finished"));
  if (MyTurn()) return Fail(norvex::NewError("noise: not the remote's turn to write"));
  // Like the turn check above, this refusal touches nothing, so a stray message does not spoil the
  // handshake.
  if (message.size() > kMaxMessageSize) {
    return Fail(Errorf("noise: handshake message of %d bytes is too large", message.size()));
  }
  const size_t start = payload.size();
  auto ok = read(message, payload);
  if (!ok) {
    failed_ = true;
    payload.resize(start);
    // step_ has not moved yet, so a failure at step 0 is reported as message 1.
    return Fail(Errorf("noise: read handshake message %d: %w", step_ + 1, ok.error()));
  }
  ++step_;
  return {};
}

Result<void> HandshakeState::read(std::span<const uint8_t> message, std::vector<uint8_t>& payload) {
  // Cuts n bytes off the front of message, so whatever is left after the keys is the payload
  // field.
  auto need = [&](size_t n) -> Result<std::span<const uint8_t>> {
    if (message.size() < n) return Fail(norvex::NewError("message too short"));
    auto out = message.first(n);
    message = message.subspan(n);
    return out;
  };
  if (step_ == 0 || step_ == 1) {  // e
    auto re = need(kKeySize);
    if (!re) return Fail(re.error());
    std::copy(re->begin(), re->end(), remoteEphemeral_.begin());
    symmetric_.MixHash(remoteEphemeral_);
  }
  auto readStatic = [&]() -> Result<void> {
    auto sealed = need(kKeySize + kTag);
    if (!sealed) return Fail(sealed.error());
    std::vector<uint8_t> rs;
    if (auto ok = symmetric_.DecryptAndHash(*sealed, rs); !ok) return ok;
    std::copy(rs.begin(), rs.end(), remoteStatic_.begin());
    haveRemoteStatic_ = true;
    return {};
  };
  if (step_ == 1) {
    if (auto ok = mixDh(*ephemeral_, remoteEphemeral_); !ok) return ok;  // ee
    if (auto ok = readStatic(); !ok) return ok;                          // s
    if (auto ok = mixDh(*ephemeral_, remoteStatic_); !ok) return ok;     // es
  }
  if (step_ == 2) {
    if (auto ok = readStatic(); !ok) return ok;                       // s
    if (auto ok = mixDh(*ephemeral_, remoteStatic_); !ok) return ok;  // se
  }
  return symmetric_.DecryptAndHash(message, payload);
}

Result<CipherPair> HandshakeState::Split() const {
  if (!Finished()) return Fail(norvex::NewError("noise: handshake not finished"));
  auto [c1, c2] = symmetric_.Split();
  // Both sides derive c1 and c2 in the same order, c1 for what the initiator sends, so the
  // responder swaps them.
  if (initiator_) return CipherPair{std::move(c1), std::move(c2)};
  return CipherPair{std::move(c2), std::move(c1)};
}

}  // namespace p2p::noise
