#include "p2p/noise/session.h"

#include <utility>

namespace p2p::noise {

using norvex::Fail;
using norvex::Result;

Session::Session(CipherState send, CipherState receive)
    : send_(std::move(send)), receive_(std::move(receive)) {}

Result<void> Session::fail(norvex::Error err) {
  failed_ = err;
  return Fail(std::move(err));
}

Result<void> Session::Encrypt(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
  if (failed_) return Fail(*failed_);
  constexpr size_t kOverhead = kLengthPrefixSize + CipherState::kTagSize;
  const size_t frames = (plaintext.size() + kMaxPlaintextSize - 1) / kMaxPlaintextSize;
  const size_t start = out.size();
  // One resize for all frames; each is then sealed straight from the caller's bytes.
  out.resize(start + plaintext.size() + frames * kOverhead);
  uint8_t* dst = out.data() + start;
  while (!plaintext.empty()) {
    const size_t n = std::min(plaintext.size(), kMaxPlaintextSize);
    const size_t sealed = n + CipherState::kTagSize;
    dst[0] = static_cast<uint8_t>(sealed >> 8);
    dst[1] = static_cast<uint8_t>(sealed);
    auto ok = send_.EncryptWithAd({}, plaintext.first(n), {dst + kLengthPrefixSize, sealed});
    if (!ok) {
      out.resize(start);
      return fail(ok.error());
    }
    dst += kLengthPrefixSize + sealed;
    plaintext = plaintext.subspan(n);
  }
  return {};
}

Result<void> Session::Decrypt(std::span<const uint8_t> received, std::vector<uint8_t>& plaintext) {
  if (failed_) return Fail(*failed_);
  while (auto frame = reader_.Next(received)) {
    if (frame->size() < CipherState::kTagSize) {
      return fail(norvex::Errorf("noise: frame of %d bytes cannot hold a tag", frame->size()));
    }
    const size_t start = plaintext.size();
    plaintext.resize(start + frame->size() - CipherState::kTagSize);
    auto ok = receive_.DecryptWithAd({}, *frame, std::span(plaintext).subspan(start));
    if (!ok) {
      plaintext.resize(start);
      return fail(ok.error());
    }
  }
  return {};
}

Result<void> Session::DecryptInPlace(std::span<uint8_t> received, const PlaintextSink& sink) {
  if (failed_) return Fail(*failed_);
  while (auto frame = reader_.Next(received)) {
    if (frame->size() < CipherState::kTagSize) {
      return fail(norvex::Errorf("noise: frame of %d bytes cannot hold a tag", frame->size()));
    }
    const auto plain = frame->first(frame->size() - CipherState::kTagSize);
    if (auto ok = receive_.DecryptWithAd({}, *frame, plain); !ok) return fail(ok.error());
    if (auto r = sink(plain); !r) return r;
  }
  return {};
}

Result<void> Session::CheckEnd() const {
  if (failed_) return Fail(*failed_);
  if (reader_.Partial()) return Fail(norvex::NewError("noise: stream ended inside a frame"));
  return {};
}

}  // namespace p2p::noise
