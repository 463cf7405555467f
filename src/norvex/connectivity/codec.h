#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/duration.h"
#include "norvex/base/error.h"
#include "norvex/base/json.h"
#include "norvex/connectivity/packet_reader.h"
#include "norvex/protocol/file_transfer_packet.h"
#include "norvex/protocol/mailbox_packets.h"
#include "norvex/protocol/transport_packet.h"
#include "p2p/host/stream.h"

namespace norvex::connectivity {

// The read bounds of one message: every packet but the two below, a mailbox fetch response, and
// a mailbox fetch acknowledgement.
inline constexpr int64_t kPacketReadBound = int64_t{1} << 20;
inline constexpr int64_t kMailboxFetchResponseReadBound = int64_t{8} << 20;
inline constexpr int64_t kMailboxFetchAckReadBound = int64_t{2} << 20;

// How long a peer that opened a stream may take to send its first packet.
inline constexpr Duration kInboundPacketWait = std::chrono::seconds(30);

// The input ended inside a JSON value, or the value ran into its bound.
inline const Error ErrUnexpectedEOF = NewError("unexpected EOF");
// The input ended before a JSON value began.
inline const Error ErrEOF = NewError("EOF");

// Writes one message: the record's compact JSON (with <, > and & escaped) and a newline, in one
// write; when asked, that write also closes the sending side, so the peer reads the end with
// the message. Never resets.
Result<void> writeJSONToStream(p2p::host::Stream& stream, const nlohmann::ordered_json& record,
                               bool closeWrite);
template <class T>
requires requires(const T& t) { ToJSON(t); }
Result<void> writeJSONToStream(p2p::host::Stream& stream, const T& record, bool closeWrite) {
  return writeJSONToStream(stream, nlohmann::ordered_json(ToJSON(record)), closeWrite);
}

// The next JSON value, read with a budget of bound bytes (1 MiB when not positive): a value
// that does not end within it fails with "unexpected EOF", malformed JSON with the JSON reader's
// error. Nothing past the value's last byte is taken from the reader.
Result<nlohmann::ordered_json> readBoundedJSON(PacketReader& reader, int64_t bound);
// The text of that value, as it came, unjudged beyond where it ends.
Result<std::string> readBoundedText(PacketReader& reader, int64_t bound);

// Reads the next JSON value, as readBoundedJSON bounds it, into out.
template <class T>
Result<void> decodeBoundedJSON(PacketReader& reader, int64_t bound, T& out) {
  auto value = readBoundedJSON(reader, bound);
  if (!value) return Fail(value.error());
  if (auto err = json_detail::Decode(*value, out, json_detail::Place{})) return Fail(*err);
  return {};
}

// Follows the bytes of a stream as they arrive, each run fed once and in order: true once they
// hold a whole JSON value, as readBoundedJSON would take it (a bare number only ends with the
// byte after it). Nothing is checked beyond where the value ends.
std::function<bool(std::span<const uint8_t>)> newPacketFramer();

// A packet of version 1 and any kind: "invalid transport packet version" otherwise.
Result<protocol::TransportPacket> decodeTransportPacket(PacketReader& reader, int64_t bound);
// A packet of kind "mailbox_fetch_response" with its member: "invalid mailbox fetch response".
Result<protocol::MailboxFetchResponse> decodeMailboxFetchResponse(PacketReader& reader,
                                                                  int64_t bound);
// A packet of kind "mailbox_fetch_ack" with its member ("invalid mailbox fetch ack") for the
// expected owner, both normalised ("mailbox fetch ack owner mismatch").
Result<protocol::MailboxFetchAck> decodeMailboxFetchAck(PacketReader& reader,
                                                        std::string_view expectedOwner,
                                                        int64_t bound);
// A file packet of version 1, kind "file_request", with the request: "invalid file transfer
// request" otherwise.
Result<protocol::FileTransferRequest> decodeFileTransferRequest(PacketReader& reader,
                                                                int64_t bound);
// The next packet of a download, read through bound bytes (1 MiB when not positive): "invalid
// file transfer packet version" unless version 1.
Result<protocol::FileTransferPacket> decodeFileTransferStreamPacket(PacketReader& reader,
                                                                    int64_t bound = 0);
// The chunk of a chunk packet laid out exactly as fileTransferChunkLine writes it (members in
// that order, no white space, strings of printable ASCII without escapes, integers without
// fraction or exponent and within their fields' range); nothing for any other text, which the
// general JSON reader then judges. What it returns is what that reader would make of the text.
std::optional<protocol::FileTransferChunk> parseCanonicalFileTransferChunk(std::string_view text);
// A chunk packet of version 1 as writeJSONToStream writes it, newline included, written
// without the general JSON writer: a sender writes one every 64 KiB.
std::string fileTransferChunkLine(const protocol::FileTransferChunk& chunk);
// The next packet of a download as its acceptance: "invalid file transfer accept" unless kind
// "file_accept" with the member, "file transfer accept mismatch" unless its transfer id is
// expectedTransferID exactly.
Result<protocol::FileTransferAccept> decodeFileTransferAccept(PacketReader& reader,
                                                              std::string_view expectedTransferID);

// The owner's acknowledgement of a fetch: the request's trimmed owner, a copy of the ids (none
// when empty) and a copy of the request's lease proof when it had one.
protocol::TransportPacket mailboxFetchAckPacket(const protocol::MailboxFetch& request,
                                                const std::vector<std::string>& messageIDs);
// "file_accept" with the trimmed transfer id and status; the server fills in the rest.
protocol::FileTransferPacket fileTransferAcceptPacket(std::string_view transferID,
                                                      std::string_view status);
// "file_complete" with the trimmed transfer id, the size, the trimmed digest and error text.
protocol::FileTransferPacket fileTransferCompletePacket(std::string_view transferID,
                                                        int64_t fileSize,
                                                        std::string_view sha256Hex,
                                                        std::string_view errorText);

}  // namespace norvex::connectivity
