#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "norvex/base/error.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/frame_reader.h"
#include "p2p/noise/handshake_state.h"

namespace p2p::noise {

// The most plaintext one Noise message carries.
inline constexpr size_t kMaxPlaintextSize = kMaxMessageSize - CipherState::kTagSize;

// The sending half of the secure channel: plaintext in, length-prefixed frames out. A failure
// (a used-up nonce) ends it; every later call fails with it. One thread at a time.
class Sealer {
 public:
  explicit Sealer(CipherState send) : send_(std::move(send)) {}

  // Appends plaintext to out as frames of at most kMaxPlaintextSize plaintext bytes each.
  norvex::Result<void> Encrypt(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);

  // For sealing in parallel: a sealer that takes the nonces of the frames Encrypt would make
  // of the next plaintextSize bytes (a whole number of kMaxPlaintextSize frames, or all that is
  // left to seal), while this one goes on after them. What the two seal, put one after the
  // other, is what this one alone would have sealed. Fails, taking nothing, when the nonces
  // would run out within them.
  norvex::Result<Sealer> Reserve(size_t plaintextSize);

 private:
  CipherState send_;
  std::optional<norvex::Error> failed_;
};

// The receiving half: length-prefixed frames in, plaintext out. A failure (a bad tag, a
// used-up nonce) ends it; every later call fails with it. One thread at a time, and apart from
// the sending half: each may be used on a thread of its own.
class Opener {
 public:
  explicit Opener(CipherState receive) : receive_(std::move(receive)) {}

  // Takes received bytes and appends the plaintext of every whole frame to plaintext; the rest
  // of an unfinished frame is kept for the next call.
  norvex::Result<void> Decrypt(std::span<const uint8_t> received, std::vector<uint8_t>& plaintext);

  // The same without a copy: each whole frame is opened where it lies (in received, or where the
  // start of a frame that came in pieces is held, until the next call) and its plaintext handed
  // to sink, which is done with it when it returns. An error of sink is returned as it is and
  // leaves the half usable.
  using PlaintextSink = std::function<norvex::Result<void>(std::span<const uint8_t>)>;
  norvex::Result<void> DecryptInPlace(std::span<uint8_t> received, const PlaintextSink& sink);

  // For when the remote has closed its side: an unfinished frame means the stream was cut.
  norvex::Result<void> CheckEnd() const;

  // True while the start of a frame is held for the next call.
  bool Partial() const { return reader_.Partial(); }

  // Completes the frame held in part with bytes from the front of received, opens it and hands
  // its plaintext to sink, taking no byte after it. Returns the bytes taken: all of received
  // when they do not complete it, none when no frame is held.
  norvex::Result<size_t> FinishPartial(std::span<uint8_t> received, const PlaintextSink& sink);

  // For opening in parallel: an opener for the next frames whole frames, whose nonces it takes,
  // while this one goes on with the frames after them. Neither may hold part of a frame. Fails,
  // taking nothing, when the nonces would run out within them.
  norvex::Result<Opener> Reserve(uint64_t frames);

 private:
  norvex::Result<void> fail(norvex::Error err);

  CipherState receive_;
  FrameReader reader_;
  std::optional<norvex::Error> failed_;
};

// The secure channel after the handshake, both halves together. Any failure (a bad tag, a
// used-up nonce) ends the session; every later call fails with it.
class Session {
 public:
  static constexpr size_t kMaxPlaintextSize = noise::kMaxPlaintextSize;

  Session(CipherState send, CipherState receive);

  // As Sealer::Encrypt.
  norvex::Result<void> Encrypt(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
  // As Opener::Decrypt and Opener::DecryptInPlace.
  norvex::Result<void> Decrypt(std::span<const uint8_t> received, std::vector<uint8_t>& plaintext);
  using PlaintextSink = Opener::PlaintextSink;
  norvex::Result<void> DecryptInPlace(std::span<uint8_t> received, const PlaintextSink& sink);
  norvex::Result<void> CheckEnd() const;

  // The two halves apart, for a sender and a receiver on threads of their own; a session that
  // failed already gives halves that have not.
  std::pair<Sealer, Opener> Split() &&;

 private:
  norvex::Result<void> note(norvex::Result<void> r);

  Sealer sealer_;
  Opener opener_;
  std::optional<norvex::Error> failed_;
};

}  // namespace p2p::noise
