#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/symmetric_state.h"
#include "p2p/noise/x25519.h"

namespace p2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// No Noise message, handshake or transport, may be longer.
inline constexpr size_t kMaxMessageSize = 65535;

// The transport cipher states from the point of view of one side.
struct CipherPair {
  CipherState send;
  CipherState receive;
};

// Noise's HandshakeState for the XX pattern:
//   -> e
//   <- e, ee, s, es
//   -> s, se
class HandshakeState {
 public:
  // The ephemeral key is fixed only by tests; otherwise a fresh one is drawn when the first
  // message is written.
  HandshakeState(bool initiator, std::span<const uint8_t> prologue, X25519KeyPair staticKey,
                 std::optional<X25519KeyPair> ephemeralKey = std::nullopt);

  // Appends the next message, carrying payload, to message.
  norvex::Result<void> WriteMessage(std::span<const uint8_t> payload,
                                    std::vector<uint8_t>& message);
  // Reads the next message and appends its payload to payload.
  norvex::Result<void> ReadMessage(std::span<const uint8_t> message, std::vector<uint8_t>& payload);

  bool IsInitiator() const { return initiator_; }
  // True once all three messages went through.
  bool Finished() const { return step_ == 3; }
  // True when the next message is ours to write.
  bool MyTurn() const { return (step_ % 2 == 0) == initiator_; }

  std::span<const uint8_t, SymmetricState::kHashSize> HandshakeHash() const {
    return symmetric_.HandshakeHash();
  }
  const X25519KeyPair& LocalStatic() const { return static_; }
  // The remote static key, once the message carrying it was read.
  std::optional<std::span<const uint8_t, X25519KeyPair::kSize>> RemoteStatic() const;

  // The transport cipher states; only once finished.
  norvex::Result<CipherPair> Split() const;

 private:
  norvex::Result<void> mixDh(const X25519KeyPair& local,
                             std::span<const uint8_t, X25519KeyPair::kSize> remote);
  norvex::Result<void> write(std::span<const uint8_t> payload, std::vector<uint8_t>& message);
  norvex::Result<void> read(std::span<const uint8_t> message, std::vector<uint8_t>& payload);

  SymmetricState symmetric_;
  bool initiator_;
  int step_ = 0;
  bool failed_ = false;
  X25519KeyPair static_;
  std::optional<X25519KeyPair> ephemeral_;
  std::array<uint8_t, X25519KeyPair::kSize> remoteEphemeral_{};
  std::array<uint8_t, X25519KeyPair::kSize> remoteStatic_{};
  bool haveRemoteStatic_ = false;
};

}  // namespace p2p::noise
