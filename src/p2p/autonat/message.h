#pragma once

// The AutoNAT v2 messages: on "/libp2p/autonat/2/dial-request" a Message holding one of
// DialRequest, DialDataRequest, DialDataResponse and DialResponse; on
// "/libp2p/autonat/2/dial-back" a DialBack and its DialBackResponse. Each travels behind its
// length as a varint (p2p/autonat/frame.h).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "p2p/multiformats/multiaddr.h"

namespace p2p::autonat {

using Multiaddr = multiformats::Multiaddr;

inline constexpr std::string_view kDialRequestProtocol = "/libp2p/autonat/2/dial-request";
inline constexpr std::string_view kDialBackProtocol = "/libp2p/autonat/2/dial-back";

// No message of either protocol is larger.
inline constexpr size_t kMaxMessageSize = 8192;
// The data of one DialDataResponse.
inline constexpr size_t kMaxDataChunk = 4096;
// Addresses read from one request; the server dials one of the first it can.
inline constexpr size_t kMaxAddrs = 32;

inline const norvex::Error ErrMalformedMessage = norvex::NewError("autonat: malformed message");
inline const norvex::Error ErrMessageTooLarge = norvex::NewError("autonat: message over 8 KiB");

enum class ResponseStatus : uint32_t {
  kInternalError = 0,
  kRequestRejected = 100,
  kDialRefused = 101,
  kOK = 200,
};
enum class DialStatus : uint32_t {
  kUnused = 0,
  kDialError = 100,
  kDialBackError = 101,
  kOK = 200,
};

struct DialRequest {
  // Addresses that are not valid multiaddresses stay in place as empty ones, so that the
  // indexes the server answers with still count the list as sent.
  std::vector<Multiaddr> addrs{};
  uint64_t nonce = 0;
  bool operator==(const DialRequest&) const = default;
};
struct DialDataRequest {
  uint32_t addrIdx = 0;
  uint64_t numBytes = 0;
  bool operator==(const DialDataRequest&) const = default;
};
// Statuses as they came: the reader decides what to make of values it does not know.
struct DialResponse {
  uint32_t status = 0;
  uint32_t addrIdx = 0;
  uint32_t dialStatus = 0;
  bool operator==(const DialResponse&) const = default;
};
struct DialDataResponse {
  norvex::Bytes data{};
  bool operator==(const DialDataResponse&) const = default;
};

using Message = std::variant<DialRequest, DialResponse, DialDataRequest, DialDataResponse>;

struct DialBack {
  uint64_t nonce = 0;
  bool operator==(const DialBack&) const = default;
};
struct DialBackResponse {
  uint32_t status = 0;  // 0 is OK, the only value defined
  bool operator==(const DialBackResponse&) const = default;
};

norvex::Bytes Encode(const Message& msg);
// One message without its length prefix. Over kMaxMessageSize is ErrMessageTooLarge; one that
// does not parse, holds no message, or a DialDataResponse over kMaxDataChunk is
// ErrMalformedMessage.
norvex::Result<Message> Decode(norvex::ByteView data);

norvex::Bytes EncodeDialBack(const DialBack& msg);
norvex::Result<DialBack> DecodeDialBack(norvex::ByteView data);
norvex::Bytes EncodeDialBackResponse(const DialBackResponse& msg);
norvex::Result<DialBackResponse> DecodeDialBackResponse(norvex::ByteView data);

}  // namespace p2p::autonat
