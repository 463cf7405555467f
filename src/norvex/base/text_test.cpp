/*
 * Checks the text functions table by table, each row an input with the results expected from it.
 * Bytes outside ASCII are spelled as escapes, so a row states exactly what is read, and rows sit
 * on both sides of limits: sequence lengths, the surrogate gap, the highest code point and the
 * ends of table ranges. The table loops use EXPECT, so a failing row reports its name or code
 * point and the remaining rows still run.
 */
#include "norvex/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace norvex {
namespace {

// U+FFFD as UTF-8, spelled out so that adjacent hex digits never join the escape.
#define REPL "\xEF\xBF\xBD"

// Limits come in pairs: ED 9F BF is U+D7FF and decodes, ED A0 80 would be the first surrogate and
// fails; F4 8F BF BF is the highest code point, F4 90 80 80 one more.
TEST(TextTest, DecodeRuneMatchesGo) {
  struct Case {
    const char* name;
    std::string_view in;
    // A view keeps its length, which the nul row gives as 1; from a plain literal the view would
    // end before the NUL and be empty.
    char32_t rune;
    // Tells failure from success where the rune cannot: encoded U+FFFD has size 3, an invalid byte
    // the same rune with size 1. A failed sequence takes 1 byte however long it looks, so a caller
    // tries again at the next byte.
    int size;
  } cases[] = {
      {"empty", "", kRuneError, 0},
      {"ascii", "a\xff", 'a', 1},
      {"nul", std::string_view("\0", 1), 0, 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x90\x90\x80", 0x10400, 4},
      {"max rune", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"encoded U+FFFD", REPL, 0xFFFD, 3},
      {"overlong two", "\xC0\x80", kRuneError, 1},
      {"overlong C1", "\xC1\xBF", kRuneError, 1},
      {"overlong three", "\xE0\x9F\xBF", kRuneError, 1},
      {"overlong four", "\xF0\x8F\xBF\xBF", kRuneError, 1},
      {"surrogate", "\xED\xA0\x80", kRuneError, 1},
      {"last before surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"above max", "\xF4\x90\x80\x80", kRuneError, 1},
      {"lead F5", "\xF5\x80\x80\x80", kRuneError, 1},
      {"truncated", "\xE2\x82", kRuneError, 1},
      {"truncated four", "\xF0\x90\x90", kRuneError, 1},
      {"bad third byte", "\xE2\x82(", kRuneError, 1},
      {"lone continuation", "\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << c.name;
    EXPECT_EQ(d.size, c.size) << c.name;
  }
}

// Rows stand on either side of each change of length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
// 0x10000. For 0x7FF the bytes are C0 | 1F and 80 | 3F, so DF BF.
TEST(TextTest, AppendRuneEncodesAndReplacesInvalid) {
  struct Case {
    char32_t rune;
    std::string want;
  } cases[] = {
      {'A', "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, REPL},
      {0xDFFF, REPL},
      {0x110000, REPL},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that the rune is added behind what is there.
    std::string out = "x";
    AppendRune(out, c.rune);
    // The cast is needed because C++20 streams refuse to print a char32_t.
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<unsigned>(c.rune);
  }
}

// Lengths fall around the eight-byte step. The long ASCII row has 36 bytes, four steps and four
// single bytes; FF after 16 letters is met once two steps are done; the lone continuation row has
// 7 bytes and never takes a step.
TEST(TextTest, ValidUTF8) {
  struct Case {
    const char* name;
    std::string_view in;
    bool want;
  } cases[] = {
      {"empty", "", true},
      {"mixed", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x90\x90\x80", true},
      {"long ascii", "abcdefghijklmnopqrstuvwxyz0123456789", true},
      {"bad after long ascii", "abcdefghijklmnop\xFF", false},
      {"truncated after ascii words", "abcdefgh\xE2\x82", false},
      {"overlong", "ab\xC0\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above max", "\xF4\x90\x80\x80", false},
      {"lone continuation", "abc\x80xyz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.name;
}

// Only whole White_Space runes are trimmed: C2 A0 goes, but in the row ending in a lone A0 that
// byte is invalid and shields the space before it, leaving x, space and A0. U+200B and 0x1C stay
// despite their names.
TEST(TextTest, TrimSpace) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"empty", "", ""},
      {"all space", " \t\n\v\f\r ", ""},
      {"ascii", " \t hello world \r\n", "hello world"},
      {"no-break space", "\xC2\xA0x\xC2\xA0", "x"},
      {"ideographic space", "\xE3\x80\x80x\xE3\x80\x80", "x"},
      {"line separator", "x\xE2\x80\xA8", "x"},
      {"next line", "\xC2\x85x", "x"},
      {"zero width space stays", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"file separator stays", "\x1Cx", "\x1Cx"},
      {"invalid byte at start", " \xFFx ", "\xFFx"},
      {"invalid byte at end", " x \xA0", "x \xA0"},
      {"only invalid", " \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
}

// A mapping may change the byte count: the Kelvin sign goes from three bytes to one, an invalid
// byte from one to three. Nor do the two undo each other: final sigma CF 82 rises to CE A3, which
// lowers to CF 83. ED A0 80 gives three U+FFFD, since each byte fails on its own.
TEST(TextTest, ToLowerAndToUpper) {
  struct Case {
    const char* name;
    std::string in;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"ascii", "Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"ascii keeps control bytes", std::string("A\0\x7F", 3), std::string("a\0\x7F", 3),
       std::string("A\0\x7F", 3)},
      {"latin-1", "\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE",
       "\xC3\x80\xC3\x89\xC3\x8E"},
      // Simple mappings know nothing of word ends: capital sigma is always small sigma.
      {"greek sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"final sigma", "\xCF\x82", "\xCF\x82", "\xCE\xA3"},
      // U+0130 maps to a plain "i" (UnicodeData's simple mapping), with no combining dot.
      {"dotted capital I", "\xC4\xB0STANBUL", "istanbul", "\xC4\xB0STANBUL"},
      {"dotless small i", "\xC4\xB1", "\xC4\xB1", "I"},
      {"kelvin sign", "\xE2\x84\xAA", "k", "\xE2\x84\xAA"},
      {"long s", "\xC5\xBF", "\xC5\xBF", "S"},
      {"sharp s has no simple capital", "\xC3\x9F", "\xC3\x9F", "\xC3\x9F"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},
      {"titlecase dz", "\xC7\x85", "\xC7\x86", "\xC7\x84"},
      {"y diaeresis leaves latin-1", "\xC3\xBF", "\xC3\xBF", "\xC5\xB8"},
      {"georgian mtavruli", "\xE1\x83\x90", "\xE1\x83\x90", "\xE1\xB2\x90"},
      {"deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      {"invalid byte",
       "A\xFF"
       "B",
       "a" REPL "b", "A" REPL "B"},
      {"invalid only", "\xFF", REPL, REPL},
      {"each overlong byte", "\xC0\x80", REPL REPL, REPL REPL},
      {"each surrogate byte", "\xED\xA0\x80", REPL REPL REPL, REPL REPL REPL},
      {"encoded U+FFFD stays", REPL, REPL, REPL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.name;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.name;
  }
}

// Mappings can reach far: 0x13A0 lowers by +0x97D0 to 0xAB70, and 0x2C6F by -0x2A1F to 0x250.
// Titlecase 0x1C5 differs from both its lower and its upper form. Values without a mapping, even
// 0x110000, come back unchanged.
TEST(TextTest, RuneCaseMapping) {
  struct Case {
    char32_t in;
    char32_t lower;
    char32_t upper;
  } cases[] = {
      {'A', 'a', 'A'},
      {'z', 'z', 'Z'},
      {'@', '@', '@'},
      {0xB5, 0xB5, 0x39C},      // micro sign
      {0x100, 0x101, 0x100},    // start of an alternating run
      {0x12F, 0x12F, 0x12E},    // its end, just before U+0130
      {0x130, 0x69, 0x130},     // dotted capital I
      {0x1C5, 0x1C6, 0x1C4},    // titlecase letter
      {0x345, 0x345, 0x399},    // combining ypogegrammeni has a capital
      {0x2C6F, 0x250, 0x2C6F},  // turned A
      {0x13A0, 0xAB70, 0x13A0},
      {0xAB70, 0xAB70, 0x13A0},        // Cherokee
      {0x1C90, 0x10D0, 0x1C90},        // Georgian Mtavruli
      {0x1E900, 0x1E922, 0x1E900},     // Adlam
      {0x4E00, 0x4E00, 0x4E00},        // uncased
      {0x110000, 0x110000, 0x110000},  // not a rune
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLowerRune(c.in), c.lower) << std::hex << static_cast<unsigned>(c.in);
    EXPECT_EQ(ToUpperRune(c.in), c.upper) << std::hex << static_cast<unsigned>(c.in);
  }
}

// Folding is not a comparison of lowercase texts: U+0130 lowers to i yet must not match it, while
// sharp s matches its capital but not ss. Two FF bytes against one U+FFFD differ because the first
// pair matches and one byte is left over.
TEST(TextTest, EqualFold) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool want;
  } cases[] = {
      {"empty", "", "", true},
      {"ascii", "Go", "GO", true},
      {"ascii differs", "Go", "Ga", false},
      {"prefix", "Go", "Go!", false},
      {"longer first", "abc", "ab", false},
      {"ascii punctuation is not case", "@", "`", false},
      {"latin-1", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"accent matters", "\xC3\xA9", "e", false},
      {"kelvin and small k", "\xE2\x84\xAA", "k", true},
      {"kelvin and capital K", "K", "\xE2\x84\xAA", true},
      {"long s and S", "\xC5\xBF", "S", true},
      {"sharp s is not ss", "\xC3\x9F", "ss", false},
      {"sharp s and capital sharp s", "\xC3\x9F", "\xE1\xBA\x9E", true},
      {"sigma forms", "\xCF\x82", "\xCE\xA3", true},
      {"small sigmas", "\xCF\x83", "\xCF\x82", true},
      {"dotted capital I", "\xC4\xB0", "i", false},
      {"dotless i", "\xC4\xB1", "I", false},
      {"titlecase dz", "\xC7\x85", "\xC7\x86", true},
      {"titlecase and capital dz", "\xC7\x84", "\xC7\x85", true},
      {"dz is not d z", "\xC7\x85", "d\xC5\xBE", false},
      {"ypogegrammeni and iota", "\xCD\x85", "\xCE\x99", true},
      {"cherokee", "\xE1\x8E\xA0", "\xEA\xAD\xB0", true},
      {"deseret", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},
      // Go reads invalid bytes as U+FFFD on both sides, so any two of them match.
      {"invalid bytes match", "a\xFF", "A\xFE", true},
      {"invalid byte matches U+FFFD", "\xFF", REPL, true},
      {"invalid byte is one rune", "\xFF\xFF", REPL, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.name;
    // Order must not matter, although the function walks from the smaller rune and ends
    // differently when a or b is the longer one.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

// Rows up to 0xFF go through the Latin-1 table, larger ones through the range search, so both
// paths are covered. Neighbours show where ranges end: 0xD7A3 is a letter and 0xD7A4 nothing,
// 0x4DBF a letter and 0x4DC0 only printable. Space and printable are separate: 0x20 is both, 0xA0
// space alone.
TEST(TextTest, Predicates) {
  struct Case {
    char32_t r;
    bool space;
    bool letter;
    bool digit;
    bool print;
  } cases[] = {
      {' ', true, false, false, true},        {'\t', true, false, false, false},
      {0x1C, false, false, false, false},  // not White_Space
      {'A', false, true, false, true},        {'5', false, false, true, true},
      {0x7F, false, false, false, false},     {0x85, true, false, false, false},
      {0xA0, true, false, false, false},   // space, but not printable
      {0xAA, false, true, false, true},    // Lo
      {0xAD, false, false, false, false},  // soft hyphen, Cf
      {0xB2, false, false, false, true},   // superscript two is No, not Nd
      {0xB5, false, true, false, true},       {0xD7, false, false, false, true},  // Sm
      {0x1C5, false, true, false, true},                                          // Lt
      {0x2B0, false, true, false, true},                                          // Lm
      {0x301, false, false, false, true},                                         // Mn
      {0x378, false, false, false, false},                                        // unassigned
      {0x660, false, false, true, true},  // Arabic-Indic zero
      {0x66A, false, false, false, true},     {0x1680, true, false, false, false},
      {0x180E, false, false, false, false},  // Mongolian vowel separator, no longer space
      {0x2000, true, false, false, false},    {0x200B, false, false, false, false},
      {0x2028, true, false, false, false},    {0x2029, true, false, false, false},
      {0x202F, true, false, false, false},    {0x3000, true, false, false, false},
      {0x3400, false, true, false, true},  // first of a <..., First> range
      {0x4DBF, false, true, false, true},  // and its last
      {0x4DC0, false, false, false, true},    {0x9FFF, false, true, false, true},
      {0xD7A3, false, true, false, true},     {0xD7A4, false, false, false, false},
      {0xD800, false, false, false, false},  // surrogate
      {0xE000, false, false, false, false},  // private use
      {0xFEFF, false, false, false, false},   {0xFF10, false, false, true, true},
      {0xFFFD, false, false, false, true},    {0x1D7CE, false, false, true, true},
      {0x1F600, false, false, false, true},   {0x323AF, false, true, false, true},
      {0xE0001, false, false, false, false},  {0x10FFFD, false, false, false, false},
      {0x10FFFF, false, false, false, false}, {0x110000, false, false, false, false},
  };
  for (const auto& c : cases) {
    unsigned r = static_cast<unsigned>(c.r);
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << r;
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << r;
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << r;
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << r;
  }
}

// Sorted keys and canonical encodings rely on std::string ordering by unsigned UTF-8 bytes,
// which is also code point order.
TEST(TextTest, StringOrderIsUnsignedByteOrder) {
  // Would fail if char were compared as signed, as C3 would then be negative and come before z.
  EXPECT_LT(std::string("z"), std::string("\xC3\xA9"));
  EXPECT_LT(std::string("\x7F"), std::string("\x80"));
  // U+FFFF comes before U+10000. Ordering by UTF-16 units would turn this round, since U+10000
  // begins with D800 there.
  EXPECT_LT(std::string_view("\xEF\xBF\xBF"), std::string_view("\xF0\x90\x80\x80"));
  // A string sorts before any longer one that it begins.
  EXPECT_LT(std::string("a"), std::string("a\x80"));
  EXPECT_GT(std::string("\xFF").compare("\x01"), 0);
}

}  // namespace
}  // namespace norvex
