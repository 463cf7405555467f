/*
 * Chooses a MIME type for a file, first by its extension and, when that is not in the table, by
 * its leading bytes. Sniffing looks at no more than 512 bytes and tries HTML tags, masked byte
 * patterns, the MP4 box and finally a text test, with the first hit deciding. The tables are
 * constant and no state is kept between calls. The two routes may name one format differently:
 * .wav gives audio/wav, while the same bytes sniffed give audio/wave.
 */
#include "norvex/files/content_type.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "norvex/base/path.h"
#include "norvex/base/text.h"

namespace norvex::files {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// Sorted by extension, so a lookup is a binary search.
constexpr std::pair<std::string_view, std::string_view> kExtensions[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/x-c; charset=utf-8"},
    {".cpp", "text/x-c++; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".go", "text/x-go; charset=utf-8"},
    {".gz", "application/gzip"},
    {".h", "text/x-c; charset=utf-8"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".key", "application/vnd.apple.keynote"},
    {".log", "text/plain; charset=utf-8"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/opus"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".py", "text/x-python; charset=utf-8"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "application/toml"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".xz", "application/x-xz"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
    {".zst", "application/zstd"},
};

// Fails the build when a row is added out of byte order, which would make the binary search miss
// entries. Digits sort before letters, and a prefix before its longer form, as with .tif and
// .tiff. A duplicate extension would pass this check, and the lookup would then use its first row.
static_assert(std::ranges::is_sorted(kExtensions, {},
                                     &std::pair<std::string_view, std::string_view>::first));

// The standard's whitespace bytes (0x09 0x0A 0x0C 0x0D 0x20).
bool isWS(uint8_t b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A tag-terminating byte: space or ">".
bool isTT(uint8_t b) { return b == ' ' || b == '>'; }
// A binary data byte of the standard.
bool isBinary(uint8_t b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out of these ranges.
  // Bytes from 0x20 up, including 0x80 and above, are not binary either, so UTF-8 text passes.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool hasPrefix(ByteView data, std::string_view prefix) {
  // The length is checked first so that std::equal cannot read past the data. The cast matters
  // where char is signed: there 0x89 would compare as -119 against 137.
  return data.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), data.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// A pattern with a mask: data & mask must equal pattern, bytes after leading whitespace when
// skipWS is set.
struct Masked {
  // Must be at least as long as pattern, since matchMasked indexes it by pattern position. A 0x00
  // here ignores the data byte, and the pattern byte must then be 0x00 too.
  std::string_view mask;
  std::string_view pattern;
  bool skipWS;
  std::string_view type;
};

bool matchMasked(ByteView data, const Masked& m) {
  size_t i = 0;
  if (m.skipWS) {
    while (i < data.size() && isWS(data[i])) ++i;
  }
  // The skip loop stops at the end of the data, so i never exceeds the size and the subtraction
  // cannot wrap.
  if (data.size() - i < m.pattern.size()) return false;
  for (size_t k = 0; k < m.pattern.size(); ++k) {
    const uint8_t mask = static_cast<uint8_t>(m.mask[k]);
    // In a RIFF file, a length byte such as 0x24 at index 4 is masked with 0x00 to give 0, which
    // equals the pattern's 0x00, so any length matches.
    if ((data[i + k] & mask) != static_cast<uint8_t>(m.pattern[k])) return false;
  }
  return true;
}

// An HTML tag of the standard: after leading whitespace, case-insensitive, then a
// tag-terminating byte.
bool matchHTML(ByteView data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && isWS(data[i])) ++i;
  // The extra byte is the terminator read at the end. "<p>" is long enough for "<P", but data that
  // stops after "<p" is not.
  if (data.size() - i < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    uint8_t b = data[i + k];
    // Only the data is folded to upper case, so letters in the tag table must be upper case: 'a'
    // (0x61) becomes 'A' (0x41).
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
    if (b != static_cast<uint8_t>(tag[k])) return false;
  }
  return isTT(data[i + tag.size()]);
}

using namespace std::string_view_literals;

// The required terminator keeps short tags from matching longer ones: "<BODY>" fails "<B" because
// 'O' follows, so the order of the rows does not matter.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// The sv suffix keeps the full length of literals that contain 0x00, where a plain C string would
// end early. The 'A' of AIFF and AVI is spelled \x41 because a hex escape takes every hex digit
// that follows, so \x00 and then A would become the single byte 0x0A. Only the XML row skips
// leading whitespace.
const Masked kMasked[] = {
    {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false,
     "application/postscript"},
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
    {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     false, "image/webp"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
    {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
    {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, false, "audio/basic"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false,
     "audio/aiff"},
    {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false,
     "video/avi"},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
     "audio/wave"},
    {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
    {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
    {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
    {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
    {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
    {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
    {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false,
     "application/x-rar-compressed"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
    {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
};

// The standard's MP4 signature: a box size, "ftyp", and a brand beginning "mp4".
bool matchMP4(ByteView data) {
  // Twelve bytes cover the box size, "ftyp" and the first brand.
  if (data.size() < 12) return false;
  // The size is big-endian, so 00 00 00 18 gives 24. Widening each byte to uint32_t first keeps
  // the shift by 24 out of signed overflow.
  const uint32_t boxSize = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) |
                           (uint32_t{data[2]} << 8) | uint32_t{data[3]};
  // The whole box must lie in the data given, so with the sniffer's limit a box over 512 bytes
  // does not match. This also keeps the brand reads below in range.
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (!hasPrefix(data.subspan(4), "ftyp")) return false;
  // With a box size of 24 this visits offsets 8, 16 and 20 and passes over 12. A size below 11,
  // including 0, visits none. Three characters are compared, so mp41 and mp42 both match.
  for (size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (hasPrefix(data.subspan(st), "mp4")) return true;
  }
  return false;
}

}  // namespace

// Expects the extension with its leading dot, in any case, and returns an empty view when it is
// unknown or empty. The result points into the constant table, so it stays valid after the call.
std::string_view TypeByExtension(std::string_view ext) {
  const std::string lower = ToLower(ext);
  const auto* it = std::ranges::lower_bound(kExtensions, std::string_view(lower), {},
                                            &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first row not less than the key, which may be the end or just a
  // neighbour: ".jpe" lands on ".jpeg". Only an equal key counts.
  if (it != std::end(kExtensions) && it->first == lower) return it->second;
  return {};
}

// Gives a type for any input. An empty header matches no signature and holds no binary byte, so it
// comes out as plain text.
std::string_view SniffContentType(ByteView header) {
  const ByteView data = header.first(std::min<size_t>(header.size(), 512));
  for (std::string_view tag : kHTMLTags) {
    if (matchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kMasked) {
    if (matchMasked(data, m)) return m.type;
  }
  // Tried before the text test, since the zero bytes in a usual box size would otherwise lead to
  // the octet-stream fallback.
  if (matchMP4(data)) return "video/mp4";
  // The standard's text test: no binary data byte at all.
  if (std::ranges::none_of(data, isBinary)) return "text/plain; charset=utf-8";
  return kOctetStream;
}

// The extension wins over the content: PNG bytes under the name notes.txt are reported as plain
// text. The header matters only when the extension is missing or not in the table.
std::string ContentTypeOf(std::string_view path, ByteView header) {
  std::string_view byExt = TypeByExtension(ToLower(FilepathExt(path)));
  if (!byExt.empty()) return std::string(byExt);
  std::string_view sniffed = SniffContentType(header);
  if (!sniffed.empty()) return std::string(sniffed);
  return std::string(kOctetStream);
}

}  // namespace norvex::files
