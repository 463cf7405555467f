#include "norvex/protocol/direct_message_envelope.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "norvex/base/json.h"

namespace norvex::protocol {
namespace {

// A cursor over canonical envelope text, taking exactly the bytes the encoder writes.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : rest_(text) {}

  // The opening brace or the comma before a member, then its quoted key and the colon. Nothing
  // is taken when they are not all there, so that an optional member may be absent.
  bool Key(char before, std::string_view key) {
    const size_t n = key.size() + 4;
    if (rest_.size() < n || rest_[0] != before || rest_[1] != '"' ||
        std::memcmp(rest_.data() + 2, key.data(), key.size()) != 0 || rest_[n - 2] != '"' ||
        rest_[n - 1] != ':') {
      return false;
    }
    rest_.remove_prefix(n);
    return true;
  }

  bool Literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // A string of printable ASCII without escapes, which every decoder reads as the same bytes.
  bool Value(std::string& out) {
    if (!Literal('"')) return false;
    size_t n = 0;
    while (n < rest_.size() && rest_[n] != '"') {
      const auto c = static_cast<unsigned char>(rest_[n]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++n;
    }
    if (n == rest_.size()) return false;
    out.assign(rest_.data(), n);
    rest_.remove_prefix(n + 1);
    return true;
  }

  // A plain decimal integer of no more digits than always fit the field, so that it cannot
  // overflow; a longer one is left to the general decoder.
  template <class Int>
  requires std::is_integral_v<Int>
  bool Value(Int& out) {
    constexpr size_t kMaxDigits = std::numeric_limits<Int>::digits10;
    const bool negative = Literal('-');
    size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n == 0 || n > kMaxDigits || (rest_[0] == '0' && (n > 1 || negative))) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (rest_[i] - '0');
    out = static_cast<Int>(negative ? -v : v);
    rest_.remove_prefix(n);
    return true;
  }

  bool AtEnd() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

nlohmann::ordered_json ToJSON(const DirectMessageEnvelope& e, EnvelopePart part) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  VisitDirectMessageEnvelopeMembers(part, [&](const auto& m) {
    if (m.OmitEmpty) {
      SetOptional(j, m.Key, e.*m.Field);
    } else {
      j[std::string(m.Key)] = e.*m.Field;
    }
    return true;
  });
  return j;
}

Result<void> FromJSON(const nlohmann::ordered_json& j, DirectMessageEnvelope& e) {
  JSONObjectReader r(j, "protocol.DirectMessageEnvelope");
  VisitDirectMessageEnvelopeMembers(EnvelopePart::kWhole, [&](const auto& m) {
    r.Read(m.Key, e.*m.Field);
    return true;
  });
  return r.Finish();
}

std::optional<DirectMessageEnvelope> DecodeCanonicalDirectMessageEnvelope(std::string_view text) {
  CanonicalReader r(text);
  // Read in place and returned as is, so that the strings are not moved once more.
  std::optional<DirectMessageEnvelope> e(std::in_place);
  char before = '{';
  const bool read = VisitDirectMessageEnvelopeMembers(EnvelopePart::kWhole, [&](const auto& m) {
    if (!r.Key(before, m.Key)) return m.OmitEmpty;
    before = ',';
    return r.Value((*e).*m.Field);
  });
  if (!read || !r.Literal('}') || !r.AtEnd()) e.reset();
  return e;
}

Time ClampedUnixOrNow(int64_t createdAtUnix, Time now) {
  if (createdAtUnix <= 0) return now;
  const Time t = Time::FromUnix(createdAtUnix);
  return t.After(now) ? now : t;
}

}  // namespace norvex::protocol
