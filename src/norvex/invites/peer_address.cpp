/*
 * Decides whether a text is an acceptable bootstrap peer address and gives the reason when it is
 * not; no binary address is built. checkPeerAddress trims the text and passes it to
 * parseMultiaddr, which cuts it at the slashes, looks up each protocol name in kProtocols and
 * gives the value that follows to checkValue. The value checks return the size their value would
 * take in binary form, and parseMultiaddr adds these up against a limit. The resulting protocol
 * list then shows whether the address ends in a peer id with something before it.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/text.h"
#include "norvex/invites/invites_internal.h"

// The text rules of a bootstrap peer address: a multiaddr of the protocols the peer-to-peer layer
// knows, ending in /p2p/<peer id>. Invites sit below that layer and do not link it, so the rules
// are written here a second time, with the same bounds and the same error texts; the invites
// tests hold both to one table.
namespace norvex::invites {

namespace {

enum class ValueKind {
  kNone,
  kIP4,       // dotted quad
  kIP6,       // RFC 4291 text
  kPort,      // decimal, at most 65535
  kPeer,      // a peer id
  kName,      // text without '/'
  kCertHash,  // a multibase multihash
};

struct Protocol {
  uint64_t code;
  std::string_view name;
  ValueKind kind;
};

constexpr uint64_t kProtoP2P = 421;

// Looked up by name, so the order is free. The array size must equal the number of entries: a
// spare slot would have an empty name, and an empty component such as the one in "//" would then
// match it.
constexpr std::array<Protocol, 19> kProtocols = {{
    {4, "ip4", ValueKind::kIP4},
    {6, "tcp", ValueKind::kPort},
    {41, "ip6", ValueKind::kIP6},
    {53, "dns", ValueKind::kName},
    {54, "dns4", ValueKind::kName},
    {55, "dns6", ValueKind::kName},
    {56, "dnsaddr", ValueKind::kName},
    {273, "udp", ValueKind::kPort},
    {280, "webrtc-direct", ValueKind::kNone},
    {290, "p2p-circuit", ValueKind::kNone},
    {kProtoP2P, "p2p", ValueKind::kPeer},
    {448, "tls", ValueKind::kNone},
    {449, "sni", ValueKind::kName},
    {460, "quic", ValueKind::kNone},
    {461, "quic-v1", ValueKind::kNone},
    {465, "webtransport", ValueKind::kNone},
    {466, "certhash", ValueKind::kCertHash},
    {477, "ws", ValueKind::kNone},
    {478, "wss", ValueKind::kNone},
}};

// Bounds the binary form in bytes, while kMaxMultiaddrText bounds the characters before any
// parsing is done.
constexpr size_t kMaxMultiaddrSize = 1024;
constexpr size_t kMaxMultiaddrComponents = 32;
constexpr size_t kMaxMultiaddrText = 4096;
// Checked before decoding, since base58 costs the square of the length.
constexpr size_t kMaxCertHashText = 256;
constexpr size_t kMaxPeerIDText = 128;
constexpr size_t kMaxInlineKeySize = 42;

constexpr uint64_t kCIDVersion1 = 1;
constexpr uint64_t kCodecLibp2pKey = 0x72;
constexpr uint64_t kMultihashIdentity = 0x00;
constexpr uint64_t kMultihashSha2_256 = 0x12;
constexpr size_t kSha256Size = 32;
// Nine bytes of seven bits make 63 bits, so a decoded value fits uint64_t and the largest shift is
// 56.
constexpr size_t kMaxVarintLen = 9;

const Protocol* protocolByName(std::string_view name) {
  // The older name for the same protocol, so an address ending in /ipfs/<peer id> counts as ending
  // in a peer id.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Bytes that v takes as a varint, seven bits to a byte: 127 takes one, and 421 takes two because
// 421 >> 7 leaves 3. Zero still takes one.
size_t uvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

struct Uvarint {
  uint64_t value = 0;
  size_t length = 0;
};

// LEB128 of at most nine bytes in its shortest form; nullopt when the bytes end inside it.
Result<std::optional<Uvarint>> decodeUvarint(ByteView in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < kMaxVarintLen; ++i) {
    const uint8_t b = in[i];
    // The lowest seven bits come first. The bytes 0xA5 0x03 give 0x25 + (3 << 7) = 37 + 384 = 421,
    // with length 2.
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A last byte of zero adds nothing, so 0x80 0x00 is a longer spelling of 0 and is refused. A
      // single 0x00 is the proper form of 0.
      if (b == 0 && i > 0) return Fail(NewError("varint: not minimally encoded"));
      return Uvarint{value, i + 1};
    }
  }
  // Reaching this point means that no byte read ended the number. With nine or more bytes it is
  // too large; with fewer the input was cut short, which is a success holding nullopt, so callers
  // must test both levels.
  if (in.size() >= kMaxVarintLen) return Fail(NewError("varint: larger than 63 bits"));
  return std::optional<Uvarint>();
}

// Exactly one multihash of the identity or sha2-256 function; the identity digest is returned.
Result<std::pair<uint64_t, ByteView>> decodeMultihash(ByteView bytes) {
  auto code = decodeUvarint(bytes);
  if (!code) return Fail(Errorf("multihash: hash code: %w", code.error()));
  if (!*code) return Fail(NewError("multihash: truncated hash code"));
  bytes = bytes.subspan((*code)->length);
  auto length = decodeUvarint(bytes);
  if (!length) return Fail(Errorf("multihash: digest length: %w", length.error()));
  if (!*length) return Fail(NewError("multihash: truncated digest length"));
  bytes = bytes.subspan((*length)->length);
  // The digest must fill the rest exactly, so bytes left over are refused as well as missing ones.
  // A sha2-256 multihash is 0x12, 0x20 and 32 digest bytes, 34 in all.
  if ((*length)->value != bytes.size()) {
    return Fail(
        Errorf("multihash: digest length %d but %d bytes follow", (*length)->value, bytes.size()));
  }
  const uint64_t fn = (*code)->value;
  if (fn != kMultihashIdentity && fn != kMultihashSha2_256) {
    return Fail(Errorf("multihash: unsupported hash code 0x%x", fn));
  }
  if (fn == kMultihashSha2_256 && bytes.size() != kSha256Size) {
    return Fail(
        Errorf("multihash: sha2-256 digest of %d bytes, want %d", bytes.size(), kSha256Size));
  }
  // The digest is a view into the caller's bytes and is valid only as long as they are. The code
  // goes with it so that the caller can apply rules to one function alone.
  return std::pair{fn, bytes};
}

Result<Bytes> multibaseDecode(std::string_view text) {
  if (text.empty()) return Fail(NewError("multibase: empty text"));
  // The first character names the encoding and is not part of the data.
  const std::string_view body = text.substr(1);
  Result<Bytes> decoded;
  switch (text[0]) {
    case 'z':
      decoded = Base58Decode(body);
      break;
    case 'b':
      // In multibase 'b' means lower-case base32; the upper-case form has a prefix of its own.
      if (std::any_of(body.begin(), body.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return Fail(NewError("multibase: upper case in base32 text"));
      }
      decoded = Base32Decode(body);
      break;
    case 'u':
      decoded = Base64URLDecode(body);
      break;
    default:
      return Fail(Errorf("multibase: unsupported encoding prefix %q", text[0]));
  }
  if (!decoded) return Fail(Errorf("multibase: %w", decoded.error()));
  return decoded;
}

Result<void> checkPeerMultihash(ByteView multihash) {
  auto mh = decodeMultihash(multihash);
  if (!mh) return Fail(mh.error());
  // With the identity function the digest is the key itself, so its length is bounded here. A
  // sha2-256 digest needs no further test, as decodeMultihash has fixed its length.
  if (mh->first == kMultihashIdentity) {
    if (mh->second.empty()) return Fail(NewError("empty inline key"));
    if (mh->second.size() > kMaxInlineKeySize) {
      return Fail(
          Errorf("inline key of %d bytes, at most %d", mh->second.size(), kMaxInlineKeySize));
    }
  }
  return {};
}

// The size of the peer id's multihash: a bare base58btc multihash or a CIDv1 of a libp2p key.
Result<size_t> checkPeerID(std::string_view text) {
  if (text.empty()) return Fail(NewError("invalid peer id: empty text"));
  // Comes before the decoding, whose cost grows with the square of the length in base58.
  if (text.size() > kMaxPeerIDText) {
    return Fail(Errorf("invalid peer id: %d characters, at most %d", text.size(), kMaxPeerIDText));
  }
  auto fail = [&](const Error& err) { return Fail(Errorf("invalid peer id %q: %w", text, err)); };
  // In base58 a sha2-256 multihash, which begins 0x12 0x20, starts with "Qm", and a leading zero
  // byte, the identity code, is written "1". Any other text is read as a multibase CID.
  const bool bare = text.starts_with("Qm") || text.starts_with("1");
  auto decoded = bare ? Base58Decode(text) : multibaseDecode(text);
  if (!decoded) return fail(decoded.error());
  ByteView multihash(*decoded);
  // A CID puts a version and a content type before the multihash, each a varint. Both are checked
  // and cut off, so the two spellings meet in the same multihash test below.
  if (!bare) {
    auto version = decodeUvarint(multihash);
    if (!version || !*version) return fail(NewError("bad CID version"));
    if ((*version)->value != kCIDVersion1) {
      return fail(Errorf("CID version %d, want 1", (*version)->value));
    }
    multihash = multihash.subspan((*version)->length);
    auto codec = decodeUvarint(multihash);
    if (!codec || !*codec) return fail(NewError("bad CID content type"));
    if ((*codec)->value != kCodecLibp2pKey) {
      return fail(Errorf("CID content type 0x%x, want libp2p-key (0x72)", (*codec)->value));
    }
    multihash = multihash.subspan((*codec)->length);
  }
  if (auto ok = checkPeerMultihash(multihash); !ok) return fail(ok.error());
  // Counts the multihash without the CID's leading fields, so a peer id adds the same size to the
  // address in either spelling.
  return multihash.size();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal fields without leading zeros, as Go's net.ParseIP reads a dotted quad.
Result<void> checkIPv4(std::string_view s) {
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (s.empty() || s[0] != '.') return Fail(NewError("want 4 fields"));
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && isDigit(s[n])) {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      // Tested after each digit, so value stays below 2560 and cannot overflow however long the
      // field is.
      if (value > 255) return Fail(NewError("field above 255"));
      ++n;
    }
    if (n == 0) return Fail(NewError("field without digits"));
    // s still starts at the field's first digit here. "0" passes, while "00" and "01" do not.
    if (n > 1 && s[0] == '0') return Fail(NewError("field with a leading zero"));
    s.remove_prefix(n);
  }
  if (!s.empty()) return Fail(NewError("trailing characters"));
  return {};
}

// RFC 4291 text with an optional dotted quad in the last 32 bits and no zone, by the rules of
// Go's net.ParseIP.
Result<void> checkIPv6(std::string_view s) {
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
    // "::" alone is the whole address, all zeros.
    if (s.empty()) return {};
  }
  int i = 0;  // bytes of the address read so far
  while (i < 16) {
    size_t off = 0;
    while (off < s.size() && hexValue(s[off]) >= 0) {
      if (off == 4) return Fail(NewError("field with more than 4 hex digits"));
      ++off;
    }
    if (off == 0) return Fail(NewError("field without digits"));
    // The digits just scanned were the first decimal field of a dotted quad. s has not moved on
    // yet, so checkIPv4 reads the quad from its start.
    if (off < s.size() && s[off] == '.') {
      if (!ellipsis && i != 12) {
        return Fail(NewError("embedded IPv4 address not in the last 32 bits"));
      }
      if (i + 4 > 16) return Fail(NewError("no room for embedded IPv4 address"));
      if (auto ok = checkIPv4(s); !ok) {
        return Fail(Errorf("embedded IPv4 address: %w", ok.error()));
      }
      s = {};
      i += 4;
      break;
    }
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(NewError("unexpected character, want colon"));
    // A single colon at the end is refused, but "1::" passes: two characters are left here, and
    // the second colon is taken as the "::". This test also makes the read of s[0] below valid.
    if (s.size() == 1) return Fail(NewError("colon at the end"));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return Fail(NewError("more than one ::"));
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left when 16 bytes were read before the end, as with a ninth group in
  // "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return Fail(NewError("trailing characters"));
  // Fewer than 16 bytes need a "::" to fill the gap, and a full 16 leave it nothing to stand for:
  // "1:2:3:4:5:6:7::8" already has eight groups and is refused.
  if (i < 16) {
    if (!ellipsis) return Fail(NewError("too few fields"));
  } else if (ellipsis) {
    return Fail(NewError(":: stands for no zero fields"));
  }
  return {};
}

Result<void> checkPort(std::string_view s) {
  if (s.empty()) return Fail(NewError("empty port"));
  unsigned value = 0;
  for (char c : s) {
    if (!isDigit(c)) return Fail(NewError("port is not a decimal number"));
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested at each digit, which keeps value from overflowing on long input. Leading zeros are
    // allowed, so "0080" counts as 80.
    if (value > 65535) return Fail(NewError("port above 65535"));
  }
  return {};
}

// The size of the component's value in the binary form of the address.
Result<size_t> checkValue(ValueKind kind, std::string_view text) {
  // The sizes returned leave out the length prefix, which parseMultiaddr adds for kinds of
  // variable length.
  switch (kind) {
    case ValueKind::kNone:
      return 0;
    case ValueKind::kIP4:
      if (auto ok = checkIPv4(text); !ok) return Fail(ok.error());
      return 4;
    case ValueKind::kIP6:
      if (auto ok = checkIPv6(text); !ok) return Fail(ok.error());
      return 16;
    case ValueKind::kPort:
      if (auto ok = checkPort(text); !ok) return Fail(ok.error());
      return 2;
    case ValueKind::kPeer:
      return checkPeerID(text);
    case ValueKind::kName:
      // The text never holds a '/': the address was split there.
      if (text.empty()) return Fail(NewError("empty name"));
      return text.size();
    case ValueKind::kCertHash: {
      if (text.size() > kMaxCertHashText) {
        return Fail(Errorf("%d characters, at most %d", text.size(), kMaxCertHashText));
      }
      auto b = multibaseDecode(text);
      if (!b) return Fail(b.error());
      if (auto mh = decodeMultihash(*b); !mh) return Fail(mh.error());
      // The whole multihash counts, with its code and length bytes, not just the digest.
      return b->size();
    }
  }
  return Fail(NewError("unknown value kind"));
}

// The protocol of every component of a multiaddr in text form.
Result<std::vector<const Protocol*>> parseMultiaddr(std::string_view text) {
  // This error gives only the length and, unlike the later ones, does not quote the overlong text.
  if (text.size() > kMaxMultiaddrText) {
    return Fail(Errorf("failed to parse multiaddr: %d characters, at most %d", text.size(),
                       kMaxMultiaddrText));
  }
  auto fail = [&](const Error& err) {
    return Fail(Errorf("failed to parse multiaddr %q: %w", text, err));
  };
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail(NewError("empty multiaddr"));
  if (rest[0] != '/') return fail(NewError("must begin with /"));

  // Expects rest to start with '/', drops that slash and takes the text up to the next one. It
  // leaves rest empty or at a slash again, so the next call finds what it expects.
  auto next = [&rest]() {
    rest.remove_prefix(1);
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end);
    return part;
  };

  std::vector<const Protocol*> components;
  size_t size = 0;
  while (!rest.empty()) {
    const std::string_view name = next();
    const Protocol* proto = protocolByName(name);
    if (proto == nullptr) {
      // An empty name comes from two slashes where a protocol should start.
      return fail(name.empty() ? NewError("empty protocol name")
                               : Errorf("unknown protocol %q", name));
    }
    size_t valueSize = 0;
    if (proto->kind != ValueKind::kNone) {
      if (rest.empty()) return fail(Errorf("missing value for protocol %s", proto->name));
      const std::string_view valueText = next();
      auto checked = checkValue(proto->kind, valueText);
      if (!checked) {
        return fail(Errorf("invalid value %q for protocol %s: %w", valueText, proto->name,
                           checked.error()));
      }
      valueSize = *checked;
    }
    // Tested before the component is added, so 32 are accepted and the 33rd is refused.
    if (components.size() == kMaxMultiaddrComponents) {
      return fail(Errorf("more than %d components", kMaxMultiaddrComponents));
    }
    // For /ip4/.../tcp/.../p2p/Qm... the sum is (1 + 4) + (1 + 2) + (2 + 34 + 1) = 45 bytes, where
    // the last 1 is the length prefix of the peer id.
    size += uvarintSize(proto->code) + valueSize;
    // Addresses and ports have a fixed width and carry no length. A new kind of variable length
    // has to be named here, or the sum comes out too small.
    const bool lengthPrefixed = proto->kind == ValueKind::kPeer ||
                                proto->kind == ValueKind::kName ||
                                proto->kind == ValueKind::kCertHash;
    if (lengthPrefixed) size += uvarintSize(valueSize);
    if (size > kMaxMultiaddrSize) {
      return fail(Errorf("binary form above %d bytes", kMaxMultiaddrSize));
    }
    components.push_back(proto);
  }
  return components;
}

}  // namespace

Result<void> checkPeerAddress(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(NewError("peer address: empty"));
  auto components = parseMultiaddr(trimmed);
  if (!components) return Fail(Errorf("peer address: %w", components.error()));
  // back() is valid because parseMultiaddr returns either an error or at least one component.
  if (components->back()->code != kProtoP2P) {
    return Fail(Errorf("peer address %q: does not end in /p2p/<peer id>", trimmed));
  }
  // A lone /p2p/<peer id> says who the peer is but not where to reach it.
  if (components->size() == 1) {
    return Fail(Errorf("peer address %q: no transport address before /p2p", trimmed));
  }
  return {};
}

}  // namespace norvex::invites
