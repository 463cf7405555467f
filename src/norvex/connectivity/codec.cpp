/*
 * Turns packets into lines of JSON on a stream and back. Reading has two stages: readBoundedText
 * cuts the text of one value out of a PacketReader within a byte budget, with ValueEnd finding
 * where it stops, and then the JSON reader parses that text and the decode functions check
 * version, kind and member. File chunks have a shortcut on both sides, fileTransferChunkLine and
 * parseCanonicalFileTransferChunk, whose fixed text must stay the same; text the shortcut declines
 * goes to the general reader. Between calls, only the reader carries state: its position and
 * whether a newline is still due.
 */
#include "norvex/connectivity/codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "norvex/base/text.h"
#include "norvex/identity/identity.h"

namespace norvex::connectivity {
namespace {

using Json = nlohmann::ordered_json;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The position of the first quote or backslash in s from from, or s.size().
size_t nextQuoteOrBackslash(std::string_view s, size_t from) {
  // from may equal s.size(), which searches nothing and returns s.size(), but must not exceed it,
  // or n would wrap round.
  const char* begin = s.data() + from;
  const size_t n = s.size() - from;
  const void* quote = std::memchr(begin, '"', n);
  const size_t quoteAt = quote ? static_cast<size_t>(static_cast<const char*>(quote) - begin) : n;
  // Only the bytes before the quote are searched for a backslash, so the scan never runs past the
  // string's end. In ab\"c" from 0 the quote is at 3 and the backslash at 2, so the result is 2.
  const void* slash = std::memchr(begin, '\\', quoteAt);
  const size_t stop =
      slash ? static_cast<size_t>(static_cast<const char*>(slash) - begin) : quoteAt;
  return from + stop;
}

// Where a bare number or literal ends: the first byte that cannot continue it.
bool endsScalar(char c) {
  return isJSONSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// Follows a JSON value byte by byte far enough to know where it ends: the closing bracket of
// its outermost container, the closing quote of a string, or the byte after a scalar. It checks
// nothing else; the JSON reader judges the value's text afterwards.
class ValueEnd {
 public:
  // How many bytes of chunk belong to the value; done() tells whether the value ended in it.
  size_t Feed(std::string_view chunk) {
    // All state is in members, so a value may be cut anywhere between calls, even between a
    // backslash and the byte it escapes. White space before the value counts as used: for a space,
    // {"a":1} and a newline the result is 8. Once done, a further call uses nothing and returns 0.
    size_t i = 0;
    for (; i < chunk.size() && !done_; ++i) {
      // Inside a string only a quote or a backslash matters: the long base64 texts of file
      // chunks are passed over at memchr's speed.
      if ((mode_ == Mode::kString || inString_) && !escaped_) {
        i = nextQuoteOrBackslash(chunk, i);
        // The string goes on in the next chunk: all of this one is used and the mode stays as it
        // is.
        if (i == chunk.size()) break;
      }
      const char c = chunk[i];
      switch (mode_) {
        case Mode::kBefore:
          // This leaves the switch, not the loop. started_ stays false over white space, which
          // lets truncatedValueError tell blank input from a value cut short.
          if (isJSONSpace(c)) break;
          started_ = true;
          if (c == '{' || c == '[') {
            mode_ = Mode::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            mode_ = Mode::kString;
          } else {
            // Any other byte opens a scalar, even a stray comma or closing bracket. It is used up
            // at once, so bad input still moves forward and reaches the JSON reader, which reports
            // it.
            mode_ = Mode::kScalar;
          }
          break;
        case Mode::kScalar:
          if (endsScalar(c)) {
            done_ = true;
            return i;  // the delimiter is not the value's
          }
          break;
        case Mode::kString:
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            // The loop steps past this byte before it looks at done_, so the closing quote is
            // counted as the value's, unlike the delimiter after a scalar.
            done_ = true;
          }
          break;
        case Mode::kContainer:
          if (inString_) {
            if (escaped_) {
              escaped_ = false;
            } else if (c == '\\') {
              escaped_ = true;
            } else if (c == '"') {
              inString_ = false;
            }
          } else if (c == '"') {
            inString_ = true;
          } else if (c == '{' || c == '[') {
            ++depth_;
          } else if (c == '}' || c == ']') {
            // Brackets are counted, not matched by type. {"a":[1]} takes the depth through 1, 2, 1
            // and 0, and ends there; [} ends as well and is left for the JSON reader to refuse.
            if (--depth_ == 0) done_ = true;
          }
          break;
      }
    }
    return i;
  }

  // At the end of the input a scalar ends too.
  void AtEnd() {
    // A string or container without its closing byte stays unfinished, so the caller reports it as
    // cut short.
    if (mode_ == Mode::kScalar) done_ = true;
  }

  bool done() const { return done_; }
  bool started() const { return started_; }

 private:
  // The first byte that is not white space picks the mode, which then stays for the rest of the
  // value; an instance follows one value and cannot be reused.
  enum class Mode { kBefore, kScalar, kString, kContainer };
  Mode mode_ = Mode::kBefore;
  size_t depth_ = 0;
  // Used only inside a container; for a value that is itself a string, kString says the same.
  bool inString_ = false;
  bool escaped_ = false;
  bool started_ = false;
  bool done_ = false;
};

// The error for a value cut short: the JSON reader's own syntax error when the text went wrong
// before it ran out, else the end of input that the stream reader reports.
Error truncatedValueError(const std::string& text, bool started) {
  if (!started) return ErrEOF;
  auto parsed = ParseJSON(text);
  // The comparison relies on the exact wording of the JSON reader's error; if that changes,
  // cut-off packets report it instead of "unexpected EOF". Text that parses also ends as
  // "unexpected EOF": the number 12 under a bound of two bytes is valid, but nothing showed that
  // it had ended.
  if (!parsed && parsed.error().Text() != "unexpected end of JSON input") return parsed.error();
  return ErrUnexpectedEOF;
}

// Walks a chunk packet's text as this program writes it, and nothing else.
class canonicalChunkCursor {
 public:
  // The cursor keeps a view, and PlainString returns views into the same text, so the text must
  // outlive both. Each method moves pos_ only when it succeeds.
  explicit canonicalChunkCursor(std::string_view text) : text_(text) {}

  bool Literal(std::string_view s) {
    // When fewer bytes are left than s has, substr gives a shorter view, which cannot match.
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // A string's body up to its closing quote, which is taken too: only printable ASCII without
  // escapes, which every JSON reader takes as it stands.
  std::optional<std::string_view> PlainString() {
    // The opening quote must already be behind pos_, which is why the literals before strings end
    // in one. Stopping at a backslash means the string has an escape, and it is declined.
    const size_t end = nextQuoteOrBackslash(text_, pos_);
    if (end == text_.size() || text_[end] != '"') return std::nullopt;
    const std::string_view body = text_.substr(pos_, end - pos_);
    uint8_t outside = 0;
    for (const char ch : body) {
      const auto c = static_cast<uint8_t>(ch);
      // The subtraction wraps in eight bits, so one comparison checks both ends of 0x20 to 0x7E:
      // 0x1F becomes 0xFF and 0x7F becomes 0x5F, both over 0x5E, while 0x7E becomes 0x5E and
      // passes. Collecting the result instead of leaving early keeps the loop body free of
      // branches, which suits long ciphertexts.
      outside |= static_cast<uint8_t>(static_cast<uint8_t>(c - 0x20) > 0x5E);
    }
    if (outside != 0) return std::nullopt;
    pos_ = end + 1;
    return body;
  }

  // An integer in [lo, hi] without fraction or exponent, in JSON's form: no leading zero, at
  // most 18 digits.
  std::optional<int64_t> Integer(int64_t lo, int64_t hi) {
    size_t i = pos_;
    const bool negative = i < text_.size() && text_[i] == '-';
    if (negative) ++i;
    const size_t first = i;
    int64_t v = 0;
    // Eighteen digits reach at most 999999999999999999, well inside int64_t, so neither this sum
    // nor the negation below can overflow.
    while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9' && i - first < 18) {
      v = v * 10 + (text_[i] - '0');
      ++i;
    }
    const size_t digits = i - first;
    // Refuses a lone minus and 03, but lets a single zero through, so -0 gives 0.
    if (digits == 0 || (digits > 1 && text_[first] == '0')) return std::nullopt;
    // A nineteenth digit means the number was cut by the limit above; without this check its first
    // eighteen digits would pass as the value.
    if (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') return std::nullopt;
    if (negative) v = -v;
    if (v < lo || v > hi) return std::nullopt;
    // What follows the digits is not looked at here. In 3.0 or 3e0 the result is 3, and the
    // caller's next literal, which starts with a comma, then fails on the dot or the e.
    pos_ = i;
    return v;
  }

  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

void appendJSONInteger(std::string& out, int64_t v) {
  char buf[24];
  // The longest int64_t, -9223372036854775808, has 20 characters, so the buffer is large enough
  // and the error code needs no check.
  const auto end = std::to_chars(buf, buf + sizeof(buf), v).ptr;
  out.append(buf, end);
}

}  // namespace

std::optional<protocol::FileTransferChunk> parseCanonicalFileTransferChunk(std::string_view text) {
  canonicalChunkCursor c(text);
  protocol::FileTransferChunk chunk;
  // Version and kind are part of the fixed text, so a packet with another version or kind is
  // declined at the first step. A change to kFileTransferPacketVersion or kFilePacketKindChunk has
  // to be made here as well, or the writer's own chunks would all take the slow way.
  if (!c.Literal(R"({"version":1,"kind":"file_chunk","chunk":{"transfer_id":")")) {
    return std::nullopt;
  }
  auto id = c.PlainString();
  if (!id || !c.Literal(R"(,"index":)")) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto index = c.Integer(kMin, kMax);
  if (!index || !c.Literal(R"(,"offset":)")) return std::nullopt;
  auto offset = c.Integer(kMin, kMax);
  if (!offset || !c.Literal(R"(,"plaintext_size":)")) return std::nullopt;
  // Limiting the value to int's range here is what makes the cast to int below lossless.
  auto size = c.Integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
  if (!size || !c.Literal(R"(,"nonce":")")) return std::nullopt;
  auto nonce = c.PlainString();
  if (!nonce || !c.Literal(R"(,"ciphertext":")")) return std::nullopt;
  auto ciphertext = c.PlainString();
  // Text after the closing braces would make the general reader judge differently, so it is
  // declined too.
  if (!ciphertext || !c.Literal("}}") || !c.AtEnd()) return std::nullopt;
  // Strings are copied only after the whole text has matched, so a text that is declined costs no
  // allocation for them.
  chunk.TransferID = std::string(*id);
  chunk.Index = *index;
  chunk.Offset = *offset;
  chunk.PlaintextSize = static_cast<int>(*size);
  chunk.Nonce = std::string(*nonce);
  chunk.Ciphertext = std::string(*ciphertext);
  return chunk;
}

std::string fileTransferChunkLine(const protocol::FileTransferChunk& chunk) {
  std::string out;
  // The 192 bytes cover the fixed text, the quotes and the integers at their longest, about 176
  // bytes in all. Escapes in a string can go beyond that, and then the buffer just grows.
  out.reserve(chunk.TransferID.size() + chunk.Nonce.size() + chunk.Ciphertext.size() + 192);
  out.append(R"({"version":)");
  appendJSONInteger(out, protocol::kFileTransferPacketVersion);
  out.append(R"(,"kind":)");
  // Strings go through AppendJSONString so that an id with quotes or control bytes comes out as
  // the general writer would escape it. Member order and the lack of white space must match
  // parseCanonicalFileTransferChunk.
  AppendJSONString(out, protocol::kFilePacketKindChunk);
  out.append(R"(,"chunk":{"transfer_id":)");
  AppendJSONString(out, chunk.TransferID);
  out.append(R"(,"index":)");
  appendJSONInteger(out, chunk.Index);
  out.append(R"(,"offset":)");
  appendJSONInteger(out, chunk.Offset);
  out.append(R"(,"plaintext_size":)");
  appendJSONInteger(out, chunk.PlaintextSize);
  out.append(R"(,"nonce":)");
  AppendJSONString(out, chunk.Nonce);
  out.append(R"(,"ciphertext":)");
  AppendJSONString(out, chunk.Ciphertext);
  out.append("}}\n");
  return out;
}

Result<void> writeJSONToStream(p2p::host::Stream& stream, const Json& record, bool closeWrite) {
  auto text = CanonicalJSON(record);
  // A record that cannot be written as JSON fails before anything reaches the stream, so no
  // partial line is sent.
  if (!text) return Fail(text.error());
  text->push_back('\n');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
  const std::span<const uint8_t> data(bytes, text->size());
  return closeWrite ? stream.WriteAndCloseWrite(data) : stream.Write(data);
}

Result<std::string> readBoundedText(PacketReader& reader, int64_t bound) {
  if (bound <= 0) bound = kPacketReadBound;
  size_t budget = static_cast<size_t>(bound);
  // The newline after the previous value is skipped here rather than at the end of that read, so a
  // finished value is returned without needing one more byte. It is not charged to the budget, and
  // a different byte is left in place as the start of the next value.
  if (reader.framingNewlineDue_) {
    auto next = reader.peek(1);
    if (!next) return Fail(next.error());
    if (*next == "\n") reader.take(1);
    reader.framingNewlineDue_ = false;
  }
  ValueEnd end;
  std::string text;
  while (!end.done()) {
    // The loop looks at done() first, so {} fits a bound of 2. The number 12 does not, because the
    // byte that ends it has to be seen within the budget; white space before a value uses up
    // budget too.
    if (budget == 0) return Fail(truncatedValueError(text, end.started()));
    auto chunk = reader.peek(budget);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) {
      // An empty chunk is the end of the input, which completes a bare number but nothing else.
      end.AtEnd();
      if (end.done()) break;
      return Fail(truncatedValueError(text, end.started()));
    }
    // Feed either uses the whole chunk or finishes the value, so each pass makes progress. Only
    // the used bytes are taken, which leaves the start of a following packet in the reader.
    const size_t used = end.Feed(*chunk);
    text.append(chunk->substr(0, used));
    reader.take(used);
    budget -= used;
  }
  // Set only after a whole value, so a failed read does not make the next one look for a newline.
  reader.framingNewlineDue_ = true;
  return text;
}

Result<Json> readBoundedJSON(PacketReader& reader, int64_t bound) {
  auto text = readBoundedText(reader, bound);
  if (!text) return Fail(text.error());
  return ParseJSON(*text);
}

std::function<bool(std::span<const uint8_t>)> newPacketFramer() {
  // std::function needs a callable that can be copied; through the shared pointer, copies of the
  // framer follow the same value rather than each starting anew. Once true, the answer stays true
  // whatever is fed later.
  return [end = std::make_shared<ValueEnd>()](std::span<const uint8_t> bytes) {
    end->Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return end->done();
  };
}

Result<protocol::TransportPacket> decodeTransportPacket(PacketReader& reader, int64_t bound) {
  protocol::TransportPacket packet;
  if (auto r = decodeBoundedJSON(reader, bound, packet); !r) return Fail(r.error());
  // The kind is left to the caller, as each of the two mailbox decoders below accepts just one.
  if (packet.Version != protocol::kTransportPacketVersion) {
    return Fail(NewError("invalid transport packet version"));
  }
  return packet;
}

Result<protocol::MailboxFetchResponse> decodeMailboxFetchResponse(PacketReader& reader,
                                                                  int64_t bound) {
  auto packet = decodeTransportPacket(reader, bound);
  if (!packet) return Fail(packet.error());
  // The kind and the member arrive separately in the JSON, so one can be there without the other;
  // the dereference below needs both checks.
  if (packet->Kind != protocol::kPacketKindMailboxFetchResponse ||
      !packet->MailboxFetchResponseMember) {
    return Fail(NewError("invalid mailbox fetch response"));
  }
  return std::move(*packet->MailboxFetchResponseMember);
}

Result<protocol::MailboxFetchAck> decodeMailboxFetchAck(PacketReader& reader,
                                                        std::string_view expectedOwner,
                                                        int64_t bound) {
  auto packet = decodeTransportPacket(reader, bound);
  if (!packet) return Fail(packet.error());
  if (packet->Kind != protocol::kPacketKindMailboxFetchAck || !packet->MailboxFetchAckMember) {
    return Fail(NewError("invalid mailbox fetch ack"));
  }
  // Only the comparison is normalised: the acknowledgement returned keeps the owner as the peer
  // spelled it.
  if (identity::NormalizeFingerprint(packet->MailboxFetchAckMember->OwnerFingerprint) !=
      identity::NormalizeFingerprint(expectedOwner)) {
    return Fail(NewError("mailbox fetch ack owner mismatch"));
  }
  return std::move(*packet->MailboxFetchAckMember);
}

Result<protocol::FileTransferRequest> decodeFileTransferRequest(PacketReader& reader,
                                                                int64_t bound) {
  protocol::FileTransferPacket packet;
  if (auto r = decodeBoundedJSON(reader, bound, packet); !r) return Fail(r.error());
  // Read and JSON errors have already gone back with their own texts; a wrong version, a wrong
  // kind and a missing request share this one.
  if (packet.Version != protocol::kFileTransferPacketVersion ||
      packet.Kind != protocol::kFilePacketKindRequest || !packet.Request) {
    return Fail(NewError("invalid file transfer request"));
  }
  return std::move(*packet.Request);
}

Result<protocol::FileTransferPacket> decodeFileTransferStreamPacket(PacketReader& reader,
                                                                    int64_t bound) {
  auto text = readBoundedText(reader, bound > 0 ? bound : kPacketReadBound);
  if (!text) return Fail(text.error());
  protocol::FileTransferPacket packet;
  // Nearly every packet of a download is a chunk as this program writes it; the general JSON
  // reader costs more than the rest of the chunk's handling together.
  if (auto chunk = parseCanonicalFileTransferChunk(*text)) {
    // The matched literal has already proved both values, so they are filled in from the constants
    // and the version check below is not needed on this way.
    packet.Version = protocol::kFileTransferPacketVersion;
    packet.Kind = std::string(protocol::kFilePacketKindChunk);
    packet.Chunk = std::move(*chunk);
    return packet;
  }
  // The shortcut leaves the text untouched when it declines, so the general reader judges the same
  // bytes. Kind and members are not checked against each other here; callers do that, as
  // decodeFileTransferAccept shows.
  if (auto r = DecodeJSON(*text, packet); !r) return Fail(r.error());
  if (packet.Version != protocol::kFileTransferPacketVersion) {
    return Fail(NewError("invalid file transfer packet version"));
  }
  return packet;
}

Result<protocol::FileTransferAccept> decodeFileTransferAccept(PacketReader& reader,
                                                              std::string_view expectedTransferID) {
  auto packet = decodeFileTransferStreamPacket(reader);
  if (!packet) return Fail(packet.error());
  if (packet->Kind != protocol::kFilePacketKindAccept || !packet->Accept) {
    return Fail(NewError("invalid file transfer accept"));
  }
  // Ids are compared byte for byte, without trimming either side, whereas fileTransferAcceptPacket
  // trims the id it sends.
  if (packet->Accept->TransferID != expectedTransferID) {
    return Fail(NewError("file transfer accept mismatch"));
  }
  return std::move(*packet->Accept);
}

protocol::TransportPacket mailboxFetchAckPacket(const protocol::MailboxFetch& request,
                                                const std::vector<std::string>& messageIDs) {
  protocol::MailboxFetchAck ack;
  ack.OwnerFingerprint = std::string(TrimSpace(request.OwnerFingerprint));
  ack.MessageIDs = messageIDs;
  ack.LeaseAuth = request.LeaseAuth;
  protocol::TransportPacket packet;
  packet.Version = protocol::kTransportPacketVersion;
  // Kind and member are set as a pair, because decodeMailboxFetchAck refuses a packet that has one
  // without the other.
  packet.Kind = std::string(protocol::kPacketKindMailboxFetchAck);
  packet.MailboxFetchAckMember = std::move(ack);
  return packet;
}

protocol::FileTransferPacket fileTransferAcceptPacket(std::string_view transferID,
                                                      std::string_view status) {
  protocol::FileTransferPacket packet;
  packet.Version = protocol::kFileTransferPacketVersion;
  packet.Kind = std::string(protocol::kFilePacketKindAccept);
  protocol::FileTransferAccept accept;
  accept.TransferID = std::string(TrimSpace(transferID));
  accept.Status = std::string(TrimSpace(status));
  packet.Accept = std::move(accept);
  return packet;
}

protocol::FileTransferPacket fileTransferCompletePacket(std::string_view transferID,
                                                        int64_t fileSize,
                                                        std::string_view sha256Hex,
                                                        std::string_view errorText) {
  protocol::FileTransferPacket packet;
  packet.Version = protocol::kFileTransferPacketVersion;
  packet.Kind = std::string(protocol::kFilePacketKindComplete);
  protocol::FileTransferComplete complete;
  complete.TransferID = std::string(TrimSpace(transferID));
  // The size goes in as given, with no check of its range or against the digest.
  complete.FileSize = fileSize;
  complete.SHA256Hex = std::string(TrimSpace(sha256Hex));
  complete.Error = std::string(TrimSpace(errorText));
  packet.Complete = std::move(complete);
  return packet;
}

}  // namespace norvex::connectivity
