#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/frame_reader.h"
#include "p2p/noise/handshake_state.h"

namespace p2p::noise {

// The secure channel after the handshake: plaintext in, length-prefixed frames out, and back.
// Any failure (a bad tag, a used-up nonce) ends the session; every later call fails with it.
class Session {
 public:
  static constexpr size_t kMaxPlaintextSize = kMaxMessageSize - CipherState::kTagSize;

  Session(CipherState send, CipherState receive);

  // Appends plaintext to out as frames of at most kMaxPlaintextSize plaintext bytes each.
  norvex::Result<void> Encrypt(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);

  // Takes received bytes and appends the plaintext of every whole frame to plaintext; the rest
  // of an unfinished frame is kept for the next call.
  norvex::Result<void> Decrypt(std::span<const uint8_t> received, std::vector<uint8_t>& plaintext);

  // For when the remote has closed its side: an unfinished frame means the stream was cut.
  norvex::Result<void> CheckEnd() const;

 private:
  norvex::Result<void> fail(norvex::Error err);

  CipherState send_;
  CipherState receive_;
  FrameReader reader_;
  std::optional<norvex::Error> failed_;
};

}  // namespace p2p::noise
