#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

  // The same without a copy: each whole frame is opened where it lies (in received, or where the
  // start of a frame that came in pieces is held) and its plaintext handed to sink, which is done
  // with it when it returns. An error of sink is returned as it is and leaves the session usable.
  using PlaintextSink = std::function<norvex::Result<void>(std::span<const uint8_t>)>;
  norvex::Result<void> DecryptInPlace(std::span<uint8_t> received, const PlaintextSink& sink);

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
