/*
 * Converts the chunk and completion records of a file transfer to and from JSON and checks their
 * fields. A chunk's text is first tried by a reader that accepts one exact layout; if that
 * declines, DecodeJSON parses the same text from the start. Decoding succeeds on a wrong version,
 * an unknown kind or a negative offset, since only the validate functions look at those, so they
 * have to run on a decoded record before its fields are relied on.
 */
#include "norvex/files/payload_message.h"

#include <climits>
#include <utility>

#include "norvex/base/encoding.h"
#include "norvex/base/format.h"
#include "norvex/base/json.h"
#include "norvex/base/text.h"

namespace norvex::files {
namespace {

// Reads text exactly as CanonicalJSON writes a chunk record, or reports that it does not: the
// generic decoder then reads it. A chunk is mostly one long base64 string, which the generic
// lexer copies a character at a time; this reads it in place. Only what the generic decoder
// would read the same way is taken: the keys in their order and case, integers without sign
// or fraction trouble, strings of printable ASCII without escapes.
class CanonicalChunkReader {
 public:
  explicit CanonicalChunkReader(std::string_view text) : rest_(text) {}

  // False means "not in this layout", not "invalid". Index, Offset and CreatedAtUnix are written
  // to m as they are parsed, so after false m may be half filled and the caller has to reset it.
  // The strings stay views into the text and are copied only once everything has matched.
  bool Read(FilePayloadChunkMessage& m) {
    int64_t version = 0;
    std::string_view kind, transferID, offerID, data;
    if (!literal("{\"version\":") || !integer(version) || !literal(",\"kind\":") || !string(kind) ||
        !literal(",\"transfer_id\":") || !string(transferID)) {
      return false;
    }
    // A missing key consumes nothing and leaves offerID empty, while a key that is present must be
    // followed by a string.
    if (literal(",\"offer_message_id\":") && !string(offerID)) return false;
    if (!literal(",\"index\":") || !integer(m.Index) || !literal(",\"offset\":") ||
        !integer(m.Offset) || !literal(",\"data\":") || !string(data) ||
        !literal(",\"created_at_unix\":") || !integer(m.CreatedAtUnix) || !literal("}") ||
        !rest_.empty()) {
      return false;
    }
    // Checked before the cast to int: with a 32-bit int, 4294967297 would narrow to 1 and pass for
    // a supported version.
    if (version < INT_MIN || version > INT_MAX) return false;
    // Bad base64 also returns false instead of an error, so the error the caller sees is the
    // generic decoder's own.
    auto bytes = Base64StdDecode(data);
    if (!bytes) return false;
    m.Version = static_cast<int>(version);
    m.Kind = std::string(kind);
    m.TransferID = std::string(transferID);
    m.OfferMessageID = std::string(offerID);
    m.Data = std::move(*bytes);
    return true;
  }

 private:
  // Consumes the text only on a match. A mismatch leaves rest_ where it was, which is what allows
  // an optional key to be tried and skipped.
  bool literal(std::string_view want) {
    if (!rest_.starts_with(want)) return false;
    rest_.remove_prefix(want.size());
    return true;
  }
  // On success out points into the original text between the quotes; nothing is copied or
  // unescaped.
  bool string(std::string_view& out) {
    if (rest_.empty() || rest_.front() != '"') return false;
    // Through a pointer: a chunk's data is some 87,000 characters, each looked at once.
    const char* begin = rest_.data() + 1;
    const char* end = rest_.data() + rest_.size();
    const char* p = begin;
    for (; p != end && *p != '"'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    }
    // The text ended before a closing quote.
    if (p == end) return false;
    out = std::string_view(begin, static_cast<size_t>(p - begin));
    // The 2 covers both quotes: for "t1" out holds 2 characters and 4 are removed.
    rest_.remove_prefix(out.size() + 2);
    return true;
  }
  // A JSON integer: an optional minus, then 0 or digits not starting with 0, within int64.
  bool integer(int64_t& out) {
    size_t i = 0;
    const bool negative = !rest_.empty() && rest_.front() == '-';
    if (negative) ++i;
    const size_t first = i;
    while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9') ++i;
    // Eighteen digits make at most 999999999999999999, below the int64 limit, so the sum below
    // cannot overflow. Longer numbers that would still fit are left to the generic decoder. The
    // test for no digits also makes rest_[first] valid on the next line.
    if (i == first || i - first > 18) return false;
    if (rest_[first] == '0' && i - first > 1) return false;
    if (i < rest_.size() && (rest_[i] == '.' || rest_[i] == 'e' || rest_[i] == 'E')) return false;
    int64_t v = 0;
    for (size_t k = first; k < i; ++k) v = v * 10 + (rest_[k] - '0');
    out = negative ? -v : v;
    rest_.remove_prefix(i);
    return true;
  }

  // The part of the text not yet read. It owns nothing, so the text has to outlive the reader.
  std::string_view rest_;
};

}  // namespace

Result<FilePayloadChunkMessage> DecodeFilePayloadChunk(std::string_view text) {
  FilePayloadChunkMessage m;
  if (CanonicalChunkReader(text).Read(m)) return m;
  // Drops what a declined Read left behind. With a second "index" key after created_at_unix, for
  // example, three numbers are already set when the closing brace fails to match.
  m = FilePayloadChunkMessage{};
  if (auto r = DecodeJSON(text, m); !r) return Fail(r.error());
  return m;
}

// The assignments follow the key order CanonicalChunkReader expects, and ordered_json keeps
// insertion order. Moving or adding a key here without changing the reader would send each chunk
// down the slower generic path.
nlohmann::ordered_json ToJSON(const FilePayloadChunkMessage& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = m.Version;
  j["kind"] = m.Kind;
  j["transfer_id"] = m.TransferID;
  if (!m.OfferMessageID.empty()) j["offer_message_id"] = m.OfferMessageID;
  j["index"] = m.Index;
  j["offset"] = m.Offset;
  j["data"] = Base64StdEncode(m.Data);
  j["created_at_unix"] = m.CreatedAtUnix;
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, FilePayloadChunkMessage& m) {
  std::string data;
  JSONObjectReader r(j, "FilePayloadChunkMessage");
  r.Read("version", m.Version)
      .Read("kind", m.Kind)
      .Read("transfer_id", m.TransferID)
      .Read("offer_message_id", m.OfferMessageID)
      .Read("index", m.Index)
      .Read("offset", m.Offset)
      .Read("data", data)
      .Read("created_at_unix", m.CreatedAtUnix);
  if (auto done = r.Finish(); !done) return done;
  // The base64 text is decoded only once the object itself has been read without error, so a
  // malformed object is reported first. If the decoding fails, m.Data keeps its earlier value.
  auto bytes = Base64StdDecode(data);
  if (!bytes) return Fail(bytes.error());
  m.Data = std::move(*bytes);
  return {};
}

nlohmann::ordered_json ToJSON(const FilePayloadCompleteMessage& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = m.Version;
  j["kind"] = m.Kind;
  j["transfer_id"] = m.TransferID;
  if (!m.OfferMessageID.empty()) j["offer_message_id"] = m.OfferMessageID;
  j["file_size"] = m.FileSize;
  j["sha256_hex"] = m.SHA256Hex;
  j["created_at_unix"] = m.CreatedAtUnix;
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, FilePayloadCompleteMessage& m) {
  JSONObjectReader r(j, "FilePayloadCompleteMessage");
  r.Read("version", m.Version)
      .Read("kind", m.Kind)
      .Read("transfer_id", m.TransferID)
      .Read("offer_message_id", m.OfferMessageID)
      .Read("file_size", m.FileSize)
      .Read("sha256_hex", m.SHA256Hex)
      .Read("created_at_unix", m.CreatedAtUnix);
  return r.Finish();
}

// An id made only of whitespace counts as missing, but the trimmed form is used just for that test
// and the record is not changed. Index 0 and offset 0 are valid, being where a file starts.
Result<void> validatePayloadChunk(const FilePayloadChunkMessage& m) {
  if (m.Version != kFilePayloadVersion) {
    return Fail(Errorf("unsupported file payload chunk version %d", m.Version));
  }
  if (m.Kind != kFilePayloadChunkKind) {
    return Fail(Errorf("unsupported file payload chunk kind %q", m.Kind));
  }
  if (TrimSpace(m.TransferID).empty()) {
    return Fail(NewError("file payload chunk transfer id is required"));
  }
  if (m.Index < 0) return Fail(NewError("file payload chunk index must be non-negative"));
  if (m.Offset < 0) return Fail(NewError("file payload chunk offset must be non-negative"));
  // An empty "data" string decodes without error and is turned away here.
  if (m.Data.empty()) return Fail(NewError("file payload chunk data is required"));
  return {};
}

Result<void> validatePayloadComplete(const FilePayloadCompleteMessage& m) {
  if (m.Version != kFilePayloadVersion) {
    return Fail(Errorf("unsupported file payload completion version %d", m.Version));
  }
  if (m.Kind != kFilePayloadCompleteKind) {
    return Fail(Errorf("unsupported file payload completion kind %q", m.Kind));
  }
  if (TrimSpace(m.TransferID).empty()) {
    return Fail(NewError("file payload completion transfer id is required"));
  }
  // Zero passes, so an empty file can be completed although an empty chunk is refused.
  if (m.FileSize < 0) return Fail(NewError("file payload completion size must be non-negative"));
  if (TrimSpace(m.SHA256Hex).empty()) {
    return Fail(NewError("file payload completion sha256 is required"));
  }
  return {};
}

}  // namespace norvex::files
