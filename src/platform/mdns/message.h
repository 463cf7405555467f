#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvex/base/bytes.h"
#include "norvex/base/error.h"

namespace platform::mdns {

// A domain name as its labels, the root label left out: {"host", "local"} is "host.local.".
// Labels are bytes; a DNS-SD instance label may hold dots and spaces.
using Name = std::vector<std::string>;

// "a.b.local." or "a.b.local" split at its dots, for service types and domains (which hold no
// dots inside a label).
Name ParseName(std::string_view dotted);
// The labels joined by dots with a final dot; a dot inside a label is written as "\.".
std::string NameText(const Name& name);
// Names compare without regard to ASCII case (RFC 6762 section 16).
bool SameName(const Name& a, const Name& b);
// name followed by the labels of suffix.
Name Join(const Name& name, const Name& suffix);

// The record types this responder and browser use; others pass through as raw data.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;

// Header flags of a response that answers with authority.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// Larger messages are refused on both ends (RFC 6762 section 17).
inline constexpr size_t kMaxMessageBytes = 9000;
inline constexpr size_t kMaxLabelBytes = 63;
// The wire length of a name, length bytes and the root included (RFC 1035 section 3.1).
inline constexpr size_t kMaxNameBytes = 255;
// One TXT string's content (RFC 6763 section 6.1).
inline constexpr size_t kMaxTXTStringBytes = 255;

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  // The top bit of the class: the querier asks for a unicast reply (RFC 6762 section 5.4).
  bool unicastResponse = false;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;
  // The top bit of the class in a response: this record replaces what caches hold for its name
  // and type (RFC 6762 section 10.2).
  bool cacheFlush = false;
  uint32_t ttl = 0;

  Name target;  // PTR: the instance; SRV: the host
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::vector<std::string> txt;
  std::array<uint8_t, 4> a{};
  std::array<uint8_t, 16> aaaa{};
  norvex::Bytes raw;  // the data of any other type, as received
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

// The wire form, names compressed against earlier ones. Fails on a label over 63 bytes, a name
// over 255, a TXT string over 255 and a result over kMaxMessageBytes.
norvex::Result<norvex::Bytes> Encode(const Message& message);

// Reads a message. Refuses (never crashes on) anything malformed: a message over
// kMaxMessageBytes, a truncated header, record or name, a compression pointer that does not
// point backwards (which is how a loop is made), a reserved label type (a label length over 63),
// a name over 255 bytes, record data that does not fit its length, and section counts that claim
// more entries than the message holds. Bytes after the last record are ignored.
norvex::Result<Message> Decode(norvex::ByteView wire);

}  // namespace platform::mdns
