/*
 * Seals plaintext into length-prefixed frames and opens them again. Sealer cuts plaintext into
 * frames and Opener takes whole frames from its reader; both use one nonce per frame, so frames
 * have to be opened in the order they were sealed. Each half keeps the first error of sealing or
 * opening and refuses work after it. Session joins the halves and records such an error from
 * either, so a failed receive also stops sending. Reserve hands a run of nonces to a second Sealer
 * or Opener.
 */
#include "p2p/noise/session.h"

#include <limits>
#include <utility>

namespace p2p::noise {

using norvex::Fail;
using norvex::Result;

namespace {

// A copy of c for the next frames messages, with c moved on past them. The last nonce is never
// used, so frames need nonces below it.
Result<CipherState> reserveNonces(CipherState& c, uint64_t frames) {
  constexpr uint64_t kLastNonce = std::numeric_limits<uint64_t>::max();
  // Subtracting from the limit cannot wrap, while adding frames to the nonce could. With the nonce
  // at 2^64-3, asking for 2 passes and moves c to 2^64-1; asking for 3 is refused with c
  // unchanged.
  if (frames > kLastNonce - c.Nonce()) return Fail(ErrNonceExhausted);
  CipherState taken = c;
  c.SetNonce(c.Nonce() + frames);
  return taken;
}

}  // namespace

Result<void> Sealer::Encrypt(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  if (failed_) return Fail(*failed_);
  constexpr size_t kOverhead = kLengthPrefixSize + CipherState::kTagSize;
  // Rounds up: an empty plaintext gives no frame and no output, and one byte over
  // kMaxPlaintextSize gives two frames.
  const size_t frames = (plaintext.size() + kMaxPlaintextSize - 1) / kMaxPlaintextSize;
  const size_t start = out.size();
  // One resize for all frames; each is then sealed straight from the caller's bytes.
  out.resize(start + plaintext.size() + frames * kOverhead);
  uint8_t* dst = out.data() + start;
  while (!plaintext.empty()) {
    const size_t n = std::min(plaintext.size(), kMaxPlaintextSize);
    const size_t sealed = n + CipherState::kTagSize;
    // The length counts the tag as well and goes out high byte first.
    dst[0] = static_cast<uint8_t>(sealed >> 8);
    dst[1] = static_cast<uint8_t>(sealed);
    auto ok = send_.EncryptWithAd({}, plaintext.first(n), {dst + kLengthPrefixSize, sealed});
    if (!ok) {
      // Takes back the frames already sealed in this call too, so out is as the caller gave it.
      // Their nonces stay used, so sealing on would no longer match the receiver's count.
      out.resize(start);
      failed_ = ok.error();
      return Fail(ok.error());
    }
    dst += kLengthPrefixSize + sealed;
    plaintext = plaintext.subspan(n);
  }
  return {};
}

Result<Sealer> Sealer::Reserve(size_t plaintextSize) {
  if (failed_) return Fail(*failed_);
  // The same rounding as in Encrypt, so the nonces taken match the frames made of these bytes.
  const uint64_t frames = (plaintextSize + kMaxPlaintextSize - 1) / kMaxPlaintextSize;
  auto taken = reserveNonces(send_, frames);
  if (!taken) return Fail(taken.error());
  return Sealer(std::move(*taken));
}

Result<void> Opener::fail(norvex::Error err) {
  failed_ = err;
  return Fail(std::move(err));
}

Result<void> Opener::Decrypt(std::span<const uint8_t> received, std::vector<uint8_t>& plaintext) {
  if (failed_) return Fail(*failed_);
  while (auto frame = reader_.Next(received)) {
    // Without this check the size less the tag would wrap to a huge number in the resize below.
    if (frame->size() < CipherState::kTagSize) {
      return fail(norvex::Errorf("noise: frame of %d bytes cannot hold a tag", frame->size()));
    }
    const size_t start = plaintext.size();
    plaintext.resize(start + frame->size() - CipherState::kTagSize);
    auto ok = receive_.DecryptWithAd({}, *frame, std::span(plaintext).subspan(start));
    if (!ok) {
      // Only the room for the bad frame is taken back; frames opened earlier in this call stay in
      // plaintext.
      plaintext.resize(start);
      return fail(ok.error());
    }
  }
  return {};
}

Result<void> Opener::DecryptInPlace(std::span<uint8_t> received, const PlaintextSink& sink) {
  if (failed_) return Fail(*failed_);
  while (auto frame = reader_.Next(received)) {
    if (frame->size() < CipherState::kTagSize) {
      return fail(norvex::Errorf("noise: frame of %d bytes cannot hold a tag", frame->size()));
    }
    // The plaintext is written over the ciphertext from the same first byte, and the tag behind it
    // is left out of the span.
    const auto plain = frame->first(frame->size() - CipherState::kTagSize);
    if (auto ok = receive_.DecryptWithAd({}, *frame, plain); !ok) return fail(ok.error());
    // Returned without fail(), as the frame itself was good and its nonce is used. Frames behind
    // it in received were not taken, so the caller passes them again.
    if (auto r = sink(plain); !r) return r;
  }
  return {};
}

Result<void> Opener::CheckEnd() const {
  if (failed_) return Fail(*failed_);
  // Reported but not recorded, so a later call can still complete the frame.
  if (reader_.Partial()) return Fail(norvex::NewError("noise: stream ended inside a frame"));
  return {};
}

Result<size_t> Opener::FinishPartial(std::span<uint8_t> received, const PlaintextSink& sink) {
  if (failed_) return Fail(*failed_);
  if (!reader_.Partial()) return size_t{0};
  // Next moves its argument past what it takes, so a copy is used and the difference in size is
  // the count.
  std::span<uint8_t> rest = received;
  auto frame = reader_.Next(rest);
  const size_t taken = received.size() - rest.size();
  if (!frame) return taken;
  if (frame->size() < CipherState::kTagSize) {
    return Fail(
        fail(norvex::Errorf("noise: frame of %d bytes cannot hold a tag", frame->size())).error());
  }
  const auto plain = frame->first(frame->size() - CipherState::kTagSize);
  if (auto ok = receive_.DecryptWithAd({}, *frame, plain); !ok)
    return Fail(fail(ok.error()).error());
  if (auto r = sink(plain); !r) return Fail(r.error());
  return taken;
}

Result<Opener> Opener::Reserve(uint64_t frames) {
  if (failed_) return Fail(*failed_);
  // The held bytes would stay here while the nonce they need went to the new opener, whose reader
  // starts empty.
  if (reader_.Partial()) return Fail(norvex::NewError("noise: reserve inside a frame"));
  auto taken = reserveNonces(receive_, frames);
  if (!taken) return Fail(taken.error());
  return Opener(std::move(*taken));
}

Session::Session(CipherState send, CipherState receive)
    : sealer_(std::move(send)), opener_(std::move(receive)) {}

// Keeps the first error and passes r on unchanged.
Result<void> Session::note(Result<void> r) {
  if (!r && !failed_) failed_ = r.error();
  return r;
}

Result<void> Session::Encrypt(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  if (failed_) return Fail(*failed_);
  return note(sealer_.Encrypt(plaintext, out));
}

Result<void> Session::Decrypt(std::span<const uint8_t> received, std::vector<uint8_t>& plaintext) {
  if (failed_) return Fail(*failed_);
  return note(opener_.Decrypt(received, plaintext));
}

Result<void> Session::DecryptInPlace(std::span<uint8_t> received, const PlaintextSink& sink) {
  if (failed_) return Fail(*failed_);
  // An error of the sink is the caller's own and leaves the session usable.
  std::optional<norvex::Error> sinkErr;
  // Sink errors and opening errors come back through the same Result, so the wrapper marks which
  // kind it was.
  auto r = opener_.DecryptInPlace(received, [&](std::span<const uint8_t> plain) {
    auto s = sink(plain);
    if (!s) sinkErr = s.error();
    return s;
  });
  if (!r && !sinkErr) return note(std::move(r));
  return r;
}

Result<void> Session::CheckEnd() const {
  if (failed_) return Fail(*failed_);
  return opener_.CheckEnd();
}

std::pair<Sealer, Opener> Session::Split() && { return {std::move(sealer_), std::move(opener_)}; }

}  // namespace p2p::noise
