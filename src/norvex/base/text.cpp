// Placeholder implementations with the final interface; the Unicode tables replace them.
#include "norvex/base/text.h"

namespace norvex {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || static_cast<int>(s.size()) < n) return {kRuneError, 1};
  char32_t r = c & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    unsigned char cc = static_cast<unsigned char>(s[i]);
    if ((cc & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

bool IsSpace(char32_t r) { return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0; }
bool IsLetter(char32_t r) { return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z'); }
bool IsDigit(char32_t r) { return r >= '0' && r <= '9'; }
bool IsPrint(char32_t r) { return r >= 0x20 && r != 0x7F; }
char32_t ToLowerRune(char32_t r) { return (r >= 'A' && r <= 'Z') ? r + 32 : r; }
char32_t ToUpperRune(char32_t r) { return (r >= 'a' && r <= 'z') ? r - 32 : r; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ToLowerRune(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(ToUpperRune(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

}  // namespace norvex
