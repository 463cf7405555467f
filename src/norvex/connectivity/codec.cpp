#include "norvex/connectivity/codec.h"

#include <algorithm>
#include <memory>
#include <span>

#include "norvex/base/text.h"
#include "norvex/identity/identity.h"

namespace norvex::connectivity {
namespace {

using Json = nlohmann::ordered_json;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
    size_t i = 0;
    for (; i < chunk.size() && !done_; ++i) {
      const char c = chunk[i];
      switch (mode_) {
        case Mode::kBefore:
          if (isJSONSpace(c)) break;
          started_ = true;
          if (c == '{' || c == '[') {
            mode_ = Mode::kContainer;
            depth_ = 1;
          } else if (c == '"') {
            mode_ = Mode::kString;
          } else {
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
            if (--depth_ == 0) done_ = true;
          }
          break;
      }
    }
    return i;
  }

  // At the end of the input a scalar ends too.
  void AtEnd() {
    if (mode_ == Mode::kScalar) done_ = true;
  }

  bool done() const { return done_; }
  bool started() const { return started_; }

 private:
  enum class Mode { kBefore, kScalar, kString, kContainer };
  Mode mode_ = Mode::kBefore;
  size_t depth_ = 0;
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
  if (!parsed && parsed.error().Text() != "unexpected end of JSON input") return parsed.error();
  return ErrUnexpectedEOF;
}

}  // namespace

Result<void> writeJSONToStream(p2p::host::Stream& stream, const Json& record, bool closeWrite) {
  auto text = CanonicalJSON(record);
  if (!text) return Fail(text.error());
  text->push_back('\n');
  const auto* bytes = reinterpret_cast<const uint8_t*>(text->data());
  if (auto w = stream.Write(std::span(bytes, text->size())); !w) return w;
  if (closeWrite) return stream.CloseWrite();
  return {};
}

Result<Json> readBoundedJSON(PacketReader& reader, int64_t bound) {
  if (bound <= 0) bound = kPacketReadBound;
  size_t budget = static_cast<size_t>(bound);
  if (reader.framingNewlineDue_) {
    auto next = reader.peek(1);
    if (!next) return Fail(next.error());
    if (*next == "\n") reader.take(1);
    reader.framingNewlineDue_ = false;
  }
  ValueEnd end;
  std::string text;
  while (!end.done()) {
    if (budget == 0) return Fail(truncatedValueError(text, end.started()));
    auto chunk = reader.peek(budget);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) {
      end.AtEnd();
      if (end.done()) break;
      return Fail(truncatedValueError(text, end.started()));
    }
    const size_t used = end.Feed(*chunk);
    text.append(chunk->substr(0, used));
    reader.take(used);
    budget -= used;
  }
  reader.framingNewlineDue_ = true;
  return ParseJSON(text);
}

std::function<bool(std::span<const uint8_t>)> newPacketFramer() {
  return [end = std::make_shared<ValueEnd>()](std::span<const uint8_t> bytes) {
    end->Feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return end->done();
  };
}

Result<protocol::TransportPacket> decodeTransportPacket(PacketReader& reader, int64_t bound) {
  protocol::TransportPacket packet;
  if (auto r = decodeBoundedJSON(reader, bound, packet); !r) return Fail(r.error());
  if (packet.Version != protocol::kTransportPacketVersion) {
    return Fail(NewError("invalid transport packet version"));
  }
  return packet;
}

Result<protocol::MailboxFetchResponse> decodeMailboxFetchResponse(PacketReader& reader,
                                                                  int64_t bound) {
  auto packet = decodeTransportPacket(reader, bound);
  if (!packet) return Fail(packet.error());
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
  if (packet.Version != protocol::kFileTransferPacketVersion ||
      packet.Kind != protocol::kFilePacketKindRequest || !packet.Request) {
    return Fail(NewError("invalid file transfer request"));
  }
  return std::move(*packet.Request);
}

Result<protocol::FileTransferPacket> decodeFileTransferStreamPacket(PacketReader& reader,
                                                                    int64_t bound) {
  protocol::FileTransferPacket packet;
  if (auto r = decodeBoundedJSON(reader, bound > 0 ? bound : kPacketReadBound, packet); !r) {
    return Fail(r.error());
  }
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
  complete.FileSize = fileSize;
  complete.SHA256Hex = std::string(TrimSpace(sha256Hex));
  complete.Error = std::string(TrimSpace(errorText));
  packet.Complete = std::move(complete);
  return packet;
}

}  // namespace norvex::connectivity
