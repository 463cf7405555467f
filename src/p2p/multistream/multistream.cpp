/*
 * Negotiates a protocol over a byte stream without doing any I/O itself. The caller passes
 * incoming bytes to Receive, sends whatever TakeOutput returns, and repeats until Done; it then
 * reads Protocol and hands TakeRemainder to the agreed protocol. Both roles buffer input in in_,
 * let drain cut it into messages and react in onMessage, which advances state_ and queues replies
 * in out_.
 */
#include "p2p/multistream/multistream.h"

#include <utility>

#include "p2p/multiformats/varint.h"

namespace p2p::multistream {
namespace {

namespace mf = p2p::multiformats;

// A newline ends a message on the wire, so a name may not contain one.
bool validName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxProtocolLen && name.find('\n') == name.npos;
}

// Runs onMessage over every complete message in `in`, stopping once `done()` holds; what is left
// stays in `in`. Shared by both roles, which differ only in how they answer.
template <class OnMessage, class Done>
norvex::Result<void> drain(std::vector<uint8_t>& in, OnMessage&& onMessage, Done&& done) {
  size_t pos = 0;
  // done() is asked before each decode, so bytes behind the final message are left for
  // TakeRemainder and are not read as negotiation.
  while (!done()) {
    auto msg = DecodeMessage(std::span(in).subspan(pos));
    if (!msg) return norvex::Fail(msg.error());
    if (!*msg) break;
    // The text is a view into `in`, so the consumed bytes are erased only once, after the loop. An
    // error returns before that and leaves the buffer as it was.
    if (auto r = onMessage((*msg)->text); !r) return r;
    pos += (*msg)->length;
  }
  in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(pos));
  return {};
}

}  // namespace

norvex::Result<void> AppendMessage(std::vector<uint8_t>& out, std::string_view text) {
  if (text.size() > kMaxProtocolLen) return norvex::Fail(ErrMessageTooLong);
  // The length counts the newline too: "na" goes out as 03 6e 61 0a.
  if (auto r = mf::AppendUvarint(out, text.size() + 1); !r) return r;
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
  return {};
}

norvex::Result<std::optional<Message>> DecodeMessage(std::span<const uint8_t> in) {
  auto len = mf::DecodeUvarint(in);
  if (!len) return norvex::Fail(norvex::Errorf("%w: %w", ErrBadLength, len.error()));
  if (!*len) return std::optional<Message>();
  const uint64_t n = (*len)->value;
  const size_t prefix = (*len)->length;
  if (n > kMaxProtocolLen + 1) return norvex::Fail(ErrMessageTooLong);
  // Must come before body[n - 1] is read, where a zero n would wrap around.
  if (n == 0) return norvex::Fail(ErrMissingNewline);
  // The prefix was read from in, so the subtraction cannot go below zero.
  if (in.size() - prefix < n) return std::optional<Message>();
  const auto* body = reinterpret_cast<const char*>(in.data() + prefix);
  if (body[n - 1] != '\n') return norvex::Fail(ErrMissingNewline);
  return Message{std::string_view(body, n - 1), prefix + n};
}

Dialer::Dialer(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {
  // The header and the first proposal go out in one write.
  (void)AppendMessage(out_, kHeader);
  // Reads protocols_[0], which exists because Create refuses an empty list. Create has also
  // checked each name's length, so the append results can be dropped.
  propose();
}

norvex::Result<Dialer> Dialer::Create(std::vector<std::string> protocols) {
  if (protocols.empty()) return norvex::Fail(norvex::Errorf("%w: none given", ErrBadProtocol));
  for (const auto& p : protocols) {
    if (!validName(p)) return norvex::Fail(norvex::Errorf("%w: %q", ErrBadProtocol, p));
  }
  return Dialer(std::move(protocols));
}

// next_ moves past the name just sent, which makes protocols_[next_ - 1] the one awaiting an
// answer. The caller must make sure that a name is left.
void Dialer::propose() { (void)AppendMessage(out_, protocols_[next_++]); }

std::vector<uint8_t> Dialer::TakeOutput() { return std::exchange(out_, {}); }

std::vector<uint8_t> Dialer::TakeRemainder() { return std::exchange(in_, {}); }

norvex::Result<void> Dialer::Receive(std::span<const uint8_t> in) {
  if (failure_) return norvex::Fail(*failure_);
  if (state_ == State::kDone) return norvex::Fail(ErrFinished);
  in_.insert(in_.end(), in.begin(), in.end());
  auto r = drain(
      in_, [this](std::string_view text) { return onMessage(text); }, [this] { return Done(); });
  if (!r) {
    // The first error is kept, and later calls return it without looking at their input.
    state_ = State::kFailed;
    failure_ = r.error();
  }
  return r;
}

norvex::Result<void> Dialer::onMessage(std::string_view text) {
  if (state_ == State::kAwaitHeader) {
    if (text != kHeader) return norvex::Fail(ErrUnexpectedHeader);
    state_ = State::kAwaitReply;
    return {};
  }
  if (text == protocols_[next_ - 1]) {
    state_ = State::kDone;
    return {};
  }
  if (text != kNotAvailable) return norvex::Fail(ErrUnexpectedReply);
  // With two protocols next_ is 1 after the constructor. The first "na" finds 1 != 2 and proposes
  // the second; another "na" finds 2 == 2 and gives up.
  if (next_ == protocols_.size()) return norvex::Fail(ErrNotSupported);
  propose();
  return {};
}

Listener::Listener(std::function<bool(std::string_view)> supported)
    : supported_(std::move(supported)) {}

std::vector<uint8_t> Listener::TakeOutput() { return std::exchange(out_, {}); }

std::vector<uint8_t> Listener::TakeRemainder() { return std::exchange(in_, {}); }

norvex::Result<void> Listener::Receive(std::span<const uint8_t> in) {
  if (failure_) return norvex::Fail(*failure_);
  if (state_ == State::kDone) return norvex::Fail(ErrFinished);
  in_.insert(in_.end(), in.begin(), in.end());
  auto r = drain(
      in_, [this](std::string_view text) { return onMessage(text); }, [this] { return Done(); });
  // Replies queued before the failing message stay in out_, so TakeOutput may still return bytes
  // after an error.
  if (!r) {
    state_ = State::kFailed;
    failure_ = r.error();
  }
  return r;
}

norvex::Result<void> Listener::onMessage(std::string_view text) {
  if (state_ == State::kAwaitHeader) {
    if (text != kHeader) return norvex::Fail(ErrUnexpectedHeader);
    // Our header goes out only after the dialer's, so it shares a write with the first answer.
    (void)AppendMessage(out_, kHeader);
    state_ = State::kAwaitProposal;
    return {};
  }
  // Each message after the header counts, even "ls" or an invalid name, so the seventeenth fails.
  if (++proposals_ > kMaxProposals) return norvex::Fail(ErrTooManyProposals);
  // "na" is never accepted as a name, since echoing it would read as a refusal. An empty
  // supported_ refuses every name, where calling it would throw.
  if (text != kList && text != kNotAvailable && validName(text) && supported_ && supported_(text)) {
    // Copied because text points into in_, which drain erases from after this returns.
    protocol_ = std::string(text);
    (void)AppendMessage(out_, text);
    state_ = State::kDone;
    return {};
  }
  (void)AppendMessage(out_, kNotAvailable);
  return {};
}

}  // namespace p2p::multistream
