#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/error.h"

namespace p2p::multistream {

inline constexpr std::string_view kHeader = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";
// Longest protocol name either side sends or accepts, as js-libp2p enforces.
inline constexpr size_t kMaxProtocolLen = 1024;
// Proposals a listener answers before it gives up on the dialer.
inline constexpr int kMaxProposals = 16;

inline const norvex::Error ErrMessageTooLong = norvex::NewError("multistream: message too long");
inline const norvex::Error ErrMissingNewline =
    norvex::NewError("multistream: message does not end in a newline");
inline const norvex::Error ErrBadLength = norvex::NewError("multistream: bad length prefix");
inline const norvex::Error ErrUnexpectedHeader =
    norvex::NewError("multistream: peer did not start with /multistream/1.0.0");
inline const norvex::Error ErrUnexpectedReply = norvex::NewError("multistream: unexpected reply");
inline const norvex::Error ErrNotSupported =
    norvex::NewError("multistream: peer supports none of the protocols");
inline const norvex::Error ErrTooManyProposals =
    norvex::NewError("multistream: too many proposals");
inline const norvex::Error ErrBadProtocol = norvex::NewError("multistream: invalid protocol name");
inline const norvex::Error ErrFinished = norvex::NewError("multistream: negotiation finished");

// Appends one message: the varint length of text plus newline, text, newline.
norvex::Result<void> AppendMessage(std::vector<uint8_t>& out, std::string_view text);

struct Message {
  std::string_view text;  // without the newline; points into the decoded span
  size_t length = 0;      // bytes the whole message took
};

// Decodes the message at the start of in; nullopt when it is not complete yet. A length over
// kMaxProtocolLen + 1 fails at once, before its bytes arrive.
norvex::Result<std::optional<Message>> DecodeMessage(std::span<const uint8_t> in);

// Proposes protocols in order until the listener accepts one. Its first output carries the
// header and the first proposal together.
class Dialer {
 public:
  static norvex::Result<Dialer> Create(std::vector<std::string> protocols);

  // Bytes to send now.
  std::vector<uint8_t> TakeOutput();
  // Feeds bytes from the listener; fails on any violation and stays failed.
  norvex::Result<void> Receive(std::span<const uint8_t> in);

  bool Done() const { return state_ == State::kDone; }
  // The agreed protocol once Done().
  const std::string& Protocol() const { return protocols_[next_ - 1]; }
  // Bytes that followed the negotiation; they belong to the stream.
  std::vector<uint8_t> TakeRemainder();

 private:
  enum class State { kAwaitHeader, kAwaitReply, kDone, kFailed };
  explicit Dialer(std::vector<std::string> protocols);
  norvex::Result<void> onMessage(std::string_view text);
  void propose();

  std::vector<std::string> protocols_;
  size_t next_ = 0;  // index of the next proposal
  State state_ = State::kAwaitHeader;
  std::optional<norvex::Error> failure_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
};

// Answers a dialer's proposals from the protocols `supported` accepts. "ls" is answered "na"
// like any unknown protocol: listing is optional and a dialer may not rely on it.
class Listener {
 public:
  explicit Listener(std::function<bool(std::string_view)> supported);

  std::vector<uint8_t> TakeOutput();
  norvex::Result<void> Receive(std::span<const uint8_t> in);

  bool Done() const { return state_ == State::kDone; }
  const std::string& Protocol() const { return protocol_; }
  std::vector<uint8_t> TakeRemainder();

 private:
  enum class State { kAwaitHeader, kAwaitProposal, kDone, kFailed };
  norvex::Result<void> onMessage(std::string_view text);

  std::function<bool(std::string_view)> supported_;
  std::string protocol_;
  int proposals_ = 0;
  State state_ = State::kAwaitHeader;
  std::optional<norvex::Error> failure_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
};

}  // namespace p2p::multistream
