/*
 * Converts DNS messages between the Message struct and their wire form, and names between label
 * lists and dotted text. Encode drives a Writer, which compresses names by pointing back at
 * suffixes it has already written. Decode drives a Reader, which checks each read against the end
 * of the message and follows such pointers. Both directions stop at the first error and return it
 * instead of a partial message. Case is ignored for ASCII letters alone, both when names are
 * compared and when they are compressed.
 */
#include "platform/mdns/message.h"

#include <map>

#include "norvex/base/format.h"

namespace platform::mdns {

using norvex::Bytes;
using norvex::ByteView;
using norvex::Errorf;
using norvex::Fail;
using norvex::Result;

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameLabel(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Builds one message from front to back. The offsets in offsets_ count from the first byte of
// out_, so a Writer has to start with the message header and serve a single message.
class Writer {
 public:
  // Checks the whole name first, then writes labels until the rest of the name is found in
  // offsets_. If "_norvex._udp.local" was written at offset 12, "peer._norvex._udp.local" becomes
  // the label "peer" followed by the pointer 0xC00C.
  Result<void> name(const Name& name) {
    // Starts at 1 for the closing zero byte, so "_norvex._udp.local" counts 1 + 8 + 5 + 6 = 20.
    // The limit applies to the full name, even where a pointer makes it shorter on the wire.
    size_t wireLength = 1;
    for (const auto& label : name) {
      if (label.empty()) return Fail(Errorf("dns name %s has an empty label", NameText(name)));
      if (label.size() > kMaxLabelBytes) {
        return Fail(Errorf("dns label of %d bytes is longer than 63", label.size()));
      }
      wireLength += 1 + label.size();
    }
    if (wireLength > kMaxNameBytes) {
      return Fail(Errorf("dns name of %d bytes is longer than 255", wireLength));
    }
    for (size_t i = 0; i < name.size(); ++i) {
      const std::string key = suffixKey(name, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer has 14 bits for its offset. Encode checks the message size only at the end, so
      // out_ can grow beyond that reach, and later suffixes are then written in full.
      if (out_.size() < 0x3FFF) offsets_.emplace(key, static_cast<uint16_t>(out_.size()));
      out_.push_back(static_cast<uint8_t>(name[i].size()));
      out_.insert(out_.end(), name[i].begin(), name[i].end());
    }
    out_.push_back(0);
    return {};
  }

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }
  void bytes(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  size_t size() const { return out_.size(); }
  void patch16(size_t at, uint16_t v) {
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }
  Bytes take() { return std::move(out_); }

 private:
  // Names match for compression without regard to case, as they compare.
  static std::string suffixKey(const Name& name, size_t from) {
    std::string key;
    for (size_t i = from; i < name.size(); ++i) {
      // The length in front of each label keeps different splits apart: {"ab"} and {"a", "b"} get
      // different keys. It fits a char because name() has already refused labels over 63 bytes.
      key.push_back(static_cast<char>(name[i].size()));
      for (char c : name[i]) key.push_back(lowerASCII(c));
    }
    return key;
  }

  Bytes out_;
  std::map<std::string, uint16_t> offsets_;
};

Result<void> writeRecord(Writer& w, const Record& r) {
  if (auto ok = w.name(r.name); !ok) return ok;
  w.u16(r.type);
  // The top bit of the class field carries the flush flag, so class 1 with cacheFlush goes out as
  // 0x8001.
  w.u16(static_cast<uint16_t>((r.klass & 0x7FFF) | (r.cacheFlush ? 0x8000 : 0)));
  w.u32(r.ttl);
  const size_t lengthAt = w.size();
  // Holds the place of the data length, which is unknown until the names in the data are
  // compressed; patch16 fills it in below. A PTR to "peer" plus a pointer gives 1 + 4 + 2 = 7.
  w.u16(0);
  const size_t start = w.size();
  switch (r.type) {
    case kTypePTR:
      if (auto ok = w.name(r.target); !ok) return ok;
      break;
    case kTypeSRV:
      w.u16(r.priority);
      w.u16(r.weight);
      w.u16(r.port);
      if (auto ok = w.name(r.target); !ok) return ok;
      break;
    case kTypeTXT:
      // An empty TXT record still holds one empty string (RFC 6763 section 6.1).
      if (r.txt.empty()) w.u8(0);
      for (const auto& s : r.txt) {
        if (s.size() > kMaxTXTStringBytes) {
          return Fail(Errorf("txt string of %d bytes is longer than 255", s.size()));
        }
        w.u8(static_cast<uint8_t>(s.size()));
        w.bytes(norvex::AsBytes(s));
      }
      break;
    case kTypeA:
      w.bytes(r.a);
      break;
    case kTypeAAAA:
      w.bytes(r.aaaa);
      break;
    default:
      w.bytes(r.raw);
      break;
  }
  const size_t length = w.size() - start;
  if (length > 0xFFFF) return Fail(Errorf("dns record data of %d bytes is too long", length));
  w.patch16(lengthAt, static_cast<uint16_t>(length));
  return {};
}

// Walks over a message it does not own, so the bytes must outlive it. pos_ never passes the end,
// which keeps remaining() from wrapping around.
class Reader {
 public:
  explicit Reader(ByteView wire) : wire_(wire) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return wire_.size() - pos_; }

  Result<uint8_t> u8() {
    if (remaining() < 1) return Fail(truncated());
    return wire_[pos_++];
  }
  Result<uint16_t> u16() {
    if (remaining() < 2) return Fail(truncated());
    const uint16_t v = static_cast<uint16_t>((wire_[pos_] << 8) | wire_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<uint32_t> u32() {
    auto hi = u16();
    if (!hi) return Fail(hi.error());
    auto lo = u16();
    if (!lo) return Fail(lo.error());
    return (static_cast<uint32_t>(*hi) << 16) | *lo;
  }
  Result<ByteView> bytes(size_t n) {
    if (remaining() < n) return Fail(truncated());
    ByteView v = wire_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  // Reads a name at the current position; pointers may only point backwards, each one before
  // the place the previous jump led to, so that no chain of pointers can loop.
  Result<Name> name() {
    Name out;
    size_t wireLength = 1;
    size_t at = pos_;
    size_t floor = pos_;  // every pointer must point before this
    bool jumped = false;
    while (true) {
      if (at >= wire_.size()) return Fail(truncated());
      const uint8_t length = wire_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= wire_.size()) return Fail(truncated());
        const size_t target = (static_cast<size_t>(length & 0x3F) << 8) | wire_[at + 1];
        // In the stream the name ends after its first pointer, so pos_ is set here once and later
        // jumps leave it alone.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        if (target >= floor) return Fail(Errorf("dns name compression pointer loops"));
        floor = target;
        at = target;
        continue;
      }
      if ((length & 0xC0) != 0) {
        return Fail(Errorf("dns label type 0x%x is reserved: label longer than 63 bytes",
                           static_cast<int>(length)));
      }
      if (length == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      // Counted across jumps too, so a short message cannot build a huge name out of pointers.
      wireLength += 1 + length;
      if (wireLength > kMaxNameBytes) return Fail(Errorf("dns name longer than 255 bytes"));
      if (at + 1 + length > wire_.size()) return Fail(truncated());
      out.emplace_back(reinterpret_cast<const char*>(wire_.data() + at + 1), length);
      at += 1 + length;
    }
  }

  static norvex::Error truncated() { return Errorf("dns message truncated"); }

 private:
  ByteView wire_;
  size_t pos_ = 0;
};

Result<Question> readQuestion(Reader& r) {
  Question q;
  auto name = r.name();
  if (!name) return Fail(name.error());
  q.name = std::move(*name);
  auto type = r.u16();
  if (!type) return Fail(type.error());
  auto klass = r.u16();
  if (!klass) return Fail(klass.error());
  q.type = *type;
  q.klass = *klass & 0x7FFF;
  q.unicastResponse = (*klass & 0x8000) != 0;
  return q;
}

// Reads the fixed fields, then the data by type, and accepts the record only if the data ends
// exactly where its length says.
Result<Record> readRecord(Reader& r) {
  Record rec;
  auto name = r.name();
  if (!name) return Fail(name.error());
  rec.name = std::move(*name);
  auto type = r.u16();
  if (!type) return Fail(type.error());
  auto klass = r.u16();
  if (!klass) return Fail(klass.error());
  auto ttl = r.u32();
  if (!ttl) return Fail(ttl.error());
  auto length = r.u16();
  if (!length) return Fail(length.error());
  rec.type = *type;
  rec.klass = *klass & 0x7FFF;
  rec.cacheFlush = (*klass & 0x8000) != 0;
  rec.ttl = *ttl;
  // Once this holds, the bytes() calls below cannot fail, which is why their results are used
  // without a test.
  if (r.remaining() < *length) return Fail(Reader::truncated());
  const size_t end = r.pos() + *length;
  // Needed because u16() and name() know only the end of the message, not that of the record, and
  // can read beyond it or stop short.
  auto fits = [&]() -> Result<void> {
    if (r.pos() != end) {
      return Fail(Errorf("dns record data does not fit its length of %d bytes", *length));
    }
    return {};
  };
  switch (rec.type) {
    case kTypePTR: {
      auto target = r.name();
      if (!target) return Fail(target.error());
      rec.target = std::move(*target);
      break;
    }
    case kTypeSRV: {
      auto priority = r.u16();
      // A failure is passed along the chain, so port holds the first error, and a good port means
      // that all three values were read.
      auto weight = priority ? r.u16() : priority;
      auto port = weight ? r.u16() : weight;
      if (!port) return Fail(port.error());
      rec.priority = *priority;
      rec.weight = *weight;
      rec.port = *port;
      auto target = r.name();
      if (!target) return Fail(target.error());
      rec.target = std::move(*target);
      break;
    }
    case kTypeTXT:
      // Data of length zero gives no strings, while a single zero byte gives one empty string. A
      // record encoded with an empty txt therefore decodes to one empty string.
      while (r.pos() < end) {
        auto n = r.u8();
        if (!n) return Fail(n.error());
        if (r.pos() + *n > end) {
          return Fail(Errorf("dns txt string of %d bytes does not fit its record", *n));
        }
        auto s = r.bytes(*n);
        rec.txt.emplace_back(norvex::AsText(*s));
      }
      break;
    case kTypeA: {
      if (*length != 4) return Fail(Errorf("dns A record of %d bytes", *length));
      auto b = r.bytes(4);
      std::copy(b->begin(), b->end(), rec.a.begin());
      break;
    }
    case kTypeAAAA: {
      if (*length != 16) return Fail(Errorf("dns AAAA record of %d bytes", *length));
      auto b = r.bytes(16);
      std::copy(b->begin(), b->end(), rec.aaaa.begin());
      break;
    }
    default: {
      auto b = r.bytes(*length);
      rec.raw.assign(b->begin(), b->end());
      break;
    }
  }
  if (auto ok = fits(); !ok) return Fail(ok.error());
  return rec;
}

// The least a question (root name, type, class) and a record (root name, type, class, ttl,
// length) take on the wire.
constexpr size_t kMinQuestionBytes = 5;
constexpr size_t kMinRecordBytes = 11;

}  // namespace

// Empty labels are dropped, so "local" and "local." both give {"local"}, and "." gives the empty
// root name. A backslash is an ordinary character here.
Name ParseName(std::string_view dotted) {
  Name out;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    if (!label.empty()) out.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// Ends each label with a dot and escapes dots and backslashes inside labels: {"My Peer.x",
// "local"} becomes "My Peer\.x.local.", so a dot in a label can be told from a separator.
std::string NameText(const Name& name) {
  if (name.empty()) return std::string(1, '.');
  std::string out;
  for (const auto& label : name) {
    for (char c : label) {
      if (c == '.' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('.');
  }
  return out;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameLabel(a[i], b[i])) return false;
  }
  return true;
}

Name Join(const Name& name, const Name& suffix) {
  Name out = name;
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

// Writes the id, the flags and all four counts, then the entries in the same order. The size limit
// is tested on the finished bytes, since compression decides how large the message really is.
Result<Bytes> Encode(const Message& message) {
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  const auto count = [](size_t n) -> Result<uint16_t> {
    if (n > 0xFFFF) return Fail(Errorf("dns section of %d entries is too long", n));
    return static_cast<uint16_t>(n);
  };
  for (size_t n : {message.questions.size(), message.answers.size(), message.authorities.size(),
                   message.additionals.size()}) {
    auto c = count(n);
    if (!c) return Fail(c.error());
    w.u16(*c);
  }
  for (const auto& q : message.questions) {
    if (auto ok = w.name(q.name); !ok) return Fail(ok.error());
    w.u16(q.type);
    w.u16(static_cast<uint16_t>((q.klass & 0x7FFF) | (q.unicastResponse ? 0x8000 : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& r : *section) {
      if (auto ok = writeRecord(w, r); !ok) return Fail(ok.error());
    }
  }
  if (w.size() > kMaxMessageBytes) {
    return Fail(Errorf("dns message of %d bytes is larger than %d", w.size(), kMaxMessageBytes));
  }
  return w.take();
}

// Trailing bytes after the last counted record are ignored.
Result<Message> Decode(ByteView wire) {
  if (wire.size() > kMaxMessageBytes) {
    return Fail(Errorf("dns message of %d bytes is larger than %d", wire.size(), kMaxMessageBytes));
  }
  Reader r(wire);
  Message m;
  auto id = r.u16();
  if (!id) return Fail(id.error());
  auto flags = r.u16();
  if (!flags) return Fail(flags.error());
  m.id = *id;
  m.flags = *flags;
  uint16_t counts[4];
  for (auto& c : counts) {
    auto v = r.u16();
    if (!v) return Fail(v.error());
    c = *v;
  }
  // Refused before anything is read, so that a header cannot make the reader reserve room for
  // entries that are not there.
  const size_t least =
      counts[0] * kMinQuestionBytes + (size_t{counts[1]} + counts[2] + counts[3]) * kMinRecordBytes;
  if (least > r.remaining()) {
    return Fail(Errorf("dns message claims %d entries but holds at most %d bytes of them",
                       size_t{counts[0]} + counts[1] + counts[2] + counts[3], r.remaining()));
  }
  // Given the check above and the limit of 9000 bytes, no section reserves room for more than 1797
  // questions or 817 records.
  m.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; ++i) {
    auto q = readQuestion(r);
    if (!q) return Fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  // The order must match the counts in the header, where counts[0] belongs to the questions and
  // the records start at counts[1].
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(counts[s + 1]);
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto rec = readRecord(r);
      if (!rec) return Fail(rec.error());
      sections[s]->push_back(std::move(*rec));
    }
  }
  return m;
}

}  // namespace platform::mdns
