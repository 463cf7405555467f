#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"
#include "norvex/base/ip.h"

namespace platform::stun {

// The fixed parts of a STUN message (RFC 8489): a 20-byte header of type, body length, magic
// cookie and a 96-bit transaction id, then attributes of type, length and value, each padded to
// a multiple of four bytes.
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
// Larger messages are refused: a Binding answer needs well under 200 bytes, and nothing bigger
// is worth buffering from a server we only ask for our address.
inline constexpr size_t kMaxMessageSize = 2048;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrXORMappedAddress = 0x0020;
inline constexpr uint16_t kAttrSoftware = 0x8022;

using TransactionID = std::array<uint8_t, 12>;

// A fresh transaction id from the system's secure random source, so that nobody who cannot see
// our request can forge its answer.
TransactionID NewTransactionID();

struct Attribute {
  uint16_t type = 0;
  norvex::Bytes value;
};

struct Message {
  uint16_t type = 0;
  TransactionID transactionID{};
  std::vector<Attribute> attributes;

  // The first attribute of this type, or nullptr.
  const Attribute* Find(uint16_t attrType) const;
};

// A Binding request with a fresh transaction id and no attributes.
Message NewBindingRequest();

// The message on the wire, with our magic cookie; padding is zeros.
norvex::Bytes Encode(const Message& msg);

// The header's fields, read without judging the rest: enough to tell whether a message answers
// our transaction before anything else of it is trusted.
struct Header {
  uint16_t type = 0;
  uint16_t length = 0;  // of the body, as announced
  uint32_t cookie = 0;
  TransactionID transactionID{};
};
std::optional<Header> PeekHeader(norvex::ByteView data);

// One whole message: header, magic cookie, a body as long as the header says (a multiple of
// four, at most kMaxMessageSize in all) and attributes that end within it.
norvex::Result<Message> Decode(norvex::ByteView data);

// True for attribute types below 0x8000, which a receiver that does not know them must not
// ignore.
inline bool ComprehensionRequired(uint16_t attrType) { return attrType < 0x8000; }
// The comprehension-required attributes this client knows (those RFC 8489 defines), which may
// appear in a Binding response without failing it.
bool KnownAttribute(uint16_t attrType);

// An address and port carried in a STUN attribute.
struct MappedAddress {
  norvex::IP ip;
  uint16_t port = 0;
};

// The response's XOR-MAPPED-ADDRESS: IPv4 or IPv6, port and address XORed with the cookie (and,
// for IPv6, the transaction id). A response without one, or with one of the wrong length or an
// unknown address family, fails.
norvex::Result<MappedAddress> GetXORMappedAddress(const Message& msg);
// Adds an XOR-MAPPED-ADDRESS for the message's transaction id (how a server answers).
void AddXORMappedAddress(Message& msg, const MappedAddress& addr);

// ERROR-CODE of an error response: class and number as one code (420), and the reason text.
struct ErrorCode {
  int code = 0;
  std::string reason;
};
norvex::Result<ErrorCode> GetErrorCode(const Message& msg);
void AddErrorCode(Message& msg, const ErrorCode& err);

// What fails a transaction whose server answered with an error response; the text carries the
// code and the reason: "STUN error response: 420 Unknown Attribute".
inline const norvex::Error ErrErrorResponse = norvex::NewError("STUN error response");
inline const norvex::Error ErrNoXORMappedAddress =
    norvex::NewError("STUN response without XOR-MAPPED-ADDRESS");

}  // namespace platform::stun
