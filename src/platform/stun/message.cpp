/*
 * Turns STUN messages into bytes and back, and packs and unpacks two attributes, the XORed address
 * and the error code. Encode and Decode deal with framing and padding and leave attribute values
 * opaque; the Get and Add functions interpret the values in a Message's attribute list. Integers
 * are big-endian on the wire. The transaction id is part of the key for an XOR-MAPPED-ADDRESS, so
 * it must be set before that attribute is added or read.
 */
#include "platform/stun/message.h"

#include <algorithm>

#include "norvex/base/random.h"

namespace platform::stun {
namespace {

using norvex::Errorf;
using norvex::Fail;

// Callers must first make sure that at + 1 lies inside b.
uint16_t get16(norvex::ByteView b, size_t at) {
  return static_cast<uint16_t>((unsigned{b[at]} << 8) | b[at + 1]);
}

uint32_t get32(norvex::ByteView b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

void put16(norvex::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put32(norvex::Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// The cookie followed by the transaction id: what the address of an XOR-MAPPED-ADDRESS is XORed
// with, byte for byte (IPv4 uses the first four).
std::array<uint8_t, 16> xorKey(const TransactionID& id) {
  std::array<uint8_t, 16> key{};
  key[0] = static_cast<uint8_t>(kMagicCookie >> 24);
  key[1] = static_cast<uint8_t>(kMagicCookie >> 16);
  key[2] = static_cast<uint8_t>(kMagicCookie >> 8);
  key[3] = static_cast<uint8_t>(kMagicCookie);
  std::copy(id.begin(), id.end(), key.begin() + 4);
  return key;
}

}  // namespace

TransactionID NewTransactionID() {
  TransactionID id;
  norvex::FillRandom(id);
  return id;
}

// The pointer leads into attributes, so adding to that vector or destroying the message can leave
// it dangling.
const Attribute* Message::Find(uint16_t attrType) const {
  for (const auto& a : attributes) {
    if (a.type == attrType) return &a;
  }
  return nullptr;
}

Message NewBindingRequest() {
  Message m;
  m.type = kBindingRequest;
  m.transactionID = NewTransactionID();
  return m;
}

norvex::Bytes Encode(const Message& msg) {
  norvex::Bytes out;
  put16(out, msg.type);
  put16(out, 0);  // the length, once known
  put32(out, kMagicCookie);
  out.insert(out.end(), msg.transactionID.begin(), msg.transactionID.end());
  for (const auto& a : msg.attributes) {
    put16(out, a.type);
    put16(out, static_cast<uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    // The outer % 4 turns a padding of 4 into 0: 11 bytes get one zero, 8 bytes get none.
    out.resize(out.size() + (4 - a.value.size() % 4) % 4, 0);
  }
  // Counted after padding, so the body is a multiple of four, as Decode demands.
  const size_t body = out.size() - kHeaderSize;
  out[2] = static_cast<uint8_t>(body >> 8);
  out[3] = static_cast<uint8_t>(body);
  return out;
}

std::optional<Header> PeekHeader(norvex::ByteView data) {
  if (data.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.type = get16(data, 0);
  h.length = get16(data, 2);
  h.cookie = get32(data, 4);
  std::copy(data.begin() + 8, data.begin() + kHeaderSize, h.transactionID.begin());
  return h;
}

norvex::Result<Message> Decode(norvex::ByteView data) {
  auto header = PeekHeader(data);
  if (!header) return Fail(Errorf("STUN message too short: %d bytes", data.size()));
  if (data.size() > kMaxMessageSize) {
    return Fail(Errorf("STUN message over %d bytes", kMaxMessageSize));
  }
  if (header->type & 0xc000) return Fail(Errorf("not a STUN message: type 0x%04x", header->type));
  if (header->cookie != kMagicCookie) {
    return Fail(Errorf("STUN message without the magic cookie: 0x%08x", header->cookie));
  }
  if (header->length % 4 != 0) {
    return Fail(Errorf("STUN message length %d is not a multiple of 4", header->length));
  }
  // An exact match, so trailing bytes are refused as well as a cut-off body, and data.size() can
  // serve as the end of the attributes below.
  if (kHeaderSize + header->length != data.size()) {
    return Fail(Errorf("STUN message length %d does not match its body of %d bytes", header->length,
                       data.size() - kHeaderSize));
  }
  Message m;
  m.type = header->type;
  m.transactionID = header->transactionID;
  size_t at = kHeaderSize;
  while (at < data.size()) {
    // The body's length is a multiple of four, so an attribute header always fits.
    const uint16_t type = get16(data, at);
    // Held as size_t so that rounding up cannot wrap: 65535 becomes 65536, not 0.
    const size_t length = get16(data, at + 2);
    at += 4;
    const size_t padded = length + (4 - length % 4) % 4;
    // Here at is no greater than data.size(), so the subtraction cannot wrap. The padding must be
    // present too, even after the last attribute.
    if (padded > data.size() - at) {
      return Fail(Errorf("STUN attribute 0x%04x runs past the end of the message", type));
    }
    // Just the value's own bytes are kept; padding is dropped whatever it holds.
    m.attributes.push_back(
        Attribute{type, norvex::Bytes(data.begin() + at, data.begin() + at + length)});
    at += padded;
  }
  return m;
}

// Optional attributes such as SOFTWARE give false here too, so false is a reason to refuse a
// message only if ComprehensionRequired holds for the type.
bool KnownAttribute(uint16_t attrType) {
  switch (attrType) {
    case kAttrMappedAddress:
    case 0x0006:  // USERNAME
    case 0x0008:  // MESSAGE-INTEGRITY
    case kAttrErrorCode:
    case 0x000A:  // UNKNOWN-ATTRIBUTES
    case 0x0014:  // REALM
    case 0x0015:  // NONCE
    case 0x001C:  // MESSAGE-INTEGRITY-SHA256
    case 0x001D:  // PASSWORD-ALGORITHM
    case 0x001E:  // USERHASH
    case kAttrXORMappedAddress:
      return true;
    default:
      return false;
  }
}

norvex::Result<MappedAddress> GetXORMappedAddress(const Message& msg) {
  const Attribute* a = msg.Find(kAttrXORMappedAddress);
  // A shared error value, so callers can recognise this case with IsError.
  if (a == nullptr) return Fail(ErrNoXORMappedAddress);
  const norvex::Bytes& v = a->value;
  if (v.size() < 4) return Fail(Errorf("short XOR-MAPPED-ADDRESS: %d bytes", v.size()));
  const uint8_t family = v[1];
  size_t want = 0;
  if (family == 0x01) {
    want = 4;
  } else if (family == 0x02) {
    want = 16;
  } else {
    return Fail(Errorf("XOR-MAPPED-ADDRESS with unknown address family %d", family));
  }
  // Exactly 8 bytes for IPv4 or 20 for IPv6, which keeps the v[4 + i] reads below in range.
  if (v.size() != 4 + want) {
    return Fail(Errorf("XOR-MAPPED-ADDRESS of %d bytes for address family %d", v.size(), family));
  }
  const auto key = xorKey(msg.transactionID);
  std::array<uint8_t, 16> raw{};
  // For IPv4, e1 12 a6 43 XORed with the cookie's 21 12 a4 42 gives c0 00 02 01, or 192.0.2.1.
  for (size_t i = 0; i < want; ++i) raw[i] = v[4 + i] ^ key[i];
  MappedAddress out;
  out.ip = *norvex::IP::FromBytes(norvex::ByteView(raw.data(), want));
  // The port uses the cookie's upper half: 0xa147 ^ 0x2112 is 0x8055, or 32853.
  out.port = static_cast<uint16_t>(get16(v, 2) ^ (kMagicCookie >> 16));
  return out;
}

void AddXORMappedAddress(Message& msg, const MappedAddress& addr) {
  const auto key = xorKey(msg.transactionID);
  const bool v4 = addr.ip.Is4();
  norvex::Bytes v;
  v.push_back(0);
  v.push_back(v4 ? 0x01 : 0x02);
  put16(v, static_cast<uint16_t>(addr.port ^ (kMagicCookie >> 16)));
  const auto& ip16 = addr.ip.As16();
  // As16 holds an IPv4 address in its last four bytes, hence the offset.
  const uint8_t* ip = v4 ? ip16.data() + 12 : ip16.data();
  const size_t n = v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) v.push_back(ip[i] ^ key[i]);
  msg.attributes.push_back(Attribute{kAttrXORMappedAddress, std::move(v)});
}

norvex::Result<ErrorCode> GetErrorCode(const Message& msg) {
  const Attribute* a = msg.Find(kAttrErrorCode);
  if (a == nullptr) return Fail(norvex::NewError("no ERROR-CODE"));
  if (a->value.size() < 4) return Fail(Errorf("short ERROR-CODE: %d bytes", a->value.size()));
  ErrorCode e;
  // The class is the low three bits of the third byte, the number is the fourth byte: 4 and 38
  // give 438.
  e.code = (a->value[2] & 0x07) * 100 + a->value[3];
  e.reason.assign(a->value.begin() + 4, a->value.end());
  return e;
}

void AddErrorCode(Message& msg, const ErrorCode& err) {
  norvex::Bytes v = {0, 0, static_cast<uint8_t>((err.code / 100) & 0x07),
                     static_cast<uint8_t>(err.code % 100)};
  v.insert(v.end(), err.reason.begin(), err.reason.end());
  msg.attributes.push_back(Attribute{kAttrErrorCode, std::move(v)});
}

}  // namespace platform::stun
