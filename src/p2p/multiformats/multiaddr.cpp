/*
 * Converts multiaddrs between text, binary and a list of Components, and joins, cuts and searches
 * that list. The kProtocols table drives both directions: the ValueKind of a protocol picks its
 * text parser, its formatter, its binary check and whether a length goes before the value. Parse
 * and FromBytes check a value before they make a Component from it, and the later accessors index
 * into value_ relying on that. Parse, FromBytes and Encapsulate hold their results to the same
 * limits on component count and binary size.
 */
#include "p2p/multiformats/multiaddr.h"

#include <algorithm>
#include <array>
#include <string>

#include "norvex/base/encoding.h"
#include "p2p/multiformats/multibase.h"
#include "p2p/multiformats/multihash.h"
#include "p2p/multiformats/varint.h"

namespace p2p::multiformats {

namespace detail {

// How a protocol's value is written in each form.
enum class ValueKind {
  // Nothing follows the protocol name in text or the code in binary.
  kNone,
  kIP4,       // 4 bytes, dotted quad
  kIP6,       // 16 bytes
  kPort,      // 2 bytes big-endian, decimal
  kPeer,      // length-prefixed multihash, base58btc
  kName,      // length-prefixed text without '/'
  kCertHash,  // length-prefixed multihash, multibase
};

// One row of the protocol table; a Component points to its row instead of copying it.
struct ProtocolInfo {
  uint64_t code;
  std::string_view name;
  ValueKind kind;
};

}  // namespace detail

namespace {

using detail::ProtocolInfo;
using detail::ValueKind;
using norvex::Bytes;
using norvex::ByteView;

// Components keep pointers to these rows, so the table needs static storage. The array size must
// match the number of rows: with too few, the rest would be blank entries with code 0 and an empty
// name, and the lookups would match them.
constexpr std::array<ProtocolInfo, 19> kProtocols = {{
    {kProtoIP4, "ip4", ValueKind::kIP4},
    {kProtoTCP, "tcp", ValueKind::kPort},
    {kProtoIP6, "ip6", ValueKind::kIP6},
    {kProtoDNS, "dns", ValueKind::kName},
    {kProtoDNS4, "dns4", ValueKind::kName},
    {kProtoDNS6, "dns6", ValueKind::kName},
    {kProtoDNSAddr, "dnsaddr", ValueKind::kName},
    {kProtoUDP, "udp", ValueKind::kPort},
    {kProtoWebRTCDirect, "webrtc-direct", ValueKind::kNone},
    {kProtoP2PCircuit, "p2p-circuit", ValueKind::kNone},
    {kProtoP2P, "p2p", ValueKind::kPeer},
    {kProtoTLS, "tls", ValueKind::kNone},
    {kProtoSNI, "sni", ValueKind::kName},
    {kProtoQUIC, "quic", ValueKind::kNone},
    {kProtoQUICV1, "quic-v1", ValueKind::kNone},
    {kProtoWebTransport, "webtransport", ValueKind::kNone},
    {kProtoCertHash, "certhash", ValueKind::kCertHash},
    {kProtoWS, "ws", ValueKind::kNone},
    {kProtoWSS, "wss", ValueKind::kNone},
}};

// Certificate hashes are sha2-256 multihashes, under 60 characters in any of our encodings;
// bounded before decoding since base58 costs the square of the length.
constexpr size_t kMaxCertHashText = 256;

// Returns null for a code not in the table, which FromBytes turns into an error.
const ProtocolInfo* protocolByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const ProtocolInfo* protocolByName(std::string_view name) {
  // An alias on input only: the component gets the p2p row, so "/ipfs/<id>" prints back as
  // "/p2p/<id>".
  if (name == "ipfs") return protocolByCode(kProtoP2P);
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The value size of fixed-size kinds; 0 for kNone; nullopt for length-prefixed kinds.
std::optional<size_t> fixedSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNone:
      return 0;
    case ValueKind::kIP4:
      return 4;
    case ValueKind::kIP6:
      return 16;
    case ValueKind::kPort:
      return 2;
    // A new kind of fixed size needs its own case above; left to this default it would be written
    // and read with a length prefix.
    default:
      return std::nullopt;
  }
}

// Counts the bytes ToBytes writes for one component, so the two must change together. A 9-byte
// name takes its code, one length byte and the 9 bytes.
size_t encodedSize(const ProtocolInfo& proto, size_t valueSize) {
  size_t n = UvarintSize(proto.code) + valueSize;
  // Tests whether there is a fixed size, not whether it is zero: kNone holds a 0 and so gets no
  // length prefix.
  if (!fixedSize(proto.kind)) n += UvarintSize(valueSize);
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The -1 for a character that is no hex digit is what ends a field in parseIPv6.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A dotted quad of decimal fields without leading zeros, as Go's net.ParseIP reads one.
norvex::Result<void> parseIPv4(std::string_view s, uint8_t* out) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return norvex::Fail(norvex::NewError("want 4 fields"));
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && isDigit(s[n])) {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      // Checked after each digit, so value never passes 255 * 10 + 9 = 2559 and a long run of
      // digits can't overflow it.
      if (value > 255) return norvex::Fail(norvex::NewError("field above 255"));
      ++n;
    }
    if (n == 0) return norvex::Fail(norvex::NewError("field without digits"));
    // A lone "0" passes, "01" does not.
    if (n > 1 && s[0] == '0') return norvex::Fail(norvex::NewError("field with a leading zero"));
    out[field] = static_cast<uint8_t>(value);
    s.remove_prefix(n);
  }
  // Catches a fifth field, as in "1.2.3.4.5", and any text after the last digit.
  if (!s.empty()) return norvex::Fail(norvex::NewError("trailing characters"));
  return {};
}

// RFC 4291 text, with an optional dotted quad in the last 32 bits; no zone. The rules are those
// of Go's net.ParseIP for IPv6 text.
norvex::Result<void> parseIPv6(std::string_view s, uint8_t* ip) {
  // The byte offset in ip at which "::" stood, or -1 while none has been seen. Fields are written
  // from the left without a gap, and the zeros are put in at the end.
  int ellipsis = -1;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      std::fill(ip, ip + 16, 0);
      return {};
    }
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    unsigned acc = 0;
    while (off < s.size() && hexValue(s[off]) >= 0) {
      // A fifth hex digit is refused before it is added.
      if (off == 4) return norvex::Fail(norvex::NewError("field with more than 4 hex digits"));
      acc = acc * 16 + static_cast<unsigned>(hexValue(s[off]));
      ++off;
    }
    if (off == 0) return norvex::Fail(norvex::NewError("field without digits"));
    // The digits just read as hex were the first field of a dotted quad. They have not been
    // removed from s, so parseIPv4 reads them again as decimal.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the quad must fill bytes 12 to 15. With it, the final shift moves the quad to
      // the end.
      if (ellipsis < 0 && i != 12) {
        return norvex::Fail(norvex::NewError("embedded IPv4 address not in the last 32 bits"));
      }
      // After "::" and seven fields i is 14, and a quad would run past the 16 bytes.
      if (i + 4 > 16) return norvex::Fail(norvex::NewError("no room for embedded IPv4 address"));
      if (auto ok = parseIPv4(s, ip + i); !ok) {
        return norvex::Fail(norvex::Errorf("embedded IPv4 address: %w", ok.error()));
      }
      // parseIPv4 accepts only if it used up the whole text, so nothing is left for the trailing
      // check.
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return norvex::Fail(norvex::NewError("unexpected character, want colon"));
    // Refuses "1:" and also guarantees a character for the test for a second colon below.
    if (s.size() == 1) return norvex::Fail(norvex::NewError("colon at the end"));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return norvex::Fail(norvex::NewError("more than one ::"));
      ellipsis = i;
      s.remove_prefix(1);
      // The text may end in "::", as in "fe80::".
      if (s.empty()) break;
    }
  }
  // Reached with text left when all 16 bytes are full, as with a ninth field.
  if (!s.empty()) return norvex::Fail(norvex::NewError("trailing characters"));
  if (i < 16) {
    if (ellipsis < 0) return norvex::Fail(norvex::NewError("too few fields"));
    // Moves what was written after "::" to the end and zeroes the gap. For "fe80::1", i is 4,
    // ellipsis is 2 and n is 12: bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 become zero. The
    // copy runs backward because source and target may overlap.
    const int n = 16 - i;
    std::copy_backward(ip + ellipsis, ip + i, ip + 16);
    std::fill(ip + ellipsis, ip + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    // Eight fields and a "::" together, as in "1:2:3:4::5:6:7:8".
    return norvex::Fail(norvex::NewError(":: stands for no zero fields"));
  }
  return {};
}

void appendIPv4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

void appendHex16(std::string& out, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    // Skips leading zeros but keeps the last digit, so 0x0db8 gives "db8" and 0 gives "0".
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

// RFC 5952 text as Go prints it: lower case, the first longest run of two or more zero fields
// as "::", and IPv4-mapped addresses as "::ffff:1.2.3.4".
std::string formatIPv6(ByteView b) {
  std::string out;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) {
    out = "::ffff:";
    appendIPv4(out, b.data() + 12);
    return out;
  }
  auto field = [&](int i) { return unsigned{b[2 * i]} << 8 | b[2 * i + 1]; };
  // Half-open range of fields to shorten; it stays at -1, which no index equals, when no run is
  // long enough.
  int zeroStart = -1, zeroEnd = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && field(j) == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs at 2 to 4
    // and 5 to 7 and prints as "2001:db8::1:0:0:1". Starting again inside a run only finds a
    // shorter one, so i need not jump ahead.
    if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
      zeroStart = i;
      zeroEnd = j;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      // Goes on with the field after the run, which needs no colon since "::" already ends in one.
      // A run that reaches field 8 leaves nothing to print.
      i = zeroEnd;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    appendHex16(out, field(i));
  }
  return out;
}

// Leading zeros are accepted, so "0080" becomes port 80 and prints back as "80".
norvex::Result<Bytes> parsePort(std::string_view s) {
  if (s.empty()) return norvex::Fail(norvex::NewError("empty port"));
  unsigned value = 0;
  for (char c : s) {
    if (!isDigit(c)) return norvex::Fail(norvex::NewError("port is not a decimal number"));
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, which keeps value far from overflow however long the text is.
    if (value > 65535) return norvex::Fail(norvex::NewError("port above 65535"));
  }
  // High byte first: 4001 is 0x0fa1 and is stored as 0f a1.
  return Bytes{static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

norvex::Result<void> checkName(ByteView b) {
  if (b.empty()) return norvex::Fail(norvex::NewError("empty name"));
  // A slash can't come from Parse, which splits on it, but it can from binary input. In text it
  // would break the name into two parts.
  if (std::find(b.begin(), b.end(), '/') != b.end()) {
    return norvex::Fail(norvex::NewError("name contains a slash"));
  }
  return {};
}

norvex::Result<void> checkCertHash(ByteView b) {
  // Only the form of the multihash is checked; the decoded result is dropped and the caller keeps
  // the raw bytes.
  if (auto mh = DecodeMultihash(b); !mh) return norvex::Fail(mh.error());
  return {};
}

// The binary value of a component from its text; the text never contains '/'.
norvex::Result<Bytes> parseValue(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::kNone:
      return Bytes{};
    case ValueKind::kIP4: {
      Bytes b(4);
      if (auto ok = parseIPv4(text, b.data()); !ok) return norvex::Fail(ok.error());
      return b;
    }
    case ValueKind::kIP6: {
      Bytes b(16);
      if (auto ok = parseIPv6(text, b.data()); !ok) return norvex::Fail(ok.error());
      return b;
    }
    case ValueKind::kPort:
      return parsePort(text);
    case ValueKind::kPeer: {
      auto id = PeerID::Parse(text);
      if (!id) return norvex::Fail(id.error());
      return id->ToBytes();
    }
    case ValueKind::kName: {
      Bytes b(text.begin(), text.end());
      if (auto ok = checkName(b); !ok) return norvex::Fail(ok.error());
      return b;
    }
    case ValueKind::kCertHash: {
      // The limit has to come before MultibaseDecode, whose cost it bounds.
      if (text.size() > kMaxCertHashText) {
        return norvex::Fail(
            norvex::Errorf("%d characters, at most %d", text.size(), kMaxCertHashText));
      }
      auto b = MultibaseDecode(text);
      if (!b) return norvex::Fail(b.error());
      if (auto ok = checkCertHash(*b); !ok) return norvex::Fail(ok.error());
      return b;
    }
  }
  return norvex::Fail(norvex::NewError("unknown value kind"));
}

// Checks a binary value whose size already fits the protocol.
norvex::Result<void> checkValue(ValueKind kind, ByteView b) {
  switch (kind) {
    case ValueKind::kPeer:
      if (auto id = PeerID::FromBytes(b); !id) return norvex::Fail(id.error());
      return {};
    case ValueKind::kName:
      return checkName(b);
    case ValueKind::kCertHash:
      return checkCertHash(b);
    // Fixed-size kinds take any bit pattern, and FromBytes has already cut the value to the right
    // length.
    default:
      return {};
  }
}

}  // namespace

uint64_t Component::Code() const { return proto_->code; }

std::string_view Component::Name() const { return proto_->name; }

std::string Component::Value() const {
  switch (proto_->kind) {
    case ValueKind::kNone:
      return {};
    case ValueKind::kIP4: {
      std::string out;
      appendIPv4(out, value_.data());
      return out;
    }
    case ValueKind::kIP6:
      return formatIPv6(value_);
    case ValueKind::kPort:
      // Both bytes exist because a port component is only made from a two-byte value.
      return std::to_string(unsigned{value_[0]} << 8 | value_[1]);
    case ValueKind::kPeer:
      return norvex::Base58Encode(value_);
    case ValueKind::kName:
      return std::string(norvex::AsText(value_));
    case ValueKind::kCertHash:
      // The bytes don't record which multibase encoding was parsed, so the text may differ from
      // the input while the component stays equal.
      return MultibaseEncode(Multibase::kBase64URL, value_);
  }
  return {};
}

std::string Component::ToString() const {
  std::string out = "/";
  out += proto_->name;
  if (proto_->kind != ValueKind::kNone) {
    out += '/';
    out += Value();
  }
  return out;
}

bool operator==(const Component& a, const Component& b) {
  // Equality goes by code and value bytes, so components parsed from different spellings of one
  // value are equal.
  return a.proto_->code == b.proto_->code && a.value_ == b.value_;
}

std::strong_ordering operator<=>(const Component& a, const Component& b) {
  // Orders by protocol code, not by name. Ports of one protocol then sort by number, because their
  // bytes are big-endian.
  if (auto c = a.proto_->code <=> b.proto_->code; c != 0) return c;
  return a.value_ <=> b.value_;
}

norvex::Result<Multiaddr> Multiaddr::Parse(std::string_view text) {
  // Refused before any parsing, and with only the length in the message, whereas fail below quotes
  // the whole text.
  if (text.size() > kMaxMultiaddrText) {
    return norvex::Fail(norvex::Errorf("failed to parse multiaddr: %d characters, at most %d",
                                       text.size(), kMaxMultiaddrText));
  }
  auto fail = [&](const norvex::Error& err) {
    return norvex::Fail(norvex::Errorf("failed to parse multiaddr %q: %w", text, err));
  };
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail(norvex::NewError("empty multiaddr"));
  if (rest[0] != '/') return fail(norvex::NewError("must begin with /"));

  // Takes the next '/'-separated part; rest starts at a '/' whenever parts remain.
  auto next = [&rest]() {
    rest.remove_prefix(1);
    // find gives npos for the last part, and min turns that into the rest of the text.
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end);
    return part;
  };

  std::vector<Component> components;
  size_t size = 0;
  while (!rest.empty()) {
    const std::string_view name = next();
    const ProtocolInfo* proto = protocolByName(name);
    if (proto == nullptr) {
      return fail(name.empty() ? norvex::NewError("empty protocol name")
                               : norvex::Errorf("unknown protocol %q", name));
    }
    Bytes value;
    if (proto->kind != ValueKind::kNone) {
      if (rest.empty()) return fail(norvex::Errorf("missing value for protocol %s", proto->name));
      const std::string_view valueText = next();
      auto parsed = parseValue(proto->kind, valueText);
      if (!parsed) {
        return fail(norvex::Errorf("invalid value %q for protocol %s: %w", valueText, proto->name,
                                   parsed.error()));
      }
      value = std::move(*parsed);
    }
    if (components.size() == kMaxMultiaddrComponents) {
      return fail(norvex::Errorf("more than %d components", kMaxMultiaddrComponents));
    }
    // Adds up the binary size while parsing text, so that FromBytes won't refuse the output of
    // ToBytes for being too long.
    size += encodedSize(*proto, value.size());
    if (size > kMaxMultiaddrSize) {
      return fail(norvex::Errorf("binary form above %d bytes", kMaxMultiaddrSize));
    }
    components.push_back(Component(proto, std::move(value)));
  }
  return Multiaddr(std::move(components));
}

norvex::Result<Multiaddr> Multiaddr::FromBytes(ByteView bytes) {
  auto fail = [](const norvex::Error& err) {
    return norvex::Fail(norvex::Errorf("invalid multiaddr bytes: %w", err));
  };
  if (bytes.empty()) return fail(norvex::NewError("empty multiaddr"));
  if (bytes.size() > kMaxMultiaddrSize) {
    return fail(norvex::Errorf("%d bytes, at most %d", bytes.size(), kMaxMultiaddrSize));
  }
  std::vector<Component> components;
  while (!bytes.empty()) {
    if (components.size() == kMaxMultiaddrComponents) {
      return fail(norvex::Errorf("more than %d components", kMaxMultiaddrComponents));
    }
    auto code = DecodeUvarint(bytes);
    // DecodeUvarint has two ways to fail here: an error, and a result without a value when the
    // input ends too early.
    if (!code) return fail(norvex::Errorf("protocol code: %w", code.error()));
    if (!*code) return fail(norvex::NewError("truncated protocol code"));
    // Each pass consumes at least the code, so the loop ends even for protocols without a value.
    bytes = bytes.subspan((*code)->length);
    const ProtocolInfo* proto = protocolByCode((*code)->value);
    if (proto == nullptr) return fail(norvex::Errorf("unknown protocol code %d", (*code)->value));

    uint64_t size = 0;
    if (auto fixed = fixedSize(proto->kind)) {
      size = *fixed;
    } else {
      auto length = DecodeUvarint(bytes);
      if (!length) {
        return fail(norvex::Errorf("length of %s value: %w", proto->name, length.error()));
      }
      if (!*length) return fail(norvex::Errorf("truncated length of %s value", proto->name));
      bytes = bytes.subspan((*length)->length);
      size = (*length)->value;
    }
    // The length comes from the input and may be any 64-bit number. It must be compared with what
    // is left before first and subspan use it.
    if (size > bytes.size()) {
      return fail(
          norvex::Errorf("truncated %s value: %d bytes of %d", proto->name, bytes.size(), size));
    }
    ByteView value = bytes.first(size);
    if (auto ok = checkValue(proto->kind, value); !ok) {
      return fail(norvex::Errorf("invalid value for protocol %s: %w", proto->name, ok.error()));
    }
    // Copies the value, so the address doesn't depend on the caller's buffer.
    components.push_back(Component(proto, Bytes(value.begin(), value.end())));
    bytes = bytes.subspan(size);
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::ToString() const {
  std::string out;
  for (const auto& c : components_) out += c.ToString();
  return out;
}

norvex::Bytes Multiaddr::ToBytes() const {
  Bytes out;
  for (const auto& c : components_) {
    // Codes come from our table and values are bounded, so neither varint can overflow.
    (void)AppendUvarint(out, c.Code());
    // The condition must match the one FromBytes reads by, or the length would be taken for value
    // bytes.
    if (!fixedSize(c.proto_->kind)) (void)AppendUvarint(out, c.value_.size());
    out.insert(out.end(), c.value_.begin(), c.value_.end());
  }
  return out;
}

norvex::Result<Multiaddr> Multiaddr::Encapsulate(const Multiaddr& inner) const {
  // The count is checked before the components are copied. Two addresses within the limits can
  // exceed them once joined, so both limits are tested again here.
  if (components_.size() + inner.components_.size() > kMaxMultiaddrComponents) {
    return norvex::Fail(norvex::Errorf("encapsulate %s in %s: more than %d components",
                                       inner.ToString(), ToString(), kMaxMultiaddrComponents));
  }
  size_t size = 0;
  std::vector<Component> all = components_;
  all.insert(all.end(), inner.components_.begin(), inner.components_.end());
  for (const auto& c : all) size += encodedSize(*c.proto_, c.value_.size());
  if (size > kMaxMultiaddrSize) {
    return norvex::Fail(norvex::Errorf("encapsulate %s in %s: binary form above %d bytes",
                                       inner.ToString(), ToString(), kMaxMultiaddrSize));
  }
  return Multiaddr(std::move(all));
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& inner) const {
  const size_t n = inner.components_.size();
  // A longer inner would make the unsigned subtraction below wrap round.
  if (n == 0 || n > components_.size()) return *this;
  // Counts down without going below zero: with 3 components and n of 1, the body sees start as 2,
  // 1 and 0. A match at 0 leaves an empty address.
  for (size_t start = components_.size() - n + 1; start-- > 0;) {
    if (std::equal(inner.components_.begin(), inner.components_.end(),
                   components_.begin() + static_cast<ptrdiff_t>(start))) {
      return Multiaddr(std::vector<Component>(components_.begin(),
                                              components_.begin() + static_cast<ptrdiff_t>(start)));
    }
  }
  return *this;
}

// Takes the first match. A protocol without a value yields an empty string, not nullopt, so the
// two cases can be told apart.
std::optional<std::string> Multiaddr::ValueForProtocol(uint64_t code) const {
  for (const auto& c : components_) {
    if (c.Code() == code) return c.Value();
  }
  return std::nullopt;
}

bool Multiaddr::HasProtocol(uint64_t code) const {
  return std::any_of(components_.begin(), components_.end(),
                     [code](const Component& c) { return c.Code() == code; });
}

std::optional<uint16_t> Multiaddr::PortForProtocol(uint64_t code) const {
  for (const auto& c : components_) {
    if (c.Code() != code) continue;
    // Reading two bytes is only valid for port kinds; other values may be shorter or mean
    // something else.
    if (c.proto_->kind != ValueKind::kPort) return std::nullopt;
    return static_cast<uint16_t>(unsigned{c.value_[0]} << 8 | c.value_[1]);
  }
  return std::nullopt;
}

// Looks at the last component only: "/p2p/<id>/p2p-circuit" comes back whole with no peer, while
// "/p2p/<id>" alone gives an empty address and the peer.
std::pair<Multiaddr, std::optional<PeerID>> Multiaddr::SplitPeer() const {
  if (components_.empty() || components_.back().Code() != kProtoP2P) return {*this, std::nullopt};
  // Every p2p component was checked to be a peer id when it was made.
  auto id = PeerID::FromBytes(components_.back().value_);
  if (!id) return {*this, std::nullopt};
  return {Multiaddr(std::vector<Component>(components_.begin(), components_.end() - 1)),
          std::move(*id)};
}

}  // namespace p2p::multiformats
