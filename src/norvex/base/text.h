#pragma once

#include <span>
#include <string>
#include <string_view>

namespace norvex {

// Go's utf8.RuneError, returned for invalid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// A decoded rune and how many bytes it took, as Go's utf8.DecodeRuneInString: invalid UTF-8
// (including surrogates and overlong forms) gives kRuneError with size 1; empty input size 0.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r; invalid runes (surrogates, above U+10FFFF) encode U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// Go's strings.TrimSpace: trims Unicode White_Space from both ends; invalid bytes stay.
std::string_view TrimSpace(std::string_view s);

// Go's strings.ToLower and strings.ToUpper: Unicode simple case mapping; invalid UTF-8 bytes
// become U+FFFD as in Go.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// The parts with sep between each two (strings.Join).
std::string Join(std::span<const std::string> parts, std::string_view sep);

// Go's strings.EqualFold: equal under Unicode simple case folding ("ß" is not "ss"); invalid
// bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Go's unicode package predicates on code points.
bool IsSpace(char32_t r);          // unicode.IsSpace
bool IsLetter(char32_t r);         // unicode.IsLetter: category L
bool IsDigit(char32_t r);          // unicode.IsDigit: category Nd
bool IsPrint(char32_t r);          // strconv.IsPrint: L, M, N, P, S and U+0020
char32_t ToLowerRune(char32_t r);  // unicode.ToLower: simple lowercase mapping
char32_t ToUpperRune(char32_t r);  // unicode.ToUpper: simple uppercase mapping

}  // namespace norvex
